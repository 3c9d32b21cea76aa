#include "QzUtils/CQzProxy.h"

#include <memory>
#include <mutex>
#include <unordered_map>

#include "QzUtils/CQzErrorStack.h"
#include "QzUtils/CQzLock.h"
#include "platform/debug/QzPlatformDebug.h"

namespace
{

const char kDeadWindowLine[] = ">>> TRYING TO PERFORM WORK ON A DEAD WINDOW <<<\n";
const char kDeadThreadLine[] = ">>> TRYING TO PERFORM WORK ON A DEAD THREAD <<<\n";
const char kDroppedLine[] = ">>> WORK DROPPED: ITS THREAD OR WINDOW HAS ENDED <<<\n";

class CQzStubCQzReference_Unreference final : public IQzStub
{
  public:
    int32_t Execute(void* target) override
    {
        if (target == nullptr)
            return 0;
        return static_cast<IQzReference*>(target)->Unreference();
    }
    // A dropped release still gives its reference back, or the object would leak.
    void Discard(void* target) override
    {
        if (target != nullptr)
            static_cast<IQzReference*>(target)->Unreference();
    }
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
    void Discard(void* target) override
    {
        if (target != nullptr)
            static_cast<IQzReference*>(target)->SelfDelete();
    }
};

CQzStubCQzReference_Unreference g_unreferenceStub;
CQzStubCQzReference_SelfDelete g_selfDeleteStub;

// A stub together with the reference that keeps its target alive until it has run or
// been dropped.
class CQzStubHeld final : public CQzStubBase
{
  public:
    CQzStubHeld(IQzStub* inner, IQzReference* target) : m_inner(inner), m_target(target) {}

    int32_t Execute(void* target) override
    {
        struct Giver {
            IQzReference* target;
            ~Giver() { target->Unreference(); }
        } giver{m_target};
        IQzStub* inner = m_inner;
        delete this;
        return inner->Execute(target);
    }
    void Discard(void* target) override
    {
        struct Giver {
            IQzReference* target;
            ~Giver() { target->Unreference(); }
        } giver{m_target};
        IQzStub* inner = m_inner;
        delete this;
        inner->Discard(target);
    }

  private:
    IQzStub* m_inner;
    IQzReference* m_target;
};

void DiscardQuietly(IQzStub* stub, void* parameter)
{
    try {
        stub->Discard(parameter);
    } catch (...) {
        QZ_REPORT_FATAL();
    }
}

// Work for an object whose thread has ended runs under a lock of that object's own, so
// that two threads posting to it never run its methods at once.
class CTargetLocks
{
  public:
    std::mutex* Acquire(const void* key)
    {
        std::lock_guard<std::mutex> hold(m_lock);
        Entry& entry = m_entries[key];
        if (!entry.mutex)
            entry.mutex = std::make_unique<std::mutex>();
        ++entry.users;
        return entry.mutex.get();
    }
    void Return(const void* key)
    {
        std::lock_guard<std::mutex> hold(m_lock);
        auto it = m_entries.find(key);
        if (it != m_entries.end() && --it->second.users == 0)
            m_entries.erase(it);
    }

