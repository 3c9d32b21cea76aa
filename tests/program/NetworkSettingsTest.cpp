#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "tests/program/ModuleFixture.h"
#include "program/CZelWembrelModule.h"
#include "app/ZelSettings.h"
#include "app/ZelShellHelpers.h"
#include "platform/registry/QzRegistryStore.h"
#include "tests/support/QzBlockingCalls.h"
#include "tests/support/QzDrivenClock.h"

namespace
{

// A module with a private registry and a driven clock that moves only when a test moves it.
class NetworkSettings : public ModuleWithPrivateRegistry
{
  protected:
    NetworkSettings() : ModuleWithPrivateRegistry("SOFTWARE\\Test\\Network") {}
    void SetUp() override
    {
        ModuleWithPrivateRegistry::SetUp();
        QzPlatformClockDrive(1000000);
    }
    void TearDown() override
    {
        QzBlockingCallsHoldLookUps(false);
        QzPlatformClockRelease();
        ModuleWithPrivateRegistry::TearDown();
    }
    // On another thread, armed: the look-ups it made itself, which must be none.
    std::future<QzBlockingCallCount> Init()
    {
        return std::async(std::launch::async, [this] {
            QzBlockingCallsArm();
            EXPECT_TRUE(m_module->InitNetworkSettings());
            return QzBlockingCallsDisarm();
        });
    }
    // What a start that must end without the clock moving on made itself.
    QzBlockingCallCount Ended(std::future<QzBlockingCallCount>& work)
    {
        if (work.wait_for(std::chrono::minutes(1)) != std::future_status::ready) {
            ADD_FAILURE() << "the start did not end";
            QzBlockingCallsHoldLookUps(false);
            QzPlatformClockAdvance(kZelStartLookUpsBoundMs);
        }
        return work.get();
    }
    static std::string Ip(const CQzIPAddress& address) { return address.ToString(false).GetString(); }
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
    // What was configured is told apart from what detection finds.
    CQzIPAddress configured;
    m_module->GetConfiguredIPAddress(&configured);
    EXPECT_EQ(std::string(configured.ToString(true).GetString()), "10.1.2.3:5070");
    ASSERT_TRUE(SetSettingInt("hosts:AutoDetectNetworkSettings", 1, false));
    ASSERT_TRUE(m_module->InitNetworkSettings());
    m_module->GetConfiguredIPAddress(&configured);
    EXPECT_TRUE(configured.IsNull()) << "a detected address is no configured one";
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

// Names in the settings are asked of the system resolver (on its worker, not the
// starting thread) and come out as the addresses they name, each with its port.
TEST_F(NetworkSettings, NamesAreResolvedOffTheStartingThread)
{
    const struct Case {
        const char* primary;
        const char* secondary;
        const char* provider;
        const char* listen; // the SIP and the RTP listen addresses
        const char* firewall;
        std::string firstServer, secondServer, lastServer, sip, pub;
    } cases[] = {
        {"localhost", "127.0.0.53", "localhost:5353", "localhost", "203.0.113.9", "127.0.0.1:53",
         "127.0.0.53:53", "127.0.0.1:5353", "127.0.0.1", "203.0.113.9"},
        {"127.0.0.53:54", "localhost:53", "127.54", "10.1.2.3", "localhost", "127.0.0.53:54", "127.0.0.1:53",
         "127.0.0.54:53", "10.1.2.3", "127.0.0.1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.primary);
        ASSERT_TRUE(SetSettingInt("hosts:AutoDetectNetworkSettings", 0, false));
        ASSERT_TRUE(SetSettingString("DNS:PrimaryDNSServer", c.primary, false));
        ASSERT_TRUE(SetSettingString("DNS:SecondaryDNSServer", c.secondary, false));
        ASSERT_TRUE(SetSettingString("DNS:ProviderDNSServer", c.provider, false));
        ASSERT_TRUE(SetSettingString("hosts:ListenSIPAddress", c.listen, false));
        ASSERT_TRUE(SetSettingString("hosts:ListenRTTPAddress", c.listen, false));
        ASSERT_TRUE(SetSettingString("hosts:NATFirewallAddress", c.firewall, false));
        auto work = Init();
        const QzBlockingCallCount blocking = Ended(work);
        EXPECT_EQ(blocking.lookUps, 0u) << "the starting thread asked the resolver itself";

        const std::vector<std::string> servers = Servers();
        ASSERT_GE(servers.size(), 3u);
        EXPECT_EQ(servers[0], c.firstServer);
        EXPECT_EQ(servers[1], c.secondServer);
        EXPECT_EQ(servers.back(), c.lastServer);
        CQzIPAddress sip, rtp, pub;
        m_module->GetIPAddress(&sip);
        m_module->GetRTPAddress(&rtp);
        m_module->GetPublicAddress(&pub);
        EXPECT_EQ(Ip(sip), c.sip);
        EXPECT_EQ(sip.GetPort(), 5060);
        EXPECT_EQ(Ip(rtp), c.sip);
        EXPECT_EQ(Ip(pub), c.pub);
    }
}

// A system resolver that never answers holds the start until the bound on the tick source
// and no longer; its names are left out as names that do not resolve, while the dotted
// addresses, which need no look-up, are kept.
TEST_F(NetworkSettings, AHungResolverHoldsTheStartNoLongerThanTheBound)
{
    const struct Case {
        bool autoDetect;
        const char* nameServer;
        std::string server; // a configured name server that must be there
    } cases[] = {
        {false, "localhost", ""},               // every name and listen address hangs
        {false, "127.0.0.53", "127.0.0.53:53"}, // only the listen addresses hang
        {true, "localhost", ""},                // only a name server hangs
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.nameServer);
        ASSERT_TRUE(SetSettingInt("hosts:AutoDetectNetworkSettings", c.autoDetect ? 1 : 0, false));
        ASSERT_TRUE(SetSettingString("DNS:PrimaryDNSServer", c.nameServer, false));
        ASSERT_TRUE(SetSettingString("DNS:SecondaryDNSServer", "", false));
        ASSERT_TRUE(SetSettingString("DNS:ProviderDNSServer", "localhost:5353", false));
        ASSERT_TRUE(SetSettingString("hosts:ListenSIPAddress", "localhost", false));
        ASSERT_TRUE(SetSettingString("hosts:ListenRTTPAddress", "localhost", false));
        ASSERT_TRUE(SetSettingString("hosts:NATFirewallAddress", "203.0.113.9", false));

        QzBlockingCallsHoldLookUps(true);
        auto work = Init();
        // A start that does not end must fail the test, not hang it where the future ends.
        struct LetGo {
            ~LetGo()
            {
                QzBlockingCallsHoldLookUps(false);
                QzPlatformClockAdvance(kZelStartLookUpsBoundMs);
            }
        } letGo;
        auto ready = [&] { return work.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
        ASSERT_TRUE(QzPollUntil([] { return QzBlockingCallsHeldLookUps() != 0; }));
        ASSERT_TRUE(QzTickWaitsSettle(1, ready));
        EXPECT_FALSE(ready()) << "it ended before the resolver answered or the bound was reached";
        QzPlatformClockAdvance(kZelStartLookUpsBoundMs - 1);
        ASSERT_TRUE(QzTickWaitsSettle(1, ready));
        EXPECT_FALSE(ready()) << "it ended before the bound";
        QzPlatformClockAdvance(1);
        const QzBlockingCallCount blocking = Ended(work);
        EXPECT_NE(QzBlockingCallsHeldLookUps(), 0u) << "the resolver was let go before it ended";
        EXPECT_EQ(blocking.lookUps, 0u) << "the starting thread asked the resolver itself";
        QzBlockingCallsHoldLookUps(false);

        const std::vector<std::string> servers = Servers();
        for (const std::string& server : servers)
            EXPECT_EQ(server.rfind("127.0.0.1:", 0), std::string::npos)
                << "a name that never answered gave " << server;
        if (!c.server.empty()) {
            ASSERT_FALSE(servers.empty());
            EXPECT_EQ(servers.front(), c.server);
        }
        CQzIPAddress sip, rtp, pub;
        m_module->GetIPAddress(&sip);
        m_module->GetRTPAddress(&rtp);
        m_module->GetPublicAddress(&pub);
        EXPECT_NE(Ip(sip), "127.0.0.1") << "a listen address that never answered was used";
        EXPECT_EQ(rtp.GetIP(), sip.GetIP());
        if (!c.autoDetect) {
            EXPECT_EQ(Ip(pub), "203.0.113.9") << "a dotted address needs no look-up";
        }
    }
}

// The addresses and levels are copies with a lock of their own: a thread inside a long
// settings read session (a component's start) holds up none of them, and the relay
// client's public address and the SIP side's reads of it go through at once.
TEST_F(NetworkSettings, ASettingsReadSessionHoldsUpNoAddressOrLevel)
{
    ASSERT_TRUE(m_module->InitNetworkSettings());
    const struct Case {
        const char* name;
        std::function<void(CZelWembrelModule&)> call;
    } cases[] = {
        {"GetIPAddress",
         [](CZelWembrelModule& m) {
             CQzIPAddress a;
             m.GetIPAddress(&a);
         }},
        {"GetRTPAddress",
         [](CZelWembrelModule& m) {
             CQzIPAddress a;
             m.GetRTPAddress(&a);
         }},
        {"GetPublicAddress",
         [](CZelWembrelModule& m) {
             CQzIPAddress a;
             m.GetPublicAddress(&a);
         }},
        {"SetPublicAddress", [](CZelWembrelModule& m) { m.SetPublicAddress(CQzIPAddress(0xC6336401u, 0)); }},
        {"GetDNSServers",
         [](CZelWembrelModule& m) {
             CQzList<CQzIPAddress> l;
             m.GetDNSServers(&l);
         }},
        {"GetLevels",
         [](CZelWembrelModule& m) {
             uint32_t a = 0, b = 0, c = 0, d = 0;
             m.GetLevels(&a, &b, &c, &d);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::future<void> call;
        {
            CZelSettingsReads session(m_module->GetSettings());
            call = std::async(std::launch::async, [&] { c.call(*m_module); });
            // Only a guard against a call that waits for the session's end; never a duration.
            EXPECT_EQ(call.wait_for(std::chrono::seconds(30)), std::future_status::ready)
                << "it waited for another thread's settings read session";
        }
        call.get();
    }
    CQzIPAddress pub;
    m_module->GetPublicAddress(&pub);
    EXPECT_EQ(Ip(pub), "198.51.100.1");
}

// The start's name look-ups do not hold the settings lock: while they wait on a resolver
// that does not answer, other threads read settings and the addresses as before.
TEST_F(NetworkSettings, TheStartsLookUpsHoldNoSettingsReader)
{
    ASSERT_TRUE(SetSettingInt("hosts:AutoDetectNetworkSettings", 0, false));
    ASSERT_TRUE(SetSettingString("hosts:ListenSIPAddress", "localhost", false));
    QzBlockingCallsHoldLookUps(true);
    auto work = Init();
    std::future<uint32_t> read; // ends after the look-ups are let go, whatever fails
    struct LetGo {
        ~LetGo()
        {
            QzBlockingCallsHoldLookUps(false);
            QzPlatformClockAdvance(kZelStartLookUpsBoundMs);
        }
    } letGo;
    ASSERT_TRUE(QzPollUntil([] { return QzBlockingCallsHeldLookUps() != 0; }));
    read = std::async(std::launch::async, [this] {
        CZelSettingsReads session(m_module->GetSettings());
        CQzIPAddress pub;
        m_module->GetPublicAddress(&pub);
        return GetSettingInt("hosts:AutoDetectNetworkSettings", 1);
    });
    // Only a guard against a read that waits for the look-ups; never a duration.
    ASSERT_EQ(read.wait_for(std::chrono::seconds(30)), std::future_status::ready)
        << "a settings read waited for the start's look-ups";
    EXPECT_EQ(read.get(), 0u);
    QzBlockingCallsHoldLookUps(false);
    QzPlatformClockAdvance(kZelStartLookUpsBoundMs);
    Ended(work);
}
