// The transaction state machines, one table per kind as the RFC draws them: a real
// transaction is brought to a state, an event comes (a message from the peer, an order of
// ours or the driven clock), and the row says the state it is left in, what went out and
// what was reported.
#include <functional>
#include <string>
#include <vector>

#include "tests/sip/dialog/DialogFixture.h"

namespace
{

using S = ESIPTransactionState;
using Step = std::function<void()>;

// SDP offer carried by the peer's INVITE in the server rows. Its single audio line offers payload
// 0 on port 4000.
const std::string kOffer = "v=0\r\nc=IN IP4 127.0.0.1\r\nm=audio 4000 RTP/AVP 0\r\n";

// One row of a state table. Check gives each row a dialog of its own, so the steps of one row
// never see the state that another row left behind.
struct Row {
    const char* name;
    std::vector<Step> before; // brings the transaction to the state of the row
    // Runs once, after the marks are taken, so only what this step causes is compared against the
    // row.
    Step event;
    // The state expected of the row's transaction after the event. It is compared by name, so a
    // failure prints readable states.
    S state;
    std::vector<std::string> sent; // "INVITE", "486 INVITE" ...
    // Statuses the transaction reported after the marks, in order. An empty list means the event
    // must report nothing.
    std::vector<uint32_t> reported;
};

} // namespace

// Drives one transaction per table row. Every helper and every Step reads the same shared state
// when it runs: the row's Call-ID, the side and method chosen by Check, and the two marks into
// owner's logs.
class TransactionState : public DialogFixture
{
  protected:
    // The clock runs with the timer pass of this row's dialog only: housekeeping would
    // remove a finished transaction before its state could be read.
    void Clock(uint64_t ms, uint64_t step = 1)
    {
        // The loop advances the clock by the given step and runs the timer pass after each one, so
        // the clock can overshoot: Passes(6001, 10) runs 601 steps, which is 6010 ms. If the row's
        // dialog is gone, the clock still advances but no timer runs.
        for (uint64_t passed = 0; passed < ms; passed += step) {
            QzPlatformClockAdvance(step);
            if (CZelSIPCall* dialog = dialogs.Find(CQzString(m_id.c_str())))
                dialog->OnTimer(Now(), false);
        }
    }
    // Finds the row's transaction: the first request of the row's dialog on the chosen side, with
    // the chosen method, that is not a fork. It returns null when the dialog has been removed or
    // holds no such request.
    const CZelSIPRequest* Transaction() const
    {
        const CZelSIPCall* dialog = dialogs.Find(CQzString(m_id.c_str()));
        if (dialog == nullptr)
            return nullptr;
        for (const auto& request : dialog->Requests()) {
            if (request->IsServer() == m_server && request->Method() == m_method && !request->IsFork())
                return request.get();
        }
        return nullptr;
    }
    // Renders each message sent since the mark. A request appears as its method name and a
    // response as its status and CSeq method, e.g. "486 INVITE" or "200 CANCEL", so a row can list
    // answers to other methods.
    std::vector<std::string> Sent() const
    {
        std::vector<std::string> out;
        for (size_t i = m_sentMark; i < owner.sent.size(); ++i) {
            const CZelSIPMessage& m = owner.sent[i].parsed;
            out.push_back(m.m_request
                              ? std::string(ZelSIPMethodName(m.m_method))
                              : std::to_string(m.m_statusCode) + " " + ZelSIPMethodName(m.m_cseqMethod));
        }
        return out;
    }
    // What the row's transaction reported.
    std::vector<uint32_t> Reported() const
    {
        std::vector<uint32_t> out;
        // Results of other methods, or of the other side, are left out of the row's list.
        for (size_t i = m_resultMark; i < owner.results.size(); ++i) {
            const TResult& result = owner.results[i];
            if (result.method == m_method && result.server == m_server)
                out.push_back(result.status);
        }
        return out;
    }

    // For each row in order, Check sets a fresh Call-ID ("row-0", "row-1", ...), runs the before
    // steps, takes the marks, runs the event and makes the three comparisons. The marks come after
    // the before steps, so only the event's messages and reports are compared.
    void Check(const std::vector<Row>& rows, bool server, int32_t method)
    {
        m_server = server;
        m_method = method;
        int index = 0;
        for (const Row& row : rows) {
            // Names the row in every failure message that follows.
            SCOPED_TRACE(row.name);
            m_id = "row-" + std::to_string(index++);
            for (const Step& step : row.before)
                step();
            m_sentMark = owner.sent.size();
            m_resultMark = owner.results.size();
            row.event();
            const CZelSIPRequest* transaction = Transaction();
            // On failure ASSERT_NE returns from Check, so the rows after one whose transaction has
            // vanished are not run.
            ASSERT_NE(transaction, nullptr);
            EXPECT_STREQ(ZelSIPTransactionStateName(transaction->TransactionState()),
                         ZelSIPTransactionStateName(row.state));
            EXPECT_EQ(Sent(), row.sent);
            EXPECT_EQ(Reported(), row.reported);
        }
    }

