// Re-INVITEs in a standing call as peers expect them: a refused one leaves the call as
// it was, 491 is retried after its random wait, one that gets no answer ends the call
// with BYE, INVITEs that cross are refused, and a 2xx that is never acknowledged ends
// the call.
#include <algorithm>

#include "tests/sip/lines/LineFixture.h"
#include "tests/support/QzTextSearch.h"

using namespace linetest;

namespace
{

size_t CountOf(const std::vector<std::string>& sent, const std::string& what)
{
    return static_cast<size_t>(std::count(sent.begin(), sent.end(), what));
}

} // namespace

class Reinvite : public LineFixture
{
  protected:
    // Our local tag in the dialog of a Call-ID: the To tag of the peer's requests.
    std::string LocalTag(const std::string& callId)
    {
        CZelSIPCall* dialog = m_sip->Dialogs().Find(CQzString(callId.c_str()));
        return dialog == nullptr ? "" : dialog->LocalParty().m_tag.GetString();
    }
    // Line 1 connected to bob, then put on hold by selecting line 2; returns the hold INVITE.
    TSent PlaceOnHold()
    {
        ConnectOutgoing(1);
        m_sip->RequestLineSelect(2);
        Pump();
        EXPECT_EQ(StateOf(1), LinePlacingOnHold);
        TakeSent();
        Take();
        return LastRequest("INVITE");
    }
};

