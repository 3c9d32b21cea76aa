/*
 * Runs the phone face's small modal dialogs: the phone book import options and file chooser, the
 * export chooser, the minimise and exit tips, and the run-minimised question. Each public entry
 * checks that a dialog may show, then hands a static Run function to the face's GUI loop; that
 * function reaches this object again through face.SmallDialogs(). OnDialogMessage fills each
 * dialog from a member (m_options, m_checks, m_remember) and reads it back on OK, and an After
 * step then acts on the answer. The import runs on its own thread, and its callbacks come back
 * through PostToFace, which adds entries to the menu and reports on the status line.
 */
#include "ui/face/CZelSmallDialogs.h"

#include <array>
#include <iterator>

#include "QzUtils/CQzErrorStack.h"
#include "app/ZelSettings.h"
#include "platform/gui/QzPlatformDesktop.h"
#include "platform/gui/QzPlatformFileDialog.h"
#include "platform/time/QzPlatformTime.h"
#include "ui/face/CZelSIPUI.h"
#include "ui/dialogs/ZelDialogTexts.h"
#include "ui/menu/ZelPhoneBookStore.h"
#include "ui/skin/ZelWindows.h"

namespace
{

using K = QzControlKind;
using D = CZelSmallDialogs;
// Cast once so that the OK and Cancel ids fill the control tables and compare with the command ids
// that OnDialogMessage reads.
constexpr uint32_t kOk = static_cast<uint32_t>(QZ_IDOK);
constexpr uint32_t kCancel = static_cast<uint32_t>(QZ_IDCANCEL);

// Both choosers use this list, with CSV offered first.
const QzFileFilter kCsvFilters[] = {
    {"Comma Separated Values (*.csv)", "*.csv"},
    {"All files (*.*)", "*"},
};

// The two name orders are radio buttons; each label's access key gives its box the focus.
const QzControlTemplate kImportControls[] = {
    {D::kPrefixLabel, K::Label, 10, 14, 130, 24, "Dialling _Prefix:"},
    {D::kPrefix, K::Edit, 140, 10, 170, 28, nullptr},
    {D::kPostfixLabel, K::Label, 10, 50, 130, 24, "Dialling P_ostfix:"},
    {D::kPostfix, K::Edit, 140, 46, 170, 28, nullptr},
    {D::kFirstLast, K::RadioButton, 10, 84, 300, 24, "_First Name Last Name"},
    {D::kLastFirst, K::RadioButton, 10, 112, 300, 24, "_Last Name, First Name"},
    {kOk, K::DefaultButton, 120, 150, 90, 30, "_OK"},
    {kCancel, K::Button, 220, 150, 90, 30, "_Cancel"},
};
// The control count comes from the table itself, so adding a row to kImportControls needs no other
// change.
const QzDialogTemplate kImportTemplate = {ZEL_DIALOG_IMPORT_OPTIONS, "Import Options...",       320, 190,
                                          kImportControls,           std::size(kImportControls)};

// The tips' texts are keys of their settings sections, replaced when the dialog opens.
const QzControlTemplate kMinimizeTipControls[] = {
    {D::kMainText, K::Label, 10, 10, 340, 50, "main_text"},
    {D::kTipCheck1, K::CheckBox, 10, 70, 340, 24, "dont_show"},
    {kOk, K::DefaultButton, 260, 110, 90, 30, "ok"},
};
const QzDialogTemplate kMinimizeTipTemplate = {
    ZEL_DIALOG_MINIMIZE_TIP, "caption", 360, 150, kMinimizeTipControls, std::size(kMinimizeTipControls)};

// Where no tray host runs, closing minimises the face to the task bar and a hidden start
// waits there: two of the tip's texts say so, and where the Exit is.
std::array<QzControlTemplate, 7> ExitTipControls(bool trayHost)
{
    // The array is returned by value; RunExitTip keeps it in a local for as long as RunDialogBox
    // uses its data pointer.
    return {{
        {D::kMainText, K::Label, 10, 10, 480, 90, trayHost ? "main_text" : "main_text_without_tray"},
        {D::kGroup, K::GroupBox, 10, 108, 480, 120, "launch_options"},
        {D::kTheseCanBe, K::Label, 20, 130, 460, 24, "these_can_be"},
        {D::kTipCheck1, K::CheckBox, 20, 158, 460, 24, "launch_on_start"},
        {D::kTipCheck2, K::CheckBox, 20, 186, 460, 24,
         trayHost ? "launch_hidden" : "launch_hidden_without_tray"},
        {D::kTipCheck3, K::CheckBox, 10, 236, 480, 24, "dont_show"},
        {kOk, K::DefaultButton, 400, 276, 90, 30, "ok"},
    }};
}

const QzControlTemplate kRunMinimizedControls[] = {
    {D::kMainText, K::Label, 10, 10, 360, 50,
     "Would you like this program to run minimized in the taskbar (recommended)?\" "},
    {D::kRemember, K::CheckBox, 10, 70, 360, 24, "_Please remember this setting and don't ask me again"},
    {static_cast<uint32_t>(D::kYes), K::DefaultButton, 180, 110, 90, 30, "_Yes"},
    {static_cast<uint32_t>(D::kNo), K::Button, 280, 110, 90, 30, "_No"},
};
const QzDialogTemplate kRunMinimizedTemplate = {
    ZEL_DIALOG_RUN_MINIMIZED,        "Run minimized...", 380, 150, kRunMinimizedControls,
    std::size(kRunMinimizedControls)};

// Any nonzero value counts as on, not only 1.
bool Setting(const char* key, uint32_t defaultValue)
{
    return GetSettingInt(key, defaultValue) != 0;
}

} // namespace

