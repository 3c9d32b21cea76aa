// The voice devices: opened at the first line, closed when nothing needs them, retried
// every 4 s after a failure that is reported with its status (never as working), run at
// other rates through the resampler, and the silent null device when there is no card.
#include <cmath>
#include <functional>
#include <memory>

#include "QzUtils/CQzTimer.h"
#include "media/ZelAudioResampler.h"
#include "tests/media/audio/AudioManagerFixture.h"

namespace
{

std::vector<int16_t> Sine(double hz, int rate, double seconds, double amplitude)
{
    std::vector<int16_t> s(static_cast<size_t>(rate * seconds));
    for (size_t i = 0; i < s.size(); ++i)
        s[i] = static_cast<int16_t>(
            std::lround(amplitude * std::sin(2 * M_PI * hz * static_cast<double>(i) / rate)));
    return s;
}

int ZeroCrossings(const std::vector<int16_t>& s)
{
    int n = 0;
    for (size_t i = 1; i < s.size(); ++i)
        n += (s[i - 1] < 0) != (s[i] < 0) ? 1 : 0;
    return n;
}

using DeviceTest = AudioManagerTest;

TEST_F(DeviceTest, TheDevicesOpenWithTheFirstLineAndCloseAfterTheLast)
{
    SetInt("settings:DelayStopAudioInMilliseconds", 0);
    StartManager();
    EXPECT_FALSE(am->IsVoiceOpen());
    am->Start(1);
    am->Start(2);
    EXPECT_TRUE(am->IsVoiceOpen());
    am->Stop(1);
    EXPECT_TRUE(am->IsVoiceOpen());
    am->Stop(2);
    EXPECT_FALSE(am->IsVoiceOpen());
    Pump();
    EXPECT_EQ(sip->audioStates, std::vector<uint32_t>{0});
}

// The manager's timers have work only while audio is wanted: with no line and no test
// it holds none, so nothing wakes it however long it waits.
TEST_F(DeviceTest, NoTimerIsLeftWhileNoLineOrTestWantsAudio)
{
    SetInt("settings:DelayStopAudioInMilliseconds", 0);
    // The 20 ms tick is a timer of the manager's own queue (here the test's thread),
    // the 1000 ms timer one of the timer service; while the tick runs it does the 1000 ms
    // timer's work, so that timer waits.
    auto queueTimer = [] { return QzMsgQueueTimeoutMs() != -1; };
    StartManager();
    EXPECT_EQ(QzGetTimer()->GetTimerCount(), 0u);
    EXPECT_FALSE(queueTimer());
    am->Start(1);
    Tick();
    EXPECT_EQ(QzGetTimer()->GetTimerCount(), 0u);
    EXPECT_TRUE(queueTimer());
    am->Stop(1);
    Tick();
    EXPECT_EQ(QzGetTimer()->GetTimerCount(), 0u);
    EXPECT_FALSE(queueTimer());
    am->RequestAudioTest(ZEL_AUDIO_TEST_CHECK_DEVICES);
    Tick();
    EXPECT_TRUE(queueTimer() || QzGetTimer()->GetTimerCount() != 0u);
    am->RequestAudioTest(ZEL_AUDIO_TEST_STOP);
    Tick();
    EXPECT_EQ(QzGetTimer()->GetTimerCount(), 0u);
    EXPECT_FALSE(queueTimer());
    // A call whose devices never opened ticks to try them again, and no longer once it ended.
    Set("audio_devices:Input", "wav:/nonexistent/microphone.wav");
    am->Start(1);
    Tick();
    EXPECT_FALSE(am->IsVoiceOpen());
    EXPECT_TRUE(queueTimer());
    am->Stop(1);
    Tick();
    EXPECT_EQ(QzGetTimer()->GetTimerCount(), 0u);
    EXPECT_FALSE(queueTimer());
}

// Closed devices measure nothing: the meters the face shows fall to zero as the devices
// close, after a call or after a test, rather than staying lit at the last level heard.
TEST_F(DeviceTest, TheMetersFallToZeroWhenTheDevicesClose)
{
    struct Case {
        const char* name;
        std::function<void(CZelAudioManager*)> open, close;
    } cases[] = {
        {"a call", [](CZelAudioManager* m) { m->Start(1), m->Focus(1), m->SetState(1, LineConnected); },
         [](CZelAudioManager* m) { m->Stop(1); }},
        {"the device check", [](CZelAudioManager* m) { m->RequestAudioTest(ZEL_AUDIO_TEST_CHECK_DEVICES); },
         [](CZelAudioManager* m) { m->RequestAudioTest(ZEL_AUDIO_TEST_STOP); }},
    };
    SetInt("settings:DelayStopAudioInMilliseconds", 0);
    WriteWav(microphoneWav, std::vector<int16_t>(160 * 400, 5000));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StartManager();
        c.open(am);
        Tick(50);
        ASSERT_FALSE(ui->levels.empty());
        EXPECT_EQ(ui->levels.back().second, 5000u);
        c.close(am);
        EXPECT_FALSE(am->IsVoiceOpen());
        Pump();
        EXPECT_EQ(ui->levels.back(), std::make_pair(0u, 0u));
        StopManager();
    }
}

