/*
 * Tests the account record's text cleaners and setters, then the record's round trip through the
 * module's settings. The cleaner and setter tests use bare records: each call either stores a
 * cleaned value and returns true, or returns false and keeps the previous value. The fixture tests
 * store a record under an account index, read the raw values back by key name or from the registry
 * store, and load them into a fresh record. A store followed by a load must give back the same
 * fields, and clearing or rewriting must leave no stale value behind.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "sip/CZelProxyInfo.h"
#include "tests/program/ModuleFixture.h"
#include "program/CZelWembrelModule.h"
#include "platform/registry/QzRegistryStore.h"

namespace
{

// Turns a CQzString into std::string so that EXPECT_EQ can compare it with a literal and print
// both sides when it fails.
std::string S(const CQzString& s)
{
    return s.GetString();
}

} // namespace

TEST(ProxyInfoCleaners, TextsAreCleanedOrRefused)
{
    // One row per input. The loop runs the chosen cleaner on a text and a fallback, then checks
    // both the return value and the text left behind.
    struct Case {
        const char* what;
        // The switch sends any value above 2 to its default branch, which is the host cleaner that
        // keeps the port.
        int cleaner; // 0 dial string, 1 display name, 2 host without port, 3 host with port
        // When a row expects refusal, want is "old": the refused text is replaced by the fallback
        // rather than left as typed.
        const char* in;
        const char* want;
        bool ok;
    } cases[] = {
        {"spaces removed", 0, " 9 1 ", "91", true},
        {"dial symbols", 0, "*72#+1(555)", "*72#+1(555)", true},
        {"angle bracket refused", 0, "9<", "old", false},
        {"non-ASCII refused", 0, "caf\xe9", "old", false},
        {"double spaces once", 1, "Alice  B.", "Alice B.", true},
        {"three spaces give two", 1, "A   B", "A  B", true},
        {"slash refused", 1, "A/B", "old", false},
        {"domain drops port", 2, "pbx1:5070", "pbx1", true},
        {"proxy keeps port", 3, "pbx1:5070", "pbx1:5070", true},
        {"bad port refused", 3, "pbx1:50x", "old", false},
        {"dots and dashes", 3, "a-b.c_d.example", "a-b.c_d.example", true},
        {"double dot refused", 3, "a..b", "old", false},
        {"dash dot refused", 3, "a-.b", "old", false},
        {"dot dash refused", 3, "a.-b", "old", false},
        {"punycode label", 2, "xn--caf-dma.example", "xn--caf-dma.example", true},
        {"double dash with port", 3, "a--b.example:5070", "a--b.example:5070", true},
        {"trailing dash refused", 3, "pbx-", "old", false},
        {"trailing dot refused", 3, "pbx.", "old", false},
        {"leading dash refused", 3, "-pbx", "old", false},
        {"other character ends host", 3, "pbx/path", "pbx", true},
        {"empty stays empty", 3, "  ", "", true},
        {"colon without port", 3, "pbx:", "pbx", true},
    };
    // Each row starts from a fresh text and a fallback of "old". For example, "9<" gives ok false
    // and leaves "old", while " 9 1 " gives ok true and leaves "91".
    for (const Case& c : cases) {
        CQzString text(c.in);
        CQzString fallback("old");
        bool ok = false;
        switch (c.cleaner) {
        case 0:
            ok = CleanDialString(text, fallback);
            break;
        case 1:
            ok = FilterDisplayName(text, fallback);
            break;
        case 2:
            // The third argument decides whether a port survives: false turns "pbx1:5070" into
            // "pbx1", and true keeps it whole.
            ok = NormalizeHostPort(text, fallback, false);
            break;
        default:
            ok = NormalizeHostPort(text, fallback, true);
            break;
        }
        // The row's description is streamed into the failure message, so a failure names the row
        // that broke.
        EXPECT_EQ(ok, c.ok) << c.what;
        EXPECT_EQ(S(text), c.want) << c.what;
    }
}

TEST(ProxyInfo, UserNameListSplitsCleansAndDropsRepeats)
{
    CZelProxyInfo a;
    // The list is split on commas and each name is trimmed. The first name becomes the user name.
    EXPECT_TRUE(a.SetUsernameList("alice, 200 ,bob"));
    EXPECT_EQ(S(a.GetUsername()), "alice");
    EXPECT_EQ(S(a.GetUsernameList()), "alice,200,bob");
    EXPECT_TRUE(a.IsChanged());

    // The new list replaces the old one instead of merging with it, so "ALICE" is kept. The later
    // "Carol" and the second "200" are dropped as repeats of earlier names, regardless of case.
    // The empty entry goes too.
    EXPECT_TRUE(a.SetUsernameList("carol,ALICE,,200,Carol,200"));
    EXPECT_EQ(S(a.GetUsernameList()), "carol,ALICE,200");

    EXPECT_FALSE(CZelProxyInfo().SetUsernameList(" ,x")) << "an empty first name is refused";
    CZelProxyInfo b;
    EXPECT_TRUE(b.SetUsernameList("bob"));
    // An empty list is refused, so the user name set by the earlier call, "bob", stays.
    EXPECT_FALSE(b.SetUsernameList(""));
    EXPECT_EQ(S(b.GetUsername()), "bob");
}

TEST(ProxyInfo, SettersKeepThePreviousValueOnRefusal)
{
    CZelProxyInfo a;
    // The return value is ignored here. The spaces are removed, so "9 1" is stored as "91".
    a.SetDialPrefix("9 1");
    EXPECT_EQ(S(a.GetDialPrefix()), "91");
    EXPECT_FALSE(a.SetDialPrefix("9<")) << "a refused value is reported";
    EXPECT_EQ(S(a.GetDialPrefix()), "91");

    EXPECT_TRUE(a.SetDisplayName("Alice  B."));
    EXPECT_EQ(S(a.GetDisplayName()), "Alice B.");
    CZelProxyInfo fresh;
    EXPECT_FALSE(fresh.SetDisplayName("A/B"));
    // A refusal on a fresh record leaves the field empty, because there was no earlier value to
    // keep.
    EXPECT_TRUE(fresh.GetDisplayName().IsEmpty());

    a.SetDomain("pbx1:5070");
    EXPECT_EQ(S(a.GetDomain()), "pbx1");
    EXPECT_TRUE(a.SetProxyServer("pbx1:5070"));
    EXPECT_EQ(S(a.GetProxyServer()), "pbx1:5070");
    EXPECT_FALSE(a.SetProxyServer("pbx1:50x"));
    EXPECT_EQ(S(a.GetProxyServer()), "pbx1:5070");
    EXPECT_FALSE(a.SetDomain("-pbx"));
    EXPECT_EQ(S(a.GetDomain()), "pbx1");
    // The setter refuses empty text, even though the host cleaner on its own accepts blank input
    // as empty.
    EXPECT_FALSE(fresh.SetProxyServer(""));

    // The text is parsed into a URL, so its user and host can be read apart: "100" and "pbx1".
    EXPECT_TRUE(a.SetVoiceMailServer("100@pbx1"));
    EXPECT_EQ(S(a.GetVoiceMailServer().GetUser()), "100");
    EXPECT_EQ(S(a.GetVoiceMailServer().GetHost()), "pbx1");
    EXPECT_TRUE(a.SetForwardTo("200@pbx2"));
    EXPECT_EQ(S(a.GetForwardTo().GetHost()), "pbx2");
    EXPECT_FALSE(a.SetForwardTo("SIP:300@pbx3")) << "the scheme is matched case-sensitively by the URL";
    EXPECT_EQ(S(a.GetForwardTo().GetHost()), "pbx2");
    // An empty target is accepted and clears the forward address.
    EXPECT_TRUE(a.SetForwardTo(""));
    EXPECT_TRUE(a.GetForwardTo().IsEmpty());

    // With no authorization name of its own, the getter falls back to the first user name. That is
    // why "alice" comes from SetUsernameList.
    a.SetAuthorizationUsername("");
    a.SetUsernameList("alice");
    EXPECT_EQ(S(a.GetAuthorizationUsername()), "alice");
    a.SetAuthorizationUsername(" auth ");
    EXPECT_EQ(S(a.GetAuthorizationUsername()), " auth ") << "credentials are kept as typed";
}

TEST(ProxyInfo, CredentialsKeepEveryCharacterButLineBreaks)
{
    struct Case {
        const char* typed;
        const char* stored;
    } cases[] = {
        {"pa ss word", "pa ss word"},
        {" lead and trail ", " lead and trail "},
        {"<quote\"s>", "<quote\"s>"},
        {"line\r\nbreak\n", "linebreak"},
    };
    // Both credential setters get the same typed text. Only CR and LF are taken out, so
    // "line\r\nbreak\n" becomes "linebreak", while spaces, quotes and angle brackets stay.
    for (const Case& c : cases) {
        CZelProxyInfo a;
        EXPECT_TRUE(a.SetPassword(c.typed));
        EXPECT_EQ(S(a.GetPassword()), c.stored) << c.typed;
        EXPECT_TRUE(a.SetAuthorizationUsername(c.typed));
        EXPECT_EQ(S(a.GetAuthorizationUsername()), c.stored) << c.typed;
    }
}

TEST(ProxyInfo, ResetKeepsProviderFieldsAndPoliciesFollowFlags)
{
    CZelProxyInfo a;
    a.SetAccountID("id-1");
    a.SetUpdateURL("http://u");
    a.SetProviderWebURL("http://p");
    a.SetUsernameList("alice,bob");
    a.SetDisplayName("Alice");
    a.SetDomain("pbx1");
    // A record with a user name, a display name and a domain counts as usable.
    EXPECT_TRUE(a.IsUsable());
    // 0 turns registering off, and -1 means automatic, which reads as true. Direct dial then
    // overrides either setting.
    a.SetShouldRegister(0);
    EXPECT_FALSE(a.ShouldRegister());
    a.SetShouldRegister(-1);
    EXPECT_TRUE(a.ShouldRegister());
    a.SetDirectDialIP(true);
    EXPECT_FALSE(a.ShouldRegister()) << "direct dial never registers";

    // Voice mail and forwarding exclude each other. Voice mail wins while it is in use, and
    // switching it off makes the forward target the active one.
    a.SetVoiceMailServer("vm@pbx1");
    a.SetForwardTo("fw@pbx1");
    EXPECT_TRUE(a.IsVoiceMailActive());
    EXPECT_FALSE(a.IsForwardToActive());
    a.SetUseVoiceMail(false);
    EXPECT_FALSE(a.IsVoiceMailActive());
    EXPECT_TRUE(a.IsForwardToActive());

    CZelProxyInfo copy;
    // Assignment carries the changed flag along with the fields.
    copy = a;
    EXPECT_EQ(S(copy.GetUsernameList()), "alice,bob");
    EXPECT_TRUE(copy.IsChanged());

    // Reset clears the user's fields but keeps the account id, the update URL and the provider web
    // URL. The further user names list is left with one entry, and the send internal IP setting
    // returns to -1.
    a.Reset();
    EXPECT_EQ(S(a.GetAccountID()), "id-1");
    EXPECT_EQ(S(a.GetUpdateURL()), "http://u");
    EXPECT_EQ(S(a.GetProviderWebURL()), "http://p");
    EXPECT_EQ(a.GetFurtherUsernames().GetCount(), 1u);
    EXPECT_TRUE(a.GetUsername().IsEmpty());
    EXPECT_FALSE(a.IsChanged());
    EXPECT_EQ(a.GetSendInternalIP(), -1);
    EXPECT_FALSE(a.IsEmpty()) << "the account id is still there";
    // A default-built record has no account id, so it counts as empty.
    EXPECT_TRUE(CZelProxyInfo().IsEmpty());
}

namespace
{

// A test fixture whose module keeps its settings under its own registry key.
class AccountStore : public ModuleWithPrivateRegistry
{
  protected:
    AccountStore() : ModuleWithPrivateRegistry("SOFTWARE\\Test\\Accounts") {}
    std::string Text(const char* key)
    {
        CQzString out;
        m_module->GetSettings().GetString(&out, key, "<none>");
        return out.GetString();
    }
};

} // namespace

TEST_F(AccountStore, StoredAccountLoadsBackUnderItsIndex)
{
    CZelProxyInfo a;
    a.SetAccountID("acct-7");
    a.SetUsernameList("alice,200");
    a.SetAuthorizationUsername("alice");
    a.SetDisplayName("Alice");
    a.SetPassword("pw!secret");
    a.SetDomain("pbx1.example");
    a.SetProxyServer("proxy.example:5070");
    a.SetVoiceMailServer("vm@pbx1.example");
    a.SetSendInternalIP(0);
    a.SetDialPrefix("9");
    // Every key written for index 3 carries the suffix "3". A successful store also clears the
    // record's changed flag.
    ASSERT_TRUE(m_module->StoreProxyInfo(3, &a));
    EXPECT_FALSE(a.IsChanged());

    EXPECT_EQ(Text("general:Username3"), "alice,200");
    // An authorization name equal to the user name is stored as an empty string.
    EXPECT_EQ(Text("general:AuthorizationUsername3"), "") << "same as the user name";
    EXPECT_EQ(Text("general:ProxyServer3"), "proxy.example:5070");
    // The default 9 would reveal a missing key. The result is compared as unsigned.
    EXPECT_EQ(m_module->GetSettings().GetInt("general:ProxyServerEnabled3", 9), 1u);
    EXPECT_EQ(Text("general:Username"), "<none>") << "account 0 untouched";
    uint32_t type = 0;
    std::vector<uint8_t> stored;
    // Reads the raw value with its registry type, without going through the settings layer.
    ASSERT_EQ(QzRegStoreQueryValue(HKEY_CURRENT_USER, "SOFTWARE\\Test\\Accounts", "general:Password3", &type,
                                   &stored),
              0u);
    EXPECT_EQ(type, REG_BINARY) << "the password is never stored in the clear";

    CZelProxyInfo b;
    // true asks for a strict load, which fails on an unusable record or on refused text.
    ASSERT_TRUE(m_module->LoadProxyInfo(3, &b, true));
    EXPECT_EQ(S(b.GetAccountID()), "acct-7");
    EXPECT_EQ(S(b.GetUsernameList()), "alice,200");
    EXPECT_EQ(S(b.GetPassword()), "pw!secret");
    EXPECT_EQ(S(b.GetDomain()), "pbx1.example");
    EXPECT_EQ(S(b.GetProxyServer()), "proxy.example:5070");
    EXPECT_EQ(S(b.GetVoiceMailServer().GetHost()), "pbx1.example");
    EXPECT_EQ(b.GetSendInternalIP(), 0);
    EXPECT_EQ(b.GetShouldRegister(), -1) << "the code default -1 survives as automatic";
    EXPECT_EQ(S(b.GetDialPrefix()), "9");
    EXPECT_TRUE(b.IsUsable());

    // An empty account removes the index's values.
    CZelProxyInfo empty;
    // Storing an empty record deletes the index's values. A nonzero query result therefore means
    // the value is gone.
    ASSERT_TRUE(m_module->StoreProxyInfo(3, &empty));
    EXPECT_EQ(Text("general:Username3"), "<none>");
    EXPECT_NE(QzRegStoreQueryValue(HKEY_CURRENT_USER, "SOFTWARE\\Test\\Accounts", "general:Password3",
                                   nullptr, nullptr),
              0u);
}

TEST_F(AccountStore, ClearedPasswordStaysCleared)
{
    CZelProxyInfo a;
    a.SetUsernameList("alice");
    a.SetDisplayName("Alice");
    a.SetDomain("pbx1.example");
    a.SetPassword("pw!secret");
    ASSERT_TRUE(m_module->StoreProxyInfo(2, &a));
    // The same name also given as a plain default (an INI file's or one kept in memory).
    m_module->GetSettings().SetString("general:Password2", "plain!old", true);

    // Clearing the password while that default exists stores an empty REG_SZ, which is a single
    // zero byte. The load then reads "" instead of "plain!old".
    a.SetPassword("");
    ASSERT_TRUE(m_module->StoreProxyInfo(2, &a));
    CZelProxyInfo b;
    ASSERT_TRUE(m_module->LoadProxyInfo(2, &b, true));
    EXPECT_EQ(S(b.GetPassword()), "");
    uint32_t type = 0;
    std::vector<uint8_t> stored;
    ASSERT_EQ(QzRegStoreQueryValue(HKEY_CURRENT_USER, "SOFTWARE\\Test\\Accounts", "general:Password2", &type,
                                   &stored),
              0u);
    EXPECT_EQ(type, REG_SZ) << "no enciphered form is left";
    EXPECT_EQ(stored, std::vector<uint8_t>{0});

    // Without a default behind it, clearing leaves no value at all.
    a.SetPassword("pw!again");
    // Index 4 has no default beneath it, so clearing removes the value entirely.
    ASSERT_TRUE(m_module->StoreProxyInfo(4, &a));
    a.SetPassword("");
    ASSERT_TRUE(m_module->StoreProxyInfo(4, &a));
    EXPECT_NE(QzRegStoreQueryValue(HKEY_CURRENT_USER, "SOFTWARE\\Test\\Accounts", "general:Password4",
                                   nullptr, nullptr),
              0u);
    ASSERT_TRUE(m_module->LoadProxyInfo(4, &b, true));
    EXPECT_EQ(S(b.GetPassword()), "");
}

TEST_F(AccountStore, StrictLoadRefusesUnusableOrBadAccounts)
{
    CZelSettingsStore& s = m_module->GetSettings();
    s.SetString("general:Username", "bob", false);
    s.SetString("general:DisplayName", "Bob", false);
    CZelProxyInfo a;
    // A refused strict load leaves the record untouched, so its user name is still empty.
    EXPECT_FALSE(m_module->LoadProxyInfo(0, &a, true)) << "no domain: not usable";
    EXPECT_TRUE(a.GetUsername().IsEmpty());
    EXPECT_TRUE(m_module->LoadProxyInfo(0, &a, false));
    EXPECT_EQ(S(a.GetUsername()), "bob");

    s.SetString("general:Domain", "pbx.example", false);
    EXPECT_TRUE(m_module->LoadProxyInfo(0, &a, true));
    // "bad..host" is refused by the host cleaner, as in the double dot row of the first table.
    s.SetString("general:ProxyServer", "bad..host", false);
    EXPECT_FALSE(m_module->LoadProxyInfo(0, &a, true)) << "a refused text fails a strict load";
    // A non-strict load accepts the record anyway and just leaves the refused proxy field empty.
    EXPECT_TRUE(m_module->LoadProxyInfo(0, &a, false));
    EXPECT_TRUE(a.GetProxyServer().IsEmpty());
}

// Saving the face's account list writes each account back as the account record holds it,
// a missing one as the default record (its values go), and leaves alone an account with a
// value the record refuses, which would otherwise be lost.
TEST_F(AccountStore, RewrittenAccountsKeepTheirValuesAndTheDefaultRecordClearsOne)
{
    CZelProxyInfo a;
    a.SetUsernameList("alice,200");
    a.SetDisplayName("Alice");
    a.SetPassword("pw!secret");
    a.SetDomain("pbx1.example");
    ASSERT_TRUE(m_module->StoreProxyInfo(3, &a));
    CZelSettingsStore& settings = m_module->GetSettings();
    // Writes the authorization name directly, bypassing the record. The rewrite then stores it as
    // the record would, as empty.
    ASSERT_TRUE(settings.SetString("general:AuthorizationUsername3", "alice", false));
    ASSERT_TRUE(m_module->RewriteProxyInfo(3, false));
    EXPECT_EQ(Text("general:Username3"), "alice,200");
    EXPECT_EQ(Text("general:AuthorizationUsername3"), "") << "as the record stores it: same as the user";
    CZelProxyInfo b;
    ASSERT_TRUE(m_module->LoadProxyInfo(3, &b, true));
    EXPECT_EQ(S(b.GetPassword()), "pw!secret");

    ASSERT_TRUE(settings.SetString("general:ForwardTo2", "sip:bob@pbx1.example", false));
    ASSERT_TRUE(settings.SetString("general:DialPrefix2", "9", false));
    // With true, index 2 is written from the default record, so both values set directly on it are
    // removed.
    ASSERT_TRUE(m_module->RewriteProxyInfo(2, true));
    EXPECT_EQ(Text("general:ForwardTo2"), "<none>");
    EXPECT_EQ(Text("general:DialPrefix2"), "<none>");

    ASSERT_TRUE(settings.SetString("general:DisplayName4", "Carol", false));
    // "pbx1:50x" has a bad port that the host cleaner refuses, so the rewrite leaves index 4 as it
    // was.
    ASSERT_TRUE(settings.SetString("general:Domain4", "pbx1:50x", false));
    ASSERT_TRUE(m_module->RewriteProxyInfo(4, false));
    EXPECT_EQ(Text("general:Domain4"), "pbx1:50x") << "kept as typed";
    // An index of 10 has no account, so the rewrite returns false.
    EXPECT_FALSE(m_module->RewriteProxyInfo(10, false)) << "no such account";
}
