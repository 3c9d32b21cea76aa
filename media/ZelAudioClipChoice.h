#pragma once
// The weighted walk that picks an announcement: r is a random value below the sum of
// (weight + 1) over the eligible clips, walked in their order. The first clip covers
// weight + 2 values of r, the last one weight values, the others weight + 1.
#include <cstdint>
#include <vector>

// The index of the chosen weight, or -1 when the walk ends without one.
inline int ZelClipWalk(const std::vector<uint32_t>& weights, uint64_t r)
{
    for (size_t i = 0; i < weights.size(); ++i) {
        if (r != 0)
            --r;
        if (r <= weights[i])
            return static_cast<int>(i);
        r -= weights[i];
    }
    return -1;
}
