/*
 * Drives the SIP line component in tests by surrounding it with fake peers and a message-capturing
 * subclass. Each fake writes one text entry per call into a journal that the fixture owns, and a
 * few of them call back into the SIP protocol at once when the fixture's TAutoAnswers flags ask
 * for it. CTestSIP keeps every outgoing message as text and as a reparsed message, and only sends
 * it on the network in wire mode. A test runs SetUp, then Start or ListenOnWire, then any mix of
 * Deliver, Tick, the request builders and the Take readers, and ends with TearDownComponent.
 * Nothing runs until Pump dispatches the queued messages on the test's own thread.
 */
#include "tests/sip/lines/LineFixture.h"

#include <chrono>

#include "QzNet/CQzNetDNSSRVCache.h"
#include "QzUtils/QzUtilsHelpers.h"
#include "app/ZelSettings.h"
#include "platform/msg/QzPlatformMsg.h"
#include "platform/time/QzPlatformTime.h"
#include "sip/ZelSIPLineStates.h"

namespace linetest
{

namespace
{

// Formats a value as decimal text, which is how numbers appear in journal entries.
std::string N(uint32_t value)
{
    return std::to_string(value);
}

// Turns a null C string into an empty one, so entries can be built from optional arguments.
std::string S(const char* text)
{
    return text != nullptr ? text : "";
}

// Looks the component up by its registration; each caller releases the reference it gets once its
// one notification is made.
IZelSIPProtocol* SIPFace()
{
    return QzFindPeer<IZelSIPProtocol>(ZEL_REGISTRATION_SIP_PROTOCOL);
}

} // namespace

// Uses the component's name for a state when it has one; an unnamed value such as 42 comes out as
// "state 42".
std::string StateName(uint32_t state)
{
    // The component's own names, which its traces use.
    const char* name = ZelLineStateName(static_cast<ELineState>(state));
    return *name != 0 ? std::string(name) : "state " + N(state);
}

// Records each audio call as an "audio ..." entry. The journal and the answers are references to
// fixture members, so they must outlive this object. Only SetState can call back into the
// component.
class CFakeAudioManager : public CQzLifeTime, public IZelAudioManager
{
  public:
    CFakeAudioManager(Journal& journal, const TAutoAnswers& answers) : m_journal(journal), m_answers(answers)
    {
    }
    QZ_FORWARD_REFERENCE();

    int32_t Start(uint32_t line) override { return Note("audio Start " + N(line)); }
    int32_t Stop(uint32_t line) override { return Note("audio Stop " + N(line)); }
    // Printed as signed, so an all-ones line value shows as -1 rather than 4294967295.
    int32_t Focus(uint32_t line) override { return Note("audio Focus " + std::to_string(int32_t(line))); }
    int32_t SetState(uint32_t line, uint32_t state) override
    {
        Note("audio SetState " + N(line) + " " + StateName(state));
        // The callback runs inside SetState, before the component's own call returns, so the
        // component must accept it re-entrantly.
        if (state == LineOutgoingReady && m_answers.announcementPlayed) {
            IZelSIPProtocol* sip = SIPFace();
            sip->NotifyAudioAdBeginPlayed(line);
            sip->Release();
        }
        return 0;
    }
    int32_t PlayTone(uint32_t line, uint32_t tone, uint8_t suppress) override
    {
        return Note("audio PlayTone " + N(line) + " " + N(tone) + " " + N(suppress));
    }
    int32_t RecordTone(uint32_t line, uint32_t tone) override
    {
        return Note("audio RecordTone " + N(line) + " " + N(tone));
    }
    // The fake takes ownership of the sample buffer, frees it and records nothing.
    int32_t Play(uint32_t, int16_t* samples, uint32_t) override
    {
        QzFree(samples);
        return 0;
    }
    int32_t RequestMute(uint8_t on) override { return Note("audio Mute " + N(on)); }
    int32_t RequestTalkPushed(uint8_t on) override { return Note("audio TalkPushed " + N(on)); }
    int32_t RequestSpeakerVolumeLevel(uint32_t v) override { return Note("audio Speaker " + N(v)); }
    int32_t RequestMicrophoneVolumeLevel(uint32_t v) override { return Note("audio Microphone " + N(v)); }
    int32_t RequestSilenceDetectionLevel(uint32_t v) override { return Note("audio Silence " + N(v)); }
    int32_t RequestEnableConferencing(uint8_t on) override { return Note("audio Conference " + N(on)); }
    int32_t RequestEnableConferencingForLine(uint32_t line, uint8_t on) override
    {
        return Note("audio ConferenceLine " + N(line) + " " + N(on));
    }
    int32_t RequestForceLastWasVoice(uint32_t line, uint8_t flag) override
    {
        return Note("audio ForceVoice " + N(line) + " " + N(flag));
    }
    int32_t NotifyReloadSettings() override { return 0; }
    int32_t RequestAudioTest(uint32_t) override { return 0; }
    int32_t NotifyVoxSettings(uint32_t, uint32_t, uint32_t, uint32_t) override { return 0; }
    int32_t NotifyAudioVoxAvailable(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                                    uint32_t, uint32_t, const char*) override
    {
        return 0;
    }
    int32_t NotifyOrskAudioMode(uint32_t, uint32_t) override { return 0; }
    int32_t RequestSilenceRing(uint32_t) override { return 0; }

