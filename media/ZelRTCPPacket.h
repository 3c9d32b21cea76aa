#pragma once
// The packets a stream sends beside its media: the RTP keep-alive that holds a NAT
// mapping open, the RTCP sender-and-receiver report compound (RFC 3550 packet types 200
// and 201) with its optional SDES CNAME packet (202), and the check of a received RTCP
// compound.
#include <cstdint>

#include "QzUtils/CQzString.h"

inline constexpr uint32_t ZEL_RTP_KEEP_ALIVE_SIZE = 17;
// The report compound with a report block in its sender report (something was received),
// and without one.
inline constexpr uint32_t ZEL_RTCP_REPORT_SIZE = 84;
inline constexpr uint32_t ZEL_RTCP_REPORT_SIZE_NOTHING_RECEIVED = 60;

// 0x80, the payload type, the sequence number, zero timestamp and SSRC, then "sfvmk".
void ZelBuildKeepAlive(uint8_t* out, uint8_t payloadType, uint16_t sequence);

struct ZelRTCPReportFields {
    uint32_t ownSSRC = 0;
    uint32_t remoteSSRC = 0;
    uint32_t ntpSeconds = 0;
    uint32_t ntpFraction = 0;
    uint32_t highestTimestampSent = 0;
    uint32_t packetsSent = 0;
    uint32_t octetsSent = 0;
    uint32_t sendSequence = 0; // the send sequence counter; its low 16 bits are written
    uint32_t packetsReceived = 0;
    uint32_t packetsLost = 0;
    uint32_t highestSequenceReceived = 0;
    uint32_t jitter = 0;
    // The middle 32 bits of the NTP time of the peer's last sender report, and the delay
    // since it arrived in 1/65536 s (both 0 when none came).
    uint32_t lastSenderReport = 0;
    uint32_t delaySinceLastSenderReport = 0;
};

// The fraction of packets lost, in 1/256: always below 256, 0 when nothing was counted.
uint8_t ZelFractionLost(uint32_t packetsLost, uint32_t packetsReceived);

// The sender report and receiver report compound; out holds ZEL_RTCP_REPORT_SIZE bytes.
// Both report blocks describe the peer's stream (RFC 3550 6.4.1); the sender report
// carries none while nothing was received. Returns the size written.
uint32_t ZelBuildRTCPReport(uint8_t* out, const ZelRTCPReportFields& fields);

// The middle 32 bits of the NTP time of a received compound that begins with a sender
// report from ssrc (its LSR for our next report); false for any other compound.
bool ZelReadSenderReportTime(const uint8_t* data, uint32_t length, uint32_t ssrc, uint32_t* middle);

// The size of an SDES packet with one CNAME item of textLength bytes (at least one zero
// byte ends the items, then padding to 32 bits).
uint32_t ZelSDESSize(uint32_t textLength);
// Writes it; the text is at most 255 bytes. Returns the size written.
uint32_t ZelBuildSDES(uint8_t* out, uint32_t ssrc, const CQzString& cname);

// A receiver report without report blocks, for a stream that has nothing to report: 8 bytes.
inline constexpr uint32_t ZEL_RTCP_EMPTY_REPORT_SIZE = 8;
uint32_t ZelBuildEmptyReceiverReport(uint8_t* out, uint32_t ssrc);

// A BYE packet for one SSRC, without a reason: 8 bytes.
inline constexpr uint32_t ZEL_RTCP_BYE_SIZE = 8;
uint32_t ZelBuildBye(uint8_t* out, uint32_t ssrc);

// True for a well-formed compound: every packet version 2 with its length inside the
// datagram, the first a sender or receiver report without padding, padding only in the
// last, and the report blocks and SDES chunks of each packet inside its own length.
bool ZelCheckRTCP(const uint8_t* data, uint32_t length);
