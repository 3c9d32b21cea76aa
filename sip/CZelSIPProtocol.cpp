#include "sip/CZelSIPProtocol.h"

#include "QzUtils/QzUtilsHelpers.h"

CZelSIPProtocol::CZelSIPProtocol(IZelAppModule& app) : m_app(app) {}

CZelSIPProtocol::~CZelSIPProtocol() = default;

int32_t CZelSIPProtocol::Init(uint32_t phase)
{
    return CQzLifeTime::Init(phase);
}

int32_t CZelSIPProtocol::Done(uint32_t phase)
{
    return CQzLifeTime::Done(phase);
}

int32_t CZelSIPProtocol::RequestCall(uint32_t /*line*/, const char* /*target*/, uint32_t /*account*/,
                                     const char* /*replaces*/)
{
    return 0;
}

int32_t CZelSIPProtocol::RequestLineSelect(uint32_t /*line*/)
{
    return 0;
}

int32_t CZelSIPProtocol::RequestLineHangup(uint32_t /*line*/)
{
    return 0;
}

int32_t CZelSIPProtocol::RequestTransfer(uint32_t /*line*/, const char* /*target*/)
{
    return 0;
}

int32_t CZelSIPProtocol::RequestMonitoredTransfer(uint32_t /*lineA*/, uint32_t /*lineB*/)
{
    return 0;
}

int32_t CZelSIPProtocol::RequestMute(uint8_t /*on*/)
{
    return 0;
}

int32_t CZelSIPProtocol::RequestTalkPushed(uint8_t /*on*/)
{
    return 0;
}

int32_t CZelSIPProtocol::RequestDigitDialed(uint32_t /*line*/, uint8_t /*digitsPresent*/)
{
    return 0;
}

int32_t CZelSIPProtocol::RequestDTMF(uint32_t /*line*/, uint32_t /*tone*/, uint8_t /*playLocally*/,
                                     uint8_t /*doNotSend*/)
{
    return 0;
}

int32_t CZelSIPProtocol::RequestSpeakerVolumeLevel(uint32_t /*level*/)
{
    return 0;
}

int32_t CZelSIPProtocol::RequestMicrophoneVolumeLevel(uint32_t /*level*/)
{
    return 0;
}

int32_t CZelSIPProtocol::RequestSilenceDetectionLevel(uint32_t /*level*/)
{
    return 0;
}

int32_t CZelSIPProtocol::NotifyAudioState(uint32_t /*state*/)
{
    return 0;
}

int32_t CZelSIPProtocol::NotifyApplicationClose()
{
    return 0;
}

int32_t CZelSIPProtocol::NotifySettingsChanged()
{
    return 0;
}

int32_t CZelSIPProtocol::RequestAllowSIPRegistration()
{
    return 0;
}

int32_t CZelSIPProtocol::RequestAllowCodec(uint32_t /*magicNumber*/, uint8_t /*allow*/)
{
    return 0;
}

int32_t CZelSIPProtocol::NotifyNATMode(uint32_t /*firewallType*/)
{
    return 0;
}

int32_t CZelSIPProtocol::RequestEnableConferencing(uint8_t /*on*/)
{
    return 0;
}

int32_t CZelSIPProtocol::RequestDurationUntilForwardToVoiceMail(uint32_t /*milliseconds*/)
{
    return 0;
}

int32_t CZelSIPProtocol::RequestDND(uint8_t /*on*/)
{
    return 0;
}

int32_t CZelSIPProtocol::RequestAutoAnswer(uint8_t /*on*/)
{
    return 0;
}

int32_t CZelSIPProtocol::RequestAutoConference(uint8_t /*on*/)
{
    return 0;
}

int32_t CZelSIPProtocol::RequestIgnore(uint32_t /*line*/)
{
    return 0;
}

int32_t CZelSIPProtocol::RequestSendToVoiceMail(uint32_t /*line*/)
{
    return 0;
}

int32_t CZelSIPProtocol::RequestSecureLine(uint32_t /*line*/, uint8_t /*mode*/)
{
    return 0;
}

int32_t CZelSIPProtocol::NotifyRTPReady(uint32_t /*line*/, uint16_t /*rtpPort*/, uint16_t /*rtcpPort*/)
{
    return 0;
}

int32_t CZelSIPProtocol::NotifyDoneAudioTuningWizard()
{
    return 0;
}

int32_t CZelSIPProtocol::NotifyDoneCustomLoginDialog()
{
    return 0;
}

int32_t CZelSIPProtocol::NotifyReloadSettings()
{
    return 0;
}

int32_t CZelSIPProtocol::NotifyLanthor(uint32_t /*value*/)
{
    return 0;
}

int32_t CZelSIPProtocol::NotifyLanthorReady(uint32_t /*relayAddress*/, uint8_t /*force*/)
{
    return 0;
}

int32_t CZelSIPProtocol::NotifyLanthorSIPPort(uint16_t /*port*/)
{
    return 0;
}

int32_t CZelSIPProtocol::NotifyPacketArrivedFromLanthor(uint32_t /*sourceAddress*/, uint16_t /*sourcePort*/,
                                                        uint8_t* data, uint32_t /*length*/)
{
    QzFree(data);
    return 0;
}

int32_t CZelSIPProtocol::NotifyKeepAliveDurationOkay(uint32_t /*milliseconds*/)
{
    return 0;
}

int32_t CZelSIPProtocol::NotifyOrskInfo(const char* /*info*/)
{
    return 0;
}

int32_t CZelSIPProtocol::NotifyEngagedOrsk(const char* /*remoteUserAtHost*/, uint32_t /*conversation1*/,
                                           uint32_t /*conversation2*/, uint32_t /*conversation3*/,
                                           uint32_t /*conversation4*/, uint32_t /*errorCode*/,
                                           const char* /*errorReason*/, const char* /*key*/)
{
    return 0;
}

int32_t CZelSIPProtocol::NotifyAudioAdBeginPlayed(uint32_t /*line*/)
{
    return 0;
}

int32_t CZelSIPProtocol::NotifyTimeEvent(uint32_t /*timerId*/, uint32_t /*reason*/)
{
    return 0;
}

uint32_t CZelSIPProtocol::OnListening(uint32_t /*id*/)
{
    return 0;
}

uint32_t CZelSIPProtocol::OnConnection(uint32_t /*id*/)
{
    return 0;
}

uint32_t CZelSIPProtocol::OnAccept(uint32_t /*newId*/, uint32_t /*listenerId*/, CQzIPAddress /*remote*/,
                                   SOCKET /*socket*/)
{
    return 0;
}

uint32_t CZelSIPProtocol::OnDataArrived(uint32_t /*id*/, uint8_t* data, uint32_t /*length*/)
{
    QzFree(data);
    return 0;
}

uint32_t CZelSIPProtocol::OnPacketArrivedFrom(uint32_t /*id*/, CQzIPAddress /*sender*/, uint8_t* data,
                                              uint32_t /*length*/)
{
    QzFree(data);
    return 0;
}

uint32_t CZelSIPProtocol::OnDataSendReady(uint32_t /*id*/)
{
    return 0;
}

uint32_t CZelSIPProtocol::OnClose(uint32_t /*id*/)
{
    return 0;
}

uint32_t CZelSIPProtocol::OnAdoptSocket(uint32_t /*id*/, SOCKET /*socket*/)
{
    return 0;
}