  private:
    // Returns 0 so each override can hand back its result as the call's success code.
    int32_t Note(std::string entry)
    {
        m_journal.push_back(std::move(entry));
        return 0;
    }
    Journal& m_journal;
    const TAutoAnswers& m_answers;
    QZ_SERVE_INTERFACE(CFakeAudioManager, IZelAudioManager, CQzProxyIZelAudioManager,
                       ZEL_REGISTRATION_AUDIO_MANAGER);
};

// Records RTP calls as "rtp ..." entries; StartRTP can report readiness straight back to the
// component.
class CFakeRTPManager : public CQzLifeTime, public IZelRTPManager
{
  public:
    CFakeRTPManager(Journal& journal, const TAutoAnswers& answers) : m_journal(journal), m_answers(answers) {}
    QZ_FORWARD_REFERENCE();

    int32_t StartRTP(uint32_t line) override
    {
        Note("rtp Start " + N(line));
        if (m_answers.rtpReady) {
            IZelSIPProtocol* sip = SIPFace();
            const auto port = static_cast<uint16_t>(40000 + 2 * line);
            sip->NotifyRTPReady(line, port, port);
            sip->Release();
        }
        return 0;
    }
    int32_t StopRTP(uint32_t line) override { return Note("rtp Stop " + N(line)); }
    int32_t SetState(uint32_t line, uint32_t state) override
    {
        return Note("rtp SetState " + N(line) + " " + StateName(state));
    }
    int32_t NotifyLineHungUp(uint32_t line) override { return Note("rtp HungUp " + N(line)); }
    int32_t RequestDTMF(uint32_t line, uint32_t tone) override
    {
        return Note("rtp DTMF " + N(line) + " " + N(tone));
    }
    // Takes ownership of the encoded buffer and frees it, leaving no entry.
    int32_t NotifyEncoded(uint32_t, uint32_t, uint32_t, uint8_t* data, uint32_t, uint8_t) override
    {
        QzFree(data);
        return 0;
    }
    int32_t NotifyPayloadNumber(uint32_t line, uint32_t send, uint32_t internal, uint32_t receive) override
    {
        return Note("rtp Payload " + N(line) + " " + N(send) + " " + N(internal) + " " + N(receive));
    }
    int32_t NotifyPreferredCodecMagicNumber(uint32_t line, uint32_t internal) override
    {
        // Printed as signed, so an all-ones value shows as -1.
        return Note("rtp Preferred " + N(line) + " " + std::to_string(int32_t(internal)));
    }
    int32_t NotifyPeerRTPPort(uint32_t line, CQzIPAddress peer) override
    {
        return Note("rtp Peer " + N(line) + " " + peer.ToString(true).GetString());
    }
    int32_t NotifySendAllowed(uint32_t line, uint8_t allowed) override
    {
        return Note("rtp SendAllowed " + N(line) + " " + N(allowed));
    }
    int32_t SetSecurityKey(uint32_t, const char*) override { return 0; }
    int32_t NotifyReloadSettings() override { return 0; }
    int32_t NotifyNATMode(uint32_t mode) override { return Note("rtp NATMode " + N(mode)); }
    int32_t NotifyUseSorbNAT(uint8_t) override { return 0; }
    int32_t NotifyLanthorRTPPorts(uint32_t, uint16_t) override { return 0; }
    int32_t NotifyPacketArrivedFromLanthor(uint16_t, uint32_t, uint32_t, uint16_t, uint8_t* data,
                                           uint32_t) override
    {
        QzFree(data);
        return 0;
    }
    int32_t NotifyKeepAliveDurationOkay(uint32_t) override { return 0; }

