// What the SIP component reads from the settings: line counts, timers, conference
// flags and the codecs it may offer.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "app/ZelCommandLine.h"
#include "app/ZelSettings.h"
#include "sip/CZelSIPProtocol.h"
#include "tests/program/ModuleFixture.h"

// Each test gets a module over ZEL_DEFAULT_REGISTRY_ROOT from the fixture. Settings are written
// into it with SetSettingInt and SetSettingString before a protocol object reads them.
class SIPProtocolSettings : public ModuleWithPrivateRegistry
{
  protected:
    SIPProtocolSettings() : ModuleWithPrivateRegistry(ZEL_DEFAULT_REGISTRY_ROOT) {}
};

TEST_F(SIPProtocolSettings, LineCountsAndTimersFollowTheirKeys)
{
    // Each row lists the settings it writes and then the values the protocol should report.
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, uint32_t>> settings;
        uint32_t visible, total;
        uint64_t voiceMailMs, reregisterMs;
        bool autoConference, autoConferenceSecure;
    } cases[] = {
        // Name, settings, visible, total, voice-mail ms, re-register ms, auto conference, secure.
        {"defaults", {}, 3, 3, 30000, 1800000, false, true},
        {"more visible lines than six",
         {{"settings:TotalLines", 9}, {"settings:TotalLinesIncludingHidden", 12}},
         6,
         12,
         30000,
         1800000,
         false,
         true},
        {"no more visible than in all",
         {{"settings:TotalLines", 4}, {"settings:TotalLinesIncludingHidden", 2}},
         2,
         2,
         30000,
         1800000,
         false,
         true},
        {"at least one line", {{"settings:TotalLinesIncludingHidden", 0}}, 1, 1, 30000, 1800000, false, true},
        {"rings decide the voice-mail delay",
         {{"settings:RingsUntilForwardToVoiceMail", 2},
          {"settings:MillisecondsUntilForwardToVoiceMail", 1234}},
         3,
         3,
         12000,
         1800000,
         false,
         true},
        {"milliseconds without rings",
         {{"settings:RingsUntilForwardToVoiceMail", 0},
          {"settings:MillisecondsUntilForwardToVoiceMail", 1234},
          {"settings:ReregisterProxyInSeconds", 900}},
         3,
         3,
         1234,
         900000,
         false,
         true},
        {"conferencing off turns both auto-conference flags off",
         {{"settings:AllowConferencing", 0},
          {"settings:AutoConferenceEnabled", 1},
          {"settings:AutoConferenceSecureLines", 1}},
         3,
         3,
         30000,
         1800000,
         false,
         false},
        {"auto conference",
         {{"settings:AutoConferenceEnabled", 1}, {"settings:AutoConferenceSecureLines", 1}},
         3,
         3,
         30000,
         1800000,
         true,
         true},
    };
    // Over the INI resource's defaults, which are not the code's.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The defaults are reloaded before each row, so a key written by an earlier row never
        // reaches a later one.
        m_module->GetSettings().LoadDefaults(true);
        for (const auto& [key, value] : c.settings)
            ASSERT_TRUE(SetSettingInt(key, value, true));
        // A new protocol is built for each row, so it reads the settings as they stand now. The
        // line count is loaded before the other settings.
        CZelSIPProtocol protocol(*m_module);
        protocol.LoadLineCount();
        protocol.LoadSettings();
        // These rows show the limits. TotalLines 9 gives 6 visible lines out of 12. Four visible
        // over two in all gives 2 and 2. A total of 0 is raised to 1.
        EXPECT_EQ(protocol.GetVisibleLineCount(), c.visible);
        EXPECT_EQ(protocol.GetTotalLineCount(), c.total);
        // Rings take priority: 2 rings give 12000 ms whatever the milliseconds key says, and 1234
        // ms is used only with 0 rings. A re-register setting of 900 seconds reads as 900000 ms.
        EXPECT_EQ(protocol.GetVoiceMailDelayMs(), c.voiceMailMs);
        EXPECT_EQ(protocol.GetReregisterMs(), c.reregisterMs);
        // With AllowConferencing 0, both flags read false even though both keys are 1; by default
        // the secure flag reads true.
        EXPECT_EQ(protocol.GetAutoConference(), c.autoConference);
        EXPECT_EQ(protocol.GetAutoConferenceSecure(), c.autoConferenceSecure);
        // No row changes the call settings. They always read resend 1500, time-out 9000, BYE
        // time-out 4000, rport on and 256 dialogs.
        EXPECT_EQ(protocol.GetCallSettings().resendMs, 1500u);
        EXPECT_EQ(protocol.GetCallSettings().timeOutMs, 9000u);
        EXPECT_EQ(protocol.GetCallSettings().byeTimeOutMs, 4000u);
        EXPECT_TRUE(protocol.GetCallSettings().rport);
        EXPECT_EQ(protocol.GetCallSettings().maxDialogs, 256u);
    }
}

