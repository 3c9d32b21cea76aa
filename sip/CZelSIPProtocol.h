#pragma once
// The SIP protocol component, on a thread of its own: it reads its settings and
// accounts, listens for SIP on one UDP port through the connection server, hands every
// datagram to its dialogs, and sends what they build. Its lines move through their
// states as the user and the peers act (CZelSIPProtocolLines.cpp, the requests of the
// phone face in CZelSIPProtocolCalls.cpp, the results of transactions by method in
// CZelSIPProtocolMethods.cpp, SDP in CZelSIPProtocolSdp.cpp).
#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "QzUtils/CQzLifeTime.h"
#include "QzUtils/CQzStopFlag.h"
#include "QzUtils/CQzListMap.h"
#include "QzUtils/CQzTimer.h"
#include "app/IZelAppModule.h"
#include "app/interfaces/CQzProxyIQzConnectionSink.h"
#include "app/interfaces/CQzProxyIZelSIPProtocol.h"
#include "sip/CZelOrderedOwner.h"
#include "sip/CZelSIPDialogs.h"
#include "sip/CZelSIPLine.h"
#include "sip/CZelSIPLookUpWatch.h"
#include "sip/ZelSIPLineStates.h"
#include "sip/ZelSIPSdp.h"
#include "sip/CZelSIPRegistrations.h"
#include "sip/IZelSIPCallOwner.h"
#include "sip/IZelSIPRegistrationOwner.h"

struct IZelAudioManager;
struct IZelCodecManager;
struct IZelHTTPCalls;
struct IZelSIPUI;
struct IZelRTPManager;
struct IZelLanthor;
struct IZelPellan;

// The account a new incoming request is for, from the request's To and Request-URI, its
// source and the accounts by index (empty records are skipped); kZelNoAccount when none.
uint32_t ZelChooseAccount(const CZelSIPMessage& request, const CQzIPAddress& source,
                          std::vector<CZelProxyInfo>& accounts);

// What makes two call targets the same for the redirect rule: user, host (case-blind)
// and port (5060 when none is written).
std::string ZelTargetKey(const CZelSIPURL& url);

