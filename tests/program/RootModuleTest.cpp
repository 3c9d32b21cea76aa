// Start-up and shut-down of the nine components in the program's module: threads,
// registrations and life-time phases, and nothing left behind after a failed start.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>
#include <unistd.h>

#include "QzCodec/pvc/PvcCoder.h"
#include "QzUtils/CQzProxyRegistrar.h"
#include "app/interfaces/IZelAudioManager.h"
#include "app/interfaces/IZelCodecManager.h"
#include "app/interfaces/IZelHTTPCalls.h"
#include "app/interfaces/IZelLanthor.h"
#include "app/interfaces/IZelPellan.h"
#include "app/interfaces/IZelRTPManager.h"
#include "app/interfaces/IZelSIPProtocol.h"
#include "app/interfaces/IZelSIPUI.h"
#include "app/interfaces/IZelUSB.h"
#include "program/CZelWembrelRootModule.h"
#include "media/CZelAudioManager.h"
#include "media/CZelCodecManager.h"
#include "sip/CZelSIPProtocol.h"
#include "platform/time/QzPlatformTime.h"
#include "platform/sync/QzPlatformSync.h"
#include "tests/support/QzDrivenClock.h"
#include "tests/support/QzFunctionStub.h"

namespace
{

using namespace std::chrono_literals;

// The phone face opens the program's hand-over window: keep it out of the user's folder.
class RootModuleTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/wembrel-root-XXXXXX";
        const char* dir = mkdtemp(pattern);
        ASSERT_NE(dir, nullptr);
        m_dir = dir;
        setenv("XDG_RUNTIME_DIR", dir, 1);
        setenv("WEMBREL_REGISTRY", (m_dir / "registry.db").c_str(), 1);
    }
    void TearDown() override
    {
        std::error_code ignored;
        std::filesystem::remove_all(m_dir, ignored);
    }

    void ShutDownWithStuckComponents(bool endProcessOnceDown);

    std::filesystem::path m_dir;
};

// Where a registered component's calls go.
CQzProxy* ProxyOf(const char* name)
{
    IQzReference* found = QzGetProxyRegistrar()->FindObject(name);
    if (found != nullptr)
        found->Release(); // the registration keeps it
    return dynamic_cast<CQzProxy*>(found);
}

// Runs a function on another thread and waits (bounded) for it.
bool RunOn(QzHWND window, uint32_t threadId, std::function<void()> fn)
{
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    QzPostWork(window, threadId, new QzFunctionStub([&] {
                   fn();
                   std::lock_guard<std::mutex> lock(mutex);
                   done = true;
                   cv.notify_all();
               }),
               nullptr);
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, 5s, [&] { return done; });
}

const char* const kNames[] = {
    ZEL_REGISTRATION_SIP_PROTOCOL, ZEL_REGISTRATION_CODEC_MANAGER, ZEL_REGISTRATION_AUDIO_MANAGER,
    ZEL_REGISTRATION_SIP_UI,       ZEL_REGISTRATION_HTTP_CALLS,    ZEL_REGISTRATION_RTP_MANAGER,
    ZEL_REGISTRATION_USB,          ZEL_REGISTRATION_LANTHOR,       ZEL_REGISTRATION_PELLAN};

