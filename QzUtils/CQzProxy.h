#pragma once
// Cross-thread work dispatch: stubs, proxies, and the work message that carries a stub to
// the thread that owns its target.
//
// A proxy stands for an object that lives on another thread. Calling a method on the
// proxy copies the arguments into a stub and posts it to the owner's window or thread;
// the owner's message loop runs the stub against the real object (QzDispatchWork). The
// call returns 0 at once; answers come back as calls on the caller's own interfaces.
//
// Writing a proxy for an interface IFoo:
//
//   class CQzProxyIFoo : public CQzProxyT<IFoo> {
//   public:
//       int32_t Ping(uint32_t line, const char* text) override
//       {
//           return Post<&IFoo::Ping>(line, text);   // text is duplicated for the call
//       }
//       int32_t Reload() override { return Post<&IFoo::Reload>(); } // shared stub
//   };
//
// Argument copies (QzStubArg): numbers, flags and pointers by value; `const char*` texts
// are duplicated on the framework heap and freed after the call (null stays null);
// `const T&` and other class types are copied by value and destroyed after the call. A
// pointer to a buffer is copied as a pointer: the buffer passes to the receiver. A type
// whose copies must not share state across threads specialises QzStubArg.
#include <atomic>
#include <cstdint>
#include <tuple>
#include <type_traits>
#include <utility>

#include "QzUtils/CQzReference.h"
#include "QzUtils/QzUtilsHelpers.h"
#include "platform/msg/QzPlatformMsg.h"

// One queued call, with its own copies of the arguments.
struct IQzStub {
    // Runs the call on the target (nothing for a null target) and frees the stub; shared
    // stubs are never freed. Returns the method's result.
    virtual int32_t Execute(void* target) = 0;
    // The stub will never run: its message was dropped because the owner's window or
    // thread went away before taking it, or it could not be queued. Gives back what the
    // stub carried (copies, handed-over blocks, a reference being released) and frees it.
    // The target is the one Execute would have had.
    virtual void Discard(void* target) = 0;

  protected:
    ~IQzStub() = default;
};

// The process-wide number of the work message ("QzCWMWorkDispatcher").
uint32_t QzGetWorkMessage();

// Posts the work message (first word: the stub, second: the parameter) to the window or,
// without one, to the thread; when only the window is gone but its owner thread still
// runs, the stub goes to that thread instead.
//
// `target` (may be null) is the reference face of the object the work is for: the work
// holds one reference on it from here until it has run or been dropped, so no stub
// outlives its object.
//
// When the owner has ended, the stub runs on the calling thread after a debugger line
// saying so: under a lock of its object's own (so two posting threads never run one
// object's methods at once; a thread holds one such lock at a time) and never while the
// calling thread holds a framework lock (CQzLock): then it runs as soon as the last one is
// released. Returns 1 when posted, the Execute's result when it ran at once, else 0.
int32_t QzPostWork(QzHWND window, uint32_t threadId, IQzStub* stub, void* parameter,
                   IQzReference* target = nullptr);

// Runs a work message: false for any other message and for a null stub. Otherwise runs
// the stub, flushes the thread's error stack to the sinks and returns true; an exception
// from the stub is reported and the message still counts as handled. Every message loop
// offers each message to this first.
bool QzDispatchWork(const QzMsg* msg);

// Procedure of the hidden work windows: runs work messages, ends the thread's loop when
// the window is destroyed.
intptr_t QzWorkWindowProc(QzHWND window, uint32_t message, uintptr_t wParam, intptr_t lParam);

// Shared stubs whose target is an object's reference face.
IQzStub* QzGetUnreferenceStub();
IQzStub* QzGetSelfDeleteStub();

// Reports that a call could not be queued (no memory for its stub).
void QzReportStubAllocationFailure();

// Stubs live on the framework heap.
class CQzStubBase : public IQzStub
{
  public:
    static void* operator new(size_t size) noexcept { return QzAlloc(size); }
    static void operator delete(void* block) { QzFree(block); }

