/*
 * Forwards each IZelSIPProtocol method to the SIP component through the base proxy. All but
 * NotifyPacketArrivedFromLanthor use Post, which queues numbers, flags and string pointers as
 * given. That one call carries a relayed packet and uses PostHandOver, so the packet changes owner
 * and the call returns 0. Many methods take several arguments of one type, so the compiler cannot
 * catch a swapped pair; each line mirrors the interface's order.
 */
#pragma once
// The proxy through which peers call the SIP component: each call is queued to its thread.
#include "app/interfaces/IZelSIPProtocol.h"
#include "app/interfaces/CZelProxy.h"

class CQzProxyIZelSIPProtocol : public CZelProxyT<IZelSIPProtocol>
{
  public:
    int32_t RequestCall(uint32_t line, const char* target, uint32_t account, const char* replaces) override
    {
        // target and replaces are both string pointers with account between them, so swapping the
        // two strings would still compile.
        return Post<&IZelSIPProtocol::RequestCall>(line, target, account, replaces);
    }
    int32_t RequestLineSelect(uint32_t line) override
    {
        return Post<&IZelSIPProtocol::RequestLineSelect>(line);
    }
    int32_t RequestLineHangup(uint32_t line) override
    {
        return Post<&IZelSIPProtocol::RequestLineHangup>(line);
    }
    int32_t RequestTransfer(uint32_t line, const char* target) override
    {
        return Post<&IZelSIPProtocol::RequestTransfer>(line, target);
    }
    int32_t RequestMonitoredTransfer(uint32_t lineA, uint32_t lineB) override
    {
        // lineA and lineB share one type. Swapping them would compile, and the component would
        // receive the lines exchanged.
        return Post<&IZelSIPProtocol::RequestMonitoredTransfer>(lineA, lineB);
    }
    int32_t RequestMute(uint8_t on) override { return Post<&IZelSIPProtocol::RequestMute>(on); }
    int32_t RequestTalkPushed(uint8_t on) override { return Post<&IZelSIPProtocol::RequestTalkPushed>(on); }
    int32_t RequestDigitDialed(uint32_t line, uint8_t digitsPresent) override
    {
        return Post<&IZelSIPProtocol::RequestDigitDialed>(line, digitsPresent);
    }
    int32_t RequestDTMF(uint32_t line, uint32_t tone, uint8_t playLocally, uint8_t doNotSend) override
    {
        // tone is followed by two uint8_t flags, playLocally then doNotSend, whose order the
        // compiler cannot check.
        return Post<&IZelSIPProtocol::RequestDTMF>(line, tone, playLocally, doNotSend);
    }
    int32_t RequestSpeakerVolumeLevel(uint32_t level) override
    {
        return Post<&IZelSIPProtocol::RequestSpeakerVolumeLevel>(level);
    }
    int32_t RequestMicrophoneVolumeLevel(uint32_t level) override
    {
        return Post<&IZelSIPProtocol::RequestMicrophoneVolumeLevel>(level);
    }
    int32_t RequestSilenceDetectionLevel(uint32_t level) override
    {
        return Post<&IZelSIPProtocol::RequestSilenceDetectionLevel>(level);
    }
    int32_t NotifyAudioState(uint32_t state) override
    {
        return Post<&IZelSIPProtocol::NotifyAudioState>(state);
    }
    int32_t NotifyApplicationClose() override { return Post<&IZelSIPProtocol::NotifyApplicationClose>(); }
    int32_t NotifySettingsChanged() override { return Post<&IZelSIPProtocol::NotifySettingsChanged>(); }
    int32_t RequestAllowSIPRegistration() override
    {
        return Post<&IZelSIPProtocol::RequestAllowSIPRegistration>();
    }
    int32_t RequestAllowCodec(uint32_t magicNumber, uint8_t allow) override
    {
        return Post<&IZelSIPProtocol::RequestAllowCodec>(magicNumber, allow);
    }
    int32_t NotifyNATMode(uint32_t firewallType) override
    {
        return Post<&IZelSIPProtocol::NotifyNATMode>(firewallType);
    }
    int32_t RequestEnableConferencing(uint8_t on) override
    {
        return Post<&IZelSIPProtocol::RequestEnableConferencing>(on);
    }
    int32_t RequestDurationUntilForwardToVoiceMail(uint32_t milliseconds) override
    {
        return Post<&IZelSIPProtocol::RequestDurationUntilForwardToVoiceMail>(milliseconds);
    }
    int32_t RequestDND(uint8_t on) override { return Post<&IZelSIPProtocol::RequestDND>(on); }
    int32_t RequestAutoAnswer(uint8_t on) override { return Post<&IZelSIPProtocol::RequestAutoAnswer>(on); }
    int32_t RequestAutoConference(uint8_t on) override
    {
        return Post<&IZelSIPProtocol::RequestAutoConference>(on);
    }
    int32_t RequestIgnore(uint32_t line) override { return Post<&IZelSIPProtocol::RequestIgnore>(line); }
    int32_t RequestSendToVoiceMail(uint32_t line) override
    {
        return Post<&IZelSIPProtocol::RequestSendToVoiceMail>(line);
    }
    int32_t RequestSecureLine(uint32_t line, uint8_t mode) override
    {
        return Post<&IZelSIPProtocol::RequestSecureLine>(line, mode);
    }
    int32_t NotifyRTPReady(uint32_t line, uint16_t rtpPort, uint16_t publicPort) override
    {
        // rtpPort and publicPort are both uint16_t and keep the interface's order.
        return Post<&IZelSIPProtocol::NotifyRTPReady>(line, rtpPort, publicPort);
    }
    int32_t NotifyDoneAudioTuningWizard() override
    {
        return Post<&IZelSIPProtocol::NotifyDoneAudioTuningWizard>();
    }
    int32_t NotifyDoneCustomLoginDialog() override
    {
        return Post<&IZelSIPProtocol::NotifyDoneCustomLoginDialog>();
    }
    int32_t NotifyReloadSettings() override { return Post<&IZelSIPProtocol::NotifyReloadSettings>(); }
    int32_t NotifyLanthor(uint32_t value) override { return Post<&IZelSIPProtocol::NotifyLanthor>(value); }
    int32_t NotifyLanthorReady(uint32_t relayAddress, uint8_t force) override
    {
        // relayAddress is a plain 32-bit number here, not a CQzIPAddress, so no address copy is
        // made.
        return Post<&IZelSIPProtocol::NotifyLanthorReady>(relayAddress, force);
    }
    int32_t NotifyLanthorSIPPort(uint16_t port) override
    {
        return Post<&IZelSIPProtocol::NotifyLanthorSIPPort>(port);
    }
    int32_t NotifyPacketArrivedFromLanthor(uint32_t sourceAddress, uint16_t sourcePort, uint8_t* data,
                                           uint32_t length) override
    {
        // data is index 2, after sourceAddress and sourcePort. Once queued, the SIP component owns
        // the packet. If the stub cannot be made, the packet is freed here; if the component is
        // gone before it runs, it is freed with the stub. The caller must not use data after this
        // call in either case, and the result is 0 rather than the component's.
        return PostHandOver<&IZelSIPProtocol::NotifyPacketArrivedFromLanthor, 2>(sourceAddress, sourcePort,
                                                                                 data, length);
    }
    int32_t NotifyKeepAliveDurationOkay(uint32_t milliseconds) override
    {
        return Post<&IZelSIPProtocol::NotifyKeepAliveDurationOkay>(milliseconds);
    }
    int32_t NotifyOrskInfo(const char* info) override { return Post<&IZelSIPProtocol::NotifyOrskInfo>(info); }
    int32_t NotifyEngagedOrsk(const char* remoteUserAtHost, uint32_t conversation1, uint32_t conversation2,
                              uint32_t conversation3, uint32_t conversation4, uint32_t errorCode,
                              const char* errorReason, const char* key) override
    {
        // Three strings and five uint32_t values go through Post, none handed over. errorCode sits
        // between the conversation values and errorReason, so a misplaced argument of the same
        // type compiles unnoticed.
        return Post<&IZelSIPProtocol::NotifyEngagedOrsk>(remoteUserAtHost, conversation1, conversation2,
                                                         conversation3, conversation4, errorCode, errorReason,
                                                         key);
    }
    int32_t NotifyAudioAdBeginPlayed(uint32_t line) override
    {
        return Post<&IZelSIPProtocol::NotifyAudioAdBeginPlayed>(line);
    }
    int32_t RequestLineForDialing(uint32_t line) override
    {
        return Post<&IZelSIPProtocol::RequestLineForDialing>(line);
    }
};
