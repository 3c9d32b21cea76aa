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

// 60 frames are skipped, whatever they hold; the 250 after them are measured. A room's
// quiet gives its own level; a steady sound as loud as a voice (a tone, a voice that does
// not pause) gives no more than the ceiling, which a voice still passes.
TEST_F(SoundTest, CalibrationMeasuresAfterSkippingSixtyFramesAndStaysBelowAVoice)
{
    struct Case {
        const char* name;
        int16_t measured;
        uint32_t reported;
    } cases[] = {
        {"a quiet room", 300, 300},
        {"just below the ceiling", 499, 499},
        {"a steady voice-loud sound", 6553, CZelAudioManager::kCalibrationCeiling},
        {"a full-scale tone", 32767, CZelAudioManager::kCalibrationCeiling},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<int16_t> mic(160 * 60, 5000);
        mic.insert(mic.end(), 160 * 400, c.measured);
        WriteWav(microphoneWav, mic);
        StartManager();
        am->RequestAudioTest(ZEL_AUDIO_TEST_CALIBRATE);
        Tick(400);
        EXPECT_EQ(ui->calibrated, std::vector<uint32_t>{c.reported});
        am->RequestAudioTest(ZEL_AUDIO_TEST_STOP);
        StopManager();
    }
}

// A calibration against a loud steady input, its level then applied as the face applies
// it (at once, and stored for every later reload): a call's voice, softer than that input
// but well above a room's quiet, is still sent, frame after frame.
TEST_F(SoundTest, ACallAfterALoudCalibrationStillCarriesVoice)
{
    constexpr int kCallFrames = 100;
    WriteWav(microphoneWav, std::vector<int16_t>(160 * 400, 6553));
    StartManager();
    am->RequestAudioTest(ZEL_AUDIO_TEST_CALIBRATE);
    Tick(320);
    ASSERT_EQ(ui->calibrated.size(), 1u);
    const uint32_t level = ui->calibrated.front();
    EXPECT_LT(level, 1500u) << "the level mutes the voice";
    am->RequestSilenceDetectionLevel(level);
    SetInt("settings:SilenceDetectionLevel", level);
    am->RequestAudioTest(ZEL_AUDIO_TEST_STOP);
    am->NotifyReloadSettings();
    ASSERT_FALSE(am->IsVoiceOpen());

    // The person speaks in the call.
    WriteWav(microphoneWav, std::vector<int16_t>(160 * 400, 1500));
    CallOn(1, LineConnected);
    Tick(kCallFrames);
    const std::vector<EncodedFrame> sent = codec->ForLine(1);
    // The tick may take a frame more or less than it ran.
    EXPECT_GE(sent.size(), static_cast<size_t>(kCallFrames - 2));
    for (size_t k = 0; k < sent.size(); ++k)
        EXPECT_EQ(sent[k].samples.front(), 1500) << "frame " << k;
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
