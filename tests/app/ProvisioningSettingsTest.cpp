// The settings keys of a provider's account answer, against a real registry file and
// defaults from a local INI file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "app/CZelSettingsStore.h"
#include "app/ZelIniText.h"
#include "app/ZelProvisioningSettings.h"
#include "app/ZelSettings.h"
#include "platform/registry/QzRegistryStore.h"
#include "platform/resources/QzPlatformResources.h"

namespace
{

const char* const kRoot = "SOFTWARE\\Test\\WembrelProvisioning";

class ProvisioningSettings : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/qz-provisioning-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
        setenv("WEMBREL_REGISTRY", (m_dir + "/user.db").c_str(), 1);
        QzRegStoreClose();
        QzRegStoreSetMachineHivePath((m_dir + "/absent-machine.db").c_str());
        const std::string ini = m_dir + "/" ZEL_LOCAL_INI_NAME;
        std::ofstream(ini, std::ios::binary) << "[settings]\nTotalLines=2\nRingVolume=3\n"
                                                "[General]\nUsername=\n"
                                                "[audio_devices]\nOutput=\nInput=\n";
        m_store.SetRegistryRoot(kRoot);
        m_store.SetLocalIniPath(ini.c_str());
        m_store.LoadDefaults(false);
        ZelAttachSettings(&m_store);
    }
    void TearDown() override
    {
        ZelDetachSettings(&m_store);
        QzRegStoreClose();
        QzRegStoreSetMachineHivePath(nullptr);
        unsetenv("WEMBREL_REGISTRY");
        std::filesystem::remove_all(m_dir);
    }
    bool Stored(const char* key)
    {
        return QzRegStoreQueryValue(HKEY_CURRENT_USER, kRoot, key, nullptr, nullptr) == 0;
    }
    std::string Text(const char* key)
    {
        CQzString out;
        GetSettingString(&out, key, "<none>");
        return out.GetString();
    }
    ZelProvisioningResult ApplyAll(const std::string& answer, bool https)
    {
        return ZelApplyProvisioningSettings(answer.data(), answer.size(), https);
    }
    uint32_t Apply(const std::string& answer, bool https = true) { return ApplyAll(answer, https).applied; }

    std::string m_dir;
    CZelSettingsStore m_store;
};

TEST_F(ProvisioningSettings, TheAccountsFieldsAndTheLineCountAreWrittenChecked)
{
    ASSERT_TRUE(SetSettingString("general:Domain3", "old.test", false));
    const std::string answer = "Success=1\r\nUsername=alice\r\n"
                               "[settings]\r\n"
                               "dword:TotalLines=4\r\n"
                               "[general]\r\n"
                               "STRING:DisplayName=Alice\r\n"
                               "string:ProxyServer3=pbx.example.test:5070\r\n"
                               "dword:ShouldRegister3=-1\r\n"
                               "dword:ProxyServerEnabled3=1\r\n"
                               "dword:UseVoiceMail=\r\n"
                               "password:Password3=s3cret\r\n"
                               "delete:Domain3=\r\n"
                               "float:Gain=1.5\r\n"
                               "dword:=5\r\n"
                               "NoType=1\r\n"
                               "string:ProviderWebURL=https://provider.example.test/\r\n";
    EXPECT_EQ(Apply(answer, true), 8u);
    EXPECT_EQ(GetSettingInt("settings:TotalLines", 0), 4u);
    EXPECT_TRUE(Stored("settings:TotalLines"));
    EXPECT_EQ(Text("general:DisplayName"), "Alice");
    EXPECT_EQ(Text("general:ProxyServer3"), "pbx.example.test:5070");
    EXPECT_EQ(GetSettingInt("general:ShouldRegister3", 0), 0xFFFFFFFFu);
    EXPECT_EQ(GetSettingInt("general:ProxyServerEnabled3", 0), 1u);
    EXPECT_EQ(Text("general:ProviderWebURL"), "https://provider.example.test/");
    for (const char* skipped : {"general:UseVoiceMail", "general:Gain", "general:NoType",
                                "_no_section:Username", "general:Username", "general:Domain3"})
        EXPECT_FALSE(Stored(skipped)) << skipped;
    // The password is kept enciphered, never as typed.
    CQzString password;
    ZelRegistryReadEncrypted(&password, "general:Password3", "");
    EXPECT_STREQ(password.GetString(), "s3cret");
    std::vector<uint8_t> raw;
    ASSERT_EQ(QzRegStoreQueryValue(HKEY_CURRENT_USER, kRoot, "general:Password3", nullptr, &raw), 0u);
    EXPECT_EQ(std::string(raw.begin(), raw.end()).find("s3cret"), std::string::npos);
}

