#include <gtest/gtest.h>

#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "QzNet/CQzConnectionServer.h"
#include "QzNet/CQzSocketBuffer.h"
#include "tests/QzNet/net/NetErrorSink.h"
#include "QzUtils/QzUtilsHelpers.h"
#include "platform/msg/QzPlatformMsg.h"
#include "tests/support/QzFinishesWithin.h"
#include "tests/QzNet/net/NetTestPorts.h"

namespace
{

using qznettest::FreePort;
using qznettest::kLoopback;
constexpr auto kWait = std::chrono::seconds(20);

enum class Kind {
    Listening,
    Connection,
    Accept,
    Data,
    Packet,
    SendReady,
    Close,
    Adopt,
    Readable,
    BindRefused
};

struct Event {
    explicit Event(Kind k, uint32_t i = 0, uint32_t o = 0) : kind(k), id(i), other(o) {}
    Kind kind;
    uint32_t id = 0;
    uint32_t other = 0; // listener id of an accept
    CQzIPAddress address;
    CQzIPAddress local; // of a datagram: the address it was sent to, when told
    std::string data;
    SOCKET socket = INVALID_SOCKET;
    uint32_t threadId = 0;
};

// A sink that behaves like a component's proxy: every event is posted to the sink's own
// thread and recorded there, in the order the server raised it.
class TestSink : public IQzConnectionSink, public CQzReference
{
  public:
    QZ_FORWARD_REFERENCE()

    TestSink()
    {
        std::mutex lock;
        std::condition_variable ready;
        m_thread = std::thread([this, &lock, &ready] {
            QzMsgEnsureQueue();
            {
                std::lock_guard<std::mutex> hold(lock);
                m_threadId = QzMsgCurrentThreadId();
                ready.notify_all(); // under the lock: the creator's condition dies with its frame
            }
            QzMsg message;
            while (QzMsgGetMessage(&message, nullptr, 0, 0) > 0) {
                auto* event = reinterpret_cast<Event*>(message.lParam);
                event->threadId = QzMsgCurrentThreadId();
                if (m_onEvent)
                    m_onEvent(*event);
                {
                    std::lock_guard<std::mutex> hold(m_lock);
                    m_events.push_back(*event);
                }
                m_changed.notify_all();
                delete event;
            }
            // Events that came after the quit are never read: free them, and take no more.
            {
                std::lock_guard<std::mutex> hold(m_postLock);
                m_ended = true;
            }
            while (QzMsgPeekMessage(&message, nullptr, QZ_WM_USER, QZ_WM_USER, QZ_PM_REMOVE))
                delete reinterpret_cast<Event*>(message.lParam);
        });
        std::unique_lock<std::mutex> hold(lock);
        ready.wait(hold, [this] { return m_threadId != 0; });
    }

    ~TestSink() override { Shutdown(); }

    void Shutdown()
    {
        if (m_thread.joinable()) {
            QzMsgPostThreadMessage(m_threadId, QZ_WM_QUIT, 0, 0);
            m_thread.join();
        }
    }

    // Runs on the sink's thread for each event, before it is recorded.
    void OnEvent(std::function<void(const Event&)> handler) { m_onEvent = std::move(handler); }

    uint32_t OnListening(uint32_t id) override { return Post(Event(Kind::Listening, id)); }
    uint32_t OnConnection(uint32_t id) override { return Post(Event(Kind::Connection, id)); }
    uint32_t OnAccept(uint32_t newId, uint32_t listenerId, CQzIPAddress remote, SOCKET socket) override
    {
        Event event(Kind::Accept, newId, listenerId);
        event.address = remote;
        event.socket = socket;
        return Post(event);
    }
    uint32_t OnDataArrived(uint32_t id, uint8_t* data, uint32_t length) override
    {
        Event event(Kind::Data, id);
        event.data.assign(reinterpret_cast<char*>(data), length);
        QzFree(data);
        return Post(event);
    }
    uint32_t OnPacketArrivedFrom(uint32_t id, CQzIPAddress sender, uint8_t* data, uint32_t length) override
    {
        Event event(Kind::Packet, id);
        event.address = sender;
        event.local = m_arrivedAt;
        event.data.assign(reinterpret_cast<char*>(data), length);
        EXPECT_EQ(data[length], 0);
        QzFree(data);
        return Post(event);
    }
    // The server's thread raises one event at a time: the local address rides along to
    // the packet's record, through a sink that only knows OnPacketArrivedFrom too.
    uint32_t OnPacketArrivedAt(uint32_t id, CQzIPAddress sender, CQzIPAddress local, uint8_t* data,
                               uint32_t length) override
    {
        m_arrivedAt = local;
        const uint32_t result = OnPacketArrivedFrom(id, sender, data, length);
        m_arrivedAt.Clear();
        return result;
    }
    uint32_t OnDataSendReady(uint32_t id) override { return Post(Event(Kind::SendReady, id)); }
    uint32_t OnClose(uint32_t id) override { return Post(Event(Kind::Close, id)); }
    uint32_t OnAdoptSocket(uint32_t id, SOCKET socket) override
    {
        Event event(Kind::Adopt, id);
        event.socket = socket;
        return Post(event);
    }
    uint32_t OnReadable(uint32_t id) override { return Post(Event(Kind::Readable, id)); }
    // other: the socket error.
    uint32_t OnBindRefused(uint32_t id, CQzIPAddress local, int32_t error) override
    {
        Event event(Kind::BindRefused, id, static_cast<uint32_t>(error));
        event.local = local;
        return Post(event);
    }

    std::vector<Event> Events()
    {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_events;
    }

    // Waits until the recorded events satisfy the test; false after the time limit.
    bool WaitUntil(const std::function<bool(const std::vector<Event>&)>& test,
                   std::chrono::milliseconds limit = kWait)
    {
        std::unique_lock<std::mutex> hold(m_lock);
        return m_changed.wait_for(hold, limit, [&] { return test(m_events); });
    }

    bool WaitFor(Kind kind, uint32_t id)
    {
        return WaitUntil([&](const std::vector<Event>& events) { return Count(events, kind, id) > 0; });
    }

    static size_t Count(const std::vector<Event>& events, Kind kind, uint32_t id)
    {
        size_t count = 0;
        for (const Event& event : events)
            count += event.kind == kind && event.id == id ? 1 : 0;
        return count;
    }

    size_t Count(Kind kind, uint32_t id)
    {
        std::lock_guard<std::mutex> hold(m_lock);
        return Count(m_events, kind, id);
    }

    std::string DataOf(uint32_t id)
    {
        std::lock_guard<std::mutex> hold(m_lock);
        std::string all;
        for (const Event& event : m_events) {
            if (event.kind == Kind::Data && event.id == id)
                all += event.data;
        }
        return all;
    }

    uint32_t ThreadId() const { return m_threadId; }

  private:
    uint32_t Post(const Event& event)
    {
        auto copy = std::make_unique<Event>(event);
        copy->address.CopyDetached(event.address);
        copy->local.CopyDetached(event.local);
        std::lock_guard<std::mutex> hold(m_postLock);
        if (!m_ended &&
            QzMsgPostThreadMessage(m_threadId, QZ_WM_USER, 0, reinterpret_cast<intptr_t>(copy.get())))
            copy.release();
        return 0;
    }

