// SRV look-ups over real UDP on 127.0.0.1: against dnsmasq, and against a scripted
// responder for what a real server does not send. The cache lives for the whole
// process, so every test asks for names of its own.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <cstdio>
#include <set>
#include <thread>

#include "QzNet/CQzDns.h"
#include "QzUtils/QzUtilsHelpers.h"
#include "QzNet/CQzNetDNSSRVCache.h"
#include "tests/QzNet/dns/DnsTestPackets.h"
#include "tests/QzNet/dns/DnsTestServers.h"
#include "tests/support/QzDrivenClock.h"
#include "tests/QzNet/dns/DnsTestAddresses.h"

namespace
{

constexpr uint32_t kLoopback = 0x7F000001;
// The callers of the program use 6 tries and 800 ms. Here a try that expects an answer
// may wait long (it ends as soon as the answer is in), one that expects silence briefly.
constexpr uint32_t kAnswerWaitMs = 2000;
constexpr uint32_t kSilentWaitMs = 150;

CQzList<CQzIPAddress> Servers(std::initializer_list<uint16_t> ports)
{
    CQzList<CQzIPAddress> list;
    for (uint16_t port : ports)
        list.AddTail(CQzIPAddress(kLoopback, port));
    return list;
}

// A good answer to a query: one SRV record with its address in the additional section.
std::vector<uint8_t> GoodAnswer(const ReceivedQuery& q, uint32_t ttl = 60, uint16_t rcode = 0,
                                uint32_t address = 0x0A010203)
{
    DnsPacket p = DnsPacket::Response(q.id, q.name, rcode);
    p.Srv(q.name, ttl, 10, 0, 5060, "sip.scripted.test")
        .A("sip.scripted.test", ttl, address)
        .SetCounts(1, 0, 1);
    return p.bytes;
}

// The same records with another address, as a forger would send them.
constexpr uint32_t kForged = 0x06060606;

} // namespace

// The SRV cache is the process's: each test starts with it empty, whatever ran before.
class DnsLookup : public ::testing::Test
{
  protected:
    void SetUp() override { CQzNetDNSSRVCache::Instance().Clear(); }
};

class DnsmasqLookup : public DnsLookup
{
  protected:
    void SetUp() override
    {
        DnsLookup::SetUp();
        ASSERT_TRUE(m_server.Start({
            "local=/order.test/",
            "local-ttl=600",
            "srv-host=_sip._udp.order.test,a.order.test,5060,10,0",
            "srv-host=_sip._udp.order.test,b.order.test,5070,20,100",
            "srv-host=_sip._udp.order.test,localhost,5080,10,60",
            "host-record=a.order.test,10.0.0.1",
            "host-record=b.order.test,10.0.0.2",
            "host-record=b.order.test,10.0.0.3",
            "srv-host=_stun._udp.order.test,a.order.test,3478",
            "srv-host=_sip._udp.failover.test,a.order.test,5060",
            "srv-host=_sip._udp.refused.test,a.order.test,5061",
            "srv-host=_sip._udp.twice.test,a.order.test,5062",
        })) << m_server.Error();
    }

    DnsmasqServer m_server;
};

TEST_F(DnsmasqLookup, OrdersTargetsAndTakesPortsAndAddressesFromTheAnswer)
{
    CQzList<CQzIPAddress> result;
    ASSERT_TRUE(
        CQzDns::LookupSRV("_sip._udp.", ".order.test", Servers({m_server.Port()}), result, 6, kAnswerWaitMs));
    std::vector<std::string> texts = Texts(result);
    ASSERT_EQ(texts.size(), 4u);
    // Priority 10 first (a with its additional address, and localhost through the
    // host look-up, in either order), then priority 20 with both its addresses.
    EXPECT_EQ(std::set<std::string>(texts.begin(), texts.begin() + 2),
              (std::set<std::string>{"10.0.0.1:5060", "127.0.0.1:5080"}));
    EXPECT_EQ(std::set<std::string>(texts.begin() + 2, texts.end()),
              (std::set<std::string>{"10.0.0.2:5070", "10.0.0.3:5070"}));

    // Case does not matter to the cache: the server is gone, the answer is still there.
    m_server.Stop();
    CQzList<CQzIPAddress> cached;
    ScriptedResponder silent;
    ASSERT_TRUE(silent.Start(nullptr));
    ASSERT_TRUE(
        CQzDns::LookupSRV("_SIP._UDP", "ORDER.test", Servers({silent.Port()}), cached, 1, kSilentWaitMs));
    EXPECT_EQ(silent.QueryCount(), 0u);
    EXPECT_EQ(Texts(cached), texts);
}

