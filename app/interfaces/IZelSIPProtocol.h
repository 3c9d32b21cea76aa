#pragma once
// Requests to the SIP component (calls, lines, digits, levels, modes) and its
// notifications from the media, relay and phone-face components. Every call arrives
// through the component's proxy, runs on the SIP thread and returns 0.
#include <cstdint>

#include "QzUtils/IQzReference.h"

// The name under which the SIP component registers (look it up with FindObject).
inline constexpr const char* ZEL_REGISTRATION_SIP_PROTOCOL = "{9254D33B-D979-435f-A58E-9B3844E3B146}";

struct IZelSIPProtocol : IQzReference {
    QZ_DECLARE_IID("{B13475BA-CE77-4779-AFF3-A0712161EE83}");

    virtual int32_t RequestCall(uint32_t line, const char* target, uint32_t account,
                                const char* replaces) = 0;
    virtual int32_t RequestLineSelect(uint32_t line) = 0; // -1: none
    virtual int32_t RequestLineHangup(uint32_t line) = 0;
    virtual int32_t RequestTransfer(uint32_t line, const char* target) = 0;
    virtual int32_t RequestMonitoredTransfer(uint32_t lineA, uint32_t lineB) = 0;
    virtual int32_t RequestMute(uint8_t on) = 0;
    virtual int32_t RequestTalkPushed(uint8_t on) = 0;
    virtual int32_t RequestDigitDialed(uint32_t line, uint8_t digitsPresent) = 0;
    virtual int32_t RequestDTMF(uint32_t line, uint32_t tone, uint8_t playLocally, uint8_t doNotSend) = 0;
    virtual int32_t RequestSpeakerVolumeLevel(uint32_t level) = 0;
    virtual int32_t RequestMicrophoneVolumeLevel(uint32_t level) = 0;
    virtual int32_t RequestSilenceDetectionLevel(uint32_t level) = 0;
    virtual int32_t NotifyAudioState(uint32_t state) = 0;
    virtual int32_t NotifyApplicationClose() = 0;
    virtual int32_t NotifySettingsChanged() = 0;
    virtual int32_t RequestAllowSIPRegistration() = 0;
    virtual int32_t RequestAllowCodec(uint32_t magicNumber, uint8_t allow) = 0;
    virtual int32_t NotifyNATMode(uint32_t firewallType) = 0;
    virtual int32_t RequestEnableConferencing(uint8_t on) = 0;
    virtual int32_t RequestDurationUntilForwardToVoiceMail(uint32_t milliseconds) = 0;
    virtual int32_t RequestDND(uint8_t on) = 0;
    virtual int32_t RequestAutoAnswer(uint8_t on) = 0;
    virtual int32_t RequestAutoConference(uint8_t on) = 0;
    virtual int32_t RequestIgnore(uint32_t line) = 0;
    virtual int32_t RequestSendToVoiceMail(uint32_t line) = 0;
    virtual int32_t RequestSecureLine(uint32_t line, uint8_t mode) = 0;
    virtual int32_t NotifyRTPReady(uint32_t line, uint16_t rtpPort, uint16_t rtcpPort) = 0;
    virtual int32_t NotifyDoneAudioTuningWizard() = 0;
    virtual int32_t NotifyDoneCustomLoginDialog() = 0;
    virtual int32_t NotifyReloadSettings() = 0;
    virtual int32_t NotifyLanthor(uint32_t value) = 0;
    virtual int32_t NotifyLanthorReady(uint32_t relayAddress, uint8_t force) = 0;
    virtual int32_t NotifyLanthorSIPPort(uint16_t port) = 0;
    // The block (framework heap) passes to the SIP component, which frees it.
    virtual int32_t NotifyPacketArrivedFromLanthor(uint32_t sourceAddress, uint16_t sourcePort, uint8_t* data,
                                                   uint32_t length) = 0;
    virtual int32_t NotifyKeepAliveDurationOkay(uint32_t milliseconds) = 0;
    virtual int32_t NotifyOrskInfo(const char* info) = 0;
    // conversation: a GUID as four 32-bit words.
    virtual int32_t NotifyEngagedOrsk(const char* remoteUserAtHost, uint32_t conversation1,
                                      uint32_t conversation2, uint32_t conversation3, uint32_t conversation4,
                                      uint32_t errorCode, const char* errorReason, const char* key) = 0;
    virtual int32_t NotifyAudioAdBeginPlayed(uint32_t line) = 0;
    // A person starts dialing on a line that is not yet theirs: the SIP component takes
    // that line when it is idle, else the first free one, selects it without answering
    // any call, and tells the phone face which with NotifyRequestLineSelect (taken line or
    // -1 when none is free, ZEL_SELECT_TAKEN_FOR_DIALING). Behind every other operation,
    // so that none of them moves.
    virtual int32_t RequestLineForDialing(uint32_t line) = 0;

  protected:
    ~IZelSIPProtocol() = default;
};
