// Calls that carry voice on loopback, with WAV files as every side's microphone and
// speaker: the phone in this process calls baresip and is called by it in G.711 u-law,
// A-law and GSM, and calls a second phone in a process of its own (and is called by it) in
// Speex and iLBC. Each side plays a tone of its own; each recording must hold the other
// side's tone, at the right frequency, from at most 0.5 s beyond the phone's playout after
// the call came up, and on through the call until the hang-up without a gap longer than
// 60 ms after the call's first 0.5 s.
#include <gtest/gtest.h>

#include <sndfile.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app/ZelLineState.h"
#include "tests/e2e/support/E2EInProcessPhone.h"
#include "tests/e2e/support/E2EPeers.h"
#include "tests/e2e/support/E2EVoice.h"
#include "tests/e2e/support/E2EVoiceTiming.h"
#include "tests/media/RtpTestSupport.h"

namespace
{

using namespace std::chrono_literals;

constexpr double kPhoneTone = 1000; // Hz, what the phone in this process says
constexpr double kPeerTone = 600;   // Hz, what the other side says
constexpr auto kTalk = 3s;          // how long the call carries voice
constexpr int64_t kMaxExtraDelayMs = 500;
constexpr int64_t kSettleMs = 500; // the call's first part, in which gaps are not counted
constexpr int64_t kMaxGapMs = 60;
// A silence is found in 10 ms blocks: one that starts or ends inside a block loses that
// block's tone too, so a gap can read up to two blocks longer than the silence was.
constexpr uint64_t kBlockSlackMs = 20;
// The longest spacing of a codec's frames (iLBC's 30 ms).
constexpr uint64_t kFrameSpacingMs = 30;
// The playout tops the speaker up every 20 ms: between two turns its fill sinks by that much.
constexpr uint64_t kTickMs = 20;

// The longest silence a playout that ran low after the voice was held back for heldMs may
// make: after every gap the speaker's fill grows to what would have covered the wait (the
// wait, a frame on either side of it, and a third more for the panic level under the
// fill), and the audio made up to grow it is heard in the same gap, before the late voice.
uint64_t GrownGapMs(uint64_t heldMs)
{
    return (heldMs + 2 * kFrameSpacingMs) * 4 / 3;
}

// One side's recording with its size when the call came up and just before the hang-up.
struct Heard {
    std::string who;
    std::function<std::string()> path; // where the recording is (baresip names it during the call)
    double tone = 0;
    bool here = false;      // recorded by this process: it hears the RTP sent to this process's ports
    uint64_t atConnect = 0; // in 16-bit samples of all channels
    uint64_t atHangup = 0;
    uint64_t connectMs = 0; // the same moments on the wall clock
    uint64_t hangupMs = 0;
};

void Measure(Heard& heard, uint64_t Heard::*field, uint64_t Heard::*wallClock)
{
    heard.*field = E2EWavFramesNow(heard.path());
    heard.*wallClock = E2EVoiceTiming::NowMs();
}

void CheckHeard(const Heard& heard, E2EVoiceTiming& timing, const std::string& story)
{
    SCOPED_TRACE(heard.who);
    E2ERecording recording;
    ASSERT_TRUE(E2EReadWav(heard.path(), &recording)) << story;
    const uint64_t connect = heard.atConnect / recording.channels;
    const uint64_t hangup = heard.atHangup / recording.channels;
    const uint64_t rate = recording.rate;
    const E2EToneTrack track = E2EFindTone(recording, heard.tone, hangup, connect + kSettleMs * rate / 1000);
    ASSERT_GE(track.firstBlock, 0) << "the other side's tone was never heard\n" << story;
    const int64_t connectMs = static_cast<int64_t>(connect * 1000 / rate);
    const int64_t onsetMs = track.firstBlock * 10 - connectMs;
    const int64_t gapMs = track.longestGapBlocks * 10;
    // What the machine did meanwhile: the RTP this side received, and this process's stalls.
    const E2EVoiceTiming::Holes call = timing.Between(heard.connectMs + kSettleMs, heard.hangupMs);
    std::printf(
        "%s: heard from %lld ms after the call came up, longest gap %lld ms; longest hole in the RTP "
        "it received %llu ms%s, longest stall of the test process %llu ms, of the peer phone's %llu ms; "
        "held back at most %llu ms\n",
        heard.who.c_str(), static_cast<long long>(onsetMs), static_cast<long long>(gapMs),
        static_cast<unsigned long long>(heard.here ? call.toThis : call.toOthers),
        call.rtpSeen ? "" : " (not captured)", static_cast<unsigned long long>(call.stall),
        static_cast<unsigned long long>(call.peerStall),
        static_cast<unsigned long long>(heard.here ? call.heldBackThis : call.heldBackOthers));
    EXPECT_LE(onsetMs, static_cast<int64_t>(E2EVoicePlayoutMs()) + kMaxExtraDelayMs)
        << "heard from " << onsetMs << " ms after the call came up";
    // Each time the machine held the voice back for longer than the playout's margin is heard
    // as a gap; what it took away is not the phone's.
    int64_t lostMs = 0;
    for (const uint64_t run : heard.here ? call.heldBackRunsThis : call.heldBackRunsOthers)
        lostMs += std::max<int64_t>(0, static_cast<int64_t>(run + kBlockSlackMs) - E2EVoiceMarginMs());
    EXPECT_GE(track.toneBlocks * 10 + lostMs, track.blocksChecked * 9)
        << "the longest gap ends " << track.gapAtBlock * 10 << " ms into the recording; the machine took "
        << lostMs << " ms";
    EXPECT_GE(track.blocksChecked * 10, 2000) << story;
    if (gapMs <= kMaxGapMs)
        return;
    // A gap is the phone's own unless, in the second before it was heard, the machine held
    // the voice back (the RTP came late, or the hearing process did not run, one after the
    // other) for longer than the playout absorbs with a gap of at most kMaxGapMs, or for
    // longer than the playout's margin at its lowest, with a gap no longer than the fill
    // the playout grows to after that wait.
    const int64_t gapEndMs = static_cast<int64_t>(heard.connectMs) + track.gapAtBlock * 10 + 10 - connectMs;
    const E2EVoiceTiming::Holes before =
        timing.Between(static_cast<uint64_t>(gapEndMs - gapMs - 1000), static_cast<uint64_t>(gapEndMs));
    const uint64_t starved = heard.here ? before.heldBackThis : before.heldBackOthers;
    const bool ranLow = starved + kTickMs > E2EVoiceMarginMs();
    if (starved + kBlockSlackMs > E2EVoiceMarginMs() + static_cast<uint64_t>(kMaxGapMs) ||
        (ranLow && static_cast<uint64_t>(gapMs) <= GrownGapMs(starved) + kBlockSlackMs)) {
        std::printf("%s: the gap of %lld ms followed %llu ms in which the RTP was late or the hearing "
                    "process did not run: the machine's, not counted\n",
                    heard.who.c_str(), static_cast<long long>(gapMs),
                    static_cast<unsigned long long>(starved));
        return;
    }
    ADD_FAILURE()
        << "a gap of " << gapMs << " ms ends " << track.gapAtBlock * 10 + 10 - connectMs
        << " ms after the call came up; in the second before it the RTP it received paused for at most "
        << (heard.here ? before.toThis : before.toOthers) << " ms, the test process for at most "
        << before.stall << " ms and the peer phone's for at most " << before.peerStall
        << " ms, held back in all for at most " << starved << " ms";
}

struct Files {
    E2ETempDir dir;
    std::string phoneSays = (dir / "phone-says.wav").string();
    std::string peerSays = (dir / "peer-says.wav").string();
    std::string phoneHeard = (dir / "phone-heard.wav").string();
    std::string peerHeard = (dir / "peer-heard.wav").string();

