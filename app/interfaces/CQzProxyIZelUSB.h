#pragma once
// The proxy through which peers call the USB handset host: each call is queued to its thread.
#include "app/interfaces/IZelUSB.h"
#include "app/interfaces/CZelProxy.h"

class CQzProxyIZelUSB : public CZelProxyT<IZelUSB>
{
  public:
    int32_t NotifyReloadSettings() override { return Post<&IZelUSB::NotifyReloadSettings>(); }
    int32_t NotifyRing(uint8_t ring) override { return Post<&IZelUSB::NotifyRing>(ring); }
    int32_t NotifyUpdateRinging() override { return Post<&IZelUSB::NotifyUpdateRinging>(); }
    int32_t NotifyUpdateMute(uint8_t mute) override { return Post<&IZelUSB::NotifyUpdateMute>(mute); }
};
