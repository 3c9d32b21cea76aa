// Our address of record and our Via URL as the NAT type and the peer decide them.
#include <gtest/gtest.h>

#include <string>

#include "sip/CZelProxyInfo.h"

namespace
{

std::string Text(const CZelSIPURL& url)
{
    return url.ToString().GetString();
}

CZelProxyInfo Alice(const char* domain)
{
    CZelProxyInfo account;
    account.SetUsernameList("alice");
    account.SetDisplayName("Alice");
    account.SetDomain(domain);
    return account;
}

} // namespace

TEST(AccountIdentity, AddressOfRecordTakesTheDomainOrAnAddressAndAPortOtherThan5060)
{
    const CQzIPAddress relay(0x0A000001, 7000);  // 10.0.0.1:7000
    const CQzIPAddress local(0xC0A80102, 5060);  // 192.168.1.2:5060
    const CQzIPAddress local2(0xC0A80102, 5062); // 192.168.1.2:5062
    struct Case {
        const char* domain;
        uint32_t nat;
        CQzIPAddress first, second;
        const char* expected;
    } cases[] = {
        {"pbx.test", 0, relay, local, "sip:alice@pbx.test"},
        {"pbx.test", 0, relay, local2, "sip:alice@pbx.test:5062"},
        {"pbx.test", 9, relay, local, "sip:alice@pbx.test:7000"},
        {"", 3, CQzIPAddress(), local2, "sip:alice@192.168.1.2:5062"},
    };
    for (const Case& c : cases) {
        CZelProxyInfo account = Alice(c.domain);
        account.SetDirectDialIP(*c.domain == 0);
        const CZelContact identity = account.BuildIdentity(c.nat, c.first, c.second);
        EXPECT_EQ(Text(identity.m_url), c.expected) << c.domain << " " << c.nat;
        EXPECT_STREQ(identity.m_displayName.GetString(), "Alice");
    }
    CZelProxyInfo unusable;
    EXPECT_TRUE(unusable.BuildIdentity(0, relay, local).m_url.IsEmpty());
}

TEST(AccountIdentity, ViaUrlFollowsTheNatTypeAndThePeer)
{
    const CQzIPAddress relay(0x0A000001, 7000);   // 10.0.0.1:7000
    const CQzIPAddress mapped(0xCB007101, 40000); // 203.0.113.1:40000
    const CQzIPAddress local(0xC0A80102, 5060);   // 192.168.1.2:5060
    const CQzIPAddress publicPeer(0x08080808, 5060);
    const CQzIPAddress privatePeer(0xC0A80105, 5060);
    struct Case {
        const char* name;
        uint32_t nat;
        CQzIPAddress peer;
        bool rport;
        uint16_t portOverride;
        const char* expected;
    } cases[] = {
        {"relay", 9, publicPeer, false, 0, "sip:alice@10.0.0.1:7000"},
        {"open internet, public peer: public host, local port", 0, publicPeer, false, 0,
         "sip:alice@203.0.113.1:5060"},
        {"a port override", 1, publicPeer, false, 5999, "sip:alice@203.0.113.1:5999"},
        {"a private peer sees our internal address", 1, privatePeer, true, 0,
         "sip:alice@192.168.1.2:5060;rport"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CZelProxyInfo account = Alice("pbx.test");
        EXPECT_EQ(Text(account.BuildViaURL(c.nat, relay, mapped, local, c.rport, c.peer, c.portOverride)),
                  c.expected);
    }
}
