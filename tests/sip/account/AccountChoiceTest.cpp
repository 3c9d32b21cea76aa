// Which account a new incoming request is for: by the user it names (To, then the
// Request-URI), by the account's domain or proxy host, by coming from the account's
// proxy; strangers naming nobody get no account.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sip/CZelSIPProtocol.h"

namespace
{

CZelSIPMessage Request(const std::string& uri, const std::string& to)
{
    const std::string text = "INVITE " + uri + " SIP/2.0\r\n" +
                             "Via: SIP/2.0/UDP 203.0.113.9:5060;branch=z9hG4bK-1\r\n" +
                             "From: <sip:caller@203.0.113.9>;tag=1\r\n" + "To: <" + to + ">\r\n" +
                             "Call-ID: choice-1\r\nCSeq: 1 INVITE\r\nContent-Length: 0\r\n\r\n";
    CZelSIPMessage message;
    message.Parse(text.c_str(), text.size());
    EXPECT_FALSE(message.m_invalid) << text;
    return message;
}

std::vector<CZelProxyInfo> Accounts()
{
    std::vector<CZelProxyInfo> accounts(4);
    // 0: alice (also 200) at pbx-a.test, its proxy resolved to 198.51.100.1.
    accounts[0].SetUsernameList("alice,200");
    accounts[0].SetDisplayName("Alice");
    accounts[0].SetDomain("pbx-a.test");
    accounts[0].SetProxyServer("198.51.100.1:5070");
    CQzList<CQzIPAddress> resolved;
    accounts[0].ResolveProxyAddresses(resolved, false);
    // 1: bob at pbx-b.test, authorising as bob-auth, proxy host proxy-b.test (not resolved).
    accounts[1].SetUsernameList("bob");
    accounts[1].SetAuthorizationUsername("bob-auth");
    accounts[1].SetDisplayName("Bob");
    accounts[1].SetDomain("pbx-b.test");
    accounts[1].SetProxyServer("proxy-b.test:5060");
    // 2: empty.
    // 3: a direct-dial account, carol.
    accounts[3].SetUsernameList("carol");
    accounts[3].SetDisplayName("Carol");
    accounts[3].SetDirectDialIP(true);
    return accounts;
}

} // namespace

TEST(AccountChoice, RequestsFindTheAccountTheyNameOrComeFrom)
{
    const CQzIPAddress stranger(0xCB00710A, 5060); // 203.0.113.10
    const CQzIPAddress proxyA(0xC6336401, 5070);   // 198.51.100.1
    struct Case {
        const char* name;
        const char* uri;
        const char* to;
        CQzIPAddress source;
        uint32_t expected;
    } cases[] = {
        {"user at the domain", "sip:alice@192.0.2.1", "sip:alice@pbx-a.test", stranger, 0},
        {"further user name, any case", "sip:x@192.0.2.1", "sip:200@PBX-A.test", stranger, 0},
        {"authorization user name", "sip:x@192.0.2.1", "sip:bob-auth@pbx-b.test", stranger, 1},
        {"user at the proxy host", "sip:x@192.0.2.1", "sip:bob@proxy-b.test", stranger, 1},
        {"user at any host", "sip:x@192.0.2.1", "sip:bob@192.0.2.1", stranger, 1},
        {"user only in the Request-URI", "sip:alice@192.0.2.1", "sip:someone@elsewhere.test", stranger, 0},
        {"direct-dial user", "sip:carol@192.0.2.1", "sip:carol@192.0.2.1", stranger, 3},
        {"empty user from the account's proxy", "sip:192.0.2.1", "sip:pbx-a.test", proxyA, 0},
        {"a stranger naming nobody from the account's proxy", "sip:mallory@192.0.2.1",
         "sip:mallory@192.0.2.1", proxyA, 0},
        {"empty user from a stranger goes to the direct-dial account", "sip:192.0.2.1", "sip:192.0.2.1",
         stranger, 3},
        {"empty user at the domain from a stranger", "sip:pbx-a.test", "sip:pbx-a.test", stranger, 3},
        {"a stranger naming nobody", "sip:mallory@192.0.2.1", "sip:mallory@pbx-a.test", stranger,
         kZelNoAccount},
        {"a prefix of a user name is not the user", "sip:ali@192.0.2.1", "sip:ali@pbx-a.test", stranger,
         kZelNoAccount},
        {"a user name list is not one user", "sip:alice,200@192.0.2.1", "sip:alice,200@pbx-a.test", stranger,
         kZelNoAccount},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<CZelProxyInfo> accounts = Accounts();
        EXPECT_EQ(ZelChooseAccount(Request(c.uri, c.to), c.source, accounts), c.expected);
    }
}

TEST(AccountChoice, WithoutADirectDialAccountAnEmptyUserNeedsTheProxy)
{
    std::vector<CZelProxyInfo> accounts = Accounts();
    accounts[3] = CZelProxyInfo();
    const CQzIPAddress stranger(0xCB00710A, 5060);
    EXPECT_EQ(ZelChooseAccount(Request("sip:192.0.2.1", "sip:pbx-a.test"), stranger, accounts),
              kZelNoAccount);
    EXPECT_EQ(
        ZelChooseAccount(Request("sip:192.0.2.1", "sip:pbx-a.test"), CQzIPAddress(0xC6336401, 1), accounts),
        0u);
}
