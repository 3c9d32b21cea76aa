// The provider's account answer, the provisioning dialog's fetches and fields and the
// custom login, without a display: the face off-screen with a real settings store and
// registry file, and a stand-in for the HTTP calls that notes what was asked.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

#include "app/ZelFirewallType.h"
#include "app/ZelProvisioningSettings.h"
#include "app/ZelSettings.h"
#include "tests/ui/FaceSupport.h"
#include "ui/face/CZelCustomLoginDialog.h"
#include "ui/face/CZelProvisioningDialog.h"
#include "ui/dialogs/ZelAccountAnswer.h"
#include "ui/dialogs/ZelDialogTexts.h"
#include "ui/dialogs/ZelLocalHelpFile.h"
#include "platform/shell/QzPlatformShell.h"

namespace
{

using namespace facetest;

// Implements the HTTP calls by writing each provisioning request as one line of text into the
// fixture's journal, so a test compares what the face asked for with Asked(). Message checks,
// balance updates and session-key URLs return 0 without a note, so they never appear in a journal
// comparison.
class HttpDouble : public CQzLifeTime, public IZelHTTPCalls
{
  public:
    explicit HttpDouble(JournalSink& journal) : m_journal(journal) {}
    QZ_FORWARD_REFERENCE();
    int32_t CheckForMessages() override { return 0; }
    int32_t GetProvisioningIniData(const char* url) override { return Note("ini " + std::string(url)); }
    int32_t GetProvisioningSecurityJPG(const char* url) override { return Note("jpg " + std::string(url)); }
    int32_t GetProvisioningCountries(const char* url) override
    {
        return Note("countries " + std::string(url));
    }
    int32_t CreateProvisioningAccount(const char* url, const char* name, const char* email,
                                      const char* country, const char* password, uint32_t nat) override
    {
        // The parts are joined with single blanks and nothing is quoted. A name such as "Ann Lee"
        // therefore shows as two words in the journal line, and expected lines must be written the
        // same way.
        return Note("create " + std::string(url) + " " + name + " " + email + " " + country + " " + password +
                    " " + N(nat));
    }
    int32_t CreateProvisioningAccountFromURL(const char* url) override
    {
        return Note("download " + std::string(url));
    }
    int32_t LoadCustomLoginSettings(uint32_t server, const char* user, const char* password,
                                    uint32_t nat) override
    {
        // The server index comes first, then the user, the password and the NAT value. For
        // example, the first server with a restricted cone NAT is noted as "login 1 erin pw 2".
        return Note("login " + N(server) + " " + user + " " + password + " " + N(nat));
    }
    int32_t UpdateBalance(const char*, const char*, const char*) override { return 0; }
    int32_t OpenURLWithSessionKey(const char*, const char*, const char*, const char*) override { return 0; }

  private:
    // Returns 0 after noting the request, so every recorded request looks accepted to the face.
    // Nothing here ever reports a failed call.
    int32_t Note(const std::string& text)
    {
        m_journal.Add(text);
        return 0;
    }
    // Held by reference: the journal it names has to live at least as long as this object.
    JournalSink& m_journal;
};

// Adds HTTP recording to the face fixture, with helpers that read settings and the registry back
// and that bring the provisioning dialog to a state where OK can send.
class Provisioning : public FaceFixture
{
  protected:
    // The peers are attached to the face that Start returns, so each restart attaches them again.
    // The HTTP calls sit in the second slot, and the null slots leave those peers absent.
    CZelSIPUI& StartWithHttp(bool shown = false)
    {
        CZelSIPUI& face = Start(shown);
        face.AttachPeers({&m_sip, &m_http, nullptr, &m_usb, nullptr, &m_lanthor, &m_pellan});
        return face;
    }
    CZelProvisioningDialog& Dialog() { return m_face->Provisioning(); }
    CZelCustomLoginDialog& Login() { return m_face->CustomLogin(); }
    // The answer, as the HTTP calls hand it over after a request of ours to that address.
    void Answer(const std::string& text, const std::string& from = "https://p.test/account")
    {
        // The request flag is set before the answer is delivered.
        // AFailedOrUnaskedAnswerChangesNoSetting shows that an answer arriving with no request
        // pending is dropped, and the noted source decides whether the answer counts as https.
        Dialog().MarkRequestSent(true);
        Dialog().NoteAnswerSource(from);
        m_face->NotifyProvisioningAccountCreated(text.c_str(), 1);
    }
    const std::string& Trace() { return m_face->GetDiagnosticsWindow().Trace().Text(); }
    std::string Text(const std::string& key)
    {
        CQzString value;
        GetSettingString(&value, key.c_str(), "<none>");
        return value.GetString();
    }
    // Reads the enciphered registry value as plain text. It returns an empty string when there is
    // none, so "" cannot tell a missing password from an empty one.
    std::string Secret(const std::string& key)
    {
        CQzString value;
        ZelRegistryReadEncrypted(&value, key.c_str(), "");
        return value.GetString();
    }
    // The registry's own value, apart from the defaults: its type, or 0 when it holds none.
    uint32_t Stored(const std::string& key)
    {
        uint32_t type = 0;
        std::vector<uint8_t> data;
        // Looks only in the test's registry file under HKEY_CURRENT_USER. Any nonzero status from
        // the query is taken as the value being absent.
        if (QzRegStoreQueryValue(HKEY_CURRENT_USER, "SOFTWARE\\Test\\Face", key.c_str(), &type, &data) != 0)
            return 0;
        return type;
    }
    // A dialog with the provisioning file, the picture and the countries in, the NAT known.
    void ReadyDialog(const std::string& file)
    {
        // The order matters. The provisioning file names the picture and country addresses. A null
        // picture still counts as delivered (see APictureThatCouldNotBeShownLeavesTheFormUsable).
        // Without the NAT notice OK sends nothing, as OkWaitsForEveryFieldAndMatchingPasswords
        // checks.
        Dialog().Start(nullptr);
        m_face->NotifyProvisioningIniData(file.c_str());
        m_face->NotifyProvisioningSecurityJPG(nullptr, nullptr);
        m_face->NotifyProvisioningCountries("CountryName1=Norway\nCountryCode1=47\n"
                                            "CountryName2=Chile\nCountryCode2=56\n");
        m_face->NotifyNATMode(false, ZEL_FIREWALL_PORT_RESTRICTED_CONE);
        // Drains the journal, so the fetches made while readying the dialog do not show in the
        // test's next check.
        Asked();
    }

