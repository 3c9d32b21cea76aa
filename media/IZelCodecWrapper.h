#pragma once
// The faces between the codec manager and its codec wrappers: an encoder per line turns
// samples into RTP payloads, a decoder per codec and line turns payloads into samples.
// The wrappers run on the codec manager's thread; the sinks are the manager itself.
#include <cstdint>

#include "QzUtils/IQzReference.h"

struct IZelEncodeCodecSink {
    // data: a framework-heap block; it passes to the sink.
    virtual int32_t OnEncoded(uint32_t line, uint32_t timestamp, uint32_t payloadType, uint8_t* data,
                              uint32_t length, uint8_t marker) = 0;

  protected:
    ~IZelEncodeCodecSink() = default;
};

struct IZelDecodeCodecSink {
    // samples: a framework-heap block that passes to the sink; null announces count
    // missing samples (a gap the player conceals).
    virtual int32_t OnDecoded(uint32_t line, int16_t* samples, uint32_t count) = 0;

  protected:
    ~IZelDecodeCodecSink() = default;
};

struct IZelEncodeCodec : IQzReference {
    QZ_DECLARE_IID("{5E0C1A52-7B3D-4c1e-9F21-0A6D8B4E3C71}");

    // The sink is not referenced: it outlives the wrapper.
    virtual int32_t SetSink(uint32_t line, uint32_t parameter, IZelEncodeCodecSink* sink) = 0;
    virtual int32_t Start() = 0;
    virtual int32_t Stop() = 0;
    // skippedSamples: samples not sent since the last call (silence), so that the RTP
    // timestamps run on over them.
    virtual int32_t Encode(const int16_t* samples, uint32_t count, uint32_t skippedSamples) = 0;
    // The next packet carries the marker bit.
    virtual int32_t SilenceStarted() = 0;

  protected:
    ~IZelEncodeCodec() = default;
};

struct IZelDecodeCodec : IQzReference {
    QZ_DECLARE_IID("{A3F47D10-2C88-4b5a-8E6F-91D2C05B7E34}");

    virtual int32_t SetSink(uint32_t line, uint32_t parameter, IZelDecodeCodecSink* sink) = 0;
    virtual int32_t Start() = 0;
    virtual int32_t Stop() = 0;
    // One RTP payload with its timestamp; the data stays the caller's.
    virtual int32_t Decode(uint32_t timestamp, const uint8_t* data, uint32_t length) = 0;

  protected:
    ~IZelDecodeCodec() = default;
};
