// Server transactions and the receive path: what each request from the network is
// answered, which state it leaves, and that strangers cannot make it grow.
#include <functional>
#include <string>
#include <vector>

#include "tests/sip/dialog/DialogFixture.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
// Set when Clang reports the address sanitizer. The check is nested because a compiler without
// __has_feature could not parse the call in the same #if as its defined() test.
#define QZ_TEST_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
// GCC announces the sanitizer with this macro instead. Defining QZ_TEST_ASAN a second time to the
// same value is allowed.
#define QZ_TEST_ASAN 1
#endif
#ifdef QZ_TEST_ASAN
// The sanitizer's own count of the bytes the program holds (its malloc replaces the C
// library's, whose statistics then stay empty).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

namespace
{

// Gives the bytes the program holds at the moment of the call, so the flood test can compare
// readings taken before and after. The two sources count differently, so only differences within
// one run are compared.
size_t HeapInUse()
{
#ifdef QZ_TEST_ASAN
    return __sanitizer_get_current_allocated_bytes();
#else
    // glibc's uordblks is the total of allocated chunks. mallinfo2 reports it as size_t, so it
    // does not wrap the way the int fields of mallinfo do past 2 GiB.
    return mallinfo2().uordblks;
#endif
}

// A minimal SDP offer carried by the INVITEs here, so that an answered call has a session to agree
// on and its 200 carries a body, as AFinalAnswerIsResentUntilTheAckArrives checks.
const std::string kOffer = "v=0\r\nc=IN IP4 127.0.0.1\r\nm=audio 4000 RTP/AVP 0\r\n";

} // namespace

// Adds two helpers to the dialog fixture: one sends a local command to the call with a given
// Call-ID, the other drives an incoming call to the established state.
class ServerTransaction : public DialogFixture
{
  protected:
    // When no dialog has the Call-ID, the ASSERT returns only from this helper. The calling test
    // carries on with its next step, so the failure shows up there as well.
    void Command(const char* callId, ESIPCommandKind kind)
    {
        CZelSIPCall* dialog = dialogs.Find(callId);
        ASSERT_NE(dialog, nullptr);
        CZelSIPCommand command;
        command.m_kind = kind;
        dialog->ExecuteCommand(command);
    }
    // An incoming call that was answered and acknowledged.
    void Established(const char* callId)
    {
        // Entered as a taken line before the INVITE arrives. ADialogIsRemovedOnceItHasEnded erases
        // it again to release the line before it waits for removal.
        owner.lines.insert(callId);
        // CSeq 1 with the offer; the ACK below uses the same number, which is how it names this
        // INVITE.
        Deliver(PeerRequest("INVITE", callId, 1, "", kOffer));
        Command(callId, SIPCommandAnswer);
        Deliver(PeerRequest("ACK", callId, 1));
    }
};