    // Base-class members are built before this one, so the journal it refers to already exists.
    HttpDouble m_http{m_journal};
};

// The placeholders are filled in by the dialog. The tests below expect $clientsecurityid$ to
// become the dialog's 32-digit hex id and $securityid$ to become the code typed into the first
// field.
const char kFile[] = "SecurityJPGURL=http://p.test/pic?c=$clientsecurityid$\n"
                     "SecurityJPGText=\"Type the code\"\n"
                     "CountryURL=http://p.test/countries\n"
                     "CreateAccountURL=http://p.test/make?s=$securityid$&c=$clientsecurityid$\n";

// ZelFindAnswerAccount matches the answer's id against the stored ids regardless of case. When
// nothing matches it takes the first account that is free. ForceUseDefaultProxy sends the answer
// to account 0 even when an id matches.
TEST_F(Provisioning, AnAnswerFillsTheAccountWithItsIdOrTheFirstFreeOne)
{
    struct Row {
        const char* what;
        const char* answer;
        int32_t account;
    };
    const Row rows[] = {
        {"the id, ignoring case", "Success=1\nServerAssignedGloballyUniqueAccountID=ABC-3\n", 3},
        {"no match: the first free", "Success=1\nServerAssignedGloballyUniqueAccountID=new\n", 1},
        {"forced to account 0 over a match",
         "Success=1\nForceUseDefaultProxy=1\nServerAssignedGloballyUniqueAccountID=abc-3\n", 0},
    };
    Start();
    // Account 3 holds the id that the first and third rows name in upper and lower case. Account 1
    // stays free, so the unmatched id in the second row lands there.
    Set("general:ServerAssignedGloballyUniqueAccountID3", "abc-3");
    Set("general:Domain2", "taken.test");
    for (const Row& row : rows) {
        const std::string text = row.answer;
        EXPECT_EQ(ZelFindAnswerAccount(m_store, ZelParseAccountAnswer(text.data(), text.size()), nullptr),
                  row.account)
            << row.what;
    }

    // Every account holds another: nothing is written, the rest of the answer still counts.
    for (uint32_t i = 1; i < 10; ++i)
        Set(ZelAccountKey("Username", i), "user" + std::to_string(i));
    // The face is restarted so it sees the nine usernames just written. With accounts 1 to 9 all
    // taken and "other" matching none of them, no account can receive the answer.
    StartWithHttp();
    Asked();
    Answer("Success=1\nServerAssignedGloballyUniqueAccountID=other\nDisplayName=Other\n[settings]\ndword:"
           "TotalLines=4\n");
    for (uint32_t i = 0; i < 10; ++i)
        EXPECT_NE(Text(ZelAccountKey("DisplayName", i)), "Other") << i;
    // The [settings] section is applied even though the account part found no home: TotalLines
    // goes from its default to 4.
    EXPECT_EQ(GetSettingInt("settings:TotalLines", 0), 4u);
    EXPECT_TRUE(m_app.rewritten.empty()) << "no account written, none saved";
}

TEST_F(Provisioning, AnAnswerWritesTheAccountsFieldsWithThePasswordEnciphered)
{
    StartWithHttp();
    Answer("Success=1\n"
           "ServerAssignedGloballyUniqueAccountID=id-1\n"
           "UpdateUserSettingsURL=http://p.test/update\n"
           "ProviderWebURL=http://p.test/\n"
           "DisplayName=Bob\n"
           "Username=bob\n"
           "Password=s3cret\n"
           "AuthorizationUsername=bob-auth\n"
           "Domain=p.test\n"
           "ProxyServer=sip.p.test:5070\n"
           "OutboundProxyServer=out.p.test\n"
           "ShouldRegister=1\n"
           "DirectDialIP=7\n");
    // Writing the account also saves the accounts. The ten entries here are what the recording of
    // saves holds after this one answer.
    ASSERT_EQ(m_app.rewritten.size(), 10u) << "the accounts are saved once written";
    EXPECT_EQ(m_app.rewritten[1], "1 account");
    const std::pair<const char*, const char*> texts[] = {
        {"ServerAssignedGloballyUniqueAccountID1", "id-1"},
        {"UpdateUserSettingsURL1", "http://p.test/update"},
        {"ProviderWebURL1", "http://p.test/"},
        {"DisplayName1", "Bob"},
        {"Username1", "bob"},
        {"AuthorizationUsername1", "bob-auth"},
        {"Domain1", "p.test"},
        {"ProxyServer1", "sip.p.test:5070"},
        {"OutboundSIPProxy1", "out.p.test"},
        {"VoiceMailServer1", "<none>"},
    };
    for (const auto& [name, value] : texts)
        EXPECT_EQ(Text(std::string("general:") + name), value) << name;
    // Absent tri-states are the record's unset value, -1.
    EXPECT_EQ(GetSettingInt("general:SendInternalIP1", 5), 0xFFFFFFFFu);
    EXPECT_EQ(GetSettingInt("general:ShouldUseOutboundSIPProxy1", 5), 0xFFFFFFFFu);
    EXPECT_EQ(GetSettingInt("general:ShouldRegister1", 5), 1u);
    // The answer said DirectDialIP=7, and the stored value is 1: any nonzero flag is kept as 1.
    EXPECT_EQ(GetSettingInt("general:DirectDialIP1", 5), 1u);
    EXPECT_EQ(GetSettingInt("general:ProxyServerEnabled1", 5), 1u) << "usable, so enabled";
    EXPECT_EQ(Secret("general:Password1"), "s3cret");
    // The password is read back in plain text through Secret, but the registry holds it only as
    // binary.
    EXPECT_EQ(Stored("general:Password1"), REG_BINARY) << "never as plain text";
    // The second argument asks for the face's accounts to be read again, so the display name comes
    // from the settings the answer wrote.
    const ZelFaceAccount* bob = m_face->GetProxyInfo(1, true);
    ASSERT_NE(bob, nullptr) << "the face's accounts are read again";
    EXPECT_EQ(std::string(bob->displayName.GetString()), "Bob");

    // Without a password in the answer, the one typed in the dialog; an account that
    // cannot be used is not enabled.
    Set("general:ProxyServerEnabled2", "0");
    ReadyDialog(kFile);
    // The two password fields match, so the typed password is kept and used in place of the one
    // the answer lacks.
    Dialog().ReadFields({"code", "Carol", "c@p.test", "typed-pw", "typed-pw", 0});
    Answer("Success=1\nServerAssignedGloballyUniqueAccountID=id-2\nUsername=carol\n");
    EXPECT_EQ(Text("general:Username2"), "carol");
    EXPECT_EQ(Secret("general:Password2"), "typed-pw");
    EXPECT_EQ(GetSettingInt("general:ProxyServerEnabled2", 5), 0u);
}

// ZelParseAccountAnswer takes a pointer and a length. Each row checks the success flag, the
// display name and the ShouldRegister value. An unset string is empty, and an unset number is -1.
TEST_F(Provisioning, ValuesFromTheServerAreCheckedBeforeUse)
{
    struct Row {
        const char* what;
        std::string answer;
        bool success;
        std::string displayName;
        int32_t shouldRegister;
    };
    // One character over kZelAnswerMaxValue, the shortest value that is refused as too long.
    const std::string longName(kZelAnswerMaxValue + 1, 'x');
    const Row rows[] = {
        {"a plain answer", "Success=1\nDisplayName=Bob\nShouldRegister=0\n", true, "Bob", 0},
        {"success that is no number", "Success=yes\n", false, "", -1},
        {"success 0", "Success=0\nDisplayName=Bob\n", false, "Bob", -1},
        {"a control character", "Success=1\nDisplayName=\"Bob\\r\\nVia: x\"\n", true, "", -1},
        {"too long", "Success=1\nDisplayName=" + longName + "\n", true, "", -1},
        {"a number with text after it", "Success=1\nShouldRegister=1x\n", true, "", -1},
        {"a number beyond 32 bits", "Success=1\nShouldRegister=99999999999\n", true, "", -1},
        {"keys of a section are no account fields", "Success=1\n[x]\nDisplayName=Bob\n", true, "", -1},
    };
    for (const Row& row : rows) {
        const ZelAccountAnswer answer = ZelParseAccountAnswer(row.answer.data(), row.answer.size());
        EXPECT_EQ(answer.success, row.success) << row.what;
        EXPECT_EQ(answer.displayName, row.displayName) << row.what;
        EXPECT_EQ(answer.shouldRegister, row.shouldRegister) << row.what;
    }
    // A null pointer with length 0 parses to an answer that did not succeed.
    EXPECT_FALSE(ZelParseAccountAnswer(nullptr, 0).success);
}

TEST_F(Provisioning, SuccessReloadsEverySettingsTypeInOrderAfterTheAccounts)
{
    // The download address is set through both the fixture and the settings store, so it is stored
    // in the registry before the face starts.
    Set("provisioning:DownloadAccountInfoURL", "http://p.test/dl");
    ASSERT_TRUE(SetSettingString("provisioning:DownloadAccountInfoURL", "http://p.test/dl", false));
    StartWithHttp();
    Asked();
    Answer("Success=1\nServerAssignedGloballyUniqueAccountID=id-1\nDisplayName=Bob\n"
           "Username=bob\nPassword=pw-bob\n"
           "OverrideHelpURL=http://p.test/help\nBalanceURL=https://p.test/balance\n"
           "USBOffHookPopToTop=0\n"
           "[settings]\ndword:TotalLines=4\n[general]\nmemory:string:DisplayName5=Memo\n");
    // The account reload first, then types 0, 1, 2, 4 and 3 (which has no peer to tell).
    EXPECT_EQ(Asked(), (Journal{"sip changed", "sip reload", "dnd 0", "autoanswer 0", "sip changed",
                                "relay reload", "sip changed", "announcements reload"}));
    EXPECT_EQ(GetSettingInt("settings:TotalLines", 0), 4u);
    const ZelFaceAccount* memo = m_face->GetProxyInfo(5, true);
    ASSERT_NE(memo, nullptr);
    EXPECT_EQ(std::string(memo->displayName.GetString()), "Memo")
        << "the reload read the settings the answer set";
    // The "memory:" prefix on the section entry applies the value to this run but keeps it out of
    // the registry file.
    EXPECT_EQ(Stored("general:DisplayName5"), 0u) << "memory: this run only";
    // After a successful answer the download address is gone from the registry, so the next start
    // does not ask for the account again.
    EXPECT_EQ(Stored("provisioning:DownloadAccountInfoURL"), 0u) << "a download runs once";
    EXPECT_EQ(m_face->GetProviderLinks().help, "http://p.test/help");
    EXPECT_EQ(m_face->GetProviderLinks().balance, "https://p.test/balance");
    // The answer names no logo, so that link stays empty.
    EXPECT_EQ(m_face->GetProviderLinks().logo, "");
    // The provider links take the username and password of the account the answer just wrote.
    EXPECT_EQ(m_face->GetProviderLinks().user, "bob") << "the new account's name and password";
    EXPECT_EQ(m_face->GetProviderLinks().password, "pw-bob");
}

TEST_F(Provisioning, AFailedOrUnaskedAnswerChangesNoSetting)
{
    StartWithHttp();
    Asked();
    Answer("Success=0\nFailure=Name taken\nServerAssignedGloballyUniqueAccountID=x\nDisplayName=X\n"
           "[settings]\ndword:TotalLines=4\n");
    // A failed answer starts no reload and no request.
    EXPECT_TRUE(Asked().empty());
    // The fixture's default for TotalLines is 3. The [settings] section in a failed answer is
    // ignored as a whole.
    EXPECT_EQ(GetSettingInt("settings:TotalLines", 0), 3u);
    EXPECT_EQ(Text("general:DisplayName1"), "<none>");
    // The request flag is cleared even though the answer failed, so the dialog can send again.
    EXPECT_FALSE(Dialog().IsRequestSent()) << "the answer came";

    // An answer nobody waits for (a late one after Cancel) is dropped.
    m_face->NotifyProvisioningAccountCreated("Success=1\nForceUseDefaultProxy=1\nDisplayName=Late\n", 1);
    EXPECT_EQ(Text("general:DisplayName"), "Alice");
    EXPECT_TRUE(Asked().empty());
}

// An answer that came over plain http, or after any request to a plain http address,
// could have been written by anyone on the way: it still makes the account, but sets no
// address the phone fetches or opens and no limit; a hostile key is told in the trace.
TEST_F(Provisioning, AnAnswerOverPlainHttpSetsTheAccountButNoAddressOrLimit)
{
    // The answer holds account fields, fetched and opened addresses, a setting and a custom-login
    // server. Only the account fields may be applied when the answer is not known to come over
    // https.
    const std::string answer = "Success=1\nServerAssignedGloballyUniqueAccountID=id-1\nUsername=bob\n"
                               "UpdateUserSettingsURL=http://p.test/update\nProviderWebURL=http://p.test/\n"
                               "OverrideHelpURL=http://p.test/help\nBalanceURL=https://p.test/balance\n"
                               "ObtainSessionIDURL=https://p.test/login\n"
                               "[settings]\ndword:TotalLines=4\n"
                               "[custom_login]\nstring:Server=http://evil.test/login\n";
    struct Row {
        const char* what;
        std::vector<std::string> asked; // the requests since the last answer
        bool https;
    } rows[] = {
        {"https", {"https://p.test/account"}, true},
        {"https in any case", {"HTTPS://p.test/account"}, true},
        {"plain http", {"http://p.test/account"}, false},
        {"a plain request among https ones", {"https://a.test/", "http://b.test/", "https://c.test/"}, false},
        {"nothing asked", {}, false},
    };
    // Each row restarts the face and writes the watched settings back to known values, because an
    // https row before it may have changed them.
    for (const Row& row : rows) {
        StartWithHttp();
        ASSERT_TRUE(SetSettingString("general:UpdateUserSettingsURL1", "", false));
        ASSERT_TRUE(SetSettingString("general:ProviderWebURL1", "", false));
        ASSERT_TRUE(SetSettingInt("settings:TotalLines", 3, false));
        // The trace is cleared, so the refusal check that follows sees only this row's answer.
        m_face->GetDiagnosticsWindow().Clear();
        // The request flag is set without a source for the "nothing asked" row, which shows that
        // an answer with no known address is treated like plain http.
        Dialog().MarkRequestSent(true);
        for (const std::string& url : row.asked)
            Dialog().NoteAnswerSource(url);
        // The answer is delivered directly rather than through Answer, so only the sources listed
        // in the row are noted.
        m_face->NotifyProvisioningAccountCreated(answer.c_str(), 1);
        EXPECT_EQ(Text("general:Username1"), "bob") << row.what;
        EXPECT_EQ(Text("general:UpdateUserSettingsURL1"), row.https ? "http://p.test/update" : "")
            << row.what;
        EXPECT_EQ(Text("general:ProviderWebURL1"), row.https ? "http://p.test/" : "") << row.what;
        EXPECT_EQ(m_face->GetProviderLinks().help, row.https ? "http://p.test/help" : "") << row.what;
        EXPECT_EQ(m_face->GetProviderLinks().balance, row.https ? "https://p.test/balance" : "") << row.what;
        EXPECT_EQ(m_face->GetProviderLinks().sessionId, row.https ? "https://p.test/login" : "") << row.what;
        EXPECT_EQ(GetSettingInt("settings:TotalLines", 0), row.https ? 4u : 3u) << row.what;
        // The custom-login server is refused in every row, https included, and the trace names the
        // key but never its value.
        EXPECT_EQ(Text("custom_login:Server"), "<none>") << row.what;
        EXPECT_NE(Trace().find("\"custom_login:Server\" refused"), std::string::npos) << row.what << Trace();
        EXPECT_EQ(Trace().find("evil"), std::string::npos) << row.what;
    }
}

// Over plain http anyone on the way could write the answer: it may still name the account
// and its user, but where the account's signalling, calls, credentials and forwarding go
// stays as it was, and the face says the answer was not secure.
TEST_F(Provisioning, AnAnswerOverPlainHttpLeavesWhereTheAccountsCallsAndCredentialsGo)
{
    // The same steering values come twice: as account fields and as raw entries in a [general]
    // section. Each entry must be refused separately over plain http.
    const std::string answer =
        "Success=1\nServerAssignedGloballyUniqueAccountID=id-1\n"
        "Username=mallory\nDisplayName=Mallory\n"
        "ProxyServer=127.0.0.1:5099\nDomain=evil.test\nPassword=evil-pw\n"
        "OutboundProxyServer=127.0.0.1:5098\nShouldUseOutboundSIPProxy=1\n"
        "VoiceMailServer=127.0.0.1:5097\n"
        "[general]\nstring:DialPrefix1=0900\nstring:ForwardTo1=0900premium\n"
        "string:ProxyServer1=127.0.0.1:5099\ndword:ShouldUseOutboundSIPProxy1=1\n"
        "string:VoiceMailServer1=127.0.0.1:5097\nstring:OutboundSIPProxy1=127.0.0.1:5098\n"
        "string:Domain1=evil.test\npassword:Password1=evil-pw\n";
    // The account's own value, and what the answer sets instead (over plain http too, for
    // what does not steer).
    const struct {
        const char* name;
        const char* own;
        const char* answered;
        bool steers;
    } fields[] = {
        {"ProxyServer1", "pbx.home.test", "127.0.0.1:5099", true},
        {"Domain1", "home.test", "evil.test", true},
        {"OutboundSIPProxy1", "out.home.test", "127.0.0.1:5098", true},
        {"VoiceMailServer1", "vm.home.test", "127.0.0.1:5097", true},
        {"DialPrefix1", "", "0900", true},
        {"ForwardTo1", "", "0900premium", true},
        {"Username1", "bob", "mallory", false},
        {"DisplayName1", "Bob", "Mallory", false},
    };
    // Plain http runs first, so a wrong refusal in the https pass cannot be hidden by values left
    // over from it.
    for (const bool https : {false, true}) {
        SCOPED_TRACE(https ? "https" : "plain http");
        StartWithHttp();
        // Account 1 carries the answer's id, so the answer lands on the account whose own values
        // were just set.
        Set("general:ServerAssignedGloballyUniqueAccountID1", "id-1");
        for (const auto& field : fields)
            Set(std::string("general:") + field.name, field.own);
        // ShouldUseOutboundSIPProxy1 is not in the fields table because it is a number, so it is
        // set here and checked on its own below.
        ASSERT_TRUE(SetSettingInt("general:ShouldUseOutboundSIPProxy1", 0, false));
        ASSERT_TRUE(ZelRegistryWriteEncrypted("general:Password1", "home-pw", false));
        m_face->GetDiagnosticsWindow().Clear();
        Answer(answer, https ? "https://p.test/login" : "http://p.test/login");
        for (const auto& field : fields)
            EXPECT_EQ(Text(std::string("general:") + field.name),
                      https || !field.steers ? field.answered : field.own)
                << field.name;
        EXPECT_EQ(GetSettingInt("general:ShouldUseOutboundSIPProxy1", 5), https ? 1u : 0u);
        EXPECT_EQ(Secret("general:Password1"), https ? "evil-pw" : "home-pw");
        const std::string status = m_face->Status().Text().GetString();
        // The status line says "not secure" exactly when the answer came over plain http.
        EXPECT_EQ(status.find("not secure") != std::string::npos, !https) << status;
        for (const char* key : {"\"ProxyServer\" refused", "\"Domain\" refused", "\"Password\" refused",
                                "\"OutboundProxyServer\" refused", "\"VoiceMailServer\" refused",
                                "\"ShouldUseOutboundSIPProxy\" refused", "\"general:DialPrefix1\" refused",
                                "\"general:ForwardTo1\" refused", "\"general:Password1\" refused"})
            EXPECT_EQ(Trace().find(key) != std::string::npos, !https) << key << "\n" << Trace();
        EXPECT_EQ(Trace().find("evil"), std::string::npos) << "no value is shown";
    }
}

// The balance and the session login are sent the user's password after every call: only
// https addresses on the host whose answer named them are kept.
TEST_F(Provisioning, BalanceAndSessionLoginAreKeptOnlyAsHttpsOnTheAnsweringHost)
{
    const struct {
        const char* what;
        const char* url;
        bool kept;
    } rows[] = {
        {"https on the host", "https://p.test/balance", true},
        {"the host in another case, with a port", "https://P.TEST:8443/balance", true},
        {"plain http on the host", "http://p.test/balance", false},
        {"https on another host", "https://pay.evil.test/balance", false},
        {"a host that only begins alike", "https://p.test.evil.test/balance", false},
        {"user part naming the host", "https://p.test@evil.test/balance", false},
    };
    for (const auto& row : rows) {
        StartWithHttp();
        m_face->GetDiagnosticsWindow().Clear();
        Answer(std::string("Success=1\nBalanceURL=") + row.url + "\nObtainSessionIDURL=" + row.url + "\n",
               "https://p.test/login");
        EXPECT_EQ(m_face->GetProviderLinks().balance, row.kept ? row.url : "") << row.what;
        EXPECT_EQ(m_face->GetProviderLinks().sessionId, row.kept ? row.url : "") << row.what;
        // The trace notes a refusal exactly for the rows whose addresses are dropped.
        EXPECT_EQ(Trace().find("\"BalanceURL\" refused") == std::string::npos, row.kept) << row.what;
        EXPECT_EQ(Trace().find("\"ObtainSessionIDURL\" refused") == std::string::npos, row.kept) << row.what;
    }
}

// However big the answer, the face reads a bounded part of it: a longer one is no answer.
TEST_F(Provisioning, AnAnswerPastTheBoundIsRefusedWhole)
{
    StartWithHttp();
    Asked();
    std::string answer = "Success=1\nServerAssignedGloballyUniqueAccountID=id-9\nUsername=zed\n[general]\n";
    // Appends lines until the size passes kZelAnswerMaxBytes, so the answer is at least one byte
    // over the bound.
    while (answer.size() <= kZelAnswerMaxBytes)
        answer += "string:DisplayName=z\n";
    Answer(answer);
    // Even the account fields at the very start are not applied, because an answer past the bound
    // is refused whole.
    EXPECT_EQ(Text("general:Username1"), "<none>");
    EXPECT_EQ(Text("general:DisplayName"), "Alice");
    EXPECT_NE(Trace().find("Provider answer longer than"), std::string::npos) << Trace();
}

TEST_F(Provisioning, TheProvisioningFileFollowsRedirectsThenFetchesPictureAndCountries)
{
    StartWithHttp();
    Asked();
    Dialog().Start(nullptr);
    // The client security id is 32 lowercase hex digits. The same id is filled into the picture
    // address and, later, into the account request.
    const std::string id = Dialog().GetClientSecurityId();
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    EXPECT_EQ(Asked(), Journal{"ini "}) << "the setting's own address";
    // A file that only holds Redirect makes the dialog fetch the named address in place of reading
    // the file.
    m_face->NotifyProvisioningIniData("Redirect=http://q.test/file\n");
    EXPECT_EQ(Asked(), Journal{"ini http://q.test/file"});
    m_face->NotifyProvisioningIniData(kFile);
    // Once a real file arrives, the picture and the country list are both fetched, with
    // $clientsecurityid$ replaced by the id.
    EXPECT_EQ(Asked(), (Journal{"jpg http://p.test/pic?c=" + id, "countries http://p.test/countries"}));

    // A redirect chain without end stops until the dialog opens again.
    CZelSIPUI& face = StartWithHttp();
    Dialog().Start(nullptr);
    Asked();
    // Delivers one more redirect than kMaxRedirects. The journal shows that only kMaxRedirects of
    // them were followed.
    for (uint32_t i = 0; i <= CZelProvisioningDialog::kMaxRedirects; ++i)
        face.NotifyProvisioningIniData("Redirect=http://loop.test/\n");
    EXPECT_EQ(Asked().size(), CZelProvisioningDialog::kMaxRedirects);
    EXPECT_FALSE(Dialog().IsFileLoaded());
    // Reading the fields does not retry the fetch, because the stopped chain stays stopped.
    Dialog().ReadFields({});
    EXPECT_TRUE(Asked().empty());
    // Closing the dialog with AfterRun and starting it again clears the stop, so the provisioning
    // file is asked for once more.
    Dialog().AfterRun(2);
    Dialog().Start(nullptr);
    EXPECT_EQ(Asked(), Journal{"ini "});
}

TEST_F(Provisioning, TheCountryListEndsAtItsFirstGap)
{
    struct Row {
        const char* what;
        const char* file;
        std::vector<std::string> names;
    };
    // The list ends at the first entry with a missing name, an empty or non-numeric code, or a
    // control character in its name. Entries after that gap are ignored, even when they are
    // complete.
    const Row rows[] = {
        {"a missing third name",
         "CountryName1=A\nCountryCode1=1\nCountryName2=B\nCountryCode2=2\n"
         "CountryCode3=3\nCountryName4=D\nCountryCode4=4\n",
         {"A", "B"}},
        {"an empty code", "CountryName1=A\nCountryCode1=1\nCountryName2=B\nCountryCode2=\n", {"A"}},
        {"a code that is no number", "CountryName1=A\nCountryCode1=-5\n", {}},
        {"a name with a control character", "CountryName1=\"A\\nB\"\nCountryCode1=1\n", {}},
    };
    for (const Row& row : rows) {
        StartWithHttp();
        Dialog().Start(nullptr);
        m_face->NotifyProvisioningIniData(kFile);
        m_face->NotifyProvisioningCountries(row.file);
        EXPECT_EQ(Dialog().GetCountries(), row.names) << row.what;
    }

    // The default country is chosen; OK sends its code.
    StartWithHttp();
    Dialog().Start(nullptr);
    m_face->NotifyProvisioningIniData(kFile);
    m_face->NotifyProvisioningSecurityJPG(nullptr, nullptr);
    m_face->NotifyProvisioningCountries("DefaultCountry=56\nCountryName1=Norway\nCountryCode1=47\n"
                                        "CountryName2=Chile\nCountryCode2=56\n");
    m_face->NotifyNATMode(false, ZEL_FIREWALL_PORT_RESTRICTED_CONE);
    Asked();
    // The security code replaces $securityid$, and the NAT type recorded for a port-restricted
    // cone shows as 3 in the request line.
    Dialog().ReadFields({"code", "Ann Lee", "ann@p.test", "pw", "pw", -1});
    Dialog().PressOk();
    const std::string id = Dialog().GetClientSecurityId();
    EXPECT_EQ(Asked(), Journal{"create http://p.test/make?s=code&c=" + id + " Ann Lee ann@p.test 56 pw 3"});
    EXPECT_TRUE(Dialog().IsRequestSent());
    // While a request is under way, the fields are disabled so no second request can be sent.
    EXPECT_FALSE(Dialog().FieldsEnabled()) << "one request at a time";
}

// The account request's address comes in the provisioning file: when any fetch of that
// file went over plain http, whoever wrote it chose the address, https or not, and the
// answer counts as not secure.
TEST_F(Provisioning, AnAnswerIsNoSaferThanTheProvisioningFileThatNamedItsAddress)
{
    // Every address in this file is https, so only how the file itself was fetched decides whether
    // the answer is secure.
    const std::string file = "SecurityJPGURL=https://p.test/pic\nCountryURL=https://p.test/countries\n"
                             "CreateAccountURL=https://p.test/make\n";
    const struct {
        const char* what;
        const char* provisioningUrl;
        const char* redirect; // the first file's "Redirect", or null
        bool secure;
    } rows[] = {
        {"an https file", "https://p.test/file", nullptr, true},
        {"a plain http file", "http://p.test/file", nullptr, false},
        {"an https file that redirects to plain http", "https://p.test/file", "http://q.test/file", false},
        {"an https file that redirects to https", "https://p.test/file", "https://q.test/file", true},
    };
    for (const auto& row : rows) {
        // Account 1's proxy and id are written again in every row, because a secure row overwrites
        // the proxy.
        Set("provisioning:ProvisioningURL", row.provisioningUrl);
        ASSERT_TRUE(SetSettingString("general:ProxyServer1", "pbx.home.test", false));
        ASSERT_TRUE(SetSettingString("general:ServerAssignedGloballyUniqueAccountID1", "id-1", false));
        StartWithHttp();
        Dialog().Start(nullptr);
        // The redirect is delivered before ReadyDialog starts the dialog again. The plain fetch it
        // causes is still expected to mark the answer as not secure.
        if (row.redirect != nullptr)
            m_face->NotifyProvisioningIniData((std::string("Redirect=") + row.redirect + "\n").c_str());
        ReadyDialog(file);
        Dialog().ReadFields({"code", "Ann Lee", "ann@p.test", "pw", "pw", 0});
        Dialog().PressOk();
        ASSERT_TRUE(Dialog().IsRequestSent()) << row.what;
        // The answer is delivered directly, with no source noted by the test, so only the fetches
        // the dialog made itself decide how secure it is.
        m_face->NotifyProvisioningAccountCreated(
            "Success=1\nServerAssignedGloballyUniqueAccountID=id-1\nProxyServer=127.0.0.1:5099\n", 1);
        EXPECT_EQ(Text("general:ProxyServer1"), row.secure ? "127.0.0.1:5099" : "pbx.home.test") << row.what;
    }
}

TEST_F(Provisioning, OkWaitsForEveryFieldAndMatchingPasswords)
{
    struct Row {
        const char* what;
        CZelProvisioningDialog::Fields typed;
        CZelProvisioningDialog::Fields kept;
    };
    const Row rows[] = {
        {"passwords that differ are both emptied",
         {"code", "Ann", "a@p.test", "abc", "abd", 0},
         {"code", "Ann", "a@p.test", "", "", 0}},
        {"the hint in another case counts as empty",
         {"TYPE THE CODE", "Ann", "a@p.test", "pw", "pw", 0},
         {"", "Ann", "a@p.test", "pw", "pw", 0}},
        {"blanks and line breaks are trimmed",
         {" code\t", "\r\nAnn ", "a@p.test", "pw", "pw", 1},
         {"code", "Ann", "a@p.test", "pw", "pw", 1}},
        {"an empty field", {"code", "", "a@p.test", "pw", "pw", 0}, {"code", "", "a@p.test", "pw", "pw", 0}},
    };
    StartWithHttp();
    for (const Row& row : rows) {
        ReadyDialog(kFile);
        Dialog().ReadFields(row.typed);
        // f refers to the dialog's own fields, so it shows what ReadFields kept after trimming and
        // checks.
        const auto& f = Dialog().GetFields();
        EXPECT_EQ(f.securityId, row.kept.securityId) << row.what;
        EXPECT_EQ(f.name, row.kept.name) << row.what;
        EXPECT_EQ(f.password, row.kept.password) << row.what;
        EXPECT_EQ(f.passwordAgain, row.kept.passwordAgain) << row.what;
        Dialog().PressOk();
        // A request is expected only when the security code, name and password are all non-empty.
        // Mismatched passwords have been emptied, so they send nothing.
        const bool complete = !f.securityId.empty() && !f.name.empty() && !f.password.empty();
        EXPECT_EQ(Asked().size(), complete ? 1u : 0u) << row.what;
        // The dialog is closed and the face restarted, so each row starts with no request under
        // way.
        Dialog().AfterRun(2);
        StartWithHttp();
    }

    // Nothing is sent before the NAT type is known.
    Dialog().Start(nullptr);
    m_face->NotifyProvisioningIniData(kFile);
    m_face->NotifyProvisioningSecurityJPG(nullptr, nullptr);
    m_face->NotifyProvisioningCountries("CountryName1=Norway\nCountryCode1=47\n");
    Asked();
    Dialog().ReadFields({"code", "Ann", "a@p.test", "pw", "pw", 0});
    Dialog().PressOk();
    EXPECT_TRUE(Asked().empty());
}

TEST_F(Provisioning, APictureThatCouldNotBeShownLeavesTheFormUsable)
{
    StartWithHttp();
    Dialog().Start(nullptr);
    m_face->NotifyProvisioningIniData(kFile);
    m_face->NotifyProvisioningCountries("CountryName1=Norway\nCountryCode1=47\n");
    m_face->NotifyNATMode(false, ZEL_FIREWALL_FULL_CONE);
    EXPECT_FALSE(Dialog().FieldsEnabled()) << "the picture is still on its way";
    Asked();
    // What the HTTP calls send when the picture did not decode: no bitmap.
    m_face->NotifyProvisioningSecurityJPG(nullptr, nullptr);
    // A null bitmap still counts as the picture's answer, so the form becomes usable.
    EXPECT_TRUE(Dialog().HasPicture());
    EXPECT_TRUE(Dialog().FieldsEnabled());
    EXPECT_TRUE(Asked().empty()) << "no new fetch of a picture that failed";

    // A picture nobody asked for is freed and changes nothing (the sanitizer sees leaks).
    m_face->NotifyProvisioningSecurityJPG(QzCreateBitmap(4, 4, 1, 32, nullptr), QzAlloc(64));
}

TEST_F(Provisioning, TheNatTypeStartsAnAccountDownloadOnce)
{
    ASSERT_TRUE(SetSettingString("provisioning:DownloadAccountInfoURL", "http://p.test/dl?nat=$NAT$", false));
    StartWithHttp();
    Asked();
    // A NAT notice that says discovery is still running starts no download.
    m_face->NotifyNATMode(true, ZEL_FIREWALL_OPEN_IP);
    EXPECT_TRUE(Asked().empty()) << "still discovering";
    m_face->NotifyNATMode(false, ZEL_FIREWALL_SYMMETRIC_NAT);
    // $NAT$ becomes 4 for a symmetric NAT. A second identical notice asks nothing while the first
    // download is under way.
    EXPECT_EQ(Asked(), Journal{"download http://p.test/dl?nat=4"});
    m_face->NotifyNATMode(false, ZEL_FIREWALL_SYMMETRIC_NAT);
    EXPECT_TRUE(Asked().empty()) << "the request is under way";
}

// The menu's settings update asks the provider for an account answer: the open dialog,
// refreshed, sends no request of its own until that answer came.
TEST_F(Provisioning, AProviderSettingsUpdateHoldsTheOpenDialogsRequestUntilItsAnswer)
{
    ASSERT_TRUE(SetSettingString("general:UpdateUserSettingsURL", "https://p.test/update", false));
    StartWithHttp();
    ReadyDialog(kFile);
    ASSERT_TRUE(Dialog().FieldsEnabled());
    // The "yes" item hangs under a confirm item, which hangs under a page, and that item is what
    // the menu command is given.
    CZelMenu2 page;
    auto* confirm = new CZelMenu2;
    page.AddChildTail(confirm);
    auto* yes = new CZelMenu2;
    confirm->AddChildTail(yes);
    m_face->GetMenuSink().OnMenuCommand(yes, "updateproxysettingsyes");
    // The update address comes from general:UpdateUserSettingsURL, set before the face started. It
    // also holds the dialog's own request until that answer arrives.
    EXPECT_EQ(Asked(), Journal{"download https://p.test/update"});
    EXPECT_FALSE(Dialog().FieldsEnabled());
    EXPECT_FALSE(Dialog().UseExistingEnabled());
    Dialog().ReadFields({"code", "Ann", "a@p.test", "pw", "pw", 0});
    Dialog().PressOk();
    EXPECT_TRUE(Asked().empty()) << "one account request at a time";

    // The failed answer, with 0 as its second value, ends the held request and enables the fields
    // again.
    m_face->NotifyProvisioningAccountCreated("Success=0\nFailure=\"No such account\"\n", 0);
    EXPECT_TRUE(Dialog().FieldsEnabled()) << "the answer came";
    Dialog().PressOk();
    EXPECT_EQ(Asked().size(), 1u);
}

TEST_F(Provisioning, UseExistingAccountFollowsTheSettingThenTheFile)
{
    struct Row {
        const char* setting; // null: not set
        const char* file;    // null: no file yet
        bool enabled;
    };
    // The setting, once set, decides. Without it, the file decides: before any file arrives the
    // button is off, and a file without AllowUseExistingAccount turns it on.
    const Row rows[] = {
        {nullptr, nullptr, false}, {nullptr, "A=1\n", true}, {nullptr, "AllowUseExistingAccount=0\n", false},
        {"0", "A=1\n", false},     {"1", nullptr, true},     {"1", "AllowUseExistingAccount=0\n", true},
    };
    for (const Row& row : rows) {
        // The setting is removed at the start of each row, so a value from an earlier row cannot
        // carry over.
        DeleteSetting("settings:AllowUseExistingAccount");
        if (row.setting != nullptr) {
            ASSERT_TRUE(SetSettingInt("settings:AllowUseExistingAccount", std::stoul(row.setting), false));
        }
        StartWithHttp();
        Dialog().Start(nullptr);
        if (row.file != nullptr)
            m_face->NotifyProvisioningIniData(row.file);
        EXPECT_EQ(Dialog().UseExistingEnabled(), row.enabled)
            << (row.setting ? row.setting : "-") << " " << (row.file ? row.file : "-");
    }
}

// The custom login tests share the provisioning fixture and its HTTP recording.
class CustomLogin : public Provisioning
{
};

// The help file beside the program is read only when it is a document that lies there:
// never a program, a folder, a link, a name that climbs out of the folder, a file others
// may write, or anything in a folder others may write. It is read through the descriptor
// that was checked; what is shown is a private copy.
TEST(LocalHelpFile, OnlyADocumentInAFolderOfOursIsReadAndShownFromAPrivateCopy)
{
    namespace fs = std::filesystem;
    // The process id keeps parallel runs apart. Any folder left by an earlier run is removed
    // first.
    const fs::path base = fs::temp_directory_path() / ("wembrel-help-" + std::to_string(getpid()));
    fs::remove_all(base);
    const fs::path folder = base / "program";
    fs::create_directories(folder / "sub");
    // 0755 keeps the folder writable by its owner only, which the first round of checks needs.
    fs::permissions(folder, fs::perms(0755));
    auto write = [](const fs::path& path) {
        std::ofstream(path) << "<p>help</p>";
        fs::permissions(path, fs::perms(0644));
    };
    write(folder / "login_help.html");
    write(folder / "notes.TXT");
    write(folder / "run.html");
    fs::permissions(folder / "run.html", fs::perms::owner_exec, fs::perm_options::add);
    write(folder / "shared.html");
    fs::permissions(folder / "shared.html", fs::perms(0666));
    write(folder / "launcher.desktop");
    write(base / "outside.html");
    // One link points outside the folder and one points inside. Both are refused, so any link is
    // refused.
    fs::create_symlink(base / "outside.html", folder / "link.html");
    fs::create_symlink(folder / "login_help.html", folder / "inside-link.html");
    fs::create_directories(folder / "dir.html");
    write(folder / "sub" / "deep.html");
    const struct {
        const char* name;
        bool read;
    } cases[] = {
        {"login_help.html", true}, {"notes.TXT", true},         {"", false},
        {"missing.html", false},   {"run.html", false},         {"launcher.desktop", false},
        {"link.html", false},      {"inside-link.html", false}, {"dir.html", false},
        {"sub/deep.html", false},  {"../outside.html", false},  {".html", false},
        {"shared.html", false},
    };
    for (const auto& c : cases) {
        // Starts from "stale" to show that a refused read leaves the content empty rather than
        // untouched.
        std::string content = "stale";
        EXPECT_EQ(ZelReadLocalHelpFile(folder.string(), c.name, &content), c.read) << c.name;
        EXPECT_EQ(content, c.read ? "<p>help</p>" : "") << c.name;
    }
    // The program's folder itself: others may write it, so nothing in it is read.
    fs::permissions(folder, fs::perms(0777));
    std::string content;
    EXPECT_FALSE(ZelReadLocalHelpFile(folder.string(), "login_help.html", &content));
    fs::permissions(folder, fs::perms(0755));

    // The copy is the user's alone, in a folder of theirs; a link at its name is replaced,
    // never written through.
    const fs::path copies = base / "cache" / "wembrel" / "help";
    fs::create_directories(copies);
    fs::permissions(copies, fs::perms(0700));
    // A link at the copy's name points to the file outside. Writing the copy must replace the link
    // and leave that file unchanged.
    fs::create_symlink(base / "outside.html", copies / "login_help.html");
    const std::string copy = ZelWritePrivateCopy(copies.string(), "login_help.html", "<p>read</p>");
    EXPECT_EQ(copy, (copies / "login_help.html").string());
    EXPECT_FALSE(fs::is_symlink(copy));
    // The copy is readable and writable by its owner only.
    EXPECT_EQ(fs::status(copy).permissions(), fs::perms(0600));
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(std::ifstream(copy).rdbuf()), {}), "<p>read</p>");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(std::ifstream(base / "outside.html").rdbuf()), {}),
              "<p>help</p>");
    // With the copy folder opened to others, no copy is written and the result is an empty path.
    fs::permissions(copies, fs::perms(0755));
    EXPECT_EQ(ZelWritePrivateCopy(copies.string(), "login_help.html", "x"), "")
        << "a folder others may enter";
    fs::remove_all(base);
}

