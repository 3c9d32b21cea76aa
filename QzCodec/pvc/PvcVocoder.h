#pragma once
// Pieces the linear-prediction vocoders share.
#include <cmath>
#include <cstdint>
#include <cstring>

// A 15-bit generator of the decoder's own, so noise is the same on every platform.
inline int PvcNoise15(uint32_t* seed)
{
    *seed = *seed * 1103515245u + 12345u;
    return static_cast<int>((*seed >> 16) & 0x7FFF);
}

// One output sample of the all-pole lattice filter with reflection coefficients
// k[1..order] and state b[0..order]. A state that is no longer finite is cleared, so a
// hostile frame cannot poison the frames after it.
inline int16_t PvcLatticeSample(float excitation, const float* k, float* b, int order)
{
    float x = excitation;
    for (int i = order; i >= 1; --i) {
        x -= k[i] * b[i - 1];
        b[i] = k[i] * x + b[i - 1];
    }
    b[0] = x;
    if (!std::isfinite(x)) {
        std::memset(b, 0, sizeof(float) * (order + 1));
        x = 0;
    }
    x = x < -0.9999f ? -0.9999f : (x > 0.9999f ? 0.9999f : x);
    return static_cast<int16_t>(std::lround(32767 * x));
}
