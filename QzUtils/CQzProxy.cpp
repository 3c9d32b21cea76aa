#include "QzUtils/CQzProxy.h"

#include "QzUtils/CQzErrorStack.h"
#include "platform/debug/QzPlatformDebug.h"

namespace
{

const char kDeadWindowLine[] = ">>> TRYING TO PERFORM WORK ON A DEAD WINDOW <<<\n";
const char kDeadThreadLine[] = ">>> TRYING TO PERFORM WORK ON A DEAD THREAD <<<\n";

class CQzStubCQzReference_Unreference final : public IQzStub
{
  public:
    int32_t Execute(void* target) override
    {
        if (target == nullptr)
            return 0;
        return static_cast<IQzReference*>(target)->Unreference();
    }
    void Discard(void*) override {}
};

class CQzStubCQzReference_SelfDelete final : public IQzStub
{
  public:
    int32_t Execute(void* target) override
    {
        if (target == nullptr)
            return 0;
        return static_cast<IQzReference*>(target)->SelfDelete();
    }
    void Discard(void*) override {}
};

CQzStubCQzReference_Unreference g_unreferenceStub;
CQzStubCQzReference_SelfDelete g_selfDeleteStub;

// Runs a stub whose owner is gone on the calling thread; nothing it throws leaves here.
int32_t RunInline(IQzStub* stub, void* parameter)
{
    try {
        return stub->Execute(parameter);
    } catch (...) {
        QZ_REPORT_FATAL();
        return 0;
    }
}

// Messages dropped unretrieved (window destroyed, thread ended) free their stubs.
void DiscardWork(const QzMsg& msg)
{
    if (msg.message == QzGetWorkMessage() && msg.wParam != 0)
        reinterpret_cast<IQzStub*>(msg.wParam)->Discard(reinterpret_cast<void*>(msg.lParam));
}

} // namespace

uint32_t QzGetWorkMessage()
{
    static const uint32_t message = [] {
        QzMsgSetDiscardHook(DiscardWork);
        return QzMsgRegisterMessage("QzCWMWorkDispatcher");
    }();
    return message;
}

int32_t QzPostWork(QzHWND window, uint32_t threadId, IQzStub* stub, void* parameter)
{
    const uint32_t message = QzGetWorkMessage();
    const auto stubWord = reinterpret_cast<uintptr_t>(stub);
    const auto parameterWord = reinterpret_cast<intptr_t>(parameter);
    if (window != nullptr) {
        if (QzMsgPostMessage(window, message, stubWord, parameterWord))
            return 1;
        // The window is gone; while its thread still runs, the work belongs there and
        // never on this thread.
        uint32_t owner = QzMsgWindowOwnerThreadId(window);
        if (owner != 0 && QzMsgPostThreadMessage(owner, message, stubWord, parameterWord))
            return 1;
        if (stub == nullptr)
            return 0;
        QzPlatformDebugOutput(kDeadWindowLine);
        return RunInline(stub, parameter);
    }
    if (QzMsgPostThreadMessage(threadId, message, stubWord, parameterWord))
        return 1;
    if (stub == nullptr)
        return 0;
    QzPlatformDebugOutput(kDeadThreadLine);
    return RunInline(stub, parameter);
}

bool QzDispatchWork(const QzMsg* msg)
{
    if (msg == nullptr || msg->message != QzGetWorkMessage() || msg->wParam == 0)
        return false;
    auto* stub = reinterpret_cast<IQzStub*>(msg->wParam);
    try {
        stub->Execute(reinterpret_cast<void*>(msg->lParam));
    } catch (...) {
        QZ_REPORT_FATAL();
        return true;
    }
    QzClearThreadErrorStack();
    return true;
}

intptr_t QzWorkWindowProc(QzHWND window, uint32_t message, uintptr_t wParam, intptr_t lParam)
{
    try {
        QzMsg msg;
        msg.window = window;
        msg.message = message;
        msg.wParam = wParam;
        msg.lParam = lParam;
        if (!QzDispatchWork(&msg) && message == QZ_WM_DESTROY)
            QzMsgPostQuitMessage(0);
    } catch (...) {
        QZ_REPORT_FATAL();
    }
    return QzMsgDefWindowProc(window, message, wParam, lParam);
}

IQzStub* QzGetUnreferenceStub()
{
    return &g_unreferenceStub;
}

IQzStub* QzGetSelfDeleteStub()
{
    return &g_selfDeleteStub;
}

void QzReportStubAllocationFailure()
{
    QzReportError(true, static_cast<uint32_t>(E_OUTOFMEMORY), "Out of memory: a cross-thread call was lost",
                  1, nullptr, nullptr, 0);
}

CQzProxy::CQzProxy()
    : m_firstLink{nullptr, nullptr}, m_target(nullptr), m_targetReference(nullptr), m_window(nullptr),
      m_threadId(0)
{
}

CQzProxy::~CQzProxy()
{
    m_target.store(nullptr);
    m_targetReference.store(nullptr);
    m_window.store(nullptr);
    m_threadId.store(0);
}

HRESULT CQzProxy::QueryInterface(const IID& iid, void** out)
{
    if (out == nullptr)
        return E_NOINTERFACE;
    if (iid == IID_IUnknown) {
        *out = static_cast<IQzReference*>(static_cast<IQzProxy*>(this));
        return S_OK;
    }
    for (QzProxyLink* link = m_firstLink.next; link != nullptr; link = link->next) {
        HRESULT hr = link->helper->QueryInterface(iid, out);
        if (hr >= 0)
            return hr;
    }
    return E_NOINTERFACE;
}

int32_t CQzProxy::AddRef()
{
    IQzReference* target = GetTargetReference();
    return target == nullptr ? 0 : target->Reference();
}

int32_t CQzProxy::Release()
{
    PostReferenceStub(QzGetUnreferenceStub());
    return 1;
}

int32_t CQzProxy::Reference()
{
    return AddRef();
}

int32_t CQzProxy::Unreference()
{
    return Release();
}

int32_t CQzProxy::SelfDelete()
{
    PostReferenceStub(QzGetSelfDeleteStub());
    return 0;
}

void CQzProxy::SetTarget(void* target, IQzReference* targetReference, QzHWND window, uint32_t threadId)
{
    if (target != nullptr)
        m_target.store(target, std::memory_order_release);
    if (targetReference != nullptr)
        m_targetReference.store(targetReference, std::memory_order_release);
    if (threadId != 0)
        m_threadId.store(threadId, std::memory_order_release);
    m_window.store(window, std::memory_order_release);
}

int32_t CQzProxy::PostStub(IQzStub* stub)
{
    return QzPostWork(GetWindow(), GetThreadId(), stub, GetTarget());
}

int32_t CQzProxy::PostReferenceStub(IQzStub* stub)
{
    return QzPostWork(GetWindow(), GetThreadId(), stub, GetTargetReference());
}
