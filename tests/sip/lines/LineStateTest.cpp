// The line state machine: what each state change tells the other components, in order,
// and which trigger moves a line to which state.
#include <functional>

#include "tests/sip/lines/LineFixture.h"

using namespace linetest;

class LineState : public LineFixture
{
};

TEST_F(LineState, EveryStateIsAnnouncedToTheRtpManagerFirstAndStartsOrStopsTheMedia)
{
    // Once our offer is out the decoders run without an encoder.
    const std::string receiveOnly = "codec Start 1 " + std::to_string(kZelNoCodec) + " 0";
    struct Case {
        uint32_t state;
        Journal actions; // after the four announcements
    } cases[] = {
        {LineDigits, {"rtp Stop 1", "codec Stop 1"}},
        {LineDialTone, {"rtp Stop 1", "codec Stop 1"}},
        {LineIncomingStarting, {"rtp Start 1", "codec Stop 1"}},
        {LineIncomingReady, {"codec Stop 1"}},
        {LineRinging, {"codec Stop 1"}},
        {LineOutgoingStarting, {"rtp Start 1", "codec Stop 1"}},
        {LineOutgoingReady, {"codec Stop 1"}},
        {LineConnecting, {receiveOnly}},
        {LineTrying, {receiveOnly}},
        {LineEarlyMedia, {"codec Start 1 0 0"}},
        {LineRemoteRinging, {receiveOnly}},
        {LineBeingForwarded, {receiveOnly}},
        {LineQueued, {receiveOnly}},
        {LineAnswering, {"codec Stop 1"}},
        {LineResuming, {receiveOnly}},
        {LineConnected, {"codec Start 1 0 0"}},
        {LinePlacingOnHold, {"codec Stop 1"}},
        {LineOnHold, {"codec Stop 1"}},
        {LineBusy, {"rtp Stop 1", "codec Stop 1"}},
        {LineReorder, {"rtp Stop 1", "codec Stop 1"}},
        {LineIgnored, {"codec Stop 1", "rtp Stop 1"}},
        {LineHangingUp, {"codec Stop 1", "rtp Stop 1"}},
    };
    m_answers.rtpReady = false;
    m_answers.announcementPlayed = false;
    Start();
    m_sip->RequestLineSelect(1);
    Pump();
    CZelSIPProtocol::TLineInfo* line = m_sip->FindLine(1);
    ASSERT_NE(line, nullptr);
    line->chosenCodec = 0;
    Take();
    for (const Case& c : cases) {
        SCOPED_TRACE(StateName(c.state));
        m_sip->SetLineState(*line, c.state);
        Pump();
        const std::string s = StateName(c.state);
        const std::string alert = ZelLineIncoming(c.state) ? "1" : "0";
        // The RTP manager before the audio manager: a frame the audio manager sends once it
        // hears that the line sends must not reach the RTP manager before the state does.
        Journal expected{"rtp SetState 1 " + s, "audio Start 1", "audio SetState 1 " + s, "pellan Lines 1",
                         "ui State 1 0 " + s + " " + alert};
        expected.insert(expected.end(), c.actions.begin(), c.actions.end());
        EXPECT_EQ(Take(), expected);
        // The same state again tells nobody anything.
        m_sip->SetLineState(*line, c.state);
        Pump();
        EXPECT_TRUE(Take().empty());
    }
}

TEST_F(LineState, TriggersMoveALineToItsNextState)
{
    struct Case {
        const char* name;
        std::function<void(LineState&)> setup; // leaves line 1 where the trigger applies
        std::function<void(LineState&)> trigger;
        uint32_t state;
    };
    auto call = [](LineState& t) {
        t.m_sip->RequestLineSelect(1);
        t.m_sip->RequestCall(1, "bob@127.0.0.1:5080", 0, "");
        t.Pump();
    };
    auto answer = [](uint32_t status, std::string body = "") {
        return [status, body](LineState& t) { t.Deliver(Answer(t.LastRequest("INVITE"), status, "", body)); };
    };
    auto incoming = [](LineState& t) { t.Deliver(t.PeerRequest("INVITE", "in", 1, "", PeerSdp("0 101"))); };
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
             t.m_sip->RequestLineSelect(1);
             t.m_sip->RequestDigitDialed(1, 1);
         },
         [](LineState& t) { t.m_sip->RequestDigitDialed(1, 0); }, LineDialTone},
        {"call placed, RTP not ready yet", [](LineState& t) { t.m_answers.rtpReady = false; }, call,
         LineOutgoingStarting},
        {"RTP ready on an outgoing line",
         [&](LineState& t) {
             t.m_answers.rtpReady = false;
             t.m_answers.announcementPlayed = false;
             call(t);
         },
         [](LineState& t) { t.m_sip->NotifyRTPReady(1, 4000, 4000); }, LineOutgoingReady},
        {"announcement played",
         [&](LineState& t) {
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
             call(t);
             answer(180)(t);
         },
         [](LineState& t) { t.m_sip->RequestLineHangup(1); }, LineHangingUp},
        {"hang-up while dialing",
         [&](LineState& t) {
             t.m_answers.rtpReady = false;
             call(t);
         },
         [](LineState& t) { t.m_sip->RequestLineHangup(1); }, kNoLineRecord},
        {"incoming INVITE, RTP not ready yet", [](LineState& t) { t.m_answers.rtpReady = false; }, incoming,
         LineIncomingStarting},
        {"RTP ready on an incoming line",
         [&](LineState& t) {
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
        m_answers = TAutoAnswers();
        Start();
        c.setup(*this);
        c.trigger(*this);
        EXPECT_EQ(StateOf(1), c.state);
        TearDownComponent();
    }
}
