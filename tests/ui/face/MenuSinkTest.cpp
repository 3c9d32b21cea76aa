// The menu's owner on the phone face: checks of typed values, names of accounts, the
// settings reloads when a changed page is left, the reset of an account page and the
// provider's settings update, driven through the real menu resource.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <thread>
#include <utility>

#include "app/ZelFirewallType.h"
#include "app/ZelSettings.h"
#include "app/ZelUSBPhoneList.h"
#include "platform/audio/QzPlatformAudio.h"
#include "tests/ui/FaceSupport.h"
#include "ui/face/CZelMenuSink.h"
#include "ui/face/CZelSmallDialogs.h"
#include "ui/face/ZelAutostart.h"
#include "ui/dialogs/ZelDiagnosticsText.h"
#include "ui/menu/ZelPhoneBookCsv.h"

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
        {"host", "\ta_b.example.test\r\n", true, "a_b.example.test"},
        // An ill-formed host is kept exactly as typed; a host takes no port.
        {"host", " example.test:5060", true, " example.test:5060"},
        {"host", "ex..ample.test ", true, "ex..ample.test "},
        {"host", "-example.test", true, "-example.test"},
        {"host", "example.test.", true, "example.test."},
        {"host", "exa mple/x", true, "exa mple/x"},
        {"hostport", "127.0.0.1 :5070", true, "127.0.0.1:5070"},
        {"hostport", "relay.example.test", true, "relay.example.test"},
        {"hostport", "relay.example.test:", true, "relay.example.test:"},
        {"hostport", "relay.example.test:70000", true, "relay.example.test:70000"},
        {"hostport", "relay.example.test:5x", true, "relay.example.test:5x"},
        {"hostport", "[::1]:5060", true, "[::1]:5060"},
        {"PROXY_SERVER", " sip.example.test:5060", true, "sip.example.test:5060"},
        {"proxy_server", "sip.exa\tmple.test", true, "sip.exa\tmple.test"},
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
        if (c.accepted) {
            EXPECT_EQ(value, c.stored) << c.filter << " \"" << c.typed << "\"";
        }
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
    void StartWithMenu(bool shown = false)
    {
        Start(shown);
        m_face->AttachPeers({&m_sip, &m_http, nullptr, &m_usb, nullptr, &m_lanthor, &m_pellan});
        LoadMenu();
        m_root = m_face->GetRootMenu();
        Asked();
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
    EXPECT_EQ(sink.GetProxyDisplayName(5), "Proxy 5")
        << "an account not there is not named as the default one";
    Set("general:Domain", "");
    Set("general:Domain3", "");
    m_face->NotifyReloadSettingsByType(ZEL_RELOAD_ACCOUNTS);
    EXPECT_EQ(sink.GetProxyDisplayName(3), "Proxy 3");
    EXPECT_EQ(sink.GetProxyDisplayName(0), "Default Proxy");
    Set("general:DirectDialIP", "1");
    m_face->NotifyReloadSettingsByType(ZEL_RELOAD_ACCOUNTS);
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
    CZelMenu2* port = MenuItemByLabel(m_root, "Listen SIP Port");
    ASSERT_NE(port, nullptr);
    port->SetValue("5070");
    EXPECT_EQ(Asked(), (Journal{"sip reload", "dnd 0", "autoanswer 0"}));
}