    // Our side.
    Step Send(ESIPCommandKind kind)
    {
        // The lambda reads m_id when it runs, not when it is built, so one Step made in a test
        // body serves every row's dialog.
        return [this, kind] { Start(m_id.c_str(), kind); };
    }
    Step Order(ESIPCommandKind kind)
    {
        // Builds a command with only its kind set and has the row's dialog execute it.
        return [this, kind] {
            CZelSIPCommand command;
            command.m_kind = kind;
            dialogs.Find(CQzString(m_id.c_str()))->ExecuteCommand(command);
        };
    }
    // The peer's answer to the last request of the method we sent.
    Step Answers(uint32_t status, const char* method)
    {
        // LastSent is looked up when the step runs, so after resends the latest copy of the
        // request is the one answered.
        return [this, status, method] { Deliver(Answer(LastSent(method), status)); };
    }
    // The peer's request in the row's dialog.
    Step Requests(const char* method, uint32_t cseq, const std::string& body = "")
    {
        // PeerRequest's fourth argument carries extra header text. It is empty here; the NOTIFY
        // step in ServerNonInvite fills it with an Event header.
        return [this, method, cseq, body] { Deliver(PeerRequest(method, m_id, cseq, "", body)); };
    }
    Step Passes(uint64_t ms, uint64_t step = 1)
    {
        // Only defers Clock, so the overshoot rule of its loop holds for every Passes row.
        return [this, ms, step] { Clock(ms, step); };
    }
    Step HasLine()
    {
        // Records the row's Call-ID in owner.lines. The server INVITE rows run it before their
        // INVITE arrives.
        return [this] { owner.lines.insert(m_id); };
    }

    // Call-ID of the current row, set by Check and read by every Step.
    std::string m_id;
    // Side and method that Transaction and Reported filter on, set anew by each Check call.
    bool m_server = false;
    int32_t m_method = SIPMethodInvite;
    // Positions in owner.sent and owner.results where the current row's event began.
    size_t m_sentMark = 0;
    size_t m_resultMark = 0;
};

TEST_F(TransactionState, ClientInvite)
{
    // Steps shared by the rows: calling sends our INVITE, and ringing answers it with 180.
    const Step calling = Send(SIPCommandInvite);
    const Step ringing = Answers(180, "INVITE");
    // Every final answer is acknowledged, and a repeated one is acknowledged again but not
    // reported twice. With no answer, three INVITE copies leave within 20000 ms of 10 ms steps
    // before the 408. A late failure after termination still gets its ACK.
    Check(
        {
            {"Calling, the resend interval passes", {calling}, Passes(1501), S::Calling, {"INVITE"}, {}},
            {"Calling, no answer within the time-out",
             {calling},
             Passes(20000, 10),
             S::Terminated,
             {"INVITE", "INVITE", "INVITE"},
             {408}},
            {"Calling, a provisional answer", {calling}, ringing, S::Proceeding, {}, {180}},
            {"Calling, a 2xx", {calling}, Answers(200, "INVITE"), S::Accepted, {"ACK"}, {200}},
            {"Calling, a failure", {calling}, Answers(486, "INVITE"), S::Completed, {"ACK"}, {486}},
            {"Proceeding, no final answer for long",
             {calling, ringing},
             Passes(60000, 100),
             S::Proceeding,
             {},
             {}},
            {"Proceeding, another provisional",
             {calling, ringing},
             Answers(183, "INVITE"),
             S::Proceeding,
             {},
             {183}},
            {"Proceeding, a 2xx", {calling, ringing}, Answers(200, "INVITE"), S::Accepted, {"ACK"}, {200}},
            {"Proceeding, a failure",
             {calling, ringing},
             Answers(603, "INVITE"),
             S::Completed,
             {"ACK"},
             {603}},
            {"Completed, the failure again",
             {calling, Answers(486, "INVITE")},
             Answers(486, "INVITE"),
             S::Completed,
             {"ACK"},
             {}},
            {"Completed, the clock runs",
             {calling, Answers(486, "INVITE")},
             Passes(60000, 100),
             S::Completed,
             {},
             {}},
            {"Accepted, the 2xx again",
             {calling, Answers(200, "INVITE")},
             Answers(200, "INVITE"),
             S::Accepted,
             {"ACK"},
             {}},
            {"Terminated, a late failure is still acknowledged",
             {calling, Passes(20000, 10)},
             Answers(486, "INVITE"),
             S::Terminated,
             {"ACK"},
             {}},
        },
        false, SIPMethodInvite);
}

