// Codec ids 6 and 7: a very-low-rate LPC vocoder, 7 bytes per frame of 320 samples
// (1400 bit/s) or 250 samples (1792 bit/s): a log-coded pitch period, a gain with a
// voicing flag per half-frame and ten bit-packed reflection coefficients. The analysis
// window is one and a half frames.
#include <cmath>
#include <cstring>

#include "QzCodec/pvc/PvcVocoder.h"
#include "QzCodec/pvc/PvcCoder.h"

namespace
{

constexpr int kOrder = 10;
constexpr int kBytes = 7;
constexpr int kMaxFrame = 320;
constexpr int kMaxWindow = kMaxFrame * 3 / 2;
// Seven bytes hold the period byte, the gain and voicing byte, and five bytes for the 38
// coefficient bits (6+5+5+4+4+3+3+3+3+2).
constexpr int kBits[kOrder + 1] = {0, 6, 5, 5, 4, 4, 3, 3, 3, 3, 2};
const float kLog8 = std::log(8.0f);

// s holds the emphasized signal and y the low-passed one, m samples each, whose first m-n are the
// previous frame's tail; h is the window, w its product with s, r their autocorrelation; the other
// floats carry filter history across frames.
struct OpenLpcEncoder {
    int n;
    int m;
    float s[kMaxWindow];
    float y[kMaxWindow];
    float h[kMaxWindow];
    float w[kMaxWindow];
    float r[kOrder + 1];
    float x1, x2, hp1, hp2;
    float lp1, lp2;
    float emphS1, emphA1, emphB1;
};

// period, gain and k are the previous frame's values that the next frame glides from; amplitude
// and countdown carry the pulse train across frames, and b carries the lattice state.
struct OpenLpcDecoder {
    int n;
    int m;
    float period;
    float gain;
    float k[kOrder + 1];
    float b[kOrder + 1];
    float amplitude;
    int countdown;
    uint32_t noise;
};

void OpenLpcEncodeInit(OpenLpcEncoder* state, int n)
{
    std::memset(state, 0, sizeof(*state));
    state->n = n;
    state->m = 3 * n / 2;
    for (int i = 0; i < state->m; ++i)
        state->h[i] = static_cast<float>(1.5863 * (0.54 - 0.46 * std::cos(2 * M_PI * i / (state->m - 1))));
}

void OpenLpcDecodeInit(OpenLpcDecoder* state, int n)
{
    std::memset(state, 0, sizeof(*state));
    state->n = n;
    state->m = 3 * n / 2;
}

// The pitch period of length samples of the low-passed signal, 0 when unvoiced.
float OpenLpcPitch(const float* y, int length)
{
    constexpr int kMaxLag = 40;
    float d[kMaxFrame / 5 + 1];
    // Every fifth sample: 320 samples give 64 decimated values (d has room for 65), and 250 give
    // 50.
    const int count = (length + 4) / 5;
    for (int j = 0; j < count; ++j)
        d[j] = y[5 * j];
    const int used = length / 5;
    // One lag past the last searched, never computed: it counts as 0.
    float r[kMaxLag + 2] = {};
    for (int lag = 0; lag <= kMaxLag; ++lag) {
        float sum = 0;
        for (int i = 0; i + lag < used; ++i)
            sum += d[i] * d[i + lag];
        r[lag] = sum;
    }
    float best = 0;
    int peak = 0;
    // Lags 6 to 40 of the decimated signal are 30 to 200 samples at full rate. best starts at 0,
    // so a peak is kept only with a positive three-lag sum, and the division below never divides
    // by zero.
    for (int i = 6; i <= kMaxLag; ++i) {
        if (r[i] > r[i - 1] && r[i] > r[i + 1] && r[i - 1] + r[i] + r[i + 1] > best) {
            best = r[i - 1] + r[i] + r[i + 1];
            peak = i;
        }
    }
    if (peak == 0)
        return 0;
    const float p = (peak * r[peak] + (peak - 1) * r[peak - 1] + (peak + 1) * r[peak + 1]) / best;
    const float v = r[0] != 0 ? r[peak] / r[0] : 0.0f;
    // Voiced when the peak's correlation, relative to lag 0, exceeds 0.25 for a strong signal or
    // 0.6 for a weak one; the period is returned in full-rate samples.
    const float threshold = r[0] > 0.002f ? 0.25f : 0.6f;
    return p > 5 && p < 41 && v > threshold ? 5 * p : 0.0f;
}

// Levinson-Durbin in single precision: k[1..10] and the gain.
float Durbin(const float* r, float* k)
{
    float a[kOrder + 1] = {};
    float e = r[0];
    for (int i = 1; i <= kOrder; ++i) {
        // A zero error stops the recursion: the caller's zeroed k keeps the remaining coefficients
        // at 0, and the gain is 0.
        if (e == 0)
            return 0;
        float sum = r[i];
        for (int j = 1; j < i; ++j)
            sum += a[j] * r[i - j];
        const float ki = -sum / e;
        k[i] = ki;
        float old[kOrder + 1];
        std::memcpy(old, a, sizeof(a));
        a[i] = ki;
        for (int j = 1; j < i; ++j)
            a[j] = old[j] + ki * old[i - j];
        e *= 1 - ki * ki;
    }
    return e > 0 ? std::sqrt(e) : 0.0f;
}

void OpenLpcEncode(const int16_t* samples, uint8_t* out, OpenLpcEncoder* state)
{
    const int n = state->n;
    const int m = state->m;
    for (int i = 0; i < n; ++i) {
        const float x = 0.9459783f * samples[i] / 32768.0f;
        // Second-order recursive high-pass; the x - 2*x1 + x2 term puts a double zero at DC.
        const float hp = x - 2 * state->x1 + state->x2 + 1.889039f * state->hp1 - 0.8948743f * state->hp2;
        state->x2 = state->x1;
        state->x1 = x;
        state->hp2 = state->hp1;
        state->hp1 = hp;
        const float lp = 0.04699658f * hp + 1.6696186f * state->lp1 - 0.71661526f * state->lp2;
        state->lp2 = state->lp1;
        state->lp1 = lp;
        state->y[m - n + i] = lp;

        constexpr float g = 1.584f;
        const float a = 0.7222222f * g * hp - 0.6944444f * g * state->emphS1 + 0.6944444f * state->emphA1;
        const float b = 0.7222222f * g * a - 0.6944444f * g * state->emphA1 + 0.6944444f * state->emphB1;
        state->emphS1 = hp;
        state->emphA1 = a;
        state->emphB1 = b;
        state->s[m - n + i] = b;
    }
    for (int i = 0; i < m; ++i)
        state->w[i] = state->s[i] * state->h[i];
    for (int j = 0; j <= kOrder; ++j) {
        float sum = 0;
        for (int i = 0; i + j < m; ++i)
            sum += state->w[i] * state->w[i + j];
        state->r[j] = sum;
    }
    float k[kOrder + 1] = {};
    const float gain = Durbin(state->r, k);

    // One estimate covers the first n samples of the window and one the last n; for n = 320 they
    // span 0..319 and 160..479.
    const float p1 = OpenLpcPitch(state->y, n);
    const float p2 = OpenLpcPitch(state->y + m - n, n);
    const float period = p1 > 0 && p2 > 0 ? (p1 + p2) / 2 : (p1 > 0 ? p1 : p2);
    // The base-8 log of period/25 in 1/256 steps: period 50 gives 256 * log8(2) = 85.3, stored as
    // 85, which decodes to 25 * 8^(85/256), about 49.9; 0 means unvoiced.
    out[0] = period > 0 ? static_cast<uint8_t>(
                              static_cast<int>(std::trunc(256 * std::log(0.04f * period) / kLog8)) & 0xFF)
                        : 0;
    int g = static_cast<int>(std::trunc(256 * std::log(1 + 0.1718f * gain)));
    g = g > 255 ? 255 : g;
    // Rounded to a multiple of 4 and capped at 252, so the two low bits carry the voicing of each
    // half: gain 1 gives trunc(256 * ln 1.1718) = 40, and (40 + 2) & ~3 = 40.
    g = (g + 2) & ~3;
    g = g > 252 ? 252 : g;
    out[1] = static_cast<uint8_t>(g | (p1 > 0 ? 1 : 0) | (p2 > 0 ? 2 : 0));

    uint64_t field = 0;
    for (int i = 1; i <= kOrder; ++i) {
        float v = k[i];
        // The first two coefficients go through the arcsine of the clamped value, which the
        // decoder undoes with a sine.
        if (i <= 2)
            v = static_cast<float>(2 / M_PI) * std::asin(v < -1 ? -1.0f : (v > 1 ? 1.0f : v));
        if (!std::isfinite(v))
            v = 0;
        const int shift = 8 - kBits[i];
        const float scaled = 127 * v;
        // Biased rounding of 127*v, then the top kBits[i] bits of the byte. For a 5-bit
        // coefficient, v = 0.5 gives 63.5 + 3.2, rounded to 67, code 67 >> 3 = 8. v = -0.5 gives
        // -58.7, rounded to -59, byte 197, code 24.
        const int q =
            static_cast<int>(std::lround(scaled + (1 << shift) * (scaled >= 0 ? 0.4f : 0.6f))) & 0xFF;
        // Each code enters at the low end, so k1 ends in the highest bits; the field goes out
        // least significant byte first.
        field = (field << kBits[i]) | static_cast<uint64_t>(q >> shift);
    }
    for (int i = 0; i < 5; ++i)
        out[2 + i] = static_cast<uint8_t>(field >> (8 * i));

    // The last m-n samples of each window move to its front for the next frame's analysis.
    std::memmove(state->s, state->s + n, static_cast<size_t>(m - n) * sizeof(float));
    std::memmove(state->y, state->y + n, static_cast<size_t>(m - n) * sizeof(float));
}

void OpenLpcDecode(const uint8_t* in, int16_t* out, OpenLpcDecoder* state)
{
    const int n = state->n;
    const int half = n / 2;
    const float period = in[0] == 0 ? 0.0f : 25 * std::pow(8.0f, in[0] / 256.0f);
    const float targets[2] = {(in[1] & 1) != 0 ? period : 0.0f, (in[1] & 2) != 0 ? period : 0.0f};
    const float newGain = (std::exp(in[1] / 256.0f) - 1) / 0.1718f;

    uint64_t field = 0;
    for (int i = 0; i < 5; ++i)
        field |= uint64_t{in[2 + i]} << (8 * i);
    float newK[kOrder + 1] = {};
    for (int i = kOrder; i >= 1; --i) {
        // Codes come off the low end, so the loop runs from k10 back to k1.
        const int code = static_cast<int>(field & ((1u << kBits[i]) - 1));
        field >>= kBits[i];
        // The code goes back into the top bits of a signed byte and is divided by 128: 5-bit code
        // 8 gives 64/128 = 0.5, and code 24 gives -64/128 = -0.5.
        float v = static_cast<int8_t>(static_cast<uint8_t>(code << (8 - kBits[i]))) / 128.0f;
        if (i <= 2)
            v = static_cast<float>(std::sin(v * M_PI / 2));
        newK[i] = v;
    }
    float step[kOrder + 1];
    // These per-sample steps move the coefficients from the previous frame's values to this
    // frame's over the n samples.
    for (int i = 1; i <= kOrder; ++i)
        step[i] = (newK[i] - state->k[i]) / n;

    float* k = state->k;
    float* b = state->b;
    int at = 0;
    // Two halves of n/2 samples, 160 or 125, each have their own voicing; both frame lengths are
    // even, so out gets exactly n samples.
    for (const float target : targets) {
        float gain = state->gain;
        // The gain glides from the stored value to newGain over the first half; since it is stored
        // as newGain after that half, the second half's step is 0.
        const float gainStep = (newGain - state->gain) / half;
        const float f = std::sqrt((target != 0 ? target : 3.0f) / state->m);
        float current = target;
        float periodStep = 0;
        if (state->period != 0 && target != 0) {
            current = state->period;
            periodStep = (target - state->period) / half;
        }
        // An unvoiced half clears the countdown, so the next voiced half starts with a pulse.
        if (current == 0)
            state->countdown = 0;
        for (int j = 0; j < half; ++j, ++at) {
            float e;
            if (current == 0) {
                e = (PvcNoise15(&state->noise) / 32768.0f - 0.5f) * f * gain;
            } else {
                // A pulse starts every trunc(current) + 1 samples at 0.25*f*gain and falls by
                // 0.5*f*gain/current each sample, a ramp ending near -0.25*f*gain.
                if (state->countdown == 0) {
                    state->amplitude = 0.25f * f * gain;
                    state->countdown = static_cast<int>(current);
                } else {
                    --state->countdown;
                    state->amplitude -= 0.5f * f * gain / current;
                }
                e = state->amplitude;
            }
            out[at] = PvcLatticeSample(e, k, b, kOrder);
            for (int i = 1; i <= kOrder; ++i)
                k[i] += step[i];
            gain += gainStep;
            current += periodStep;
        }
        state->gain = newGain;
        state->period = target;
    }
    // The exact new coefficients replace the stepped ones, so rounding in the steps does not build
    // up across frames.
    std::memcpy(state->k, newK, sizeof(newK));
}

struct OpenLpcCodec {
    using Encoder = OpenLpcEncoder;
    using Decoder = OpenLpcDecoder;
    static void InitEncoder(Encoder* state, uint32_t n) { OpenLpcEncodeInit(state, static_cast<int>(n)); }
    static void InitDecoder(Decoder* state, uint32_t n) { OpenLpcDecodeInit(state, static_cast<int>(n)); }
    static void Encode(Encoder* state, const int16_t* samples, uint8_t* out)
    {
        OpenLpcEncode(samples, out, state);
    }
    static void Decode(Decoder* state, const uint8_t* in, int16_t* samples)
    {
        OpenLpcDecode(in, samples, state);
    }
};

constexpr PvcCoder g_openLpc14 = PvcFrameCoder<OpenLpcCodec, 6, 320, kBytes>();
constexpr PvcCoder g_openLpc18 = PvcFrameCoder<OpenLpcCodec, 7, 250, kBytes>();

} // namespace

void PvcRegisterOpenLpc(PvcRegistry& registry)
{
    registry.AddCoder(&g_openLpc14);
    registry.AddCoder(&g_openLpc18);
}