// An account the phone will not use says why: its page's status row names what it lacks
// as the values are typed, and leaving the page puts the reason in the face's status.
TEST_F(MenuSink, AnAccountThePhoneWillNotUseSaysWhyOnItsPageAndWhenItIsLeft)
{
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, const char*>> values; // field, typed value
        const char* row;
        const char* status; // empty: the status is left as it was
    };
    const Case cases[] = {
        {"no display name",
         {{"proxy_display_name", ""}},
         "not used: no Display Name",
         "[Default] not used: no Display Name"},
        {"no user name",
         {{"proxy_username", ""}},
         "not used: no User Name",
         "[Default] not used: no User Name"},
        {"no domain", {{"proxy_domain", ""}}, "not used: no Domain", "[Default] not used: no Domain"},
        {"a direct-dial account needs only its name",
         {{"proxy_username", ""}, {"proxy_domain", ""}, {"proxy_direct_dial_ip", "1"}},
         "in use",
         ""},
        {"not enabled", {{"proxy_enabled", "0"}}, "not used: not Enabled", ""},
        {"nothing missing", {}, "in use", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Stored as the page stores them, over what the case before typed.
        SetSettingString("general:Username", "alice", false);
        SetSettingString("general:DisplayName", "Alice", false);
        SetSettingString("general:Domain", "example.test", false);
        SetSettingInt("general:DirectDialIP", 0, false);
        SetSettingInt("general:ProxyServerEnabled", 1, false);
        StartWithMenu();
        CZelMenu2* page = Named(m_root, "proxy");
        ASSERT_NE(page, nullptr);
        CZelMenu2* row = Named(page, "proxy_status");
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->m_textValue, "in use") << "as loaded";
        EXPECT_EQ(page->GetFirstChild(), row) << "the first row of the page";
        m_root->ShowMenu(page);
        for (const auto& [field, value] : c.values)
            Named(page, field)->SetValue(value);
        EXPECT_EQ(row->m_textValue, c.row) << "while the page shows";
        m_face->NotifyRegister(ZEL_REGISTER_UNDER_WAY);
        const std::string before = m_face->Status().Text().GetString();
        m_root->ShowRoot();
        EXPECT_EQ(m_face->Status().Text().GetString(), *c.status != '\0' ? c.status : before);
    }
}

// An account page that was never set up says so; a second account's page names its own.
TEST_F(MenuSink, EachAccountPageSpeaksForItsOwnAccount)
{
    Set("general:Username2", "bob");
    Set("general:Domain2", "two.test");
    StartWithMenu();
    CZelMenu2* second = MenuItemByLabel(m_root, "Proxy 2");
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(Named(second, "proxy_status")->m_textValue, "not used: no Display Name");
    EXPECT_EQ(Named(MenuItemByLabel(m_root, "Proxy 3"), "proxy_status")->m_textValue, "not set up");
    m_root->ShowMenu(second);
    Named(second, "proxy_password")->SetValue("secret");
    m_root->ShowRoot();
    EXPECT_EQ(m_face->Status().Text().GetString(), std::string("Proxy 2 not used: no Display Name"));
    m_root->ShowMenu(second);
    Named(second, "proxy_display_name")->SetValue("Bob");
    EXPECT_EQ(Named(second, "proxy_status")->m_textValue, "in use");
}

// An account enabled from the face's account menu shows enabled on its page, and in use.
TEST_F(MenuSink, AnAccountEnabledFromTheFacesMenuShowsSoOnItsPage)
{
    Set("general:Username2", "bob");
    Set("general:DisplayName2", "Bob");
    Set("general:Domain2", "two.test");
    Set("general:Password2", "secret");
    Set("general:ProxyServerEnabled2", "0");
    StartWithMenu();
    CZelMenu2* second = MenuItemByLabel(m_root, "Proxy 2");
    ASSERT_NE(second, nullptr);
    ASSERT_EQ(Named(second, "proxy_enabled")->m_numberValue, 0u);
    m_face->OnAccountMenuChoice(3);
    EXPECT_EQ(GetSettingInt("general:ProxyServerEnabled2", 0), 1u);
    EXPECT_EQ(Named(second, "proxy_enabled")->m_numberValue, 1u);
    EXPECT_EQ(Named(second, "proxy_status")->m_textValue, "in use");
}

