#include "media/CZelAudioManager.h"

#include "QzUtils/QzUtilsHelpers.h"

CZelAudioManager::CZelAudioManager(IZelAppModule& app) : m_app(app) {}

CZelAudioManager::~CZelAudioManager() = default;

int32_t CZelAudioManager::Init(uint32_t phase)
{
    return CQzLifeTime::Init(phase);
}

int32_t CZelAudioManager::Done(uint32_t phase)
{
    return CQzLifeTime::Done(phase);
}

int32_t CZelAudioManager::Start(uint32_t /*line*/)
{
    return 0;
}

int32_t CZelAudioManager::Stop(uint32_t /*line*/)
{
    return 0;
}

int32_t CZelAudioManager::Focus(uint32_t /*line*/)
{
    return 0;
}

int32_t CZelAudioManager::SetState(uint32_t /*line*/, uint32_t /*state*/)
{
    return 0;
}

int32_t CZelAudioManager::PlayTone(uint32_t /*line*/, uint32_t /*tone*/, uint8_t /*suppress*/)
{
    return 0;
}

int32_t CZelAudioManager::RecordTone(uint32_t /*line*/, uint32_t /*tone*/)
{
    return 0;
}

int32_t CZelAudioManager::Play(uint32_t /*line*/, int16_t* samples, uint32_t /*count*/)
{
    QzFree(samples);
    return 0;
}

int32_t CZelAudioManager::RequestMute(uint8_t /*on*/)
{
    return 0;
}

int32_t CZelAudioManager::RequestTalkPushed(uint8_t /*on*/)
{
    return 0;
}

int32_t CZelAudioManager::RequestSpeakerVolumeLevel(uint32_t /*percent*/)
{
    return 0;
}

int32_t CZelAudioManager::RequestMicrophoneVolumeLevel(uint32_t /*percent*/)
{
    return 0;
}

int32_t CZelAudioManager::RequestSilenceDetectionLevel(uint32_t /*level*/)
{
    return 0;
}

int32_t CZelAudioManager::RequestEnableConferencing(uint8_t /*on*/)
{
    return 0;
}

int32_t CZelAudioManager::RequestEnableConferencingForLine(uint32_t /*line*/, uint8_t /*on*/)
{
    return 0;
}

int32_t CZelAudioManager::RequestForceLastWasVoice(uint32_t /*line*/, uint8_t /*flag*/)
{
    return 0;
}

int32_t CZelAudioManager::NotifyReloadSettings()
{
    return 0;
}

int32_t CZelAudioManager::RequestAudioTest(uint32_t /*mode*/)
{
    return 0;
}

int32_t CZelAudioManager::NotifyVoxSettings(uint32_t /*beforeOneInN*/, uint32_t /*afterOneInN*/,
                                            uint32_t /*duringFirstAfterSeconds*/,
                                            uint32_t /*duringEverySeconds*/)
{
    return 0;
}

int32_t CZelAudioManager::NotifyAudioVoxAvailable(uint32_t /*fileId1*/, uint32_t /*fileId2*/,
                                                  uint32_t /*fileId3*/, uint32_t /*fileId4*/,
                                                  uint32_t /*type*/, uint32_t /*weight*/,
                                                  uint32_t /*playsBefore*/, uint32_t /*playsDuring*/,
                                                  uint32_t /*playsAfter*/, const char* /*path*/)
{
    return 0;
}

int32_t CZelAudioManager::NotifyOrskAudioMode(uint32_t /*line*/, uint32_t /*mode*/)
{
    return 0;
}

int32_t CZelAudioManager::NotifyTimeEvent(uint32_t /*timerId*/, uint32_t /*reason*/)
{
    return 0;
}
