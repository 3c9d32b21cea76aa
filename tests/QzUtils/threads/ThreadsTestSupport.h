#pragma once
// Test objects for the threading tests: an interface with its proxy, and a component.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <stdexcept>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "QzUtils/CQzLifeTime.h"
#include "QzUtils/CQzProxy.h"
#include "QzUtils/CQzProxyRegistrar.h"
#include "QzUtils/CQzThread.h"
#include "platform/msg/QzPlatformMsg.h"
#include "platform/time/QzPlatformTime.h"

struct IQzTestPing : IQzReference {
    QZ_DECLARE_IID("{2B0A3C1D-5E6F-4a7b-8c9d-0E1F2A3B4C5D}");
    virtual int32_t Ping(uint32_t sender, uint32_t sequence) = 0;
    virtual int32_t Text(const char* first, uint32_t number, const char* second) = 0;
    virtual int32_t Bump() = 0;
    virtual int32_t Fail() = 0;
};

class CQzProxyIQzTestPing : public CQzProxyT<IQzTestPing>
{
  public:
    int32_t Ping(uint32_t sender, uint32_t sequence) override
    {
        return Post<&IQzTestPing::Ping>(sender, sequence);
    }
    int32_t Text(const char* first, uint32_t number, const char* second) override
    {
        return Post<&IQzTestPing::Text>(first, number, second);
    }
    int32_t Bump() override { return Post<&IQzTestPing::Bump>(); }
    int32_t Fail() override { return Post<&IQzTestPing::Fail>(); }
};

// Waits (bounded) until pred holds; false on time-out.
template <class Pred> bool WaitFor(Pred pred, uint32_t timeoutMs = 5000)
{
    uint64_t end = QzPlatformTickCountMs() + timeoutMs;
    while (!pred()) {
        if (QzPlatformTickCountMs() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A component that records what happened to it, and where.
class CTestComponent : public CQzLifeTime, public IQzTestPing
{
  public:
    explicit CTestComponent(const char* name = nullptr, std::atomic<int>* destroyed = nullptr,
                            std::atomic<uint32_t>* destroyedOn = nullptr)
        : m_destroyed(destroyed), m_destroyedOn(destroyedOn),
          m_registerIQzTestPing(this, &m_proxyIQzTestPing, name, GetRegisterListHead())
    {
    }
    ~CTestComponent() override
    {
        if (m_destroyedOn != nullptr)
            m_destroyedOn->store(QzMsgCurrentThreadId());
        if (m_destroyed != nullptr)
            ++*m_destroyed;
    }

    QZ_FORWARD_REFERENCE();

    int32_t Ping(uint32_t sender, uint32_t sequence) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        pings.emplace_back(sender, sequence);
        pingThreads.push_back(QzMsgCurrentThreadId());
        return 0;
    }
    int32_t Text(const char* first, uint32_t number, const char* second) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        texts.push_back(std::string(first == nullptr ? "(null)" : first) + "|" + std::to_string(number) +
                        "|" + (second == nullptr ? "(null)" : second));
        textPointers.push_back(first);
        return 0;
    }
    int32_t Bump() override
    {
        lastThread = QzMsgCurrentThreadId();
        ++bumps; // last: a waiter may release the object as soon as it sees this
        return 0;
    }
    int32_t Fail() override { throw std::runtime_error("failing on purpose"); }

    // What a phase does before reporting: nothing by default.
    std::function<void(uint32_t)> onPhase;
    enum class Ending { CallBase, ReturnEarly, Throw };
    Ending ending = Ending::CallBase;

    int32_t Init(uint32_t phase) override { return Phase(phase, 'I'); }
    int32_t Done(uint32_t phase) override { return Phase(phase, 'D'); }
    int32_t Custom(uint32_t phase) override { return Phase(phase, 'C'); }

    IQzTestPing* Proxy() { return m_proxyIQzTestPing.GetFace(); }
    CQzProxyIQzTestPing& ProxyObject() { return m_proxyIQzTestPing; }

    std::mutex mutex;
    std::vector<std::pair<uint32_t, uint32_t>> pings;
    std::vector<uint32_t> pingThreads;
    std::vector<std::string> texts;
    std::vector<const char*> textPointers;
    std::atomic<int> bumps{0};
    std::atomic<uint32_t> lastThread{0};
    std::vector<std::string> phases; // "I1", "D5", ... in arrival order
    std::vector<uint32_t> phaseThreads;

  private:
    int32_t Phase(uint32_t phase, char kind)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            phases.push_back(std::string(1, kind) + std::to_string(phase));
            phaseThreads.push_back(QzMsgCurrentThreadId());
        }
        if (onPhase)
            onPhase(phase);
        if (ending == Ending::Throw)
            throw std::runtime_error("phase failed");
        if (ending == Ending::ReturnEarly)
            return 0;
        switch (kind) {
        case 'I':
            return CQzLifeTime::Init(phase);
        case 'D':
            return CQzLifeTime::Done(phase);
        default:
            return CQzLifeTime::Custom(phase);
        }
    }

    std::atomic<int>* m_destroyed;
    std::atomic<uint32_t>* m_destroyedOn;
    QZ_REFERENCE_HELPER(CTestComponent, IQzTestPing);
    CQzProxyIQzTestPing m_proxyIQzTestPing;
    CQzRegisterProxy<CTestComponent, IQzTestPing, CQzProxyIQzTestPing> m_registerIQzTestPing;
};

// A queue thread owned by the test (not by the registrar).
class TestQueueThread
{
  public:
    explicit TestQueueThread(int32_t priority = 0) : m_thread(new CQzQueueThread)
    {
        m_started = m_thread->Start(QZ_INFINITE, priority);
    }
    ~TestQueueThread()
    {
        m_thread->Stop(QZ_INFINITE);
        m_thread->Release();
    }
    bool Started() const { return m_started; }
    uint32_t Id() const { return m_thread->GetThreadId(); }
    CQzQueueThread* Get() { return m_thread; }

  private:
    CQzQueueThread* m_thread;
    bool m_started = false;
};