TEST_F(DnsmasqLookup, AnswersExpireWithTheirTtlAndTtlZeroIsNotCached)
{
    DnsmasqServer shortLived;
    ASSERT_TRUE(
        shortLived.Start({"local=/ttl.test/", "local-ttl=1", "srv-host=_sip._udp.ttl.test,a.ttl.test,5060",
                          "host-record=a.ttl.test,10.9.9.9"}))
        << shortLived.Error();
    DnsmasqServer zeroTtl;
    ASSERT_TRUE(
        zeroTtl.Start({"srv-host=_sip._udp.zero.test,a.zero.test,5060", "host-record=a.zero.test,10.8.8.8"}))
        << zeroTtl.Error();

    // The cache's lifetimes are the tick source's: the clock stands still but for the
    // advances below (a try at the silent server ends on its own poll).
    QzDrivenClockScope clock;
    CQzList<CQzIPAddress> result;
    ASSERT_TRUE(
        CQzDns::LookupSRV("_sip._udp", "zero.test", Servers({zeroTtl.Port()}), result, 2, kAnswerWaitMs));
    EXPECT_EQ(Texts(result), std::vector<std::string>{"10.8.8.8:5060"});
    ASSERT_TRUE(
        CQzDns::LookupSRV("_sip._udp", "ttl.test", Servers({shortLived.Port()}), result, 2, kAnswerWaitMs));
    EXPECT_EQ(Texts(result), std::vector<std::string>{"10.9.9.9:5060"});

    // Asked again of a silent server: the answer of TTL 1 comes from the cache for its
    // second and not after; TTL 0 was never kept.
    ScriptedResponder silentServer;
    ASSERT_TRUE(silentServer.Start(nullptr));
    const uint16_t silent = silentServer.Port();
    struct Case {
        uint64_t advance;
        const char* domain;
        bool cached;
    } cases[] = {
        {0, "ttl.test", true},
        {0, "zero.test", false},
        {1000, "ttl.test", true},
        {1, "ttl.test", false},
    };
    for (const Case& c : cases) {
        QzPlatformClockAdvance(c.advance);
        SCOPED_TRACE(std::string(c.domain) + " after " + std::to_string(c.advance));
        EXPECT_EQ(CQzDns::LookupSRV("_sip._udp", c.domain, Servers({silent}), result, 1, 50), c.cached);
        EXPECT_EQ(result.IsEmpty(), !c.cached);
    }
}

TEST_F(DnsmasqLookup, NameErrorEndsTheLookupAndIsRememberedBriefly)
{
    ScriptedResponder second;
    ASSERT_TRUE(second.Start(nullptr));
    CQzList<CQzIPAddress> result;
    // order.test is dnsmasq's own zone: an unknown name there does not exist.
    EXPECT_FALSE(CQzDns::LookupSRV("_sip._udp", "nothing.order.test",
                                   Servers({m_server.Port(), second.Port()}), result, 6, kAnswerWaitMs));
    EXPECT_EQ(second.QueryCount(), 0u);

    m_server.Stop();
    EXPECT_TRUE(CQzDns::LookupSRV("_sip._udp", "nothing.order.test", Servers({second.Port()}), result, 6,
                                  kSilentWaitMs));
    EXPECT_TRUE(result.IsEmpty());
    EXPECT_EQ(second.QueryCount(), 0u);
}