    std::thread m_thread;
    uint32_t m_threadId = 0;
    std::mutex m_postLock; // a post and the end of the sink's queue never cross
    bool m_ended = false;
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<Event> m_events;
    std::function<void(const Event&)> m_onEvent;
    CQzIPAddress m_arrivedAt; // on the server's thread only
};

// Sinks are counted objects; the tests hold theirs through this.
struct SinkHolder {
    SinkHolder() : sink(new TestSink) {}
    ~SinkHolder()
    {
        sink->Shutdown();
        sink->Release();
    }
    TestSink* operator->() { return sink; }
    TestSink* sink;
};

int RawSocket(int type, uint16_t port)
{
    const int fd = ::socket(AF_INET, type, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(kLoopback);
    address.sin_port = htons(port);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    return fd;
}

CQzIPAddress LocalOf(int fd)
{
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    CQzIPAddress result;
    result.FromSockAddr(address);
    return result;
}

uint8_t* Block(const std::string& text)
{
    auto* block = static_cast<uint8_t*>(QzAlloc(text.size()));
    std::memcpy(block, text.data(), text.size());
    return block;
}

std::string Pattern(size_t size, uint32_t seed)
{
    std::string data(size, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (char& c : data) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    return data;
}

// Reads from a blocking stream socket until the peer ends it; false on a reset.
bool ReadToEnd(int fd, std::string& out)
{
    char buffer[65536];
    for (;;) {
        pollfd entry{fd, POLLIN, 0};
        if (::poll(&entry, 1, 20000) <= 0)
            return false;
        const ssize_t got = ::recv(fd, buffer, sizeof(buffer), 0);
        if (got == 0)
            return true;
        if (got < 0)
            return false;
        out.append(buffer, static_cast<size_t>(got));
    }
}

size_t OpenDescriptors()
{
    size_t count = 0;
    DIR* dir = ::opendir("/proc/self/fd");
    while (dir != nullptr && ::readdir(dir) != nullptr)
        ++count;
    if (dir != nullptr)
        ::closedir(dir);
    return count;
}

class ConnectionServer : public ::testing::Test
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

TEST(ConnectionServerIds, StartAtOneAndNeverRepeat)
{
    auto* server = new CQzConnectionServer(5003);
    EXPECT_EQ(server->NewConnectionID(), 1u);
    EXPECT_EQ(server->NewConnectionID(), 2u);
    server->Release();
}

TEST(ConnectionServerStopped, PostsFailAtOnceAndFreeWhatTheyCarry)
{
    auto* server = new CQzConnectionServer(5003);
    server->Stop(); // never started: returns at once
    SinkHolder sink;
    server->ListenPackets(7, CQzIPAddress(kLoopback, 0), sink.sink);
    server->Connect(8, CQzIPAddress(kLoopback, 1), sink.sink);
    EXPECT_TRUE(sink->WaitFor(Kind::Close, 7));
    EXPECT_TRUE(sink->WaitFor(Kind::Close, 8));
    EXPECT_EQ(server->Close(7, 0), 0u);
    EXPECT_EQ(server->CheckSendReady(7), 0u);
    // Blocks handed over are freed on every path (the sanitizer checks for leaks).
    server->Write(7, Block("lost"), 4);
    server->WriteTo(7, CQzIPAddress(kLoopback, 9), Block("lost"), 4);
    server->Write(7, Block("x"), 0);
    server->WriteTo(7, CQzIPAddress(kLoopback, 9), nullptr, 4);
    server->Connect(9, CQzIPAddress(kLoopback, 1), nullptr); // no sink: nothing at all
    EXPECT_EQ(sink->Count(Kind::Close, 9), 0u);
    server->Release();
}

// The close thread is woken for a close and then at once for the stop: the stop must not
// be lost in the first wake-up, or Stop waits for ever. Every other round closes without
// linger time, which needs no close thread at all.
TEST(ConnectionServerStop, StopRightAfterACloseAlwaysEnds)
{
    std::mutex lock;
    std::condition_variable changed;
    bool done = false;
    std::thread rounds([&] {
        for (int round = 0; round < 300; ++round) {
            SinkHolder sink;
            auto* server = new CQzConnectionServer(5003);
            ASSERT_TRUE(server->Start(0));
            const uint32_t id = server->NewConnectionID();
            server->ListenPackets(id, CQzIPAddress(kLoopback, 0), sink.sink);
            ASSERT_TRUE(sink->WaitFor(Kind::Listening, id));
            server->Close(id, static_cast<uint32_t>(round % 2));
            server->Stop();
            server->Release();
        }
        std::lock_guard<std::mutex> hold(lock);
        done = true;
        changed.notify_all();
    });
    std::unique_lock<std::mutex> hold(lock);
    if (!changed.wait_for(hold, std::chrono::seconds(120), [&] { return done; })) {
        std::fprintf(stderr, "a Stop right after a Close never returned\n");
        std::abort(); // the hung thread cannot be joined
    }
    hold.unlock();
    rounds.join();
}

// A server launched and stopped before its thread is up: the quit must reach a thread that
// has its queue, or Stop waits for ever. It serves again after a full start.
TEST(ConnectionServerStop, StopRightAfterALaunchAlwaysEnds)
{
    EXPECT_TRUE(QzFinishesWithin(std::chrono::seconds(120), [] {
        for (int round = 0; round < 200; ++round) {
            auto* server = new CQzConnectionServer(5003);
            ASSERT_TRUE(server->Launch(0));
            if (round % 2 == 1)
                std::this_thread::yield();
            server->Stop();
            EXPECT_FALSE(server->IsRunning());
            server->Release();
        }
    }));
    SinkHolder sink;
    auto* server = new CQzConnectionServer(5003);
    ASSERT_TRUE(server->Launch(0));
    ASSERT_TRUE(server->AwaitStart());
    const uint32_t id = server->NewConnectionID();
    server->ListenPackets(id, CQzIPAddress(kLoopback, 0), sink.sink);
    EXPECT_TRUE(sink->WaitFor(Kind::Listening, id));
    server->Stop();
    server->Release();
}

TEST_F(ConnectionServer, UdpListenReceiveAndSendOnTheSinksThread)
{
    SinkHolder sink;
    const uint16_t port = FreePort(SOCK_DGRAM);
    const uint32_t id = server->NewConnectionID();
    server->ListenPackets(id, CQzIPAddress(kLoopback, port), sink.sink);
    ASSERT_TRUE(sink->WaitFor(Kind::Listening, id));

    const int peer = RawSocket(SOCK_DGRAM, 0);
    sockaddr_in target{};
    CQzIPAddress(kLoopback, port).ToSockAddr(target);
    ASSERT_EQ(::sendto(peer, "hello", 5, 0, reinterpret_cast<sockaddr*>(&target), sizeof(target)), 5);
    ASSERT_TRUE(sink->WaitFor(Kind::Packet, id));
    const std::vector<Event> events = sink->Events();
    EXPECT_EQ(events.front().kind, Kind::Listening);
    for (const Event& event : events) {
        EXPECT_EQ(event.threadId, sink->ThreadId());
        if (event.kind == Kind::Packet) {
            EXPECT_EQ(event.data, "hello");
            EXPECT_TRUE(event.address == LocalOf(peer));
        }
    }

    server->WriteTo(id, LocalOf(peer), Block("world"), 5);
    char buffer[32];
    pollfd entry{peer, POLLIN, 0};
    ASSERT_EQ(::poll(&entry, 1, 10000), 1);
    sockaddr_in from{};
    socklen_t length = sizeof(from);
    ASSERT_EQ(::recvfrom(peer, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &length), 5);
    EXPECT_EQ(std::string(buffer, 5), "world");
    EXPECT_EQ(ntohs(from.sin_port), port);

    // A datagram id is always ready to send.
    const size_t ready = sink->Count(Kind::SendReady, id);
    EXPECT_NE(server->CheckSendReady(id), 0u);
    EXPECT_TRUE(sink->WaitUntil(
        [&](const std::vector<Event>& e) { return TestSink::Count(e, Kind::SendReady, id) == ready + 1; }));

    EXPECT_NE(server->Close(id, 2000), 0u);
    ASSERT_TRUE(sink->WaitFor(Kind::Close, id));
    EXPECT_EQ(sink->Events().back().kind, Kind::Close);
    ::close(peer);
}

// A datagram socket bound to every address: each datagram says which of our addresses it
// was sent to, and an answer sent from that address leaves from it (and from the socket's
// port), whichever address the system would have chosen.
TEST_F(ConnectionServer, ASocketOnEveryAddressTellsWhereEachDatagramCameAndAnswersFromThere)
{
    SinkHolder sink;
    const uint16_t port = FreePort(SOCK_DGRAM);
    const uint32_t id = server->NewConnectionID();
    server->ListenPackets(id, CQzIPAddress(0, port), sink.sink);
    ASSERT_TRUE(sink->WaitFor(Kind::Listening, id));
    const int peer = RawSocket(SOCK_DGRAM, 0);
    size_t packets = 0;
    for (const uint32_t to : {0x7F000002u, kLoopback, 0x7F000003u}) {
        SCOPED_TRACE(CQzIPAddress(to, port).ToString(true).GetString());
        sockaddr_in target{};
        CQzIPAddress(to, port).ToSockAddr(target);
        ASSERT_EQ(::sendto(peer, "where", 5, 0, reinterpret_cast<sockaddr*>(&target), sizeof(target)), 5);
        ++packets;
        ASSERT_TRUE(sink->WaitUntil(
            [&](const std::vector<Event>& e) { return TestSink::Count(e, Kind::Packet, id) == packets; }));
        const Event arrived = sink->Events().back();
        EXPECT_EQ(arrived.local.GetIP(), to);

        server->WriteTo(id, LocalOf(peer), Block("here"), 4, arrived.local);
        char buffer[32];
        pollfd entry{peer, POLLIN, 0};
        ASSERT_EQ(::poll(&entry, 1, 10000), 1);
        sockaddr_in from{};
        socklen_t length = sizeof(from);
        ASSERT_EQ(::recvfrom(peer, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &length),
                  4);
        EXPECT_EQ(ntohl(from.sin_addr.s_addr), to);
        EXPECT_EQ(ntohs(from.sin_port), port);
    }
    EXPECT_NE(server->Close(id, 0), 0u);
    ASSERT_TRUE(sink->WaitFor(Kind::Close, id));
    ::close(peer);
}

// A datagram socket closed with linger time has nothing to finish sending: it is closed
// by the time its close is reported, and no close thread is made for it (whose queue
// would hold a descriptor of its own).
TEST_F(ConnectionServer, DatagramSocketClosedWithLingerTimeIsClosedAtOnce)
{
    SinkHolder sink;
    const size_t descriptorsBefore = OpenDescriptors();
    const uint32_t id = server->NewConnectionID();
    server->ListenPackets(id, CQzIPAddress(kLoopback, 0), sink.sink);
    ASSERT_TRUE(sink->WaitFor(Kind::Listening, id));
    server->Close(id, 2000);
    ASSERT_TRUE(sink->WaitFor(Kind::Close, id));
    EXPECT_EQ(OpenDescriptors(), descriptorsBefore);
}

// A socket its owner reads itself: the server tells of it once per arming and reads
// nothing; it watches its own copy, so the owner may close its descriptor; Close ends the
// watch and the copy.
TEST_F(ConnectionServer, AWatchedSocketIsToldOfOncePerArmingAndNeverRead)
{
    SinkHolder sink;
    const size_t descriptorsBefore = OpenDescriptors();
    const uint32_t id = server->NewConnectionID();
    const int owner = RawSocket(SOCK_DGRAM, 0);
    const int peer = RawSocket(SOCK_DGRAM, 0);
    sockaddr_in target{};
    LocalOf(owner).ToSockAddr(target);
    auto send = [&](const char* text) {
        ASSERT_EQ(
            ::sendto(peer, text, std::strlen(text), 0, reinterpret_cast<sockaddr*>(&target), sizeof(target)),
            static_cast<ssize_t>(std::strlen(text)));
    };
    auto readable = [&] { return sink->Count(Kind::Readable, id); };
    // A command after which the server's thread has run its loop again.
    uint32_t barrierId = 0;
    auto barrier = [&] {
        barrierId = server->NewConnectionID();
        server->ListenPackets(barrierId, CQzIPAddress(kLoopback, 0), sink.sink);
        ASSERT_TRUE(sink->WaitFor(Kind::Listening, barrierId));
        server->Close(barrierId, 0);
        ASSERT_TRUE(sink->WaitFor(Kind::Close, barrierId));
    };
    server->WatchReadable(id, owner, sink.sink);
    send("one");
    ASSERT_TRUE(sink->WaitFor(Kind::Readable, id));
    send("two");
    barrier();
    EXPECT_EQ(readable(), 1u) << "told again before it was armed";

    // Both datagrams are still the owner's to read.
    char buffer[16];
    EXPECT_EQ(::recv(owner, buffer, sizeof(buffer), MSG_DONTWAIT), 3);
    EXPECT_EQ(std::string(buffer, 3), "one");
    EXPECT_EQ(::recv(owner, buffer, sizeof(buffer), MSG_DONTWAIT), 3);
    EXPECT_EQ(std::string(buffer, 3), "two");

    // Armed with nothing to read, nothing is told; what comes later is.
    EXPECT_NE(server->ArmReadable(id), 0u);
    barrier();
    EXPECT_EQ(readable(), 1u);
    ::close(owner);
    send("three");
    ASSERT_TRUE(sink->WaitUntil(
        [&](const std::vector<Event>& e) { return TestSink::Count(e, Kind::Readable, id) == 2; }));

    server->Close(id, 0);
    ASSERT_TRUE(sink->WaitFor(Kind::Close, id));
    ::close(peer);
    EXPECT_EQ(OpenDescriptors(), descriptorsBefore);
}

// Only an answer wakes the server's thread: the watch, its arming and its end are done on
// the owner's thread (a look-up every minute of an idle phone would otherwise wake it
// three times). Each step ends on the one wake it may cost; a change that went through the
// server's queue costs a pass of its own, as the watch is not polled before it ran.
TEST_F(ConnectionServer, AWatchWakesTheServersThreadOnlyForWhatArrives)
{
    SinkHolder sink;
    const int peer = RawSocket(SOCK_DGRAM, 0);
    const int first = RawSocket(SOCK_DGRAM, 0);
    const int second = RawSocket(SOCK_DGRAM, 0);
    auto send = [&](int to) {
        sockaddr_in target{};
        LocalOf(to).ToSockAddr(target);
        ASSERT_EQ(::sendto(peer, "a", 1, 0, reinterpret_cast<sockaddr*>(&target), sizeof(target)), 1);
    };
    auto drain = [](int socket) {
        char buffer[4];
        while (::recv(socket, buffer, sizeof(buffer), MSG_DONTWAIT) > 0) {
        }
    };
    auto readable = [&](uint32_t id, size_t count) {
        return sink->WaitUntil(
            [&](const std::vector<Event>& e) { return TestSink::Count(e, Kind::Readable, id) == count; });
    };
    const uint64_t before = server->GetWakeCount();

    const uint32_t one = server->NewConnectionID();
    server->WatchReadable(one, first, sink.sink);
    send(first);
    ASSERT_TRUE(readable(one, 1));
    EXPECT_EQ(server->GetWakeCount(), before + 1) << "the watch itself woke the server";

    drain(first);
    EXPECT_NE(server->ArmReadable(one), 0u);
    send(first);
    ASSERT_TRUE(readable(one, 2));
    EXPECT_EQ(server->GetWakeCount(), before + 2) << "the arming woke the server";

    // Its end is told at once, and a second watch's answer is the only wake that follows.
    EXPECT_NE(server->Close(one, 0), 0u);
    EXPECT_TRUE(sink->WaitFor(Kind::Close, one));
    const uint32_t two = server->NewConnectionID();
    server->WatchReadable(two, second, sink.sink);
    send(second);
    ASSERT_TRUE(readable(two, 1));
    EXPECT_EQ(server->GetWakeCount(), before + 3) << "the end of a watch woke the server";
    EXPECT_EQ(sink->Count(Kind::Readable, one), 2u);

    // Not armed: what arrives wakes nothing; armed with something waiting, it is told.
    send(second);
    EXPECT_NE(server->ArmReadable(two), 0u);
    ASSERT_TRUE(readable(two, 2));
    EXPECT_EQ(server->GetWakeCount(), before + 4);
    server->Close(two, 0);
    EXPECT_TRUE(sink->WaitFor(Kind::Close, two));
    EXPECT_EQ(server->ArmReadable(two), 0u) << "an ended watch is armed again";
    ::close(first);
    ::close(second);
    ::close(peer);
}

// A watch asked of a server that has stopped ends at once, and the copy with it.
TEST_F(ConnectionServer, AWatchAskedOfAStoppedServerEndsAtOnce)
{
    SinkHolder sink;
    const int owner = RawSocket(SOCK_DGRAM, 0);
    server->Stop();
    const size_t descriptorsBefore = OpenDescriptors();
    const uint32_t id = server->NewConnectionID();
    server->WatchReadable(id, owner, sink.sink);
    ASSERT_TRUE(sink->WaitFor(Kind::Close, id));
    EXPECT_EQ(server->ArmReadable(id), 0u);
    EXPECT_EQ(OpenDescriptors(), descriptorsBefore);
    ::close(owner);
}

// The owner hears why, then the close: a port another socket holds, an address that is
// not this machine's.
TEST_F(ConnectionServer, UdpBindFailureSaysWhyThenEndsInClose)
{
    SinkHolder sink;
    const int holder = RawSocket(SOCK_DGRAM, 0);
    CQzIPAddress foreign;
    foreign.Set(0xC0000207, 0); // 192.0.2.7, a documentation address no machine here holds
    foreign.SetPort(LocalOf(holder).GetPort());
    const struct {
        CQzIPAddress address;
        int32_t error;
    } cases[] = {{LocalOf(holder), WSAEADDRINUSE}, {foreign, WSAEADDRNOTAVAIL}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address.ToString(true).GetString());
        const uint32_t id = server->NewConnectionID();
        server->ListenPackets(id, c.address, sink.sink);
        ASSERT_TRUE(sink->WaitFor(Kind::Close, id));
        EXPECT_EQ(sink->Count(Kind::Listening, id), 0u);
        std::vector<Kind> kinds;
        for (const Event& event : sink->Events()) {
            if (event.id != id)
                continue;
            kinds.push_back(event.kind);
            if (event.kind == Kind::BindRefused) {
                EXPECT_EQ(static_cast<int32_t>(event.other), c.error);
                EXPECT_TRUE(event.local == c.address);
            }
        }
        EXPECT_EQ(kinds, (std::vector<Kind>{Kind::BindRefused, Kind::Close}));
    }
    ::close(holder);
}

TEST_F(ConnectionServer, PortUnreachableLeavesTheDatagramSocketOpen)
{
    SinkHolder sink;
    const uint16_t port = FreePort(SOCK_DGRAM);
    uint16_t deadPort = FreePort(SOCK_DGRAM);
    for (int i = 0; i < 100 && deadPort == port; ++i)
        deadPort = FreePort(SOCK_DGRAM);
    ASSERT_NE(deadPort, port);
    const uint32_t id = server->NewConnectionID();
    server->ListenPacketsConnected(id, CQzIPAddress(kLoopback, port), CQzIPAddress(kLoopback, deadPort),
                                   sink.sink);
    ASSERT_TRUE(sink->WaitFor(Kind::Listening, id));
    // Each knock may bring back a port-unreachable report, which the next one meets.
    for (int i = 0; i < 5; ++i)
        server->Write(id, Block("knock"), 5);
    const uint32_t fence = server->NewConnectionID();
    server->ListenPackets(fence, CQzIPAddress(kLoopback, 0), sink.sink);
    ASSERT_TRUE(sink->WaitFor(Kind::Listening, fence));
    server->Close(fence, 0);

    // Still served: a datagram from the connected peer's port arrives.
    const int peer = RawSocket(SOCK_DGRAM, deadPort);
    sockaddr_in target{};
    CQzIPAddress(kLoopback, port).ToSockAddr(target);
    ASSERT_EQ(::sendto(peer, "back", 4, 0, reinterpret_cast<sockaddr*>(&target), sizeof(target)), 4);
    ASSERT_TRUE(sink->WaitFor(Kind::Packet, id));
    EXPECT_EQ(sink->Count(Kind::Close, id), 0u);
    server->Close(id, 0);
    ASSERT_TRUE(sink->WaitFor(Kind::Close, id));
    ::close(peer);
}

TEST_F(ConnectionServer, RefusedConnectEndsInCloseOnly)
{
    SinkHolder sink;
    const uint32_t id = server->NewConnectionID();
    server->Connect(id, CQzIPAddress(kLoopback, FreePort(SOCK_STREAM)), sink.sink);
    ASSERT_TRUE(sink->WaitFor(Kind::Close, id));
    EXPECT_EQ(sink->Count(Kind::Connection, id), 0u);
    EXPECT_EQ(sink->Events().size(), 1u);
}

TEST_F(ConnectionServer, CloseOfUnknownIdRaisesNothing)
{
    SinkHolder sink;
    EXPECT_NE(server->Close(4711, 0), 0u);
    // A later event proves the server has run the close.
    const uint32_t id = server->NewConnectionID();
    server->ListenPackets(id, CQzIPAddress(kLoopback, 0), sink.sink);
    ASSERT_TRUE(sink->WaitFor(Kind::Listening, id));
    EXPECT_EQ(sink->Count(Kind::Close, 4711), 0u);
}

// Listener and client both served: accept, connect, a transfer that fills the send area
// in one write, and the send-ready rule.
TEST_F(ConnectionServer, TcpTransferThroughAFullSendArea)
{
    SinkHolder serverSide, clientSide;
    const uint16_t port = FreePort(SOCK_STREAM);
    const uint32_t listenerId = server->NewConnectionID();
    server->Listen(listenerId, CQzIPAddress(kLoopback, port), serverSide.sink, false);
    ASSERT_TRUE(serverSide->WaitFor(Kind::Listening, listenerId));

    const uint32_t clientId = server->NewConnectionID();
    server->Connect(clientId, CQzIPAddress(kLoopback, port), clientSide.sink);
    ASSERT_TRUE(clientSide->WaitFor(Kind::Connection, clientId));
    ASSERT_TRUE(clientSide->WaitFor(Kind::SendReady, clientId));
    ASSERT_TRUE(serverSide->WaitUntil([](const std::vector<Event>& e) {
        for (const Event& event : e)
            if (event.kind == Kind::Accept)
                return true;
        return false;
    }));
    uint32_t acceptedId = 0;
    for (const Event& event : serverSide->Events()) {
        if (event.kind == Kind::Accept) {
            acceptedId = event.id;
            EXPECT_EQ(event.other, listenerId);
            EXPECT_EQ(event.socket, INVALID_SOCKET);
            EXPECT_EQ(event.address.GetIP(), kLoopback);
        }
    }
    ASSERT_NE(acceptedId, 0u);

    // Two checks in a row with nothing sent in between raise one event.
    const size_t before = clientSide->Count(Kind::SendReady, clientId);
    server->CheckSendReady(clientId);
    server->CheckSendReady(clientId);
    // A later event on the same sink marks that both checks have been answered.
    const uint32_t fenceId = server->NewConnectionID();
    server->ListenPackets(fenceId, CQzIPAddress(kLoopback, 0), clientSide.sink);
    ASSERT_TRUE(clientSide->WaitFor(Kind::Listening, fenceId));
    EXPECT_EQ(clientSide->Count(Kind::SendReady, clientId), before + 1);
    server->Close(fenceId, 0);
    server->Write(clientId, Block("x"), 1);

    // One write larger than the socket takes: the rest waits in the send area.
    const std::string payload = Pattern(450000, 1);
    server->Write(clientId, Block(payload), static_cast<uint32_t>(payload.size()));
    server->CheckSendReady(clientId);
    ASSERT_TRUE(serverSide->WaitUntil([&](const std::vector<Event>& e) {
        size_t total = 0;
        for (const Event& event : e)
            if (event.kind == Kind::Data && event.id == acceptedId)
                total += event.data.size();
        return total == payload.size() + 1;
    }));
    EXPECT_EQ(serverSide->DataOf(acceptedId), "x" + payload);
    ASSERT_TRUE(clientSide->WaitUntil([&](const std::vector<Event>& e) {
        return TestSink::Count(e, Kind::SendReady, clientId) >= before + 2;
    }));

    // The other way, and a close from the client's side reaches the accepted one.
    server->Write(acceptedId, Block("reply"), 5);
    ASSERT_TRUE(clientSide->WaitFor(Kind::Data, clientId));
    EXPECT_EQ(clientSide->DataOf(clientId), "reply");
    server->Close(clientId, 0);
    ASSERT_TRUE(clientSide->WaitFor(Kind::Close, clientId));
    ASSERT_TRUE(serverSide->WaitFor(Kind::Close, acceptedId));
    EXPECT_EQ(serverSide->Count(Kind::Close, listenerId), 0u);
}

// A component's own buffer feeds the server one chunk per send-ready, as the relay and
// announcement clients do.
TEST_F(ConnectionServer, ChunkedSendingThroughAComponentBuffer)
{
    SinkHolder sink;
    const int listener = RawSocket(SOCK_STREAM, 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    auto* buffer = new CQzSocketBuffer(92160, 500000);
    const uint32_t id = server->NewConnectionID();
    const std::string payload = Pattern(2 * 30720 + 100, 2);
    const std::string second = Pattern(400000, 3);
    // Everything touching the buffer runs on the sink's thread, where it lives; a
    // Listening event with id 0 is this test's own signal to queue the data.
    sink->OnEvent([&](const Event& event) {
        if (event.kind == Kind::Listening && event.id == 0) {
            EXPECT_TRUE(buffer->ExternalAsyncSend(server, id, payload.data(), payload.size(), 30720));
            EXPECT_TRUE(buffer->ExternalAsyncSend(server, id, second.data(), second.size(), 30720));
        }
        if (event.kind == Kind::SendReady && event.id == id)
            buffer->ExternalAsyncSend(server, id, nullptr, 0, 30720);
    });
    server->Connect(id, LocalOf(listener), sink.sink);
    pollfd entry{listener, POLLIN, 0};
    ASSERT_EQ(::poll(&entry, 1, 10000), 1);
    const int peer = ::accept(listener, nullptr, nullptr);
    ASSERT_TRUE(sink->WaitFor(Kind::Connection, id));
    QzMsgPostThreadMessage(sink->ThreadId(), QZ_WM_USER, 0,
                           reinterpret_cast<intptr_t>(new Event(Kind::Listening, 0)));
    std::string arrived;
    char scratch[65536];
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (arrived.size() < payload.size() + second.size() && std::chrono::steady_clock::now() < deadline) {
        pollfd readable{peer, POLLIN, 0};
        if (::poll(&readable, 1, 1000) == 1) {
            const ssize_t got = ::recv(peer, scratch, sizeof(scratch), 0);
            if (got <= 0)
                break;
            arrived.append(scratch, static_cast<size_t>(got));
        }
    }
    EXPECT_EQ(arrived.size(), payload.size() + second.size());
    EXPECT_TRUE(arrived == payload + second);
    server->Close(id, 0);
    ASSERT_TRUE(sink->WaitFor(Kind::Close, id));
    sink->Shutdown();
    buffer->Release();
    ::close(peer);
    ::close(listener);
}

TEST_F(ConnectionServer, DataSentJustBeforeThePeerClosesIsDelivered)
{
    SinkHolder sink;
    const uint16_t port = FreePort(SOCK_STREAM);
    const uint32_t listenerId = server->NewConnectionID();
    server->Listen(listenerId, CQzIPAddress(kLoopback, port), sink.sink, false);
    ASSERT_TRUE(sink->WaitFor(Kind::Listening, listenerId));

    const std::string payload = Pattern(300000, 4);
    std::thread client([&] {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in target{};
        CQzIPAddress(kLoopback, port).ToSockAddr(target);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof(target)), 0);
        size_t offset = 0;
        while (offset < payload.size()) {
            const ssize_t sent = ::send(fd, payload.data() + offset, payload.size() - offset, MSG_NOSIGNAL);
            if (sent <= 0)
                break;
            offset += static_cast<size_t>(sent);
        }
        ::shutdown(fd, SHUT_WR);
        char drain[256];
        while (::recv(fd, drain, sizeof(drain), 0) > 0) {
        }
        ::close(fd);
    });
    ASSERT_TRUE(sink->WaitUntil([&](const std::vector<Event>& e) {
        for (const Event& event : e)
            if (event.kind == Kind::Close && event.id != listenerId)
                return true;
        return false;
    }));
    client.join();
    uint32_t acceptedId = 0;
    for (const Event& event : sink->Events())
        if (event.kind == Kind::Accept)
            acceptedId = event.id;
    EXPECT_TRUE(sink->DataOf(acceptedId) == payload);
    const std::vector<Event> events = sink->Events();
    EXPECT_EQ(events.back().kind, Kind::Close);
    EXPECT_EQ(events.back().id, acceptedId);
}

// Connects the server to a raw peer that reads nothing, then writes until the kernel is
// full and bytes wait in the server's own send area (no send-ready comes back).
struct QueuedConnection {
    QueuedConnection(CQzConnectionServer* server, TestSink* sink)
    {
        listener = RawSocket(SOCK_STREAM, 0);
        // A small receive window keeps the bytes in the server, not in the kernel.
        const int small = 4096;
        ::setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
        EXPECT_EQ(::listen(listener, 4), 0);
        id = server->NewConnectionID();
        server->Connect(id, LocalOf(listener), sink);
        peer = ::accept(listener, nullptr, nullptr);
        EXPECT_GE(peer, 0);
        EXPECT_TRUE(sink->WaitFor(Kind::Connection, id));
        for (uint32_t round = 0; round < 40 && !queued; ++round) {
            const std::string chunk = Pattern(200000, 10 + round);
            payload += chunk;
            const size_t ready = sink->Count(Kind::SendReady, id);
            server->Write(id, Block(chunk), static_cast<uint32_t>(chunk.size()));
            server->CheckSendReady(id);
            queued = !sink->WaitUntil(
                [&](const std::vector<Event>& e) { return TestSink::Count(e, Kind::SendReady, id) > ready; },
                std::chrono::milliseconds(300));
        }
    }
    ~QueuedConnection()
    {
        ::close(peer);
        ::close(listener);
    }
    int listener = -1;
    int peer = -1;
    uint32_t id = 0;
    std::string payload;
    bool queued = false;
};

TEST_F(ConnectionServer, CloseWithAValueDeliversEverythingQueued)
{
    SinkHolder sink;
    QueuedConnection connection(server, sink.sink);
    ASSERT_TRUE(connection.queued);
    server->Close(connection.id, 5000);
    ASSERT_TRUE(sink->WaitFor(Kind::Close, connection.id));

    std::string arrived;
    EXPECT_TRUE(ReadToEnd(connection.peer, arrived)); // an orderly end, not a reset
    EXPECT_EQ(arrived.size(), connection.payload.size());
    EXPECT_TRUE(arrived == connection.payload);
}

TEST_F(ConnectionServer, StopRightAfterALingeringCloseStillDelivers)
{
    SinkHolder sink;
    QueuedConnection connection(server, sink.sink);
    ASSERT_TRUE(connection.queued);
    std::string arrived;
    bool orderly = false;
    std::thread reader([&] {
        orderly = ReadToEnd(connection.peer, arrived);
        ::close(connection.peer); // lets the server's side finish at once
        connection.peer = -1;
    });
    server->Close(connection.id, 5000);
    server->Stop();
    reader.join();
    EXPECT_TRUE(orderly);
    EXPECT_TRUE(arrived == connection.payload);
}

TEST_F(ConnectionServer, AdoptingListenerHandsOverTheAcceptedSocket)
{
    SinkHolder sink;
    const uint16_t port = FreePort(SOCK_STREAM);
    const uint32_t listenerId = server->NewConnectionID();
    server->Listen(listenerId, CQzIPAddress(kLoopback, port), sink.sink, true);
    ASSERT_TRUE(sink->WaitFor(Kind::Listening, listenerId));
    const int client = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in target{};
    CQzIPAddress(kLoopback, port).ToSockAddr(target);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&target), sizeof(target)), 0);
    ASSERT_TRUE(sink->WaitFor(Kind::Accept, 0));
    SOCKET adopted = INVALID_SOCKET;
    for (const Event& event : sink->Events())
        if (event.kind == Kind::Accept)
            adopted = event.socket;
    ASSERT_NE(adopted, INVALID_SOCKET);

    // Hand it back to be served, then take it over again.
    const uint32_t id = server->NewConnectionID();
    server->WaitData(id, adopted, sink.sink);
    ASSERT_EQ(::send(client, "abc", 3, 0), 3);
    ASSERT_TRUE(sink->WaitFor(Kind::Data, id));
    EXPECT_EQ(sink->DataOf(id), "abc");
    server->AdoptSocket(id);
    ASSERT_TRUE(sink->WaitFor(Kind::Adopt, id));
    const std::vector<Event> events = sink->Events();
    EXPECT_EQ(events[events.size() - 2].kind, Kind::Close);
    EXPECT_EQ(events.back().socket, adopted);
    ::close(adopted);
    ::close(client);
}

