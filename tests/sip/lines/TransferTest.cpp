// Transfers, redirects and replacing calls against a scripted peer: blind and attended
// transfer of ours, the peer's REFER (RFC 3515), INVITE with Replaces (RFC 3891), the
// progress NOTIFY, BYE with Also and 3xx chains.
#include "tests/sip/lines/LineFixture.h"
#include "tests/support/QzTextSearch.h"

using namespace linetest;

namespace
{

// Builds the peer's in-dialog NOTIFY with a message/sipfrag body. toTag must be our local tag of
// the dialog named by callId, so callers pass LocalTag(line). Content-Length is the fragment's
// byte count; for example, "SIP/2.0 200 OK\r\n" gives 16.
std::string Notify(const std::string& callId, uint32_t cseq, const std::string& event,
                   const std::string& frag, const std::string& toTag)
{
    std::string text = "NOTIFY sip:alice@127.0.0.1:5060 SIP/2.0\r\n";
    // The branch is derived from cseq (z9hG4bK-n1, z9hG4bK-n2, ...), so two NOTIFYs in one test
    // form separate transactions rather than one repeated request.
    text += "Via: SIP/2.0/UDP 127.0.0.1:5080;branch=z9hG4bK-n" + std::to_string(cseq) + "\r\n";
    text += "From: <sip:bob@127.0.0.1:5080>;tag=bobtag\r\nTo: <sip:alice@example.test>;tag=" + toTag + "\r\n";
    text += "Call-ID: " + callId + "\r\nCSeq: " + std::to_string(cseq) + " NOTIFY\r\n";
    text += "Event: " + event + "\r\nSubscription-State: active\r\nContent-Type: message/sipfrag\r\n";
    text += "Content-Length: " + std::to_string(frag.size()) + "\r\n\r\n" + frag;
    return text;
}

} // namespace

class Transfer : public LineFixture
{
  protected:
    // Returns the local tag of the dialog carrying the line's Call-ID, or an empty string once no
    // dialog has that Call-ID. A message built from the empty result carries a tag that matches no
    // dialog.
    std::string LocalTag(uint32_t line)
    {
        CZelSIPCall* dialog = m_sip->Dialogs().Find(CQzString(CallIdOf(line).c_str()));
        return dialog != nullptr ? dialog->LocalParty().m_tag.GetString() : "";
    }
};

TEST_F(Transfer, ABlindTransferRefersThePeerAndEndsTheCallOnItsSuccess)
{
    Start();
    ConnectOutgoing(1);
    // Clears the earlier sends and journal entries, so the expectations below see only what the
    // transfer causes.
    TakeSent();
    Take();
    m_sip->RequestTransfer(1, "carol@127.0.0.1:5090");
    Pump();
    EXPECT_EQ(TakeSent(), (std::vector<std::string>{"REFER"}));
    const TSent refer = LastRequest("REFER");
    // A target given without a scheme is sent as a sip URI with method=INVITE added.
    EXPECT_TRUE(Contains(refer.text, "Refer-To: <sip:carol@127.0.0.1:5090;method=INVITE>\r\n")) << refer.text;
    Deliver(Answer(refer, 202));
    const std::string callId = CallIdOf(1);
    // A provisional sipfrag (180) is reported to the user but leaves the call connected; only the
    // final 200 below ends it.
    Deliver(Notify(callId, 1, "refer", "SIP/2.0 180 Ringing\r\n", LocalTag(1)));
    EXPECT_EQ(StateOf(1), LineConnected);
    Deliver(Notify(callId, 2, "refer", "SIP/2.0 200 OK\r\n", LocalTag(1)));
    // Each NOTIFY is answered with 200, and the BYE follows the second one because its fragment is
    // a final success.
    EXPECT_EQ(TakeSent(), (std::vector<std::string>{"200 NOTIFY", "200 NOTIFY", "BYE"}));
    EXPECT_EQ(StateOf(1), LineHangingUp);
    EXPECT_EQ(Only(Take(), {"ui Message"}),
              (Journal{"ui Message 1 9 Transferring call...", "ui Message 1 9 Call transfer status: Ringing",
                       "ui Message 1 9 Call transfer status: OK"}));
}

