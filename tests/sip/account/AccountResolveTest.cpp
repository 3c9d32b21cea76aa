// An account's proxy found through a real name server (dnsmasq on loopback): SRV
// targets in fail-over order, a domain with only address records, a proxy named by
// host, and names that resolve to nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "QzNet/CQzNetDNSSRVCache.h"
#include "QzUtils/QzUtilsHelpers.h"
#include "platform/time/QzPlatformTime.h"
#include "sip/CZelProxyInfo.h"
#include "tests/QzNet/dns/DnsTestPackets.h"
#include "tests/QzNet/dns/DnsTestServers.h"
#include "tests/support/QzBlockingCalls.h"

namespace
{

std::vector<std::string> Texts(const CQzList<CQzIPAddress>& list)
{
    std::vector<std::string> out;
    for (const CQzIPAddress& address : list)
        out.push_back(address.ToString(true).GetString());
    return out;
}

} // namespace

class AccountResolve : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // The SRV cache is the process's: each test asks the name server afresh.
        CQzNetDNSSRVCache::Instance().Clear();
        ASSERT_TRUE(m_server.Start({
            "local=/test/",
            "local-ttl=600",
            "srv-host=_sip._udp.two.test,first.two.test,5070,10,0",
            "srv-host=_sip._udp.two.test,second.two.test,5080,20,0",
            "host-record=first.two.test,10.1.0.1",
            "host-record=second.two.test,10.1.0.2",
            "host-record=plain.test,10.2.0.1",
            "host-record=pbx.plain.test,10.2.0.9",
            "srv-host=_outboundsip._udp.edge.test,out.edge.test,5090",
            "host-record=out.edge.test,10.3.0.1",
        })) << m_server.Error();
        CQzIPAddress server(0x7F000001, m_server.Port());
        m_servers.AddTail(server);
    }

    CZelProxyInfo Account(const char* domain, const char* proxy = "", const char* outbound = "")
    {
        CZelProxyInfo account;
        account.SetUsernameList("alice");
        account.SetDisplayName("Alice");
        EXPECT_TRUE(account.SetDomain(domain));
        if (*proxy != 0) {
            EXPECT_TRUE(account.SetProxyServer(proxy));
        }
        if (*outbound != 0) {
            EXPECT_TRUE(account.SetOutboundSIPProxy(outbound));
        }
        account.SetNameServers(m_servers);
        return account;
    }

    DnsmasqServer m_server;
    CQzList<CQzIPAddress> m_servers;
};

