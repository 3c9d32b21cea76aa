#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>

#include "tests/QzUtils/threads/ThreadsTestSupport.h"
#include "tests/support/QzDrivenClock.h"
#include "tests/support/QzFunctionStub.h"

namespace
{

const char* const kNameA = "{9254D33B-D979-435f-A58E-9B3844E3B146}";
const char* const kNameB = "{56968BDB-237C-401c-B42B-52DF8CDB3259}";

class Registrar : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        setenv("WEMBREL_DEBUG", "1", 1);
        QzGetProxyRegistrar()->SetBroadcastTimes(5000, 10000);
    }
    void TearDown() override
    {
        for (CTestComponent* c : m_components) {
            c->UnregisterProxies();
            c->Release();
        }
        m_components.clear();
        QzGetProxyRegistrar()->StopAllThreads(QZ_INFINITE);
        unsetenv("WEMBREL_DEBUG");
    }
    // A component registered under `name` on a new registrar queue thread.
    CTestComponent* Make(const char* name, uint32_t* threadId = nullptr)
    {
        uint32_t id = QzGetProxyRegistrar()->CreateQueueThread(0);
        EXPECT_NE(id, 0u);
        auto* c = new CTestComponent(name);
        EXPECT_TRUE(c->RegisterProxies(nullptr, id));
        m_components.push_back(c);
        if (threadId != nullptr)
            *threadId = id;
        return c;
    }
    // Keeps the thread inside a call until release is set; returns once it is inside.
    void HoldInACall(uint32_t threadId, QzSyncEvent& release)
    {
        m_entered.Reset();
        QzPostWork(nullptr, threadId, new QzFunctionStub([this, &release] {
                       m_entered.Set();
                       release.Wait(QZ_INFINITE);
                   }),
                   nullptr);
        m_entered.Wait(QZ_INFINITE);
    }
    std::vector<CTestComponent*> m_components;
    QzSyncEvent m_entered;
};

} // namespace

TEST_F(Registrar, PostsFromSeveralThreadsRunInOrderPerSenderOnTheOwnersThread)
{
    uint32_t owner = 0;
    CTestComponent* c = Make(kNameA, &owner);
    auto* peer = QzGetProxyRegistrar()->FindObject<IQzTestPing>(kNameA);
    ASSERT_NE(peer, nullptr);
    constexpr uint32_t kSenders = 4, kEach = 500;
    std::vector<std::thread> senders;
    for (uint32_t s = 0; s < kSenders; ++s) {
        senders.emplace_back([peer, s] {
            for (uint32_t i = 0; i < kEach; ++i)
                EXPECT_EQ(peer->Ping(s, i), 0);
        });
    }
    for (auto& t : senders)
        t.join();
    peer->Release();
    ASSERT_TRUE(WaitFor([&] {
        std::lock_guard<std::mutex> lock(c->mutex);
        return c->pings.size() == kSenders * kEach;
    }));
    std::lock_guard<std::mutex> lock(c->mutex);
    std::map<uint32_t, uint32_t> next;
    for (size_t i = 0; i < c->pings.size(); ++i) {
        auto [sender, sequence] = c->pings[i];
        ASSERT_EQ(sequence, next[sender]++) << "sender " << sender;
        ASSERT_EQ(c->pingThreads[i], owner);
    }
}

TEST_F(Registrar, TextsReachTheTargetAsCopies)
{
    CTestComponent* c = Make(kNameA);
    char* mine = static_cast<char*>(std::malloc(8));
    std::strcpy(mine, "hello");
    EXPECT_EQ(c->Proxy()->Text(mine, 7, nullptr), 0);
    std::strcpy(mine, "XXXXX"); // the caller may reuse or free its text at once
    std::free(mine);
    c->Proxy()->Text("", 0, "second");
    ASSERT_TRUE(WaitFor([&] {
        std::lock_guard<std::mutex> lock(c->mutex);
        return c->texts.size() == 2;
    }));
    std::lock_guard<std::mutex> lock(c->mutex);
    EXPECT_EQ(c->texts[0], "hello|7|(null)");
    EXPECT_EQ(c->texts[1], "|0|second");
    EXPECT_NE(c->textPointers[0], mine);
}