// Each case runs on its own Call-ID with the sent list cleared, and the responses must match in
// order, so a missing 180 or an extra 100 fails the case.
TEST_F(ServerTransaction, IncomingInvitesAreAnsweredAsTheCallStands)
{
    struct Case {
        const char* name;
        std::function<void(const char*)> act;
        std::vector<std::string> responses;
    } cases[] = {
        {"ringing",
         [&](const char* id) { Deliver(PeerRequest("INVITE", id, 1, "", kOffer)); },
         {"100 INVITE", "180 INVITE"}},
        {"answered",
         [&](const char* id) {
             Deliver(PeerRequest("INVITE", id, 1, "", kOffer));
             Command(id, SIPCommandAnswer);
         },
         {"100 INVITE", "180 INVITE", "200 INVITE"}},
        {"rejected",
         [&](const char* id) {
             Deliver(PeerRequest("INVITE", id, 1, "", kOffer));
             Command(id, SIPCommandReject);
         },
         {"100 INVITE", "180 INVITE", "486 INVITE"}},
        {"busy",
         [&](const char* id) {
             // The phone is busy only while this INVITE is delivered. The INVITE is refused
             // straight after the 100 with no ringing, and later cases find the phone free again.
             owner.busy = true;
             Deliver(PeerRequest("INVITE", id, 1, "", kOffer));
             owner.busy = false;
         },
         {"100 INVITE", "486 INVITE"}},
        {"retransmitted while ringing",
         [&](const char* id) {
             // The same INVITE twice: each copy gets a 100 and a 180, four responses in all.
             Deliver(PeerRequest("INVITE", id, 1, "", kOffer));
             Deliver(PeerRequest("INVITE", id, 1, "", kOffer));
         },
         {"100 INVITE", "180 INVITE", "100 INVITE", "180 INVITE"}},
        {"retransmitted after the answer",
         [&](const char* id) {
             Deliver(PeerRequest("INVITE", id, 1, "", kOffer));
             Command(id, SIPCommandAnswer);
             // Once the call is answered, the copy gets the 200 again and no further 100 or 180.
             Deliver(PeerRequest("INVITE", id, 1, "", kOffer));
         },
         {"100 INVITE", "180 INVITE", "200 INVITE", "200 INVITE"}},
        {"re-INVITE of an established call",
         [&](const char* id) {
             Established(id);
             // CSeq 2 in the established dialog gets a 100 and then a 200, without ringing again.
             Deliver(PeerRequest("INVITE", id, 2, "", kOffer));
         },
         {"100 INVITE", "180 INVITE", "200 INVITE", "100 INVITE", "200 INVITE"}},
        {"after the call ended",
         [&](const char* id) {
             Established(id);
             Deliver(PeerRequest("BYE", id, 2));
             // CSeq 3 after the BYE reaches a dialog that has ended and is refused with 480.
             Deliver(PeerRequest("INVITE", id, 3, "", kOffer));
         },
         {"100 INVITE", "180 INVITE", "200 INVITE", "200 BYE", "100 INVITE", "480 INVITE"}},
        {"cancelled",
         [&](const char* id) {
             Deliver(PeerRequest("INVITE", id, 1, "", kOffer));
             // The CANCEL names the INVITE by CSeq 1. The 487 that ends the INVITE is sent before
             // the CANCEL's own 200.
             Deliver(PeerRequest("CANCEL", id, 1));
         },
         {"100 INVITE", "180 INVITE", "487 INVITE", "200 CANCEL"}},
        {"CANCEL after the answer changes nothing and gets 200",
         [&](const char* id) {
             Deliver(PeerRequest("INVITE", id, 1, "", kOffer));
             Command(id, SIPCommandAnswer);
             // The INVITE is already answered, so no 487 follows; the CANCEL alone gets its 200.
             Deliver(PeerRequest("CANCEL", id, 1));
         },
         {"100 INVITE", "180 INVITE", "200 INVITE", "200 CANCEL"}},
        {"while our own first INVITE is pending",
         [&](const char* id) {
             // Our own dialog on the same Call-ID, with its INVITE not yet answered. ResponsesSent
             // leaves out our outgoing INVITE, so only the 100 and the 486 to the peer's INVITE
             // are compared.
             CZelSIPCall* dialog = dialogs.Create(0, id);
             CZelSIPCommand invite;
             invite.m_kind = SIPCommandInvite;
             invite.m_firstURL.Parse("sip:bob@127.0.0.1:5080");
             dialog->ExecuteCommand(invite);
             Deliver(PeerRequest("INVITE", id, 1, "", kOffer));
             EXPECT_TRUE(dialog->HasPendingOpeningInvite());
         },
         {"100 INVITE", "486 INVITE"}},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The index gives each case a fresh Call-ID, so no case meets a dialog left by the one
        // before.
        const std::string callId = "server-invite-" + std::to_string(index++);
        owner.sent.clear();
        c.act(callId.c_str());
        EXPECT_EQ(owner.ResponsesSent(), c.responses);
    }
}

// RFC 3261 15.1.2: a BYE in the early dialog ends the INVITE not yet answered with 487
// (after the BYE's 200); the call's end is reported once, and a retransmitted INVITE gets
// the 487 again.
TEST_F(ServerTransaction, AByeWhileRingingEndsTheInviteWith487)
{
    Deliver(PeerRequest("INVITE", "early-bye", 1, "", kOffer));
    Deliver(PeerRequest("BYE", "early-bye", 2));
    EXPECT_EQ(owner.ResponsesSent(),
              (std::vector<std::string>{"100 INVITE", "180 INVITE", "200 BYE", "487 INVITE"}));
    // The last argument leaves the To tag empty, as it was on the first INVITE, so this copy is
    // the same request as the one that started the call.
    Deliver(PeerRequest("INVITE", "early-bye", 1, "", kOffer, "", ""));
    EXPECT_EQ(owner.ResponsesSent().back(), "487 INVITE");
    // The ACK for the 487 closes the incoming INVITE, which the next line checks.
    Deliver(PeerRequest("ACK", "early-bye", 1));
    EXPECT_FALSE(dialogs.Find("early-bye")->HasOpenIncomingInvite());
}

