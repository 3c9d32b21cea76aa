// The shipped defaults (INI resource 130), key by key, read through the settings store
// with nothing in the registry: a key missing from the file falls back to the code's own
// default, which often differs.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "app/CZelSettingsStore.h"
#include "platform/registry/QzRegistryStore.h"
#include "platform/resources/QzPlatformResources.h"

namespace
{

// A key the defaults file does not carry reads as this.
constexpr const char* kAbsent = "<absent>";

// Pairs one setting name, written as the section, a colon and the key, with the text the store
// must give for it; the text kAbsent marks a key the file must not carry, while an empty string
// marks a key that is present with an empty value.
struct ShippedDefault {
    // Passed unchanged to GetString, so it must match the store's own "section:key" spelling; the
    // part before the colon is the section of the defaults file.
    const char* key;
    const char* text;
};

// Grouped by the component that reads the keys, and checked one entry at a time, so order carries
// no meaning. A name listed twice, such as "ui_messages:RegisterFailed", is simply checked twice
// and must give the same text both times. "STUN:PrimarySTUNServer" expects "" and
// "DNS:PrimaryDNSServer" expects "<absent>": the first must be in the file with no value, the
// second must be missing from it.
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
    {"ui_messages:RegisterFailed", "Login timed out! Contact Network Admin."},
    {"ui_messages:RegisterRefused", "Login refused: "},
    {"ui_messages:AudioNoProblem", "Audio OK"},
    {"ui_messages:AudioNoDriver", "Unable to open audio: no audio driver"},
    {"ui_messages:AudioNoSoundCard", "No sound card: calls will be silent"},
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
    // The phone face: start, lines, dialing and its switches.
    {"settings:StartMinimized", "0"},
    {"settings:PushToTalk", "0"},
    {"settings:AllowDialURI", "1"},
    {"settings:DefaultLettersToDigitMode", "0"},
    {"settings:DefaultShowSIPKeyboard", "0"},
    {"settings:FlashIncomingCallDisplayInMilliseconds", "1500"},
    {"settings:AlwaysOnTop", "0"},
    {"settings:AllowCleanRegistry", "1"},
    {"settings:DialAlternativeProxy", "#"},
    {"settings:SilenceDetectionLevel", "75"},
    {"settings:SpeakerSilenceDetectionLevel", "75"},
    {"settings:UseAlternativeColour", "0"},
    {"settings:DNDEnabled", "0"},
    {"settings:DNDFlashingRateInMilliseconds", "1000"},
    {"settings:AutoAnswerEnabled", "0"},
    {"settings:AutoAnswerFlashingRateInMilliseconds", "1000"},
    {"settings:AutoConferenceFlashingRateInMilliseconds", "1000"},
    {"settings:PushToTalkVirtualScanCode", "123"},
    {"settings:AllowAutoConference", "1"},
    {"settings:ShowMicrophoneAudioMeter", "1"},
    {"settings:ShowSpeakerAudioMeter", "1"},
    {"settings:ShowMicrophoneTriangle", "0"},
    {"settings:AllowEditEnabled", "1"},
    {"settings:AllowShowMicrophoneAudioMeter", "1"},
    {"settings:AllowShowSpeakerAudioMeter", "1"},
    {"settings:AllowShowMicrophoneTriangle", "1"},
    // The face's texts: line states, registration, relay, audio device, NAT discovery.
    {"ui_messages:DialTone", "Enter Phone Number"},
    {"ui_messages:Incoming", "Call Incoming"},
    {"ui_messages:Dialing", "Dialing"},
    {"ui_messages:Connecting", "Connecting"},
    {"ui_messages:Trying", "Trying"},
    {"ui_messages:TryingSessionProgress", "Session Progress"},
    {"ui_messages:Ringing", "Ringing"},
    {"ui_messages:Forwarding", "Forwarding"},
    {"ui_messages:Queued", "Queued"},
    {"ui_messages:Answering", "Answering"},
    {"ui_messages:Reestablishing", "Reestablishing"},
    {"ui_messages:Connected", "Connected"},
    {"ui_messages:PlacingOnHold", "Placing On hold"},
    {"ui_messages:CallOnHold", "Call On Hold"},
    {"ui_messages:SendingToVoiceMail", "Sending to Voice Mail"},
    {"ui_messages:Busy", "Busy"},
    {"ui_messages:Reorder", kAbsent},
    {"ui_messages:HangingUp", "Hanging Up"},
    {"ui_messages:Transfer", "Dial number + press transfer"},
    {"ui_messages:Registered", "Logged in - Enter Phone Number"},
    {"ui_messages:NotRegistered", "Logging in..."},
    {"ui_messages:RegisterFailed", "Login timed out! Contact Network Admin."},
    {"ui_messages:LogoutRegistered", "Logged out"},
    {"ui_messages:LogoutNotRegistered", "Logging out..."},
    {"ui_messages:ConnectingLanthor", "Connecting Lanthor..."},
    {"ui_messages:ConnectedLanthor", "Connected Lanthor"},
    {"ui_messages:AudioNoProblem", "Audio OK"},
    {"ui_messages:AudioDeviceInUse", "Unable to open audio: device in use"},
    {"ui_messages:AudioBadDevice", "Unable to open audio: bad audio device"},
    {"ui_messages:AudioNoDriver", "Unable to open audio: no audio driver"},
    {"ui_messages:AudioNoMemory", "Unable to open audio: no memory"},
    {"ui_messages:AudioBadFormat", "Unable to open audio: bad audio format"},
    {"ui_messages:AudioUnsupported", "Unable to open audio: unsupported audio format"},
    {"ui_messages:FirewallOpenIP", "Discovered Open IP"},
    {"ui_messages:FirewallFullConeNAT", "Discovered Full Cone NAT Firewall"},
    {"ui_messages:FirewallRestrictedConeNAT", "Discovered Restricted Cone NAT Firewall"},
    {"ui_messages:FirewallPortRestrictedConeNAT", "Discovered Port Restricted Cone NAT Firewall"},
    {"ui_messages:FirewallSymmetricNAT", "Discovered Symmetric NAT Firewall"},
    {"ui_messages:FirewallRestrictedFirewall", "Discovered Restricted Firewall"},
    {"ui_messages:FirewallSymmetricFirewall", "Discovered Symmetric Firewall"},
    {"ui_messages:FirewallBlockedNAT", "Discovered Blocked Firewall"},
    {"ui_messages:FirewallLanthorWithoutRTP", "Using Lanthor Without RTP"},
    {"ui_messages:FirewallLanthorWithRTP", "Using Lanthor With RTP"},
    {"ui_messages:FirewallSingleMappedPortSymmetricNAT",
     "Discovered Single Mapped Port Symmetric NAT Firewall"},
    {"ui_messages:FirewallPortRestrictedSingleMappedPortSymmetricNAT",
     "Discovered Port Restricted Single Mapped Port Symmetric NAT Firewall"},
    {"ui_messages:FirewallSingleMappedPortSymmetricFirewall",
     "Discovered Single Mapped Port Symmetric Firewall"},
    {"ui_messages:FirewallPortRestrictedSingleMappedPortSymmetricFirewall",
     "Discovered Port Restricted Single Mapped Port Symmetric Firewall"},
    {"ui_messages:FirewallNotDiscoveredNAT", "Firewall Discovery Skipped"},
    // The face's painted texts.
    {"ui_messages:CallTimer", "Call Timer: %u:%02u:%02u"},
    {"ui_messages:YourPhoneNumberIs", "Your number is: %s"},
    {"ui_messages:CallIncomingFrom", "Call incoming on line %u: "},
    {"ui_messages:CallFrom", "Caller ID: "},
    {"ui_messages:Balance", "Balance: "},
    {"ui_messages:MenuWindowTitle", "Menu"},
    // The USB handset host.
    {"settings:PreferredUSBPhone", ""},
    {"settings:USBClickAfterOffHookIsDial", "0"},
    {"settings:USBAutoDialIfNotActive", "1"},
    {"settings:USBHashDials", "1"},
    // The message window.
    {"message_window_settings:CheckForMessagesEveryInSeconds", "3600"},
    {"message_window:x", "0"},
    {"message_window:y", "0"},
    // The provisioning and custom login dialogs.
    {"settings:AllowSettingsDialog", "1"},
    {"settings:AllowProvisioningDialog", "1"},
    {"settings:AllowUseExistingAccount", kAbsent},
    {"provisioning:DownloadAccountInfoURL", ""},
    {"provisioning:FailedLoginText", "Failed to load settings from server"},
    {"provisioning:FailedLoginCaption", "Failed to load settings"},
    {"ui_messages:AccountCreateFailedTitle", "Failed to create account..."},
    {"settings:AllowCustomLoginDialog", "1"},
    {"custom_login:HelpLocalFileName", "login_help.html"},
    {"custom_login:FailedLoginText", "Failed to load settings from server"},
    {"custom_login:FailedLoginCaption", "Failed to load settings"},
    {"custom_login_dialog:caption", "Login"},
    {"custom_login_dialog:existing_account", "Existing Account"},
    {"custom_login_dialog:login_user_name", "Login &User Name:"},
    {"custom_login_dialog:login_password", "Login &Password:"},
    {"custom_login_dialog:remember_login_user_name", "&Remember login user name"},
    {"custom_login_dialog:remember_login_password", "R&emember login password"},
    {"custom_login_dialog:forgot_password", "&Forgot Password"},
    {"custom_login_dialog:login", "&Login"},
    {"custom_login_dialog:create_new_account", "Create &New Account"},
    {"custom_login_dialog:help", "&Help"},
    {"custom_login_dialog:cancel", "&Cancel"},
    // The audio tuning wizard's texts.
    {"audio_tuning_wizard:ATWizCaption", "Audio Tuning Wizard"},
    {"audio_tuning_wizard:ATWizIntro", "Welcome to the Audio Tuning Wizard."},
    {"audio_tuning_wizard:ATWizCheckingAudioDevicesText", "Checking audio devices..."},
    {"audio_tuning_wizard:ATWizCorrectedDeviceProblem",
     "The problem has been corrected.  You may continue ..."},
    {"audio_tuning_wizard:ATWizShouldHearSpeakingText", "You should hear a voice speaking now."},
    {"audio_tuning_wizard:ATWizYourVoiceBeingRecordedText", "Your voice is being recorded ..."},
    {"audio_tuning_wizard:ATWizYourVoicePlayingBackText", "Your voice is being played back ..."},
    {"audio_tuning_wizard:ATWizWaitingForCalibrationTestText", "Waiting to begin the calibration test ..."},
    {"audio_tuning_wizard:ATWizCalibratingDoNotTalkText", "Calibrating ... please do not talk ..."},
    {"audio_tuning_wizard:ATWizCalibrationCompleteText", "Calibration test complete."},
    {"g729:Order", "4"},
    {"g729:HighBandwidthOrder", "4"},
    {"g729:LowBandwidthOrder", "1"},
    // The diagnostics window.
    {"settings:AllowDiagnosticWindow", "1"},
    {"settings:AllowDiagnosticUpdates", "1"},
    {"diagnostics_window:TrimDiagnosticWindowWhenLengthTooBigInChars", "100000"},
    {"diagnostics_window:DiagnosticWindowLengthInCharsAfterTrim", "20000"},
    {"diagnostics_window:x", "10"},
    {"diagnostics_window:y", "10"},
    {"diagnostics_window:width", "200"},
    {"diagnostics_window:height", "300"},
    {"diagnostics_text:FontFace", "Courier New"},
    {"diagnostics_text:FontSize", "14"},
    {"diagnostics_text:Bold", "0"},
    {"diagnostics_text:Italic", "0"},
    // The phone book import, the tips and the run-minimised question.
    {"import_options:ImportPrefix", ""},
    {"import_options:ImportPostfix", ""},
    {"import_options:ImportOptionsNameOrder", "0"},
    {"settings:AllowImportOptionsDialog", "1"},
    {"minimize_tip_dialog:caption", "Usage Tip"},
    {"minimize_tip_dialog:main_text", "To hide the phone in the system tray, click on the 'X' button."},
    {"minimize_tip_dialog:dont_show", "&Don't show this tip again"},
    {"minimize_tip_dialog:ok", "OK"},
    {"minimize_tip_dialog:user_said_dont_show_again", kAbsent},
    {"exit_tip_dialog:caption", "Usage Tip"},
    {"exit_tip_dialog:launch_options", "Launch Options"},
    {"exit_tip_dialog:launch_on_start", "&Launch the application when you log in (recommended)"},
    {"exit_tip_dialog:launch_hidden", "&Always launch the application hidden in the system tray"},
    {"exit_tip_dialog:user_said_dont_show_again", kAbsent},
    {"settings:ShowRunMinimizedDialog", "0"},
};