// Only a reference is kept, so the face must outlive this object.
CZelSmallDialogs::CZelSmallDialogs(CZelSIPUI& face) : m_face(face) {}

// Close stops a running import before the members go, because the import's callbacks capture this.
CZelSmallDialogs::~CZelSmallDialogs()
{
    Close();
}

void CZelSmallDialogs::Close()
{
    m_importing = false;
    if (m_import == nullptr)
        return;
    // The steps already stored join the menu now, before its phone book is saved over the
    // stored one: their posted calls will not run once the face closes.
    m_import->Stop();
    OnImportStored(m_import->TakeStored());
    m_import.reset();
}

// The modal check keeps to one dialog at a time; every Show, Import and Export entry goes through
// here, though the run-minimised question checks these conditions itself.
bool CZelSmallDialogs::CanShow() const
{
    return !m_face.IsClosing() && !m_face.IsHeadless() && !m_face.IsModalDialogOpen();
}

// ---- Import and export ------------------------------------------------------------

bool CZelSmallDialogs::CanImport() const
{
    // AllowImportOptionsDialog defaults to 1, so the import is allowed unless the setting turns it
    // off.
    return CanShow() && m_face.IsMenuSetUp() && Setting("settings:AllowImportOptionsDialog", 1) &&
           !IsImporting();
}

void CZelSmallDialogs::Import(uint32_t proxyId)
{
    try {
        if (!CanImport())
            return;
        // Stored before the modal runs, because the static RunImport can only reach the account
        // through this object.
        m_importProxy = proxyId;
        m_face.RunModalFromLoop(&RunImport);
    } catch (...) {
        QZ_REPORT_FATAL();
    }
}

// The modal flag is cleared on every path, including Cancel and a dismissed chooser, and it is
// cleared before StartImport so that the import's start does not count as an open dialog.
void CZelSmallDialogs::RunImport(CZelSIPUI& face)
{
    CZelSmallDialogs& self = face.SmallDialogs();
    self.m_options = ZelLoadImportOptions();
    const int32_t result = face.RunDialogBox(kImportTemplate);
    std::string path;
    // Short-circuiting means the file chooser opens only after OK, and only if the face did not
    // begin closing while the options box was up.
    bool go = self.AfterImportOptions(result, self.m_options) && !face.IsClosing() &&
              QzGuiGetOpenFileName(face.GetGuiWindow(), "Import", kCsvFilters, std::size(kCsvFilters), &path);
    face.SetModalDialogOpen(false);
    if (go)
        self.StartImport(path, self.m_importProxy);
}

