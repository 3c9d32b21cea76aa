#include "media/CZelRTPManager.h"

#include "QzUtils/QzUtilsHelpers.h"

CZelRTPManager::CZelRTPManager(IZelAppModule& app) : m_app(app) {}

CZelRTPManager::~CZelRTPManager() = default;

int32_t CZelRTPManager::Init(uint32_t phase)
{
    return CQzLifeTime::Init(phase);
}

int32_t CZelRTPManager::Done(uint32_t phase)
{
    return CQzLifeTime::Done(phase);
}

int32_t CZelRTPManager::StartRTP(uint32_t /*line*/)
{
    return 0;
}

int32_t CZelRTPManager::StopRTP(uint32_t /*line*/)
{
    return 0;
}

int32_t CZelRTPManager::SetState(uint32_t /*line*/, uint32_t /*state*/)
{
    return 0;
}

int32_t CZelRTPManager::NotifyLineHungUp(uint32_t /*line*/)
{
    return 0;
}

int32_t CZelRTPManager::RequestDTMF(uint32_t /*line*/, uint32_t /*tone*/)
{
    return 0;
}

int32_t CZelRTPManager::NotifyEncoded(uint32_t /*line*/, uint32_t /*timestamp*/, uint32_t /*payload*/,
                                      uint8_t* data, uint32_t /*length*/, uint8_t /*marker*/)
{
    QzFree(data);
    return 0;
}

int32_t CZelRTPManager::NotifyPayloadNumber(uint32_t /*line*/, uint32_t /*sendNumber*/,
                                            uint32_t /*internalNumber*/, uint32_t /*receiveNumber*/)
{
    return 0;
}

int32_t CZelRTPManager::NotifyPreferredCodecMagicNumber(uint32_t /*line*/, uint32_t /*internalNumber*/)
{
    return 0;
}

int32_t CZelRTPManager::NotifyPeerRTPPort(uint32_t /*line*/, CQzIPAddress /*peer*/)
{
    return 0;
}

int32_t CZelRTPManager::SetSecurityKey(uint32_t /*line*/, const char* /*key*/)
{
    return 0;
}

int32_t CZelRTPManager::NotifyReloadSettings()
{
    return 0;
}

int32_t CZelRTPManager::NotifyNATMode(uint32_t /*firewallType*/)
{
    return 0;
}

int32_t CZelRTPManager::NotifyUseSorbNAT(uint8_t /*use*/)
{
    return 0;
}

int32_t CZelRTPManager::NotifyLanthorRTPPorts(uint32_t /*line*/, uint16_t /*portBase*/)
{
    return 0;
}

int32_t CZelRTPManager::NotifyPacketArrivedFromLanthor(uint16_t /*relayPort*/, uint32_t /*line*/,
                                                       uint32_t /*sourceAddress*/, uint16_t /*sourcePort*/,
                                                       uint8_t* data, uint32_t /*length*/)
{
    QzFree(data);
    return 0;
}

int32_t CZelRTPManager::NotifyKeepAliveDurationOkay(uint32_t /*milliseconds*/)
{
    return 0;
}

int32_t CZelRTPManager::NotifyTimeEvent(uint32_t /*timerId*/, uint32_t /*reason*/)
{
    return 0;
}

uint32_t CZelRTPManager::OnListening(uint32_t /*id*/)
{
    return 0;
}

uint32_t CZelRTPManager::OnConnection(uint32_t /*id*/)
{
    return 0;
}

uint32_t CZelRTPManager::OnAccept(uint32_t /*newId*/, uint32_t /*listenerId*/, CQzIPAddress /*remote*/,
                                  SOCKET /*socket*/)
{
    return 0;
}

uint32_t CZelRTPManager::OnDataArrived(uint32_t /*id*/, uint8_t* data, uint32_t /*length*/)
{
    QzFree(data);
    return 0;
}

uint32_t CZelRTPManager::OnPacketArrivedFrom(uint32_t /*id*/, CQzIPAddress /*sender*/, uint8_t* data,
                                             uint32_t /*length*/)
{
    QzFree(data);
    return 0;
}

uint32_t CZelRTPManager::OnDataSendReady(uint32_t /*id*/)
{
    return 0;
}

uint32_t CZelRTPManager::OnClose(uint32_t /*id*/)
{
    return 0;
}

uint32_t CZelRTPManager::OnAdoptSocket(uint32_t /*id*/, SOCKET /*socket*/)
{
    return 0;
}