// Colours of the skin, each a section with its "r", "g" and "b".
struct ShippedColour {
    // Section name only; the test appends ":r", ":g" and ":b" to it to form each key.
    const char* section;
    // Each channel lies within 0 to 255 here. The store is read with a fallback of 999, which no
    // channel here equals, so a missing key always fails instead of passing by chance.
    uint32_t r, g, b;
};

// Each row yields three checks, one per channel; for example
// "audio_tuning_wizard_status_3D_shadow:r" must read as 128.
const ShippedColour kColours[] = {
    {"audio_tuning_wizard_status_forground_colour", 0, 0, 0},
    {"audio_tuning_wizard_status_background_colour", 255, 255, 255},
    {"audio_tuning_wizard_status_recording_forground_colour", 255, 255, 255},
    {"audio_tuning_wizard_status_recording_background_colour", 255, 0, 0},
    {"audio_tuning_wizard_status_3D_shadow", 128, 128, 128},
    {"audio_tuning_wizard_status_3D_hilite", 192, 192, 192},
};

// Numbers the defaults give in another spelling of the same 32-bit value.
struct ShippedNumber {
    // Full "section:key" name read through GetInt.
    const char* key;
    // Compared with what GetInt returns, not with the text in the file, so the test holds however
    // the file spells the number. The fallback passed is 0, which none of these values equals, so
    // a missing key cannot pass.
    uint32_t value;
};