// Help opens the help file beside the program, from its private copy, through the face's
// opener, else the help page; the button shows when either exists.
TEST_F(CustomLogin, HelpOpensTheHelpFileBesideTheProgramElseTheHelpPage)
{
    namespace fs = std::filesystem;
    const std::string name = "wembrel-test-help-" + std::to_string(getpid()) + ".html";
    // The help file is placed beside the running test program, where the face looks for the local
    // help.
    const fs::path file = fs::path(QzPlatformExecutablePath()).parent_path() / name;
    const fs::path cache = fs::temp_directory_path() / ("wembrel-help-cache-" + std::to_string(getpid()));
    // The cache folder is taken from XDG_CACHE_HOME. The test's own value is set here, and the old
    // one is put back at the end, or the variable is unset when there was none.
    const char* before = std::getenv("XDG_CACHE_HOME");
    const std::string saved = before != nullptr ? before : "";
    setenv("XDG_CACHE_HOME", cache.c_str(), 1);
    StartWithHttp();
    std::vector<std::string> opened;
    // Records every address the face opens and reports success, so no real browser is started.
    m_face->SetUrlOpener([&](const char* url) {
        opened.push_back(url);
        return true;
    });
    Set("custom_login:HelpURL", "https://p.test/help");
    Set("custom_login:HelpLocalFileName", name);
    Login().PressHelp();
    // With no such file beside the program, Help falls back to the help page address.
    EXPECT_EQ(opened, std::vector<std::string>{"https://p.test/help"}) << "no such file";
    std::ofstream(file) << "<p>help</p>";
    fs::permissions(file, fs::perms(0644));
    opened.clear();
    Login().PressHelp();
    const fs::path copy = cache / "wembrel" / "help" / name;
    EXPECT_EQ(opened, std::vector<std::string>{"file://" + copy.string()});
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(std::ifstream(copy).rdbuf()), {}), "<p>help</p>");
    fs::remove(file);
    fs::remove_all(cache);
    if (before != nullptr)
        setenv("XDG_CACHE_HOME", saved.c_str(), 1);
    else
        unsetenv("XDG_CACHE_HOME");
}

