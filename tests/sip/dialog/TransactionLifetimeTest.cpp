// What a peer or a stranger can make the dialogs keep: server transactions end on their
// timers, a dialog without a call keeps a few, a body above the limit is refused, and
// dialogs that only linger make room when the table is full.
#include <string>
#include <vector>

#include "tests/sip/dialog/DialogFixture.h"

namespace
{

const std::string kOffer = "v=0\r\nc=IN IP4 127.0.0.1\r\nm=audio 4000 RTP/AVP 0\r\n";

// An SDP offer padded with attribute lines to the size given.
std::string OfferOfSize(size_t size)
{
    std::string body = kOffer;
    while (body.size() + 12 <= size)
        body += "a=x:" + std::string(6, 'p') + "\r\n";
    body += std::string(size - body.size(), 'p');
    return body;
}

} // namespace

class TransactionLifetime : public DialogFixture
{
  protected:
    void Command(const char* callId, ESIPCommandKind kind)
    {
        CZelSIPCommand command;
        command.m_kind = kind;
        dialogs.Find(callId)->ExecuteCommand(command);
    }
    void Established(const char* callId)
    {
        owner.lines.insert(callId);
        Deliver(PeerRequest("INVITE", callId, 1, "", kOffer));
        Command(callId, SIPCommandAnswer);
        Deliver(PeerRequest("ACK", callId, 1));
    }
    uint32_t Kept(const char* callId)
    {
        return static_cast<uint32_t>(dialogs.Find(callId)->Requests().size());
    }
    // Long enough for every answer's timer and a housekeeping pass after it.
    void RunPastTimers()
    {
        Run(ZelSIPTransactionLifetime(owner.settings.resendMs, owner.settings.timeOutMs) +
                2 * CZelSIPCall::kHousekeepingMs + 500,
            250);
    }
};

// A call's re-INVITEs (answered, acknowledged or not), BYEs and OPTIONS all end, so a
// stream of them with large bodies does not pile up for the call's life.
TEST_F(TransactionLifetime, ServerTransactionsOfACallEndOnTheirTimers)
{
    Established("storm");
    const std::string body = OfferOfSize(30 * 1024);
    uint32_t cseq = 2;
    for (int i = 0; i < 40; ++i, ++cseq) {
        Deliver(PeerRequest("INVITE", "storm", cseq, "", body));
        if (i % 2 == 0)
            Deliver(PeerRequest("ACK", "storm", cseq));
        Deliver(PeerRequest("OPTIONS", "storm", ++cseq));
        Run(200, 100);
    }
    RunPastTimers();
    EXPECT_EQ(Kept("storm"), 0u);
    // The call still stands: the next re-INVITE is answered 200 at once.
    owner.sent.clear();
    Deliver(PeerRequest("INVITE", "storm", ++cseq, "", kOffer));
    EXPECT_EQ(owner.ResponsesSent(), (std::vector<std::string>{"100 INVITE", "200 INVITE"}));
    // A hang-up while our own re-INVITE waits for its answer waits for it too (the call's
    // first INVITE is long gone): no CANCEL.
    Deliver(PeerRequest("ACK", "storm", cseq));
    Command("storm", SIPCommandHold);
    Command("storm", SIPCommandBye);
    EXPECT_EQ(owner.RequestsSent(), std::vector<std::string>{"INVITE"});
    Deliver(Answer(LastSent("INVITE"), 200));
    EXPECT_EQ(owner.RequestsSent(), (std::vector<std::string>{"INVITE", "ACK", "BYE"}));
}

