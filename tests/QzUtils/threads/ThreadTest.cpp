#include <gtest/gtest.h>

#include "QzUtils/CQzEvent.h"
#include "tests/QzUtils/threads/ThreadsTestSupport.h"
#include "tests/support/QzDrivenClock.h"
#include "tests/support/QzFinishesWithin.h"
#include "platform/sync/QzPlatformSync.h"

namespace
{

// A stub that records its run (or its discard) in shared counters.
class CountingStub final : public CQzStubBase
{
  public:
    CountingStub(std::atomic<int>* runs, std::atomic<int>* discards, std::vector<int>* order = nullptr,
                 int tag = 0)
        : m_runs(runs), m_discards(discards), m_order(order), m_tag(tag)
    {
    }
    int32_t Execute(void*) override
    {
        ++*m_runs;
        if (m_order != nullptr)
            m_order->push_back(m_tag);
        delete this;
        return 0;
    }
    void Discard(void*) override
    {
        ++*m_discards;
        delete this;
    }

  private:
    std::atomic<int>* m_runs;
    std::atomic<int>* m_discards;
    std::vector<int>* m_order;
    int m_tag;
};

class BlockingStub final : public CQzStubBase
{
  public:
    explicit BlockingStub(QzSyncEvent* entered, QzSyncEvent* release) : m_entered(entered), m_release(release)
    {
    }
    int32_t Execute(void*) override
    {
        m_entered->Set();
        m_release->Wait(QZ_INFINITE);
        delete this;
        return 0;
    }
    void Discard(void*) override { delete this; }

  private:
    QzSyncEvent* m_entered;
    QzSyncEvent* m_release;
};

// A plain thread whose body ignores stop requests until released.
class StubbornThread : public CQzThread
{
  public:
    StubbornThread(QzSyncEvent* release, std::atomic<int>* destroyed, std::atomic<uint32_t>* destroyedOn)
        : m_release(release), m_destroyed(destroyed), m_destroyedOn(destroyedOn)
    {
    }
    ~StubbornThread() override
    {
        m_destroyedOn->store(QzMsgCurrentThreadId());
        ++*m_destroyed;
    }
    int32_t Execute() override
    {
        running.Set();
        m_release->Wait(QZ_INFINITE);
        stopSeenAfterRelease = IsStopRequested();
        return 0;
    }
    QzSyncEvent running{true, false};
    std::atomic<bool> stopSeenAfterRelease{false};

  private:
    QzSyncEvent* m_release;
    std::atomic<int>* m_destroyed;
    std::atomic<uint32_t>* m_destroyedOn;
};

class HookThread : public CQzQueueThread
{
  public:
    bool initResult = true;
    std::atomic<int> inits{0}, exits{0};
    std::atomic<int32_t> niceInInit{0};
    std::atomic<uint32_t> initThread{0};
    bool InitInstance() override
    {
        ++inits;
        niceInInit = QzSyncGetCurrentThreadNice();
        initThread = QzMsgCurrentThreadId();
        return initResult;
    }
    void ExitInstance() override { ++exits; }
};

// A thread whose start handshake waits (with a generous bound) until its partner's thread
// runs: started one after the other, the first start could never see the second.
class PartnerThread : public CQzQueueThread
{
  public:
    QzSyncEvent running{true, false};
    PartnerThread* partner = nullptr;
    std::atomic<bool> sawPartner{false};
    bool ThreadStart() override
    {
        running.Set();
        sawPartner = partner->running.Wait(30000) == QZ_WAIT_SIGNALLED;
        return CQzQueueThread::ThreadStart();
    }
};

} // namespace

TEST(Thread, StopAndRequestStopOnAThreadThatNeverRan)
{
    auto* thread = new CQzQueueThread;
    EXPECT_TRUE(thread->Stop(0));
    EXPECT_FALSE(thread->IsRunning());
    EXPECT_EQ(thread->RequestStop(), 0);
    EXPECT_FALSE(thread->IsStopRequested());
    EXPECT_FALSE(thread->PostMessage(QZ_WM_USER, 0, 0));
    EXPECT_EQ(thread->GetThreadId(), 0u);
    thread->Release();
}

