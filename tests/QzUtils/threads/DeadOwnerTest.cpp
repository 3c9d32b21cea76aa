// Work for a component whose thread has gone: it still runs, but never on two threads at
// once, never under a framework lock, and what cannot run any more gives back what it holds.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "QzUtils/CQzTimer.h"
#include "tests/QzUtils/threads/ThreadsTestSupport.h"

namespace
{

const char* const kName = "{6B1E2C6A-3F0D-4d8e-9A51-0C7E2F4B9D13}";

// The id of a queue thread that has already ended.
uint32_t EndedThreadId()
{
    TestQueueThread owner;
    return owner.Id();
}

// Counts its pings in a plain integer and notices a second thread inside.
class OverlapProbe : public CTestComponent
{
  public:
    int32_t Ping(uint32_t, uint32_t) override
    {
        if (inside.exchange(true))
            ++overlaps;
        const int before = plain;
        std::this_thread::yield();
        plain = before + 1;
        inside = false;
        return 0;
    }
    std::atomic<bool> inside{false};
    std::atomic<int> overlaps{0};
    int plain = 0;
};

// Probes that did not get through in time; joined once the lock they wait for is free.
std::vector<std::thread> g_stragglers;

void JoinStragglers()
{
    for (std::thread& straggler : g_stragglers)
        straggler.join();
    g_stragglers.clear();
}

// Runs `probe` on another thread while the calling one waits (bounded) for it: shows
// whether the calling thread holds a lock that the probe needs.
bool OtherThreadGetsThrough(std::function<void()> probe)
{
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread other([probe, done] {
        probe();
        *done = true;
    });
    const bool through = WaitFor([&] { return done->load(); }, 2000);
    if (through)
        other.join();
    else
        g_stragglers.push_back(std::move(other)); // blocked on a lock this thread holds
    return through;
}

// A timer sink whose events look whether the timer service is free meanwhile.
class TimerLockProbe : public CQzLifeTime, public IQzTimerSink
{
  public:
    explicit TimerLockProbe(CQzTimer* timer) : m_timer(timer) {}
    QZ_FORWARD_REFERENCE();
    int32_t NotifyTimeEvent(uint32_t, uint32_t reason) override
    {
        if (reason == QZ_TIMER_DUE)
            timerFree.push_back(OtherThreadGetsThrough([this] { m_timer->GetTimerCount(); }));
        return 0;
    }
    IQzTimerSink* Sink() { return m_proxyIQzTimerSink.GetFace(); }
    std::vector<bool> timerFree;

  private:
    CQzTimer* m_timer;
    QZ_SERVE_INTERFACE(TimerLockProbe, IQzTimerSink, CQzProxyIQzTimerSink, nullptr);
};

// A queue thread whose end can be held after its loop has finished.
class SlowExitThread : public CQzQueueThread
{
  public:
    void ExitInstance() override
    {
        exiting.Set();
        release.Wait(QZ_INFINITE);
    }
    QzSyncEvent exiting{true, false};
    QzSyncEvent release{true, false};
};

class BumpCounter : public CTestComponent
{
  public:
    BumpCounter(std::atomic<int>* bumps, std::atomic<int>* destroyed, std::atomic<uint32_t>* destroyedOn)
        : CTestComponent(nullptr, destroyed, destroyedOn), m_bumps(bumps)
    {
    }
    int32_t Bump() override
    {
        ++*m_bumps;
        return 0;
    }

