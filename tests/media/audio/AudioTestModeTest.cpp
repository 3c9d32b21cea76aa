// The audio manager's sound tests as a whole: a request a running test does not take
// leaves it alone, the ring clip is heard once and ends only itself, and the microphone
// test's phases turn on the driven clock.
#include <fstream>

#include "tests/media/audio/AudioManagerFixture.h"

namespace
{

class AudioTestMode : public AudioManagerTest
{
  protected:
    // Offers a ring clip of `frames` frames (frame k holds 7000 + k) and names it the ring tone.
    void OfferRingClip(int frames)
    {
        std::string path = m_dir + "/ring.raw";
        std::ofstream out(path, std::ios::binary);
        for (int k = 0; k < frames; ++k)
            for (int i = 0; i < 160; ++i) {
                auto v = static_cast<uint16_t>(kRingBase + k);
                out.put(static_cast<char>(v & 0xFF));
                out.put(static_cast<char>(v >> 8));
            }
        out.close();
        Set("pellan:RingTone", "{00000001-0002-0003-0405-060708090A0B}");
        am->NotifyAudioVoxAvailable(1, 0x00030002u, 0x07060504u, 0x0B0A0908u, 2, 100, 0, 0, 0, path.c_str());
    }

    // How often the speaker played a whole frame of the value, at frame boundaries.
    size_t FramesOf(const std::vector<int16_t>& out, int16_t value)
    {
        size_t n = 0;
        for (size_t i = 0; i + 160 <= out.size(); i += 160) {
            bool all = true;
            for (size_t k = 0; k < 160 && all; ++k)
                all = out[i + k] == value;
            n += all ? 1 : 0;
        }
        return n;
    }

    static constexpr int16_t kRingBase = 7000;
};

// A request that the running calibration does not take (the ring clip while another test
// runs, a mode that names no test) must not cut its measurement short: the result still
// comes, measured over the frames after the first sixty.
TEST_F(AudioTestMode, ARefusedRequestLeavesTheCalibrationMeasuring)
{
    const struct {
        const char* name;
        uint32_t mode;
    } cases[] = {{"ring clip", ZEL_AUDIO_TEST_RING_CLIP}, {"no such mode", 77}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<int16_t> mic(160 * 60, 5000);
        mic.insert(mic.end(), 160 * 400, 300);
        WriteWav(microphoneWav, mic);
        StartManager();
        OfferRingClip(3);
        am->RequestAudioTest(ZEL_AUDIO_TEST_CALIBRATE);
        Tick(100);
        am->RequestAudioTest(c.mode);
        Tick(300);
        EXPECT_EQ(ui->calibrated, std::vector<uint32_t>{300});
        EXPECT_TRUE(am->IsVoiceOpen()); // comfort noise after the measurement, until stopped
        am->RequestAudioTest(ZEL_AUDIO_TEST_STOP);
        EXPECT_FALSE(am->IsVoiceOpen());
        StopManager();
        std::remove(speakerWav.c_str());
    }
}

// The ring clip is heard once, each of its frames once, to its end: a clip shorter than the
// speaker's fill is not started again, and the devices close only once its last frame has
// played.
TEST_F(AudioTestMode, TheRingClipIsHeardOnceToItsEndThenTheDevicesClose)
{
    for (const int frames : {1, 3, 30}) {
        SCOPED_TRACE(frames);
        StartManager();
        OfferRingClip(frames);
        am->RequestAudioTest(ZEL_AUDIO_TEST_RING_CLIP);
        EXPECT_TRUE(am->IsVoiceOpen());
        Tick(frames + 30);
        EXPECT_FALSE(am->IsVoiceOpen());
        const std::vector<int16_t> out = Speaker();
        for (int k = 0; k < frames; ++k)
            EXPECT_EQ(FramesOf(out, static_cast<int16_t>(kRingBase + k)), 1u) << "frame " << k;
        StopManager();
        std::remove(speakerWav.c_str());
    }
}

// A test asked for right after the ring clip ended, before the manager's queue ran again,
// is not ended by the clip's end.
TEST_F(AudioTestMode, TheRingClipsEndDoesNotEndTheNextTest)
{
    StartManager();
    OfferRingClip(1);
    am->RequestAudioTest(ZEL_AUDIO_TEST_RING_CLIP);
    am->Focus(5); // fills the speaker at once: the clip ends within this call
    am->RequestAudioTest(ZEL_AUDIO_TEST_SPEAKER);
    Pump();
    Tick(5);
    EXPECT_EQ(am->GetTestState(), EZelAudioTestState::Speaker);
    EXPECT_TRUE(am->IsVoiceOpen());
    am->RequestAudioTest(ZEL_AUDIO_TEST_STOP);
    EXPECT_FALSE(am->IsVoiceOpen());
}

// The microphone test records from the request on and turns once more than five seconds
// passed in a phase: to playing back, then to recording afresh.
TEST_F(AudioTestMode, TheMicrophoneTestTurnsAfterFiveSecondsEachWay)
{
    StartManager();
    am->RequestAudioTest(ZEL_AUDIO_TEST_MICROPHONE);
    Pump();
    const struct {
        int ticks; // of 20 ms since the request
        std::vector<uint8_t> told;
    } steps[] = {
        {0, {1}}, {250, {1}}, {251, {1, 0}}, {501, {1, 0}}, {502, {1, 0, 1}},
    };
    int done = 0;
    for (const auto& s : steps) {
        SCOPED_TRACE(s.ticks);
        Tick(s.ticks - done);
        done = s.ticks;
        EXPECT_EQ(ui->microphoneTest, s.told);
    }
    am->RequestAudioTest(ZEL_AUDIO_TEST_STOP);
    EXPECT_FALSE(am->IsVoiceOpen());
}

} // namespace
