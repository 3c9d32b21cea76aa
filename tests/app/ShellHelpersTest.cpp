#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "QzNet/CQzIPAddress.h"
#include "QzNet/CQzNetDNSSRVCache.h"
#include "QzUtils/QzUtilsHelpers.h"
#include "app/CZelSettingsStore.h"
#include "app/ZelSettings.h"
#include "app/ZelShellHelpers.h"
#include "platform/registry/QzRegistryStore.h"
#include "tests/QzNet/dns/DnsTestPackets.h"
#include "tests/QzNet/dns/DnsTestServers.h"
#include "tests/support/QzBlockingCalls.h"
#include "tests/support/QzDrivenClock.h"
#include "tests/support/QzFinishesWithin.h"
#include "tests/support/QzLocalHttpServer.h"

TEST(ShellHttpFetch, OnlyANonEmpty2xxAnswerSucceeds)
{
    LocalHttpServer server;
    struct Case {
        const char* path;
        bool ok;
    } cases[] = {{"/ok", true},
                 {"/redirect/2", true},
                 {"/empty", false},
                 {"/missing", false},
                 {"/server-error", false}};
    for (const Case& c : cases) {
        uint8_t* data = reinterpret_cast<uint8_t*>(1);
        uint32_t length = 1;
        CQzString url(server.Url(c.path).c_str());
        EXPECT_EQ(ZelHTTPFetch(url, nullptr, 0, &data, &length, 5000, false, nullptr, nullptr), c.ok)
            << c.path;
        if (c.ok) {
            ASSERT_NE(data, nullptr);
            EXPECT_EQ(std::string(reinterpret_cast<char*>(data), length), "hello");
            EXPECT_EQ(data[length], 0);
            EXPECT_GE(QzBlockSize(data), length + 1u);
            QzFree(data);
        } else {
            EXPECT_EQ(data, nullptr) << c.path;
            EXPECT_EQ(length, 0u) << c.path;
        }
    }
}

TEST(ShellHttpFetch, PostsFormWithAgentAndAcceptTypes)
{
    LocalHttpServer server;
    const char body[] = "user=a%20b";
    const char* accept[] = {"text/plain", nullptr};
    uint8_t* data = nullptr;
    uint32_t length = 0;
    ASSERT_TRUE(ZelHTTPFetch(CQzString(server.Url("/echo").c_str()), body, std::strlen(body), &data, &length,
                             0, true, accept, "Agent/1"));
    std::string echo(reinterpret_cast<char*>(data), length);
    QzFree(data);
    EXPECT_EQ(echo.rfind("POST /echo HTTP/1.0\r\n", 0), 0u);
    EXPECT_NE(echo.find("User-Agent: Agent/1\r\n"), std::string::npos);
    EXPECT_NE(echo.find("Accept: text/plain\r\n"), std::string::npos);
    EXPECT_NE(echo.find("Content-Type: application/x-www-form-urlencoded\r\n"), std::string::npos);
    EXPECT_EQ(echo.substr(echo.size() - std::strlen(body)), body);
}

TEST(ShellCopies, DuplicatesAreFreshHeapBlocks)
{
    EXPECT_EQ(DuplicateBytes("abc", 0), nullptr);
    EXPECT_EQ(DuplicateBytes(nullptr, 3), nullptr);
    void* copy = DuplicateBytes("abc", 3);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(std::memcmp(copy, "abc", 3), 0);
    FreeSettingBlock(copy);

    const char16_t wide[] = u"h\u00e9llo";
    EXPECT_EQ(DuplicateWideChars(wide, 0), nullptr);
    EXPECT_EQ(DuplicateWideChars(nullptr, 2), nullptr);
    char16_t* w = DuplicateWideChars(wide, 5);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(std::u16string(w, 5), std::u16string(wide, 5));
    EXPECT_GE(QzBlockSize(w), 10u);
    QzFree(w);
}

TEST(ShellLocalAddress, RouteToLoopbackLeavesFromLoopback)
{
    CQzIPAddress local;
    ASSERT_TRUE(ZelLocalAddressTowards(CQzIPAddress(0x7F000001u, 5060), &local));
    EXPECT_EQ(local.GetIP(), 0x7F000001u);
    EXPECT_FALSE(ZelLocalAddressTowards(CQzIPAddress(), &local));
}