// Device identifiers near the top of the 32-bit range; the first two rows expect the same value
// and the third expects one less.
const ShippedNumber kShippedNumbers[] = {
    {"settings:SpeakerAudioDeviceID", 0xFFFFFFFFu},
    {"settings:MicrophoneAudioDeviceID", 0xFFFFFFFFu},
    {"settings:RingAudioDeviceID", 0xFFFFFFFEu},
};

// The codec list's sections, a row per codec in list order.
struct ShippedCodec {
    // Section name for the codec, matching the name given to it in the codecs:codecN entries of
    // kShipped.
    const char* name;
    // Each field from here on is expected text, read as a string from "name:Field", so "0" and an
    // absent key are told apart.
    const char* allowEnable;
    const char* enabled;
    // Equal to internalMagicNumber in every row shown.
    const char* magicNumber;
    // Checked as exact text, so letter case matters: "G723/8000" and "pcmu/8000" must appear in
    // the file just as written.
    const char* rtpMap;
    const char* internalMagicNumber;
    const char* dtmfSamplesPerFrame;
    // Runs 1 to 6 in the same order as the rows, which is also the order of codec1 to codec6 in
    // kShipped.
    const char* order;
    // Equal to order in every row.
    const char* highBandwidthOrder;
    // A different ordering: the rows give 5, 6, 2, 1, 4, 3, so g723 comes first and g711a last.
    const char* lowBandwidthOrder;
};

