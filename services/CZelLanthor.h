#pragma once
// The relay client: NAT discovery, the relay service and its media keys, on a thread of
// its own.
//
// Today it runs NAT discovery on its UDP socket and applies the NAT mode; the relay
// service itself (TCP login, ports, packets, media keys) is not built yet, and its
// requests only free the blocks handed to them.
#include "QzUtils/CQzLifeTime.h"
#include "QzUtils/CQzTimer.h"
#include "app/IZelAppModule.h"
#include "app/interfaces/CQzProxyIQzConnectionSink.h"
#include "app/interfaces/CQzProxyIZelLanthor.h"
#include "app/interfaces/IZelRTPManager.h"
#include "app/interfaces/IZelSIPProtocol.h"
#include "app/interfaces/IZelSIPUI.h"
#include "services/CZelSTUNFirewallDiscovery.h"

class CZelLanthor : public CQzLifeTime,
                    public IQzTimerSink,
                    public IQzConnectionSink,
                    public IZelLanthor,
                    public IZelDiscoverFirewallTypeAndPortOpenDurationUsingSTUNSink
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

  private:
    QZ_SERVE_INTERFACE(CZelLanthor, IZelLanthor, CQzProxyIZelLanthor, ZEL_REGISTRATION_LANTHOR);
    QZ_SERVE_INTERFACE(CZelLanthor, IQzTimerSink, CQzProxyIQzTimerSink, nullptr);
    QZ_SERVE_INTERFACE(CZelLanthor, IQzConnectionSink, CQzProxyIQzConnectionSink, nullptr);

    void LocateServers();
    void OpenUDPSocket();
    void ShowDiagnostic(const char* text);
    void ShowFirewallText(uint32_t type);

    IZelAppModule& m_app;
    IZelSIPProtocol* m_sip = nullptr;
    IZelRTPManager* m_rtp = nullptr;
    IZelSIPUI* m_ui = nullptr;
    bool m_closing = false;
    bool m_modeKnown = false;
    uint32_t m_mode = 0;
    uint32_t m_lastType = 0;
    CQzIPAddress m_external;
    uint32_t m_portOpenDuration = 0;
    uint32_t m_mainTimer = 0;
    uint32_t m_discoveryTimer = 0;
    uint32_t m_udpId = 0;
    bool m_udpListening = false;
    uint32_t m_udpReopens = 0;
    CQzIPAddress m_localUDP;
    CZelSTUNFirewallDiscovery m_discovery{m_app, this};
};
