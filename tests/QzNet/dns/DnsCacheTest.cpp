// The process-wide SRV cache.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "QzNet/CQzNetDNSSRVCache.h"
#include "QzUtils/QzUtilsHelpers.h"
#include "tests/QzNet/dns/DnsTestAddresses.h"

namespace
{

} // namespace

TEST(DnsCache, KeepsCopiesUntilExpiryAndForgetsOnZero)
{
    CQzNetDNSSRVCache& cache = CQzNetDNSSRVCache::Instance();
    cache.Clear();
    CQzList<CQzIPAddress> addresses;
    addresses.AddTail(CQzIPAddress(0x0A000001, 5060));
    addresses.AddTail(CQzIPAddress(0x0A000002, 5061));
    addresses.GetTail().SetHostName("b.cache.test");
    const uint64_t now = QzGetTickCount64();

    CQzList<CQzIPAddress> found;
    EXPECT_FALSE(cache.Lookup("_sip._udp.cache.test", found));
    cache.Store("_sip._udp.cache.test", now + 60000, addresses);
    addresses.RemoveAll();
    found.AddTail(CQzIPAddress(9, 9));
    ASSERT_TRUE(cache.Lookup("_SIP._UDP.Cache.Test", found));
    EXPECT_EQ(Texts(found), (std::vector<std::string>{"10.0.0.1:5060", "10.0.0.2:5061"}));
    EXPECT_STREQ(found.GetTail().GetHostName(), "b.cache.test");

    // An expired entry misses but stays until replaced; expiry 0 removes it.
    cache.Store("_sip._udp.cache.test", now - 1, addresses);
    EXPECT_FALSE(cache.Lookup("_sip._udp.cache.test", found));
    cache.Store("_sip._udp.cache.test", now + 60000, addresses);
    ASSERT_TRUE(cache.Lookup("_sip._udp.cache.test", found));
    EXPECT_TRUE(found.IsEmpty());
    cache.Store("_sip._udp.cache.test", 0, addresses);
    EXPECT_FALSE(cache.Lookup("_sip._udp.cache.test", found));

    // Clear forgets every entry, the answers and the remembered name errors.
    addresses.AddTail(CQzIPAddress(0x0A000003, 5062));
    cache.Store("_sip._udp.cache.test", now + 60000, addresses);
    cache.Store("_sip._udp.none.cache.test", now + 60000, CQzList<CQzIPAddress>());
    cache.Clear();
    EXPECT_FALSE(cache.Lookup("_sip._udp.cache.test", found));
    EXPECT_FALSE(cache.Lookup("_sip._udp.none.cache.test", found));
}
