#pragma once
// The relay client: NAT discovery, the relay service and its media keys, on a thread of
// its own.
//
// Today an empty shell: its faces, proxies, registration and life-time phases are in
// place; its methods do nothing yet but free the blocks handed to them.
#include "QzUtils/CQzLifeTime.h"
#include "QzUtils/CQzTimer.h"
#include "app/IZelAppModule.h"
#include "app/interfaces/CQzProxyIQzConnectionSink.h"
#include "app/interfaces/CQzProxyIZelLanthor.h"

class CZelLanthor : public CQzLifeTime, public IZelLanthor, public IQzTimerSink, public IQzConnectionSink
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

  private:
    QZ_SERVE_INTERFACE(CZelLanthor, IZelLanthor, CQzProxyIZelLanthor, ZEL_REGISTRATION_LANTHOR);
    QZ_SERVE_INTERFACE(CZelLanthor, IQzTimerSink, CQzProxyIQzTimerSink, nullptr);
    QZ_SERVE_INTERFACE(CZelLanthor, IQzConnectionSink, CQzProxyIQzConnectionSink, nullptr);

    IZelAppModule& m_app;
};