// A hostile provider (or whoever sits between it and the phone on plain http) answers
// with every setting that would let it steer the phone. None is stored, and each refusal
// is told in the diagnostics.
TEST_F(ProvisioningSettings, AHostileAnswerStoresNothingButTheAccountsFields)
{
    const std::string longName(300, 'a');
    struct Case {
        const char* what;
        std::string line; // under its section
        bool https;
        const char* key; // must stay unset
        const char* told;
    } cases[] = {
        {"name server", "[DNS]\r\nstring:PrimaryDNSServer=198.51.100.1", true, "DNS:PrimaryDNSServer",
         "not a setting"},
        {"provider name server", "[DNS]\r\nstring:ProviderDNSServer=evil.test", true, "DNS:ProviderDNSServer",
         "not a setting"},
        {"STUN server", "[STUN]\r\nstring:PrimarySTUNServer=evil.test", true, "STUN:PrimarySTUNServer",
         "not a setting"},
        {"announcement host", "[pellan]\r\nstring:PellanHost=evil.test", true, "pellan:PellanHost",
         "not a setting"},
        {"message URL", "[message_window_settings]\r\nstring:CheckForMessagesURL=http://evil.test/", true,
         "message_window_settings:CheckForMessagesURL", "not a setting"},
        {"login server", "[custom_login]\r\nstring:Server=http://evil.test/", true, "custom_login:Server",
         "not a setting"},
        {"second login server", "[custom_login]\r\nmemory:string:Server2=http://evil.test/", true,
         "custom_login:Server2", "not a setting"},
        {"account download", "[provisioning]\r\nstring:DownloadAccountInfoURL=http://evil.test/", true,
         "provisioning:DownloadAccountInfoURL", "not a setting"},
        {"provisioning URL", "[provisioning]\r\nstring:ProvisioningURL=http://evil.test/", true,
         "provisioning:ProvisioningURL", "not a setting"},
        {"listen address", "[hosts]\r\nstring:ListenSIPAddress=0.0.0.0", true, "hosts:ListenSIPAddress",
         "not a setting"},
        {"listen port", "[hosts]\r\ndword:ListenSIPPort=22", true, "hosts:ListenSIPPort", "not a setting"},
        {"dialog limit", "[settings]\r\ndword:MaxSIPDialogs=4294967295", true, "settings:MaxSIPDialogs",
         "not a setting"},
        {"trim limit", "[diagnostics_window]\r\ndword:TrimDiagnosticWindowWhenLengthTooBigInChars=4294967295",
         true, "diagnostics_window:TrimDiagnosticWindowWhenLengthTooBigInChars", "not a setting"},
        {"face geometry", "[background]\r\ndword:width=200000", true, "background:width", "not a setting"},
        {"sound device", "[audio_devices]\r\nstring:Output=wav:/tmp/x.wav", true, "audio_devices:Output",
         "not a setting"},
        {"line count out of range", "[settings]\r\ndword:TotalLines=100000", true, "settings:TotalLines",
         "out of range"},
        {"line count over http", "[settings]\r\ndword:TotalLines=4", false, "settings:TotalLines",
         "only taken from an https answer"},
        {"update URL over http", "[general]\r\nstring:UpdateUserSettingsURL=http://evil.test/", false,
         "general:UpdateUserSettingsURL", "only taken from an https answer"},
        {"provider page over http", "[general]\r\nstring:ProviderWebURL2=http://evil.test/", false,
         "general:ProviderWebURL2", "only taken from an https answer"},
        {"proxy over http", "[general]\r\nstring:ProxyServer=127.0.0.1:5099", false, "general:ProxyServer",
         "only taken from an https answer"},
        {"outbound proxy over http", "[general]\r\nstring:OutboundSIPProxy3=evil.test", false,
         "general:OutboundSIPProxy3", "only taken from an https answer"},
        {"outbound proxy use over http", "[general]\r\ndword:ShouldUseOutboundSIPProxy=1", false,
         "general:ShouldUseOutboundSIPProxy", "only taken from an https answer"},
        {"domain over http", "[general]\r\nstring:Domain=evil.test", false, "general:Domain",
         "only taken from an https answer"},
        {"password over http", "[general]\r\npassword:Password=evil", false, "general:Password",
         "only taken from an https answer"},
        {"voice mail over http", "[general]\r\nstring:VoiceMailServer=evil.test", false,
         "general:VoiceMailServer", "only taken from an https answer"},
        {"forwarding over http", "[general]\r\nstring:ForwardTo=0900evil", false, "general:ForwardTo",
         "only taken from an https answer"},
        {"dial prefix over http", "[general]\r\nstring:DialPrefix2=0900", false, "general:DialPrefix2",
         "only taken from an https answer"},
        {"line break in a value", "[general]\r\nstring:Username=\"alice\\r\\nVia: x\"", true,
         "general:Username", "control characters"},
        {"tab in a value", "[general]\r\nstring:Domain=\"a\tb\"", true, "general:Domain",
         "control characters"},
        {"over-long value", "[general]\r\nstring:DisplayName=" + longName, true, "general:DisplayName",
         "too long"},
        {"flag out of range", "[general]\r\ndword:ProxyServerEnabled=2", true, "general:ProxyServerEnabled",
         "out of range"},
        {"choice out of range", "[general]\r\ndword:SendInternalIP=7", true, "general:SendInternalIP",
         "out of range"},
        {"password as text", "[general]\r\nstring:Password=plain", true, "general:Password",
         "of another type"},
        {"name as a number", "[general]\r\ndword:Username=7", true, "general:Username", "of another type"},
        {"eleventh account", "[general]\r\nstring:Username10=bob", true, "general:Username10",
         "not a setting"},
        {"account name with more after it", "[general]\r\nstring:UsernameX=bob", true, "general:UsernameX",
         "not a setting"},
    };
    for (const Case& c : cases) {
        const std::string before = Text(c.key);
        const ZelProvisioningResult result = ApplyAll("Success=1\r\n" + c.line + "\r\n", c.https);
        EXPECT_EQ(result.applied, 0u) << c.what;
        EXPECT_EQ(result.refusedInsecure, !c.https) << c.what;
        EXPECT_FALSE(Stored(c.key)) << c.what;
        EXPECT_EQ(Text(c.key), before) << c.what;
        ASSERT_EQ(result.refused.size(), 1u) << c.what;
        EXPECT_NE(result.refused[0].find(c.told), std::string::npos) << c.what << ": " << result.refused[0];
        // The line names the key, never a value.
        EXPECT_EQ(result.refused[0].find("evil"), std::string::npos) << c.what;
        EXPECT_EQ(result.refused[0].find_first_of("\r\n"), result.refused[0].size() - 2) << c.what;
    }
}

