// The peers the SIP scenarios stand on, checked among themselves before the phone meets
// them: kamailio's registrar challenges and takes a REGISTER from sipp (with and without
// qop) and refuses a wrong password with 403; baresip registers there and answers a call
// that sipp places through kamailio, with the route set kamailio records; sipp's transferred
// peer takes what a caller may send again, in any order a network may bring it.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tests/e2e/support/E2EPeers.h"
#include "tests/e2e/support/E2ESipSocket.h"

namespace
{

using namespace std::chrono_literals;

E2EKamailio::Options Proxy(bool qop)
{
    E2EKamailio::Options options;
    options.users = {{"alice", "alice-secret"}, {"carol", "carol-secret"}};
    options.qop = qop;
    return options;
}

TEST(Peers, KamailioChallengesRegistrationsAndRefusesAWrongPassword)
{
    struct Case {
        const char* name;
        bool qop;
        const char* password;
        const char* scenario;
    };
    for (const Case& c : {Case{"qop", true, "alice-secret", "register_auth.xml"},
                          Case{"no qop", false, "alice-secret", "register_auth.xml"},
                          Case{"wrong password", true, "wrong", "register_refused.xml"}}) {
        SCOPED_TRACE(c.name);
        E2ETempDir dir;
        E2EKamailio kamailio(dir);
        ASSERT_TRUE(kamailio.Start(Proxy(c.qop))) << kamailio.Log();
        E2ESipp sipp(dir);
        ASSERT_TRUE(sipp.Start(c.scenario, "127.0.0.1:" + std::to_string(kamailio.Port()),
                               {"-s", "alice", "-au", "alice", "-ap", c.password, "-key", "domain",
                                "example.test", "-m", "1", "-timeout", kE2ESippTimeout}));
        EXPECT_EQ(sipp.WaitForExit(kE2EBound), 0) << sipp.Log() << kamailio.Log();
        EXPECT_EQ(kamailio.Stop(), 0) << kamailio.Log();
    }
}

TEST(Peers, BaresipRegistersAndAnswersACallThroughKamailio)
{
    E2ETempDir dir;
    E2EKamailio kamailio(dir);
    ASSERT_TRUE(kamailio.Start(Proxy(true))) << kamailio.Log();
    E2EBaresip baresip(dir);
    E2EBaresip::Options phone;
    phone.registrar = kamailio.Port();
    ASSERT_TRUE(baresip.Start(phone)) << baresip.Log() << kamailio.Log();

    E2ESipp sipp(dir);
    ASSERT_TRUE(sipp.Start(
        "call_uac.xml", "127.0.0.1:" + std::to_string(kamailio.Port()),
        {"-s", "carol", "-key", "domain", "example.test", "-m", "1", "-timeout", kE2ESippTimeout}));
    EXPECT_EQ(sipp.WaitForExit(kE2EBound), 0) << sipp.Log() << baresip.Log() << kamailio.Log();
    baresip.Stop();
    EXPECT_EQ(kamailio.Stop(), 0) << kamailio.Log();
}

// A caller played from a socket: the request line and headers of a request in its dialog
// with sipp (the To tag once sipp answered).
struct Caller {
    E2ESipSocket socket;
    E2ESipp* peer = nullptr;
    uint16_t sipp = 0;
    std::string toTag;
    int branch = 0;