TEST_F(ServerTransaction, AFinalAnswerIsResentUntilTheAckArrives)
{
    Deliver(PeerRequest("INVITE", "resend-200", 1, "", kOffer));
    Command("resend-200", SIPCommandAnswer);
    // Time advances in 1 ms steps, so each resend is recorded at the step in which it falls due.
    Run(5000, 1);
    // 200 at 0, then after more than 1500 and 3000 ms.
    EXPECT_EQ(owner.ResponsesSent(), (std::vector<std::string>{"100 INVITE", "180 INVITE", "200 INVITE",
                                                               "200 INVITE", "200 INVITE"}));
    // The third message is the first 200; the two before it are the 100 and the 180.
    const TSentMessage& answer = owner.sent[2];
    EXPECT_TRUE(answer.parsed.m_sdpBody);
    EXPECT_FALSE(answer.parsed.To()->m_tag.IsEmpty());
    // The To tag is ours and new, while the From tag is copied unchanged from the peer's request.
    EXPECT_STREQ(answer.parsed.From()->m_tag.GetString(), "bobtag");
    EXPECT_STREQ(answer.destination.ToString(true).GetString(), "127.0.0.1:5080");
    Deliver(PeerRequest("ACK", "resend-200", 1));
    const size_t sent = owner.sent.size();
    // For thirty seconds after the ACK nothing more is sent: the ACK stops the resends and is not
    // answered.
    Run(30000, 50);
    EXPECT_EQ(owner.sent.size(), sent);
}

TEST_F(ServerTransaction, A2xxNeverAcknowledgedIsResentUntilTheTransactionTimeOutAndReported)
{
    owner.lines.insert("no-ack");
    uint64_t reportedAt = 0;
    // Keeps the time of the report that the ACK timed out. Other results leave the time at zero,
    // which fails the first check below.
    owner.onResult = [&](CZelSIPRequest& request) {
        if (request.AckTimedOut())
            reportedAt = Now();
    };
    Deliver(PeerRequest("INVITE", "no-ack", 1, "", kOffer));
    const uint64_t answeredAt = Now();
    Command("no-ack", SIPCommandAnswer);
    Run(60000, 10);
    // 200 at 0, 1500, 4500, 10500 and, the interval held below the time-out, 16500; no
    // ACK within the transaction's time (19500 ms) is reported so that the call ends.
    EXPECT_EQ(owner.ResponsesSent(),
              (std::vector<std::string>{"100 INVITE", "180 INVITE", "200 INVITE", "200 INVITE", "200 INVITE",
                                        "200 INVITE", "200 INVITE"}));
    // Time moves in steps of 10 ms, so the report must fall strictly after 19500 ms from the
    // answer and by the next step, e.g. between 19501 and 19510 ms.
    EXPECT_GT(reportedAt, answeredAt + 19500);
    EXPECT_LE(reportedAt, answeredAt + 19500 + 10);
}

TEST_F(ServerTransaction, RequestsInADialogAreAnsweredByMethod)
{
    struct Case {
        const char* method;
        const char* response; // "" = none
        bool reported;
        bool allow;
    } cases[] = {
        {"OPTIONS", "200 OPTIONS", false, true},
        {"NOTIFY", "200 NOTIFY", true, false},
        {"SUBSCRIBE", "489 SUBSCRIBE", false, false}, // we serve no event package
        {"REGISTER", "405 REGISTER", false, true},
        // A method we do not know at all (RFC 3261 8.2.1).
        {"MESSAGE", "501 MESSAGE", false, true},
        {"REFER", "400 REFER", false, false}, // no Refer-To
        {"BYE", "200 BYE", true, false},
    };
    Established("in-dialog");
    // The INVITE used CSeq 1, so requests in the dialog count up from 2; each case takes the next
    // number.
    uint32_t cseq = 2;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        owner.sent.clear();
        owner.results.clear();
        // Every request carries Event: refer. The NOTIFY is therefore about a transfer and gets
        // reported, while the SUBSCRIBE asks for a package that is not served.
        Deliver(PeerRequest(c.method, "in-dialog", cseq++, "Event: refer\r\n"));
        std::vector<std::string> expected;
        // An empty response text means that no answer is expected.
        if (*c.response != 0)
            expected.push_back(c.response);
        ASSERT_EQ(owner.ResponsesSent(), expected);
        if (!expected.empty()) {
            const std::string& text = owner.sent.back().text;
            // The Allow header must appear exactly in the cases marked for it, and be absent in
            // the others.
            EXPECT_EQ(text.find("Allow: INVITE,ACK,BYE,CANCEL,OPTIONS,NOTIFY\r\n") != std::string::npos,
                      c.allow)
                << text;
            // cseq has already been counted on, so the request's own number is cseq - 1; the
            // answer must carry that number with the method.
            EXPECT_NE(text.find("CSeq: " + std::to_string(cseq - 1) + " " + c.method + "\r\n"),
                      std::string::npos)
                << text;
        }
        EXPECT_EQ(!owner.results.empty(), c.reported);
    }
    // BYE is the last case and ends the dialog, so all earlier cases run while the call is up.
    EXPECT_TRUE(dialogs.Find("in-dialog")->IsTerminated());
}

