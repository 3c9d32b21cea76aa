// Rebuilding a frame's excitation (the decoded residual) from its fields, block by
// block in coding order: the scalar start state, the 22 samples beside it, the
// 40-sample blocks after it, then those before it (coded backwards in time).
// The encoder runs the same walk and picks each block's indices just before the
// block is rebuilt, so both sides hold the same codebook memory.
#pragma once

#include <algorithm>
#include <cstring>

#include "QzCodec/ilbc/IlbcDsp.h"
#include "QzCodec/ilbc/IlbcFrame.h"

namespace QzIlbc
{

constexpr int kCbMemory = 147;
constexpr int kExtraMemory = 85;
constexpr int kStartLength = 2 * kSubLength;
constexpr int kExtraLength = kStartLength - kStateShortLength;

// Where the scalar state begins in the frame.
inline int StatePosition(const IlbcFrame& frame)
{
    return (frame.start - 1) * kSubLength + (frame.stateFirst ? 0 : kExtraLength);
}

// One block's excitation: the sum of the three stages' scaled codebook vectors.
inline void BuildBlock(const float* mem, int memLength, int length, const int* wireIndex,
                       const int* gainIndex, bool narrow, float* out)
{
    float gains[kStages];
    DecodeGains(gainIndex, gains);
    std::fill(out, out + length, 0.0f);
    float vec[kSubLength];
    for (int s = 0; s < kStages; ++s) {
        const int index = narrow && s > 0 ? WideIndexFromNarrow(wireIndex[s]) : wireIndex[s];
        CodebookVector(mem, memLength, length, index, vec);
        for (int n = 0; n < length; ++n)
            out[n] += gains[s] * vec[n];
    }
}

// choose(target, mem, memLength, length, weightSubBlock, narrow, index, gain) is
// called before each block is rebuilt; target is null when residual is null.
// frame.start must be 1..5.
template <typename Choose>
void BuildExcitation(IlbcFrame& frame, const float* filters, const float* residual, float* decoded,
                     Choose&& choose)
{
    const int statePos = StatePosition(frame);
    const int startBlock = frame.start - 1;
    StateDecode(frame.scale, frame.state, filters + startBlock * kPolyLength, decoded + statePos);

    float target[kSubLength];
    float mem[kCbMemory];
    float vec[kSubLength];

    // The samples beside the state, coded from the state as memory.
    std::fill(mem, mem + kExtraMemory, 0.0f);
    if (frame.stateFirst) {
        std::memcpy(mem + kExtraMemory - kStateShortLength, decoded + statePos,
                    kStateShortLength * sizeof(float));
        if (residual)
            std::memcpy(target, residual + statePos + kStateShortLength, kExtraLength * sizeof(float));
        choose(residual ? target : nullptr, mem, kExtraMemory, kExtraLength, startBlock + 1, false,
               frame.extraIndex, frame.extraGain);
        BuildBlock(mem, kExtraMemory, kExtraLength, frame.extraIndex, frame.extraGain, false, vec);
        std::memcpy(decoded + statePos + kStateShortLength, vec, kExtraLength * sizeof(float));
    } else {
        for (int k = 0; k < kStateShortLength; ++k)
            mem[kExtraMemory - 1 - k] = decoded[statePos + k];
        if (residual) {
            for (int k = 0; k < kExtraLength; ++k)
                target[k] = residual[statePos - 1 - k];
        }
        choose(residual ? target : nullptr, mem, kExtraMemory, kExtraLength, startBlock, false,
               frame.extraIndex, frame.extraGain);
        BuildBlock(mem, kExtraMemory, kExtraLength, frame.extraIndex, frame.extraGain, false, vec);
        for (int k = 0; k < kExtraLength; ++k)
            decoded[statePos - 1 - k] = vec[k];
    }

    int coded = 0;
    // Forward: the blocks after the start, from the 80 start samples on.
    const int forward = kSubBlocks - frame.start - 1;
    if (forward > 0) {
        std::fill(mem, mem + kCbMemory, 0.0f);
        std::memcpy(mem + kCbMemory - kStartLength, decoded + startBlock * kSubLength,
                    kStartLength * sizeof(float));
        for (int j = 0; j < forward; ++j, ++coded) {
            const int block = frame.start + 1 + j;
            choose(residual ? residual + block * kSubLength : nullptr, mem, kCbMemory, kSubLength, block,
                   coded == 0, frame.cbIndex[coded], frame.cbGain[coded]);
            BuildBlock(mem, kCbMemory, kSubLength, frame.cbIndex[coded], frame.cbGain[coded], coded == 0,
                       decoded + block * kSubLength);
            std::memmove(mem, mem + kSubLength, (kCbMemory - kSubLength) * sizeof(float));
            std::memcpy(mem + kCbMemory - kSubLength, decoded + block * kSubLength,
                        kSubLength * sizeof(float));
        }
    }

    // Backward: the blocks before the start, reversed in time, from everything after them.
    const int backward = frame.start - 1;
    if (backward > 0) {
        std::fill(mem, mem + kCbMemory, 0.0f);
        const int have = std::min(kSubLength * (kSubBlocks + 1 - frame.start), kCbMemory);
        for (int k = 0; k < have; ++k)
            mem[kCbMemory - 1 - k] = decoded[startBlock * kSubLength + k];
        for (int j = 0; j < backward; ++j, ++coded) {
            const int block = startBlock - 1 - j;
            const int end = (block + 1) * kSubLength - 1;
            if (residual) {
                for (int k = 0; k < kSubLength; ++k)
                    target[k] = residual[end - k];
            }
            choose(residual ? target : nullptr, mem, kCbMemory, kSubLength, block, coded == 0,
                   frame.cbIndex[coded], frame.cbGain[coded]);
            BuildBlock(mem, kCbMemory, kSubLength, frame.cbIndex[coded], frame.cbGain[coded], coded == 0,
                       vec);
            for (int k = 0; k < kSubLength; ++k)
                decoded[end - k] = vec[k];
            std::memmove(mem, mem + kSubLength, (kCbMemory - kSubLength) * sizeof(float));
            std::memcpy(mem + kCbMemory - kSubLength, vec, kSubLength * sizeof(float));
        }
    }
}

} // namespace QzIlbc