class CZelSIPProtocol : public CQzLifeTime,
                        public IZelSIPProtocol,
                        public IQzTimerSink,
                        public IQzConnectionSink,
                        public IZelSIPCallOwner,
                        public IZelSIPRegistrationOwner
{
  public:
    static constexpr uint32_t kMaxAccounts = kZelMaxAccounts;
    static constexpr uint64_t kListenRetryMs = 750;
    static constexpr uint32_t kListenTriesPerPort = 8;
    // A released line's record stays this long, so that late messages find it.
    static constexpr uint64_t kReleasedLineLifeMs = 60000;
    // Redirects followed per call at most.
    static constexpr uint32_t kMaxRedirects = 5;

    using TLineInfo = TZelLineInfo;

    // app: the module's face, for settings, accounts, addresses and the connection server.
    explicit CZelSIPProtocol(IZelAppModule& app);
    ~CZelSIPProtocol() override;

    QZ_FORWARD_REFERENCE();

    int32_t Init(uint32_t phase) override;
    int32_t Done(uint32_t phase) override;

    // IZelSIPProtocol
    int32_t RequestCall(uint32_t line, const char* target, uint32_t account, const char* replaces) override;
    int32_t RequestLineSelect(uint32_t line) override;
    int32_t RequestLineHangup(uint32_t line) override;
    int32_t RequestTransfer(uint32_t line, const char* target) override;
    int32_t RequestMonitoredTransfer(uint32_t lineA, uint32_t lineB) override;
    int32_t RequestMute(uint8_t on) override;
    int32_t RequestTalkPushed(uint8_t on) override;
    int32_t RequestDigitDialed(uint32_t line, uint8_t digitsPresent) override;
    int32_t RequestDTMF(uint32_t line, uint32_t tone, uint8_t playLocally, uint8_t doNotSend) override;
    int32_t RequestSpeakerVolumeLevel(uint32_t level) override;
    int32_t RequestMicrophoneVolumeLevel(uint32_t level) override;
    int32_t RequestSilenceDetectionLevel(uint32_t level) override;
    int32_t NotifyAudioState(uint32_t state) override;
    int32_t NotifyApplicationClose() override;
    // The same close from any thread: it runs on this component's thread.
    void RequestApplicationClose();
    int32_t NotifySettingsChanged() override;
    int32_t RequestAllowSIPRegistration() override;
    int32_t RequestAllowCodec(uint32_t magicNumber, uint8_t allow) override;
    int32_t NotifyNATMode(uint32_t firewallType) override;
    int32_t RequestEnableConferencing(uint8_t on) override;
    int32_t RequestDurationUntilForwardToVoiceMail(uint32_t milliseconds) override;
    int32_t RequestDND(uint8_t on) override;
    int32_t RequestAutoAnswer(uint8_t on) override;
    int32_t RequestAutoConference(uint8_t on) override;
    int32_t RequestIgnore(uint32_t line) override;
    int32_t RequestSendToVoiceMail(uint32_t line) override;
    int32_t RequestSecureLine(uint32_t line, uint8_t mode) override;
    int32_t NotifyRTPReady(uint32_t line, uint16_t rtpPort, uint16_t rtcpPort) override;
    int32_t NotifyDoneAudioTuningWizard() override;
    int32_t NotifyDoneCustomLoginDialog() override;
    int32_t NotifyReloadSettings() override;
    int32_t NotifyLanthor(uint32_t value) override;
    int32_t NotifyLanthorReady(uint32_t relayAddress, uint8_t force) override;
    int32_t NotifyLanthorSIPPort(uint16_t port) override;
    int32_t NotifyPacketArrivedFromLanthor(uint32_t sourceAddress, uint16_t sourcePort, uint8_t* data,
                                           uint32_t length) override;
    int32_t NotifyKeepAliveDurationOkay(uint32_t milliseconds) override;
    int32_t NotifyOrskInfo(const char* info) override;
    int32_t NotifyEngagedOrsk(const char* remoteUserAtHost, uint32_t conversation1, uint32_t conversation2,
                              uint32_t conversation3, uint32_t conversation4, uint32_t errorCode,
                              const char* errorReason, const char* key) override;
    int32_t NotifyAudioAdBeginPlayed(uint32_t line) override;
    int32_t RequestLineForDialing(uint32_t line) override;

    // IQzTimerSink
    int32_t NotifyTimeEvent(uint32_t timerId, uint32_t reason) override;

    // IQzConnectionSink
    uint32_t OnListening(uint32_t id) override;
    uint32_t OnConnection(uint32_t id) override;
    uint32_t OnAccept(uint32_t newId, uint32_t listenerId, CQzIPAddress remote, SOCKET socket) override;
    uint32_t OnDataArrived(uint32_t id, uint8_t* data, uint32_t length) override;
    uint32_t OnPacketArrivedFrom(uint32_t id, CQzIPAddress sender, uint8_t* data, uint32_t length) override;
    uint32_t OnPacketArrivedAt(uint32_t id, CQzIPAddress sender, CQzIPAddress local, uint8_t* data,
                               uint32_t length) override;
    uint32_t OnDataSendReady(uint32_t id) override;
    uint32_t OnClose(uint32_t id) override;
    uint32_t OnAdoptSocket(uint32_t id, SOCKET socket) override;
    uint32_t OnReadable(uint32_t id) override;
    uint32_t OnBindRefused(uint32_t id, CQzIPAddress local, int32_t error) override;

    // IZelSIPCallOwner
    const TZelSIPCallSettings& GetCallSettings() const override { return m_callSettings; }
    bool GetRegistrationInfo(uint32_t accountId, CZelProxyInfo& info) override;
    uint32_t FindAccountForRequest(const CZelSIPMessage& request, const CQzIPAddress& from) override;
    uint32_t DirectDialAccount() override;
    EZelLookUp GetOutboundProxyAddresses(uint32_t accountId, CQzList<CQzIPAddress>& list) override;
    EZelLookUp GetProxyAddresses(uint32_t accountId, CQzList<CQzIPAddress>& list) override;
    CQzString GetGlobalOutboundProxy() override;
    EZelLookUp LookUpService(const CQzString& service, const CQzString& host, uint16_t defaultPort,
                             CQzList<CQzIPAddress>& list) override;
    EZelLookUp LookUpHost(const CQzString& host, uint16_t port, CQzIPAddress& address) override;
    CZelContact MakeLocalContact(uint32_t accountId) override;
    CZelSIPURL MakeLocalURL(uint32_t accountId, bool rport, const CQzIPAddress& destination) override;
    void WriteSDP(CZelSIPMessage& message, uint32_t accountId, const CQzString& callId, bool hold,
                  const CQzIPAddress& destination) override;
    void SendMessage(const CQzIPAddress& destination, const CZelSIPMessage& message) override;
    CQzIPAddress ArrivalAddress() const override { return m_arrival; }
    CZelSIPURL MakeAnswerURL(uint32_t accountId, const CQzIPAddress& destination,
                             const CQzIPAddress& arrival) override;
    void SendMessageFrom(const CQzIPAddress& source, const CQzIPAddress& destination,
                         const CZelSIPMessage& message) override;
    bool HasLine(const CQzString& callId) override;
    bool HoldsCallID(const CQzString& callId) override;
    bool IsBusy(uint32_t accountId) override;
    uint32_t NextNonceCount(const CQzString& nonce) override;
    void OnRequestResult(CZelSIPRequest& request) override;
    bool EndStormCall(const CQzString& callId) override;

    // IZelSIPRegistrationOwner (and the two owners' shared operations above)
    TZelRegistrationConditions GetRegistrationConditions() const override;
    std::vector<CZelProxyInfo>& Accounts() override { return m_accounts; }
    IZelAppModule& App() override { return m_app; }
    IZelSIPUI* PhoneFace() override { return m_phoneFace; }
    IZelLanthor* RelayClient() override { return m_relayClient; }
    IZelRTPManager* RTPManager() override { return m_rtpManager; }
    void Trace(const char* text) override;
    // The bytes (framework heap) pass to the callee.
    void SendDatagram(const CQzIPAddress& destination, uint8_t* bytes, uint32_t length) override;
    CZelSIPCall* OpenDialog(uint32_t accountId, const CQzString& callId) override
    {
        return m_dialogs.Create(accountId, callId);
    }
    void OnSIPDatagram(const CQzIPAddress& source, const uint8_t* bytes, uint32_t length);
    void SendDatagramFrom(const CQzIPAddress& source, const CQzIPAddress& destination, uint8_t* bytes,
                          uint32_t length);

    void LoadLineCount();
    void ReadLineCount(); // LoadLineCount's settings reads, without the accounts
    void LoadSettings();
    void LoadAccounts();
    // A slot that holds no usable account: what it holds, read without the checks (empty
    // for an empty slot).
    struct TAccountNotUsed {
        uint32_t index = 0;
        CZelProxyInfo loose;
    };
    // LoadAccounts in two steps: the settings reads (the slots not loaded come back), then
    // the registrations' start, whose look-ups leave at once.
    std::vector<TAccountNotUsed> ReadAccounts();
    void StartAccounts(const std::vector<TAccountNotUsed>& notLoaded);
    void SayAccountNotUsed(const TAccountNotUsed& slot);

    // Lines (CZelSIPProtocolLines.cpp).
    TLineInfo* FindLine(uint32_t id) const;
    TLineInfo* FindLineByCallId(const CQzString& callId) const;
    // A live line: it has a record and is not released.
    TLineInfo* FindLiveLine(uint32_t id) const;
    // The one way a line's state changes: the event moves the line as the line table
    // says, and the new state is announced and acted on; a pair the table refuses leaves
    // the line as it was. Each change and each refusal is traced. True when taken.
    bool StepLine(TLineInfo& line, EZelLineEvent event);
    void ReleaseLine(TLineInfo& line);
    // The record goes, released first; line points at nothing afterwards.
    void RemoveLine(TLineInfo* line);
    void ProcessLineTimers();
    void ProcessCallTimers();
    bool IsBusyForIncomingCall(uint32_t accountId);
    uint32_t GetSelectedLine() const { return m_selectedLine; }
    bool IsConferencing() const { return m_conferencing; }
    // Every line record (released ones included) in the id map's order.
    std::vector<TLineInfo*> Lines() const;
    // A hang-up of ours waits for its BYE or CANCEL to end.
    bool HasCallsEnding() const override;

    // SDP of a line (CZelSIPProtocolSdp.cpp). Reads the peer's SDP into the line and
    // tells the media components; an offer is kept for our answer. False when the SDP
    // names media but no codec we can use.
    bool ReadSDP(TLineInfo& line, const CQzString& text, bool offer);

    // For tests: what the component read and where it listens.
    uint32_t GetVisibleLineCount() const { return m_visibleLines; }
    uint32_t GetTotalLineCount() const { return m_totalLines; }
    uint64_t GetVoiceMailDelayMs() const { return m_voiceMailDelayMs; }
    uint64_t GetReregisterMs() const { return m_reregisterMs; }
    bool GetAutoConference() const { return m_autoConference; }
    bool GetAutoConferenceSecure() const { return m_autoConferenceSecure; }
    const std::vector<uint8_t>& GetCodecAllowed() const { return m_codecAllowed; }
    const CQzIPAddress& GetListenAddress() const { return m_listenAddress; }
    uint64_t GetKeepAliveMs() const { return m_keepAliveMs; }
    bool IsListening() const { return m_listening; }
    CZelSIPDialogs& Dialogs() { return m_dialogs; }
    CZelSIPHostLookups& HostLookUps() { return m_hostLookUps; }
    CZelSIPRegistrations& Registrations() { return m_registrations; }

  private:
    TLineInfo* NewLine(uint32_t id, uint32_t accountId, const CQzString& callId);
    CQzString NewCallId();
    std::vector<uint32_t> LineIds() const;
    // Conferencing is on and the selection is the conference (no line, or one in it).
    bool IsConferenceForSelection() const;
    uint32_t FindFreeLine(bool includeHidden) const;
    CZelSIPCall* DialogOf(const TLineInfo& line) const;
    // A command of the kind to the line's dialog; nothing without a dialog.
    void SendCommand(const TLineInfo& line, const CZelSIPCommand& command);
    void SendCommand(const TLineInfo& line, ESIPCommandKind kind);
    // The phone face's message of a line: the text of a message id, then a suffix.
    void LineMessage(uint32_t line, uint32_t messageClass, uint32_t messageId, const char* suffix = "");
    void HangUpLinkedLine(TLineInfo& line);
    // StepLine's parts: the diagnostics' line, the announcements of a new state to the
    // other components, the state's actions, and the release.
    void TraceLine(const TLineInfo& line, const std::string& text);
    void AnnounceLineState(const TLineInfo& line);
    void DoLineAction(TLineInfo& line, EZelLineAction action);
    void DoLineRelease(TLineInfo& line);
    bool AccountHasVoiceMail(uint32_t accountId);
    bool AccountHasForwarding(uint32_t accountId);
    void ReportCallerID(const TLineInfo& line, const CZelSIPRequest& request);
    std::vector<TZelSDPCodec> SDPCodecs();
    // Our own face, so that calls to ourselves are posted like everyone else's.
    IZelSIPProtocol* Self();

    // Results of transactions by method (CZelSIPProtocolMethods.cpp).
    void OnInviteResult(CZelSIPRequest& request);
    void OnIncomingInvite(CZelSIPRequest& request);
    // Whether an SDP offer (or no SDP) can be answered: some codec is common.
    bool CanAnswerOffer(const CQzString& body);
    void OnByeResult(CZelSIPRequest& request);
    void OnReferResult(CZelSIPRequest& request);
    void OnIncomingRefer(CZelSIPRequest& request);
    void OnNotifyResult(CZelSIPRequest& request);
    void ReportTransferProgress(TLineInfo& line, const CZelSIPRequest& request);
    bool FollowRedirect(TLineInfo& line, const CZelSIPURL& target);
    // Our re-INVITE got a final answer other than 2xx.
    void OnReinviteRefused(TLineInfo& line, const CZelSIPRequest& request);

    void PostListen();
    // The address the SIP socket is named by: the configured one, else the detected one.
    CQzIPAddress ReadListenAddress();
    // Notes what the settings name as the listen address (local); true when they named
    // the same at the last read: a port the listener moved to, off a taken one, then stays.
    bool ListenAskedAsBefore(const CQzIPAddress& local);
    // Says on standard error once that the listener left the configured port.
    void SayMovedPort();
    // The address (and port) the SIP socket is bound to.
    CQzIPAddress BindAddress() const;
    // The registration pass runs on this thread as soon as it is free: what it waited
    // for (the listener, the NAT type, a gate, an answer, the close) has just changed.
    // Asked many times before it runs, it runs once.
    void PassSoon();
    int32_t RunPassNow();
    // The tick: every 250 ms while lines, dialogs, look-ups or the registrations have
    // timed work; else once at the registrations' next due time, or not at all. It is a
    // post of this thread to itself for its time, so that a tick (an idle phone's
    // keep-alive, a look-up's poll) wakes this thread alone, not a timer thread first.
    void ScheduleTick();
    // The tick's work: the registration pass, the look-ups, the lines' and calls' timers.
    void RunPass();
    // False when the post could not be made.
    bool PostDueTick(bool periodic, uint32_t periodMs, uint64_t due);
    int32_t RunDueTick();
    void CancelDueTick();
    void ReleasePeers();
    // Every line record goes, without notices (the component ends).
    void DeleteLines();

    QZ_SERVE_INTERFACE(CZelSIPProtocol, IZelSIPProtocol, CQzProxyIZelSIPProtocol,
                       ZEL_REGISTRATION_SIP_PROTOCOL);
    QZ_SERVE_INTERFACE(CZelSIPProtocol, IQzTimerSink, CQzProxyIQzTimerSink, nullptr);
    QZ_SERVE_INTERFACE(CZelSIPProtocol, IQzConnectionSink, CQzProxyIQzConnectionSink, nullptr);

    IZelAppModule& m_app;
    IZelAudioManager* m_audioManager = nullptr;
    IZelCodecManager* m_codecManager = nullptr;
    IZelSIPUI* m_phoneFace = nullptr;
    IZelRTPManager* m_rtpManager = nullptr;
    IZelLanthor* m_relayClient = nullptr;
    IZelPellan* m_pellan = nullptr;
    IZelHTTPCalls* m_httpCalls = nullptr;

    // Declared before every holder of a look-up: their sockets are unwatched as they go.
    CZelSIPLookUpWatch m_lookUpWatch;
    uint32_t m_listenId = 0;
    CQzIPAddress m_listenAddress;
    // What the settings named when last read: the listener may have moved off its port.
    CQzIPAddress m_listenAsked;
    bool m_listenRead = false;
    // The local address the datagram in hand was sent to (null: unknown or none in hand).
    CQzIPAddress m_arrival;
    // The local address the message being sent leaves from (null: the system's choice).
    CQzIPAddress m_sendFrom;
    CQzIPAddress m_secondAddress;
    CQzIPAddress m_relaySIPAddress;
    // The address the user or provider configured (null: detected), and whether it
    // turned out not to be this machine's, so every address is listened on instead.
    CQzIPAddress m_configuredAddress;
    bool m_bindAll = false;
    // The listen just refused is posted again at once (no retry pause, same port).
    bool m_listenAgainNow = false;
    // What the last listen asked to bind.
    CQzIPAddress m_boundAddress;
    uint32_t m_listenRetryCount = 0;
    bool m_listening = false;
    uint32_t m_timerId = 0;
    bool m_tickPeriodic = false;
    uint32_t m_tickPeriodMs = 0; // of the periodic tick
    uint64_t m_tickDue = 0;      // of the one-shot tick
    // The tick posted to this thread (none at the maximum; period 0 for a one-shot), and
    // the last that ran.
    uint64_t m_dueTickAt = UINT64_MAX;
    uint32_t m_dueTickPeriodMs = 0;
    uint64_t m_lastTickAt = UINT64_MAX;
    uint32_t m_lastTickPeriodMs = 0;
    bool m_passPosted = false;
    uint32_t m_retryTimerId = 0;

    CQzStopFlag m_stop;
    // The user's exit, before any stop: calls end and the accounts un-register while the
    // component still runs, and reports when that is done.
    bool m_applicationClosing = false;
    uint32_t m_natMode = 0;
    uint16_t m_movedPortSaid = 0;
    bool m_natKnown = false;

    uint32_t m_visibleLines = 6;
    uint32_t m_totalLines = 6;
    uint32_t m_nextHiddenLineId = 16777215;
    bool m_tuningWizardShown = false;
    uint64_t m_reregisterMs = 3600000;
    uint64_t m_voiceMailDelayMs = 15000;
    uint64_t m_ringLimitMs = 90000;
    bool m_autoConference = false;
    bool m_autoConferenceSecure = false;
    uint64_t m_autoAnswerDelayMs = 6000;
    bool m_basicSDP = false;
    bool m_dtmfInBand = false;
    bool m_useRemotePreferredCodec = true;
    bool m_keepAlive = false;
    uint64_t m_keepAliveMs = 1000;
    bool m_autoAnswer = false;
    bool m_doNotDisturb = false;
    bool m_customLoginServerSet = false;
    bool m_customLoginDone = true;
    std::vector<uint8_t> m_codecAllowed;
    std::vector<uint32_t> m_codecOrder;

    // Every line record by id, in the order made; a released record goes last under its
    // hidden id.
    CZelOrderedOwner<uint32_t, TLineInfo> m_lines;
    // The same records by Call-ID: the newest of each Call-ID.
    std::map<std::string, TLineInfo*> m_linesByCallId;
    uint32_t m_selectedLine = kZelNoLine;
    bool m_conferencing = false;
    // Targets a call has been sent to by redirects, by the line id the next call of the
    // chain is placed on.
    std::map<uint32_t, std::vector<std::string>> m_redirectTrails;

    TZelSIPCallSettings m_callSettings;
    std::vector<CZelProxyInfo> m_accounts; // by index; empty records are no account
    // What was last said about each account that is not used, so a reload says it once.
    std::array<std::string, kMaxAccounts> m_accountNotUsedSaid;
    CZelSIPHostLookups m_hostLookUps;
    // Requests sent with each of the last nonces, newest last.
    std::vector<std::pair<std::string, uint32_t>> m_nonceCounts;
    CZelSIPDialogs m_dialogs{*this};
    CZelSIPRegistrations m_registrations{*this};
};
