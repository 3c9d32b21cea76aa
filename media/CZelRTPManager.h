#pragma once
// The RTP manager: one RTP session and jitter buffer per line, RTCP and keep-alives, on a
// thread of its own.
//
// Today an empty shell: its faces, proxies, registration and life-time phases are in
// place; its methods do nothing yet but free the blocks handed to them.
#include "QzUtils/CQzLifeTime.h"
#include "QzUtils/CQzTimer.h"
#include "app/IZelAppModule.h"
#include "app/interfaces/CQzProxyIQzConnectionSink.h"
#include "app/interfaces/CQzProxyIZelRTPManager.h"

class CZelRTPManager : public CQzLifeTime,
                       public IZelRTPManager,
                       public IQzTimerSink,
                       public IQzConnectionSink
{
  public:
    // app: the module's face, for settings, accounts and addresses.
    explicit CZelRTPManager(IZelAppModule& app);
    ~CZelRTPManager() override;

    QZ_FORWARD_REFERENCE();

    int32_t Init(uint32_t phase) override;
    int32_t Done(uint32_t phase) override;

    // IZelRTPManager
    int32_t StartRTP(uint32_t line) override;
    int32_t StopRTP(uint32_t line) override;
    int32_t SetState(uint32_t line, uint32_t state) override;
    int32_t NotifyLineHungUp(uint32_t line) override;
    int32_t RequestDTMF(uint32_t line, uint32_t tone) override;
    int32_t NotifyEncoded(uint32_t line, uint32_t timestamp, uint32_t payload, uint8_t* data, uint32_t length,
                          uint8_t marker) override;
    int32_t NotifyPayloadNumber(uint32_t line, uint32_t sendNumber, uint32_t internalNumber,
                                uint32_t receiveNumber) override;
    int32_t NotifyPreferredCodecMagicNumber(uint32_t line, uint32_t internalNumber) override;
    int32_t NotifyPeerRTPPort(uint32_t line, CQzIPAddress peer) override;
    int32_t SetSecurityKey(uint32_t line, const char* key) override;
    int32_t NotifyReloadSettings() override;
    int32_t NotifyNATMode(uint32_t firewallType) override;
    int32_t NotifyUseSorbNAT(uint8_t use) override;
    int32_t NotifyLanthorRTPPorts(uint32_t line, uint16_t portBase) override;
    int32_t NotifyPacketArrivedFromLanthor(uint16_t relayPort, uint32_t line, uint32_t sourceAddress,
                                           uint16_t sourcePort, uint8_t* data, uint32_t length) override;
    int32_t NotifyKeepAliveDurationOkay(uint32_t milliseconds) override;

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
    QZ_SERVE_INTERFACE(CZelRTPManager, IZelRTPManager, CQzProxyIZelRTPManager, ZEL_REGISTRATION_RTP_MANAGER);
    QZ_SERVE_INTERFACE(CZelRTPManager, IQzTimerSink, CQzProxyIQzTimerSink, nullptr);
    QZ_SERVE_INTERFACE(CZelRTPManager, IQzConnectionSink, CQzProxyIQzConnectionSink, nullptr);

    IZelAppModule& m_app;
};
