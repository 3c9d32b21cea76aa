// A call each way over real UDP on loopback: the component listens through the
// connection server and a plain socket plays the peer, reading what arrives with our
// own parser. Only the sockets are waited for in real time; protocol timers do not run.

#include <chrono>
#include <functional>

#include "app/ZelSettings.h"
#include "platform/msg/QzPlatformMsg.h"
#include "platform/time/QzPlatformTime.h"
#include "tests/sip/lines/LineFixture.h"
#include "tests/sip/lines/LoopbackUdpPeer.h"
#include "tests/support/QzBlockingCalls.h"
#include "tests/QzNet/dns/DnsTestServers.h"

using namespace linetest;

namespace
{

// A free UDP port on every interface, or 0.
uint16_t FreePort()
{
    LoopbackUdpPeer probe;
    return probe.Port();
}

std::string Replace(std::string text, const std::string& from, const std::string& to)
{
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

} // namespace

class UdpCall : public LineFixture
{
  protected:
    // Runs posted work until the peer has a datagram that satisfies the test.
    TSent Await(const std::function<bool(const TSent&)>& wanted)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < end) {
            PumpCounting();
            TSent got;
            while (m_peer.Receive(got, 10)) {
                if (wanted(got))
                    return got;
            }
        }
        ADD_FAILURE() << "the peer received nothing it waited for";
        return TSent();
    }
    // Every datagram the peer receives up to and with the first that satisfies the test.
    std::vector<TSent> AwaitAll(const std::function<bool(const TSent&)>& wanted)
    {
        std::vector<TSent> all;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < end) {
            PumpCounting();
            TSent got;
            while (m_peer.Receive(got, 10)) {
                all.push_back(got);
                if (wanted(got))
                    return all;
            }
        }
        ADD_FAILURE() << "the peer received nothing it waited for";
        return all;
    }
    static std::function<bool(const TSent&)> Response(uint32_t status, int32_t method)
    {
        return [=](const TSent& m) {
            return !m.parsed.m_request && m.parsed.m_statusCode == status && m.parsed.m_cseqMethod == method;
        };
    }
    static std::function<bool(const TSent&)> Request(int32_t method)
    {
        return [=](const TSent& m) { return m.parsed.m_request && m.parsed.m_method == method; };
    }
    void Send(const std::string& text)
    {
        m_peer.SendTo(m_port, Replace(text, "127.0.0.1:5080", m_peerAddress));
    }
    // The component listening on a free port, with the peer as account 0's proxy.
    void Listen()
    {
        m_port = FreePort();
        ASSERT_NE(m_port, 0);
        ASSERT_NE(m_peer.Port(), 0);
        m_peerAddress = "127.0.0.1:" + std::to_string(m_peer.Port());
        ListenOnWire(m_port, m_peerAddress);
    }
    // The component's work on this thread, with its blocking calls counted.
    void PumpCounting()
    {
        QzBlockingCallsArm();
        Pump();
        Add(QzBlockingCallsDisarm());
    }
    void TickCounting(uint64_t ms)
    {
        QzBlockingCallsArm();
        Tick(ms);
        Add(QzBlockingCallsDisarm());
    }
    // The account's outbound proxy look-up (its domain) answers on the SIP tick's poll, and
    // a call's INVITE waits for it: on a loaded machine the answer can come after the
    // test's own ticks. The clock moves in the poll's steps until it is in.
    void SettleLookUps()
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (m_sip->Accounts()[0].IsLookingUp() && std::chrono::steady_clock::now() < end) {
            QzMsgWaitMessage(2);
            QzBlockingCallsArm();
            QzPlatformClockAdvance(2);
            m_sip->NotifyTimeEvent(0, QZ_TIMER_DUE);
            Pump();
            Add(QzBlockingCallsDisarm());
        }
        ASSERT_FALSE(m_sip->Accounts()[0].IsLookingUp());
    }
    void Add(const QzBlockingCallCount& count) { m_blocking += count; }
    QzBlockingCallCount m_blocking;

    LoopbackUdpPeer m_peer;
    uint16_t m_port = 0;
    std::string m_peerAddress;
};