TEST_F(Registrar, CallsWithoutArgumentsShareOneStub)
{
    CTestComponent* c = Make(kNameA);
    c->Proxy()->Bump();
    c->Proxy()->Bump();
    EXPECT_TRUE(WaitFor([&] { return c->bumps.load() == 2; }));
}

TEST_F(Registrar, WorkForAnEndedThreadRunsInlineWithTheDebuggerLine)
{
    auto* c = new CTestComponent;
    uint32_t ended = 0;
    {
        TestQueueThread owner;
        ended = owner.Id();
    }
    ASSERT_TRUE(c->RegisterProxies(nullptr, ended));
    ::testing::internal::CaptureStderr();
    c->Proxy()->Text("inline", 1, nullptr);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(">>> TRYING TO PERFORM WORK ON A DEAD THREAD <<<\n"), std::string::npos);
    EXPECT_EQ(c->texts.size(), 1u);
    EXPECT_EQ(c->texts[0], "inline|1|(null)");
    c->Release();
}

namespace
{
void RunOn(uint32_t threadId, std::function<void()> f)
{
    std::atomic<bool> done{false};
    QzPostWork(nullptr, threadId, new QzFunctionStub([&] {
                   f();
                   done = true;
               }),
               nullptr);
    WaitFor([&] { return done.load(); });
}
} // namespace

TEST_F(Registrar, WindowThreadRunsWorkPostedToItsWindow)
{
    uint32_t windowThread = 0;
    QzHWND window = QzGetProxyRegistrar()->CreateWindowThread(&windowThread, 0);
    ASSERT_NE(window, nullptr);
    ASSERT_NE(windowThread, 0u);
    EXPECT_EQ(QzMsgGetWindowThreadId(window), windowThread);
    char className[64];
    ASSERT_TRUE(QzMsgGetClassName(window, className, sizeof className));
    EXPECT_STREQ(className, "CQzProxyRegistrar_Window_Class");
    auto* c = new CTestComponent;
    ASSERT_TRUE(c->RegisterProxies(window, 0));
    c->Proxy()->Bump();
    ASSERT_TRUE(WaitFor([&] { return c->bumps.load() == 1; }));
    EXPECT_EQ(c->lastThread.load(), windowThread);
    // Its window's end ends the thread's loop.
    RunOn(windowThread, [&] { QzMsgDestroyWindow(window); });
    EXPECT_TRUE(WaitFor([&] { return !QzMsgThreadHasQueue(windowThread); }));
    c->Release();
}

TEST_F(Registrar, WorkForADestroyedWindowRunsInlineOnlyOnceItsThreadEnded)
{
    auto* owner = new TestQueueThread;
    QzHWND window = nullptr;
    RunOn(owner->Id(), [&] { window = QzMsgCreateWindow("Plain", QzMsgDefWindowProc, nullptr); });
    ASSERT_NE(window, nullptr);
    auto* c = new CTestComponent;
    ASSERT_TRUE(c->RegisterProxies(window, 0));
    c->Proxy()->Bump();
    ASSERT_TRUE(WaitFor([&] { return c->bumps.load() == 1; }));
    EXPECT_EQ(c->lastThread.load(), owner->Id());

    // The window goes while its thread runs on: the work still runs on that thread.
    RunOn(owner->Id(), [&] { QzMsgDestroyWindow(window); });
    ASSERT_FALSE(QzMsgIsWindow(window));
    ::testing::internal::CaptureStderr();
    c->Proxy()->Bump();
    ASSERT_TRUE(WaitFor([&] { return c->bumps.load() == 2; }));
    EXPECT_EQ(c->lastThread.load(), owner->Id());

    // Once the thread has ended, the work runs here, with the dead-window line.
    delete owner;
    c->Proxy()->Bump();
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(c->bumps.load(), 3);
    EXPECT_EQ(c->lastThread.load(), QzMsgCurrentThreadId());
    EXPECT_EQ(err, ">>> TRYING TO PERFORM WORK ON A DEAD WINDOW <<<\n");
    c->Release();
}

