#pragma once
// The announcement client: play lists, downloads and the announcement cache, on a thread
// of its own (below normal priority).
//
// Today an empty shell: its faces, proxies, registration and life-time phases are in
// place; its methods do nothing yet but free the blocks handed to them.
#include "QzUtils/CQzLifeTime.h"
#include "QzUtils/CQzTimer.h"
#include "app/IZelAppModule.h"
#include "app/interfaces/CQzProxyIQzConnectionSink.h"
#include "app/interfaces/CQzProxyIZelPellan.h"

class CZelPellan : public CQzLifeTime, public IZelPellan, public IQzTimerSink, public IQzConnectionSink
{
  public:
    // app: the module's face, for settings, accounts and addresses.
    explicit CZelPellan(IZelAppModule& app);
    ~CZelPellan() override;

    QZ_FORWARD_REFERENCE();

    int32_t Init(uint32_t phase) override;
    int32_t Done(uint32_t phase) override;

    // IZelPellan
    int32_t NotifyReloadSettings() override;
    int32_t NotifyKeepAliveDurationOkay(uint32_t milliseconds) override;
    int32_t NotifyLinesActive(uint32_t lineRecords) override;
    int32_t NotifyReportPlayed(uint32_t fileId1, uint32_t fileId2, uint32_t fileId3, uint32_t fileId4,
                               uint32_t playsBegin, uint32_t playsDuring, uint32_t playsEnd) override;
    int32_t NotifyDisplayTextAd(uint32_t fileId1, uint32_t fileId2, uint32_t fileId3,
                                uint32_t fileId4) override;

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
    QZ_SERVE_INTERFACE(CZelPellan, IZelPellan, CQzProxyIZelPellan, ZEL_REGISTRATION_PELLAN);
    QZ_SERVE_INTERFACE(CZelPellan, IQzTimerSink, CQzProxyIQzTimerSink, nullptr);
    QZ_SERVE_INTERFACE(CZelPellan, IQzConnectionSink, CQzProxyIQzConnectionSink, nullptr);

    IZelAppModule& m_app;
};
