#include "media/ZelRTPPacket.h"

#include "QzUtils/QzByteOrder.h"

bool ZelParseRTP(const uint8_t* data, uint32_t length, ZelRTPHeader* out)
{
    if (data == nullptr || out == nullptr || length < ZEL_RTP_HEADER_SIZE)
        return false;
    if ((data[0] >> 6) != 2)
        return false;
    uint32_t end = length;
    if ((data[0] & 0x20) != 0) {
        // The padding count is the last byte; it never reaches into the fixed header.
        uint32_t padding = data[length - 1];
        if (padding > end - ZEL_RTP_HEADER_SIZE)
            return false;
        end -= padding;
    }
    uint32_t start = ZEL_RTP_HEADER_SIZE + 4u * (data[0] & 0x0F);
    if (start > end)
        return false;
    if ((data[0] & 0x10) != 0) {
        if (end - start < 4)
            return false;
        uint32_t words = QzReadBE16(data + start + 2);
        start += 4;
        if (words * 4u > end - start)
            return false;
        start += words * 4u;
    }
    if (start >= end)
        return false;
    out->marker = (data[1] & 0x80) != 0;
    out->payloadType = data[1] & 0x7F;
    out->sequence = QzReadBE16(data + 2);
    out->timestamp = QzReadBE32(data + 4);
    out->ssrc = QzReadBE32(data + 8);
    out->payload = data + start;
    out->payloadLength = end - start;
    return true;
}

void ZelWriteRTPHeader(uint8_t* out, bool marker, uint8_t payloadType, uint16_t sequence, uint32_t timestamp,
                       uint32_t ssrc)
{
    out[0] = 0x80;
    out[1] = static_cast<uint8_t>((marker ? 0x80 : 0x00) | (payloadType & 0x7F));
    QzWriteBE16(out + 2, sequence);
    QzWriteBE32(out + 4, timestamp);
    QzWriteBE32(out + 8, ssrc);
}

uint32_t ZelDrawSSRC(uint32_t (*draw)())
{
    for (int tries = 0; tries < 16; ++tries) {
        uint32_t ssrc = draw();
        if (ssrc != 0)
            return ssrc;
    }
    return 1;
}
