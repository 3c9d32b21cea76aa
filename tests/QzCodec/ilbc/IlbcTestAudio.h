// Helpers of the iLBC tests: whole-signal coding, decoding by ffmpeg, and the
// measures the oracle checks use.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "QzCodec/ilbc/QzIlbc.h"

namespace IlbcTest
{

// Whole 30 ms frames of pcm through a new encoder, one 50-byte frame after another.
std::vector<uint8_t> EncodeAll(const std::vector<int16_t>& pcm);

// Every 50-byte frame through decoder; refused counts the frames it concealed instead.
std::vector<int16_t> DecodeAll(QzIlbc::CQzIlbcDecoder& decoder, const std::vector<uint8_t>& frames,
                               int* refused = nullptr);

bool HaveProgram(const char* name);

// ffmpeg's decoding of 30 ms frames (50 bytes each) in the iLBC storage format;
// empty on failure.
std::vector<int16_t> FfmpegDecode(const std::vector<uint8_t>& frames);

// Mean over 240-sample segments of the SNR of test against ref (test shifted by
// delay: test[n + delay] against ref[n]), each segment's SNR held to [-10, 40] dB;
// segments where ref is near silent are left out.
double SegmentalSnr(const std::vector<int16_t>& ref, const std::vector<int16_t>& test, int delay);

// The delay in [minDelay, maxDelay] that gives the highest segmental SNR.
int BestDelay(const std::vector<int16_t>& ref, const std::vector<int16_t>& test, int minDelay, int maxDelay);

// x through the coder's fixed high-pass filters (encoder input, decoder output):
// the reference for the coding error, since their phase shift below 300 Hz is
// part of the codec and no delay can undo it.
std::vector<int16_t> ThroughCodecHighPass(const std::vector<int16_t>& x);

// Loudest 240-sample frame, as RMS in dB.
double LoudestFrameDb(const std::vector<int16_t>& x);

} // namespace IlbcTest
