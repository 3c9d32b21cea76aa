#pragma once
// Speex narrow band (RTP payload type 97) through libspeex: one frame per packet.
#include <speex/speex.h>
#include <speex/speex_bits.h>

#include <cstdint>

#include "media/CZelCodecWrapper.h"

inline constexpr uint32_t kZelSpeexPayloadBytes = 160;
inline constexpr uint32_t kZelSpeexInputSamples = 512;
inline constexpr uint32_t kZelSpeexMaxFrame = 320;

class CZelCodecSpeexEncode final : public CZelEncodeWrapper
{
  public:
    ~CZelCodecSpeexEncode() override;

    // Quality and complexity come from the settings at every start.
    int32_t Start() override;
    int32_t Stop() override;
    int32_t Encode(const int16_t* samples, uint32_t count, uint32_t skippedSamples) override;

  private:
    void* m_state = nullptr;
    SpeexBits m_bits{};
    uint32_t m_frame = 0;
    float m_input[kZelSpeexInputSamples] = {};
    uint32_t m_fill = 0;
};

class CZelCodecSpeexDecode final : public CZelDecodeWrapper
{
  public:
    ~CZelCodecSpeexDecode() override;

    int32_t Start() override;
    int32_t Stop() override;
    int32_t Decode(uint32_t timestamp, const uint8_t* data, uint32_t length) override;

  private:
    // Decodes one frame (bits null: a lost one) and hands it on.
    void DecodeFrame(SpeexBits* bits);

    void* m_state = nullptr;
    SpeexBits m_bits{};
    uint32_t m_frame = 0;
};