// The face's sliders and the menu's level rows show the same levels.
TEST_F(MenuSink, TheMenusLevelRowsFollowTheFacesSliders)
{
    StartWithMenu();
    struct Case {
        uint32_t slider;
        const char* label;
    } cases[] = {{ZEL_EL_SPEAKER_SLIDER, "Speaker Level"}, {ZEL_EL_MICROPHONE_SLIDER, "Microphone Level"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        CZelMenu2* row = MenuItemByLabel(m_root, c.label);
        ASSERT_NE(row, nullptr);
        m_face->OnElementEvent(c.slider, 150);
        EXPECT_EQ(row->GetDisplayText(false), "150");
    }
}

// The menu's Exit is the person's exit, as the tray menu's.
TEST_F(MenuSink, TheMenusExitEndsThePhoneAsTheTrayMenusDoes)
{
    StartWithMenu();
    CZelMenu2* exit = Named(m_root, "exit");
    ASSERT_NE(exit, nullptr) << "the menu has no Exit";
    EXPECT_EQ(exit->m_label, "Exit");
    m_face->GetMenuSink().OnMenuCommand(exit, "exit");
    EXPECT_TRUE(m_face->IsExiting());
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
    m_face->NotifyNATMode(false, ZEL_FIREWALL_RESTRICTED_FIREWALL);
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

// Import lists each usable account by its own name, the default one when none is usable;
// the one chosen is the account the import's entries go to. (Every account used to be
// listed, each unconfigured one by the default account's domain: ten rows alike.)
TEST_F(MenuSink, ImportListsEachUsableAccountByNameAndImportsForTheOneChosen)
{
    Set("general:Domain3", "three.test");
    Set("general:Username3", "carol");
    Set("general:DisplayName3", "Carol");
    Set("general:Domain5", "five.test"); // no user: not usable
    StartWithMenu(true);
    CZelMenu2* import = MenuItemByLabel(m_root, "Import...");
    ASSERT_NE(import, nullptr);
    auto rows = [&] {
        std::vector<std::string> texts;
        for (size_t i = 0; i < import->GetChildCount(); ++i)
            texts.push_back(import->GetChild(i)->GetDisplayText(false));
        return texts;
    };
    EXPECT_EQ(rows(), (std::vector<std::string>{"example.test", "three.test"}));
    for (const auto& [row, account] : {std::pair{1u, 3u}, std::pair{0u, 0u}}) {
        m_root->ShowMenu(import);
        import->GetChild(row)->Select();
        m_root->OnKeyDown(0x0D, 0);
        EXPECT_EQ(m_face->SmallDialogs().ImportAccount(), account);
    }

    struct Change {
        const char* key;
        const char* value;
        std::vector<std::string> rows;
    };
    const Change changes[] = {
        {"general:Username5", "dave", {"example.test", "three.test"}}, // still no display name
        {"general:DisplayName5", "Dave", {"example.test", "three.test", "five.test"}},
        {"general:Domain3", "", {"example.test", "five.test"}},
        {"general:DisplayName", "", {"five.test"}},
        {"general:DisplayName5", "", {"example.test"}}, // none usable: the default account
    };
    for (const Change& c : changes) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.value);
        Set(c.key, c.value);
        m_face->NotifyReloadSettingsByType(ZEL_RELOAD_ACCOUNTS);
        EXPECT_EQ(rows(), c.rows);
    }
}

// A choice stands for a value it does not show: its row reads its name alone ("On", not
// "On: 0"), and an account's choice reads the account's name.
TEST_F(MenuSink, EveryChoiceOfTheProgramsMenuReadsItsNameAlone)
{
    StartWithMenu();
    CZelMenuSink& sink = m_face->GetMenuSink();
    std::vector<CZelMenu2*> choices;
    std::function<void(CZelMenu2*)> walk = [&](CZelMenu2* node) {
        if ((node->m_flags & ZEL_MENU_PARENTMATCH) != 0)
            choices.push_back(node);
        for (size_t i = 0; i < node->GetChildCount(); ++i)
            walk(node->GetChild(i));
    };
    walk(m_root);
    ASSERT_FALSE(choices.empty());
    for (CZelMenu2* choice : choices) {
        SCOPED_TRACE(choice->m_parent->m_label + " / " + choice->m_label);
        if ((choice->m_flags & ZEL_MENU_DISPLAYPROXY) != 0) {
            EXPECT_EQ(choice->m_label, "");
            EXPECT_EQ(choice->GetDisplayText(false), sink.GetProxyDisplayName(choice->m_numberValue));
        } else {
            EXPECT_NE(choice->m_label, "");
            EXPECT_EQ(choice->GetDisplayText(false), "") << "the row would read \"" << choice->m_label << ": "
                                                         << choice->GetDisplayText(false) << "\"";
        }
    }
    // What the choosing items show is the chosen name.
    const struct {
        const char* label;
        const char* shown;
    } items[] = {{"Auto Answer", "Off"},
                 {"Microphone Meter", "Yes"},
                 {"Register", "Default"},
                 {"Ring Tone", "(default)"}};
    for (const auto& item : items) {
        CZelMenu2* found = MenuItemByLabel(m_root, item.label);
        ASSERT_NE(found, nullptr) << item.label;
        EXPECT_EQ(found->GetDisplayText(false), item.shown) << item.label;
    }
}

