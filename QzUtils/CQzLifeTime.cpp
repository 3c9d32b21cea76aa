#include "QzUtils/CQzLifeTime.h"

#include "QzUtils/CQzErrorStack.h"

namespace
{

// One life-time call; completes the phase for its object on every path.
class CQzStubLifeTimePhase final : public CQzStubBase
{
  public:
    CQzStubLifeTimePhase(int kind, uint32_t phase) : m_kind(kind), m_phase(phase) {}

    int32_t Execute(void* target) override
    {
        struct Freer {
            CQzStubLifeTimePhase* stub;
            ~Freer() { delete stub; }
        } freer{this};
        auto* object = static_cast<IQzLifeTime*>(target);
        if (object == nullptr)
            return 0;
        try {
            switch (m_kind) {
            case 0:
                object->Init(m_phase);
                break;
            case 1:
                object->Done(m_phase);
                break;
            default:
                object->Custom(m_phase);
                break;
            }
        } catch (...) {
            QZ_REPORT_FATAL();
        }
        // Nothing when the object already reported the phase itself.
        QzGetProxyRegistrar()->CompleteLifeTime(object, m_phase);
        return 0;
    }

    void Discard(void* target) override
    {
        // The owner ended before it could run the phase: it will never finish it.
        if (target != nullptr)
            QzGetProxyRegistrar()->CompleteLifeTime(static_cast<IQzLifeTime*>(target), m_phase);
        delete this;
    }

  private:
    int m_kind;
    uint32_t m_phase;
};

} // namespace

int32_t CQzProxyIQzLifeTime::PostPhase(int kind, uint32_t phase)
{
    auto* stub = new CQzStubLifeTimePhase(kind, phase);
    if (stub == nullptr) {
        // Counted as done, so a broadcast does not wait for a call that never comes.
        QzReportStubAllocationFailure();
        if (auto* object = static_cast<IQzLifeTime*>(GetTarget()))
            QzGetProxyRegistrar()->CompleteLifeTime(object, phase);
        return 0;
    }
    PostStub(stub);
    return 0;
}

CQzRegisterProxyNode::CQzRegisterProxyNode(CQzRegisterProxyNode** listHead) : m_next(nullptr)
{
    if (listHead != nullptr) {
        m_next = *listHead;
        *listHead = this;
    }
}

CQzLifeTime::CQzLifeTime() = default;

int32_t CQzLifeTime::Complete(uint32_t phase)
{
    try {
        QzGetProxyRegistrar()->CompleteLifeTime(this, phase);
    } catch (...) {
        QZ_REPORT_FATAL();
    }
    return 0;
}

int32_t CQzLifeTime::Init(uint32_t phase)
{
    return Complete(phase);
}

int32_t CQzLifeTime::Done(uint32_t phase)
{
    return Complete(phase);
}

int32_t CQzLifeTime::Custom(uint32_t phase)
{
    return Complete(phase);
}

bool CQzLifeTime::RegisterProxies(QzHWND window, uint32_t threadId)
{
    bool all = true;
    for (CQzRegisterProxyNode* node = m_registerNodes; node != nullptr; node = node->GetNext())
        all = node->Register(window, threadId, this) && all;
    return all;
}

void CQzLifeTime::UnregisterProxies()
{
    for (CQzRegisterProxyNode* node = m_registerNodes; node != nullptr; node = node->GetNext())
        node->Unregister();
}
