// Client transactions: resend schedules, time-outs, provisional answers, ACK and CANCEL,
// digest answers and fail-over, on a driven clock.
#include <set>
#include <string>
#include <vector>

#include "sip/ZelSIPDigest.h"
#include "tests/sip/dialog/DialogFixture.h"

namespace
{

// The value of a parameter of a header line in the text of a message.
std::string HeaderParam(const std::string& text, const std::string& header, const std::string& name)
{
    // The header must follow a CRLF, so the message's first line is never matched; a missing
    // header gives "".
    size_t line = text.find("\r\n" + header + ": ");
    if (line == std::string::npos)
        return "";
    size_t end = text.find("\r\n", line + 2);
    // `value` runs from the CRLF before the header to the end of its line, without the closing
    // CRLF.
    std::string value = text.substr(line, end - line);
    // The name must follow a space or a comma. That stops a lookup of "nc" from matching inside "
    // cnonce=".
    size_t at = value.find(" " + name + "=");
    if (at == std::string::npos)
        at = value.find("," + name + "=");
    if (at == std::string::npos)
        return "";
    // Skips the separator, the name and the '='. For " nc=00000001" found at offset 0, with a name
    // of length 2, `at` becomes 4, the first digit.
    at += name.size() + 2;
    // A quoted value runs to the next quote. An unquoted one runs to the next comma, or to the end
    // of the line, where find_first_of gives npos and substr takes the rest.
    if (value[at] == '"')
        return value.substr(at + 1, value.find('"', at + 1) - at - 1);
    return value.substr(at, value.find_first_of(",\r", at) - at);
}

// Returns the branch of the topmost Via, or "" for a message with no Via.
std::string Branch(const TSentMessage& message)
{
    return message.parsed.m_via.IsEmpty()
               ? ""
               : message.parsed.m_via.begin()->Parameters().Get("branch").GetString();
}

} // namespace

class ClientTransaction : public DialogFixture
{
  protected:
    // Offsets from the first send of every request of the method, and the time of the
    // first final result (0 when none).
    std::vector<uint64_t> SendOffsets(const char* method, uint64_t start) const
    {
        // Only requests are counted, never answers. Offsets are measured from `start`, so the
        // first send shows as 0 when `start` is read just before Start.
        std::vector<uint64_t> offsets;
        for (const TSentMessage& message : owner.sent) {
            if (message.parsed.m_request && std::string(ZelSIPMethodName(message.parsed.m_method)) == method)
                offsets.push_back(message.at - start);
        }
        return offsets;
    }
    // The time-out shows as the first 408 among the reported results.
    uint64_t TimeOutOffset(uint64_t start) const
    {
        for (const TResult& result : owner.results) {
            if (result.status == 408)
                return result.at - start;
        }
        return 0;
    }
};

TEST_F(ClientTransaction, UnansweredRequestsResendOnTheDoublingScheduleAndTimeOut)
{
    struct Case {
        const char* name;
        ESIPCommandKind kind;
        const char* method;
        uint64_t resend, timeOut, byeTimeOut;
        std::vector<uint64_t> sends;
        uint64_t timedOutAt;
    } cases[] = {
        {"REGISTER, resource defaults",
         SIPCommandRegister,
         "REGISTER",
         1500,
         9000,
         4000,
         {0, 1501, 4502, 10503},
         19504},
        {"REGISTER, code defaults",
         SIPCommandRegister,
         "REGISTER",
         900,
         4000,
         2000,
         {0, 901, 2702, 6303},
         10304},
        {"INVITE", SIPCommandInvite, "INVITE", 1500, 9000, 4000, {0, 1501, 4502, 10503}, 19504},
        {"NOTIFY", SIPCommandNotify, "NOTIFY", 1500, 9000, 4000, {0, 1501, 4502, 10503}, 19504},
        {"BYE, its own time-out", SIPCommandBye, "BYE", 1500, 9000, 4000, {0, 1501, 4502}, 8503},
        {"BYE, code defaults", SIPCommandBye, "BYE", 900, 4000, 2000, {0, 901, 2702}, 4703},
    };
    // Each row gets its own Call-ID, so dialogs left over from earlier rows do not take this row's
    // sends.
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        owner.sent.clear();
        owner.results.clear();
        // The timers are set before Start so that the new request is built with them.
        owner.settings.resendMs = c.resend;
        owner.settings.timeOutMs = c.timeOut;
        owner.settings.byeTimeOutMs = c.byeTimeOut;
        const uint64_t start = Now();
        Start(("schedule-" + std::to_string(index++)).c_str(), c.kind);
        // Runs 30 s in 1 ms steps. With resend 1500, the gaps are 1501, 3001 and 6001 ms, and the
        // time-out comes 9001 ms after the last send: 0, 1501, 4502, 10503, 19504. A BYE stops
        // after two resends and waits its own time-out: 4502 + 4001 = 8503.
        Run(30000, 1);
        EXPECT_EQ(SendOffsets(c.method, start), c.sends);
        EXPECT_EQ(TimeOutOffset(start), c.timedOutAt);
    }
}