// Cancel, or the window being closed, stores nothing, so changes made to the radio buttons before
// cancelling are dropped.
bool CZelSmallDialogs::AfterImportOptions(int32_t result, const ZelImportOptions& typed)
{
    if (result != QZ_IDOK)
        return false;
    ZelStoreImportOptions(typed);
    return true;
}

bool CZelSmallDialogs::StartImport(const std::string& path, uint32_t proxyId)
{
    // These are checked again because time has passed since CanImport, and because tests call this
    // step directly.
    if (m_face.IsClosing() || !m_face.IsMenuSetUp() || IsImporting())
        return false;
    // One import object is created on first use and reused by later imports.
    if (m_import == nullptr)
        m_import = std::make_unique<CZelPhoneBookImport>(m_face.GetApp().GetSettings());
    CZelPhoneBookImport::Callbacks callbacks;
    callbacks.post = [this](std::function<void()> call) { PostToFace(std::move(call)); };
    // The calls run on the face's thread while the face is up; Close waits for the import,
    // so this outlives every call the import makes.
    callbacks.progress = [this](size_t read, size_t total) { OnImportProgress(read, total); };
    callbacks.stored = [this](const std::vector<ZelPhoneBookEntry>& entries) { OnImportStored(entries); };
    callbacks.done = [this](const ZelPhoneBookImportResult& result) { OnImported(result); };
    // Cleared so that the first progress call saves the status text from before this import.
    m_progressShown = false;
    // The import's entries follow the stored ones, whose count the face knows.
    const uint32_t stored = m_face.GetMenuLists().StoredBookCount();
    // With 40 entries stored, the first imported entry is numbered 41.
    m_importNext = stored + 1;
    // The options are read back from the settings where AfterImportOptions stored them;
    // m_importing follows Start's answer, so a refused start leaves no import marked running.
    m_importing = m_import->Start(path, proxyId, ZelLoadImportOptions(), std::move(callbacks), stored);
    return m_importing;
}

// The wrapper checks IsClosing when it runs, not when it is posted, so a call that is still queued
// when the face starts closing is dropped.
void CZelSmallDialogs::PostToFace(std::function<void()> call)
{
    CZelSIPUI& face = m_face;
    // The wrapper captures the face rather than this.
    auto guarded = [&face, call = std::move(call)] {
        if (!face.IsClosing())
            call();
    };
    // A poster set with SetPoster replaces the face's queue.
    if (m_post) {
        m_post(std::move(guarded));
        return;
    }
    face.PostCall(std::move(guarded));
}

void CZelSmallDialogs::OnImportProgress(size_t read, size_t total)
{
    // A total of zero would divide by zero below, so no progress is shown for it.
    if (total == 0)
        return;
    // The text is saved only once per import, so that OnImported can put it back, rather than an
    // earlier percentage.
    if (!m_progressShown)
        m_statusBeforeImport = m_face.Status().Text();
    m_progressShown = true;
    // For example, 250 of 1000 read shows "Importing the phone book: 25%".
    m_face.Status().SetNews(
        ("Importing the phone book: " + std::to_string(read * 100 / total) + "%").c_str());
}

void CZelSmallDialogs::OnImportStored(const std::vector<ZelPhoneBookEntry>& entries)
{
    // Steps arrive in the order they were stored.
    m_face.GetMenuLists().AddStoredPhoneBookEntries(m_importNext, entries);
    // After a step of 5 entries starting at 41, the next step starts at 46.
    m_importNext += static_cast<uint32_t>(entries.size());
}