// Ring Tone opens the list of tones, the phone's own ring first and checked, never a box to
// type a tone's id into; a tone chosen there is the one the phone rings with.
TEST_F(MenuSink, TheRingToneRowOpensTheToneList)
{
    StartWithMenu(true);
    CZelMenu2* tones = Named(m_root, CZelMenuLists::kRingTones);
    ASSERT_NE(tones, nullptr);
    m_root->ShowMenu(tones->m_parent); // User Settings, Ring Tone first and selected
    ASSERT_EQ(tones->m_parent->m_selected, tones);
    EXPECT_EQ(m_root->GetEditedItem(), nullptr) << "a text box opened on the row";
    m_root->OnKeyDown(0x0D, 0);
    ASSERT_EQ(m_root->GetShownMenu(), tones) << "Enter did not open the list";
    ASSERT_EQ(tones->GetChildCount(), 1u);
    EXPECT_EQ(tones->GetChild(0)->m_label, "(default)");
    EXPECT_EQ(tones->GetChild(0)->GetLeftIcon(), 1) << "the phone's own ring is the one chosen";

    m_face->NotifyRingTone(1, 2, 3, 4, "Chimes");
    ASSERT_EQ(tones->GetChildCount(), 2u);
    CZelMenu2* chimes = tones->GetChild(1);
    EXPECT_EQ(chimes->m_label, "Chimes");
    chimes->Select();
    m_root->OnKeyDown(0x0D, 0);
    EXPECT_EQ(Setting("pellan:RingTone"), chimes->m_match);
    EXPECT_EQ(Setting("pellan:RingToneFriendlyName"), "Chimes");
    EXPECT_EQ(tones->GetDisplayText(false), "Chimes");
    tones->GetChild(0)->Select();
    m_root->OnKeyDown(0x0D, 0);
    EXPECT_EQ(Setting("pellan:RingTone"), "") << "back to the phone's own ring";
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
        // The free line is asked for dialing (selecting it would answer a call that took
        // it meanwhile); the call is placed on the line the SIP component took.
        {0, "sip:bob@example.test", {"call 1 sip:bob@example.test 0"}},
        {2, "sip:carol@two.test", {"call 1 sip:carol@two.test 2"}},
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
        EXPECT_EQ(Asked(), (Journal{"dial on 1"})) << c.url;
        TakeLineForDialing(1);
        EXPECT_EQ(Asked(), c.asked) << c.url;
    }
}

