// The playback path: decoded frames of the current line reach the speaker in order, the
// fill keeps the device from running dry with comfort noise and adapts its panic level,
// the speaker volume saturates, a conference hears every member and sends each the
// others, and levels reach the phone face.
#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>

#include "media/ZelPlayoutCut.h"
#include "tests/media/audio/AudioManagerFixture.h"

namespace
{

// sox's own measurement of a WAV file: one value of `sox FILE -n stat`.
double SoxStat(const std::string& path, const std::string& name)
{
    std::string command = "sox '" + path + "' -n stat 2>&1";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    if (!pipe)
        return -1;
    char line[256];
    while (std::fgets(line, sizeof line, pipe.get()) != nullptr) {
        std::string text = line;
        if (text.rfind(name, 0) == 0)
            return std::stod(text.substr(text.find(':') + 1));
    }
    return -1;
}

// Where a frame of `value` samples first starts in the speaker output; -1 when never.
long FindFrame(const std::vector<int16_t>& out, int16_t value)
{
    for (size_t i = 0; i + 160 <= out.size(); ++i) {
        bool all = true;
        for (size_t k = 0; k < 160 && all; ++k)
            all = out[i + k] == value;
        if (all)
            return static_cast<long>(i);
    }
    return -1;
}

using PlaybackTest = AudioManagerTest;

TEST_F(PlaybackTest, DecodedFramesOfTheCurrentLinePlayInOrder)
{
    SetInt("settings:UseConcealment", 0);
    StartManager();
    CallOn(1, LineConnected);
    for (int k = 0; k < 50; ++k) {
        PlayFrame(1, Constant(static_cast<int16_t>(3000 + k)));
        Tick(1);
    }
    Tick(50);
    std::vector<int16_t> out = Speaker();
    long start = FindFrame(out, 3000);
    ASSERT_GE(start, 0);
    for (int k = 0; k < 50; ++k) {
        size_t at = static_cast<size_t>(start) + 160u * static_cast<size_t>(k);
        ASSERT_LT(at + 159, out.size());
        EXPECT_EQ(out[at], 3000 + k) << "frame " << k;
        EXPECT_EQ(out[at + 159], 3000 + k) << "frame " << k;
    }
}

TEST_F(PlaybackTest, FramesOfOtherLinesAreDroppedAndFreed)
{
    StartManager();
    CallOn(1, LineConnected);
    am->Start(2);
    am->SetState(2, LineConnected);
    for (int k = 0; k < 30; ++k)
        PlayFrame(2, Constant(5000));
    EXPECT_EQ(am->GetQueuedSamples(2), 0u);
    am->Focus(0xFFFFFFFFu);
    PlayFrame(1, Constant(5000));
    EXPECT_EQ(am->GetQueuedSamples(1), 0u);
    Tick(40);
    EXPECT_EQ(FindFrame(Speaker(), 5000), -1);
}

TEST_F(PlaybackTest, AQueueOf4000SamplesIsDroppedWhole)
{
    StartManager();
    am->Start(1);
    am->Focus(1);
    am->SetState(1, LineConnected);
    // Without devices nothing drains the queue: the 25th frame (4000 samples) empties it.
    ASSERT_TRUE(am->IsVoiceOpen());
    am->Stop(1);
    SetInt("settings:DelayStopAudioInMilliseconds", 0);
    Set("audio_devices:Input", "wav:/nonexistent/microphone.wav");
    am->Start(1);
    am->Focus(1);
    ASSERT_FALSE(am->IsVoiceOpen());
    for (int k = 0; k < 24; ++k)
        PlayFrame(1, Constant(5000));
    EXPECT_EQ(am->GetQueuedSamples(1), 24u * 160u);
    PlayFrame(1, Constant(5000));
    EXPECT_EQ(am->GetQueuedSamples(1), 0u);
}

TEST_F(PlaybackTest, SpeakerVolumeSaturatesAtTheLimits)
{
    SetInt("settings:UseConcealment", 0);
    StartManager();
    am->RequestSpeakerVolumeLevel(250);
    CallOn(1, LineConnected);
    for (int k = 0; k < 20; ++k) {
        PlayFrame(1, Constant(static_cast<int16_t>(k % 2 == 0 ? 20000 : -20000)));
        Tick(1);
    }
    Tick(40);
    am->Stop(1);
    ASSERT_FALSE(am->IsVoiceOpen());
    std::vector<int16_t> out = Speaker();
    EXPECT_GE(FindFrame(out, 32767), 0);
    EXPECT_GE(FindFrame(out, -32768), 0);
    // A wrapped sample would show up as a level far below full scale.
    EXPECT_GT(SoxStat(speakerWav, "Maximum amplitude"), 0.9999);
    EXPECT_LT(SoxStat(speakerWav, "Minimum amplitude"), -0.9999);
}

// The device plays at the pace of the clock and the fill keeps it from running dry: the
// file holds as much audio as time passed, never less than the fill asked for.
TEST_F(PlaybackTest, TheSpeakerPlaysWithoutGapsAtTheClockPace)
{
    StartManager();
    CallOn(1, LineConnected);
    Tick(250); // 5 s, no audio from the line: comfort noise
    am->Stop(1);
    ASSERT_FALSE(am->IsVoiceOpen());
    double seconds = SoxStat(speakerWav, "Length (seconds)");
    EXPECT_NEAR(seconds, 5.0, 0.05);
    // Comfort noise is quiet: within +-4.
    EXPECT_LE(SoxStat(speakerWav, "Maximum amplitude"), 4.0 / 32768 + 1e-6);
}

// The line's audio arrives one frame a tick, then the manager's thread (or the network)
// stalls: no tick and no frame for a while, after which the tick comes first and the late
// frames right behind it. The device has gone on playing meanwhile. The fill starts low, so
// the first stall may be filled with made-up audio; the fill then grows to carry the line
// over such a stall, and the same stall again plays nothing made up as long as the fill's
// bound (the ideal fill setting) allows; a longer one is filled only for the part beyond
// that margin. No frame of the line is ever lost to this.
TEST_F(PlaybackTest, AStallSeenOnceIsCarriedOverNextTimeWithinTheFillBound)
{
    struct Case {
        uint32_t stallMs;
        uint32_t madeUpMs; // the most made-up audio allowed between the line's frames at the second stall
    } cases[] = {{60, 0}, {100, 0}, {140, 0}, {300, 160}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "stall of " << c.stallMs << " ms");
        SetInt("settings:UseConcealment", 0);
        SetInt("settings:PlayIdealBufferSamplesFill", 400);
        SetInt("settings:PlayPanicFillWhenBufferSamplesBelow", 250);
        StartManager();
        CallOn(1, LineConnected);
        Tick(20); // the call is up before the peer's first frame: comfort noise
        int16_t value = 1000;
        auto talk = [&](int frames) {
            for (int k = 0; k < frames; ++k) {
                PlayFrame(1, Constant(value++));
                Tick(1);
            }
        };
        auto stall = [&] {
            QzPlatformClockAdvance(c.stallMs);
            QzGetTimer()->Check();
            Pump();
            for (uint32_t k = 0; k < c.stallMs / 20; ++k)
                PlayFrame(1, Constant(value++));
        };
        talk(50);
        stall();
        talk(50);
        const int16_t secondStall = value;
        stall();
        talk(50);
        Tick(40);
        EXPECT_LE(am->GetVoiceFillMs(), 400u);
        am->Stop(1);
        StopManager();

        // The line's frames in the order heard, with the made-up audio between them. A frame
        // may have been shortened by a time-scale step that took the stall's time back: each
        // is a run of its value, at least what such a step leaves of a frame.
        std::vector<int16_t> out = Speaker();
        long at = FindFrame(out, 1000);
        ASSERT_GE(at, 0);
        int16_t expected = 1000;
        uint32_t madeUp = 0, longest = 0;
        for (size_t i = static_cast<size_t>(at); i < out.size() && expected < value;) {
            size_t end = i;
            while (end < out.size() && out[end] == out[i])
                ++end;
            if (out[i] == expected && end - i >= 160 - ZelPlayoutCut::kMostLag) {
                ++expected;
                madeUp = 0;
            } else {
                madeUp += static_cast<uint32_t>(end - i);
                if (expected >= secondStall)
                    longest = std::max(longest, madeUp / 8);
            }
            i = end;
        }
        EXPECT_EQ(expected, value) << "a frame of the line was lost";
        EXPECT_LE(longest, c.madeUpMs);
        std::remove(speakerWav.c_str());
    }
}

