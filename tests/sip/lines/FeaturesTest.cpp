// The phone's call features against a scripted peer: hold and resume by selecting
// lines, three-way conference, forwarding, voice mail, ignore, do-not-disturb and
// auto-answer.
#include "app/ZelSettings.h"
#include "tests/sip/lines/LineFixture.h"
#include "tests/support/QzTextSearch.h"

using namespace linetest;

// Adds one helper to the line fixture, used wherever a test must finish the re-INVITE that holds,
// resumes or conferences a call: the peer answers the newest INVITE with 200 and an offer of
// payloads 0 and 101.
class Features : public LineFixture
{
  protected:
    // The peer answers our last re-INVITE with 200 and its SDP.
    void AcceptReinvite() { Deliver(Answer(LastRequest("INVITE"), 200, "", PeerSdp("0 101"))); }
};

TEST_F(Features, SelectingAnotherLineHoldsTheCallAndSelectingItAgainResumesIt)
{
    Start();
    ConnectOutgoing(1);
    TakeSent();
    m_sip->RequestLineSelect(2);
    Pump();
    EXPECT_EQ(StateOf(1), LinePlacingOnHold);
    EXPECT_EQ(StateOf(2), LineDialTone);
    EXPECT_EQ(TakeSent(), (std::vector<std::string>{"INVITE"}));
    EXPECT_TRUE(Contains(LastRequest("INVITE").parsed.m_body.GetString(), "c=IN IP4 0.0.0.0\r\n"));
    AcceptReinvite();
    EXPECT_EQ(StateOf(1), LineOnHold);

    // Back to line 1: the idle line 2 is hung up, line 1 resumes with a normal offer.
    m_sip->RequestLineSelect(1);
    Pump();
    EXPECT_EQ(m_sip->FindLine(2), nullptr);
    EXPECT_EQ(StateOf(1), LineResuming);
    // The ACK answers the hold's 200 delivered above. It is still listed because nothing was taken
    // since then. The INVITE is the resume offer, which carries the real address again.
    EXPECT_EQ(TakeSent(), (std::vector<std::string>{"ACK", "INVITE"}));
    EXPECT_TRUE(Contains(LastRequest("INVITE").parsed.m_body.GetString(), "c=IN IP4 127.0.0.1\r\n"));
    AcceptReinvite();
    EXPECT_EQ(StateOf(1), LineConnected);
}

TEST_F(Features, APeersHoldOfferIsAnsweredWithTheRealAddressAndLeavesTheState)
{
    Start();
    const uint32_t line = ConnectIncoming("held");
    TakeSent();
    Deliver(PeerRequest("INVITE", "held", 2, "",
                        "v=0\r\no=bob 1 2 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\n"
                        "m=audio 7000 RTP/AVP 0\r\na=sendonly\r\n"));
    EXPECT_EQ(TakeSent(), (std::vector<std::string>{"100 INVITE", "200 INVITE"}));
    const std::string answer = LastResponse(200, "INVITE").parsed.m_body.GetString();
    EXPECT_TRUE(Contains(answer, "c=IN IP4 127.0.0.1\r\n")) << answer;
    EXPECT_TRUE(Contains(answer, "a=recvonly\r\n")) << answer;
    EXPECT_EQ(StateOf(line), LineConnected);
    EXPECT_EQ(m_sip->FindLine(line)->remoteMedia.ToString(true), CQzString("0.0.0.0:7000"));
}

TEST_F(Features, ThreeWayConferenceJoinsBothCallsAndResumesTheHeldOne)
{
    Start();
    ConnectOutgoing(1);
    m_sip->RequestLineSelect(2);
    Pump();
    AcceptReinvite(); // line 1 held
    ConnectOutgoing(2, "carol@127.0.0.1:5090");
    ASSERT_EQ(StateOf(1), LineOnHold);
    Take();
    m_sip->RequestEnableConferencing(1);
    Pump();
    EXPECT_TRUE(m_sip->IsConferencing());
    EXPECT_EQ(m_sip->GetSelectedLine(), kZelNoLine);
    EXPECT_EQ(Only(Take(), {"ui Conference", "audio Conference"}),
              (Journal{"ui Conference 1", "audio Conference 1", "ui ConferenceLine 1 1",
                       "audio ConferenceLine 1 1", "ui ConferenceLine 2 1", "audio ConferenceLine 2 1"}));
    // The next line timer pass takes the held call back into the conference.
    Tick();
    EXPECT_EQ(StateOf(1), LineResuming);
    EXPECT_EQ(StateOf(2), LineConnected);
    AcceptReinvite();
    EXPECT_EQ(StateOf(1), LineConnected);
    // A second timer pass must leave both lines connected, with no further hold or resume.
    Tick();
    EXPECT_EQ(StateOf(1), LineConnected);
    EXPECT_EQ(StateOf(2), LineConnected);

    // One party leaves: too few for a conference, which ends.
    m_sip->RequestLineHangup(2);
    Pump();
    Deliver(Answer(LastRequest("BYE"), 200));
    // The tick after the BYE's 200 lets the conference see that only one party is left.
    Tick();
    EXPECT_FALSE(m_sip->IsConferencing());
}