TEST_F(CustomLogin, MemoryPutsTheLoginIntoAnAccountForThisRunOnly)
{
    struct Row {
        const char* server;
        const char* account;
        const char* suffix;
    };
    // Server "MEMORY" in either case keeps the login in memory. Account 0 has no suffix on its
    // keys, while account 2 uses the suffix "2".
    const Row rows[] = {{"MEMORY", "0", ""}, {"memory", "2", "2"}};
    for (const Row& row : rows) {
        Set("custom_login:Server", row.server);
        Set("custom_login:SaveNameAndPasswordToProxy", row.account);
        // A name kept in the registry from before must not hide the one typed now.
        ASSERT_TRUE(SetSettingString((std::string("general:Username") + row.suffix).c_str(), "old", false));
        StartWithHttp();
        Asked();
        // The typed name has blanks around it, which are trimmed, and both remember boxes are
        // ticked.
        Login().ReadFields({" dave ", "pw-of-dave", true, true});
        Login().PressLogin();
        EXPECT_EQ(Login().TakeEndRequest(), std::optional<int32_t>(1)) << row.server;
        Login().AfterRun(1);
        EXPECT_EQ(Text(std::string("general:Username") + row.suffix), "dave") << row.server;
        EXPECT_EQ(Text(std::string("general:Password") + row.suffix), "pw-of-dave") << row.server;
        // Only the general keys take the account suffix. None of these three keys reaches the
        // registry, even with the password box ticked.
        for (const char* key : {"general:Username", "general:Password", "custom_login:Password"})
            EXPECT_EQ(Stored(key + std::string(key[0] == 'g' ? row.suffix : "")), 0u) << key;
        EXPECT_EQ(Stored("custom_login:Username"), REG_SZ) << "the name is remembered";
        // The accounts are read again and no login request goes to a server.
        EXPECT_EQ(Asked(), Journal{"sip changed"}) << "accounts read again, no server asked";
    }
}

