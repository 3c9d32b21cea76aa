#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/program/ModuleFixture.h"
#include "program/CZelWembrelModule.h"
#include "app/ZelSettings.h"
#include "platform/registry/QzRegistryStore.h"

namespace
{

class NetworkSettings : public ModuleWithPrivateRegistry
{
  protected:
    NetworkSettings() : ModuleWithPrivateRegistry("SOFTWARE\\Test\\Network") {}
    std::vector<std::string> Servers()
    {
        CQzList<CQzIPAddress> list;
        m_module->GetDNSServers(&list);
        std::vector<std::string> out;
        for (const CQzIPAddress& a : list)
            out.push_back(a.ToString(true).GetString());
        return out;
    }
};

} // namespace

TEST_F(NetworkSettings, ConfiguredAddressesStayWithAutoDetectionOff)
{
    ASSERT_TRUE(SetSettingInt("hosts:AutoDetectNetworkSettings", 0, false));
    ASSERT_TRUE(SetSettingString("hosts:ListenSIPAddress", "10.1.2.3", false));
    ASSERT_TRUE(SetSettingInt("hosts:ListenSIPPort", 5070, false));
    ASSERT_TRUE(SetSettingString("hosts:ListenRTTPAddress", "10.1.2.4", false));
    ASSERT_TRUE(SetSettingString("hosts:NATFirewallAddress", "203.0.113.9", false));
    ASSERT_TRUE(m_module->InitNetworkSettings());

    CQzIPAddress sip, rtp, pub;
    m_module->GetIPAddress(&sip);
    m_module->GetRTPAddress(&rtp);
    m_module->GetPublicAddress(&pub);
    EXPECT_EQ(std::string(sip.ToString(false).GetString()), "10.1.2.3") << "the configured address is kept";
    EXPECT_EQ(sip.GetPort(), 5070);
    EXPECT_EQ(std::string(rtp.ToString(false).GetString()), "10.1.2.4");
    EXPECT_EQ(rtp.GetPort(), 8000) << "the built-in defaults give the RTP base port";
    EXPECT_EQ(std::string(pub.ToString(false).GetString()), "203.0.113.9");
}

TEST_F(NetworkSettings, UnconfiguredAddressesFollowTheSipAddress)
{
    ASSERT_TRUE(SetSettingInt("hosts:AutoDetectNetworkSettings", 0, false));
    ASSERT_TRUE(SetSettingString("hosts:ListenSIPAddress", "10.9.8.7", false));
    ASSERT_TRUE(m_module->InitNetworkSettings());
    CQzIPAddress sip, rtp, pub;
    m_module->GetIPAddress(&sip);
    m_module->GetRTPAddress(&rtp);
    m_module->GetPublicAddress(&pub);
    EXPECT_EQ(sip.GetPort(), 5060);
    EXPECT_EQ(rtp.GetIP(), sip.GetIP());
    EXPECT_EQ(rtp.GetPort(), 8000);
    EXPECT_EQ(pub.GetIP(), sip.GetIP());
}

TEST_F(NetworkSettings, NameServersInOrderWithoutRepeats)
{
    ASSERT_TRUE(SetSettingString("DNS:PrimaryDNSServer", "127.0.0.53", false));
    ASSERT_TRUE(SetSettingString("DNS:SecondaryDNSServer", "127.0.0.53", false));
    ASSERT_TRUE(SetSettingString("DNS:ProviderDNSServer", "127.0.0.54", false));
    ASSERT_TRUE(m_module->InitNetworkSettings());
    std::vector<std::string> servers = Servers();
    ASSERT_GE(servers.size(), 2u);
    EXPECT_EQ(servers.front(), "127.0.0.53:53");
    EXPECT_EQ(servers.back(), "127.0.0.54:53");
    for (size_t i = 0; i < servers.size(); ++i)
        for (size_t j = i + 1; j < servers.size(); ++j)
            EXPECT_NE(servers[i], servers[j]);
}

TEST_F(NetworkSettings, LevelsAreReadAndWritten)
{
    ASSERT_TRUE(m_module->InitNetworkSettings());
    uint32_t mic = 0, spk = 0, sil = 0, spkSil = 0;
    m_module->GetLevels(&mic, &spk, &sil, &spkSil);
    EXPECT_EQ(mic, 100u);
    EXPECT_EQ(spk, 100u);
    EXPECT_EQ(sil, 75u);
    EXPECT_EQ(spkSil, 75u);
    m_module->SetLevels(10, 20, 30, 40);
    EXPECT_EQ(GetSettingInt("settings:SpeakerLevel", 0), 20u);
    EXPECT_EQ(GetSettingInt("settings:SpeakerSilenceDetectionLevel", 0), 40u);
}