TEST_F(UdpCall, ACallEachWayIsAnsweredAndEndedOverLoopback)
{
    Listen();

    // The peer calls: 100 and 180, then our 200 with the answer once the line is selected.
    Send(PeerRequest("INVITE", "udp-in", 1, "", PeerSdp("0 101")));
    Await(Response(180, SIPMethodInvite));
    const CZelSIPProtocol::TLineInfo* line = m_sip->FindLineByCallId(CQzString("udp-in"));
    ASSERT_NE(line, nullptr);
    const uint32_t id = line->id;
    Tick();
    m_sip->RequestLineSelect(id);
    const TSent ok = Await(Response(200, SIPMethodInvite));
    EXPECT_TRUE(ok.parsed.m_body.Find("m=audio 40002 RTP/AVP 0 101") >= 0) << ok.text;
    EXPECT_EQ(StateOf(id), LineConnected);
    Send(PeerRequest("ACK", "udp-in", 1));
    Send(PeerRequest("BYE", "udp-in", 2));
    Await(Response(200, SIPMethodBye));
    EXPECT_EQ(m_sip->FindLine(id), nullptr);

    // We call: the INVITE reaches the peer (our proxy), its 200 connects, our BYE ends.
    SettleLookUps();
    m_sip->RequestLineSelect(2);
    m_sip->RequestCall(2, ("bob@" + m_peerAddress).c_str(), 0, "");
    const TSent invite = Await(Request(SIPMethodInvite));
    ASSERT_FALSE(invite.text.empty());
    EXPECT_TRUE(invite.parsed.m_body.Find("m=audio 40004 RTP/AVP") >= 0) << invite.text;
    Send(Answer(invite, 200, "", PeerSdp("0 101")));
    Await(Request(SIPMethodAck));
    EXPECT_EQ(StateOf(2), LineConnected);
    m_sip->RequestLineHangup(2);
    const TSent bye = Await(Request(SIPMethodBye));
    Send(Answer(bye, 200));
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (m_sip->FindLine(2) != nullptr && std::chrono::steady_clock::now() < end) {
        QzMsgWaitMessage(20);
        Pump();
    }
    EXPECT_EQ(m_sip->FindLine(2), nullptr);
    StopListening();
}

// A stranger's call names the third address 127.0.0.2 in its Via lines and host names
// in its Via, Record-Route and Contact, whose name server never answers. Every answer
// reaches the sender, nothing reaches 127.0.0.2, the SIP thread never blocks: OPTIONS
// are answered while our BYE waits for the names of the peer's route, and the BYE
// leaves once their look-ups have failed on the driven clock.
TEST_F(UdpCall, AnswersReachOnlyTheSenderAndNoNameIsLookedUpOnTheThread)
{
    // The account's own outbound proxy is a name from the settings, not from the network:
    // this test has none, so the thread's only waits would be for the stranger's names.
    SetAccountKey("ShouldUseOutboundSIPProxy", 0u);
    LoopbackUdpPeer third(0x7F000002);
    ASSERT_NE(third.Port(), 0);
    ScriptedResponder silent;
    ASSERT_TRUE(silent.Start(nullptr));
    Listen();
    CQzList<CQzIPAddress> nameServers;
    nameServers.AddTail(CQzIPAddress(0x7F000001, silent.Port()));
    m_sip->HostLookUps().SetNameServers(nameServers);

    const std::string thirdAddress = "127.0.0.2:" + std::to_string(third.Port());
    const std::string peerPort = std::to_string(m_peer.Port());
    // The top Via as each request has it: the third address with rport, or a name with
    // the sender's port; below it the third address and a name.
    auto request = [&](const std::string& method, uint32_t cseq, const std::string& topVia,
                       const std::string& body = "") {
        std::string text =
            PeerRequest(method, "hostile", cseq, "Record-Route: <sip:rr.hostile.invalid;lr>\r\n", body);
        text =
            Replace(text, "Contact: <sip:bob@127.0.0.1:5080>", "Contact: <sip:bob@contact.hostile.invalid>");
        text = Replace(text, "Via: SIP/2.0/UDP 127.0.0.1:5080;",
                       "Via: SIP/2.0/UDP " + topVia + ";branch=z9hG4bK-h" + std::to_string(cseq) +
                           "\r\nVia: SIP/2.0/UDP " + thirdAddress +
                           ";branch=z9hG4bK-t\r\nVia: SIP/2.0/UDP via.hostile.invalid;");
        return text;
    };
    const std::string byRport = thirdAddress + ";rport";
    const std::string byName = "via.hostile.invalid:" + peerPort + ";maddr=127.0.0.2";

    Send(request("INVITE", 1, byRport, PeerSdp("0 101")));
    Await(Response(180, SIPMethodInvite));
    const CZelSIPProtocol::TLineInfo* line = m_sip->FindLineByCallId(CQzString("hostile"));
    ASSERT_NE(line, nullptr);
    const uint32_t id = line->id;
    Send(request("OPTIONS", 2, byName));
    Await(Response(200, SIPMethodOptions));
    m_sip->RequestLineSelect(id);
    Await(Response(200, SIPMethodInvite));
    Send(request("ACK", 1, byName));

    // Our BYE waits for rr.hostile.invalid; meanwhile the thread answers at once.
    m_sip->RequestLineHangup(id);
    PumpCounting();
    Send(request("OPTIONS", 3, byRport));
    Await(Response(200, SIPMethodOptions));
    TSent early;
    EXPECT_FALSE(m_peer.Receive(early, 0) && early.parsed.m_request) << early.text;
    // Both names of the route fail after their tries on the driven clock; the BYE goes
    // to the account's proxy then.
    TickCounting(2 * CZelSIPHostLookups::kTries * CZelSIPHostLookups::kTryMs + 1000);
    Await(Request(SIPMethodBye));
    EXPECT_GE(silent.QueryCount(), 1u);

    TSent stray;
    EXPECT_FALSE(third.Receive(stray, 0)) << stray.text;
    EXPECT_FALSE(m_blocking.Any()) << m_blocking.Text();
    StopListening();
}

