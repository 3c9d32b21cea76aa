#pragma once
// Volume in percent on 16-bit samples: sample x percent / 100, truncated toward zero and
// held within the 16-bit limits, so that a volume above 100 % saturates instead of
// wrapping round.
#include <algorithm>
#include <cstdint>

inline void ZelApplyVolume(int16_t* samples, uint32_t count, uint32_t percent)
{
    if (percent == 100)
        return;
    for (uint32_t i = 0; i < count; ++i) {
        int64_t v = static_cast<int64_t>(samples[i]) * percent / 100;
        samples[i] = static_cast<int16_t>(std::clamp<int64_t>(v, -32768, 32767));
    }
}