TEST_F(RootModuleTest, StartsNineComponentsOnTheirOwnThreadsAndTakesThemDownAgain)
{
    CQzProxyRegistrar* registrar = QzGetProxyRegistrar();
    auto* module = new CZelWembrelRootModule();
    module->SetHeadlessOn();
    ASSERT_TRUE(module->CreateComponents());

    EXPECT_EQ(registrar->GetObjectCount(), 9u);
    EXPECT_EQ(registrar->GetLifeTimeCount(), 9u);
    EXPECT_EQ(registrar->GetThreadCount(), 9u);
    std::set<uint32_t> threads;
    for (const char* name : kNames) {
        SCOPED_TRACE(name);
        CQzProxy* proxy = ProxyOf(name);
        ASSERT_NE(proxy, nullptr);
        EXPECT_NE(proxy->GetTarget(), nullptr);
        if (std::string(name) == ZEL_REGISTRATION_SIP_UI) {
            // The phone face is reached through its window.
            ASSERT_NE(proxy->GetWindow(), nullptr);
            threads.insert(QzMsgWindowOwnerThreadId(proxy->GetWindow()));
        } else {
            EXPECT_EQ(proxy->GetWindow(), nullptr);
            EXPECT_NE(proxy->GetThreadId(), 0u);
            threads.insert(proxy->GetThreadId());
        }
    }
    EXPECT_EQ(threads.size(), 9u) << "each component has a thread of its own";
    // The module's table names each component as it registered itself.
    for (size_t i = 0; i < CZelWembrelRootModule::kComponentCount; ++i) {
        SCOPED_TRACE(i);
        CQzProxy* proxy = ProxyOf(CZelWembrelRootModule::GetComponentName(i));
        ASSERT_NE(proxy, nullptr);
        EXPECT_EQ(proxy->GetTargetReference(),
                  static_cast<IQzReference*>(static_cast<CQzReference*>(module->GetComponent(i))));
    }
    EXPECT_EQ(threads.count(QzMsgCurrentThreadId()), 0u);

    // The announcement client runs below the others' priority.
    int32_t pellanNice = 0;
    int32_t sipNice = 0;
    ASSERT_TRUE(RunOn(nullptr, ProxyOf(ZEL_REGISTRATION_PELLAN)->GetThreadId(),
                      [&] { pellanNice = QzSyncGetCurrentThreadNice(); }));
    ASSERT_TRUE(RunOn(nullptr, ProxyOf(ZEL_REGISTRATION_SIP_PROTOCOL)->GetThreadId(),
                      [&] { sipNice = QzSyncGetCurrentThreadNice(); }));
    EXPECT_GT(pellanNice, sipNice);

    // The module's own timer face posts to the main thread.
    auto* timerProxy = dynamic_cast<CQzProxy*>(module->GetTimerSinkProxy());
    ASSERT_NE(timerProxy, nullptr);
    EXPECT_EQ(timerProxy->GetThreadId(), QzMsgCurrentThreadId());

    module->DestroyComponents();
    EXPECT_EQ(registrar->GetObjectCount(), 0u);
    EXPECT_EQ(registrar->GetLifeTimeCount(), 0u);
    EXPECT_EQ(registrar->GetThreadCount(), 0u);
    EXPECT_EQ(module->GetSIPProtocol(), nullptr);
    for (const char* name : kNames)
        EXPECT_EQ(registrar->FindObject(name), nullptr);
    module->Release();
}

// A start that fails half way leaves no thread, registration or component behind.
class FailingRootModule : public CZelWembrelRootModule
{
  protected:
    bool LaunchConnectionServer() override { return false; }
};

TEST_F(RootModuleTest, FailedStartStopsWhatItStarted)
{
    CQzProxyRegistrar* registrar = QzGetProxyRegistrar();
    auto* module = new FailingRootModule();
    module->SetHeadlessOn();
    EXPECT_FALSE(module->CreateComponents());
    EXPECT_EQ(registrar->GetThreadCount(), 0u);
    EXPECT_EQ(registrar->GetObjectCount(), 0u);
    EXPECT_EQ(registrar->GetLifeTimeCount(), 0u);
    EXPECT_EQ(module->GetSIPProtocol(), nullptr);
    EXPECT_EQ(module->GetSIPUI(), nullptr);
    // Nothing is left for a shut-down to do.
    module->DestroyComponents();
    module->Release();
}

// A SIP protocol that, at the last shut-down phase, queues work for itself behind a
// blocker: the blocker lets go when the component is destroyed or when its thread is asked
// to stop, whichever comes first. The work must never run after the destruction.
struct ProbeState {
    std::mutex mutex;
    std::condition_variable changed;
    bool destroyed = false;
    bool ranAfterDestruction = false;
    bool ranAlive = false;
    bool blockerTimedOut = false;
};
ProbeState g_probe;

class ProbeSIPProtocol : public CZelSIPProtocol
{
  public:
    using CZelSIPProtocol::CZelSIPProtocol;
    ~ProbeSIPProtocol() override
    {
        std::lock_guard<std::mutex> lock(g_probe.mutex);
        g_probe.destroyed = true;
        g_probe.changed.notify_all();
    }
    int32_t Done(uint32_t phase) override
    {
        if (phase == QZ_PHASE_RELEASE) {
            const uint32_t self = QzMsgCurrentThreadId();
            QzPostWork(nullptr, self, new QzFunctionStub([] { WaitForDestructionOrStop(); }), nullptr);
            QzPostWork(nullptr, self, new QzFunctionStub([this] { Touch(); }), nullptr);
        }
        return CZelSIPProtocol::Done(phase);
    }

