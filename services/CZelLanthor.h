#pragma once
// The relay client: NAT discovery, the relay service and its media keys, on a thread of
// its own.
//
// It runs NAT discovery on its UDP socket and applies the NAT mode. In the relay modes
// (8 and 9) it logs in to a relay server over TCP (version, hello, a mutual challenge,
// session keys for the frame envelope), rents the SIP port and each line's RTP pair
// there, and carries their datagrams both ways, over TCP or, once the server proved the
// path, over UDP to the server's redirect port. The media-key service is never offered.
#include <map>
#include <set>

#include "QzUtils/CQzLifeTime.h"
#include "QzUtils/CQzStopFlag.h"
#include "QzUtils/CQzMarshal.h"
#include "QzUtils/CQzTimer.h"
#include "app/IZelAppModule.h"
#include "app/ZelFirewallType.h"
#include "app/interfaces/CQzProxyIQzConnectionSink.h"
#include "app/interfaces/CQzProxyIZelLanthor.h"
#include "app/interfaces/IZelRTPManager.h"
#include "app/interfaces/IZelSIPProtocol.h"
#include "app/interfaces/IZelSIPUI.h"
#include "services/CZelFramedClient.h"
#include "services/CZelSTUNFirewallDiscovery.h"
#include "services/ZelLanthorLogin.h"
#include "services/ZelLanthorMessages.h"

