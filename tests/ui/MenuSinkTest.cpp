// The menu's owner on the phone face: checks of typed values, names of accounts, the
// settings reloads when a changed page is left, the reset of an account page and the
// provider's settings update, driven through the real menu resource.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "app/ZelSettings.h"
#include "tests/ui/FaceSupport.h"
#include "ui/CZelMenuSink.h"
#include "ui/ZelAutostart.h"

namespace
{

using namespace facetest;

TEST(MenuValueFilter, RulesByFilterName)
{
    struct Case {
        const char* filter;
        const char* typed;
        bool accepted;
        const char* stored;
    };
    const Case cases[] = {
        {"phonebook_name", "", false, ""},
        {"phonebook_name", "Bob", true, "Bob"},
        {"host", "", true, ""},
        {"host", " example .test ", true, "example.test"},
        {"hostport", "127.0.0.1 :5070", true, "127.0.0.1:5070"},
        {"PROXY_SERVER", " sip.example.test:5060", true, "sip.example.test:5060"},
        {"proxy_outbound_sip_proxy", "out.example.test", true, "out.example.test"},
        {"proxy_forwardto", "", true, ""},
        {"proxy_forwardto", " bob@example.test ", true, "sip:bob@example.test"},
        {"proxy_forwardto", "SIP:bob@example.test", true, "SIP:bob@example.test"},
        {"proxy_forwardto", "sip:", false, ""},
        {"proxy_voicemailserver", "sip:bob@", false, ""},
        {"proxy_voicemailserver", "vm.example.test;transport=udp", true, "sip:vm.example.test;transport=udp"},
        {"dialalternativeproxy", "  *  ", true, "*"},
        {"dialalternativeproxy", "   ", false, ""},
        {"anything", " as typed ", true, " as typed "},
    };
    for (const Case& c : cases) {
        std::string value = c.typed;
        EXPECT_EQ(ZelValidateMenuValue(value, c.filter), c.accepted) << c.filter << " \"" << c.typed << "\"";
        if (c.accepted)
            EXPECT_EQ(value, c.stored) << c.filter << " \"" << c.typed << "\"";
    }
}

TEST(MenuValueFilter, PhoneTypesAndProxyNumbers)
{
    EXPECT_EQ(ZelPhoneTypeName(0), "Work");
    EXPECT_EQ(ZelPhoneTypeName(5), "Pager");
    EXPECT_EQ(ZelPhoneTypeName(6), "");
    CZelMenu2 page;
    page.m_label = "proxy 7";
    auto* command = new CZelMenu2;
    page.AddChildTail(command);
    EXPECT_EQ(ZelMenuProxyNumber(command), 7u);
    page.m_label = "[Default]";
    EXPECT_EQ(ZelMenuProxyNumber(command), 0u);
}

class HttpDouble : public CQzLifeTime, public IZelHTTPCalls
{
  public:
    explicit HttpDouble(JournalSink& journal) : m_journal(journal) {}
    QZ_FORWARD_REFERENCE();
    int32_t CheckForMessages() override { return 0; }
    int32_t GetProvisioningIniData(const char*) override { return 0; }
    int32_t GetProvisioningSecurityJPG(const char*) override { return 0; }
    int32_t GetProvisioningCountries(const char*) override { return 0; }
    int32_t CreateProvisioningAccount(const char*, const char*, const char*, const char*, const char*,
                                      uint32_t) override
    {
        return 0;
    }
    int32_t CreateProvisioningAccountFromURL(const char* url) override
    {
        m_journal.Add(std::string("update ") + url);
        return 0;
    }
    int32_t LoadCustomLoginSettings(uint32_t, const char*, const char*, uint32_t) override { return 0; }
    int32_t UpdateBalance(const char*, const char*, const char*) override { return 0; }
    int32_t OpenURLWithSessionKey(const char*, const char*, const char*, const char*) override { return 0; }