  private:
    int32_t Note(std::string entry)
    {
        m_journal.push_back(std::move(entry));
        return 0;
    }
    Journal& m_journal;
    const TAutoAnswers& m_answers;
    QZ_SERVE_INTERFACE(CFakeRTPManager, IZelRTPManager, CQzProxyIZelRTPManager, ZEL_REGISTRATION_RTP_MANAGER);
};

// Records codec starts and stops; Decode and Encode take ownership of their buffers and free them
// without an entry.
class CFakeCodecManager : public CQzLifeTime, public IZelCodecManager
{
  public:
    explicit CFakeCodecManager(Journal& journal) : m_journal(journal) {}
    QZ_FORWARD_REFERENCE();

    int32_t StartCodec(uint32_t line, uint32_t payload, uint32_t samples, uint32_t) override
    {
        return Note("codec Start " + N(line) + " " + N(payload) + " " + N(samples));
    }
    int32_t StopCodec(uint32_t line) override { return Note("codec Stop " + N(line)); }
    int32_t Decode(uint32_t, uint32_t, uint32_t, uint8_t* data, uint32_t) override
    {
        QzFree(data);
        return 0;
    }
    int32_t Encode(uint32_t, int16_t* samples, uint32_t, uint32_t) override
    {
        QzFree(samples);
        return 0;
    }
    int32_t SilenceStarted(uint32_t) override { return 0; }

  private:
    int32_t Note(std::string entry)
    {
        m_journal.push_back(std::move(entry));
        return 0;
    }
    Journal& m_journal;
    QZ_SERVE_INTERFACE(CFakeCodecManager, IZelCodecManager, CQzProxyIZelCodecManager,
                       ZEL_REGISTRATION_CODEC_MANAGER);
};

// Of all its calls, only the count of active lines is recorded.
class CFakePellan : public CQzLifeTime, public IZelPellan
{
  public:
    explicit CFakePellan(Journal& journal) : m_journal(journal) {}
    QZ_FORWARD_REFERENCE();

    int32_t NotifyReloadSettings() override { return 0; }
    int32_t NotifyKeepAliveDurationOkay(uint32_t) override { return 0; }
    int32_t NotifyLinesActive(uint32_t count) override
    {
        m_journal.push_back("pellan Lines " + N(count));
        return 0;
    }
    int32_t NotifyReportPlayed(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) override
    {
        return 0;
    }
    int32_t NotifyDisplayTextAd(uint32_t, uint32_t, uint32_t, uint32_t) override { return 0; }

  private:
    Journal& m_journal;
    QZ_SERVE_INTERFACE(CFakePellan, IZelPellan, CQzProxyIZelPellan, ZEL_REGISTRATION_PELLAN);
};

// Records UI notifications as "ui ..." entries. Diagnostics go to a separate journal, and only
// when they concern the listener.
class CFakeSIPUI : public CQzLifeTime, public IZelSIPUI
{
  public:
    CFakeSIPUI(Journal& journal, Journal& listenLines) : m_journal(journal), m_listenLines(listenLines) {}
    QZ_FORWARD_REFERENCE();