TEST_F(AccountResolve, ProxiesResolveBySrvThenAddressRecords)
{
    struct Case {
        const char* name;
        const char* domain;
        const char* proxy;
        std::vector<std::string> expected;
    } cases[] = {
        {"SRV with two targets, in priority order", "two.test", "", {"10.1.0.1:5070", "10.1.0.2:5080"}},
        {"a domain without SRV is reached at its own address", "plain.test", "", {"10.2.0.1:5060"}},
        {"a proxy named by host is looked up, its port kept",
         "two.test",
         "pbx.plain.test:5099",
         {"10.2.0.9:5099"}},
        {"a dotted proxy needs no look-up", "nowhere.test", "192.0.2.7", {"192.0.2.7:5060"}},
        {"a proxy that does not resolve falls back to the domain",
         "plain.test",
         "gone.test",
         {"10.2.0.1:5060"}},
        {"nothing resolves", "nowhere.test", "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without the thread ever waiting (first: the SRV cache
        // lives for the whole process).
        CQzList<CQzIPAddress> out;
        CZelProxyInfo polled = Account(c.domain, c.proxy);
        QzBlockingCallCount blocking;
        EZelLookUp state = EZelLookUp::Waiting;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (state == EZelLookUp::Waiting && std::chrono::steady_clock::now() < end) {
            QzBlockingCallsArm();
            state = polled.LookUpProxyAddresses(out, false, QzGetTickCount64());
            const QzBlockingCallCount counted = QzBlockingCallsDisarm();
            blocking += counted;
            std::this_thread::yield();
        }
        EXPECT_EQ(state, c.expected.empty() ? EZelLookUp::Failed : EZelLookUp::Found);
        EXPECT_EQ(Texts(out), c.expected);
        EXPECT_FALSE(blocking.Any()) << blocking.Text();

        // Waiting for each answer.
        CZelProxyInfo account = Account(c.domain, c.proxy);
        account.ResolveProxyAddresses(out, false);
        EXPECT_EQ(Texts(out), c.expected);
        EXPECT_EQ(Texts(account.GetProxyAddresses()), c.expected);
    }
}

TEST_F(AccountResolve, CachedAddressesServeUntilTheTextChanges)
{
    CZelProxyInfo account = Account("two.test");
    CQzList<CQzIPAddress> out;
    account.ResolveProxyAddresses(out, true);
    ASSERT_EQ(out.GetCount(), 2u);

    // The name server is gone: the cached list still answers, a fresh look-up finds nothing.
    m_server.Stop();
    account.ResolveProxyAddresses(out, true);
    EXPECT_EQ(Texts(out), (std::vector<std::string>{"10.1.0.1:5070", "10.1.0.2:5080"}));
    account.SetDomain("other.test");
    EXPECT_TRUE(account.GetProxyAddresses().IsEmpty()) << "a new domain drops what was resolved for the old";
}

TEST_F(AccountResolve, OutboundProxyAndTheNatRulesThatDependOnIt)
{
    CZelProxyInfo account = Account("plain.test", "", "edge.test");
    CQzList<CQzIPAddress> out;
    account.ResolveOutboundProxyAddresses(out, false);
    EXPECT_TRUE(out.IsEmpty()) << "the outbound text names a host without address records";

    CZelProxyInfo viaSrv = Account("edge.test");
    viaSrv.ResolveOutboundProxyAddresses(out, false);
    EXPECT_EQ(Texts(out), (std::vector<std::string>{"10.3.0.1:5090"}));

    CQzIPAddress publicPeer(0x08080808, 5060);
    CQzIPAddress privatePeer(0xC0A80105, 5060);
    // Restricted cone: our internal address only goes out when an outbound proxy answers.
    EXPECT_TRUE(viaSrv.ShouldSendInternalIP(2, publicPeer));
    EXPECT_TRUE(viaSrv.ShouldUseOutboundProxy(2));
    EXPECT_FALSE(viaSrv.ShouldUseOutboundProxy(1));
    CZelProxyInfo without = Account("plain.test");
    EXPECT_FALSE(without.ShouldSendInternalIP(2, publicPeer));
    EXPECT_TRUE(without.ShouldSendInternalIP(2, privatePeer));
    EXPECT_FALSE(without.ShouldUseOutboundProxy(3));
}

namespace
{

// An answer without records, with the given response code, to whatever was asked.
std::vector<uint8_t> EmptyAnswer(const ReceivedQuery& q, uint16_t rcode)
{
    DnsPacket p;
    p.Header(q.id, static_cast<uint16_t>(0x8180 | rcode), 1, 0, 0, 0).Question(q.name, q.type);
    return p.bytes;
}

} // namespace

// A proxy that resolves to nothing is not asked for again before every keep-alive and
// every message: with a silent name server each look-up held the SIP thread for all its
// tries. Each case has names of its own (the SRV cache lives for the whole process).
TEST(AccountFailedLookUp, IsRememberedForABoundedTimeAndForgottenWithTheSettings)
{
    enum class Answer { Silent, ServerFailure, NoSuchName, NoRecords };
    struct Case {
        const char* name;
        Answer answer;
        bool outbound; // else the proxy
        const char* domain;
        const char* changedDomain;
    } cases[] = {
        {"silent name server, outbound proxy", Answer::Silent, true, "silent.test", "silent2.test"},
        {"server failure, outbound proxy", Answer::ServerFailure, true, "servfail.test", "servfail2.test"},
        {"no such name, outbound proxy", Answer::NoSuchName, true, "nxdomain.test", "nxdomain2.test"},
        {"no such name, proxy", Answer::NoSuchName, false, "nxproxy.test", "nxproxy2.test"},
        {"no records, proxy", Answer::NoRecords, false, "nodata.test", "nodata2.test"},
    };
    // The clock starts where it did in an earlier run of this test: its name errors
    // would still be fresh in the process's SRV cache.
    CQzNetDNSSRVCache::Instance().Clear();
    QzPlatformClockDrive(5000000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedResponder server;
        ASSERT_TRUE(server.Start([&c](const ReceivedQuery& q, ScriptedResponder& r) {
            if (c.answer == Answer::ServerFailure)
                r.Reply(q, EmptyAnswer(q, 2));
            else if (c.answer == Answer::NoSuchName)
                r.Reply(q, EmptyAnswer(q, 3));
            else if (c.answer == Answer::NoRecords)
                r.Reply(q, EmptyAnswer(q, 0));
        }));
        CQzList<CQzIPAddress> servers;
        servers.AddTail(CQzIPAddress(0x7F000001, server.Port()));
        CZelProxyInfo account;
        account.SetUsernameList("alice");
        account.SetDisplayName("Alice");
        ASSERT_TRUE(account.SetDomain(c.domain));
        account.SetNameServers(servers);
        auto resolve = [&]() {
            CQzList<CQzIPAddress> out;
            if (c.outbound)
                account.ResolveOutboundProxyAddresses(out, true);
            else
                account.ResolveProxyAddresses(out, true);
            EXPECT_TRUE(out.IsEmpty());
        };

        resolve();
        const size_t asked = server.QueryCount();
        ASSERT_GT(asked, 0u);
        // Keep-alive passes within the bound: nothing goes out.
        for (int pass = 0; pass < 2; ++pass) {
            QzPlatformClockAdvance(10000);
            resolve();
            EXPECT_EQ(server.QueryCount(), asked) << "pass " << pass;
        }
        QzPlatformClockAdvance(kZelFailedLookupLifeMs);
        resolve();
        const size_t askedAgain = server.QueryCount();
        EXPECT_GT(askedAgain, asked) << "the bound is over";
        resolve();
        EXPECT_EQ(server.QueryCount(), askedAgain);

        // Another domain is asked for at once.
        ASSERT_TRUE(account.SetDomain(c.changedDomain));
        resolve();
        EXPECT_GT(server.QueryCount(), askedAgain);
    }
    QzPlatformClockRelease();
}

// Without name servers of our own, a proxy named by host goes to the system resolver on
// the look-up module's worker: the account's thread never calls the resolver, the
// look-up says Waiting until the answer is in, and a resolver that hangs fails the
// look-up after its tries on the driven clock (remembered as a failure).
TEST(AccountSystemLookUp, AProxyNameWithoutNameServersNeverHoldsTheThread)
{
    QzPlatformClockDrive(7000000);
    struct Case {
        const char* name;
        bool hang;
        EZelLookUp settled;
        std::vector<std::string> addresses;
    } cases[] = {
        {"answered", false, EZelLookUp::Found, {"127.0.0.1:5070"}},
        {"hanging", true, EZelLookUp::Failed, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Held at first, so that the answer cannot come before the first call returns.
        QzBlockingCallsHoldLookUps(true);
        CZelProxyInfo account;
        account.SetUsernameList("alice");
        account.SetDisplayName("Alice");
        ASSERT_TRUE(account.SetDomain("example.test"));
        ASSERT_TRUE(account.SetProxyServer("localhost:5070"));
        CQzList<CQzIPAddress> out;
        QzBlockingCallScope blocking;
        // (Asserted: a resolver asked on this thread would hold it in the hanging case.)
        ASSERT_EQ(account.LookUpProxyAddresses(out, true, QzGetTickCount64()), EZelLookUp::Waiting);
        EXPECT_TRUE(account.IsLookingUp());
        EZelLookUp state = EZelLookUp::Waiting;
        if (c.hang) {
            QzPlatformClockAdvance(kZelLookupTries * kZelLookupTryMs - 1);
            EXPECT_EQ(account.LookUpProxyAddresses(out, true, QzGetTickCount64()), EZelLookUp::Waiting);
            QzPlatformClockAdvance(1);
        } else {
            QzBlockingCallsHoldLookUps(false);
        }
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (state == EZelLookUp::Waiting && std::chrono::steady_clock::now() < end) {
            state = account.LookUpProxyAddresses(out, true, QzGetTickCount64());
            std::this_thread::yield();
        }
        EXPECT_EQ(state, c.settled);
        EXPECT_EQ(Texts(out), c.addresses);
        EXPECT_FALSE(account.IsLookingUp());
        EXPECT_FALSE(blocking.Count().Any()) << blocking.Count().Text();
        QzBlockingCallsHoldLookUps(false);
    }
    QzPlatformClockRelease();
}
