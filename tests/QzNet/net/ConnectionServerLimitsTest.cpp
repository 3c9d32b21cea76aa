// The connection server under pressure: a datagram flood against a receiver that falls
// behind, and a listener while the process is out of descriptors.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "QzNet/CQzConnectionServer.h"
#include "QzUtils/CQzErrorStack.h"
#include "QzUtils/CQzReference.h"
#include "QzUtils/QzUtilsHelpers.h"
#include "platform/time/QzPlatformTime.h"
#include "tests/QzNet/net/NetErrorSink.h"
#include "tests/QzNet/net/NetTestPorts.h"

namespace
{

using qznettest::FreePort;
using qznettest::kLoopback;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A receiver on its own thread that frees each datagram block only after it has
// "worked" on it for a while, the way a busy component does. It tracks what it holds:
// the blocks handed to it and not yet freed.
class SlowSink : public IQzConnectionSink, public CQzReference
{
  public:
    QZ_FORWARD_REFERENCE()

    explicit SlowSink(std::chrono::microseconds work) : m_work(work)
    {
        m_thread = std::thread([this] { Consume(); });
    }
    ~SlowSink() override { Shutdown(); }

    void Shutdown()
    {
        {
            std::lock_guard<std::mutex> hold(m_lock);
            m_stop = true;
        }
        m_changed.notify_all();
        if (m_thread.joinable())
            m_thread.join();
        for (auto& [block, length] : m_queue)
            QzFree(block);
        m_queue.clear();
    }

    uint32_t OnListening(uint32_t) override
    {
        m_listening = true;
        return 0;
    }
    uint32_t OnConnection(uint32_t) override { return 0; }
    uint32_t OnAccept(uint32_t newId, uint32_t, CQzIPAddress, SOCKET) override
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_accepted.push_back(newId);
        m_changed.notify_all();
        return 0;
    }
    uint32_t OnDataArrived(uint32_t, uint8_t* data, uint32_t) override
    {
        QzFree(data);
        return 0;
    }
    uint32_t OnPacketArrivedFrom(uint32_t, CQzIPAddress, uint8_t* data, uint32_t length) override
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_queue.emplace_back(data, length);
        m_heldBytes += length;
        m_maxHeldBytes = std::max(m_maxHeldBytes, m_heldBytes);
        m_maxHeldBlocks = std::max(m_maxHeldBlocks, m_queue.size());
        m_changed.notify_all();
        return 0;
    }
    uint32_t OnDataSendReady(uint32_t) override { return 0; }
    uint32_t OnClose(uint32_t) override { return 0; }
    uint32_t OnAdoptSocket(uint32_t, SOCKET socket) override
    {
        ::close(socket);
        return 0;
    }

    bool Listening() const { return m_listening; }
    size_t MaxHeldBytes()
    {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_maxHeldBytes;
    }
    size_t MaxHeldBlocks()
    {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_maxHeldBlocks;
    }
    uint64_t Consumed() const { return m_consumed; }
    uint64_t Fences() const { return m_fences; }
    size_t HeldBlocks()
    {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_queue.size() + (m_working ? 1 : 0);
    }
    size_t Accepted()
    {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_accepted.size();
    }
    bool WaitForAccepts(size_t count, std::chrono::milliseconds limit)
    {
        std::unique_lock<std::mutex> hold(m_lock);
        return m_changed.wait_for(hold, limit, [&] { return m_accepted.size() >= count; });
    }

  private:
    void Consume()
    {
        std::unique_lock<std::mutex> hold(m_lock);
        while (!m_stop) {
            if (m_queue.empty()) {
                m_changed.wait(hold);
                continue;
            }
            auto [block, length] = m_queue.front();
            m_queue.pop_front();
            m_working = true;
            hold.unlock();
            std::this_thread::sleep_for(m_work);
            QzFree(block);
            if (length == 1)
                ++m_fences;
            ++m_consumed;
            hold.lock();
            m_working = false;
            m_heldBytes -= length;
        }
    }

    std::chrono::microseconds m_work;
    std::thread m_thread;
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::deque<std::pair<uint8_t*, uint32_t>> m_queue;
    size_t m_heldBytes = 0;
    size_t m_maxHeldBytes = 0;
    size_t m_maxHeldBlocks = 0;
    std::atomic<uint64_t> m_consumed{0};
    // One-byte datagrams, which the tests send after a flood's larger ones.
    std::atomic<uint64_t> m_fences{0};
    std::vector<uint32_t> m_accepted;
    std::atomic<bool> m_listening{false};
    bool m_stop = false;
    bool m_working = false;
};

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit)
{
    const auto end = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > end)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