    int32_t NotifyLineState(uint32_t line, uint32_t account, uint32_t state, uint8_t alert) override
    {
        return Note("ui State " + N(line) + " " + N(account) + " " + StateName(state) + " " + N(alert));
    }
    int32_t NotifyLineMessage(uint32_t line, uint32_t messageClass, const char* text) override
    {
        return Note("ui Message " + N(line) + " " + N(messageClass) + " " + S(text));
    }
    int32_t NotifyLineHungUp(uint32_t line) override { return Note("ui HungUp " + N(line)); }
    int32_t NotifyRequestLineSelect(uint32_t line, uint8_t flag) override
    {
        return Note("ui Select " + N(line) + " " + N(flag));
    }
    int32_t NotifyLineCallerID(uint32_t line, const char* name, const char* address, const char*) override
    {
        return Note("ui CallerID " + N(line) + " " + S(name) + " " + S(address));
    }
    int32_t NotifyUsingCodec(uint32_t line, uint32_t codec) override
    {
        return Note("ui Codec " + N(line) + " " + N(codec));
    }
    int32_t NotifyRequestSettingsDialog() override { return 0; }
    int32_t NotifyRequestAudioTuningWizard() override { return 0; }
    int32_t NotifyRequestCustomLoginDialog() override { return 0; }
    int32_t NotifyRequestProvisioningDialog() override { return 0; }
    // Only what the diagnostics say of the listener is kept: the traffic's traces are many.
    int32_t NotifyAddDiagnosticInformation(const char* text) override
    {
        const std::string line = S(text);
        // Matches on a substring, so any diagnostic text that contains this phrase anywhere is
        // kept.
        if (line.find("SIP protocol listen") != std::string::npos)
            m_listenLines.push_back(line);
        return 0;
    }
    int32_t NotifyProtocolShutdownOk() override { return Note("ui ShutdownOk"); }
    int32_t NotifyRegister(uint32_t) override { return 0; }
    int32_t NotifyRegisterForProxyID(uint32_t, uint32_t) override { return 0; }
    int32_t NotifyLanthor(uint32_t) override { return 0; }
    int32_t NotifyLevels(uint32_t, uint32_t) override { return 0; }
    int32_t NotifyEnableConferencing(uint8_t on) override { return Note("ui Conference " + N(on)); }
    int32_t NotifyEnableConferencingForLine(uint32_t line, uint8_t on) override
    {
        return Note("ui ConferenceLine " + N(line) + " " + N(on));
    }
    int32_t NotifySecureMode(uint32_t line, uint32_t mode, const char*, const char*) override
    {
        return Note("ui Secure " + N(line) + " " + N(mode));
    }
    int32_t NotifyAudioState(uint32_t state) override { return Note("ui AudioState " + N(state)); }
    int32_t NotifyNATMode(uint8_t, uint32_t) override { return 0; }
    int32_t NotifyMessagesAvailable(const char*, uint8_t) override { return 0; }
    int32_t NotifyProvisioningIniData(const char*) override { return 0; }
    int32_t NotifyProvisioningSecurityJPG(void*, void*) override { return 0; }
    int32_t NotifyProvisioningCountries(const char*) override { return 0; }
    int32_t NotifyProvisioningAccountCreated(const char*, uint8_t) override { return 0; }
    int32_t NotifyUIEvent(uint32_t, uint32_t) override { return 0; }
    int32_t NotifyDialIfCanDial(uint8_t) override { return 0; }
    int32_t NotifyAllowTones(uint8_t) override { return 0; }
    int32_t NotifyActivateMenuIfNotActive() override { return 0; }
    int32_t NotifyVirtualKeyDown(uint32_t, uint32_t, uint8_t) override { return 0; }
    int32_t NotifyVirtualKeyUp(uint32_t, uint32_t, uint8_t) override { return 0; }
    int32_t NotifyOffHook() override { return 0; }
    int32_t NotifyOnHook() override { return 0; }
    int32_t NotifyCustomLoginFailed(uint32_t) override { return 0; }
    int32_t NotifyBalanceUpdated(const char*) override { return 0; }
    int32_t NotifyCallRequested(uint32_t line, uint32_t account, const char* target, const char*) override
    {
        return Note("ui CallRequested " + N(line) + " " + N(account) + " " + S(target));
    }
    int32_t NotifyReloadSettings() override { return 0; }
    int32_t NotifyReloadSettingsByType(uint32_t) override { return 0; }
    int32_t NotifyRequestShowHeadless(uint8_t) override { return 0; }
    int32_t NotifyMenuLoaded() override { return 0; }
    int32_t NotifyCalibrateAudioComplete(uint32_t) override { return 0; }
    int32_t NotifyMicrophoneTestState(uint8_t) override { return 0; }
    int32_t NotifyRingTone(uint32_t, uint32_t, uint32_t, uint32_t, const char*) override { return 0; }
    // Every refusal is recorded with its account, status and reason; a null reason becomes empty
    // text.
    int32_t NotifyRegisterRefused(uint32_t account, uint32_t status, const char* reason) override
    {
        return Note("ui RegisterRefused " + std::to_string(account) + " " + std::to_string(status) + " " +
                    (reason != nullptr ? reason : ""));
    }

