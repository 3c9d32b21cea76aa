// What the other components tell the face besides line states: registration, relay,
// NAT discovery, audio device and balance, handed to the status line; levels; settings
// reloads fanned out by type; and the hooks of the dialogs and windows.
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
#include "ui/face/ZelFaceText.h"

int32_t CZelSIPUI::NotifyRegister(uint32_t state)
{
    try {
        if (m_stop.IsStopping())
            return 0;
        if (state == ZEL_REGISTER_ALL_REGISTERED) {
            // The command line's target, once: the module gives it away.
            CQzString target;
            m_app.TakeCommandLineTarget(&target);
            if (!target.IsEmpty())
                DialTarget(target);
        }
        m_status.OnRegister(state);
    } catch (...) {
        QZ_REPORT_FATAL();
    }
    return 0;
}

int32_t CZelSIPUI::NotifyRegisterForProxyID(uint32_t account, uint32_t state)
{
    if (!m_stop.IsStopping())
        m_status.OnAccountRegister(account, state);
    return 0;
}

int32_t CZelSIPUI::NotifyRegisterRefused(uint32_t account, uint32_t status, const char* reason)
{
    try {
        if (!m_stop.IsStopping())
            m_status.OnRegisterRefused(account, status, reason);
    } catch (...) {
        QZ_REPORT_FATAL();
    }
    return 0;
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
        if (m_stop.IsStopping() || !m_app.GetSettings().TakeWriteFailure(&key, &reason))
            return 0;
        CQzString prefix;
        GetSettingString(&prefix, "ui_messages:SettingsNotSaved", "");
        m_status.SayProblem(CZelFaceStatus::EProblem::Settings,
                            std::string(prefix.GetString()) + ZelFacePrintable(reason.c_str()).GetString(),
                            ZelFacePrintable(key.c_str()).GetString());
    } catch (...) {
        QZ_REPORT_FATAL();
    }
    return 0;
}

int32_t CZelSIPUI::NotifyLanthor(uint32_t value)
{
    if (!m_stop.IsStopping())
        m_status.OnRelay(value);
    return 0;
}

int32_t CZelSIPUI::NotifyLevels(uint32_t speakerLevel, uint32_t microphoneLevel)
{
    if (!m_stop.IsStopping() && m_wizard != nullptr)
        m_wizard->OnLevels(speakerLevel, microphoneLevel);
    if (m_stop.IsStopping() || !m_skin.IsLoaded())
        return 0;
    // The audio manager hears the microphone whenever a line is open, one at dial tone or
    // on hold too: the meters show only a call that carries voice (or the tuning wizard's
    // test), not a phone at rest that is fully lit by the room.
    const bool shown = m_wizard != nullptr || CallCarriesVoice();
    m_skin.Meter(ZEL_EL_MICROPHONE_METER)->SetLevel(shown ? static_cast<int32_t>(microphoneLevel) : 0);
    m_skin.Meter(ZEL_EL_SPEAKER_METER)->SetLevel(shown ? static_cast<int32_t>(speakerLevel) : 0);
    return 0;
}

int32_t CZelSIPUI::NotifyAudioState(uint32_t state)
{
    if (m_stop.IsStopping())
        return 0;
    if (m_wizard != nullptr)
        m_wizard->OnAudioState(state);
    m_status.OnAudioState(state);
    return 0;
}

int32_t CZelSIPUI::NotifyNATMode(uint8_t discovering, uint32_t firewallType)
{
    if (m_stop.IsStopping() || m_bExiting)
        return 0;
    if (discovering == 0)
        m_natType = firewallType;
    if (discovering != 0)
        m_status.SetNewsFromSetting("ui_messages:DiscoveringNAT", true);
    else
        m_status.SetNewsFromSetting(ZelFirewallTextKey(firewallType), true);
    if (discovering == 0)
        m_provisioning->OnNatType(firewallType);
    InvalidateWindow(nullptr);
    return 0;
}

int32_t CZelSIPUI::NotifyUIEvent(uint32_t element, uint32_t state)
{
    if (m_stop.IsStopping())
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
    if (!m_stop.IsStopping())
        m_tonesAllowed = allow != 0;
    return 0;
}

