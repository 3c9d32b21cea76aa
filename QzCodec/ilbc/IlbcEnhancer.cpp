// Each 80-sample block of residual is compared with the blocks one, two and three
// pitch periods before and after it (aligned to a quarter sample). Their weighted
// sum, scaled to the block's energy, replaces the block as far as it stays within
// a set distance of it: pitch pulses become more regular, the noise between them
// smaller, and the waveform never strays far from what was decoded.
#include "QzCodec/ilbc/IlbcEnhancer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "QzCodec/ilbc/IlbcDsp.h"
#include "QzCodec/ilbc/IlbcTables.h"

namespace QzIlbc
{

namespace
{

constexpr int kNewBlocks = 3;
constexpr int kNeighbours = 3; // on each side
constexpr int kTaps = 7;
constexpr int kHalfTaps = 3;
constexpr int kMinPeriod = 20;
constexpr int kMaxPeriod = 120;
constexpr float kSlop = 2.0f;
constexpr float kAlpha = 0.05f;

} // namespace

IlbcEnhancer::IlbcEnhancer()
{
    Reset();
}

void IlbcEnhancer::Reset()
{
    std::memset(m_buffer, 0, sizeof(m_buffer));
    for (float& p : m_period)
        p = 50.0f;
}

void IlbcEnhancer::EstimatePeriod(int block)
{
    const float* x = m_buffer + block * kBlock;
    const float ex = Dot(x, x, kBlock);
    float best = -2.0f;
    int lag = static_cast<int>(m_period[block]);
    for (int l = kMinPeriod; l <= kMaxPeriod && l <= block * kBlock; ++l) {
        const float cross = Dot(x, x - l, kBlock);
        const float el = Dot(x - l, x - l, kBlock);
        const float norm = ex * el > 0.0f ? cross / std::sqrt(ex * el) : 0.0f;
        if (norm > best) {
            best = norm;
            lag = l;
        }
    }
    m_period[block] = static_cast<float>(lag);
}

float IlbcEnhancer::PeriodAt(float position) const
{
    const int block = static_cast<int>(std::floor(position / kBlock));
    return m_period[std::clamp(block, 0, kBlocks - 1)];
}

void IlbcEnhancer::Segment(float start, float* out) const
{
    // Phase f of the filter bank reads f quarter samples before its centre tap.
    const int base = static_cast<int>(std::ceil(start));
    const int phase = std::clamp(static_cast<int>(std::lround((base - start) * 4.0f)), 0, 3);
    const float* h = kEnhPolyphase + phase * kTaps;
    for (int n = 0; n < kBlock; ++n) {
        float sum = 0.0f;
        for (int j = 0; j < kTaps; ++j) {
            const int at = base + n + j - kHalfTaps;
            if (at >= 0 && at < kHistory)
                sum += h[j] * m_buffer[at];
        }
        out[n] = sum;
    }
}

float IlbcEnhancer::Refine(float estimate, const float* centre) const
{
    // A segment's match with the centre is the filter applied to the integer-lag
    // cross-correlations, so those are computed once for the whole search range.
    const int first = static_cast<int>(std::floor(estimate - kSlop)) - kHalfTaps - 1;
    const int last = static_cast<int>(std::ceil(estimate + kSlop)) + kHalfTaps + 1;
    float cross[2 * (static_cast<int>(kSlop) + kHalfTaps) + 6];
    for (int m = first; m <= last; ++m) {
        // Only the part of the segment inside the buffer counts.
        const int from = std::max(0, -m);
        const int to = std::min(kBlock, kHistory - m);
        cross[m - first] = to > from ? Dot(m_buffer + (m + from), centre + from, to - from) : 0.0f;
    }
    float best = estimate;
    float bestCross = -1e30f;
    for (int step = 0; step <= static_cast<int>(4 * 2 * kSlop); ++step) {
        const float p = estimate - kSlop + 0.25f * static_cast<float>(step);
        const int base = static_cast<int>(std::ceil(p));
        const int phase = std::clamp(static_cast<int>(std::lround((base - p) * 4.0f)), 0, 3);
        const float* h = kEnhPolyphase + phase * kTaps;
        float value = 0.0f;
        for (int j = 0; j < kTaps; ++j)
            value += h[j] * cross[base + j - kHalfTaps - first];
        if (value > bestCross) {
            bestCross = value;
            best = p;
        }
    }
    return best;
}

void IlbcEnhancer::EnhanceBlock(int block, float* out) const
{
    const float* x = m_buffer + block * kBlock;
    // Hann weights over the seven segments, the block itself left out.
    float weight[2 * kNeighbours + 1];
    for (int i = 0; i < 2 * kNeighbours + 1; ++i)
        weight[i] = 0.5f * (1.0f - std::cos(2.0f * 3.14159265f * (i + 1) / (2 * kNeighbours + 2)));

    float surround[kBlock] = {};
    float seg[kBlock];
    const float centreStart = static_cast<float>(block * kBlock);
    float pos = centreStart;
    for (int q = 1; q <= kNeighbours; ++q) {
        pos = Refine(pos - PeriodAt(pos), x);
        if (pos - kHalfTaps < 0.0f)
            break;
        Segment(pos, seg);
        for (int n = 0; n < kBlock; ++n)
            surround[n] += weight[kNeighbours - q] * seg[n];
    }
    pos = centreStart;
    for (int q = 1; q <= kNeighbours; ++q) {
        pos = Refine(pos + PeriodAt(pos + kBlock), x);
        if (pos + kBlock + kHalfTaps >= static_cast<float>(kHistory))
            break;
        Segment(pos, seg);
        for (int n = 0; n < kBlock; ++n)
            surround[n] += weight[kNeighbours + q] * seg[n];
    }

    float xx = 0.0f, ss = 0.0f, sx = 0.0f;
    for (int n = 0; n < kBlock; ++n) {
        xx += x[n] * x[n];
        ss += surround[n] * surround[n];
        sx += surround[n] * x[n];
    }
    ss = std::max(ss, 1.0f);
    // First the neighbours alone, at the block's energy.
    const float scale = std::sqrt(xx / ss);
    float err = 0.0f;
    for (int n = 0; n < kBlock; ++n) {
        out[n] = scale * surround[n];
        const float d = x[n] - out[n];
        err += d * d;
    }
    if (err <= kAlpha * xx)
        return;
    // Too far from the block: the mix a*surround + b*x at the allowed distance.
    xx = std::max(xx, 1.0f);
    const float spread = (ss * xx - sx * sx) / (xx * xx);
    float a = 0.0f, b = 1.0f;
    if (spread > 0.0001f) {
        a = std::sqrt((kAlpha - kAlpha * kAlpha / 4.0f) / spread);
        b = 1.0f - kAlpha / 2.0f - a * sx / xx;
    }
    for (int n = 0; n < kBlock; ++n)
        out[n] = a * surround[n] + b * x[n];
}

void IlbcEnhancer::Process(const float* residual, float* out)
{
    std::memmove(m_buffer, m_buffer + kNewBlocks * kBlock, (kHistory - kNewBlocks * kBlock) * sizeof(float));
    std::memmove(m_period, m_period + kNewBlocks, (kBlocks - kNewBlocks) * sizeof(float));
    std::memcpy(m_buffer + kHistory - kNewBlocks * kBlock, residual, kNewBlocks * kBlock * sizeof(float));
    for (int b = kBlocks - kNewBlocks; b < kBlocks; ++b)
        EstimatePeriod(b);
    // One block of look-ahead: the output ends a block before the newest sample.
    for (int b = 0; b < kNewBlocks; ++b)
        EnhanceBlock(kBlocks - 1 - kNewBlocks + b, out + b * kBlock);
}

} // namespace QzIlbc