  private:
    int32_t Note(std::string entry)
    {
        m_journal.push_back(std::move(entry));
        return 0;
    }
    Journal& m_journal;
    Journal& m_listenLines;
    QZ_SERVE_INTERFACE(CFakeSIPUI, IZelSIPUI, CQzProxyIZelSIPUI, ZEL_REGISTRATION_SIP_UI);
};

// Formats a copy, because the message arrives const. It keeps both the exact text and a reparse of
// that text by the same parser, so tests check what would really go out. The formatted buffer is
// freed once it has been copied into the string. The base class sends the message only when wire
// is set.
void CTestSIP::SendMessage(const CQzIPAddress& destination, const CZelSIPMessage& message)
{
    CZelSIPMessage copy(message);
    uint8_t* bytes = nullptr;
    uint32_t length = 0;
    copy.Format(&bytes, &length);
    TSent sent;
    sent.destination = destination;
    sent.text.assign(reinterpret_cast<const char*>(bytes), length);
    sent.parsed.Parse(sent.text.c_str(), sent.text.size());
    QzFree(bytes);
    m_sent.push_back(std::move(sent));
    if (wire)
        CZelSIPProtocol::SendMessage(destination, message);
}

// Order matters here: the base registry first, then the message queue that Pump and the component
// rely on, then a fresh SRV cache and clock, and last the account settings that Start reads.
void LineFixture::SetUp()
{
    ModuleWithPrivateRegistry::SetUp();
    ASSERT_TRUE(QzMsgEnsureQueue());
    // Every test's clock starts at the same moment: what an earlier one cached in the
    // process's SRV cache would still be fresh.
    CQzNetDNSSRVCache::Instance().Clear();
    // Puts the platform clock under test control at a fixed start; Tick advances it and TearDown
    // releases it.
    QzPlatformClockDrive(10000000);
    SetAccountKey("Username", "alice");
    SetAccountKey("DisplayName", "Alice");
    SetAccountKey("Domain", "example.test");
    SetAccountKey("ProxyServer", "127.0.0.1:5070");
    SetAccountKey("SendInternalIP", 1);
}

// Account keys live in the "general:" section, so "Username" is stored as "general:Username". A
// failed ASSERT returns only from this helper.
void LineFixture::SetAccountKey(const char* name, const char* value)
{
    ASSERT_TRUE(SetSettingString((std::string("general:") + name).c_str(), value, true));
}

void LineFixture::SetAccountKey(const char* name, uint32_t value)
{
    ASSERT_TRUE(SetSettingInt((std::string("general:") + name).c_str(), value, true));
}

// Creates the five fakes in a fixed order and registers them on the current thread, so their
// proxies dispatch through Pump. The component is created after them, so its peers exist when it
// initialises. A failed ASSERT returns early and leaves the later objects unset.
void LineFixture::Start(bool onWire)
{
    const uint32_t thread = QzMsgCurrentThreadId();
    m_peers[0] = new CFakeAudioManager(m_journal, m_answers);
    m_peers[1] = new CFakeRTPManager(m_journal, m_answers);
    m_peers[2] = new CFakeCodecManager(m_journal);
    m_peers[3] = new CFakePellan(m_journal);
    m_peers[4] = new CFakeSIPUI(m_journal, m_listenLines);
    for (CQzLifeTime* peer : m_peers)
        ASSERT_TRUE(peer->RegisterProxies(nullptr, thread));
    m_sip = new CTestSIP(*m_module, m_sent);
    ASSERT_TRUE(m_sip->RegisterProxies(nullptr, thread));
    m_sip->wire = onWire;
    // In wire mode the component also runs its second init step; otherwise it loads the line count
    // and settings directly.
    m_sip->Init(1);
    if (onWire) {
        m_sip->Init(2);
    } else {
        m_sip->LoadLineCount();
        m_sip->LoadSettings();
    }
    Pump();
    // Discards the entries made during startup, so a test's first Take sees only what follows.
    Take();
}

// Sets the proxy and listening port, starts the connection server, and then starts the component
// on the wire.
void LineFixture::ListenOnWire(uint16_t port, const std::string& proxy)
{
    ASSERT_NE(port, 0);
    SetAccountKey("ProxyServer", proxy.c_str());
    ASSERT_TRUE(SetSettingInt("hosts:ListenSIPPort", port, true));
    ASSERT_TRUE(m_module->InitNetworkSettings());
    ASSERT_TRUE(m_module->GetConnectionServer()->Start(0));
    Start(true);
    // Waits up to ten seconds of real time, not the test clock, waking every 20 ms to pump, until
    // the component reports that it is listening.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!m_sip->IsListening() && std::chrono::steady_clock::now() < end) {
        QzMsgWaitMessage(20);
        Pump();
    }
    ASSERT_TRUE(m_sip->IsListening());
}