// A component blocked in a fetch cannot hear its shut-down phase: stopping the fetches
// ends the one in flight at once and fails the next, until they are allowed again.
TEST(ShellHttpFetch, StoppingEndsAFetchInFlightUntilAllowedAgain)
{
    LocalHttpServer server;
    std::thread stopper([&] {
        while (server.Requests() == 0)
            std::this_thread::yield(); // the fetch is on the wire, not waiting for a timer
        ZelStopHTTPFetches();
    });
    // The trickling answer would take a minute.
    EXPECT_TRUE(QzFinishesWithin(std::chrono::seconds(10), [&] {
        uint8_t* data = nullptr;
        uint32_t length = 0;
        EXPECT_FALSE(ZelHTTPFetch(CQzString(server.Url("/trickle").c_str()), nullptr, 0, &data, &length,
                                  60000, false, nullptr, nullptr));
    }));
    stopper.join();

    uint8_t* data = nullptr;
    uint32_t length = 0;
    const CQzString ok(server.Url("/ok").c_str());
    EXPECT_FALSE(ZelHTTPFetch(ok, nullptr, 0, &data, &length, 5000, false, nullptr, nullptr));
    ZelAllowHTTPFetches();
    ASSERT_TRUE(ZelHTTPFetch(ok, nullptr, 0, &data, &length, 5000, false, nullptr, nullptr));
    QzFree(data);
}

namespace
{

// The service hosts' settings in a store of their own (a registry file in a fresh
// folder), an empty SRV cache, and a driven clock that moves only when a test moves it.
class ServiceHosts : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/qz-service-hosts-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
        setenv("WEMBREL_REGISTRY", (m_dir + "/user.db").c_str(), 1);
        QzRegStoreClose();
        QzRegStoreSetMachineHivePath((m_dir + "/absent-machine.db").c_str());
        m_store.SetRegistryRoot("SOFTWARE\\Test\\ServiceHosts");
        m_store.LoadDefaults(false);
        ZelAttachSettings(&m_store);
        CQzNetDNSSRVCache::Instance().Clear();
        QzPlatformClockDrive(1000000);
    }
    void TearDown() override
    {
        QzBlockingCallsHoldLookUps(false);
        QzPlatformClockRelease();
        CQzNetDNSSRVCache::Instance().Clear();
        ZelDetachSettings(&m_store);
        QzRegStoreClose();
        QzRegStoreSetMachineHivePath(nullptr);
        unsetenv("WEMBREL_REGISTRY");
        std::filesystem::remove_all(m_dir);
    }
    void SetHosts(const char* relay, const char* discovery)
    {
        ASSERT_TRUE(SetSettingString("lanthor:LanthorHost", relay, true));
        ASSERT_TRUE(SetSettingString("STUN:DiscoverLocalIPServer", discovery, true));
    }
    // On another thread, armed, so a look-up that holds it fails the test instead of hanging.
    std::future<std::vector<CQzIPAddress>> Resolve(const CQzList<CQzIPAddress>& nameServers,
                                                   QzBlockingCallCount* blocking)
    {
        return std::async(std::launch::async, [nameServers, blocking] {
            QzBlockingCallsArm();
            CQzList<CQzIPAddress> hosts;
            ZelResolveServiceHosts(nameServers, &hosts);
            *blocking = QzBlockingCallsDisarm();
            std::vector<CQzIPAddress> out;
            for (const CQzIPAddress& host : hosts)
                out.push_back(host);
            return out;
        });
    }
    // The result of a look-up that must end without the clock moving on.
    std::vector<CQzIPAddress> Result(std::future<std::vector<CQzIPAddress>>& work)
    {
        if (work.wait_for(std::chrono::minutes(1)) != std::future_status::ready) {
            ADD_FAILURE() << "the look-up did not end";
            QzBlockingCallsHoldLookUps(false);
            QzPlatformClockAdvance(kZelServiceHostsBoundMs);
        }
        return work.get();
    }

    std::string m_dir;
    CZelSettingsStore m_store;
};

std::vector<std::string> Texts(const std::vector<CQzIPAddress>& addresses)
{
    std::vector<std::string> texts;
    for (const CQzIPAddress& address : addresses)
        texts.push_back(address.ToString(true).GetString());
    return texts;
}

} // namespace

// Addresses need no look-up: the relay once for itself and once for the key service
// (neither has SRV records under an address), then the discovery server.
TEST_F(ServiceHosts, AddressesAreTakenAsTheyAre)
{
    const struct Case {
        const char* relay;
        const char* discovery;
        std::vector<std::string> hosts;
    } cases[] = {
        {"", "", {}},
        {"127.0.0.7:5000", "", {"127.0.0.7:5000", "127.0.0.7:5000"}},
        {"", "127.0.0.9:3478", {"127.0.0.9:3478"}},
        {"127.0.0.7", "127.0.0.9:3478", {"127.0.0.7", "127.0.0.7", "127.0.0.9:3478"}},
    };
    CQzList<CQzIPAddress> nameServers;
    nameServers.AddTail(CQzIPAddress(0x7F000001, FreeUdpPort()));
    for (const Case& c : cases) {
        SetHosts(c.relay, c.discovery);
        QzBlockingCallCount blocking;
        auto work = Resolve(nameServers, &blocking);
        EXPECT_EQ(Texts(Result(work)), c.hosts) << c.relay << " / " << c.discovery;
        EXPECT_FALSE(blocking.Any()) << blocking.Text();
    }
}

