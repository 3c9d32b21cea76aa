// The line state machine: what each state change tells the other components, in order,
// and which trigger moves a line to which state.
#include <algorithm>
#include <functional>

#include "tests/sip/lines/LineFixture.h"

using namespace linetest;

// Adds nothing to LineFixture; it only gives the line-state tests a fixture name of their own.
class LineState : public LineFixture
{
};

// Drives StepLine by hand through three walks on a record built outside the component, and after
// each step compares the whole journal: the announcements in a fixed order, then the media actions
// of the state entered.
TEST_F(LineState, EveryStateIsAnnouncedToTheRtpManagerFirstAndStartsOrStopsTheMedia)
{
    using E = EZelLineEvent;
    // Once our offer is out the decoders run without an encoder.
    const std::string receiveOnly = "codec Start 1 " + std::to_string(kZelNoCodec) + " 0";
    // Idle and failed states stop the RTP manager before the codec manager; a new call starts RTP
    // but keeps the codec stopped until the ports are ready; hang-up and ignore stop the codec
    // first and RTP second.
    const Journal stopMedia{"rtp Stop 1", "codec Stop 1"};
    const Journal startMedia{"rtp Start 1", "codec Stop 1"};
    const Journal endMedia{"codec Stop 1", "rtp Stop 1"};
    struct Step {
        E event;
        ELineState state;
        Journal actions; // after the four announcements
    };
    // Each walk takes a line record of its own from Free; between them they enter every
    // state an event leads to.
    const std::vector<std::vector<Step>> walks = {
        {
            {E::OffHook, LineDialTone, stopMedia},
            {E::DigitsEntered, LineDigits, stopMedia},
            {E::DigitsCleared, LineDialTone, stopMedia},
            {E::Dial, LineOutgoingStarting, startMedia},
            {E::MediaReady, LineOutgoingReady, {"codec Stop 1"}},
            {E::AnnouncementPlayed, LineConnecting, {receiveOnly}},
            {E::Trying, LineTrying, {receiveOnly}},
            {E::EarlyMedia, LineEarlyMedia, {"codec Start 1 0 0"}},
            {E::RemoteRinging, LineRemoteRinging, {receiveOnly}},
            {E::BeingForwarded, LineBeingForwarded, {receiveOnly}},
            {E::Queued, LineQueued, {receiveOnly}},
            {E::Accepted, LineConnected, {"codec Start 1 0 0"}},
            {E::Hold, LinePlacingOnHold, {"codec Stop 1"}},
            {E::HoldAccepted, LineOnHold, {"codec Stop 1"}},
            {E::Resume, LineResuming, {receiveOnly}},
            {E::Failed, LineReorder, stopMedia},
        },
        {
            {E::IncomingCall, LineIncomingStarting, startMedia},
            {E::MediaReady, LineIncomingReady, {"codec Stop 1"}},
            {E::RingStart, LineRinging, {"codec Stop 1"}},
            {E::Answer, LineAnswering, {"codec Stop 1"}},
            {E::HangUp, LineHangingUp, endMedia},
        },
        {
            {E::IncomingCall, LineIncomingStarting, startMedia},
            {E::Ignore, LineIgnored, endMedia},
        },
    };
    // With both automatic answers off, no double moves the line by itself. A MediaReady or
    // AnnouncementPlayed from a double would add journal entries and a state the walk does not
    // expect.
    m_answers.rtpReady = false;
    m_answers.announcementPlayed = false;
    Start();
    for (const std::vector<Step>& walk : walks) {
        // Outside the component's maps, without a dialog: only the announcements and the
        // media actions are heard.
        CZelSIPProtocol::TLineInfo line(m_sip, m_sip->GetCodecAllowed().size());
        line.id = 1;
        line.chosenCodec = 0;
        // Drops what Start wrote, so the first step's comparison holds only that step's entries.
        Take();
        for (const Step& step : walk) {
            const std::string s = StateName(step.state);
            SCOPED_TRACE(s);
            EXPECT_TRUE(m_sip->StepLine(line, step.event));
            // The announcements and media actions are posts to the doubles, so the journal fills
            // only once Pump runs them.
            Pump();
            EXPECT_EQ(line.state, step.state);
            // The UI entry ends with "1" for a state ZelLineIncoming counts as incoming, such as
            // Ringing, and "0" otherwise.
            const std::string alert = ZelLineIncoming(step.state) ? "1" : "0";
            // The RTP manager before the audio manager: a frame the audio manager sends once
            // it hears that the line sends must not reach the RTP manager before the state does.
            Journal expected{"rtp SetState 1 " + s, "audio Start 1", "audio SetState 1 " + s,
                             "pellan Lines 0", "ui State 1 0 " + s + " " + alert};
            expected.insert(expected.end(), step.actions.begin(), step.actions.end());
            EXPECT_EQ(Take(), expected);
        }
    }
}