class CZelLanthor : public CQzLifeTime,
                    public IQzTimerSink,
                    public IQzConnectionSink,
                    public IZelLanthor,
                    public IZelDiscoverFirewallTypeAndPortOpenDurationUsingSTUNSink,
                    private IZelFramedClientOwner
{
  public:
    // app: the module's face, for settings, accounts and addresses.
    explicit CZelLanthor(IZelAppModule& app);
    ~CZelLanthor() override;

    QZ_FORWARD_REFERENCE();

    int32_t Init(uint32_t phase) override;
    int32_t Done(uint32_t phase) override;

    // IZelLanthor
    int32_t NotifyDiscoverNAT() override;
    int32_t NotifyReloadSettings() override;
    int32_t NotifyNATMode(uint32_t firewallType) override;
    int32_t NotifyRequestSIPPort() override;
    int32_t NotifyRequestRTPPorts(uint32_t line) override;
    int32_t NotifyRequestClosePort(uint16_t port) override;
    int32_t NotifySendPacket(uint16_t fromPort, uint32_t toAddress, uint16_t toPort, uint8_t* data,
                             uint32_t length) override;
    int32_t RequestEngageOrsk(const char* remoteUserAtHost, uint32_t conversation1, uint32_t conversation2,
                              uint32_t conversation3, uint32_t conversation4) override;

    // IQzTimerSink
    int32_t NotifyTimeEvent(uint32_t timerId, uint32_t reason) override;

    // IQzConnectionSink
    uint32_t OnListening(uint32_t id) override;
    uint32_t OnConnection(uint32_t id) override;
    uint32_t OnAccept(uint32_t newId, uint32_t listenerId, CQzIPAddress remote, SOCKET socket) override;
    uint32_t OnDataArrived(uint32_t id, uint8_t* data, uint32_t length) override;
    uint32_t OnPacketArrivedFrom(uint32_t id, CQzIPAddress sender, uint8_t* data, uint32_t length) override;
    uint32_t OnDataSendReady(uint32_t id) override;
    uint32_t OnClose(uint32_t id) override;
    uint32_t OnAdoptSocket(uint32_t id, SOCKET socket) override;

    // IZelDiscoverFirewallTypeAndPortOpenDurationUsingSTUNSink
    void NotifyFirewallType(uint32_t type, const CQzIPAddress& mapped) override;
    void SetTimer(uint32_t ms) override;
    void SendSTUNPacket(const CQzIPAddress& to, uint8_t* data, uint32_t length) override;
    void NotifyPortOpenDuration(uint32_t ms) override;

    // For tests, on the component's thread.
    CZelSTUNFirewallDiscovery& GetDiscovery() { return m_discovery; }
    bool IsUDPListening() const { return m_udpListening; }
    const CQzIPAddress& GetLocalUDPAddress() const { return m_localUDP; }
    ELanthorLogin GetLoginState() const { return m_state; }
    bool IsLookingUpServersForTest() const { return m_serverLookUp.IsWaiting(); }
    bool IsWaitingToReopenUDPForTest() const { return m_udpReopenTimer != 0; }
    uint32_t GetUDPReopensForTest() const { return m_udpReopens; }
    bool IsBackingOff() const { return m_link.IsBackingOff(); }
    uint16_t GetSIPPort() const { return m_sipPort; }
    // The line a rented port is held for, or -1.
    int64_t GetHeldPortLine(uint16_t port) const;
    bool IsRedirectCheckPassed() const { return m_checkPassed; }
    bool IsBindTestPassed() const { return m_bindPassed; }
    const CQzIPAddress& GetServerAddress() const { return m_link.GetServerAddress(); }
    const GUID& GetSessionID() const { return m_sessionId; }

    // The frame readers on their own, for the fuzzer: peers (not referenced), then the
    // login state, receive key, offered algorithm and redirect port as a connection would
    // have them, then bytes as if they came from the server.
    void SetPeersForTest(IZelSIPProtocol* sip, IZelRTPManager* rtp, IZelSIPUI* ui);
    void SetSessionForTest(ELanthorLogin state, const char* receiveKey, uint32_t algorithm,
                           uint16_t redirectPort);
    void FeedTCPForTest(const uint8_t* data, uint32_t length);
    void FeedUDPForTest(const uint8_t* data, uint32_t length);
    // The connection: without a connection server it keeps what a test session sends.
    const CZelFramedClient& GetLinkForTest() const { return m_link; }

  protected:
    // Starts the look-up of a host's relay servers: its SRV records, else the host itself
    // on the default port. Tests name their own.
    virtual void FindServers(const CQzString& host, CZelFramedServersLookUp* lookUp);

  private:
    QZ_SERVE_INTERFACE(CZelLanthor, IZelLanthor, CQzProxyIZelLanthor, ZEL_REGISTRATION_LANTHOR);
    QZ_SERVE_INTERFACE(CZelLanthor, IQzTimerSink, CQzProxyIQzTimerSink, nullptr);
    QZ_SERVE_INTERFACE(CZelLanthor, IQzConnectionSink, CQzProxyIQzConnectionSink, nullptr);

    void LocateServers();
    // Takes the servers once their look-up is done.
    void PollServerLookUp(uint64_t now);
    void TakeServers();
    void OpenUDPSocket();
    bool WaitToReopenUDP(); // false: no timer, bind at once
    void ListenUDP();
    void ShowDiagnostic(const char* text);
    void ShowFirewallText(uint32_t type);
    bool IsRelayMode() const { return m_modeKnown && ZelIsRelayMode(m_mode); }

    // Connection and login.
    void Reconnect();
    // Connects to the next relay server when the NAT mode asks for the relay.
    void ConnectNext();
    // What a connection leaves behind when it ends.
    void EndSession();
    // The main timer runs while there is a relay connection to watch.
    void UpdateMainTimer();
    void ForgetSecrets();
    void SendMessage(IQzMarshal& message);
    void SendMessageUDP(IQzMarshal& message);
    void SendDisconnect();
    void ProcessUDPFrame(const uint8_t* data, uint32_t length);
    void DispatchUDP(uint32_t type, const uint8_t* fields, uint32_t length);
    template <class M, class F> bool Read(const uint8_t* fields, uint32_t length, F&& handler);
    CQzString ReadPassword();

    // IZelFramedClientOwner
    void OnFramedConnected() override;
    bool CanTakeFrames() const override { return m_sip != nullptr && m_rtp != nullptr; }
    bool OnFrame(uint32_t type, const uint8_t* fields, uint32_t length) override;
    void OnFramedFault() override { Reconnect(); }
    void OnFramedClosed() override;
    void OnBackOffOver() override;

    // The login: one step of its table, then that step's action.
    void RunLogin(ELanthorLoginEvent event, IQzMarshal* message);
    void SendHello();
    void TakeVersion(CZelMarshal_Lanthor_Version& message);
    void AnswerChallenge(CZelMarshal_Lanthor_ServerToClient_Challenge& message);
    void CheckServerAndSendReady(CZelMarshal_Lanthor_ChallengeReply& message);
    void StartSession(CZelMarshal_Lanthor_ServerToClient_Ready& message);
    void OnDisconnect(CZelMarshal_Lanthor_Disconnect& message);
    void OnReplyPortRequest(CZelMarshal_Lanthor_ServerToClient_ReplyPortRequest& message);
    void OnPacketArrived(CZelMarshal_Lanthor_ServerToClient_NotifyPacketArrived& message);
    void OnReplyRedirectCheck(CZelMarshal_Lanthor_ServerToClient_ReplyTestUDPRedirectPortCheck& message);
    void OnReplyBindTest(CZelMarshal_Lanthor_ServerToClient_ReplyBindTestUDPRedirectPortReply& message);
    void OnReplyOrskKey(CZelMarshal_Lanthor_ServerToClient_ReplyOrskSecureConversationKey& message);
    // After a port request that could not be met, the next ones wait on a timer.
    void HoldPortRequests();
    bool PortRequestMustWait();
    void RunWaitingPortRequests();
    void RunRedirectTests(uint64_t now);
    void RunPings(uint64_t now);

    IZelAppModule& m_app;
    IZelSIPProtocol* m_sip = nullptr;
    IZelRTPManager* m_rtp = nullptr;
    IZelSIPUI* m_ui = nullptr;
    CQzStopFlag m_stop;
    bool m_modeKnown = false;
    uint32_t m_mode = 0;
    uint32_t m_lastType = 0;
    CQzIPAddress m_external;
    uint32_t m_portOpenDuration = 0;
    uint32_t m_mainTimer = 0;
    uint32_t m_discoveryTimer = 0;
    uint32_t m_udpId = 0;
    uint32_t m_udpReopenTimer = 0; // the old socket's close runs first
    bool m_udpListening = false;
    uint32_t m_udpReopens = 0;
    CQzIPAddress m_localUDP;
    CZelSTUNFirewallDiscovery m_discovery{m_app, this};

    // Server choice.
    CQzString m_host;
    bool m_located = false;
    int32_t m_useMode = 0;
    CZelFramedServersLookUp m_serverLookUp;
    uint32_t m_lookUpTimer = 0; // polls the look-up while it waits
    uint32_t m_challengeSetting = 1;
    uint32_t m_encryptionSetting = 0;
    uint32_t m_encryption = 0;
    // Read with the others, so that a NAT type goes to the SIP side without a settings read.
    bool m_typeForcedSetting = false;
    bool m_autoDetectSetting = true;

    // The TCP connection (its servers, frames, keys and back-off) and the login.
    CZelFramedClient m_link;
    ELanthorLogin m_state = ELanthorLogin::Idle;
    uint64_t m_lastUDPSend = 0;
    uint32_t m_algorithm = 0;
    CQzMarshalBlock m_clientBlob;
    GUID m_sessionId{};
    uint8_t m_serverMajor = 0;
    uint8_t m_serverMinor = 0;
    bool m_keyServiceSupported = false;

    // Rented ports and the UDP redirect path.
    uint16_t m_sipPort = 0;
    std::map<uint16_t, uint32_t> m_heldPorts; // rented RTP or RTCP port to its line
    uint16_t m_redirectPort = 0;
    GUID m_checkGuid{};
    GUID m_bindGuid{};
    bool m_checkPassed = false;
    bool m_bindPassed = false;
    uint32_t m_checkCount = 0;
    uint32_t m_bindCount = 0;
    uint64_t m_lastTest = 0;

    // Port requests held back after a refusal: none goes out before the time.
    uint64_t m_portRequestsFrom = 0;
    uint32_t m_portTimer = 0;
    bool m_sipPortWaiting = false;
    std::set<uint32_t> m_rtpPortsWaiting;
};
