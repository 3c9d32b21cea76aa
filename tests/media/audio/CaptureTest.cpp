// The capture path: microphone frames reach the codec manager of the current line in
// order, through gain, push-to-talk, mute, volume and VOX, and only while a call wants
// them.
#include "tests/media/audio/AudioManagerFixture.h"

namespace
{

// A microphone whose frame k holds the value base + k in every sample.
std::vector<int16_t> Steps(int16_t base, int frames)
{
    std::vector<int16_t> s;
    for (int k = 0; k < frames; ++k)
        s.insert(s.end(), 160, static_cast<int16_t>(base + k));
    return s;
}

class CaptureTest : public AudioManagerTest
{
  protected:
    void Microphone(const std::vector<int16_t>& samples) { WriteWav(microphoneWav, samples); }
};

TEST_F(CaptureTest, FramesReachTheCurrentLineInOrder)
{
    Microphone(Steps(1000, 400));
    StartManager();
    CallOn(1, LineConnected);
    ASSERT_TRUE(am->IsVoiceOpen());
    EXPECT_EQ(sip->audioStates, std::vector<uint32_t>{0});
    Tick(30);
    std::vector<EncodedFrame> sent = codec->ForLine(1);
    ASSERT_GE(sent.size(), 25u);
    for (size_t k = 0; k < sent.size(); ++k) {
        EXPECT_EQ(sent[k].samples.front(), 1000 + static_cast<int>(k)) << "frame " << k;
        EXPECT_EQ(sent[k].samples.back(), 1000 + static_cast<int>(k)) << "frame " << k;
        EXPECT_EQ(sent[k].skipped, 0u);
    }
}

TEST_F(CaptureTest, NothingIsSentWithoutALineOrOutsideACall)
{
    Microphone(Steps(1000, 400));
    StartManager();
    am->RequestAudioTest(ZEL_AUDIO_TEST_CHECK_DEVICES); // devices open for the meters, no line
    Tick(10);
    EXPECT_TRUE(codec->encoded.empty());
    am->RequestAudioTest(ZEL_AUDIO_TEST_STOP);
    // Dialling (OutgoingStarting): captured, counted as not sent, handed over with the first frame.
    CallOn(2, LineOutgoingStarting);
    Tick(10);
    EXPECT_TRUE(codec->encoded.empty());
    am->SetState(2, LineConnected);
    Tick(1);
    ASSERT_EQ(codec->encoded.size(), 1u);
    EXPECT_GT(codec->encoded[0].skipped, 0u);
    EXPECT_EQ(codec->encoded[0].skipped % 160, 0u);
}

TEST_F(CaptureTest, EarlyMediaSendsSilenceWhileTheMicrophoneIsLive)
{
    Microphone(Steps(1000, 400));
    StartManager();
    CallOn(1, LineEarlyMedia);
    Tick(10);
    std::vector<EncodedFrame> sent = codec->ForLine(1);
    ASSERT_FALSE(sent.empty());
    for (const EncodedFrame& f : sent)
        EXPECT_EQ(f.samples, Constant(0));
}

// Volume is sample x percent / 100; above 100 % it saturates at the 16-bit limits.
TEST_F(CaptureTest, MicrophoneVolumeScalesAndSaturates)
{
    struct Case {
        uint32_t percent;
        int16_t in;
        int16_t out;
    } cases[] = {
        {100, 20000, 20000}, {50, 20001, 10000},    {50, -20001, -10000},
        {200, 20000, 32767}, {200, -20000, -32768}, {300, 12000, 32767},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.percent << "% of " << c.in);
        Microphone(std::vector<int16_t>(160 * 100, c.in));
        StartManager();
        am->RequestMicrophoneVolumeLevel(c.percent);
        CallOn(1, LineConnected);
        Tick(5);
        ASSERT_FALSE(codec->encoded.empty());
        EXPECT_EQ(codec->encoded.front().samples, Constant(c.out));
        StopManager();
    }
}

