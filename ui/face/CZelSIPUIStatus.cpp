// What the other components tell the face besides line states: registration, relay,
// NAT discovery, audio device, levels and balance, which set the status line; settings
// reloads fanned out by type; and the hooks of the dialogs and windows to come.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "QzUtils/CQzErrorStack.h"
#include "app/ZelAudioStatus.h"
#include "app/ZelIniText.h"
#include "app/ZelSettings.h"
#include "app/ZelUIMessages.h"
#include "platform/gui/QzPlatformBitmap.h"
#include "ui/face/CZelCustomLoginDialog.h"
#include "ui/face/CZelProvisioningDialog.h"
#include "ui/face/CZelSIPUI.h"
#include "ui/dialogs/CZelTuningWizard.h"

namespace
{

constexpr const char* kAudioKeys[ZEL_AUDIO_STATUS_COUNT] = {
    "ui_messages:AudioNoProblem",   "ui_messages:AudioDeviceInUse", "ui_messages:AudioBadDevice",
    "ui_messages:AudioNoDriver",    "ui_messages:AudioNoMemory",    "ui_messages:AudioBadFormat",
    "ui_messages:AudioUnsupported", "ui_messages:AudioNoSoundCard",
};

} // namespace

void CZelSIPUI::SetStatusText(const CQzString& text)
{
    m_status = text;
    m_statusAt = QzGetTickCount64();
    InvalidateWindow(nullptr);
}

void CZelSIPUI::SetStatusFromSetting(const char* key)
{
    CQzString text;
    if (key != nullptr)
        GetSettingString(&text, key, "");
    SetStatusText(text);
}

std::string CZelSIPUI::StandingTrouble() const
{
    if (m_bExiting)
        return "";
    // Nothing can be called until the login goes through.
    if (!m_refusals.empty())
        return m_refusals.begin()->second;
    if (const std::string& login = m_saidProblems[static_cast<size_t>(EProblem::Registration)];
        !login.empty())
        return login;
    if (m_audioState != ZEL_AUDIO_WORKING && m_audioState < std::size(kAudioKeys)) {
        CQzString text;
        GetSettingString(&text, kAudioKeys[m_audioState], "");
        if (!text.IsEmpty())
            return text.GetString();
    }
    if (m_unusedAccount.said) {
        const ZelFaceAccount* account = GetProxyInfo(m_unusedAccount.id, true);
        if (const char* why = account != nullptr ? account->WhyNotUsable() : nullptr)
            return m_unusedAccount.label + " not used: " + why;
    }
    return "";
}

CQzString CZelSIPUI::GetStatusText() const
{
    const std::string trouble = StandingTrouble();
    if (trouble.empty() || (!m_status.IsEmpty() && QzGetTickCount64() - m_statusAt < kPassingNewsShowMs))
        return m_status;
    return CQzString(trouble.c_str());
}

bool CZelSIPUI::IsRegistered(uint32_t account) const
{
    return m_registered.count(account) != 0;
}

int32_t CZelSIPUI::NotifyRegister(uint32_t state)
{
    try {
        if (m_bClosing)
            return 0;
        if (state == ZEL_REGISTER_ALL_REGISTERED) {
            // The command line's target, once: the module gives it away.
            CQzString target;
            m_app.TakeCommandLineTarget(&target);
            if (!target.IsEmpty())
                DialTarget(target);
            SetStatusText(MessageText(m_bExiting ? UIM_LogoutRegistered : UIM_Registered).c_str());
        } else if (state == ZEL_REGISTER_UNDER_WAY) {
            SetStatusText(MessageText(m_bExiting ? UIM_LogoutNotRegistered : UIM_NotRegistered).c_str());
        } else if (state == ZEL_REGISTER_RETRYING) {
            // A refusal stays named while its account is tried again; only an attempt that
            // went unanswered reads as a time-out.
            if (!m_refusals.empty())
                SetStatusText(m_refusals.begin()->second.c_str());
            else
                SayProblem(EProblem::Registration, MessageText(UIM_RegisterFailed));
        }
        if (state == ZEL_REGISTER_ALL_REGISTERED)
            ProblemEnded(EProblem::Registration);
        InvalidateWindow(nullptr);
    } catch (...) {
        QZ_REPORT_FATAL();
    }
    return 0;
}

