#pragma once
// The audio manager: sound devices, tones, per-line playback and conference mixing, on a
// thread of its own.
//
// Today an empty shell: its faces, proxies, registration and life-time phases are in
// place; its methods do nothing yet but free the blocks handed to them.
#include "QzUtils/CQzLifeTime.h"
#include "QzUtils/CQzTimer.h"
#include "app/IZelAppModule.h"
#include "app/interfaces/CQzProxyIZelAudioManager.h"

class CZelAudioManager : public CQzLifeTime, public IZelAudioManager, public IQzTimerSink
{
  public:
    // app: the module's face, for settings, accounts and addresses.
    explicit CZelAudioManager(IZelAppModule& app);
    ~CZelAudioManager() override;

    QZ_FORWARD_REFERENCE();

    int32_t Init(uint32_t phase) override;
    int32_t Done(uint32_t phase) override;

    // IZelAudioManager
    int32_t Start(uint32_t line) override;
    int32_t Stop(uint32_t line) override;
    int32_t Focus(uint32_t line) override;
    int32_t SetState(uint32_t line, uint32_t state) override;
    int32_t PlayTone(uint32_t line, uint32_t tone, uint8_t suppress) override;
    int32_t RecordTone(uint32_t line, uint32_t tone) override;
    int32_t Play(uint32_t line, int16_t* samples, uint32_t count) override;
    int32_t RequestMute(uint8_t on) override;
    int32_t RequestTalkPushed(uint8_t on) override;
    int32_t RequestSpeakerVolumeLevel(uint32_t percent) override;
    int32_t RequestMicrophoneVolumeLevel(uint32_t percent) override;
    int32_t RequestSilenceDetectionLevel(uint32_t level) override;
    int32_t RequestEnableConferencing(uint8_t on) override;
    int32_t RequestEnableConferencingForLine(uint32_t line, uint8_t on) override;
    int32_t RequestForceLastWasVoice(uint32_t line, uint8_t flag) override;
    int32_t NotifyReloadSettings() override;
    int32_t RequestAudioTest(uint32_t mode) override;
    int32_t NotifyVoxSettings(uint32_t beforeOneInN, uint32_t afterOneInN, uint32_t duringFirstAfterSeconds,
                              uint32_t duringEverySeconds) override;
    int32_t NotifyAudioVoxAvailable(uint32_t fileId1, uint32_t fileId2, uint32_t fileId3, uint32_t fileId4,
                                    uint32_t type, uint32_t weight, uint32_t playsBefore,
                                    uint32_t playsDuring, uint32_t playsAfter, const char* path) override;
    int32_t NotifyOrskAudioMode(uint32_t line, uint32_t mode) override;

    // IQzTimerSink
    int32_t NotifyTimeEvent(uint32_t timerId, uint32_t reason) override;

  private:
    QZ_SERVE_INTERFACE(CZelAudioManager, IZelAudioManager, CQzProxyIZelAudioManager,
                       ZEL_REGISTRATION_AUDIO_MANAGER);
    QZ_SERVE_INTERFACE(CZelAudioManager, IQzTimerSink, CQzProxyIQzTimerSink, nullptr);

    IZelAppModule& m_app;
};
