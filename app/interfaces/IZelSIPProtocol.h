#pragma once
// Requests to the SIP component (calls, lines, digits, levels, modes) and its
// notifications from the media, relay and phone-face components. Every call arrives
// through the component's proxy, runs on the SIP thread and returns 0; each comment
// below names the caller, on whose thread the call is made (the face: the GUI thread).
// Line numbers count from 1.
#include <cstdint>

#include "QzUtils/IQzReference.h"

// The name under which the SIP component registers (look it up with FindObject).
inline constexpr const char* ZEL_REGISTRATION_SIP_PROTOCOL = "{9254D33B-D979-435f-A58E-9B3844E3B146}";

struct IZelSIPProtocol : IQzReference {
    QZ_DECLARE_IID("{B13475BA-CE77-4779-AFF3-A0712161EE83}");

    // Place a call to target (a SIP address, "sip:" implied) from the account on the line;
    // replaces: a Replaces value or null. From the face's dial key and lists, and the SIP
    // component itself (a redirect). Answered by IZelSIPUI::NotifyCallRequested or a refusal.
    virtual int32_t RequestCall(uint32_t line, const char* target, uint32_t account,
                                const char* replaces) = 0;
    // Make the line the current one (-1: none); the line timers then answer or resume it and
    // hold the other calls. From the face (line keys) and the SIP component itself.
    virtual int32_t RequestLineSelect(uint32_t line) = 0;
    // End the line: BYE, CANCEL or a refusal as its state asks; an unknown line is reported
    // hung up at once. From the face (hang-up key, exit, refused calls) and the SIP component.
    virtual int32_t RequestLineHangup(uint32_t line) = 0;
    // Blind transfer of the line's call to target (REFER). From the face's transfer key.
    virtual int32_t RequestTransfer(uint32_t line, const char* target) = 0;
    // Join two calls: lineB's peer is asked (REFER with Replaces) to take over lineA's call.
    // From the face's transfer key with a second call up.
    virtual int32_t RequestMonitoredTransfer(uint32_t lineA, uint32_t lineB) = 0;
    // Mute or unmute the microphone; passed on to the audio manager. From the face's mute key.
    virtual int32_t RequestMute(uint8_t on) = 0;
    // Push-to-talk pressed or released; passed on to the audio manager. From the face.
    virtual int32_t RequestTalkPushed(uint8_t on) = 0;
    // The typed text of an idle line became empty or not (dial tone or digits). From the face
    // as keys are typed and cleared.
    virtual int32_t RequestDigitDialed(uint32_t line, uint8_t digitsPresent) = 0;
    // A keypad tone on the line: played here when playLocally, and sent to the peer of a
    // connected call unless doNotSend. From the face's keypad.
    virtual int32_t RequestDTMF(uint32_t line, uint32_t tone, uint8_t playLocally, uint8_t doNotSend) = 0;
    // Speaker level in percent, passed on to the audio manager. From the face's slider.
    virtual int32_t RequestSpeakerVolumeLevel(uint32_t level) = 0;
    // Microphone level in percent, passed on to the audio manager. From the face's slider.
    virtual int32_t RequestMicrophoneVolumeLevel(uint32_t level) = 0;
    // Silence-detection level, passed on to the audio manager. From the face's meter.
    virtual int32_t RequestSilenceDetectionLevel(uint32_t level) = 0;
    // The sound devices' state (app/ZelAudioStatus.h), passed on to the face. From the audio
    // manager.
    virtual int32_t NotifyAudioState(uint32_t state) = 0;
    // The phone exits: every line ends, then the accounts un-register; the face is told with
    // NotifyProtocolShutdownOk. From the face's exit.
    virtual int32_t NotifyApplicationClose() = 0;
    // Accounts or the network settings changed: the listen address and accounts are read
    // again. From the face (reload by type, account menu, login and provisioning dialogs).
    virtual int32_t NotifySettingsChanged() = 0;
    // Let registration start without waiting further. No component calls it now.
    virtual int32_t RequestAllowSIPRegistration() = 0;
    // Offer the codec (its internal number) or not. From the face's codec keys.
    virtual int32_t RequestAllowCodec(uint32_t magicNumber, uint8_t allow) = 0;
    // What NAT discovery found, or a relay mode (app/ZelFirewallType.h); passed on to the
    // face and the RTP manager. From the relay client, which runs the discovery.
    virtual int32_t NotifyNATMode(uint32_t firewallType) = 0;
    // Join the lines in a local conference, or end it; the face is told which lines are in.
    // From the face's conference key.
    virtual int32_t RequestEnableConferencing(uint8_t on) = 0;
    // How long a call rings before it goes to voice mail. No component calls it now.
    virtual int32_t RequestDurationUntilForwardToVoiceMail(uint32_t milliseconds) = 0;
    // Do not disturb on or off: new calls are refused or sent on. From the face (settings).
    virtual int32_t RequestDND(uint8_t on) = 0;
    // Answer ringing calls by themselves, or not. From the face (settings).
    virtual int32_t RequestAutoAnswer(uint8_t on) = 0;
    // Join each answered call to the conference, or not. From the face's key.
    virtual int32_t RequestAutoConference(uint8_t on) = 0;
    // Refuse the line's ringing call. From the face's ignore key.
    virtual int32_t RequestIgnore(uint32_t line) = 0;
    // Send the line's ringing call on to voice mail (302). From the face's voice-mail key.
    virtual int32_t RequestSendToVoiceMail(uint32_t line) = 0;
    // Ask for an encrypted call on the line; answered with NotifySecureMode (none). No
    // component calls it now.
    virtual int32_t RequestSecureLine(uint32_t line, uint8_t mode) = 0;
    // The line's RTP ports listen (publicPort: the one the peer sees, as STUN found it, else
    // rtpPort): a line starting a call moves on. From the RTP manager, after StartRTP.
    virtual int32_t NotifyRTPReady(uint32_t line, uint16_t rtpPort, uint16_t publicPort) = 0;
    // The tuning wizard closed: registration may go on. From the face.
    virtual int32_t NotifyDoneAudioTuningWizard() = 0;
    // The custom login dialog closed or cannot show: registration goes on. From the face.
    virtual int32_t NotifyDoneCustomLoginDialog() = 0;
    // Read every setting again and discover the NAT anew. From the face (reload by type).
    virtual int32_t NotifyReloadSettings() = 0;
    // The relay link's state (0 down, 1 connecting, 2 connected), passed on to the face.
    // From the relay client.
    virtual int32_t NotifyLanthor(uint32_t value) = 0;
    // The relay is logged in at relayAddress: in a relay mode the SIP port is asked for
    // (again when force). From the relay client.
    virtual int32_t NotifyLanthorReady(uint32_t relayAddress, uint8_t force) = 0;
    // The SIP port the relay lent us (0: none, asked again). From the relay client.
    virtual int32_t NotifyLanthorSIPPort(uint16_t port) = 0;
    // A SIP datagram that came through the relay; the block (framework heap) passes to the
    // SIP component, which frees it. From the relay client.
    virtual int32_t NotifyPacketArrivedFromLanthor(uint32_t sourceAddress, uint16_t sourcePort, uint8_t* data,
                                                   uint32_t length) = 0;
    // How long the NAT keeps a quiet port open: keep-alives to the proxy go within it. From
    // the relay client's NAT discovery.
    virtual int32_t NotifyKeepAliveDurationOkay(uint32_t milliseconds) = 0;
    // News of the key service; nothing is done with it. From the relay client.
    virtual int32_t NotifyOrskInfo(const char* info) = 0;
    // The key service's answer to RequestEngageOrsk (conversation: a GUID as four 32-bit
    // words); nothing is done with it. From the relay client.
    virtual int32_t NotifyEngagedOrsk(const char* remoteUserAtHost, uint32_t conversation1,
                                      uint32_t conversation2, uint32_t conversation3, uint32_t conversation4,
                                      uint32_t errorCode, const char* errorReason, const char* key) = 0;
    // The pre-call announcement of a line in outgoing-ready has played (or there is none, or
    // it stuck): the INVITE may go. From the audio manager (docs/dial-path.md).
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