// Every millisecond the speaker holds ahead is delay. The line is heard a little behind
// its arrival at first; stalls make the fill grow, never beyond the ideal fill setting;
// after a quiet spell it falls back, and the delay with it.
TEST_F(PlaybackTest, TheFillStartsLowGrowsWithGapsAndFallsBackWithinTheSetting)
{
    SetInt("settings:UseConcealment", 0);
    SetInt("settings:PlayIdealBufferSamplesFill", 400);
    SetInt("settings:PlayPanicFillWhenBufferSamplesBelow", 250);
    SetInt("settings:PlayPanicShortenWhenAudioOkayFor", 15000);
    StartManager();
    const uint64_t openedAt = QzGetTickCount64();
    CallOn(1, LineConnected);
    Tick(20);
    std::map<int16_t, uint64_t> playedAt;
    int16_t value = 1000;
    auto talk = [&](int frames) {
        for (int k = 0; k < frames; ++k) {
            playedAt[value] = QzGetTickCount64();
            PlayFrame(1, Constant(value++));
            Tick(1);
        }
    };
    auto stall = [&](uint32_t ms) {
        QzPlatformClockAdvance(ms);
        QzGetTimer()->Check();
        Pump();
        for (uint32_t k = 0; k < ms / 20; ++k) {
            playedAt[value] = QzGetTickCount64();
            PlayFrame(1, Constant(value++));
        }
    };
    talk(50);
    EXPECT_EQ(am->GetVoiceFillMs(), 80u);
    const int16_t early = static_cast<int16_t>(value - 1);
    stall(100);
    talk(20);
    const uint32_t grown = am->GetVoiceFillMs();
    EXPECT_GT(grown, 80u);
    for (int i = 0; i < 5; ++i) {
        stall(600);
        talk(20);
        EXPECT_LE(am->GetVoiceFillMs(), 400u);
    }
    talk(3000); // a minute without a gap
    EXPECT_EQ(am->GetVoiceFillMs(), 80u);
    const int16_t late = static_cast<int16_t>(value - 1);
    Tick(40);
    am->Stop(1);
    StopManager();

    // Where a frame was heard, from its place in the speaker's file (the device plays at
    // the clock's pace from its opening), against when it was played.
    std::vector<int16_t> out = Speaker();
    auto delay = [&](int16_t v) {
        long at = FindFrame(out, v);
        EXPECT_GE(at, 0) << "frame " << v;
        return static_cast<int64_t>(openedAt + static_cast<uint64_t>(at) / 8) -
               static_cast<int64_t>(playedAt[v]);
    };
    EXPECT_LE(delay(early), 100);
    EXPECT_LE(delay(late), 100);
}

