// Feeds arbitrary RTP payloads with arbitrary timestamps to the codec manager's decoder
// wrappers, as a peer on the wire could: one decoder of each codec lives through the
// whole input, so gaps, jumps and repeats follow each other. Each record: a byte that
// picks the codec, four bytes of timestamp, a byte of length, then the payload. No
// packet may make a decoder hand on more than the filling bound and its own frames.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "QzUtils/QzUtilsHelpers.h"
#include "media/CZelCodecG711.h"
#include "media/CZelCodecGSM.h"
#include "media/CZelCodecSpeex.h"
#include "media/CZelCodeciLBC.h"
#include "media/ZelCodecGap.h"

namespace
{

class CountingSink : public IZelDecodeCodecSink
{
  public:
    int32_t OnDecoded(uint32_t, int16_t* samples, uint32_t count) override
    {
        handedOn += count;
        QzFree(samples);
        return 0;
    }
    uint64_t handedOn = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    IZelDecodeCodec* decoders[] = {
        new CZelCodecG711Decode(true, 160),
        new CZelCodecG711Decode(false, 0),
        new CZelCodecGSMDecode(),
        new CZelCodecSpeexDecode(),
        new CZelCodeciLBCDecode(ZelBuiltInIlbcCoders()),
    };
    // The most one payload of at most 255 bytes may yield beside the filling.
    const uint64_t ownMost[] = {255, 255, 7 * 160, 160, 240};
    CountingSink sink;
    for (IZelDecodeCodec* decoder : decoders) {
        decoder->SetSink(1, 0, &sink);
        decoder->Start();
    }
    size_t at = 0;
    while (at + 6 <= size) {
        const size_t which = data[at] % std::size(decoders);
        const uint32_t timestamp = (uint32_t{data[at + 1]} << 24) | (uint32_t{data[at + 2]} << 16) |
                                   (uint32_t{data[at + 3]} << 8) | data[at + 4];
        size_t length = data[at + 5];
        at += 6;
        if (length > size - at)
            length = size - at;
        sink.handedOn = 0;
        decoders[which]->Decode(timestamp, length > 0 ? data + at : nullptr, static_cast<uint32_t>(length));
        if (sink.handedOn > kZelGapMaxSamples + ownMost[which])
            std::abort();
        at += length;
    }
    for (IZelDecodeCodec* decoder : decoders)
        decoder->Release();
    return 0;
}