// A registrar or peer that only ever answers 100 cannot hold a non-INVITE request open:
// it is resent at the longest interval and ends with a time-out when an unanswered one
// would have.
TEST_F(ClientTransaction, NonInviteAfterAProvisionalKeepsResendingAndTimesOut)
{
    struct Case {
        ESIPCommandKind kind;
        const char* method;
        std::vector<uint64_t> sends;
        uint64_t timedOutAt;
    } cases[] = {
        {SIPCommandRegister, "REGISTER", {0, 6101, 12102, 18103}, 19501},
        {SIPCommandNotify, "NOTIFY", {0, 6101, 12102, 18103}, 19501},
        {SIPCommandRefer, "REFER", {0, 6101, 12102, 18103}, 19501},
        // A BYE ends its dialog, whose provisional answers live 5000 ms at most.
        {SIPCommandBye, "BYE", {0, 3101}, 100 + 5001},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        owner.sent.clear();
        owner.results.clear();
        const uint64_t start = Now();
        Start(("proceeding-" + std::to_string(index++)).c_str(), c.kind);
        // The 100 arrives 100 ms in. After it, resends come every 6001 ms (6101, 12102, 18103) and
        // the time-out comes at 19501, just before the unanswered 19504. A BYE is resent at 3101
        // and ends 5001 ms after the 100.
        Run(100);
        Deliver(Answer(LastSent(c.method), 100));
        Run(40000, 1);
        EXPECT_EQ(SendOffsets(c.method, start), c.sends);
        EXPECT_EQ(TimeOutOffset(start), c.timedOutAt);
    }
}

TEST_F(ClientTransaction, InviteAfterAProvisionalWaitsForItsFinalAnswer)
{
    const uint64_t start = Now();
    Start("ringing", SIPCommandInvite);
    Run(100);
    Deliver(Answer(LastSent("INVITE"), 180));
    // After the 180 the INVITE is never resent and never times out within 60 s; the last result
    // reported is the 180 itself.
    Run(60000, 10);
    EXPECT_EQ(SendOffsets("INVITE", start), std::vector<uint64_t>{0});
    EXPECT_EQ(TimeOutOffset(start), 0u);
    ASSERT_FALSE(owner.results.empty());
    EXPECT_EQ(owner.results.back().status, 180u);
}

TEST_F(ClientTransaction, AckOfA2xxHasItsOwnBranchAndAckOfAFailureTheInvites)
{
    struct Case {
        uint32_t status;
        bool ownBranch;
    } cases[] = {{200, true}, {486, false}, {603, false}};
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        owner.sent.clear();
        Start(("ack-" + std::to_string(index++)).c_str(), SIPCommandInvite);
        // The message is copied, because later sends grow `owner.sent`.
        const TSentMessage invite = LastSent("INVITE");
        Deliver(Answer(invite, c.status));
        const TSentMessage ack = LastSent("ACK");
        EXPECT_EQ(ack.parsed.m_cseq, invite.parsed.m_cseq);
        EXPECT_EQ(ack.parsed.m_cseqMethod, SIPMethodAck);
        // The ACK of a 200 is a new transaction with a new branch. The ACK of a 486 or 603 reuses
        // the INVITE's branch.
        EXPECT_EQ(Branch(ack) != Branch(invite), c.ownBranch);
        EXPECT_EQ(Branch(ack).rfind("z9hG4bK", 0), 0u);
        // The branch is the 7-character "z9hG4bK" prefix followed by 32 more characters.
        EXPECT_EQ(Branch(ack).size(), 7u + 32u);
        EXPECT_STREQ(ack.parsed.To()->m_tag.GetString(), "bobtag");
        // A retransmitted final answer makes the ACK go out again, and nothing else.
        const size_t before = owner.sent.size();
        // Exactly one more message goes out, and it is an ACK.
        Deliver(Answer(invite, c.status));
        ASSERT_EQ(owner.sent.size(), before + 1);
        EXPECT_EQ(owner.RequestsSent().back(), "ACK");
    }
}

TEST_F(ClientTransaction, CancelLeavesOnlyAfterAProvisionalAnswer)
{
    // Hung up before any answer: nothing is sent until the 180; then the CANCEL, with
    // the INVITE's branch and CSeq number.
    CZelSIPCall* dialog = Start("cancel-after-180", SIPCommandInvite);
    const TSentMessage invite = LastSent("INVITE");
    // The hang-up comes 50 ms in, before any answer; the 1000 ms run then shows that no CANCEL
    // leaves.
    Run(50);
    CZelSIPCommand bye;
    bye.m_kind = SIPCommandBye;
    dialog->ExecuteCommand(bye);
    Run(1000);
    EXPECT_EQ(owner.RequestsSent(), std::vector<std::string>{"INVITE"});
    // The 180 releases the held CANCEL at once.
    Deliver(Answer(invite, 180));
    const TSentMessage cancel = LastSent("CANCEL");
    EXPECT_EQ(Branch(cancel), Branch(invite));
    EXPECT_EQ(cancel.parsed.m_cseq, invite.parsed.m_cseq);
    EXPECT_EQ(cancel.parsed.m_requestURI.ToString().Compare(invite.parsed.m_requestURI.ToString()), 0);
    // Its To is the INVITE's, without the tag the 180 brought.
    EXPECT_EQ(cancel.parsed.To()->Format().Compare(invite.parsed.To()->Format()), 0) << cancel.text;
    // 200 to the CANCEL ends only the CANCEL: the INVITE waits for its own 487, which is
    // acknowledged once, with the 487's To tag, its branch and CSeq; no BYE. A resent 487
    // is acknowledged again.
    Deliver(Answer(cancel, 200));
    // The CANCEL's 200 leaves the INVITE open, so no 487 result has been reported yet.
    EXPECT_EQ(owner.RequestsSent(), (std::vector<std::string>{"INVITE", "CANCEL"}));
    EXPECT_TRUE(owner.results.empty() || owner.results.back().status != 487u);
    std::string terminated = Answer(invite, 487);
    // Replaces ";tag=bobtag" (11 characters) so that the ACK's To tag can be told apart from the
    // 180's.
    terminated.replace(terminated.find(";tag=bobtag"), 11, ";tag=bobfinal");
    Deliver(terminated);
    EXPECT_EQ(owner.RequestsSent(), (std::vector<std::string>{"INVITE", "CANCEL", "ACK"}));
    const TSentMessage ack = LastSent("ACK");
    EXPECT_STREQ(ack.parsed.To()->m_tag.GetString(), "bobfinal");
    EXPECT_EQ(Branch(ack), Branch(invite));
    EXPECT_EQ(ack.parsed.m_cseq, invite.parsed.m_cseq);
    ASSERT_FALSE(owner.results.empty());
    EXPECT_EQ(owner.results.back().status, 487u);
    // The resent 487 draws a second ACK. After 20 s the dialog is gone from the table.
    Deliver(terminated);
    Run(20000, 10);
    EXPECT_EQ(owner.RequestsSent(), (std::vector<std::string>{"INVITE", "CANCEL", "ACK", "ACK"}));
    EXPECT_EQ(dialogs.GetCount(), 0u);

    // The CANCEL answered but the INVITE never: it ends after the BYE time-out, with
    // nothing acknowledged.
    owner.sent.clear();
    // The second scene: the CANCEL gets its 200, but no final answer to the INVITE ever comes.
    owner.results.clear();
    dialog = Start("cancel-no-487", SIPCommandInvite);
    Deliver(Answer(LastSent("INVITE"), 180));
    dialog->ExecuteCommand(bye);
    Deliver(Answer(LastSent("CANCEL"), 200));
    const uint64_t cancelAnswered = Now();
    Run(owner.settings.byeTimeOutMs + 1000, 1);
    EXPECT_EQ(owner.RequestsSent(), (std::vector<std::string>{"INVITE", "CANCEL"}));
    ASSERT_FALSE(owner.results.empty());
    EXPECT_EQ(owner.results.back().status, 408u);
    // The 408 arrives byeTimeOutMs + 1 after the CANCEL's 200, which is 4001 ms with a BYE
    // time-out of 4000.
    EXPECT_EQ(owner.results.back().at - cancelAnswered, owner.settings.byeTimeOutMs + 1);

    // Without any answer no CANCEL is ever sent; the INVITE ends after the BYE time-out.
    owner.sent.clear();
    // The third scene: the hang-up comes before any answer at all.
    owner.results.clear();
    dialog = Start("cancel-never", SIPCommandInvite);
    Run(50);
    const uint64_t hungUp = Now();
    dialog->ExecuteCommand(bye);
    Run(10000, 1);
    EXPECT_EQ(owner.RequestsSent(), std::vector<std::string>{"INVITE"});
    ASSERT_FALSE(owner.results.empty());
    EXPECT_EQ(owner.results.back().status, 408u);
    // The same time-out as above, measured here from the hang-up.
    EXPECT_EQ(owner.results.back().at - hungUp, owner.settings.byeTimeOutMs + 1);
}