TEST(Thread, QueueThreadRunsWorkInOrderAndStopsAtQuit)
{
    auto* thread = new CQzQueueThread;
    ASSERT_TRUE(thread->Start(QZ_INFINITE, 0));
    EXPECT_TRUE(thread->IsRunning());
    EXPECT_NE(thread->GetThreadId(), 0u);
    EXPECT_NE(thread->GetThreadId(), QzMsgCurrentThreadId());

    // Hold the loop inside a stub while the rest queues up behind it.
    QzSyncEvent entered, release;
    std::atomic<int> runs{0}, discards{0};
    std::vector<int> order;
    const uint32_t work = QzGetWorkMessage();
    ASSERT_TRUE(
        thread->PostMessage(work, reinterpret_cast<uintptr_t>(new BlockingStub(&entered, &release)), 0));
    entered.Wait(QZ_INFINITE);
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(thread->PostMessage(
            work, reinterpret_cast<uintptr_t>(new CountingStub(&runs, &discards, &order, i)), 0));
    EXPECT_EQ(thread->RequestStop(), 1);
    EXPECT_TRUE(thread->IsStopRequested());
    // Work behind the quit is not run; its stubs are freed when the queue goes.
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(
            thread->PostMessage(work, reinterpret_cast<uintptr_t>(new CountingStub(&runs, &discards)), 0));
    release.Set();
    EXPECT_TRUE(thread->Stop(5000));
    EXPECT_FALSE(thread->IsRunning());
    EXPECT_EQ(runs.load(), 3);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(discards.load(), 2);
    thread->Release();
}

// The base body sleeps until the request wakes it (a body that never sees it hangs here).
TEST(Thread, PlainThreadWithBaseBodyEndsAtTheRequest)
{
    auto* thread = new CQzThread;
    ASSERT_TRUE(thread->Start(QZ_INFINITE, 0));
    EXPECT_TRUE(thread->Stop(QZ_INFINITE));
    thread->Release();
}

// No forced termination on Linux: the thread is left detached and keeps its object alive.
TEST(Thread, StopWhoseTimeOutExpiresLeavesTheThreadDetachedAndItsObjectAlive)
{
    QzSyncEvent release;
    std::atomic<int> destroyed{0};
    std::atomic<uint32_t> destroyedOn{0};
    auto* thread = new StubbornThread(&release, &destroyed, &destroyedOn);
    ASSERT_TRUE(thread->Start(QZ_INFINITE, 0));
    thread->running.Wait(QZ_INFINITE);
    uint32_t threadId = thread->GetThreadId();

    EXPECT_FALSE(thread->Stop(0));
    EXPECT_FALSE(thread->IsRunning());
    EXPECT_EQ(thread->GetReferenceCount(), 2); // ours and the running thread's
    thread->Release();                         // the running thread keeps it alive
    EXPECT_EQ(destroyed.load(), 0);

    release.Set();
    ASSERT_TRUE(WaitFor([&] { return destroyed.load() == 1; }));
    // Destroyed by the detached thread's own last release, on that thread.
    EXPECT_EQ(destroyedOn.load(), threadId);
}

TEST(Thread, StopRequestStaysInForceForADetachedThread)
{
    QzSyncEvent release;
    std::atomic<int> destroyed{0};
    std::atomic<uint32_t> destroyedOn{0};
    auto* thread = new StubbornThread(&release, &destroyed, &destroyedOn);
    thread->AddRef();
    ASSERT_TRUE(thread->Start(QZ_INFINITE, 0));
    thread->running.Wait(QZ_INFINITE);
    EXPECT_FALSE(thread->Stop(10));
    release.Set();
    ASSERT_TRUE(WaitFor([&] { return thread->GetReferenceCount() == 2; }));
    EXPECT_TRUE(thread->stopSeenAfterRelease.load());
    thread->Release();
    thread->Release();
    EXPECT_EQ(destroyed.load(), 1);
}

TEST(Thread, HooksRunOnTheThreadAndARefusedInitEndsIt)
{
    auto* thread = new HookThread;
    ASSERT_TRUE(thread->Start(QZ_INFINITE, 0));
    EXPECT_TRUE(thread->Stop(QZ_INFINITE));
    EXPECT_EQ(thread->inits.load(), 1);
    EXPECT_EQ(thread->exits.load(), 1);
    EXPECT_NE(thread->initThread.load(), QzMsgCurrentThreadId());

    // Started again, with InitInstance refusing: no body, no ExitInstance.
    thread->initResult = false;
    ASSERT_TRUE(thread->Start(QZ_INFINITE, 0));
    ASSERT_TRUE(WaitFor([&] { return thread->GetReferenceCount() == 1; }));
    EXPECT_TRUE(thread->Stop(QZ_INFINITE));
    EXPECT_EQ(thread->inits.load(), 2);
    EXPECT_EQ(thread->exits.load(), 1);
    thread->Release();
}