TEST_F(ConnectionServer, AHandedOverDescriptorThatIsNotOpenEndsInClose)
{
    SinkHolder sink;
    // A descriptor number that is surely not open.
    const int unused = ::dup(0);
    ASSERT_GE(unused, 0);
    ::close(unused);
    const uint32_t id = server->NewConnectionID();
    server->WaitData(id, unused, sink.sink);
    ASSERT_TRUE(sink->WaitFor(Kind::Close, id));
}

TEST_F(ConnectionServer, StopClosesEveryConnectionFirst)
{
    SinkHolder sink;
    std::vector<uint32_t> ids;
    for (int i = 0; i < 5; ++i) {
        ids.push_back(server->NewConnectionID());
        server->ListenPackets(ids.back(), CQzIPAddress(kLoopback, 0), sink.sink);
    }
    ASSERT_TRUE(sink->WaitUntil([&](const std::vector<Event>& e) {
        size_t count = 0;
        for (const Event& event : e)
            count += event.kind == Kind::Listening ? 1 : 0;
        return count == ids.size();
    }));
    server->Stop();
    ASSERT_TRUE(sink->WaitUntil([&](const std::vector<Event>& e) {
        for (uint32_t id : ids)
            if (TestSink::Count(e, Kind::Close, id) != 1)
                return false;
        return true;
    }));
    // Stopped: a new socket fails at once.
    const uint32_t late = server->NewConnectionID();
    server->ListenPackets(late, CQzIPAddress(kLoopback, 0), sink.sink);
    ASSERT_TRUE(sink->WaitFor(Kind::Close, late));
    server->Stop();
}

