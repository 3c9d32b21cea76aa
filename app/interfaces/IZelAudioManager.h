#pragma once
// Requests to the audio manager: line audio, tones, decoded frames, levels, conference,
// announcement clips. Every call arrives through the component's proxy, runs on the
// audio manager's thread and returns 0; each comment below names the caller, on whose
// thread the call is made.
#include <cstdint>

#include "QzUtils/IQzReference.h"

// RequestAudioTest: the sound tests the audio manager runs without a line.
enum ZelAudioTestMode : uint32_t {
    ZEL_AUDIO_TEST_STOP = 0,
    ZEL_AUDIO_TEST_CHECK_DEVICES = 1,    // comfort noise out while the capture and meters run
    ZEL_AUDIO_TEST_SPEAKER = 2,          // the speaker test sound over and over
    ZEL_AUDIO_TEST_MICROPHONE = 3,       // five seconds recorded, five played back, in turn
    ZEL_AUDIO_TEST_LEAVE_MICROPHONE = 4, // comfort noise (where a calibration ends)
    ZEL_AUDIO_TEST_CALIBRATE = 5,
    ZEL_AUDIO_TEST_RING_CLIP = 6, // the announcement ring clip once, when no other test runs
};

inline constexpr const char* ZEL_REGISTRATION_AUDIO_MANAGER = "{7725F693-2DD6-4eb5-8F08-58411AAE7435}";

struct IZelAudioManager : IQzReference {
    QZ_DECLARE_IID("{234CE479-E520-45fd-9A5A-911AF12D2C7D}");

    // Give the line its audio (the devices open with the first line); a line that has it
    // already is left as it is. From the SIP component, at every change of a line's state.
    virtual int32_t Start(uint32_t line) = 0;
    // The line's audio ends (the devices close after the last). From the SIP component, when
    // a line is released.
    virtual int32_t Stop(uint32_t line) = 0;
    // The line the microphone and speaker serve (-1: none). From the SIP component, when a
    // line is selected or released.
    virtual int32_t Focus(uint32_t line) = 0;
    // The line's new state: outgoing-ready plays the pre-call announcement and answers
    // IZelSIPProtocol::NotifyAudioAdBeginPlayed; ringing chooses the ring clip. From the SIP
    // component, at every change of a line's state.
    virtual int32_t SetState(uint32_t line, uint32_t state) = 0;
    // A key's tone to the speaker of the current line; suppress: the microphone is held off
    // while it plays (the tone goes as an RTP event). From the SIP component (RequestDTMF).
    virtual int32_t PlayTone(uint32_t line, uint32_t tone, uint8_t suppress) = 0;
    // A key's tone into the current line's sent voice (in-band DTMF). From the SIP component.
    virtual int32_t RecordTone(uint32_t line, uint32_t tone) = 0;
    // A decoded frame for the line's speaker queue (samples in the framework heap, or null
    // for a lost frame to conceal): the audio manager frees them. From the codec manager.
    virtual int32_t Play(uint32_t line, int16_t* samples, uint32_t count) = 0;
    // Mute or unmute the microphone. From the SIP component (the face's mute key).
    virtual int32_t RequestMute(uint8_t on) = 0;
    // Push-to-talk pressed or released. From the SIP component.
    virtual int32_t RequestTalkPushed(uint8_t on) = 0;
    // Speaker level in percent. From the SIP component (the face's slider).
    virtual int32_t RequestSpeakerVolumeLevel(uint32_t percent) = 0;
    // Microphone level in percent. From the SIP component (the face's slider).
    virtual int32_t RequestMicrophoneVolumeLevel(uint32_t percent) = 0;
    // Silence-detection level for the voice detectors. From the SIP component.
    virtual int32_t RequestSilenceDetectionLevel(uint32_t level) = 0;
    // The conference begins or ends: no line is current while it runs. From the SIP component.
    virtual int32_t RequestEnableConferencing(uint8_t on) = 0;
    // The line joins or leaves the conference's mix. From the SIP component.
    virtual int32_t RequestEnableConferencingForLine(uint32_t line, uint8_t on) = 0;
    // The line's voice detection takes what follows as voice (flag 1), so the first words of
    // a call or a key change go out. From the SIP component and the RTP manager.
    virtual int32_t RequestForceLastWasVoice(uint32_t line, uint8_t flag) = 0;
    // Read the audio settings again (devices, levels, buffers). From the face (general
    // reload) and its tuning wizard.
    virtual int32_t NotifyReloadSettings() = 0;
    // Run a sound test without a line (ZelAudioTestMode). From the face's menu and tuning
    // wizard.
    virtual int32_t RequestAudioTest(uint32_t mode) = 0;
    // How often announcements play: one call in N before and after, and during calls first
    // after and then every so many seconds. From the announcement client.
    virtual int32_t NotifyVoxSettings(uint32_t beforeOneInN, uint32_t afterOneInN,
                                      uint32_t duringFirstAfterSeconds, uint32_t duringEverySeconds) = 0;
    // An announcement clip is in the cache at path (fileId: a GUID as four 32-bit words),
    // with its type, weight and plays left before, during and after calls. From the
    // announcement client.
    virtual int32_t NotifyAudioVoxAvailable(uint32_t fileId1, uint32_t fileId2, uint32_t fileId3,
                                            uint32_t fileId4, uint32_t type, uint32_t weight,
                                            uint32_t playsBefore, uint32_t playsDuring, uint32_t playsAfter,
                                            const char* path) = 0;
    // The line's media-key state (app/ZelMediaKeyState.h): the key sound changes with it.
    // From the RTP manager.
    virtual int32_t NotifyOrskAudioMode(uint32_t line, uint32_t mode) = 0;
    // The line's call rings no more here, though it still rings at the caller's (the
    // person silenced it); its next state ends that. From the phone face.
    virtual int32_t RequestSilenceRing(uint32_t line) = 0;

  protected:
    ~IZelAudioManager() = default;
};