// A 2xx that crosses our CANCEL leaves the call up at the peer: it is acknowledged and
// ended with a BYE.
TEST_F(ClientTransaction, A2xxCrossingTheCancelIsAcknowledgedAndEndedWithBye)
{
    CZelSIPCall* dialog = Start("crossing", SIPCommandInvite);
    const TSentMessage invite = LastSent("INVITE");
    Deliver(Answer(invite, 180));
    CZelSIPCommand bye;
    bye.m_kind = SIPCommandBye;
    dialog->ExecuteCommand(bye);
    Deliver(Answer(invite, 200));
    EXPECT_EQ(owner.RequestsSent(), (std::vector<std::string>{"INVITE", "CANCEL", "ACK", "BYE"}));
    // The ACK of the crossing 200 has a branch of its own.
    EXPECT_NE(Branch(LastSent("ACK")), Branch(invite));
    // The BYE takes the next CSeq number after the INVITE's.
    EXPECT_EQ(LastSent("BYE").parsed.m_cseq, invite.parsed.m_cseq + 1);
}

TEST_F(ClientTransaction, A2xxAfterTheCancelWasAnsweredIsStillAcknowledgedAndEnded)
{
    CZelSIPCall* dialog = Start("crossing-late", SIPCommandInvite);
    const TSentMessage invite = LastSent("INVITE");
    Deliver(Answer(invite, 180));
    CZelSIPCommand bye;
    bye.m_kind = SIPCommandBye;
    dialog->ExecuteCommand(bye);
    Deliver(Answer(LastSent("CANCEL"), 200));
    Deliver(Answer(invite, 200));
    const std::vector<std::string> requests = owner.RequestsSent();
    // Only the last two requests are compared, since INVITE and CANCEL went out before them.
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(requests.end() - 2, requests.end()),
              (std::vector<std::string>{"ACK", "BYE"}));
    EXPECT_NE(Branch(LastSent("ACK")), Branch(invite));
    // The BYE goes to the dialog the 200 set up, and carries that answer's To tag.
    EXPECT_STREQ(LastSent("BYE").parsed.To()->m_tag.GetString(), "bobtag");
    // The BYE's answer ends the dialog.
    Deliver(Answer(LastSent("BYE"), 200));
    // Waiting past kLingerMs after the BYE's 200 lets the ended dialog be removed.
    Run(CZelSIPCall::kLingerMs + 100, 50);
    EXPECT_EQ(dialogs.GetCount(), 0u);
}