TEST_F(ServerTransaction, RequestsOutsideADialogAreAnsweredWithoutKeepingOne)
{
    struct Case {
        const char* method;
        const char* response; // "" = none
    } cases[] = {
        {"OPTIONS", "200 OPTIONS"},
        {"NOTIFY", "481 NOTIFY"},
        {"SUBSCRIBE", "489 SUBSCRIBE"},
        {"MESSAGE", "501 MESSAGE"},
        {"BYE", "481 BYE"},
        {"CANCEL", "481 CANCEL"},
        {"ACK", ""},
        {"REFER", "481 REFER"},
        {"REGISTER", "405 REGISTER"},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        owner.sent.clear();
        // Each request has a new Call-ID, so none of them can find a dialog.
        Deliver(PeerRequest(c.method, "stranger-" + std::to_string(index++), 1));
        std::vector<std::string> expected;
        if (*c.response != 0)
            expected.push_back(c.response);
        ASSERT_EQ(owner.ResponsesSent(), expected);
        if (!expected.empty()) {
            const TSentMessage& answer = owner.sent.back();
            EXPECT_STREQ(answer.destination.ToString(true).GetString(), "127.0.0.1:5080");
            // Even without a dialog, the answer carries a To tag of ours.
            EXPECT_FALSE(answer.parsed.To()->m_tag.IsEmpty());
            if (std::string(c.method) == "OPTIONS") {
                EXPECT_NE(answer.text.find("Allow: INVITE,ACK,BYE,CANCEL,OPTIONS,NOTIFY\r\n"),
                          std::string::npos);
            }
        }
        EXPECT_EQ(dialogs.GetCount(), 0u);
    }
}

TEST_F(ServerTransaction, ARequestForNoAccountGetsNoAnswerAtAll)
{
    // No account claims incoming requests, so nothing is sent back, not even a 400 to the
    // malformed INVITE.
    owner.incomingAccount = kZelNoAccount;
    Deliver(PeerRequest("INVITE", "nobody", 1, "", kOffer));
    Deliver(PeerRequest("OPTIONS", "nobody-2", 1));
    Deliver(PeerRequest("BYE", "nobody-3", 1));
    // The sixth argument puts another method in the CSeq, the same malformation that earns a 400
    // BYE in MalformedInvitesAreRefusedAndNeverReachACall.
    Deliver(PeerRequest("INVITE", "nobody-4", 1, "", kOffer, "BYE")); // malformed as well
    EXPECT_EQ(owner.ResponsesSent(), std::vector<std::string>{});
    EXPECT_EQ(dialogs.GetCount(), 0u);
}

// A phone that takes calls to its address is known to listen: a request for a user it
// does not have is told so (an ACK is never answered).
TEST_F(ServerTransaction, ARequestForNoUserOfADirectDialPhoneGets404)
{
    owner.incomingAccount = kZelNoAccount;
    // With account 0 taking calls to the phone's address, a request for an unknown user gets a 404
    // rather than silence.
    owner.directDialAccount = 0;
    Deliver(PeerRequest("INVITE", "other-user", 1, "", kOffer));
    Deliver(PeerRequest("OPTIONS", "other-user-2", 1));
    Deliver(PeerRequest("ACK", "other-user-3", 1));
    // The ACK is absent from the list: two requests are answered, with two 404s.
    ASSERT_EQ(owner.ResponsesSent(), (std::vector<std::string>{"404 INVITE", "404 OPTIONS"}));
    EXPECT_STREQ(owner.sent.front().destination.ToString(true).GetString(), "127.0.0.1:5080");
    EXPECT_EQ(dialogs.GetCount(), 0u);
    EXPECT_TRUE(owner.results.empty());
}