// A refused event returns false, keeps the state, tells no component and sends nothing; its only
// trace is one diagnostics line.
TEST_F(LineState, AnEventTheStateDoesNotTakeIsRefusedTracedAndChangesNothing)
{
    Start();
    // Selecting goes off hook to DialTone, and one digit moves the line to Digits.
    m_sip->RequestLineSelect(1);
    m_sip->RequestDigitDialed(1, 1);
    Pump();
    CZelSIPProtocol::TLineInfo* line = m_sip->FindLine(1);
    ASSERT_NE(line, nullptr);
    ASSERT_EQ(line->state, LineDigits);
    // Each change is traced with both states and the event.
    EXPECT_NE(std::find(m_sip->traces.begin(), m_sip->traces.end(),
                        "LINE#1: DialTone -> Digits on DigitsEntered\r\n\r\n"),
              m_sip->traces.end());
    // Clears the journal and traces of the setup, so the refusal's effects are seen alone.
    Take();
    m_sip->traces.clear();
    // No INVITE may go from a line that has not placed a call.
    EXPECT_FALSE(m_sip->StepLine(*line, EZelLineEvent::AnnouncementPlayed));
    Pump();
    EXPECT_EQ(line->state, LineDigits);
    EXPECT_TRUE(Take().empty());
    EXPECT_TRUE(TakeSent().empty());
    EXPECT_EQ(m_sip->traces,
              std::vector<std::string>{"LINE#1: refused AnnouncementPlayed while Digits\r\n\r\n"});

    // The same state again tells nobody anything and is no refusal.
    m_sip->traces.clear();
    // A stay returns true, yet it writes neither a journal entry nor a trace.
    EXPECT_TRUE(m_sip->StepLine(*line, EZelLineEvent::DigitsEntered));
    Pump();
    EXPECT_TRUE(Take().empty());
    EXPECT_TRUE(m_sip->traces.empty());

    // A released line takes no further state; hanging it up again is no refusal.
    m_sip->RequestLineHangup(1);
    Pump();
    ASSERT_EQ(line->state, LineReleased);
    Take();
    m_sip->traces.clear();
    // Dial is refused on a released line, while HangUp is a stay; so exactly one trace follows,
    // from the Dial.
    EXPECT_FALSE(m_sip->StepLine(*line, EZelLineEvent::Dial));
    EXPECT_TRUE(m_sip->StepLine(*line, EZelLineEvent::HangUp));
    Pump();
    EXPECT_EQ(line->state, LineReleased);
    EXPECT_TRUE(Take().empty());
    ASSERT_EQ(m_sip->traces.size(), 1u);
    // Only the part after the line's name is matched.
    EXPECT_NE(m_sip->traces[0].find(": refused Dial while Released"), std::string::npos) << m_sip->traces[0];
    m_sip->traces.clear();
}

