// Constant tables of the iLBC coder, as published in RFC 3951 (30 ms mode only).
#pragma once

#include <cstdint>

namespace QzIlbc
{

// High-pass filters at the encoder input and the decoder output: b0..b2, then 1, a1, a2.
extern const float kHpInZeros[3];
extern const float kHpInPoles[3];
extern const float kHpOutZeros[3];
extern const float kHpOutPoles[3];

// Low-pass filter ahead of the enhancer's 2:1 down-sampling.
extern const float kDownSampleFilter[7];

// LPC analysis: symmetric window, asymmetric window (both 240), lag window (11).
extern const float kLpcWindow[240];
extern const float kLpcAsymWindow[240];
extern const float kLpcLagWindow[11];

// LSF split vector quantiser: 64x3, 128x3, 128x4 entries, one after another.
extern const float kLsfCodebook[64 * 3 + 128 * 3 + 128 * 4];
extern const float kLsfMean[10];

// Start state: 3-bit sample quantiser and the 6-bit log10 scale quantiser.
extern const float kStateSq3[8];
extern const float kStateScale[64];

// Codebook gains: stage one (5 bits), two (4 bits), three (3 bits).
extern const float kGainSq5[32];
extern const float kGainSq4[16];
extern const float kGainSq3[8];

// Codebook expansion filter.
extern const float kCbFilter[8];

// Enhancer: fractional-delay filters for 4x up-sampling, 4 phases of 7 taps.
extern const float kEnhPolyphase[4 * 7];

} // namespace QzIlbc
