// Tones: spandsp's DTMF receiver decodes every digit the phone plays to the user or
// sends to the peer, at both tone lengths of the settings, and its supervisory tone
// detector recognises the call-progress tones by their frequencies and cadences.
#include <spandsp.h>

#include <cmath>
#include <cstring>
#include <map>

#include "QzCodec/QzCodec.h"
#include "tests/media/audio/AudioManagerFixture.h"

namespace
{

std::string DecodeDtmf(const std::vector<int16_t>& samples)
{
    dtmf_rx_state_t* rx = dtmf_rx_init(nullptr, nullptr, nullptr);
    for (size_t at = 0; at < samples.size(); at += 160) {
        int n = static_cast<int>(std::min<size_t>(160, samples.size() - at));
        dtmf_rx(rx, samples.data() + at, n);
    }
    char digits[128] = {};
    size_t n = dtmf_rx_get(rx, digits, sizeof digits - 1);
    dtmf_rx_free(rx);
    return std::string(digits, n);
}

// Codes in the order of the keypad's reading: 1-9, star (10), 0, hash (11); 12 is no key
// and plays the row of the 1.
const std::vector<uint32_t> kCodes = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0, 11, 12};
const std::string kDigits = "123456789*0#1";

class ToneTest : public AudioManagerTest
{
};

TEST_F(ToneTest, EveryDigitPlayedToTheUserDecodes)
{
    for (uint32_t length : {800u, 2800u}) {
        SCOPED_TRACE(testing::Message() << "tone length " << length);
        SetInt("settings:DTMFToneLengthInSamples", length);
        StartManager();
        CallOn(1, LineConnected);
        for (uint32_t code : kCodes)
            am->PlayTone(1, code, 0);
        Tick(static_cast<int>(kCodes.size() * (length / 320 + 3) + 40));
        am->Stop(1);
        EXPECT_EQ(DecodeDtmf(Speaker()), kDigits);
        StopManager();
        std::remove(speakerWav.c_str());
    }
}

TEST_F(ToneTest, EveryDigitSentInBandDecodes)
{
    for (uint32_t length : {800u, 2800u}) {
        SCOPED_TRACE(testing::Message() << "tone length " << length);
        SetInt("settings:DTMFToneLengthInSamples", length);
        StartManager();
        CallOn(1, LineConnected);
        for (uint32_t code : kCodes)
            am->RecordTone(1, code);
        Tick(static_cast<int>(kCodes.size() * (length / 320 + 3) + 40));
        std::vector<int16_t> sent;
        for (const EncodedFrame& f : codec->ForLine(1))
            sent.insert(sent.end(), f.samples.begin(), f.samples.end());
        EXPECT_EQ(DecodeDtmf(sent), kDigits);
        StopManager();
    }
}

// What the peer hears of a line: every frame handed to the encoder put through the
// phone's G.711 encoder and spandsp's decoder, with silence for the samples not sent.
std::vector<int16_t> HeardByThePeer(const std::vector<EncodedFrame>& frames, bool aLaw)
{
    std::vector<int16_t> out;
    for (const EncodedFrame& f : frames) {
        out.insert(out.end(), f.skipped, 0);
        uint8_t bytes[160];
        if (aLaw)
            QzLinearToALaw(f.samples.data(), bytes, 160);
        else
            QzLinearToULaw(f.samples.data(), bytes, 160);
        for (uint8_t b : bytes)
            out.push_back(aLaw ? alaw_to_linear(b) : ulaw_to_linear(b));
    }
    return out;
}

int32_t KeyCode(char key)
{
    return key == '*' ? 10 : key == '#' ? 11 : key - '0';
}