TEST_F(LineState, TriggersMoveALineToItsNextState)
{
    struct Case {
        const char* name;
        std::function<void(LineState&)> setup; // leaves line 1 where the trigger applies
        std::function<void(LineState&)> trigger;
        uint32_t state;
    };
    // With both automatic answers on, the doubles report the ports ready and the announcement
    // played, so the INVITE has gone once Pump returns; the answer cases need it in LastRequest.
    auto call = [](LineState& t) {
        t.m_sip->RequestLineSelect(1);
        t.m_sip->RequestCall(1, "bob@127.0.0.1:5080", 0, "");
        t.Pump();
    };
    // Returns a trigger that answers the last INVITE with the status, and with the SDP as its body
    // where one is given.
    auto answer = [](uint32_t status, std::string body = "") {
        return [status, body](LineState& t) { t.Deliver(Answer(t.LastRequest("INVITE"), status, "", body)); };
    };
    // A new INVITE from bob with Call-ID "in" and CSeq 1, offering payloads 0 and 101.
    auto incoming = [](LineState& t) { t.Deliver(t.PeerRequest("INVITE", "in", 1, "", PeerSdp("0 101"))); };
    // The tick is the line timer pass that takes a ready incoming line to Ringing.
    auto ringing = [incoming](LineState& t) {
        incoming(t);
        t.Tick();
    };
    const std::string sdp = PeerSdp("0 101");
    const Case cases[] = {
        {"select a line without record", [](LineState&) {},
         [](LineState& t) { t.m_sip->RequestLineSelect(1); }, LineDialTone},
        {"digits dialled", [](LineState& t) { t.m_sip->RequestLineSelect(1); },
         [](LineState& t) { t.m_sip->RequestDigitDialed(1, 1); }, LineDigits},
        {"digits cleared",
         [](LineState& t) {
             // Leaves the line in Digits; the trigger's digit 0 then takes it back to DialTone.
             t.m_sip->RequestLineSelect(1);
             t.m_sip->RequestDigitDialed(1, 1);
         },
         [](LineState& t) { t.m_sip->RequestDigitDialed(1, 0); }, LineDialTone},
        {"call placed, RTP not ready yet", [](LineState& t) { t.m_answers.rtpReady = false; }, call,
         LineOutgoingStarting},
        {"RTP ready on an outgoing line",
         [&](LineState& t) {
             // With both answers off, the call stops in OutgoingStarting, where NotifyRTPReady is
             // the next move.
             t.m_answers.rtpReady = false;
             t.m_answers.announcementPlayed = false;
             call(t);
         },
         [](LineState& t) { t.m_sip->NotifyRTPReady(1, 4000, 4000); }, LineOutgoingReady},
        {"announcement played",
         [&](LineState& t) {
             // Only the announcement is held, so the call waits in OutgoingReady for
             // NotifyAudioAdBeginPlayed.
             t.m_answers.announcementPlayed = false;
             call(t);
         },
         [](LineState& t) { t.m_sip->NotifyAudioAdBeginPlayed(1); }, LineConnecting},
        {"100 Trying", call, answer(100), LineTrying},
        {"180 Ringing", call, answer(180), LineRemoteRinging},
        {"181 being forwarded", call, answer(181), LineBeingForwarded},
        {"182 queued", call, answer(182), LineQueued},
        {"183 session progress", call, answer(183, sdp), LineEarlyMedia},
        {"200 to the INVITE", call, answer(200, sdp), LineConnected},
        {"486 to the INVITE", call, answer(486), LineReorder},
        {"hang-up while the peer rings",
         [&](LineState& t) {
             // The 180 leaves the line in RemoteRinging, a call-progress state, from which hanging
             // up goes to HangingUp.
             call(t);
             answer(180)(t);
         },
         [](LineState& t) { t.m_sip->RequestLineHangup(1); }, LineHangingUp},
        {"hang-up while dialing",
         [&](LineState& t) {
             // Holds the call in OutgoingStarting; hanging up there releases it at once and its
             // record goes, hence kNoLineRecord.
             t.m_answers.rtpReady = false;
             call(t);
         },
         [](LineState& t) { t.m_sip->RequestLineHangup(1); }, kNoLineRecord},
        {"incoming INVITE, RTP not ready yet", [](LineState& t) { t.m_answers.rtpReady = false; }, incoming,
         LineIncomingStarting},
        {"RTP ready on an incoming line",
         [&](LineState& t) {
             // Holds the incoming call in IncomingStarting until the trigger reports the ports.
             t.m_answers.rtpReady = false;
             incoming(t);
         },
         [](LineState& t) { t.m_sip->NotifyRTPReady(1, 4000, 4000); }, LineIncomingReady},
        {"line timer pass starts the ringing", incoming, [](LineState& t) { t.Tick(); }, LineRinging},
        {"selecting a ringing line answers it", ringing, [](LineState& t) { t.m_sip->RequestLineSelect(1); },
         LineConnected},
        // Refused with 486, and released once that is sent.
        {"ignore", ringing, [](LineState& t) { t.m_sip->RequestIgnore(1); }, kNoLineRecord},
        {"send to voice mail without one hangs up", ringing,
         [](LineState& t) { t.m_sip->RequestSendToVoiceMail(1); }, kNoLineRecord},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cases change the automatic answers in their setup, so each starts again from the
        // defaults.
        m_answers = TAutoAnswers();
        Start();
        c.setup(*this);
        c.trigger(*this);
        EXPECT_EQ(StateOf(1), c.state);
        // Removes the component and its doubles, so the next case's Start begins with no line
        // record.
        TearDownComponent();
    }
}