TEST_F(Transfer, AnEmptyOrUnreadableTargetIsRefusedHereAndTheCallStays)
{
    Start();
    ConnectOutgoing(1);
    TakeSent();
    // The cases are empty, blank, a user with no host, and a bare scheme; each is rejected before
    // any REFER goes out.
    for (const char* target : {"", "   ", "bob@", "sip:"}) {
        SCOPED_TRACE(target);
        Take();
        m_sip->RequestTransfer(1, target);
        Pump();
        EXPECT_TRUE(TakeSent().empty());
        EXPECT_EQ(StateOf(1), LineConnected);
        EXPECT_EQ(Only(Take(), {"ui Message"}),
                  (Journal{"ui Message 1 9 Call transfer status: no valid transfer target"}));
    }
}

TEST_F(Transfer, ARefusedReferFallsBackToByeWithAlso)
{
    Start();
    ConnectOutgoing(1);
    m_sip->RequestTransfer(1, "carol@127.0.0.1:5090");
    Pump();
    TakeSent();
    // A 405 to the REFER turns into a BYE whose Also header names the target, now carrying its sip
    // scheme.
    Deliver(Answer(LastRequest("REFER"), 405));
    EXPECT_EQ(TakeSent(), (std::vector<std::string>{"BYE"}));
    EXPECT_TRUE(Contains(LastRequest("BYE").text, "Also: sip:carol@127.0.0.1:5090"))
        << LastRequest("BYE").text;
    EXPECT_EQ(StateOf(1), LineHangingUp);
}

TEST_F(Transfer, AnAttendedTransferRefersTheSecondPartyToTheFirstWithReplaces)
{
    Start();
    ConnectOutgoing(1);
    m_sip->RequestLineSelect(2);
    Pump();
    Deliver(Answer(LastRequest("INVITE"), 200, "", PeerSdp("0"))); // line 1 held
    ConnectOutgoing(2, "carol@127.0.0.1:5090");
    TakeSent();
    const std::string first = CallIdOf(1);
    m_sip->RequestMonitoredTransfer(1, 2);
    Pump();
    EXPECT_EQ(TakeSent(), (std::vector<std::string>{"REFER"}));
    const TSent refer = LastRequest("REFER");
    EXPECT_EQ(refer.parsed.m_callID, CQzString(CallIdOf(2).c_str()));
    CQzString replaces;
    ASSERT_TRUE(refer.parsed.ReferTo()->m_url.Headers().Lookup("Replaces", replaces)) << refer.text;
    EXPECT_EQ(std::string(replaces.GetString()), first + ";to-tag=bobtag;from-tag=" + LocalTag(1));
    EXPECT_EQ(refer.parsed.ReferTo()->m_url.GetUser(), CQzString("bob"));

    Deliver(Answer(refer, 202));
    // An Event of "refer;id=1", which carries an id parameter, still counts as the progress of our
    // REFER.
    Deliver(Notify(CallIdOf(2), 1, "refer;id=1", "SIP/2.0 200 OK\r\n", LocalTag(2)));
    // Both calls end.
    EXPECT_EQ(StateOf(1), LineHangingUp);
    EXPECT_EQ(StateOf(2), LineHangingUp);
}

TEST_F(Transfer, ASipfragNotifyMovesNoLineWithoutAReferOfOurs)
{
    Start();
    ConnectOutgoing(1);
    TakeSent();
    // Without a REFER of ours pending, a sipfrag NOTIFY is only answered with 200.
    Deliver(Notify(CallIdOf(1), 1, "refer", "SIP/2.0 200 OK\r\n", LocalTag(1)));
    EXPECT_EQ(TakeSent(), (std::vector<std::string>{"200 NOTIFY"}));
    EXPECT_EQ(StateOf(1), LineConnected);
    // With a REFER pending, only the refer event counts.
    m_sip->RequestTransfer(1, "carol@127.0.0.1:5090");
    Pump();
    Deliver(Answer(LastRequest("REFER"), 202));
    // With a REFER pending, an Event of "dialog" is not the refer package, so the call stays up.
    Deliver(Notify(CallIdOf(1), 2, "dialog", "SIP/2.0 200 OK\r\n", LocalTag(1)));
    EXPECT_EQ(StateOf(1), LineConnected);
}

