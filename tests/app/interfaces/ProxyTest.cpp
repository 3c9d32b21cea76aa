// Calls through the component proxies: they return at once, run on the owner's thread
// with their own copies of texts and addresses, hand buffers over to the receiver, and
// never lose a handed-over buffer when the call cannot reach the receiver.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "QzUtils/CQzThread.h"
#include "QzUtils/QzUtilsHelpers.h"
#include "app/interfaces/CQzProxyIQzConnectionSink.h"
#include "app/interfaces/CQzProxyIZelCodecManager.h"
#include "app/interfaces/CQzProxyIZelRTPManager.h"
#include "app/interfaces/CQzProxyIZelSIPProtocol.h"
#include "media/CZelCodecManager.h"
#include "media/CZelRTPManager.h"
#include "program/CZelWembrelModule.h"
#include "sip/CZelSIPProtocol.h"
#include "tests/support/QzFunctionStub.h"

namespace
{

using namespace std::chrono_literals;

// A one-shot gate that a stub on the owner's thread waits on.
class Gate
{
  public:
    // The flag is set under the lock before notifying, so a Wait that starts later still sees it
    // open. The gate is never closed again.
    void Open()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open = true;
        m_cv.notify_all();
    }
    // Wait returns true at once if the gate is already open. Otherwise it waits at most 5 s and
    // returns false, so a stuck owner thread fails the test instead of hanging it.
    bool Wait()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, 5s, [this] { return m_open; });
    }

  private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_open = false;
};

// A queue thread standing in for a component's thread.
class OwnerThread
{
  public:
    // EXPECT_TRUE reports a failed start but lets the test go on.
    OwnerThread()
    {
        m_thread = new CQzQueueThread();
        EXPECT_TRUE(m_thread->Start(QZ_INFINITE, 0));
    }
    // Stop comes before Release. Tests that stopped the owner themselves reach here with Stop
    // called a second time.
    ~OwnerThread()
    {
        Stop();
        m_thread->Release();
    }
    uint32_t Id() const { return m_thread->GetThreadId(); }
    // Each function is wrapped in a QzFunctionStub and posted to this thread's queue; a result
    // other than 1 fails the test. ASSERT_EQ in a void function returns from Run on failure.
    void Run(std::function<void()> fn)
    {
        ASSERT_EQ(QzPostWork(nullptr, Id(), new QzFunctionStub(std::move(fn)), nullptr), 1);
    }
    // Blocks the thread until the gate opens.
    void Hold(Gate* gate)
    {
        // Everything posted after this queues behind the blocked item. This lets a test show that
        // a proxy call returned before the receiver ran.
        Run([gate] { gate->Wait(); });
    }
    // Waits until everything posted so far has run.
    bool Drain()
    {
        // The gate is shared so that, if Wait times out, the queued item that later opens it still
        // points at a live gate.
        auto done = std::make_shared<Gate>();
        Run([done] { done->Open(); });
        return done->Wait();
    }
    void Stop() { m_thread->Stop(QZ_INFINITE); }

  private:
    CQzQueueThread* m_thread;
};

template <class I, class Object>
void Bind(CZelProxyT<I>& proxy, Object* object, QzHWND window, uint32_t threadId)
{
    proxy.SetTarget(static_cast<I*>(object), static_cast<IQzReference*>(static_cast<CQzReference*>(object)),
                    window, threadId);
}

// The components are made with the module's face; one module serves every test here.
class ModuleEnvironment : public ::testing::Environment
{
  public:
    // One module is created before the first test and released after the last. Every Recording
    // component built inside a test uses it.
    void SetUp() override { s_module = new CZelWembrelModule(); }
    void TearDown() override
    {
        s_module->Release();
        s_module = nullptr;
    }
    // This is only valid between SetUp and TearDown.
    static IZelAppModule& App() { return *s_module; }

  private:
    static inline CZelWembrelModule* s_module = nullptr;
};
::testing::Environment* const g_moduleEnvironment =
    ::testing::AddGlobalTestEnvironment(new ModuleEnvironment);