// We hang up while the peer rings: it answers our CANCEL with 200 and then our INVITE with
// 487 under a To tag of its own. Only the 487 is acknowledged, once, with its To tag and
// the INVITE's branch and CSeq. An OPTIONS sent after the 487 marks the end: everything
// the phone sent before its answer is looked at.
TEST_F(UdpCall, OurCancelledCallAcknowledgesOnlyThe487WithItsToTag)
{
    Listen();
    SettleLookUps();
    m_sip->RequestLineSelect(2);
    m_sip->RequestCall(2, ("bob@" + m_peerAddress).c_str(), 0, "");
    const TSent invite = Await(Request(SIPMethodInvite));
    ASSERT_FALSE(invite.text.empty());
    Send(Answer(invite, 180));
    m_sip->RequestLineHangup(2);
    const TSent cancel = Await(Request(SIPMethodCancel));
    ASSERT_FALSE(cancel.text.empty());
    ASSERT_NE(cancel.parsed.To(), nullptr);
    EXPECT_TRUE(cancel.parsed.To()->m_tag.IsEmpty()) << cancel.text;
    Send(Answer(cancel, 200));
    Send(Answer(invite, 487, "", "", "bobfinal"));
    Send(PeerRequest("OPTIONS", "udp-mark", 1));
    std::vector<TSent> acks;
    for (const TSent& m : AwaitAll(Response(200, SIPMethodOptions)))
        if (m.parsed.m_request && m.parsed.m_method == SIPMethodAck)
            acks.push_back(m);
    ASSERT_EQ(acks.size(), 1u);
    const CZelSIPMessage& ack = acks.front().parsed;
    ASSERT_NE(ack.To(), nullptr);
    EXPECT_STREQ(ack.To()->m_tag.GetString(), "bobfinal") << acks.front().text;
    EXPECT_EQ(ack.m_cseq, invite.parsed.m_cseq);
    ASSERT_FALSE(ack.m_via.IsEmpty());
    EXPECT_STREQ(ack.m_via.begin()->Parameters().Get("branch").GetString(),
                 invite.parsed.m_via.begin()->Parameters().Get("branch").GetString());
    StopListening();
}

