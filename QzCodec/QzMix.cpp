#include "QzCodec/QzMix.h"

#include "QzCodec/QzCodec.h"

extern "C" {

void QzMixSaturated(int16_t* out, const int16_t* a, const int16_t* b, int32_t count)
{
    for (int32_t i = 0; i < count; ++i)
        out[i] = QzSaturate16(int32_t{a[i]} + b[i]);
}

int32_t pvcMix(int16_t* out, const int16_t* const* streams, int32_t streamCount, int32_t sampleCount)
{
    if (sampleCount < 1 || out == nullptr)
        return sampleCount;
    for (int32_t i = 0; i < sampleCount; ++i) {
        int64_t sum = 0;
        for (int32_t s = 0; s < streamCount; ++s) {
            if (streams[s] != nullptr)
                sum += streams[s][i];
        }
        out[i] = QzSaturate16(sum);
    }
    return sampleCount;
}

} // extern "C"
