// The shipped defaults (INI resource 130), key by key, read through the settings store
// with nothing in the registry: a key missing from the file falls back to the code's own
// default, which often differs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>

#include "app/CZelSettingsStore.h"
#include "platform/registry/QzRegistryStore.h"

namespace
{

// A key the defaults file does not carry reads as this.
constexpr const char* kAbsent = "<absent>";

struct ShippedDefault {
    const char* key;
    const char* text;
};

const ShippedDefault kShipped[] = {
    // Start-up checks of the settings.
    {"general:PrivateBuildNumber", "1101"},
    {"general:CleanRegistryPrivateBuildNumber", "1001"},
    // Network settings.
    {"hosts:ListenRTTPBasePort", "8000"},
    {"DNS:PrimaryDNSServer", kAbsent},
    {"DNS:SecondaryDNSServer", kAbsent},
    // The codec list and its sections.
    {"codecs:codec1", "g711u"},
    {"codecs:codec2", "g711a"},
    {"codecs:codec3", "gsm"},
    {"codecs:codec4", "g723"},
    {"codecs:codec5", "iLBC"},
    {"codecs:codec6", "Speex"},
    {"codecs:codec7", kAbsent},
    {"Speex:SpeexQuality", "9"},
    {"Speex:SpeexComplexity", "4"},
    // The SIP component.
    {"settings:TotalLines", "3"},
    {"settings:TotalLinesIncludingHidden", "3"},
    {"audio_tuning_wizard:ShownAudioTuningWizardOnce", "0"},
    {"settings:ReregisterProxyInSeconds", "1800"},
    {"settings:RingsUntilForwardToVoiceMail", "5"},
    {"settings:MillisecondsUntilForwardToVoiceMail", "30000"},
    {"settings:MillisecondsUntilStopRingingWhenNoVoiceMail", "180000"},
    {"settings:ShouldTimeOutSIPMessagesAfter", "9000"},
    {"settings:ShouldTimeOutByeSIPMessagesAfter", "4000"},
    {"settings:ShouldResendSIPMessagesAfter", "1500"},
    {"settings:AllowConferencing", "1"},
    {"settings:AutoConferenceEnabled", "0"},
    {"settings:AutoConferenceSecureLines", "1"},
    {"settings:MillisecondsUntilAutoAnswer", "6000"},
    {"settings:UseCompactSIPMessages", "0"},
    {"settings:UseBasicSDPMessages", "0"},
    {"settings:DTMFForceSendInBand", "0"},
    {"settings:SIPMessagesUseRPort", "1"},
    {"codecs:SDPUseRemotePreferredCodecAsLocalPreferredCode", "1"},
    {"settings:ObeyReverseUDPForDirectDialSIP", "1"},
    {"settings:SendUDPKeepAliveMessagesToProxy", "1"},
    {"settings:FrequencySendUDPKeepAliveMessagesToProxy", "10000"},
    {"custom_login:Server", kAbsent},
    {"custom_login:BringUpDialogOnStartup", kAbsent},
    // The texts of the notices the SIP component sends the phone face.
    {"ui_messages:HungUp", "Hung up"},
    {"ui_messages:CallFailed", "Call failed: "},
    {"ui_messages:BeingForwarded", "Forwarding"},
    {"ui_messages:ReferCallForward", "Call transfer status: "},
    {"ui_messages:TransferingNow", "Transferring call..."},
    {"ui_messages:ForwardingIncomingCall", "Forwarding call..."},
    {"ui_messages:ForwardingToVoiceMail", "Forwarding to Voice Mail..."},
    {"ui_messages:DiscoveringNAT", "Discovering Firewall..."},
    // Media: the RTP manager, its streams and jitter buffers, DTMF.
    {"orsk:EncryptOrskMessages", "3"},
    {"settings:HoldInJitterBufferInMilliseconds", "100"},
    {"settings:SendRTPKeepAliveMessagesFrequencyInMilliseconds", "15000"},
    {"settings:DTMFToneLengthInSamples", "2800"},
    // STUN: the SIP side's port discovery and the relay client's NAT discovery.
    {"STUN:ResendSTUNMessagesFrequencyInMilliseconds", "250"},
    {"STUN:MaxSTUNMessageRetries", "10"},
    {"STUN:PrimarySTUNServer", ""},
    // The announcement client.
    {"pellan:UsePellan", "0"},
    {"settings:Bandwidth", "20"},
};

// The codec list's sections, a row per codec in list order.
struct ShippedCodec {
    const char* name;
    const char* allowEnable;
    const char* enabled;
    const char* magicNumber;
    const char* rtpMap;
    const char* internalMagicNumber;
    const char* dtmfSamplesPerFrame;
    const char* order;
};

const ShippedCodec kCodecs[] = {
    {"g711u", "1", "1", "0", "pcmu/8000", "0", "160", "1"},
    {"g711a", "1", "1", "8", "pcma/8000", "8", "160", "2"},
    {"gsm", "1", "1", "3", "gsm/8000", "3", "160", "3"},
    {"g723", "0", "0", "4", "G723/8000", "4", "240", "4"},
    {"iLBC", "1", "1", "98", "iLBC/8000", "98", "240", "5"},
    {"Speex", "1", "1", "97", "speex/8000", "97", "160", "6"},
};

TEST(ShippedDefaults, EachKeyHasItsShippedValue)
{
    char pattern[] = "/tmp/qz-shipped-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    setenv("WEMBREL_REGISTRY", (dir + "/user.db").c_str(), 1);
    QzRegStoreClose();
    {
        CZelSettingsStore store;
        store.SetRegistryRoot("SOFTWARE\\Test\\Shipped");
        store.LoadDefaults(true);
        for (const ShippedDefault& d : kShipped) {
            CQzString text;
            store.GetString(&text, d.key, kAbsent);
            EXPECT_STREQ(text.GetString(), d.text) << d.key;
        }
        for (const ShippedCodec& c : kCodecs) {
            const std::pair<const char*, const char*> fields[] = {
                {"AllowEnable", c.allowEnable},
                {"Enabled", c.enabled},
                {"MagicNumber", c.magicNumber},
                {"RTPMap", c.rtpMap},
                {"InternalMagicNumber", c.internalMagicNumber},
                {"DTMFSamplesPerFrame", c.dtmfSamplesPerFrame},
                {"Order", c.order},
            };
            for (const auto& [field, expected] : fields) {
                const std::string key = std::string(c.name) + ":" + field;
                CQzString text;
                store.GetString(&text, key.c_str(), kAbsent);
                EXPECT_STREQ(text.GetString(), expected) << key;
            }
        }
    }
    QzRegStoreClose();
    unsetenv("WEMBREL_REGISTRY");
    std::filesystem::remove_all(dir);
}

} // namespace