TEST_F(Features, IncomingCallsAreForwardedSentToVoiceMailOrRefusedByTheAccountAndTheFlags)
{
    struct Case {
        const char* name;
        const char* forwardTo;
        const char* voiceMail;
        bool dnd;
        uint64_t waitMs;               // after the INVITE
        std::vector<std::string> sent; // since the INVITE
        const char* contact;           // of the 302
        const char* alert;             // of the IncomingStarting notice
    } cases[] = {
        {"forwarding at once",
         "sip:carol@127.0.0.1:5090",
         "",
         false,
         250,
         {"100 INVITE", "180 INVITE", "302 INVITE"},
         "sip:carol@127.0.0.1:5090",
         "0"},
        {"do-not-disturb with voice mail forwards at once",
         "",
         "sip:vm@127.0.0.1:5091",
         true,
         250,
         {"100 INVITE", "180 INVITE", "302 INVITE"},
         "sip:vm@127.0.0.1:5091",
         "0"},
        {"do-not-disturb without either is busy",
         "",
         "",
         true,
         250,
         {"100 INVITE", "486 INVITE"},
         nullptr,
         nullptr},
        {"voice mail after five rings",
         "",
         "sip:vm@127.0.0.1:5091",
         false,
         30250,
         {"100 INVITE", "180 INVITE", "302 INVITE"},
         "sip:vm@127.0.0.1:5091",
         "1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetAccountKey("ForwardTo", c.forwardTo);
        SetAccountKey("VoiceMailServer", c.voiceMail);
        // Voice mail is switched off whenever a forward target is set, so the forwarding case
        // redirects to that target and not to voice mail.
        SetAccountKey("UseVoiceMail", *c.forwardTo != 0 ? 0 : 1);
        ASSERT_TRUE(SetSettingInt("settings:RingsUntilForwardToVoiceMail", 5, true));
        Start();
        m_sip->RequestDND(c.dnd ? 1 : 0);
        Deliver(PeerRequest("INVITE", "fwd", 1, "", PeerSdp("0 101")));
        // For the five-ring case the clock first runs to 29250 ms (30250 minus 1000), where the
        // call must still ring. The last 1000 ms then brings the 302. The immediate cases take one
        // 250 ms tick.
        if (c.waitMs > 250) {
            Tick(c.waitMs - 1000);
            EXPECT_EQ(StateOf(1), LineRinging) << "too early";
        }
        Tick(c.waitMs > 250 ? 1000 : 250);
        EXPECT_EQ(TakeSent(), c.sent);
        if (c.contact != nullptr) {
            EXPECT_EQ(LastResponse(302, "INVITE").parsed.GetFirstContactURL().ToString(),
                      CQzString(c.contact));
            // The trailing number of the IncomingStarting notice is "0" for the immediate
            // redirects and "1" for voice mail after the rings, as set in the table.
            EXPECT_EQ(Only(Take(), {"ui State 1 0 IncomingStarting"}),
                      (Journal{std::string("ui State 1 0 IncomingStarting ") + c.alert}));
            EXPECT_EQ(m_sip->FindLine(1), nullptr); // released once the 302 is out
        }
        // Each case tears the component down, so the next Start begins with its own account keys
        // and no lines left.
        TearDownComponent();
    }
}

TEST_F(Features, IgnoreRefusesARingingCallWithBusy)
{
    Start();
    Deliver(PeerRequest("INVITE", "ign", 1, "", PeerSdp("0 101")));
    Tick();
    TakeSent();
    // Ignoring a ringing call answers its INVITE with 486 and releases the line at once.
    m_sip->RequestIgnore(1);
    Pump();
    EXPECT_EQ(TakeSent(), (std::vector<std::string>{"486 INVITE"}));
    EXPECT_EQ(m_sip->FindLine(1), nullptr);
    // A connected line cannot be ignored.
    const uint32_t line = ConnectIncoming("connected");
    // The line is already connected, so the ignore request is dropped and the state is unchanged.
    m_sip->RequestIgnore(line);
    Pump();
    EXPECT_EQ(StateOf(line), LineConnected);
}

TEST_F(Features, AutoAnswerTakesARingingCallAfterItsDelay)
{
    ASSERT_TRUE(SetSettingInt("settings:MillisecondsUntilAutoAnswer", 6000, true));
    Start();
    m_sip->RequestAutoAnswer(1);
    Deliver(PeerRequest("INVITE", "auto", 1, "", PeerSdp("0 101")));
    // The delay is 6000 ms: after 5750 ms the call still rings, and after 6250 ms it has been
    // answered.
    Tick(5750);
    EXPECT_EQ(StateOf(1), LineRinging);
    Tick(500);
    EXPECT_EQ(StateOf(1), LineConnected);
    // Auto-answer also selects the answered line. That selection is the only ui Select notice
    // journaled.
    EXPECT_EQ(m_sip->GetSelectedLine(), 1u);
    EXPECT_EQ(LastResponse(200, "INVITE").parsed.m_callID, CQzString("auto"));
    EXPECT_EQ(Only(Take(), {"ui Select"}), (Journal{"ui Select 1 0"}));
}

// With the conference switched on automatically, an auto-answered call with nobody to
// join is talked on, not held the moment it is up; the next one joins it in a conference.
TEST_F(Features, WithAutoConferenceAnAutoAnsweredCallIsTalkedOnAloneThenJoinedNeverHeld)
{
    ASSERT_TRUE(SetSettingInt("settings:MillisecondsUntilAutoAnswer", 1000, true));
    Start();
    m_sip->RequestAutoAnswer(1);
    // Both modes are switched on before any call arrives, so the first call meets auto-conference
    // with nobody to join.
    m_sip->RequestAutoConference(1);
    Pump();
    struct Case {
        const char* callId;
        uint32_t line;
    } const cases[] = {{"alone", 1}, {"joining", 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.callId);
        Deliver(PeerRequest("INVITE", c.callId, 1, "", PeerSdp("0 101")));
        // 1500 ms is past the 1000 ms auto-answer delay, so the 200 has been sent by now.
        Tick(1500);
        EXPECT_EQ(LastResponse(200, "INVITE").parsed.m_callID, CQzString(c.callId));
        Deliver(PeerRequest("ACK", c.callId, 1));
        TakeSent();
        // This is a further second after the ACK. Any hold re-INVITE of either line would show up
        // in the sent list checked below.
        Tick(1000);
        EXPECT_EQ(StateOf(c.line), LineConnected);
        EXPECT_EQ(StateOf(1), LineConnected);
        EXPECT_EQ(TakeSent(), std::vector<std::string>{}) << "a re-INVITE went: a call was held";
    }
    EXPECT_TRUE(m_sip->IsConferencing());
}

TEST_F(Features, APeerThatOnlySendsOrIsInactiveGetsNoRtpFromUsUntilItReceivesAgain)
{
    Start();
    const uint32_t line = ConnectIncoming("directions");
    // Our tag from the dialog is sent as the To tag of each re-INVITE and ACK below, so the peer's
    // requests land in the existing dialog.
    const std::string tag = m_sip->Dialogs().Find(CQzString("directions"))->LocalParty().m_tag.GetString();
    struct Case {
        const char* attribute; // the peer's direction in its offer
        const char* answer;    // ours
        const char* allowed;
    } const cases[] = {{"a=sendonly\r\n", "a=recvonly\r\n", "0"},
                       {"a=inactive\r\n", "a=inactive\r\n", "0"},
                       {"a=recvonly\r\n", "a=sendonly\r\n", "1"},
                       {"", "", "1"}};
    // The first INVITE used CSeq 1, so each re-INVITE below takes the next number.
    uint32_t cseq = 2;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.attribute);
        TakeSent();
        Take();
        Deliver(PeerRequest("INVITE", "directions", cseq, "", PeerSdp("0 101", 7000, c.attribute), "bobtag",
                            tag));
        EXPECT_EQ(TakeSent(), (std::vector<std::string>{"100 INVITE", "200 INVITE"}));
        const std::string answer = LastResponse(200, "INVITE").parsed.m_body.GetString();
        // With no direction attribute in the offer, the table has no expected attribute, so the
        // answer is not searched.
        if (*c.answer != 0) {
            EXPECT_TRUE(Contains(answer, c.answer)) << answer;
        }
        // Sending RTP is forbidden ("0") while the peer only sends or is inactive, and allowed
        // again ("1") once its offer receives.
        EXPECT_EQ(Only(Take(), {"rtp SendAllowed"}),
                  (Journal{"rtp SendAllowed " + std::to_string(line) + " " + c.allowed}));
        Deliver(PeerRequest("ACK", "directions", cseq, "", "", "bobtag", tag));
        EXPECT_EQ(StateOf(line), LineConnected);
        ++cseq;
    }
}
