// The CELP coder (codec ids 8, 9 and 10): its bit layout, the search-length hint, the
// decoder on hand-built frames, and what it keeps of the test sentence.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>
#include <vector>

#include "QzCodec/QzCodec.h"
#include "QzCodec/pvc/PvcCoder.h"
#include "QzCodec/pvc/PvcState.h"
#include "tests/QzCodec/CoderTestUtil.h"
#include "tests/QzCodec/Speech.h"
#include "tests/QzCodec/VocoderCheck.h"

namespace
{

using Frame = std::vector<uint8_t>; // 17 bytes

int FrameSize(int32_t id)
{
    return id == 8 ? 240 : (id == 9 ? 360 : 480);
}

std::vector<Frame> EncodeFrames(int32_t id, const std::vector<int16_t>& samples)
{
    return vocoder::EncodeSingles(id, static_cast<size_t>(FrameSize(id)), 17, samples, 2);
}

std::vector<int16_t> DecodeFrames(int32_t id, std::vector<Frame> frames)
{
    return vocoder::DecodeSingles(id, static_cast<size_t>(FrameSize(id)), std::move(frames));
}

// A field of the stream, least significant bit first.
int Field(const Frame& frame, int at, int bits)
{
    int value = 0;
    for (int i = 0; i < bits; ++i)
        value |= ((frame[static_cast<size_t>((at + i) / 8)] >> ((at + i) % 8)) & 1) << i;
    return value;
}

void Put(Frame& frame, int at, int bits, int value)
{
    for (int i = 0; i < bits; ++i) {
        uint8_t& byte = frame[static_cast<size_t>((at + i) / 8)];
        const auto mask = static_cast<uint8_t>(1 << ((at + i) % 8));
        byte = static_cast<uint8_t>(((value >> i) & 1) != 0 ? byte | mask : byte & ~mask);
    }
}

// Where each subframe's fields start: delay (8 or 5 bits), pitch gain, codeword, gain.
constexpr int kSubframeAt[4] = {34, 60, 83, 109};
int DelayBits(int subframe)
{
    return subframe % 2 == 0 ? 8 : 5;
}
int PitchGainAt(int subframe)
{
    return kSubframeAt[subframe] + DelayBits(subframe);
}
int CodewordAt(int subframe)
{
    return PitchGainAt(subframe) + 5;
}
int CodeGainAt(int subframe)
{
    return CodewordAt(subframe) + 8;
}

double Rms(const int16_t* x, size_t n)
{
    double sum = 0;
    for (size_t i = 0; i < n; ++i)
        sum += static_cast<double>(x[i]) * x[i];
    return std::sqrt(sum / static_cast<double>(n));
}

TEST(CelpCoder, FrameSizesLayoutAndTheFirstFrame)
{
    for (int32_t id : {8, 9, 10}) {
        PvcStatePtr state(pvcNewEncState());
        EXPECT_EQ(pvcEncStateSetCodec(state.get(), id), FrameSize(id));
        const std::vector<Frame> frames = EncodeFrames(id, TestSpeech());
        ASSERT_FALSE(frames.empty());
        // The encoder makes no adaptive-codebook search before it has any past: gain 0.
        EXPECT_EQ(Field(frames[0], PitchGainAt(0), 5), 6) << id;
        EXPECT_EQ(Field(frames[0], kSubframeAt[0], 8), 0) << id;
        for (const Frame& frame : frames)
            EXPECT_EQ(frame[16] >> 4, 0) << id;
        // Speech uses the adaptive codebook somewhere past the first frame.
        int pitched = 0;
        for (size_t f = 1; f < frames.size(); ++f)
            pitched += Field(frames[f], PitchGainAt(0), 5) != 6 ? 1 : 0;
        EXPECT_GT(pitched, 0) << id;
        // A packet: the count of whole frames' samples, then 17 bytes a frame.
        const int n = FrameSize(id);
        const std::vector<uint8_t> packet = EncodePacket(state.get(), TestSpeech().data() + 4000, 2 * n + 7);
        ASSERT_EQ(packet.size(), 5u + 2 + 34) << id;
        EXPECT_EQ(packet[2], id);
        EXPECT_EQ(PvcRead16(packet.data() + 5), 2 * n);
    }
}

TEST(CelpCoder, SearchLengthHintLimitsTheCodewords)
{
    const std::vector<int16_t> speech(TestSpeech().begin(), TestSpeech().begin() + 9600);
    pvcHint(4, 1);
    for (const Frame& frame : EncodeFrames(8, speech))
        for (int sf = 0; sf < 4; ++sf)
            EXPECT_EQ(Field(frame, CodewordAt(sf), 8), 0);
    pvcHint(4, 16);
    for (const Frame& frame : EncodeFrames(8, speech))
        for (int sf = 0; sf < 4; ++sf)
            EXPECT_LT(Field(frame, CodewordAt(sf), 8), 16);
    // Longer than the codebook acts as the whole codebook.
    pvcHint(4, 5000);
    const std::vector<Frame> longest = EncodeFrames(8, speech);
    pvcHint(1, 0);
    const std::vector<Frame> whole = EncodeFrames(8, speech);
    EXPECT_EQ(longest, whole);
    int high = 0;
    for (const Frame& frame : whole)
        high += Field(frame, CodewordAt(0), 8) >= 128 ? 1 : 0;
    EXPECT_GT(high, 0);
}

TEST(CelpCoder, SilenceCodesToNearSilence)
{
    for (int32_t id : {8, 10}) {
        const std::vector<int16_t> out = DecodeFrames(id, EncodeFrames(id, std::vector<int16_t>(4800, 0)));
        EXPECT_LT(Rms(out.data(), out.size()), 3) << id;
    }
}

// A frame with the same delay index, gains and codeword in all four subframes.
Frame Steady(int delayIndex, int pitchGain, int codeword, int codeGain)
{
    Frame frame(17, 0);
    // Level 3 of every row: 250, 295, 540 ... 3420 Hz, in order.
    int at = 0;
    for (int bits : {3, 4, 4, 4, 4, 3, 3, 3, 3, 3}) {
        Put(frame, at, bits, 3);
        at += bits;
    }
    for (int sf = 0; sf < 4; ++sf) {
        // Even subframes name the same delay relative to the 32 around the odd one's.
        const int start = delayIndex - 15 < 0 ? 0 : (delayIndex - 15 > 224 ? 224 : delayIndex - 15);
        Put(frame, kSubframeAt[sf], DelayBits(sf), sf % 2 == 0 ? delayIndex : delayIndex - start);
        Put(frame, PitchGainAt(sf), 5, pitchGain);
        Put(frame, CodewordAt(sf), 8, codeword);
        Put(frame, CodeGainAt(sf), 5, codeGain);
    }
    return frame;
}

TEST(CelpCoder, DecoderRepeatsTheAdaptiveDelay)
{
    struct Case {
        int delayIndex;
        double period;
    } cases[] = {
        {188, 80},     // 80: the first of the whole-sample delays
        {255, 147},    // the longest
        {18 + 16, 30}, // 30 in quarter steps
        {49, 33.75},   // a fractional delay
        {2, 20.667},   // 20 2/3
    };
    for (const Case& c : cases) {
        // One frame of loud codewords, then the adaptive codebook (gain 1.02) carries them
        // on with only a trickle of new ones.
        std::vector<Frame> frames(8, Steady(c.delayIndex, 23, 99, 17));
        frames[0] = Steady(c.delayIndex, 23, 99, 27);
        const std::vector<int16_t> out = DecodeFrames(9, frames);
        const int16_t* tail = out.data() + out.size() - 960;
        // The strongest repeat is the period or a whole multiple of it.
        const double repeats = vocoder::Pitch(tail, 320) / c.period;
        EXPECT_GE(repeats, 0.97) << c.delayIndex;
        EXPECT_NEAR(repeats, std::round(repeats), 0.03 * std::round(repeats)) << c.delayIndex;
        EXPECT_GT(Rms(tail, 960), 100) << c.delayIndex;
    }
}

TEST(CelpCoder, CodewordGainSetsTheLevel)
{
    const std::vector<int16_t> quiet = DecodeFrames(8, std::vector<Frame>(6, Steady(100, 6, 200, 20)));
    const std::vector<int16_t> loud = DecodeFrames(8, std::vector<Frame>(6, Steady(100, 6, 200, 29)));
    const std::vector<int16_t> negative = DecodeFrames(8, std::vector<Frame>(6, Steady(100, 6, 200, 2)));
    const double q = Rms(quiet.data() + 720, 720);
    const double l = Rms(loud.data() + 720, 720);
    EXPECT_NEAR(l / q, 660.0 / 64, 2.5);
    EXPECT_NEAR(Rms(negative.data() + 720, 720) / l, 1.0, 0.05);
    // The sign of the gain flips the waveform.
    EXPECT_LT(loud[800] * negative[800], 0);
}

TEST(CelpCoder, EveryFrameDecodesWithinRange)
{
    // Full gains on the longest and shortest delays grow without bound in the adaptive
    // memory; the decoder keeps to 16 bits and stays finite.
    Frame ones(17, 0xFF);
    for (int32_t id : {8, 9, 10}) {
        for (const Frame& frame : {Frame(17, 0), ones, Steady(0, 31, 0, 31), Steady(255, 31, 255, 0)}) {
            const std::vector<int16_t> out = DecodeFrames(id, std::vector<Frame>(60, frame));
            ASSERT_EQ(out.size(), 60u * static_cast<size_t>(FrameSize(id)));
        }
    }
}

TEST(CelpCoder, LostPacketRestartsTheDecoder)
{
    const std::vector<Frame> frames = EncodeFrames(
        9, std::vector<int16_t>(TestSpeech().begin() + 3000, TestSpeech().begin() + 3000 + 3600));
    const std::vector<int16_t> fresh = DecodeFrames(9, {frames.begin() + 4, frames.end()});
    PvcStatePtr decoder = NewDecoder();
    ASSERT_TRUE(pvcDecStateSetCodec(decoder.get(), 9));
    std::vector<int16_t> samples(480);
    for (size_t f = 0; f < 3; ++f) {
        Frame frame = frames[f];
        QzSinglePacketDecode(0, frame.data(), 17, samples.data(), 480, nullptr, decoder.get());
    }
    std::vector<int16_t> restarted;
    for (size_t f = 4; f < frames.size(); ++f) {
        Frame frame = frames[f];
        ASSERT_EQ(QzSinglePacketDecode(f == 4 ? 1 : 0, frame.data(), 17, samples.data(), 480, nullptr,
                                       decoder.get()),
                  360);
        restarted.insert(restarted.end(), samples.begin(), samples.begin() + 360);
    }
    EXPECT_EQ(restarted, fresh);
}

TEST(CelpCoder, SentenceKeepsEnergyVoicingPitchAndEnvelope)
{
    for (int32_t id : {8, 9, 10}) {
        const std::vector<int16_t>& speech = TestSpeech();
        const std::vector<int16_t> out = vocoder::RoundTrip(id, speech);
        ASSERT_FALSE(out.empty());
        const vocoder::Agreement a = vocoder::Compare(speech, out, 480);
        std::printf("celp %d: delay %zu energy %.3f voicing %.3f pitch %.3f envelope %.2f dB\n", id, a.delay,
                    a.energyCorr, a.voicing, a.pitch, a.envelopeDb);
        EXPECT_GT(a.energyCorr, 0.8) << id;
        EXPECT_GT(a.voicing, 0.7) << id;
        EXPECT_GT(a.pitch, 0.7) << id;
        EXPECT_LT(a.envelopeDb, 6) << id;
    }
}

} // namespace
