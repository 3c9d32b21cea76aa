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
            if (length - at < 2 || body[at + 1] > length - at - 2)
                return false;
            at += 2u + body[at + 1];
        }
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
    std::memcpy(out + 12, "sfvmk", 5);
}

uint8_t ZelFractionLost(uint32_t packetsLost, uint32_t packetsReceived)
{
    uint64_t expected = uint64_t{packetsLost} + packetsReceived;
    if (expected == 0)
        return 0;
    uint64_t fraction = (uint64_t{packetsLost} << 8) / expected;
    return static_cast<uint8_t>(fraction > 255 ? 255 : fraction);
}

void ZelBuildRTCPReport(uint8_t* out, const ZelRTCPReportFields& f)
{
    std::memset(out, 0, ZEL_RTCP_REPORT_SIZE);
    uint32_t middle = MiddleNtp(f.ntpSeconds, f.ntpFraction);
    out[0] = 0x81;
    out[1] = kSenderReport;
    QzWriteBE16(out + 2, 12);
    QzWriteBE32(out + 4, f.ownSSRC);
    QzWriteBE32(out + 8, f.ntpSeconds);
    QzWriteBE32(out + 12, f.ntpFraction);
    QzWriteBE32(out + 16, f.highestTimestampSent);
    QzWriteBE32(out + 20, f.packetsSent);
    QzWriteBE32(out + 24, f.octetsSent);
    QzWriteBE32(out + 28, f.ownSSRC);
    QzWriteBE16(out + 36, static_cast<uint16_t>(f.sendSequence));
    QzWriteBE16(out + 38, static_cast<uint16_t>(f.sendSequence));
    QzWriteBE32(out + 44, middle);
    QzWriteBE32(out + 48, 1);

    out[52] = 0x81;
    out[53] = kReceiverReport;
    QzWriteBE16(out + 54, 7);
    QzWriteBE32(out + 56, f.ownSSRC);
    QzWriteBE32(out + 60, f.remoteSSRC);
    out[64] = ZelFractionLost(f.packetsLost, f.packetsReceived);
    // The cumulative loss is a signed 24-bit field: a larger count is held at its top.
    uint32_t lost = f.packetsLost > 0x7FFFFF ? 0x7FFFFF : f.packetsLost;
    out[65] = static_cast<uint8_t>(lost >> 16);
    out[66] = static_cast<uint8_t>(lost >> 8);
    out[67] = static_cast<uint8_t>(lost);
    QzWriteBE32(out + 68, f.highestSequenceReceived & 0xFFFF);
    QzWriteBE32(out + 72, f.jitter);
    QzWriteBE32(out + 76, middle);
    QzWriteBE32(out + 80, 1);
}

uint32_t ZelSDESSize(uint32_t textLength)
{
    return ((10 + textLength) / 4 + 1) * 4;
}

uint32_t ZelBuildSDES(uint8_t* out, uint32_t ssrc, const CQzString& cname)
{
    uint32_t textLength = cname.GetLength() > 255 ? 255 : cname.GetLength();
    uint32_t size = ZelSDESSize(textLength);
    std::memset(out, 0, size);
    out[0] = 0x81;
    out[1] = kSourceDescription;
    QzWriteBE16(out + 2, static_cast<uint16_t>(size / 4 - 1));
    QzWriteBE32(out + 4, ssrc);
    out[8] = 1; // CNAME
    out[9] = static_cast<uint8_t>(textLength);
    std::memcpy(out + 10, cname.GetString(), textLength);
    return size;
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
            if (padding == 0 || padding > size - 4)
                return false;
            bodyEnd -= padding;
        }
        uint32_t fixed = 0;
        switch (type) {
        case kSenderReport:
            fixed = 28;
            break;
        case kReceiverReport:
            fixed = 8;
            break;
        case kSourceDescription:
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