// Several thousand datagrams each way and a few hundred TCP connections opened and
// closed, with every descriptor given back.
TEST_F(ConnectionServer, StressDatagramsAndConnections)
{
    const size_t descriptorsBefore = OpenDescriptors();
    {
        SinkHolder sink;
        const uint16_t port = FreePort(SOCK_DGRAM);
        const uint32_t udpId = server->NewConnectionID();
        server->ListenPackets(udpId, CQzIPAddress(kLoopback, port), sink.sink);
        ASSERT_TRUE(sink->WaitFor(Kind::Listening, udpId));
        const int peer = RawSocket(SOCK_DGRAM, 0);
        const int bufferSize = 4 << 20;
        ::setsockopt(peer, SOL_SOCKET, SO_RCVBUF, &bufferSize, sizeof(bufferSize));
        sockaddr_in target{};
        CQzIPAddress(kLoopback, port).ToSockAddr(target);
        constexpr int kDatagrams = 4000;
        constexpr int kBurst = 100;
        for (int sent = 0; sent < kDatagrams; sent += kBurst) {
            for (int i = sent; i < sent + kBurst; ++i) {
                const std::string text = std::to_string(i);
                ::sendto(peer, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&target),
                         sizeof(target));
            }
            ASSERT_TRUE(sink->WaitUntil([&](const std::vector<Event>& e) {
                return TestSink::Count(e, Kind::Packet, udpId) == static_cast<size_t>(sent + kBurst);
            }));
        }
        const CQzIPAddress peerAddress = LocalOf(peer);
        int received = 0;
        char scratch[64];
        for (int sent = 0; sent < kDatagrams; sent += kBurst) {
            for (int i = 0; i < kBurst; ++i)
                server->WriteTo(udpId, peerAddress, Block("d"), 1);
            while (received < sent + kBurst) {
                pollfd entry{peer, POLLIN, 0};
                if (::poll(&entry, 1, 10000) != 1)
                    break;
                if (::recv(peer, scratch, sizeof(scratch), 0) == 1)
                    ++received;
            }
        }
        EXPECT_EQ(received, kDatagrams);
        server->Close(udpId, 0);
        ASSERT_TRUE(sink->WaitFor(Kind::Close, udpId));
        ::close(peer);

        const uint16_t tcpPort = FreePort(SOCK_STREAM);
        const uint32_t listenerId = server->NewConnectionID();
        server->Listen(listenerId, CQzIPAddress(kLoopback, tcpPort), sink.sink, false);
        ASSERT_TRUE(sink->WaitFor(Kind::Listening, listenerId));
        constexpr int kRounds = 6;
        constexpr int kPerRound = 50;
        for (int round = 0; round < kRounds; ++round) {
            std::vector<uint32_t> ids;
            for (int i = 0; i < kPerRound; ++i) {
                ids.push_back(server->NewConnectionID());
                server->Connect(ids.back(), CQzIPAddress(kLoopback, tcpPort), sink.sink);
            }
            ASSERT_TRUE(sink->WaitUntil([&](const std::vector<Event>& e) {
                for (uint32_t id : ids)
                    if (TestSink::Count(e, Kind::Connection, id) == 0)
                        return false;
                return true;
            }));
            for (size_t i = 0; i < ids.size(); ++i) {
                server->Write(ids[i], Block("bye"), 3);
                server->Close(ids[i], i % 2 == 0 ? 0 : 1000);
            }
            // Both ends of every connection close.
            ASSERT_TRUE(sink->WaitUntil([&](const std::vector<Event>& e) {
                size_t accepted = 0, closed = 0;
                for (const Event& event : e) {
                    accepted += event.kind == Kind::Accept ? 1 : 0;
                    closed += event.kind == Kind::Close ? 1 : 0;
                }
                return closed == 1 + 2 * static_cast<size_t>(kPerRound) * (round + 1) &&
                       accepted == static_cast<size_t>(kPerRound) * (round + 1);
            }));
        }
        server->Close(listenerId, 0);
        ASSERT_TRUE(sink->WaitFor(Kind::Close, listenerId));
    }
    // The close thread gives the descriptors back shortly after. It was made by the first
    // lingering close above and keeps its queue's descriptor until the server stops.
    const size_t closeThreadQueue = 1;
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (OpenDescriptors() > descriptorsBefore + closeThreadQueue &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_LE(OpenDescriptors(), descriptorsBefore + closeThreadQueue);
}