TEST_F(Registrar, FindObjectIgnoresCaseAndUnregisterGivesTheReferencesBack)
{
    CTestComponent* c = Make(kNameA);
    EXPECT_EQ(c->GetReferenceCount(), 3); // creator, registration, life-time list
    std::string lower = kNameA;
    for (char& ch : lower)
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    IQzTestPing* found = QzGetProxyRegistrar()->FindObject<IQzTestPing>(lower.c_str());
    EXPECT_EQ(found, c->Proxy());
    EXPECT_EQ(QzGetProxyRegistrar()->FindObject(nullptr), nullptr);
    EXPECT_EQ(QzGetProxyRegistrar()->FindObject(kNameB), nullptr);
    EXPECT_EQ(c->GetReferenceCount(), 4); // the finder's, taken under the registrar's lock
    found->Release();                     // given back on the owner's thread
    EXPECT_TRUE(WaitFor([&] { return c->GetReferenceCount() == 3; }));

    EXPECT_TRUE(QzGetProxyRegistrar()->UnregisterObject(kNameA));
    EXPECT_EQ(QzGetProxyRegistrar()->FindObject(kNameA), nullptr);
    EXPECT_EQ(QzGetProxyRegistrar()->GetLifeTimeCount(), 0u);
    EXPECT_EQ(c->GetReferenceCount(), 1);
    EXPECT_FALSE(QzGetProxyRegistrar()->UnregisterObject(kNameA));
}

TEST_F(Registrar, RegistrationWithoutNameOnlyBindsTheProxy)
{
    uint32_t owner = QzGetProxyRegistrar()->CreateQueueThread(0);
    auto* c = new CTestComponent(nullptr);
    ASSERT_TRUE(c->RegisterProxies(nullptr, owner));
    EXPECT_EQ(QzGetProxyRegistrar()->GetObjectCount(), 0u);
    EXPECT_EQ(QzGetProxyRegistrar()->GetLifeTimeCount(), 0u);
    EXPECT_EQ(c->GetReferenceCount(), 1);
    EXPECT_EQ(c->ProxyObject().GetThreadId(), owner);
    c->Proxy()->Bump();
    EXPECT_TRUE(WaitFor([&] { return c->bumps.load() == 1; }));
    EXPECT_EQ(c->lastThread.load(), owner);
    // Registrations missing a part, or without window and thread, do nothing.
    CQzProxyIQzTestPing other;
    IQzReference* reference = static_cast<CQzReference*>(c);
    EXPECT_FALSE(
        QzGetProxyRegistrar()->RegisterObject(kNameB, nullptr, 0, c, reference, &other, other.GetFace(), c));
    EXPECT_FALSE(QzGetProxyRegistrar()->RegisterObject(kNameB, nullptr, owner, nullptr, reference, &other,
                                                       other.GetFace(), c));
    EXPECT_EQ(QzGetProxyRegistrar()->GetObjectCount(), 0u);
    c->Release();
}

TEST_F(Registrar, ASecondRegistrationDoesNotDoubleTheLifeTimeList)
{
    uint32_t owner = 0;
    CTestComponent* c = Make(kNameA, &owner);
    EXPECT_TRUE(c->RegisterProxies(nullptr, owner));
    EXPECT_EQ(QzGetProxyRegistrar()->GetObjectCount(), 2u);
    EXPECT_EQ(QzGetProxyRegistrar()->GetLifeTimeCount(), 1u);
    EXPECT_TRUE(QzGetProxyRegistrar()->BroadcastLifeTime(1, true));
    std::lock_guard<std::mutex> lock(c->mutex);
    EXPECT_EQ(c->phases, (std::vector<std::string>{"I1"}));
    // The second registration holds a reference of its own.
    EXPECT_TRUE(QzGetProxyRegistrar()->UnregisterObject(kNameA));
}