TEST_F(ClientTransaction, ChallengesAreAnsweredOnceWithCredentialsAndANewCSeq)
{
    struct Case {
        ESIPCommandKind kind;
        const char* method;
        uint32_t status;
        const char* challengeHeader;
        const char* credentialsHeader;
    } cases[] = {
        {SIPCommandRegister, "REGISTER", 401, "WWW-Authenticate", "Authorization"},
        {SIPCommandRegister, "REGISTER", 407, "Proxy-Authenticate", "Proxy-Authorization"},
        {SIPCommandInvite, "INVITE", 401, "WWW-Authenticate", "Authorization"},
        {SIPCommandInvite, "INVITE", 407, "Proxy-Authenticate", "Proxy-Authorization"},
        // A challenged BYE must still leave, with its credentials.
        {SIPCommandBye, "BYE", 401, "WWW-Authenticate", "Authorization"},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + std::to_string(c.status));
        owner.sent.clear();
        owner.results.clear();
        const std::string callId = "auth-" + std::to_string(index++);
        Start(callId.c_str(), c.kind);
        const TSentMessage first = LastSent(c.method);
        EXPECT_EQ(first.text.find(c.credentialsHeader), std::string::npos);
        // The challenge offers qop "auth,auth-int"; the retry is expected to choose "auth".
        const std::string challenge = std::string(c.challengeHeader) +
                                      ": Digest realm=\"example.com\", nonce=\"abc123\", opaque=\"op\", "
                                      "qop=\"auth,auth-int\", algorithm=MD5\r\n";
        Deliver(Answer(first, c.status, challenge));
        const TSentMessage second = LastSent(c.method);
        // This is an ASSERT because every check below relies on `second` being the retry.
        ASSERT_EQ(second.parsed.m_cseq, first.parsed.m_cseq + 1);
        EXPECT_EQ(second.parsed.m_callID.Compare(first.parsed.m_callID), 0);
        EXPECT_EQ(Branch(second) == Branch(first), false);
        EXPECT_EQ(second.parsed.From()->m_tag.Compare(first.parsed.From()->m_tag), 0);
        // Retries outside a dialog keep an empty To tag; only the BYE row may carry one.
        EXPECT_TRUE(second.parsed.To()->m_tag.IsEmpty() || c.kind == SIPCommandBye);

        // The digest is rebuilt from the values the retry carries plus the known password, so the
        // response it sent must equal the one computed here.
        TZelDigestInput input;
        input.username = "alice-auth";
        input.password = "secret";
        input.realm = "example.com";
        input.nonce = "abc123";
        input.algorithm = "MD5";
        // HeaderParam returns a temporary string, and its text is copied into `input` within the
        // same statement.
        input.qop = HeaderParam(second.text, c.credentialsHeader, "qop").c_str();
        input.cnonce = HeaderParam(second.text, c.credentialsHeader, "cnonce").c_str();
        input.nc = HeaderParam(second.text, c.credentialsHeader, "nc").c_str();
        input.method = c.method;
        input.uri = HeaderParam(second.text, c.credentialsHeader, "uri").c_str();
        EXPECT_STREQ(input.qop.GetString(), "auth");
        // The cnonce is 32 characters long, and nc is eight digits.
        EXPECT_EQ(input.cnonce.GetLength(), 32u);
        EXPECT_EQ(input.nc.GetLength(), 8u);
        EXPECT_EQ(input.uri.Compare(second.parsed.m_requestURI.ToString()), 0);
        EXPECT_EQ(HeaderParam(second.text, c.credentialsHeader, "username"), "alice-auth");
        EXPECT_EQ(HeaderParam(second.text, c.credentialsHeader, "opaque"), "op");
        EXPECT_EQ(HeaderParam(second.text, c.credentialsHeader, "response"),
                  ZelDigestResponse(input).GetString());

        // Challenged again: the failure is reported and nothing more is sent.
        Deliver(Answer(second, c.status, challenge));
        const size_t sends = owner.RequestsSent().size();
        Run(30000, 50);
        std::vector<std::string> requests = owner.RequestsSent();
        // For an INVITE only the ACK of the failure may follow. For other kinds, "none" never
        // equals a method name, so any extra send fails the check.
        for (size_t i = sends; i < requests.size(); ++i)
            EXPECT_EQ(requests[i], c.kind == SIPCommandInvite ? "ACK" : "none") << i;
        ASSERT_FALSE(owner.results.empty());
        bool failed = false;
        // The failure must be reported with the retry's CSeq, not the first request's.
        for (const TResult& result : owner.results)
            failed = failed || (result.status == c.status &&
                                result.cseq == static_cast<uint32_t>(second.parsed.m_cseq));
        EXPECT_TRUE(failed);
    }
}

TEST_F(ClientTransaction, AStaleNonceIsAnsweredAtOnceWithTheNewOneAndNcCountsPerNonce)
{
    struct Case {
        ESIPCommandKind kind;
        const char* method;
        uint32_t status;
        const char* challengeHeader;
        const char* credentialsHeader;
    } const cases[] = {
        {SIPCommandRegister, "REGISTER", 401, "WWW-Authenticate", "Authorization"},
        {SIPCommandInvite, "INVITE", 407, "Proxy-Authenticate", "Proxy-Authorization"},
    };
    // Builds a Digest challenge with qop "auth"; ", stale=true" is appended only when `stale` is
    // set.
    auto challenge = [](const std::string& header, const std::string& nonce, bool stale) {
        return header + ": Digest realm=\"example.com\", nonce=\"" + nonce + "\", qop=\"auth\"" +
               (stale ? ", stale=true" : "") + "\r\n";
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        owner.results.clear();
        const std::string tag = std::to_string(index++);
        Start(("stale-" + tag).c_str(), c.kind);
        // The row index makes nonces such as "old-0" and "new-0", so no two rows share a nonce.
        Deliver(Answer(LastSent(c.method), c.status, challenge(c.challengeHeader, "old-" + tag, false)));
        const TSentMessage second = LastSent(c.method);
        EXPECT_EQ(HeaderParam(second.text, c.credentialsHeader, "nonce"), "old-" + tag);
        EXPECT_EQ(HeaderParam(second.text, c.credentialsHeader, "nc"), "00000001");
        // The credentials were right, the nonce old: sent again at once, not a failure.
        Deliver(Answer(second, c.status, challenge(c.challengeHeader, "new-" + tag, true)));
        const TSentMessage third = LastSent(c.method);
        ASSERT_EQ(third.parsed.m_cseq, second.parsed.m_cseq + 1);
        EXPECT_EQ(HeaderParam(third.text, c.credentialsHeader, "nonce"), "new-" + tag);
        // nc restarts at 00000001 under the new nonce.
        EXPECT_EQ(HeaderParam(third.text, c.credentialsHeader, "nc"), "00000001");
        // A stale challenge is not reported as a failure: no result carries its status.
        for (const TResult& result : owner.results)
            EXPECT_NE(result.status, c.status);
        Deliver(Answer(third, 200));
        ASSERT_FALSE(owner.results.empty());
        EXPECT_EQ(owner.results.back().status, 200u);
    }

    // A peer that calls every nonce stale is answered a few times, then the failure stands.
    owner.results.clear();
    // One plain challenge followed by six stale ones. The answers must stop after a bounded
    // number: between 3 and 7 REGISTERs in all.
    owner.sent.clear();
    Start("always-stale", SIPCommandRegister);
    Deliver(Answer(LastSent("REGISTER"), 401, challenge("WWW-Authenticate", "n0", false)));
    for (int round = 1; round <= 6; ++round)
        Deliver(Answer(LastSent("REGISTER"), 401,
                       challenge("WWW-Authenticate", "n" + std::to_string(round), true)));
    const std::vector<std::string> requests = owner.RequestsSent();
    EXPECT_GE(requests.size(), 3u);
    EXPECT_LT(requests.size(), 8u);
    ASSERT_FALSE(owner.results.empty());
    EXPECT_EQ(owner.results.back().status, 401u);

    // Two requests answered with one nonce count 1 and 2.
    owner.sent.clear();
    // Two dialogs are challenged with the same nonce. The count continues across them, so the
    // second dialog sends 00000002.
    Start("nc-a", SIPCommandRegister);
    Deliver(Answer(LastSent("REGISTER"), 401, challenge("WWW-Authenticate", "shared", false)));
    EXPECT_EQ(HeaderParam(LastSent("REGISTER").text, "Authorization", "nc"), "00000001");
    Start("nc-b", SIPCommandRegister);
    Deliver(Answer(LastSent("REGISTER"), 401, challenge("WWW-Authenticate", "shared", false)));
    EXPECT_EQ(HeaderParam(LastSent("REGISTER").text, "Authorization", "nc"), "00000002");
}

