#pragma once
// The USB handset host: loads the handset plug-ins, on a thread of its own.
//
// Today an empty shell: its faces, proxies, registration and life-time phases are in
// place; its methods do nothing yet but free the blocks handed to them.
#include "QzUtils/CQzLifeTime.h"
#include "app/IZelAppModule.h"
#include "app/interfaces/CQzProxyIZelUSB.h"

class CZelUSB : public CQzLifeTime, public IZelUSB
{
  public:
    // app: the module's face, for settings, accounts and addresses.
    explicit CZelUSB(IZelAppModule& app);
    ~CZelUSB() override;

    QZ_FORWARD_REFERENCE();

    int32_t Init(uint32_t phase) override;
    int32_t Done(uint32_t phase) override;

    // IZelUSB
    int32_t NotifyReloadSettings() override;
    int32_t NotifyRing(uint8_t ring) override;
    int32_t NotifyUpdateRinging() override;
    int32_t NotifyUpdateMute(uint8_t mute) override;

  private:
    QZ_SERVE_INTERFACE(CZelUSB, IZelUSB, CQzProxyIZelUSB, ZEL_REGISTRATION_USB);

    IZelAppModule& m_app;
};