// Our INVITE while the call is hung up before its final answer: the CANCEL rides on it.
TEST_F(TransactionState, ClientInviteBeingCancelled)
{
    // hangUp orders a BYE while the INVITE is unanswered. The rows show that no CANCEL leaves
    // before a provisional answer and one leaves as soon as the 180 comes.
    const Step calling = Send(SIPCommandInvite);
    const Step hangUp = Order(SIPCommandBye);
    const Step ringing = Answers(180, "INVITE");
    // The rows split on whether the CANCEL's 200 has come; in either case the INVITE waits for its
    // own final answer. A 2xx that crosses the CANCEL is acknowledged and followed at once by a
    // BYE.
    Check(
        {
            {"Calling, hung up: nothing goes before a provisional", {calling}, hangUp, S::Calling, {}, {}},
            {"Calling, no provisional within the BYE time-out",
             {calling, hangUp},
             Passes(4001),
             S::Terminated,
             {},
             {408}},
            {"Calling, a provisional: the CANCEL goes",
             {calling, hangUp},
             ringing,
             S::Proceeding,
             {"CANCEL"},
             {}},
            {"Proceeding, the resend interval passes",
             {calling, hangUp, ringing},
             Passes(1501),
             S::Proceeding,
             {"CANCEL"},
             {}},
            {"Proceeding, the 200 of the CANCEL: the INVITE awaits its own answer",
             {calling, hangUp, ringing},
             Answers(200, "CANCEL"),
             S::Cancelled,
             {},
             {}},
            {"Proceeding, the 487",
             {calling, hangUp, ringing},
             Answers(487, "INVITE"),
             S::Completed,
             {"ACK"},
             {487}},
            {"Proceeding, a 2xx crossed the CANCEL",
             {calling, hangUp, ringing},
             Answers(200, "INVITE"),
             S::Accepted,
             {"ACK", "BYE"},
             {200}},
            {"Proceeding, the dialog ends while the peer only rings",
             {calling, hangUp, ringing},
             Passes(5001),
             S::Terminated,
             {"CANCEL", "CANCEL"},
             {408}},
            {"Cancelled, the 487 is acknowledged once",
             {calling, hangUp, ringing, Answers(200, "CANCEL")},
             Answers(487, "INVITE"),
             S::Completed,
             {"ACK"},
             {487}},
            {"Cancelled, the CANCEL's 200 again",
             {calling, hangUp, ringing, Answers(200, "CANCEL")},
             Answers(200, "CANCEL"),
             S::Cancelled,
             {},
             {}},
            {"Cancelled, a 2xx after all",
             {calling, hangUp, ringing, Answers(200, "CANCEL")},
             Answers(200, "INVITE"),
             S::Accepted,
             {"ACK", "BYE"},
             {200}},
            {"Cancelled, no final answer within the BYE time-out",
             {calling, hangUp, ringing, Answers(200, "CANCEL")},
             Passes(4001),
             S::Terminated,
             {},
             {408}},
            {"Completed, a 2xx after all",
             {calling, hangUp, ringing, Answers(487, "INVITE")},
             Answers(200, "INVITE"),
             S::Accepted,
             {"ACK", "BYE"},
             {200}},
            {"Completed, the 487 again",
             {calling, hangUp, ringing, Answers(487, "INVITE")},
             Answers(487, "INVITE"),
             S::Completed,
             {"ACK"},
             {}},
        },
        false, SIPMethodInvite);
}

TEST_F(TransactionState, ClientNonInvite)
{
    // trying sends our NOTIFY, and proceeding answers it with 100.
    const Step trying = Send(SIPCommandNotify);
    const Step proceeding = Answers(100, "NOTIFY");
    // A final answer leaves the transaction Completed with no ACK. Under provisionals a resend
    // still goes out within 6001 ms. With only provisionals or no answer at all, the transaction
    // ends within 20000 ms with three copies sent and a 408.
    Check(
        {
            {"Trying, the resend interval passes", {trying}, Passes(1501), S::Trying, {"NOTIFY"}, {}},
            {"Trying, no answer within the time-out",
             {trying},
             Passes(20000, 10),
             S::Terminated,
             {"NOTIFY", "NOTIFY", "NOTIFY"},
             {408}},
            {"Trying, a provisional answer", {trying}, proceeding, S::Proceeding, {}, {100}},
            {"Trying, a final answer", {trying}, Answers(200, "NOTIFY"), S::Completed, {}, {200}},
            {"Proceeding, resent at the longest interval",
             {trying, proceeding},
             Passes(6001, 10),
             S::Proceeding,
             {"NOTIFY"},
             {}},
            {"Proceeding, a final answer",
             {trying, proceeding},
             Answers(481, "NOTIFY"),
             S::Completed,
             {},
             {481}},
            {"Proceeding, only provisionals for the whole life",
             {trying, proceeding},
             Passes(20000, 10),
             S::Terminated,
             {"NOTIFY", "NOTIFY", "NOTIFY"},
             {408}},
            {"Completed, the answer again",
             {trying, Answers(200, "NOTIFY")},
             Answers(200, "NOTIFY"),
             S::Completed,
             {},
             {}},
        },
        false, SIPMethodNotify);
}