// A REGISTER may carry credentials made from a challenge an earlier one answered, with
// the count it is given. They go only to the address that challenged; a new challenge to
// them (a new nonce, stale or not) is answered once, as a first one is, and a refusal of
// that answer stands.
TEST_F(ClientTransaction, SavedCredentialsGoOnlyWhereTheyWereChallengedAndARefusalIsAnsweredOnce)
{
    struct Case {
        const char* name;
        const char* challengedBy;
        const char* refusal; // the challenge the first REGISTER gets (its nonce is the case's name), or ""
    } const cases[] = {
        {"granted", "127.0.0.1:5070", ""},
        {"newNonce", "127.0.0.1:5070", "nonce=\"newNonce\""},
        {"stale", "127.0.0.1:5070", "nonce=\"stale\", stale=true"},
        {"otherRegistrar", "127.0.0.9:5070", "nonce=\"otherRegistrar\""},
    };
    // Computes the expected response from the cnonce and nc that the sent REGISTER carries.
    auto response = [](const TSentMessage& sent, const char* nonce) {
        TZelDigestInput input;
        input.username = "alice-auth";
        input.password = "secret";
        input.realm = "example.com";
        input.nonce = nonce;
        input.algorithm = "MD5";
        input.qop = "auth";
        input.cnonce = HeaderParam(sent.text, "Authorization", "cnonce").c_str();
        input.nc = HeaderParam(sent.text, "Authorization", "nc").c_str();
        input.method = "REGISTER";
        input.uri = sent.parsed.m_requestURI.ToString();
        return std::string(ZelDigestResponse(input).GetString());
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        owner.sent.clear();
        owner.results.clear();
        // The dialog is made directly, so that the command can carry saved credentials before
        // anything is sent.
        CZelSIPCall* dialog = dialogs.Create(0, (std::string("saved-") + c.name).c_str());
        CZelSIPCommand command;
        command.m_kind = SIPCommandRegister;
        command.m_expires = 0;
        TZelDigestCredentials credentials;
        credentials.useAuthorization = true;
        // The checks below show "saved" going out as the nonce and "op" as the opaque.
        credentials.plain = {"example.com", "saved", "op", "auth", "MD5"};
        command.SetCredentials(credentials);
        command.m_savedChallengeFrom = Address(c.challengedBy);
        // The given count goes out as 00000005.
        command.m_nonceCount = 5;
        dialog->ExecuteCommand(command);
        const TSentMessage first = LastSent("REGISTER");
        const bool sameAddress = std::string(c.challengedBy) == "127.0.0.1:5070";
        if (!sameAddress) {
            EXPECT_EQ(first.text.find("Authorization"), std::string::npos) << first.text;
        } else {
            EXPECT_EQ(HeaderParam(first.text, "Authorization", "nonce"), "saved");
            EXPECT_EQ(HeaderParam(first.text, "Authorization", "nc"), "00000005");
            EXPECT_EQ(HeaderParam(first.text, "Authorization", "opaque"), "op");
            EXPECT_EQ(HeaderParam(first.text, "Authorization", "response"), response(first, "saved"));
        }
        // An empty refusal marks the row whose saved credentials are granted at once.
        if (*c.refusal == 0) {
            Deliver(Answer(first, 200));
            EXPECT_EQ(owner.RequestsSent().size(), 1u);
            ASSERT_FALSE(owner.results.empty());
            EXPECT_EQ(owner.results.back().status, 200u);
            continue;
        }
        const std::string challenge =
            std::string("WWW-Authenticate: Digest realm=\"example.com\", qop=\"auth\", ") + c.refusal +
            "\r\n";
        Deliver(Answer(first, 401, challenge));
        const TSentMessage second = LastSent("REGISTER");
        ASSERT_EQ(second.parsed.m_cseq, first.parsed.m_cseq + 1);
        // The retry answers the new challenge: its nonce is the row name, nc restarts at 1, and
        // the opaque is empty because the new challenge has none.
        EXPECT_EQ(HeaderParam(second.text, "Authorization", "nonce"), c.name);
        EXPECT_EQ(HeaderParam(second.text, "Authorization", "nc"), "00000001");
        EXPECT_EQ(HeaderParam(second.text, "Authorization", "opaque"), "");
        EXPECT_EQ(HeaderParam(second.text, "Authorization", "response"), response(second, c.name));
        for (const TResult& result : owner.results)
            EXPECT_NE(result.status, 401u);
        // The answer to the new challenge is refused as well: that stands.
        Deliver(Answer(second, 401,
                       "WWW-Authenticate: Digest realm=\"example.com\", qop=\"auth\", nonce=\"third\"\r\n"));
        // After the second refusal, 30 s pass without a third REGISTER, and 401 is the last
        // result.
        Run(30000, 50);
        EXPECT_EQ(owner.RequestsSent().size(), 2u);
        ASSERT_FALSE(owner.results.empty());
        EXPECT_EQ(owner.results.back().status, 401u);
    }
}