TEST_F(ConnectionServer, FailuresAreTracedWhileASinkIsLoaded)
{
    NetErrorSinkScope scope;
    ASSERT_TRUE(scope.added);
    SinkHolder sink;
    const uint32_t refused = server->NewConnectionID();
    server->Connect(refused, CQzIPAddress(kLoopback, FreePort(SOCK_STREAM)), sink.sink);
    ASSERT_TRUE(sink->WaitFor(Kind::Close, refused));
    EXPECT_TRUE(scope.sink.HasMessage("FD_CONNECT - ID=" + std::to_string(refused)));

    const int holder = RawSocket(SOCK_DGRAM, 0);
    const uint32_t unbound = server->NewConnectionID();
    server->ListenPackets(unbound, LocalOf(holder), sink.sink);
    ASSERT_TRUE(sink->WaitFor(Kind::Close, unbound));
    bool reported = false;
    for (const NetErrorSink::Report& report : scope.sink.Reports()) {
        if (report.code == 0x80004005u) {
            reported = true;
            EXPECT_EQ(report.level, 7u);
            EXPECT_EQ(report.description,
                      "FATAL: Failed to bind to " + std::string(LocalOf(holder).ToString(true)));
        }
    }
    EXPECT_TRUE(reported);
    ::close(holder);
    server->Stop(); // the server thread's reports end before the sink goes
}

