#pragma once
// How far a decoder fills a jump in RTP timestamps. A jump of 6000 samples or more is a
// new timestamp base (or a forged packet): the decoder resynchronises without filling.
// A smaller one is filled with at most 960 samples, so that no packet can make a decoder
// produce more than that.
#include <algorithm>
#include <cstdint>

inline constexpr uint32_t kZelGapResyncSamples = 6000;
inline constexpr uint32_t kZelGapMaxSamples = 960;

// The samples to fill before a payload at timestamp when `expected` was due (0: nothing
// received yet).
inline uint32_t ZelGapSamples(uint32_t expected, uint32_t timestamp)
{
    if (expected == 0 || expected >= timestamp || timestamp - expected >= kZelGapResyncSamples)
        return 0;
    return std::min(timestamp - expected, kZelGapMaxSamples);
}

// The substitute frames of `frame` samples for that gap: enough to cover it, within the
// same bound.
inline uint32_t ZelGapFrames(uint32_t expected, uint32_t timestamp, uint32_t frame)
{
    if (frame == 0 || expected == 0 || expected >= timestamp || timestamp - expected >= kZelGapResyncSamples)
        return 0;
    const uint32_t cover = (timestamp - expected + frame - 1) / frame;
    return std::min(cover, std::max(kZelGapMaxSamples / frame, 1u));
}
