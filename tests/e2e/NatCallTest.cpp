// The phone behind a NAT (the kernel's masquerade, one mapping per private port, answers
// only from where it sent) with a STUN server outside: it registers with kamailio naming
// the NAT's public address and ports, calls baresip outside and is called by another
// baresip through kamailio; each call carries voice both ways, and its BYE reaches the
// other end whichever side ends it.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <functional>
#include <ostream>
#include <thread>
#include <string>
#include <vector>

#include "app/ZelLineState.h"
#include "tests/e2e/support/E2EInProcessPhone.h"
#include "tests/e2e/support/E2ENat.h"
#include "tests/e2e/support/E2EPeers.h"
#include "tests/e2e/support/E2EVoice.h"

namespace
{

using namespace std::chrono_literals;

constexpr double kPhoneTone = 1000; // Hz, what the phone says
constexpr double kPeerTone = 600;   // Hz, what baresip says

bool Contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// Seconds of sound a WAV file being written holds now, from its header's rate and
// channels and its size; 0 while it does not exist.
double WavSecondsNow(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    unsigned char header[44] = {};
    if (path.empty() || !in.read(reinterpret_cast<char*>(header), sizeof header))
        return 0;
    const uint32_t channels = header[22] | (header[23] << 8);
    const uint32_t rate = header[24] | (header[25] << 8) | (header[26] << 16) | (header[27] << 24);
    if (channels == 0 || rate == 0)
        return 0;
    return static_cast<double>(E2EWavFramesNow(path, channels)) / rate;
}

// Waits until each recording has grown by seconds since it was first looked at.
bool RecordingsGrow(const std::vector<std::function<std::string()>>& paths, double seconds)
{
    std::vector<double> start;
    for (const auto& path : paths)
        start.push_back(WavSecondsNow(path()));
    const auto end = std::chrono::steady_clock::now() + kE2EBound;
    while (std::chrono::steady_clock::now() < end) {
        bool grown = true;
        for (size_t i = 0; i < paths.size(); ++i)
            grown = grown && WavSecondsNow(paths[i]()) >= start[i] + seconds;
        if (grown)
            return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

// Whether a Via, Contact or SDP line of the messages names the private address.
bool NamesPrivateAddress(const std::string& messages)
{
    for (size_t at = messages.find(E2ENat::kPrivate); at != std::string::npos;
         at = messages.find(E2ENat::kPrivate, at + 1)) {
        const size_t begin = messages.rfind('\n', at);
        const std::string line = messages.substr(begin == std::string::npos ? 0 : begin + 1, 10);
        for (const char* start : {"Via:", "Contact:", "c=", "o="})
            if (line.rfind(start, 0) == 0)
                return true;
    }
    return false;
}

// How much of the tone a recording holds from second from on, in ms.
int64_t ToneHeardMs(const std::string& path, double tone, double from = 0)
{
    const E2ERecording recording = E2EReadGrowingWav(path, from);
    if (recording.samples.empty())
        return -1;
    return E2EFindTone(recording, tone, recording.samples.size()).toneBlocks * 10;
}

struct NatRig {
    E2ETempDir dir;
    E2ENat nat;
    E2EKamailio kamailio{dir};
    E2EProcess stun;
    E2EInProcessPhone phone;
    std::string phoneSays = (dir / "phone-says.wav").string();
    std::string peerSays = (dir / "peer-says.wav").string();
    std::string phoneHeard = (dir / "phone-heard.wav").string();

    std::string Story()
    {
        std::string text =
            "--- kamailio\n" + kamailio.Log() + "--- STUN server\n" + stun.Log() + "--- phone face\n";
        if (phone.Started())
            for (const std::string& event : phone.Face().Events())
                text += event + "\n";
        return text;
    }
};

std::string Public(uint16_t port)
{
    return std::string(E2ENat::kPublic) + ":" + std::to_string(port);
}

// The STUN server: stund on two addresses answers the whole discovery; coturn on one
// address names itself as the changed address; kamailio's own, on its SIP port, tells
// the mapping alone (no changed address), as servers of RFC 5389 do.
struct StunServer {
    const char* name;
    std::vector<std::string> argv; // empty: kamailio's
    friend void PrintTo(const StunServer& server, std::ostream* out) { *out << server.name; }
};

class NatCall : public testing::TestWithParam<StunServer>
{
};

TEST_P(NatCall, BehindANatThePhoneNamesItsPublicAddressAndCarriesVoiceBothWays)
{
    NatRig rig;
    if (const std::string why = rig.nat.Start(); !why.empty()) {
        if (rig.nat.Unavailable())
            GTEST_SKIP() << why;
        FAIL() << why;
    }
    ASSERT_TRUE(E2EWriteTone(rig.phoneSays, kPhoneTone, 60));
    ASSERT_TRUE(E2EWriteTone(rig.peerSays, kPeerTone, 60));
    std::vector<std::string> argv = GetParam().argv;
    if (std::string(GetParam().name) == "coturn")
        argv.insert(argv.end(), {"--pidfile", (rig.dir / "turnserver.pid").string()});
    if (!argv.empty()) {
        ASSERT_TRUE(rig.stun.Start(argv, E2EEnvironment({}), rig.dir / "stun.log"));
    }
    E2EKamailio::Options options;
    options.users = {{"alice", "alice-secret"}, {"carol", "carol-secret"}, {"dave", "dave-secret"}};
    options.address = E2ENat::kOutside;
    options.stun = argv.empty();
    ASSERT_TRUE(rig.kamailio.Start(options)) << rig.Story();
    const std::string stunServer =
        argv.empty() ? std::string(E2ENat::kOutside) + ":" + std::to_string(rig.kamailio.Port())
                     : E2ENat::kOutside;

    E2EInProcessPhone& phone = rig.phone;
    E2EVoiceSettings(phone, "g711u", rig.phoneSays, rig.phoneHeard);
    phone.SetDword("general:DirectDialIP", 0);
    phone.SetString("general:ProxyServer",
                    (std::string(E2ENat::kOutside) + ":" + std::to_string(rig.kamailio.Port())).c_str());
    phone.SetString("general:Password", "alice-secret");
    phone.SetDword("general:ShouldRegister", 1);
    phone.SetString("STUN:PrimarySTUNServer", stunServer.c_str());
    phone.SetNetworkNamespace(rig.nat.PhoneNamespace());
    ASSERT_TRUE(phone.Start()) << rig.Story();
    ASSERT_NE(phone.Face().WaitFor("NotifyRegisterForProxyID 0 1", kE2EBound), "") << rig.Story();

    // The registrar saw the REGISTER come from the NAT, and its Contact names the same.
    const std::string from = Public(phone.SipPort());
    ASSERT_TRUE(
        rig.kamailio.Process().WaitForText("REGISTER of sip:alice@example.test from " + from, kE2EBound))
        << rig.Story();
    EXPECT_TRUE(Contains(rig.kamailio.Log(), "contact Alice <sip:alice@" + from + ">")) << rig.Story();
    EXPECT_FALSE(Contains(rig.kamailio.Log(), E2ENat::kPrivate)) << rig.Story();

    // The phone calls baresip outside, registered as carol; the phone hangs up.
    {
        SCOPED_TRACE("the phone calls");
        E2ETempDir peerDir;
        E2EBaresip baresip(peerDir);
        E2EBaresip::Options peer;
        peer.registrar = rig.kamailio.Port();
        peer.registrarAddress = E2ENat::kOutside;
        peer.source = rig.peerSays;
        peer.audioCodecs = "PCMU";
        peer.address = E2ENat::kOutside;
        peer.traceSip = true;
        ASSERT_TRUE(baresip.Start(peer)) << baresip.Log();
        phone.Face().Protocol()->RequestLineSelect(1);
        phone.Face().Protocol()->RequestCall(1, "sip:carol@example.test", 0, nullptr);
        uint32_t line = 0;
        ASSERT_TRUE(phone.Face().WaitUntil(
            [&line](const std::vector<std::string>& events) {
                return (line = E2EConnectedLine(events)) != 0;
            },
            kE2EBound))
            << baresip.Log() << rig.Story();
        const double phoneFrom = WavSecondsNow(rig.phoneHeard);
        EXPECT_TRUE(
            RecordingsGrow({[&] { return rig.phoneHeard; }, [&] { return baresip.Heard().string(); }}, 2))
            << baresip.Log() << rig.Story();
        EXPECT_GE(ToneHeardMs(rig.phoneHeard, kPeerTone, phoneFrom), 1000)
            << "the phone did not hear baresip";
        // What baresip was told: our public address, in Via, Contact and SDP.
        const std::string log = baresip.Log();
        EXPECT_TRUE(Contains(log, "Via: SIP/2.0/UDP " + from + ";")) << log;
        EXPECT_TRUE(Contains(log, "Contact: <sip:alice@" + from + ">")) << log;
        EXPECT_TRUE(Contains(log, std::string("c=IN IP4 ") + E2ENat::kPublic)) << log;
        EXPECT_FALSE(NamesPrivateAddress(log)) << log;
        const std::string heard = baresip.Heard().string();
        phone.Face().Protocol()->RequestLineHangup(line);
        EXPECT_NE(phone.Face().WaitFor("NotifyLineHungUp", kE2EBound), "") << rig.Story();
        EXPECT_TRUE(baresip.WaitForText("terminated", kE2EBound)) << baresip.Log();
        baresip.Stop();
        EXPECT_GE(ToneHeardMs(heard, kPhoneTone), 1000) << "baresip did not hear the phone";
    }

    // Another baresip, registered as dave, calls the phone through kamailio and hangs up.
    {
        SCOPED_TRACE("called through kamailio");
        phone.Face().Protocol()->RequestAutoAnswer(1);
        E2ETempDir peerDir;
        E2EBaresip baresip(peerDir);
        E2EBaresip::Options peer;
        peer.user = "dave";
        peer.password = "dave-secret";
        peer.registrar = rig.kamailio.Port();
        peer.registrarAddress = E2ENat::kOutside;
        peer.source = rig.peerSays;
        peer.audioCodecs = "PCMU";
        peer.address = E2ENat::kOutside;
        peer.traceSip = true;
        peer.dial = "sip:alice@example.test";
        const size_t eventsBefore = phone.Face().Events().size();
        ASSERT_TRUE(baresip.Start(peer)) << baresip.Log() << rig.Story();
        ASSERT_TRUE(phone.Face().WaitUntil(
            [eventsBefore](const std::vector<std::string>& events) {
                return E2EConnectedLine(
                           std::vector<std::string>(events.begin() + eventsBefore, events.end())) != 0;
            },
            kE2EBound))
            << baresip.Log() << rig.Story();
        const double phoneFrom = WavSecondsNow(rig.phoneHeard);
        EXPECT_TRUE(
            RecordingsGrow({[&] { return rig.phoneHeard; }, [&] { return baresip.Heard().string(); }}, 2))
            << baresip.Log() << rig.Story();
        EXPECT_GE(ToneHeardMs(rig.phoneHeard, kPeerTone, phoneFrom), 1000)
            << "the phone did not hear baresip";
        const std::string heard = baresip.Heard().string();
        const size_t hungUpBefore = phone.Face().Events().size();
        baresip.Stop(); // it ends its call with a BYE
        EXPECT_TRUE(phone.Face().WaitUntil(
            [hungUpBefore](const std::vector<std::string>& events) {
                for (size_t i = hungUpBefore; i < events.size(); ++i)
                    if (events[i].rfind("NotifyLineHungUp", 0) == 0)
                        return true;
                return false;
            },
            kE2EBound))
            << baresip.Log() << rig.Story();
        EXPECT_GE(ToneHeardMs(heard, kPhoneTone), 1000) << "baresip did not hear the phone";
    }
    EXPECT_EQ(phone.Stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Servers, NatCall,
    testing::Values(StunServer{"stund", {"stund", "-h", E2ENat::kOutside, "-a", E2ENat::kOutsideSecond}},
                    StunServer{"coturn",
                               {"turnserver", "-n", "--stun-only", "--no-rfc5780", "--no-auth", "--no-cli",
                                "--no-tls", "--no-dtls", "--no-tcp", "--listening-ip", E2ENat::kOutside,
                                "--log-file", "stdout"}},
                    StunServer{"kamailio", {}}),
    [](const testing::TestParamInfo<StunServer>& info) { return std::string(info.param.name); });

} // namespace