// Requests for what the phone does not serve are refused by name: a SUBSCRIBE in a call
// (we serve no event package) gets 489; a REGISTER gets 405 with Allow, whether it names a
// user of ours or none, from our proxy or from an address that is no account's.
TEST_F(UdpCall, RequestsForWhatThePhoneDoesNotServeAreRefusedByName)
{
    LoopbackUdpPeer stranger(0x7F000002);
    ASSERT_NE(stranger.Port(), 0);
    Listen();
    Send(PeerRequest("INVITE", "udp-sub", 1, "", PeerSdp("0 101")));
    Await(Response(180, SIPMethodInvite));
    ASSERT_NE(m_sip->FindLineByCallId(CQzString("udp-sub")), nullptr);

    const std::string strangerVia = "127.0.0.2:" + std::to_string(stranger.Port());
    auto registerNamingNoUser = [&](const std::string& callId, const std::string& via) {
        std::string text = PeerRequest("REGISTER", callId, 1, "Expires: 3600\r\n", "", "regtag", kNoTag);
        text = Replace(text, "REGISTER sip:alice@127.0.0.1:5060", "REGISTER sip:127.0.0.1");
        text = Replace(text, "<sip:alice@example.test>", "<sip:carol@registrar.test>");
        if (!via.empty())
            text = Replace(text, "Via: SIP/2.0/UDP 127.0.0.1:5080;", "Via: SIP/2.0/UDP " + via + ";rport;");
        return text;
    };
    struct Case {
        const char* name;
        std::string text;
        bool fromStranger;
        uint32_t status;
        int32_t method;
        bool allow;
    };
    const Case cases[] = {
        {"SUBSCRIBE to an event in a call", PeerRequest("SUBSCRIBE", "udp-sub", 2, "Event: presence\r\n"),
         false, 489, SIPMethodSubscribe, false},
        {"SUBSCRIBE to the transfer's event in a call",
         PeerRequest("SUBSCRIBE", "udp-sub", 3, "Event: refer\r\n"), false, 489, SIPMethodSubscribe, false},
        {"REGISTER naming no user, from our proxy", registerNamingNoUser("udp-reg-1", ""), false, 405,
         SIPMethodRegister, true},
        {"REGISTER naming no user, from no account's address", registerNamingNoUser("udp-reg-2", strangerVia),
         true, 405, SIPMethodRegister, true},
        {"REGISTER for a user of ours", PeerRequest("REGISTER", "udp-reg-3", 1), false, 405,
         SIPMethodRegister, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TSent answer;
        if (c.fromStranger) {
            stranger.SendTo(m_port, c.text);
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (answer.text.empty() && std::chrono::steady_clock::now() < end) {
                PumpCounting();
                stranger.Receive(answer, 10);
            }
        } else {
            Send(c.text);
            answer = Await(Response(c.status, c.method));
        }
        ASSERT_FALSE(answer.text.empty());
        EXPECT_EQ(answer.parsed.m_statusCode, c.status) << answer.text;
        EXPECT_EQ(answer.text.find("Allow: INVITE,ACK,BYE,CANCEL,OPTIONS,NOTIFY\r\n") != std::string::npos,
                  c.allow)
            << answer.text;
    }
    EXPECT_NE(m_sip->FindLineByCallId(CQzString("udp-sub")), nullptr);
    StopListening();
}

// The phone listens on every address. Requests sent to its second loopback address,
// 127.0.0.2, are answered from that address and port, and the answers' Contact names it;
// those sent to 127.0.0.1 still come from 127.0.0.1.
TEST_F(UdpCall, EveryAnswerLeavesFromTheAddressItsRequestCameTo)
{
    Listen();
    struct Case {
        const char* name;
        uint32_t to;
        std::string request;
        uint32_t status;
        int32_t method;
    };
    const Case cases[] = {
        {"OPTIONS to the second address", 0x7F000002, PeerRequest("OPTIONS", "udp-at-1", 1), 200,
         SIPMethodOptions},
        {"OPTIONS to the first address", 0x7F000001, PeerRequest("OPTIONS", "udp-at-2", 1), 200,
         SIPMethodOptions},
        {"INVITE to the second address", 0x7F000002,
         PeerRequest("INVITE", "udp-at-3", 1, "", PeerSdp("0 101")), 180, SIPMethodInvite},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_peer.SendTo(m_port, Replace(c.request, "127.0.0.1:5080", m_peerAddress), c.to);
        std::pair<uint32_t, uint16_t> from{0, 0};
        TSent answer;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < end) {
            PumpCounting();
            if (m_peer.Receive(answer, 10, &from) && !answer.parsed.m_request &&
                answer.parsed.m_statusCode == c.status && answer.parsed.m_cseqMethod == c.method)
                break;
            answer = TSent();
        }
        ASSERT_FALSE(answer.text.empty());
        EXPECT_EQ(from.first, c.to);
        EXPECT_EQ(from.second, m_port);
        const CZelSIPURL contact = answer.parsed.GetFirstContactURL();
        EXPECT_STREQ(contact.GetHost().GetString(), CQzIPAddress(c.to, 0).ToString(false).GetString())
            << answer.text;
        EXPECT_STREQ(contact.GetPort().GetString(), std::to_string(m_port).c_str()) << answer.text;
    }
    StopListening();
}

