#pragma once
// The phone face's small dialogs, one modal dialog at a time and none while closing or
// headless:
//   374  the phone book import's options (prefix, postfix, name order), then the open-file
//        chooser; the file is read and stored on the import's own thread, its entries join
//        the menu's phone book step by step on the face's thread, and the status shows the
//        progress once the import has run for a second;
//        the export's save-file chooser, and a stop box when the file cannot be written;
//   397  the minimise tip and 398 the exit tip (launch with the session, start hidden),
//        texts from the settings sections "minimize_tip_dialog" and "exit_tip_dialog";
//   373  the run-minimised question after a login.
// Each dialog runs from the GUI loop (CZelSIPUI::RunModalFromLoop); what follows its
// answer is a step of its own, which the tests drive without a display.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "QzUtils/CQzString.h"
#include "platform/gui/QzPlatformDialog.h"
#include "ui/menu/CZelPhoneBookImport.h"

class CZelSIPUI;

class CZelSmallDialogs
{
  public:
    enum Control : uint32_t {
        kRemember = 1042,  // 373: remember the answer
        kFirstLast = 1043, // 374: "First Name Last Name"
        kLastFirst = 1044, // 374: "Last Name, First Name"
        kPrefix = 1045,
        kPostfix = 1046,
        kTipCheck1 = 1047, // 397: don't show; 398: launch with the session
        kTipCheck2 = 1048, // 398: start hidden
        kTipCheck3 = 1049, // 398: don't show
        kMainText = 1050,
        kGroup = 1051,
        kTheseCanBe = 1052,
        kPrefixLabel = 1053,
        kPostfixLabel = 1054,
    };
    // The answer of the run-minimised question's buttons.
    static constexpr int32_t kYes = 1;
    static constexpr int32_t kNo = 2;

    // The check boxes of a tip: 397 uses the first (don't show); 398 all three (launch
    // with the session, start hidden, don't show).
    struct TipChecks {
        bool first = false;
        bool second = false;
        bool third = false;
        bool operator==(const TipChecks&) const = default;
    };

    explicit CZelSmallDialogs(CZelSIPUI& face);
    CZelSmallDialogs(const CZelSmallDialogs&) = delete;
    CZelSmallDialogs& operator=(const CZelSmallDialogs&) = delete;
    ~CZelSmallDialogs();

    // The menu's commands: import for the account proxyId, export.
    void Import(uint32_t proxyId);
    void Export();
    // The minimise and close elements, and a login that went through.
    void ShowMinimizeTip();
    void ShowExitTip();
    void AskRunMinimized();
    bool OnDialogMessage(uint32_t dialogId, QzHDLG dialog, uint32_t message, uintptr_t wParam);
    // The face closes: a running import stops after its current step, and every entry it
    // stored joins the menu's phone book (which the face then saves).
    void Close();

    // The steps, also driven by the tests without a display.
    bool CanShow() const;
    bool CanImport() const;
    bool WantsMinimizeTip() const;
    bool WantsExitTip() const;
    bool WantsRunMinimized() const;
    // Dialog 374 ended: OK stores the options typed (prefix and postfix trimmed); true when
    // the import goes on to its file.
    bool AfterImportOptions(int32_t result, const ZelImportOptions& typed);
    // Starts the import of the file for the account with the stored options; false when
    // one runs already. It runs until its end has reached the face.
    bool StartImport(const std::string& path, uint32_t proxyId);
    bool IsImporting() const { return m_importing; }
    // The account the last import asked for from the menu puts its entries in.
    uint32_t ImportAccount() const { return m_importProxy; }
    // Writes the menu's phone book; false when the file could not be written.
    bool ExportTo(const std::string& path);
    void AfterMinimizeTip(int32_t result, const TipChecks& checks);
    TipChecks ExitTipStart() const;
    void AfterExitTip(int32_t result, const TipChecks& checks);
    void AfterRunMinimized(int32_t result, bool remember);
    // Where the import's calls go: by default the face's queue; tests run them themselves.
    void SetPoster(CZelPhoneBookImport::Post post) { m_post = std::move(post); }

  private:
    static void RunImport(CZelSIPUI& face);
    static void RunExport(CZelSIPUI& face);
    static void RunMinimizeTip(CZelSIPUI& face);
    static void RunExitTip(CZelSIPUI& face);
    static void RunRunMinimized(CZelSIPUI& face);
    void PostToFace(std::function<void()> call);
    void OnImportProgress(size_t read, size_t total);
    void OnImportStored(const std::vector<ZelPhoneBookEntry>& entries);
    void OnImported(const ZelPhoneBookImportResult& result);

    CZelSIPUI& m_face;
    CZelPhoneBookImport::Post m_post;
    std::unique_ptr<CZelPhoneBookImport> m_import;
    uint32_t m_importProxy = 0;
    ZelImportOptions m_options; // what dialog 374 shows and reads
    uint32_t m_importNext = 0;  // the stored number of the import's next entry
    TipChecks m_checks;         // what the open tip shows and reads
    bool m_remember = false;    // 373's box
    uint64_t m_runMinimizedAt = 0;
    bool m_importing = false;
    bool m_progressShown = false;
    CQzString m_statusBeforeImport;
};
