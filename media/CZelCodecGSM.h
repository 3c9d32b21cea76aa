#pragma once
// GSM 06.10 full rate (RTP payload type 3): 160 samples to 33 bytes, through the voice
// library's single-packet coder objects.
#include <cstdint>

#include "QzCodec/IQzCodecObjects.h"
#include "media/CZelCodecWrapper.h"

inline constexpr uint32_t kZelGSMFrameSamples = 160;
inline constexpr uint32_t kZelGSMFrameBytes = 33;

class CZelCodecGSMEncode final : public CZelEncodeWrapper
{
  public:
    ~CZelCodecGSMEncode() override;

    int32_t Start() override;
    int32_t Stop() override;
    int32_t Encode(const int16_t* samples, uint32_t count, uint32_t skippedSamples) override;

  private:
    IQzAudioCodec* m_codec = nullptr;
    int16_t m_samples[kZelGSMFrameSamples] = {};
    uint32_t m_fill = 0;
};

class CZelCodecGSMDecode final : public CZelDecodeWrapper
{
  public:
    ~CZelCodecGSMDecode() override;

    int32_t Start() override;
    int32_t Stop() override;
    int32_t Decode(uint32_t timestamp, const uint8_t* data, uint32_t length) override;

  private:
    IQzAudioCodec* m_codec = nullptr;
};