int32_t CZelSIPUI::NotifyRegisterForProxyID(uint32_t account, uint32_t state)
{
    if (m_bClosing)
        return 0;
    if (state == ZEL_ACCOUNT_REGISTERED)
        m_refusals.erase(account);
    // While exiting, an account's answer is that of its un-registration: it no longer counts.
    if (state == ZEL_ACCOUNT_REGISTERED && !m_bExiting)
        m_registered[account] = true;
    else if (state == ZEL_ACCOUNT_REGISTERED || state == ZEL_ACCOUNT_NOT_REGISTERED ||
             state == ZEL_ACCOUNT_RETRYING)
        m_registered.erase(account);
    InvalidateWindow(nullptr);
    return 0;
}

int32_t CZelSIPUI::NotifyRegisterRefused(uint32_t account, uint32_t status, const char* reason)
{
    try {
        if (m_bClosing || m_bExiting || account >= kMaxAccounts)
            return 0;
        // The registrar's own words, as printable text of a bounded length.
        constexpr size_t kLongestReason = 100;
        std::string phrase = Printable(reason != nullptr ? reason : "").GetString();
        if (phrase.size() > kLongestReason) {
            size_t cut = kLongestReason;
            while (cut > 0 && (static_cast<unsigned char>(phrase[cut]) & 0xC0) == 0x80)
                --cut; // not inside a character
            phrase.resize(cut);
        }
        CQzString prefix;
        GetSettingString(&prefix, "ui_messages:RegisterRefused", "");
        const std::string text = std::string(prefix.GetString()) + std::to_string(status) + " " + phrase;
        m_refusals[account] = text;
        SayProblem(EProblem::Registration, text);
    } catch (...) {
        QZ_REPORT_FATAL();
    }
    return 0;
}

void CZelSIPUI::SayProblem(EProblem kind, const std::string& text, const std::string& detail)
{
    SetStatusText(text.c_str());
    std::string& said = m_saidProblems[static_cast<size_t>(kind)];
    if (said == text)
        return;
    said = text;
    const std::string whole = detail.empty() ? text : text + " (" + detail + ")";
    NotifyAddDiagnosticInformation((whole + "\r\n\r\n").c_str());
    if (m_headless)
        std::fprintf(stderr, "wembrel: %s\n", whole.c_str());
}

void CZelSIPUI::WatchSettingsWrites(bool on)
{
    if (on == m_watchingWrites)
        return;
    m_watchingWrites = on;
    if (!on) {
        m_app.GetSettings().SetWriteFailureHook(nullptr);
        return;
    }
    m_app.GetSettings().SetWriteFailureHook(
        [this] { PostToQueue(CQzStubCall0<&CZelSIPUI::SaySettingsNotSaved>::Instance()); });
}

int32_t CZelSIPUI::SaySettingsNotSaved()
{
    try {
        std::string key;
        std::string reason;
        if (m_bClosing || !m_app.GetSettings().TakeWriteFailure(&key, &reason))
            return 0;
        CQzString prefix;
        GetSettingString(&prefix, "ui_messages:SettingsNotSaved", "");
        SayProblem(EProblem::Settings,
                   std::string(prefix.GetString()) + Printable(reason.c_str()).GetString(),
                   Printable(key.c_str()).GetString());
    } catch (...) {
        QZ_REPORT_FATAL();
    }
    return 0;
}

int32_t CZelSIPUI::NotifyLanthor(uint32_t value)
{
    if (m_bClosing)
        return 0;
    const std::string connecting = MessageText(UIM_ConnectingLanthor);
    const std::string connected = MessageText(UIM_ConnectedLanthor);
    if (value == 1)
        SetStatusText(connecting.c_str());
    else if (value == 2)
        SetStatusText(connected.c_str());
    else if (value == 0 && (connecting == m_status.GetString() || connected == m_status.GetString()))
        SetStatusText(CQzString());
    InvalidateWindow(nullptr);
    return 0;
}

