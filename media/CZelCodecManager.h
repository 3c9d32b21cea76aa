#pragma once
// The codec manager: one encoder and a set of decoders per line, on a thread of its own.
//
// Today an empty shell: its faces, proxies, registration and life-time phases are in
// place; its methods do nothing yet but free the blocks handed to them.
#include "QzUtils/CQzLifeTime.h"
#include "QzUtils/CQzTimer.h"
#include "app/IZelAppModule.h"
#include "app/interfaces/CQzProxyIZelCodecManager.h"

class CZelCodecManager : public CQzLifeTime, public IZelCodecManager, public IQzTimerSink
{
  public:
    // app: the module's face, for settings, accounts and addresses.
    explicit CZelCodecManager(IZelAppModule& app);
    ~CZelCodecManager() override;

    QZ_FORWARD_REFERENCE();

    int32_t Init(uint32_t phase) override;
    int32_t Done(uint32_t phase) override;

    // IZelCodecManager
    int32_t StartCodec(uint32_t line, uint32_t payload, uint32_t samplesPerFrame,
                       uint32_t parameter) override;
    int32_t StopCodec(uint32_t line) override;
    int32_t Decode(uint32_t line, uint32_t payload, uint32_t timestamp, uint8_t* data,
                   uint32_t length) override;
    int32_t Encode(uint32_t line, int16_t* samples, uint32_t count, uint32_t skippedSamples) override;
    int32_t SilenceStarted(uint32_t line) override;

    // IQzTimerSink
    int32_t NotifyTimeEvent(uint32_t timerId, uint32_t reason) override;

  private:
    QZ_SERVE_INTERFACE(CZelCodecManager, IZelCodecManager, CQzProxyIZelCodecManager,
                       ZEL_REGISTRATION_CODEC_MANAGER);
    QZ_SERVE_INTERFACE(CZelCodecManager, IQzTimerSink, CQzProxyIQzTimerSink, nullptr);

    IZelAppModule& m_app;
};
