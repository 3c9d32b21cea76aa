/*
 * Forwards each IZelAudioManager method through the base proxy. Every method but Play uses Post,
 * so numbers, flags and the vox path pointer are queued as the caller passes them. Play uses
 * PostHandOver, so the sample buffer changes owner with the call, and Play returns 0 instead of
 * the manager's own result. Adding a method means one matching line here, and override makes the
 * compiler reject a signature that no longer matches the interface.
 */
#pragma once
// The proxy through which peers call the audio manager: each call is queued to its thread.
#include "app/interfaces/IZelAudioManager.h"
#include "app/interfaces/CZelProxy.h"

class CQzProxyIZelAudioManager : public CZelProxyT<IZelAudioManager>
{
  public:
    int32_t Start(uint32_t line) override { return Post<&IZelAudioManager::Start>(line); }
    int32_t Stop(uint32_t line) override { return Post<&IZelAudioManager::Stop>(line); }
    int32_t Focus(uint32_t line) override { return Post<&IZelAudioManager::Focus>(line); }
    int32_t SetState(uint32_t line, uint32_t state) override
    {
        return Post<&IZelAudioManager::SetState>(line, state);
    }
    int32_t PlayTone(uint32_t line, uint32_t tone, uint8_t suppress) override
    {
        return Post<&IZelAudioManager::PlayTone>(line, tone, suppress);
    }
    int32_t RecordTone(uint32_t line, uint32_t tone) override
    {
        return Post<&IZelAudioManager::RecordTone>(line, tone);
    }
    int32_t Play(uint32_t line, int16_t* samples, uint32_t count) override
    {
        // samples is index 1. From this call on, the buffer belongs to the audio manager. It is
        // freed here instead if the stub cannot be made, or freed with the stub if the manager is
        // gone before the item runs. Either way the caller must not touch it again.
        return PostHandOver<&IZelAudioManager::Play, 1>(line, samples, count);
    }
    int32_t RequestMute(uint8_t on) override { return Post<&IZelAudioManager::RequestMute>(on); }
    int32_t RequestTalkPushed(uint8_t on) override { return Post<&IZelAudioManager::RequestTalkPushed>(on); }
    int32_t RequestSpeakerVolumeLevel(uint32_t percent) override
    {
        return Post<&IZelAudioManager::RequestSpeakerVolumeLevel>(percent);
    }
    int32_t RequestMicrophoneVolumeLevel(uint32_t percent) override
    {
        return Post<&IZelAudioManager::RequestMicrophoneVolumeLevel>(percent);
    }
    int32_t RequestSilenceDetectionLevel(uint32_t level) override
    {
        return Post<&IZelAudioManager::RequestSilenceDetectionLevel>(level);
    }
    int32_t RequestEnableConferencing(uint8_t on) override
    {
        return Post<&IZelAudioManager::RequestEnableConferencing>(on);
    }
    int32_t RequestEnableConferencingForLine(uint32_t line, uint8_t on) override
    {
        return Post<&IZelAudioManager::RequestEnableConferencingForLine>(line, on);
    }
    int32_t RequestForceLastWasVoice(uint32_t line, uint8_t flag) override
    {
        return Post<&IZelAudioManager::RequestForceLastWasVoice>(line, flag);
    }
    int32_t NotifyReloadSettings() override { return Post<&IZelAudioManager::NotifyReloadSettings>(); }
    int32_t RequestAudioTest(uint32_t mode) override
    {
        return Post<&IZelAudioManager::RequestAudioTest>(mode);
    }
    int32_t NotifyVoxSettings(uint32_t beforeOneInN, uint32_t afterOneInN, uint32_t duringFirstAfterSeconds,
                              uint32_t duringEverySeconds) override
    {
        // The four vox values are all uint32_t, so a swapped pair would still compile. Keep the
        // interface's order.
        return Post<&IZelAudioManager::NotifyVoxSettings>(beforeOneInN, afterOneInN, duringFirstAfterSeconds,
                                                          duringEverySeconds);
    }
    int32_t NotifyAudioVoxAvailable(uint32_t fileId1, uint32_t fileId2, uint32_t fileId3, uint32_t fileId4,
                                    uint32_t type, uint32_t weight, uint32_t playsBefore,
                                    uint32_t playsDuring, uint32_t playsAfter, const char* path) override
    {
        // Nine uint32_t values come before path, so a mistaken order among them compiles silently.
        // path is a plain pointer given to Post, not a handed-over block.
        return Post<&IZelAudioManager::NotifyAudioVoxAvailable>(
            fileId1, fileId2, fileId3, fileId4, type, weight, playsBefore, playsDuring, playsAfter, path);
    }
    int32_t NotifyOrskAudioMode(uint32_t line, uint32_t mode) override
    {
        return Post<&IZelAudioManager::NotifyOrskAudioMode>(line, mode);
    }
    int32_t RequestSilenceRing(uint32_t line) override
    {
        return Post<&IZelAudioManager::RequestSilenceRing>(line);
    }
};
