#pragma once
// Notifications to the USB handset host: ring, mute, settings. Every call arrives
// through the component's proxy, runs on the USB host's thread and returns 0; each
// comment below names the caller, on whose thread the call is made.
#include <cstdint>

#include "QzUtils/IQzReference.h"

inline constexpr const char* ZEL_REGISTRATION_USB = "{96247F61-AE2D-459d-B936-B8313F5FEDDF}";

struct IZelUSB : IQzReference {
    QZ_DECLARE_IID("{0D285B7D-3DA9-463e-ADB9-3BF182743A62}");

    // Unload the handset plug-in and load the one the settings name. No component calls it
    // now.
    virtual int32_t NotifyReloadSettings() = 0;
    // Ring the handset, or stop (it rings only while on hook). From the face, as lines ring
    // and stop, and when the handset goes off or on hook.
    virtual int32_t NotifyRing(uint8_t ring) = 0;
    // Bring the handset's ringing in line with the last NotifyRing and its hook. The USB
    // host's own poll does this; no component calls it now.
    virtual int32_t NotifyUpdateRinging() = 0;
    // Show the phone's mute on the handset. From the face's mute key.
    virtual int32_t NotifyUpdateMute(uint8_t mute) = 0;

  protected:
    ~IZelUSB() = default;
};
