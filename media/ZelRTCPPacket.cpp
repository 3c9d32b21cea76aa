/*
 * Writes and checks the packets a stream sends beside its media, byte by byte in network order.
 * The builders write into caller buffers sized by the header's constants and return the bytes
 * written. ZelCheckRTCP walks a received compound packet by packet, and ZelReadSenderReportTime
 * runs it before reading the sender's NTP time.
 */
#include "media/ZelRTCPPacket.h"

#include <cstring>

#include "QzUtils/QzByteOrder.h"

namespace
{

constexpr uint8_t kSenderReport = 200;
constexpr uint8_t kReceiverReport = 201;
constexpr uint8_t kSourceDescription = 202;
constexpr uint8_t kBye = 203;
constexpr uint32_t kReportBlockSize = 24;

// The middle 32 bits of the NTP time: the low half of the seconds, the high half of the fraction.
uint32_t MiddleNtp(uint32_t seconds, uint32_t fraction)
{
    // With seconds 0x00012345 and fraction 0xABCD0000 this gives 0x2345ABCD.
    return (seconds << 16) | (fraction >> 16);
}

// The chunks of an SDES packet body: each an SSRC, items, a zero byte and padding to 32 bits.
bool CheckSDES(const uint8_t* body, uint32_t length, uint32_t chunks)
{
    uint32_t at = 0;
    for (uint32_t c = 0; c < chunks; ++c) {
        if (length - at < 4)
            return false;
        at += 4;
        for (;;) {
            if (at >= length)
                return false;
            if (body[at] == 0)
                break;
            // Each item is a type byte, a length byte and that many bytes of text, all of which
            // must end inside the body.
            if (length - at < 2 || body[at + 1] > length - at - 2)
                return false;
            at += 2u + body[at + 1];
        }
        // At points at the zero byte; one past it, rounded up to four, moves a zero at 10 on to 12
        // and a zero at 12 on to 16.
        at = (at + 4) & ~3u; // the zero byte and the padding after it
        if (at > length)
            return false;
    }
    return true;
}

} // namespace

void ZelBuildKeepAlive(uint8_t* out, uint8_t payloadType, uint16_t sequence)
{
    std::memset(out, 0, ZEL_RTP_KEEP_ALIVE_SIZE);
    out[0] = 0x80;
    out[1] = payloadType & 0x7F;
    QzWriteBE16(out + 2, sequence);
    // The 12-byte RTP header stays zero apart from the version, payload type and sequence; five
    // bytes of text follow, 17 in all.
    std::memcpy(out + 12, "sfvmk", 5);
}

uint8_t ZelFractionLost(uint32_t packetsLost, uint32_t packetsReceived)
{
    uint64_t expected = uint64_t{packetsLost} + packetsReceived;
    if (expected == 0)
        return 0;
    // With 1 lost of 4 expected this gives 256 / 4 = 64; with all of them lost it gives 256, held
    // at 255.
    uint64_t fraction = (uint64_t{packetsLost} << 8) / expected;
    return static_cast<uint8_t>(fraction > 255 ? 255 : fraction);
}

namespace
{

// A report block (RFC 3550 6.4.1) on the peer's stream.
void WriteReportBlock(uint8_t* out, const ZelRTCPReportFields& f)
{
    QzWriteBE32(out, f.remoteSSRC);
    out[4] = ZelFractionLost(f.packetsLost, f.packetsReceived);
    // The cumulative loss is a signed 24-bit field: a larger count is held at its top.
    uint32_t lost = f.packetsLost > 0x7FFFFF ? 0x7FFFFF : f.packetsLost;
    out[5] = static_cast<uint8_t>(lost >> 16);
    out[6] = static_cast<uint8_t>(lost >> 8);
    out[7] = static_cast<uint8_t>(lost);
    QzWriteBE32(out + 8, f.highestSequenceReceived & 0xFFFF);
    QzWriteBE32(out + 12, f.jitter);
    QzWriteBE32(out + 16, f.lastSenderReport);
    QzWriteBE32(out + 20, f.delaySinceLastSenderReport);
}

} // namespace

uint32_t ZelBuildRTCPReport(uint8_t* out, const ZelRTCPReportFields& f)
{
    std::memset(out, 0, ZEL_RTCP_REPORT_SIZE);
    // A sender report's block is on a stream it received: with nothing received it has none.
    const bool received = f.packetsReceived != 0;
    // Count 1 and length 12 make a 52-byte sender report with its block; count 0 and length 6 make
    // a 28-byte one. The 32-byte receiver report after it brings the compound to 84 or 60 bytes.
    out[0] = received ? 0x81 : 0x80;
    out[1] = kSenderReport;
    QzWriteBE16(out + 2, received ? 12 : 6);
    QzWriteBE32(out + 4, f.ownSSRC);
    QzWriteBE32(out + 8, f.ntpSeconds);
    QzWriteBE32(out + 12, f.ntpFraction);
    QzWriteBE32(out + 16, f.highestTimestampSent);
    QzWriteBE32(out + 20, f.packetsSent);
    QzWriteBE32(out + 24, f.octetsSent);
    uint8_t* rr = out + 28;
    if (received) {
        WriteReportBlock(out + 28, f);
        rr += kReportBlockSize;
    }
    rr[0] = 0x81;
    rr[1] = kReceiverReport;
    QzWriteBE16(rr + 2, 7);
    QzWriteBE32(rr + 4, f.ownSSRC);
    WriteReportBlock(rr + 8, f);
    return static_cast<uint32_t>(rr + 32 - out);
}