class RecordingSIP : public CZelSIPProtocol
{
  public:
    RecordingSIP() : CZelSIPProtocol(ModuleEnvironment::App()) {}
    // This runs on the owner thread while the test thread reads the fields after Drain, hence the
    // lock. callerReturned is set only after the proxy returned to the caller, so ranAfterReturn
    // true shows the call was queued. The 7 lets the test see that the proxy's 0 is its own.
    int32_t RequestCall(uint32_t line, const char* target, uint32_t account, const char* replaces) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        thread = QzMsgCurrentThreadId();
        this->line = line;
        this->target = target == nullptr ? "(null)" : target;
        this->account = account;
        replacesWasNull = replaces == nullptr;
        ranAfterReturn = callerReturned.load();
        ++calls;
        return 7; // never reaches the caller
    }
    // reloads is atomic because the test reads it with no lock while the owner thread may still be
    // running.
    int32_t NotifyReloadSettings() override
    {
        ++reloads;
        return 0;
    }
    // The receiver owns the handed-over block and frees it. Only the pointer value is kept, so the
    // test can compare it with the block it allocated.
    int32_t NotifyPacketArrivedFromLanthor(uint32_t address, uint16_t port, uint8_t* data,
                                           uint32_t length) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        packet = data;
        packetText.assign(reinterpret_cast<const char*>(data), length);
        packetFrom = address;
        packetPort = port;
        QzFree(data);
        return 0;
    }

    std::mutex mutex;
    std::atomic<bool> callerReturned{false};
    uint32_t thread = 0;
    uint32_t line = 0;
    std::string target;
    uint32_t account = 0;
    bool replacesWasNull = false;
    bool ranAfterReturn = false;
    int calls = 0;
    std::atomic<int> reloads{0};
    const void* packet = nullptr;
    std::string packetText;
    uint32_t packetFrom = 0;
    uint16_t packetPort = 0;
};

// Like RecordingSIP, it records under a lock on the owner thread and frees the samples it
// receives.
class RecordingCodecManager : public CZelCodecManager
{
  public:
    RecordingCodecManager() : CZelCodecManager(ModuleEnvironment::App()) {}
    int32_t Encode(uint32_t line, int16_t* samples, uint32_t count, uint32_t skipped) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        thread = QzMsgCurrentThreadId();
        this->line = line;
        received = samples;
        firstSample = samples == nullptr ? 0 : samples[0];
        // For example, with NewSamples(160) the first sample is 1000 and the last is 1159.
        lastSample = samples == nullptr ? 0 : samples[count - 1];
        this->count = count;
        this->skipped = skipped;
        ++calls;
        QzFree(samples); // the receiver owns the block
        return 0;
    }

    std::mutex mutex;
    uint32_t thread = 0;
    uint32_t line = 0;
    const void* received = nullptr;
    int16_t firstSample = 0;
    int16_t lastSample = 0;
    uint32_t count = 0;
    uint32_t skipped = 0;
    int calls = 0;
};

class RecordingRTPManager : public CZelRTPManager
{
  public:
    RecordingRTPManager() : CZelRTPManager(ModuleEnvironment::App()) {}
    // The host name is copied into a std::string at once, so a later change to the caller's
    // address object cannot show up here.
    int32_t NotifyPeerRTPPort(uint32_t line, CQzIPAddress peer) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        this->line = line;
        host = static_cast<const char*>(peer.GetHostName());
        ip = peer.GetIP();
        port = peer.GetPort();
        return 0;
    }

    std::mutex mutex;
    uint32_t line = 0;
    std::string host;
    uint32_t ip = 0;
    uint16_t port = 0;
};

// The samples are allocated with QzAlloc so the receiver can release them with QzFree. Sample i
// holds 1000 + i.
int16_t* NewSamples(uint32_t count)
{
    auto* samples = static_cast<int16_t*>(QzAlloc(count * sizeof(int16_t)));
    for (uint32_t i = 0; i < count; ++i)
        samples[i] = static_cast<int16_t>(1000 + i);
    return samples;
}