TEST_F(DeviceTest, AStopDelayKeepsTheDevicesOpenThatLong)
{
    SetInt("settings:DelayStopAudioInMilliseconds", 1000);
    StartManager();
    am->Start(1);
    am->Stop(1);
    Tick(49);
    EXPECT_TRUE(am->IsVoiceOpen());
    Tick(2);
    EXPECT_FALSE(am->IsVoiceOpen());
}

TEST_F(DeviceTest, AFailedOpenReportsItsStatusAndIsRetried)
{
    struct Case {
        const char* name;
        std::string inputs;
        uint32_t speakerId;
        uint32_t status;
    } cases[] = {
        {"missing microphone file", "wav:/nonexistent/microphone.wav", 0xFFFFFFFFu, 3},
        {"microphone at another rate", "wav:" + m_dir + "/16k.wav", 0xFFFFFFFFu, 5},
        {"speaker id beyond the table", "", 7, 2},
    };
    WriteWav(m_dir + "/16k.wav", std::vector<int16_t>(16000, 0), 16000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetInt("settings:ForceMicrophoneKHzRate", 8000);
        SetInt("settings:SpeakerAudioDeviceID", c.speakerId);
        if (!c.inputs.empty())
            Set("audio_devices:Input", c.inputs.c_str());
        StartManager();
        am->Start(1);
        am->Focus(1);
        am->SetState(1, LineConnected);
        Pump();
        EXPECT_FALSE(am->IsVoiceOpen());
        EXPECT_EQ(am->GetDeviceStatus(), c.status);
        EXPECT_EQ(sip->audioStates, std::vector<uint32_t>{c.status});
        // The tick goes on and tries again every 4 s, with the same result, which the face
        // already shows: it is not said again.
        Tick(401);
        EXPECT_FALSE(am->IsVoiceOpen());
        EXPECT_EQ(sip->audioStates, std::vector<uint32_t>{c.status});
        // Mended, the next attempt opens them.
        SetInt("settings:SpeakerAudioDeviceID", 0xFFFFFFFFu);
        Set("audio_devices:Input", ("wav:" + microphoneWav).c_str());
        Tick(201);
        EXPECT_TRUE(am->IsVoiceOpen());
        EXPECT_EQ(sip->audioStates.back(), 0u);
        StopManager();
    }
}