// Keys sent in-band while the user talks, keeps quiet or is muted, pressed all at once,
// faster than the tones last or with speech between them: the peer hears exactly the keys
// pressed, in order, through either law.
TEST_F(ToneTest, KeysSentInBandAreHeardByThePeerInOrder)
{
    enum class EMicrophone { Speech, Silence, Muted };
    struct Case {
        const char* keys;
        int ticksBetweenKeys;
        uint32_t length;
        EMicrophone microphone;
        bool aLaw;
    } cases[] = {
        {"1", 0, 800, EMicrophone::Speech, false},     {"159#*0", 0, 800, EMicrophone::Speech, false},
        {"159#*0", 1, 800, EMicrophone::Speech, true}, {"159#*0", 25, 800, EMicrophone::Speech, false},
        {"2486", 25, 2800, EMicrophone::Speech, true}, {"0#*7", 4, 2800, EMicrophone::Silence, false},
        {"3333", 10, 800, EMicrophone::Silence, true}, {"159#*0", 12, 800, EMicrophone::Muted, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "keys " << c.keys << ", " << c.ticksBetweenKeys
                                        << " ticks apart, tone length " << c.length);
        std::vector<int16_t> mic(8000 * 30, 0);
        if (c.microphone != EMicrophone::Silence) {
            // A voiced sound a speaker might make: 180 Hz with its harmonics.
            for (size_t i = 0; i < mic.size(); ++i) {
                double t = static_cast<double>(i) / 8000;
                mic[i] = static_cast<int16_t>(3000 * std::sin(2 * M_PI * 180 * t) +
                                              1500 * std::sin(2 * M_PI * 360 * t) +
                                              700 * std::sin(2 * M_PI * 540 * t));
            }
        }
        WriteWav(microphoneWav, mic);
        SetInt("settings:DTMFToneLengthInSamples", c.length);
        StartManager();
        CallOn(1, LineConnected);
        if (c.microphone == EMicrophone::Muted)
            am->RequestMute(1);
        Tick(5);
        for (const char* k = c.keys; *k != 0; ++k) {
            am->RecordTone(1, static_cast<uint32_t>(KeyCode(*k)));
            Tick(c.ticksBetweenKeys);
        }
        Tick(static_cast<int>(std::strlen(c.keys) * (c.length / 320 + 3) + 20));
        EXPECT_EQ(DecodeDtmf(HeardByThePeer(codec->ForLine(1), c.aLaw)), c.keys);
        StopManager();
    }
}

TEST_F(ToneTest, ALocalToneDiscardsWhatThePeerSaidMeanwhile)
{
    SetInt("settings:UseConcealment", 0);
    SetInt("settings:DTMFToneLengthInSamples", 2800);
    StartManager();
    CallOn(1, LineConnected);
    am->PlayTone(1, 5, 0);
    Tick(1);
    for (int k = 0; k < 20; ++k)
        PlayFrame(1, Constant(3000));
    Tick(11);
    // 8 tone frames and 3 of noise; the 20 frames queued meanwhile (3200 samples) are gone.
    EXPECT_EQ(am->GetQueuedSamples(1), 0u);
    Tick(30);
    std::vector<int16_t> out = Speaker();
    EXPECT_EQ(std::count(out.begin(), out.end(), 3000), 0);
    EXPECT_EQ(DecodeDtmf(out), "5");
}

// What spandsp's supervisory tone detector heard when told of one tone (two frequencies,
// on for onMs and, unless steady, off for offMs): the patterns it recognised and every
// finished segment (0 and 1 for the two frequencies, -1 for silence, and the length).
struct Heard {
    struct Segment {
        int f1, f2, ms;
    };
    std::vector<int> tones;
    std::vector<Segment> segments;
};

Heard Listen(const std::vector<int16_t>& samples, int lowHz, int highHz, int onMs, int offMs)
{
    super_tone_rx_descriptor_t* desc = super_tone_rx_make_descriptor(nullptr);
    int tone = super_tone_rx_add_tone(desc);
    if (offMs == 0) {
        super_tone_rx_add_element(desc, tone, lowHz, highHz, onMs, 0);
    } else {
        super_tone_rx_add_element(desc, tone, lowHz, highHz, onMs * 9 / 10, onMs * 11 / 10);
        super_tone_rx_add_element(desc, tone, -1, -1, offMs * 9 / 10, offMs * 11 / 10);
    }
    Heard heard;
    super_tone_rx_state_t* rx = super_tone_rx_init(
        nullptr, desc,
        [](void* user, int code, int, int) {
            if (code >= 0)
                static_cast<Heard*>(user)->tones.push_back(code);
        },
        &heard);
    super_tone_rx_segment_callback(rx, [](void* user, int f1, int f2, int ms) {
        static_cast<Heard*>(user)->segments.push_back({f1, f2, ms});
    });
    for (size_t at = 0; at + 160 <= samples.size(); at += 160)
        super_tone_rx(rx, samples.data() + at, 160);
    super_tone_rx_free(rx);
    super_tone_rx_free_descriptor(desc);
    return heard;
}