bool ZelReadSenderReportTime(const uint8_t* data, uint32_t length, uint32_t ssrc, uint32_t* middle)
{
    // The whole compound is checked first, and a length field of at least 6 keeps the NTP words at
    // 8 and 12 inside the sender report.
    if (data == nullptr || length < 28 || !ZelCheckRTCP(data, length) || data[1] != kSenderReport ||
        QzReadBE16(data + 2) < 6 || QzReadBE32(data + 4) != ssrc)
        return false;
    *middle = MiddleNtp(QzReadBE32(data + 8), QzReadBE32(data + 12));
    return true;
}

uint32_t ZelSDESSize(uint32_t textLength)
{
    // Ten bytes of header, SSRC, item type and item length come before the text, then at least one
    // zero byte, rounded up to four: text of 5 gives 16, and text of 6 gives 20.
    return ((10 + textLength) / 4 + 1) * 4;
}

uint32_t ZelBuildSDES(uint8_t* out, uint32_t ssrc, const CQzString& cname)
{
    uint32_t textLength = cname.GetLength() > 255 ? 255 : cname.GetLength();
    uint32_t size = ZelSDESSize(textLength);
    std::memset(out, 0, size);
    out[0] = 0x81;
    out[1] = kSourceDescription;
    // The RTCP length counts 32-bit words less one; the memset has already laid down the zero
    // bytes that end the items.
    QzWriteBE16(out + 2, static_cast<uint16_t>(size / 4 - 1));
    QzWriteBE32(out + 4, ssrc);
    out[8] = 1; // CNAME
    out[9] = static_cast<uint8_t>(textLength);
    std::memcpy(out + 10, cname.GetString(), textLength);
    return size;
}

uint32_t ZelBuildEmptyReceiverReport(uint8_t* out, uint32_t ssrc)
{
    out[0] = 0x80;
    out[1] = kReceiverReport;
    QzWriteBE16(out + 2, 1);
    QzWriteBE32(out + 4, ssrc);
    return ZEL_RTCP_EMPTY_REPORT_SIZE;
}

uint32_t ZelBuildBye(uint8_t* out, uint32_t ssrc)
{
    out[0] = 0x81;
    out[1] = kBye;
    QzWriteBE16(out + 2, 1);
    QzWriteBE32(out + 4, ssrc);
    return ZEL_RTCP_BYE_SIZE;
}

bool ZelCheckRTCP(const uint8_t* data, uint32_t length)
{
    if (data == nullptr || length < 4)
        return false;
    uint32_t at = 0;
    bool first = true;
    while (at < length) {
        if (length - at < 4)
            return false;
        const uint8_t* packet = data + at;
        if ((packet[0] >> 6) != 2)
            return false;
        uint32_t size = (uint32_t{QzReadBE16(packet + 2)} + 1) * 4;
        if (size > length - at)
            return false;
        bool padded = (packet[0] & 0x20) != 0;
        uint8_t type = packet[1];
        uint32_t count = packet[0] & 0x1F;
        if (first && ((type != kSenderReport && type != kReceiverReport) || padded))
            return false;
        uint32_t bodyEnd = size;
        if (padded) {
            if (at + size != length)
                return false; // only the last packet is padded
            uint32_t padding = packet[size - 1];
            // The last byte counts the padding, itself included, and may not reach into the 4-byte
            // header.
            if (padding == 0 || padding > size - 4)
                return false;
            bodyEnd -= padding;
        }
        // The least size each type needs, from the packet's start: 28 for a sender report, 8 for a
        // receiver report, and a BYE's header with its SSRCs. Report blocks are added below; other
        // types need only their header.
        uint32_t fixed = 0;
        switch (type) {
        case kSenderReport:
            fixed = 28;
            break;
        case kReceiverReport:
            fixed = 8;
            break;
        case kSourceDescription:
            // An SDES packet's count is its number of chunks, checked after the 4-byte header and
            // before any padding.
            if (!CheckSDES(packet + 4, bodyEnd - 4, count))
                return false;
            break;
        case kBye:
            fixed = 4 + 4 * count;
            count = 0;
            break;
        default:
            count = 0;
            break;
        }
        if (type == kSenderReport || type == kReceiverReport)
            fixed += count * kReportBlockSize;
        if (fixed > bodyEnd)
            return false;
        first = false;
        at += size;
    }
    return true;
}
