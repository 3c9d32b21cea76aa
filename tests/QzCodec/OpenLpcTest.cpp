// The OpenLPC vocoder (codec ids 6 and 7): its bit layout, half-frame voicing, the
// decoder on hand-built frames, and what it keeps of the test sentence.
#include <gtest/gtest.h>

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

using Frame = std::vector<uint8_t>; // 7 bytes

std::vector<Frame> EncodeFrames(int32_t id, const std::vector<int16_t>& samples)
{
    return vocoder::EncodeSingles(id, id == 6 ? 320 : 250, 7, samples);
}

std::vector<int16_t> DecodeFrames(int32_t id, std::vector<Frame> frames)
{
    return vocoder::DecodeSingles(id, id == 6 ? 320 : 250, std::move(frames));
}

// The 40-bit coefficient field of a frame, and a frame with the given codes (k1 first).
uint64_t Field(const Frame& frame)
{
    uint64_t field = 0;
    for (int i = 0; i < 5; ++i)
        field |= uint64_t{frame[2 + static_cast<size_t>(i)]} << (8 * i);
    return field;
}

constexpr int kBits[10] = {6, 5, 5, 4, 4, 3, 3, 3, 3, 2};

Frame WithCodes(uint8_t pitch, uint8_t gainByte, const int (&codes)[10])
{
    uint64_t field = 0;
    for (int i = 0; i < 10; ++i)
        field = (field << kBits[i]) | static_cast<uint64_t>(codes[i] & ((1 << kBits[i]) - 1));
    Frame frame = {pitch, gainByte, 0, 0, 0, 0, 0};
    for (int i = 0; i < 5; ++i)
        frame[2 + static_cast<size_t>(i)] = static_cast<uint8_t>(field >> (8 * i));
    return frame;
}

double Rms(const int16_t* x, size_t n)
{
    double sum = 0;
    for (size_t i = 0; i < n; ++i)
        sum += static_cast<double>(x[i]) * x[i];
    return std::sqrt(sum / static_cast<double>(n));
}

TEST(OpenLpcCoder, FrameSizesAndSilence)
{
    struct Case {
        int32_t id;
        int32_t frame;
    } cases[] = {{6, 320}, {7, 250}};
    for (const Case& c : cases) {
        PvcStatePtr state(pvcNewEncState());
        EXPECT_EQ(pvcEncStateSetCodec(state.get(), c.id), c.frame);
        for (const Frame& frame : EncodeFrames(c.id, std::vector<int16_t>(1000, 0)))
            EXPECT_EQ(frame, Frame(7, 0)) << c.id;
        // Speech keeps the two top bits of the field clear and the gain a multiple of 4.
        for (const Frame& frame : EncodeFrames(c.id, TestSpeech())) {
            EXPECT_EQ(Field(frame) >> 38, 0u);
            EXPECT_LE(frame[1] & 0xFC, 252);
        }
        const std::vector<uint8_t> packet =
            EncodePacket(state.get(), TestSpeech().data() + 4000, 2 * c.frame + 7);
        ASSERT_EQ(packet.size(), 5u + 2 + 14) << c.id;
        EXPECT_EQ(PvcRead16(packet.data() + 5), 2 * c.frame);
    }
}

TEST(OpenLpcCoder, VoicedInputCodesItsPitchAndBothHalves)
{
    struct Case {
        int32_t id;
        double period;
    } cases[] = {{6, 50}, {6, 80}, {6, 120}, {7, 50}, {7, 80}, {7, 120}};
    for (const Case& c : cases) {
        const std::vector<Frame> frames = EncodeFrames(c.id, vocoder::Voiced(c.period, 3200, 12000));
        const int expected = static_cast<int>(256 * std::log(0.04 * c.period) / std::log(8.0));
        for (size_t f = 2; f < frames.size(); ++f) {
            EXPECT_NEAR(frames[f][0], expected, 6) << c.id << " " << c.period << " frame " << f;
            EXPECT_EQ(frames[f][1] & 3, 3) << c.id << " " << c.period;
            EXPECT_GT(frames[f][1] & 0xFC, 0);
            // A low first formant: k1 strongly negative, its 6-bit code in bits 37..32.
            EXPECT_GE((Field(frames[f]) >> 32) & 0x3F, 32u) << c.id << " " << c.period;
        }
    }
}