TEST(ComponentProxyTest, CallFromAnotherThreadRunsLaterOnTheOwnersThreadWithCopiedTexts)
{
    OwnerThread owner;
    auto* sip = new RecordingSIP();
    CQzProxyIZelSIPProtocol proxy;
    Bind(proxy, sip, nullptr, owner.Id());

    Gate gate;
    // The owner is held, so the queued RequestCall cannot run until the caller has returned,
    // overwritten and freed its text.
    owner.Hold(&gate);
    uint32_t callerThread = 0;
    int32_t result = -1;
    std::thread caller([&] {
        callerThread = QzMsgCurrentThreadId();
        char* target = QzStrDup("sip:alice@example.com");
        result = proxy.RequestCall(3, target, 1, nullptr);
        // The caller's own buffer may go at once: the call carries a copy.
        std::memset(target, 'x', std::strlen(target));
        QzFree(target);
        sip->callerReturned = true;
    });
    // The join comes before Open, so callerReturned is already true when the receiver runs.
    caller.join();
    gate.Open();
    ASSERT_TRUE(owner.Drain());

    {
        std::lock_guard<std::mutex> lock(sip->mutex);
        // The proxy gives 0 at once, while the receiver's 7 is never returned to the caller.
        EXPECT_EQ(result, 0);
        EXPECT_EQ(sip->calls, 1);
        EXPECT_TRUE(sip->ranAfterReturn);
        EXPECT_EQ(sip->thread, owner.Id());
        EXPECT_NE(sip->thread, callerThread);
        EXPECT_EQ(sip->line, 3u);
        EXPECT_EQ(sip->target, "sip:alice@example.com");
        EXPECT_EQ(sip->account, 1u);
        EXPECT_TRUE(sip->replacesWasNull);
    }
    owner.Stop();
    sip->Release();
}

TEST(ComponentProxyTest, AddressArrivesAsItsOwnCopy)
{
    OwnerThread owner;
    auto* rtp = new RecordingRTPManager();
    CQzProxyIZelRTPManager proxy;
    Bind(proxy, rtp, nullptr, owner.Id());

    Gate gate;
    // The owner is held so the caller changes its own host name before the receiver reads the
    // queued copy.
    owner.Hold(&gate);
    std::thread caller([&] {
        CQzIPAddress peer(0x7F000001, 40000);
        peer.SetHostName("peer.example.com");
        proxy.NotifyPeerRTPPort(2, peer);
        peer.SetHostName("changed.example.com"); // the caller keeps using its own
    });
    caller.join();
    gate.Open();
    ASSERT_TRUE(owner.Drain());

    {
        std::lock_guard<std::mutex> lock(rtp->mutex);
        EXPECT_EQ(rtp->line, 2u);
        EXPECT_EQ(rtp->host, "peer.example.com");
        EXPECT_EQ(rtp->ip, 0x7F000001u);
        EXPECT_EQ(rtp->port, 40000);
    }
    owner.Stop();
    rtp->Release();
}

// No gate is used here. Pointer equality shows that each block reached the receiver itself, not a
// copy.
TEST(ComponentProxyTest, BuffersAreHandedOverNotCopied)
{
    OwnerThread owner;
    auto* codec = new RecordingCodecManager();
    auto* sip = new RecordingSIP();
    CQzProxyIZelCodecManager codecProxy;
    CQzProxyIZelSIPProtocol sipProxy;
    Bind(codecProxy, codec, nullptr, owner.Id());
    Bind(sipProxy, sip, nullptr, owner.Id());

    int16_t* samples = NewSamples(160);
    auto* packet = static_cast<uint8_t*>(QzAlloc(5));
    std::memcpy(packet, "hello", 5);
    std::thread caller([&] {
        EXPECT_EQ(codecProxy.Encode(4, samples, 160, 320), 0);
        EXPECT_EQ(sipProxy.NotifyPacketArrivedFromLanthor(0x0A000001, 5060, packet, 5), 0);
    });
    caller.join();
    ASSERT_TRUE(owner.Drain());

    {
        std::lock_guard<std::mutex> lock(codec->mutex);
        EXPECT_EQ(codec->calls, 1);
        EXPECT_EQ(codec->thread, owner.Id());
        EXPECT_EQ(codec->received, samples); // the same block, now freed by the receiver
        EXPECT_EQ(codec->firstSample, 1000);
        EXPECT_EQ(codec->lastSample, 1159);
        EXPECT_EQ(codec->count, 160u);
        EXPECT_EQ(codec->skipped, 320u);
    }
    {
        std::lock_guard<std::mutex> lock(sip->mutex);
        EXPECT_EQ(sip->packet, packet);
        EXPECT_EQ(sip->packetText, "hello");
        EXPECT_EQ(sip->packetFrom, 0x0A000001u);
        EXPECT_EQ(sip->packetPort, 5060);
    }
    owner.Stop();
    codec->Release();
    sip->Release();
}