TEST_F(DnsmasqLookup, FailsOverWhenTheFirstServerIsSilent)
{
    ScriptedResponder silent;
    ASSERT_TRUE(silent.Start(nullptr));
    CQzList<CQzIPAddress> result;
    ASSERT_TRUE(CQzDns::LookupSRV("_sip._udp", "failover.test", Servers({silent.Port(), m_server.Port()}),
                                  result, 6, kSilentWaitMs));
    EXPECT_GE(silent.QueryCount(), 1u);
    EXPECT_EQ(Texts(result), std::vector<std::string>{"10.0.0.1:5060"});
}

TEST_F(DnsmasqLookup, FailsOverAtOnceWhenTheFirstServerRefuses)
{
    // A second dnsmasq that knows nothing and has no upstream server refuses.
    DnsmasqServer refusing;
    ASSERT_TRUE(refusing.Start({})) << refusing.Error();
    CQzList<CQzIPAddress> result;
    // A try waited out would outlast the test's own time-out: only failing over at the
    // refusal gets the answer.
    constexpr uint32_t kHourMs = 3600 * 1000;
    ASSERT_TRUE(CQzDns::LookupSRV("_sip._udp", "refused.test", Servers({refusing.Port(), m_server.Port()}),
                                  result, 6, kHourMs));
    EXPECT_EQ(Texts(result), std::vector<std::string>{"10.0.0.1:5061"});

    // Only refusals: every try is used, nothing is cached.
    EXPECT_FALSE(
        CQzDns::LookupSRV("_sip._udp", "twice.test", Servers({refusing.Port()}), result, 3, kAnswerWaitMs));
    ASSERT_TRUE(
        CQzDns::LookupSRV("_sip._udp", "twice.test", Servers({m_server.Port()}), result, 3, kAnswerWaitMs));
    EXPECT_EQ(Texts(result), std::vector<std::string>{"10.0.0.1:5062"});
}

TEST_F(DnsLookup, RefusesBadNamesWithoutTraffic)
{
    ScriptedResponder server;
    ASSERT_TRUE(
        server.Start([](const ReceivedQuery& q, ScriptedResponder& r) { r.Reply(q, GoodAnswer(q)); }));
    CQzList<CQzIPAddress> result;
    const std::string label64(64, 'x');
    struct Case {
        const char* prefix;
        std::string domain;
        bool withServers;
    } cases[] = {
        {"", "example.test", true},
        {"_sip._udp", "", true},
        {"_sip._udp", "example.test", false},
        {"_sip._udp", "10.0.0.1", true},
        {"_sip._udp", "example.test:53", true},
        {"_sip._udp", label64 + ".test", true},
        {"_sip._udp", "a..test", true},
    };
    for (const Case& c : cases) {
        result.AddTail(CQzIPAddress(1, 1));
        CQzList<CQzIPAddress> servers = c.withServers ? Servers({server.Port()}) : CQzList<CQzIPAddress>();
        EXPECT_FALSE(CQzDns::LookupSRV(c.prefix, c.domain.c_str(), servers, result, 6, kAnswerWaitMs))
            << c.domain;
        EXPECT_TRUE(result.IsEmpty()) << c.domain;
    }
    EXPECT_FALSE(
        CQzDns::LookupSRV(nullptr, "example.test", Servers({server.Port()}), result, 6, kAnswerWaitMs));
    EXPECT_EQ(server.QueryCount(), 0u);

    // Trailing dots of the prefix and leading dots of the domain go; one dot joins them.
    ASSERT_TRUE(
        CQzDns::LookupSRV("_sip._udp..", "..dots.test", Servers({server.Port()}), result, 1, kAnswerWaitMs));
    ASSERT_EQ(server.QueryCount(), 1u);
    EXPECT_EQ(server.Queries()[0].name, "_sip._udp.dots.test");
    EXPECT_EQ(server.Queries()[0].type, 33);
}

