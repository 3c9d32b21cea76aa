/*
 * Forwards the codec manager's calls through the base proxy. Decode and Encode hand their buffers
 * over with PostHandOver, so both take ownership from the caller and return 0.
 */
#pragma once
// The proxy through which peers call the codec manager: each call is queued to its thread.
#include "app/interfaces/IZelCodecManager.h"
#include "app/interfaces/CZelProxy.h"

class CQzProxyIZelCodecManager : public CZelProxyT<IZelCodecManager>
{
  public:
    int32_t StartCodec(uint32_t line, uint32_t payload, uint32_t samplesPerFrame, uint32_t parameter) override
    {
        return Post<&IZelCodecManager::StartCodec>(line, payload, samplesPerFrame, parameter);
    }
    int32_t StopCodec(uint32_t line) override { return Post<&IZelCodecManager::StopCodec>(line); }
    int32_t Decode(uint32_t line, uint32_t payload, uint32_t timestamp, uint8_t* data,
                   uint32_t length) override
    {
        // data is index 3, after line, payload and timestamp. length travels beside it as a plain
        // value.
        return PostHandOver<&IZelCodecManager::Decode, 3>(line, payload, timestamp, data, length);
    }
    int32_t Encode(uint32_t line, int16_t* samples, uint32_t count, uint32_t skippedSamples) override
    {
        // samples is index 1. skippedSamples is a plain count, not a buffer.
        return PostHandOver<&IZelCodecManager::Encode, 1>(line, samples, count, skippedSamples);
    }
    int32_t SilenceStarted(uint32_t line) override { return Post<&IZelCodecManager::SilenceStarted>(line); }
};