TEST_F(Registrar, BroadcastWaitsForEveryComponentOnItsOwnThread)
{
    uint32_t t1 = 0, t2 = 0;
    CTestComponent* slow = Make(kNameA, &t1);
    CTestComponent* fast = Make(kNameB, &t2);
    std::atomic<bool> slowDone{false};
    slow->onPhase = [&](uint32_t) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        slowDone = true;
    };
    struct Case {
        uint32_t phase;
        const char* recorded;
    };
    for (Case k : {Case{1, "I1"}, Case{2, "I2"}, Case{5, "D5"}, Case{6, "D6"}, Case{9, "C9"}}) {
        slowDone = false;
        EXPECT_TRUE(QzGetProxyRegistrar()->BroadcastLifeTime(k.phase, true));
        EXPECT_TRUE(slowDone.load()) << k.phase;
        EXPECT_EQ(QzGetProxyRegistrar()->GetBusyCount(), 0);
        std::lock_guard<std::mutex> lock(slow->mutex);
        EXPECT_EQ(slow->phases.back(), k.recorded);
        EXPECT_EQ(slow->phaseThreads.back(), t1);
    }
    std::lock_guard<std::mutex> lock(fast->mutex);
    EXPECT_EQ(fast->phases, (std::vector<std::string>{"I1", "I2", "D5", "D6", "C9"}));
    EXPECT_EQ(fast->phaseThreads.back(), t2);
}

TEST_F(Registrar, APhaseCompletesWhenTheComponentThrowsOrReturnsEarly)
{
    CTestComponent* thrower = Make(kNameA);
    CTestComponent* early = Make(kNameB);
    thrower->ending = CTestComponent::Ending::Throw;
    early->ending = CTestComponent::Ending::ReturnEarly;
    // The clock stands still: only the components' completions can end these phases.
    QzDrivenClockScope clock;
    EXPECT_TRUE(QzGetProxyRegistrar()->BroadcastLifeTime(1, true));
    EXPECT_TRUE(QzGetProxyRegistrar()->BroadcastLifeTime(5, true));
    std::lock_guard<std::mutex> lock(thrower->mutex);
    EXPECT_EQ(thrower->phases, (std::vector<std::string>{"I1", "D5"}));
}

TEST_F(Registrar, ShutDownBroadcastGivesUpAndReportsWhoHangs)
{
    QzGetProxyRegistrar()->SetBroadcastTimes(60, 200);
    CTestComponent* stuck = Make(kNameA);
    Make(kNameB);
    QzSyncEvent release;
    std::atomic<bool> left{false};
    stuck->onPhase = [&](uint32_t) {
        release.Wait(QZ_INFINITE);
        left = true;
    };
    ::testing::internal::CaptureStderr();
    {
        QzDrivenClockScope clock;
        enum class Outcome { Waiting, Finished, GaveUp };
        std::atomic<Outcome> outcome{Outcome::Waiting};
        std::thread broadcaster([&] {
            outcome = QzGetProxyRegistrar()->BroadcastLifeTime(5, true) ? Outcome::Finished : Outcome::GaveUp;
        });
        // Only the stuck one is left to wait for before the clock moves.
        EXPECT_TRUE(QzPollUntil([] { return QzGetProxyRegistrar()->GetBusyCount() == 1; }));
        // Just short of the bound: it still waits, and said so once its report fell due.
        EXPECT_TRUE(QzAdvanceWhenSettled(199));
        EXPECT_TRUE(QzTickWaitsSettle(1, [&] { return outcome.load() != Outcome::Waiting; }));
        EXPECT_EQ(outcome.load(), Outcome::Waiting) << "gave up before its bound";
        QzPlatformClockAdvance(1);
        broadcaster.join();
        EXPECT_EQ(outcome.load(), Outcome::GaveUp);
    }
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Life-time phase 5: still waiting for CTestComponent " + std::string(kNameA)),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("Life-time phase 5: gave up waiting for CTestComponent " + std::string(kNameA)),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find(kNameB), std::string::npos) << err;
    release.Set();
    // A late finish of the abandoned phase counts for nothing.
    EXPECT_TRUE(WaitFor([&] { return left.load(); }));
    EXPECT_EQ(QzGetProxyRegistrar()->GetBusyCount(), 0);
}

