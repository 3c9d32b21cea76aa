#pragma once
// The encoder of a line whose codec has none: it takes every call and sends nothing.
#include "media/CZelCodecWrapper.h"

class CZelEncodeCodecBogus final : public CZelCodecWrapper<IZelEncodeCodec, IZelEncodeCodecSink>
{
  public:
    int32_t SetSink(uint32_t, uint32_t, IZelEncodeCodecSink*) override { return 0; }
    int32_t Start() override { return 0; }
    int32_t Stop() override { return 0; }
    int32_t Encode(const int16_t*, uint32_t, uint32_t) override { return 0; }
    int32_t SilenceStarted() override { return 0; }
};