TEST_F(DnsLookup, TriesTheServersInTurnWithFreshRandomIds)
{
    ScriptedResponder first, second, third;
    ASSERT_TRUE(first.Start(nullptr));
    ASSERT_TRUE(second.Start(nullptr));
    ASSERT_TRUE(third.Start(nullptr));
    CQzList<CQzIPAddress> result;
    EXPECT_FALSE(
        CQzDns::LookupSRV("_sip._udp", "turns.test", Servers({first.Port(), second.Port()}), result, 6, 30));
    EXPECT_EQ(first.QueryCount(), 3u);
    EXPECT_EQ(second.QueryCount(), 3u);
    std::set<uint16_t> ids;
    for (auto* s : {&first, &second})
        for (const ReceivedQuery& q : s->Queries())
            ids.insert(q.id);
    EXPECT_EQ(ids.size(), 6u);

    // Fewer tries than servers: each server is still asked once.
    EXPECT_FALSE(CQzDns::LookupSRV("_sip._udp", "turns.test",
                                   Servers({first.Port(), second.Port(), third.Port()}), result, 1, 30));
    EXPECT_EQ(first.QueryCount(), 4u);
    EXPECT_EQ(third.QueryCount(), 1u);
}

size_t OpenDescriptors()
{
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}

// Every way a look-up ends gives its socket back: an answer, silence, and a name error.
TEST_F(DnsLookup, LeavesNoSocketOpen)
{
    ScriptedResponder silent, answering, naming;
    ASSERT_TRUE(silent.Start(nullptr));
    ASSERT_TRUE(
        answering.Start([](const ReceivedQuery& q, ScriptedResponder& r) { r.Reply(q, GoodAnswer(q, 0)); }));
    ASSERT_TRUE(naming.Start([](const ReceivedQuery& q, ScriptedResponder& r) {
        r.Reply(q, DnsPacket::Response(q.id, q.name, 3).bytes);
    }));
    CQzList<CQzIPAddress> result;
    const size_t before = OpenDescriptors();
    for (int i = 0; i < 20; ++i) {
        const std::string name = "fd" + std::to_string(i) + ".test";
        EXPECT_FALSE(CQzDns::LookupSRV("_sip._udp", name.c_str(), Servers({silent.Port()}), result, 1, 5));
        EXPECT_TRUE(CQzDns::LookupSRV("_sip._udp", ("a" + name).c_str(), Servers({answering.Port()}), result,
                                      1, kAnswerWaitMs));
        CQzDns::LookupSRV("_sip._udp", ("n" + name).c_str(), Servers({naming.Port()}), result, 1,
                          kAnswerWaitMs);
    }
    EXPECT_EQ(OpenDescriptors(), before);
}

// What the scripted server sends to the first query; the second query gets a good answer.
struct ScriptCase {
    const char* what;
    std::function<void(const ReceivedQuery&, ScriptedResponder&)> first;
    bool found;     // the look-up succeeds
    size_t queries; // queries the server saw
};

