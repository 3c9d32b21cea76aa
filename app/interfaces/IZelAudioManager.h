#pragma once
// Requests to the audio manager: line audio, tones, decoded frames, levels, conference,
// announcement clips. Every call arrives through the component's proxy, runs on the
// audio manager's thread and returns 0.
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

    virtual int32_t Start(uint32_t line) = 0;
    virtual int32_t Stop(uint32_t line) = 0;
    virtual int32_t Focus(uint32_t line) = 0; // -1: none
    virtual int32_t SetState(uint32_t line, uint32_t state) = 0;
    virtual int32_t PlayTone(uint32_t line, uint32_t tone, uint8_t suppress) = 0;
    virtual int32_t RecordTone(uint32_t line, uint32_t tone) = 0;
    // Decoded samples (framework heap, or null): the audio manager frees them.
    virtual int32_t Play(uint32_t line, int16_t* samples, uint32_t count) = 0;
    virtual int32_t RequestMute(uint8_t on) = 0;
    virtual int32_t RequestTalkPushed(uint8_t on) = 0;
    virtual int32_t RequestSpeakerVolumeLevel(uint32_t percent) = 0;
    virtual int32_t RequestMicrophoneVolumeLevel(uint32_t percent) = 0;
    virtual int32_t RequestSilenceDetectionLevel(uint32_t level) = 0;
    virtual int32_t RequestEnableConferencing(uint8_t on) = 0;
    virtual int32_t RequestEnableConferencingForLine(uint32_t line, uint8_t on) = 0;
    virtual int32_t RequestForceLastWasVoice(uint32_t line, uint8_t flag) = 0;
    virtual int32_t NotifyReloadSettings() = 0;
    virtual int32_t RequestAudioTest(uint32_t mode) = 0;
    virtual int32_t NotifyVoxSettings(uint32_t beforeOneInN, uint32_t afterOneInN,
                                      uint32_t duringFirstAfterSeconds, uint32_t duringEverySeconds) = 0;
    // fileId: a GUID as four 32-bit words.
    virtual int32_t NotifyAudioVoxAvailable(uint32_t fileId1, uint32_t fileId2, uint32_t fileId3,
                                            uint32_t fileId4, uint32_t type, uint32_t weight,
                                            uint32_t playsBefore, uint32_t playsDuring, uint32_t playsAfter,
                                            const char* path) = 0;
    virtual int32_t NotifyOrskAudioMode(uint32_t line, uint32_t mode) = 0;

  protected:
    ~IZelAudioManager() = default;
};