void CZelSmallDialogs::OnImported(const ZelPhoneBookImportResult& result)
{
    // Clearing this first lets a new import start even if the result below is reported as a
    // problem.
    m_importing = false;
    if (m_progressShown)
        m_face.Status().SetNews(m_statusBeforeImport);
    m_progressShown = false;
    // An import that stored nothing, or not all it read, says why.
    std::string why = !result.read     ? (result.why.empty() ? "the file could not be read" : result.why)
                      : !result.stored ? "the phone book could not be saved"
                                       : result.why;
    // A cancelled import that added nothing is not reported as a problem.
    if (why.empty() && result.added == 0 && !result.cancelled)
        why = "the file holds no name with a number";
    if (why.empty()) {
        // After the status from before the import: an earlier import's refusal is over.
        m_face.Status().ProblemEnded(CZelFaceStatus::EProblem::PhoneBook);
        return;
    }
    CQzString prefix;
    // The message prefix comes from the settings and defaults to empty, so the reason alone may be
    // shown.
    GetSettingString(&prefix, "ui_messages:PhoneBookNotImported", "");
    m_face.Status().SayProblem(CZelFaceStatus::EProblem::PhoneBook, std::string(prefix.GetString()) + why);
}

void CZelSmallDialogs::Export()
{
    try {
        // Unlike Import, the export does not wait for a running import; it writes whatever the
        // menu holds.
        if (CanShow() && m_face.IsMenuSetUp())
            m_face.RunModalFromLoop(&RunExport);
    } catch (...) {
        QZ_REPORT_FATAL();
    }
}

void CZelSmallDialogs::RunExport(CZelSIPUI& face)
{
    std::string path;
    // The error box appears only when a path was chosen, the write failed, and the face is still
    // up; cancelling the chooser is silent.
    if (!face.IsClosing() &&
        QzGuiGetSaveFileName(face.GetGuiWindow(), "Export", kCsvFilters, std::size(kCsvFilters), &path) &&
        !face.SmallDialogs().ExportTo(path) && !face.IsClosing())
        QzGuiMessageBox(face.GetGuiWindow(), "Could not export data.", "Export failure...", QZ_MB_ICONERROR);
    face.SetModalDialogOpen(false);
}

bool CZelSmallDialogs::ExportTo(const std::string& path)
{
    return ZelWritePhoneBookCsvFile(path, m_face.GetMenuLists().PhoneBookEntries());
}

// ---- Tips ----------------------------------------------------------------------------

bool CZelSmallDialogs::WantsMinimizeTip() const
{
    // Only the exact value 1 suppresses the tip; the same rule holds for the exit tip below.
    return CanShow() && GetSettingInt("minimize_tip_dialog:user_said_dont_show_again", 0) != 1;
}

bool CZelSmallDialogs::WantsExitTip() const
{
    return CanShow() && GetSettingInt("exit_tip_dialog:user_said_dont_show_again", 0) != 1;
}

void CZelSmallDialogs::ShowMinimizeTip()
{
    if (WantsMinimizeTip())
        m_face.RunModalFromLoop(&RunMinimizeTip);
}

void CZelSmallDialogs::RunMinimizeTip(CZelSIPUI& face)
{
    CZelSmallDialogs& self = face.SmallDialogs();
    // Reset so that the don't-show box opens unchecked each time.
    self.m_checks = {};
    const int32_t result = face.RunDialogBox(kMinimizeTipTemplate);
    self.AfterMinimizeTip(result, self.m_checks);
    face.SetModalDialogOpen(false);
}

void CZelSmallDialogs::AfterMinimizeTip(int32_t result, const TipChecks& checks)
{
    // The box counts only when the user leaves with OK.
    if (result == QZ_IDOK && checks.first)
        SetSettingInt("minimize_tip_dialog:user_said_dont_show_again", 1, false);
}

void CZelSmallDialogs::ShowExitTip()
{
    if (WantsExitTip())
        m_face.RunModalFromLoop(&RunExitTip);
}