TEST_F(DnsLookup, DropsOrSkipsWhatIsNotAGoodAnswer)
{
    auto send = [](std::function<std::vector<uint8_t>(const ReceivedQuery&)> make) {
        return [make](const ReceivedQuery& q, ScriptedResponder& r) { r.Reply(q, make(q)); };
    };
    auto withRcode = [&](uint16_t rcode) {
        return send([rcode](const ReceivedQuery& q) { return GoodAnswer(q, 60, rcode); });
    };
    const std::vector<ScriptCase> cases = {
        // Dropped, and the wait for this try's answer goes on.
        {"wrong id, then the answer",
         [](const ReceivedQuery& q, ScriptedResponder& r) {
             ReceivedQuery other = q;
             other.id = static_cast<uint16_t>(q.id + 1);
             r.Reply(q, GoodAnswer(other, 60, 0, kForged));
             r.Reply(q, GoodAnswer(q));
         },
         true, 1},
        {"from another port, then the answer",
         [](const ReceivedQuery& q, ScriptedResponder& r) {
             r.ReplyFromOtherPort(q, GoodAnswer(q, 60, 0, kForged));
             r.Reply(q, GoodAnswer(q));
         },
         true, 1},
        {"too short for a header, then the answer",
         [](const ReceivedQuery& q, ScriptedResponder& r) {
             r.Reply(q, {static_cast<uint8_t>(q.id >> 8), static_cast<uint8_t>(q.id)});
             r.Reply(q, GoodAnswer(q));
         },
         true, 1},
        // Not usable: the next try.
        {"another question", send([](const ReceivedQuery& q) {
             DnsPacket p = DnsPacket::Response(q.id, "_sip._udp.elsewhere.test");
             p.Srv(q.name, 60, 10, 0, 5060, "x.test").A("x.test", 60, kForged).SetCounts(1, 0, 1);
             return p.bytes;
         }),
         true, 2},
        {"an answer record looping on itself", send([](const ReceivedQuery& q) {
             DnsPacket p = DnsPacket::Response(q.id, q.name);
             p.Pointer(static_cast<uint16_t>(p.bytes.size()))
                 .U16(33)
                 .U16(1)
                 .U32(60)
                 .U16(0)
                 .SetCounts(1, 0, 0);
             return p.bytes;
         }),
         true, 2},
        {"a target name pointing past the packet", send([](const ReceivedQuery& q) {
             DnsPacket p = DnsPacket::Response(q.id, q.name);
             p.BeginRecord(q.name, 33, 60)
                 .U16(1)
                 .U16(1)
                 .U16(5060)
                 .Pointer(0x3FFF)
                 .EndData()
                 .SetCounts(1, 0, 0);
             return p.bytes;
         }),
         true, 2},
        {"a data length past the packet", send([](const ReceivedQuery& q) {
             DnsPacket p = DnsPacket::Response(q.id, q.name);
             p.Srv(q.name, 60, 1, 1, 5060, "x.test").SetDataLength(500).SetCounts(1, 0, 0);
             return p.bytes;
         }),
         true, 2},
        {"truncated mid-record", send([](const ReceivedQuery& q) {
             std::vector<uint8_t> bytes = GoodAnswer(q);
             bytes[2] |= 0x02; // TC
             bytes.erase(bytes.end() - 10, bytes.end());
             return bytes;
         }),
         true, 2},
        {"longer than the receive buffer", send([](const ReceivedQuery& q) {
             DnsPacket p = DnsPacket::Response(q.id, q.name);
             for (int i = 0; i < 40; ++i)
                 p.Srv(q.name, 60, 1, 1, 5060,
                       "a-rather-long-target-name-number-" + std::to_string(i) + ".test");
             p.SetCounts(40, 0, 0);
             return p.bytes;
         }),
         true, 2},
        {"format error", withRcode(1), true, 2},
        {"server failure", withRcode(2), true, 2},
        {"not implemented", withRcode(4), true, 2},
        {"refused", withRcode(5), true, 2},
        {"response code 15", withRcode(15), true, 2},
        {"name error", withRcode(3), false, 1},
    };

    int n = 0;
    for (const ScriptCase& c : cases) {
        std::atomic<int> seen{0};
        ScriptedResponder server;
        ASSERT_TRUE(server.Start([&](const ReceivedQuery& q, ScriptedResponder& r) {
            if (seen++ == 0)
                c.first(q, r);
            else
                r.Reply(q, GoodAnswer(q));
        }));
        const std::string domain = "script" + std::to_string(n++) + ".test";
        CQzList<CQzIPAddress> result;
        EXPECT_EQ(CQzDns::LookupSRV("_sip._udp", domain.c_str(), Servers({server.Port()}), result, 3,
                                    kAnswerWaitMs),
                  c.found)
            << c.what;
        EXPECT_EQ(server.QueryCount(), c.queries) << c.what;
        if (c.found) {
            EXPECT_EQ(Texts(result), std::vector<std::string>{"10.1.2.3:5060"}) << c.what;
        } else {
            EXPECT_TRUE(result.IsEmpty()) << c.what;
        }
    }
}