TEST_F(PlaybackTest, PanicLevelRisesWhileStarvedAndFallsAfterGoodOutput)
{
    SetInt("settings:PlayPanicFillWhenBufferSamplesBelow", 180);
    SetInt("settings:PlayIdealBufferSamplesFill", 210);
    SetInt("settings:PlayIncreasePanicWhenSamplesBelow", 30);
    SetInt("settings:PlayPanicShortenWhenAudioOkayFor", 20000);
    StartManager();
    CallOn(1, LineConnected);
    EXPECT_EQ(am->GetVoicePanicLevel(), 180u);
    // 20 s of output with the queue well above 240 samples: one step down.
    Tick(999);
    EXPECT_EQ(am->GetVoicePanicLevel(), 180u);
    Tick(3);
    EXPECT_EQ(am->GetVoicePanicLevel(), 170u);
    // Whatever is queued, a threshold above the ideal fill counts as starved: +10 a poll.
    SetInt("settings:PlayIncreasePanicWhenSamplesBelow", 1000);
    am->NotifyReloadSettings();
    uint32_t before = am->GetVoicePanicLevel();
    Tick(5);
    EXPECT_EQ(am->GetVoicePanicLevel(), before + 50);
    // The adapted level is kept for the next run: stored once the call's audio ends, and
    // at exit when a call is still up then.
    uint32_t kept = am->GetVoicePanicLevel();
    am->Stop(1);
    Pump();
    ASSERT_FALSE(am->IsVoiceOpen());
    EXPECT_EQ(GetSettingInt("settings:PlayPanicFillWhenBufferSamplesBelow", 0), kept);
    CallOn(1, LineConnected);
    Tick(2);
    kept = am->GetVoicePanicLevel();
    ASSERT_NE(GetSettingInt("settings:PlayPanicFillWhenBufferSamplesBelow", 0), kept);
    StopManager();
    EXPECT_EQ(GetSettingInt("settings:PlayPanicFillWhenBufferSamplesBelow", 0), kept);
}