  private:
    static void WaitForDestructionOrStop()
    {
        const auto end = std::chrono::steady_clock::now() + 10s;
        std::unique_lock<std::mutex> lock(g_probe.mutex);
        while (!g_probe.destroyed) {
            QzMsg quit;
            if (QzMsgPeekMessage(&quit, nullptr, QZ_WM_QUIT, QZ_WM_QUIT, QZ_PM_NOREMOVE))
                return;
            if (std::chrono::steady_clock::now() > end) {
                g_probe.blockerTimedOut = true;
                return;
            }
            g_probe.changed.wait_for(lock, 1ms);
        }
    }
    void Touch()
    {
        std::lock_guard<std::mutex> lock(g_probe.mutex);
        if (g_probe.destroyed) {
            g_probe.ranAfterDestruction = true; // `this` is gone: do not touch it
            return;
        }
        m_touched = true;
        g_probe.ranAlive = true;
    }

    bool m_touched = false;
};

class ProbeRootModule : public CZelWembrelRootModule
{
  protected:
    CQzLifeTime* CreateComponent(size_t index) override
    {
        return index == 0 ? new ProbeSIPProtocol(*this) : CZelWembrelRootModule::CreateComponent(index);
    }
};

TEST_F(RootModuleTest, WorkQueuedDuringShutDownNeverRunsOnAReleasedComponent)
{
    {
        // Fresh for each run of the test.
        std::lock_guard<std::mutex> lock(g_probe.mutex);
        g_probe.destroyed = g_probe.ranAfterDestruction = g_probe.ranAlive = g_probe.blockerTimedOut = false;
    }
    auto* module = new ProbeRootModule();
    module->SetHeadlessOn();
    ASSERT_TRUE(module->CreateComponents());
    ASSERT_NE(dynamic_cast<ProbeSIPProtocol*>(module->GetSIPProtocol()), nullptr);
    module->DestroyComponents();
    module->Release();

    std::lock_guard<std::mutex> lock(g_probe.mutex);
    EXPECT_TRUE(g_probe.destroyed);
    EXPECT_FALSE(g_probe.blockerTimedOut);
    EXPECT_FALSE(g_probe.ranAfterDestruction) << "work ran on a released component";
}

// Shut-down has one bound: a component stuck in its shut-down phase and another stuck in
// a call are left running, unreleased and named, and the shut-down still ends in time.
struct StuckState {
    QzSyncEvent release{true, false};
    std::atomic<bool> codecInStop{false};
    std::atomic<bool> codecDestroyed{false};
    std::atomic<bool> audioDestroyed{false};
};
StuckState* g_stuck = nullptr;

