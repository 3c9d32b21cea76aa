/*
 * Runs the custom login dialog. Show decides whether the dialog may appear at all and otherwise
 * has the face run it modally after a pause since the last close. RunModal runs the dialog
 * template, and AfterRun stores or clears the remembered name and password, or exits the
 * application on Cancel. While the dialog is open, OnDialogMessage routes control notifications
 * into ReadControls and ReadFields, which keep m_fields trimmed. Update writes m_fields and the
 * busy state back into the controls. PressLogin either writes the credentials into an account for
 * a MEMORY server and ends, or marks the dialog busy and asks server 1. OnLoginFailed moves to the
 * next server until none is left, then ends with Login. End records its result for TakeEndRequest
 * and closes the dialog when one is open.
 */
#include "ui/face/CZelCustomLoginDialog.h"

#include <filesystem>
#include <strings.h>

#include "QzUtils/QzUtilsHelpers.h"
#include "app/ZelSettings.h"
#include "platform/gui/QzPlatformDesktop.h"
#include "platform/shell/QzPlatformShell.h"
#include "ui/face/CZelProvisioningDialog.h"
#include "ui/face/CZelSIPUI.h"
#include "ui/face/CZelSmallDialogs.h"
#include "ui/dialogs/ZelAccountAnswer.h"
#include "ui/dialogs/ZelDialogTexts.h"
#include "ui/dialogs/ZelLocalHelpFile.h"
#include "ui/skin/ZelWindows.h"

