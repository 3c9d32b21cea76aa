// Four floats in one register, for sums the compiler keeps in lanes on every
// architecture (SSE2 on x86-64). Each lane does the scalar code's operations in the
// scalar code's order, so the results are the same bit for bit.
#pragma once

#include <cmath>
#include <cstring>

namespace QzIlbc
{

using Lanes = float __attribute__((vector_size(16)));
using LaneMask = int __attribute__((vector_size(16)));

inline Lanes LoadLanes(const float* p)
{
    Lanes v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline void StoreLanes(float* p, Lanes v)
{
    std::memcpy(p, &v, sizeof v);
}

inline Lanes Broadcast(float v)
{
    return Lanes{v, v, v, v};
}

// Correctly rounded, like std::sqrt.
inline Lanes SqrtLanes(Lanes v)
{
#if defined(__SSE__)
    return __builtin_ia32_sqrtps(v);
#else
    for (int i = 0; i < 4; ++i)
        v[i] = std::sqrt(v[i]);
    return v;
#endif
}

// mask ? a : b, lane by lane (mask lanes all ones or all zeros, as comparisons give).
inline Lanes Select(LaneMask mask, Lanes a, Lanes b)
{
    return reinterpret_cast<Lanes>((reinterpret_cast<LaneMask>(a) & mask) |
                                   (reinterpret_cast<LaneMask>(b) & ~mask));
}

} // namespace QzIlbc
