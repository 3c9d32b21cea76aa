#pragma once
// The one saturating rule every mixer of the voice library uses.
#include <cstdint>

inline int16_t QzSaturate16(int64_t sum)
{
    if (sum > 32767)
        return 32767;
    if (sum < -32768)
        return -32768;
    return static_cast<int16_t>(sum);
}