int32_t CZelSIPUI::NotifyLevels(uint32_t speakerLevel, uint32_t microphoneLevel)
{
    if (!m_bClosing && m_wizard != nullptr)
        m_wizard->OnLevels(speakerLevel, microphoneLevel);
    if (m_bClosing || !m_skin.IsLoaded())
        return 0;
    m_skin.Meter(ZEL_EL_MICROPHONE_METER)->SetLevel(static_cast<int32_t>(microphoneLevel));
    m_skin.Meter(ZEL_EL_SPEAKER_METER)->SetLevel(static_cast<int32_t>(speakerLevel));
    return 0;
}

int32_t CZelSIPUI::NotifyAudioState(uint32_t state)
{
    if (m_bClosing)
        return 0;
    if (m_wizard != nullptr)
        m_wizard->OnAudioState(state);
    const bool changed = state != m_audioState;
    m_audioState = state;
    if ((state != ZEL_AUDIO_WORKING || changed) && state < std::size(kAudioKeys)) {
        SetStatusFromSetting(kAudioKeys[state]);
        if (changed)
            NotifyAddDiagnosticInformation((std::string(m_status.GetString()) + "\r\n\r\n").c_str());
    }
    InvalidateWindow(nullptr);
    return 0;
}

int32_t CZelSIPUI::NotifyNATMode(uint8_t discovering, uint32_t firewallType)
{
    if (m_bClosing || m_bExiting)
        return 0;
    if (discovering == 0)
        m_natType = firewallType;
    if (discovering != 0)
        SetStatusFromSetting("ui_messages:DiscoveringNAT");
    else
        SetStatusFromSetting(ZelFirewallTextKey(firewallType));
    if (discovering == 0)
        m_provisioning->OnNatType(firewallType);
    InvalidateWindow(nullptr);
    return 0;
}

int32_t CZelSIPUI::NotifyUIEvent(uint32_t element, uint32_t state)
{
    if (m_bClosing)
        return 0;
    if (element < ZEL_EL_BUTTON_COUNT) {
        // A switch changes state and tells of it; a push button (a hand-set's keypad, dial
        // or hang-up) is pressed and released as if clicked.
        if (m_skin.IsLoaded() && g_ZelSkinButtons[element].toggle)
            m_skin.Button(element)->SetChecked(state == kZelElementDown, true);
        else
            OnElementEvent(element, state == kZelElementDown ? kZelElementDown : kZelElementUp);
    } else if (m_skin.IsLoaded() && element >= ZEL_EL_MICROPHONE_SLIDER &&
               element <= ZEL_EL_MICROPHONE_METER) {
        m_skin.Meter(element)->SetPosition(static_cast<int32_t>(state), true);
    }
    return 0;
}

int32_t CZelSIPUI::NotifyAllowTones(uint8_t allow)
{
    if (!m_bClosing)
        m_tonesAllowed = allow != 0;
    return 0;
}

int32_t CZelSIPUI::NotifyActivateMenuIfNotActive()
{
    if (m_bClosing || !m_skin.IsLoaded())
        return 0;
    if (!m_skin.Button(ZEL_EL_ADDRESS)->IsDown() && !m_skin.Button(ZEL_EL_MENU)->IsDown())
        m_skin.Button(ZEL_EL_MENU)->SetChecked(true, true);
    return 0;
}

int32_t CZelSIPUI::NotifyVirtualKeyDown(uint32_t key, uint32_t modifiers, uint8_t toMenu)
{
    if (m_bClosing)
        return 0;
    if (toMenu == 0)
        OnKeyDown(key, modifiers);
    else if (m_menuSetUp && GetRootMenu() != nullptr)
        GetRootMenu()->OnKeyDown(key, modifiers);
    return 0;
}

int32_t CZelSIPUI::NotifyVirtualKeyUp(uint32_t key, uint32_t modifiers, uint8_t toMenu)
{
    if (!m_bClosing && toMenu == 0)
        OnKeyUp(key, modifiers);
    return 0;
}

