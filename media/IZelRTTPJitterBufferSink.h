#pragma once
// The RTP manager's face for its per-line stream objects: the stream never touches a
// socket; what it sends and what it delivers leaves through here, synchronously on the
// manager's thread. Every block handed over is a framework-heap block that passes to the
// sink, which frees it.
#include <cstdint>

struct IZelRTTPJitterBufferSink {
    virtual uint32_t SendRTP(uint32_t line, uint8_t* data, uint32_t length) = 0;
    virtual uint32_t SendRTCP(uint32_t line, uint8_t* data, uint32_t length) = 0;
    // A payload in order, by its internal payload number, with its RTP timestamp.
    virtual uint32_t OnPayloadReceived(uint32_t line, uint32_t internalNumber, uint32_t timestamp,
                                       uint8_t* data, uint32_t length) = 0;

  protected:
    ~IZelRTTPJitterBufferSink() = default;
};
