// Codec id 2: a floating-point LPC vocoder at 4800 bit/s. Each 160-sample frame is
// analysed over 240 samples (the frame and the last 80 of the one before) into a pitch
// period, a gain and ten reflection coefficients: 12 bytes. The decoder drives a lattice
// filter with pulses or noise and is one frame behind the parameters.
#include <cmath>
#include <cstring>

#include "QzCodec/pvc/PvcVocoder.h"
#include "QzCodec/pvc/PvcCoder.h"

namespace
{

constexpr int kFrame = 160;
constexpr int kWindow = 240;
constexpr int kOrder = 10;
constexpr int kBytes = 12;
constexpr float kTiny = 1.1920929e-7f;
// The log range of the pitch code: periods 25..160 samples.
const float kPitchRange = std::log(6.4f);

struct LpcEncoder {
    float s[kWindow];
    float y[kWindow];
    float h[kWindow];
    float w[kWindow];
    float fa[5];
    float u, u1, yp1, yp2;
    int voicing; // bit 0: the last frame was voiced; bit 1: the one before
};

struct LpcDecoder {
    float period;
    float gain;
    float k[kOrder + 1];
    float b[kOrder + 1];
    int countdown;
    uint32_t noise;
};

// Levinson-Durbin: reflection coefficients k[1..order] from r[0..order]; returns the
// gain (the root of the prediction error), 0 when the error vanishes.
float LpcDurbin(const float* r, int order, float* k)
{
    double a[kOrder + 1] = {};
    double e = r[0];
    for (int i = 1; i <= order; ++i) {
        if (std::fabs(e) < kTiny)
            return 0;
        double sum = r[i];
        for (int j = 1; j < i; ++j)
            sum += a[j] * r[i - j];
        const double ki = -sum / e;
        k[i] = static_cast<float>(ki);
        double old[kOrder + 1];
        std::memcpy(old, a, sizeof(a));
        a[i] = ki;
        for (int j = 1; j < i; ++j)
            a[j] = old[j] + ki * old[i - j];
        e *= 1 - ki * ki;
    }
    return e >= kTiny ? static_cast<float>(std::sqrt(e)) : 0.0f;
}

void Autocorrelate(const float* x, int n, int lags, float* r)
{
    for (int j = 0; j <= lags; ++j) {
        double sum = 0;
        for (int i = 0; i + j < n; ++i)
            sum += static_cast<double>(x[i]) * x[i + j];
        r[j] = static_cast<float>(sum);
    }
}

// The pitch period in samples of the low-passed window, 0 when unvoiced.
float LpcPitch(const float* y, int* voicing)
{
    constexpr int kDecimated = kWindow / 5;
    constexpr int kMaxLag = 32;
    float d[kDecimated];
    for (int j = 0; j < kDecimated; ++j)
        d[j] = y[5 * j] + y[5 * j + 1] + y[5 * j + 2] + y[5 * j + 3] + y[5 * j + 4];

    // Whiten with a fourth-order inverse filter so formants do not pose as the pitch.
    float r4[5];
    Autocorrelate(d, kDecimated, 4, r4);
    float k[5] = {};
    LpcDurbin(r4, 4, k);
    float bPrev[5] = {};
    for (float& sample : d) {
        float f = sample;
        float b[5];
        b[0] = sample;
        for (int i = 1; i <= 4; ++i) {
            const float fi = f + k[i] * bPrev[i - 1];
            b[i] = k[i] * f + bPrev[i - 1];
            f = fi;
        }
        std::memcpy(bPrev, b, sizeof(b));
        sample = f;
    }

    float r[kMaxLag + 1];
    Autocorrelate(d, kDecimated, kMaxLag, r);
    int q = 0;
    float rmax = 0;
    for (int lag = 5; lag <= kMaxLag; ++lag) {
        if (r[lag] > rmax) {
            rmax = r[lag];
            q = lag;
        }
    }
    float x = 0;
    float peak = 0;
    if (q > 0) {
        // The lag past the last one was not computed: it counts as 0.
        const float rm = r[q - 1];
        const float rp = q < kMaxLag ? r[q + 1] : 0.0f;
        const float fq = static_cast<float>(q);
        const float a = 0.5f * rm - rmax + 0.5f * rp;
        const float b = 2 * fq * rmax + 0.5f * rp * (1 - 2 * fq) - 0.5f * rm * (2 * fq + 1);
        const float c = rmax * (1 - fq * fq) + 0.5f * (rm * fq * (fq + 1) + rp * fq * (fq - 1));
        if (a != 0) {
            x = -b / (2 * a);
            peak = a * x * x + b * x + c;
        } else {
            x = fq;
            peak = rmax;
        }
    }
    const float v = std::fabs(r[0]) < kTiny ? 1.0f : peak / r[0];
    const bool voiced = (v >= 0.4f || (*voicing == 3 && v >= 0.3f)) && 5 * x > 0 && std::isfinite(x);
    *voicing = 2 * (*voicing & 1) + (voiced ? 1 : 0);
    return voiced ? 5 * x : 0.0f;
}

void LpcEncodeInit(LpcEncoder* state)
{
    std::memset(state, 0, sizeof(*state));
    for (int i = 0; i < kWindow; ++i)
        state->h[i] = static_cast<float>(1.5863 * (0.54 - 0.46 * std::cos(2 * M_PI * i / (kWindow - 1))));
    state->fa[0] = static_cast<float>(-std::exp(-0.17384511899));
    state->fa[1] = 1 + state->fa[0];
    state->fa[2] = static_cast<float>(-2 * std::exp(-0.08692255714) * std::cos(0.43498985694));
    state->fa[3] = static_cast<float>(std::exp(-0.17384511428));
    state->fa[4] = 1 + state->fa[2] + state->fa[3];
}

int8_t ReflectionCode(float k)
{
    k = k < -0.9999f ? -0.9999f : (k > 0.9999f ? 0.9999f : k);
    return static_cast<int8_t>(std::trunc(127 * k));
}

void LpcEncode(const int16_t* samples, uint8_t* out, LpcEncoder* state)
{
    const float* fa = state->fa;
    for (int i = 0; i < kFrame; ++i) {
        float& s = state->s[80 + i];
        s = 0.98f * samples[i] / 32768.0f;
        const float u = fa[1] * s - fa[0] * state->u1;
        const float y = fa[4] * state->u1 - fa[2] * state->yp1 - fa[3] * state->yp2;
        state->y[80 + i] = y;
        state->u1 = u;
        state->yp2 = state->yp1;
        state->yp1 = y;
    }
    const float period = LpcPitch(state->y, &state->voicing);
    for (int i = 0; i < kWindow; ++i)
        state->w[i] = state->s[i] * state->h[i];
    float r[kOrder + 1];
    Autocorrelate(state->w, kWindow, kOrder, r);
    float k[kOrder + 1] = {};
    const float gain = LpcDurbin(r, kOrder, k);

    out[0] = period == 0
                 ? 0
                 : static_cast<uint8_t>(
                       static_cast<int>(std::trunc(256 * std::log(period * 0.04f) / kPitchRange)) & 0xFF);
    int g = static_cast<int>(std::lround(256 * std::log(1 + 0.1718f * gain)));
    g = g > 255 ? 255 : g;
    g = (g + 2) & ~3;
    out[1] = static_cast<uint8_t>(g > 252 ? 252 : g);
    for (int i = 1; i <= kOrder; ++i)
        out[1 + i] = static_cast<uint8_t>(ReflectionCode(k[i]));

    std::memmove(state->s, state->s + kFrame, 80 * sizeof(float));
    std::memmove(state->y, state->y + kFrame, 80 * sizeof(float));
}

void LpcDecodeInit(LpcDecoder* state)
{
    std::memset(state, 0, sizeof(*state));
}

void LpcDecode(const uint8_t* in, int16_t* out, LpcDecoder* state)
{
    const float newPeriod = in[0] == 0 ? 0.0f : 25 * std::pow(6.4f, in[0] / 256.0f);
    const float newGain =
        (std::exp(in[1] / 256.0f) - 1) / 0.1718f / std::sqrt(240.0f / (newPeriod != 0 ? newPeriod : 3.0f));
    float newK[kOrder + 1] = {};
    for (int i = 1; i <= kOrder; ++i) {
        // -128 is never sent: it would put the filter on the edge of stability.
        int code = static_cast<int8_t>(in[1 + i]);
        code = code < -127 ? -127 : code;
        newK[i] = code / 128.0f;
    }

    float period = state->period;
    float gain = state->gain;
    float periodStep = 0;
    float gainStep = 0;
    if (period != 0 && newPeriod != 0) {
        periodStep = (newPeriod - period) / kFrame;
        gainStep = (newGain - gain) / kFrame;
    }
    if (period == 0)
        state->countdown = 0;
    const float* k = state->k;
    float* b = state->b;
    for (int n = 0; n < kFrame; ++n) {
        float e;
        if (period == 0) {
            e = (PvcNoise15(&state->noise) / 32768.0f - 0.5f) * gain * 1.5874f;
        } else if (state->countdown == 0) {
            e = gain;
            state->countdown = static_cast<int>(period);
        } else {
            e = 0;
            --state->countdown;
        }
        out[n] = PvcLatticeSample(e, k, b, kOrder);
        period += periodStep;
        gain += gainStep;
    }
    state->period = newPeriod;
    state->gain = newGain;
    std::memcpy(state->k, newK, sizeof(newK));
}

struct LpcCodec {
    using Encoder = LpcEncoder;
    using Decoder = LpcDecoder;
    static void InitEncoder(Encoder* state, uint32_t) { LpcEncodeInit(state); }
    static void InitDecoder(Decoder* state, uint32_t) { LpcDecodeInit(state); }
    static void Encode(Encoder* state, const int16_t* samples, uint8_t* out)
    {
        LpcEncode(samples, out, state);
    }
    static void Decode(Decoder* state, const uint8_t* in, int16_t* samples) { LpcDecode(in, samples, state); }
};

constexpr PvcCoder g_lpc = PvcFrameCoder<LpcCodec, 2, kFrame, kBytes>();

} // namespace

void PvcRegisterLpc(PvcRegistry& registry)
{
    registry.AddCoder(&g_lpc);
}