TEST_F(Registrar, WorkPostedToTheBroadcastingThreadRunsWhileItWaits)
{
    // A component on the broadcasting thread itself is served by the wait.
    auto* local = new CTestComponent(kNameB);
    ASSERT_TRUE(local->RegisterProxies(nullptr, QzMsgCurrentThreadId()));
    m_components.push_back(local);
    CTestComponent* remote = Make(kNameA);
    IQzTestPing* localPeer = QzGetProxyRegistrar()->FindObject<IQzTestPing>(kNameB);
    remote->onPhase = [&](uint32_t) {
        localPeer->Bump();
        // Finish only after the broadcasting thread ran the call.
        WaitFor([&] { return local->bumps.load() == 1; });
    };
    EXPECT_TRUE(QzGetProxyRegistrar()->BroadcastLifeTime(2, true));
    EXPECT_EQ(local->bumps.load(), 1);
    EXPECT_EQ(local->lastThread.load(), QzMsgCurrentThreadId());
    localPeer->Release(); // posted to this thread: run it here
    QzMsg msg;
    while (QzMsgPeekMessage(&msg, nullptr, QzGetWorkMessage(), QzGetWorkMessage(), QZ_PM_REMOVE))
        QzDispatchWork(&msg);
    std::lock_guard<std::mutex> lock(local->mutex);
    EXPECT_EQ(local->phases, (std::vector<std::string>{"I2"}));
}

TEST(WorkDispatch, OnlyWorkMessagesWithAStubAreHandled)
{
    QzMsg msg;
    msg.message = QZ_WM_USER;
    EXPECT_FALSE(QzDispatchWork(&msg));
    msg.message = QzGetWorkMessage();
    msg.wParam = 0;
    EXPECT_FALSE(QzDispatchWork(&msg));
    EXPECT_FALSE(QzDispatchWork(nullptr));
    EXPECT_EQ(QzGetWorkMessage(), QzMsgRegisterMessage("qzcwmworkdispatcher"));
}

TEST(Proxy, SetTargetKeepsZeroThreadButAlwaysReplacesTheWindow)
{
    CQzProxyIQzTestPing proxy;
    auto* c = new CTestComponent;
    auto window = reinterpret_cast<QzHWND>(uintptr_t{0x1234});
    proxy.SetTarget(static_cast<IQzTestPing*>(c), static_cast<CQzReference*>(c), window, 77);
    proxy.SetTarget(nullptr, nullptr, nullptr, 0);
    EXPECT_EQ(proxy.GetThreadId(), 77u);
    EXPECT_EQ(proxy.GetWindow(), nullptr);
    EXPECT_EQ(proxy.GetTarget(), static_cast<void*>(static_cast<IQzTestPing*>(c)));
    EXPECT_EQ(proxy.GetTargetReference(), static_cast<IQzReference*>(static_cast<CQzReference*>(c)));
    c->Release();
}

TEST(Proxy, InterfaceLookup)
{
    CQzProxyIQzTestPing proxy;
    void* out = nullptr;
    EXPECT_EQ(proxy.GetFace()->QueryInterface(IQzTestPing::QzIID, &out), S_OK);
    EXPECT_EQ(out, static_cast<void*>(proxy.GetFace()));
    EXPECT_EQ(proxy.QueryInterface(IID_IUnknown, &out), S_OK);
    EXPECT_EQ(out, static_cast<void*>(static_cast<IQzReference*>(static_cast<IQzProxy*>(&proxy))));
    EXPECT_EQ(proxy.QueryInterface(IQzLifeTime::QzIID, &out), E_NOINTERFACE);
    EXPECT_EQ(proxy.QueryInterface(IQzTestPing::QzIID, nullptr), E_NOINTERFACE);
    // No target yet: counting does nothing.
    EXPECT_EQ(proxy.AddRef(), 0);
}