namespace
{

// The descriptor of this process's datagram socket bound to the port, or -1.
int DatagramSocketOnPort(uint16_t port)
{
    int found = -1;
    DIR* dir = ::opendir("/proc/self/fd");
    while (dir != nullptr && found < 0) {
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr)
            break;
        const int fd = std::atoi(entry->d_name);
        int type = 0;
        socklen_t length = sizeof(type);
        if (fd <= 2 || ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_DGRAM)
            continue;
        sockaddr_in address{};
        length = sizeof(address);
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
            address.sin_family == AF_INET && ntohs(address.sin_port) == port)
            found = fd;
    }
    if (dir != nullptr)
        ::closedir(dir);
    return found;
}

} // namespace

// A datagram socket whose send queue is full loses the datagram it cannot take, and stays:
// the next datagram goes out once there is room. (Over loopback a UDP send never finds its
// queue full, so the server's socket is swapped for a connected local datagram socket whose
// peer has stopped reading: the kernel then refuses the send as it does for a full queue.)
// One datagram that no address takes (too large for any) must not close the listener
// that every other answer goes out on.
TEST_F(ConnectionServer, ADatagramThatCannotBeSentIsLostAloneAndTheSocketStays)
{
    SinkHolder sink;
    const uint16_t port = FreePort(SOCK_DGRAM);
    const uint32_t id = server->NewConnectionID();
    server->ListenPackets(id, CQzIPAddress(kLoopback, port), sink.sink);
    ASSERT_TRUE(sink->WaitFor(Kind::Listening, id));
    const int peer = RawSocket(SOCK_DGRAM, 0);
    server->WriteTo(id, LocalOf(peer), Block(std::string(70000, 'x')), 70000);
    const uint32_t fence = server->NewConnectionID();
    server->ListenPackets(fence, CQzIPAddress(kLoopback, 0), sink.sink);
    ASSERT_TRUE(sink->WaitFor(Kind::Listening, fence));
    server->Close(fence, 0);
    ASSERT_TRUE(sink->WaitFor(Kind::Close, fence));
    EXPECT_EQ(sink->Count(Kind::Close, id), 0u);

    server->WriteTo(id, LocalOf(peer), Block("after"), 5);
    char buffer[32];
    pollfd entry{peer, POLLIN, 0};
    ASSERT_EQ(::poll(&entry, 1, 10000), 1) << "the socket was closed";
    ASSERT_EQ(::recv(peer, buffer, sizeof(buffer), 0), 5);
    EXPECT_EQ(std::string(buffer, 5), "after");
    server->Close(id, 0);
    ASSERT_TRUE(sink->WaitFor(Kind::Close, id));
    ::close(peer);
}

