// Look-ups from several threads at once share the cache and the random id source.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "QzNet/CQzDns.h"
#include "tests/QzNet/dns/DnsTestServers.h"

TEST(DnsConcurrency, SeveralThreadsLookUpAtOnce)
{
    DnsmasqServer server;
    ASSERT_TRUE(server.Start({
        "local-ttl=600",
        "srv-host=_sip._udp.one.test,a.one.test,5060",
        "srv-host=_sip._udp.two.test,a.one.test,5061",
        "srv-host=_stun._udp.one.test,a.one.test,3478",
        "host-record=a.one.test,10.0.0.1",
    })) << server.Error();
    CQzList<CQzIPAddress> servers;
    servers.AddTail(CQzIPAddress(0x7F000001, server.Port()));

    std::atomic<int> found{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            // Each thread uses its own copy of the server list, as the callers do.
            CQzList<CQzIPAddress> mine;
            for (const CQzIPAddress& a : servers) {
                CQzIPAddress copy;
                copy.CopyDetached(a);
                mine.AddTail(copy);
            }
            for (int i = 0; i < 5; ++i) {
                CQzList<CQzIPAddress> result;
                const char* domain = (t + i) % 2 == 0 ? "one.test" : "two.test";
                if (CQzDns::LookupSRV("_stun._udp", "one.test", mine, result, 6, 500) &&
                    result.GetCount() == 1 && CQzDns::LookupSRV("_sip._udp", domain, mine, result, 6, 500) &&
                    result.GetCount() == 1)
                    ++found;
            }
        });
    }
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(found.load(), 20);
}
