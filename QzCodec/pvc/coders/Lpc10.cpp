// Codec id 1: the 2400 bit/s LPC-10 vocoder. Each 180-sample frame codes to 54 channel
// bits in 7 bytes: two half-frame voicing decisions with the pitch, the RMS and ten
// reflection coefficients. The analysis looks at three frames of speech (voicing,
// pitch by average magnitude difference, a covariance predictor on a window placed away
// from onsets); the synthesis interpolates the parameters pitch-synchronously.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "QzCodec/pvc/PvcCoder.h"

namespace
{

constexpr int kFrame = 180;
constexpr int kBuffer = 3 * kFrame;
constexpr int kOrder = 10;
constexpr int kBytes = 7;
constexpr int kLags = 60;
constexpr int kLowPassTaps = 31;
// The default voicing and analysis window (samples 307..462 counting from 1).
constexpr int kWindowStart = 306;
constexpr int kWindowLength = 156;
constexpr int kMinWindow = 90;

// Channel bits 0..52: which parameter each carries (0 = pitch and voicing, 1 = RMS,
// 2.. = K1..K10), each parameter from its lowest bit upward.
enum : uint8_t { P = 0, E = 1, K1 = 2, K2, K3, K4, K5, K6, K7, K8, K9, K10 };
constexpr uint8_t kChannelOrder[53] = {
    K1, K2, K3, P, E,  K1, K2, K3, P,   E,  K1, K4, K3, E,  P, K4, K1, K2,  K3, K4, E,  K1, K2, K3, K4, E, P,
    K2, K7, K8, P, K4, K5, K6, K7, K10, K8, K5, K6, K7, K9, P, K5, K6, K10, K8, P,  K9, K5, K6, K7, K9, K8};
constexpr int kWidths[12] = {7, 5, 5, 5, 5, 5, 4, 4, 4, 4, 3, 2};

constexpr uint8_t kPitchCodes[kLags] = {19, 11, 27, 25, 29, 21,  23,  22,  30, 14,  15,  7,   39,  38,  46,
                                        42, 43, 41, 45, 37, 53,  49,  51,  50, 54,  52,  60,  56,  58,  26,
                                        90, 88, 92, 84, 86, 82,  83,  81,  85, 69,  77,  73,  75,  74,  78,
                                        70, 71, 67, 99, 97, 113, 112, 114, 98, 106, 104, 108, 100, 101, 76};
constexpr int kRmsTable[64] = {1024, 936, 856, 784, 718, 656, 600, 550, 502, 460, 420, 384, 352,
                               328,  294, 270, 246, 226, 206, 188, 172, 158, 144, 132, 120, 110,
                               102,  92,  84,  78,  70,  64,  60,  54,  50,  46,  42,  38,  34,
                               32,   30,  26,  24,  22,  20,  18,  17,  16,  15,  14,  13,  12,
                               11,   10,  9,   8,   7,   6,   5,   4,   3,   2,   1,   0};
constexpr int kK12Codes[64] = {0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1,  2,  2,  2,  2,  2,  2,  2, 3, 3,
                               3, 3, 3, 3, 3, 4, 4, 4, 4, 4, 4, 4, 5,  5,  5,  5,  5,  6,  6,  6, 6, 6,
                               7, 7, 7, 7, 7, 8, 8, 8, 8, 9, 9, 9, 10, 10, 11, 11, 12, 13, 14, 15};
constexpr int kEncOffset[8] = {-1152, 2816, 1536, 3584, 1280, 2432, -768, 1920};
constexpr float kEncScale[8] = {0.0112f, 0.0125f, 0.0135f, 0.0143f, 0.0147f, 0.0145f, 0.0167f, 0.0204f};
constexpr int kDropped[8] = {3, 3, 4, 4, 4, 4, 5, 6};
constexpr int kK12Magnitudes[16] = {4, 18, 32, 46, 60, 72, 82, 92, 101, 108, 114, 117, 121, 123, 125, 127};
constexpr int kDecOffset[8] = {511, 511, 1023, 1023, 1023, 1023, 2047, 4095};
constexpr float kDecScale[8] = {0.6953f, 0.625f, 0.5781f, 0.5469f, 0.5312f, 0.5391f, 0.4688f, 0.3828f};
constexpr int kDecBias[8] = {1152, -2816, -1536, -3584, -1280, -2432, 768, -1920};
constexpr int kPulse[25] = {8,    -16, 26,  -48, 86,  -162, 294, -502, 718, -728, 184, 672, -610,
                            -672, 184, 728, 718, 502, 294,  162, 86,   48,  26,   16,  8};
constexpr int16_t kNoiseStart[5] = {-21161, -8478, 30892, -10216, 16950};

struct Lags {
    int lag[kLags];
    int8_t ofCode[128]; // pitch position of each 7-bit code, -1 for none
};

constexpr Lags MakeLags()
{
    Lags t{};
    int n = 0;
    for (int lag = 20; lag < 40; ++lag)
        t.lag[n++] = lag;
    for (int lag = 40; lag < 80; lag += 2)
        t.lag[n++] = lag;
    for (int lag = 80; lag <= 156; lag += 4)
        t.lag[n++] = lag;
    for (int8_t& code : t.ofCode)
        code = -1;
    for (int i = 0; i < kLags; ++i)
        t.ofCode[kPitchCodes[i]] = static_cast<int8_t>(i);
    return t;
}
constexpr Lags kLagTable = MakeLags();
static_assert(kLagTable.lag[kLags - 1] == 156);

// Lanes of arithmetic, each lane one sum or one sample with the scalar code's operations
// in the scalar code's order, so the results are those of the scalar code.
using Pair = double __attribute__((vector_size(16)));
using Lanes = float __attribute__((vector_size(16)));
using LaneBits = int32_t __attribute__((vector_size(16)));

Lanes LoadLanes(const float* p)
{
    Lanes v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

void StoreLanes(float* p, Lanes v)
{
    std::memcpy(p, &v, sizeof v);
}

// Rows of four lanes turned into columns: out[c][r] = in[r][c].
void Transpose(const Lanes* in, Lanes* out)
{
    const Lanes low01 = __builtin_shufflevector(in[0], in[1], 0, 4, 1, 5);
    const Lanes low23 = __builtin_shufflevector(in[2], in[3], 0, 4, 1, 5);
    const Lanes high01 = __builtin_shufflevector(in[0], in[1], 2, 6, 3, 7);
    const Lanes high23 = __builtin_shufflevector(in[2], in[3], 2, 6, 3, 7);
    out[0] = __builtin_shufflevector(low01, low23, 0, 1, 4, 5);
    out[1] = __builtin_shufflevector(low01, low23, 2, 3, 6, 7);
    out[2] = __builtin_shufflevector(high01, high23, 0, 1, 4, 5);
    out[3] = __builtin_shufflevector(high01, high23, 2, 3, 6, 7);
}

struct Lpc10Encoder {
    float hp1[2];
    float hp2[2];
    float bias;
    float speech[kBuffer];   // x 4096, less the bias
    float emphasis[kBuffer]; // pre-emphasised
    float lowPass[kBuffer];
    float emphasisMemory;
    // Onset detection: smoothed products for the first reflection coefficient, its
    // recent history and the onsets found in the buffer (positions, newest last).
    float onsetNum;
    float onsetDen;
    float fpcHistory[16];
    int fpcAt;
    float fpcChange;
    int onsets[8];
    int onsetCount;
    int lastOnset;
    // Voicing and pitch histories.
    bool voiced[2];
    int pitchIndex;
    float voicingBias;
    int sync;
    int frame;
    int order;
};

struct Lpc10Decoder {
    int previousPitch;
    bool first;
    // The parameters of the previous frame for the interpolation.
    bool lastVoiced;
    float lastPitch;
    float lastRms;
    float lastK[kOrder + 1];
    // The epoch in progress: what remains of it from the last frame.
    float pending[2 * kFrame + 160];
    int pendingCount;
    float epochRms;
    float zeroMemory[kOrder + 1];
    float poleMemory[kOrder + 1];
    float deemphasisIn[2];
    float deemphasisOut[3];
    int16_t noise[5];
    int noiseJ;
    int noiseK;
    int frame;
    int order;
};

// ---- Encoder ----

void Lpc10EncodeInit(Lpc10Encoder* state)
{
    std::memset(state, 0, sizeof(*state));
    state->pitchIndex = 20;
    state->lastOnset = -1000;
    state->frame = kFrame;
    state->order = kOrder;
}

// The 31-tap low-pass (about 800 Hz) ahead of the pitch search, each tap in four lanes.
const Lanes* LowPassTaps()
{
    static const auto taps = [] {
        struct {
            Lanes h[kLowPassTaps];
        } t{};
        const double cutoff = 800.0 / 8000.0;
        float h[kLowPassTaps];
        double sum = 0;
        for (int i = 0; i < kLowPassTaps; ++i) {
            const double m = i - (kLowPassTaps - 1) / 2.0;
            const double sinc = m == 0 ? 2 * cutoff : std::sin(2 * M_PI * cutoff * m) / (M_PI * m);
            const double w = 0.54 - 0.46 * std::cos(2 * M_PI * i / (kLowPassTaps - 1));
            h[i] = static_cast<float>(sinc * w);
            sum += h[i];
        }
        for (int i = 0; i < kLowPassTaps; ++i) {
            const float tap = static_cast<float>(h[i] / sum);
            t.h[i] = Lanes{tap, tap, tap, tap};
        }
        return t;
    }();
    return taps.h;
}

// The pitch search's span: the last 312 low-passed samples.
constexpr int kAmdfSpan = 312;
constexpr int kSpanStart = kBuffer - kAmdfSpan;

// Takes a frame of samples: the high-pass, the bias, the pre-emphasis, the onsets and
// the low-pass; r: the pitch search's span at lags 0, 1 and 2 (r[j] sums x[i] x[i - j]).
void TakeSamples(Lpc10Encoder* s, const int16_t* samples, double* r)
{
    std::memmove(s->speech, s->speech + kFrame, sizeof(float) * 2 * kFrame);
    std::memmove(s->emphasis, s->emphasis + kFrame, sizeof(float) * 2 * kFrame);
    std::memmove(s->lowPass, s->lowPass + kFrame, sizeof(float) * 2 * kFrame);
    for (int& onset : s->onsets)
        onset -= kFrame;
    s->lastOnset -= kFrame;
    int kept = 0;
    for (int i = 0; i < s->onsetCount; ++i)
        if (s->onsets[i] >= 0)
            s->onsets[kept++] = s->onsets[i];
    s->onsetCount = kept;

    // The recursions over the new samples in one pass, their state in registers, so
    // that each waits only on its own arithmetic. The onset detector's products are
    // kept for the passes below.
    float hp1[2] = {s->hp1[0], s->hp1[1]};
    float hp2[2] = {s->hp2[0], s->hp2[1]};
    const float bias = s->bias;
    float emphasisMemory = s->emphasisMemory;
    float previous = s->emphasis[2 * kFrame - 1];
    float onsetNum = s->onsetNum;
    float onsetDen = s->onsetDen;
    float nums[kFrame];
    float dens[kFrame];
    float sum = 0;
    for (int i = 2 * kFrame; i < kBuffer; ++i) {
        const float x = samples[i - 2 * kFrame] / 32768.0f;
        const float w1 = x + 1.859076f * hp1[0] - 0.8648249f * hp1[1];
        const float y1 = w1 - 2 * hp1[0] + hp1[1];
        hp1[1] = hp1[0];
        hp1[0] = w1;
        const float w2 = y1 + 1.935715f * hp2[0] - 0.9417004f * hp2[1];
        const float y2 = w2 - 2 * hp2[0] + hp2[1];
        hp2[1] = hp2[0];
        hp2[0] = w2;
        // The bias follows what is left of a DC offset after the high-pass.
        const float unbiased = 0.902428f * y2 * 4096 - bias;
        sum += unbiased;
        s->speech[i] = unbiased;

        const float emphasis = unbiased - 0.9375f * emphasisMemory;
        emphasisMemory = unbiased;
        s->emphasis[i] = emphasis;

        // Onsets: a sharp change of the first reflection coefficient of the
        // pre-emphasised signal, as when a plosive or a vowel starts.
        onsetNum = 63.0f / 64 * onsetNum + 1.0f / 64 * emphasis * previous;
        onsetDen = 63.0f / 64 * onsetDen + 1.0f / 64 * previous * previous;
        previous = emphasis;
        nums[i - 2 * kFrame] = onsetNum;
        dens[i - 2 * kFrame] = onsetDen;
    }
    s->hp1[0] = hp1[0];
    s->hp1[1] = hp1[1];
    s->hp2[0] = hp2[0];
    s->hp2[1] = hp2[1];
    s->emphasisMemory = emphasisMemory;
    s->onsetNum = onsetNum;
    s->onsetDen = onsetDen;
    if (sum > kFrame)
        s->bias += 1;
    else if (sum < -kFrame)
        s->bias -= 1;

    // Thirty-six outputs at a time, each summing its taps in order.
    const Lanes* taps = LowPassTaps();
    constexpr int kBlock = 36;
    static_assert(kFrame % kBlock == 0);
    for (int i = 2 * kFrame; i < kBuffer; i += kBlock) {
        Lanes acc[kBlock / 4] = {};
        for (int j = 0; j < kLowPassTaps; ++j)
            for (int q = 0; q < kBlock / 4; ++q)
                acc[q] += taps[j] * LoadLanes(s->speech + i + 4 * q - j);
        for (int q = 0; q < kBlock / 4; ++q)
            StoreLanes(s->lowPass + i + 4 * q, acc[q]);
    }

    // The coefficient and its change from 16 samples before, in lanes (the division
    // is made in every lane; where the denominator is too small its quotient is not
    // taken). history: the last 16 coefficients of the frame before, then this frame's.
    float history[16 + kFrame];
    for (int m = 0; m < 16; ++m)
        history[m] = s->fpcHistory[(s->fpcAt + m) & 15];
    float changes[kFrame];
    for (int j = 0; j < kFrame; ++j) {
        const float quotient = nums[j] / dens[j];
        const float clamped = quotient < -1.0f ? -1.0f : (1.0f < quotient ? 1.0f : quotient);
        const float fpc = dens[j] > 1e-3f ? clamped : 0.0f;
        history[16 + j] = fpc;
        changes[j] = std::fabs(fpc - history[j]);
    }
    static_assert(kFrame >= 16);
    const int fpcAt = (s->fpcAt + kFrame) & 15;
    for (int m = 0; m < 16; ++m)
        s->fpcHistory[(fpcAt + m) & 15] = history[kFrame + m];
    s->fpcAt = fpcAt;

    // The smoothed change and the onsets it shows, a recursion of its own; beside it the
    // span's three sums, which wait on each of their additions too, two terms a sample.
    const float* span = s->lowPass + kSpanStart;
    double sums[3] = {};
    sums[0] += static_cast<double>(span[0]) * span[0];
    sums[0] += static_cast<double>(span[1]) * span[1];
    sums[1] += static_cast<double>(span[1]) * span[0];
    float fpcChange = s->fpcChange;
    int lastOnset = s->lastOnset;
    const auto detect = [&](int j) {
        const float change = changes[j];
        fpcChange = 63.0f / 64 * fpcChange + 1.0f / 64 * change;
        const int i = 2 * kFrame + j;
        if (change > 1.7f * std::max(fpcChange, 0.1f) && i - lastOnset > 16) {
            if (s->onsetCount == 8) {
                std::memmove(s->onsets, s->onsets + 1, sizeof(int) * 7);
                --s->onsetCount;
            }
            s->onsets[s->onsetCount++] = i;
            lastOnset = i;
        }
    };
    const auto spanTerm = [&](int i) {
        const double xi = span[i];
        sums[0] += xi * span[i];
        sums[1] += xi * span[i - 1];
        sums[2] += xi * span[i - 2];
    };
    static_assert(kAmdfSpan % 2 == 0 && (kAmdfSpan - 2) / 2 <= kFrame);
    int j = 0;
    for (; j < (kAmdfSpan - 2) / 2; ++j) {
        detect(j);
        spanTerm(2 + 2 * j);
        spanTerm(3 + 2 * j);
    }
    for (; j < kFrame; ++j)
        detect(j);
    s->fpcChange = fpcChange;
    s->lastOnset = lastOnset;
    std::memcpy(r, sums, sizeof sums);
}

// The window over samples [start, start + length) of the buffer, kept clear of onsets:
// it ends before an onset in its later part or starts at one in its earlier part.
void PlaceWindow(const Lpc10Encoder* s, int* start, int* length)
{
    int first = kWindowStart;
    int last = kWindowStart + kWindowLength; // one past
    for (int i = 0; i < s->onsetCount; ++i) {
        const int onset = s->onsets[i];
        if (onset >= first + kMinWindow && onset < last)
            last = onset;
        else if (onset > first && onset < first + kMinWindow && onset + kMinWindow <= kBuffer)
            first = onset, last = std::min(kBuffer, std::max(last, first + kMinWindow));
    }
    *start = first;
    *length = last - first;
}

// The whitened samples, even and odd apart: a lag's terms step by two, so they are
// neighbours in one of the halves (padded for the last terms of a row of eight).
constexpr int kAmdfTerms = kWindowLength / 2;
constexpr int kHalf = kAmdfSpan / 2 + 8;
using Halves = float[2][kHalf];

// Rows of eight lanes turned into columns: out[c][r] = in[r][c].
template <typename Vec> [[gnu::always_inline]] inline void TransposeEight(const Vec* in, Vec* out)
{
    Vec low[4];
    Vec high[4];
    for (int p = 0; p < 4; ++p) {
        low[p] = __builtin_shufflevector(in[2 * p], in[2 * p + 1], 0, 8, 1, 9, 4, 12, 5, 13);
        high[p] = __builtin_shufflevector(in[2 * p], in[2 * p + 1], 2, 10, 3, 11, 6, 14, 7, 15);
    }
    Vec quads[8];
    for (int h = 0; h < 2; ++h) {
        quads[4 * h + 0] = __builtin_shufflevector(low[2 * h], low[2 * h + 1], 0, 1, 8, 9, 4, 5, 12, 13);
        quads[4 * h + 1] = __builtin_shufflevector(low[2 * h], low[2 * h + 1], 2, 3, 10, 11, 6, 7, 14, 15);
        quads[4 * h + 2] = __builtin_shufflevector(high[2 * h], high[2 * h + 1], 0, 1, 8, 9, 4, 5, 12, 13);
        quads[4 * h + 3] = __builtin_shufflevector(high[2 * h], high[2 * h + 1], 2, 3, 10, 11, 6, 7, 14, 15);
    }
    for (int c = 0; c < 4; ++c) {
        out[c] = __builtin_shufflevector(quads[c], quads[4 + c], 0, 1, 2, 3, 8, 9, 10, 11);
        out[c + 4] = __builtin_shufflevector(quads[c], quads[4 + c], 4, 5, 6, 7, 12, 13, 14, 15);
    }
}

// Terms k .. k + count - 1 of kLanes lags' magnitude differences added to their sums, a
// lane each: kLanes terms of each lag, turned so that each lane adds its own in order.
template <typename Vec, typename Bits, int kLanes>
[[gnu::always_inline]] inline void AddAmdfTerms(const float* const* near, const float* const* far, int k,
                                                int count, Vec* sums)
{
    Vec rows[kLanes];
    for (int q = 0; q < kLanes; ++q) {
        Vec a;
        Vec b;
        std::memcpy(&a, near[q] + k, sizeof a);
        std::memcpy(&b, far[q] + k, sizeof b);
        const Vec d = a - b;
        Bits bits;
        std::memcpy(&bits, &d, sizeof d);
        bits &= 0x7fffffff;
        std::memcpy(&rows[q], &bits, sizeof bits);
    }
    Vec terms[kLanes];
    if constexpr (kLanes == 8)
        TransposeEight(rows, terms);
    else
        Transpose(rows, terms);
    for (int t = 0; t < count; ++t)
        *sums += terms[t];
}

// The sums of a lag's magnitude differences, kLanes lags at a time, a lane each: kLanes
// terms of each lag, turned so that each lane adds its own lag's terms in order.
template <typename Vec, typename Bits, int kLanes>
[[gnu::always_inline]] inline void AmdfInLanes(const Halves& halves, float* amdf)
{
    static_assert(sizeof(Bits) == sizeof(Vec));
    constexpr int kGroups = (kLags + kLanes - 1) / kLanes;
    constexpr int kWhole = kAmdfTerms / kLanes * kLanes;
    static_assert(kAmdfTerms - kWhole <= kLanes && kHalf >= kAmdfSpan / 2 + kLanes);
    for (int g = 0; g < kGroups; ++g) {
        const float* near[kLanes];
        const float* far[kLanes];
        for (int q = 0; q < kLanes; ++q) {
            // Lanes past the last lag repeat it; their sums are not kept.
            const int lag = kLagTable.lag[std::min(g * kLanes + q, kLags - 1)];
            // 156 samples whose partners lie at the lag, centred on the voicing window.
            const int begin = (kAmdfSpan - kWindowLength - lag) / 2;
            near[q] = halves[begin & 1] + (begin >> 1);
            far[q] = halves[(begin + lag) & 1] + ((begin + lag) >> 1);
        }
        Vec sums = {};
        for (int k = 0; k < kWhole; k += kLanes)
            AddAmdfTerms<Vec, Bits, kLanes>(near, far, k, kLanes, &sums);
        AddAmdfTerms<Vec, Bits, kLanes>(near, far, kWhole, kAmdfTerms - kWhole, &sums);
        sums /= static_cast<float>(kAmdfTerms);
        for (int q = 0; q < kLanes && g * kLanes + q < kLags; ++q)
            amdf[g * kLanes + q] = sums[q];
    }
}

#if defined(__x86_64__)
using Eights = float __attribute__((vector_size(32)));
using EightBits = int32_t __attribute__((vector_size(32)));

// Where the processor has them, eight lanes of float at once: the same operations.
[[gnu::target("avx")]] void AmdfInEights(const Halves& halves, float* amdf)
{
    AmdfInLanes<Eights, EightBits, 8>(halves, amdf);
}
#endif

// Average magnitude difference of the whitened low-passed speech at the 60 lags.
// r: the span's sums at lags 0, 1 and 2.
void Amdf(const Lpc10Encoder* s, const double* r, float* amdf)
{
    // A second-order inverse filter flattens the first formant, which would otherwise
    // pose as the pitch.
    constexpr int kSpan = kAmdfSpan;
    const float* x = s->lowPass + kSpanStart;
    float a1 = 0;
    float a2 = 0;
    if (r[0] > 0) {
        const double k1 = r[1] / r[0];
        const double e1 = r[0] * (1 - k1 * k1);
        const double k2 = e1 > 0 ? (r[2] - k1 * r[1]) / e1 : 0;
        a1 = static_cast<float>(k1 - k2 * k1);
        a2 = static_cast<float>(k2);
    }
    // Whitened in one run (the compiler takes it in lanes), then split even and odd.
    float whitened[kSpan];
    whitened[0] = x[0] - 0.0f - 0.0f;
    whitened[1] = x[1] - a1 * x[0] - 0.0f;
    for (int i = 2; i < kSpan; ++i)
        whitened[i] = x[i] - a1 * x[i - 1] - a2 * x[i - 2];
    Halves halves = {};
    for (int i = 0; i < kSpan / 2; ++i) {
        halves[0][i] = whitened[2 * i];
        halves[1][i] = whitened[2 * i + 1];
    }
#if defined(__x86_64__)
    static const bool eights = __builtin_cpu_supports("avx");
    if (eights) {
        AmdfInEights(halves, amdf);
        return;
    }
#endif
    AmdfInLanes<Lanes, LaneBits, 4>(halves, amdf);
}

// The pitch position of the deepest valley, kept near the previous pitch in voiced
// speech and moved down an octave where the shorter period fits as well.
int TrackPitch(Lpc10Encoder* s, const float* amdf, float* depth)
{
    float high = 0;
    for (int l = 0; l < kLags; ++l)
        high = std::max(high, amdf[l]);
    if (high <= 0) {
        *depth = 1;
        return s->pitchIndex;
    }
    const bool wasVoiced = s->voiced[0] || s->voiced[1];
    int best = 0;
    float bestCost = 1e30f;
    for (int l = 0; l < kLags; ++l) {
        float cost = amdf[l] / high;
        if (wasVoiced)
            cost += 0.01f * static_cast<float>(std::abs(l - s->pitchIndex));
        if (cost < bestCost) {
            bestCost = cost;
            best = l;
        }
    }
    // An octave too low: the half period is nearly as deep.
    for (const auto& [divisor, margin] : {std::pair{3, 0.9f}, std::pair{2, 1.05f}}) {
        const int half = kLagTable.lag[best] / divisor;
        if (half < 20)
            continue;
        // The nearest lag, the shorter of two as near: the table rises.
        int h =
            static_cast<int>(std::lower_bound(kLagTable.lag, kLagTable.lag + kLags, half) - kLagTable.lag);
        if (h == kLags || (h > 0 && half - kLagTable.lag[h - 1] <= kLagTable.lag[h] - half))
            h -= 1;
        float deepest = amdf[h];
        for (int l = std::max(0, h - 1); l <= std::min(kLags - 1, h + 1); ++l)
            if (amdf[l] < deepest) {
                deepest = amdf[l];
                h = l;
            }
        if (deepest <= margin * amdf[best])
            best = h;
    }
    *depth = amdf[best] / high;
    return best;
}

// Sums over the analysis window, each of which waits on its own additions, taken side
// by side in one pass (each still adds its terms in order): the pre-emphasised samples
// (for their mean) and, for each half of the window, the speech's energy, the products
// of neighbours and the sign changes.
struct WindowSums {
    double emphasis;
    double energy[2];
    double lag1[2];
    int crossings[2];
};

WindowSums SumWindow(const Lpc10Encoder* s, int start, int length)
{
    const int half = length / 2;
    const int count[2] = {half, length - half}; // the second as long or one longer
    const float* e = s->emphasis + start;
    const float* x[2] = {s->speech + start, s->speech + start + half};
    double mean = 0;
    double energy[2] = {};
    double lag1[2] = {};
    int crossings[2] = {};
    const auto term = [&](int h, int i) {
        energy[h] += static_cast<double>(x[h][i]) * x[h][i];
        lag1[h] += static_cast<double>(x[h][i]) * x[h][i - 1];
        crossings[h] += (x[h][i] >= 0) != (x[h][i - 1] >= 0) ? 1 : 0;
    };
    if (half > 0) {
        mean += e[0];
        mean += e[1];
        energy[0] += static_cast<double>(x[0][0]) * x[0][0];
        energy[1] += static_cast<double>(x[1][0]) * x[1][0];
    }
    for (int i = 1; i < half; ++i) {
        mean += e[2 * i];
        mean += e[2 * i + 1];
        term(0, i);
        term(1, i);
    }
    if (count[1] > half) {
        mean += e[length - 1];
        if (half > 0)
            term(1, half);
        else
            energy[1] += static_cast<double>(x[1][0]) * x[1][0];
    }
    WindowSums sums;
    sums.emphasis = mean;
    for (int h = 0; h < 2; ++h) {
        sums.energy[h] = energy[h];
        sums.lag1[h] = lag1[h];
        sums.crossings[h] = crossings[h];
    }
    return sums;
}

// The classifier on the features of half h of the voicing window, `length` samples.
bool VoicedHalf(const Lpc10Encoder* s, const WindowSums& sums, int h, int length, float depth)
{
    const double energy = sums.energy[h];
    const double lag1 = sums.lag1[h];
    const int crossings = sums.crossings[h];
    const double rms = std::sqrt(energy / length);
    if (rms < 8)
        return false;
    const double rc1 = energy > 0 ? lag1 / energy : 0;
    const double zcr = static_cast<double>(crossings) / length;
    // A linear discriminant: a deep AMDF valley, low-frequency weight, few crossings
    // and level all speak for voicing.
    const double score =
        2.6 * rc1 - 3.2 * depth - 3.0 * zcr + 0.35 * std::log10(rms) + 0.15 + (s->voiced[1] ? 0.15 : -0.15);
    return score > 0;
}

// Reflection coefficients of a Hamming-windowed stretch by Levinson-Durbin.
void Autocorrelation(const float* x, int length, float* k)
{
    double w[kBuffer];
    for (int i = 0; i < length; ++i)
        w[i] = x[i] * (0.54 - 0.46 * std::cos(2 * M_PI * i / (length - 1)));
    // The eleven sums in one pass, each adding its terms in its own order.
    double r[kOrder + 1] = {};
    for (int i = 0; i < length; ++i)
        for (int j = 0; j <= std::min(i, kOrder); ++j)
            r[j] += w[i] * w[i - j];
    for (int i = 1; i <= kOrder; ++i)
        k[i] = 0;
    if (r[0] <= 0)
        return;
    double c[kOrder + 1] = {};
    double e = r[0] * (1 + 1e-9);
    for (int i = 1; i <= kOrder; ++i) {
        double sum = r[i];
        for (int j = 1; j < i; ++j)
            sum -= c[j] * r[i - j];
        const double ki = std::clamp(sum / e, -0.999, 0.999);
        k[i] = static_cast<float>(ki);
        double next[kOrder + 1];
        for (int j = 1; j < i; ++j)
            next[j] = c[j] - ki * c[i - j];
        for (int j = 1; j < i; ++j)
            c[j] = next[j];
        c[i] = ki;
        e *= 1 - ki * ki;
        if (e <= 0)
            break;
    }
}

// The sums of kLanes columns of the covariance, j = kLanes V .. kLanes V + kLanes - 1
// (the last lane holds the first), in rows i = j + d for every d: the lanes of a row
// share the columns' samples, which each step loads once. padded[kLanes - 1 + n] is
// w[n], zeros before it (read only by lanes past the last row or column).
template <typename Vec, int kLanes, int V>
[[gnu::always_inline]] inline void CovarianceColumns(const double* padded, int length,
                                                     double (*phi)[kOrder + 1])
{
    constexpr int kFirst = kLanes * V;
    constexpr int kRows = kOrder - kFirst + 1;
    Vec sums[kRows] = {};
    for (int n = kOrder; n < length; ++n) {
        Vec column;
        std::memcpy(&column, padded + n - kFirst, sizeof column);
        for (int d = 0; d < kRows; ++d) {
            Vec row;
            std::memcpy(&row, padded + n - kFirst - d, sizeof row);
            sums[d] += row * column;
        }
    }
    for (int d = 0; d < kRows; ++d)
        for (int q = 0; q < kLanes; ++q) {
            const int j = kFirst + kLanes - 1 - q;
            if (j + d <= kOrder)
                phi[j + d][j] = sums[d][q];
        }
}

template <typename Vec, int kLanes>
[[gnu::always_inline]] inline void CovarianceInLanes(const float* w, int length, double (*phi)[kOrder + 1])
{
    double padded[kLanes - 1 + kBuffer];
    for (int n = 0; n < kLanes - 1; ++n)
        padded[n] = 0;
    for (int n = 0; n < length; ++n)
        padded[kLanes - 1 + n] = w[n];
    static_assert((kOrder + kLanes) / kLanes == (kLanes == 2 ? 6 : 3));
    CovarianceColumns<Vec, kLanes, 0>(padded, length, phi);
    CovarianceColumns<Vec, kLanes, 1>(padded, length, phi);
    CovarianceColumns<Vec, kLanes, 2>(padded, length, phi);
    if constexpr (kLanes == 2) {
        CovarianceColumns<Vec, kLanes, 3>(padded, length, phi);
        CovarianceColumns<Vec, kLanes, 4>(padded, length, phi);
        CovarianceColumns<Vec, kLanes, 5>(padded, length, phi);
    }
}

#if defined(__x86_64__)
// Where the processor has them, four lanes of double at once: the same operations.
using Quad = double __attribute__((vector_size(32)));

[[gnu::target("avx")]] void CovarianceInQuads(const float* w, int length, double (*phi)[kOrder + 1])
{
    CovarianceInLanes<Quad, 4>(w, length, phi);
}
#endif

// phi[i][j] (j <= i) = sum over n of w[n - i] w[n - j], n from kOrder up: every sum adds
// its exact products in that order, and the sums run side by side in lanes.
void Covariance(const float* w, int length, double (*phi)[kOrder + 1])
{
#if defined(__x86_64__)
    static const bool quads = __builtin_cpu_supports("avx");
    if (quads) {
        CovarianceInQuads(w, length, phi);
        return;
    }
#endif
    CovarianceInLanes<Pair, 2>(w, length, phi);
}

// Reflection coefficients (predictor convention: 1 / (1 - sum c z^-j)) and the RMS of
// the pre-emphasised window, by the covariance method.
void Analyse(const Lpc10Encoder* s, int start, int length, double sum, int period, float* k, float* rms)
{
    float w[kBuffer];
    const double mean = sum / length;
    for (int i = 0; i < length; ++i)
        w[i] = static_cast<float>(s->emphasis[start + i] - mean);

    // The energy window holds whole pitch periods in voiced speech, so the RMS does not
    // follow where the pulses fall.
    int energyLength = length;
    if (period > 0 && period <= length)
        energyLength = length / period * period;
    const int energyStart = (length - energyLength) / 2;
    double energy = 0;
    for (int i = energyStart; i < energyStart + energyLength; ++i)
        energy += static_cast<double>(w[i]) * w[i];
    *rms = static_cast<float>(std::sqrt(energy / energyLength));

    double phi[kOrder + 1][kOrder + 1];
    Covariance(w, length, phi);
    for (int i = 0; i <= kOrder; ++i)
        for (int j = 0; j < i; ++j)
            phi[j][i] = phi[i][j];
    for (int i = 1; i <= kOrder; ++i)
        k[i] = 0;
    if (phi[0][0] <= 0)
        return;
    // Solve phi[1..p][1..p] c = phi[1..p][0] by Cholesky, lightly conditioned.
    double l[kOrder + 1][kOrder + 1] = {};
    double d[kOrder + 1] = {};
    const double floor = 1e-9 * phi[0][0] + 1e-12;
    // Column by column: each entry takes off its terms in the same order as row by row,
    // but the entries of a column no longer wait on one another.
    double a[kOrder + 1][kOrder + 1];
    for (int i = 1; i <= kOrder; ++i)
        for (int j = 1; j <= i; ++j)
            a[i][j] = phi[i][j] + (i == j ? 1e-6 * phi[0][0] : 0.0);
    int order = kOrder;
    for (int m = 1; m <= kOrder; ++m) {
        d[m] = a[m][m];
        l[m][m] = 1;
        if (d[m] <= floor) {
            order = m - 1;
            break;
        }
        for (int i = m + 1; i <= kOrder; ++i)
            l[i][m] = a[i][m] / d[m];
        for (int i = m + 1; i <= kOrder; ++i)
            for (int j = m + 1; j <= i; ++j)
                a[i][j] -= l[i][m] * l[j][m] * d[m];
    }
    double y[kOrder + 1] = {};
    for (int i = 1; i <= order; ++i) {
        double sum = phi[i][0];
        for (int m = 1; m < i; ++m)
            sum -= l[i][m] * y[m];
        y[i] = sum;
    }
    double c[kOrder + 1] = {};
    for (int i = order; i >= 1; --i) {
        double sum = y[i] / d[i];
        for (int m = i + 1; m <= order; ++m)
            sum -= l[m][i] * c[m];
        c[i] = sum;
    }
    // Step down to reflection coefficients. The covariance predictor need not be stable;
    // when it is not, the autocorrelation method of the same window (always stable)
    // gives the coefficients instead.
    for (int i = order; i >= 1; --i) {
        const double ki = c[i];
        if (std::fabs(ki) >= 0.999) {
            Autocorrelation(w, length, k);
            return;
        }
        k[i] = static_cast<float>(ki);
        double next[kOrder + 1];
        for (int j = 1; j < i; ++j)
            next[j] = (c[j] + ki * c[i - j]) / (1 - ki * ki);
        for (int j = 1; j < i; ++j)
            c[j] = next[j];
    }
}

int RmsCode(float rms)
{
    const int value = std::min(static_cast<int>(std::lround(rms)), 1023);
    int i = 32;
    for (int step : {16, 8, 4, 2, 1}) {
        if (value > kRmsTable[i - 1])
            i -= step;
        if (value < kRmsTable[i - 1])
            i += step;
    }
    if (value > kRmsTable[i - 1])
        i -= 1;
    return 31 - i / 2;
}

// The codes of k1..k10 (signed, within their widths).
void ReflectionCodes(const float* k, int* codes)
{
    for (int i = 1; i <= kOrder; ++i) {
        const int q = static_cast<int>(std::lround(32768.0f * k[i]));
        if (i <= 2) {
            const int code = kK12Codes[std::min(std::abs(q) / 512, 63)];
            codes[i] = q < 0 ? -code : code;
            continue;
        }
        int v = static_cast<int>(std::lround((q / 2.0f + kEncOffset[i - 3]) * kEncScale[i - 3]));
        v = std::clamp(v, -127, 127);
        int code = v / (1 << kDropped[i - 3]);
        if (v < 0)
            code -= 1;
        codes[i] = code;
    }
}

void Lpc10Encode(const int16_t* samples, uint8_t* out, Lpc10Encoder* s)
{
    double spanSums[3];
    TakeSamples(s, samples, spanSums);
    float amdf[kLags];
    Amdf(s, spanSums, amdf);
    float depth = 1;
    const int pitch = TrackPitch(s, amdf, &depth);

    int start = 0;
    int length = 0;
    PlaceWindow(s, &start, &length);
    const WindowSums sums = SumWindow(s, start, length);
    const int half = length / 2;
    const bool first = VoicedHalf(s, sums, 0, half, depth);
    const bool second = VoicedHalf(s, sums, 1, length - half, depth);
    s->voiced[0] = first;
    s->voiced[1] = second;
    if (first || second)
        s->pitchIndex = pitch;

    float k[kOrder + 1] = {};
    float rms = 0;
    Analyse(s, start, length, sums.emphasis, first && second ? kLagTable.lag[pitch] : 0, k, &rms);

    int params[12];
    params[P] = first && second ? kPitchCodes[pitch] : 2 * (first ? 1 : 0) + (second ? 1 : 0);
    params[E] = RmsCode(rms);
    int codes[kOrder + 1];
    ReflectionCodes(k, codes);
    for (int i = 1; i <= kOrder; ++i)
        params[K1 + i - 1] = codes[i];

    int used[12] = {};
    std::memset(out, 0, kBytes);
    for (int bit = 0; bit < 53; ++bit) {
        const int p = kChannelOrder[bit];
        if (((params[p] >> used[p]++) & 1) != 0)
            out[bit / 8] = static_cast<uint8_t>(out[bit / 8] | (1 << (bit % 8)));
    }
    if (s->sync != 0)
        out[53 / 8] = static_cast<uint8_t>(out[53 / 8] | (1 << (53 % 8)));
    s->sync ^= 1;
}

// ---- Decoder ----

void Lpc10DecodeInit(Lpc10Decoder* state)
{
    std::memset(state, 0, sizeof(*state));
    state->previousPitch = 60;
    state->first = true;
    std::memcpy(state->noise, kNoiseStart, sizeof(kNoiseStart));
    state->noiseJ = 1;
    state->noiseK = 4;
    state->frame = kFrame;
    state->order = kOrder;
}

int NoiseDraw(Lpc10Decoder* s)
{
    s->noise[s->noiseK] =
        static_cast<int16_t>(static_cast<uint16_t>(s->noise[s->noiseK] + s->noise[s->noiseJ]));
    const int value = s->noise[s->noiseK];
    s->noiseK = s->noiseK == 0 ? 4 : s->noiseK - 1;
    s->noiseJ = s->noiseJ == 0 ? 4 : s->noiseJ - 1;
    return value;
}

struct Parameters {
    bool voiced[2];
    float pitch;
    float rms;
    float k[kOrder + 1];
};

Parameters Unpack(const uint8_t* in, Lpc10Decoder* s)
{
    int params[12] = {};
    int used[12] = {};
    for (int bit = 0; bit < 53; ++bit) {
        const int p = kChannelOrder[bit];
        params[p] |= ((in[bit / 8] >> (bit % 8)) & 1) << used[p]++;
    }
    Parameters r{};
    const int code = params[P];
    r.voiced[0] = code > 1;
    r.voiced[1] = code != 0 && code != 2;
    if (r.voiced[0] && r.voiced[1] && kLagTable.ofCode[code] >= 0)
        s->previousPitch = kLagTable.lag[kLagTable.ofCode[code]];
    r.pitch = static_cast<float>(s->previousPitch);
    r.rms = static_cast<float>(kRmsTable[62 - 2 * params[E]]);
    for (int i = 1; i <= kOrder; ++i) {
        const int width = kWidths[K1 + i - 1];
        int c = params[K1 + i - 1];
        if ((c & (1 << (width - 1))) != 0)
            c -= 1 << width;
        int value;
        if (i <= 2) {
            const int magnitude = kK12Magnitudes[c == -16 ? 0 : std::abs(c)];
            value = (c < 0 ? -magnitude : magnitude) * 128;
        } else {
            value = static_cast<int>(std::trunc(
                (c * (1 << (15 - width)) + kDecOffset[i - 3]) * kDecScale[i - 3] + kDecBias[i - 3]));
        }
        r.k[i] = std::clamp(value / 16384.0f, -0.99f, 0.99f);
    }
    r.pitch = std::clamp(r.pitch, 20.0f, 156.0f);
    return r;
}

// One epoch of ip samples into out: excitation, filters, level, de-emphasis.
void SynthesiseEpoch(Lpc10Decoder* s, bool voiced, int ip, float rms, float ratio, const float* k, float* out)
{
    float c[kOrder + 1] = {};
    float gain = 1;
    for (int i = 1; i <= kOrder; ++i) {
        float old[kOrder + 1];
        std::memcpy(old, c, sizeof(c));
        for (int j = 1; j < i; ++j)
            c[j] = old[j] - k[i] * old[i - j];
        c[i] = k[i];
        gain *= 1 - k[i] * k[i];
    }
    gain = 0.7f * std::sqrt(gain);

    const float carry = std::min(s->epochRms / (rms + 0.000001f), 8.0f);
    for (int j = 0; j <= kOrder; ++j) {
        s->zeroMemory[j] *= carry;
        s->poleMemory[j] *= carry;
    }
    s->epochRms = rms;

    float excitation[160] = {};
    int n1 = 0;
    int n2 = 0;
    if (voiced) {
        const float scale = std::sqrt(static_cast<float>(ip)) * 0.1443418f;
        float p1 = 0;
        float p2 = 0;
        for (int i = 0; i < ip; ++i) {
            const float p = i < 25 ? kPulse[i] * scale : 0.0f;
            const int n = NoiseDraw(s) / 64;
            excitation[i] = 0.125f * p + 0.75f * p1 + 0.125f * p2 - 0.125f * n + 0.25f * n1 - 0.125f * n2;
            p2 = p1;
            p1 = p;
            n2 = n1;
            n1 = n;
        }
    } else {
        for (int i = 0; i < ip; ++i)
            excitation[i] = static_cast<float>(NoiseDraw(s) / 64);
        const int r = ((NoiseDraw(s) + 32768) * (ip - 1)) >> 16;
        const float a = std::min(85.5f * ratio, 2000.0f);
        excitation[r] += a;
        excitation[r + 1] -= a;
    }

    double energy = 0;
    for (int i = 0; i < ip; ++i) {
        // All-zero 1 + g sum c z^-j, then all-pole 1 / (1 - sum c z^-j).
        float x = excitation[i];
        float zeros = x;
        for (int j = 1; j <= kOrder; ++j)
            zeros += gain * c[j] * s->zeroMemory[j - 1];
        std::memmove(s->zeroMemory + 1, s->zeroMemory, sizeof(float) * (kOrder - 1));
        s->zeroMemory[0] = x;
        float y = zeros;
        for (int j = 1; j <= kOrder; ++j)
            y += c[j] * s->poleMemory[j - 1];
        if (!std::isfinite(y)) {
            y = 0;
            std::memset(s->poleMemory, 0, sizeof(s->poleMemory));
        }
        std::memmove(s->poleMemory + 1, s->poleMemory, sizeof(float) * (kOrder - 1));
        s->poleMemory[0] = y;
        out[i] = y;
        energy += static_cast<double>(y) * y;
    }
    const float level =
        energy > 0 ? static_cast<float>(std::sqrt(ip * static_cast<double>(rms) * rms / energy)) : 0.0f;
    for (int i = 0; i < ip; ++i) {
        const float x = out[i] * level;
        const float y = x - 1.9998f * s->deemphasisIn[0] + s->deemphasisIn[1] + 2.5f * s->deemphasisOut[0] -
                        2.0925f * s->deemphasisOut[1] + 0.585f * s->deemphasisOut[2];
        s->deemphasisIn[1] = s->deemphasisIn[0];
        s->deemphasisIn[0] = x;
        s->deemphasisOut[2] = s->deemphasisOut[1];
        s->deemphasisOut[1] = s->deemphasisOut[0];
        s->deemphasisOut[0] = std::isfinite(y) ? y : 0.0f;
        out[i] = s->deemphasisOut[0];
    }
}

void Lpc10Decode(const uint8_t* in, int16_t* out, Lpc10Decoder* s)
{
    const Parameters now = Unpack(in, s);
    if (s->first) {
        s->first = false;
        s->lastVoiced = now.voiced[0];
        s->lastPitch = now.pitch;
        s->lastRms = now.rms;
        s->epochRms = now.rms;
        std::memcpy(s->lastK, now.k, sizeof(s->lastK));
    }
    // Epochs start where the last one ended; each takes the parameters interpolated to
    // its start, unless the voicing changes there: then the new frame's hold.
    while (s->pendingCount < kFrame) {
        const int at = s->pendingCount; // the epoch's start within this frame
        const bool voiced = now.voiced[at < kFrame / 2 ? 0 : 1];
        const float t = static_cast<float>(at) / kFrame;
        float pitch = now.pitch;
        float rms = now.rms;
        float k[kOrder + 1];
        std::memcpy(k, now.k, sizeof(k));
        if (voiced == s->lastVoiced) {
            if (voiced)
                pitch = s->lastPitch + t * (now.pitch - s->lastPitch);
            rms = s->lastRms + t * (now.rms - s->lastRms);
            for (int i = 1; i <= kOrder; ++i)
                k[i] = s->lastK[i] + t * (now.k[i] - s->lastK[i]);
        }
        const int ip = std::clamp(static_cast<int>(std::lround(pitch)), 20, 156);
        const float ratio = rms / (s->epochRms + 0.000001f);
        SynthesiseEpoch(s, voiced, ip, rms, ratio, k, s->pending + s->pendingCount);
        s->pendingCount += ip;
        s->lastVoiced = voiced;
    }
    for (int i = 0; i < kFrame; ++i) {
        const float y = 32768 * s->pending[i] / 4096;
        out[i] = y < -32767 ? int16_t{-32768} : static_cast<int16_t>(std::lround(std::min(y, 32767.0f)));
    }
    s->pendingCount -= kFrame;
    std::memmove(s->pending, s->pending + kFrame, sizeof(float) * s->pendingCount);
    s->lastPitch = now.pitch;
    s->lastRms = now.rms;
    std::memcpy(s->lastK, now.k, sizeof(s->lastK));
}

struct Lpc10Codec {
    using Encoder = Lpc10Encoder;
    using Decoder = Lpc10Decoder;
    static void InitEncoder(Encoder* state, uint32_t) { Lpc10EncodeInit(state); }
    static void InitDecoder(Decoder* state, uint32_t) { Lpc10DecodeInit(state); }
    static void Encode(Encoder* state, const int16_t* samples, uint8_t* out)
    {
        Lpc10Encode(samples, out, state);
    }
    static void Decode(Decoder* state, const uint8_t* in, int16_t* samples)
    {
        Lpc10Decode(in, samples, state);
    }
};

constexpr PvcCoder g_lpc10 = PvcFrameCoder<Lpc10Codec, 1, kFrame, kBytes>();

} // namespace

void PvcRegisterLpc10(PvcRegistry& registry)
{
    registry.AddCoder(&g_lpc10);
}