TEST_F(CaptureTest, MuteSendsTheHangOverAsZerosThenNothing)
{
    SetInt("settings:ThresholdSilenceUntilStopTransmitting", 750); // 6000 samples
    SetInt("settings:TransmitSilence", 0);
    Microphone(Steps(1000, 1000));
    StartManager();
    CallOn(1, LineConnected);
    Tick(10);
    size_t before = codec->encoded.size();
    am->RequestMute(1);
    Tick(100);
    std::vector<EncodedFrame> after(codec->encoded.begin() + static_cast<long>(before), codec->encoded.end());
    ASSERT_EQ(after.size(), 38u); // ceil(6000 / 160) frames of hang-over
    for (const EncodedFrame& f : after)
        EXPECT_EQ(f.samples, Constant(0));
    // Unmuted, the voice goes out again and the frames not sent are counted.
    am->RequestMute(0);
    Tick(1);
    ASSERT_EQ(codec->encoded.size(), before + 39);
    EXPECT_NE(codec->encoded.back().samples, Constant(0));
    EXPECT_EQ(codec->encoded.back().skipped, (100u - 38u) * 160u);
}

TEST_F(CaptureTest, TransmitSilenceSendsEveryFrame)
{
    SetInt("settings:TransmitSilence", 1);
    StartManager();
    CallOn(1, LineConnected);
    Tick(10);
    am->RequestMute(1);
    size_t before = codec->encoded.size();
    Tick(100);
    EXPECT_EQ(codec->encoded.size() - before, 100u);
}

TEST_F(CaptureTest, PushToTalkKeepsSixFramesAfterTheRelease)
{
    SetInt("settings:PushToTalk", 1);
    SetInt("settings:ThresholdSilenceUntilStopTransmitting", 0);
    Microphone(Steps(1000, 1000));
    StartManager();
    CallOn(1, LineConnected);
    am->RequestTalkPushed(1);
    Tick(10);
    ASSERT_FALSE(codec->encoded.empty());
    size_t before = codec->encoded.size();
    am->RequestTalkPushed(0);
    Tick(20);
    size_t voiced = 0;
    for (size_t i = before; i < codec->encoded.size(); ++i)
        voiced += codec->encoded[i].samples != Constant(0) ? 1 : 0;
    EXPECT_EQ(voiced, 6u);
}

// A key's local tone holds the microphone off for the tone's length only: the voice goes
// on as soon as the tone (and its telephone event) is over.
TEST_F(CaptureTest, SuppressAfterALocalToneLastsOnlyTheTone)
{
    struct Case {
        uint32_t toneLength;
        uint32_t silentFrames;
    } cases[] = {{800, 5}, {2800, 18}, {0, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.toneLength);
        SetInt("settings:ThresholdSilenceUntilStopTransmitting", 0);
        SetInt("settings:DTMFToneLengthInSamples", c.toneLength);
        Microphone(Steps(1000, 1000));
        StartManager();
        CallOn(1, LineConnected);
        Tick(5);
        size_t before = codec->encoded.size();
        am->PlayTone(1, 5, 1);
        Tick(100);
        std::vector<EncodedFrame> after(codec->encoded.begin() + static_cast<long>(before),
                                        codec->encoded.end());
        ASSERT_EQ(after.size(), 100u - c.silentFrames);
        EXPECT_EQ(after.front().skipped, c.silentFrames * 160u);
        StopManager();
    }
}

// In a conference a member that falls silent is announced to the codec manager once, when
// its silence starts.
TEST_F(CaptureTest, AConferenceMemberFallingSilentIsAnnouncedOnce)
{
    SetInt("settings:ThresholdSilenceUntilStopTransmitting", 0);
    SetInt("settings:TransmitSilence", 0);
    Microphone(Steps(1000, 1000));
    StartManager();
    am->RequestEnableConferencing(1);
    for (uint32_t line = 1; line <= 2; ++line) {
        am->Start(line);
        am->SetState(line, LineConnected);
        am->RequestEnableConferencingForLine(line, 1);
    }
    Tick(10);
    EXPECT_TRUE(codec->silenceStarted.empty());
    EXPECT_FALSE(codec->ForLine(1).empty());
    am->RequestMute(1);
    Tick(20);
    EXPECT_EQ(codec->silenceStarted, (std::vector<uint32_t>{1, 2}));
    am->RequestMute(0);
    Tick(5);
    am->RequestMute(1);
    Tick(5);
    EXPECT_EQ(codec->silenceStarted, (std::vector<uint32_t>{1, 2, 1, 2}));
}

} // namespace
