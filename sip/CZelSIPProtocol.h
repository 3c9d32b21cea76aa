#pragma once
// The SIP protocol component: lines, dialogs, transactions and registration, on a thread
// of its own.
//
// Today an empty shell: its faces, proxies, registration and life-time phases are in
// place; its methods do nothing yet but free the blocks handed to them.
#include "QzUtils/CQzLifeTime.h"
#include "QzUtils/CQzTimer.h"
#include "app/IZelAppModule.h"
#include "app/interfaces/CQzProxyIQzConnectionSink.h"
#include "app/interfaces/CQzProxyIZelSIPProtocol.h"

class CZelSIPProtocol : public CQzLifeTime,
                        public IZelSIPProtocol,
                        public IQzTimerSink,
                        public IQzConnectionSink
{
  public:
    // app: the module's face, for settings, accounts and addresses.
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
    QZ_SERVE_INTERFACE(CZelSIPProtocol, IZelSIPProtocol, CQzProxyIZelSIPProtocol,
                       ZEL_REGISTRATION_SIP_PROTOCOL);
    QZ_SERVE_INTERFACE(CZelSIPProtocol, IQzTimerSink, CQzProxyIQzTimerSink, nullptr);
    QZ_SERVE_INTERFACE(CZelSIPProtocol, IQzConnectionSink, CQzProxyIQzConnectionSink, nullptr);

    IZelAppModule& m_app;
};
