// The program's own sounds and the audio tests: the speaker test plays the spoken phrase
// (resource 393), a media-key mode plays its chime (395 or 396) during the call, and the
// calibration measures the microphone. Also the weighted walk of the announcement choice.
#include <algorithm>

#include "app/CZelSettingsStore.h"
#include "media/ZelAudioClipChoice.h"
#include "tests/media/audio/AudioManagerFixture.h"

namespace
{

// The samples of a sound resource after its 44-byte header.
std::vector<int16_t> SoundSamples(uint32_t id)
{
    uint32_t length = 0;
    char* data = LoadIniResource(id, &length);
    std::vector<int16_t> samples;
    for (uint32_t at = 44; data != nullptr && at + 1 < length; at += 2)
        samples.push_back(
            static_cast<int16_t>(static_cast<uint8_t>(data[at]) | (static_cast<uint8_t>(data[at + 1]) << 8)));
    QzFree(data);
    return samples;
}

bool Contains(const std::vector<int16_t>& out, const std::vector<int16_t>& part)
{
    return !part.empty() && std::search(out.begin(), out.end(), part.begin(), part.end()) != out.end();
}

using SoundTest = AudioManagerTest;

TEST_F(SoundTest, TheSoundsAreWavFilesOf8000HzSixteenBitMono)
{
    for (uint32_t id : {393u, 395u, 396u}) {
        SCOPED_TRACE(id);
        uint32_t length = 0;
        char* data = LoadIniResource(id, &length);
        ASSERT_NE(data, nullptr);
        ASSERT_GT(length, 44u + 320u * 4);
        std::string head(data, 44);
        EXPECT_EQ(head.substr(0, 4), "RIFF");
        EXPECT_EQ(head.substr(8, 8), "WAVEfmt ");
        EXPECT_EQ(head.substr(36, 4), "data");
        auto u16 = [&](int at) {
            return static_cast<uint8_t>(data[at]) | (static_cast<uint8_t>(data[at + 1]) << 8);
        };
        EXPECT_EQ(u16(20), 1);    // PCM
        EXPECT_EQ(u16(22), 1);    // mono
        EXPECT_EQ(u16(24), 8000); // rate (low word)
        EXPECT_EQ(u16(34), 16);   // bits
        QzFree(data);
    }
}

TEST_F(SoundTest, TheSpeakerTestPlaysThePhraseOverAndOver)
{
    std::vector<int16_t> phrase = SoundSamples(393);
    ASSERT_GT(phrase.size(), 8000u);
    StartManager();
    am->RequestAudioTest(ZEL_AUDIO_TEST_SPEAKER);
    Tick(2 * static_cast<int>(phrase.size() / 160) + 100);
    am->RequestAudioTest(ZEL_AUDIO_TEST_STOP);
    EXPECT_FALSE(am->IsVoiceOpen());
    std::vector<int16_t> out = Speaker();
    // From its second frame to its last whole one, twice.
    std::vector<int16_t> heard(phrase.begin() + 160,
                               phrase.begin() + static_cast<long>(phrase.size() / 160 * 160));
    auto first = std::search(out.begin(), out.end(), heard.begin(), heard.end());
    ASSERT_NE(first, out.end());
    EXPECT_NE(std::search(first + 1, out.end(), heard.begin(), heard.end()), out.end());
}

TEST_F(SoundTest, AMediaKeyModePlaysItsChimeDuringTheCall)
{
    struct Case {
        uint32_t mode;
        uint32_t id;
    } cases[] = {{1, 395}, {2, 396}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        StartManager();
        CallOn(1, LineConnected);
        am->NotifyOrskAudioMode(1, c.mode);
        Tick(100);
        am->Stop(1);
        std::vector<int16_t> chime = SoundSamples(c.id);
        EXPECT_TRUE(Contains(Speaker(), std::vector<int16_t>(chime.begin() + 160, chime.begin() + 480)));
        StopManager();
        std::remove(speakerWav.c_str());
    }
}

TEST_F(SoundTest, CalibrationMeasuresTheMicrophoneAfterSkippingSixtyFrames)
{
    // 60 quiet frames are skipped; the level measured after them is 10 x 16 x 900 / 160.
    std::vector<int16_t> mic(160 * 60, 5000);
    mic.insert(mic.end(), 160 * 400, 900);
    WriteWav(microphoneWav, mic);
    StartManager();
    am->RequestAudioTest(ZEL_AUDIO_TEST_CALIBRATE);
    Tick(400);
    EXPECT_EQ(ui->calibrated, std::vector<uint32_t>{900});
    am->RequestAudioTest(ZEL_AUDIO_TEST_STOP);
}

// With r below the sum of (weight + 1), the first clip covers weight + 2 values, the last
// weight values and the others weight + 1.
TEST(ClipChoice, TheWalkCoversEachClipByItsWeight)
{
    struct Case {
        std::vector<uint32_t> weights;
        std::vector<int> chosen; // for r = 0, 1, 2, ...
    } cases[] = {
        {{0}, {0}},
        {{5}, {0, 0, 0, 0, 0, 0}},
        {{0, 0}, {0, 0}},
        {{3, 3}, {0, 0, 0, 0, 0, 1, 1, 1}},
        {{1, 1, 1}, {0, 0, 0, 1, 1, 2}},
        {{0, 2, 0}, {0, 0, 1, 1, 1}},
    };
    for (const Case& c : cases) {
        std::vector<int> got;
        for (uint64_t r = 0; r < c.chosen.size(); ++r)
            got.push_back(ZelClipWalk(c.weights, r));
        EXPECT_EQ(got, c.chosen) << testing::PrintToString(c.weights);
    }
}

} // namespace