TEST_F(TransactionState, ServerInvite)
{
    // Peer INVITE with CSeq 1 and kOffer. Running the same step again stands for the peer's
    // retransmission.
    const Step invite = Requests("INVITE", 1, kOffer);
    const Step line = HasLine();
    // Orders on the row's dialog; the rows show reject sending 486.
    const Step answer = Order(SIPCommandAnswer);
    const Step reject = Order(SIPCommandReject);
    // A new INVITE gets 100 and 180 at once, and a repeated one gets both again. After an answer
    // or a rejection, the final answer is resent until the ACK comes, and nothing afterwards. An
    // answered INVITE that is never acknowledged reports its 200 once more when it terminates.
    Check(
        {
            {"a new INVITE rings", {line}, invite, S::Proceeding, {"100 INVITE", "180 INVITE"}, {180}},
            {"Proceeding, the clock runs", {line, invite}, Passes(60000, 100), S::Proceeding, {}, {}},
            {"Proceeding, the INVITE again",
             {line, invite},
             invite,
             S::Proceeding,
             {"100 INVITE", "180 INVITE"},
             {180}},
            {"Proceeding, answered", {line, invite}, answer, S::Accepted, {"200 INVITE"}, {200}},
            {"Proceeding, rejected", {line, invite}, reject, S::Completed, {"486 INVITE"}, {486}},
            {"Proceeding, cancelled",
             {line, invite},
             Requests("CANCEL", 1),
             S::Completed,
             {"487 INVITE", "200 CANCEL"},
             {487}},
            {"Completed, the resend interval passes",
             {line, invite, reject},
             Passes(1501),
             S::Completed,
             {"486 INVITE"},
             {}},
            {"Completed, the INVITE again", {line, invite, reject}, invite, S::Completed, {"486 INVITE"}, {}},
            {"Completed, the ACK", {line, invite, reject}, Requests("ACK", 1), S::Confirmed, {}, {}},
            {"Completed, no ACK within the time-out",
             {line, invite, reject},
             Passes(20000, 10),
             S::Terminated,
             {"486 INVITE", "486 INVITE", "486 INVITE"},
             {}},
            {"Accepted, the resend interval passes",
             {line, invite, answer},
             Passes(1501),
             S::Accepted,
             {"200 INVITE"},
             {}},
            {"Accepted, the INVITE again", {line, invite, answer}, invite, S::Accepted, {"200 INVITE"}, {}},
            {"Accepted, the ACK", {line, invite, answer}, Requests("ACK", 1), S::Confirmed, {}, {}},
            {"Accepted, never acknowledged",
             {line, invite, answer},
             Passes(20000, 10),
             S::Terminated,
             {"200 INVITE", "200 INVITE", "200 INVITE", "200 INVITE"},
             {200}},
            {"Confirmed, the INVITE again",
             {line, invite, answer, Requests("ACK", 1)},
             invite,
             S::Confirmed,
             {},
             {}},
            {"Confirmed, the clock runs",
             {line, invite, answer, Requests("ACK", 1)},
             Passes(60000, 100),
             S::Confirmed,
             {},
             {}},
        },
        true, SIPMethodInvite);
}

TEST_F(TransactionState, ServerNonInvite)
{
    // Sets up a confirmed call in the row's dialog: an INVITE with CSeq 1, answered and
    // acknowledged, so the NOTIFY with CSeq 2 arrives in an established dialog.
    const Step call = [this] {
        owner.lines.insert(m_id);
        Deliver(PeerRequest("INVITE", m_id, 1, "", kOffer));
        Order(SIPCommandAnswer)();
        Deliver(PeerRequest("ACK", m_id, 1));
    };
    // The fourth argument puts an Event header on the NOTIFY.
    const Step notify = [this] { Deliver(PeerRequest("NOTIFY", m_id, 2, "Event: refer\r\n")); };
    // Check filters on the server NOTIFY, so the call's own INVITE transaction is never read. A
    // repeated NOTIFY gets the same 200 again, and the clock alone resends nothing.
    Check(
        {
            {"a NOTIFY in the call is answered", {call}, notify, S::Completed, {"200 NOTIFY"}, {200}},
            {"Completed, the NOTIFY again", {call, notify}, notify, S::Completed, {"200 NOTIFY"}, {}},
            {"Completed, the clock runs: no resends",
             {call, notify},
             Passes(60000, 100),
             S::Completed,
             {},
             {}},
        },
        true, SIPMethodNotify);
}
