// Whole messages as they leave, byte for byte: requests of every kind the dialogs send
// and the responses they give, with our real SDP offer. Branches, our tags and first CSeq numbers
// drawn at random are put in place by the test before the comparison.
#include <regex>
#include <string>
#include <vector>

#include "sip/ZelSIPSdp.h"
#include "tests/sip/dialog/DialogFixture.h"

namespace
{

// The random parts of a message, made fixed: branches, and the tag we draw for
// ourselves in an INVITE's From.
std::string Fixed(const std::string& text)
{
    std::string out = std::regex_replace(text, std::regex("z9hG4bK[0-9A-F]{32}"), "z9hG4bK*");
    out = std::regex_replace(out, std::regex("(\r\nFrom: [^\r]*;tag=)[0-9]+"), "$1*");
    out = std::regex_replace(out, std::regex("(\r\nTo: [^\r]*;tag=)[0-9]+"), "$1*");
    // The first CSeq number of our dialogs is drawn too.
    if (out.rfind("SIP/2.0 ", 0) != 0)
        out = std::regex_replace(out, std::regex("\r\nCSeq: [0-9]+ "), "\r\nCSeq: * ");
    return out;
}

// The codec table of the settings resource with mu-law and GSM allowed.
std::vector<TZelSDPCodec> Codecs()
{
    std::vector<TZelSDPCodec> codecs;
    for (auto [payload, rtpmap, order, allowed] :
         std::vector<std::tuple<int32_t, const char*, uint32_t, bool>>{
             {0, "pcmu/8000", 1, true}, {8, "pcma/8000", 2, false}, {3, "gsm/8000", 3, true}}) {
        TZelSDPCodec codec;
        codec.payload = payload;
        codec.internal = payload;
        codec.rtpmap = rtpmap;
        codec.order = order;
        codec.allowed = allowed;
        codecs.push_back(codec);
    }
    return codecs;
}

// The test double with our real SDP writer for the one line there is.
class CSdpCallOwner : public CTestCallOwner
{
  public:
    void WriteSDP(CZelSIPMessage& message, uint32_t, const CQzString&, bool hold,
                  const CQzIPAddress&) override
    {
        TZelSDPLocal local;
        local.user = "alice";
        local.session = 4242;
        local.address = "127.0.0.1";
        local.port = 8000;
        local.hold = hold && message.m_request;
        message.m_body = ZelWriteSDPOffer(local, Codecs());
        message.m_sdpBody = true;
    }
};

class MessageBuild : public ::testing::Test
{
  protected:
    void SetUp() override { QzPlatformClockDrive(1000000); }
    void TearDown() override
    {
        dialogs.RemoveAll();
        QzPlatformClockRelease();
    }
    void Deliver(const std::string& text, const char* from = "127.0.0.1:5080")
    {
        dialogs.OnDatagram(Address(from), reinterpret_cast<const uint8_t*>(text.data()),
                           static_cast<uint32_t>(text.size()));
    }
    std::vector<std::string> Sent() const
    {
        std::vector<std::string> out;
        for (const TSentMessage& m : owner.sent)
            out.push_back(Fixed(m.text));
        return out;
    }