TEST_F(ClientTransaction, AChallengeThatCannotBeAnsweredFailsWithItsReason)
{
    // An algorithm the code cannot compute is not answered: the 401 stands, and its reason names
    // SHA-256.
    Start("sha", SIPCommandRegister);
    Deliver(Answer(LastSent("REGISTER"), 401,
                   "WWW-Authenticate: Digest realm=\"example.com\", nonce=\"n\", algorithm=SHA-256\r\n"));
    EXPECT_EQ(owner.RequestsSent(), std::vector<std::string>{"REGISTER"});
    ASSERT_FALSE(owner.results.empty());
    EXPECT_EQ(owner.results.back().status, 401u);
    EXPECT_NE(owner.results.back().reason.find("SHA-256"), std::string::npos) << owner.results.back().reason;
}

namespace
{

// Matches may overlap, since the search resumes one character after each hit. "aa" in "aaa" counts
// 2.
size_t Occurrences(const std::string& text, const std::string& what)
{
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++count;
    return count;
}

// A 401 gets a WWW-Authenticate header and any other status a Proxy-Authenticate header, with no
// qop.
std::string Challenge(uint32_t status, const std::string& realm, const std::string& nonce)
{
    return std::string(status == 401 ? "WWW-Authenticate" : "Proxy-Authenticate") + ": Digest realm=\"" +
           realm + "\", nonce=\"" + nonce + "\", algorithm=MD5\r\n";
}

// The response value the header of the message should carry for a realm and nonce.
std::string ExpectedResponse(const TSentMessage& message, const char* realm, const char* nonce)
{
    // No qop is set, so the expected digest uses neither cnonce nor nc.
    TZelDigestInput input;
    input.username = "alice-auth";
    input.password = "secret";
    input.realm = realm;
    input.nonce = nonce;
    input.algorithm = "MD5";
    input.method = ZelSIPMethodName(message.parsed.m_method);
    input.uri = message.parsed.m_requestURI.ToString();
    return ZelDigestResponse(input).GetString();
}

} // namespace

// A peer of a call (not the account's server) that challenges our in-dialog request gets
// no credentials, even when it names the realm the account's registrar challenged with:
// the digest could be broken offline.
TEST_F(ClientTransaction, CredentialsGoOnlyToTheAccountsServersNeverToAPeerWhateverItsRealm)
{
    // The registrar (reached through the proxy) challenges with its realm, and is answered.
    Start("learn", SIPCommandRegister);
    // The account's registrar is answered first, so the account now knows the realm "example.com".
    Deliver(Answer(LastSent("REGISTER"), 401, Challenge(401, "example.com", "r1")));
    EXPECT_NE(LastSent("REGISTER").text.find("Authorization: "), std::string::npos);

    struct Case {
        const char* realm;
        uint32_t status;
    } cases[] = {
        {"example.com", 407},
        {"example.com", 401},
        {"evil.example", 407},
        {"evil.example", 401},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.realm) + " " + std::to_string(c.status));
        owner.sent.clear();
        owner.results.clear();
        CZelSIPCall* dialog = dialogs.Create(0, ("peer-" + std::to_string(index++)).c_str());
        Stand(*dialog, "sip:bob@127.0.0.1:5080", "sip:bob@127.0.0.1:5080");
        CZelSIPCommand notify;
        notify.m_kind = SIPCommandNotify;
        notify.m_event = "refer";
        dialog->ExecuteCommand(notify);
        const TSentMessage first = LastSent("NOTIFY");
        EXPECT_STREQ(first.destination.ToString(true).GetString(), kPeer);
        Deliver(Answer(first, c.status, Challenge(c.status, c.realm, "n1")));
        // A challenge from the peer draws no retry, even for the realm the registrar used.
        EXPECT_EQ(owner.RequestsSent(), std::vector<std::string>{"NOTIFY"});
        for (const TSentMessage& sent : owner.sent)
            EXPECT_EQ(sent.text.find("Authorization: "), std::string::npos) << sent.text;
        ASSERT_FALSE(owner.results.empty());
        EXPECT_EQ(owner.results.back().status, c.status);
        // The failure reason names the realm that was refused.
        EXPECT_NE(owner.results.back().reason.find(c.realm), std::string::npos)
            << owner.results.back().reason;
    }
}

