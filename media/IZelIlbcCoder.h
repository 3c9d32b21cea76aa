#pragma once
// An iLBC coder in the 30 ms mode as the iLBC wrappers use it: 240 samples to a 50-byte
// frame and back. Samples are floats on the 16-bit scale.
#include <cstdint>
#include <memory>

inline constexpr uint32_t kZelIlbcFrameSamples = 240;
inline constexpr uint32_t kZelIlbcFrameBytes = 50;

class IZelIlbcEncoder
{
  public:
    virtual ~IZelIlbcEncoder() = default;
    virtual void Encode(const float* samples, uint8_t* frame) = 0;
};

class IZelIlbcDecoder
{
  public:
    virtual ~IZelIlbcDecoder() = default;
    // One frame in normal mode, the enhancer on.
    virtual void Decode(const uint8_t* frame, float* samples) = 0;
};

// The makers of fresh coder states.
struct ZelIlbcCoders {
    std::unique_ptr<IZelIlbcEncoder> (*newEncoder)();
    std::unique_ptr<IZelIlbcDecoder> (*newDecoder)();
};

// The coder linked into the program, or null while there is none (iLBC is then not
// offered by the codec manager).
const ZelIlbcCoders* ZelBuiltInIlbcCoders();