int32_t CZelSIPUI::NotifyActivateMenuIfNotActive()
{
    if (m_stop.IsStopping() || !m_skin.IsLoaded())
        return 0;
    if (!m_skin.Button(ZEL_EL_ADDRESS)->IsDown() && !m_skin.Button(ZEL_EL_MENU)->IsDown())
        m_skin.Button(ZEL_EL_MENU)->SetChecked(true, true);
    return 0;
}

int32_t CZelSIPUI::NotifyVirtualKeyDown(uint32_t key, uint32_t modifiers, uint8_t toMenu)
{
    if (m_stop.IsStopping())
        return 0;
    if (toMenu == 0)
        OnKeyDown(key, modifiers);
    else
        m_menu.OnKeyDown(key, modifiers);
    return 0;
}

int32_t CZelSIPUI::NotifyVirtualKeyUp(uint32_t key, uint32_t modifiers, uint8_t toMenu)
{
    if (!m_stop.IsStopping() && toMenu == 0)
        OnKeyUp(key, modifiers);
    return 0;
}

int32_t CZelSIPUI::NotifyBalanceUpdated(const char* balance)
{
    if (m_stop.IsStopping() || balance == nullptr)
        return 0;
    bool popToTop = m_handset.PopToTop();
    CQzString text;
    ZelReadIniEntries(balance, std::strlen(balance), [&](const std::string& key, const std::string& value) {
        if (key == "_no_section:Balance")
            text = value.c_str();
        else if (key == "_no_section:USBOffHookPopToTop")
            popToTop = std::strtoul(value.c_str(), nullptr, 10) != 0;
    });
    m_status.SetBalance(text);
    m_handset.SetPopToTop(popToTop);
    NotifyMessagesAvailable(balance, 1);
    InvalidateWindow(nullptr);
    return 0;
}

int32_t CZelSIPUI::NotifyReloadSettings()
{
    if (!m_stop.IsStopping()) {
        LoadSettings();
        ApplyCallOptions();
    }
    return 0;
}

