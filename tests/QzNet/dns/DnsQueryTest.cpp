// The look-up that never waits: against dnsmasq and a name server that never answers,
// on the driven clock; the caller's thread makes no blocking call.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "QzNet/CQzDns.h"
#include "QzNet/CQzNetDNSSRVCache.h"
#include "QzNet/QzHostLookup.h"
#include "platform/time/QzPlatformTime.h"
#include "tests/QzNet/dns/DnsTestPackets.h"
#include "tests/QzNet/dns/DnsTestServers.h"
#include "tests/support/QzBlockingCalls.h"
#include "tests/QzNet/dns/DnsTestAddresses.h"

namespace
{

constexpr uint32_t kLoopback = 0x7F000001;
constexpr uint32_t kTries = 2;
constexpr uint32_t kTryMs = 800;

CQzList<CQzIPAddress> Servers(std::initializer_list<uint16_t> ports)
{
    CQzList<CQzIPAddress> list;
    for (uint16_t port : ports)
        list.AddTail(CQzIPAddress(kLoopback, port));
    return list;
}

// Waits (in real time, boundedly) until the system resolver's worker holds count look-ups.
bool AwaitHeldLookUps(uint32_t count)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (QzBlockingCallsHeldLookUps() != count && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return QzBlockingCallsHeldLookUps() == count;
}

class DnsAsyncQuery : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // The SRV cache is the process's, and the driven clock starts at the same moment
        // in every test: what an earlier test cached would still be fresh.
        CQzNetDNSSRVCache::Instance().Clear();
        QzPlatformClockDrive(1000000);
    }
    void TearDown() override
    {
        QzBlockingCallsHoldLookUps(false);
        QzPlatformClockRelease();
    }

    // Polls (the clock standing still) until the query is no longer waiting or a
    // generous bound of real time has passed; counts blocking calls while it polls.
    CQzDnsQuery::EState PollUntilSettled(CQzDnsQuery& query, QzBlockingCallCount& blocking)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        CQzDnsQuery::EState state = query.GetState();
        while (state == CQzDnsQuery::Waiting && std::chrono::steady_clock::now() < end) {
            QzBlockingCallsArm();
            state = query.Poll(QzGetTickCount64());
            const QzBlockingCallCount counted = QzBlockingCallsDisarm();
            blocking += counted;
            std::this_thread::yield();
        }
        return state;
    }
};

} // namespace