template <class Pred> bool WaitUntil(Pred pred)
{
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

class StuckInPhaseCodecManager : public CZelCodecManager
{
  public:
    using CZelCodecManager::CZelCodecManager;
    ~StuckInPhaseCodecManager() override { g_stuck->codecDestroyed = true; }
    int32_t Done(uint32_t phase) override
    {
        if (phase == QZ_PHASE_STOP) {
            g_stuck->codecInStop = true;
            g_stuck->release.Wait(QZ_INFINITE);
        }
        return CZelCodecManager::Done(phase);
    }
};

class WatchedAudioManager : public CZelAudioManager
{
  public:
    using CZelAudioManager::CZelAudioManager;
    ~WatchedAudioManager() override { g_stuck->audioDestroyed = true; }
};

class StuckRootModule : public CZelWembrelRootModule
{
  public:
    std::vector<std::string> leftRunning;
    std::atomic<int> processEnds{0};

  protected:
    CQzLifeTime* CreateComponent(size_t index) override
    {
        if (index == 1)
            return new StuckInPhaseCodecManager(*this);
        if (index == 2)
            return new WatchedAudioManager(*this);
        return CZelWembrelRootModule::CreateComponent(index);
    }
    void EndWithThreadsLeft(const std::vector<std::string>& components) override { leftRunning = components; }
    void EndProcess(int) override { ++processEnds; }
};

// Both ways down: the program's own, which ends the process once every thread's body ended,
// must not end it while a stuck thread could still write its report.
TEST_F(RootModuleTest, ShutDownEndsWithinItsBoundAndLeavesStuckComponentsUnreleased)
{
    for (const bool endProcessOnceDown : {false, true}) {
        SCOPED_TRACE(endProcessOnceDown ? "process ends once down" : "full teardown");
        ShutDownWithStuckComponents(endProcessOnceDown);
    }
}

void RootModuleTest::ShutDownWithStuckComponents(bool endProcessOnceDown)
{
    StuckState state;
    g_stuck = &state;
    CQzProxyRegistrar* registrar = QzGetProxyRegistrar();
    constexpr uint32_t kPhaseBoundMs = 1000, kThreadBoundMs = 300;
    registrar->SetBroadcastTimes(100, kPhaseBoundMs);
    auto* module = new StuckRootModule();
    module->SetHeadlessOn();
    module->SetThreadStopBound(kThreadBoundMs);
    module->SetEndProcessOnceDown(endProcessOnceDown);
    ASSERT_TRUE(module->CreateComponents());
    CQzLifeTime* codec = module->GetComponent(1);
    CQzLifeTime* audio = module->GetComponent(2);
    const uint32_t codecThread = ProxyOf(ZEL_REGISTRATION_CODEC_MANAGER)->GetThreadId();
    const uint32_t audioThread = ProxyOf(ZEL_REGISTRATION_AUDIO_MANAGER)->GetThreadId();
    std::vector<uint32_t> healthyThreads;
    for (const char* name : kNames) {
        CQzProxy* proxy = ProxyOf(name);
        const uint32_t thread = proxy->GetWindow() != nullptr ? QzMsgWindowOwnerThreadId(proxy->GetWindow())
                                                              : proxy->GetThreadId();
        if (thread != codecThread && thread != audioThread)
            healthyThreads.push_back(thread);
    }
    // The audio manager's thread is caught in a call that does not return.
    QzPostWork(nullptr, audioThread, new QzFunctionStub([&] { state.release.Wait(QZ_INFINITE); }), nullptr);

    ::testing::internal::CaptureStderr();
    uint64_t tookOnTheClock = 0;
    {
        // The clock moves only while the shut-down waits on it with nothing but the two stuck
        // components left to wait for, so that each bound decides on a known moment however
        // slowly the others go down.
        QzDrivenClockScope clock;
        const uint64_t start = QzPlatformTickCountMs();
        std::atomic<bool> down{false};
        const auto isDown = [&] { return down.load(); };
        const auto waitsOnlyForTheStuck = [&] { return registrar->GetBusyCount() == 2; };
        const auto healthyThreadsEnded = [&] {
            return std::none_of(healthyThreads.begin(), healthyThreads.end(), QzMsgThreadHasQueue);
        };
        std::thread driver([&] {
            const auto advanceOnce = [&](uint64_t ms, auto ready) {
                QzPollUntil([&] { return isDown() || (QzSyncTickWaitsSettled(1) && ready()); });
                if (!isDown())
                    QzPlatformClockAdvance(ms);
            };
            QzPollUntil([&] { return state.codecInStop.load(); });
            advanceOnce(kPhaseBoundMs, waitsOnlyForTheStuck); // the stop phase
            advanceOnce(kPhaseBoundMs, waitsOnlyForTheStuck); // the release phase
            advanceOnce(kThreadBoundMs, healthyThreadsEnded); // the threads
            // A shut-down still waiting here overran its bounds: end it all the same.
            while (!isDown())
                advanceOnce(100, [] { return true; });
        });
        module->DestroyComponents();
        tookOnTheClock = QzPlatformTickCountMs() - start;
        down = true;
        driver.join();
    }
    const std::string err = ::testing::internal::GetCapturedStderr();
    registrar->SetBroadcastTimes(5000, 10000);

    // Two phases given up at their bound and one bound for all the threads, on the clock.
    EXPECT_EQ(tookOnTheClock, 2 * kPhaseBoundMs + kThreadBoundMs);
    for (const uint32_t phase : {QZ_PHASE_STOP, QZ_PHASE_RELEASE})
        EXPECT_NE(err.find("Life-time phase " + std::to_string(phase) + ": gave up waiting for"),
                  std::string::npos)
            << err;
    EXPECT_EQ(module->leftRunning, (std::vector<std::string>{"CZelCodecManager", "CZelAudioManager"}));
    EXPECT_EQ(module->processEnds.load(), 0);
    for (const char* name : {"CZelCodecManager", "CZelAudioManager"})
        EXPECT_NE(err.find(std::string("wembrel: ") + name + " did not stop within 300 ms"),
                  std::string::npos)
            << err;
    EXPECT_EQ(registrar->GetThreadCount(), 0u);
    EXPECT_FALSE(state.codecDestroyed.load());
    EXPECT_FALSE(state.audioDestroyed.load());
    module->Release();

    // Once they let go, their threads end; what they kept is given back here.
    state.release.Set();
    EXPECT_TRUE(
        WaitUntil([&] { return !QzMsgThreadHasQueue(codecThread) && !QzMsgThreadHasQueue(audioThread); }));
    // The last reference may go on the component's own thread, a moment after its queue.
    codec->Release();
    audio->Release();
    EXPECT_TRUE(WaitUntil([&] { return state.codecDestroyed.load() && state.audioDestroyed.load(); }));
    g_stuck = nullptr;
}

// The program's own run ends the process at once after the last phase, once every thread
// ended its body: nothing is released or joined first, as the process's end frees it all.
std::atomic<bool> g_releasePhaseRan{false};

class ReleaseSeenSIPProtocol : public CZelSIPProtocol
{
  public:
    using CZelSIPProtocol::CZelSIPProtocol;
    int32_t Done(uint32_t phase) override
    {
        if (phase == QZ_PHASE_RELEASE)
            g_releasePhaseRan = true;
        return CZelSIPProtocol::Done(phase);
    }
};

class EndingRootModule : public CZelWembrelRootModule
{
  public:
    struct AtEnd {
        int code = -1;
        bool releasePhaseRan = false;
        bool windowGone = false;
        bool connectionServerStopped = false;
        size_t threads = 0;
        size_t componentsAlive = 0;
    };
    std::vector<AtEnd> ends;
    QzHWND faceWindow = nullptr;

  protected:
    CQzLifeTime* CreateComponent(size_t index) override
    {
        return index == 0 ? new ReleaseSeenSIPProtocol(*this) : CZelWembrelRootModule::CreateComponent(index);
    }
    void EndProcess(int code) override
    {
        AtEnd at;
        at.code = code;
        at.releasePhaseRan = g_releasePhaseRan.load();
        at.windowGone = !QzMsgIsWindow(faceWindow);
        at.connectionServerStopped = !GetConnectionServer()->IsRunning();
        at.threads = QzGetProxyRegistrar()->GetThreadCount();
        for (size_t i = 0; i < kComponentCount; ++i)
            at.componentsAlive += GetComponent(i) != nullptr ? 1 : 0;
        ends.push_back(at);
    }
};

TEST_F(RootModuleTest, ProcessEndsOnlyAfterTheLastPhaseAndEveryThreadsEndWork)
{
    g_releasePhaseRan = false;
    CQzProxyRegistrar* registrar = QzGetProxyRegistrar();
    auto* module = new EndingRootModule();
    module->SetHeadlessOn();
    module->SetEndProcessOnceDown(true);
    ASSERT_TRUE(module->CreateComponents());
    module->faceWindow = ProxyOf(ZEL_REGISTRATION_SIP_UI)->GetWindow();
    ASSERT_NE(module->faceWindow, nullptr);

    module->DestroyComponents();
    ASSERT_EQ(module->ends.size(), 1u);
    const EndingRootModule::AtEnd& at = module->ends[0];
    EXPECT_EQ(at.code, 0);
    EXPECT_TRUE(at.releasePhaseRan);
    EXPECT_TRUE(at.windowGone) << "the phone face's thread had not ended its body";
    EXPECT_TRUE(at.connectionServerStopped) << "sockets were left to the process's end";
    EXPECT_EQ(at.threads, 9u);
    EXPECT_EQ(at.componentsAlive, CZelWembrelRootModule::kComponentCount);
    // Where the process goes on (here), the full teardown follows.
    EXPECT_EQ(registrar->GetThreadCount(), 0u);
    EXPECT_EQ(registrar->GetObjectCount(), 0u);
    EXPECT_EQ(module->GetSIPProtocol(), nullptr);
    module->Release();
}

// A quit starts the protocol's close (the calls' ends, the un-REGISTERs) beside the phone
// face's exit rather than behind it, and the face ends the program whichever of the two
// runs first. The face's thread is held busy meanwhile; on the driven clock the face's own
// exit bound never runs out, so only the protocol's answer can end it.
TEST_F(RootModuleTest, AQuitClosesTheProtocolBesideTheFaceWhicheverRunsFirst)
{
    struct Case {
        const char* name;
        bool protocolAnsweredFirst; // closed and answered before the face sees the quit
    };
    for (const Case& c : {Case{"quit signal", false}, Case{"protocol answered first", true}}) {
        SCOPED_TRACE(c.name);
        auto* module = new CZelWembrelRootModule();
        module->SetHeadlessOn();
        ASSERT_TRUE(module->CreateComponents());
        CZelSIPProtocol* protocol = module->GetSIPProtocol();
        const uint32_t sipThread = ProxyOf(ZEL_REGISTRATION_SIP_PROTOCOL)->GetThreadId();
        const QzHWND faceWindow = ProxyOf(ZEL_REGISTRATION_SIP_UI)->GetWindow();
        bool closing = false;
        // What the close posts to its own thread has run once the queue was passed twice.
        const auto settleProtocol = [&] {
            return RunOn(nullptr, sipThread, [] {}) && RunOn(nullptr, sipThread, [&] {
                       closing = protocol->GetRegistrationConditions().applicationClosing;
                   });
        };
        bool quit = false;
        {
            QzDrivenClockScope clock;
            QzSyncEvent faceFree(true, false);
            QzPostWork(faceWindow, 0, new QzFunctionStub([&] { faceFree.Wait(QZ_INFINITE); }), nullptr);
            bool settled = true;
            if (c.protocolAnsweredFirst) {
                protocol->RequestApplicationClose();
                settled = settleProtocol();
            }
            module->OnQuitSignal();
            settled = settleProtocol() && settled;
            faceFree.Set();
            EXPECT_TRUE(settled);
            EXPECT_TRUE(closing) << "the protocol's close waited for the face";
            QzMsg msg{};
            quit = WaitUntil(
                [&] { return QzMsgPeekMessage(&msg, nullptr, QZ_WM_QUIT, QZ_WM_QUIT, QZ_PM_REMOVE); });
        }
        EXPECT_TRUE(quit) << "the face did not end the program";
        module->DestroyComponents();
        module->Release();
    }
}

// The framework's modules come up in order with the program's module and go down with it:
// the utilities module is the current one and the net and codec modules are known while
// it runs; the codec module's start sets the voice library to full quality.
TEST_F(RootModuleTest, FrameworkModulesStartAndStopWithTheModule)
{
    auto* module = new CZelWembrelRootModule();
    ASSERT_NE(module, nullptr);
    const int32_t netUsers = QzNetUsers();

    pvcHint(3, 0);
    ASSERT_TRUE(module->StartFrameworkModules(true, 0));
    CQzModuleBase* utils = CQzUtilsModule::GetCurrentModule();
    ASSERT_NE(utils, nullptr);
    EXPECT_EQ(utils->GetErrorCodeMap(), g_QzUtilsErrorCodes);
    ASSERT_NE(QzGetNetModule(), nullptr);
    EXPECT_EQ(QzGetNetModule()->GetErrorTextTable(), g_qzNetErrorTexts);
    EXPECT_EQ(QzNetUsers(), netUsers + 1);
    ASSERT_NE(QzGetCodecModule(), nullptr);
    EXPECT_EQ(PvcHintLtpCut(), 0);
    EXPECT_EQ(PvcHintCelpSearch(), 256);

    EXPECT_TRUE(module->StartFrameworkModules(false, 0));
    EXPECT_EQ(CQzUtilsModule::GetCurrentModule(), nullptr);
    EXPECT_EQ(QzGetNetModule(), nullptr);
    EXPECT_EQ(QzGetCodecModule(), nullptr);
    EXPECT_EQ(QzNetUsers(), netUsers);
    // A second stop finds nothing left to take down.
    EXPECT_TRUE(module->StartFrameworkModules(false, 0));
    module->Release();
}

} // namespace