TEST_F(MenuSink, EveryListOfTheProgramsMenuFillsAndAPhoneBookEntryIsCalledLikeACall)
{
    // One of everything the lists are filled from: stored calls and a phone book entry, a
    // sound device each way, a handset list file, and a ring tone once the menu is up.
    Set("menu_received_calls:ProxyID1", "0");
    Set("menu_received_calls:CallerIDName1", "Carol");
    Set("menu_dialed_calls:ProxyID1", "0");
    Set("menu_dialed_calls:CallerIDName1", "Dave");
    Set("address_book:ProxyID1", "0");
    Set("address_book:CallerIDName1", "Bob");
    Set("address_book:CallerIDSIPURL1", "sip:bob@example.test");
    QzWaveSetDevices(QzWaveDirection::Output, {"null"});
    QzWaveSetDevices(QzWaveDirection::Input, {"null"});
    const std::string handsets = m_dir + "/usb.list";
    std::ofstream(handsets) << "Desk phone=/usr/lib/desk.so\n";
    std::filesystem::permissions(handsets,
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    setenv(ZEL_USB_PHONE_LIST_VARIABLE, handsets.c_str(), 1);
    StartWithMenu();
    m_face->NotifyRingTone(1, 2, 3, 4, "Chimes");
    unsetenv(ZEL_USB_PHONE_LIST_VARIABLE);
    QzWaveSetDevices(QzWaveDirection::Output, {});
    QzWaveSetDevices(QzWaveDirection::Input, {});

    struct Case {
        const char* list;
        size_t children; // the phone book's template counted
    };
    const Case cases[] = {
        {CZelMenuLists::kReceived, 1},    {CZelMenuLists::kDialed, 1},
        {CZelMenuLists::kSpeakers, 2},    {CZelMenuLists::kMicrophones, 2},
        {CZelMenuLists::kRingDevices, 3}, {CZelMenuLists::kUsbDevices, 3},
        {CZelMenuLists::kRingTones, 2}, // the phone's own ring and the tone announced
        {CZelMenuLists::kPhoneBook, 2},   {CZelMenuLists::kImportAccounts, 1},
    };
    for (const Case& c : cases) {
        CZelMenu2* list = Named(m_root, c.list);
        ASSERT_NE(list, nullptr) << "the menu has no list named " << c.list;
        EXPECT_EQ(list->GetChildCount(), c.children) << c.list;
    }

    // The stored phone book entry is called as a call list's entry is.
    CZelMenu2* book = Named(m_root, CZelMenuLists::kPhoneBook);
    ASSERT_EQ(book->GetChildCount(), 2u);
    CZelMenu2* bob = book->GetChild(1);
    EXPECT_EQ(bob->GetDisplayText(false), "Bob");
    Press(ZEL_EL_ADDRESS);
    m_root->ShowMenu(bob);
    ASSERT_GT(bob->GetChildCount(), 0u);
    bob->GetChild(0)->Select();
    Asked();
    Press(ZEL_EL_DIAL);
    EXPECT_EQ(Asked(), (Journal{"dial on 1"}));
    TakeLineForDialing(1);
    EXPECT_EQ(Asked(), (Journal{"call 1 sip:bob@example.test 0"}));
}

// Add takes the chosen recent call into the phone book and says so; nothing else offers it,
// and an add that stores nothing says that. The face's menu and phone book buttons follow
// what the menu window shows.
TEST_F(MenuSink, AddStoresTheChosenRecentCallAndTheButtonsFollowTheWindow)
{
    Set("menu_received_calls:ProxyID1", "0");
    Set("menu_received_calls:CallerIDName1", "Carol");
    Set("menu_received_calls:CallerIDSIPURL1", "sip:carol@example.test");
    Set("menu_received_calls:ProxyID2", "0");
    Set("menu_received_calls:CallerIDName2", "Dave");
    StartWithMenu(true);
    CZelSkin& skin = m_face->GetSkin();
    CZelMenu2* book = Named(m_root, CZelMenuLists::kPhoneBook);
    CZelMenu2* received = Named(m_root, CZelMenuLists::kReceived);
    ASSERT_TRUE(book != nullptr && received != nullptr);
    ASSERT_EQ(received->GetChildCount(), 2u);
    const auto buttons = [&] {
        return std::string(skin.Button(ZEL_EL_MENU)->IsDown() ? "MENU" : "") +
               (skin.Button(ZEL_EL_ADDRESS)->IsDown() ? "BOOK" : "");
    };

    Press(ZEL_EL_ADDRESS);
    EXPECT_EQ(m_root->GetShownMenu(), book);
    EXPECT_EQ(buttons(), "BOOK");
    m_root->IssueCommand(ZEL_MENU_CMD_BACK, true);
    EXPECT_EQ(m_root->GetShownMenu(), m_root);
    EXPECT_EQ(buttons(), "MENU") << "the window shows the main menu";
    EXPECT_FALSE(m_root->GetShownMenu()->m_selected->OffersAdd()) << "the phone book's row offers no add";
    m_root->IssueCommand(ZEL_MENU_CMD_ADD, true);
    EXPECT_FALSE(m_root->IsShowingEntryAdded());
    m_root->ShowMenu(book->GetChild(0));
    EXPECT_EQ(buttons(), "BOOK") << "an entry of the book";

    // Carol's call, chosen in the received calls, is stored with her address.
    m_root->ShowMenu(received);
    received->GetChild(0)->Select();
    EXPECT_EQ(buttons(), "MENU");
    m_root->IssueCommand(ZEL_MENU_CMD_ADD, true);
    EXPECT_EQ(m_root->EntryAddedText(), "ADDED TO PHONEBOOK");
    ZelPhoneBookEntry stored;
    ASSERT_TRUE(m_face->GetMenuLists().GetPhoneBookEntry(0, &stored, nullptr));
    EXPECT_EQ(stored.name, "Carol");
    EXPECT_EQ(stored.url, "sip:carol@example.test");
    QzPlatformClockAdvance(3001);
    m_face->Tick();
    EXPECT_FALSE(m_root->IsShowingEntryAdded());

    // A call entry without its address stores nothing, and says so.
    CZelMenu2* dave = received->GetChild(1);
    CZelMenu2* url = Named(dave, "caller_id_sip_url");
    ASSERT_NE(url, nullptr);
    url->RemoveChild();
    delete url;
    dave->Select();
    m_root->IssueCommand(ZEL_MENU_CMD_ADD, true);
    EXPECT_EQ(m_root->EntryAddedText(), "NOTHING ADDED TO PHONEBOOK");
    EXPECT_FALSE(m_face->GetMenuLists().GetPhoneBookEntry(1, &stored, nullptr)) << "one entry only";
}

// A phone book entry's row shows its name, so the first letter typed finds it; the
// template still reads "New Entry". A type is named in the menu as the menu's owner names
// it and as the phone book files store it.
TEST_F(MenuSink, PhoneBookEntriesShowTheirNamesAndTheirTypesAsStored)
{
    for (const auto& [n, name] : {std::pair{"1", "Bob"}, std::pair{"2", "Carol"}}) {
        Set(std::string("address_book:ProxyID") + n, "0");
        Set(std::string("address_book:CallerIDName") + n, name);
        Set(std::string("address_book:CallerIDSIPURL") + n, std::string("sip:") + name + "@example.test");
    }
    StartWithMenu();
    CZelMenu2* book = Named(m_root, CZelMenuLists::kPhoneBook);
    ASSERT_NE(book, nullptr);
    ASSERT_EQ(book->GetChildCount(), 3u);
    EXPECT_EQ(book->GetChild(0)->GetDisplayText(false), "New Entry");
    m_root->ShowPhoneBook();
    EXPECT_TRUE(m_root->OnChar('c'));
    EXPECT_EQ(book->m_selected, book->GetChild(2)) << "the first letter of a name finds no entry";

    CZelMenu2* type = Named(book->GetChild(1), "phonebook_type");
    ASSERT_NE(type, nullptr);
    for (uint32_t number = 0; number <= ZelPhonePager; ++number) {
        type->SetValue(std::to_string(number));
        EXPECT_EQ(type->GetDisplayText(false), ZelPhoneTypeName(number)) << number;
    }
}

TEST_F(MenuSink, TheSettingsRequestOpensTheFirstAccountPageOnceWithinFiveSeconds)
{
    StartWithMenu(true);
    CZelMenu2* page = Named(m_root, "proxy");
    ASSERT_NE(page, nullptr);
    // The SIP component's request, the menu window closed as a person left it.
    const auto request = [&] {
        m_root->ShowRoot();
        m_face->GetSkin().Button(ZEL_EL_MENU)->SetChecked(false, true);
        m_face->NotifyRequestSettingsDialog();
        return m_root->GetShownMenu() == page;
    };
    EXPECT_TRUE(request());
    EXPECT_TRUE(m_face->GetSkin().Button(ZEL_EL_MENU)->IsDown()) << "the menu window shows";
    QzPlatformClockAdvance(CZelSIPUI::kSettingsReshowMs - 1);
    EXPECT_FALSE(request()) << "a second request within five seconds";
    QzPlatformClockAdvance(1);
    EXPECT_TRUE(request());
    // F8 in the trace window asks again at once, and opens the page over the menu as shown.
    m_root->ShowRoot();
    ASSERT_TRUE(m_face->GetSkin().Button(ZEL_EL_MENU)->IsDown());
    bool handled = true;
    m_face->OnWindowMessage(ZEL_WINDOW_DIAGNOSTICS, {nullptr, QZ_WM_KEYDOWN, CZelDiagnosticsWindow::kVkF8, 0},
                            handled);
    EXPECT_EQ(m_root->GetShownMenu(), page) << "F8 in the trace window within five seconds";
    QzPlatformClockAdvance(CZelSIPUI::kSettingsReshowMs - 1);
    EXPECT_FALSE(request()) << "the limit counts from F8's opening";

    // What keeps it shut.
    struct Case {
        const char* what;
        std::function<void()> set, undo;
    };
    const Case cases[] = {
        {"settings dialog not allowed", [&] { Set("settings:AllowSettingsDialog", "0"); },
         [&] { Set("settings:AllowSettingsDialog", "1"); }},
        {"a modal dialog open", [&] { m_face->SetModalDialogOpen(true); },
         [&] { m_face->SetModalDialogOpen(false); }},
    };
    for (const Case& c : cases) {
        QzPlatformClockAdvance(CZelSIPUI::kSettingsReshowMs);
        c.set();
        EXPECT_FALSE(request()) << c.what;
        c.undo();
        EXPECT_TRUE(request()) << c.what;
    }
    QzPlatformClockAdvance(CZelSIPUI::kSettingsReshowMs);
    StartWithMenu(false);
    EXPECT_FALSE(request()) << "headless";
}

// Without an account the SIP component asks for the settings on every pass; the menu a
// person has open stays where they went. BACK from every page (run-time lists included)
// reaches the Main Menu in as many presses as the page is deep, however often the request
// comes between them, and at the Main Menu the window stays open.
TEST_F(MenuSink, BackReachesTheMainMenuFromEveryPageWhileTheSettingsAreAskedFor)
{
    Set("address_book:ProxyID1", "0");
    Set("address_book:CallerIDName1", "Bob");
    Set("address_book:CallerIDSIPURL1", "sip:bob@example.test");
    Set("menu_received_calls:ProxyID1", "0");
    Set("menu_received_calls:CallerIDName1", "Carol");
    StartWithMenu(true);
    m_face->NotifyRequestSettingsDialog();
    ASSERT_EQ(m_root->GetShownMenu(), Named(m_root, "proxy")) << "the first request opens the settings";

    std::vector<CZelMenu2*> pages;
    std::vector<CZelMenu2*> stack{m_root};
    while (!stack.empty()) {
        CZelMenu2* node = stack.back();
        stack.pop_back();
        if (node->GetChildCount() != 0 && node != m_root)
            pages.push_back(node);
        for (size_t i = 0; i < node->GetChildCount(); ++i)
            stack.push_back(node->GetChild(i));
    }
    ASSERT_GT(pages.size(), 100u) << "the shipped menu's pages";
    for (CZelMenu2* page : pages) {
        std::string path;
        size_t depth = 0;
        for (CZelMenu2* n = page; n != m_root; n = n->m_parent, ++depth)
            path = "/" + n->m_label + n->GetDisplayText(false) + path;
        m_root->ShowMenu(page);
        size_t presses = 0;
        while (m_root->GetShownMenu() != m_root && presses <= depth) {
            QzPlatformClockAdvance(CZelSIPUI::kSettingsReshowMs);
            m_face->NotifyRequestSettingsDialog();
            m_root->IssueCommand(ZEL_MENU_CMD_BACK, true);
            ++presses;
        }
        EXPECT_EQ(m_root->GetShownMenu(), m_root) << path;
        EXPECT_LE(presses, depth) << path;
    }
    m_root->IssueCommand(ZEL_MENU_CMD_BACK, true);
    EXPECT_EQ(m_root->GetShownMenu(), m_root);
    EXPECT_TRUE(m_face->GetSkin().Button(ZEL_EL_MENU)->IsDown()) << "the menu window stays open";
}

TEST_F(MenuSink, ClearDiagnosticsEmptiesTheTraceToItsHeader)
{
    StartWithMenu();
    // The start may already have traced something (the sound devices it could not open).
    CZelDiagnosticsText fresh;
    fresh.Reset(kZelPrivateBuildNumber);
    const std::string header = fresh.Text();
    m_face->NotifyAddDiagnosticInformation("REGISTER sip:example.test SIP/2.0\r\n\r\n");
    ASSERT_NE(m_face->GetDiagnosticsWindow().Trace().Text(), header);
    m_face->GetMenuSink().OnMenuCommand(Named(m_root, "cleardiagnostic"), "cleardiagnostic");
    EXPECT_EQ(m_face->GetDiagnosticsWindow().Trace().Text(), header);
}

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

} // namespace