// A call whose sound devices cannot be opened, or stop working in it (a card unplugged:
// here a WAV device's file removed or replaced), still sends at the microphone's pace, so
// that the peer keeps the call: silence, as a silent microphone's frames go with transmit
// silence on. The failure is told once, on the face and on standard error, while the
// devices are tried again every 4 s; once they open they serve the call again.
TEST_F(DeviceTest, ACallWhoseDevicesFailKeepsSendingAndSaysSoOnce)
{
    struct Case {
        const char* name;
        bool failsAtStart;
        std::function<void()> fail;
        std::function<void()> mend;
    };
    const std::string missing = m_dir + "/missing.wav";
    const std::string stash = m_dir + "/stash.wav";
    auto moveMicrophone = [&] { std::rename(microphoneWav.c_str(), stash.c_str()); };
    auto bringMicrophoneBack = [&] { std::rename(stash.c_str(), microphoneWav.c_str()); };
    const Case cases[] = {
        {"the microphone's file missing at the call's start", true,
         [&] { Set("audio_devices:Input", ("wav:" + missing).c_str()); },
         [&] { Set("audio_devices:Input", ("wav:" + microphoneWav).c_str()); }},
        {"the microphone's file removed in the call", false, moveMicrophone, bringMicrophoneBack},
        {"the speaker's file removed in the call", false,
         [&] { std::rename(speakerWav.c_str(), stash.c_str()); }, nullptr},
        {"another file put in the microphone's place", false,
         [&] {
             WriteWav(stash, std::vector<int16_t>(8000 * 30, 0));
             std::rename(stash.c_str(), microphoneWav.c_str());
         },
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteWav(microphoneWav, std::vector<int16_t>(8000 * 30, 0));
        if (c.failsAtStart)
            c.fail();
        StartManager();
        testing::internal::CaptureStderr();
        CallOn(1, LineConnected);
        Tick(10);
        if (!c.failsAtStart) {
            ASSERT_TRUE(am->IsVoiceOpen());
            c.fail();
            Tick();
        }
        EXPECT_FALSE(am->IsVoiceOpen());
        EXPECT_EQ(am->GetDeviceStatus(), static_cast<uint32_t>(ZEL_AUDIO_NO_DRIVER));
        // A frame every 20 ms, each silence, until the next attempt to open them.
        codec->encoded.clear();
        Tick(150);
        EXPECT_FALSE(am->IsVoiceOpen());
        ASSERT_EQ(codec->ForLine(1).size(), 150u);
        for (const EncodedFrame& f : codec->encoded)
            EXPECT_EQ(f.samples, AudioFrame{});
        auto failures = [&] {
            std::vector<uint32_t> out;
            for (uint32_t state : sip->audioStates)
                if (state != ZEL_AUDIO_WORKING)
                    out.push_back(state);
            return out;
        };
        EXPECT_EQ(failures(), std::vector<uint32_t>{ZEL_AUDIO_NO_DRIVER});
        if (c.mend) {
            // Still missing at the next attempts: the call goes on, nothing more is said.
            Tick(250);
            EXPECT_FALSE(am->IsVoiceOpen());
            EXPECT_EQ(codec->ForLine(1).size(), 400u);
            EXPECT_EQ(failures(), std::vector<uint32_t>{ZEL_AUDIO_NO_DRIVER});
            c.mend();
        }
        Tick(201);
        EXPECT_TRUE(am->IsVoiceOpen());
        EXPECT_EQ(sip->audioStates.back(), static_cast<uint32_t>(ZEL_AUDIO_WORKING));
        const std::string said = testing::internal::GetCapturedStderr();
        const size_t told = said.find("wembrel: the sound devices");
        ASSERT_NE(told, std::string::npos) << said;
        EXPECT_NE(said.find(c.failsAtStart ? "cannot be opened (no audio driver)"
                                           : "stopped working (no audio driver)"),
                  std::string::npos)
            << said;
        EXPECT_EQ(said.find("tried again", told + 1), said.rfind("tried again")) << said;
        EXPECT_NE(said.find("work again"), std::string::npos) << said;
        // Back, the microphone serves the call: its silence goes as the settings say.
        codec->encoded.clear();
        Tick(100);
        EXPECT_LT(codec->encoded.size(), 100u);
        am->Stop(1);
        StopManager();
        std::remove(speakerWav.c_str());
        Set("audio_devices:Input", ("wav:" + microphoneWav).c_str());
    }
}

// Without the codec manager there is nowhere to send the microphone: nothing opens, and
// the phone face hears of a failure, not of working devices.
TEST_F(DeviceTest, ABlockThatCannotOpenNeverReadsAsWorking)
{
    StartManager(false);
    am->Start(1);
    Pump();
    EXPECT_FALSE(am->IsVoiceOpen());
    EXPECT_EQ(am->GetDeviceStatus(), 6u);
    EXPECT_EQ(sip->audioStates, std::vector<uint32_t>{6});
    am->RequestAudioTest(ZEL_AUDIO_TEST_CHECK_DEVICES);
    Pump();
    EXPECT_EQ(sip->audioStates.back(), 6u);
}

TEST_F(DeviceTest, NoInputDeviceIsNoDriver)
{
    Set("audio_devices:Input", "");
    QzWaveSetDevices(QzWaveDirection::Input, {});
    StartManager();
    am->Start(1);
    Pump();
    EXPECT_FALSE(am->IsVoiceOpen());
    EXPECT_EQ(sip->audioStates, std::vector<uint32_t>{3});
}

TEST_F(DeviceTest, WithoutASoundCardTheNullDeviceServesAndSaysSoOnce)
{
    Set("audio_devices:Output", "");
    Set("audio_devices:Input", "");
    QzWaveSetDevices(QzWaveDirection::Output, {"null"});
    QzWaveSetDevices(QzWaveDirection::Input, {"null"});
    StartManager();
    testing::internal::CaptureStderr();
    CallOn(1, LineConnected);
    Tick(10);
    am->Stop(1);
    CallOn(2, LineConnected);
    Tick(10);
    std::string said = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(am->IsVoiceOpen());
    EXPECT_FALSE(codec->encoded.empty());
    size_t first = said.find("no sound card");
    ASSERT_NE(first, std::string::npos) << said;
    EXPECT_EQ(said.find("no sound card", first + 1), std::string::npos) << said;
    EXPECT_NE(said.find("calls will be silent"), std::string::npos) << said;
    // The phone face hears of it at each open, not of working devices: calls are silent.
    Pump();
    ASSERT_FALSE(sip->audioStates.empty());
    for (uint32_t state : sip->audioStates)
        EXPECT_EQ(state, static_cast<uint32_t>(ZEL_AUDIO_NO_SOUND_CARD));
    EXPECT_EQ(am->GetDeviceStatus(), static_cast<uint32_t>(ZEL_AUDIO_NO_SOUND_CARD));
}

// The silent device chosen in the settings is what was asked for: it works.
TEST_F(DeviceTest, TheNullDeviceChosenInTheSettingsReadsAsWorking)
{
    Set("audio_devices:Output", "null");
    Set("audio_devices:Input", "null");
    StartManager();
    CallOn(1, LineConnected);
    Pump();
    EXPECT_TRUE(am->IsVoiceOpen());
    EXPECT_EQ(sip->audioStates, std::vector<uint32_t>{0});
}

// The same manager on ALSA PCMs: its null PCM everywhere, a sound card where there is one.
class AlsaDeviceTest : public AudioManagerTest
{
  protected:
    void OpensAndRuns(const char* pcm)
    {
        QzWaveFormat f = ZelMonoFormat(8000);
        QzWaveSetDevices(QzWaveDirection::Output, {pcm});
        QzWaveSetDevices(QzWaveDirection::Input, {pcm});
        if (QzWaveOutOpen(nullptr, 0, &f, QZ_WAVE_FORMAT_QUERY) != QZ_MMSYSERR_NOERROR ||
            QzWaveInOpen(nullptr, 0, &f, QZ_WAVE_FORMAT_QUERY) != QZ_MMSYSERR_NOERROR)
            GTEST_SKIP() << "ALSA cannot open " << pcm << " for 8000 Hz mono here";
        std::string name = std::string(pcm);
        Set("audio_devices:Output", name.c_str());
        Set("audio_devices:Input", name.c_str());
        StartManager();
        CallOn(1, LineConnected);
        EXPECT_TRUE(am->IsVoiceOpen());
        EXPECT_EQ(sip->audioStates, std::vector<uint32_t>{0});
        for (int k = 0; k < 10; ++k) {
            PlayFrame(1, Constant(1000));
            Tick(1);
        }
        am->Stop(1);
        EXPECT_FALSE(am->IsVoiceOpen());
    }
};

TEST_F(AlsaDeviceTest, TheNullPcmServesACall)
{
    OpensAndRuns("alsa:null");
}

TEST_F(AlsaDeviceTest, TheDefaultSoundCardServesACallWhenThereIsOne)
{
    OpensAndRuns("alsa:default");
}

TEST_F(DeviceTest, DevicesAtOtherRatesAreResampled)
{
    SetInt("settings:ForceSpeakerKHzRate", 44100);
    SetInt("settings:ForceMicrophoneKHzRate", 44100);
    SetInt("settings:UseConcealment", 0);
    WriteWav(microphoneWav, Sine(400, 44100, 10, 10000), 44100);
    StartManager();
    CallOn(1, LineConnected);
    for (int k = 0; k < 150; ++k) {
        PlayFrame(1, Constant(3000));
        Tick(1);
    }
    am->Stop(1);
    // The peer gets 8000 Hz frames of the same 400 Hz tone at the same level.
    std::vector<int16_t> sent;
    for (const EncodedFrame& f : codec->ForLine(1))
        sent.insert(sent.end(), f.samples.begin(), f.samples.end());
    ASSERT_GE(sent.size(), 8000u * 2);
    std::vector<int16_t> second(sent.begin() + 4000, sent.begin() + 12000);
    EXPECT_NEAR(ZeroCrossings(second), 800, 4);
    EXPECT_NEAR(*std::max_element(second.begin(), second.end()), 10000, 150);
    // The speaker file is written at 44100 Hz, as long as the call.
    int rate = 0;
    std::vector<int16_t> out = ReadWav(speakerWav, &rate);
    EXPECT_EQ(rate, 44100);
    EXPECT_NEAR(static_cast<double>(out.size()) / 44100, 3.0, 0.05);
    EXPECT_GT(std::count(out.begin(), out.end(), 3000), 44100);
}

TEST(Resampler, StepsFollowTheRates)
{
    struct Case {
        uint32_t in, out;
        double step;
    } cases[] = {
        {8000, 44100, 8000.0 / 44100}, {44100, 8000, 44100.0 / 8000}, {8000, 8000, 1.0}, {8000, 0, 1.0}};
    for (const Case& c : cases) {
        CZelAudioResampler r;
        r.Setup(c.in, c.out);
        EXPECT_DOUBLE_EQ(r.GetStep(), c.step) << c.in << " -> " << c.out;
    }
}

// The weights stay within 0..1 and the output within 16 bits at every step size: a
// steady full-scale input comes out steady, never beyond it or wrapped round.
TEST(Resampler, FullScaleInputNeverOvershoots)
{
    for (uint32_t deviceRate : {16000u, 22050u, 44100u, 48000u}) {
        for (int16_t level : {int16_t(32767), int16_t(-32768)}) {
            SCOPED_TRACE(testing::Message() << deviceRate << " Hz at " << level);
            for (bool up : {true, false}) {
                CZelAudioResampler r;
                if (up)
                    r.Setup(8000, deviceRate);
                else
                    r.Setup(deviceRate, 8000);
                std::vector<int16_t> in(2000, level);
                uint32_t used = 0;
                r.Run(20000, in.data(), static_cast<uint32_t>(in.size()), &used);
                uint32_t n = 0;
                TQzOwnedBlock<int16_t> out = r.Take(&n);
                ASSERT_GT(n, 100u);
                // Once the first two input samples are in, everything is the input's level.
                uint32_t settled = up ? 2 * deviceRate / 8000 + 2 : 2;
                for (uint32_t i = settled; i < n; ++i)
                    ASSERT_NEAR(out.get()[i], level, 1) << "sample " << i;
                for (uint32_t i = 0; i < n; ++i)
                    ASSERT_TRUE(level > 0 ? out.get()[i] >= 0 : out.get()[i] <= 0) << "sample " << i;
            }
        }
    }
}

TEST(Resampler, ARampStaysARamp)
{
    for (uint32_t deviceRate : {16000u, 44100u}) {
        for (bool up : {true, false}) {
            CZelAudioResampler r;
            if (up)
                r.Setup(8000, deviceRate);
            else
                r.Setup(deviceRate, 8000);
            std::vector<int16_t> in(3000);
            for (size_t i = 0; i < in.size(); ++i)
                in[i] = static_cast<int16_t>(i * 10);
            uint32_t used = 0;
            r.Run(30000, in.data(), static_cast<uint32_t>(in.size()), &used);
            uint32_t n = 0;
            TQzOwnedBlock<int16_t> out = r.Take(&n);
            for (uint32_t i = 1; i < n; ++i)
                ASSERT_GE(out.get()[i], out.get()[i - 1])
                    << deviceRate << (up ? " up" : " down") << " sample " << i;
        }
    }
}

} // namespace