TEST_F(Transfer, APeersReferInACallIsAcceptedCallsTheTargetReportsAndEndsTheOldCall)
{
    Start();
    const uint32_t line = ConnectIncoming("ref");
    const std::string tag = LocalTag(line);
    TakeSent();
    Deliver(PeerRequest("REFER", "ref", 2, "Refer-To: <sip:carol@127.0.0.1:5090>\r\nEvent: refer\r\n", "",
                        "bobtag", tag));
    const std::vector<std::string> sent = TakeSent();
    // Only the first two sends have a fixed order; the INVITE to carol and the hold are looked up
    // by method below.
    ASSERT_GE(sent.size(), 3u);
    EXPECT_EQ(sent[0], "202 REFER");
    EXPECT_EQ(sent[1], "NOTIFY");
    const TSent trying = LastRequest("NOTIFY");
    // The first progress NOTIFY carries 100 Trying with an empty line after it.
    EXPECT_EQ(trying.parsed.m_body, CQzString("SIP/2.0 100 Trying\r\n\r\n"));
    EXPECT_TRUE(Contains(trying.text, "Event: refer\r\n")) << trying.text;
    EXPECT_TRUE(Contains(trying.text, "Content-Type: message/sipfrag\r\n")) << trying.text;
    // The new call goes out on a line of its own, which is selected.
    const TSent invite = LastRequest("INVITE");
    EXPECT_EQ(invite.parsed.m_requestURI.ToString(), CQzString("sip:carol@127.0.0.1:5090"));
    const CZelSIPProtocol::TLineInfo* call = m_sip->FindLineByCallId(invite.parsed.m_callID);
    ASSERT_NE(call, nullptr);
    const uint32_t second = call->id;
    EXPECT_NE(second, line);
    EXPECT_EQ(m_sip->GetSelectedLine(), second);
    Deliver(Answer(trying, 200));
    // The old call was put on hold when the new line was selected.
    const TSent hold = LastRequest("INVITE");
    ASSERT_EQ(hold.parsed.m_callID, CQzString("ref"));
    Deliver(Answer(hold, 200, "", PeerSdp("0")));

    Deliver(Answer(invite, 200, "", PeerSdp("0")));
    EXPECT_EQ(StateOf(second), LineConnected);
    const TSent final = LastRequest("NOTIFY");
    EXPECT_NE(&final, &trying);
    EXPECT_TRUE(Contains(final.parsed.m_body.GetString(), "SIP/2.0 200 ")) << final.text;
    // A final 2xx from the new call ends the implicit subscription with reason=noresource and
    // moves the old line to hanging up.
    EXPECT_TRUE(Contains(final.text, "Subscription-State: terminated; reason=noresource\r\n")) << final.text;
    EXPECT_EQ(StateOf(line), LineHangingUp);
    Deliver(Answer(final, 200));
    // The old call's BYE is checked only after the final NOTIFY has been answered.
    EXPECT_EQ(LastRequest("BYE").parsed.m_callID, CQzString("ref"));
}

TEST_F(Transfer, AReferWithoutTheCallsTagsIsRefusedAndCallsNobody)
{
    Start();
    const uint32_t line = ConnectIncoming("tagged");
    const std::string ours = LocalTag(line);
    // Each case breaks the dialog match in one way: our To tag replaced, the peer's From tag
    // replaced, or the To tag left out.
    struct Case {
        const char* name;
        std::string fromTag;
        std::string toTag;
    } cases[] = {
        {"another To tag", "bobtag", "999"},
        {"another From tag", "evetag", ours},
        {"no To tag", "bobtag", kNoTag},
    };
    // The CSeq grows per case (2, 3, 4), so each REFER is a new request in the dialog.
    uint32_t cseq = 2;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TakeSent();
        Deliver(PeerRequest("REFER", "tagged", cseq++, "Refer-To: <sip:0900premium@127.0.0.2>\r\n", "",
                            c.fromTag, c.toTag),
                "127.0.0.2:5080");
        EXPECT_EQ(TakeSent(), (std::vector<std::string>{"481 REFER"}));
        EXPECT_EQ(StateOf(line), LineConnected);
    }
}

TEST_F(Transfer, ASecondReferWhileTheFirstIsUnderWayGets491)
{
    Start();
    ConnectIncoming("twice");
    TakeSent();
    Deliver(PeerRequest("REFER", "twice", 2, "Refer-To: <sip:carol@127.0.0.1:5090>\r\nEvent: refer\r\n"));
    const std::vector<std::string> first = TakeSent();
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first[0], "202 REFER");
    // While the first REFER is under way, the second gets 491. The loop then checks every message
    // sent so far for an INVITE toward dave.
    Deliver(PeerRequest("REFER", "twice", 3, "Refer-To: <sip:dave@127.0.0.1:5091>\r\nEvent: refer\r\n"));
    const std::vector<std::string> second = TakeSent();
    ASSERT_FALSE(second.empty());
    EXPECT_EQ(second[0], "491 REFER");
    for (const TSent& sent : m_sent)
        EXPECT_FALSE(Contains(sent.text, "INVITE sip:dave@")) << sent.text;
}