// The component is torn down before the connection server stops, and the last Pump runs any
// messages left by the stop.
void LineFixture::StopListening()
{
    TearDownComponent();
    m_module->GetConnectionServer()->Stop();
    Pump();
}

// Does nothing when no component is running, so TearDown can call it again after a test has
// already done so.
void LineFixture::TearDownComponent()
{
    if (m_sip == nullptr)
        return;
    Pump();
    // Every event the component computed was one its line's state takes.
    for (const std::string& line : m_sip->traces)
        EXPECT_EQ(line.find(": refused "), std::string::npos) << line;
    // Pumps after Done so shutdown messages, such as the UI's ShutdownOk, are handled before the
    // proxies are unregistered.
    m_sip->Done(5);
    Pump();
    m_sip->UnregisterProxies();
    m_sip->Release();
    m_sip = nullptr;
    for (CQzLifeTime*& peer : m_peers) {
        peer->UnregisterProxies();
        peer->Release();
        peer = nullptr;
    }
    Pump();
    // Clears the journals and resets both read cursors, so a test may call Start again afterwards.
    m_journal.clear();
    m_listenLines.clear();
    m_journalTaken = 0;
    m_sent.clear();
    m_sentTaken = 0;
}

// Releases the clock after the component is gone and before the base fixture tears down.
void LineFixture::TearDown()
{
    TearDownComponent();
    QzPlatformClockRelease();
    ModuleWithPrivateRegistry::TearDown();
}

// Dispatches queued messages until none are left, including any posted while earlier ones were
// handled.
void LineFixture::Pump()
{
    QzMsg msg{};
    while (QzMsgPeekMessage(&msg, nullptr, 0, 0, QZ_PM_REMOVE))
        QzDispatchWork(&msg);
}

// Advances time in 250 ms steps, firing the component's timer and pumping after each step. The
// total is rounded up: Tick(600) runs steps at 0, 250 and 500, advancing 750 ms.
void LineFixture::Tick(uint64_t ms)
{
    for (uint64_t passed = 0; passed < ms; passed += 250) {
        QzPlatformClockAdvance(250);
        m_sip->NotifyTimeEvent(0, QZ_TIMER_DUE);
        Pump();
    }
}

// Resolves the sender with port 5060, feeds the text to the component as a received datagram, and
// pumps what it causes.
void LineFixture::Deliver(const std::string& text, const char* from)
{
    CQzIPAddress source;
    source.Resolve(from, 5060);
    m_sip->OnSIPDatagram(source, reinterpret_cast<const uint8_t*>(text.data()),
                         static_cast<uint32_t>(text.size()));
    Pump();
}