// Threads launched together start side by side: neither start waits for the other's end.
TEST(Thread, LaunchedThreadsStartSideBySide)
{
    auto* first = new PartnerThread;
    auto* second = new PartnerThread;
    first->partner = second;
    second->partner = first;
    ASSERT_TRUE(first->Launch(0));
    ASSERT_TRUE(second->Launch(0));
    EXPECT_TRUE(first->AwaitStart(QZ_INFINITE));
    EXPECT_TRUE(second->AwaitStart(QZ_INFINITE));
    EXPECT_TRUE(first->sawPartner.load());
    EXPECT_TRUE(second->sawPartner.load());
    EXPECT_NE(first->GetThreadId(), 0u);
    EXPECT_NE(first->GetThreadId(), second->GetThreadId());
    EXPECT_TRUE(first->Stop(QZ_INFINITE));
    EXPECT_TRUE(second->Stop(QZ_INFINITE));
    first->Release();
    second->Release();
}

TEST(Thread, LowerPriorityIsApplied)
{
    auto* thread = new HookThread;
    ASSERT_TRUE(thread->Start(QZ_INFINITE, -1));
    EXPECT_TRUE(thread->Stop(QZ_INFINITE));
    EXPECT_GT(thread->niceInInit.load(), QzSyncGetCurrentThreadNice());
    thread->Release();
}

TEST(Thread, AThrowingWorkItemDoesNotEndTheLoop)
{
    TestQueueThread owner;
    auto* component = new CTestComponent;
    component->RegisterProxies(nullptr, owner.Id());
    component->Proxy()->Fail();
    component->Proxy()->Bump();
    EXPECT_TRUE(WaitFor([&] { return component->bumps.load() == 1; }));
    EXPECT_EQ(component->lastThread.load(), owner.Id());
    component->Release();
}

TEST(Event, WaitResults)
{
    auto* event = new CQzEvent;
    EXPECT_EQ(event->Wait(0), -1);
    ASSERT_TRUE(event->Create());
    {
        // The time-out is the tick source's: not a moment before it, and at it.
        QzDrivenClockScope clock;
        std::atomic<int32_t> result{-2};
        std::thread waiter([&] { result = event->Wait(20); });
        const auto returned = [&] { return result.load() != -2; };
        EXPECT_TRUE(QzAdvanceWhenSettled(19));
        EXPECT_TRUE(QzTickWaitsSettle(1, returned));
        EXPECT_EQ(result.load(), -2) << "timed out early";
        QzPlatformClockAdvance(1);
        waiter.join();
        EXPECT_EQ(result.load(), 1);
    }
    std::thread setter([&] { event->Set(); });
    EXPECT_EQ(event->Wait(QZ_INFINITE), 0);
    setter.join();
    EXPECT_EQ(event->Wait(0), 0); // manual reset: stays set
    event->Reset();
    EXPECT_EQ(event->Wait(0), 1);
    event->Close();
    EXPECT_EQ(event->Wait(0), -1);
    event->Release();
}

// A stop asked for before the new thread has its queue must still end it: the stop is
// counted before the quit is posted, and the loop looks at the count.
TEST(Thread, StartWithTimeOutZeroThenStopAlwaysReturns)
{
    auto* thread = new CQzQueueThread;
    EXPECT_TRUE(QzFinishesWithin(std::chrono::seconds(60), [thread] {
        for (int i = 0; i < 1000; ++i) {
            thread->Start(0, 0);
            thread->Stop(QZ_INFINITE);
        }
    }));
    EXPECT_FALSE(thread->IsRunning());
    thread->Release();
}

// Before the process ends, a thread's body ends with its end work done, but nothing waits
// to join it: a stuck one is reported, and a later Stop still joins every one.
TEST(Thread, StopForProcessEndWaitsForTheEndWorkButLeavesTheJoinToALaterStop)
{
    auto* idle = new CQzQueueThread;
    EXPECT_TRUE(idle->StopForProcessEnd(0)); // never ran
    idle->Release();

    auto* hooked = new HookThread;
    ASSERT_TRUE(hooked->Start(QZ_INFINITE, 0));
    EXPECT_TRUE(hooked->StopForProcessEnd(QZ_INFINITE));
    EXPECT_EQ(hooked->exits.load(), 1);
    EXPECT_TRUE(hooked->IsRunning()) << "joined and released already";
    EXPECT_TRUE(hooked->Stop(QZ_INFINITE));
    EXPECT_FALSE(hooked->IsRunning());
    hooked->Release();

    auto* stuck = new CQzQueueThread;
    ASSERT_TRUE(stuck->Start(QZ_INFINITE, 0));
    QzSyncEvent entered, release;
    ASSERT_TRUE(stuck->PostMessage(QzGetWorkMessage(),
                                   reinterpret_cast<uintptr_t>(new BlockingStub(&entered, &release)), 0));
    entered.Wait(QZ_INFINITE);
    EXPECT_FALSE(stuck->StopForProcessEnd(10));
    release.Set();
    EXPECT_TRUE(stuck->StopForProcessEnd(QZ_INFINITE));
    EXPECT_TRUE(stuck->Stop(QZ_INFINITE));
    stuck->Release();
}