// RFC 3261 22.3: a call through the proxy to a far end that challenges too.
TEST_F(ClientTransaction, AProxyAndAFarEndChallengeAreBothAnsweredOnTheRetryEachOnce)
{
    struct Case {
        uint32_t first;
        uint32_t second;
    } cases[] = {{407, 401}, {401, 407}};
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.first) + " then " + std::to_string(c.second));
        owner.sent.clear();
        owner.results.clear();
        Start(("dual-" + std::to_string(index++)).c_str(), SIPCommandInvite);
        const char* firstRealm = c.first == 407 ? "proxy.example" : "far.example";
        const char* secondRealm = c.first == 407 ? "far.example" : "proxy.example";
        Deliver(Answer(LastSent("INVITE"), c.first, Challenge(c.first, firstRealm, "n1")));
        Deliver(Answer(LastSent("INVITE"), c.second, Challenge(c.second, secondRealm, "n2")));
        const TSentMessage retry = LastSent("INVITE");
        // Each challenge's failure is acknowledged before the next attempt. The third INVITE
        // carries credentials for both challenges.
        EXPECT_EQ(owner.RequestsSent(),
                  (std::vector<std::string>{"INVITE", "ACK", "INVITE", "ACK", "INVITE"}));
        // The leading CRLF keeps "Authorization" from matching inside "Proxy-Authorization", so
        // each header is counted exactly once.
        EXPECT_EQ(Occurrences(retry.text, "\r\nAuthorization: "), 1u) << retry.text;
        EXPECT_EQ(Occurrences(retry.text, "\r\nProxy-Authorization: "), 1u) << retry.text;
        const char* proxyNonce = c.first == 407 ? "n1" : "n2";
        const char* farNonce = c.first == 407 ? "n2" : "n1";
        EXPECT_EQ(HeaderParam(retry.text, "Proxy-Authorization", "realm"), "proxy.example");
        EXPECT_EQ(HeaderParam(retry.text, "Proxy-Authorization", "response"),
                  ExpectedResponse(retry, "proxy.example", proxyNonce));
        EXPECT_EQ(HeaderParam(retry.text, "Authorization", "realm"), "far.example");
        EXPECT_EQ(HeaderParam(retry.text, "Authorization", "response"),
                  ExpectedResponse(retry, "far.example", farNonce));
        // Either challenge again: the failure stands and nothing more is sent.
        Deliver(Answer(retry, c.second, Challenge(c.second, secondRealm, "n3")));
        // The sixth request is only the ACK of the final failure; no further INVITE follows.
        EXPECT_EQ(owner.RequestsSent().size(), 6u); // its ACK
        ASSERT_FALSE(owner.results.empty());
        EXPECT_EQ(owner.results.back().status, c.second);
    }
}

TEST_F(ClientTransaction, AnUnansweredRequestFailsOverToTheNextAddress)
{
    // Adds a second address after the default one, to receive the fail-over.
    owner.proxyAddresses.AddTail(Address("127.0.0.2:5070"));
    const uint64_t start = Now();
    Start("fail-over", SIPCommandRegister);
    Run(45000, 1);
    std::vector<std::string> destinations;
    for (const TSentMessage& message : owner.sent)
        destinations.push_back(message.destination.ToString(true).GetString());
    EXPECT_EQ(destinations, (std::vector<std::string>{"127.0.0.1:5070", "127.0.0.1:5070", "127.0.0.1:5070",
                                                      "127.0.0.1:5070", "127.0.0.2:5070", "127.0.0.2:5070",
                                                      "127.0.0.2:5070", "127.0.0.2:5070"}));
    // The fifth send, index 4, goes to the second address at 19504 ms, when the first address
    // would time out. The whole request ends at twice that.
    EXPECT_EQ(owner.sent[4].at - start, 19504u);
    EXPECT_EQ(TimeOutOffset(start), 19504u * 2);
}

TEST_F(ClientTransaction, AnAnsweringAddressIsKeptAndNotFailedOver)
{
    owner.proxyAddresses.AddTail(Address("127.0.0.2:5070"));
    Start("answered", SIPCommandRegister);
    // A 200 from the first address ties the dialog to it.
    Deliver(Answer(LastSent("REGISTER"), 200, "Expires: 1800\r\n"));
    CZelSIPCall* dialog = dialogs.Find("answered");
    owner.registrations.insert("answered");
    ASSERT_NE(dialog, nullptr);
    EXPECT_STREQ(dialog->Destination().ToString(true).GetString(), "127.0.0.1:5070");
    CZelSIPCommand again;
    again.m_kind = SIPCommandRegister;
    dialog->ExecuteCommand(again);
    Run(30000, 10);
    for (const TSentMessage& message : owner.sent)
        EXPECT_STREQ(message.destination.ToString(true).GetString(), "127.0.0.1:5070");
    EXPECT_EQ(owner.results.back().status, 408u);
}

TEST_F(ClientTransaction, TheFirstInviteGoesToTheUriAsDialledPortAndAll)
{
    // The dialled URI carries port 5088.
    Start("dialled", SIPCommandInvite, "sip:bob@192.0.2.7:5088");
    const TSentMessage& invite = LastSent("INVITE");
    EXPECT_STREQ(invite.parsed.m_requestURI.ToString().GetString(), "sip:bob@192.0.2.7:5088");
    // The To header keeps the user and host but drops the port.
    EXPECT_STREQ(invite.parsed.To()->m_url.ToString().GetString(), "sip:bob@192.0.2.7");
    // Where it goes is still the dialog's choice: the account's proxy.
    EXPECT_STREQ(invite.destination.ToString(true).GetString(), "127.0.0.1:5070");
}

TEST_F(ClientTransaction, ARegisterGoesOutWithoutUserOrPortInItsRequestUri)
{
    Start("register-uri", SIPCommandRegister);
    const TSentMessage& reg = LastSent("REGISTER");
    // The request URI is the domain alone, while To carries the account's user.
    EXPECT_STREQ(reg.parsed.m_requestURI.ToString().GetString(), "sip:example.com");
    EXPECT_STREQ(reg.parsed.To()->m_url.ToString().GetString(), "sip:alice@example.com");
    EXPECT_TRUE(reg.parsed.From()->m_tag.IsEmpty());
    EXPECT_NE(reg.text.find("Expires: 0\r\n"), std::string::npos);
    EXPECT_NE(reg.text.find("Max-Forwards: 70\r\n"), std::string::npos);
}

