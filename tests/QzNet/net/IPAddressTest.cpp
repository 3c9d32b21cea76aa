#include <gtest/gtest.h>
#include <netinet/in.h>

#include <string>
#include <vector>

#include "QzNet/CQzDns.h"
#include "QzNet/CQzIPAddress.h"
#include "QzNet/QzHostLookup.h"
#include "QzNet/QzNetText.h"

namespace
{

constexpr uint32_t Ip(uint32_t a, uint32_t b, uint32_t c, uint32_t d)
{
    return (a << 24) | (b << 16) | (c << 8) | d;
}

std::string Text(const CQzString& s)
{
    return s.GetString();
}

} // namespace

TEST(IPAddress, StoresNetworkOrderAndReadsHostOrder)
{
    CQzIPAddress address(Ip(10, 1, 2, 3), 5060);
    EXPECT_EQ(address.GetIP(), Ip(10, 1, 2, 3));
    EXPECT_EQ(address.GetPort(), 5060);
    sockaddr_in native;
    address.ToSockAddr(native);
    EXPECT_EQ(native.sin_family, AF_INET);
    const auto* bytes = reinterpret_cast<const uint8_t*>(&native.sin_addr.s_addr);
    EXPECT_EQ(bytes[0], 10);
    EXPECT_EQ(bytes[3], 3);
    const auto* port = reinterpret_cast<const uint8_t*>(&native.sin_port);
    EXPECT_EQ(port[0], 5060 >> 8);
    EXPECT_EQ(port[1], 5060 & 0xFF);

    CQzIPAddress back;
    back.FromSockAddr(native);
    EXPECT_TRUE(back == address);
}

TEST(IPAddress, SetKeepsOldPortForZeroButSetPortTakesZero)
{
    CQzIPAddress address(Ip(1, 2, 3, 4), 80);
    address.Set(Ip(5, 6, 7, 8), 0);
    EXPECT_EQ(address.GetIP(), Ip(5, 6, 7, 8));
    EXPECT_EQ(address.GetPort(), 80);
    address.SetPort(0);
    EXPECT_EQ(address.GetPort(), 0);
}

TEST(IPAddress, EqualityComparesAddressAndPortNotHostName)
{
    CQzIPAddress withPort(Ip(10, 0, 0, 1), 5060);
    CQzIPAddress withoutPort(Ip(10, 0, 0, 1), 0);
    EXPECT_FALSE(withPort == withoutPort);

    CQzIPAddress a(Ip(10, 0, 0, 1), 5060);
    CQzIPAddress b(Ip(10, 0, 0, 1), 5060);
    a.SetHostName("alpha");
    b.SetHostName("beta");
    EXPECT_TRUE(a == b);
    EXPECT_FALSE(a != b);
}

TEST(IPAddress, NullAndEmpty)
{
    CQzIPAddress portOnly(0, 5060);
    EXPECT_TRUE(portOnly.IsNull());
    EXPECT_FALSE(portOnly.IsEmpty());
    EXPECT_TRUE(CQzIPAddress().IsEmpty());
}

TEST(IPAddress, ClassifiesLoopbackPrivateAndLinkLocal)
{
    struct Case {
        uint32_t ip;
        bool loopback, isPrivate, linkLocal;
    };
    const Case cases[] = {
        {Ip(127, 0, 0, 1), true, false, false},
        {Ip(127, 255, 1, 2), true, false, false},
        // Only 127/8 is loopback; broadcast is an ordinary public address.
        {Ip(255, 255, 255, 255), false, false, false},
        {Ip(126, 0, 0, 1), false, false, false},
        {Ip(10, 0, 0, 0), false, true, false},
        {Ip(10, 255, 255, 255), false, true, false},
        {Ip(172, 16, 0, 0), false, true, false},
        {Ip(172, 31, 255, 255), false, true, false},
        {Ip(172, 15, 255, 255), false, false, false},
        {Ip(172, 32, 0, 1), false, false, false},
        {Ip(192, 168, 0, 0), false, true, false},
        {Ip(192, 168, 255, 255), false, true, false},
        {Ip(192, 169, 0, 1), false, false, false},
        // Private means the RFC 1918 ranges only.
        {Ip(90, 0, 12, 1), false, false, false},
        {Ip(169, 254, 0, 0), false, false, true},
        {Ip(169, 254, 255, 255), false, false, true},
        {Ip(169, 255, 0, 1), false, false, false},
        {0, false, false, false},
        {Ip(8, 8, 8, 8), false, false, false},
    };
    for (const Case& c : cases) {
        CQzIPAddress address(c.ip, 0);
        SCOPED_TRACE(Text(address.ToString(false)));
        EXPECT_EQ(address.IsLoopback(), c.loopback);
        EXPECT_EQ(address.IsPrivate(), c.isPrivate);
        EXPECT_EQ(address.IsLinkLocal(), c.linkLocal);
    }
}