TEST(Proxy, ReleaseDestroysTheTargetOnItsOwnThread)
{
    std::atomic<int> destroyed{0};
    std::atomic<uint32_t> destroyedOn{0};
    TestQueueThread owner;
    auto* c = new CTestComponent(nullptr, &destroyed, &destroyedOn);
    ASSERT_TRUE(c->RegisterProxies(nullptr, owner.Id()));
    IQzTestPing* peer = c->Proxy();
    EXPECT_EQ(peer->AddRef(), 2); // counts on the target at once
    c->Release();
    EXPECT_EQ(peer->Release(), 1); // posted
    ASSERT_TRUE(WaitFor([&] { return destroyed.load() == 1; }));
    EXPECT_EQ(destroyedOn.load(), owner.Id());
}

TEST(Component, LifeTimeFacesShareOneCount)
{
    auto* c = new CTestComponent;
    IQzLifeTime* lifeTime = c;
    IQzTestPing* ping = c;
    lifeTime->AddRef();
    ping->AddRef();
    EXPECT_EQ(c->GetReferenceCount(), 3);
    void* out = nullptr;
    EXPECT_EQ(ping->QueryInterface(IQzLifeTime::QzIID, &out), S_OK);
    EXPECT_EQ(out, static_cast<void*>(lifeTime));
    EXPECT_EQ(lifeTime->QueryInterface(IQzTestPing::QzIID, &out), S_OK);
    EXPECT_EQ(out, static_cast<void*>(ping));
    ping->Release();
    lifeTime->Release();
    EXPECT_EQ(c->Release(), 0);
}

// One bound for all the threads: threads caught in a call are left running (their ids
// reported), the others end, and the call returns once the one bound is spent, not a
// bound per stuck thread.
TEST_F(Registrar, StopAllThreadsKeepsToOneBoundAndNamesTheThreadsLeft)
{
    CQzProxyRegistrar* registrar = QzGetProxyRegistrar();
    const uint32_t idle = registrar->CreateQueueThread(0);
    const uint32_t stuck = registrar->CreateQueueThread(0);
    const uint32_t alsoStuck = registrar->CreateQueueThread(0);
    ASSERT_NE(idle, 0u);
    ASSERT_NE(stuck, 0u);
    ASSERT_NE(alsoStuck, 0u);
    QzSyncEvent release;
    HoldInACall(stuck, release);
    HoldInACall(alsoStuck, release);

    std::vector<uint32_t> left;
    {
        QzDrivenClockScope clock;
        enum class Outcome { Waiting, AllEnded, SomeLeft };
        std::atomic<Outcome> outcome{Outcome::Waiting};
        std::thread stopper(
            [&] { outcome = registrar->StopAllThreads(200, &left) ? Outcome::AllEnded : Outcome::SomeLeft; });
        const auto returned = [&] { return outcome.load() != Outcome::Waiting; };
        // The idle one ends at the request, before the clock moves.
        EXPECT_TRUE(QzPollUntil([&] { return !QzMsgThreadHasQueue(idle); }));
        EXPECT_TRUE(QzAdvanceWhenSettled(199));
        EXPECT_TRUE(QzTickWaitsSettle(1, returned));
        EXPECT_EQ(outcome.load(), Outcome::Waiting) << "gave up before its bound";
        QzPlatformClockAdvance(1);
        // Waiting again here means the second stuck thread got a bound of its own.
        EXPECT_TRUE(QzTickWaitsSettle(1, returned));
        EXPECT_EQ(outcome.load(), Outcome::SomeLeft);
        while (!returned()) {
            QzTickWaitsSettle(1, returned);
            QzPlatformClockAdvance(200);
        }
        stopper.join();
    }
    EXPECT_EQ(left, (std::vector<uint32_t>{stuck, alsoStuck}));
    EXPECT_FALSE(QzMsgThreadHasQueue(idle));
    EXPECT_EQ(registrar->GetThreadCount(), 0u);

    // Let go, they end on their own: the stop asked for stays in force.
    release.Set();
    EXPECT_TRUE(WaitFor([&] { return !QzMsgThreadHasQueue(stuck) && !QzMsgThreadHasQueue(alsoStuck); }));
}