  private:
    struct Entry {
        std::unique_ptr<std::mutex> mutex;
        int users = 0;
    };
    std::mutex m_lock;
    std::unordered_map<const void*, Entry> m_entries;
};

CTargetLocks& TargetLocks()
{
    static CTargetLocks* locks = new CTargetLocks; // threads may still post at exit
    return *locks;
}

// Work put off by this thread (it held a framework lock, or was already running such
// work), in posting order. Plain pointers: usable while the thread is being torn down.
struct DeferredWork {
    IQzStub* stub;
    void* parameter;
    const void* key;
    DeferredWork* next;
};
thread_local DeferredWork* t_deferredHead = nullptr;
thread_local DeferredWork* t_deferredTail = nullptr;
thread_local int t_inlineDepth = 0;

// Runs one item under its object's lock; nothing it throws leaves here.
int32_t RunUnderTargetLock(IQzStub* stub, void* parameter, const void* key)
{
    std::mutex* lock = nullptr;
    try {
        lock = TargetLocks().Acquire(key);
    } catch (...) {
        QZ_REPORT_FATAL();
        DiscardQuietly(stub, parameter);
        return 0;
    }
    int32_t result = 0;
    lock->lock();
    ++t_inlineDepth;
    try {
        result = stub->Execute(parameter);
    } catch (...) {
        QZ_REPORT_FATAL();
    }
    --t_inlineDepth;
    lock->unlock();
    TargetLocks().Return(key);
    return result;
}

// Runs the work now, or puts it off while this thread holds a framework lock or is
// already running such work (one object's lock at a time, never inside another).
int32_t RunInline(IQzStub* stub, void* parameter, const void* key)
{
    if (t_qzLocksHeld > 0 || t_inlineDepth > 0) {
        auto* work = static_cast<DeferredWork*>(QzAlloc(sizeof(DeferredWork)));
        if (work == nullptr) {
            QzReportStubAllocationFailure();
            DiscardQuietly(stub, parameter);
            return 0;
        }
        *work = DeferredWork{stub, parameter, key, nullptr};
        if (t_deferredTail != nullptr)
            t_deferredTail->next = work;
        else
            t_deferredHead = work;
        t_deferredTail = work;
        t_qzWorkDeferred = true;
        return 0;
    }
    int32_t result = RunUnderTargetLock(stub, parameter, key);
    QzRunDeferredWork(); // what that run posted meanwhile
    return result;
}

// Messages dropped unretrieved (window destroyed, thread ended) give back what they hold.
void DiscardWork(const QzMsg& msg)
{
    if (msg.message != QzGetWorkMessage() || msg.wParam == 0)
        return;
    QzPlatformDebugOutput(kDroppedLine);
    DiscardQuietly(reinterpret_cast<IQzStub*>(msg.wParam), reinterpret_cast<void*>(msg.lParam));
}

} // namespace

void QzRunDeferredWork()
{
    if (t_qzLocksHeld > 0 || t_inlineDepth > 0)
        return;
    while (t_deferredHead != nullptr) {
        DeferredWork* work = t_deferredHead;
        t_deferredHead = work->next;
        if (t_deferredHead == nullptr)
            t_deferredTail = nullptr;
        DeferredWork item = *work;
        QzFree(work);
        RunUnderTargetLock(item.stub, item.parameter, item.key);
    }
    t_qzWorkDeferred = false;
}

uint32_t QzGetWorkMessage()
{
    static const uint32_t message = [] {
        QzMsgSetDiscardHook(DiscardWork);
        return QzMsgRegisterMessage("QzCWMWorkDispatcher");
    }();
    return message;
}

int32_t QzPostWork(QzHWND window, uint32_t threadId, IQzStub* stub, void* parameter, IQzReference* target)
{
    const uint32_t message = QzGetWorkMessage();
    if (stub != nullptr && target != nullptr) {
        auto* held = new CQzStubHeld(stub, target);
        if (held == nullptr) {
            QzReportStubAllocationFailure();
            DiscardQuietly(stub, parameter);
            return 0;
        }
        target->Reference();
        stub = held;
    }
    const auto stubWord = reinterpret_cast<uintptr_t>(stub);
    const auto parameterWord = reinterpret_cast<intptr_t>(parameter);
    const char* line = kDeadThreadLine;
    try {
        if (window != nullptr) {
            if (QzMsgPostMessage(window, message, stubWord, parameterWord))
                return 1;
            // The window is gone; while its thread still runs, the work belongs there and
            // never on this thread.
            uint32_t owner = QzMsgWindowOwnerThreadId(window);
            if (owner != 0 && QzMsgPostThreadMessage(owner, message, stubWord, parameterWord))
                return 1;
            line = kDeadWindowLine;
        } else if (QzMsgPostThreadMessage(threadId, message, stubWord, parameterWord)) {
            return 1;
        }
    } catch (...) {
        // Not queued (out of memory): the owner may still run, so the work is dropped.
        QZ_REPORT_FATAL();
        if (stub != nullptr)
            DiscardQuietly(stub, parameter);
        return 0;
    }
    if (stub == nullptr)
        return 0;
    QzPlatformDebugOutput(line);
    return RunInline(stub, parameter, target != nullptr ? static_cast<const void*>(target) : parameter);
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
    return QzPostWork(GetWindow(), GetThreadId(), stub, GetTarget(), GetTargetReference());
}

int32_t CQzProxy::PostReferenceStub(IQzStub* stub)
{
    return QzPostWork(GetWindow(), GetThreadId(), stub, GetTargetReference());
}
