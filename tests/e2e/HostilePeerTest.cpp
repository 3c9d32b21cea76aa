// A stranger during a call: the phone in this process calls baresip through kamailio, both
// registered there, and a third party on another loopback address (127.0.0.2) sends into
// the call while it runs: RTP with a new SSRC, a REFER with the call's Call-ID but wrong
// tags, and an OPTIONS whose Via names a third address (127.0.0.3). What the phone plays
// must hold baresip's voice and none of the stranger's, the REFER is refused and calls
// nobody, nothing the phone sends may reach the stranger's media socket or the third
// address, and the phone must go on answering OPTIONS at once.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/support/E2EInProcessPhone.h"
#include "tests/e2e/support/E2EPeers.h"
#include "tests/e2e/support/E2ESipSocket.h"
#include "tests/e2e/support/E2EVoice.h"

namespace
{

using namespace std::chrono_literals;

constexpr uint32_t kStranger = 0x7F000002; // 127.0.0.2
constexpr uint32_t kThird = 0x7F000003;    // 127.0.0.3, named by the stranger's Via
constexpr double kPhoneTone = 1000;
constexpr double kPeerTone = 600;
constexpr double kStrangerTone = 2200;
// How long an OPTIONS may wait for its answer while the stranger is at work: a bound of
// the protocol's, not a measure of speed. A loaded machine may miss it once, not thrice.
constexpr auto kOptionsBound = 100ms;
constexpr int kOptionsTries = 3;

// A request from the stranger to the phone at phonePort, its Via naming via ("host:port",
// with or without rport) and its To the tag given (none: outside any dialog).
std::string StrangerRequest(const std::string& method, uint16_t phonePort, const std::string& via,
                            const std::string& callId, const std::string& toTag, bool rport = true,
                            const std::vector<std::string>& more = {})
{
    std::string text = method + " sip:alice@127.0.0.1:" + std::to_string(phonePort) + " SIP/2.0\r\n" +
                       "Via: SIP/2.0/UDP " + via + (rport ? ";rport" : "") + ";branch=z9hG4bK-" + method +
                       "-" + callId + "\r\n" + "From: <sip:carol@example.test>;tag=stranger\r\n" +
                       "To: <sip:alice@example.test>" + (toTag.empty() ? "" : ";tag=" + toTag) + "\r\n" +
                       "Call-ID: " + callId + "\r\n" + "CSeq: 900 " + method + "\r\n" +
                       "Max-Forwards: 70\r\n";
    for (const std::string& line : more)
        text += line + "\r\n";
    return text + "Content-Length: 0\r\n\r\n";
}

// The Call-ID of the phone's INVITE to carol, as the phone face saw it leave.
std::string CallIdOfTheCall(const std::vector<std::string>& events)
{
    for (const std::string& event : events)
        if (event.find("INVITE sip:carol@example.test SIP/2.0") != std::string::npos)
            return E2EHeaderValue(event, "Call-ID");
    return "";
}

TEST(HostilePeer, AStrangerDuringACallIsNeitherHeardNorAnswersDelayed)
{
    E2ETempDir dir;
    const std::string phoneSays = (dir / "phone-says.wav").string();
    const std::string peerSays = (dir / "peer-says.wav").string();
    const std::string phoneHeard = (dir / "phone-heard.wav").string();
    ASSERT_TRUE(E2EWriteTone(phoneSays, kPhoneTone, 20));
    ASSERT_TRUE(E2EWriteTone(peerSays, kPeerTone, 20));

    E2EKamailio kamailio{dir};
    E2EKamailio::Options proxy;
    proxy.users = {{"alice", "alice-secret"}, {"carol", "carol-secret"}};
    ASSERT_TRUE(kamailio.Start(proxy)) << kamailio.Log();

    E2EInProcessPhone phone;
    E2EVoiceSettings(phone, "g711u", phoneSays, phoneHeard);
    const uint16_t rtpBase = E2EFreeUdpPort();
    phone.SetDword("hosts:ListenRTTPBasePort", rtpBase);
    phone.SetString("general:ProxyServer", ("127.0.0.1:" + std::to_string(kamailio.Port())).c_str());
    phone.SetString("general:Password", "alice-secret");
    phone.SetDword("general:ShouldRegister", 1);
    phone.SetDword("general:DirectDialIP", 0); // calls and registration go through the proxy
    ASSERT_TRUE(phone.Start());
    auto story = [&] {
        std::string text = "--- kamailio\n" + kamailio.Log() + "--- phone face\n";
        for (const std::string& event : phone.Face().Events())
            text += event + "\n";
        return text;
    };
    ASSERT_NE(phone.Face().WaitFor("NotifyRegisterForProxyID 0 1", kE2EBound), "") << story();

    E2EBaresip baresip(dir);
    E2EBaresip::Options options;
    options.registrar = kamailio.Port();
    options.source = peerSays;
    options.audioCodecs = "PCMU";
    ASSERT_TRUE(baresip.Start(options)) << baresip.Log() << story();
    phone.Face().Protocol()->RequestLineSelect(1);
    phone.Face().Protocol()->RequestCall(1, "sip:carol@example.test", 0, nullptr);
    uint32_t line = 0;
    ASSERT_TRUE(phone.Face().WaitUntil(
        [&line](const std::vector<std::string>& events) { return (line = E2EConnectedLine(events)) != 0; },
        kE2EBound))
        << baresip.Log() << story();

    // Two seconds of the stranger's voice into the call's RTP ports (the first pair, and
    // the next in case the first was taken), each packet to both.
    E2ESipSocket strangerMedia(kStranger);
    ASSERT_NE(strangerMedia.Port(), 0) << "no socket on 127.0.0.2";
    for (const std::string& packet : E2EToneRtp(kStrangerTone, 100, 0x5EED5EEDu, 7000, 0x40000000u, true)) {
        strangerMedia.Send(rtpBase, packet);
        strangerMedia.Send(static_cast<uint16_t>(rtpBase + 2), packet);
        std::this_thread::sleep_for(20ms); // the stranger's pace, not a timer of the phone's
    }

    // A REFER into the call that knows its Call-ID but not its tags is no request of the
    // call: it is refused, and nobody is called.
    const std::string callId = CallIdOfTheCall(phone.Face().Events());
    ASSERT_NE(callId, "") << story();
    E2ESipSocket strangerSip(kStranger);
    const std::string strangerAt = "127.0.0.2:" + std::to_string(strangerSip.Port());
    strangerSip.Send(phone.SipPort(),
                     StrangerRequest("REFER", phone.SipPort(), strangerAt, callId, "not-ours", true,
                                     {"Contact: <sip:carol@" + strangerAt + ">",
                                      "Refer-To: <sip:0900premium@example.test>"}));
    EXPECT_EQ(E2EStatusCode(strangerSip.ReceiveFor(callId, kE2EBound)), 481) << story();

    // A request whose Via names a third address (no rport) is answered to the address it
    // came from at the Via's port: the stranger's other socket on that port hears it, and
    // nothing goes to the address the stranger wrote.
    E2ESipSocket third(kThird);
    ASSERT_NE(third.Port(), 0) << "no socket on 127.0.0.3";
    E2ESipSocket strangerAtThirdsPort(kStranger, third.Port());
    ASSERT_NE(strangerAtThirdsPort.Port(), 0);
    strangerAtThirdsPort.Send(phone.SipPort(), StrangerRequest("OPTIONS", phone.SipPort(),
                                                               "127.0.0.3:" + std::to_string(third.Port()),
                                                               "stranger-via", "", false));
    EXPECT_EQ(E2EStatusCode(strangerAtThirdsPort.ReceiveFor("stranger-via", kE2EBound)), 200) << story();

    // The phone still answers a peer at once.
    E2ESipSocket asker;
    bool answered = false;
    for (int i = 0; i < kOptionsTries && !answered; ++i) {
        const std::string callId = "stranger-options-" + std::to_string(i);
        asker.Send(phone.SipPort(), E2EOptions("alice", phone.SipPort(), asker.Port(), callId));
        answered = E2EStatusCode(asker.ReceiveFor(callId, kOptionsBound)) == 200;
    }
    EXPECT_TRUE(answered) << "no 200 to an OPTIONS within " << kOptionsBound.count() << " ms";

    phone.Face().Protocol()->RequestLineHangup(line);
    EXPECT_NE(phone.Face().WaitFor("NotifyLineHungUp", kE2EBound), "") << story();
    EXPECT_EQ(strangerMedia.Receive(0ms), "") << "the phone sent to the stranger";
    EXPECT_EQ(third.Receive(0ms), "") << "the phone sent to the third address";
    for (const std::string& event : phone.Face().Events())
        EXPECT_EQ(event.rfind("NotifyLineState 2 ", 0), std::string::npos)
            << "a second line was used: " << event;
    const std::string told = story(); // the face is gone once the phone stops
    EXPECT_EQ(phone.Stop(), 0);
    baresip.Stop();

    E2ERecording heard;
    ASSERT_TRUE(E2EReadWav(phoneHeard, &heard));
    const uint64_t end = heard.samples.size();
    EXPECT_GE(E2EFindTone(heard, kPeerTone, end).firstBlock, 0) << "baresip was never heard\n" << told;
    const E2EToneTrack stranger = E2EFindTone(heard, kStrangerTone, end);
    EXPECT_EQ(stranger.firstBlock, -1) << "the stranger was heard in " << stranger.toneBlocks
                                       << " blocks of 10 ms, from block " << stranger.firstBlock;
}

} // namespace