TEST_F(Transfer, OnlySipTargetsOfAReferAreCalled)
{
    Start();
    const uint32_t line = ConnectIncoming("schemes");
    uint32_t cseq = 2;
    // tel, http and sips targets all get 400, so only a plain sip scheme leads to a call.
    for (const char* target : {"tel:0900123", "http://192.0.2.9/", "sips:carol@127.0.0.1:5090"}) {
        SCOPED_TRACE(target);
        TakeSent();
        Deliver(PeerRequest("REFER", "schemes", cseq++,
                            std::string("Refer-To: <") + target + ">\r\nEvent: refer\r\n"));
        EXPECT_EQ(TakeSent(), (std::vector<std::string>{"400 REFER"}));
        EXPECT_EQ(StateOf(line), LineConnected);
    }
}

TEST_F(Transfer, AReferOutsideACallGets481)
{
    Start();
    // The Call-ID matches no call, so the answer is 481 and no line record is created.
    Deliver(PeerRequest("REFER", "no-call", 1, "Refer-To: <sip:carol@127.0.0.1:5090>\r\n"));
    EXPECT_EQ(TakeSent(), (std::vector<std::string>{"481 REFER"}));
    EXPECT_TRUE(m_sip->Lines().empty());
}

TEST_F(Transfer, AReferToWithReplacesPlacesTheCallWithReplaces)
{
    Start();
    const uint32_t line = ConnectIncoming("att");
    TakeSent();
    Deliver(
        PeerRequest("REFER", "att", 2,
                    "Refer-To: <sip:carol@127.0.0.1:5090?Replaces=c9%40h%3Bto-tag%3D1%3Bfrom-tag%3D2>\r\n",
                    "", "bobtag", LocalTag(line)));
    const TSent invite = LastRequest("INVITE");
    EXPECT_EQ(invite.parsed.m_requestURI.ToString(), CQzString("sip:carol@127.0.0.1:5090"));
    EXPECT_TRUE(Contains(invite.text, "Replaces: c9@h;to-tag=1;from-tag=2\r\n")) << invite.text;
}

TEST_F(Transfer, AnInviteWithReplacesTakesOverOnlyTheDialogItNamesExactly)
{
    Start();
    const uint32_t line = ConnectIncoming("old");
    const std::string ours = LocalTag(line);
    Deliver(PeerRequest("INVITE", "ringing", 1, "", PeerSdp("0")));
    const std::string ringingTag = LocalTag(m_sip->FindLineByCallId(CQzString("ringing"))->id);
    struct Case {
        const char* name;
        std::string replaces;
    } refused[] = {
        {"unknown Call-ID", "nobody;to-tag=" + ours + ";from-tag=bobtag"},
        {"wrong to-tag", "old;to-tag=999;from-tag=bobtag"},
        {"wrong from-tag", "old;to-tag=" + ours + ";from-tag=evetag"},
        {"no tags", "old"},
        {"a call still ringing here", "ringing;to-tag=" + ringingTag + ";from-tag=bobtag"},
    };
    uint32_t n = 0;
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        TakeSent();
        // Each refused INVITE uses its own Call-ID (new-0 to new-4), so one case's dialog cannot
        // absorb the next.
        const std::string callId = "new-" + std::to_string(n++);
        Deliver(PeerRequest("INVITE", callId, 1, "Replaces: " + c.replaces + "\r\n", PeerSdp("0")));
        // The 100 precedes the refusal, and no line is left behind for the refused Call-ID.
        EXPECT_EQ(TakeSent(), (std::vector<std::string>{"100 INVITE", "481 INVITE"}));
        EXPECT_EQ(m_sip->FindLineByCallId(CQzString(callId.c_str())), nullptr);
    }
    TakeSent();
    Deliver(PeerRequest("INVITE", "new", 1, "Replaces: old;to-tag=" + ours + ";from-tag=bobtag\r\n",
                        PeerSdp("0")));
    CZelSIPProtocol::TLineInfo* replacing = m_sip->FindLineByCallId(CQzString("new"));
    ASSERT_NE(replacing, nullptr);
    // The replaced call was selected: the new one is selected, answered, and the old one ends.
    Tick();
    EXPECT_EQ(replacing->state, LineConnected);
    EXPECT_EQ(m_sip->GetSelectedLine(), replacing->id);
    EXPECT_EQ(StateOf(line), LineHangingUp);
    // Its BYE waits for the answer to the hold that losing the selection sent.
    const TSent hold = LastRequest("INVITE");
    ASSERT_EQ(hold.parsed.m_callID, CQzString("old"));
    Deliver(Answer(hold, 200, "", PeerSdp("0")));
    EXPECT_EQ(LastRequest("BYE").parsed.m_callID, CQzString("old"));
}