  private:
    JournalSink& m_journal;
};

class MenuSink : public FaceFixture
{
  protected:
    void StartWithMenu()
    {
        Start();
        m_face->AttachPeers({&m_sip, &m_http, nullptr, &m_usb, nullptr, &m_lanthor, &m_pellan});
        std::atomic<bool> loaded{false};
        ASSERT_TRUE(m_face->LoadMenuOffScreen([&] { loaded = true; }));
        for (int i = 0; i < 6000 && !loaded; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_TRUE(loaded);
        m_face->NotifyMenuLoaded();
        m_root = m_face->GetRootMenu();
        Asked();
    }
    static CZelMenu2* ByLabel(CZelMenu2* from, const std::string& label)
    {
        if (from->m_label == label)
            return from;
        for (size_t i = 0; i < from->GetChildCount(); ++i)
            if (CZelMenu2* found = ByLabel(from->GetChild(i), label))
                return found;
        return nullptr;
    }
    CZelMenu2* Named(CZelMenu2* from, const char* name)
    {
        return from != nullptr ? from->FindByName(name) : nullptr;
    }
    std::string Setting(const char* key)
    {
        CQzString value;
        GetSettingString(&value, key, "");
        return value.GetString();
    }

    HttpDouble m_http{m_journal};
    CZelRootMenu2* m_root = nullptr;
};

TEST_F(MenuSink, AccountNames)
{
    Set("general:Domain3", "three.test");
    Set("general:Username3", "carol");
    Set("general:DisplayName3", "Carol");
    StartWithMenu();
    CZelMenuSink& sink = m_face->GetMenuSink();
    EXPECT_EQ(sink.GetProxyDisplayName(3), "three.test");
    EXPECT_EQ(sink.GetProxyDisplayName(0), "example.test");
    Set("general:Domain", "");
    Set("general:Domain3", "");
    m_face->NotifyReloadSettingsByType(1);
    EXPECT_EQ(sink.GetProxyDisplayName(3), "Proxy 3");
    EXPECT_EQ(sink.GetProxyDisplayName(0), "Default Proxy");
    Set("general:DirectDialIP", "1");
    m_face->NotifyReloadSettingsByType(1);
    EXPECT_EQ(sink.GetProxyDisplayName(0), "Direct Dial IP");
}

TEST_F(MenuSink, LeavingAChangedPageReloadsWhatItHolds)
{
    StartWithMenu();
    struct Case {
        const char* page;
        const char* field;
        const char* value;
        Journal asked;
    };
    const Case cases[] = {
        {"proxy", "proxy_username", "carol", {"sip changed"}},
        {"lanthor", "hostport", "relay.example.test", {"relay reload", "sip changed"}},
        {"pellan", "hostport", "ads.example.test", {"announcements reload"}},
    };
    for (const Case& c : cases) {
        CZelMenu2* page = Named(m_root, c.page);
        ASSERT_NE(page, nullptr) << c.page;
        CZelMenu2* field = Named(page, c.field);
        ASSERT_NE(field, nullptr) << c.field;
        m_root->ShowMenu(page);
        field->SetValue(c.value);
        EXPECT_TRUE(Asked().empty()) << c.page << ": nothing reloads while the page shows";
        m_root->ShowRoot();
        EXPECT_EQ(Asked(), c.asked) << c.page;
    }
    EXPECT_EQ(Setting("general:Username"), "carol");
    EXPECT_EQ(Setting("lanthor:LanthorHost"), "relay.example.test");

    // A value outside every page reloads everything at once.
    CZelMenu2* port = ByLabel(m_root, "Listen SIP Port");
    ASSERT_NE(port, nullptr);
    port->SetValue("5070");
    EXPECT_EQ(Asked(), Journal{"sip reload"});
}

TEST_F(MenuSink, ResetClearsTheAccountPageAndLeavingItReloads)
{
    Set("general:ProxyServer", "sip.example.test");
    Set("general:ShouldRegister", "1");
    Set("general:UseVoiceMail", "0");
    StartWithMenu();
    CZelMenu2* page = Named(m_root, "proxy");
    ASSERT_NE(page, nullptr);
    m_root->ShowMenu(Named(page, "reset"));
    m_root->OnKeyDown(0x0D, 0); // "Yes, clear this account"
    EXPECT_EQ(m_root->GetShownMenu(), page);
    EXPECT_EQ(Setting("general:Username"), "");
    EXPECT_EQ(Setting("general:ProxyServer"), "");
    EXPECT_EQ(GetSettingInt("general:ShouldRegister", 0), 0xFFFFFFFFu);
    EXPECT_EQ(GetSettingInt("general:ProxyServerEnabled", 1), 0u);
    EXPECT_EQ(GetSettingInt("general:UseVoiceMail", 0), 1u);
    m_root->ShowRoot();
    EXPECT_EQ(Asked(), Journal{"sip changed"});

    // "No" leaves the confirmation.
    m_root->ShowMenu(Named(page, "abortreset")->m_parent);
    m_root->OnKeyDown(0x28, 0);
    m_root->OnKeyDown(0x0D, 0);
    EXPECT_EQ(m_root->GetShownMenu(), page);
}

TEST_F(MenuSink, ProviderSettingsUpdateWaitsForTheAnswer)
{
    Set("general:UpdateUserSettingsURL", "https://provider.example.test/update?nat=$NAT$&id=");
    StartWithMenu();
    m_face->NotifyNATMode(0, 5);
    CZelMenu2* page = Named(m_root, "proxy");
    ASSERT_NE(page, nullptr);
    CZelMenu2* yes = Named(page, "updateproxysettingsyes");
    ASSERT_NE(yes, nullptr);
    m_root->ShowMenu(yes->m_parent);
    m_root->OnKeyDown(0x0D, 0);
    EXPECT_EQ(m_root->GetShownMenu(), page) << "back on the account page";
    m_root->ShowMenu(yes->m_parent);
    m_root->OnKeyDown(0x0D, 0);
    EXPECT_EQ(Asked(), Journal{"update https://provider.example.test/update?nat=5&id="})
        << "once until the provider answers";
    m_face->NotifyProvisioningAccountCreated("", 1);
    m_root->ShowMenu(yes->m_parent);
    m_root->OnKeyDown(0x0D, 0);
    EXPECT_EQ(Asked().size(), 1u);
}

TEST_F(MenuSink, TheCallKeyCallsTheMenuSelectionWhileTheMenuShows)
{
    Set("general:Username2", "alice2");
    Set("general:DisplayName2", "Alice Two");
    Set("general:Domain2", "two.test");
    struct Case {
        uint32_t account;
        const char* url;
        Journal asked;
    };
    const Case cases[] = {
        {0, "sip:bob@example.test", {"select 1", "call 1 sip:bob@example.test 0"}},
        {2, "sip:carol@two.test", {"select 1", "call 1 sip:carol@two.test 2"}},
    };
    for (const Case& c : cases) {
        StartWithMenu();
        // A list entry as the call lists hold them: a command named "call" with its
        // account and address.
        CZelMenu2* list = Named(m_root, "dialed_calls");
        ASSERT_NE(list, nullptr);
        auto* entry = new CZelMenu2;
        entry->m_label = c.url;
        entry->m_flags = ZEL_MENU_COMMAND;
        entry->m_name = "call";
        auto* proxy = new CZelMenu2;
        proxy->m_name = "proxy_id";
        proxy->m_flags = ZEL_MENU_DWORD;
        proxy->m_numberValue = c.account;
        auto* url = new CZelMenu2;
        url->m_name = "caller_id_sip_url";
        url->m_flags = ZEL_MENU_STRING;
        url->m_textValue = c.url;
        entry->AddChildTail(proxy);
        entry->AddChildTail(url);
        list->AddChildHead(entry);

        Press(ZEL_EL_MENU);
        m_root->ShowMenu(list);
        entry->Select();
        Asked();
        Press(ZEL_EL_DIAL);
        EXPECT_EQ(Asked(), c.asked) << c.url;
    }
}

} // namespace

TEST_F(MenuSink, StartWithSessionWritesAndRemovesTheAutostartEntry)
{
    char pattern[] = "/tmp/wembrel-menu-xdg-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const char* old = getenv("XDG_CONFIG_HOME");
    const std::string oldConfig = old != nullptr ? old : "";
    setenv("XDG_CONFIG_HOME", pattern, 1);
    StartWithMenu();
    CZelMenu2* item = Named(m_root, "launchonwinstart");
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->m_numberValue, 0u);
    CZelMenuSink& sink = m_face->GetMenuSink();
    sink.OnMenuCommand(Named(m_root, "launchonwinstartyes"), "launchonwinstartyes");
    EXPECT_TRUE(std::filesystem::exists(ZelAutostartFile()));
    EXPECT_EQ(item->m_numberValue, 1u);
    sink.OnMenuCommand(Named(m_root, "launchonwinstartno"), "launchonwinstartno");
    EXPECT_FALSE(std::filesystem::exists(ZelAutostartFile()));
    EXPECT_EQ(item->m_numberValue, 0u);
    if (old != nullptr)
        setenv("XDG_CONFIG_HOME", oldConfig.c_str(), 1);
    else
        unsetenv("XDG_CONFIG_HOME");
    std::filesystem::remove_all(pattern);
}