TEST_F(ConnectionServer, FullDatagramSendQueueDropsTheDatagramAndKeepsTheSocket)
{
    SinkHolder sink;
    const uint16_t port = FreePort(SOCK_DGRAM);
    const uint16_t peerPort = FreePort(SOCK_DGRAM);
    const uint32_t id = server->NewConnectionID();
    server->ListenPacketsConnected(id, CQzIPAddress(kLoopback, port), CQzIPAddress(kLoopback, peerPort),
                                   sink.sink);
    ASSERT_TRUE(sink->WaitFor(Kind::Listening, id));
    const int serverFd = DatagramSocketOnPort(port);
    ASSERT_GE(serverFd, 0);

    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0, pair), 0);
    const char filler[512] = {};
    while (::send(pair[0], filler, sizeof(filler), 0) > 0) {
    }
    ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);
    ASSERT_EQ(::dup2(pair[0], serverFd), serverFd);
    ::close(pair[0]);

    server->Write(id, Block("lost"), 4);
    // Commands run in order: once a later one is answered, the write has been tried.
    const uint32_t fence = server->NewConnectionID();
    server->ListenPackets(fence, CQzIPAddress(kLoopback, 0), sink.sink);
    ASSERT_TRUE(sink->WaitFor(Kind::Listening, fence));
    server->Close(fence, 0);
    ASSERT_TRUE(sink->WaitFor(Kind::Close, fence));
    EXPECT_EQ(sink->Count(Kind::Close, id), 0u);

    // Room again: the next datagram goes out on the same socket.
    char buffer[1024];
    while (::recv(pair[1], buffer, sizeof(buffer), MSG_DONTWAIT) > 0) {
    }
    server->Write(id, Block("after"), 5);
    pollfd entry{pair[1], POLLIN, 0};
    ASSERT_EQ(::poll(&entry, 1, 5000), 1) << "the socket was closed";
    ASSERT_EQ(::recv(pair[1], buffer, sizeof(buffer), 0), 5);
    EXPECT_EQ(std::string(buffer, 5), "after");

    server->Close(id, 0);
    ASSERT_TRUE(sink->WaitFor(Kind::Close, id));
    ::close(pair[1]);
}

