// iLBC encoder, 30 ms mode.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "QzCodec/ilbc/IlbcDsp.h"
#include "QzCodec/ilbc/IlbcExcitation.h"
#include "QzCodec/ilbc/IlbcFrame.h"
#include "QzCodec/ilbc/IlbcTables.h"
#include "QzCodec/ilbc/QzIlbc.h"

namespace QzIlbc
{

namespace
{

constexpr int kLookBack = 60;
constexpr float kSynthChirp = 0.9025f;
constexpr float kWeightChirp = 0.4222f;
constexpr float kMaxFirstGain = 1.3f;
constexpr int kSplitDim[kLsfSplits] = {3, 3, 4};
constexpr int kSplitSize[kLsfSplits] = {64, 128, 128};
constexpr int kSplitOffset[kLsfSplits] = {0, 64 * 3, 64 * 3 + 128 * 3};

void QuantiseLsf(const float* lsf, int* indices, float* quantised)
{
    int coord = 0;
    for (int s = 0; s < kLsfSplits; ++s) {
        const float* book = kLsfCodebook + kSplitOffset[s];
        int best = 0;
        float bestErr = 0.0f;
        for (int i = 0; i < kSplitSize[s]; ++i) {
            float err = 0.0f;
            for (int d = 0; d < kSplitDim[s]; ++d) {
                const float diff = lsf[coord + d] - book[i * kSplitDim[s] + d];
                err += diff * diff;
            }
            if (i == 0 || err < bestErr) {
                bestErr = err;
                best = i;
            }
        }
        indices[s] = best;
        std::memcpy(quantised + coord, book + best * kSplitDim[s], kSplitDim[s] * sizeof(float));
        coord += kSplitDim[s];
    }
    StabiliseLsf(quantised);
}

// Three-stage search of one block in the perceptually weighted domain: memory and
// target pass through 1/A(z/0.4222) as one signal, the codebook is cut from the
// weighted memory, each stage takes the vector that removes most of what is left.
using CodebookVectors = float[256][kSubLength];

void SearchBlock(const float* target, const float* mem, int memLength, int length, const float* weight,
                 bool narrow, int* index, int* gain, CodebookVectors& vectors)
{
    float work[kCbMemory + kSubLength];
    std::memcpy(work, mem, memLength * sizeof(float));
    std::memcpy(work + memLength, target, length * sizeof(float));
    float state[kOrder] = {};
    AllPole(work, memLength + length, weight, state);
    const float* wmem = work;
    float left[kSubLength];
    std::memcpy(left, work + memLength, length * sizeof(float));

    const int size = CodebookSize(memLength, length);
    const int half = CodebookHalf(memLength, length);
    float filtered[kCbMemory];
    CodebookFilteredMemory(wmem, memLength, filtered);
    float energy[256];
    for (int i = 0; i < size; ++i) {
        if (i < half)
            CodebookCut(wmem, memLength, length, i, vectors[i]);
        else
            CodebookCut(filtered, memLength, length, i - half, vectors[i]);
        energy[i] = Dot(vectors[i], vectors[i], length);
    }

    float previous = 1.0f;
    for (int stage = 0; stage < kStages; ++stage) {
        int best = -1;
        float bestScore = 0.0f;
        float bestGain = 0.0f;
        for (int i = 0; i < size; ++i) {
            if (narrow && stage > 0 && !HasNarrowForm(i))
                continue;
            if (energy[i] < 1e-6f)
                continue;
            const float cross = Dot(left, vectors[i], length);
            if (stage == 0 && cross <= 0.0f)
                continue;
            float g = cross / energy[i];
            if (stage == 0)
                g = std::min(g, kMaxFirstGain);
            const float score = 2.0f * g * cross - g * g * energy[i];
            if (best < 0 || score > bestScore) {
                best = i;
                bestScore = score;
                bestGain = g;
            }
        }
        if (best < 0) {
            best = 0;
            bestGain = 0.0f;
        }
        float quantised = 0.0f;
        gain[stage] = QuantiseGain(stage, bestGain, previous, &quantised);
        for (int n = 0; n < length; ++n)
            left[n] -= quantised * vectors[best][n];
        previous = quantised;
        index[stage] = narrow && stage > 0 ? NarrowIndexFromWide(best) : best;
    }
}

} // namespace

struct CQzIlbcEncoder::State {
    float hp[4];
    float lpcBuffer[kLookBack + kFrameSamples];
    float lsfOld[kOrder];
    float lsfQuantOld[kOrder];
    float analysis[kOrder];
    CodebookVectors vectors; // scratch of the codebook search
};

CQzIlbcEncoder::CQzIlbcEncoder() : m_state(std::make_unique<State>())
{
    Reset();
}

CQzIlbcEncoder::~CQzIlbcEncoder() = default;

void CQzIlbcEncoder::Reset()
{
    State& s = *m_state;
    std::memset(&s, 0, sizeof(s));
    std::memcpy(s.lsfOld, kLsfMean, sizeof(s.lsfOld));
    std::memcpy(s.lsfQuantOld, kLsfMean, sizeof(s.lsfQuantOld));
}

void CQzIlbcEncoder::Encode(const int16_t* pcm, uint8_t* bytes)
{
    State& st = *m_state;
    float block[kFrameSamples];
    for (int n = 0; n < kFrameSamples; ++n)
        block[n] = static_cast<float>(pcm[n]);
    Biquad(block, kFrameSamples, kHpInZeros, kHpInPoles, st.hp);

    // Two analyses: a symmetric window over the second block (reaching 60 samples
    // back), an asymmetric one peaking in the last block.
    std::memcpy(st.lpcBuffer + kLookBack, block, sizeof(block));
    float lsf[kLsfSets][kOrder];
    for (int k = 0; k < kLsfSets; ++k) {
        float windowed[kFrameSamples];
        for (int n = 0; n < kFrameSamples; ++n)
            windowed[n] =
                k == 0 ? st.lpcBuffer[n] * kLpcWindow[n] : st.lpcBuffer[kLookBack + n] * kLpcAsymWindow[n];
        float r[kPolyLength];
        Autocorrelation(windowed, kFrameSamples, r);
        for (int i = 0; i < kPolyLength; ++i)
            r[i] *= kLpcLagWindow[i];
        float a[kPolyLength], expanded[kPolyLength];
        LevinsonDurbin(r, a);
        Bandwidth(a, expanded, kSynthChirp);
        if (!PolyToLsf(expanded, lsf[k]))
            std::memcpy(lsf[k], k == 0 ? st.lsfOld : lsf[0], sizeof(lsf[k]));
    }
    std::memmove(st.lpcBuffer, st.lpcBuffer + kFrameSamples, kLookBack * sizeof(float));

    IlbcFrame frame;
    float quant[kLsfSets][kOrder];
    for (int k = 0; k < kLsfSets; ++k)
        QuantiseLsf(lsf[k], frame.lsf + k * kLsfSplits, quant[k]);

    float synth[kSubBlocks * kPolyLength], weight[kSubBlocks * kPolyLength];
    InterpolateFilters(st.lsfQuantOld, quant[0], quant[1], 1.0f, synth);
    InterpolateFilters(st.lsfOld, lsf[0], lsf[1], kWeightChirp, weight);
    std::memcpy(st.lsfOld, lsf[1], sizeof(st.lsfOld));
    std::memcpy(st.lsfQuantOld, quant[1], sizeof(st.lsfQuantOld));

    float residual[kFrameSamples];
    for (int s = 0; s < kSubBlocks; ++s)
        AllZero(block + s * kSubLength, residual + s * kSubLength, kSubLength, synth + s * kPolyLength,
                st.analysis);

    // The start state goes where two neighbouring blocks hold the most energy.
    static const float kEdgeWeight[kSubBlocks - 1] = {0.8f, 0.9f, 1.0f, 0.9f, 0.8f};
    float bestEnergy = -1.0f;
    for (int b = 0; b < kSubBlocks - 1; ++b) {
        float e = 0.0f;
        for (int n = b * kSubLength; n < (b + 2) * kSubLength; ++n)
            e += residual[n] * residual[n];
        e *= kEdgeWeight[b];
        if (e > bestEnergy) {
            bestEnergy = e;
            frame.start = b + 1;
        }
    }
    const int startPos = (frame.start - 1) * kSubLength;
    float head = 0.0f, tail = 0.0f;
    for (int n = 0; n < kStateShortLength; ++n) {
        head += residual[startPos + n] * residual[startPos + n];
        tail += residual[startPos + kExtraLength + n] * residual[startPos + kExtraLength + n];
    }
    frame.stateFirst = head > tail ? 1 : 0;
    const int statePos = StatePosition(frame);
    const int switchAt = frame.stateFirst ? kSubLength : kStateShortLength - kSubLength;
    frame.scale = StateEncode(residual + statePos, synth + (frame.start - 1) * kPolyLength,
                              weight + (frame.start - 1) * kPolyLength, switchAt, frame.state);

    float decoded[kFrameSamples];
    BuildExcitation(frame, synth, residual, decoded,
                    [&](const float* target, const float* mem, int memLength, int length, int subBlock,
                        bool narrow, int* index, int* gain) {
                        SearchBlock(target, mem, memLength, length, weight + subBlock * kPolyLength, narrow,
                                    index, gain, st.vectors);
                    });
    PackFrame(frame, bytes);
}

} // namespace QzIlbc