TEST(IPAddress, TextForms)
{
    CQzIPAddress address(Ip(192, 168, 1, 20), 5060);
    EXPECT_EQ(Text(address.ToString(true)), "192.168.1.20:5060");
    EXPECT_EQ(Text(address.ToString(false)), "192.168.1.20");
    EXPECT_EQ(Text(address.ToDisplayString(true)), "192.168.1.20:5060");
    address.SetHostName("sip.example.org");
    EXPECT_EQ(Text(address.ToDisplayString(true)), "sip.example.org:5060");
    EXPECT_EQ(Text(address.ToDisplayString(false)), "sip.example.org");
    EXPECT_EQ(Text(address.ToString(true)), "192.168.1.20:5060");
    address.SetPort(0);
    EXPECT_EQ(Text(address.ToString(true)), "192.168.1.20");
    EXPECT_EQ(Text(CQzIPAddress().ToString(true)), "0.0.0.0");
}

TEST(IPAddress, ParseSplitsAtLastColonAndAppliesDefaultOnlyWithoutPortText)
{
    struct Case {
        const char* text;
        uint16_t startPort;
        uint16_t defaultPort;
        const char* host;
        uint16_t port;
    };
    const Case cases[] = {
        {"h:5061", 0, 5060, "h", 5061},     {"h", 0, 5060, "h", 5060},
        {"h:", 0, 5060, "h", 5060},         {"h:abc", 1234, 5060, "h", 1234},
        {"h:70000", 1234, 5060, "h", 1234}, {"1.2.3.4:0", 1234, 5060, "1.2.3.4", 0},
        {"a:b:5060", 0, 0, "a:b", 5060},    {"h", 1234, 0, "h", 1234},
        {"h:0x10", 0, 0, "h", 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        CQzIPAddress address(Ip(9, 9, 9, 9), c.startPort);
        address.Parse(c.text, c.defaultPort);
        EXPECT_EQ(Text(address.GetHostName()), c.host);
        EXPECT_EQ(address.GetPort(), c.port);
        EXPECT_EQ(address.GetIP(), Ip(9, 9, 9, 9)); // the address word is not touched
    }
}

TEST(IPAddress, ResolveDottedTextAndPorts)
{
    CQzIPAddress address;
    ASSERT_TRUE(address.Resolve("10.0.0.1:7000", 5060));
    EXPECT_EQ(address.GetIP(), Ip(10, 0, 0, 1));
    EXPECT_EQ(address.GetPort(), 7000);
    EXPECT_EQ(Text(address.GetHostName()), "10.0.0.1");

    ASSERT_TRUE(address.Resolve("10.0.0.1", 0));
    EXPECT_EQ(address.GetPort(), 0);

    ASSERT_TRUE(address.Resolve("10.0.0.1", 5060));
    EXPECT_EQ(address.GetPort(), 5060);
}

TEST(IPAddress, ResolveOfUnknownNameFailsAndKeepsTheName)
{
    CQzIPAddress address(Ip(1, 2, 3, 4), 99);
    EXPECT_FALSE(address.Resolve("no-such-host.invalid:5060", 0));
    EXPECT_TRUE(address.IsNull());
    EXPECT_EQ(Text(address.GetHostName()), "no-such-host.invalid");
}

TEST(IPAddress, ResolveLocalhost)
{
    CQzIPAddress address;
    ASSERT_TRUE(address.Resolve("localhost:5070", 0));
    EXPECT_TRUE(address.IsLoopback());
    EXPECT_EQ(address.GetPort(), 5070);
    EXPECT_EQ(Text(address.GetHostName()), "localhost");
}

TEST(IPAddress, CopyDetachedSharesNoStorage)
{
    CQzIPAddress source(Ip(1, 2, 3, 4), 5);
    source.SetHostName("shared");
    CQzIPAddress copy;
    copy.CopyDetached(source);
    EXPECT_TRUE(copy == source);
    EXPECT_EQ(Text(copy.GetHostName()), "shared");
    EXPECT_NE(copy.GetHostName().GetPointer(), source.GetHostName().GetPointer());
}

TEST(HostLookup, DottedTextGivesExactlyOneAddressAndTheTextPortWins)
{
    std::vector<CQzIPAddress> list;
    QzLookupHost("10.1.2.3:6000", 5060, true, list);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].GetIP(), Ip(10, 1, 2, 3));
    EXPECT_EQ(list[0].GetPort(), 6000);
    EXPECT_EQ(Text(list[0].GetHostName()), "10.1.2.3");

    QzLookupHost("10.1.2.3", 5060, false, list);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].GetPort(), 5060);

    QzLookupHost("nothing-here.invalid", 5060, false, list);
    EXPECT_TRUE(list.empty());
}