// The segments after the first one (the fill's noise before the tone) alternate between
// the two frequencies for onMs and silence for offMs.
void ExpectCadence(const std::vector<int16_t>& samples, int lowHz, int highHz, int onMs, int offMs)
{
    Heard heard = Listen(samples, lowHz, highHz, onMs, offMs);
    ASSERT_GE(heard.segments.size(), 4u);
    int tones = 0;
    for (size_t i = 1; i < heard.segments.size(); ++i) {
        const Heard::Segment& s = heard.segments[i];
        SCOPED_TRACE(testing::Message()
                     << "segment " << i << ": " << s.f1 << "+" << s.f2 << " " << s.ms << " ms");
        if (s.f1 < 0) {
            EXPECT_NEAR(s.ms, offMs, 40);
        } else {
            EXPECT_EQ(s.f1, 0);
            EXPECT_EQ(s.f2, 1);
            EXPECT_NEAR(s.ms, onMs, 40);
            ++tones;
        }
    }
    EXPECT_GE(tones, 2);
}

TEST_F(ToneTest, CallProgressTonesHaveTheirFrequenciesAndCadences)
{
    struct Case {
        uint32_t state;
        int lowHz, highHz, onMs, offMs;
    } cases[] = {
        {LineRemoteRinging, 440, 480, 2000, 4000},
        {LineBusy, 480, 620, 500, 500},
        {LineIgnored, 480, 620, 500, 500},
        {LineReorder, 480, 620, 240, 240},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "state " << c.state);
        StartManager();
        CallOn(1, c.state);
        Tick(700); // 14 s: two ringback cycles and more
        am->Stop(1);
        ExpectCadence(Speaker(), c.lowHz, c.highHz, c.onMs, c.offMs);
        StopManager();
        std::remove(speakerWav.c_str());
    }
}

TEST_F(ToneTest, TheDialToneIsSteady)
{
    StartManager();
    CallOn(1, LineDialTone);
    Tick(250);
    am->Stop(1);
    Heard heard = Listen(Speaker(), 350, 440, 1000, 0);
    EXPECT_EQ(heard.tones, std::vector<int>{0});
    // Nothing ended but the noise before it.
    EXPECT_LE(heard.segments.size(), 1u);
}

TEST_F(ToneTest, ARingingLineRingsOnTheSeparateRingDevice)
{
    SetInt("settings:RingAudioDeviceID", 1);
    StartManager();
    am->Start(1);
    am->SetState(1, LineRinging);
    Tick(2);
    EXPECT_TRUE(am->IsRingOpen());
    Tick(700);
    am->SetState(1, LineConnected);
    Tick(2);
    EXPECT_FALSE(am->IsRingOpen());
    ExpectCadence(ReadWav(ringWav), 440, 480, 2000, 4000);
}

// A ringing call the person silenced rings no more, on the ring device or the speaker,
// while a call that rings after it does.
TEST_F(ToneTest, ASilencedRingingLineRingsNoMoreButTheNextCallDoes)
{
    SetInt("settings:RingAudioDeviceID", 1);
    StartManager();
    am->Start(1);
    am->SetState(1, LineRinging);
    Tick(2);
    EXPECT_TRUE(am->IsRingOpen());
    am->RequestSilenceRing(1);
    Tick(2);
    EXPECT_FALSE(am->IsRingOpen());
    am->Start(2);
    am->SetState(2, LineRinging);
    Tick(2);
    EXPECT_TRUE(am->IsRingOpen());
}

TEST_F(ToneTest, WithoutASeparateRingDeviceTheRingBlockStaysClosed)
{
    for (uint32_t ringId : {0xFFFFFFFEu, 0xFFFFFFFFu}) {
        SCOPED_TRACE(ringId);
        SetInt("settings:RingAudioDeviceID", ringId);
        StartManager();
        am->Start(1);
        am->SetState(1, LineRinging);
        Tick(5);
        EXPECT_TRUE(am->IsVoiceOpen());
        EXPECT_FALSE(am->IsRingOpen());
        StopManager();
    }
}

} // namespace
