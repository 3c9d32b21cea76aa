// NAT-type discovery through real NATs: a private user namespace holds a router that
// translates with nftables, the phone's side and a server side running stund on two
// addresses. Machines that allow no such namespace skip with a message.
#include <gtest/gtest.h>
#include <unistd.h>

#include <ostream>
#include <string>

#include "services/CZelSTUNFirewallDiscovery.h"
#include "tests/support/QzCommandOutput.h"

namespace
{

struct Kind {
    const char* name;
    uint32_t expected;
    friend void PrintTo(const Kind& kind, std::ostream* out) { *out << kind.name; }
};

std::string WhyNot()
{
    for (const char* tool : {"unshare", "ip", "nft"})
        if (QzCommandOutput(std::string("command -v ") + tool).empty())
            return std::string(tool) + " is not installed";
    if (::access("/usr/sbin/stund", X_OK) != 0 && ::access("/usr/bin/stund", X_OK) != 0)
        return "stund (package stun-server) is not installed";
    int status = 0;
    QzCommandOutput("unshare -rnm --propagation private ip link set lo up 2>&1", &status);
    if (status != 0)
        return "this machine allows no private network namespace";
    return {};
}

class NatNamespaceTest : public ::testing::TestWithParam<Kind>
{
};

TEST_P(NatNamespaceTest, DiscoveryNamesTheRoutersKind)
{
    static const std::string why = WhyNot();
    if (!why.empty())
        GTEST_SKIP() << why;
    int status = 0;
    std::string output =
        QzCommandOutput(std::string("unshare -rnm --propagation private bash " NAT_SCRIPT " ") +
                            GetParam().name + " " NAT_PROBE " 2>&1",
                        &status);
    ASSERT_EQ(status, 0) << output;
    EXPECT_NE(output.find("type " + std::to_string(GetParam().expected) + " "), std::string::npos) << output;
    // Every kind here translates to the router's outer address.
    EXPECT_NE(output.find("mapped 192.0.2.1:"), std::string::npos) << output;
}

INSTANTIATE_TEST_SUITE_P(Routers, NatNamespaceTest,
                         ::testing::Values(Kind{"full-cone", ZEL_FIREWALL_FULL_CONE},
                                           Kind{"restricted-cone", ZEL_FIREWALL_RESTRICTED_CONE},
                                           Kind{"port-restricted", ZEL_FIREWALL_PORT_RESTRICTED_CONE},
                                           Kind{"symmetric", ZEL_FIREWALL_SYMMETRIC_NAT}),
                         [](const auto& info) {
                             std::string name = info.param.name;
                             for (char& c : name)
                                 if (c == '-')
                                     c = '_';
                             return name;
                         });

} // namespace
