#include "QzCodec/IQzCodecObjects.h"
#include "QzUtils/CQzReference.h"

namespace
{

class CVoxImpl : public CQzReference, public IQzVox, public IObjectControl
{
  public:
    CVoxImpl(int32_t hangover, int32_t threshold) : m_hangover(hangover), m_threshold(threshold) {}
    ~CVoxImpl() override { Deactivate(); }

    QZ_FORWARD_REFERENCE()

    uint32_t Activate() override
    {
        if (m_state == nullptr)
            m_state = pvcNewVOX(m_hangover, m_threshold);
        if (m_state == nullptr)
            return 255;
        m_inactive = false;
        return 0;
    }
    void Deactivate() override
    {
        pvcDeleteVOX(m_state);
        m_state = nullptr;
        m_inactive = true;
    }

    bool Detect(const int16_t* samples, int32_t count, int32_t* level) override
    {
        return m_inactive || pvcVOX(m_state, samples, count, level) != 0;
    }
    bool Silence(int32_t count) override { return m_inactive || pvcVOXSilence(m_state, count) != 0; }
    void ForceLastWasVoice(int32_t flag, int32_t value) override
    {
        QzpvcVOX_ForceLastWasVoice(m_state, flag, value);
    }

  private:
    PvcVoxState* m_state = nullptr;
    int32_t m_hangover;
    int32_t m_threshold;
    bool m_inactive = true;

    QZ_REFERENCE_HELPER(CVoxImpl, IQzVox);
};

} // namespace

IQzVox* QzCreateVox(int32_t hangoverSamples, int32_t threshold)
{
    auto* vox = new CVoxImpl(hangoverSamples, threshold);
    if (vox == nullptr)
        return nullptr;
    if (vox->Activate() != 0) {
        vox->Deactivate();
        vox->Release();
        return nullptr;
    }
    return vox;
}