std::string LineFixture::PeerRequest(const std::string& method, const std::string& callId, uint32_t cseq,
                                     const std::string& extra, const std::string& body,
                                     const std::string& fromTag, const std::string& given) const
{
    // kNoTag maps to no To tag. An empty given takes the local tag of the component's dialog with
    // this call id, if it has one. Any other given is used as is.
    std::string toTag = given == kNoTag ? "" : given;
    if (given.empty() && m_sip != nullptr) {
        if (const CZelSIPCall* dialog = m_sip->Dialogs().Find(CQzString(callId.c_str())))
            toTag = dialog->LocalParty().m_tag.GetString();
    }
    std::string text = method + " sip:alice@127.0.0.1:5060 SIP/2.0\r\n";
    // The branch comes from the call id and CSeq, so call "c1" with CSeq 2 gets "z9hG4bK-c1-2" and
    // each transaction is distinct.
    text += "Via: SIP/2.0/UDP 127.0.0.1:5080;branch=z9hG4bK-" + callId + "-" + std::to_string(cseq) + "\r\n";
    text += "From: \"Bob\" <sip:bob@127.0.0.1:5080>;tag=" + fromTag + "\r\n";
    text += "To: <sip:alice@example.test>" + (toTag.empty() ? std::string() : ";tag=" + toTag) + "\r\n";
    text += "Call-ID: " + callId + "\r\n";
    text += "CSeq: " + std::to_string(cseq) + " " + (method == "ACK" ? "ACK" : method) + "\r\n";
    text += "Contact: <sip:bob@127.0.0.1:5080>\r\n";
    text += "Max-Forwards: 70\r\n";
    text += extra;
    // Content-Type is added only with a body, while Content-Length is always present, so an empty
    // body gives "Content-Length: 0".
    if (!body.empty())
        text += "Content-Type: application/sdp\r\n";
    text += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return text;
}

// Builds the peer's response to a captured request. It copies every Via, plus From, To, Call-ID
// and CSeq, from the parsed request.
std::string LineFixture::Answer(const TSent& request, uint32_t status, const std::string& extra,
                                const std::string& body, const std::string& toTag)
{
    const CZelSIPMessage& m = request.parsed;
    std::string text = "SIP/2.0 " + std::to_string(status) + " Peer Says " + std::to_string(status) + "\r\n";
    for (const CZelSIPURL& via : m.m_via) {
        std::string value;
        via.AppendTo(value, false, false, true);
        text += "Via: SIP/2.0/UDP " + value + "\r\n";
    }
    text += "From: " + std::string(m.From()->Format().GetString()) + "\r\n";
    std::string to = m.To()->Format().GetString();
    // Adds a To tag only above 100 and only when the request had none: a 180 to a first INVITE
    // gains toTag, while a 100 or an in-dialog request keeps its To unchanged.
    if (status > 100 && m.To()->m_tag.IsEmpty())
        to += ";tag=" + toTag;
    text += "To: " + to + "\r\n";
    text += "Call-ID: " + std::string(m.m_callID.GetString()) + "\r\n";
    text += "CSeq: " + std::to_string(m.m_cseq) + " " + ZelSIPMethodName(m.m_cseqMethod) + "\r\n";
    // Only 2xx responses carry a Contact.
    if (status >= 200 && status <= 299)
        text += "Contact: <sip:bob@127.0.0.1:5080>\r\n";
    text += extra;
    if (!body.empty())
        text += "Content-Type: application/sdp\r\n";
    text += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return text;
}

// Only the m-line's payload list changes with payloads. The rtpmap lines are always the same four,
// and extra comes last.
std::string LineFixture::PeerSdp(const std::string& payloads, uint16_t port, const std::string& extra)
{
    std::string text = "v=0\r\no=bob 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n";
    text += "m=audio " + std::to_string(port) + " RTP/AVP " + payloads + "\r\n";
    text += "a=rtpmap:0 PCMU/8000\r\na=rtpmap:3 GSM/8000\r\na=rtpmap:8 PCMA/8000\r\n";
    text += "a=rtpmap:101 telephone-event/8000\r\n";
    return text + extra;
}

// Searches newest first. When nothing matches, it records a non-fatal failure and returns a shared
// empty TSent, so the test goes on instead of crashing.
const TSent& LineFixture::LastRequest(const char* method)
{
    for (auto it = m_sent.rbegin(); it != m_sent.rend(); ++it) {
        if (it->parsed.m_request && std::string(ZelSIPMethodName(it->parsed.m_method)) == method)
            return *it;
    }
    ADD_FAILURE() << "no " << method << " was sent";
    static TSent none;
    return none;
}

