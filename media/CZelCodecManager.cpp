#include "media/CZelCodecManager.h"

#include "QzUtils/QzUtilsHelpers.h"

CZelCodecManager::CZelCodecManager(IZelAppModule& app) : m_app(app) {}

CZelCodecManager::~CZelCodecManager() = default;

int32_t CZelCodecManager::Init(uint32_t phase)
{
    return CQzLifeTime::Init(phase);
}

int32_t CZelCodecManager::Done(uint32_t phase)
{
    return CQzLifeTime::Done(phase);
}

int32_t CZelCodecManager::StartCodec(uint32_t /*line*/, uint32_t /*payload*/, uint32_t /*samplesPerFrame*/,
                                     uint32_t /*parameter*/)
{
    return 0;
}

int32_t CZelCodecManager::StopCodec(uint32_t /*line*/)
{
    return 0;
}

int32_t CZelCodecManager::Decode(uint32_t /*line*/, uint32_t /*payload*/, uint32_t /*timestamp*/,
                                 uint8_t* data, uint32_t /*length*/)
{
    QzFree(data);
    return 0;
}

int32_t CZelCodecManager::Encode(uint32_t /*line*/, int16_t* samples, uint32_t /*count*/,
                                 uint32_t /*skippedSamples*/)
{
    QzFree(samples);
    return 0;
}

int32_t CZelCodecManager::SilenceStarted(uint32_t /*line*/)
{
    return 0;
}

int32_t CZelCodecManager::NotifyTimeEvent(uint32_t /*timerId*/, uint32_t /*reason*/)
{
    return 0;
}