TEST_F(Transfer, AByeWithAlsoEndsTheCallAndPlacesNone)
{
    Start();
    const uint32_t line = ConnectIncoming("also");
    TakeSent();
    Deliver(PeerRequest("BYE", "also", 2, "Also: <sip:carol@127.0.0.1:5090>\r\n"));
    EXPECT_EQ(TakeSent(), (std::vector<std::string>{"200 BYE"}));
    // The line record is removed at once, and a second of ticks shows that no INVITE to the Also
    // target follows.
    EXPECT_EQ(m_sip->FindLine(line), nullptr);
    Tick(1000);
    EXPECT_EQ(TakeSent(), std::vector<std::string>{});
    // One record remains; the trailing comment says it is the released record.
    EXPECT_EQ(m_sip->Lines().size(), 1u); // the released record only
}

TEST_F(Transfer, RedirectsAreFollowedFiveTimesAtMostAndNeverBackToATriedTarget)
{
    struct Case {
        const char* name;
        // Each contact is delivered in a 302 to the latest INVITE, in order.
        std::vector<std::string> contacts; // the 302 answers, one per INVITE
        uint32_t invites;                  // INVITEs sent in all
        bool failed;
    } cases[] = {
        {"one redirect", {"sip:carol@127.0.0.1:5090"}, 2, false},
        {"five redirects",
         {"sip:c1@127.0.0.1:5090", "sip:c2@127.0.0.1:5090", "sip:c3@127.0.0.1:5090", "sip:c4@127.0.0.1:5090",
          "sip:c5@127.0.0.1:5090"},
         6,
         false},
        {"a sixth is refused",
         {"sip:c1@127.0.0.1:5090", "sip:c2@127.0.0.1:5090", "sip:c3@127.0.0.1:5090", "sip:c4@127.0.0.1:5090",
          "sip:c5@127.0.0.1:5090", "sip:c6@127.0.0.1:5090"},
         6,
         true},
        {"back to the first target",
         {"sip:carol@127.0.0.1:5090", "sip:bob@127.0.0.1:5080;transport=udp"},
         2,
         true},
        {"to itself", {"sip:bob@127.0.0.1:5080"}, 1, true},
        {"to a tel URI", {"tel:0900123"}, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts a fresh component and tears it down at its end, so the redirect history
        // never carries over.
        Start();
        m_sip->RequestLineSelect(1);
        m_sip->RequestCall(1, "bob@127.0.0.1:5080", 0, "");
        Pump();
        uint32_t invites = 1;
        for (const std::string& contact : c.contacts) {
            const size_t before = m_sent.size();
            Deliver(Answer(LastRequest("INVITE"), 302, "Contact: <" + contact + ">\r\n"));
            for (size_t i = before; i < m_sent.size(); ++i)
                invites += m_sent[i].parsed.m_request && m_sent[i].parsed.m_method == SIPMethodInvite ? 1 : 0;
        }
        EXPECT_EQ(invites, c.invites);
        // Traced examples: "one redirect" gives 1 plus 1 INVITEs and stays connecting. "a sixth is
        // refused" stops at 6 INVITEs and goes to reorder. A contact equal to bob with only
        // ;transport=udp added counts as already tried. A redirect to bob itself or to a tel URI
        // sends nothing further.
        EXPECT_EQ(StateOf(1), c.failed ? LineReorder : LineConnecting);
        if (!c.failed) {
            EXPECT_EQ(LastRequest("INVITE").parsed.m_requestURI.ToString(),
                      CQzString(c.contacts.back().c_str()));
        }
        TearDownComponent();
    }
}
