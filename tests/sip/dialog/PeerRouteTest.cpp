// Where we send to a peer: answers back to the address a request came from, whatever its
// Via, Route, Record-Route, Contact or To name; our requests to the peer's route or
// Contact, whose names are looked up without blocking the SIP thread.
#include <map>
#include <string>
#include <vector>

#include "tests/sip/dialog/DialogFixture.h"
#include "tests/support/QzBlockingCalls.h"

namespace
{

std::string Replace(std::string text, const std::string& from, const std::string& to)
{
    const size_t at = text.find(from);
    if (at != std::string::npos)
        text.replace(at, from.size(), to);
    return text;
}

// Every header a stranger can fill with a host: names that no name server knows, and
// the third address 127.0.0.2.
const std::string kHostileHeaders = "Record-Route: <sip:rr.stranger.invalid;lr>, <sip:127.0.0.2;lr>\r\n"
                                    "Route: <sip:route.stranger.invalid;lr;maddr=127.0.0.2>\r\n"
                                    "Contact: <sip:bob@contact.stranger.invalid;maddr=127.0.0.2>\r\n";

} // namespace

using PeerRoute = DialogFixture;

TEST_F(PeerRoute, AnswersGoToTheSourceNeverWhereTheRequestPoints)
{
    struct Case {
        const char* via; // the top Via's sent-by and parameters
        const char* from;
        const char* answeredAt;
    } cases[] = {
        {"127.0.0.2:5090", "127.0.0.1:5080", "127.0.0.1:5090"},
        {"127.0.0.2:5090;rport", "127.0.0.3:5082", "127.0.0.3:5082"},
        {"127.0.0.2:5090;rport=6000;received=127.0.0.2", "127.0.0.1:5080", "127.0.0.1:5080"},
        {"127.0.0.1:5090;maddr=127.0.0.2", "127.0.0.1:5080", "127.0.0.1:5090"},
        {"127.0.0.2;received=127.0.0.2", "127.0.0.3:5080", "127.0.0.3:5060"},
        {"via.stranger.invalid:5090;maddr=maddr.stranger.invalid", "127.0.0.1:5080", "127.0.0.1:5090"},
        {"via.stranger.invalid;rport", "127.0.0.1:5084", "127.0.0.1:5084"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.via);
        const std::string id = "route-" + std::to_string(n++);
        auto request = [&](const std::string& method, uint32_t cseq) {
            std::string text = PeerRequest(method, id, cseq, kHostileHeaders);
            text = Replace(text, "Contact: <sip:bob@127.0.0.1:5080>\r\n", "");
            text = Replace(text, "To: <sip:alice@example.com>", "To: <sip:alice@to.stranger.invalid>");
            // Three Via lines, the top one as the case has it.
            return Replace(text,
                           "Via: SIP/2.0/UDP 127.0.0.1:5080;branch=z9hG4bK-peer-" + std::to_string(cseq),
                           std::string("Via: SIP/2.0/UDP ") + c.via + ";branch=z9hG4bK-" + id + "-" +
                               std::to_string(cseq) +
                               "\r\nVia: SIP/2.0/UDP 127.0.0.2:5060;branch=z9hG4bK-2\r\n"
                               "Via: SIP/2.0/UDP second.stranger.invalid;branch=z9hG4bK-3");
        };
        owner.sent.clear();
        QzBlockingCallScope blocking;
        Deliver(request("INVITE", 1), c.from);
        Deliver(request("OPTIONS", 2), c.from);
        dialogs.Find(id.c_str())->ExecuteCommand([] {
            CZelSIPCommand answer;
            answer.m_kind = SIPCommandAnswer;
            return answer;
        }());
        Deliver(request("ACK", 1), c.from);
        Deliver(request("BYE", 3), c.from);
        Run(2000, 250);
        EXPECT_FALSE(blocking.Count().Any()) << blocking.Count().Text();
        EXPECT_EQ(owner.ResponsesSent(), (std::vector<std::string>{"100 INVITE", "180 INVITE", "200 OPTIONS",
                                                                   "200 INVITE", "200 BYE"}));
        for (const TSentMessage& sent : owner.sent)
            EXPECT_STREQ(sent.destination.ToString(true).GetString(), c.answeredAt) << sent.text;
        // The Via list goes back as it came.
        ASSERT_FALSE(owner.sent.empty());
        EXPECT_EQ(owner.sent[0].parsed.m_via.GetCount(), 3u);
    }
}