namespace
{

using D = CZelCustomLoginDialog;

// Every text is a key of the section "custom_login_dialog".
const QzControlTemplate kControls[] = {
    {D::kGroup, QzControlKind::GroupBox, 10, 8, 380, 176, "existing_account"},
    {D::kNameLabel, QzControlKind::Label, 24, 36, 150, 24, "login_user_name"},
    {D::kName, QzControlKind::Edit, 180, 34, 196, 26, nullptr},
    {D::kPasswordLabel, QzControlKind::Label, 24, 70, 150, 24, "login_password"},
    {D::kPassword, QzControlKind::Password, 180, 68, 196, 26, nullptr},
    {D::kRememberName, QzControlKind::CheckBox, 24, 104, 350, 24, "remember_login_user_name"},
    {D::kRememberPassword, QzControlKind::CheckBox, 24, 130, 350, 24, "remember_login_password"},
    {D::kForgotPassword, QzControlKind::Button, 230, 150, 146, 28, "forgot_password"},
    {D::kLogin, QzControlKind::DefaultButton, 10, 196, 90, 30, "login"},
    {D::kCreateAccount, QzControlKind::Button, 106, 196, 150, 30, "create_new_account"},
    {D::kHelp, QzControlKind::Button, 262, 196, 60, 30, "help"},
    {D::kCancel, QzControlKind::Button, 328, 196, 62, 30, "cancel"},
};

const QzDialogTemplate kTemplate = {D::kDialogId, "", 400, 236, kControls, std::size(kControls)};

constexpr char kBlanks[] = " \t\r\n";

// Strips spaces, tabs, CR and LF at both ends. Text made only of these gives an empty string, so a
// name of blanks counts as empty.
std::string Trimmed(const std::string& text)
{
    const size_t first = text.find_first_not_of(kBlanks);
    if (first == std::string::npos)
        return {};
    // The length is last minus first plus 1: for "  ab " first is 2 and last is 3, which gives
    // "ab".
    return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

std::string Setting(const std::string& key)
{
    CQzString value;
    GetSettingString(&value, key.c_str(), "");
    return value.GetString();
}

std::string ServerKey(uint32_t server)
{
    // Server 1 uses the bare key; any other number is appended, so 2 gives "custom_login:Server2".
    return server == 1 ? "custom_login:Server" : "custom_login:Server" + std::to_string(server);
}

// The help file beside the program, read through the descriptor that was checked; false
// when there is none that may be opened.
bool ReadLocalHelpFile(std::string* content)
{
    const std::filesystem::path program = QzPlatformExecutablePath();
    return ZelReadLocalHelpFile(program.parent_path().string(), Setting("custom_login:HelpLocalFileName"),
                                content);
}

} // namespace

CZelCustomLoginDialog::CZelCustomLoginDialog(CZelSIPUI& face) : m_face(face) {}

bool CZelCustomLoginDialog::IsMemoryServer()
{
    return strcasecmp(Setting("custom_login:Server").c_str(), "MEMORY") == 0;
}

void CZelCustomLoginDialog::LoadRemembered()
{
    // Each remember box starts checked exactly when something was stored; the local password copy
    // is emptied once it has been copied.
    m_fields.name = Setting("custom_login:Username");
    CQzString password;
    ZelRegistryReadEncrypted(&password, "custom_login:Password", "");
    m_fields.password = password.GetString();
    password.Empty();
    m_fields.rememberName = !m_fields.name.empty();
    m_fields.rememberPassword = !m_fields.password.empty();
    // The flag lets Show skip loading when the face has already loaded the remembered values.
    m_rememberedLoaded = true;
}

std::optional<int32_t> CZelCustomLoginDialog::TakeEndRequest()
{
    // Hands out the result once; a second call returns nothing.
    std::optional<int32_t> out = m_endRequest;
    m_endRequest.reset();
    return out;
}

void CZelCustomLoginDialog::Show(bool fromUrl)
{
    // Zeroing m_closedAt drops the last close time that is passed with kReshowMs to the face's
    // loop.
    if (fromUrl)
        m_closedAt = 0;
    if (!m_rememberedLoaded)
        LoadRemembered();
    IZelSIPProtocol* sip = m_face.GetPeers().sip;
    // A closing face neither shows the dialog nor tells SIP that the dialog is done.
    if (m_face.IsClosing())
        return;
    if (GetSettingInt("settings:AllowCustomLoginDialog", 1) == 0 || m_face.IsHeadless()) {
        // Nobody can log in here: registration goes on with the accounts there are.
        if (sip != nullptr)
            sip->NotifyDoneCustomLoginDialog();
        return;
    }
    // The dialog runs its own loop outside the face's queue, whose notifications (the
    // login server's answer) must reach it while it is open.
    m_face.RunModalFromLoopAfterPause(m_closedAt, kReshowMs,
                                      [](CZelSIPUI& face) { face.CustomLogin().RunModal(); });
}

void CZelCustomLoginDialog::RunModal()
{
    AfterRun(m_face.RunDialogBox(kTemplate));
}

void CZelCustomLoginDialog::AfterRun(int32_t result)
{
    // Both are cleared after every run, so an end request never outlives the dialog that it ended.
    m_dialog = nullptr;
    m_endRequest.reset();
    if (result == kLogin) {
        // For MEMORY, reloading the proxy list and notifying SIP makes the account that PressLogin
        // wrote take effect.
        const bool memory = IsMemoryServer();
        if (memory) {
            m_face.LoadProxyList();
            if (IZelSIPProtocol* sip = m_face.GetPeers().sip)
                sip->NotifySettingsChanged();
        }
        if (m_fields.rememberName)
            SetSettingString("custom_login:Username", m_fields.name.c_str(), false);
        else
            DeleteSetting("custom_login:Username");
        // A login for this run only keeps its password out of the registry.
        CZelSettingsStore& store = m_face.GetApp().GetSettings();
        // The password is cleared when it is not remembered or the server is MEMORY. Otherwise it
        // is written only when it differs from the stored value.
        if (!m_fields.rememberPassword || memory) {
            store.ClearSecret("custom_login:Password");
        } else {
            CQzString stored;
            store.ReadEncrypted(&stored, "custom_login:Password", "");
            if (stored.Compare(m_fields.password.c_str()) != 0)
                store.WriteEncrypted("custom_login:Password", m_fields.password.c_str(), false);
            stored.Empty();
        }
    } else if (result == kCancel && GetSettingInt("custom_login:CloseApplicationOnCancel", 1) != 0 &&
               !m_face.IsClosing()) {
        // Cancel exits the application unless CloseApplicationOnCancel is 0 (its default is 1) or
        // the face is already closing.
        m_face.OnElementEvent(ZEL_EL_EXIT, 1);
        m_face.OnElementEvent(ZEL_EL_EXIT, 0);
    }
    // The close time is recorded for every result; Show waits from it before reopening.
    m_closedAt = QzGetTickCount64();
    m_face.SetModalDialogOpen(false);
    // Asking about running minimized happens only after a login, once the modal flag is already
    // cleared.
    if (result == kLogin)
        m_face.SmallDialogs().AskRunMinimized();
}

void CZelCustomLoginDialog::End(int32_t result)
{
    // The result is kept even when no dialog is open, so display-free callers can read it with
    // TakeEndRequest.
    m_endRequest = result;
    if (m_dialog != nullptr)
        QzGuiEndDialog(m_dialog, result);
}

void CZelCustomLoginDialog::SetBusy(bool busy)
{
    m_busy = busy;
    Update();
}

bool CZelCustomLoginDialog::OnDialogMessage(QzHDLG dialog, uint32_t message, uintptr_t wParam, intptr_t)
{
    switch (message) {
    case QZ_WM_INITDIALOG:
        Start(dialog);
        return true;
    case QZ_WM_DESTROY:
        m_dialog = nullptr;
        // Destroy tells SIP that the dialog is done, whatever button closed it.
        if (IZelSIPProtocol* sip = m_face.GetPeers().sip)
            sip->NotifyDoneCustomLoginDialog();
        return true;
    case QZ_WM_COMMAND:
        break;
    default:
        return false;
    }
    const uint32_t id = QzCommandId(wParam);
    const uint32_t code = QzCommandNotification(wParam);
    // The texts are read straight from the controls; m_fields changes only on kill-focus or a
    // button press. A name of only blanks keeps Login disabled.
    if (code == QZ_EN_CHANGE) {
        // While typing, Login waits for both texts.
        std::string name;
        std::string password;
        QzGuiGetDlgItemText(dialog, kName, &name);
        QzGuiGetDlgItemText(dialog, kPassword, &password);
        QzGuiEnableDlgItem(dialog, kLogin, !m_busy && !Trimmed(name).empty() && !Trimmed(password).empty());
        return true;
    }
    if (code == QZ_EN_KILLFOCUS) {
        ReadControls();
        return true;
    }
    // Only notifications with code 0 reach the button switch; every other code is swallowed.
    if (code != 0)
        return true;
    switch (id) {
    case kLogin:
        // While busy, PressLogin returns at once, so the controls are not read.
        if (!m_busy)
            ReadControls();
        PressLogin();
        break;
    case kCancel:
        PressCancel();
        break;
    case kRememberPassword:
        // Reading the controls also trims the edit texts, because ReadFields ends in Update, which
        // writes m_fields back.
        ReadControls();
        break;
    case kHelp:
        PressHelp();
        break;
    case kCreateAccount:
        m_face.OpenURLFromSetting("custom_login:CreateNewAccountURL");
        break;
    case kForgotPassword:
        m_face.OpenURLFromSetting("custom_login:ForgotPasswordURL");
        break;
    default:
        break;
    }
    return true;
}

void CZelCustomLoginDialog::Start(QzHDLG dialog)
{
    m_dialog = dialog;
    ZelApplyDialogTexts(dialog, kTextSection);
    // Forgot-password and create-account show only when their URL settings are set. Help shows for
    // a URL or a readable local file.
    QzGuiShowDlgItem(dialog, kForgotPassword, !Setting("custom_login:ForgotPasswordURL").empty());
    QzGuiShowDlgItem(dialog, kCreateAccount, !Setting("custom_login:CreateNewAccountURL").empty());
    std::string help;
    QzGuiShowDlgItem(dialog, kHelp, !Setting("custom_login:HelpURL").empty() || ReadLocalHelpFile(&help));
    Update();
}

void CZelCustomLoginDialog::PressHelp()
{
    // What was read is shown from a private copy: the viewer never opens the name again.
    std::string help;
    // The copy goes under the cache home. Without a cache home, a readable file or a written copy,
    // Help opens the help URL instead.
    const std::string cache = QzPlatformCacheHome();
    const std::string copy =
        !cache.empty() && ReadLocalHelpFile(&help)
            ? ZelWritePrivateCopy(cache + "/wembrel/help", Setting("custom_login:HelpLocalFileName"), help)
            : std::string();
    if (!copy.empty())
        m_face.OpenLocalFile(copy);
    else
        m_face.OpenURLFromSetting("custom_login:HelpURL");
}

void CZelCustomLoginDialog::Update()
{
    // Without a dialog, Update does nothing, so SetBusy only changes the flag.
    if (m_dialog == nullptr)
        return;
    QzGuiCheckDlgButton(m_dialog, kRememberName, m_fields.rememberName);
    QzGuiCheckDlgButton(m_dialog, kRememberPassword, m_fields.rememberPassword);
    // Busy disables the inputs and Login but not Cancel, which stays available to stop the wait.
    for (uint32_t id : {kRememberName, kRememberPassword, kName, kPassword, kLogin})
        QzGuiEnableDlgItem(m_dialog, id, !m_busy);
    // The edits are rewritten from m_fields, so the trimmed values replace what was typed.
    QzGuiSetDlgItemText(m_dialog, kName, m_fields.name.c_str());
    QzGuiSetDlgItemText(m_dialog, kPassword, m_fields.password.c_str());
}

void CZelCustomLoginDialog::ReadControls()
{
    if (m_dialog == nullptr)
        return;
    Fields typed;
    QzGuiGetDlgItemText(m_dialog, kName, &typed.name);
    QzGuiGetDlgItemText(m_dialog, kPassword, &typed.password);
    typed.rememberName = QzGuiIsDlgButtonChecked(m_dialog, kRememberName);
    typed.rememberPassword = QzGuiIsDlgButtonChecked(m_dialog, kRememberPassword);
    ReadFields(typed);
}

void CZelCustomLoginDialog::ReadFields(const Fields& typed)
{
    m_fields.name = Trimmed(typed.name);
    m_fields.password = Trimmed(typed.password);
    m_fields.rememberName = typed.rememberName;
    m_fields.rememberPassword = typed.rememberPassword;
    Update();
}

void CZelCustomLoginDialog::PressLogin()
{
    // Both the trimmed name and password must be present; a busy dialog ignores further presses.
    if (m_busy || m_fields.name.empty() || m_fields.password.empty())
        return;
    if (IsMemoryServer()) {
        const auto account = GetSettingInt("custom_login:SaveNameAndPasswordToProxy", 0);
        // An account index at or above kMaxAccounts writes nothing and leaves the dialog open.
        if (account >= CZelSIPUI::kMaxAccounts)
            return;
        CZelSettingsStore& store = m_face.GetApp().GetSettings();
        // The lock covers the delete and set of both keys together.
        CQzSafeLock lock(store.GetLock());
        for (const auto& [name, value] :
             {std::pair<const char*, const std::string&>{"Username", m_fields.name},
              {"Password", m_fields.password}}) {
            // A value stored in the registry would hide the one meant for this run.
            const std::string key = ZelAccountKey(name, account);
            store.Delete(key.c_str());
            store.SetString(key.c_str(), value.c_str(), true);
        }
        // AfterRun then sees MEMORY and reloads the proxy list so that this account is used.
        End(kLogin);
        return;
    }
    IZelHTTPCalls* http = m_face.GetPeers().http;
    // Without an HTTP peer nothing happens, and the dialog does not turn busy.
    if (http == nullptr)
        return;
    // Busy is set before sending, and server 1's address is noted as the source of the answer.
    // Passing the number 1 lets a failure report which server failed.
    SetBusy(true);
    m_face.Provisioning().MarkRequestSent(true);
    m_face.Provisioning().NoteAnswerSource(Setting(ServerKey(1)));
    http->LoadCustomLoginSettings(1, m_fields.name.c_str(), m_fields.password.c_str(),
                                  m_face.Provisioning().GetNatType());
}

void CZelCustomLoginDialog::PressCancel()
{
    // When idle, Cancel closes the dialog; when busy, it only stops the wait and keeps the dialog
    // open.
    if (!m_busy) {
        End(kCancel);
        return;
    }
    // Stop waiting: a late answer is then ignored.
    m_busy = false;
    // The request is no longer marked as sent, and the controls are re-enabled from what is typed.
    m_face.Provisioning().MarkRequestSent(false);
    ReadControls();
    Update();
}

void CZelCustomLoginDialog::OnLoginFailed(uint32_t server)
{
    // After Cancel the login is no longer awaited.
    if (!m_busy || server == 0 || server >= kMaxServers)
        return;
    // Server numbers outside 1 to 98 are ignored. When server 1 fails, "custom_login:Server2" is
    // tried next if it is set, and the dialog stays busy.
    const uint32_t next = server + 1;
    if (!Setting(ServerKey(next)).empty()) {
        m_face.Provisioning().NoteAnswerSource(Setting(ServerKey(next)));
        if (IZelHTTPCalls* http = m_face.GetPeers().http)
            http->LoadCustomLoginSettings(next, m_fields.name.c_str(), m_fields.password.c_str(),
                                          m_face.Provisioning().GetNatType());
        return;
    }
    // Every server failed: the phone goes on with account 0 when it works.
    m_busy = false;
    // With no server left, the wait ends and the proxy list is reloaded. The failure box is shown
    // only if account 0 is missing, unusable or disabled.
    m_face.Provisioning().MarkRequestSent(false);
    m_face.LoadProxyList();
    const ZelFaceAccount* first = m_face.GetProxyInfo(0, true);
    if (first == nullptr || !first->IsUsable() || !first->enabled)
        m_face.Provisioning().ShowBoxLater(Setting("custom_login:FailedLoginText"),
                                           Setting("custom_login:FailedLoginCaption"),
                                           QZ_MB_OK | QZ_MB_ICONERROR, m_dialog);
    // Ending with Login either way makes AfterRun store the remembered fields.
    End(kLogin);
}