TEST(HostLookup, EmptyHostListsTheMachinesOwnAddresses)
{
    std::vector<CQzIPAddress> list;
    QzLookupHost("", 5060, false, list);
    bool loopback = false;
    for (const CQzIPAddress& address : list) {
        EXPECT_EQ(address.GetPort(), 5060);
        loopback = loopback || address.GetIP() == Ip(127, 0, 0, 1);
    }
    EXPECT_TRUE(loopback);
}

TEST(HostLookup, PicksLocalAddressByKind)
{
    struct Case {
        std::vector<uint32_t> candidates;
        bool wantPublic;
        uint32_t expected; // 0: none found
    };
    const Case cases[] = {
        {{Ip(127, 0, 0, 1), Ip(8, 8, 8, 8)}, false, Ip(127, 0, 0, 1)},
        {{Ip(127, 0, 0, 1), Ip(8, 8, 8, 8)}, true, Ip(8, 8, 8, 8)},
        {{Ip(127, 0, 0, 1), Ip(127, 0, 0, 2), Ip(192, 168, 1, 5), Ip(10, 0, 0, 1)},
         false,
         Ip(192, 168, 1, 5)},
        {{0, Ip(169, 254, 1, 1), Ip(10, 0, 0, 1), Ip(1, 1, 1, 1), Ip(2, 2, 2, 2)}, true, Ip(1, 1, 1, 1)},
        {{Ip(169, 254, 1, 1), Ip(10, 0, 0, 1)}, true, 0},
        {{Ip(127, 0, 0, 1)}, true, 0},
        {{}, false, 0},
    };
    for (const Case& c : cases) {
        std::vector<CQzIPAddress> candidates;
        for (uint32_t ip : c.candidates)
            candidates.emplace_back(ip, 5060);
        CQzIPAddress picked;
        EXPECT_EQ(QzPickLocalAddress(candidates, picked, c.wantPublic), c.expected != 0);
        EXPECT_EQ(picked.GetIP(), c.expected);
    }
}

TEST(PortText, ReadsUnsigned16BitNumbers)
{
    struct Case {
        const char* text;
        bool ok;
        uint16_t value;
    };
    const Case cases[] = {
        {"5060", true, 5060}, {"0", true, 0},     {"65535", true, 65535},    {"65536", false, 0},
        {" 80 ", true, 80},   {"0x1F", true, 31}, {"+5", false, 0},          {"-1", false, 0},
        {"12a", false, 0},    {"", false, 0},     {"99999999999", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        uint16_t value = 7;
        EXPECT_EQ(QzReadPortText(c.text, value), c.ok);
        EXPECT_EQ(value, c.ok ? c.value : 7);
    }
}

TEST(Dns, GetHostByNameFillsTheList)
{
    CQzList<CQzIPAddress> list;
    list.AddTail(CQzIPAddress(1, 1));
    CQzDns::GetHostByName("127.0.0.1:5062", list, 5060, true);
    ASSERT_EQ(list.GetCount(), 1u);
    EXPECT_EQ(list.GetHead().GetIP(), Ip(127, 0, 0, 1));
    EXPECT_EQ(list.GetHead().GetPort(), 5062);
    CQzDns::GetHostByName("nothing-here.invalid", list, 5060, true);
    EXPECT_EQ(list.GetCount(), 0u);
}

TEST(Dns, ResolveKeepsOwnPortUnlessGivenOne)
{
    CQzIPAddress address(0, 5070);
    address.SetHostName("127.0.0.1");
    ASSERT_TRUE(CQzDns::Resolve(address, 0));
    EXPECT_EQ(address.GetIP(), Ip(127, 0, 0, 1));
    EXPECT_EQ(address.GetPort(), 5070);
    ASSERT_TRUE(CQzDns::Resolve(address, 6000));
    EXPECT_EQ(address.GetPort(), 6000);

    CQzIPAddress unknown(Ip(1, 2, 3, 4), 9);
    unknown.SetHostName("nothing-here.invalid");
    EXPECT_FALSE(CQzDns::Resolve(unknown, 0));
    EXPECT_EQ(unknown.GetIP(), Ip(1, 2, 3, 4));
}

TEST(Dns, LocalPrivateAddressIsNeverEmptyWithLoopbackUp)
{
    CQzIPAddress address;
    ASSERT_TRUE(CQzDns::GetLocalPrivateAddress(address, 5060));
    EXPECT_TRUE(address.IsPrivate() || address.IsLoopback());
    EXPECT_EQ(address.GetPort(), 5060);
    CQzIPAddress publicAddress;
    if (CQzDns::GetLocalPublicAddress(publicAddress, 5060)) {
        EXPECT_FALSE(publicAddress.IsLoopback());
        EXPECT_FALSE(publicAddress.IsPrivate());
    }
}
