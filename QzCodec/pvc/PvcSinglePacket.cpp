// Header-less payloads for RTP: the coded bytes alone; the sequence lives in RTP.
#include "QzCodec/pvc/PvcCoder.h"
#include "QzCodec/pvc/PvcState.h"

extern "C" {

int32_t QzSinglePacketEncode(uint8_t* output, int32_t sampleCount, const int16_t* samples, int32_t capacity,
                             const PvcKey* key, PvcCodecState* state)
{
    const PvcCoder* coder = PvcEncoderOf(state);
    if (coder == nullptr || output == nullptr || samples == nullptr || sampleCount < 1 || capacity < 1)
        return 0;
    uint32_t coded = 0;
    const uint32_t bytes = PvcCodedBytes(*coder, static_cast<uint32_t>(sampleCount), &coded);
    if (bytes == 0 || uint64_t{bytes} + coder->singleSlack > static_cast<uint32_t>(capacity))
        return 0;
    const uint32_t written = PvcEncode(*coder, state->coder, samples, coded, output);
    if (written == 0)
        return 0;
    PvcApplyCipher(key, output, written, true);
    ++state->sequence;
    return static_cast<int32_t>(written);
}

int32_t QzSinglePacketDecode(int32_t lost, uint8_t* payload, int32_t length, int16_t* samples,
                             int32_t capacity, const PvcKey* key, PvcCodecState* state)
{
    if (state == nullptr)
        return 0;
    if (lost != 0)
        pvcResetDecState(state);
    const PvcCoder* coder = PvcDecoderOf(state);
    if (coder == nullptr || payload == nullptr || samples == nullptr || length < 1 || capacity < 1)
        return 0;
    PvcApplyCipher(key, payload, static_cast<uint32_t>(length), false);
    return static_cast<int32_t>(PvcDecode(*coder, state->coder, payload, static_cast<uint32_t>(length),
                                          samples, static_cast<uint32_t>(capacity)));
}

} // extern "C"
