// Announcements before, during and after a call, the ring clip, and the microphone test.
// A before-call announcement that cannot be heard never holds the call back.
#include <fstream>

#include "tests/media/audio/AudioManagerFixture.h"

namespace
{

constexpr uint32_t kClip = 0xA1;

class AnnouncementTest : public AudioManagerTest
{
  protected:
    // A clip file of `frames` frames; frame k holds base + k in every sample.
    std::string ClipFile(const char* name, int16_t base, int frames)
    {
        std::string path = m_dir + "/" + name;
        std::ofstream out(path, std::ios::binary);
        for (int k = 0; k < frames; ++k)
            for (int i = 0; i < 160; ++i) {
                auto v = static_cast<uint16_t>(base + k);
                out.put(static_cast<char>(v & 0xFF));
                out.put(static_cast<char>(v >> 8));
            }
        return path;
    }
    void OfferClip(uint32_t id, uint32_t type, uint32_t before, uint32_t during, uint32_t after,
                   const std::string& path)
    {
        am->NotifyAudioVoxAvailable(id, 2, 3, 4, type, 0, before, during, after, path.c_str());
    }
    std::vector<EncodedFrame> Sent(uint32_t line) { return codec->ForLine(line); }
};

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

TEST_F(AnnouncementTest, WithoutAClipTheCallGoesOnAtOnce)
{
    StartManager();
    CallOn(1, LineOutgoingReady);
    EXPECT_EQ(sip->beginPlayed, std::vector<uint32_t>{1});
    EXPECT_TRUE(pellan->reports.empty());
}

TEST_F(AnnouncementTest, ABeforeCallClipPlaysOnBothPathsThenTheCallGoesOn)
{
    StartManager();
    am->NotifyVoxSettings(0, 0, 0, 0);
    OfferClip(kClip, 0, 1, 0, 0, ClipFile("a.raw", 2000, 10));
    CallOn(1, LineOutgoingReady);
    Tick(5);
    EXPECT_TRUE(sip->beginPlayed.empty());
    EXPECT_EQ(pellan->shown, std::vector<uint32_t>{kClip});
    Tick(10);
    EXPECT_EQ(sip->beginPlayed, std::vector<uint32_t>{1});
    ASSERT_EQ(pellan->reports.size(), 1u);
    EXPECT_EQ(pellan->reports[0].id1, kClip);
    EXPECT_EQ(pellan->reports[0].before, 1u);
    EXPECT_EQ(pellan->reports[0].during + pellan->reports[0].after, 0u);
    Tick(30);
    std::vector<int16_t> out = Speaker();
    long first = FindFrame(out, 2000);
    ASSERT_GE(first, 0);
    for (int k = 1; k < 10; ++k)
        EXPECT_EQ(out[static_cast<size_t>(first) + 160u * static_cast<size_t>(k)], 2000 + k);
    // Its one play before a call is used up: the next call goes on at once.
    CallOn(2, LineOutgoingReady);
    EXPECT_EQ(sip->beginPlayed, (std::vector<uint32_t>{1, 2}));
}

TEST_F(AnnouncementTest, AClipThatCannotBeHeardDoesNotHoldTheCall)
{
    struct Case {
        const char* name;
        bool focus;
        bool conference;
    } cases[] = {{"line not current", false, false}, {"conference", true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StartManager();
        OfferClip(kClip, 0, 5, 0, 0, ClipFile("a.raw", 2000, 10));
        if (c.conference)
            am->RequestEnableConferencing(1);
        am->Start(1);
        if (c.conference)
            am->RequestEnableConferencingForLine(1, 1);
        if (c.focus)
            am->Focus(1);
        am->SetState(1, LineOutgoingReady);
        Pump();
        EXPECT_EQ(sip->beginPlayed, std::vector<uint32_t>{1});
        StopManager();
    }
}

TEST_F(AnnouncementTest, AStalledClipLetsTheCallGoOnWithinTwoSeconds)
{
    StartManager();
    OfferClip(kClip, 0, 5, 0, 0, ClipFile("a.raw", 2000, 200));
    CallOn(1, LineOutgoingReady);
    am->Focus(0xFFFFFFFFu); // nothing takes its frames any more
    Pump();
    EXPECT_TRUE(sip->beginPlayed.empty());
    Tick(101);
    EXPECT_EQ(sip->beginPlayed, std::vector<uint32_t>{1});
}

TEST_F(AnnouncementTest, AnUnreadableClipIsNeverPlayed)
{
    StartManager();
    OfferClip(kClip, 0, 5, 5, 5, m_dir + "/missing.raw");
    OfferClip(kClip + 1, 0, 5, 5, 5, ClipFile("short.raw", 1000, 0));
    CallOn(1, LineOutgoingReady);
    EXPECT_EQ(sip->beginPlayed, std::vector<uint32_t>{1});
    EXPECT_TRUE(pellan->shown.empty());
}

TEST_F(AnnouncementTest, AnAfterCallClipPlaysOnceTheLastLineIsGone)
{
    SetInt("settings:DelayStopAudioInMilliseconds", 0);
    StartManager();
    OfferClip(kClip, 0, 0, 0, 1, ClipFile("a.raw", 2000, 10));
    CallOn(1, LineConnected);
    Tick(10);
    am->Stop(1);
    EXPECT_TRUE(am->IsVoiceOpen()); // kept open for the clip
    Tick(40);
    ASSERT_EQ(pellan->reports.size(), 1u);
    EXPECT_EQ(pellan->reports[0].after, 1u);
    EXPECT_FALSE(am->IsVoiceOpen());
    // Heard to its end before the devices closed.
    std::vector<int16_t> out = Speaker();
    EXPECT_GE(FindFrame(out, 2000), 0);
    EXPECT_GE(FindFrame(out, 2009), 0);
}

TEST_F(AnnouncementTest, DuringACallTheClipComesAfterTheFirstDelayThenAtItsPace)
{
    StartManager();
    am->NotifyVoxSettings(0, 0, 30, 120);
    OfferClip(kClip, 0, 0, 5, 0, ClipFile("a.raw", 2000, 10));
    CallOn(1, LineConnected);
    Tick(1450); // 29 s
    EXPECT_TRUE(pellan->reports.empty());
    Tick(150); // 32 s
    ASSERT_EQ(pellan->reports.size(), 1u);
    EXPECT_EQ(pellan->reports[0].during, 1u);
    // The peer heard it too, in place of the microphone.
    bool heard = false;
    for (const EncodedFrame& f : Sent(1))
        heard = heard || f.samples == Constant(2009);
    EXPECT_TRUE(heard);
    Tick(5900); // 150 s: the second one at 150 s, not before
    EXPECT_EQ(pellan->reports.size(), 1u);
    Tick(150);
    EXPECT_EQ(pellan->reports.size(), 2u);
}

TEST_F(AnnouncementTest, TheRingClipReplacesTheRingSoundAndIsNeverAnAnnouncement)
{
    Set("pellan:RingTone", "{00000001-0002-0003-0405-060708090A0B}");
    StartManager();
    am->NotifyAudioVoxAvailable(1, 0x00030002u, 0x07060504u, 0x0B0A0908u, 2, 100, 9, 9, 9,
                                ClipFile("ring.raw", 7000, 5).c_str());
    CallOn(1, LineOutgoingReady);
    EXPECT_EQ(sip->beginPlayed, std::vector<uint32_t>{1}); // type 2 is never chosen
    am->Start(2);
    am->Focus(2);
    am->SetState(2, LineRinging);
    Tick(50);
    std::vector<int16_t> out = Speaker();
    long first = FindFrame(out, 7000);
    ASSERT_GE(first, 0);
    // It loops while the line rings.
    EXPECT_GE(FindFrame(std::vector<int16_t>(out.begin() + first + 160 * 5, out.end()), 7000), 0);
}

TEST_F(AnnouncementTest, TheMicrophoneTestPlaysBackWhatItRecorded)
{
    std::vector<int16_t> mic;
    for (int k = 0; k < 1000; ++k)
        mic.insert(mic.end(), 160, static_cast<int16_t>(1000 + k));
    WriteWav(microphoneWav, mic);
    StartManager();
    am->RequestAudioTest(ZEL_AUDIO_TEST_MICROPHONE);
    Pump();
    EXPECT_EQ(ui->microphoneTest, std::vector<uint8_t>{1});
    Tick(251);
    EXPECT_EQ(ui->microphoneTest, (std::vector<uint8_t>{1, 0}));
    Tick(100);
    am->RequestAudioTest(ZEL_AUDIO_TEST_STOP);
    EXPECT_FALSE(am->IsVoiceOpen());
    // Nothing was sent, and the speaker played the recording back in order.
    EXPECT_TRUE(codec->encoded.empty());
    std::vector<int16_t> out = Speaker();
    long first = FindFrame(out, 1001);
    ASSERT_GE(first, 0);
    for (int k = 1; k < 50; ++k)
        EXPECT_EQ(out[static_cast<size_t>(first) + 160u * static_cast<size_t>(k)], 1001 + k);
}

} // namespace