  protected:
    CQzStubBase() = default;
    CQzStubBase(const CQzStubBase&) = delete;
    CQzStubBase& operator=(const CQzStubBase&) = delete;
    virtual ~CQzStubBase() = default;
};

// The copy of one argument of type P kept by a stub.
template <class P> class QzStubArg
{
  public:
    QzStubArg(P value) : m_value(value) {}
    QzStubArg(const QzStubArg&) = delete;
    QzStubArg& operator=(const QzStubArg&) = delete;
    bool IsComplete() const { return true; }
    std::remove_cvref_t<P>& Get() { return m_value; }

  private:
    std::remove_cvref_t<P> m_value;
};

// A text: duplicated when the call is made, freed after it ran.
template <> class QzStubArg<const char*>
{
  public:
    QzStubArg(const char* text) : m_copy(QzStrDup(text)), m_complete(text == nullptr || m_copy != nullptr) {}
    QzStubArg(const QzStubArg&) = delete;
    QzStubArg& operator=(const QzStubArg&) = delete;
    ~QzStubArg() { QzFree(m_copy); }
    bool IsComplete() const { return m_complete; }
    const char* Get() const { return m_copy; }

  private:
    char* m_copy;
    bool m_complete;
};

template <class M> struct QzMethodTraits;
template <class C, class R, class... P> struct QzMethodTraits<R (C::*)(P...)> {
    using Interface = C;
    using Params = std::tuple<P...>;
    static constexpr size_t Arity = sizeof...(P);
};

template <auto Method, class Params = typename QzMethodTraits<decltype(Method)>::Params> class CQzStubCall;

// The stub of one call of Method with arguments: frees itself (and its copies) after
// running or on Discard.
template <auto Method, class... P> class CQzStubCall<Method, std::tuple<P...>> final : public CQzStubBase
{
    using Interface = typename QzMethodTraits<decltype(Method)>::Interface;

  public:
    explicit CQzStubCall(P... args) : m_args(args...) {}

    // False when a copy could not be made (out of memory).
    bool IsComplete() const
    {
        return std::apply([](const auto&... a) { return (a.IsComplete() && ...); }, m_args);
    }

    int32_t Execute(void* target) override
    {
        struct Freer {
            CQzStubCall* stub;
            ~Freer() { delete stub; }
        } freer{this};
        if (target == nullptr)
            return 0;
        auto* object = static_cast<Interface*>(target);
        return std::apply(
            [object](auto&... a) { return static_cast<int32_t>((object->*Method)(a.Get()...)); }, m_args);
    }

    void Discard(void*) override { delete this; }

  private:
    std::tuple<QzStubArg<P>...> m_args;
};

// The shared stub of a method without arguments: one instance serves every call.
template <auto Method> class CQzStubCall0 final : public IQzStub
{
    using Interface = typename QzMethodTraits<decltype(Method)>::Interface;

  public:
    static CQzStubCall0* Instance()
    {
        static CQzStubCall0 stub;
        return &stub;
    }
    int32_t Execute(void* target) override
    {
        if (target == nullptr)
            return 0;
        return static_cast<int32_t>((static_cast<Interface*>(target)->*Method)());
    }
    void Discard(void*) override {}
};

// A proxy: the interface and reference face of its target, and where the target lives.
struct IQzProxy : IQzReference {
    // Each non-null interface, reference face or non-zero thread id replaces the stored
    // one (null/zero keeps it); the window is always replaced.
    virtual void SetTarget(void* target, IQzReference* targetReference, QzHWND window, uint32_t threadId) = 0;
};

// A proxy's helpers chain and answer exactly like an object's.
using QzProxyLink = QzReferenceLink;
using CQzProxyReferenceHelperBase = CQzReferenceHelperBase;

// The base of every proxy. It has no count of its own: AddRef/Reference count on the
// target directly, Release/Unreference/SelfDelete are posted to the target's thread, so
// an object held across threads is always destroyed on its owner's thread.
class CQzProxy : public IQzProxy
{
  public:
    CQzProxy();
    CQzProxy(const CQzProxy&) = delete;
    CQzProxy& operator=(const CQzProxy&) = delete;
    virtual ~CQzProxy();