int32_t CZelSIPUI::NotifyBalanceUpdated(const char* balance)
{
    if (m_bClosing || balance == nullptr)
        return 0;
    bool popToTop = m_popToTop;
    CQzString text;
    ZelReadIniEntries(balance, std::strlen(balance), [&](const std::string& key, const std::string& value) {
        if (key == "_no_section:Balance")
            text = value.c_str();
        else if (key == "_no_section:USBOffHookPopToTop")
            popToTop = std::strtoul(value.c_str(), nullptr, 10) != 0;
    });
    m_balance = text;
    m_popToTop = popToTop;
    NotifyMessagesAvailable(balance, 1);
    InvalidateWindow(nullptr);
    return 0;
}

int32_t CZelSIPUI::NotifyReloadSettings()
{
    if (!m_bClosing) {
        LoadSettings();
        ApplyCallOptions();
    }
    return 0;
}

int32_t CZelSIPUI::NotifyReloadSettingsByType(uint32_t type)
{
    if (m_bClosing)
        return 0;
    switch (type) {
    case ZEL_RELOAD_GENERAL:
        m_app.InitNetworkSettings();
        LoadSettings();
        ReloadMenuSettings();
        if (m_peers.audio != nullptr)
            m_peers.audio->NotifyReloadSettings();
        if (m_peers.rtp != nullptr)
            m_peers.rtp->NotifyReloadSettings();
        if (m_peers.sip != nullptr)
            m_peers.sip->NotifyReloadSettings();
        // After the SIP component's reload, which clears both options.
        ApplyCallOptions();
        break;
    case ZEL_RELOAD_ACCOUNTS:
        m_registered.clear();
        // New credentials: an earlier refusal says nothing of them.
        m_refusals.clear();
        ProblemEnded(EProblem::Registration);
        LoadProxyList();
        if (m_peers.sip != nullptr)
            m_peers.sip->NotifySettingsChanged();
        break;
    case ZEL_RELOAD_NETWORK:
        if (m_peers.lanthor != nullptr)
            m_peers.lanthor->NotifyReloadSettings();
        if (m_peers.sip != nullptr)
            m_peers.sip->NotifySettingsChanged();
        break;
    case ZEL_RELOAD_FACE:
        m_menuLists.RefreshFromSettings();
        RefreshLaunchOnStartItem();
        break;
    case ZEL_RELOAD_ANNOUNCEMENTS:
        if (m_peers.pellan != nullptr)
            m_peers.pellan->NotifyReloadSettings();
        break;
    default:
        break;
    }
    return 0;
}

int32_t CZelSIPUI::NotifyRequestShowHeadless(uint8_t headless)
{
    if (m_bClosing || m_guiWindow == nullptr)
        return 0;
    if (headless != 0)
        CancelOpenDialog();
    QzGuiShowWindow(m_guiWindow, headless == 0);
    return 0;
}

int32_t CZelSIPUI::NotifyCalibrateAudioComplete(uint32_t level)
{
    if (!m_bClosing && m_wizard != nullptr)
        m_wizard->OnCalibrateComplete();
    if (m_bClosing || !m_skin.IsLoaded())
        return 0;
    m_skin.Meter(ZEL_EL_MICROPHONE_METER)->SetPosition(static_cast<int32_t>(level), true);
    InvalidateWindow(nullptr);
    return 0;
}

int32_t CZelSIPUI::NotifyRequestAudioTuningWizard()
{
    if (m_bClosing || m_wizard != nullptr)
        return 0;
    // With a window and no other dialog open the wizard runs from the GUI loop, whose
    // queue keeps bringing the audio manager's answers; registration, which waits for it,
    // goes on once it ends, or at once when it does not run.
    if (!m_headless && m_guiWindow != nullptr && !m_modalDialogOpen && GetOpenDialog() == nullptr &&
        RunModalFromLoop([](CZelSIPUI& face) { face.RunTuningWizard(); }))
        return 0;
    if (m_peers.sip != nullptr)
        m_peers.sip->NotifyDoneAudioTuningWizard();
    return 0;
}

