#pragma once
// G.711 mu-law (RTP payload type 0) and A-law (8): one byte per sample, one frame per
// packet.
#include <cstdint>

#include "media/CZelCodecWrapper.h"

// The frame size of a line: the value agreed for it when it is one a peer may ask for
// (80 to 480 samples, a multiple of 8), else the setting "g711u:SamplesPerFrame" or
// "g711a:SamplesPerFrame" under the same rule, else 160.
uint32_t ZelG711FrameSize(bool uLaw, uint32_t samplesPerFrame);

class CZelCodecG711Encode final : public CZelEncodeWrapper
{
  public:
    CZelCodecG711Encode(bool uLaw, uint32_t samplesPerFrame);
    ~CZelCodecG711Encode() override;

    int32_t Start() override;
    int32_t Stop() override;
    int32_t Encode(const int16_t* samples, uint32_t count, uint32_t skippedSamples) override;
    int32_t SilenceStarted() override;

    uint32_t GetFrameSize() const { return m_frame; }

  private:
    void EmitFrame(const int16_t* samples);

    bool m_uLaw;
    uint32_t m_frame;
    TQzOwnedBlock<int16_t> m_samples; // one frame
    uint32_t m_fill = 0;
};

class CZelCodecG711Decode final : public CZelDecodeWrapper
{
  public:
    CZelCodecG711Decode(bool uLaw, uint32_t samplesPerFrame);

    int32_t Start() override;
    int32_t Stop() override;
    int32_t Decode(uint32_t timestamp, const uint8_t* data, uint32_t length) override;

  private:
    bool m_uLaw;
    uint32_t m_frame;
};
