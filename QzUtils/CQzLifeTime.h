#pragma once
// The base class of every component: the life-time interface, the list of registration
// nodes of the interfaces it serves across threads, and the proxy through which the
// registrar calls its phases on its own thread.
//
// A component:
//
//   class CZelFoo : public CQzLifeTime, public IZelFoo, public IQzTimerSink {
//   public:
//       QZ_FORWARD_REFERENCE();                       // every face counts on one object
//       int32_t Init(uint32_t phase) override;        // work, then CQzLifeTime::Init(phase)
//       ... IZelFoo and IQzTimerSink methods ...
//   private:
//       QZ_SERVE_INTERFACE(CZelFoo, IZelFoo, CQzProxyIZelFoo, "{...registration name...}");
//       QZ_SERVE_INTERFACE(CZelFoo, IQzTimerSink, CQzProxyIQzTimerSink, nullptr);
//   };
//
// The creator binds it to its thread with RegisterProxies (window or thread id) after the
// thread exists, and UnregisterProxies at shut-down. Peers find it with
// QzGetProxyRegistrar()->FindObject<IZelFoo>(name) and get the proxy face with a reference
// they release; the object hands its own proxies out (m_proxyIQzTimerSink.GetFace() as a
// timer sink) so that every call to it runs on its own thread.
//
// What is bound to the component's thread (its windows, sound devices, toolkit objects,
// anything that must be freed where it was made) is freed in its shut-down phase (Done),
// which runs on its own thread; never in the destructor, which runs on whichever thread
// gives back the last reference (its own thread normally, but the poster's once the thread
// has ended, or none at all when the program had to leave the thread running).
//
// A phase always completes: when an override returns without calling the base, or throws
// (reported), the registrar's stub reports the phase for it.
#include "QzUtils/CQzProxyRegistrar.h"
#include "QzUtils/CQzReference.h"
#include "QzUtils/IQzLifeTime.h"

// A registration node in an owner's list (each new node goes to the head).
class CQzRegisterProxyNode : public IQzRegisterProxyDeclare
{
  public:
    CQzRegisterProxyNode* GetNext() const { return m_next; }

  protected:
    explicit CQzRegisterProxyNode(CQzRegisterProxyNode** listHead);
    CQzRegisterProxyNode(const CQzRegisterProxyNode&) = delete;
    CQzRegisterProxyNode& operator=(const CQzRegisterProxyNode&) = delete;
    ~CQzRegisterProxyNode() = default;

  private:
    CQzRegisterProxyNode* m_next;
};

// Node for interface I of Owner served through Proxy (the CQzProxy_RegisterIFoo).
template <class Owner, class I, class Proxy> class CQzRegisterProxy final : public CQzRegisterProxyNode
{
  public:
    // name: the registration name for the owner's own interface, null for framework faces.
    CQzRegisterProxy(Owner* owner, Proxy* proxy, const char* name, CQzRegisterProxyNode** listHead)
        : CQzRegisterProxyNode(listHead), m_owner(owner), m_proxy(proxy), m_name(name)
    {
    }

    bool Register(QzHWND window, uint32_t threadId, CQzLifeTime* object) override
    {
        I* face = static_cast<I*>(m_owner);
        I* proxyFace = static_cast<I*>(m_proxy);
        return QzGetProxyRegistrar()->RegisterObject(
            m_name, window, threadId, static_cast<void*>(face),
            static_cast<IQzReference*>(static_cast<CQzReference*>(m_owner)), static_cast<CQzProxy*>(m_proxy),
            static_cast<IQzReference*>(proxyFace), object);
    }
    void Unregister() override
    {
        if (m_name != nullptr)
            QzGetProxyRegistrar()->UnregisterObject(m_name);
    }

  private:
    Owner* m_owner;
    Proxy* m_proxy;
    const char* m_name;
};

// The proxy of IQzLifeTime. Its stubs make sure the phase is reported even when the
// object's override throws, returns early, or the owner ends before running it.
class CQzProxyIQzLifeTime : public CQzProxyT<IQzLifeTime>
{
  public:
    int32_t Init(uint32_t phase) override { return PostPhase(0, phase); }
    int32_t Done(uint32_t phase) override { return PostPhase(1, phase); }
    int32_t Custom(uint32_t phase) override { return PostPhase(2, phase); }

  private:
    int32_t PostPhase(int kind, uint32_t phase);
};

class CQzLifeTime : public IQzLifeTime, public CQzReference
{
  public:
    CQzLifeTime();

    QZ_FORWARD_REFERENCE();

    // The base versions report the phase as finished and return 0; overrides call them
    // last.
    int32_t Init(uint32_t phase) override;
    int32_t Done(uint32_t phase) override;
    int32_t Custom(uint32_t phase) override;

    // Calls Register on every node (window or thread id of the owner thread); true when
    // all succeeded.
    bool RegisterProxies(QzHWND window, uint32_t threadId);
    // Calls Unregister on every node.
    void UnregisterProxies();

    CQzRegisterProxyNode** GetRegisterListHead() { return &m_registerNodes; }
    CQzProxyIQzLifeTime* GetLifeTimeProxy() { return &m_proxyIQzLifeTime; }

  private:
    int32_t Complete(uint32_t phase);

    CQzRegisterProxyNode* m_registerNodes = nullptr;
    QZ_REFERENCE_HELPER(CQzLifeTime, IQzLifeTime);
    CQzProxyIQzLifeTime m_proxyIQzLifeTime;
    CQzRegisterProxy<CQzLifeTime, IQzLifeTime, CQzProxyIQzLifeTime> m_registerIQzLifeTime{
        this, &m_proxyIQzLifeTime, nullptr, &m_registerNodes};
};

// Inside a class derived from CQzLifeTime: the reference helper, the embedded proxy
// (m_proxyI) and the registration node (m_registerI) of interface I.
#define QZ_SERVE_INTERFACE(Owner, I, Proxy, registrationName)                                                \
    QZ_REFERENCE_HELPER(Owner, I);                                                                           \
    Proxy m_proxy##I;                                                                                        \
    CQzRegisterProxy<Owner, I, Proxy> m_register##I                                                          \
    {                                                                                                        \
        static_cast<Owner*>(this), &m_proxy##I, registrationName, GetRegisterListHead()                      \
    }