    Files()
    {
        E2EWriteTone(phoneSays, kPhoneTone, 20);
        E2EWriteTone(peerSays, kPeerTone, 20);
    }
};

// The call is up on the phone of this process: both recordings are measured then, and
// again when the voice has run, before the phone hangs up.
void TalkAndHangUp(E2EInProcessPhone& phone, E2EVoiceTiming& timing, Heard& phoneHeard, Heard& peerHeard,
                   const std::string& story)
{
    uint32_t line = 0;
    ASSERT_TRUE(phone.Face().WaitUntil(
        [&line](const std::vector<std::string>& events) { return (line = E2EConnectedLine(events)) != 0; },
        kE2EBound))
        << story;
    Measure(phoneHeard, &Heard::atConnect, &Heard::connectMs);
    Measure(peerHeard, &Heard::atConnect, &Heard::connectMs);
    std::this_thread::sleep_for(kTalk);
    timing.NoteOwnPorts();
    Measure(phoneHeard, &Heard::atHangup, &Heard::hangupMs);
    Measure(peerHeard, &Heard::atHangup, &Heard::hangupMs);
    phone.Face().Protocol()->RequestLineHangup(line);
    EXPECT_NE(phone.Face().WaitFor("NotifyLineHungUp", kE2EBound), "") << story;
}

std::string PhoneStory(E2EInProcessPhone& phone)
{
    std::string text = "--- phone face\n";
    if (phone.Started())
        for (const std::string& event : phone.Face().Events())
            text += event + "\n";
    return text;
}

// ---- the phone and baresip

struct BaresipCase {
    const char* codec;      // the phone's name
    const char* peerCodec;  // baresip's name
    const char* peerModule; // the baresip module that has it
    uint32_t payload;       // what the phone is told it uses
    bool phoneCalls;
    // Where baresip's SIP socket is and what its SDP names; its RTP comes from 127.0.0.1
    // all the same, as from a peer whose media sockets are bound to every address.
    const char* peerAddress = "127.0.0.1";
};

class VoiceWithBaresip : public testing::TestWithParam<BaresipCase>
{
};

TEST_P(VoiceWithBaresip, BothSidesHearTheOther)
{
    const BaresipCase& c = GetParam();
    E2EVoiceTiming timing;
    Files files;
    E2EInProcessPhone phone;
    E2EVoiceSettings(phone, c.codec, files.phoneSays, files.phoneHeard);
    E2EBaresip baresip(files.dir);
    E2EBaresip::Options options;
    options.source = files.peerSays;
    options.codecModules = {c.peerModule};
    options.audioCodecs = c.peerCodec;
    options.address = c.peerAddress;
    options.traceSip = true;
    if (!c.phoneCalls)
        options.dial = "sip:alice@127.0.0.1:" + std::to_string(phone.SipPort());

    if (c.phoneCalls) {
        ASSERT_TRUE(baresip.Start(options)) << baresip.Log();
        ASSERT_TRUE(phone.Start());
        // The line in use is the selected one; any other would be held.
        phone.Face().Protocol()->RequestLineSelect(1);
        phone.Face().Protocol()->RequestCall(
            1, ("sip:carol@" + std::string(c.peerAddress) + ":" + std::to_string(baresip.Port())).c_str(), 0,
            nullptr);
    } else {
        ASSERT_TRUE(phone.Start());
        phone.Face().Protocol()->RequestAutoAnswer(1);
        ASSERT_TRUE(baresip.Start(options)) << baresip.Log();
    }
    Heard phoneHeard{"the phone", [&files] { return files.phoneHeard; }, kPeerTone, true};
    Heard peerHeard{"baresip", [&baresip] { return baresip.Heard().string(); }, kPhoneTone};
    TalkAndHangUp(phone, timing, phoneHeard, peerHeard, PhoneStory(phone) + "--- baresip\n" + baresip.Log());
    EXPECT_NE(phone.Face().WaitFor("NotifyUsingCodec", 1s), "") << PhoneStory(phone);
    const std::string story = PhoneStory(phone) + "--- baresip\n" + baresip.Log();
    const bool codecSeen = phone.Face().WaitUntil(
        [&c](const std::vector<std::string>& events) {
            for (const std::string& event : events)
                if (event.rfind("NotifyUsingCodec ", 0) == 0 &&
                    event.substr(event.rfind(' ') + 1) == std::to_string(c.payload))
                    return true;
            return false;
        },
        1s);
    EXPECT_TRUE(codecSeen) << story;
    // The case is what it says: baresip's SDP named its own address.
    const std::string log = baresip.Log();
    const std::string named = "c=IN IP4 " + std::string(c.peerAddress);
    const size_t at = log.find(named);
    EXPECT_TRUE(at != std::string::npos && at + named.size() < log.size() &&
                (log[at + named.size()] == '\r' || log[at + named.size()] == '\n'))
        << story;
    EXPECT_EQ(phone.Stop(), 0);
    baresip.Stop();
    CheckHeard(phoneHeard, timing, story);
    CheckHeard(peerHeard, timing, story);
}

INSTANTIATE_TEST_SUITE_P(Codecs, VoiceWithBaresip,
                         testing::Values(BaresipCase{"g711u", "PCMU", "g711.so", 0, true},
                                         BaresipCase{"g711u", "PCMU", "g711.so", 0, false},
                                         BaresipCase{"g711a", "PCMA", "g711.so", 8, true},
                                         BaresipCase{"g711a", "PCMA", "g711.so", 8, false},
                                         BaresipCase{"gsm", "GSM", "gsm.so", 3, true},
                                         BaresipCase{"gsm", "GSM", "gsm.so", 3, false},
                                         BaresipCase{"g711u", "PCMU", "g711.so", 0, true, "127.0.1.2"},
                                         BaresipCase{"g711u", "PCMU", "g711.so", 0, false, "127.0.1.2"}),
                         [](const testing::TestParamInfo<BaresipCase>& info) {
                             return std::string(info.param.peerCodec) +
                                    (info.param.phoneCalls ? "_PhoneCalls" : "_BaresipCalls") +
                                    (std::string(info.param.peerAddress) != "127.0.0.1"
                                         ? "_SdpNamesAnotherAddress"
                                         : "");
                         });

// Keys pressed during a call reach baresip as events of their own: six a little under a
// second apart, then three faster than an event lasts, which wait behind each other. On
// the wire each event has a timestamp of its own and the voice goes on around it.
TEST(KeysWithBaresip, EachKeyReachesThePeerAsAnEventOfItsOwn)
{
    E2EVoiceTiming timing;
    Files files;
    E2EInProcessPhone phone;
    E2EVoiceSettings(phone, "g711u", files.phoneSays, files.phoneHeard);
    E2EBaresip baresip(files.dir);
    E2EBaresip::Options options;
    options.source = files.peerSays;
    options.audioCodecs = "PCMU";
    ASSERT_TRUE(baresip.Start(options)) << baresip.Log();
    ASSERT_TRUE(phone.Start());
    phone.Face().Protocol()->RequestLineSelect(1);
    phone.Face().Protocol()->RequestCall(1, ("sip:carol@127.0.0.1:" + std::to_string(baresip.Port())).c_str(),
                                         0, nullptr);
    uint32_t line = 0;
    ASSERT_TRUE(phone.Face().WaitUntil(
        [&line](const std::vector<std::string>& events) { return (line = E2EConnectedLine(events)) != 0; },
        20s))
        << PhoneStory(phone) << "--- baresip\n"
        << baresip.Log();
    timing.KeepDatagrams();
    timing.NoteOwnPorts();
    struct Key {
        uint32_t tone; // 10 the star key, 11 the hash key
        char shown;    // as baresip names it
        std::chrono::milliseconds before;
    };
    const Key keys[] = {{1, '1', 500ms}, {5, '5', 870ms}, {9, '9', 870ms}, {11, '#', 870ms}, {10, '*', 870ms},
                        {0, '0', 870ms}, {2, '2', 870ms}, {3, '3', 50ms},  {4, '4', 50ms}};
    for (const Key& key : keys) {
        std::this_thread::sleep_for(key.before);
        phone.Face().Protocol()->RequestDTMF(line, key.tone, 1, 0);
    }
    const std::string last = "received event: '4' (end=1)";
    const bool ended = baresip.WaitForText(last, kE2EBound);
    phone.Face().Protocol()->RequestLineHangup(line);
    EXPECT_NE(phone.Face().WaitFor("NotifyLineHungUp", kE2EBound), "");
    const std::string log = baresip.Log();
    ASSERT_TRUE(ended) << log;
    // Each key once, started and ended, in the order pressed.
    size_t from = 0;
    for (const Key& key : keys) {
        SCOPED_TRACE(key.shown);
        for (const char* end : {"0", "1"}) {
            const std::string event = std::string("received event: '") + key.shown + "' (end=" + end + ")";
            const size_t at = log.find(event, from);
            ASSERT_NE(at, std::string::npos) << log;
            EXPECT_EQ(log.find(event, at + 1), std::string::npos) << "twice\n" << log;
            from = at + event.size();
        }
    }
    EXPECT_EQ(phone.Stop(), 0);
    baresip.Stop();

    // What the phone sent, read as a receiver reads it.
    std::vector<rtptest::Sent> sent;
    for (const E2EVoiceTiming::Datagram& d : timing.SentFromOwnPorts())
        sent.push_back({d.at, d.bytes});
    if (sent.empty()) {
        std::printf("the RTP was not captured: only baresip's log was read\n");
        return;
    }
    const rtptest::WireReading wire = rtptest::ReadWire(sent, 101);
    EXPECT_TRUE(wire.faults.empty()) << wire.faults.front();
    ASSERT_EQ(wire.events.size(), std::size(keys));
    for (size_t i = 0; i < wire.events.size(); ++i) {
        SCOPED_TRACE(keys[i].shown);
        const rtptest::WireEvent& e = wire.events[i];
        EXPECT_EQ(e.tone, keys[i].tone);
        ASSERT_GE(e.durations.size(), 3u);
        const size_t packets = e.durations.size() - 2; // the end packet goes three times
        for (size_t k = 0; k < e.durations.size(); ++k) {
            EXPECT_EQ(e.durations[k], e.durations[0] * std::min(k + 1, packets)) << k;
            EXPECT_EQ(e.ends[k], k + 1 >= packets) << k;
        }
    }
    EXPECT_GT(wire.voiceAt.size(), 0u);
}

// ---- two phones

struct PhonesCase {
    const char* codec;
    bool thisPhoneCalls;
};

class VoiceBetweenPhones : public testing::TestWithParam<PhonesCase>
{
};

TEST_P(VoiceBetweenPhones, BothSidesHearTheOther)
{
    const PhonesCase& c = GetParam();
    E2EVoiceTiming timing;
    Files files;
    E2EInProcessPhone phone;
    E2EVoiceSettings(phone, c.codec, files.phoneSays, files.phoneHeard);
    E2EProcess other;
    std::vector<std::string> argv = {VOICE_PHONE, c.codec, files.peerSays, files.peerHeard};
    if (!c.thisPhoneCalls)
        argv.push_back("sip:alice@127.0.0.1:" + std::to_string(phone.SipPort()));

    ASSERT_TRUE(phone.Start());
    if (!c.thisPhoneCalls)
        phone.Face().Protocol()->RequestAutoAnswer(1);
    ASSERT_TRUE(other.Start(argv, E2EEnvironment({}), files.dir / "other-phone.log"));
    ASSERT_TRUE(other.WaitForText("voice phone ready ", kE2EBound)) << other.Log();
    if (c.thisPhoneCalls) {
        const std::string log = other.Log();
        unsigned port = 0;
        ASSERT_EQ(std::sscanf(log.c_str() + log.find("voice phone ready "), "voice phone ready %u", &port),
                  1);
        // The line in use is the selected one; any other would be held.
        phone.Face().Protocol()->RequestLineSelect(1);
        phone.Face().Protocol()->RequestCall(1, ("sip:alice@127.0.0.1:" + std::to_string(port)).c_str(), 0,
                                             nullptr);
    }
    Heard phoneHeard{"this phone", [&files] { return files.phoneHeard; }, kPeerTone, true};
    Heard peerHeard{"the other phone", [&files] { return files.peerHeard; }, kPhoneTone};
    TalkAndHangUp(phone, timing, phoneHeard, peerHeard,
                  PhoneStory(phone) + "--- other phone\n" + other.Log());
    EXPECT_EQ(phone.Stop(), 0);
    EXPECT_EQ(other.Stop(), 0) << other.Log();
    timing.NotePeerStalls(other.Log());
    const std::string story = PhoneStory(phone) + "--- other phone\n" + other.Log();
    EXPECT_FALSE(E2EHasSanitizerReport(other.Log())) << other.Log();
    CheckHeard(phoneHeard, timing, story);
    CheckHeard(peerHeard, timing, story);
}

std::string PhonesCaseName(const testing::TestParamInfo<PhonesCase>& info)
{
    return std::string(info.param.codec) +
           (info.param.thisPhoneCalls ? "_ThisPhoneCalls" : "_OtherPhoneCalls");
}

INSTANTIATE_TEST_SUITE_P(Codecs, VoiceBetweenPhones,
                         testing::Values(PhonesCase{"Speex", true}, PhonesCase{"Speex", false},
                                         PhonesCase{"iLBC", true}, PhonesCase{"iLBC", false}),
                         PhonesCaseName);

// ---- measurements for docs/performance.md, run by hand on an optimised build
// (--gtest_also_run_disabled_tests --gtest_filter='Measure.*'): they print, and check
// only that the calls ran.

double Seconds(std::chrono::steady_clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

double CpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Three G.711 u-law calls at once, to three baresip peers, joined in a conference so
// that none is held: the CPU time of this process (the phone) over 60 s, against 20 s idle.
TEST(Measure, DISABLED_CpuOfThreeG711Calls)
{
    Files files;
    E2EInProcessPhone phone;
    E2EVoiceSettings(phone, "g711u", files.phoneSays, files.phoneHeard);
    std::vector<std::unique_ptr<E2ETempDir>> dirs;
    std::vector<std::unique_ptr<E2EBaresip>> peers;
    for (int i = 0; i < 3; ++i) {
        dirs.push_back(std::make_unique<E2ETempDir>());
        peers.push_back(std::make_unique<E2EBaresip>(*dirs.back()));
        E2EBaresip::Options options;
        options.source = files.peerSays;
        options.audioCodecs = "PCMU";
        ASSERT_TRUE(peers.back()->Start(options)) << peers.back()->Log();
    }
    ASSERT_TRUE(phone.Start());
    std::this_thread::sleep_for(5s);
    double cpu = CpuSeconds();
    auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(20s);
    const double idle = (CpuSeconds() - cpu) / Seconds(std::chrono::steady_clock::now() - start);

    for (uint32_t line = 1; line <= 3; ++line) {
        phone.Face().Protocol()->RequestLineSelect(line);
        phone.Face().Protocol()->RequestCall(
            line, ("sip:carol@127.0.0.1:" + std::to_string(peers[line - 1]->Port())).c_str(), 0, nullptr);
        const std::string connected =
            "NotifyLineState " + std::to_string(line) + " 0 " + std::to_string(LineConnected) + " ";
        ASSERT_NE(phone.Face().WaitFor(connected, kE2EBound), "") << PhoneStory(phone);
    }
    phone.Face().Protocol()->RequestEnableConferencing(1);
    ASSERT_NE(phone.Face().WaitFor("NotifyEnableConferencing 1", kE2EBound), "") << PhoneStory(phone);
    // Every line in call again, none held.
    ASSERT_TRUE(phone.Face().WaitUntil(
        [](const std::vector<std::string>& events) {
            uint32_t last[4] = {};
            for (const std::string& event : events) {
                unsigned line = 0, account = 0, state = 0;
                if (std::sscanf(event.c_str(), "NotifyLineState %u %u %u", &line, &account, &state) == 3 &&
                    line >= 1 && line <= 3)
                    last[line] = state;
            }
            return last[1] == LineConnected && last[2] == LineConnected && last[3] == LineConnected;
        },
        kE2EBound))
        << PhoneStory(phone);
    std::this_thread::sleep_for(3s);
    cpu = CpuSeconds();
    start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(60s);
    const double busy = (CpuSeconds() - cpu) / Seconds(std::chrono::steady_clock::now() - start);
    std::printf("idle: %.2f%% of a core; 3 calls: %.2f%% of a core; per call: %.2f%%\n", idle * 100,
                busy * 100, (busy - idle) * 100 / 3);
    for (uint32_t line = 1; line <= 3; ++line)
        phone.Face().Protocol()->RequestLineHangup(line);
    EXPECT_EQ(phone.Stop(), 0);
}

// Mouth to ear on a loopback call between two phones in G.711 u-law: this phone's
// microphone says a 200 ms burst at the start of every second of its file; the time
// from a burst's start in the file to its start in the other phone's recording, with
// both files placed in time by their size while they grow.
TEST(Measure, DISABLED_MouthToEarDelay)
{
    Files files;
    {
        SF_INFO info{};
        info.samplerate = 8000;
        info.channels = 1;
        info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
        SNDFILE* file = sf_open(files.phoneSays.c_str(), SFM_WRITE, &info);
        ASSERT_NE(file, nullptr);
        std::vector<int16_t> samples(8000 * 30);
        for (size_t i = 0; i < samples.size(); ++i)
            samples[i] = (i % 8000) < 1600
                             ? static_cast<int16_t>(8000 * std::sin(2 * M_PI * kPhoneTone * i / 8000))
                             : 0;
        sf_write_short(file, samples.data(), static_cast<sf_count_t>(samples.size()));
        sf_close(file);
    }
    E2EInProcessPhone phone;
    E2EVoiceSettings(phone, "g711u", files.phoneSays, files.phoneHeard);
    E2EProcess other;
    ASSERT_TRUE(phone.Start());
    ASSERT_TRUE(other.Start({VOICE_PHONE, "g711u", files.peerSays, files.peerHeard}, E2EEnvironment({}),
                            files.dir / "other-phone.log"));
    ASSERT_TRUE(other.WaitForText("voice phone ready ", kE2EBound)) << other.Log();
    const std::string log = other.Log();
    unsigned port = 0;
    ASSERT_EQ(std::sscanf(log.c_str() + log.find("voice phone ready "), "voice phone ready %u", &port), 1);
    phone.Face().Protocol()->RequestLineSelect(1);
    phone.Face().Protocol()->RequestCall(1, ("sip:alice@127.0.0.1:" + std::to_string(port)).c_str(), 0,
                                         nullptr);
    ASSERT_TRUE(other.WaitForText("voice phone connected", kE2EBound)) << other.Log();
    // Where each file starts in time, from its size now.
    std::this_thread::sleep_for(1s);
    const auto now = std::chrono::steady_clock::now();
    const double mouthStart = Seconds(now.time_since_epoch()) - E2EWavFramesNow(files.phoneHeard) / 8000.0;
    const double earStart = Seconds(now.time_since_epoch()) - E2EWavFramesNow(files.peerHeard) / 8000.0;
    std::this_thread::sleep_for(10s);
    phone.Face().Protocol()->RequestLineHangup(1);
    EXPECT_EQ(phone.Stop(), 0);
    other.Stop();
    E2ERecording heard;
    ASSERT_TRUE(E2EReadWav(files.peerHeard, &heard));
    // Burst starts in the recording: a 10 ms block with the tone after one without.
    std::vector<double> delays;
    bool before = true;
    for (size_t b = 0; (b + 1) * 80 <= heard.samples.size(); ++b) {
        E2ERecording block;
        block.rate = 8000;
        block.samples.assign(heard.samples.begin() + b * 80, heard.samples.begin() + (b + 1) * 80);
        const bool tone = E2EFindTone(block, kPhoneTone, 80).firstBlock == 0;
        if (tone && !before) {
            const double at = earStart + b / 100.0 - mouthStart;
            delays.push_back(at - std::floor(at));
        }
        before = tone;
    }
    ASSERT_FALSE(delays.empty());
    std::sort(delays.begin(), delays.end());
    std::printf("mouth to ear over %zu bursts: median %.0f ms, min %.0f ms, max %.0f ms\n", delays.size(),
                delays[delays.size() / 2] * 1000, delays.front() * 1000, delays.back() * 1000);
}

} // namespace