// Holds the server's thread inside the packet callback until opened.
class HoldingSink : public TestSink
{
  public:
    uint32_t OnPacketArrivedFrom(uint32_t id, CQzIPAddress sender, uint8_t* data, uint32_t length) override
    {
        std::unique_lock<std::mutex> hold(m_gate);
        m_held = true;
        m_gateChanged.notify_all();
        m_gateChanged.wait(hold, [this] { return m_open; });
        hold.unlock();
        return TestSink::OnPacketArrivedFrom(id, sender, data, length);
    }
    bool WaitHeld()
    {
        std::unique_lock<std::mutex> hold(m_gate);
        return m_gateChanged.wait_for(hold, kWait, [this] { return m_held; });
    }
    void Open()
    {
        std::lock_guard<std::mutex> hold(m_gate);
        m_open = true;
        m_gateChanged.notify_all();
    }

  private:
    std::mutex m_gate;
    std::condition_variable m_gateChanged;
    bool m_held = false;
    bool m_open = false;
};

// A datagram sent while the server's thread is busy leaves at once from the sender's
// thread; one sent behind a queued command still waits its turn, so it cannot go out on a
// socket whose close was asked for first.
TEST_F(ConnectionServer, ADatagramLeavesFromTheSendersThreadUnlessACommandWaits)
{
    auto* holding = new HoldingSink;
    const uint16_t port = FreePort(SOCK_DGRAM);
    const uint32_t id = server->NewConnectionID();
    server->ListenPackets(id, CQzIPAddress(kLoopback, port), holding);
    ASSERT_TRUE(holding->WaitFor(Kind::Listening, id));
    const int peer = RawSocket(SOCK_DGRAM, 0);
    sockaddr_in target{};
    CQzIPAddress(kLoopback, port).ToSockAddr(target);
    ASSERT_EQ(::sendto(peer, "hold", 4, 0, reinterpret_cast<sockaddr*>(&target), sizeof(target)), 4);
    ASSERT_TRUE(holding->WaitHeld());

    server->WriteTo(id, LocalOf(peer), Block("now"), 3);
    char buffer[32];
    pollfd entry{peer, POLLIN, 0};
    EXPECT_EQ(::poll(&entry, 1, 20000), 1) << "the datagram waited for the server's thread";
    EXPECT_EQ(::recv(peer, buffer, sizeof(buffer), MSG_DONTWAIT), 3);

    server->Close(id, 0);
    server->WriteTo(id, LocalOf(peer), Block("late"), 4);
    holding->Open();
    ASSERT_TRUE(holding->WaitFor(Kind::Close, id));
    // A datagram sent on loopback is in the peer's queue when the send returns.
    EXPECT_EQ(::recv(peer, buffer, sizeof(buffer), MSG_DONTWAIT), -1) << "sent on a socket asked to close";
    ::close(peer);
    holding->Shutdown();
    holding->Release();
}

// The sink itself: an event that arrives after its queue's quit is freed, not left behind
// (LeakSanitizer would report it when this test's process ends).
TEST(ConnectionServerSink, FreesEventsThatArriveAfterItsQuit)
{
    SinkHolder sink;
    std::mutex gate;
    std::unique_lock<std::mutex> closed(gate);
    std::atomic<bool> holding{false};
    sink->OnEvent([&](const Event&) {
        holding = true;
        std::lock_guard<std::mutex> wait(gate);
    });
    sink->OnListening(1);
    while (!holding)
        std::this_thread::yield();
    // The sink's thread is busy: the quit and then one more event queue behind it.
    ASSERT_TRUE(QzMsgPostThreadMessage(sink->ThreadId(), QZ_WM_QUIT, 0, 0));
    sink->OnClose(1);
    closed.unlock();
    sink->Shutdown();
    EXPECT_EQ(sink->Count(Kind::Close, 1), 0u);
}
