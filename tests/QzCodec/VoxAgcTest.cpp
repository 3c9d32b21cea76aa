#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "QzCodec/IQzCodecObjects.h"
#include "QzCodec/QzCodec.h"

namespace
{

// A block of 160 whose every tenth sample has the given magnitude (level = magnitude).
std::vector<int16_t> Block(int16_t magnitude)
{
    std::vector<int16_t> block(160, 0);
    for (size_t i = 0; i < block.size(); i += 10)
        block[i] = static_cast<int16_t>((i / 10) % 2 == 0 ? magnitude : -magnitude);
    return block;
}

struct VoxDeleter {
    void operator()(PvcVoxState* vox) const { pvcDeleteVOX(vox); }
};

TEST(Vox, LevelIsTenTimesTheSampledMagnitudesOverTheCount)
{
    struct Case {
        std::vector<int16_t> samples;
        int32_t level;
    } cases[] = {
        {Block(100), 100},
        {Block(-32768), 32768},
        {{5, 1000, 1000}, 16},              // only sample 0 counts: 10 x 5 / 3
        {std::vector<int16_t>(11, -7), 12}, // samples 0 and 10: 10 x 14 / 11
    };
    for (const Case& c : cases) {
        std::unique_ptr<PvcVoxState, VoxDeleter> vox(pvcNewVOX(0, 1000000));
        int32_t level = -1;
        pvcVOX(vox.get(), c.samples.data(), static_cast<int32_t>(c.samples.size()), &level);
        EXPECT_EQ(level, c.level);
    }
}

TEST(Vox, HangOverKeepsTheEndsOfWords)
{
    std::unique_ptr<PvcVoxState, VoxDeleter> vox(pvcNewVOX(4000, 75));
    const std::vector<int16_t> loud = Block(100);
    const std::vector<int16_t> quiet = Block(75); // not above the threshold
    EXPECT_EQ(pvcVOX(vox.get(), loud.data(), 160, nullptr), 1);
    for (int i = 0; i < 25; ++i)
        EXPECT_EQ(pvcVOX(vox.get(), quiet.data(), 160, nullptr), 1) << i;
    EXPECT_EQ(pvcVOX(vox.get(), quiet.data(), 160, nullptr), 0);
    // A loud block re-arms the whole hang-over.
    EXPECT_EQ(pvcVOX(vox.get(), loud.data(), 160, nullptr), 1);
    for (int i = 0; i < 25; ++i)
        EXPECT_EQ(pvcVOXSilence(vox.get(), 160), 1) << i;
    EXPECT_EQ(pvcVOXSilence(vox.get(), 160), 0);
}

TEST(Vox, ForcingTheHangOver)
{
    struct Case {
        int32_t flag;
        int32_t value;
        int voiceBlocks; // quiet blocks of 160 still voice afterwards
    } cases[] = {
        {1, 960, 6},
        {1, 0, 25}, // the full hang-over of 4000
        {0, 960, 0},
        {1, 1, 1},
    };
    const std::vector<int16_t> quiet = Block(0);
    for (const Case& c : cases) {
        std::unique_ptr<PvcVoxState, VoxDeleter> vox(pvcNewVOX(4000, 75));
        const std::vector<int16_t> loud = Block(100);
        pvcVOX(vox.get(), loud.data(), 160, nullptr);
        QzpvcVOX_ForceLastWasVoice(vox.get(), c.flag, c.value);
        for (int i = 0; i < c.voiceBlocks; ++i)
            EXPECT_EQ(pvcVOX(vox.get(), quiet.data(), 160, nullptr), 1)
                << c.flag << "/" << c.value << " " << i;
        EXPECT_EQ(pvcVOX(vox.get(), quiet.data(), 160, nullptr), 0) << c.flag << "/" << c.value;
    }
}

TEST(Vox, ObjectDetectsThroughTheState)
{
    IQzVox* vox = QzCreateVox(320, 75);
    ASSERT_NE(vox, nullptr);
    const std::vector<int16_t> loud = Block(100);
    const std::vector<int16_t> quiet = Block(0);
    int32_t level = 0;
    EXPECT_TRUE(vox->Detect(loud.data(), 160, &level));
    EXPECT_EQ(level, 100);
    EXPECT_TRUE(vox->Detect(quiet.data(), 160, nullptr));
    EXPECT_TRUE(vox->Silence(160));
    EXPECT_FALSE(vox->Silence(160));
    vox->ForceLastWasVoice(1, 160);
    EXPECT_TRUE(vox->Detect(quiet.data(), 160, nullptr));
    EXPECT_FALSE(vox->Detect(quiet.data(), 160, nullptr));
    EXPECT_EQ(vox->Release(), 0);
}

struct AgcDeleter {
    void operator()(PvcAgcState* agc) const { pvcDeleteAGC(agc); }
};

// Expected outputs are the 32-bit float arithmetic of the gain rule, worked out once.
TEST(Agc, LoudSampleSetsTheGainAtOnceFromTheTarget)
{
    struct Case {
        float level;
        std::vector<int16_t> in;
        std::vector<int16_t> out;
    } cases[] = {
        // Target 16383.5 (level below 0.5 counts as 0.5): gain 16383.5 / 20000 x 0.95.
        {0.2f, {20000, -7000}, {15564, -5447}},
        // Level above 1.0: target 32767; -32768 exceeds it.
        {2.0f, {-32768, 1000}, {-31128, 949}},
        // At the target (not above it) nothing changes.
        {2.0f, {32767, -32767, 5}, {32767, -32767, 5}},
    };
    for (const Case& c : cases) {
        std::unique_ptr<PvcAgcState, AgcDeleter> agc(pvcNewAGC(c.level));
        std::vector<int16_t> samples = c.in;
        pvcAGC(agc.get(), samples.data(), static_cast<int32_t>(samples.size()));
        EXPECT_EQ(samples, c.out) << c.level;
    }
}

TEST(Agc, QuietWindowsDecayARaisedGainAfterTwenty)
{
    struct Case {
        int quietWindows;
        int16_t probe; // 100 x gain
    } cases[] = {{19, 250}, {20, 238}, {21, 226}, {22, 214}};
    for (const Case& c : cases) {
        std::unique_ptr<PvcAgcState, AgcDeleter> agc(pvcNewAGC(1.0f));
        // One window with a peak of 1000 raises the gain by 0.05 of the way to
        // 32767 / 1000 x 0.95.
        std::vector<int16_t> window(800, 0);
        window[799] = 1000;
        pvcAGC(agc.get(), window.data(), 800);
        EXPECT_EQ(window[799], 2506);
        std::vector<int16_t> zeros(800 * c.quietWindows, 0);
        pvcAGC(agc.get(), zeros.data(), static_cast<int32_t>(zeros.size()));
        for (int16_t z : zeros)
            ASSERT_EQ(z, 0);
        int16_t probe = 100;
        pvcAGC(agc.get(), &probe, 1);
        EXPECT_EQ(probe, c.probe) << c.quietWindows;
    }
}

TEST(Agc, LongQuietMakesTheNextLoudWindowAdaptFaster)
{
    struct Case {
        int quietWindows;
        int16_t out;
    } cases[] = {{40, 2506}, {41, 8532}};
    for (const Case& c : cases) {
        std::unique_ptr<PvcAgcState, AgcDeleter> agc(pvcNewAGC(1.0f));
        std::vector<int16_t> samples(800 * (c.quietWindows + 1), 0);
        samples.back() = 1000;
        pvcAGC(agc.get(), samples.data(), static_cast<int32_t>(samples.size()));
        EXPECT_EQ(samples.back(), c.out) << c.quietWindows;
    }
}

TEST(Agc, ObjectProcessesInPlace)
{
    IQzAgc* agc = QzCreateAgc(0.2f);
    ASSERT_NE(agc, nullptr);
    int16_t samples[2] = {20000, -7000};
    EXPECT_TRUE(agc->Process(samples, 2));
    EXPECT_EQ(samples[0], 15564);
    EXPECT_EQ(samples[1], -5447);
    void* face = nullptr;
    EXPECT_EQ(agc->QueryInterface(IQzAgc::QzIID, &face), S_OK);
    EXPECT_EQ(face, agc);
    EXPECT_EQ(agc->Release(), 0);
}

} // namespace
