#pragma once
// Notifications to the USB handset host: ring, mute, settings. Every call arrives
// through the component's proxy, runs on its thread and returns 0.
#include <cstdint>

#include "QzUtils/IQzReference.h"

inline constexpr const char* ZEL_REGISTRATION_USB = "{96247F61-AE2D-459d-B936-B8313F5FEDDF}";

struct IZelUSB : IQzReference {
    QZ_DECLARE_IID("{0D285B7D-3DA9-463e-ADB9-3BF182743A62}");

    virtual int32_t NotifyReloadSettings() = 0;
    virtual int32_t NotifyRing(uint8_t ring) = 0;
    virtual int32_t NotifyUpdateRinging() = 0;
    virtual int32_t NotifyUpdateMute(uint8_t mute) = 0;

  protected:
    ~IZelUSB() = default;
};
