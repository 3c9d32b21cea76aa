// The 4800 bit/s LPC vocoder (codec id 2): its frame layout, the decoder's excitation and
// filter on hand-built frames, and what it keeps of the test sentence.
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

using Frame = std::vector<uint8_t>; // 12 bytes

std::vector<Frame> EncodeFrames(const std::vector<int16_t>& samples)
{
    return vocoder::EncodeSingles(2, 160, 12, samples);
}

std::vector<int16_t> DecodeFrames(std::vector<Frame> frames)
{
    return vocoder::DecodeSingles(2, 160, std::move(frames));
}

double Rms(const int16_t* x, size_t n)
{
    double sum = 0;
    for (size_t i = 0; i < n; ++i)
        sum += static_cast<double>(x[i]) * x[i];
    return std::sqrt(sum / static_cast<double>(n));
}

TEST(LpcCoder, FrameSizeAndSilence)
{
    PvcStatePtr encoder(pvcNewEncState());
    EXPECT_EQ(pvcEncStateSetCodec(encoder.get(), 2), 160);
    for (const Frame& frame : EncodeFrames(std::vector<int16_t>(480, 0)))
        EXPECT_EQ(frame, Frame(12, 0));
    // A packet of two frames: count, then 12 bytes each.
    const std::vector<int16_t> speech(TestSpeech().begin() + 4000, TestSpeech().begin() + 4330);
    const std::vector<uint8_t> packet = EncodePacket(encoder.get(), speech.data(), 330);
    ASSERT_EQ(packet.size(), 5u + 2 + 24);
    EXPECT_EQ(packet[2], 2);
    EXPECT_EQ(PvcRead16(packet.data() + 5), 320);
}

TEST(LpcCoder, GainCodesAreMultiplesOfFourAtMost252)
{
    std::vector<int16_t> loud(1600);
    uint32_t seed = 1;
    for (int16_t& s : loud) {
        seed = seed * 69069 + 1;
        s = (seed >> 31) != 0 ? 32767 : -32767;
    }
    std::vector<Frame> frames = EncodeFrames(loud);
    EXPECT_EQ(frames.back()[1], 252);
    for (const Frame& frame : EncodeFrames(TestSpeech())) {
        EXPECT_EQ(frame[1] % 4, 0);
        EXPECT_LE(frame[1], 252);
        for (size_t i = 2; i < 12; ++i) {
            EXPECT_GE(static_cast<int8_t>(frame[i]), -126);
            EXPECT_LE(static_cast<int8_t>(frame[i]), 126);
        }
    }
}

TEST(LpcCoder, PeriodicInputCodesItsPitch)
{
    struct Case {
        double period;
    } cases[] = {{40}, {64}, {100}};
    for (const Case& c : cases) {
        std::vector<Frame> frames = EncodeFrames(vocoder::Voiced(c.period, 1600, 12000));
        const int expected = static_cast<int>(256 * std::log(c.period / 25) / std::log(6.4));
        for (size_t f = 2; f < frames.size(); ++f) {
            EXPECT_NEAR(frames[f][0], expected, 4) << c.period << " frame " << f;
            EXPECT_GT(frames[f][1], 0);
        }
    }
}

TEST(LpcCoder, PeriodsAtTheLongestLagReadNoUncomputedCorrelation)
{
    // Clicks 160 samples apart, two in each window, peak at lag 32 of the decimated search, the last one
    // computed: its right neighbour counts as 0.
    std::vector<int16_t> clicks(1600, 0);
    for (size_t n = 80; n < clicks.size(); n += 160)
        clicks[n] = 20000;
    for (const Frame& frame : EncodeFrames(clicks)) {
        if (frame[0] != 0) {
            EXPECT_GE(frame[0], 200);
        }
    }
}

