// The fields of one 30 ms iLBC frame and their 50-byte wire form (RFC 3951, RFC 3952).
#pragma once

#include <cstddef>
#include <cstdint>

#include "QzCodec/ilbc/QzIlbc.h"

namespace QzIlbc
{

constexpr int kFrameSamples = kIlbcFrameSamples;
constexpr int kFrameBytes = kIlbcFrameBytes;
constexpr int kSubBlocks = 6;
constexpr int kSubLength = 40;
constexpr int kStateShortLength = 58;
constexpr int kCodedSubBlocks = 4;
constexpr int kStages = 3;
constexpr int kLsfSplits = 3;
constexpr int kLsfSets = 2;

struct IlbcFrame {
    int lsf[kLsfSets * kLsfSplits] = {};        // 6, 7, 7 bits per set
    int start = 0;                              // 3 bits: first of the two start sub-blocks, 1..5
    int stateFirst = 0;                         // 1 bit: the scalar state sits at the start of them
    int scale = 0;                              // 6 bits: log maximum of the state
    int state[kStateShortLength] = {};          // 3 bits each
    int extraIndex[kStages] = {};               // 7 bits each, the 22 samples beside the state
    int extraGain[kStages] = {};                // 5, 4, 3 bits
    int cbIndex[kCodedSubBlocks][kStages] = {}; // 8, 7, 7 bits for the first, 8, 8, 8 after
    int cbGain[kCodedSubBlocks][kStages] = {};  // 5, 4, 3 bits
};

// Writes the fields (each within its width) into 50 bytes, the last bit cleared.
void PackFrame(const IlbcFrame& frame, uint8_t* bytes);

// Reads 50 bytes into the fields. False when the frame marks itself empty (last bit set).
bool UnpackFrame(const uint8_t* bytes, IlbcFrame& frame);

} // namespace QzIlbc