TEST_F(PlaybackTest, ConferenceMembersHearTheSumAndEachSendsTheOthers)
{
    struct Case {
        const char* name;
        std::vector<int16_t> values; // per member; 0 = no audio from that member
        int16_t speaker;
        std::vector<int16_t> sent; // what each member is sent
    } cases[] = {
        {"three talking", {1000, 2000, 4000}, 7000, {6000, 5000, 3000}},
        {"one silent", {1000, 2000, 0}, 3000, {2000, 1000, 3000}},
        {"loud", {20000, 20000, 1000}, 32767, {21000, 21000, 32767}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetInt("settings:UseConcealment", 0);
        SetInt("settings:ThresholdSilenceUntilStopTransmitting", 0);
        StartManager();
        am->RequestEnableConferencing(1);
        for (uint32_t line = 1; line <= 3; ++line) {
            am->Start(line);
            am->SetState(line, LineConnected);
            am->RequestEnableConferencingForLine(line, 1);
        }
        Tick(5);
        codec->encoded.clear();
        for (int k = 0; k < 40; ++k) {
            for (uint32_t line = 1; line <= 3; ++line)
                if (c.values[line - 1] != 0)
                    PlayFrame(line, Constant(c.values[line - 1]));
            Tick(1);
        }
        EXPECT_GE(FindFrame(Speaker(), c.speaker), 0);
        for (uint32_t line = 1; line <= 3; ++line) {
            SCOPED_TRACE(testing::Message() << "line " << line);
            std::vector<EncodedFrame> sent = codec->ForLine(line);
            ASSERT_FALSE(sent.empty());
            EXPECT_EQ(sent.back().samples, Constant(c.sent[line - 1]));
        }
        StopManager();
        std::remove(speakerWav.c_str());
    }
}

TEST_F(PlaybackTest, LevelsReachThePhoneFaceAndDecayAfterTenSeconds)
{
    SetInt("settings:UpdateAudioMetersInMilliseconds", 300);
    StartManager();
    CallOn(1, LineConnected);
    for (int k = 0; k < 20; ++k) {
        PlayFrame(1, Constant(1200));
        Tick(1);
    }
    ASSERT_FALSE(ui->levels.empty());
    EXPECT_EQ(ui->levels.back().first, 1200u); // 10 x 16 x 1200 / 160
    Tick(550);
    ASSERT_FALSE(ui->levels.empty());
    EXPECT_EQ(ui->levels.back().first, 0u);
}

} // namespace
