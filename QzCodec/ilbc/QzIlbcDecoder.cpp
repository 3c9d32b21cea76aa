// iLBC decoder, 30 ms mode, with the enhancer and packet-loss concealment.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "QzCodec/ilbc/IlbcDsp.h"
#include "QzCodec/ilbc/IlbcEnhancer.h"
#include "QzCodec/ilbc/IlbcExcitation.h"
#include "QzCodec/ilbc/IlbcFrame.h"
#include "QzCodec/ilbc/IlbcTables.h"
#include "QzCodec/ilbc/QzIlbc.h"

namespace QzIlbc
{

namespace
{

constexpr int kSplitDim[kLsfSplits] = {3, 3, 4};
constexpr int kSplitOffset[kLsfSplits] = {0, 64 * 3, 64 * 3 + 128 * 3};
constexpr int kMinLag = 20;
constexpr int kMaxLag = 120;
constexpr int kLagWindow = 60;

void DecodeLsf(const int* indices, float* lsf)
{
    int coord = 0;
    for (int s = 0; s < kLsfSplits; ++s) {
        std::memcpy(lsf + coord, kLsfCodebook + kSplitOffset[s] + indices[s] * kSplitDim[s],
                    kSplitDim[s] * sizeof(float));
        coord += kSplitDim[s];
    }
    StabiliseLsf(lsf);
}

// Rounded half to even (as std::nearbyint) and held to 16 bits; not a number gives 0.
// Adding and taking away 1.5 * 2^23 rounds any value of at most 2^22 to a whole
// number in the current rounding mode, without a call into the maths library.
int16_t ToSample(float v)
{
    constexpr float kRounder = 12582912.0f;
    const float held = std::min(std::max(v, -32768.0f), 32767.0f);
    const float r = (held + kRounder) - kRounder;
    return r == r ? static_cast<int16_t>(r) : 0;
}

} // namespace

struct CQzIlbcDecoder::State {
    bool enhance = true;
    float lsfOld[kOrder];
    float synthMem[kOrder];
    float hp[4];
    float previousFilters[kSubBlocks * kPolyLength];
    float previousResidual[kFrameSamples];
    bool previousLost;
    int lostCount;
    int lag;
    float voicing;
    uint32_t seed;
    IlbcEnhancer enhancer;

    void Reset()
    {
        std::memcpy(lsfOld, kLsfMean, sizeof(lsfOld));
        std::memset(synthMem, 0, sizeof(synthMem));
        std::memset(hp, 0, sizeof(hp));
        std::memset(previousFilters, 0, sizeof(previousFilters));
        for (int s = 0; s < kSubBlocks; ++s)
            previousFilters[s * kPolyLength] = 1.0f;
        std::memset(previousResidual, 0, sizeof(previousResidual));
        previousLost = false;
        lostCount = 0;
        lag = 80;
        voicing = 0.0f;
        seed = 777;
        enhancer.Reset();
    }

    // Residual to samples: enhancer, synthesis filter, output high-pass.
    void Output(const float* residual, const float* filters, int16_t* pcm)
    {
        float excitation[kFrameSamples];
        float out[kFrameSamples];
        if (enhance) {
            // The enhanced residual lags by two blocks, so do their filters.
            enhancer.Process(residual, excitation);
            std::memcpy(out, excitation, sizeof(out));
            for (int s = 0; s < kSubBlocks; ++s) {
                const float* a = s < 2 ? previousFilters + (s + kSubBlocks - 2) * kPolyLength
                                       : filters + (s - 2) * kPolyLength;
                AllPoleBiquad(out + s * kSubLength, kSubLength, a, synthMem, kHpOutZeros, kHpOutPoles, hp);
            }
        } else {
            std::memcpy(out, residual, sizeof(out));
            for (int s = 0; s < kSubBlocks; ++s)
                AllPoleBiquad(out + s * kSubLength, kSubLength, filters + s * kPolyLength, synthMem,
                              kHpOutZeros, kHpOutPoles, hp);
        }
        std::memcpy(previousFilters, filters, sizeof(previousFilters));
        for (int n = 0; n < kFrameSamples; ++n)
            pcm[n] = ToSample(out[n]);
    }

    float Random()
    {
        seed = seed * 1664525u + 1013904223u;
        return static_cast<float>(seed >> 8) / static_cast<float>(1u << 24);
    }

