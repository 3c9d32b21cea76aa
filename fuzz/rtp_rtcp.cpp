// Arbitrary datagrams on a line's RTP and RTCP sockets: the header checks never read past
// the bytes, the stream never delivers more than it was given, and the RTCP check never
// reads past the compound.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "QzUtils/QzUtilsHelpers.h"
#include "media/CZelRTTPJitterBuffer.h"
#include "media/ZelRTCPPacket.h"
#include "media/ZelRTPPacket.h"
#include "platform/time/QzPlatformTime.h"

namespace
{

class Sink : public IZelRTTPJitterBufferSink
{
  public:
    uint32_t SendRTP(uint32_t, uint8_t* data, uint32_t) override
    {
        QzFree(data);
        return 0;
    }
    uint32_t SendRTCP(uint32_t, uint8_t* data, uint32_t) override
    {
        QzFree(data);
        return 0;
    }
    uint32_t OnPayloadReceived(uint32_t, uint32_t internalNumber, uint32_t, uint8_t* data,
                               uint32_t length) override
    {
        if (data == nullptr || length == 0 || length > limit || internalNumber > 127)
            std::abort();
        QzFree(data);
        return 0;
    }
    uint32_t limit = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool driven = [] {
        QzPlatformClockDrive(1000000);
        return true;
    }();
    (void)driven;

    ZelRTPHeader header;
    if (ZelParseRTP(data, static_cast<uint32_t>(size), &header)) {
        if (header.payload < data + ZEL_RTP_HEADER_SIZE || header.payloadLength == 0 ||
            header.payload + header.payloadLength > data + size)
            std::abort();
    }
    ZelCheckRTCP(data, static_cast<uint32_t>(size));

    // The datagram split into a run of packets for one stream, with ticks between them.
    static Sink sink;
    static CZelRTTPJitterBuffer* stream = [] {
        auto* s = new CZelRTTPJitterBuffer(1, &sink);
        for (uint32_t pt = 0; pt < 128; ++pt)
            s->SetPayloadNumber(pt, pt, pt);
        return s;
    }();
    stream->Start();
    sink.limit = static_cast<uint32_t>(size);
    size_t at = 0;
    while (at + 2 <= size) {
        size_t length = data[at];
        at += 1;
        if (length > size - at)
            length = size - at;
        stream->ReceivePacket(data + at, static_cast<uint32_t>(length));
        stream->ReceiveRTCP(data + at, static_cast<uint32_t>(length));
        at += length;
        QzPlatformClockAdvance(data[at - 1] % 64);
        stream->OnTick(QzGetTickCount64());
    }
    stream->Stop();
    return 0;
}
