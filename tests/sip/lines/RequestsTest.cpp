// The phone's requests that decide something on their own: refusals of a call, hang-up
// without a record, DTMF, codecs allowed, the keep-alive interval, the forwards to the
// audio manager and the phone face.
#include "app/ZelSettings.h"
#include "tests/sip/lines/LineFixture.h"

using namespace linetest;

class Requests : public LineFixture
{
};

TEST_F(Requests, ACallIsRefusedWithItsReasonOnAnUnknownAccountALineBeyondTheCountOrATargetWithoutHost)
{
    Start();
    ConnectOutgoing(1);
    TakeSent();
    Take();
    struct Case {
        const char* name;
        uint32_t line;
        const char* target;
        uint32_t account;
        uint32_t stateAfter;
        const char* why;
    } cases[] = {
        {"no such account", 2, "carol@127.0.0.1", 3, kNoLineRecord, "no such account"},
        {"line above the count", 7, "carol@127.0.0.1", 0, kNoLineRecord, "no such line"},
        // The record made for the call stays, off hook.
        {"target without host", 3, "carol@", 0, LineDialTone, "no address to call"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_sip->RequestCall(c.line, c.target, c.account, "");
        Pump();
        const std::string id = std::to_string(c.line);
        EXPECT_EQ(Only(Take(), {"ui HungUp", "rtp HungUp", "ui CallRequested", "ui Message"}),
                  (Journal{"ui Message " + id + " 7 Call failed: " + c.why, "ui HungUp " + id,
                           "rtp HungUp " + id}));
        EXPECT_EQ(StateOf(c.line), c.stateAfter);
        EXPECT_TRUE(TakeSent().empty());
    }
    // Hanging up a line without a record still tells the phone face it is free.
    m_sip->RequestLineHangup(5);
    Pump();
    EXPECT_EQ(Only(Take(), {"ui HungUp"}), (Journal{"ui HungUp 5"}));
}

// The phone face chose the line before it heard of the call an INVITE put there: the dial
// takes the next free line and that call keeps its line, account and media; with no line
// free the dial is refused with the reason, and no line of a call is reported hung up.
TEST_F(Requests, ACallAskedForOnALineACallTookTakesTheNextFreeLineOrSaysWhy)
{
    Start();
    Deliver(PeerRequest("INVITE", "came-first", 1, "", PeerSdp("0 8")));
    const uint32_t incoming = StateOf(1);
    ASSERT_TRUE(incoming == LineIncomingStarting || incoming == LineIncomingReady) << incoming;
    Take();
    m_sip->RequestCall(1, "carol@127.0.0.1", 0, "");
    Pump();
    EXPECT_EQ(Only(Take(), {"ui HungUp", "rtp HungUp", "ui CallRequested", "ui Message"}),
              (Journal{"ui CallRequested 2 0 sip:carol@127.0.0.1"}));
    EXPECT_EQ(StateOf(1), incoming);
    EXPECT_NE(StateOf(2), kNoLineRecord);

    // Every line taken: nothing is placed, the call on the line asked for goes on.
    Deliver(PeerRequest("INVITE", "came-third", 1, "", PeerSdp("0 8")));
    ASSERT_EQ(StateOf(3), incoming);
    Take();
    m_sip->RequestCall(1, "dave@127.0.0.1", 0, "");
    Pump();
    EXPECT_EQ(Only(Take(), {"ui HungUp", "rtp HungUp", "ui CallRequested", "ui Message"}),
              (Journal{"ui Message 1 7 Call failed: no free line"}));
    EXPECT_EQ(StateOf(1), incoming);
    EXPECT_EQ(StateOf(3), incoming);
}

// A person starts dialing on a line the phone face thinks free: the line is taken when
// idle, else the first free one, and a call that took it meanwhile rings on unanswered
// (a selection would answer it); with no line free the face is told so.
TEST_F(Requests, ALineAskedForDialingIsAFreeOneAndNeverAnswersTheCallThatTookIt)
{
    Start();
    auto ring = [&](const std::string& callId) {
        Deliver(PeerRequest("INVITE", callId, 1, "", PeerSdp("0 8")));
        Tick();
        const CZelSIPProtocol::TLineInfo* line = m_sip->FindLineByCallId(CQzString(callId.c_str()));
        EXPECT_NE(line, nullptr);
        EXPECT_EQ(line != nullptr ? line->state : kNoLineRecord, LineRinging);
        return line != nullptr ? line->id : 0;
    };
    const uint32_t none = 0xFFFFFFFFu;
    const uint32_t first = ring("took-one");
    ASSERT_EQ(first, 1u);
    TakeSent();
    Take();
    struct Step {
        const char* name;
        uint32_t asked;
        uint32_t taken;
    } steps[] = {
        {"a free line is taken as asked", 2, 2},
        {"the line of a ringing call: the first free line", 1, 3},
        {"a line beyond the count: the first free line", 7, 2},
        {"every line busy", 1, none},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        if (step.taken == none) {
            ASSERT_EQ(ring("took-three"), 3u);
        }
        TakeSent();
        Take();
        const uint32_t selected = m_sip->GetSelectedLine();
        m_sip->RequestLineForDialing(step.asked);
        Pump();
        EXPECT_EQ(Only(Take(), {"ui Select"}), (Journal{"ui Select " + std::to_string(step.taken) + " 1"}));
        EXPECT_EQ(StateOf(first), LineRinging) << "the ringing call is left alone";
        if (step.taken != none) {
            EXPECT_EQ(StateOf(step.taken), LineDialTone);
            EXPECT_EQ(m_sip->GetSelectedLine(), step.taken);
        } else {
            EXPECT_EQ(m_sip->GetSelectedLine(), selected);
        }
        EXPECT_EQ(TakeSent(), std::vector<std::string>{}) << "nothing answered";
    }
}

TEST_F(Requests, DTMFIsPlayedHereAndSentOnlyInACall)
{
    Start();
    m_sip->RequestLineSelect(1);
    m_sip->RequestCall(1, "bob@127.0.0.1:5080", 0, "");
    Pump();
    Deliver(Answer(LastRequest("INVITE"), 180));
    Take();
    m_sip->RequestDTMF(1, 5, 1, 0);
    Pump();
    EXPECT_EQ(Only(Take(), {"audio PlayTone", "audio RecordTone", "rtp DTMF"}),
              (Journal{"audio PlayTone 1 5 0"}));

    // The peer takes telephone-event: the tone goes out of band only.
    Deliver(Answer(LastRequest("INVITE"), 200, "", PeerSdp("0 101")));
    Take();
    m_sip->RequestDTMF(1, 7, 1, 0);
    Pump();
    EXPECT_EQ(Only(Take(), {"audio PlayTone", "audio RecordTone", "rtp DTMF"}),
              (Journal{"audio PlayTone 1 7 1", "rtp DTMF 1 7"}));
    m_sip->RequestDTMF(1, 7, 0, 1);
    Pump();
    EXPECT_TRUE(Only(Take(), {"audio PlayTone", "audio RecordTone", "rtp DTMF"}).empty());

    // A peer without it: the tone is mixed into the voice as well.
    const uint32_t line = ConnectIncoming("inband");
    Deliver(PeerRequest("INVITE", "inband", 2, "",
                        "v=0\r\no=bob 1 2 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                        "m=audio 7000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n"));
    Take();
    m_sip->RequestDTMF(line, 3, 0, 0);
    Pump();
    EXPECT_EQ(Only(Take(), {"audio PlayTone", "audio RecordTone", "rtp DTMF"}),
              (Journal{"audio RecordTone " + std::to_string(line) + " 3",
                       "rtp DTMF " + std::to_string(line) + " 3"}));
}

TEST_F(Requests, G729StaysRefusedAndOtherCodecsFollowTheRequest)
{
    Start();
    CZelCodecTable& table = m_module->GetCodecTable();
    const int32_t ulaw = table.FindCodecIndex(0);
    ASSERT_GE(ulaw, 0);
    m_sip->RequestAllowCodec(0, 0);
    EXPECT_EQ(m_sip->GetCodecAllowed()[static_cast<size_t>(ulaw)], 0);
    m_sip->RequestAllowCodec(0, 1);
    EXPECT_EQ(m_sip->GetCodecAllowed()[static_cast<size_t>(ulaw)], 1);
    const int32_t g729 = table.FindCodecIndex(18);
    if (g729 >= 0) {
        m_sip->RequestAllowCodec(18, 1);
        EXPECT_EQ(m_sip->GetCodecAllowed()[static_cast<size_t>(g729)], 0);
    }
    const std::vector<uint8_t> before = m_sip->GetCodecAllowed();
    m_sip->RequestAllowCodec(77, 1); // unknown: nothing
    EXPECT_EQ(m_sip->GetCodecAllowed(), before);
}

TEST_F(Requests, TheKeepAliveIntervalIsThreeQuartersOfTheRelaysButNoLessThanTheSetting)
{
    struct Case {
        uint32_t setting, relay;
        uint64_t expected;
    } cases[] = {{10000, 30000, 22500}, {30000, 30000, 30000}, {1000, 3, 1000}};
    for (const Case& c : cases) {
        ASSERT_TRUE(SetSettingInt("settings:FrequencySendUDPKeepAliveMessagesToProxy", c.setting, true));
        Start();
        m_sip->NotifyKeepAliveDurationOkay(c.relay);
        EXPECT_EQ(m_sip->GetKeepAliveMs(), c.expected) << c.setting << " " << c.relay;
        TearDownComponent();
    }
}

TEST_F(Requests, PlainRequestsArePassedOnToTheirComponent)
{
    Start();
    m_sip->RequestMute(1);
    m_sip->RequestTalkPushed(1);
    m_sip->RequestSpeakerVolumeLevel(40);
    m_sip->RequestMicrophoneVolumeLevel(50);
    m_sip->RequestSilenceDetectionLevel(6);
    m_sip->NotifyAudioState(2);
    m_sip->RequestSecureLine(1, 3);
    m_sip->RequestLineSelect(9); // above the line count: nothing
    Pump();
    EXPECT_EQ(Take(),
              (Journal{"audio Mute 1", "audio TalkPushed 1", "audio Speaker 40", "audio Microphone 50",
                       "audio Silence 6", "ui AudioState 2", "ui Secure 1 0"}));
}

TEST_F(Requests, TheNATModeFoundIsHandedToTheRTPManager)
{
    Start();
    Take();
    for (uint32_t mode : {12u, 0u}) {
        m_sip->NotifyNATMode(mode);
        Pump();
        EXPECT_EQ(Only(Take(), {"rtp NATMode"}), (Journal{"rtp NATMode " + std::to_string(mode)}));
    }
}
