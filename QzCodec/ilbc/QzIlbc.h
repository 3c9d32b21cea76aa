// Our iLBC speech coder (RFC 3951), 30 ms mode: 240 samples of 8 kHz audio to a
// 50-byte frame (13.33 kbit/s) and back. The 20 ms mode is not built.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace QzIlbc
{

constexpr int kIlbcFrameSamples = 240;
constexpr int kIlbcFrameBytes = 50;

class CQzIlbcEncoder
{
  public:
    CQzIlbcEncoder();
    ~CQzIlbcEncoder();
    CQzIlbcEncoder(const CQzIlbcEncoder&) = delete;
    CQzIlbcEncoder& operator=(const CQzIlbcEncoder&) = delete;

    // Back to the state of a new encoder.
    void Reset();
    // One frame: kIlbcFrameSamples samples in, kIlbcFrameBytes bytes out.
    void Encode(const int16_t* pcm, uint8_t* frame);

  private:
    struct State;
    std::unique_ptr<State> m_state;
};

class CQzIlbcDecoder
{
  public:
    // The enhancer (on by default) delays the output by 80 samples (10 ms).
    explicit CQzIlbcDecoder(bool enhancer = true);
    ~CQzIlbcDecoder();
    CQzIlbcDecoder(const CQzIlbcDecoder&) = delete;
    CQzIlbcDecoder& operator=(const CQzIlbcDecoder&) = delete;

    void Reset();
    // One frame of kIlbcFrameBytes bytes to kIlbcFrameSamples samples. A frame of
    // another length, one marked empty or one with an impossible start position is
    // concealed as lost: the samples are still written, and false is returned.
    bool Decode(const uint8_t* frame, size_t length, int16_t* pcm);
    // kIlbcFrameSamples samples in place of a lost frame.
    void DecodeLost(int16_t* pcm);

  private:
    struct State;
    std::unique_ptr<State> m_state;
};

} // namespace QzIlbc
