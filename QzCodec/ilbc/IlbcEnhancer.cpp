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
#include "QzCodec/ilbc/IlbcLanes.h"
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

// std::ceil and std::lround for the positions here (a few hundred samples at most),
// without a call into the maths library: the same integers.
int CeilToInt(float v)
{
    const int toward = static_cast<int>(v); // toward zero
    return static_cast<float>(toward) < v ? toward + 1 : toward;
}

int RoundToInt(float v) // halves away from zero
{
    const float magnitude = std::fabs(v);
    int r = static_cast<int>(magnitude);
    if (magnitude - static_cast<float>(r) >= 0.5f) // exact: both are within a factor two
        ++r;
    return v < 0.0f ? -r : r;
}

// Hann weights over the seven segments, the block itself left out.
struct Weights {
    float w[2 * kNeighbours + 1];
    Weights()
    {
        for (int i = 0; i < 2 * kNeighbours + 1; ++i)
            w[i] = 0.5f * (1.0f - std::cos(2.0f * 3.14159265f * (i + 1) / (2 * kNeighbours + 2)));
    }
};

const Weights& HannWeights()
{
    static const Weights weights;
    return weights;
}

// The filter bank by tap: lane f of taps[j] is tap j of phase f.
struct PhaseTapTable {
    Lanes taps[kTaps];
    PhaseTapTable()
    {
        for (int j = 0; j < kTaps; ++j)
            for (int f = 0; f < 4; ++f)
                taps[j][f] = kEnhPolyphase[f * kTaps + j];
    }
};

