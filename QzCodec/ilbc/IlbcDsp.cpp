#include "QzCodec/ilbc/IlbcDsp.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "QzCodec/ilbc/IlbcFrame.h"
#include "QzCodec/ilbc/IlbcLanes.h"
#include "QzCodec/ilbc/IlbcTables.h"

namespace QzIlbc
{

namespace
{

constexpr float kPi = 3.14159265358979f;
constexpr int kCbFilterLength = 8;
constexpr int kCbFilterCentre = 4;
constexpr int kStateLength = kStateShortLength;
constexpr int kMaxCbMemory = 160;

// Symmetric polynomial c[0..10] on the unit circle, times e^{j5w}, as a function of
// x = cos(w): c5 + 2 sum c[5-k] T_k(x), summed by Clenshaw's recurrence.
double SymmetricAt(const double* c, double x)
{
    double b1 = 0.0, b2 = 0.0;
    for (int k = 5; k >= 1; --k) {
        const double b = 2.0 * c[5 - k] + 2.0 * x * b1 - b2;
        b2 = b1;
        b1 = b;
    }
    return c[5] + x * b1 - b2;
}

constexpr int kGrid = 256;

// cos(w) on a uniform grid of w over [0, pi], computed once.
const double* CosineGrid()
{
    static const auto grid = [] {
        static double values[kGrid + 1];
        for (int g = 0; g <= kGrid; ++g)
            values[g] = std::cos(kPi * static_cast<double>(g) / kGrid);
        return values;
    }();
    return grid;
}

// Roots in (0, pi) of a symmetric polynomial; returns how many were found (at most 5).
int SymmetricRoots(const double* c, double* roots)
{
    const double* grid = CosineGrid();
    int found = 0;
    double prevX = grid[0];
    double prevV = SymmetricAt(c, prevX);
    for (int g = 1; g <= kGrid && found < 5; ++g) {
        const double x = grid[g];
        const double v = SymmetricAt(c, x);
        if ((prevV <= 0.0 && v > 0.0) || (prevV >= 0.0 && v < 0.0)) {
            double lo = prevX, hi = x, vlo = prevV;
            for (int it = 0; it < 30; ++it) {
                const double mid = 0.5 * (lo + hi);
                const double vm = SymmetricAt(c, mid);
                if ((vlo <= 0.0) == (vm <= 0.0)) {
                    lo = mid;
                    vlo = vm;
                } else {
                    hi = mid;
                }
            }
            roots[found++] = std::acos(std::clamp(0.5 * (lo + hi), -1.0, 1.0));
        }
        prevX = x;
        prevV = v;
    }
    return found;
}

// Product of the second-order factors 1 - 2cos(w)z^-1 + z^-2 over every other LSF.
void ProductOfPairs(const float* lsf, int first, double* out)
{
    double poly[kPolyLength] = {1.0};
    int degree = 0;
    for (int k = first; k < kOrder; k += 2) {
        const double c = -2.0 * std::cos(static_cast<double>(lsf[k]));
        for (int i = degree + 2; i >= 0; --i) {
            double v = poly[i];
            if (i >= 1)
                v += c * poly[i - 1];
            if (i >= 2)
                v += poly[i - 2];
            poly[i] = v;
        }
        degree += 2;
    }
    std::memcpy(out, poly, sizeof(poly));
}

} // namespace

namespace
{

float SumOfParts(const float* part)
{
    return ((part[0] + part[1]) + (part[2] + part[3])) + ((part[4] + part[5]) + (part[6] + part[7]));
}

// Neighbours added: (a0 + a1, a2 + a3, b0 + b1, b2 + b3).
Lanes PairSums(Lanes a, Lanes b)
{
    return __builtin_shufflevector(a, b, 0, 2, 4, 6) + __builtin_shufflevector(a, b, 1, 3, 5, 7);
}

// kSums of DotsAlong's sums at once: independent chains, so they overlap in the
// processor (eight accumulators, which the registers hold).
template <int kSums, bool kEnergy>
void SomeDots(const float* a, const float* b, int length, float* out, float* energy)
{
    Lanes crossLow[kSums] = {}, crossHigh[kSums] = {}, powerLow[kSums] = {}, powerHigh[kSums] = {};
    int n = 0;
    for (; n + 8 <= length; n += 8) {
        const Lanes aLow = LoadLanes(a + n), aHigh = LoadLanes(a + n + 4);
        for (int i = 0; i < kSums; ++i) {
            const Lanes yLow = LoadLanes(b + i + n), yHigh = LoadLanes(b + i + n + 4);
            crossLow[i] += aLow * yLow;
            crossHigh[i] += aHigh * yHigh;
            if constexpr (kEnergy) {
                powerLow[i] += yLow * yLow;
                powerHigh[i] += yHigh * yHigh;
            }
        }
    }
    if (n == length) {
        // SumOfParts of every sum, in lanes: the same additions in the same order.
        for (int i = 0; i < kSums; i += 2) {
            const Lanes pairs0 = PairSums(crossLow[i], crossHigh[i]),
                        pairs1 = PairSums(crossLow[i + 1], crossHigh[i + 1]);
            const Lanes halves = PairSums(pairs0, pairs1); // (0: left, 0: right, 1: left, 1: right)
            out[i] = halves[0] + halves[1];
            out[i + 1] = halves[2] + halves[3];
            if constexpr (kEnergy) {
                const Lanes power0 = PairSums(powerLow[i], powerHigh[i]),
                            power1 = PairSums(powerLow[i + 1], powerHigh[i + 1]);
                const Lanes powerHalves = PairSums(power0, power1);
                energy[i] = powerHalves[0] + powerHalves[1];
                energy[i + 1] = powerHalves[2] + powerHalves[3];
            }
        }
        return;
    }
    for (int i = 0; i < kSums; ++i) {
        float cross[8], power[8];
        std::memcpy(cross, &crossLow[i], sizeof crossLow[i]);
        std::memcpy(cross + 4, &crossHigh[i], sizeof crossHigh[i]);
        std::memcpy(power, &powerLow[i], sizeof powerLow[i]);
        std::memcpy(power + 4, &powerHigh[i], sizeof powerHigh[i]);
        for (int m = n, k = 0; m < length; ++m, ++k) {
            const float y = b[i + m];
            cross[k] += a[m] * y;
            power[k] += y * y;
        }
        out[i] = SumOfParts(cross);
        if constexpr (kEnergy)
            energy[i] = SumOfParts(power);
    }
}

// Dot(y + i, y + i, length) for the `count` windows along y, length a multiple of
// eight. Partial sum k of window i adds every eighth square from y[i + k], and so is
// partial sum k - 1 of window i + 1: each such run is summed once, four runs in lanes,
// and every window's energy is Dot's tree over eight runs in a row.
void EnergiesAlong(const float* y, int length, int count, float* energy)
{
    constexpr int kChunk = 128;
    const int terms = length / 8;
    float runs[kChunk + 7];
    for (int first = 0; first < count; first += kChunk) {
        const int windows = std::min(kChunk, count - first);
        const float* from = y + first;
        const int needed = windows + 7;
        int q = 0;
        for (; q + 4 <= needed; q += 4) {
            Lanes sum = {};
            for (int j = 0; j < terms; ++j) {
                const Lanes v = LoadLanes(from + q + 8 * j);
                sum += v * v;
            }
            StoreLanes(runs + q, sum);
        }
        for (; q < needed; ++q) {
            float sum = 0.0f;
            for (int j = 0; j < terms; ++j)
                sum += from[q + 8 * j] * from[q + 8 * j];
            runs[q] = sum;
        }
        float* out = energy + first;
        int i = 0;
        for (; i + 4 <= windows; i += 4) {
            const float* r = runs + i;
            const Lanes low = (LoadLanes(r) + LoadLanes(r + 1)) + (LoadLanes(r + 2) + LoadLanes(r + 3));
            const Lanes high = (LoadLanes(r + 4) + LoadLanes(r + 5)) + (LoadLanes(r + 6) + LoadLanes(r + 7));
            StoreLanes(out + i, low + high);
        }
        for (; i < windows; ++i)
            out[i] = SumOfParts(runs + i);
    }
}

#if defined(__x86_64__)
// Where the processor has AVX (chosen when the program runs): eight of DotsAlong's sums
// at once, each sum's eight partial sums in the lanes of one register, with the same
// operations in the same order (AVX alone fuses no multiply into an add).
using Eights = float __attribute__((vector_size(32)));

[[gnu::target("avx")]] inline Eights LoadEights(const float* p)
{
    Eights v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Neighbours added: (a0 + a1, a2 + a3, a4 + a5, a6 + a7, b0 + b1, ..., b6 + b7).
[[gnu::target("avx")]] inline Eights PairSumsOfEights(Eights a, Eights b)
{
    return __builtin_shufflevector(a, b, 0, 2, 4, 6, 8, 10, 12, 14) +
           __builtin_shufflevector(a, b, 1, 3, 5, 7, 9, 11, 13, 15);
}

// length a multiple of eight.
[[gnu::target("avx")]] void EightDots(const float* a, const float* b, int length, float* out)
{
    Eights sums[8] = {};
    for (int n = 0; n < length; n += 8) {
        const Eights x = LoadEights(a + n);
        for (int i = 0; i < 8; ++i)
            sums[i] += x * LoadEights(b + i + n);
    }
    // SumOfParts of all eight in three rounds of pairs: the same additions.
    const Eights quarters0 = PairSumsOfEights(sums[0], sums[1]),
                 quarters1 = PairSumsOfEights(sums[2], sums[3]);
    const Eights quarters2 = PairSumsOfEights(sums[4], sums[5]),
                 quarters3 = PairSumsOfEights(sums[6], sums[7]);
    const Eights halves =
        PairSumsOfEights(PairSumsOfEights(quarters0, quarters1), PairSumsOfEights(quarters2, quarters3));
    std::memcpy(out, &halves, sizeof halves);
}
#endif

} // namespace

float Dot(const float* a, const float* b, int length)
{
    float part[8] = {};
    int n = 0;
    for (; n + 8 <= length; n += 8) {
        for (int k = 0; k < 8; ++k)
            part[k] += a[n + k] * b[n + k];
    }
    for (int k = 0; n < length; ++n, ++k)
        part[k] += a[n] * b[n];
    return SumOfParts(part);
}

void DotsAlong(const float* a, const float* b, int length, int count, float* out, float* energy)
{
    int i = 0;
    if (energy != nullptr && length % 8 == 0) {
        EnergiesAlong(b, length, count, energy);
        energy = nullptr;
    }
#if defined(__x86_64__)
    static const bool eights = __builtin_cpu_supports("avx");
    if (eights && energy == nullptr && length % 8 == 0) {
        for (; i + 8 <= count; i += 8)
            EightDots(a, b + i, length, out + i);
    }
#endif
    if (energy != nullptr) {
        for (; i + 2 <= count; i += 2)
            SomeDots<2, true>(a, b + i, length, out + i, energy + i);
    } else {
        for (; i + 4 <= count; i += 4)
            SomeDots<4, false>(a, b + i, length, out + i, nullptr);
    }
    for (; i < count; ++i) {
        out[i] = Dot(a, b + i, length);
        if (energy != nullptr)
            energy[i] = Dot(b + i, b + i, length);
    }
}

void Biquad(float* io, int length, const float* zeros, const float* poles, float* state)
{
    // The state in registers for the run, not in memory that io might share.
    const float b0 = zeros[0], b1 = zeros[1], b2 = zeros[2], a1 = poles[1], a2 = poles[2];
    float x1 = state[0], x2 = state[1], y1 = state[2], y2 = state[3];
    for (int n = 0; n < length; ++n) {
        const float x = io[n];
        const float y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = y;
        io[n] = y;
    }
    state[0] = x1;
    state[1] = x2;
    state[2] = y1;
    state[3] = y2;
}

void AllPole(float* io, int length, const float* a, float* mem)
{
    // The outputs run on after the kept ones, so nothing moves per sample; the last
    // kOrder go back into mem at the end.
    constexpr int kRun = 120;
    float past[kOrder + kRun];
    std::memcpy(past, mem, kOrder * sizeof(float));
    for (int done = 0; done < length;) {
        const int count = std::min(kRun, length - done);
        float* y = past + kOrder;
        for (int n = 0; n < count; ++n) {
            float v = io[done + n];
            for (int i = 1; i <= kOrder; ++i)
                v -= a[i] * y[n - i];
            y[n] = v;
            io[done + n] = v;
        }
        std::memmove(past, past + count, kOrder * sizeof(float));
        done += count;
    }
    std::memcpy(mem, past, kOrder * sizeof(float));
}

void AllPoleBiquad(float* io, int length, const float* a, float* mem, const float* zeros, const float* poles,
                   float* state)
{
    // AllPole's and Biquad's sums, sample by sample in one loop: the second filter's
    // recursion runs beside the first's instead of after it.
    constexpr int kRun = 120;
    float past[kOrder + kRun];
    std::memcpy(past, mem, kOrder * sizeof(float));
    const float b0 = zeros[0], b1 = zeros[1], b2 = zeros[2], a1 = poles[1], a2 = poles[2];
    float x1 = state[0], x2 = state[1], y1 = state[2], y2 = state[3];
    for (int done = 0; done < length;) {
        const int count = std::min(kRun, length - done);
        float* y = past + kOrder;
        for (int n = 0; n < count; ++n) {
            float v = io[done + n];
            for (int i = 1; i <= kOrder; ++i)
                v -= a[i] * y[n - i];
            y[n] = v;
            const float h = b0 * v + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
            x2 = x1;
            x1 = v;
            y2 = y1;
            y1 = h;
            io[done + n] = h;
        }
        std::memmove(past, past + count, kOrder * sizeof(float));
        done += count;
    }
    std::memcpy(mem, past, kOrder * sizeof(float));
    state[0] = x1;
    state[1] = x2;
    state[2] = y1;
    state[3] = y2;
}

void AllZero(const float* in, float* out, int length, const float* a, float* mem)
{
    for (int n = 0; n < length; ++n) {
        const float x = in[n];
        float y = a[0] * x;
        for (int i = 1; i <= kOrder; ++i)
            y += a[i] * mem[kOrder - i];
        std::memmove(mem, mem + 1, (kOrder - 1) * sizeof(float));
        mem[kOrder - 1] = x;
        out[n] = y;
    }
}

void Autocorrelation(const float* x, int length, float* r)
{
    for (int lag = 0; lag <= kOrder; ++lag) {
        float sum = 0.0f;
        for (int n = lag; n < length; ++n)
            sum += x[n] * x[n - lag];
        r[lag] = sum;
    }
}

void LevinsonDurbin(const float* r, float* a)
{
    std::fill(a, a + kPolyLength, 0.0f);
    a[0] = 1.0f;
    if (!(r[0] > 1e-10f))
        return;
    float err = r[0];
    float tmp[kPolyLength];
    for (int i = 1; i <= kOrder; ++i) {
        float acc = r[i];
        for (int j = 1; j < i; ++j)
            acc += a[j] * r[i - j];
        const float k = -acc / err;
        std::copy(a, a + kPolyLength, tmp);
        for (int j = 1; j < i; ++j)
            a[j] = tmp[j] + k * tmp[i - j];
        a[i] = k;
        err *= (1.0f - k * k);
        if (!(err > 1e-10f))
            break;
    }
}

void Bandwidth(const float* in, float* out, float chirp)
{
    float f = 1.0f;
    for (int i = 0; i < kPolyLength; ++i) {
        out[i] = in[i] * f;
        f *= chirp;
    }
}

bool PolyToLsf(const float* a, float* lsf)
{
    // P = A + z^-11 A(1/z) has a root at z = -1, Q = A - z^-11 A(1/z) one at z = 1.
    double p[kPolyLength + 1], q[kPolyLength + 1];
    for (int i = 0; i <= kPolyLength; ++i) {
        const double ai = i <= kOrder ? a[i] : 0.0;
        const double ar = (kPolyLength - i) <= kOrder ? a[kPolyLength - i] : 0.0;
        p[i] = ai + ar;
        q[i] = ai - ar;
    }
    double pr[kPolyLength], qr[kPolyLength];
    pr[0] = p[0];
    qr[0] = q[0];
    for (int i = 1; i <= kOrder; ++i) {
        pr[i] = p[i] - pr[i - 1];
        qr[i] = q[i] + qr[i - 1];
    }
    double rootsP[5], rootsQ[5];
    if (SymmetricRoots(pr, rootsP) != 5 || SymmetricRoots(qr, rootsQ) != 5)
        return false;
    for (int k = 0; k < 5; ++k) {
        lsf[2 * k] = static_cast<float>(rootsP[k]);
        lsf[2 * k + 1] = static_cast<float>(rootsQ[k]);
    }
    for (int k = 1; k < kOrder; ++k) {
        if (!(lsf[k] > lsf[k - 1]))
            return false;
    }
    return true;
}

void LsfToPoly(const float* lsf, float* a)
{
    double p[kPolyLength], q[kPolyLength];
    ProductOfPairs(lsf, 0, p);
    ProductOfPairs(lsf, 1, q);
    // Multiply by (1 + z^-1) and (1 - z^-1); the z^-11 terms cancel in the sum.
    a[0] = 1.0f;
    for (int i = 1; i <= kOrder; ++i) {
        const double pi = p[i] + p[i - 1];
        const double qi = q[i] - q[i - 1];
        a[i] = static_cast<float>(0.5 * (pi + qi));
    }
}

void StabiliseLsf(float* lsf)
{
    constexpr float kMinGap = 0.039f;
    constexpr float kHalfGap = 0.0195f;
    constexpr float kMinLsf = 0.01f;
    constexpr float kMaxLsf = 3.14f;
    for (int pass = 0; pass < 2; ++pass) {
        for (int k = 0; k < kOrder - 1; ++k) {
            if (lsf[k + 1] - lsf[k] < kMinGap) {
                if (lsf[k + 1] < lsf[k]) {
                    lsf[k + 1] = lsf[k] + kHalfGap;
                    lsf[k] = lsf[k + 1] - kHalfGap;
                } else {
                    lsf[k] -= kHalfGap;
                    lsf[k + 1] += kHalfGap;
                }
            }
            lsf[k] = std::clamp(lsf[k], kMinLsf, kMaxLsf);
            lsf[k + 1] = std::clamp(lsf[k + 1], kMinLsf, kMaxLsf);
        }
    }
}

void InterpolateFilters(const float* lsfOld, const float* lsf1, const float* lsf2, float chirp,
                        float* filters)
{
    // Weight of the first vector of each pair: old/first for the first sub-block,
    // first/second for the others.
    static const float kWeights[kSubBlocks] = {0.5f, 1.0f, 2.0f / 3.0f, 1.0f / 3.0f, 0.0f, 0.0f};
    float previous[kOrder];
    for (int s = 0; s < kSubBlocks; ++s) {
        const float* from = s == 0 ? lsfOld : lsf1;
        const float* to = s == 0 ? lsf1 : lsf2;
        float lsf[kOrder];
        for (int k = 0; k < kOrder; ++k)
            lsf[k] = kWeights[s] * from[k] + (1.0f - kWeights[s]) * to[k];
        // The last sub-blocks share their frequencies: the same filter, copied.
        if (s > 0 && std::memcmp(lsf, previous, sizeof(lsf)) == 0) {
            std::memcpy(filters + s * kPolyLength, filters + (s - 1) * kPolyLength,
                        kPolyLength * sizeof(float));
            continue;
        }
        std::memcpy(previous, lsf, sizeof(lsf));
        float a[kPolyLength];
        LsfToPoly(lsf, a);
        Bandwidth(a, filters + s * kPolyLength, chirp);
    }
}

int CodebookHalf(int memLength, int vectorLength)
{
    int base = memLength - vectorLength + 1;
    if (vectorLength == kSubLength)
        base += vectorLength / 2;
    return base;
}

int CodebookSize(int memLength, int vectorLength)
{
    return 2 * CodebookHalf(memLength, vectorLength);
}

namespace
{

// Samples [first, last) of the expansion-filtered copy of mem; each sample is the same
// sum whichever range it is computed in.
void FilterMemoryRange(const float* mem, int memLength, int first, int last, float* out)
{
    constexpr int kBefore = kCbFilterCentre - 1, kAfter = kCbFilterLength - kCbFilterCentre;
    // Where every tap falls inside mem: tap by tap over all those samples at once (each
    // sum still adds its taps in the same order).
    const int from = std::clamp(kBefore, first, last), to = std::clamp(memLength - kAfter, from, last);
    for (int p = from; p < to; ++p)
        out[p] = 0.0f;
    for (int t = -kBefore; t <= kAfter; ++t) {
        const float c = kCbFilter[kCbFilterCentre - t];
        for (int p = from; p < to; ++p)
            out[p] += mem[p + t] * c;
    }
    // The edges, where taps fall outside.
    for (int p = first; p < last; ++p) {
        if (p == from)
            p = to;
        if (p >= last)
            break;
        float sum = 0.0f;
        for (int t = -kBefore; t <= kAfter; ++t) {
            const int m = p + t;
            if (m >= 0 && m < memLength)
                sum += mem[m] * kCbFilter[kCbFilterCentre - t];
        }
        out[p] = sum;
    }
}

} // namespace

void CodebookFilteredMemory(const float* mem, int memLength, float* out)
{
    FilterMemoryRange(mem, memLength, 0, memLength, out);
}

void CodebookCut(const float* src, int memLength, int vectorLength, int index, float* out)
{
    const int plain = memLength - vectorLength + 1;
    if (index < plain) {
        const int lag = index + vectorLength;
        std::memcpy(out, src + memLength - lag, vectorLength * sizeof(float));
        return;
    }
    // Lags shorter than the vector: the last `lag` samples repeated, with a
    // five-sample cross-fade into the repetition.
    const int lag = index - plain + vectorLength / 2;
    const float* once = src + memLength - lag;
    const float* twice = src + memLength - 2 * lag;
    for (int n = 0; n < vectorLength; ++n) {
        if (n < lag - 5) {
            out[n] = once[n];
        } else if (n < lag) {
            const float alpha = 0.2f * static_cast<float>(n - (lag - 5));
            out[n] = (1.0f - alpha) * once[n] + alpha * twice[n];
        } else {
            out[n] = twice[n];
        }
    }
}

void CodebookVector(const float* mem, int memLength, int vectorLength, int index, float* out)
{
    const int half = CodebookHalf(memLength, vectorLength);
    if (index < half) {
        CodebookCut(mem, memLength, vectorLength, index, out);
        return;
    }
    // Only the filtered samples the cut reads: the vector's own span, or for a lag
    // shorter than the vector the last lag samples and the five before them.
    const int cut = index - half;
    const int plain = memLength - vectorLength + 1;
    const int first =
        cut < plain ? memLength - (cut + vectorLength) : memLength - (cut - plain + vectorLength / 2) - 5;
    const int last = cut < plain ? first + vectorLength : memLength;
    float filtered[kMaxCbMemory] = {}; // nothing outside the range is ever read uninitialised
    FilterMemoryRange(mem, memLength, std::max(first, 0), last, filtered);
    CodebookCut(filtered, memLength, vectorLength, cut, out);
}

void DecodeGains(const int* indices, float* gains)
{
    gains[0] = kGainSq5[indices[0] & 31];
    gains[1] = std::max(std::fabs(gains[0]), 0.1f) * kGainSq4[indices[1] & 15];
    gains[2] = std::max(std::fabs(gains[1]), 0.1f) * kGainSq3[indices[2] & 7];
}

int QuantiseGain(int stage, float wanted, float previous, float* quantised)
{
    const float* table = stage == 0 ? kGainSq5 : stage == 1 ? kGainSq4 : kGainSq3;
    const int size = stage == 0 ? 32 : stage == 1 ? 16 : 8;
    const float scale = stage == 0 ? 1.0f : std::max(std::fabs(previous), 0.1f);
    int best = 0;
    float bestErr = std::fabs(scale * table[0] - wanted);
    for (int i = 1; i < size; ++i) {
        const float err = std::fabs(scale * table[i] - wanted);
        if (err < bestErr) {
            bestErr = err;
            best = i;
        }
    }
    *quantised = scale * table[best];
    return best;
}

// The 7-bit form keeps the plain vectors of the first 44 lags, the plain short
// lags and filtered first 44 lags (108..171), and the filtered short lags (236..255).
int WideIndexFromNarrow(int narrow)
{
    if (narrow >= 44 && narrow < 108)
        return narrow + 64;
    if (narrow >= 108 && narrow < 128)
        return narrow + 128;
    return narrow;
}

bool HasNarrowForm(int wide)
{
    return wide < 44 || (wide >= 108 && wide < 172) || wide >= 236;
}

int NarrowIndexFromWide(int wide)
{
    if (wide < 44)
        return wide;
    if (wide >= 108 && wide < 172)
        return wide - 64;
    if (wide >= 236 && wide < 256)
        return wide - 128;
    return -1;
}

namespace
{

// Circular filtering of a 58-sample block by the all-pass z^-10 A(1/z) / A(z).
void AllPassCircular(const float* in, const float* a, float* out)
{
    float num[kPolyLength];
    for (int k = 0; k < kPolyLength; ++k)
        num[k] = a[kOrder - k];
    float x[2 * kStateLength] = {};
    std::memcpy(x, in, kStateLength * sizeof(float));
    float y[2 * kStateLength];
    for (int n = 0; n < 2 * kStateLength; ++n) {
        float acc = 0.0f;
        for (int k = 0; k < kPolyLength && k <= n; ++k)
            acc += num[k] * x[n - k];
        for (int i = 1; i <= kOrder && i <= n; ++i)
            acc -= a[i] * y[n - i];
        y[n] = acc;
    }
    for (int n = 0; n < kStateLength; ++n)
        out[n] = y[n] + y[n + kStateLength];
}

} // namespace

void StateDecode(int scaleIndex, const int* indices, const float* a, float* residual)
{
    const float amplitude = std::pow(10.0f, kStateScale[scaleIndex & 63]) / 4.5f;
    // Reversed in time, filtered, reversed back: the inverse of the encoder's all-pass.
    float reversed[kStateLength];
    for (int k = 0; k < kStateLength; ++k)
        reversed[k] = amplitude * kStateSq3[indices[kStateLength - 1 - k] & 7];
    float filtered[kStateLength];
    AllPassCircular(reversed, a, filtered);
    for (int k = 0; k < kStateLength; ++k)
        residual[k] = filtered[kStateLength - 1 - k];
}

int StateEncode(const float* residual, const float* a, const float* weights, int switchAt, int* indices)
{
    float filtered[kStateLength];
    AllPassCircular(residual, a, filtered);
    float peak = 0.0f;
    for (float v : filtered)
        peak = std::max(peak, std::fabs(v));
    peak = std::max(peak, 10.0f);
    const float logPeak = std::log10(peak);
    int scale = 0;
    for (int i = 1; i < 64; ++i) {
        if (std::fabs(kStateScale[i] - logPeak) < std::fabs(kStateScale[scale] - logPeak))
            scale = i;
    }
    const float gain = 4.5f / std::pow(10.0f, kStateScale[scale]);
    for (float& v : filtered)
        v *= gain;

    // Each sample is chosen so the weighted decoded signal follows the weighted
    // target: the weighted error is the scalar quantiser's own, so the error in the
    // signal takes the spectral shape of the weighting filter's inverse.
    float target[kStateLength];
    std::memcpy(target, filtered, sizeof(target));
    float targetMem[kOrder] = {};
    AllPole(target, switchAt, weights, targetMem);
    AllPole(target + switchAt, kStateLength - switchAt, weights + kPolyLength, targetMem);
    float decodedMem[kOrder] = {};
    for (int n = 0; n < kStateLength; ++n) {
        const float* w = n < switchAt ? weights : weights + kPolyLength;
        float predicted = 0.0f;
        AllPole(&predicted, 1, w, decodedMem);
        // AllPole has stored the zero-input prediction as the newest output; replace it.
        const float wanted = target[n] - predicted;
        int best = 0;
        for (int i = 1; i < 8; ++i) {
            if (std::fabs(kStateSq3[i] - wanted) < std::fabs(kStateSq3[best] - wanted))
                best = i;
        }
        indices[n] = best;
        decodedMem[kOrder - 1] = predicted + kStateSq3[best];
    }
    return scale;
}

} // namespace QzIlbc
