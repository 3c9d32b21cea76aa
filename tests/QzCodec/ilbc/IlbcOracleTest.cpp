// ffmpeg's own iLBC decoder judges our frames, and our decoder against it.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "QzCodec/ilbc/QzIlbc.h"
#include "tests/QzCodec/Speech.h"
#include "tests/QzCodec/ilbc/IlbcTestAudio.h"

using namespace QzIlbc;

namespace
{

const char* const kSentence =
    "The quick brown fox jumps over the lazy dog, and the phone keeps talking on a lossy link.";

std::vector<int16_t> DecodeAll(const std::vector<uint8_t>& frames, bool enhancer)
{
    CQzIlbcDecoder decoder(enhancer);
    int refused = 0;
    std::vector<int16_t> pcm = IlbcTest::DecodeAll(decoder, frames, &refused);
    EXPECT_EQ(refused, 0);
    return pcm;
}

// Random fields of valid frames: any bits, a start position of 1..5, the empty
// flag clear.
std::vector<uint8_t> RandomFrames(int count, uint32_t seed)
{
    std::mt19937 random(seed);
    std::vector<uint8_t> frames;
    for (int f = 0; f < count; ++f) {
        uint8_t frame[kIlbcFrameBytes];
        for (uint8_t& b : frame)
            b = static_cast<uint8_t>(random());
        // Start position: bits 40..42.
        const int start = 1 + static_cast<int>(random() % 5);
        frame[5] = static_cast<uint8_t>((frame[5] & 0x1F) | (start << 5));
        frame[kIlbcFrameBytes - 1] &= 0xFE;
        frames.insert(frames.end(), frame, frame + kIlbcFrameBytes);
    }
    return frames;
}

class IlbcOracle : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        if (!IlbcTest::HaveProgram("ffmpeg"))
            GTEST_SKIP() << "ffmpeg is not installed: the iLBC oracle checks need its decoder";
    }
};

} // namespace

TEST_F(IlbcOracle, FfmpegDecodesOurFramesToSpeechCloseToTheInput)
{
    const std::vector<int16_t>& speech = TestSpeech();
    ASSERT_FALSE(speech.empty());
    const std::vector<uint8_t> frames = IlbcTest::EncodeAll(speech);
    const std::vector<int16_t> decoded = IlbcTest::FfmpegDecode(frames);
    ASSERT_GE(decoded.size(), speech.size() / kIlbcFrameSamples * kIlbcFrameSamples);

    const std::vector<int16_t> reference = IlbcTest::ThroughCodecHighPass(speech);
    const int delay = IlbcTest::BestDelay(reference, decoded, 0, 120);
    const double snr = IlbcTest::SegmentalSnr(reference, decoded, delay);
    EXPECT_GE(snr, 8.0) << "delay " << delay;
    EXPECT_LE(IlbcTest::LoudestFrameDb(decoded), IlbcTest::LoudestFrameDb(speech) + 3.0);
}

TEST_F(IlbcOracle, OurDecoderAgreesWithFfmpegOnTheSameFrames)
{
    struct Case {
        const char* name;
        std::vector<uint8_t> frames;
    };
    std::vector<Case> cases;
    cases.push_back({"our frames of speech", IlbcTest::EncodeAll(TestSpeech())});
    cases.push_back({"random valid frames", RandomFrames(60, 23)});
    cases.push_back({"other random valid frames", RandomFrames(60, 4711)});

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<int16_t> theirs = IlbcTest::FfmpegDecode(c.frames);
        const std::vector<int16_t> ours = DecodeAll(c.frames, false);
        ASSERT_EQ(theirs.size(), ours.size());
        EXPECT_GE(IlbcTest::SegmentalSnr(theirs, ours, 0), 25.0);
        // With our enhancer on (10 ms later), the smoothing keeps close to the plain decoding.
        const std::vector<int16_t> enhanced = DecodeAll(c.frames, true);
        EXPECT_GE(IlbcTest::SegmentalSnr(theirs, enhanced, 80), 10.0);
    }
}
