// The machine's name servers and the splitting of server lists.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "QzNet/CQzDns.h"
#include "tests/QzNet/dns/DnsTestAddresses.h"

namespace
{

constexpr uint32_t kLoopback = 0x7F000001;

} // namespace

TEST(DnsNameServers, ReadsTheIPv4NameserverLines)
{
    char path[] = "/tmp/wembrel-resolv-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const std::string text = "# generated\n"
                             "search example.test\n"
                             "nameserver 10.1.2.3\n"
                             "  nameserver\t192.168.7.1   # the router\n"
                             "nameserver ::1\n"
                             "nameserver fe80::1%eth0\n"
                             ";nameserver 1.1.1.1\n"
                             "#nameserver 8.8.8.8\n"
                             "nameserver not-an-address\n"
                             "nameserver 0.0.0.0\n"
                             "nameservers 9.9.9.9\n"
                             "options ndots:1 " +
                             std::string(600, 'x') +
                             " nameserver 7.7.7.7\n"
                             "nameserver 172.16.0.9";
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);

    CQzList<CQzIPAddress> list;
    list.AddTail(CQzIPAddress(kLoopback, 5353)); // the configured ones stay first
    EXPECT_TRUE(CQzDns::GetNameServersFromFile(path, list));
    EXPECT_EQ(Texts(list),
              (std::vector<std::string>{"127.0.0.1:5353", "10.1.2.3:53", "192.168.7.1:53", "172.16.0.9:53"}));
    std::remove(path);

    CQzList<CQzIPAddress> none;
    EXPECT_FALSE(CQzDns::GetNameServersFromFile(path, none));
    EXPECT_TRUE(none.IsEmpty());
}

TEST(DnsNameServers, NextTokenSplitsAtCommas)
{
    CQzString rest("10.0.0.1,,10.0.0.2:53, x");
    std::vector<std::string> tokens;
    for (int i = 0; i < 10 && !rest.IsEmpty(); ++i)
        tokens.push_back(static_cast<const char*>(CQzDns::NextToken(rest)));
    EXPECT_EQ(tokens, (std::vector<std::string>{"10.0.0.1", "", "10.0.0.2:53", " x"}));
    EXPECT_TRUE(rest.IsEmpty());
    EXPECT_EQ(std::string(CQzDns::NextToken(rest)), "");
}