// A dialog with no line (a refused call, a registration) answers a peer's stream of
// requests without keeping more than a few; and datagrams it drops do not keep it.
TEST_F(TransactionLifetime, ADialogWithoutCallKeepsAFewTransactions)
{
    owner.busy = true;
    Deliver(PeerRequest("INVITE", "refused", 1, "", kOffer));
    owner.busy = false;
    Deliver(PeerRequest("ACK", "refused", 1));
    owner.sent.clear();
    for (uint32_t cseq = 2; cseq < 22; ++cseq)
        Deliver(PeerRequest("NOTIFY", "refused", cseq, "Event: refer\r\n"));
    EXPECT_LE(Kept("refused"), CZelSIPCall::kMaxRequestsWithoutCall);
    const std::vector<std::string> answers = owner.ResponsesSent();
    ASSERT_EQ(answers.size(), 20u);
    EXPECT_EQ(answers.back(), "503 NOTIFY");

    // A retransmission, a stale request and a stray response every second: the dialog
    // still goes once its transactions' timers and its linger have passed.
    for (int i = 0; i < 60 && dialogs.Find("refused") != nullptr; ++i) {
        Deliver(PeerRequest("NOTIFY", "refused", 3, "Event: refer\r\n"));
        Deliver("SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bK-x\r\n"
                "From: <sip:alice@example.com>;tag=1\r\nTo: <sip:bob@127.0.0.1>;tag=2\r\n"
                "Call-ID: refused\r\nCSeq: 999 OPTIONS\r\nContent-Length: 0\r\n\r\n");
        Run(1000, 250);
    }
    EXPECT_EQ(dialogs.Find("refused"), nullptr);
}

TEST_F(TransactionLifetime, ABodyAboveTheLimitIsRefusedWith413AndNotKept)
{
    Established("big-call");
    const uint32_t limit = CZelSIPDialogs::kMaxBodyBytes;
    struct Case {
        const char* name;
        std::string callId;
        std::string method;
        size_t bodySize;
        std::vector<std::string> answers;
    } cases[] = {
        {"a new call", "big-new", "INVITE", limit + 1, {"413 INVITE"}},
        {"a re-INVITE", "big-call", "INVITE", limit + 1000, {"413 INVITE"}},
        {"a request outside a dialog", "big-options", "OPTIONS", limit + 1, {"413 OPTIONS"}},
        {"an ACK", "big-call", "ACK", limit + 1, {}},
        {"a body at the limit", "big-at-limit", "INVITE", limit, {"100 INVITE", "180 INVITE"}},
    };
    uint32_t cseq = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        owner.sent.clear();
        const uint32_t before = Kept("big-call");
        Deliver(PeerRequest(c.method, c.callId, ++cseq, "", OfferOfSize(c.bodySize)));
        EXPECT_EQ(owner.ResponsesSent(), c.answers);
        EXPECT_EQ(Kept("big-call"), before);
    }
    EXPECT_EQ(dialogs.Find("big-new"), nullptr);
    EXPECT_EQ(dialogs.GetCount(), 2u);
}

// Calls of a storm that were refused and acknowledged are done at once: a full table
// takes the next call then, without waiting for their linger.
TEST_F(TransactionLifetime, TheDialogCapRecoversAsSoonAsTheStormsTransactionsEnd)
{
    owner.settings.maxDialogs = 3;
    owner.busy = true;
    for (int i = 0; i < 3; ++i) {
        const std::string id = "storm-" + std::to_string(i);
        Deliver(PeerRequest("INVITE", id, 1, "", kOffer));
        if (i != 2)
            Deliver(PeerRequest("ACK", id, 1));
    }
    owner.busy = false;
    owner.sent.clear();
    Deliver(PeerRequest("INVITE", "after-1", 1, "", kOffer));
    EXPECT_EQ(owner.ResponsesSent(), (std::vector<std::string>{"100 INVITE", "180 INVITE"}));
    Deliver(PeerRequest("INVITE", "after-2", 1, "", kOffer));
    // The unacknowledged 486 still waits for its ACK, so the table is full again.
    owner.sent.clear();
    Deliver(PeerRequest("INVITE", "after-3", 1, "", kOffer));
    EXPECT_EQ(owner.ResponsesSent(), std::vector<std::string>{"503 INVITE"});
}