    // Pitch lag and voicing of the last good residual, from its final 60 samples.
    void EstimateLag()
    {
        const float* end = previousResidual + kFrameSamples - kLagWindow;
        float e0 = 0.0f;
        for (int n = 0; n < kLagWindow; ++n)
            e0 += end[n] * end[n];
        float best = -1.0f;
        lag = kMinLag;
        voicing = 0.0f;
        for (int l = kMinLag; l <= kMaxLag; ++l) {
            float cross = 0.0f, e1 = 0.0f;
            for (int n = 0; n < kLagWindow; ++n) {
                cross += end[n] * end[n - l];
                e1 += end[n - l] * end[n - l];
            }
            const float norm = e0 * e1 > 0.0f ? cross / std::sqrt(e0 * e1) : 0.0f;
            if (norm > best) {
                best = norm;
                lag = l;
            }
        }
        voicing = std::max(best, 0.0f);
    }

    // Concealment: the last pitch period repeated, mixed with noise cut from the
    // last residual as voicing falls, fading out over consecutive losses.
    void Conceal(float* residual)
    {
        if (!previousLost)
            EstimateLag();
        const int lostSamples = (lostCount + 1) * kFrameSamples;
        float gain = 1.0f;
        if (lostSamples > 4 * 320)
            gain = 0.0f;
        else if (lostSamples > 3 * 320)
            gain = 0.5f;
        else if (lostSamples > 2 * 320)
            gain = 0.7f;
        else if (lostSamples > 320)
            gain = 0.9f;
        float pitch = 1.0f;
        if (voicing < 0.4f)
            pitch = 0.0f;
        else if (voicing < 0.7f)
            pitch = (voicing - 0.4f) / 0.3f;

        float history[2 * kFrameSamples];
        std::memcpy(history, previousResidual, sizeof(previousResidual));
        float* now = history + kFrameSamples;
        for (int n = 0; n < kFrameSamples; ++n) {
            const float periodic = now[n - lag];
            const int pick = kFrameSamples - 1 - static_cast<int>(Random() * (kFrameSamples - 1));
            const float noise = previousResidual[pick];
            now[n] = gain * (pitch * periodic + (1.0f - pitch) * noise);
        }
        std::memcpy(residual, now, kFrameSamples * sizeof(float));
    }
};

CQzIlbcDecoder::CQzIlbcDecoder(bool enhancer) : m_state(std::make_unique<State>())
{
    m_state->enhance = enhancer;
    m_state->Reset();
}

CQzIlbcDecoder::~CQzIlbcDecoder() = default;

void CQzIlbcDecoder::Reset()
{
    m_state->Reset();
}

bool CQzIlbcDecoder::Decode(const uint8_t* bytes, size_t length, int16_t* pcm)
{
    State& st = *m_state;
    IlbcFrame frame;
    if (bytes == nullptr || length != static_cast<size_t>(kFrameBytes) || !UnpackFrame(bytes, frame) ||
        frame.start < 1 || frame.start > kSubBlocks - 1) {
        DecodeLost(pcm);
        return false;
    }
    float lsf[kLsfSets][kOrder];
    for (int k = 0; k < kLsfSets; ++k)
        DecodeLsf(frame.lsf + k * kLsfSplits, lsf[k]);
    float filters[kSubBlocks * kPolyLength];
    InterpolateFilters(st.lsfOld, lsf[0], lsf[1], 1.0f, filters);
    std::memcpy(st.lsfOld, lsf[1], sizeof(st.lsfOld));

    float residual[kFrameSamples];
    BuildExcitation(frame, filters, nullptr, residual, [](auto&&...) {});
    std::memcpy(st.previousResidual, residual, sizeof(residual));
    st.previousLost = false;
    st.lostCount = 0;
    st.Output(residual, filters, pcm);
    return true;
}

void CQzIlbcDecoder::DecodeLost(int16_t* pcm)
{
    State& st = *m_state;
    float residual[kFrameSamples];
    st.Conceal(residual);
    // The last filter of the previous frame holds for the whole lost frame.
    float filters[kSubBlocks * kPolyLength];
    for (int s = 0; s < kSubBlocks; ++s)
        std::memcpy(filters + s * kPolyLength, st.previousFilters + (kSubBlocks - 1) * kPolyLength,
                    kPolyLength * sizeof(float));
    std::memcpy(st.previousResidual, residual, sizeof(residual));
    st.previousLost = true;
    ++st.lostCount;
    st.Output(residual, filters, pcm);
}

} // namespace QzIlbc
