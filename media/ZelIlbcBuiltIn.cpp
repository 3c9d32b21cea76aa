#include "QzCodec/ilbc/QzIlbc.h"
#include "media/IZelIlbcCoder.h"

namespace
{

static_assert(QzIlbc::kIlbcFrameSamples == kZelIlbcFrameSamples &&
              QzIlbc::kIlbcFrameBytes == kZelIlbcFrameBytes);

// Our iLBC coder works on 16-bit samples; the wrappers hand it whole numbers in range.
class CQzIlbcEncoderAdapter final : public IZelIlbcEncoder
{
  public:
    void Encode(const float* samples, uint8_t* frame) override
    {
        int16_t pcm[kZelIlbcFrameSamples];
        for (uint32_t i = 0; i < kZelIlbcFrameSamples; ++i)
            pcm[i] = static_cast<int16_t>(samples[i]);
        m_coder.Encode(pcm, frame);
    }

  private:
    QzIlbc::CQzIlbcEncoder m_coder;
};

class CQzIlbcDecoderAdapter final : public IZelIlbcDecoder
{
  public:
    void Decode(const uint8_t* frame, float* samples) override
    {
        int16_t pcm[kZelIlbcFrameSamples];
        m_coder.Decode(frame, kZelIlbcFrameBytes, pcm);
        for (uint32_t i = 0; i < kZelIlbcFrameSamples; ++i)
            samples[i] = pcm[i];
    }

  private:
    QzIlbc::CQzIlbcDecoder m_coder{true};
};

const ZelIlbcCoders kCoders{
    [] { return std::unique_ptr<IZelIlbcEncoder>(new CQzIlbcEncoderAdapter()); },
    [] { return std::unique_ptr<IZelIlbcDecoder>(new CQzIlbcDecoderAdapter()); },
};

} // namespace

const ZelIlbcCoders* ZelBuiltInIlbcCoders()
{
    return &kCoders;
}
