// Codec ids 8, 9 and 10: a code-excited linear-prediction coder. A frame of N samples
// (240, 360 or 480) codes to 17 bytes: ten line-spectral pairs on fixed levels, and four
// subframes each with an adaptive-codebook delay and gain and a stochastic-codebook
// codeword and gain, chosen by analysis by synthesis through a perceptual weighting.
// The coded block lags the input by half a frame.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "QzCodec/pvc/PvcCoder.h"

namespace
{

constexpr int kOrder = 10;
constexpr int kBytes = 17;
constexpr int kMaxFrame = 480;
constexpr int kMaxSub = kMaxFrame / 4;
constexpr int kPast = 149; // past excitation kept for the adaptive codebook
constexpr int kDelays = 256;
constexpr int kDeltaRange = 32;
constexpr int kImpulse = 30;
constexpr int kCodewords = 256;
constexpr int kSequence = 632;
constexpr float kWeighting = 0.8f;
// No excitation sample of a stream can sensibly exceed this; a hostile stream's run-away
// pitch gain stops here instead of overflowing the memory.
constexpr float kExcitationLimit = 1e7f;

constexpr int kLspBits[kOrder] = {3, 4, 4, 4, 4, 3, 3, 3, 3, 3};
constexpr float kLspLevels[kOrder][16] = {
    {100, 170, 225, 250, 280, 340, 420, 500},
    {210, 235, 265, 295, 325, 360, 400, 440, 480, 520, 560, 610, 670, 740, 810, 880},
    {420, 460, 500, 540, 585, 640, 705, 775, 850, 950, 1050, 1150, 1250, 1350, 1450, 1550},
    {620, 660, 720, 795, 880, 970, 1080, 1170, 1270, 1370, 1470, 1570, 1670, 1770, 1870, 1970},
    {1000, 1050, 1130, 1210, 1285, 1350, 1430, 1510, 1590, 1670, 1750, 1850, 1950, 2050, 2150, 2250},
    {1470, 1570, 1690, 1830, 2000, 2200, 2400, 2600},
    {1800, 1880, 1960, 2100, 2300, 2480, 2700, 2900},
    {2225, 2400, 2525, 2650, 2800, 2950, 3150, 3350},
    {2760, 2880, 3000, 3100, 3200, 3310, 3430, 3550},
    {3190, 3270, 3350, 3420, 3490, 3590, 3710, 3830},
};
constexpr float kStartLsps[kOrder] = {0.03f, 0.05f, 0.09f, 0.13f, 0.19f, 0.23f, 0.29f, 0.33f, 0.39f, 0.44f};
constexpr float kLspWeights[4] = {0.875f, 0.625f, 0.375f, 0.125f}; // of the previous frame

constexpr float kPitchGains[32] = {-0.993f, -0.831f, -0.693f, -0.555f, -0.414f, -0.229f, 0,      0.139f,
                                   0.255f,  0.368f,  0.457f,  0.531f,  0.601f,  0.653f,  0.702f, 0.745f,
                                   0.780f,  0.816f,  0.850f,  0.881f,  0.915f,  0.948f,  0.983f, 1.020f,
                                   1.062f,  1.117f,  1.193f,  1.289f,  1.394f,  1.540f,  1.765f, 1.991f};
constexpr int kZeroPitchGain = 6;
constexpr float kCodeGains[32] = {-1330, -870, -660, -520, -418, -340, -278, -224, -178, -136, -98,
                                  -64,   -35,  -13,  -3,   -1,   1,    3,    13,   35,   64,   98,
                                  136,   178,  224,  278,  340,  418,  520,  660,  870,  1330};

// The stochastic codebook's ternary sequence; codeword c starts at 2 (256 - c).
constexpr char kSequenceText[] =
    "00+00+0--+000+0+0+00-00000000-0-000-00-0++0000000000000--0000+000000-0--00-0-000"
    "00+0+000000+-0+0000-000000+00--000000+0000+-0+0+0+000+0000-000-00000000000000000"
    "00000-00000000+00-0000000000+00+00+000000-+0+00-000000000+-000-0000-0000+-0-+000"
    "0-000+00000-000000-0-++-000+0+000-0000000000+0+00000-000+0000000000000-000+0000-"
    "0+-0+00000-000+0-+-00+0000-000-0000-0000+000-000000+000000+-00+0000-0000000000-0"
    "00+00+0000+00+00-000+0000000+00-00-000+000000000000+00000+00-+-0+0000000+-000000"
    "00-+00000000000+00000-0000-000-0-000000-00-00000000+-0000-0+00+0000-0000+0000-00"
    "-000000+0000000000000000000000000000000000000000000000000000000000000000";
static_assert(sizeof(kSequenceText) == kSequence + 1);

struct Tables {
    float delays[kDelays];
    // Fraction code of each delay (0: none) and its integer part.
    int fraction[kDelays];
    int whole[kDelays];
    // Indices of the delays nearest delay / 2, / 3 and / 4 (-1: none).
    int submultiple[kDelays][3];
    // Interpolation coefficients for the fractions 1/4, 1/3, 1/2, 2/3, 3/4 (codes 1..5).
    float interpolation[6][8];
    float lspCosines[kOrder][16];
    int8_t sequence[kSequence];
};

// The fraction code of a delay's fractional part.
int FractionCode(float fraction)
{
    constexpr float kFractions[5] = {0.25f, 1.0f / 3, 0.5f, 2.0f / 3, 0.75f};
    if (fraction < 0.0001f)
        return 0;
    for (int i = 0; i < 5; ++i)
        if (std::fabs(fraction - kFractions[i]) < 0.01f)
            return i + 1;
    return 0;
}

Tables MakeTables()
{
    Tables t{};
    int n = 0;
    for (int i = 0; i < 18; ++i)
        t.delays[n++] = 20 + i / 3.0f;
    for (int i = 0; i < 32; ++i)
        t.delays[n++] = 26 + i / 4.0f;
    for (int i = 0; i < 138; ++i)
        t.delays[n++] = 34 + i / 3.0f;
    for (int i = 0; i < 68; ++i)
        t.delays[n++] = 80.0f + static_cast<float>(i);
    for (int d = 0; d < kDelays; ++d) {
        const float whole = std::floor(t.delays[d] + 0.0001f);
        t.whole[d] = static_cast<int>(whole);
        t.fraction[d] = FractionCode(t.delays[d] - whole);
        for (int k = 2; k <= 4; ++k) {
            int& nearest = t.submultiple[d][k - 2];
            nearest = -1;
            const float target = t.delays[d] / static_cast<float>(k);
            if (target < 20)
                continue;
            // Midway between two table delays, the shorter one is taken.
            float best = 1e9f;
            for (int j = 0; j < kDelays; ++j) {
                const float distance = std::fabs(t.delays[j] - target);
                if (distance < best - 1e-4f) {
                    best = distance;
                    nearest = j;
                }
            }
        }
    }
    const float fractions[6] = {0, 0.25f, 1.0f / 3, 0.5f, 2.0f / 3, 0.75f};
    for (int f = 1; f < 6; ++f) {
        for (int i = -4; i <= 3; ++i) {
            const double x = i + fractions[f];
            const double sinc = std::fabs(x) < 1e-9 ? 1.0 : std::sin(M_PI * x) / (M_PI * x);
            const double k = 12.0 * (i + 4) + 12.0 * fractions[f];
            const double w = 0.54 - 0.46 * std::cos(2 * M_PI * k / 96);
            t.interpolation[f][i + 4] = static_cast<float>(sinc * w);
        }
    }
    for (int i = 0; i < kOrder; ++i)
        for (int j = 0; j < (1 << kLspBits[i]); ++j)
            t.lspCosines[i][j] = static_cast<float>(std::cos(2 * M_PI * kLspLevels[i][j] / 8000));
    for (int i = 0; i < kSequence; ++i)
        t.sequence[i] = static_cast<int8_t>(kSequenceText[i] == '+' ? 1 : (kSequenceText[i] == '-' ? -1 : 0));
    return t;
}

const Tables& CelpTables()
{
    static const Tables tables = MakeTables();
    return tables;
}

// What both directions keep of the excitation and the frame's spectrum.
struct CelpCommon {
    int frame;
    int sub;
    int delayCount;
    int deltaRange;
    float excitation[kPast + kMaxSub]; // the past kPast samples, then the subframe's
    float previousLsps[kOrder];
};

struct CelpEncoder {
    CelpCommon common;
    int searchLength;
    float window[kMaxFrame];
    float previousFiltered[kMaxFrame];
    float highPassIn[2];
    float highPassOut[2];
    float speechMemory[kOrder];   // past inputs of A(z) on the speech
    float weightedMemory[kOrder]; // past outputs of 1/A(z/0.8) on the speech
    float ringingMemory[kOrder];  // past outputs of 1/A(z/0.8) on the excitation
    int previousDelay;
    unsigned subframes;
    float weighting;
};

struct CelpDecoder {
    CelpCommon common;
    float synthesisMemory[kOrder];
    float postZeroMemory[kOrder];
    float postPoleMemory[kOrder];
    float tiltMemory;
    float powerIn;
    float powerOut;
    int oddBits;
    int evenBits;
};

void CommonInit(CelpCommon* c, int frame)
{
    c->frame = frame >= 240 && frame <= kMaxFrame ? frame / 4 * 4 : 240;
    c->sub = c->frame / 4;
    c->delayCount = kDelays;
    c->deltaRange = kDeltaRange;
    std::memcpy(c->previousLsps, kStartLsps, sizeof(kStartLsps));
}

void CelpEncodeInit(CelpEncoder* state, int frame)
{
    std::memset(state, 0, sizeof(*state));
    CommonInit(&state->common, frame);
    state->searchLength = kCodewords;
    state->weighting = kWeighting;
    const int n = state->common.frame;
    for (int i = 0; i < n; ++i)
        state->window[i] = static_cast<float>(0.54 - 0.46 * std::cos(2 * M_PI * i / (n - 1)));
}

void CelpDecodeInit(CelpDecoder* state, int frame)
{
    std::memset(state, 0, sizeof(*state));
    CommonInit(&state->common, frame);
    state->oddBits = 26;
    state->evenBits = 23;
}

void CelpSetSearchLength(CelpEncoder* state, int length)
{
    state->searchLength = std::clamp(length, 0, kCodewords);
}

// Stream bits, least significant first, each field from its lowest bit.
struct BitWriter {
    uint8_t* out;
    int at = 0;
    void Put(int value, int bits)
    {
        for (int i = 0; i < bits; ++i, ++at)
            if (((value >> i) & 1) != 0)
                out[at / 8] = static_cast<uint8_t>(out[at / 8] | (1 << (at % 8)));
    }
};

struct BitReader {
    const uint8_t* in;
    int at = 0;
    int Get(int bits)
    {
        int value = 0;
        for (int i = 0; i < bits; ++i, ++at)
            value |= ((in[at / 8] >> (at % 8)) & 1) << i;
        return value;
    }
};

// Predictor a[0..10] (a[0] = 1) of the line-spectral pairs, given as fractions of the
// sampling rate.
void LspToPredictor(const float* lsp, float* a)
{
    double p[kOrder + 2] = {1};
    double q[kOrder + 2] = {1};
    int pn = 0;
    int qn = 0;
    for (int i = 0; i < kOrder; ++i) {
        double* poly = i % 2 == 0 ? p : q;
        int& n = i % 2 == 0 ? pn : qn;
        const double c = -2 * std::cos(2 * M_PI * lsp[i]);
        for (int j = n + 2; j >= 2; --j)
            poly[j] += c * poly[j - 1] + poly[j - 2];
        poly[1] += c * poly[0];
        n += 2;
    }
    // Back the trivial roots: z = -1 for the sum, z = 1 for the difference.
    for (int j = kOrder + 1; j >= 1; --j) {
        p[j] += p[j - 1];
        q[j] -= q[j - 1];
    }
    a[0] = 1;
    for (int j = 1; j <= kOrder; ++j)
        a[j] = static_cast<float>((p[j] + q[j]) / 2);
}

// Levinson-Durbin: predictor a[0..order] from r[0..order]; false when r[0] <= 0 (a = 1).
bool Levinson(const double* r, float* a)
{
    double c[kOrder + 1] = {1};
    for (int j = 1; j <= kOrder; ++j)
        a[j] = 0;
    a[0] = 1;
    if (r[0] <= 0)
        return false;
    double e = r[0];
    for (int i = 1; i <= kOrder; ++i) {
        double sum = r[i];
        for (int j = 1; j < i; ++j)
            sum += c[j] * r[i - j];
        const double k = e > 0 ? -sum / e : 0;
        double old[kOrder + 1];
        std::memcpy(old, c, sizeof(c));
        for (int j = 1; j < i; ++j)
            c[j] = old[j] + k * old[i - j];
        c[i] = k;
        e *= 1 - k * k;
    }
    for (int j = 1; j <= kOrder; ++j)
        a[j] = static_cast<float>(c[j]);
    return true;
}

// Value at x = cos w of a symmetric degree-10 polynomial given by its first six
// coefficients, as p5 + 2 sum p_k T_(5-k)(x).
double Chebyshev(const double* p, double x)
{
    double t[6] = {1, x};
    for (int m = 2; m <= 5; ++m)
        t[m] = 2 * x * t[m - 1] - t[m - 2];
    double value = p[5];
    for (int k = 0; k < 5; ++k)
        value += 2 * p[k] * t[5 - k];
    return value;
}

// The LSP indices of predictor a, found on the quantiser levels.
void PredictorToLspIndices(const float* a, int* index)
{
    const Tables& t = CelpTables();
    double sum[kOrder + 2];
    double diff[kOrder + 2];
    for (int k = 0; k <= kOrder + 1; ++k) {
        const double ak = k <= kOrder ? a[k] : 0;
        const double mirrored = kOrder + 1 - k <= kOrder ? a[kOrder + 1 - k] : 0;
        sum[k] = ak + mirrored;
        diff[k] = ak - mirrored;
    }
    // Divide out (1 + z^-1) and (1 - z^-1).
    double p[kOrder + 1];
    double q[kOrder + 1];
    p[0] = sum[0];
    q[0] = diff[0];
    for (int k = 1; k <= kOrder; ++k) {
        p[k] = sum[k] - p[k - 1];
        q[k] = diff[k] + q[k - 1];
    }
    float previous = 0;
    for (int i = 0; i < kOrder; ++i) {
        const double* poly = i % 2 == 0 ? p : q;
        const bool positive = (i / 2) % 2 == 0;
        const int levels = 1 << kLspBits[i];
        int start = 0;
        while (start < levels - 1 && kLspLevels[i][start] < previous)
            ++start;
        int j = start;
        double value = Chebyshev(poly, t.lspCosines[i][j]);
        double before = value;
        auto expected = [positive](double v) { return positive ? v > 0 : v < 0; };
        while (expected(value) && j < levels - 1) {
            before = value;
            value = Chebyshev(poly, t.lspCosines[i][++j]);
        }
        if (j > start && !expected(value) && std::fabs(before) < std::fabs(value))
            --j;
        index[i] = j;
        previous = kLspLevels[i][j];
    }
}

// The four subframes' predictors from the previous LSPs to the new ones (which become
// the previous ones).
void SubframePredictors(CelpCommon* c, const float* lsps, float (*a)[kOrder + 1])
{
    for (int s = 0; s < 4; ++s) {
        float mixed[kOrder];
        for (int i = 0; i < kOrder; ++i)
            mixed[i] = kLspWeights[s] * c->previousLsps[i] + (1 - kLspWeights[s]) * lsps[i];
        LspToPredictor(mixed, a[s]);
    }
    std::memcpy(c->previousLsps, lsps, sizeof(c->previousLsps));
}

void Bandwidth(const float* a, float factor, float* out)
{
    float f = 1;
    for (int i = 0; i <= kOrder; ++i) {
        out[i] = a[i] * f;
        f *= factor;
    }
}

// All-pole filter 1/A(z) in place over n samples; memory holds the last outputs, newest
// first. A state that is no longer finite is cleared.
void AllPole(const float* a, float* x, int n, float* memory)
{
    for (int i = 0; i < n; ++i) {
        float y = x[i];
        for (int j = 1; j <= kOrder; ++j)
            y -= a[j] * memory[j - 1];
        if (!std::isfinite(y)) {
            y = 0;
            std::memset(memory, 0, sizeof(float) * kOrder);
        }
        std::memmove(memory + 1, memory, sizeof(float) * (kOrder - 1));
        memory[0] = y;
        x[i] = y;
    }
}

// All-zero filter A(z) in place; memory holds the last inputs, newest first.
void AllZero(const float* a, float* x, int n, float* memory)
{
    for (int i = 0; i < n; ++i) {
        const float in = x[i];
        float y = in;
        for (int j = 1; j <= kOrder; ++j)
            y += a[j] * memory[j - 1];
        std::memmove(memory + 1, memory, sizeof(float) * (kOrder - 1));
        memory[0] = std::isfinite(in) ? in : 0;
        x[i] = std::isfinite(y) ? y : 0;
    }
}

// Fills the subframe's adaptive-codebook vector for a delay index: the past excitation
// at the delay, repeated by the vector itself where the delay is shorter than the
// subframe. The vector is left in excitation[kPast ...].
void AdaptiveVector(CelpCommon* c, int index, float* v)
{
    const Tables& t = CelpTables();
    const int whole = t.whole[index];
    const int fraction = t.fraction[index];
    float* e = c->excitation;
    for (int n = 0; n < c->sub; ++n) {
        const int at = kPast + n;
        float value;
        if (fraction == 0) {
            value = e[at - whole];
        } else {
            value = 0;
            for (int i = -4; i <= 3; ++i)
                value += t.interpolation[fraction][i + 4] * e[std::max(at - whole + i, 0)];
        }
        e[at] = value;
        v[n] = value;
    }
}

// The subframe's excitation goes into the adaptive-codebook memory.
void PushExcitation(CelpCommon* c, const float* excitation)
{
    const int sub = c->sub;
    std::memmove(c->excitation, c->excitation + sub, sizeof(float) * kPast);
    for (int n = 0; n < sub; ++n) {
        const float x = excitation[n];
        c->excitation[kPast - sub + n] =
            std::isfinite(x) ? std::clamp(x, -kExcitationLimit, kExcitationLimit) : 0.0f;
    }
}

// Where the 32 delays of an even subframe begin, from the odd subframe's index.
int DeltaStart(int previous)
{
    return std::clamp(previous - (kDeltaRange / 2 - 1), 0, kDelays - kDeltaRange);
}

int NearestPitchGain(float gain)
{
    int best = 0;
    for (int i = 1; i < 32; ++i)
        if (std::fabs(gain - kPitchGains[i]) < std::fabs(gain - kPitchGains[best]))
            best = i;
    return best;
}

int CodeGainIndex(float gain)
{
    // Binary search over the midpoints; a gain on a midpoint takes the upper entry.
    int low = 0;
    int high = 31;
    while (low < high) {
        const int mid = (low + high) / 2;
        if (gain >= (kCodeGains[mid] + kCodeGains[mid + 1]) / 2)
            low = mid + 1;
        else
            high = mid;
    }
    return low;
}

struct Score {
    float score;
    float gain;
};

Score Scored(double c, double e)
{
    if (e <= 0)
        e = 1;
    return {static_cast<float>(c * c / e), static_cast<float>(c / e)};
}

// Scores the integer delays of indices [first, first + count) against target t; the
// others get no score (-1).
void ScoreDelays(const CelpCommon* c, const float* h, const float* t, int first, int count, Score* scores)
{
    const Tables& tables = CelpTables();
    const int sub = c->sub;
    const float* e = c->excitation;
    float y[kMaxSub];
    int lastDelay = -1;
    for (int index = first; index < first + count; ++index) {
        scores[index] = {-1, 0};
        if (tables.fraction[index] != 0)
            continue;
        const int m = tables.whole[index];
        if (lastDelay == m - 1) {
            // One more sample of delay: y moves by one, the entering sample adds h.
            const float entering = e[kPast - m];
            for (int n = sub - 1; n >= 1; --n)
                y[n] = y[n - 1] + (n < kImpulse ? h[n] * entering : 0.0f);
            y[0] = h[0] * entering;
        } else {
            for (int n = 0; n < sub; ++n) {
                double sum = 0;
                for (int j = 0; j <= std::min(n, kImpulse - 1); ++j) {
                    const int k = n - j;
                    sum += k < m ? static_cast<double>(h[j]) * e[kPast - m + k] : 0.0;
                }
                y[n] = static_cast<float>(sum);
            }
        }
        lastDelay = m;
        const int period = 2 * (m / 2);
        double cross = 0;
        double energy = 0;
        for (int n = 0; n < sub; n += 2) {
            double value = y[n];
            if (m < sub && n >= period) {
                value += y[n - period];
                if (n >= 2 * period)
                    value += y[n - 2 * period];
            }
            cross += value * t[n];
            energy += value * value;
        }
        scores[index] = Scored(2 * cross, 2 * energy);
    }
}

// The adaptive-codebook search of one subframe: the delay index and the gain index.
void SearchDelay(CelpEncoder* s, const float* h, const float* t, bool odd, int* delayIndex, int* gainIndex)
{
    const Tables& tables = CelpTables();
    Score scores[kDelays];
    const int first = odd ? 0 : DeltaStart(s->previousDelay);
    const int count = odd ? kDelays : kDeltaRange;
    ScoreDelays(&s->common, h, t, first, count, scores);
    int winner = -1;
    for (int i = first; i < first + count; ++i)
        if (scores[i].score >= 0 && (winner < 0 || scores[i].score > scores[winner].score))
            winner = i;
    if (winner < 0)
        winner = first;
    if (odd && scores[winner].score >= 0) {
        const float firstScore = scores[winner].score;
        const int found = winner;
        for (int k = 0; k < 3; ++k) {
            const int centre = tables.submultiple[found][k];
            if (centre < 0)
                continue;
            int best = -1;
            for (int i = std::max(centre - 8, first); i <= std::min(centre + 8, first + count - 1); ++i)
                if (scores[i].score >= 0 && (best < 0 || scores[i].score > scores[best].score))
                    best = i;
            if (best >= 0 && scores[best].score >= 0.88f * firstScore)
                winner = best;
        }
    }
    *delayIndex = winner;
    *gainIndex = scores[winner].score >= 0 ? NearestPitchGain(scores[winner].gain) : kZeroPitchGain;
}

// The stochastic-codebook search over codewords 1..length: the codeword and its optimal
// gain.
int SearchCodeword(int sub, int length, const float* h, const float* t, float* gain)
{
    const int8_t* seq = CelpTables().sequence;
    float y[kMaxSub] = {};
    double energy = 0;
    double cross = 0;
    int best = 1;
    Score bestScore{-1, 0};
    for (int word = 1; word <= std::max(length, 1); ++word) {
        const int start = 2 * (kCodewords - word);
        bool quiet = false;
        if (word == 1) {
            for (int k = 0; k < sub; ++k) {
                if (seq[start + k] == 0)
                    continue;
                for (int n = k; n < std::min(sub, k + kImpulse); ++n)
                    y[n] += seq[start + k] * h[n - k];
            }
        } else {
            const int v0 = seq[start];
            const int v1 = seq[start + 1];
            quiet = v0 == 0 && v1 == 0;
            const double dropped =
                static_cast<double>(y[sub - 2]) * y[sub - 2] + static_cast<double>(y[sub - 1]) * y[sub - 1];
            std::memmove(y + 2, y, sizeof(float) * (sub - 2));
            y[0] = 0;
            y[1] = 0;
            for (int n = 0; n < std::min(sub, kImpulse); ++n)
                y[n] += v0 * h[n];
            for (int n = 1; n < std::min(sub, kImpulse + 1); ++n)
                y[n] += v1 * h[n - 1];
            if (quiet) {
                energy -= dropped;
                cross = 0;
                for (int n = 0; n < sub; ++n)
                    cross += static_cast<double>(y[n]) * t[n];
            }
        }
        if (!quiet) {
            cross = 0;
            energy = 0;
            for (int n = 0; n < sub; n += 2) {
                cross += static_cast<double>(y[n]) * t[n];
                energy += static_cast<double>(y[n]) * y[n];
            }
            cross *= 2;
            energy *= 2;
        }
        const Score score = Scored(cross, energy);
        if (score.score >= bestScore.score) {
            bestScore = score;
            best = word;
        }
    }
    *gain = bestScore.gain;
    return best;
}

void Codeword(int word, int sub, float* out)
{
    const int8_t* seq = CelpTables().sequence;
    const int start = 2 * (kCodewords - word);
    for (int n = 0; n < sub; ++n)
        out[n] = seq[start + n];
}

// Zero-state response of 1/A(z) over n samples.
void ZeroState(const float* a, const float* x, float* y, int n)
{
    float memory[kOrder] = {};
    std::memcpy(y, x, sizeof(float) * n);
    AllPole(a, y, n, memory);
}

void CelpEncode(const int16_t* samples, uint8_t* out, CelpEncoder* s)
{
    CelpCommon* c = &s->common;
    const int frame = c->frame;
    const int sub = c->sub;

    // High-pass; the coded block is the second half of the previous frame and the first
    // half of this one.
    float filtered[kMaxFrame];
    for (int i = 0; i < frame; ++i) {
        const float x = samples[i];
        const float zeros = 0.946f * x - 1.892f * s->highPassIn[0] + 0.946f * s->highPassIn[1];
        s->highPassIn[1] = s->highPassIn[0];
        s->highPassIn[0] = x;
        const float y = zeros + 1.8890330f * s->highPassOut[0] - 0.8948743f * s->highPassOut[1];
        s->highPassOut[1] = s->highPassOut[0];
        s->highPassOut[0] = y;
        filtered[i] = y;
    }
    float block[kMaxFrame];
    std::memcpy(block, s->previousFiltered + frame / 2, sizeof(float) * (frame / 2));
    std::memcpy(block + frame / 2, filtered, sizeof(float) * (frame / 2));
    std::memcpy(s->previousFiltered, filtered, sizeof(float) * frame);

    // Spectrum of the new frame.
    double r[kOrder + 1];
    for (int j = 0; j <= kOrder; ++j) {
        double sum = 0;
        for (int i = j; i < frame; ++i)
            sum += static_cast<double>(filtered[i]) * s->window[i] * filtered[i - j] * s->window[i - j];
        r[j] = sum;
    }
    float predictor[kOrder + 1];
    if (Levinson(r, predictor))
        Bandwidth(predictor, 0.994127f, predictor);
    int lspIndex[kOrder];
    PredictorToLspIndices(predictor, lspIndex);
    float lsps[kOrder];
    for (int i = 0; i < kOrder; ++i)
        lsps[i] = kLspLevels[i][lspIndex[i]] / 8000.0f;
    float a[4][kOrder + 1];
    SubframePredictors(c, lsps, a);

    std::memset(out, 0, kBytes);
    BitWriter bits{out};
    for (int i = 0; i < kOrder; ++i)
        bits.Put(lspIndex[i], kLspBits[i]);

    for (int sf = 0; sf < 4; ++sf) {
        const bool odd = sf % 2 == 0;
        ++s->subframes;
        float aw[kOrder + 1];
        Bandwidth(a[sf], s->weighting, aw);
        // Target: the weighted speech less the ringing of the weighted synthesis.
        float target[kMaxSub];
        std::memcpy(target, block + sf * sub, sizeof(float) * sub);
        AllZero(a[sf], target, sub, s->speechMemory);
        AllPole(aw, target, sub, s->weightedMemory);
        float ringing[kMaxSub] = {};
        float ringingMemory[kOrder];
        std::memcpy(ringingMemory, s->ringingMemory, sizeof(ringingMemory));
        AllPole(aw, ringing, sub, ringingMemory);
        for (int n = 0; n < sub; ++n)
            target[n] -= ringing[n];
        float h[kImpulse] = {1};
        ZeroState(aw, h, h, kImpulse);

        int delayIndex = 0;
        int pitchGain = kZeroPitchGain;
        if (s->subframes > 1)
            SearchDelay(s, h, target, odd, &delayIndex, &pitchGain);
        float adaptive[kMaxSub];
        AdaptiveVector(c, delayIndex, adaptive);
        float filteredAdaptive[kMaxSub];
        ZeroState(aw, adaptive, filteredAdaptive, sub);
        float rest[kMaxSub];
        double t0t1 = 0;
        double t0t0 = 0;
        for (int n = 0; n < sub; ++n) {
            rest[n] = target[n] - kPitchGains[pitchGain] * filteredAdaptive[n];
            t0t1 += static_cast<double>(target[n]) * rest[n];
            t0t0 += static_cast<double>(target[n]) * target[n];
        }
        float codeGain = 0;
        const int word = SearchCodeword(sub, s->searchLength, h, rest, &codeGain);
        const float share = static_cast<float>(std::sqrt(std::fabs((0.000001 + t0t1) / (0.000001 + t0t0))));
        codeGain *= share < 0.2f ? 0.2f : (share <= 0.9f ? share : 1.4f * share);
        const int codeGainIndex = CodeGainIndex(codeGain);

        float excitation[kMaxSub];
        Codeword(word, sub, excitation);
        for (int n = 0; n < sub; ++n)
            excitation[n] = kPitchGains[pitchGain] * adaptive[n] + kCodeGains[codeGainIndex] * excitation[n];
        PushExcitation(c, excitation);
        AllPole(aw, excitation, sub, s->ringingMemory);

        if (odd) {
            bits.Put(delayIndex, 8);
            s->previousDelay = delayIndex;
        } else {
            bits.Put(delayIndex - DeltaStart(s->previousDelay), 5);
        }
        bits.Put(pitchGain, 5);
        bits.Put(word - 1, 8);
        bits.Put(codeGainIndex, 5);
    }
}

// The post-filter's first reflection coefficient of a predictor (0 when unstable).
float FirstReflection(const float* a)
{
    double c[kOrder + 1];
    for (int i = 0; i <= kOrder; ++i)
        c[i] = a[i];
    for (int i = kOrder; i >= 2; --i) {
        const double k = -c[i];
        if (std::fabs(k) >= 1)
            return 0;
        double next[kOrder + 1];
        for (int j = 1; j < i; ++j)
            next[j] = (c[j] + k * c[i - j]) / (1 - k * k);
        for (int j = 1; j < i; ++j)
            c[j] = next[j];
    }
    return static_cast<float>(-c[1]);
}

void CelpDecode(const uint8_t* in, int16_t* out, CelpDecoder* s)
{
    CelpCommon* c = &s->common;
    const int sub = c->sub;
    BitReader bits{in};
    float lsps[kOrder];
    for (int i = 0; i < kOrder; ++i)
        lsps[i] = kLspLevels[i][bits.Get(kLspBits[i])] / 8000.0f;
    float a[4][kOrder + 1];
    SubframePredictors(c, lsps, a);

    int previousIndex = 0;
    for (int sf = 0; sf < 4; ++sf) {
        const bool odd = sf % 2 == 0;
        int delayIndex;
        if (odd) {
            delayIndex = bits.Get(8);
            previousIndex = delayIndex;
        } else {
            delayIndex = std::min(DeltaStart(previousIndex) + bits.Get(5), kDelays - 1);
        }
        const float pitchGain = kPitchGains[bits.Get(5)];
        const int word = bits.Get(8) + 1;
        const float codeGain = kCodeGains[bits.Get(5)];

        float x[kMaxSub];
        float adaptive[kMaxSub];
        AdaptiveVector(c, delayIndex, adaptive);
        Codeword(word, sub, x);
        for (int n = 0; n < sub; ++n)
            x[n] = codeGain * x[n] + pitchGain * adaptive[n];
        PushExcitation(c, x);
        AllPole(a[sf], x, sub, s->synthesisMemory);

        // Post-filter A(z/0.5) / A(z/0.8), the tilt, and the gain that keeps the power.
        float zeros[kOrder + 1];
        float poles[kOrder + 1];
        Bandwidth(a[sf], 0.5f, zeros);
        Bandwidth(a[sf], 0.8f, poles);
        const float k1 = FirstReflection(poles);
        const float tilt = k1 > 0 ? -0.5f * k1 : 0.0f;
        float y[kMaxSub];
        std::memcpy(y, x, sizeof(float) * sub);
        AllZero(zeros, y, sub, s->postZeroMemory);
        AllPole(poles, y, sub, s->postPoleMemory);
        for (int n = 0; n < sub; ++n) {
            const float v = y[n] + tilt * s->tiltMemory;
            s->tiltMemory = y[n];
            s->powerIn = 0.99f * s->powerIn + 0.01f * x[n] * x[n];
            s->powerOut = 0.99f * s->powerOut + 0.01f * v * v;
            if (!std::isfinite(s->powerIn) || !std::isfinite(s->powerOut)) {
                s->powerIn = 0;
                s->powerOut = 0;
            }
            y[n] = s->powerOut > 0 ? v * std::sqrt(s->powerIn / s->powerOut) : v;
        }

        // A subframe that overflows badly is turned right down.
        int loud = 0;
        double loudSum = 0;
        for (int n = 0; n < sub; ++n) {
            if (!std::isfinite(y[n]))
                y[n] = 0;
            if (std::fabs(y[n]) >= 32768) {
                ++loud;
                loudSum += std::fabs(y[n]);
            }
        }
        const bool overflow = loud >= 10 || (loud >= 5 && loudSum > 1000000);
        for (int n = 0; n < sub; ++n) {
            const float v = overflow ? y[n] * 0.05f : y[n];
            out[sf * sub + n] = static_cast<int16_t>(std::lround(std::clamp(v, -32768.0f, 32767.0f)));
        }
    }
}

struct CelpCodec {
    using Encoder = CelpEncoder;
    using Decoder = CelpDecoder;
    static void InitEncoder(Encoder* state, uint32_t frame)
    {
        CelpEncodeInit(state, static_cast<int>(frame));
    }
    static void InitDecoder(Decoder* state, uint32_t frame)
    {
        CelpDecodeInit(state, static_cast<int>(frame));
    }
    static void Encode(Encoder* state, const int16_t* samples, uint8_t* out)
    {
        CelpSetSearchLength(state, PvcHintCelpSearch());
        CelpEncode(samples, out, state);
    }
    static void Decode(Decoder* state, const uint8_t* in, int16_t* samples)
    {
        CelpDecode(in, samples, state);
    }
};

// The single-packet coder asks two bytes of room beyond the frames.
constexpr PvcCoder g_celp45 = PvcFrameCoder<CelpCodec, 8, 240, kBytes, 2>();
constexpr PvcCoder g_celp30 = PvcFrameCoder<CelpCodec, 9, 360, kBytes, 2>();
constexpr PvcCoder g_celp23 = PvcFrameCoder<CelpCodec, 10, 480, kBytes, 2>();

} // namespace

void PvcRegisterCelp(PvcRegistry& registry)
{
    registry.AddCoder(&g_celp45);
    registry.AddCoder(&g_celp30);
    registry.AddCoder(&g_celp23);
}