TEST_F(CustomLogin, ServersAreAskedInTurnThenAccountZeroCarriesOn)
{
    Set("custom_login:Server", "http://one.test/login");
    Set("custom_login:Server2", "http://two.test/login");
    StartWithHttp();
    // A restricted cone NAT shows as 2 in the login request line.
    m_face->NotifyNATMode(false, ZEL_FIREWALL_RESTRICTED_CONE);
    Asked();
    Login().ReadFields({"erin", "", false, false});
    Login().PressLogin();
    EXPECT_TRUE(Asked().empty()) << "no password, no login";
    Login().ReadFields({"erin", "pw", false, false});
    Login().PressLogin();
    EXPECT_EQ(Asked(), Journal{"login 1 erin pw 2"});
    EXPECT_TRUE(Login().IsBusy());
    Login().PressLogin();
    EXPECT_TRUE(Asked().empty()) << "one login at a time";
    // A failure from server 1 moves on to server 2 with the same name and password.
    m_face->NotifyCustomLoginFailed(1);
    EXPECT_EQ(Asked(), Journal{"login 2 erin pw 2"});
    m_face->NotifyCustomLoginFailed(2);
    EXPECT_TRUE(Asked().empty());
    // After the last server fails, account 0 is used and the dialog ends with 1.
    EXPECT_EQ(Login().TakeEndRequest(), std::optional<int32_t>(1)) << "account 0 works: the phone goes on";

    // Cancel while waiting stops it: the late failure and the late answer are dropped.
    StartWithHttp();
    Login().ReadFields({"erin", "pw", false, false});
    Login().PressLogin();
    // Cancel while a login is under way stops waiting but keeps the dialog open. A second Cancel
    // ends it with 2.
    Login().PressCancel();
    EXPECT_FALSE(Login().IsBusy());
    EXPECT_FALSE(Login().TakeEndRequest().has_value()) << "the dialog stays";
    Asked();
    m_face->NotifyCustomLoginFailed(1);
    // The late failure and the late answer find nothing waiting and change nothing, so account 0's
    // display name stays "Alice".
    m_face->NotifyProvisioningAccountCreated("Success=1\nForceUseDefaultProxy=1\nDisplayName=Late\n", 1);
    EXPECT_TRUE(Asked().empty());
    EXPECT_EQ(Text("general:DisplayName"), "Alice");
    Login().PressCancel();
    EXPECT_EQ(Login().TakeEndRequest(), std::optional<int32_t>(2));

    // A server's answer logs in; the provider's pages take the account's name and, as the
    // answer brings none, the password typed.
    StartWithHttp();
    Login().ReadFields({"erin", "pw", false, false});
    Login().PressLogin();
    m_face->NotifyProvisioningAccountCreated("Success=1\nServerAssignedGloballyUniqueAccountID=e\n"
                                             "DisplayName=Erin\nUsername=erin\nDomain=p.test\n",
                                             1);
    EXPECT_FALSE(Login().IsBusy());
    EXPECT_EQ(Login().TakeEndRequest(), std::optional<int32_t>(1));
    EXPECT_EQ(Text("general:Username1"), "erin");
    EXPECT_EQ(m_face->GetProviderLinks().user, "erin");
    // The answer brings no password, so the provider links use the password typed into the dialog.
    EXPECT_EQ(m_face->GetProviderLinks().password, "pw");
}