void CZelSmallDialogs::RunExitTip(CZelSIPUI& face)
{
    CZelSmallDialogs& self = face.SmallDialogs();
    // The boxes open showing the current state, so pressing OK without changes rewrites the same
    // values.
    self.m_checks = self.ExitTipStart();
    // The tray host decides which of the two texts the main label and the start-hidden box use.
    const std::array<QzControlTemplate, 7> controls = ExitTipControls(QzGuiTrayHostPresent());
    const int32_t result =
        face.RunDialogBox({ZEL_DIALOG_EXIT_TIP, "caption", 500, 316, controls.data(), controls.size()});
    face.SetModalDialogOpen(false);
    self.AfterExitTip(result, self.m_checks);
}

CZelSmallDialogs::TipChecks CZelSmallDialogs::ExitTipStart() const
{
    // Launch with the session, start minimised, and don't-show, which always starts unchecked.
    return {m_face.GetLaunchOnWindowsStart(), GetSettingInt("settings:StartMinimized", 0) == 1, false};
}

void CZelSmallDialogs::AfterExitTip(int32_t result, const TipChecks& checks)
{
    if (result != QZ_IDOK || m_face.IsClosing())
        return;
    // The launch setting is changed only when the box differs from the current state.
    if (checks.first != m_face.GetLaunchOnWindowsStart())
        m_face.SetLaunchOnWindowsStart(checks.first);
    SetSettingInt("settings:StartMinimized", checks.second ? 1 : 0, false);
    if (checks.third)
        SetSettingInt("exit_tip_dialog:user_said_dont_show_again", 1, false);
    // Asks the face to reload its settings so the new values take effect at once.
    m_face.NotifyReloadSettingsByType(ZEL_RELOAD_FACE);
}

// ---- The run-minimised question -------------------------------------------------------

bool CZelSmallDialogs::WantsRunMinimized() const
{
    // A nonzero m_runMinimizedAt means the question was already asked in this run.
    return GetSettingInt("settings:ShowRunMinimizedDialog", 0) != 0 && !m_face.IsHeadless() &&
           !m_face.IsModalDialogOpen() && m_runMinimizedAt == 0;
}

void CZelSmallDialogs::AskRunMinimized()
{
    try {
        if (m_face.IsClosing())
            return;
        // With the question turned off, the stored StartMinimized choice decides instead, and the
        // window is hidden without asking.
        if (GetSettingInt("settings:ShowRunMinimizedDialog", 0) == 0) {
            if (GetSettingInt("settings:StartMinimized", 0) != 0)
                m_face.HideMainWindow();
            return;
        }
        if (WantsRunMinimized())
            m_face.RunModalFromLoop(&RunRunMinimized);
    } catch (...) {
        QZ_REPORT_FATAL();
    }
}

void CZelSmallDialogs::RunRunMinimized(CZelSIPUI& face)
{
    CZelSmallDialogs& self = face.SmallDialogs();
    // Reset so that the remember box opens unchecked.
    self.m_remember = false;
    const int32_t result = face.RunDialogBox(kRunMinimizedTemplate);
    face.SetModalDialogOpen(false);
    self.AfterRunMinimized(result, self.m_remember);
}

void CZelSmallDialogs::AfterRunMinimized(int32_t result, bool remember)
{
    // Asked once a run, whatever the answer.
    m_runMinimizedAt = std::max<uint64_t>(1, QzGetTickCount64());
    // Any other result only marks the question as asked; nothing is stored.
    if (result != kYes && result != kNo)
        return;
    if (remember)
        SetSettingInt("settings:ShowRunMinimizedDialog", 0, false);
    if (result == kYes)
        m_face.IconifyMainWindow();
}

// ---- The dialogs' messages ----------------------------------------------------------------

