#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "QzUtils/CQzTimer.h"
#include "tests/QzUtils/threads/ThreadsTestSupport.h"

namespace
{

struct Event {
    uint32_t id;
    uint32_t reason;
    uint32_t thread;
};

// A sink called directly (no proxy): records every event at once.
class DirectSink : public IQzTimerSink, public CQzReference
{
  public:
    QZ_FORWARD_REFERENCE();
    int32_t NotifyTimeEvent(uint32_t id, uint32_t reason) override
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            events.push_back(Event{id, reason, QzMsgCurrentThreadId()});
        }
        if (onEvent)
            onEvent(id, reason);
        return 0;
    }
    std::vector<Event> Events()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return events;
    }
    std::mutex mutex;
    std::vector<Event> events;
    std::function<void(uint32_t, uint32_t)> onEvent;

  private:
    QZ_REFERENCE_HELPER(DirectSink, IQzTimerSink);
};

// A component that takes its timer events on its own thread through its proxy.
class TimedComponent : public CQzLifeTime, public IQzTimerSink
{
  public:
    QZ_FORWARD_REFERENCE();
    int32_t NotifyTimeEvent(uint32_t id, uint32_t reason) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back(Event{id, reason, QzMsgCurrentThreadId()});
        times.push_back(QzPlatformTickCountMs());
        return 0;
    }
    IQzTimerSink* Sink() { return m_proxyIQzTimerSink.GetFace(); }
    size_t Count(uint32_t id, uint32_t reason)
    {
        std::lock_guard<std::mutex> lock(mutex);
        size_t n = 0;
        for (const Event& e : events)
            n += e.id == id && e.reason == reason;
        return n;
    }
    std::mutex mutex;
    std::vector<Event> events;
    std::vector<uint64_t> times;

  private:
    QZ_SERVE_INTERFACE(TimedComponent, IQzTimerSink, CQzProxyIQzTimerSink, nullptr);
};

std::vector<uint32_t> Reasons(const std::vector<Event>& events, uint32_t id)
{
    std::vector<uint32_t> out;
    for (const Event& e : events)
        if (e.id == id)
            out.push_back(e.reason);
    return out;
}

} // namespace

TEST(Timer, IdsCountFromOneAndAreNeverReused)
{
    auto* timer = new CQzTimer;
    auto* sink = new DirectSink;
    EXPECT_EQ(timer->AddTimer(nullptr, 10, true), 0u);
    EXPECT_EQ(timer->AddTimer(sink, 1000, true), 1u);
    EXPECT_TRUE(timer->KillTimer(1));
    EXPECT_EQ(timer->AddTimer(sink, 1000, false), 2u);
    EXPECT_EQ(sink->GetReferenceCount(), 2);
    timer->Release(); // the service's end removes what is left
    EXPECT_EQ(Reasons(sink->Events(), 1), (std::vector<uint32_t>{QZ_TIMER_KILLED}));
    EXPECT_EQ(Reasons(sink->Events(), 2), (std::vector<uint32_t>{QZ_TIMER_REMOVED}));
    EXPECT_EQ(sink->GetReferenceCount(), 1);
    sink->Release();
}

TEST(Timer, KillTimerCases)
{
    auto* timer = new CQzTimer;
    auto* sink = new DirectSink;
    uint32_t oneShot = timer->AddTimer(sink, 0, false);
    uint32_t periodic = timer->AddTimer(sink, 60000, true);
    timer->Check();
    EXPECT_EQ(Reasons(sink->Events(), oneShot), (std::vector<uint32_t>{QZ_TIMER_DUE, QZ_TIMER_REMOVED}));
    size_t before = sink->Events().size();
    EXPECT_FALSE(timer->KillTimer(oneShot)); // already gone: nothing is notified
    EXPECT_FALSE(timer->KillTimer(0));
    EXPECT_FALSE(timer->KillTimer(999));
    EXPECT_EQ(sink->Events().size(), before);
    EXPECT_TRUE(timer->KillTimer(periodic));
    EXPECT_FALSE(timer->KillTimer(periodic));
    EXPECT_EQ(Reasons(sink->Events(), periodic), (std::vector<uint32_t>{QZ_TIMER_KILLED}));
    EXPECT_EQ(timer->GetTimerCount(), 0u);
    EXPECT_EQ(sink->GetReferenceCount(), 1);
    timer->Release();
    sink->Release();
}