TEST_F(DnsLookup, AcceptsALateAnswerToAnEarlierTry)
{
    // What the responder's thread writes is declared before the responder, whose end
    // joins that thread: it goes only once the thread is gone.
    std::vector<ReceivedQuery> held;
    std::mutex mutex;
    ScriptedResponder server;
    ASSERT_TRUE(server.Start([&](const ReceivedQuery& q, ScriptedResponder& r) {
        std::lock_guard<std::mutex> hold(mutex);
        held.push_back(q);
        if (held.size() == 2)
            r.Reply(held[0], GoodAnswer(held[0])); // the first try's answer, during the second
    }));
    CQzList<CQzIPAddress> result;
    ASSERT_TRUE(
        CQzDns::LookupSRV("_sip._udp", "late.test", Servers({server.Port()}), result, 3, kSilentWaitMs));
    EXPECT_GE(server.QueryCount(), 2u); // only the first query was ever answered
    EXPECT_EQ(Texts(result), std::vector<std::string>{"10.1.2.3:5060"});
}

TEST_F(DnsLookup, ErrorCodesOtherThanNameErrorAreNotCached)
{
    ScriptedResponder failing;
    ASSERT_TRUE(failing.Start(
        [](const ReceivedQuery& q, ScriptedResponder& r) { r.Reply(q, GoodAnswer(q, 60, 2)); }));
    CQzList<CQzIPAddress> result;
    EXPECT_FALSE(
        CQzDns::LookupSRV("_sip._udp", "servfail.test", Servers({failing.Port()}), result, 2, kAnswerWaitMs));
    EXPECT_EQ(failing.QueryCount(), 2u);
    // Nothing cached: the next call asks again (and fails again).
    EXPECT_FALSE(
        CQzDns::LookupSRV("_sip._udp", "servfail.test", Servers({failing.Port()}), result, 1, kAnswerWaitMs));
    EXPECT_EQ(failing.QueryCount(), 3u);
}

TEST_F(DnsLookup, AnAnswerWithoutUsableRecordsIsRememberedAsEmpty)
{
    ScriptedResponder server;
    ASSERT_TRUE(server.Start([](const ReceivedQuery& q, ScriptedResponder& r) {
        DnsPacket p = DnsPacket::Response(q.id, q.name);
        p.Srv(q.name, 60, 1, 1, 5060, "").SetCounts(1, 0, 0); // "no such service"
        r.Reply(q, p.bytes);
    }));
    CQzList<CQzIPAddress> result;
    EXPECT_FALSE(
        CQzDns::LookupSRV("_sip._udp", "empty.test", Servers({server.Port()}), result, 2, kAnswerWaitMs));
    EXPECT_EQ(server.QueryCount(), 2u);
    EXPECT_TRUE(
        CQzDns::LookupSRV("_sip._udp", "empty.test", Servers({server.Port()}), result, 2, kAnswerWaitMs));
    EXPECT_TRUE(result.IsEmpty());
    EXPECT_EQ(server.QueryCount(), 2u);
}

TEST_F(DnsLookup, AnswersOfTtlZeroAreNotKept)
{
    ScriptedResponder server;
    ASSERT_TRUE(
        server.Start([](const ReceivedQuery& q, ScriptedResponder& r) { r.Reply(q, GoodAnswer(q, 0)); }));
    CQzList<CQzIPAddress> result;
    ASSERT_TRUE(
        CQzDns::LookupSRV("_sip._udp", "ttlzero.test", Servers({server.Port()}), result, 1, kAnswerWaitMs));
    ASSERT_TRUE(
        CQzDns::LookupSRV("_sip._udp", "ttlzero.test", Servers({server.Port()}), result, 1, kAnswerWaitMs));
    EXPECT_EQ(server.QueryCount(), 2u);
    EXPECT_EQ(Texts(result), std::vector<std::string>{"10.1.2.3:5060"});
}