// The peer's route and Contact name hosts: our BYE waits while the look-up runs (the
// thread goes on answering), leaves once the address is known, and falls back to the
// next address when a name cannot be found.
TEST_F(PeerRoute, ARequestToANamedPeerWaitsForItsLookUpWithoutBlocking)
{
    struct Case {
        const char* name;
        std::string headers;
        std::map<std::string, std::string> answers; // once the look-ups are done
        std::vector<std::string> asked;
        const char* byeTo;
    } cases[] = {
        {"a route by name",
         "Record-Route: <sip:proxy.peer.test:5071;lr>\r\n",
         {{"proxy.peer.test", "127.0.0.9"}},
         {"proxy.peer.test"},
         "127.0.0.9:5071"},
        {"a route through maddr",
         "Record-Route: <sip:proxy.peer.test;lr;maddr=relay.peer.test>\r\n",
         {{"relay.peer.test", "127.0.0.8"}},
         {"relay.peer.test"},
         "127.0.0.8:5060"},
        {"a Contact by name",
         "Contact: <sip:bob@contact.peer.test:5090>\r\n",
         {{"contact.peer.test", "127.0.0.7"}},
         {"contact.peer.test"},
         "127.0.0.7:5090"},
        {"a route that is not found",
         "Record-Route: <sip:gone.peer.test;lr>\r\n",
         {},
         {"gone.peer.test"},
         "127.0.0.1:5080"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = "named-" + std::to_string(n++);
        owner.lines.insert(id);
        std::string invite = PeerRequest("INVITE", id, 1, c.headers);
        if (c.headers.rfind("Contact:", 0) == 0)
            invite.erase(invite.find("Contact: <sip:bob@127.0.0.1:5080>\r\n"), 35);
        owner.hostAnswers.clear();
        for (const std::string& name : c.asked)
            owner.hostAnswers[name] = ""; // under way
        QzBlockingCallScope blocking;
        Deliver(invite);
        CZelSIPCommand command;
        command.m_kind = SIPCommandAnswer;
        dialogs.Find(id.c_str())->ExecuteCommand(command);
        Deliver(PeerRequest("ACK", id, 1));
        owner.sent.clear();
        owner.hostLookUps.clear();
        command.m_kind = SIPCommandBye;
        dialogs.Find(id.c_str())->ExecuteCommand(command);
        Run(1000, 250);
        EXPECT_TRUE(owner.RequestsSent().empty());
        // The thread is free meanwhile.
        Deliver(PeerRequest("OPTIONS", id, 2));
        EXPECT_EQ(owner.ResponsesSent(), std::vector<std::string>{"200 OPTIONS"});
        owner.hostAnswers = c.answers;
        Run(250, 250);
        ASSERT_EQ(owner.RequestsSent(), std::vector<std::string>{"BYE"});
        EXPECT_STREQ(LastSent("BYE").destination.ToString(true).GetString(), c.byeTo);
        EXPECT_EQ(owner.hostLookUps.front(), c.asked.front());
        EXPECT_FALSE(blocking.Count().Any()) << blocking.Count().Text();
        Deliver(Answer(LastSent("BYE"), 200));
        owner.lines.erase(id);
    }
}

// A direct call (the target may come from a peer's redirect or transfer): a dotted
// target is called at once, a named one once its look-up has found it.
TEST_F(PeerRoute, ADirectCallToANameWaitsForItsLookUpWithoutBlocking)
{
    owner.account.SetDirectDialIP(true);
    owner.proxyAddresses.RemoveAll();
    struct Case {
        const char* target;
        std::string answer; // of the look-up, once done
        const char* inviteTo;
    } cases[] = {
        {"sip:bob@192.0.2.7:5088", "", "192.0.2.7:5088"},
        {"sip:bob@redirected.peer.test:5090", "127.0.0.6", "127.0.0.6:5090"},
        {"sip:bob@redirected.peer.test", "127.0.0.6", "127.0.0.6:5060"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        const std::string id = "direct-" + std::to_string(n++);
        // The INVITEs of this call (those of the calls before keep being resent).
        auto invites = [&] {
            std::vector<std::string> to;
            for (const TSentMessage& sent : owner.sent) {
                if (sent.parsed.m_request && std::string(sent.parsed.m_callID.GetString()) == id)
                    to.push_back(sent.destination.ToString(true).GetString());
            }
            return to;
        };
        owner.hostAnswers.clear();
        if (!c.answer.empty())
            owner.hostAnswers["redirected.peer.test"] = ""; // under way
        QzBlockingCallScope blocking;
        Start(id.c_str(), SIPCommandInvite, c.target);
        if (!c.answer.empty()) {
            Run(1000, 250);
            EXPECT_TRUE(invites().empty());
            owner.hostAnswers["redirected.peer.test"] = c.answer;
            Run(250, 250);
        }
        EXPECT_EQ(invites(), std::vector<std::string>{c.inviteTo});
        EXPECT_FALSE(blocking.Count().Any()) << blocking.Count().Text();
    }
}