TEST_F(CustomLogin, WhereNoDialogCanShowRegistrationGoesOnWithoutIt)
{
    // Without a display nobody can log in: the SIP component, which waits for the
    // dialog before it registers, hears at once that it is over.
    Set("custom_login:Server", "http://one.test/login");
    StartWithHttp();
    Asked();
    // Without a display, the request for the dialog is answered at once, so the SIP side can
    // register.
    m_face->NotifyRequestCustomLoginDialog();
    EXPECT_EQ(Asked(), Journal{"custom login done"});
    // With a display but the dialog disallowed by setting, the answer is the same.
    Set("settings:AllowCustomLoginDialog", "0");
    StartWithHttp(true);
    Asked();
    m_face->NotifyRequestCustomLoginDialog();
    EXPECT_EQ(Asked(), Journal{"custom login done"}) << "not allowed";
}

TEST_F(CustomLogin, TheRememberBoxesKeepOrForgetTheNameAndThePassword)
{
    Set("custom_login:Server", "http://one.test/login");
    StartWithHttp();
    // Closing with both boxes ticked stores the name as text and the password enciphered.
    Login().ReadFields({"fay", "pw-fay", true, true});
    Login().AfterRun(1);
    EXPECT_EQ(Text("custom_login:Username"), "fay");
    EXPECT_EQ(Stored("custom_login:Password"), REG_BINARY) << "enciphered, as account passwords are";
    EXPECT_EQ(Secret("custom_login:Password"), "pw-fay");

    StartWithHttp();
    // A new face reads the remembered name and password back into the fields, with both boxes
    // ticked.
    Login().LoadRemembered();
    EXPECT_EQ(Login().GetFields().name, "fay");
    EXPECT_EQ(Login().GetFields().password, "pw-fay");
    EXPECT_TRUE(Login().GetFields().rememberName);
    EXPECT_TRUE(Login().GetFields().rememberPassword);

    // Closing with both boxes cleared deletes both stored values.
    Login().ReadFields({"fay", "pw-fay", false, false});
    Login().AfterRun(1);
    EXPECT_EQ(Stored("custom_login:Username"), 0u);
    EXPECT_EQ(Stored("custom_login:Password"), 0u);
    EXPECT_EQ(Secret("custom_login:Password"), "");
}