TEST_F(DnsAsyncQuery, AnAnswerIsTakenWithoutTheCallerWaiting)
{
    DnsmasqServer server;
    ASSERT_TRUE(server.Start({"local=/query.test/", "host-record=peer.query.test,127.0.0.5"}))
        << server.Error();
    struct Case {
        const char* host;
        CQzDnsQuery::EState state;
        std::string address;
    } cases[] = {
        {"peer.query.test", CQzDnsQuery::Found, "127.0.0.5:5090"},
        {"PEER.Query.Test.", CQzDnsQuery::Found, "127.0.0.5:5090"},
        {"nobody.query.test", CQzDnsQuery::Failed, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        CQzDnsQuery query;
        QzBlockingCallCount blocking;
        QzBlockingCallsArm();
        const CQzDnsQuery::EState started =
            query.Start(c.host, Servers({server.Port()}), 5090, kTries, kTryMs, QzGetTickCount64());
        blocking = QzBlockingCallsDisarm();
        EXPECT_EQ(started, CQzDnsQuery::Waiting);
        EXPECT_EQ(PollUntilSettled(query, blocking), c.state);
        EXPECT_FALSE(blocking.Any()) << blocking.Text();
        std::string found;
        for (const CQzIPAddress& address : query.GetResult())
            found += static_cast<const char*>(address.ToString(true));
        EXPECT_EQ(found, c.address);
    }
}

TEST_F(DnsAsyncQuery, ASilentServerFailsOnTheDrivenClockAfterItsTries)
{
    ScriptedResponder silent;
    ASSERT_TRUE(silent.Start(nullptr));
    CQzDnsQuery query;
    QzBlockingCallScope blocking;
    ASSERT_EQ(
        query.Start("silent.query.test", Servers({silent.Port()}), 5060, kTries, kTryMs, QzGetTickCount64()),
        CQzDnsQuery::Waiting);
    // Each try lasts its time on the clock given, however long the test takes.
    for (uint32_t step = 0; step < kTries * kTryMs; step += 100) {
        EXPECT_EQ(query.Poll(QzGetTickCount64()), CQzDnsQuery::Waiting) << step;
        QzPlatformClockAdvance(100);
    }
    EXPECT_EQ(query.Poll(QzGetTickCount64()), CQzDnsQuery::Failed);
    EXPECT_FALSE(blocking.Count().Any()) << blocking.Count().Text();
    EXPECT_EQ(silent.QueryCount(), kTries);
}

TEST_F(DnsAsyncQuery, WhatNeedsNoQueryFailsAtOnceWithoutTraffic)
{
    ScriptedResponder server;
    ASSERT_TRUE(server.Start(nullptr));
    struct Case {
        const char* host;
        CQzList<CQzIPAddress> servers;
    } cases[] = {
        {"127.0.0.2", Servers({server.Port()})}, {"", Servers({server.Port()})},
        {"host:5060", Servers({server.Port()})}, {"no-server.query.test", CQzList<CQzIPAddress>()},
        {"a..b", Servers({server.Port()})},
    };
    for (const Case& c : cases) {
        CQzDnsQuery query;
        EXPECT_EQ(query.Start(c.host, c.servers, 5060, kTries, kTryMs, QzGetTickCount64()),
                  CQzDnsQuery::Failed)
            << c.host;
    }
    EXPECT_EQ(server.QueryCount(), 0u);
}

// SRV records the same way: the answer is read without waiting and goes to the cache
// LookupSRV reads, and a name that does not exist is not asked for again at once.
TEST_F(DnsAsyncQuery, AServiceAnswerIsTakenWithoutTheCallerWaitingAndCached)
{
    DnsmasqServer server;
    ASSERT_TRUE(server.Start({"local=/service.test/", "local-ttl=600",
                              "srv-host=_sip._udp.service.test,a.service.test,5070,10,0",
                              "srv-host=_sip._udp.service.test,b.service.test,5080,20,0",
                              "host-record=a.service.test,10.4.0.1", "host-record=b.service.test,10.4.0.2"}))
        << server.Error();
    struct Case {
        const char* domain;
        CQzDnsQuery::EState state;
        std::vector<std::string> addresses;
    } cases[] = {
        {"service.test", CQzDnsQuery::Found, {"10.4.0.1:5070", "10.4.0.2:5080"}},
        {"none.service.test", CQzDnsQuery::Failed, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.domain);
        CQzDnsQuery query;
        QzBlockingCallCount blocking;
        QzBlockingCallsArm();
        const CQzDnsQuery::EState started = query.StartService(
            "_sip._udp", c.domain, Servers({server.Port()}), kTries, kTryMs, QzGetTickCount64());
        blocking = QzBlockingCallsDisarm();
        EXPECT_EQ(started, CQzDnsQuery::Waiting);
        EXPECT_EQ(PollUntilSettled(query, blocking), c.state);
        EXPECT_FALSE(blocking.Any()) << blocking.Text();
        std::vector<std::string> found;
        for (const CQzIPAddress& address : query.GetResult())
            found.push_back(static_cast<const char*>(address.ToString(true)));
        EXPECT_EQ(found, c.addresses);

        // Asked again, the cache answers at once.
        CQzDnsQuery again;
        EXPECT_EQ(again.StartService("_sip._udp", c.domain, Servers({FreeUdpPort()}), kTries, kTryMs,
                                     QzGetTickCount64()),
                  c.state);
        CQzList<CQzIPAddress> cached;
        EXPECT_TRUE(CQzDns::LookupSRV("_sip._udp", c.domain, Servers({FreeUdpPort()}), cached, 1, kTryMs));
        EXPECT_EQ(cached.GetCount(), c.addresses.size());
    }
}

// An SRV target that came without its addresses is asked for them by our own client, in
// turn, the caller never waiting (not by the system resolver on the caller's thread).
TEST_F(DnsAsyncQuery, ATargetWithoutAddressesIsAskedForThemWithoutTheCallerWaiting)
{
    ScriptedResponder server;
    ASSERT_TRUE(server.Start([](const ReceivedQuery& q, ScriptedResponder& r) {
        if (q.type == 33 && q.name == "_sip._udp.bare.query.test") {
            DnsPacket p = DnsPacket::Response(q.id, q.name);
            p.Srv(q.name, 60, 10, 0, 5090, "t1.bare.query.test")
                .Srv(q.name, 60, 20, 0, 5091, "t2.bare.query.test")
                .A("t2.bare.query.test", 60, 0x7F000008)
                .SetCounts(2, 0, 1);
            r.Reply(q, p.bytes);
        } else if (q.type == 1 && q.name == "t1.bare.query.test") {
            DnsPacket p = DnsPacket::Response(q.id, q.name, 0, 1);
            p.A(q.name, 60, 0x7F000009).SetCounts(1, 0, 0);
            r.Reply(q, p.bytes);
        }
    }));
    CQzDnsQuery query;
    QzBlockingCallCount blocking;
    QzBlockingCallsArm();
    const CQzDnsQuery::EState started = query.StartService(
        "_sip._udp", "bare.query.test", Servers({server.Port()}), kTries, kTryMs, QzGetTickCount64());
    blocking = QzBlockingCallsDisarm();
    EXPECT_EQ(started, CQzDnsQuery::Waiting);
    EXPECT_EQ(PollUntilSettled(query, blocking), CQzDnsQuery::Found);
    EXPECT_FALSE(blocking.Any()) << blocking.Text();
    EXPECT_EQ(Texts(query.GetResult()), (std::vector<std::string>{"127.0.0.9:5090", "127.0.0.8:5091"}));
    // The whole answer is cached.
    CQzList<CQzIPAddress> cached;
    EXPECT_TRUE(
        CQzDns::LookupSRV("_sip._udp", "bare.query.test", Servers({FreeUdpPort()}), cached, 1, kTryMs));
    EXPECT_EQ(Texts(cached), Texts(query.GetResult()));
}

// A name for the system resolver goes to the look-up module's worker: the caller's
// thread never calls the resolver; what needs no look-up fails at once.
TEST_F(DnsAsyncQuery, TheSystemResolverAnswersOnItsWorkerWithoutTheCallerWaiting)
{
    struct Case {
        const char* host;
        CQzDnsQuery::EState started;
        CQzDnsQuery::EState settled;
    } cases[] = {
        {"localhost", CQzDnsQuery::Waiting, CQzDnsQuery::Found},
        {"", CQzDnsQuery::Failed, CQzDnsQuery::Failed},
        {"127.0.0.2", CQzDnsQuery::Failed, CQzDnsQuery::Failed},
        {"localhost:5060", CQzDnsQuery::Failed, CQzDnsQuery::Failed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        CQzDnsQuery query;
        QzBlockingCallCount blocking;
        QzBlockingCallsArm();
        EXPECT_EQ(query.StartSystem(c.host, 5090, kTries * kTryMs, QzGetTickCount64()), c.started);
        blocking = QzBlockingCallsDisarm();
        EXPECT_EQ(PollUntilSettled(query, blocking), c.settled);
        EXPECT_FALSE(blocking.Any()) << blocking.Text();
        for (const std::string& address : Texts(query.GetResult()))
            EXPECT_EQ(address, "127.0.0.1:5090");
        EXPECT_EQ(query.GetResult().IsEmpty(), c.settled != CQzDnsQuery::Found);
    }
}

// A system resolver that hangs: the look-up fails when its time on the driven clock is
// up, the worker takes a bounded number of names, and stopping it never waits for the
// resolver. Names asked after the hold still get their answer.
// Datagrams that are not answers (another id, as anyone can send to the query's port)
// are read a bounded number at a time, so a flood cannot hold the owner's thread in one
// poll; the answer behind them is still taken.
TEST_F(DnsAsyncQuery, AFloodOfNonAnswersIsReadABoundedNumberAtATime)
{
    constexpr uint32_t kFlood = 3 * CQzDnsQuery::kMaxReadsPerPoll;
    std::atomic<bool> sent{false};
    ScriptedResponder responder;
    ASSERT_TRUE(responder.Start([&sent](const ReceivedQuery& q, ScriptedResponder& r) {
        for (uint32_t i = 0; i < kFlood; ++i) {
            DnsPacket other = DnsPacket::Response(static_cast<uint16_t>(q.id + 1 + i), q.name, 0, 1);
            r.Reply(q, other.A(q.name, 60, 0x06060606).SetCounts(1, 0, 0).bytes);
        }
        DnsPacket answer = DnsPacket::Response(q.id, q.name, 0, 1);
        r.Reply(q, answer.A(q.name, 60, 0x0A000009).SetCounts(1, 0, 0).bytes);
        sent = true;
    }));
    CQzDnsQuery query;
    ASSERT_EQ(query.Start("flood.query.test", Servers({responder.Port()}), 5060, kTries, kTryMs,
                          QzGetTickCount64()),
              CQzDnsQuery::Waiting);
    // Loopback queues a datagram before sendto returns: once the script is done, the
    // whole flood and the answer wait on the query's socket.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!sent && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(sent);

    EXPECT_EQ(query.Poll(QzGetTickCount64()), CQzDnsQuery::Waiting);
    QzBlockingCallCount blocking;
    EXPECT_EQ(PollUntilSettled(query, blocking), CQzDnsQuery::Found);
    EXPECT_FALSE(blocking.Any()) << blocking.Text();
    std::string found;
    for (const CQzIPAddress& address : query.GetResult())
        found += static_cast<const char*>(address.ToString(true));
    EXPECT_EQ(found, "10.0.0.9:5060");
}

TEST_F(DnsAsyncQuery, AHangingSystemResolverNeitherHoldsTheCallerNorGrowsTheQueue)
{
    QzBlockingCallsHoldLookUps(true);
    CQzDnsQuery held;
    ASSERT_EQ(held.StartSystem("held.query.test", 5060, kTries * kTryMs, QzGetTickCount64()),
              CQzDnsQuery::Waiting);
    ASSERT_TRUE(AwaitHeldLookUps(1));

    // The one inside the resolver and the queued ones fill the worker; one more is refused.
    std::vector<std::unique_ptr<CQzDnsQuery>> queued;
    for (size_t i = 1; i < CQzBackgroundHostLookUp::kMaxPending; ++i) {
        queued.push_back(std::make_unique<CQzDnsQuery>());
        EXPECT_EQ(queued.back()->StartSystem(("queued" + std::to_string(i) + ".query.test").c_str(), 5060,
                                             kTries * kTryMs, QzGetTickCount64()),
                  CQzDnsQuery::Waiting);
    }
    CQzDnsQuery refused;
    EXPECT_EQ(refused.StartSystem("refused.query.test", 5060, kTries * kTryMs, QzGetTickCount64()),
              CQzDnsQuery::Failed);

    QzBlockingCallScope blocking;
    QzPlatformClockAdvance(kTries * kTryMs - 1);
    EXPECT_EQ(held.Poll(QzGetTickCount64()), CQzDnsQuery::Waiting);
    QzPlatformClockAdvance(1);
    EXPECT_EQ(held.Poll(QzGetTickCount64()), CQzDnsQuery::Failed);
    EXPECT_FALSE(blocking.Count().Any()) << blocking.Count().Text();

    // Stopping lets go of the worker inside the resolver; what was queued ends empty.
    QzStopBackgroundHostLookUps();
    EXPECT_EQ(queued.front()->Poll(QzGetTickCount64()), CQzDnsQuery::Failed);
    queued.clear();
    QzBlockingCallsHoldLookUps(false);

    CQzDnsQuery after;
    QzBlockingCallCount afterBlocking;
    ASSERT_EQ(after.StartSystem("localhost", 5060, kTries * kTryMs, QzGetTickCount64()),
              CQzDnsQuery::Waiting);
    EXPECT_EQ(PollUntilSettled(after, afterBlocking), CQzDnsQuery::Found);
}

namespace
{

// Records what a look-up tells of its sockets; each socket must still be open when it
// is told of (else its number may already be another's).
class RecordingWatch : public IQzDnsWatch
{
  public:
    bool Watch(SOCKET socket) override
    {
        EXPECT_NE(::fcntl(socket, F_GETFD), -1) << "watched after its close";
        EXPECT_EQ(open.count(socket), 0u);
        open.insert(socket);
        ++watched;
        return takes;
    }
    void Unwatch(SOCKET socket) override
    {
        EXPECT_NE(::fcntl(socket, F_GETFD), -1) << "closed before its unwatch";
        EXPECT_EQ(open.erase(socket), 1u) << "unwatched without a watch";
        ports.insert(LocalPort(socket)); // bound by its first send
    }
    static uint16_t LocalPort(SOCKET socket)
    {
        sockaddr_in local{};
        socklen_t length = sizeof(local);
        ::getsockname(socket, reinterpret_cast<sockaddr*>(&local), &length);
        return ntohs(local.sin_port);
    }
    std::set<SOCKET> open;
    std::set<uint16_t> ports; // of every socket told of, at its unwatch
    size_t watched = 0;
    bool takes = true; // whether the owner is woken for the socket
};

} // namespace

// The owner's watch hears of every socket the answers come to (the targets' look-ups'
// included) while the look-up waits, and of its end before it closes, however the
// look-up ends: answered, out of tries on the driven clock, or dropped while waiting.
TEST_F(DnsAsyncQuery, TheWatchHearsOfEachSocketAnswersComeToUntilItCloses)
{
    ScriptedResponder server;
    ASSERT_TRUE(server.Start([](const ReceivedQuery& q, ScriptedResponder& r) {
        if (q.type == 33 && q.name == "_sip._udp.watch.query.test") {
            DnsPacket p = DnsPacket::Response(q.id, q.name);
            p.Srv(q.name, 60, 10, 0, 5090, "t1.watch.query.test").SetCounts(1, 0, 0);
            r.Reply(q, p.bytes);
        } else if (q.type == 1 && q.name == "t1.watch.query.test") {
            DnsPacket p = DnsPacket::Response(q.id, q.name, 0, 1);
            p.A(q.name, 60, 0x7F000009).SetCounts(1, 0, 0);
            r.Reply(q, p.bytes);
        }
    }));
    enum class End { Answered, OutOfTries, Dropped };
    struct Case {
        const char* name;
        bool service;
        End end;
        size_t sockets; // told of
    } cases[] = {
        {"t1.watch.query.test", false, End::Answered, 1},
        {"watch.query.test", true, End::Answered, 2},
        {"silent.watch.query.test", false, End::OutOfTries, 1},
        {"silent.watch.query.test", false, End::Dropped, 1},
    };
    std::set<uint16_t> told;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(static_cast<int>(c.end)));
        CQzNetDNSSRVCache::Instance().Clear();
        RecordingWatch watch;
        {
            CQzDnsQuery query;
            query.SetWatch(&watch);
            const CQzDnsQuery::EState started =
                c.service
                    ? query.StartService("_sip._udp", c.name, Servers({server.Port()}), kTries, kTryMs,
                                         QzGetTickCount64())
                    : query.Start(c.name, Servers({server.Port()}), 5060, kTries, kTryMs, QzGetTickCount64());
            ASSERT_EQ(started, CQzDnsQuery::Waiting);
            EXPECT_EQ(watch.open.size(), 1u);
            if (c.end == End::Answered) {
                QzBlockingCallCount blocking;
                EXPECT_EQ(PollUntilSettled(query, blocking), CQzDnsQuery::Found);
                EXPECT_TRUE(watch.open.empty());
            } else if (c.end == End::OutOfTries) {
                for (uint32_t step = 0; step <= kTries * kTryMs; step += 100) {
                    query.Poll(QzGetTickCount64());
                    QzPlatformClockAdvance(100);
                }
                EXPECT_EQ(query.Poll(QzGetTickCount64()), CQzDnsQuery::Failed);
                EXPECT_TRUE(watch.open.empty());
            }
        }
        EXPECT_TRUE(watch.open.empty());
        EXPECT_EQ(watch.watched, c.sockets);
        told.insert(watch.ports.begin(), watch.ports.end());
    }
    // Every question left from a socket the watch was told of: the answers come there.
    const std::vector<ReceivedQuery> queries = server.Queries();
    EXPECT_FALSE(queries.empty());
    for (const ReceivedQuery& q : queries)
        EXPECT_EQ(told.count(ntohs(q.from.sin_port)), 1u) << q.name;
}