// A peer calls the phone's second address, 127.0.0.2. What the phone then sends in that
// call (the re-INVITE of its hold, the ACK of its answer, the BYE) leaves from that address
// and port, and its Via and Contact name it.
TEST_F(UdpCall, RequestsInACallToTheSecondAddressLeaveFromIt)
{
    Listen();
    constexpr uint32_t kSecond = 0x7F000002;
    auto send = [&](const std::string& text) {
        m_peer.SendTo(m_port, Replace(text, "127.0.0.1:5080", m_peerAddress), kSecond);
    };
    // What the peer receives next that satisfies the test, with its source.
    auto await = [&](const std::function<bool(const TSent&)>& wanted, std::pair<uint32_t, uint16_t>& from) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        TSent got;
        while (std::chrono::steady_clock::now() < end) {
            PumpCounting();
            while (m_peer.Receive(got, 10, &from)) {
                if (wanted(got))
                    return got;
            }
        }
        ADD_FAILURE() << "the peer received nothing it waited for";
        return TSent();
    };
    std::pair<uint32_t, uint16_t> from{0, 0};
    send(PeerRequest("INVITE", "udp-second", 1, "", PeerSdp("0 101")));
    await(Response(180, SIPMethodInvite), from);
    const CZelSIPProtocol::TLineInfo* line = m_sip->FindLineByCallId(CQzString("udp-second"));
    ASSERT_NE(line, nullptr);
    const uint32_t id = line->id;
    Tick();
    m_sip->RequestLineSelect(id);
    const TSent answer = await(Response(200, SIPMethodInvite), from);
    send(PeerRequest("ACK", "udp-second", 1));
    // Another line's selection puts the call on hold.
    m_sip->RequestLineSelect(id == 1 ? 2 : 1);
    const TSent hold = await(Request(SIPMethodInvite), from);
    const std::pair<uint32_t, uint16_t> second{kSecond, m_port};
    EXPECT_EQ(from, second);
    send(Answer(hold, 200, "", PeerSdp("0 101")));
    const TSent ack = await(Request(SIPMethodAck), from);
    EXPECT_EQ(from, second);
    m_sip->RequestLineHangup(id);
    const TSent bye = await(Request(SIPMethodBye), from);
    EXPECT_EQ(from, second);
    for (const TSent* sent : {&hold, &ack, &bye}) {
        SCOPED_TRACE(sent->text);
        ASSERT_FALSE(sent->parsed.m_via.IsEmpty());
        EXPECT_STREQ(sent->parsed.m_via.begin()->GetHost().GetString(), "127.0.0.2");
        EXPECT_STREQ(sent->parsed.m_via.begin()->GetPort().GetString(), std::to_string(m_port).c_str());
    }
    EXPECT_STREQ(hold.parsed.GetFirstContactURL().GetHost().GetString(), "127.0.0.2") << hold.text;
    // Its voice is at the address too: the RTP sockets hold every address here (on
    // loopback alone no address is detected), and its SDP names the call's.
    CQzIPAddress rtp;
    m_module->GetRTPAddress(&rtp);
    EXPECT_TRUE(rtp.IsNull());
    EXPECT_NE(answer.text.find("c=IN IP4 127.0.0.2\r\n"), std::string::npos) << answer.text;
    // The hold names no address to send to (0.0.0.0); its origin line names ours.
    EXPECT_NE(hold.text.find("o=alice "), std::string::npos) << hold.text;
    EXPECT_NE(hold.text.find(" IN IP4 127.0.0.2\r\ns="), std::string::npos) << hold.text;
    send(Answer(bye, 200));
    StopListening();
}