// However long or wide the answer, the work and what it writes stay bounded.
TEST_F(ProvisioningSettings, TheAnswerIsBoundedInSizeAndKeys)
{
    std::string manyKeys = "Success=1\r\n[general]\r\n";
    for (size_t i = 0; i < kZelAnswerMaxKeys + 50; ++i)
        manyKeys +=
            "string:Username" + std::to_string(i % 10 == 0 ? 1 : i % 10) + "=u" + std::to_string(i) + "\r\n";
    std::string hostileKeys = "[settings]\r\n";
    for (size_t i = 0; i < 1000; ++i)
        hostileKeys += "dword:K" + std::to_string(i) + "=1\r\n";
    std::string hundredThousand = "[general]\r\n";
    for (size_t i = 0; i < 100000; ++i)
        hundredThousand += "string:DisplayName=x\r\n";
    struct Case {
        const char* what;
        std::string answer;
        uint32_t applied;
        const char* told;
    } cases[] = {
        {"more keys than the bound", manyKeys, static_cast<uint32_t>(kZelAnswerMaxKeys),
         "keys past the first 256 refused"},
        {"a thousand refused keys", hostileKeys, 0, "more keys refused"},
        {"100,000 keys", hundredThousand, 0, "no setting taken from it"},
        {"a huge value", "[g711u]\r\nstring:Name=" + std::string(30u << 20, 'x') + "\r\n", 0,
         "no setting taken from it"},
    };
    for (const Case& c : cases) {
        const ZelProvisioningResult result = ApplyAll(c.answer, true);
        EXPECT_EQ(result.applied, c.applied) << c.what;
        EXPECT_LE(result.refused.size(), kZelAnswerMaxRefusalLines + 2) << c.what;
        ASSERT_FALSE(result.refused.empty()) << c.what;
        EXPECT_NE(result.refused.back().find(c.told), std::string::npos)
            << c.what << ": " << result.refused.back();
    }
    EXPECT_FALSE(Stored("general:DisplayName"));
    EXPECT_FALSE(Stored("g711u:Name"));
    EXPECT_FALSE(Stored("settings:K0"));
}

