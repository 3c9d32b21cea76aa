#include "QzCodec/IQzCodecObjects.h"
#include "QzUtils/CQzReference.h"

namespace
{

class CAgcImpl : public CQzReference, public IQzAgc, public IObjectControl
{
  public:
    explicit CAgcImpl(float level) : m_level(level) {}
    ~CAgcImpl() override { Deactivate(); }

    QZ_FORWARD_REFERENCE()

    uint32_t Activate() override
    {
        if (m_state == nullptr)
            m_state = pvcNewAGC(m_level);
        if (m_state == nullptr)
            return 255;
        m_inactive = false;
        return 0;
    }
    void Deactivate() override
    {
        pvcDeleteAGC(m_state);
        m_state = nullptr;
        m_inactive = true;
    }

    bool Process(int16_t* samples, int32_t count) override
    {
        if (!m_inactive)
            pvcAGC(m_state, samples, count);
        return true;
    }

  private:
    float m_level;
    PvcAgcState* m_state = nullptr;
    bool m_inactive = true;

    QZ_REFERENCE_HELPER(CAgcImpl, IQzAgc);
};

} // namespace

IQzAgc* QzCreateAgc(float level)
{
    auto* agc = new CAgcImpl(level);
    if (agc == nullptr)
        return nullptr;
    if (agc->Activate() != 0) {
        agc->Deactivate();
        agc->Release();
        return nullptr;
    }
    return agc;
}