int32_t CZelSIPUI::NotifyReloadSettingsByType(uint32_t type)
{
    if (m_stop.IsStopping())
        return 0;
    switch (type) {
    case ZEL_RELOAD_GENERAL:
        m_app.InitNetworkSettings();
        LoadSettings();
        m_menu.ReloadSettings();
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
        m_status.ForgetRegistrations();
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
    if (m_stop.IsStopping() || m_window.Gui() == nullptr)
        return 0;
    // Hidden: no dialog, window or tray icon is left for a person; shown: all of them as
    // they were, the open menu or phone book with the face.
    if (headless != 0) {
        CancelOpenDialog();
        m_menu.ShowWithFace(false);
    }
    m_skin.ShowTrayIcon(headless == 0);
    m_window.Show(headless == 0);
    if (headless == 0)
        m_menu.ShowWithFace(true);
    return 0;
}

int32_t CZelSIPUI::NotifyCalibrateAudioComplete(uint32_t level)
{
    if (!m_stop.IsStopping() && m_wizard != nullptr)
        m_wizard->OnCalibrateComplete();
    if (m_stop.IsStopping() || !m_skin.IsLoaded())
        return 0;
    m_skin.Meter(ZEL_EL_MICROPHONE_METER)->SetPosition(static_cast<int32_t>(level), true);
    InvalidateWindow(nullptr);
    return 0;
}

int32_t CZelSIPUI::NotifyRequestAudioTuningWizard()
{
    if (m_stop.IsStopping() || m_wizard != nullptr)
        return 0;
    // With a window and no other dialog open the wizard runs from the GUI loop, whose
    // queue keeps bringing the audio manager's answers; registration, which waits for it,
    // goes on once it ends, or at once when it does not run.
    if (!m_headless && m_window.Gui() != nullptr && !m_modalDialogOpen && GetOpenDialog() == nullptr &&
        RunModalFromLoop([](CZelSIPUI& face) { face.RunTuningWizard(); }))
        return 0;
    if (m_peers.sip != nullptr)
        m_peers.sip->NotifyDoneAudioTuningWizard();
    return 0;
}

void CZelSIPUI::RunTuningWizard()
{
    if (!m_stop.IsStopping() && m_window.Gui() != nullptr) {
        m_wizard = std::make_unique<CZelTuningWizard>(m_app, m_peers.audio);
        m_wizard->Run(m_window.Gui(), this);
        m_wizard.reset();
    }
    m_modalDialogOpen = false;
    if (m_stop.IsStopping())
        return;
    NotifyReloadSettingsByType(ZEL_RELOAD_GENERAL);
    NotifyReloadSettingsByType(ZEL_RELOAD_FACE);
    if (m_peers.sip != nullptr)
        m_peers.sip->NotifyDoneAudioTuningWizard();
}

// The SIP component asks on every pass while no account is set up: a menu a person has
// open stays on the page they went to (each request would take them back to the account
// page, and BACK could never reach the Main Menu).
int32_t CZelSIPUI::NotifyRequestSettingsDialog()
{
    try {
        if (!m_menu.IsOpen())
            OpenSettings();
    } catch (...) {
        QZ_REPORT_FATAL();
    }
    return 0;
}

// The settings are the menu's account pages; a second request soon after the first (the
// provisioning dialog and a button both asking) opens them once.
void CZelSIPUI::OpenSettings()
{
    if (m_stop.IsStopping() || GetSettingInt("settings:AllowSettingsDialog", 1) == 0 || m_headless ||
        m_modalDialogOpen || !m_menu.IsSetUp())
        return;
    const uint64_t now = QzGetTickCount64();
    if (m_settingsShownAt != 0 && now - m_settingsShownAt < kSettingsReshowMs)
        return;
    m_menu.OpenAccountPage();
    m_settingsShownAt = now;
}

int32_t CZelSIPUI::NotifyRequestCustomLoginDialog()
{
    if (!m_stop.IsStopping())
        m_customLogin->Show(false);
    return 0;
}

int32_t CZelSIPUI::NotifyRequestProvisioningDialog()
{
    if (!m_stop.IsStopping())
        m_provisioning->Offer();
    return 0;
}

int32_t CZelSIPUI::NotifyAddDiagnosticInformation(const char* text)
{
    if (!m_stop.IsStopping())
        m_diagnostics.Append(text);
    return 0;
}

int32_t CZelSIPUI::NotifyMessagesAvailable(const char* messages, uint8_t inFront)
{
    if (!m_stop.IsStopping())
        m_messageWindow.AddMessages(messages, inFront != 0);
    return 0;
}

int32_t CZelSIPUI::NotifyProvisioningIniData(const char* iniText)
{
    if (!m_stop.IsStopping())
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
    if (!m_stop.IsStopping())
        m_provisioning->OnCountries(countries);
    return 0;
}

int32_t CZelSIPUI::NotifyProvisioningAccountCreated(const char* result, uint8_t created)
{
    // The provider answered: the menu may ask for a settings update again.
    m_menuSink.ClearUpdatePending();
    try {
        if (!m_stop.IsStopping())
            m_provisioning->OnAccountAnswer(result, created != 0);
    } catch (...) {
        QZ_REPORT_FATAL();
    }
    return 0;
}

int32_t CZelSIPUI::NotifyCustomLoginFailed(uint32_t reason)
{
    if (!m_stop.IsStopping())
        m_customLogin->OnLoginFailed(reason);
    return 0;
}

int32_t CZelSIPUI::NotifyMicrophoneTestState(uint8_t state)
{
    if (!m_stop.IsStopping() && m_wizard != nullptr)
        m_wizard->OnMicrophoneTestState(state);
    return 0;
}

int32_t CZelSIPUI::NotifyRingTone(uint32_t fileId1, uint32_t fileId2, uint32_t fileId3, uint32_t fileId4,
                                  const char* name)
{
    if (m_stop.IsStopping())
        return 0;
    // The four words are the file's 16-byte id in memory order.
    const uint32_t words[4] = {fileId1, fileId2, fileId3, fileId4};
    GUID id;
    static_assert(sizeof words == sizeof id);
    memcpy(&id, words, sizeof id);
    m_menuLists.NotifyRingTone(id, name != nullptr ? name : "");
    return 0;
}