// A look-up whose answers wake its owner needs a poll only when its try is over, so an
// idle owner sleeps until then; one whose socket nobody watches must be polled.
TEST_F(DnsAsyncQuery, AWatchedLookUpIsDueOnlyWhenItsTryIsOver)
{
    ScriptedResponder silent;
    ASSERT_TRUE(silent.Start([](const ReceivedQuery&, ScriptedResponder&) {}));
    enum class Watching { Taken, Refused, None };
    struct Case {
        const char* what;
        Watching watching;
        bool pollOnly; // due at once, every pass
    } cases[] = {
        {"watched", Watching::Taken, false},
        {"refused by the watch", Watching::Refused, true},
        {"no watch", Watching::None, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RecordingWatch watch;
        watch.takes = c.watching == Watching::Taken;
        CQzDnsQuery query;
        EXPECT_EQ(query.GetPollDue(), UINT64_MAX) << "due before it was started";
        if (c.watching != Watching::None)
            query.SetWatch(&watch);
        const uint64_t start = QzGetTickCount64();
        ASSERT_EQ(query.Start("silent.due.query.test", Servers({silent.Port()}), 5060, kTries, kTryMs, start),
                  CQzDnsQuery::Waiting);
        for (uint32_t attempt = 1; attempt <= kTries; ++attempt) {
            EXPECT_EQ(query.GetPollDue(), c.pollOnly ? 0 : start + attempt * kTryMs) << "try " << attempt;
            QzPlatformClockAdvance(kTryMs);
            query.Poll(QzGetTickCount64());
        }
        EXPECT_EQ(query.GetState(), CQzDnsQuery::Failed);
        EXPECT_EQ(query.GetPollDue(), UINT64_MAX) << "due after it ended";
    }
    // A look-up of the system resolver is never told of: it is polled.
    CQzDnsQuery system;
    RecordingWatch watch;
    system.SetWatch(&watch);
    if (system.StartSystem("localhost", 5060, kTryMs, QzGetTickCount64()) == CQzDnsQuery::Waiting) {
        EXPECT_EQ(system.GetPollDue(), 0u);
    }
}