// Rows follow codecs:codec1 to codec6 in kShipped; each row is turned into nine "name:Field" keys
// by the loop below.
const ShippedCodec kCodecs[] = {
    {"g711u", "1", "1", "0", "pcmu/8000", "0", "160", "1", "1", "5"},
    {"g711a", "1", "1", "8", "pcma/8000", "8", "160", "2", "2", "6"},
    {"gsm", "1", "1", "3", "gsm/8000", "3", "160", "3", "3", "2"},
    {"g723", "0", "0", "4", "G723/8000", "4", "240", "4", "4", "1"},
    {"iLBC", "1", "1", "98", "iLBC/8000", "98", "240", "5", "5", "4"},
    {"Speex", "1", "1", "97", "speex/8000", "97", "160", "6", "6", "3"},
};

// Sets up its own registry file in a fresh folder, loads the shipped defaults into a settings
// store, checks every table above against it, then tears everything down. Only EXPECT checks run
// after the folder exists, so a wrong value never skips the clean-up at the end.
TEST(ShippedDefaults, EachKeyHasItsShippedValue)
{
    // mkdtemp rewrites the trailing XXXXXX in place, so the pattern must be a writable array; on
    // success it holds the path of the newly made folder.
    char pattern[] = "/tmp/qz-shipped-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    // Set before the store is built and with overwrite on, so that the registry file lives in the
    // fresh folder whatever the variable held before.
    setenv("WEMBREL_REGISTRY", (dir + "/user.db").c_str(), 1);
    // Closes any registry store left open by an earlier test, so the next access opens afresh with
    // the new path.
    QzRegStoreClose();
    {
        // Scoped so the store is destroyed before the registry is closed and its folder removed at
        // the end.
        CZelSettingsStore store;
        // A root of its own, so values written under other roots in the same file cannot be read
        // here.
        store.SetRegistryRoot("SOFTWARE\\Test\\Shipped");
        store.LoadDefaults(true);
        // Each lookup passes kAbsent as the fallback, so a key missing from the defaults reads as
        // "<absent>" and only matches rows that expect exactly that.
        for (const ShippedDefault& d : kShipped) {
            CQzString text;
            store.GetString(&text, d.key, kAbsent);
            // EXPECT_STREQ compares contents, not pointers; the key is streamed so a failure names
            // the setting.
            EXPECT_STREQ(text.GetString(), d.text) << d.key;
        }
        for (const ShippedNumber& n : kShippedNumbers)
            EXPECT_EQ(store.GetInt(n.key, 0), n.value) << n.key;
        for (const ShippedColour& c : kColours) {
            // std::pair{"r", c.r} deduces pair<const char*, uint32_t>; all three pairs share that
            // type, so the braced list is an initializer_list that the loop can walk.
            for (const auto& [part, expected] :
                 {std::pair{"r", c.r}, std::pair{"g", c.g}, std::pair{"b", c.b}}) {
                // For example, section "audio_tuning_wizard_status_recording_background_colour"
                // with part "g" gives that name plus ":g", expected 0.
                const std::string key = std::string(c.section) + ":" + part;
                EXPECT_EQ(store.GetInt(key.c_str(), 999), expected) << key;
            }
        }
        for (const ShippedCodec& c : kCodecs) {
            // Field names are the key halves within each codec's section; paired with the row's
            // expected text, they give keys such as "iLBC:MagicNumber" expecting "98".
            const std::pair<const char*, const char*> fields[] = {
                {"AllowEnable", c.allowEnable},
                {"Enabled", c.enabled},
                {"MagicNumber", c.magicNumber},
                {"RTPMap", c.rtpMap},
                {"InternalMagicNumber", c.internalMagicNumber},
                {"DTMFSamplesPerFrame", c.dtmfSamplesPerFrame},
                {"Order", c.order},
                {"HighBandwidthOrder", c.highBandwidthOrder},
                {"LowBandwidthOrder", c.lowBandwidthOrder},
            };
            for (const auto& [field, expected] : fields) {
                const std::string key = std::string(c.name) + ":" + field;
                CQzString text;
                // Read as text with the same kAbsent fallback, so even numeric fields must match
                // character for character, "160" and not "0160".
                store.GetString(&text, key.c_str(), kAbsent);
                EXPECT_STREQ(text.GetString(), expected) << key;
            }
        }
    }
    // Runs only after the store's scope has ended, then the environment and the folder are cleared
    // so later tests start clean.
    QzRegStoreClose();
    unsetenv("WEMBREL_REGISTRY");
    std::filesystem::remove_all(dir);
}

} // namespace