void CZelSIPUI::RunTuningWizard()
{
    if (!m_bClosing && m_guiWindow != nullptr) {
        m_wizard = std::make_unique<CZelTuningWizard>(m_app, m_peers.audio);
        m_wizard->Run(m_guiWindow, this);
        m_wizard.reset();
    }
    m_modalDialogOpen = false;
    if (m_bClosing)
        return;
    NotifyReloadSettingsByType(ZEL_RELOAD_GENERAL);
    NotifyReloadSettingsByType(ZEL_RELOAD_FACE);
    if (m_peers.sip != nullptr)
        m_peers.sip->NotifyDoneAudioTuningWizard();
}

// The settings are the menu's account pages; a second request soon after the first (the
// provisioning dialog and a button both asking) opens them once.
int32_t CZelSIPUI::NotifyRequestSettingsDialog()
{
    try {
        if (m_bClosing || GetSettingInt("settings:AllowSettingsDialog", 1) == 0 || m_headless ||
            m_modalDialogOpen || !m_menuSetUp)
            return 0;
        const uint64_t now = QzGetTickCount64();
        if (m_settingsShownAt != 0 && now - m_settingsShownAt < kSettingsReshowMs)
            return 0;
        OpenProxySettings();
        m_settingsShownAt = now;
    } catch (...) {
        QZ_REPORT_FATAL();
    }
    return 0;
}

int32_t CZelSIPUI::NotifyRequestCustomLoginDialog()
{
    if (!m_bClosing)
        m_customLogin->Show(false);
    return 0;
}

int32_t CZelSIPUI::NotifyRequestProvisioningDialog()
{
    if (!m_bClosing)
        m_provisioning->Offer();
    return 0;
}

int32_t CZelSIPUI::NotifyAddDiagnosticInformation(const char* text)
{
    if (!m_bClosing)
        m_diagnostics.Append(text);
    return 0;
}

int32_t CZelSIPUI::NotifyMessagesAvailable(const char* messages, uint8_t inFront)
{
    if (!m_bClosing)
        m_messageWindow.AddMessages(messages, inFront != 0);
    return 0;
}

int32_t CZelSIPUI::NotifyProvisioningIniData(const char* iniText)
{
    if (!m_bClosing)
        m_provisioning->OnIniData(iniText);
    return 0;
}

int32_t CZelSIPUI::NotifyProvisioningSecurityJPG(void* bitmap, void* pixels)
{
    // Both pass to the face, closing or not.
    m_provisioning->OnSecurityPicture(static_cast<QzHBITMAP>(bitmap), pixels);
    return 0;
}

int32_t CZelSIPUI::NotifyProvisioningCountries(const char* countries)
{
    if (!m_bClosing)
        m_provisioning->OnCountries(countries);
    return 0;
}

int32_t CZelSIPUI::NotifyProvisioningAccountCreated(const char* result, uint8_t created)
{
    // The provider answered: the menu may ask for a settings update again.
    m_menuSink.ClearUpdatePending();
    try {
        if (!m_bClosing)
            m_provisioning->OnAccountAnswer(result, created != 0);
    } catch (...) {
        QZ_REPORT_FATAL();
    }
    return 0;
}

int32_t CZelSIPUI::NotifyCustomLoginFailed(uint32_t reason)
{
    if (!m_bClosing)
        m_customLogin->OnLoginFailed(reason);
    return 0;
}

int32_t CZelSIPUI::NotifyMicrophoneTestState(uint8_t state)
{
    if (!m_bClosing && m_wizard != nullptr)
        m_wizard->OnMicrophoneTestState(state);
    return 0;
}

int32_t CZelSIPUI::NotifyRingTone(uint32_t fileId1, uint32_t fileId2, uint32_t fileId3, uint32_t fileId4,
                                  const char* name)
{
    if (m_bClosing)
        return 0;
    // The four words are the file's 16-byte id in memory order.
    const uint32_t words[4] = {fileId1, fileId2, fileId3, fileId4};
    GUID id;
    static_assert(sizeof words == sizeof id);
    memcpy(&id, words, sizeof id);
    m_menuLists.NotifyRingTone(id, name != nullptr ? name : "");
    return 0;
}