    HRESULT QueryInterface(const IID& iid, void** out) override;
    int32_t AddRef() override;
    int32_t Release() override;
    int32_t Reference() override;
    int32_t Unreference() override;
    int32_t SelfDelete() override;
    void SetTarget(void* target, IQzReference* targetReference, QzHWND window, uint32_t threadId) override;

    // Posts a method stub with the target interface as its parameter; the stub holds a
    // reference on the target until it has run.
    int32_t PostStub(IQzStub* stub);
    // Posts a counting stub with the target reference face as its parameter (a release
    // carries the reference it gives back; a self-delete can hold none).
    int32_t PostReferenceStub(IQzStub* stub);

    void* GetTarget() const { return m_target.load(std::memory_order_acquire); }
    IQzReference* GetTargetReference() const { return m_targetReference.load(std::memory_order_acquire); }
    QzHWND GetWindow() const { return m_window.load(std::memory_order_acquire); }
    uint32_t GetThreadId() const { return m_threadId.load(std::memory_order_acquire); }

    void LinkProxyHelper(QzProxyLink* link) { QzLinkHelper(&m_firstLink, link); }
    QzProxyLink* GetHelperChain() { return &m_firstLink; }

  private:
    QzProxyLink m_firstLink;
    std::atomic<void*> m_target;
    std::atomic<IQzReference*> m_targetReference;
    std::atomic<QzHWND> m_window;
    std::atomic<uint32_t> m_threadId;
};

template <class I> class CQzProxyReferenceHelper final : public CQzProxyReferenceHelperBase
{
  public:
    template <class Owner>
    explicit CQzProxyReferenceHelper(Owner* owner)
        : CQzProxyReferenceHelperBase(static_cast<CQzProxy*>(owner),
                                      static_cast<CQzProxy*>(owner)->GetHelperChain(),
                                      static_cast<void*>(static_cast<I*>(owner)), I::QzIIDText)
    {
    }
};

// The proxy of interface I: the CQzProxy part, the I face (whose counting operations are
// the proxy's) and the helper answering for I. Derived classes implement I's methods with
// Post.
template <class I> class CQzProxyT : public CQzProxy, public I
{
  public:
    using Interface = I;

    CQzProxyT() = default;

    HRESULT QueryInterface(const IID& iid, void** out) override { return CQzProxy::QueryInterface(iid, out); }
    int32_t AddRef() override { return CQzProxy::AddRef(); }
    int32_t Release() override { return CQzProxy::Release(); }
    int32_t Reference() override { return CQzProxy::Reference(); }
    int32_t Unreference() override { return CQzProxy::Unreference(); }
    int32_t SelfDelete() override { return CQzProxy::SelfDelete(); }

    // The face handed out to peers.
    I* GetFace() { return this; }

  protected:
    // Queues a call of Method on the target with copies of the arguments; returns 0.
    template <auto Method, class... A> int32_t Post(A&&... args)
    {
        static_assert(std::is_base_of_v<typename QzMethodTraits<decltype(Method)>::Interface, I>,
                      "the method belongs to another interface");
        // Nothing a copy throws leaves a proxy call.
        try {
            if constexpr (QzMethodTraits<decltype(Method)>::Arity == 0) {
                static_assert(sizeof...(A) == 0, "too many arguments");
                PostStub(CQzStubCall0<Method>::Instance());
            } else {
                auto* stub = new CQzStubCall<Method>(std::forward<A>(args)...);
                if (stub != nullptr && !stub->IsComplete()) {
                    delete stub;
                    stub = nullptr;
                }
                if (stub == nullptr) {
                    // The call is lost; an empty work item keeps the owner's queue as the
                    // caller expects it.
                    QzReportStubAllocationFailure();
                    PostStub(nullptr);
                    return 0;
                }
                PostStub(stub);
            }
        } catch (...) {
            QzReportStubAllocationFailure();
        }
        return 0;
    }

  private:
    CQzProxyReferenceHelper<I> m_proxyReferenceHelper{this};
};
