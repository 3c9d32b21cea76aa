/*
 * Takes audio out of a buffer of 16-bit samples without a click. Find scores every allowed lag by
 * how well the kWindow samples at the start match the kWindow samples lag later. Cut cross-fades
 * those same two stretches and slides the rest down over the part left out. FadeOut instead ends a
 * buffer in silence.
 */
#include "media/ZelPlayoutCut.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

namespace
{

// A stretch that joins within this much of the best one counts as joining as well.
constexpr double kCutAboutAsWell = 0.05;

double CutCorrelation(const int16_t* a, const int16_t* b, uint32_t n)
{
    double ab = 0, aa = 0, bb = 0;
    for (uint32_t i = 0; i < n; ++i) {
        ab += static_cast<double>(a[i]) * b[i];
        aa += static_cast<double>(a[i]) * a[i];
        bb += static_cast<double>(b[i]) * b[i];
    }
    // Squares are never negative, so a zero energy means all-zero samples: two silent stretches
    // match fully, and one silent stretch matches nothing.
    if (aa <= 0 || bb <= 0)
        return aa == bb ? 1.0 : 0.0; // silence joins silence
    return ab / std::sqrt(aa * bb);
}

} // namespace

ZelCutPoint ZelPlayoutCut::Find(const int16_t* samples, uint32_t count, uint32_t most)
{
    ZelCutPoint best;
    if (samples == nullptr || count < kWindow)
        return best;
    // This keeps samples + lag + kWindow within count: with count 100 the lag is at most 36.
    most = std::min({most, kMostLag, count - kWindow});
    if (most < kLeastLag)
        return best;
    double matches[kMostLag + 1] = {};
    double top = -2.0;
    for (uint32_t lag = kLeastLag; lag <= most; ++lag) {
        matches[lag] = CutCorrelation(samples, samples + lag, kWindow);
        top = std::max(top, matches[lag]);
    }
    // Walks from the longest lag down and takes the first lag within kCutAboutAsWell of the best:
    // with the best 0.90 at lag 40 and 0.87 at lag 80, lag 80 wins.
    for (uint32_t lag = most; lag >= kLeastLag; --lag) {
        if (matches[lag] >= top - kCutAboutAsWell) {
            best.lag = lag;
            best.match = matches[lag];
            break;
        }
    }
    return best;
}

namespace
{

// A raised cosine from 0 to 1 over window samples: it starts and ends without a bend.
double CutRise(uint32_t i, uint32_t window)
{
    return 0.5 - 0.5 * std::cos(std::numbers::pi * (i + 0.5) / window);
}

} // namespace

void ZelPlayoutCut::FadeOut(int16_t* samples, uint32_t count, uint32_t window)
{
    if (samples == nullptr)
        return;
    window = std::min(window, count);
    int16_t* tail = samples + count - window;
    for (uint32_t i = 0; i < window; ++i)
        tail[i] = static_cast<int16_t>(std::lround(tail[i] * (1.0 - CutRise(i, window))));
}

uint32_t ZelPlayoutCut::Cut(int16_t* samples, uint32_t count, uint32_t lag, uint32_t window)
{
    if (samples == nullptr || lag == 0 || lag + window > count)
        return count;
    // The weights of the two sounds always sum to one.
    for (uint32_t i = 0; i < window; ++i) {
        const double w = CutRise(i, window);
        const double v = samples[i] * (1.0 - w) + samples[lag + i] * w;
        samples[i] = static_cast<int16_t>(std::lround(std::clamp(v, -32768.0, 32767.0)));
    }
    // With count 160, lag 40 and window 64, samples 104 to 159 move to 64, and 120 samples remain.
    std::memmove(samples + window, samples + lag + window, (count - lag - window) * sizeof(int16_t));
    return count - lag;
}
