#include "ui/CZelUSB.h"

#include "QzUtils/QzUtilsHelpers.h"

CZelUSB::CZelUSB(IZelAppModule& app) : m_app(app) {}

CZelUSB::~CZelUSB() = default;

int32_t CZelUSB::Init(uint32_t phase)
{
    return CQzLifeTime::Init(phase);
}

int32_t CZelUSB::Done(uint32_t phase)
{
    return CQzLifeTime::Done(phase);
}

int32_t CZelUSB::NotifyReloadSettings()
{
    return 0;
}

int32_t CZelUSB::NotifyRing(uint8_t /*ring*/)
{
    return 0;
}

int32_t CZelUSB::NotifyUpdateRinging()
{
    return 0;
}

int32_t CZelUSB::NotifyUpdateMute(uint8_t /*mute*/)
{
    return 0;
}
