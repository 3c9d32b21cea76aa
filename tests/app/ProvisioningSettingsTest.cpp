// The settings keys of a provider's account answer, against a real registry file and
// defaults from a local INI file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/CZelSettingsStore.h"
#include "app/ZelProvisioningSettings.h"
#include "app/ZelSettings.h"
#include "platform/registry/QzRegistryStore.h"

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
    uint32_t Apply(const std::string& answer)
    {
        return ZelApplyProvisioningSettings(answer.data(), answer.size());
    }

    std::string m_dir;
    CZelSettingsStore m_store;
};

TEST_F(ProvisioningSettings, TypedKeysOfKnownSectionsAreWritten)
{
    ASSERT_TRUE(SetSettingString("general:OldKey", "old", false));
    const std::string answer = "Success=1\r\nUsername=alice\r\n"
                               "[settings]\r\n"
                               "dword:TotalLines=4\r\n"
                               "STRING:Skin=blue\r\n"
                               "dword:Empty=\r\n"
                               "dword:Bad=12abc\r\n"
                               "float:Gain=1.5\r\n"
                               "dword:=5\r\n"
                               "NoType=1\r\n"
                               "[general]\r\n"
                               "password:Password=s3cret\r\n"
                               "delete:OldKey=\r\n";
    EXPECT_EQ(Apply(answer), 4u);
    EXPECT_EQ(GetSettingInt("settings:TotalLines", 0), 4u);
    EXPECT_TRUE(Stored("settings:TotalLines"));
    EXPECT_EQ(Text("settings:Skin"), "blue");
    for (const char* skipped : {"settings:Empty", "settings:Bad", "settings:Gain", "settings:NoType",
                                "_no_section:Username", "general:Username"})
        EXPECT_FALSE(Stored(skipped)) << skipped;
    // The password is kept enciphered, never as typed.
    CQzString password;
    ZelRegistryReadEncrypted(&password, "general:Password", "");
    EXPECT_STREQ(password.GetString(), "s3cret");
    std::vector<uint8_t> raw;
    ASSERT_EQ(QzRegStoreQueryValue(HKEY_CURRENT_USER, kRoot, "general:Password", nullptr, &raw), 0u);
    EXPECT_EQ(std::string(raw.begin(), raw.end()).find("s3cret"), std::string::npos);
    EXPECT_FALSE(Stored("general:OldKey"));
}

TEST_F(ProvisioningSettings, SectionsTheDefaultsDoNotKnowAreLeftAlone)
{
    const std::string answer = "[lanthor2]\r\nstring:Host=evil.test\r\n"
                               "[Software\\Other]\r\nstring:Run=x\r\n"
                               "[_no_section]\r\nstring:Key=1\r\n"
                               "[GENERAL]\r\nstring:DisplayName=Al\r\n";
    EXPECT_EQ(Apply(answer), 1u);
    EXPECT_FALSE(Stored("lanthor2:Host"));
    EXPECT_EQ(Text("lanthor2:Host"), "<none>");
    EXPECT_EQ(Text("GENERAL:DisplayName"), "Al");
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
    const std::string answer = "[settings]\r\nmemory:dword:RingVolume=7\r\nmemory:string:Skin=red\r\n"
                               "[general]\r\nmemory:password:Secret=pw\r\nmemory:delete:Username=\r\n";
    EXPECT_EQ(Apply(answer), 3u);
    EXPECT_EQ(GetSettingInt("settings:RingVolume", 0), 7u);
    EXPECT_EQ(Text("settings:Skin"), "red");
    for (const char* key : {"settings:RingVolume", "settings:Skin", "general:Secret"})
        EXPECT_FALSE(Stored(key)) << key;
    // A run-only write cannot remove what later runs read.
    EXPECT_EQ(Text("general:Username"), "kept");
}

} // namespace