// Each setting is shipped once: a key given twice in a section leaves a reader to guess
// which one holds (the audio texts were listed twice).
TEST(ShippedDefaults, EachKeyIsShippedOncePerSection)
{
    // Reads the raw bytes of the defaults file rather than going through the store, because a
    // store would keep only one of two repeated keys and hide the repeat.
    const uint8_t* data = nullptr;
    size_t size = 0;
    ASSERT_TRUE(QzPlatformFindResource("INI", 130, &data, &size));
    // Built with the explicit size, so the check does not depend on the resource ending in a NUL
    // byte.
    std::istringstream text(std::string(reinterpret_cast<const char*>(data), size));
    std::string line, section;
    std::map<std::string, std::set<std::string>> seen;
    std::vector<std::string> twice;
    while (std::getline(text, line)) {
        // Strips a trailing carriage return so files with CRLF line endings are read the same way;
        // otherwise "[codecs]\r" and "[codecs]" would count as two different sections.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // Blank lines and lines whose first character is ';' are skipped; a ';' after leading
        // spaces is not treated as a comment.
        if (line.empty() || line[0] == ';')
            continue;
        if (line[0] == '[') {
            // The whole header, brackets included, becomes the section name; keys before any
            // header are grouped under the empty name.
            section = line;
            continue;
        }
        // Takes the text before the first '='; a line with no '=' gives npos, so its whole text is
        // used as the key. Spaces are kept, so "Order" and "Order " count as different keys.
        std::string key = line.substr(0, line.find('='));
        // Lower-cased so that "Order" and "order" in the same section count as one key given
        // twice.
        for (char& c : key)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // insert reports false when the key is already in the section's set, so each repeat after
        // the first is recorded; a key given three times is listed twice.
        if (!seen[section].insert(key).second)
            twice.push_back(section + " " + key);
    }
    // The message after << is evaluated only when the check fails, so front() is called only when
    // the vector holds at least one entry.
    EXPECT_TRUE(twice.empty()) << twice.size() << " keys given twice, the first " << twice.front();
}