// The transactions of a registration that refreshes for days do not pile up.
TEST_F(ClientTransaction, FinishedTransactionsAreRemovedByHousekeeping)
{
    CZelSIPCall* dialog = Start("refreshing", SIPCommandRegister);
    owner.registrations.insert("refreshing");
    // Twenty rounds of a 200, then 3 s of running, then a refresh. Only the latest transactions
    // may remain afterwards.
    for (int round = 0; round < 20; ++round) {
        Deliver(Answer(LastSent("REGISTER"), 200));
        Run(3000, 250);
        CZelSIPCommand refresh;
        refresh.m_kind = SIPCommandRegister;
        dialog->ExecuteCommand(refresh);
    }
    EXPECT_LE(dialog->Requests().size(), 2u);
}

TEST_F(ClientTransaction, TwoHangUpsLeaveOneBye)
{
    CZelSIPCall* dialog = Start("two-hangups", SIPCommandNotify);
    Deliver(Answer(LastSent("NOTIFY"), 200));
    CZelSIPCommand bye;
    bye.m_kind = SIPCommandBye;
    dialog->ExecuteCommand(bye);
    // The second BYE and the REFER come after the hang-up, and neither sends anything.
    dialog->ExecuteCommand(bye);
    CZelSIPCommand refer;
    refer.m_kind = SIPCommandRefer;
    dialog->ExecuteCommand(refer);
    Deliver(Answer(LastSent("BYE"), 200));
    Run(5000, 50);
    EXPECT_EQ(owner.RequestsSent(), (std::vector<std::string>{"NOTIFY", "BYE"}));
}

TEST_F(ClientTransaction, ANotifyCarriesItsSubscriptionStateAndSipfrag)
{
    Start("notify", SIPCommandNotify);
    const TSentMessage& notify = LastSent("NOTIFY");
    EXPECT_NE(notify.text.find("Subscription-State: terminated; reason=noresource\r\n"), std::string::npos)
        << notify.text;
    EXPECT_NE(notify.text.find("Event: refer\r\n"), std::string::npos);
    EXPECT_NE(notify.text.find("message/sipfrag"), std::string::npos);
    // The sipfrag body starts right after the blank line with a status line.
    EXPECT_NE(notify.text.find("\r\n\r\nSIP/2.0 200 OK\r\n"), std::string::npos);
}

TEST_F(ClientTransaction, CredentialsFollowTheMethodSentAndEachResendHasAFreshCnonce)
{
    CZelSIPCall* dialog = Start("credentials", SIPCommandInvite);
    Deliver(Answer(LastSent("INVITE"), 407,
                   "Proxy-Authenticate: Digest realm=\"example.com\", nonce=\"n7\", qop=\"auth\"\r\n"));
    const TSentMessage first = LastSent("INVITE");
    // 1501 ms brings the first resend, as in the schedule test.
    Run(1501, 1);
    const TSentMessage resent = LastSent("INVITE");
    ASSERT_NE(first.at, resent.at);
    EXPECT_NE(HeaderParam(first.text, "Proxy-Authorization", "cnonce"),
              HeaderParam(resent.text, "Proxy-Authorization", "cnonce"));
    // A resend is the same request, so it keeps the same nc under the same nonce.
    EXPECT_EQ(HeaderParam(first.text, "Proxy-Authorization", "nc"),
              HeaderParam(resent.text, "Proxy-Authorization", "nc"));

    // The CANCEL carries credentials computed for CANCEL; the ACKs carry none.
    Deliver(Answer(resent, 180));
    CZelSIPCommand bye;
    bye.m_kind = SIPCommandBye;
    dialog->ExecuteCommand(bye);
    const TSentMessage cancel = LastSent("CANCEL");
    TZelDigestInput input;
    input.username = "alice-auth";
    input.password = "secret";
    input.realm = "example.com";
    input.nonce = "n7";
    input.qop = "auth";
    input.cnonce = HeaderParam(cancel.text, "Proxy-Authorization", "cnonce").c_str();
    input.nc = HeaderParam(cancel.text, "Proxy-Authorization", "nc").c_str();
    input.method = "CANCEL";
    // The CANCEL's digest uses the INVITE's request URI, to which the CANCEL also goes.
    input.uri = "sip:bob@127.0.0.1:5080";
    EXPECT_EQ(HeaderParam(cancel.text, "Proxy-Authorization", "response"),
              ZelDigestResponse(input).GetString());
    Deliver(Answer(resent, 487));
    for (const TSentMessage& message : owner.sent) {
        if (message.parsed.m_method == SIPMethodAck) {
            EXPECT_EQ(message.text.find("Authorization"), std::string::npos);
        }
    }
    // The order is the INVITE, the ACK of the 407, the INVITE with credentials, its resend, the
    // CANCEL, and the ACK of the 487.
    EXPECT_EQ(owner.RequestsSent(),
              (std::vector<std::string>{"INVITE", "ACK", "INVITE", "INVITE", "CANCEL", "ACK"}));
}

TEST_F(ClientTransaction, ARetransmitted2xxOfARegisterChangesNothing)
{
    Start("register-2xx", SIPCommandRegister);
    const TSentMessage reg = LastSent("REGISTER");
    Deliver(Answer(reg, 200, "Expires: 1800\r\n"));
    // The repeated 200 adds neither a request nor a result.
    Deliver(Answer(reg, 200, "Expires: 1800\r\n"));
    EXPECT_EQ(owner.RequestsSent(), std::vector<std::string>{"REGISTER"});
    ASSERT_EQ(owner.results.size(), 2u); // created, then the 200
    EXPECT_EQ(owner.results.back().status, 200u);
}