bool CZelSmallDialogs::OnDialogMessage(uint32_t dialogId, QzHDLG dialog, uint32_t message, uintptr_t wParam)
{
    try {
        const uint32_t id = QzCommandId(wParam);
        // Only a WM_COMMAND whose notification code is 0 counts as a click; other notifications
        // are passed on.
        const bool command = message == QZ_WM_COMMAND && QzCommandNotification(wParam) == 0;
        switch (dialogId) {
        case ZEL_DIALOG_IMPORT_OPTIONS:
            // The fields are filled from m_options, which RunImport loaded before opening the
            // dialog.
            if (message == QZ_WM_INITDIALOG) {
                QzGuiSetDlgItemText(dialog, kPrefix, m_options.prefix.c_str());
                QzGuiSetDlgItemText(dialog, kPostfix, m_options.postfix.c_str());
                QzGuiCheckDlgButton(dialog, kFirstLast, m_options.nameOrder != ZelNameLastFirst);
                QzGuiCheckDlgButton(dialog, kLastFirst, m_options.nameOrder == ZelNameLastFirst);
                return true;
            }
            if (!command)
                return false;
            if (id == kFirstLast || id == kLastFirst) {
                // Both radio buttons tell of a change: the one now chosen says the order.
                m_options.nameOrder =
                    QzGuiIsDlgButtonChecked(dialog, kLastFirst) ? ZelNameLastFirst : ZelNameFirstLast;
                return true;
            }
            // OK reads every field back into m_options and then falls through to end the dialog;
            // RunImport passes m_options to AfterImportOptions.
            if (id == kOk) {
                m_options.nameOrder =
                    QzGuiIsDlgButtonChecked(dialog, kLastFirst) ? ZelNameLastFirst : ZelNameFirstLast;
                std::string text;
                QzGuiGetDlgItemText(dialog, kPrefix, &text);
                m_options.prefix = ZelTrimBlanks(text);
                QzGuiGetDlgItemText(dialog, kPostfix, &text);
                m_options.postfix = ZelTrimBlanks(text);
            }
            if (id == kOk || id == kCancel) {
                QzGuiEndDialog(dialog, static_cast<int32_t>(id));
                return true;
            }
            return false;
        case ZEL_DIALOG_MINIMIZE_TIP:
        case ZEL_DIALOG_EXIT_TIP:
            // Both tips share control ids and differ only in their settings section and the number
            // of boxes they show.
            if (message == QZ_WM_INITDIALOG) {
                ZelApplyDialogTexts(dialog, dialogId == ZEL_DIALOG_MINIMIZE_TIP ? "minimize_tip_dialog"
                                                                                : "exit_tip_dialog");
                QzGuiCheckDlgButton(dialog, kTipCheck1, m_checks.first);
                QzGuiCheckDlgButton(dialog, kTipCheck2, m_checks.second);
                QzGuiCheckDlgButton(dialog, kTipCheck3, m_checks.third);
                return true;
            }
            if (!command)
                return false;
            // The boxes are read only on OK; Cancel leaves m_checks as it was when the dialog
            // opened.
            if (id == kOk) {
                m_checks = {QzGuiIsDlgButtonChecked(dialog, kTipCheck1),
                            QzGuiIsDlgButtonChecked(dialog, kTipCheck2),
                            QzGuiIsDlgButtonChecked(dialog, kTipCheck3)};
            }
            if (id == kOk || id == kCancel) {
                QzGuiEndDialog(dialog, static_cast<int32_t>(id));
                return true;
            }
            return false;
        case ZEL_DIALOG_RUN_MINIMIZED:
            // Returning true accepts the default set-up; the remember box starts unchecked.
            if (message == QZ_WM_INITDIALOG)
                return true;
            if (!command)
                return false;
            // Closing the window answers No (its Cancel is No's id).
            if (id == static_cast<uint32_t>(kYes) || id == static_cast<uint32_t>(kNo)) {
                m_remember = QzGuiIsDlgButtonChecked(dialog, kRemember);
                QzGuiEndDialog(dialog, static_cast<int32_t>(id));
                return true;
            }
            return false;
        // Messages for any other dialog are left unhandled.
        default:
            return false;
        }
    } catch (...) {
        // An exception is reported and the message counts as unhandled.
        QZ_REPORT_FATAL();
    }
    return false;
}
