// Codec id 4: IMA ADPCM with the coder state at the start of every block (value, big-
// endian, then index), so each packet decodes on its own.
#include "QzCodec/pvc/PvcCoder.h"
#include "QzCodec/pvc/QzAdpcm.h"
#include "QzUtils/QzUtilsHelpers.h"

namespace
{

constexpr uint32_t kStateBytes = 3;

void* NewEncoder()
{
    return QzAlloc(sizeof(QzAdpcmState));
}

void FreeCoder(void* coder)
{
    QzFree(coder);
}

uint32_t BlockBytes(uint32_t samples)
{
    return kStateBytes + (samples + 1) / 2;
}

uint32_t EncodeBlock(void* coder, const int16_t* samples, uint32_t count, uint8_t* out)
{
    auto* state = static_cast<QzAdpcmState*>(coder);
    PvcWrite16(out, static_cast<uint16_t>(state->value));
    out[2] = state->index;
    return kStateBytes +
           static_cast<uint32_t>(AdpcmCoder(samples, out + kStateBytes, static_cast<int32_t>(count), state));
}

uint32_t DecodeBlock(void*, const uint8_t* in, uint32_t bytes, int16_t* samples, uint32_t maxSamples)
{
    if (bytes < kStateBytes || in[2] > kQzAdpcmMaxIndex)
        return 0;
    QzAdpcmState state{static_cast<int16_t>(PvcRead16(in)), in[2]};
    const uint32_t available = 2 * (bytes - kStateBytes);
    const uint32_t count = available < maxSamples ? available : maxSamples;
    QzAdpcmDecodeSamples(in + kStateBytes, samples, count, &state);
    return count;
}

const PvcCoder g_adpcm = {
    .id = 4,
    .frameSamples = 0,
    .frameBytes = 0,
    .singleSlack = 0,
    .newEncoder = NewEncoder,
    .newDecoder = nullptr,
    .freeCoder = FreeCoder,
    .resetDecoder = nullptr,
    .encodeFrame = nullptr,
    .decodeFrame = nullptr,
    .blockBytes = BlockBytes,
    .encodeBlock = EncodeBlock,
    .decodeBlock = DecodeBlock,
};

} // namespace

void PvcRegisterAdpcm(PvcRegistry& registry)
{
    registry.AddCoder(&g_adpcm);
}