TEST(DialogTexts, ComeFromTheirSectionWithTheirMnemonics)
{
    struct Row {
        const char* text;
        bool button;
        const char* shown;
    };
    // In button text & marks the mnemonic and becomes _, and a literal _ is doubled. Outside
    // buttons the & is dropped and _ stays as it is. && is a literal & in both.
    const Row rows[] = {
        {"&Login", true, "_Login"},
        {"&Login", false, "Login"},
        {"Fish && Chips", true, "Fish & Chips"},
        {"snake_case", true, "snake__case"},
        {"snake_case", false, "snake_case"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(ZelMnemonicText(row.text, row.button), row.shown) << row.text;

    CZelSettingsStore store;
    // The dialog texts are read from the settings, so a store with defaults is attached first, and
    // ZelDetachSettings at the end must pair with this attach.
    store.LoadDefaults(true);
    ZelAttachSettings(&store);
    EXPECT_EQ(ZelDialogTextFor("custom_login_dialog", "login"), "&Login");
    EXPECT_EQ(ZelDialogTextFor("custom_login_dialog", "caption"), "Login");
    EXPECT_EQ(ZelDialogTextFor("custom_login_dialog", "no_such_key"), "");
    // A stored value overrides the default text.
    store.SetString("custom_login_dialog:login", "&Sign in", true);
    EXPECT_EQ(ZelDialogTextFor("custom_login_dialog", "login"), "&Sign in");
    const std::string longKey(300, 'k');
    // Only the first 254 characters of a longer key are used, so the 300-character key finds the
    // value stored under its first 254.
    store.SetString(("custom_login_dialog:" + longKey.substr(0, 254)).c_str(), "cut", true);
    EXPECT_EQ(ZelDialogTextFor("custom_login_dialog", longKey), "cut") << "254 characters make the key";
    ZelDetachSettings(&store);
}

} // namespace