TEST_F(Reinvite, ARefusedHoldLeavesTheCallAsItWasAndOnlyTimeOutOr481EndIt)
{
    struct Case {
        uint32_t status; // 0: no answer at all
        bool ends;
    } const cases[] = {{488, false}, {500, false}, {603, false}, {481, true}, {0, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        Start();
        const TSent hold = PlaceOnHold();
        if (c.status != 0)
            Deliver(Answer(hold, c.status));
        else
            Tick(60000);
        const std::vector<std::string> sent = TakeSent();
        if (c.ends) {
            // The call ends at both ends with BYE, and the line is free once the BYE is
            // answered or timed out, so that a later call finds it.
            EXPECT_GE(CountOf(sent, "BYE"), 1u);
            EXPECT_EQ(CountOf(sent, "ACK"), c.status != 0 ? 1u : 0u);
            if (c.status != 0) {
                EXPECT_EQ(StateOf(1), LineHangingUp);
                Deliver(Answer(LastRequest("BYE"), c.status));
            }
            EXPECT_EQ(m_sip->FindLine(1), nullptr);
            bool failed = false;
            for (const std::string& entry : Only(Take(), {"ui Message 1 7"}))
                failed = failed || Contains(entry, std::to_string(c.status == 0 ? 408 : c.status));
            EXPECT_TRUE(failed);
        } else {
            // Connected as before; the next passes do not ask for hold again.
            EXPECT_EQ(sent, (std::vector<std::string>{"ACK"}));
            EXPECT_EQ(StateOf(1), LineConnected);
            Tick(5000);
            EXPECT_TRUE(TakeSent().empty());
            EXPECT_EQ(StateOf(1), LineConnected);
            EXPECT_TRUE(Only(Take(), {"ui Message 1 7"}).empty());
            // A new selection asks again, and the call still ends with BYE.
            m_sip->RequestLineSelect(3);
            Pump();
            EXPECT_EQ(StateOf(1), LinePlacingOnHold);
            EXPECT_EQ(TakeSent(), (std::vector<std::string>{"INVITE"}));
            m_sip->RequestLineHangup(1);
            Pump();
            Deliver(Answer(LastRequest("INVITE"), 200, "", PeerSdp("0 101")));
            EXPECT_EQ(TakeSent(), (std::vector<std::string>{"ACK", "BYE"}));
        }
        TearDownComponent();
    }
}

TEST_F(Reinvite, ARefusedResumeLeavesTheCallOnHold)
{
    Start();
    const TSent hold = PlaceOnHold();
    Deliver(Answer(hold, 200, "", PeerSdp("0 101")));
    ASSERT_EQ(StateOf(1), LineOnHold);
    m_sip->RequestLineSelect(1);
    Pump();
    ASSERT_EQ(StateOf(1), LineResuming);
    TakeSent();
    Deliver(Answer(LastRequest("INVITE"), 488));
    EXPECT_EQ(StateOf(1), LineOnHold);
    Tick(2000);
    EXPECT_EQ(TakeSent(), (std::vector<std::string>{"ACK"}));
    EXPECT_EQ(StateOf(1), LineOnHold);
}

TEST_F(Reinvite, A491IsRetriedAfterTheWaitOfTheCallIdsOwnerOrOfTheOtherSide)
{
    struct Case {
        bool outgoing; // we chose the Call-ID
        uint64_t earliest;
        uint64_t latest;
    } const cases[] = {{true, 2100, 4000}, {false, 0, 2000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.outgoing ? "outgoing" : "incoming");
        Start();
        uint32_t line = 1;
        if (c.outgoing) {
            ConnectOutgoing(1);
        } else {
            line = ConnectIncoming("in-491");
        }
        m_sip->RequestLineSelect(line + 1);
        Pump();
        ASSERT_EQ(StateOf(line), LinePlacingOnHold);
        TakeSent();
        const TSent first = LastRequest("INVITE");
        Deliver(Answer(first, 491));
        EXPECT_EQ(TakeSent(), (std::vector<std::string>{"ACK"}));
        EXPECT_EQ(StateOf(line), LinePlacingOnHold);
        const uint64_t refusedAt = QzGetTickCount64();
        while (TakeSent().empty() && QzGetTickCount64() < refusedAt + c.latest + 250)
            Tick();
        const uint64_t waited = QzGetTickCount64() - refusedAt;
        EXPECT_GE(waited + 250, c.earliest);
        EXPECT_LE(waited, c.latest + 250);
        const TSent retry = LastRequest("INVITE");
        EXPECT_GT(retry.parsed.m_cseq, first.parsed.m_cseq);
        EXPECT_TRUE(Contains(retry.parsed.m_body.GetString(), "c=IN IP4 0.0.0.0\r\n"));
        Deliver(Answer(retry, 200, "", PeerSdp("0 101")));
        EXPECT_EQ(StateOf(line), LineOnHold);
        TearDownComponent();
    }
}

TEST_F(Reinvite, CrossingInvitesAreRefusedWith491Or500WithRetryAfter)
{
    Start();
    // Our hold is under way when the peer's re-INVITE comes: 491, and ours goes on.
    const TSent hold = PlaceOnHold();
    const std::string tag = LocalTag(CallIdOf(1));
    const std::string callId = CallIdOf(1);
    Deliver(PeerRequest("INVITE", callId, 50, "", PeerSdp("0 101"), "bobtag", tag));
    EXPECT_EQ(TakeSent(), (std::vector<std::string>{"100 INVITE", "491 INVITE"}));
    Deliver(PeerRequest("ACK", callId, 50, "", "", "bobtag", tag));
    Deliver(Answer(hold, 200, "", PeerSdp("0 101")));
    EXPECT_EQ(StateOf(1), LineOnHold);

    // The peer's INVITE still rings here when its second comes: 500 with Retry-After.
    Deliver(PeerRequest("INVITE", "ringing", 1, "", PeerSdp("0 101")));
    const std::string ringingTag = LocalTag("ringing");
    TakeSent();
    Deliver(PeerRequest("INVITE", "ringing", 2, "", PeerSdp("0 101"), "bobtag", ringingTag));
    EXPECT_EQ(TakeSent(), (std::vector<std::string>{"100 INVITE", "500 INVITE"}));
    const CZelSIPMessage& refusal = LastResponse(500, "INVITE").parsed;
    EXPECT_TRUE(refusal.m_retryAfterPresent);
    EXPECT_LE(refusal.m_retryAfter, 10u);
    EXPECT_TRUE(Contains(LastResponse(500, "INVITE").text, "Retry-After: "))
        << LastResponse(500, "INVITE").text;
    EXPECT_NE(m_sip->FindLineByCallId(CQzString("ringing")), nullptr);

    // Our 200 to an INVITE without SDP carries our offer; until the ACK brings the
    // answer, another INVITE gets 491.
    TearDownComponent();
    Start();
    const uint32_t line = ConnectIncoming("offerless");
    const std::string offerlessTag = LocalTag("offerless");
    TakeSent();
    Deliver(PeerRequest("INVITE", "offerless", 2, "", "", "bobtag", offerlessTag));
    EXPECT_EQ(CountOf(TakeSent(), "200 INVITE"), 1u);
    Deliver(PeerRequest("INVITE", "offerless", 3, "", PeerSdp("0 101"), "bobtag", offerlessTag));
    EXPECT_EQ(TakeSent(), (std::vector<std::string>{"100 INVITE", "491 INVITE"}));
    Deliver(PeerRequest("ACK", "offerless", 2, "", PeerSdp("0 101", 7020), "bobtag", offerlessTag));
    EXPECT_EQ(m_sip->FindLine(line)->remoteMedia.ToString(true), CQzString("127.0.0.1:7020"));
    EXPECT_EQ(StateOf(line), LineConnected);
}

TEST_F(Reinvite, A2xxThatIsNeverAcknowledgedIsResentUntilTheTimeOutThenTheCallEndsWithBye)
{
    Start();
    const TZelSIPCallSettings& settings = m_sip->GetCallSettings();
    const uint64_t lifetime = ZelSIPTransactionLifetime(settings.resendMs, settings.timeOutMs);
    Deliver(PeerRequest("INVITE", "no-ack", 1, "", PeerSdp("0 101")));
    Tick();
    m_sip->RequestLineSelect(1);
    Pump();
    ASSERT_EQ(StateOf(1), LineConnected);
    TakeSent();
    const uint64_t answeredAt = QzGetTickCount64();
    std::vector<uint64_t> resends;
    while (QzGetTickCount64() < answeredAt + lifetime - 250) {
        Tick();
        for (const std::string& sent : TakeSent()) {
            EXPECT_EQ(sent, "200 INVITE");
            resends.push_back(QzGetTickCount64() - answeredAt);
        }
    }
    // Resent on the doubling schedule, at most the longest interval below the time-out apart.
    const uint64_t longest = ZelSIPLongestResendInterval(settings.resendMs, settings.timeOutMs);
    ASSERT_GE(resends.size(), 4u);
    for (size_t i = 1; i < resends.size(); ++i)
        EXPECT_LE(resends[i] - resends[i - 1], longest + 250) << i;
    EXPECT_EQ(StateOf(1), LineConnected);
    Tick(500);
    EXPECT_EQ(TakeSent(), (std::vector<std::string>{"BYE"}));
    EXPECT_EQ(StateOf(1), LineHangingUp);
    Deliver(Answer(LastRequest("BYE"), 200));
    EXPECT_EQ(m_sip->FindLine(1), nullptr);
}
