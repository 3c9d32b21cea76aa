// What the connection server's thread costs while it has nothing it can do. A listener
// whose process is out of descriptors stays readable: it rests on the clock instead of
// being polled again at once, so while the clock stands the thread takes (almost) no
// processor time. Each iteration is 100 ms of real time with the clock standing; the CPU
// column is the whole process's (goal: well under 1 ms an iteration), and "wakes" counts
// the server's passes woken for its own work (0 at rest; a spinning listener makes
// thousands).
#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "QzNet/CQzConnectionServer.h"
#include "QzUtils/CQzErrorStack.h"
#include "QzUtils/CQzReference.h"
#include "QzUtils/QzUtilsHelpers.h"
#include "platform/time/QzPlatformTime.h"
#include "tests/QzNet/net/NetTestPorts.h"

namespace
{

using qznettest::FreePort;
using qznettest::kLoopback;

class ListenerSink : public IQzConnectionSink, public CQzReference
{
  public:
    QZ_FORWARD_REFERENCE()

    uint32_t OnListening(uint32_t) override
    {
        listening = true;
        return 0;
    }
    uint32_t OnConnection(uint32_t) override { return 0; }
    uint32_t OnAccept(uint32_t, uint32_t, CQzIPAddress, SOCKET) override { return 0; }
    uint32_t OnDataArrived(uint32_t, uint8_t* data, uint32_t) override
    {
        QzFree(data);
        return 0;
    }
    uint32_t OnPacketArrivedFrom(uint32_t, CQzIPAddress, uint8_t* data, uint32_t) override
    {
        QzFree(data);
        return 0;
    }
    uint32_t OnDataSendReady(uint32_t) override { return 0; }
    uint32_t OnClose(uint32_t) override { return 0; }
    uint32_t OnAdoptSocket(uint32_t, SOCKET socket) override
    {
        ::close(socket);
        return 0;
    }

    std::atomic<bool> listening{false};
};

bool WaitFor(const std::function<bool()>& done)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

void RestingListenerOutOfDescriptors(benchmark::State& state)
{
    QzPlatformClockDrive(1000000);
    auto* server = new CQzConnectionServer(5003);
    auto* sink = new ListenerSink;
    std::vector<int> clients;
    rlimit saved{};
    getrlimit(RLIMIT_NOFILE, &saved);
    const auto end = [&] {
        setrlimit(RLIMIT_NOFILE, &saved);
        for (int fd : clients)
            ::close(fd);
        server->Stop();
        server->Release();
        sink->Release();
        QzPlatformClockRelease();
    };
    const uint16_t port = FreePort();
    if (!server->Start(0)) {
        state.SkipWithError("the connection server did not start");
        end();
        return;
    }
    server->Listen(server->NewConnectionID(), CQzIPAddress(kLoopback, port), sink, false);
    if (!WaitFor([&] { return sink->listening.load(); })) {
        state.SkipWithError("the listener did not come up");
        end();
        return;
    }
    for (int i = 0; i < 3; ++i)
        clients.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
    // A sanitizer build checks each object type once, with a descriptor of its own: the
    // report path's types are checked now, while there are descriptors.
    QzReportError(true, 0x80004005u, "before the descriptors run out", 1, nullptr, nullptr, 0);
    QzClearThreadErrorStack();
    // No descriptor left for the server to accept with.
    const int highest = ::dup(0);
    ::close(highest);
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(highest);
    setrlimit(RLIMIT_NOFILE, &tight);
    const uint64_t before = server->GetWakeCount();
    sockaddr_in target{};
    CQzIPAddress(kLoopback, port).ToSockAddr(target);
    for (int fd : clients)
        ::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof(target));
    // The first accept that finds no descriptor starts the rest.
    if (!WaitFor([&] { return server->GetWakeCount() > before; })) {
        state.SkipWithError("the listener never woke");
        end();
        return;
    }
    const uint64_t resting = server->GetWakeCount();
    for (auto _ : state)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    state.counters["wakes"] = benchmark::Counter(static_cast<double>(server->GetWakeCount() - resting),
                                                 benchmark::Counter::kAvgIterations);
    end();
}

} // namespace

BENCHMARK(RestingListenerOutOfDescriptors)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