const PhaseTapTable& PhaseTaps()
{
    static const PhaseTapTable table;
    return table;
}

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
    // The sums of every lag at once, longest lag first.
    const int last = std::min(kMaxPeriod, block * kBlock);
    float crosses[kMaxPeriod - kMinPeriod + 1], energies[kMaxPeriod - kMinPeriod + 1];
    if (last >= kMinPeriod)
        DotsAlong(x, x - last, kBlock, last - kMinPeriod + 1, crosses, energies);
    // The normalised correlation of every lag (independent, so several at once), then
    // the first best, shortest lag first.
    float norms[kMaxPeriod - kMinPeriod + 1];
    const int count = last - kMinPeriod + 1;
    int i = 0;
    for (; i + 4 <= count; i += 4) {
        const Lanes power = ex * LoadLanes(energies + i);
        const LaneMask positive = power > 0.0f;
        // No division by zero: a lane without power divides by one and is then dropped.
        const Lanes root = Select(positive, SqrtLanes(power), Broadcast(1.0f));
        StoreLanes(norms + i, Select(positive, LoadLanes(crosses + i) / root, Lanes{}));
    }
    for (; i < count; ++i) {
        const float power = ex * energies[i];
        norms[i] = power > 0.0f ? crosses[i] / std::sqrt(power) : 0.0f;
    }
    for (int l = kMinPeriod; l <= last; ++l) {
        const float norm = norms[last - l];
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

void IlbcEnhancer::AddSegment(float start, float weight, float* sum) const
{
    // Phase f of the filter bank reads f quarter samples before its centre tap.
    const int base = CeilToInt(start);
    const int phase = std::clamp(RoundToInt((static_cast<float>(base) - start) * 4.0f), 0, 3);
    const float* h = kEnhPolyphase + phase * kTaps;
    if (base - kHalfTaps >= 0 && base + kBlock - 1 + kHalfTaps < kHistory) {
        // Inside the buffer: four samples at a time, each adding its taps in order.
        const float* from = m_buffer + base - kHalfTaps;
        for (int n = 0; n < kBlock; n += 4) {
            Lanes value = {};
            for (int j = 0; j < kTaps; ++j)
                value += h[j] * LoadLanes(from + n + j);
            StoreLanes(sum + n, LoadLanes(sum + n) + weight * value);
        }
        return;
    }
    for (int n = 0; n < kBlock; ++n) {
        float value = 0.0f;
        for (int j = 0; j < kTaps; ++j) {
            const int at = base + n + j - kHalfTaps;
            if (at >= 0 && at < kHistory)
                value += h[j] * m_buffer[at];
        }
        sum[n] += weight * value;
    }
}

float IlbcEnhancer::Refine(float estimate, const float* centre) const
{
    // The walk stays within a few periods of the buffer; anything else is left as it is.
    if (!(std::fabs(estimate) < static_cast<float>(2 * kHistory)))
        return estimate;
    // The candidate positions, a quarter sample apart, each a whole-sample base and the
    // phase of the filter that reaches back from it.
    constexpr int kSteps = static_cast<int>(4 * 2 * kSlop) + 1;
    int base[kSteps], phase[kSteps];
    const float quarters = estimate * 4.0f;
    const int wholeQuarters = static_cast<int>(quarters);
    if (static_cast<float>(wholeQuarters) == quarters) {
        // The usual case (the walk moves by whole periods from whole samples): in
        // whole numbers, the same as below.
        int t = wholeQuarters - static_cast<int>(4 * kSlop);
        for (int step = 0; step < kSteps; ++step, ++t) {
            phase[step] = ((-t) % 4 + 4) % 4;
            base[step] = (t + phase[step]) / 4;
        }
    } else {
        for (int step = 0; step < kSteps; ++step) {
            const float p = estimate - kSlop + 0.25f * static_cast<float>(step);
            base[step] = CeilToInt(p);
            phase[step] = std::clamp(RoundToInt((static_cast<float>(base[step]) - p) * 4.0f), 0, 3);
        }
    }
    // The positions rise with the step: the four samples they span hold at most six
    // bases (rounding included).
    constexpr int kBases = 6;
    const int lowest = base[0];
    const int bases = std::min(base[kSteps - 1] - lowest + 1, kBases);

    // A segment's match with the centre is the filter applied to the integer-lag
    // cross-correlations, so those are computed once for the lags the taps reach.
    const int first = lowest - kHalfTaps;
    const int lags = bases - 1 + kTaps;
    float cross[kBases - 1 + kTaps + 3];
    const int rounded = (lags + 3) / 4 * 4; // whole groups of four lags cost less than a remainder
    if (first >= 0 && first + rounded - 1 <= kHistory - kBlock)
        DotsAlong(centre, m_buffer + first, kBlock, rounded, cross, nullptr);
    else
        for (int m = first; m < first + lags; ++m) {
            // Only the part of the segment inside the buffer counts.
            const int from = std::max(0, -m);
            const int to = std::min(kBlock, kHistory - m);
            cross[m - first] = to > from ? Dot(m_buffer + (m + from), centre + from, to - from) : 0.0f;
        }
    // Each base's match at all four phases at once, the taps of a phase in its lane.
    const Lanes* taps = PhaseTaps().taps;
    Lanes table[kBases];
    for (int b = 0; b < bases; ++b) {
        Lanes value = {};
        for (int j = 0; j < kTaps; ++j)
            value += taps[j] * cross[b + j];
        table[b] = value;
    }
    int bestStep = -1;
    float bestCross = -1e30f;
    for (int step = 0; step < kSteps; ++step) {
        const float match = table[std::min(base[step] - lowest, bases - 1)][phase[step]];
        if (match > bestCross) {
            bestCross = match;
            bestStep = step;
        }
    }
    return bestStep < 0 ? estimate : estimate - kSlop + 0.25f * static_cast<float>(bestStep);
}

void IlbcEnhancer::EnhanceBlock(int block, float* out) const
{
    const float* x = m_buffer + block * kBlock;
    const float* weight = HannWeights().w;

    float surround[kBlock] = {};
    const float centreStart = static_cast<float>(block * kBlock);
    // The refined position is never below estimate - kSlop nor above estimate + kSlop
    // (nor the estimate itself): when every one of them falls off the buffer, the
    // search is not needed to know the walk ends.
    float pos = centreStart;
    for (int q = 1; q <= kNeighbours; ++q) {
        const float estimate = pos - PeriodAt(pos);
        if (std::max(estimate - kSlop + 0.25f * (4 * 2 * kSlop), estimate) - kHalfTaps < 0.0f)
            break;
        pos = Refine(estimate, x);
        if (pos - kHalfTaps < 0.0f)
            break;
        AddSegment(pos, weight[kNeighbours - q], surround);
    }
    pos = centreStart;
    for (int q = 1; q <= kNeighbours; ++q) {
        const float estimate = pos + PeriodAt(pos + kBlock);
        if (estimate - kSlop + kBlock + kHalfTaps >= static_cast<float>(kHistory))
            break;
        pos = Refine(estimate, x);
        if (pos + kBlock + kHalfTaps >= static_cast<float>(kHistory))
            break;
        AddSegment(pos, weight[kNeighbours + q], surround);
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
