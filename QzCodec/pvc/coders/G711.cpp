// Codec ids 5 (u-law) and 11 (A-law): one byte a sample, no state.
#include "QzCodec/pvc/PvcCoder.h"

namespace
{

uint32_t BlockBytes(uint32_t samples)
{
    return samples;
}

uint32_t EncodeULaw(void*, const int16_t* samples, uint32_t count, uint8_t* out)
{
    return static_cast<uint32_t>(QzLinearToULaw(samples, out, static_cast<int32_t>(count)));
}

uint32_t EncodeALaw(void*, const int16_t* samples, uint32_t count, uint8_t* out)
{
    return static_cast<uint32_t>(QzLinearToALaw(samples, out, static_cast<int32_t>(count)));
}

uint32_t DecodeULaw(void*, const uint8_t* in, uint32_t bytes, int16_t* samples, uint32_t maxSamples)
{
    return static_cast<uint32_t>(
        QzULawToLinear(in, samples, static_cast<int32_t>(bytes < maxSamples ? bytes : maxSamples)));
}

uint32_t DecodeALaw(void*, const uint8_t* in, uint32_t bytes, int16_t* samples, uint32_t maxSamples)
{
    return static_cast<uint32_t>(
        QzALawToLinear(in, samples, static_cast<int32_t>(bytes < maxSamples ? bytes : maxSamples)));
}

// A single packet asks for two bytes beyond the samples.
constexpr uint32_t kSingleSlack = 2;

const PvcCoder g_ulaw = {
    .id = 5,
    .frameSamples = 0,
    .frameBytes = 0,
    .singleSlack = kSingleSlack,
    .newEncoder = nullptr,
    .newDecoder = nullptr,
    .freeCoder = nullptr,
    .resetDecoder = nullptr,
    .encodeFrame = nullptr,
    .decodeFrame = nullptr,
    .blockBytes = BlockBytes,
    .encodeBlock = EncodeULaw,
    .decodeBlock = DecodeULaw,
};

const PvcCoder g_alaw = {
    .id = 11,
    .frameSamples = 0,
    .frameBytes = 0,
    .singleSlack = kSingleSlack,
    .newEncoder = nullptr,
    .newDecoder = nullptr,
    .freeCoder = nullptr,
    .resetDecoder = nullptr,
    .encodeFrame = nullptr,
    .decodeFrame = nullptr,
    .blockBytes = BlockBytes,
    .encodeBlock = EncodeALaw,
    .decodeBlock = DecodeALaw,
};

} // namespace

void PvcRegisterG711(PvcRegistry& registry)
{
    registry.AddCoder(&g_ulaw);
    registry.AddCoder(&g_alaw);
}