TEST(LpcCoder, PulsesFollowThePitchCode)
{
    struct Case {
        uint8_t code;
        int spacing; // whole samples of the period, plus one
    } cases[] = {{1, 26}, {64, 40}, {128, 64}, {255, 159}};
    for (const Case& c : cases) {
        Frame frame(12, 0);
        frame[0] = c.code;
        frame[1] = 16;
        const std::vector<int16_t> out = DecodeFrames({frame, frame, frame, frame, frame});
        // The first frame is heard with the starting state: silence.
        for (size_t n = 0; n < 160; ++n)
            ASSERT_EQ(out[n], 0) << n;
        const double period = 25 * std::pow(6.4, c.code / 256.0);
        const double gain = (std::exp(16 / 256.0) - 1) / 0.1718 / std::sqrt(240 / period);
        std::vector<size_t> pulses;
        for (size_t n = 160; n < out.size(); ++n) {
            if (out[n] != 0) {
                pulses.push_back(n);
                EXPECT_NEAR(out[n], 32767 * gain, 2) << static_cast<int>(c.code);
            }
        }
        ASSERT_GE(pulses.size(), 2u) << static_cast<int>(c.code);
        EXPECT_EQ(pulses[0], 160u);
        for (size_t i = 1; i < pulses.size(); ++i)
            EXPECT_EQ(pulses[i] - pulses[i - 1], static_cast<size_t>(c.spacing)) << static_cast<int>(c.code);
    }
}

TEST(LpcCoder, ReflectionCoefficientsShapeTheImpulseResponse)
{
    // k1 = 64/128: each sample after a pulse is -k1 times the one before. Code 128 puts
    // pulses 64 samples apart from sample 160; the one at 352 is heard through frame 2's k.
    Frame frame(12, 0);
    frame[0] = 128;
    frame[1] = 16;
    frame[2] = 64;
    const std::vector<int16_t> out = DecodeFrames({frame, frame, frame});
    const double first = out[352];
    ASSERT_GT(first, 1000);
    EXPECT_NEAR(out[351], 0, 2);
    for (size_t n = 1; n < 8; ++n)
        EXPECT_NEAR(out[352 + n], first * std::pow(-0.5, static_cast<double>(n)), 2) << n;
    // -128 is out of range and decodes as -127.
    Frame a = frame, b = frame;
    a[2] = 0x80;
    b[2] = 0x81;
    EXPECT_EQ(DecodeFrames({a, a, a}), DecodeFrames({b, b, b}));
}

TEST(LpcCoder, UnvoicedFramesAreNoiseOfTheCodedGain)
{
    Frame frame(12, 0);
    frame[1] = 128;
    const std::vector<int16_t> out = DecodeFrames(std::vector<Frame>(6, frame));
    const double gain = (std::exp(0.5) - 1) / 0.1718 / std::sqrt(80.0);
    // Uniform noise of width gain x 1.5874.
    const double expected = 32767 * gain * 1.5874 / std::sqrt(12.0);
    EXPECT_NEAR(Rms(out.data() + 160, 800), expected, expected * 0.1);
    // Each decoder state has its own generator: two decoders give the same noise.
    EXPECT_EQ(out, DecodeFrames(std::vector<Frame>(6, frame)));
}

TEST(LpcCoder, AnyBytesDecodeToBoundedSamples)
{
    const Frame cases[] = {Frame(12, 0xFF),
                           Frame(12, 0x80),
                           Frame(12, 0x7F),
                           {255, 255, 127, 127, 127, 127, 127, 127, 127, 127, 127, 127}};
    for (const Frame& frame : cases) {
        const std::vector<int16_t> out = DecodeFrames(std::vector<Frame>(20, frame));
        EXPECT_EQ(out.size(), 3200u);
    }
}

TEST(LpcCoder, SentenceKeepsEnergyVoicingPitchAndEnvelope)
{
    const std::vector<int16_t>& speech = TestSpeech();
    const std::vector<int16_t> out = vocoder::RoundTrip(2, speech);
    ASSERT_FALSE(out.empty());
    const vocoder::Agreement a = vocoder::Compare(speech, out, 400);
    std::printf("lpc: delay %zu energy %.3f voicing %.3f pitch %.3f envelope %.2f dB\n", a.delay,
                a.energyCorr, a.voicing, a.pitch, a.envelopeDb);
    EXPECT_GT(a.energyCorr, 0.8);
    EXPECT_GT(a.voicing, 0.7);
    EXPECT_GT(a.pitch, 0.7);
    EXPECT_LT(a.envelopeDb, 6);
}

} // namespace
