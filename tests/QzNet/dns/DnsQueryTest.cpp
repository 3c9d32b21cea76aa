// The look-up that never waits: against dnsmasq and a name server that never answers,
// on the driven clock; the caller's thread makes no blocking call.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "QzNet/CQzDns.h"
#include "platform/time/QzPlatformTime.h"
#include "tests/QzNet/dns/DnsTestServers.h"
#include "tests/support/QzBlockingCalls.h"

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

class DnsAsyncQuery : public ::testing::Test
{
  protected:
    void SetUp() override { QzPlatformClockDrive(1000000); }
    void TearDown() override { QzPlatformClockRelease(); }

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
            blocking.lookUps += counted.lookUps;
            blocking.sleeps += counted.sleeps;
            blocking.waits += counted.waits;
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