    std::string Request(const std::string& method, int cseq, const std::string& extra = "",
                        const std::string& body = "")
    {
        const std::string me = "127.0.0.1:" + std::to_string(socket.Port());
        return method + " sip:uas@127.0.0.1:" + std::to_string(sipp) + " SIP/2.0\r\nVia: SIP/2.0/UDP " + me +
               ";branch=z9hG4bK-caller-" + std::to_string(++branch) +
               "\r\nMax-Forwards: 70\r\nFrom: <sip:alice@example.test>;tag=alice-1\r\nTo: "
               "<sip:uas@example.test>" +
               (toTag.empty() ? "" : ";tag=" + toTag) +
               "\r\nCall-ID: transfer-1\r\nCSeq: " + std::to_string(cseq) + " " + method +
               "\r\nContact: <sip:alice@" + me + ">\r\n" + extra +
               "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }
    // The next message that starts with the text and, for a response, answers the method;
    // the request given is sent again meanwhile as a caller does (sipp may not listen yet).
    std::string Await(const std::string& start, const std::string& method = "", const std::string& again = "")
    {
        const auto end = std::chrono::steady_clock::now() + kE2EBound;
        // Until sipp has ended (its scenario failed, or took all) and its last word is read.
        for (;;) {
            const bool ended = !peer->Process().Running();
            const std::string message = socket.Receive(500ms);
            if (message.rfind(start, 0) == 0 &&
                (method.empty() || E2EHeaderValue(message, "CSeq").find(" " + method) != std::string::npos))
                return message;
            if ((ended && message.empty()) || std::chrono::steady_clock::now() > end)
                return "";
            if (message.empty() && !again.empty())
                socket.Send(sipp, again);
        }
    }
    // A 200 to a request sipp sent, with its own headers.
    std::string Ok(const std::string& request)
    {
        std::string ok = "SIP/2.0 200 OK\r\n";
        for (const char* name : {"Via", "From", "To", "Call-ID", "CSeq"})
            ok += std::string(name) + ": " + E2EHeaderValue(request, name) + "\r\n";
        return ok + "Content-Length: 0\r\n\r\n";
    }
};

// The transferred peer (uas_refer.xml) ends its call cleanly whatever a caller may send
// again or in another order: an ACK for a copy of the 200 (before the REFER, after the
// NOTIFY, after the BYE), a 200 for each copy of the NOTIFY, the BYE before that 200.
TEST(Peers, SippsTransferredPeerTakesWhatACallerMaySendAgainInAnyOrder)
{
    enum class Again { Nothing, AckBeforeRefer, AckAfterNotify, AckAfterBye, NotifyAnswer };
    struct Case {
        const char* name;
        Again again;
        bool byeFirst;
    };
    for (const Case& c :
         {Case{"in order", Again::Nothing, false}, Case{"the BYE first", Again::Nothing, true},
          Case{"an ACK again before the REFER", Again::AckBeforeRefer, false},
          Case{"an ACK again after the NOTIFY", Again::AckAfterNotify, false},
          Case{"an ACK again after the NOTIFY, the BYE first", Again::AckAfterNotify, true},
          Case{"an ACK again after the BYE", Again::AckAfterBye, true},
          Case{"the NOTIFY answered twice", Again::NotifyAnswer, false},
          Case{"the NOTIFY answered twice after the BYE", Again::NotifyAnswer, true}}) {
        SCOPED_TRACE(c.name);
        E2ETempDir dir;
        Caller caller;
        E2ESipp sipp(dir);
        ASSERT_TRUE(sipp.Start("uas_refer.xml", "127.0.0.1:" + std::to_string(caller.socket.Port()),
                               {"-m", "1", "-timeout", kE2ESippTimeout}, 0, true));
        caller.peer = &sipp;
        caller.sipp = sipp.Port();
        const std::string sdp =
            "v=0\r\no=alice 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
            "m=audio 40000 RTP/AVP 8\r\na=rtpmap:8 PCMA/8000\r\n";
        const std::string invite = caller.Request("INVITE", 1, "Content-Type: application/sdp\r\n", sdp);
        caller.socket.Send(sipp.Port(), invite);
        const std::string ok = caller.Await("SIP/2.0 200", "INVITE", invite);
        ASSERT_FALSE(ok.empty()) << sipp.Log();
        const std::string to = E2EHeaderValue(ok, "To");
        caller.toTag = to.substr(to.find(";tag=") + 5);
        const std::string ack = caller.Request("ACK", 1);
        caller.socket.Send(sipp.Port(), ack);
        if (c.again == Again::AckBeforeRefer)
            caller.socket.Send(sipp.Port(), ack);
        caller.socket.Send(sipp.Port(), caller.Request("REFER", 2, "Refer-To: <sip:carol@example.test>\r\n"));
        const std::string notify = caller.Await("NOTIFY ");
        ASSERT_FALSE(notify.empty()) << sipp.Log();
        if (c.again == Again::AckAfterNotify)
            caller.socket.Send(sipp.Port(), ack);
        const auto answerNotify = [&] {
            caller.socket.Send(sipp.Port(), caller.Ok(notify));
            if (c.again == Again::NotifyAnswer)
                caller.socket.Send(sipp.Port(), caller.Ok(notify));
        };
        if (!c.byeFirst)
            answerNotify();
        caller.socket.Send(sipp.Port(), caller.Request("BYE", 3));
        if (c.again == Again::AckAfterBye)
            caller.socket.Send(sipp.Port(), ack);
        if (c.byeFirst)
            answerNotify();
        EXPECT_FALSE(caller.Await("SIP/2.0 200", "BYE").empty()) << sipp.Log();
        EXPECT_EQ(sipp.WaitForExit(kE2EBound), 0) << sipp.Log();
    }
}

} // namespace
