#include "services/CZelLanthor.h"

#include "QzUtils/QzUtilsHelpers.h"

CZelLanthor::CZelLanthor(IZelAppModule& app) : m_app(app) {}

CZelLanthor::~CZelLanthor() = default;

int32_t CZelLanthor::Init(uint32_t phase)
{
    return CQzLifeTime::Init(phase);
}

int32_t CZelLanthor::Done(uint32_t phase)
{
    return CQzLifeTime::Done(phase);
}

int32_t CZelLanthor::NotifyDiscoverNAT()
{
    return 0;
}

int32_t CZelLanthor::NotifyReloadSettings()
{
    return 0;
}

int32_t CZelLanthor::NotifyNATMode(uint32_t /*firewallType*/)
{
    return 0;
}

int32_t CZelLanthor::NotifyRequestSIPPort()
{
    return 0;
}

int32_t CZelLanthor::NotifyRequestRTPPorts(uint32_t /*line*/)
{
    return 0;
}

int32_t CZelLanthor::NotifyRequestClosePort(uint16_t /*port*/)
{
    return 0;
}

int32_t CZelLanthor::NotifySendPacket(uint16_t /*fromPort*/, uint32_t /*toAddress*/, uint16_t /*toPort*/,
                                      uint8_t* data, uint32_t /*length*/)
{
    QzFree(data);
    return 0;
}

int32_t CZelLanthor::RequestEngageOrsk(const char* /*remoteUserAtHost*/, uint32_t /*conversation1*/,
                                       uint32_t /*conversation2*/, uint32_t /*conversation3*/,
                                       uint32_t /*conversation4*/)
{
    return 0;
}

int32_t CZelLanthor::NotifyTimeEvent(uint32_t /*timerId*/, uint32_t /*reason*/)
{
    return 0;
}

uint32_t CZelLanthor::OnListening(uint32_t /*id*/)
{
    return 0;
}

uint32_t CZelLanthor::OnConnection(uint32_t /*id*/)
{
    return 0;
}

uint32_t CZelLanthor::OnAccept(uint32_t /*newId*/, uint32_t /*listenerId*/, CQzIPAddress /*remote*/,
                               SOCKET /*socket*/)
{
    return 0;
}

uint32_t CZelLanthor::OnDataArrived(uint32_t /*id*/, uint8_t* data, uint32_t /*length*/)
{
    QzFree(data);
    return 0;
}

uint32_t CZelLanthor::OnPacketArrivedFrom(uint32_t /*id*/, CQzIPAddress /*sender*/, uint8_t* data,
                                          uint32_t /*length*/)
{
    QzFree(data);
    return 0;
}

uint32_t CZelLanthor::OnDataSendReady(uint32_t /*id*/)
{
    return 0;
}

uint32_t CZelLanthor::OnClose(uint32_t /*id*/)
{
    return 0;
}

uint32_t CZelLanthor::OnAdoptSocket(uint32_t /*id*/, SOCKET /*socket*/)
{
    return 0;
}