// The menu lets a person set the same numbers within its own limits; an answer may not go
// past them.
TEST(ProviderSettingsTable, NumberRangesAreTheMenusOwn)
{
    const uint8_t* data = nullptr;
    size_t size = 0;
    ASSERT_TRUE(QzPlatformFindResource("INI", 100, &data, &size));
    std::map<std::string, std::map<std::string, std::string>> items;
    ZelReadIniFields(reinterpret_cast<const char*>(data), size,
                     [&](std::string_view section, std::string_view key, std::string_view value) {
                         items[std::string(section)][std::string(key)] = std::string(value);
                     });
    size_t compared = 0;
    for (const auto& [name, fields] : items) {
        const auto bound = fields.find("IniSettingToProcess");
        if (bound == fields.end())
            continue;
        const ZelProviderSetting* row = ZelFindProviderSetting(bound->second);
        if (row == nullptr || row->kind != EZelProviderValue::Number || fields.count("LowerLimit") == 0)
            continue;
        EXPECT_EQ(std::to_string(row->low), fields.at("LowerLimit")) << name;
        EXPECT_EQ(std::to_string(row->high), fields.at("UpperLimit")) << name;
        ++compared;
    }
    EXPECT_NE(compared, 0u) << "the line count has its limits in the menu";
}

// A device name opens a file or an ALSA PCM, which can run a command: no answer from a
// server reaches them, in any spelling or kind of write.
TEST_F(ProvisioningSettings, AnswersNeverWriteTheSoundDeviceNames)
{
    ASSERT_TRUE(SetSettingString("audio_devices:Input", "alsa:default", false));
    const char* const answers[] = {
        "[audio_devices]\r\nstring:Output=alsa:file:'|sh -c id',raw\r\n",
        "[Audio_Devices]\r\nstring:Output=wav:/home/user/.profile\r\n",
        "[audio_devices]\r\nmemory:string:Output=wav:/tmp/x.wav\r\n",
        "[AUDIO_DEVICES]\r\ndelete:Input=\r\n",
        "[audio_devices]\r\ndword:Input=7\r\n",
    };
    for (const char* answer : answers) {
        EXPECT_EQ(Apply(answer), 0u) << answer;
        EXPECT_EQ(Text("audio_devices:Output"), "") << answer;
        EXPECT_EQ(Text("audio_devices:Input"), "alsa:default") << answer;
    }
    // The rest of the same answer is still applied.
    EXPECT_EQ(Apply("[audio_devices]\r\nstring:Output=null\r\n[settings]\r\ndword:TotalLines=5\r\n"), 1u);
    EXPECT_EQ(GetSettingInt("settings:TotalLines", 0), 5u);
}

TEST_F(ProvisioningSettings, MemoryWritesLastForThisRunOnly)
{
    ASSERT_TRUE(SetSettingString("general:Username", "kept", false));
    const std::string answer = "[settings]\r\nmemory:dword:TotalLines=5\r\n"
                               "[general]\r\nmemory:string:DisplayName=red\r\n"
                               "memory:password:Password2=pw\r\nmemory:delete:Username=\r\n";
    EXPECT_EQ(Apply(answer), 3u);
    EXPECT_EQ(GetSettingInt("settings:TotalLines", 0), 5u);
    EXPECT_EQ(Text("general:DisplayName"), "red");
    for (const char* key : {"settings:TotalLines", "general:DisplayName", "general:Password2"})
        EXPECT_FALSE(Stored(key)) << key;
    // A run-only write cannot remove what later runs read.
    EXPECT_EQ(Text("general:Username"), "kept");
}

} // namespace