// Before the process ends: every thread is asked at once and its body waited for within
// the one bound, the stuck one named; the list stays, so that a full stop can follow.
TEST_F(Registrar, StopForProcessEndEndsEveryBodyAndKeepsTheThreadsForAFullStop)
{
    CQzProxyRegistrar* registrar = QzGetProxyRegistrar();
    const uint32_t stuck = registrar->CreateQueueThread(0);
    uint32_t windowThread = 0;
    const QzHWND window = registrar->CreateWindowThread(&windowThread, 0);
    ASSERT_NE(stuck, 0u);
    ASSERT_NE(window, nullptr);
    QzSyncEvent release;
    HoldInACall(stuck, release);

    std::vector<uint32_t> left;
    {
        QzDrivenClockScope clock;
        std::atomic<bool> all{true};
        std::thread stopper([&] { all = registrar->StopAllThreadsForProcessEnd(100, &left); });
        // The window thread's body ends at the request, before the clock moves.
        EXPECT_TRUE(QzPollUntil([&] { return !QzMsgThreadHasQueue(windowThread); }));
        EXPECT_TRUE(QzAdvanceWhenSettled(100));
        stopper.join();
        EXPECT_FALSE(all.load());
    }
    EXPECT_EQ(left, (std::vector<uint32_t>{stuck}));
    EXPECT_FALSE(QzMsgIsWindow(window)) << "the window thread's end work did not run";
    EXPECT_EQ(registrar->GetThreadCount(), 2u);

    release.Set();
    left.clear();
    EXPECT_TRUE(registrar->StopAllThreadsForProcessEnd(QZ_INFINITE, &left));
    EXPECT_TRUE(left.empty());
    EXPECT_TRUE(registrar->StopAllThreads(QZ_INFINITE));
    EXPECT_EQ(registrar->GetThreadCount(), 0u);
}

// The last phase with every thread asked to stop right behind it: each component runs the
// phase before its thread ends, and the wait for the phase keeps its bound and names who
// hangs.
TEST_F(Registrar, APhaseWithTheStopsRightBehindItRunsBeforeEachThreadEnds)
{
    CQzProxyRegistrar* registrar = QzGetProxyRegistrar();
    registrar->SetBroadcastTimes(60, 200);
    uint32_t stuckThread = 0, quickThread = 0;
    CTestComponent* stuck = Make(kNameA, &stuckThread);
    CTestComponent* quick = Make(kNameB, &quickThread);
    QzSyncEvent release;
    stuck->onPhase = [&](uint32_t) { release.Wait(QZ_INFINITE); };
    ::testing::internal::CaptureStderr();
    {
        QzDrivenClockScope clock;
        registrar->BroadcastLifeTime(QZ_PHASE_RELEASE, false);
        registrar->RequestStopAllThreads();
        // The quick one's thread ends once it ran the phase, before the clock moves.
        EXPECT_TRUE(QzPollUntil([&] { return !QzMsgThreadHasQueue(quickThread); }));
        enum class Outcome { Waiting, Finished, GaveUp };
        std::atomic<Outcome> outcome{Outcome::Waiting};
        std::thread waiter([&] {
            outcome = registrar->AwaitLifeTime(QZ_PHASE_RELEASE) ? Outcome::Finished : Outcome::GaveUp;
        });
        EXPECT_TRUE(QzAdvanceWhenSettled(200));
        waiter.join();
        EXPECT_EQ(outcome.load(), Outcome::GaveUp);
    }
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Life-time phase 6: gave up waiting for CTestComponent " + std::string(kNameA)),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find(kNameB), std::string::npos) << err;
    {
        std::lock_guard<std::mutex> lock(quick->mutex);
        EXPECT_EQ(quick->phases, (std::vector<std::string>{"D6"}));
    }
    // Let go, the stuck one finishes its phase and then ends at the stop asked before.
    release.Set();
    EXPECT_TRUE(WaitFor([&] { return !QzMsgThreadHasQueue(stuckThread); }));
    {
        std::lock_guard<std::mutex> lock(stuck->mutex);
        EXPECT_EQ(stuck->phases, (std::vector<std::string>{"D6"}));
    }
    // No phase is being broadcast any more: the wait has nothing to wait for.
    EXPECT_TRUE(registrar->AwaitLifeTime(QZ_PHASE_RELEASE));
    EXPECT_EQ(registrar->GetBusyCount(), 0);
}