class ConnectionServerLimits : public ::testing::Test
{
  protected:
    void SetUp() override { ASSERT_TRUE(server->Start(0)); }
    void TearDown() override
    {
        server->Stop();
        server->Release();
    }
    CQzConnectionServer* server = new CQzConnectionServer(5003);
};

} // namespace

TEST_F(ConnectionServerLimits, FloodAgainstASlowReceiverHoldsAtTheCap)
{
    // The receiver takes 1 ms per datagram; the flood sends as fast as loopback goes.
    auto* sink = new SlowSink(1ms);
    const uint16_t port = FreePort(SOCK_DGRAM);
    const uint32_t id = server->NewConnectionID();
    server->ListenPackets(id, CQzIPAddress(kLoopback, port), sink);
    ASSERT_TRUE(WaitFor([&] { return sink->Listening(); }, 10s));

    constexpr size_t kDatagram = 1000;
    constexpr size_t kHeldLimit = 10u << 20;
    sockaddr_in target{};
    CQzIPAddress(kLoopback, port).ToSockAddr(target);
    const int peer = ::socket(AF_INET, SOCK_DGRAM, 0);
    std::vector<char> payload(kDatagram, 'f');
    uint64_t sent = 0;
    const auto end = Clock::now() + 20s;
    while (Clock::now() < end) {
        for (int i = 0; i < 256; ++i) {
            if (::sendto(peer, payload.data(), payload.size(), MSG_DONTWAIT,
                         reinterpret_cast<sockaddr*>(&target), sizeof(target)) > 0)
                ++sent;
        }
        // A receiver that holds without bound is plain long before the 20 s are over.
        if (sink->MaxHeldBytes() > kHeldLimit)
            break;
        std::this_thread::yield();
    }
    EXPECT_LE(sink->MaxHeldBytes(), kHeldLimit);
    EXPECT_LE(sink->MaxHeldBlocks(), CQzConnectionServer::kDefaultDatagramBlocks);
    EXPECT_LE(sink->MaxHeldBytes(), CQzConnectionServer::kDefaultDatagramBytes);
    EXPECT_GT(server->GetDroppedDatagramCount(), 0u) << sent << " sent";
    EXPECT_GT(sink->Consumed(), 0u);

    // Once the receiver has caught up, datagrams are delivered again. What the flood
    // left in the kernel's buffer may still be dropped while the receiver catches up: a
    // fence sent whenever the receiver is idle, until one comes through, shows that all
    // of it was read, and the count is taken after that.
    const uint64_t before = sink->Consumed();
    auto fence = [&] {
        return ::sendto(peer, "x", 1, 0, reinterpret_cast<sockaddr*>(&target), sizeof(target)) > 0;
    };
    ASSERT_TRUE(WaitFor(
        [&] {
            if (sink->HeldBlocks() == 0)
                fence();
            return sink->Fences() > 0;
        },
        20s));
    EXPECT_GT(sink->Consumed(), before);
    ASSERT_TRUE(WaitFor([&] { return sink->HeldBlocks() == 0; }, 20s));
    const uint64_t dropped = server->GetDroppedDatagramCount();
    const uint64_t fences = sink->Fences();
    ASSERT_TRUE(fence());
    EXPECT_TRUE(WaitFor([&] { return sink->Fences() > fences; }, 20s));
    EXPECT_EQ(server->GetDroppedDatagramCount(), dropped);
    ::close(peer);
    server->Close(id, 0);
    server->Stop();
    sink->Shutdown();
    sink->Release();
}