// Both argument-free calls must run, even though they share a stub.
TEST(ComponentProxyTest, CallsWithoutArgumentsShareOneStubAndEachRuns)
{
    OwnerThread owner;
    auto* sip = new RecordingSIP();
    CQzProxyIZelSIPProtocol proxy;
    Bind(proxy, sip, nullptr, owner.Id());

    Gate gate;
    owner.Hold(&gate);
    proxy.NotifyReloadSettings();
    proxy.NotifyReloadSettings();
    // The held owner keeps both calls queued, so none has run yet.
    EXPECT_EQ(sip->reloads.load(), 0);
    gate.Open();
    ASSERT_TRUE(owner.Drain());
    EXPECT_EQ(sip->reloads.load(), 2);
    owner.Stop();
    sip->Release();
}

// With the owner stopped, each call runs synchronously on the calling thread, so the counts are
// right without any Drain. The samples block still passes to the receiver, which frees it.
TEST(ComponentProxyTest, CallToAnEndedOwnerRunsOnTheCallersThreadWithTheSameRules)
{
    OwnerThread owner;
    auto* sip = new RecordingSIP();
    auto* codec = new RecordingCodecManager();
    CQzProxyIZelSIPProtocol sipProxy;
    CQzProxyIZelCodecManager codecProxy;
    Bind(sipProxy, sip, nullptr, owner.Id());
    Bind(codecProxy, codec, nullptr, owner.Id());
    owner.Stop();

    char* target = QzStrDup("100");
    EXPECT_EQ(sipProxy.RequestCall(1, target, 0, nullptr), 0);
    QzFree(target);
    int16_t* samples = NewSamples(2);
    EXPECT_EQ(codecProxy.Encode(1, samples, 2, 0), 0);

    EXPECT_EQ(sip->calls, 1);
    EXPECT_EQ(sip->thread, QzMsgCurrentThreadId());
    EXPECT_EQ(sip->target, "100");
    EXPECT_EQ(codec->calls, 1);
    EXPECT_EQ(codec->received, samples);
    sip->Release();
    codec->Release();
}

// The blocks of calls that never reach a receiver are freed on the way (the leak checker
// of the sanitizer build sees any that is not).
TEST(ComponentProxyTest, BlocksOfCallsThatCannotBeDeliveredAreFreed)
{
    // No target bound yet.
    CQzProxyIZelCodecManager unbound;
    // With no target bound, each proxy must free the block itself. Otherwise the sanitizer's leak
    // checker reports it.
    unbound.Encode(1, NewSamples(160), 160, 0);
    CQzProxyIQzConnectionSink unboundSink;
    unboundSink.OnDataArrived(9, static_cast<uint8_t*>(QzAlloc(16)), 16);
    unboundSink.OnPacketArrivedFrom(9, CQzIPAddress(0x7F000001, 5060), static_cast<uint8_t*>(QzAlloc(17)),
                                    16);

    // A window that goes away with the call still queued for it.
    OwnerThread owner;
    auto* codec = new RecordingCodecManager();
    CQzProxyIZelCodecManager proxy;
    std::atomic<QzHWND> window{nullptr};
    // The window is made by a work item on the owner thread and read back through the atomic after
    // Drain.
    owner.Run([&] { window = QzMsgCreateWindow("test window", QzWorkWindowProc, nullptr); });
    ASSERT_TRUE(owner.Drain());
    ASSERT_NE(window.load(), nullptr);
    Bind(proxy, codec, window.load(), owner.Id());

    Gate gate;
    // This item blocks on the gate and then destroys the window. The Encode posted below therefore
    // waits behind it and finds its window gone.
    owner.Run([&] {
        gate.Wait();
        QzMsgDestroyWindow(window.load());
    });
    proxy.Encode(2, NewSamples(160), 160, 0);
    gate.Open();
    // Stopping the owner ends its queue. A call count of 0 shows that Encode was dropped, and the
    // leak checker shows whether its block was freed.
    owner.Stop();
    EXPECT_EQ(codec->calls, 0);
    codec->Release();
}

} // namespace