// The face's switch asks for auto conference; where conferencing is not allowed it stays
// off, as a reload of the settings leaves it.
TEST_F(SIPProtocolSettings, AutoConferenceAskedForStaysOffWithoutConferencing)
{
    // Runs once with conferencing forbidden and once with it allowed, reloading the defaults each
    // round.
    for (const uint32_t allowed : {0u, 1u}) {
        SCOPED_TRACE(allowed);
        m_module->GetSettings().LoadDefaults(true);
        ASSERT_TRUE(SetSettingInt("settings:AllowConferencing", allowed, true));
        CZelSIPProtocol protocol(*m_module);
        protocol.LoadLineCount();
        protocol.LoadSettings();
        // A request to turn auto conference on takes effect only where conferencing is allowed. A
        // request to turn it off turns it off in both cases.
        protocol.RequestAutoConference(1);
        EXPECT_EQ(protocol.GetAutoConference(), allowed == 1);
        protocol.RequestAutoConference(0);
        EXPECT_FALSE(protocol.GetAutoConference());
    }
}

TEST_F(SIPProtocolSettings, G723AndG729AreNeverAllowed)
{
    // G729 and G723 are switched on and GSM off, yet all three must come out disallowed.
    ASSERT_TRUE(SetSettingInt("g729:Enabled", 1, true));
    ASSERT_TRUE(SetSettingInt("g723:Enabled", 1, true));
    ASSERT_TRUE(SetSettingInt("gsm:Enabled", 0, true));
    CZelSIPProtocol protocol(*m_module);
    protocol.LoadSettings();
    const uint32_t codecs = m_module->GetCodecTable().GetNumberOfCodecs();
    // The protocol keeps one flag per codec table entry, in the table's order.
    ASSERT_EQ(protocol.GetCodecAllowed().size(), codecs);
    ASSERT_GT(codecs, 0u);
    for (uint32_t i = 0; i < codecs; ++i) {
        const uint32_t magic = m_module->GetCodecTable().GetCodecMagicNumber(i);
        // Only the three excluded magic numbers may be off; every other codec in the table is
        // expected to be allowed.
        const bool expected = magic != 4 && magic != 18 && magic != 3;
        EXPECT_EQ(protocol.GetCodecAllowed()[i] != 0, expected) << "payload " << magic;
    }
}

TEST_F(SIPProtocolSettings, AccountsComeFromTheSettingsAndStrangersFindNone)
{
    // Account 0 comes from the keys without a suffix and account 3 from the keys ending in 3. No
    // keys are written for account 1.
    ASSERT_TRUE(SetSettingString("general:Username", "alice,201", true));
    ASSERT_TRUE(SetSettingString("general:DisplayName", "Alice", true));
    ASSERT_TRUE(SetSettingString("general:Domain", "pbx.test", true));
    ASSERT_TRUE(SetSettingString("general:Username3", "bob", true));
    ASSERT_TRUE(SetSettingString("general:DisplayName3", "Bob", true));
    ASSERT_TRUE(SetSettingString("general:Domain3", "other.test", true));
    CZelSIPProtocol protocol(*m_module);
    protocol.LoadLineCount();
    CZelProxyInfo info;
    ASSERT_TRUE(protocol.GetRegistrationInfo(0, info));
    EXPECT_STREQ(info.GetUsernameList().GetString(), "alice,201");
    // Index 1 has nothing configured, so no registration info comes back for it.
    EXPECT_FALSE(protocol.GetRegistrationInfo(1, info));
    ASSERT_TRUE(protocol.GetRegistrationInfo(3, info));

    struct Case {
        const char* to;
        uint32_t expected;
    } cases[] = {{"sip:201@pbx.test", 0}, {"sip:bob@other.test", 3}, {"sip:eve@pbx.test", kZelNoAccount}};
    for (const Case& c : cases) {
        // A minimal OPTIONS request whose request URI and To header are the address being tried.
        const std::string text =
            std::string("OPTIONS ") + c.to + " SIP/2.0\r\nVia: SIP/2.0/UDP 203.0.113.9\r\n" +
            "From: <sip:x@203.0.113.9>;tag=1\r\nTo: <" + c.to + ">\r\nCall-ID: a\r\nCSeq: 1 OPTIONS\r\n\r\n";
        CZelSIPMessage request;
        request.Parse(text.c_str(), text.size());
        EXPECT_EQ(protocol.FindAccountForRequest(request, CQzIPAddress(0xCB007109, 5060)), c.expected)
            << c.to;
    }
}
