#include "services/CZelPellan.h"

#include "QzUtils/QzUtilsHelpers.h"

CZelPellan::CZelPellan(IZelAppModule& app) : m_app(app) {}

CZelPellan::~CZelPellan() = default;

int32_t CZelPellan::Init(uint32_t phase)
{
    return CQzLifeTime::Init(phase);
}

int32_t CZelPellan::Done(uint32_t phase)
{
    return CQzLifeTime::Done(phase);
}

int32_t CZelPellan::NotifyReloadSettings()
{
    return 0;
}

int32_t CZelPellan::NotifyKeepAliveDurationOkay(uint32_t /*milliseconds*/)
{
    return 0;
}

int32_t CZelPellan::NotifyLinesActive(uint32_t /*lineRecords*/)
{
    return 0;
}

int32_t CZelPellan::NotifyReportPlayed(uint32_t /*fileId1*/, uint32_t /*fileId2*/, uint32_t /*fileId3*/,
                                       uint32_t /*fileId4*/, uint32_t /*playsBegin*/,
                                       uint32_t /*playsDuring*/, uint32_t /*playsEnd*/)
{
    return 0;
}

int32_t CZelPellan::NotifyDisplayTextAd(uint32_t /*fileId1*/, uint32_t /*fileId2*/, uint32_t /*fileId3*/,
                                        uint32_t /*fileId4*/)
{
    return 0;
}

int32_t CZelPellan::NotifyTimeEvent(uint32_t /*timerId*/, uint32_t /*reason*/)
{
    return 0;
}

uint32_t CZelPellan::OnListening(uint32_t /*id*/)
{
    return 0;
}

uint32_t CZelPellan::OnConnection(uint32_t /*id*/)
{
    return 0;
}

uint32_t CZelPellan::OnAccept(uint32_t /*newId*/, uint32_t /*listenerId*/, CQzIPAddress /*remote*/,
                              SOCKET /*socket*/)
{
    return 0;
}

uint32_t CZelPellan::OnDataArrived(uint32_t /*id*/, uint8_t* data, uint32_t /*length*/)
{
    QzFree(data);
    return 0;
}

uint32_t CZelPellan::OnPacketArrivedFrom(uint32_t /*id*/, CQzIPAddress /*sender*/, uint8_t* data,
                                         uint32_t /*length*/)
{
    QzFree(data);
    return 0;
}

uint32_t CZelPellan::OnDataSendReady(uint32_t /*id*/)
{
    return 0;
}

uint32_t CZelPellan::OnClose(uint32_t /*id*/)
{
    return 0;
}

uint32_t CZelPellan::OnAdoptSocket(uint32_t /*id*/, SOCKET /*socket*/)
{
    return 0;
}