    CSdpCallOwner owner;
    CZelSIPDialogs dialogs{owner};
};

// The peer's answer to one of our requests, with its own Contact and a Record-Route.
std::string PeerAnswer(const TSentMessage& request, uint32_t status, const std::string& extra = "")
{
    const CZelSIPMessage& m = request.parsed;
    std::string text = "SIP/2.0 " + std::to_string(status) + " Peer\r\n";
    for (const CZelSIPURL& via : m.m_via) {
        std::string value;
        via.AppendTo(value, false, false, true);
        text += "Via: SIP/2.0/UDP " + value + "\r\n";
    }
    text += "From: " + std::string(m.From()->Format().GetString()) + "\r\n";
    text += "To: " + std::string(m.To()->Format().GetString()) + (status > 100 ? ";tag=bobtag" : "") + "\r\n";
    text += "Call-ID: " + std::string(m.m_callID.GetString()) + "\r\n";
    text += "CSeq: " + std::to_string(m.m_cseq) + " " + ZelSIPMethodName(m.m_cseqMethod) + "\r\n";
    text += extra + "Content-Length: 0\r\n\r\n";
    return text;
}

// A request of the peer bob to us, through two proxies.
std::string PeerRequest(const std::string& method, const std::string& callId, uint32_t cseq,
                        const std::string& body = "")
{
    std::string text = method + " sip:alice@127.0.0.1:5060 SIP/2.0\r\n";
    text += "Via: SIP/2.0/UDP 127.0.0.1:5080;branch=z9hG4bK-p1-" + std::to_string(cseq) + "\r\n";
    text += "Via: SIP/2.0/UDP 192.0.2.50:5060;branch=z9hG4bK-p0-" + std::to_string(cseq) + "\r\n";
    text += "Record-Route: <sip:127.0.0.1:5080;lr>, <sip:192.0.2.50;lr>\r\n";
    text += "From: \"Bob\" <sip:bob@example.net>;tag=bobtag\r\n";
    text += "To: <sip:alice@example.com>\r\n";
    text += "Call-ID: " + callId + "\r\n";
    text += "CSeq: " + std::to_string(cseq) + " " + method + "\r\n";
    text += "Contact: <sip:bob@192.0.2.60:5062>\r\n";
    text += "Max-Forwards: 69\r\n";
    if (!body.empty())
        text += "Content-Type: application/sdp\r\n";
    text += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return text;
}

const TSentMessage& Last(const std::vector<TSentMessage>& sent, const char* method)
{
    for (auto it = sent.rbegin(); it != sent.rend(); ++it) {
        if (it->parsed.m_request && std::string(ZelSIPMethodName(it->parsed.m_method)) == method)
            return *it;
    }
    static TSentMessage none;
    ADD_FAILURE() << "no " << method;
    return none;
}

TEST_F(MessageBuild, RequestsOfEveryKindLeaveWhole)
{
    // Outgoing call, answered with a route set, then hung up.
    CZelSIPCall* call = dialogs.Create(0, "call-1@test");
    CZelSIPCommand command;
    command.m_kind = SIPCommandInvite;
    command.m_firstURL.Parse("sip:bob@127.0.0.1:5080");
    call->ExecuteCommand(command);
    const TSentMessage invite = Last(owner.sent, "INVITE");
    Deliver(PeerAnswer(invite, 200,
                       "Record-Route: <sip:127.0.0.1:5080;lr>, <sip:192.0.2.50;lr>\r\nContact: "
                       "<sip:bob@192.0.2.60:5062>\r\n"));
    command = CZelSIPCommand();
    command.m_kind = SIPCommandRefer;
    command.m_firstURL.Parse("sip:carol@192.0.2.70?Replaces=c2%40test%3Bto-tag%3D7%3Bfrom-tag%3D8");
    call->ExecuteCommand(command);
    Deliver(PeerAnswer(Last(owner.sent, "REFER"), 202));
    command = CZelSIPCommand();
    command.m_kind = SIPCommandNotify;
    command.m_event = "refer";
    command.m_subscriptionState = "terminated";
    command.m_subscriptionReason = "noresource";
    command.m_body = "SIP/2.0 200 OK\r\n";
    call->ExecuteCommand(command);
    Deliver(PeerAnswer(Last(owner.sent, "NOTIFY"), 200));
    command = CZelSIPCommand();
    command.m_kind = SIPCommandBye;
    call->ExecuteCommand(command);

    // Outgoing call cancelled after the 180.
    call = dialogs.Create(0, "call-2@test");
    command = CZelSIPCommand();
    command.m_kind = SIPCommandInvite;
    command.m_firstURL.Parse("sip:bob@127.0.0.1:5080");
    command.m_secondURL.Parse("sip:call-9@test;to-tag=1;from-tag=2");
    call->ExecuteCommand(command);
    Deliver(PeerAnswer(Last(owner.sent, "INVITE"), 180));
    command = CZelSIPCommand();
    command.m_kind = SIPCommandBye;
    call->ExecuteCommand(command);

    // Registration, challenged.
    call = dialogs.Create(0, "reg-1@test");
    command = CZelSIPCommand();
    command.m_kind = SIPCommandRegister;
    command.m_firstURL.Parse("sip:alice@example.com:5070");
    command.m_expires = 1800;
    call->ExecuteCommand(command);
    Deliver(
        PeerAnswer(Last(owner.sent, "REGISTER"), 401,
                   "WWW-Authenticate: Digest realm=\"example.com\", nonce=\"abc123\", algorithm=MD5\r\n"));

    const std::vector<std::string> expected = {
        "INVITE sip:bob@127.0.0.1:5080 SIP/2.0\r\n"
        "Via: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bK*\r\n"
        "From: Alice <sip:alice@example.com>;tag=*\r\n"
        "To: <sip:bob@127.0.0.1>\r\n"
        "Contact: <sip:alice@127.0.0.1:5060>\r\n"
        "Call-ID: call-1@test\r\n"
        "CSeq: * INVITE\r\n"
        "Max-Forwards: 70\r\n"
        "Content-Type: application/sdp\r\n"
        "User-Agent: Tolvane Kestrun build 1101\r\n"
        "Content-Length: 212\r\n"
        "\r\n"
        "v=0\r\n"
        "o=alice 4242 4242 IN IP4 127.0.0.1\r\n"
        "s=Tolvane Kestrun\r\n"
        "c=IN IP4 127.0.0.1\r\n"
        "t=0 0\r\n"
        "m=audio 8000 RTP/AVP 0 3 101\r\n"
        "a=rtpmap:0 pcmu/8000\r\n"
        "a=rtpmap:3 gsm/8000\r\n"
        "a=rtpmap:101 telephone-event/8000\r\n"
        "a=fmtp:101 0-15\r\n",
        "ACK sip:bob@192.0.2.60:5062 SIP/2.0\r\n"
        "Via: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bK*\r\n"
        "From: Alice <sip:alice@example.com>;tag=*\r\n"
        "To: <sip:bob@127.0.0.1>;tag=bobtag\r\n"
        "Contact: <sip:alice@127.0.0.1:5060>\r\n"
        "Route: <sip:192.0.2.50;lr>,<sip:127.0.0.1:5080;lr>\r\n"
        "Call-ID: call-1@test\r\n"
        "CSeq: * ACK\r\n"
        "Max-Forwards: 70\r\n"
        "Content-Length: 0\r\n"
        "\r\n",
        "REFER sip:bob@192.0.2.60:5062 SIP/2.0\r\n"
        "Via: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bK*\r\n"
        "From: Alice <sip:alice@example.com>;tag=*\r\n"
        "To: <sip:bob@127.0.0.1>;tag=bobtag\r\n"
        "Contact: <sip:alice@127.0.0.1:5060>\r\n"
        "Route: <sip:192.0.2.50;lr>,<sip:127.0.0.1:5080;lr>\r\n"
        "Call-ID: call-1@test\r\n"
        "CSeq: * REFER\r\n"
        "Refer-To: <sip:carol@192.0.2.70;method=INVITE?Replaces=c2@test%3bto%2dtag%3d7%3bfrom%2dtag%3d8>\r\n"
        "Referred-By: Alice <sip:alice@example.com>\r\n"
        "Max-Forwards: 70\r\n"
        "User-Agent: Tolvane Kestrun build 1101\r\n"
        "Content-Length: 0\r\n"
        "\r\n",
        "NOTIFY sip:bob@192.0.2.60:5062 SIP/2.0\r\n"
        "Via: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bK*\r\n"
        "From: Alice <sip:alice@example.com>;tag=*\r\n"
        "To: <sip:bob@127.0.0.1>;tag=bobtag\r\n"
        "Contact: <sip:alice@127.0.0.1:5060>\r\n"
        "Route: <sip:192.0.2.50;lr>,<sip:127.0.0.1:5080;lr>\r\n"
        "Call-ID: call-1@test\r\n"
        "CSeq: * NOTIFY\r\n"
        "Max-Forwards: 70\r\n"
        "Event: refer\r\n"
        "Subscription-State: terminated; reason=noresource\r\n"
        "Content-Type: message/sipfrag\r\n"
        "User-Agent: Tolvane Kestrun build 1101\r\n"
        "Content-Length: 16\r\n"
        "\r\n"
        "SIP/2.0 200 OK\r\n",
        "BYE sip:bob@192.0.2.60:5062 SIP/2.0\r\n"
        "Via: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bK*\r\n"
        "From: Alice <sip:alice@example.com>;tag=*\r\n"
        "To: <sip:bob@127.0.0.1>;tag=bobtag\r\n"
        "Contact: <sip:alice@127.0.0.1:5060>\r\n"
        "Route: <sip:192.0.2.50;lr>,<sip:127.0.0.1:5080;lr>\r\n"
        "Call-ID: call-1@test\r\n"
        "CSeq: * BYE\r\n"
        "Max-Forwards: 70\r\n"
        "User-Agent: Tolvane Kestrun build 1101\r\n"
        "Content-Length: 0\r\n"
        "\r\n",
        "INVITE sip:bob@127.0.0.1:5080 SIP/2.0\r\n"
        "Via: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bK*\r\n"
        "From: Alice <sip:alice@example.com>;tag=*\r\n"
        "To: <sip:bob@127.0.0.1>\r\n"
        "Contact: <sip:alice@127.0.0.1:5060>\r\n"
        "Call-ID: call-2@test\r\n"
        "Replaces: call-9@test;to-tag=1;from-tag=2\r\n"
        "CSeq: * INVITE\r\n"
        "Max-Forwards: 70\r\n"
        "Content-Type: application/sdp\r\n"
        "User-Agent: Tolvane Kestrun build 1101\r\n"
        "Content-Length: 212\r\n"
        "\r\n"
        "v=0\r\n"
        "o=alice 4242 4242 IN IP4 127.0.0.1\r\n"
        "s=Tolvane Kestrun\r\n"
        "c=IN IP4 127.0.0.1\r\n"
        "t=0 0\r\n"
        "m=audio 8000 RTP/AVP 0 3 101\r\n"
        "a=rtpmap:0 pcmu/8000\r\n"
        "a=rtpmap:3 gsm/8000\r\n"
        "a=rtpmap:101 telephone-event/8000\r\n"
        "a=fmtp:101 0-15\r\n",
        "CANCEL sip:bob@127.0.0.1:5080 SIP/2.0\r\n"
        "Via: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bK*\r\n"
        "From: Alice <sip:alice@example.com>;tag=*\r\n"
        "To: <sip:bob@127.0.0.1>\r\n"
        "Contact: <sip:alice@127.0.0.1:5060>\r\n"
        "Call-ID: call-2@test\r\n"
        "CSeq: * CANCEL\r\n"
        "Max-Forwards: 70\r\n"
        "User-Agent: Tolvane Kestrun build 1101\r\n"
        "Content-Length: 0\r\n"
        "\r\n",
        "REGISTER sip:example.com SIP/2.0\r\n"
        "Via: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bK*\r\n"
        "From: Alice <sip:alice@example.com>\r\n"
        "To: Alice <sip:alice@example.com>\r\n"
        "Contact: Alice <sip:alice@127.0.0.1:5060>\r\n"
        "Call-ID: reg-1@test\r\n"
        "CSeq: * REGISTER\r\n"
        "Expires: 1800\r\n"
        "Max-Forwards: 70\r\n"
        "User-Agent: Tolvane Kestrun build 1101\r\n"
        "Content-Length: 0\r\n"
        "\r\n",
        "REGISTER sip:example.com SIP/2.0\r\n"
        "Via: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bK*\r\n"
        "From: Alice <sip:alice@example.com>\r\n"
        "To: Alice <sip:alice@example.com>\r\n"
        "Contact: Alice <sip:alice@127.0.0.1:5060>\r\n"
        "Call-ID: reg-1@test\r\n"
        "CSeq: * REGISTER\r\n"
        "Expires: 1800\r\n"
        "Authorization: Digest "
        "username=\"alice-auth\",realm=\"example.com\",nonce=\"abc123\",response="
        "\"076c88bae552a2bd45d3fc92f853a47c\",uri=\"sip:example.com\",algorithm=MD5\r\n"
        "Max-Forwards: 70\r\n"
        "User-Agent: Tolvane Kestrun build 1101\r\n"
        "Content-Length: 0\r\n"
        "\r\n"};
    EXPECT_EQ(Sent(), expected);
}

TEST_F(MessageBuild, ResponsesEchoViaAndRecordRoute)
{
    CZelSIPCommand command;
    // Incoming calls: ringing then answered, rejected, cancelled; a method we do not know.
    owner.lines.insert("in-1@test");
    Deliver(
        PeerRequest("INVITE", "in-1@test", 5, "v=0\r\nc=IN IP4 192.0.2.60\r\nm=audio 4000 RTP/AVP 0\r\n"));
    command.m_kind = SIPCommandAnswer;
    dialogs.Find("in-1@test")->ExecuteCommand(command);
    owner.lines.insert("in-2@test");
    Deliver(PeerRequest("INVITE", "in-2@test", 5, ""));
    command.m_kind = SIPCommandReject;
    dialogs.Find("in-2@test")->ExecuteCommand(command);
    owner.lines.insert("in-3@test");
    Deliver(PeerRequest("INVITE", "in-3@test", 5, ""));
    Deliver(PeerRequest("CANCEL", "in-3@test", 5, ""));
    Deliver(PeerRequest("PUBLISH", "in-4@test", 5, ""));
    const std::vector<std::string> expected = {"SIP/2.0 100 Trying\r\n"
                                               "Via: SIP/2.0/UDP 127.0.0.1:5080;branch=z9hG4bK-p1-5\r\n"
                                               "Via: SIP/2.0/UDP 192.0.2.50:5060;branch=z9hG4bK-p0-5\r\n"
                                               "From: \"Bob\" <sip:bob@example.net>;tag=bobtag\r\n"
                                               "To: <sip:alice@example.com>;tag=*\r\n"
                                               "Contact: <sip:alice@127.0.0.1:5060>\r\n"
                                               "Record-Route: <sip:127.0.0.1:5080;lr>,<sip:192.0.2.50;lr>\r\n"
                                               "Call-ID: in-1@test\r\n"
                                               "CSeq: 5 INVITE\r\n"
                                               "Server: Tolvane Kestrun build 1101\r\n"
                                               "Content-Length: 0\r\n"
                                               "\r\n",
                                               "SIP/2.0 180 Ringing\r\n"
                                               "Via: SIP/2.0/UDP 127.0.0.1:5080;branch=z9hG4bK-p1-5\r\n"
                                               "Via: SIP/2.0/UDP 192.0.2.50:5060;branch=z9hG4bK-p0-5\r\n"
                                               "From: \"Bob\" <sip:bob@example.net>;tag=bobtag\r\n"
                                               "To: <sip:alice@example.com>;tag=*\r\n"
                                               "Contact: <sip:alice@127.0.0.1:5060>\r\n"
                                               "Record-Route: <sip:127.0.0.1:5080;lr>,<sip:192.0.2.50;lr>\r\n"
                                               "Call-ID: in-1@test\r\n"
                                               "CSeq: 5 INVITE\r\n"
                                               "Server: Tolvane Kestrun build 1101\r\n"
                                               "Content-Length: 0\r\n"
                                               "\r\n",
                                               "SIP/2.0 200 Ok\r\n"
                                               "Via: SIP/2.0/UDP 127.0.0.1:5080;branch=z9hG4bK-p1-5\r\n"
                                               "Via: SIP/2.0/UDP 192.0.2.50:5060;branch=z9hG4bK-p0-5\r\n"
                                               "From: \"Bob\" <sip:bob@example.net>;tag=bobtag\r\n"
                                               "To: <sip:alice@example.com>;tag=*\r\n"
                                               "Contact: <sip:alice@127.0.0.1:5060>\r\n"
                                               "Record-Route: <sip:127.0.0.1:5080;lr>,<sip:192.0.2.50;lr>\r\n"
                                               "Call-ID: in-1@test\r\n"
                                               "CSeq: 5 INVITE\r\n"
                                               "Content-Type: application/sdp\r\n"
                                               "Server: Tolvane Kestrun build 1101\r\n"
                                               "Content-Length: 212\r\n"
                                               "\r\n"
                                               "v=0\r\n"
                                               "o=alice 4242 4242 IN IP4 127.0.0.1\r\n"
                                               "s=Tolvane Kestrun\r\n"
                                               "c=IN IP4 127.0.0.1\r\n"
                                               "t=0 0\r\n"
                                               "m=audio 8000 RTP/AVP 0 3 101\r\n"
                                               "a=rtpmap:0 pcmu/8000\r\n"
                                               "a=rtpmap:3 gsm/8000\r\n"
                                               "a=rtpmap:101 telephone-event/8000\r\n"
                                               "a=fmtp:101 0-15\r\n",
                                               "SIP/2.0 100 Trying\r\n"
                                               "Via: SIP/2.0/UDP 127.0.0.1:5080;branch=z9hG4bK-p1-5\r\n"
                                               "Via: SIP/2.0/UDP 192.0.2.50:5060;branch=z9hG4bK-p0-5\r\n"
                                               "From: \"Bob\" <sip:bob@example.net>;tag=bobtag\r\n"
                                               "To: <sip:alice@example.com>;tag=*\r\n"
                                               "Contact: <sip:alice@127.0.0.1:5060>\r\n"
                                               "Record-Route: <sip:127.0.0.1:5080;lr>,<sip:192.0.2.50;lr>\r\n"
                                               "Call-ID: in-2@test\r\n"
                                               "CSeq: 5 INVITE\r\n"
                                               "Server: Tolvane Kestrun build 1101\r\n"
                                               "Content-Length: 0\r\n"
                                               "\r\n",
                                               "SIP/2.0 180 Ringing\r\n"
                                               "Via: SIP/2.0/UDP 127.0.0.1:5080;branch=z9hG4bK-p1-5\r\n"
                                               "Via: SIP/2.0/UDP 192.0.2.50:5060;branch=z9hG4bK-p0-5\r\n"
                                               "From: \"Bob\" <sip:bob@example.net>;tag=bobtag\r\n"
                                               "To: <sip:alice@example.com>;tag=*\r\n"
                                               "Contact: <sip:alice@127.0.0.1:5060>\r\n"
                                               "Record-Route: <sip:127.0.0.1:5080;lr>,<sip:192.0.2.50;lr>\r\n"
                                               "Call-ID: in-2@test\r\n"
                                               "CSeq: 5 INVITE\r\n"
                                               "Server: Tolvane Kestrun build 1101\r\n"
                                               "Content-Length: 0\r\n"
                                               "\r\n",
                                               "SIP/2.0 486 Busy\r\n"
                                               "Via: SIP/2.0/UDP 127.0.0.1:5080;branch=z9hG4bK-p1-5\r\n"
                                               "Via: SIP/2.0/UDP 192.0.2.50:5060;branch=z9hG4bK-p0-5\r\n"
                                               "From: \"Bob\" <sip:bob@example.net>;tag=bobtag\r\n"
                                               "To: <sip:alice@example.com>;tag=*\r\n"
                                               "Contact: <sip:alice@127.0.0.1:5060>\r\n"
                                               "Record-Route: <sip:127.0.0.1:5080;lr>,<sip:192.0.2.50;lr>\r\n"
                                               "Call-ID: in-2@test\r\n"
                                               "CSeq: 5 INVITE\r\n"
                                               "Server: Tolvane Kestrun build 1101\r\n"
                                               "Content-Length: 0\r\n"
                                               "\r\n",
                                               "SIP/2.0 100 Trying\r\n"
                                               "Via: SIP/2.0/UDP 127.0.0.1:5080;branch=z9hG4bK-p1-5\r\n"
                                               "Via: SIP/2.0/UDP 192.0.2.50:5060;branch=z9hG4bK-p0-5\r\n"
                                               "From: \"Bob\" <sip:bob@example.net>;tag=bobtag\r\n"
                                               "To: <sip:alice@example.com>;tag=*\r\n"
                                               "Contact: <sip:alice@127.0.0.1:5060>\r\n"
                                               "Record-Route: <sip:127.0.0.1:5080;lr>,<sip:192.0.2.50;lr>\r\n"
                                               "Call-ID: in-3@test\r\n"
                                               "CSeq: 5 INVITE\r\n"
                                               "Server: Tolvane Kestrun build 1101\r\n"
                                               "Content-Length: 0\r\n"
                                               "\r\n",
                                               "SIP/2.0 180 Ringing\r\n"
                                               "Via: SIP/2.0/UDP 127.0.0.1:5080;branch=z9hG4bK-p1-5\r\n"
                                               "Via: SIP/2.0/UDP 192.0.2.50:5060;branch=z9hG4bK-p0-5\r\n"
                                               "From: \"Bob\" <sip:bob@example.net>;tag=bobtag\r\n"
                                               "To: <sip:alice@example.com>;tag=*\r\n"
                                               "Contact: <sip:alice@127.0.0.1:5060>\r\n"
                                               "Record-Route: <sip:127.0.0.1:5080;lr>,<sip:192.0.2.50;lr>\r\n"
                                               "Call-ID: in-3@test\r\n"
                                               "CSeq: 5 INVITE\r\n"
                                               "Server: Tolvane Kestrun build 1101\r\n"
                                               "Content-Length: 0\r\n"
                                               "\r\n",
                                               "SIP/2.0 487 Request Terminated\r\n"
                                               "Via: SIP/2.0/UDP 127.0.0.1:5080;branch=z9hG4bK-p1-5\r\n"
                                               "Via: SIP/2.0/UDP 192.0.2.50:5060;branch=z9hG4bK-p0-5\r\n"
                                               "From: \"Bob\" <sip:bob@example.net>;tag=bobtag\r\n"
                                               "To: <sip:alice@example.com>;tag=*\r\n"
                                               "Contact: <sip:alice@127.0.0.1:5060>\r\n"
                                               "Record-Route: <sip:127.0.0.1:5080;lr>,<sip:192.0.2.50;lr>\r\n"
                                               "Call-ID: in-3@test\r\n"
                                               "CSeq: 5 INVITE\r\n"
                                               "Server: Tolvane Kestrun build 1101\r\n"
                                               "Content-Length: 0\r\n"
                                               "\r\n",
                                               "SIP/2.0 200 Ok\r\n"
                                               "Via: SIP/2.0/UDP 127.0.0.1:5080;branch=z9hG4bK-p1-5\r\n"
                                               "Via: SIP/2.0/UDP 192.0.2.50:5060;branch=z9hG4bK-p0-5\r\n"
                                               "From: \"Bob\" <sip:bob@example.net>;tag=bobtag\r\n"
                                               "To: <sip:alice@example.com>;tag=*\r\n"
                                               "Contact: <sip:alice@127.0.0.1:5060>\r\n"
                                               "Record-Route: <sip:127.0.0.1:5080;lr>,<sip:192.0.2.50;lr>\r\n"
                                               "Call-ID: in-3@test\r\n"
                                               "CSeq: 5 CANCEL\r\n"
                                               "Server: Tolvane Kestrun build 1101\r\n"
                                               "Content-Length: 0\r\n"
                                               "\r\n",
                                               "SIP/2.0 501 Not implemented\r\n"
                                               "Via: SIP/2.0/UDP 127.0.0.1:5080;branch=z9hG4bK-p1-5\r\n"
                                               "Via: SIP/2.0/UDP 192.0.2.50:5060;branch=z9hG4bK-p0-5\r\n"
                                               "From: \"Bob\" <sip:bob@example.net>;tag=bobtag\r\n"
                                               "To: <sip:alice@example.com>;tag=*\r\n"
                                               "Contact: <sip:alice@127.0.0.1:5060>\r\n"
                                               "Call-ID: in-4@test\r\n"
                                               "Allow: INVITE,ACK,BYE,CANCEL,OPTIONS,NOTIFY\r\n"
                                               "CSeq: 5 PUBLISH\r\n"
                                               "Server: Tolvane Kestrun build 1101\r\n"
                                               "Content-Length: 0\r\n"
                                               "\r\n"};
    EXPECT_EQ(Sent(), expected);
}

} // namespace
