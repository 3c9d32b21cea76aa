#pragma once
// iLBC (RTP payload type 98), 30 ms mode: 240 samples to one 50-byte frame per packet.
#include <cstdint>
#include <memory>

#include "media/CZelCodecWrapper.h"
#include "media/IZelIlbcCoder.h"

class CZelCodeciLBCEncode final : public CZelEncodeWrapper
{
  public:
    // coders: where a fresh coder comes from at every start; null leaves it stopped.
    explicit CZelCodeciLBCEncode(const ZelIlbcCoders* coders) : m_coders(coders) {}

    int32_t Start() override;
    int32_t Stop() override;
    int32_t Encode(const int16_t* samples, uint32_t count, uint32_t skippedSamples) override;

  private:
    const ZelIlbcCoders* m_coders;
    std::unique_ptr<IZelIlbcEncoder> m_coder;
    float m_samples[kZelIlbcFrameSamples] = {};
    uint32_t m_fill = 0;
};

class CZelCodeciLBCDecode final : public CZelDecodeWrapper
{
  public:
    explicit CZelCodeciLBCDecode(const ZelIlbcCoders* coders) : m_coders(coders) {}

    int32_t Start() override;
    int32_t Stop() override;
    int32_t Decode(uint32_t timestamp, const uint8_t* data, uint32_t length) override;

  private:
    void DecodeFrame(const uint8_t* frame);

    const ZelIlbcCoders* m_coders;
    std::unique_ptr<IZelIlbcDecoder> m_coder;
};