TEST(Timer, LatePeriodicTimersFireOnceAndKeepTheirPhaseWhenTheyCan)
{
    auto* timer = new CQzTimer;
    auto* sink = new DirectSink;
    struct Case {
        uint64_t lateBy;
        uint64_t nextDueAfterCheck; // relative to the old due time
    };
    // 10 ms late keeps the phase; 3500 ms late restarts from the check.
    for (Case c : {Case{10, 1000}, Case{3500, 3500 + 1000}, Case{0, 1000}}) {
        uint32_t id = timer->AddTimer(sink, 1000, true);
        uint64_t due = 0;
        ASSERT_TRUE(timer->GetDueTime(id, &due));
        timer->Check(due - 1);
        EXPECT_TRUE(Reasons(sink->Events(), id).empty());
        timer->Check(due + c.lateBy);
        EXPECT_EQ(Reasons(sink->Events(), id), (std::vector<uint32_t>{QZ_TIMER_DUE})) << c.lateBy;
        uint64_t next = 0;
        ASSERT_TRUE(timer->GetDueTime(id, &next));
        EXPECT_EQ(next, due + c.nextDueAfterCheck) << c.lateBy;
        timer->KillTimer(id);
    }
    // Interval 0: due at every check.
    uint32_t zero = timer->AddTimer(sink, 0, true);
    uint64_t now = QzGetTickCount64();
    timer->Check(now);
    timer->Check(now);
    timer->Check(now + 1);
    EXPECT_EQ(Reasons(sink->Events(), zero).size(), 3u);
    timer->Release();
    sink->Release();
}

TEST(Timer, SinksMayAddAndKillTimersWhileBeingCalled)
{
    auto* timer = new CQzTimer;
    auto* sink = new DirectSink;
    uint32_t first = timer->AddTimer(sink, 0, true);
    uint32_t second = timer->AddTimer(sink, 0, true);
    uint32_t added = 0;
    sink->onEvent = [&](uint32_t id, uint32_t reason) {
        if (id == first && reason == QZ_TIMER_DUE) {
            timer->KillTimer(second);
            added = timer->AddTimer(sink, 0, false);
        }
    };
    timer->Check(QzGetTickCount64());
    sink->onEvent = nullptr;
    EXPECT_EQ(Reasons(sink->Events(), second), (std::vector<uint32_t>{QZ_TIMER_KILLED}));
    EXPECT_NE(added, 0u);
    EXPECT_TRUE(timer->GetDueTime(added, nullptr)); // not fired in the pass that added it
    timer->Release();
    sink->Release();
}

TEST(Timer, EventsRunOnTheComponentsThread)
{
    TestQueueThread owner;
    auto* component = new TimedComponent;
    ASSERT_TRUE(component->RegisterProxies(nullptr, owner.Id()));
    CQzTimer* timer = QzGetTimer();
    CQzTimer::CQzTimerThread* poller = timer->StartThread(10, 0);
    ASSERT_NE(poller, nullptr);
    EXPECT_EQ(poller->GetOwner(), timer);

    uint32_t periodic = timer->AddTimer(component->Sink(), 30, true);
    uint32_t oneShot = timer->AddTimer(component->Sink(), 20, false);
    EXPECT_EQ(component->GetReferenceCount(), 3); // creator and one per timer
    ASSERT_TRUE(WaitFor([&] { return component->Count(periodic, QZ_TIMER_DUE) >= 3; }));
    ASSERT_TRUE(WaitFor([&] { return component->Count(oneShot, QZ_TIMER_REMOVED) == 1; }));
    EXPECT_TRUE(timer->KillTimer(periodic));
    ASSERT_TRUE(WaitFor([&] { return component->Count(periodic, QZ_TIMER_KILLED) == 1; }));
    // Released through the proxy, on the owner's thread.
    ASSERT_TRUE(WaitFor([&] { return component->GetReferenceCount() == 1; }));
    timer->StopThread(poller);

    EXPECT_EQ(component->Count(oneShot, QZ_TIMER_DUE), 1u);
    {
        std::lock_guard<std::mutex> lock(component->mutex);
        for (const Event& e : component->events)
            EXPECT_EQ(e.thread, owner.Id());
        // The one-shot's events arrive in order: due, then removed.
        std::vector<uint32_t> shot = Reasons(component->events, oneShot);
        EXPECT_EQ(shot, (std::vector<uint32_t>{QZ_TIMER_DUE, QZ_TIMER_REMOVED}));
    }
    component->Release();
}