TEST(OpenLpcCoder, HalfFrameVoicingSwitchesPulsesToNoiseAtTheMiddle)
{
    const int none[10] = {};
    // Pitch code 128: 25 x 8^0.5 = 70.7 samples. Gain byte 0x81: first half voiced only.
    const Frame voicedThenNoise = WithCodes(128, 0x81, none);
    const Frame voiced = WithCodes(128, 0x83, none);
    for (int32_t id : {6, 7}) {
        const size_t n = id == 6 ? 320 : 250;
        const std::vector<int16_t> out = DecodeFrames(id, {voiced, voicedThenNoise, voicedThenNoise});
        // Second frame, first half: falling ramps restarting every 71 samples.
        size_t restarts = 0;
        for (size_t i = n + 1; i < n + n / 2; ++i)
            restarts += out[i] > out[i - 1] ? 1 : 0;
        EXPECT_GE(restarts, 1u) << id;
        EXPECT_LE(restarts, 3u) << id;
        // Second half: noise, rising as often as falling.
        size_t rises = 0;
        for (size_t i = n + n / 2 + 1; i < 2 * n; ++i)
            rises += out[i] > out[i - 1] ? 1 : 0;
        EXPECT_GT(rises, n / 8) << id;
        EXPECT_GT(Rms(out.data() + n + n / 2, n / 2), 100) << id;
    }
}

TEST(OpenLpcCoder, CoefficientCodesShapeTheImpulseResponse)
{
    // k3 alone (not warped): code 8 of 5 bits is 8 << 3 = 64, k3 = 0.5; the frame heard
    // with it differs from the same ramps through a flat filter.
    int codes[10] = {};
    codes[2] = 8;
    const Frame frame = WithCodes(255, 0x40 | 3, codes);
    const Frame flat = WithCodes(255, 0x40 | 3, {});
    const std::vector<int16_t> shaped = DecodeFrames(6, {frame, frame, frame});
    const std::vector<int16_t> ramp = DecodeFrames(6, {flat, flat, flat});
    double diff = 0;
    for (size_t i = 640; i < 960; ++i)
        diff += std::fabs(shaped[i] - ramp[i]);
    EXPECT_GT(diff / 320, 10);
    // Every code decodes: the edges of each field.
    int high[10], low[10];
    for (int i = 0; i < 10; ++i) {
        high[i] = (1 << (kBits[i] - 1)) - 1;
        low[i] = 1 << (kBits[i] - 1);
    }
    for (const Frame& edge : {WithCodes(255, 0xFF, high), WithCodes(255, 0xFF, low), Frame(7, 0xFF)})
        EXPECT_EQ(DecodeFrames(7, std::vector<Frame>(10, edge)).size(), 2500u);
}

TEST(OpenLpcCoder, SentenceKeepsEnergyVoicingPitchAndEnvelope)
{
    for (int32_t id : {6, 7}) {
        const std::vector<int16_t>& speech = TestSpeech();
        const std::vector<int16_t> out = vocoder::RoundTrip(id, speech);
        ASSERT_FALSE(out.empty());
        const vocoder::Agreement a = vocoder::Compare(speech, out, 640);
        std::printf("openlpc %d: delay %zu energy %.3f voicing %.3f pitch %.3f envelope %.2f dB\n", id,
                    a.delay, a.energyCorr, a.voicing, a.pitch, a.envelopeDb);
        EXPECT_GT(a.energyCorr, 0.7) << id;
        EXPECT_GT(a.voicing, 0.6) << id;
        EXPECT_GT(a.pitch, 0.6) << id;
        EXPECT_LT(a.envelopeDb, 8) << id;
    }
}

} // namespace