  private:
    std::atomic<int>* m_bumps;
};

size_t Occurrences(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

} // namespace

TEST(DeadOwner, CallsFromSeveralThreadsNeverRunOneComponentOnTwoThreadsAtOnce)
{
    auto* c = new OverlapProbe;
    ASSERT_TRUE(c->RegisterProxies(nullptr, EndedThreadId()));
    constexpr int kPosters = 4;
    constexpr int kCalls = 500;
    std::vector<std::thread> posters;
    for (int p = 0; p < kPosters; ++p)
        posters.emplace_back([c] {
            for (int i = 0; i < kCalls; ++i)
                c->Proxy()->Ping(0, static_cast<uint32_t>(i));
        });
    for (std::thread& poster : posters)
        poster.join();
    EXPECT_EQ(c->overlaps.load(), 0);
    EXPECT_EQ(c->plain, kPosters * kCalls);
    c->Release();
}

TEST(DeadOwner, TimerEventsRunAfterTheTimerServiceIsReleased)
{
    auto* timer = new CQzTimer;
    auto* c = new TimerLockProbe(timer);
    ASSERT_TRUE(c->RegisterProxies(nullptr, EndedThreadId()));
    ASSERT_NE(timer->AddTimer(c->Sink(), 0, false), 0u);
    timer->Check(QzGetTickCount64() + 1);
    JoinStragglers();
    EXPECT_EQ(c->timerFree, (std::vector<bool>{true}));
    timer->Release();
    c->Release();
}

TEST(DeadOwner, PhasesRunAfterTheRegistrarIsReleased)
{
    auto* c = new CTestComponent(kName);
    ASSERT_TRUE(c->RegisterProxies(nullptr, EndedThreadId()));
    std::vector<bool> registrarFree;
    c->onPhase = [&](uint32_t) {
        registrarFree.push_back(OtherThreadGetsThrough([] { QzGetProxyRegistrar()->GetObjectCount(); }));
    };
    EXPECT_TRUE(QzGetProxyRegistrar()->BroadcastLifeTime(1, true));
    JoinStragglers();
    EXPECT_EQ(registrarFree, (std::vector<bool>{true}));
    c->UnregisterProxies();
    c->Release();
}

// Work that reaches a thread after its loop has ended is never run; it is reported, and
// each item gives back the reference it held, so a posted Release still frees the object.
TEST(DeadOwner, WorkLeftWhenTheLoopEndsIsReportedAndGivesItsReferencesBack)
{
    setenv("WEMBREL_DEBUG", "1", 1);
    std::atomic<int> bumps{0}, destroyed{0};
    std::atomic<uint32_t> destroyedOn{0};
    auto* thread = new SlowExitThread;
    ASSERT_TRUE(thread->Start(QZ_INFINITE, 0));
    const uint32_t threadId = thread->GetThreadId();
    auto* c = new BumpCounter(&bumps, &destroyed, &destroyedOn);
    ASSERT_TRUE(c->RegisterProxies(nullptr, threadId));
    thread->RequestStop();
    thread->exiting.Wait(QZ_INFINITE);

    IQzTestPing* peer = c->Proxy();
    peer->Bump();
    peer->Text("dropped", 1, "too");
    peer->Release(); // the creator's reference, given back on the owner's thread
    ::testing::internal::CaptureStderr();
    thread->release.Set();
    EXPECT_TRUE(thread->Stop(QZ_INFINITE));
    const std::string err = ::testing::internal::GetCapturedStderr();
    unsetenv("WEMBREL_DEBUG");
    thread->Release();

    EXPECT_EQ(bumps.load(), 0);
    EXPECT_EQ(destroyed.load(), 1);
    EXPECT_EQ(destroyedOn.load(), threadId);
    EXPECT_EQ(Occurrences(err, ">>> WORK DROPPED: ITS THREAD OR WINDOW HAS ENDED <<<\n"), 3u) << err;
}

// A posted call keeps its object alive until it has run, whoever drops the last other
// reference meanwhile; the object then goes on its own thread.
TEST(Proxy, APostedCallKeepsItsTargetAliveUntilItRan)
{
    std::atomic<int> bumps{0}, destroyed{0};
    std::atomic<uint32_t> destroyedOn{0};
    TestQueueThread owner;
    auto* c = new BumpCounter(&bumps, &destroyed, &destroyedOn);
    ASSERT_TRUE(c->RegisterProxies(nullptr, owner.Id()));
    QzSyncEvent entered, release;
    struct Blocker final : CQzStubBase {
        QzSyncEvent* entered;
        QzSyncEvent* release;
        int32_t Execute(void*) override
        {
            entered->Set();
            release->Wait(QZ_INFINITE);
            delete this;
            return 0;
        }
        void Discard(void*) override { delete this; }
    };
    auto* blocker = new Blocker;
    blocker->entered = &entered;
    blocker->release = &release;
    ASSERT_EQ(QzPostWork(nullptr, owner.Id(), blocker, nullptr), 1);
    entered.Wait(QZ_INFINITE);
    c->Proxy()->Bump();
    c->Release(); // the last reference but the call's own
    EXPECT_EQ(destroyed.load(), 0);
    release.Set();
    ASSERT_TRUE(WaitFor([&] { return destroyed.load() == 1; }));
    EXPECT_EQ(bumps.load(), 1);
    EXPECT_EQ(destroyedOn.load(), owner.Id());
}