// A proxy that takes us for a registrar sends a REGISTER that names no user of ours: it
// is refused with the methods we take, so that it stops asking.
TEST_F(ServerTransaction, ARegisterForNoAccountIsRefusedWithAllow)
{
    owner.incomingAccount = kZelNoAccount;
    // A REGISTER that fits no account is answered with a 405 and Allow, while other unmatched
    // requests get no answer, as ARequestForNoAccountGetsNoAnswerAtAll shows.
    Deliver(PeerRequest("REGISTER", "registrar", 1));
    ASSERT_EQ(owner.ResponsesSent(), std::vector<std::string>{"405 REGISTER"});
    const TSentMessage& answer = owner.sent.back();
    EXPECT_NE(answer.text.find("Allow: INVITE,ACK,BYE,CANCEL,OPTIONS,NOTIFY\r\n"), std::string::npos)
        << answer.text;
    EXPECT_STREQ(answer.destination.ToString(true).GetString(), "127.0.0.1:5080");
    EXPECT_EQ(dialogs.GetCount(), 0u);
}

// What RFC 3261 8.2 requires of a request before anything acts on it.
TEST_F(ServerTransaction, MalformedInvitesAreRefusedAndNeverReachACall)
{
    const std::string good = PeerRequest("INVITE", "malformed", 1, "", kOffer);
    // Removes one header line together with its CRLF. The cut starts just after the CRLF before
    // "Name: " and its length reaches past the next CRLF. For example, with CRLFs at 100 and 140,
    // the 40 bytes from 102 through 141 go.
    auto without = [&](const std::string& header) {
        std::string text = good;
        const size_t at = text.find("\r\n" + header + ": ");
        text.erase(at + 2, text.find("\r\n", at + 2) - at);
        return text;
    };
    // Replaces only the first occurrence of the text.
    auto replaced = [&](const std::string& from, const std::string& to) {
        std::string text = good;
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    struct Case {
        const char* name;
        std::string text;
        const char* response;
    } cases[] = {
        {"no From", without("From"), "400 INVITE"},
        {"no To", without("To"), "400 INVITE"},
        {"no Call-ID", without("Call-ID"), "400 INVITE"},
        // Nothing tells where an answer would go.
        {"no Via", without("Via"), nullptr},
        {"no CSeq", without("CSeq"), "400 INVITE"},
        // The answer's CSeq is the request's as it came (RFC 3261 8.2.6.2).
        {"CSeq of another method", replaced("CSeq: 1 INVITE", "CSeq: 1 BYE"), "400 BYE"},
        {"CSeq of an unknown method", replaced("CSeq: 1 INVITE", "CSeq: 1 FOO"), "400 UNKNOWN"},
        {"SIP/3.0", replaced(" SIP/2.0\r\n", " SIP/3.0\r\n"), "505 INVITE"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        owner.sent.clear();
        owner.results.clear();
        Deliver(c.text);
        // Without a Via there is nowhere to send an answer, so nothing may be sent.
        if (c.response == nullptr) {
            EXPECT_TRUE(owner.sent.empty());
            continue;
        }
        ASSERT_EQ(owner.sent.size(), 1u);
        const TSentMessage& answer = owner.sent.back();
        // Compares the status and the method of the answer's CSeq. An unknown method in the
        // request's CSeq comes back named UNKNOWN.
        EXPECT_EQ(std::to_string(answer.parsed.m_statusCode) + " " +
                      ZelSIPMethodName(answer.parsed.m_cseqMethod),
                  c.response);
        // Sent back to where it came from, whatever the Via says.
        EXPECT_STREQ(answer.destination.ToString(true).GetString(), kPeer);
        // Refused requests report nothing and create no dialog.
        EXPECT_TRUE(owner.results.empty());
        EXPECT_EQ(dialogs.GetCount(), 0u);
    }
    // In a call, too: an INVITE whose CSeq names another method does not reach it.
    Established("malformed");
    owner.sent.clear();
    owner.results.clear();
    // CSeq 2 names BYE while the request line says INVITE. The request gets a 400, and the call
    // does not treat it as a BYE, so it stays up.
    Deliver(PeerRequest("INVITE", "malformed", 2, "", kOffer, "BYE"));
    EXPECT_EQ(owner.ResponsesSent(), std::vector<std::string>{"400 BYE"});
    EXPECT_TRUE(owner.results.empty());
    EXPECT_FALSE(dialogs.Find("malformed")->IsTerminated());
}

TEST_F(ServerTransaction, AnAnswerCopiesTheRequestsToAndAddsOnlyTheTag)
{
    std::string invite = PeerRequest("INVITE", "to-copy", 1, "", kOffer);
    const std::string to = "To: \"Alice\" <sip:alice@example.com:5062;user=phone>;x=1\r\n";
    // Replaces the whole To line. Its length runs from "To: " to the CRLF that ends it, plus those
    // two bytes.
    invite.replace(invite.find("To: "), invite.find("\r\n", invite.find("To: ")) + 2 - invite.find("To: "),
                   to);
    Deliver(invite);
    ASSERT_EQ(owner.ResponsesSent(), (std::vector<std::string>{"100 INVITE", "180 INVITE"}));
    CZelContact expected;
    // The To as the parser reads it from the INVITE that was sent, with its display name, port,
    // user=phone and x parameter.
    ASSERT_TRUE(CZelSIPMessage(CQzString(invite.c_str())).GetTo(expected));
    for (const TSentMessage& answer : owner.sent) {
        const CZelContact& got = *answer.parsed.To();
        EXPECT_FALSE(got.m_tag.IsEmpty());
        CZelContact withoutTag = got;
        // Once the tag is cleared, the answer's To must format exactly like the request's To.
        withoutTag.m_tag.Empty();
        EXPECT_STREQ(withoutTag.Format().GetString(), expected.Format().GetString()) << answer.text;
    }
}

// RFC 3261 12.2.2: a request of a dialog names both its tags; one that does not is
// answered as a request of no dialog and changes nothing.
TEST_F(ServerTransaction, RequestsWithoutTheDialogsTagsGet481AndChangeNothing)
{
    // Headers that would move the transfer and the remote target elsewhere if the request were
    // accepted; the checks below find the target unchanged.
    const std::string elsewhere = "Refer-To: <sip:0900premium@192.0.2.9>\r\nContact: <sip:eve@127.0.0.2>\r\n";
    struct Case {
        const char* name;
        const char* method;
        const char* toTag; // nullptr: ours
        const char* fromTag;
        const char* response; // "" = none
    } cases[] = {
        {"REFER with another To tag", "REFER", "999", "bobtag", "481 REFER"},
        {"REFER with another From tag", "REFER", nullptr, "evetag", "481 REFER"},
        {"REFER without To tag", "REFER", "", "bobtag", "481 REFER"},
        {"BYE with another To tag", "BYE", "999", "bobtag", "481 BYE"},
        {"BYE with another From tag", "BYE", nullptr, "evetag", "481 BYE"},
        {"re-INVITE with another From tag", "INVITE", nullptr, "evetag", "481 INVITE"},
        {"INVITE without To tag", "INVITE", "", "bobtag", "481 INVITE"},
        {"NOTIFY with another To tag", "NOTIFY", "999", "bobtag", "481 NOTIFY"},
        {"ACK with another From tag", "ACK", nullptr, "evetag", ""},
    };
    Established("tags");
    CZelSIPCall* dialog = dialogs.Find("tags");
    // The remote target and the number of transactions are taken before the cases and compared
    // after each one.
    const CQzString target = dialog->RemoteTarget().m_url.ToString();
    const size_t transactions = dialog->Requests().size();
    uint32_t cseq = 2;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        owner.sent.clear();
        owner.results.clear();
        // An ACK names the INVITE it acknowledges.
        const uint32_t number = std::string(c.method) == "ACK" ? 1 : cseq++;
        std::string text = PeerRequest(c.method, "tags", number, elsewhere, kOffer, "", c.toTag);
        // "tag=bobtag" is ten characters long. Its first occurrence is the From tag, so the case's
        // From tag takes its place, and a case with "bobtag" leaves the text as it was.
        text.replace(text.find("tag=bobtag"), 10, std::string("tag=") + c.fromTag);
        // Sent from an address other than the peer's, as a stranger would send it.
        Deliver(text, "127.0.0.2:5080");
        std::vector<std::string> expected;
        if (*c.response != 0)
            expected.push_back(c.response);
        EXPECT_EQ(owner.ResponsesSent(), expected);
        EXPECT_TRUE(owner.results.empty());
        EXPECT_EQ(dialog->Requests().size(), transactions);
        EXPECT_EQ(dialog->RemoteTarget().m_url.ToString(), target);
        EXPECT_STREQ(dialog->RemoteParty().m_tag.GetString(), "bobtag");
        EXPECT_FALSE(dialog->IsTerminated());
    }
    // The peer's own requests still reach the call.
    owner.sent.clear();
    // With the next CSeq and the right tags from the peer's own address, the BYE ends the call as
    // usual.
    Deliver(PeerRequest("BYE", "tags", cseq));
    EXPECT_EQ(owner.ResponsesSent(), std::vector<std::string>{"200 BYE"});
}

TEST_F(ServerTransaction, AByeAfterACancelledCallGets481)
{
    Deliver(PeerRequest("INVITE", "cancelled-bye", 1, "", kOffer));
    Deliver(PeerRequest("CANCEL", "cancelled-bye", 1, "", "", "", ""));
    Deliver(PeerRequest("ACK", "cancelled-bye", 1));
    owner.sent.clear();
    owner.results.clear();
    // The cancelled INVITE left no dialog to end, so the BYE is answered as a request of no dialog
    // and nothing is reported.
    Deliver(PeerRequest("BYE", "cancelled-bye", 2));
    EXPECT_EQ(owner.ResponsesSent(), std::vector<std::string>{"481 BYE"});
    EXPECT_TRUE(owner.results.empty());
}

TEST_F(ServerTransaction, OldAndUnmatchedMessagesChangeNothing)
{
    Established("old");
    owner.sent.clear();
    owner.results.clear();
    // A response with an unknown CSeq, a stale request, a stray ACK and CANCEL (which
    // alone is answered: 481, and nothing is kept of it).
    Deliver("SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bKx\r\n"
            "From: <sip:alice@example.com>;tag=1\r\nTo: <sip:bob@127.0.0.1:5080>;tag=bobtag\r\n"
            "Call-ID: old\r\nCSeq: 77 BYE\r\nContent-Length: 0\r\n\r\n");
    // CSeq 1 is not above the INVITE's, so this OPTIONS counts as old and is dropped without an
    // answer.
    Deliver(PeerRequest("OPTIONS", "old", 1, "", "", ""));
    // The ACK and the CANCEL with CSeq 9 name an INVITE that was never sent.
    Deliver(PeerRequest("ACK", "old", 9));
    Deliver(PeerRequest("CANCEL", "old", 9));
    EXPECT_EQ(owner.ResponsesSent(), std::vector<std::string>{"481 CANCEL"});
    EXPECT_TRUE(owner.results.empty());
    // Only the INVITE's transaction is kept; none of the four messages added one.
    EXPECT_EQ(dialogs.Find("old")->Requests().size(), 1u);
}

TEST_F(ServerTransaction, ADialogIsRemovedOnceItHasEnded)
{
    Established("ending");
    Run(100);
    Deliver(PeerRequest("BYE", "ending", 2));
    owner.lines.erase("ending"); // the line is released
    // Checked 300 ms before the linger would end if it is counted from the first BYE.
    Run(CZelSIPCall::kLingerMs - 300, 50);
    ASSERT_NE(dialogs.Find("ending"), nullptr);
    // A retransmitted BYE meanwhile is answered again.
    owner.sent.clear();
    Deliver(PeerRequest("BYE", "ending", 2));
    EXPECT_EQ(owner.ResponsesSent(), std::vector<std::string>{"200 BYE"});
    // Counted from the repeated BYE, the dialog is still there after kLingerMs - 50 ms and gone
    // 100 ms later.
    Run(CZelSIPCall::kLingerMs - 50, 50);
    EXPECT_NE(dialogs.Find("ending"), nullptr);
    Run(100, 50);
    EXPECT_EQ(dialogs.Find("ending"), nullptr);
}

TEST_F(ServerTransaction, ADialogWithoutCallIsRemovedOnceItsTransactionsEnd)
{
    // A call that rang and was cancelled before its line was taken, and a registration
    // that is given up.
    Deliver(PeerRequest("INVITE", "cancelled", 1, "", kOffer));
    Deliver(PeerRequest("CANCEL", "cancelled", 1));
    Deliver(PeerRequest("ACK", "cancelled", 1));
    // A registration that the owner keeps listed holds its dialog after the 200, even past the
    // linger.
    Start("given-up", SIPCommandRegister);
    owner.registrations.insert("given-up");
    Deliver(Answer(LastSent("REGISTER"), 200));
    // kLingerMs plus 100 ms is long enough for the cancelled call's dialog to go.
    Run(CZelSIPCall::kLingerMs + 100, 50);
    EXPECT_EQ(dialogs.Find("cancelled"), nullptr);
    EXPECT_NE(dialogs.Find("given-up"), nullptr);
    // Once the owner no longer lists the registration, its dialog goes within 100 ms.
    owner.registrations.erase("given-up");
    Run(100, 50);
    EXPECT_EQ(dialogs.Find("given-up"), nullptr);
    EXPECT_EQ(dialogs.GetCount(), 0u);
}

// A full table refuses new calls but still answers what keeps no dialog: a flood of
// calls that are never answered must not silence OPTIONS or the 481 to a stray BYE.
TEST_F(ServerTransaction, BeyondTheCapNewInvitesGet503AndStatelessAnswersGoOn)
{
    // A table of three dialogs, filled by three calls that ring and are never answered.
    owner.settings.maxDialogs = 3;
    for (int i = 0; i < 3; ++i)
        Deliver(PeerRequest("INVITE", "capped-" + std::to_string(i), 1, "", kOffer));
    EXPECT_EQ(dialogs.GetCount(), 3u);
    owner.sent.clear();
    // The fourth call meets the full table. The OPTIONS and the stray BYE keep no dialog and are
    // answered as before.
    Deliver(PeerRequest("INVITE", "capped-3", 1, "", kOffer));
    Deliver(PeerRequest("OPTIONS", "capped-4", 1));
    Deliver(PeerRequest("BYE", "capped-5", 1));
    EXPECT_EQ(owner.ResponsesSent(), (std::vector<std::string>{"503 INVITE", "200 OPTIONS", "481 BYE"}));
    EXPECT_EQ(dialogs.GetCount(), 3u);
    // A dialog that exists still gets its requests.
    owner.sent.clear();
    // CSeq 2 reaches one of the ringing calls within the cap.
    Deliver(PeerRequest("OPTIONS", "capped-1", 2));
    EXPECT_EQ(owner.ResponsesSent(), std::vector<std::string>{"200 OPTIONS"});
}

TEST_F(ServerTransaction, TwentyThousandStrangersLeaveNoDialogAndNoMemory)
{
    // Sent messages are counted but not kept, so the test's own record does not grow the heap it
    // measures.
    owner.keepSent = false;
    // Two requests per index, each with a new Call-ID, then 300 ms for timers to clear whatever
    // they left.
    auto flood = [&](int from, int count) {
        for (int i = from; i < from + count; ++i) {
            Deliver(PeerRequest("OPTIONS", "options-" + std::to_string(i), 1));
            Deliver(PeerRequest("NOTIFY", "notify-" + std::to_string(i), 1, "Event: refer\r\n"));
        }
        Run(300, 100);
    };
    flood(0, 100); // warm-up: pools and caches reach their size
    // Measured after the warm-up, so pools filled there do not count.
    const size_t before = HeapInUse();
    const uint32_t answered = owner.sentCount;
    flood(100, 10000);
    // 10000 indexes times two requests, each answered once, gives 20000.
    EXPECT_EQ(owner.sentCount - answered, 20000u);
    EXPECT_EQ(dialogs.GetCount(), 0u);
    const size_t after = HeapInUse();
    // The slack is 16 KiB. Keeping even one byte per stranger's request would add 20000 bytes,
    // which is more than 16384.
    EXPECT_LE(after, before + 16 * 1024) << "before " << before << ", after " << after;
}

// The in-dialog answers of a long call (keep-alive OPTIONS every few seconds) do not
// pile up.
TEST_F(ServerTransaction, AnsweredRequestsInALongCallAreRemoved)
{
    Established("long-call");
    // CSeq 2 to 59 gives 58 OPTIONS, five seconds apart, about 290 s of call.
    for (uint32_t cseq = 2; cseq < 60; ++cseq) {
        Deliver(PeerRequest("OPTIONS", "long-call", cseq));
        Run(5000, 250);
    }
    // The answered OPTIONS are dropped as they age, so at most four requests remain.
    EXPECT_LE(dialogs.Find("long-call")->Requests().size(), 4u);
}