// Waits on the machine's own clock, which a driven test clock does not stop.
template <class Pred> bool WaitRealFor(Pred pred)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The thread's resolution is a minute: a timer still fires when it is due, not at the next
// look, and a timer added while the thread sleeps counts at once.
TEST(Timer, ATimerFiresAtItsDueTimeNotAtTheNextPoll)
{
    auto* timer = new CQzTimer;
    auto* sink = new DirectSink;
    CQzTimer::CQzTimerThread* thread = timer->StartThread(60000, 0);
    ASSERT_NE(thread, nullptr);
    timer->AddTimer(sink, 10, true);
    ASSERT_TRUE(WaitRealFor([&] { return sink->Events().size() >= 3; }));
    std::vector<Event> events = sink->Events();
    EXPECT_NE(events[0].thread, QzMsgCurrentThreadId());
    timer->StopThread(thread);
    timer->Release();
    sink->Release();
}

TEST(Timer, OnADrivenClockATimerFiresWhenTheClockReachesItsDueTime)
{
    QzPlatformClockDrive(1000000);
    auto* timer = new CQzTimer;
    auto* sink = new DirectSink;
    CQzTimer::CQzTimerThread* thread = timer->StartThread(60000, 0);
    ASSERT_NE(thread, nullptr);
    const uint32_t id = timer->AddTimer(sink, 100, false);
    QzPlatformClockAdvance(99);
    QzPlatformClockAdvance(1);
    EXPECT_TRUE(WaitRealFor([&] { return sink->Events().size() == 2; }));
    std::vector<uint32_t> reasons = Reasons(sink->Events(), id);
    EXPECT_EQ(reasons, (std::vector<uint32_t>{QZ_TIMER_DUE, QZ_TIMER_REMOVED}));
    timer->StopThread(thread);
    QzPlatformClockRelease();
    timer->Release();
    sink->Release();
}

// Of two threads only the first fires; when it stops, the second takes over.
TEST(Timer, ASecondThreadTakesOverWhenTheFirstStops)
{
    auto* timer = new CQzTimer;
    auto* sink = new DirectSink;
    CQzTimer::CQzTimerThread* first = timer->StartThread(250, 0);
    CQzTimer::CQzTimerThread* second = timer->StartThread(20, 0);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    timer->AddTimer(sink, 5, true);
    ASSERT_TRUE(WaitRealFor([&] { return sink->Events().size() >= 2; }));
    timer->StopThread(first);
    const size_t before = sink->Events().size();
    ASSERT_TRUE(WaitRealFor([&] { return sink->Events().size() >= before + 2; }));
    timer->StopThread(second);
    timer->Release();
    sink->Release();
}

TEST(Timer, StopThreadIgnoresAThreadOfAnotherService)
{
    auto* a = new CQzTimer;
    auto* b = new CQzTimer;
    CQzTimer::CQzTimerThread* poller = a->StartThread(10, 0);
    ASSERT_NE(poller, nullptr);
    EXPECT_EQ(a->GetReferenceCount(), 2);
    b->StopThread(poller);
    EXPECT_TRUE(poller->IsRunning());
    EXPECT_EQ(poller->GetOwner(), a);
    a->StopThread(poller);
    EXPECT_EQ(a->GetReferenceCount(), 1);
    a->Release();
    b->Release();
}