// Matches responses by status and by their CSeq method, so "200 INVITE" and "200 BYE" are told
// apart.
const TSent& LineFixture::LastResponse(uint32_t status, const char* method)
{
    for (auto it = m_sent.rbegin(); it != m_sent.rend(); ++it) {
        if (!it->parsed.m_request && it->parsed.m_statusCode == status &&
            std::string(ZelSIPMethodName(it->parsed.m_cseqMethod)) == method)
            return *it;
    }
    ADD_FAILURE() << "no " << status << " " << method << " was sent";
    static TSent none;
    return none;
}

// Summarises only the messages sent since the last call: a request by its method name, a response
// as status and CSeq method, such as "200 INVITE".
std::vector<std::string> LineFixture::TakeSent()
{
    std::vector<std::string> out;
    for (; m_sentTaken < m_sent.size(); ++m_sentTaken) {
        const CZelSIPMessage& m = m_sent[m_sentTaken].parsed;
        out.push_back(m.m_request ? std::string(ZelSIPMethodName(m.m_method))
                                  : std::to_string(m.m_statusCode) + " " + ZelSIPMethodName(m.m_cseqMethod));
    }
    return out;
}

Journal LineFixture::Take()
{
    // Returns only the entries made since the previous Take, then moves the cursor to the end.
    Journal out(m_journal.begin() + static_cast<std::ptrdiff_t>(m_journalTaken), m_journal.end());
    m_journalTaken = m_journal.size();
    return out;
}

// Keeps, in order, the entries that start with any of the prefixes. The break adds each entry at
// most once even when several prefixes match.
Journal LineFixture::Only(const Journal& journal, std::vector<std::string> prefixes)
{
    Journal out;
    for (const std::string& entry : journal) {
        for (const std::string& prefix : prefixes) {
            // rfind from position 0 can only match at the start, so this is a starts-with test.
            if (entry.rfind(prefix, 0) == 0) {
                out.push_back(entry);
                break;
            }
        }
    }
    return out;
}

// kNoLineRecord tells apart a line the component holds no record for from any real state.
uint32_t LineFixture::StateOf(uint32_t line) const
{
    const CZelSIPProtocol::TLineInfo* info = m_sip->FindLine(line);
    return info == nullptr ? kNoLineRecord : info->state;
}

std::string LineFixture::CallIdOf(uint32_t line) const
{
    const CZelSIPProtocol::TLineInfo* info = m_sip->FindLine(line);
    return info == nullptr ? "" : info->callId.GetString();
}

// Places an outgoing call and completes it with a 180 and then a 200 whose SDP offers PCMU plus
// telephone-event, checking the state before and after.
void LineFixture::ConnectOutgoing(uint32_t line, const std::string& target)
{
    m_sip->RequestLineSelect(line);
    m_sip->RequestCall(line, target.c_str(), 0, "");
    Pump();
    ASSERT_EQ(StateOf(line), LineConnecting);
    // Copied rather than referenced, so messages the component sends while Deliver runs cannot
    // affect it.
    const TSent invite = LastRequest("INVITE");
    Deliver(Answer(invite, 180));
    Deliver(Answer(invite, 200, "", PeerSdp("0 101")));
    ASSERT_EQ(StateOf(line), LineConnected);
}

// Receives an INVITE from Bob and answers it locally. It returns the line the component picked, or
// 0 after a recorded failure when no line took the call.
uint32_t LineFixture::ConnectIncoming(const std::string& callId)
{
    Deliver(PeerRequest("INVITE", callId, 1, "", PeerSdp("0 8 101")));
    const CZelSIPProtocol::TLineInfo* info = m_sip->FindLineByCallId(CQzString(callId.c_str()));
    EXPECT_NE(info, nullptr);
    if (info == nullptr)
        return 0;
    const uint32_t line = info->id;
    // A timer step is needed before the line is expected to be ringing.
    Tick();
    EXPECT_EQ(StateOf(line), LineRinging);
    // Selecting the ringing line is what answers it; the ACK then completes the INVITE transaction
    // with the same CSeq 1.
    m_sip->RequestLineSelect(line);
    Pump();
    EXPECT_EQ(StateOf(line), LineConnected);
    Deliver(PeerRequest("ACK", callId, 1));
    return line;
}

} // namespace linetest
