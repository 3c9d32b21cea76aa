#pragma once
// The RTP fixed header (RFC 3550 section 5.1): reading a received datagram with every
// length checked, writing the 12-byte header of our own packets, and sequence numbers
// compared as 16-bit serial numbers.
#include <cstdint>

inline constexpr uint32_t ZEL_RTP_HEADER_SIZE = 12;

struct ZelRTPHeader {
    bool marker = false;
    uint8_t payloadType = 0; // 7 bits
    uint16_t sequence = 0;
    uint32_t timestamp = 0;
    uint32_t ssrc = 0;
    const uint8_t* payload = nullptr; // inside the datagram
    uint32_t payloadLength = 0;       // without padding; never 0 in a parsed packet
};

// False, and nothing read past the datagram, for anything that is not a version-2 packet
// whose CSRC list, header extension and padding all fit and leave a payload.
bool ZelParseRTP(const uint8_t* data, uint32_t length, ZelRTPHeader* out);

// Version 2, no padding, no extension, no CSRC; the marker bit ored into byte 1.
void ZelWriteRTPHeader(uint8_t* out, bool marker, uint8_t payloadType, uint16_t sequence, uint32_t timestamp,
                       uint32_t ssrc);

// Our own SSRC from a random source: 0 marks a stopped stream everywhere, so a draw of 0
// is drawn again (and a source that only ever gives 0 still yields a non-zero value).
uint32_t ZelDrawSSRC(uint32_t (*draw)());

// How far a lies after b in 16-bit serial order (RFC 3550 A.1): positive when a is newer,
// 0 when equal, negative when older; the wrap from 65535 to 0 is a step of 1.
inline int32_t ZelSequenceDelta(uint16_t a, uint16_t b)
{
    return static_cast<int16_t>(static_cast<uint16_t>(a - b));
}

// The same for 32-bit timestamps.
inline int64_t ZelTimestampDelta(uint32_t a, uint32_t b)
{
    return static_cast<int32_t>(a - b);
}