TEST_F(ConnectionServerLimits, CapIsASetting)
{
    auto* sink = new SlowSink(std::chrono::microseconds(50000));
    server->SetDatagramLimits(3, 1u << 20);
    const uint16_t port = FreePort(SOCK_DGRAM);
    const uint32_t id = server->NewConnectionID();
    server->ListenPackets(id, CQzIPAddress(kLoopback, port), sink);
    ASSERT_TRUE(WaitFor([&] { return sink->Listening(); }, 10s));
    sockaddr_in target{};
    CQzIPAddress(kLoopback, port).ToSockAddr(target);
    const int peer = ::socket(AF_INET, SOCK_DGRAM, 0);
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(::sendto(peer, "0123456789", 10, 0, reinterpret_cast<sockaddr*>(&target), sizeof(target)),
                  10);
    ASSERT_TRUE(WaitFor([&] { return server->GetDroppedDatagramCount() + sink->Consumed() >= 17; }, 10s));
    EXPECT_LE(sink->MaxHeldBlocks(), 3u);
    ::close(peer);
    server->Stop();
    sink->Shutdown();
    sink->Release();
}

TEST_F(ConnectionServerLimits, ListenerRestsWhileDescriptorsRunOutAndSaysSoOnce)
{
    NetErrorSinkScope scope;
    ASSERT_TRUE(scope.added);
    QzPlatformClockDrive(1000000);
    auto* sink = new SlowSink(0ms);
    const uint16_t port = FreePort(SOCK_STREAM);
    const uint32_t id = server->NewConnectionID();
    server->Listen(id, CQzIPAddress(kLoopback, port), sink, false);
    ASSERT_TRUE(WaitFor([&] { return sink->Listening(); }, 10s));

    constexpr int kClients = 3;
    int clients[kClients];
    for (int& fd : clients)
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    // The sanitizer checks each object type once, with a descriptor of its own: let it
    // check the types of the report path now, while there are descriptors.
    QzReportError(true, 0x80004005u, "before the descriptors run out", 1, nullptr, nullptr, 0);
    QzClearThreadErrorStack();
    // No descriptor left for the server to accept with.
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    int highest = ::dup(0);
    ::close(highest);
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(highest);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    sockaddr_in target{};
    CQzIPAddress(kLoopback, port).ToSockAddr(target);
    for (int fd : clients)
        ::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof(target));

    auto reports = [&] {
        size_t count = 0;
        for (const NetErrorSink::Report& report : scope.sink.Reports())
            count += report.description.rfind("Cannot accept", 0) == 0 ? 1 : 0;
        return count;
    };
    const bool reported = WaitFor([&] { return reports() >= 1; }, 10s);
    // Still out of descriptors after a rest: tried again, not reported again. The try
    // runs in a pass the listener wakes, counted before it is served; a command posted
    // once that count moved runs in a later pass, after the try is over.
    const uint64_t resting = server->GetWakeCount();
    QzPlatformClockAdvance(1000);
    const bool retried = WaitFor([&] { return server->GetWakeCount() > resting; }, 10s);
    const uint64_t retrying = server->GetWakeCount();
    server->Close(server->NewConnectionID(), 0);
    const bool fenced = WaitFor([&] { return server->GetWakeCount() > retrying; }, 10s);
    const size_t reportsWhileFull = reports();
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);

    EXPECT_TRUE(reported);
    EXPECT_TRUE(retried);
    EXPECT_TRUE(fenced);
    EXPECT_EQ(reportsWhileFull, 1u);
    EXPECT_EQ(sink->Accepted(), 0u);
    // Descriptors back: the waiting connections are taken once the rest is over.
    QzPlatformClockAdvance(1000);
    EXPECT_TRUE(sink->WaitForAccepts(kClients, 10s)) << sink->Accepted();
    QzPlatformClockRelease();
    for (int fd : clients)
        ::close(fd);
    server->Stop();
    sink->Shutdown();
    sink->Release();
}