// The relay's SRV records come first; the key service has none, so the relay host, asked
// of the system resolver on its worker, stands in for it; the discovery server follows.
TEST_F(ServiceHosts, ServiceRecordsFirstAndTheRelayHostForAServiceWithout)
{
    constexpr uint16_t kTypeSRV = 33;
    constexpr uint16_t kNameError = 3;
    ScriptedResponder dns;
    ASSERT_TRUE(dns.Start([&](const ReceivedQuery& q, ScriptedResponder& server) {
        if (q.type == kTypeSRV && q.name == "_lanthor._tcp.localhost") {
            DnsPacket p = DnsPacket::Response(q.id, q.name);
            p.Srv(q.name, 60, 10, 0, 7000, "t.relay.test").A("t.relay.test", 60, 0x7F000005);
            server.Reply(q, p.SetCounts(1, 0, 1).bytes);
            return;
        }
        server.Reply(q, DnsPacket::Response(q.id, q.name, kNameError, q.type).bytes);
    }));
    CQzList<CQzIPAddress> nameServers;
    nameServers.AddTail(CQzIPAddress(0x7F000001, dns.Port()));
    SetHosts("localhost", "127.0.0.9:3478");
    QzBlockingCallCount blocking;
    auto work = Resolve(nameServers, &blocking);
    const std::vector<std::string> hosts = Texts(Result(work));
    EXPECT_FALSE(blocking.Any()) << blocking.Text();
    ASSERT_GE(hosts.size(), 3u);
    EXPECT_EQ(hosts.front(), "127.0.0.5:7000");
    EXPECT_EQ(hosts.back(), "127.0.0.9:3478");
    for (size_t i = 1; i + 1 < hosts.size(); ++i)
        EXPECT_EQ(hosts[i].rfind("127.", 0), 0u) << "localhost gave " << hosts[i];
}

// A system resolver that never answers holds the start until the bound on the tick source
// and no longer; what came by then is used. The relay host is needed only while a service
// has no SRV records.
TEST_F(ServiceHosts, AHungResolverHoldsTheStartNoLongerThanTheBound)
{
    const CQzIPAddress relayServer(0x7F000005, 7000), keyServer(0x7F000006, 7001);
    const struct Case {
        const char* discovery;
        bool keyServiceRecords;
        std::vector<CQzIPAddress> hosts;
    } cases[] = {
        {"localhost:3478", true, {relayServer, keyServer}}, // the discovery server is left out
        {"", false, {relayServer}},                         // so is the relay host for the key service
    };
    CQzList<CQzIPAddress> nameServers; // answers come from the cache only
    nameServers.AddTail(CQzIPAddress(0x7F000001, FreeUdpPort()));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.discovery);
        SetHosts("localhost", c.discovery);
        CQzNetDNSSRVCache::Instance().Clear();
        const uint64_t expiry = QzGetTickCount64() + 3600000;
        CQzList<CQzIPAddress> found;
        found.AddTail(relayServer);
        CQzNetDNSSRVCache::Instance().Store("_lanthor._tcp.localhost", expiry, found);
        found.RemoveAll();
        if (c.keyServiceRecords)
            found.AddTail(keyServer);
        CQzNetDNSSRVCache::Instance().Store("_orsk._tcp.localhost", expiry, found);

        QzBlockingCallsHoldLookUps(true);
        QzBlockingCallCount blocking;
        auto work = Resolve(nameServers, &blocking);
        auto ready = [&] { return work.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
        ASSERT_TRUE(QzPollUntil([] { return QzBlockingCallsHeldLookUps() != 0; }));
        ASSERT_TRUE(QzTickWaitsSettle(1, ready));
        EXPECT_FALSE(ready()) << "it ended before the resolver answered or the bound was reached";
        QzPlatformClockAdvance(kZelServiceHostsBoundMs - 1);
        ASSERT_TRUE(QzTickWaitsSettle(1, ready));
        EXPECT_FALSE(ready()) << "it ended before the bound";
        QzPlatformClockAdvance(1);
        const std::vector<CQzIPAddress> hosts = Result(work);
        EXPECT_NE(QzBlockingCallsHeldLookUps(), 0u) << "the resolver was let go before it ended";
        EXPECT_EQ(Texts(hosts), Texts(c.hosts));
        EXPECT_FALSE(blocking.Any()) << blocking.Text();
        QzBlockingCallsHoldLookUps(false);
    }
}
