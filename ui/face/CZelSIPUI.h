#pragma once
// The phone face: the component a person uses. It owns the main window and its skin,
// turns the other components' notifications into what the face shows (line states,
// caller, call timer, registration and network status) and the person's clicks, keys and
// pasted text into requests (dial, answer, hold by line choice, hang up).
//
// It runs on a queue thread with a hidden window; with a display its windows live on the
// same thread, whose loop then also serves GTK. Without one (or with -headless) it keeps
// the same logic and draws nothing. A later start of the program hands its dial target
// over through the instance window; the user's exit un-registers before the program ends.
//
// The face owns a class for each job and hands each notification to the one whose job it
// is: CZelFaceLines the lines and calls, CZelFaceDialing dialing's rules and memory,
// CZelFaceStatus the status line, CZelFaceAccounts the accounts, CZelFaceWindow the main
// window, CZelFacePainter its drawing, CZelFaceMenu the menu window, CZelFaceCodecs the
// codec buttons, CZelFaceHandset the hand-set's hook. What is left here is what the
// elements do, what they ask of the other components, and the glue to the menu and the
// dialogs.
//
// Files: this one life cycle, settings and the tick; CZelSIPUILines.cpp what the lines
// show and the line notifications; CZelSIPUIDial.cpp dialing on the lines;
// CZelSIPUIStatus.cpp the other notifications and settings reload; CZelSIPUIMainWindow.cpp
// the window's messages and element actions; CZelSIPUIAccounts.cpp the account menu and
// pages; CZelSIPUIHelpers.cpp the menu's lists, addresses opened and launch with the session.
#include <array>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "QzUtils/CQzLifeTime.h"
#include "QzUtils/CQzStopFlag.h"
#include "QzUtils/CQzString.h"
#include "QzUtils/CQzTimer.h"
#include "app/IZelAppModule.h"
#include "app/ZelAudioStatus.h"
#include "app/ZelLineState.h"
#include "app/interfaces/CQzProxyIZelSIPUI.h"
#include "app/interfaces/IZelAudioManager.h"
#include "app/interfaces/IZelHTTPCalls.h"
#include "app/interfaces/IZelLanthor.h"
#include "app/interfaces/IZelPellan.h"
#include "app/interfaces/IZelRTPManager.h"
#include "app/interfaces/IZelSIPProtocol.h"
#include "app/interfaces/IZelUSB.h"
#include "platform/instance/QzPlatformInstance.h"
#include "ui/dialogs/CZelDiagnosticsWindow.h"
#include "ui/face/CZelFaceAccounts.h"
#include "ui/face/CZelFaceCodecs.h"
#include "ui/face/CZelFaceDialing.h"
#include "ui/face/CZelFaceHandset.h"
#include "ui/face/CZelFaceLines.h"
#include "ui/face/CZelFaceMenu.h"
#include "ui/face/CZelFacePainter.h"
#include "ui/face/CZelFaceWindow.h"
#include "ui/face/CZelFaceStatus.h"
#include "ui/dialogs/CZelMessageWindow.h"
#include "ui/menu/CZelMenuLists.h"
#include "ui/skin/CZelSkin.h"
#include "ui/face/CZelMenuSink.h"
#include "ui/face/ZelFacePeers.h"
#include "ui/menu/CZelMenuWindow.h"
#include "ui/skin/ZelPopupMenu.h"
#include "ui/skin/ZelWindows.h"

class CZelProvisioningDialog;
class CZelCustomLoginDialog;
class CZelSmallDialogs;

// What a provider's account answer leaves with the face: its help and logo pages, the
// login that gives a session key, the balance page, and the name and password the
// provider knows the person by (sent to those two). Held for this run only.
struct ZelProviderLinks {
    std::string help, logo, sessionId, balance, user, password;
};

class CZelTuningWizard;

class CZelSIPUI : public CQzLifeTime,
                  public IQzTimerSink,
                  public IZelUIElementSink,
                  public IZelSIPUI,
                  public IZelWindowOwner,
                  public IZelFaceStatusHost,
                  public IZelMenuSinkHost,
                  public IZelFaceMenuHost,
                  public IZelFaceHandsetHost
{
  public:
    // The class of a line message that tells a call failed (or was not placed).
    static constexpr uint32_t kCallFailedMessage = 7;

    using TLineInfo = CZelFaceLines::TLineInfo;

    static constexpr uint32_t kMaxAccounts = CZelFaceAccounts::kMaxAccounts;
    static constexpr uint64_t kTickMs = 450;
    // The tick of a face at rest: nothing blinks, runs or waits to be shown.
    static constexpr uint64_t kRestTickMs = 10000;
    static constexpr uint32_t kTrayShow = 28;
    static constexpr uint32_t kTrayExit = 56;

    // app: the module's face, for settings, the codec table and the exit.
    explicit CZelSIPUI(IZelAppModule& app);
    ~CZelSIPUI() override;

    QZ_FORWARD_REFERENCE();

    int32_t Init(uint32_t phase) override;
    int32_t Done(uint32_t phase) override;

    // IZelSIPUI
    int32_t NotifyLineState(uint32_t line, uint32_t account, uint32_t state, uint8_t alert) override;
    int32_t NotifyLineMessage(uint32_t line, uint32_t messageClass, const char* text) override;
    int32_t NotifyLineHungUp(uint32_t line) override;
    int32_t NotifyRequestLineSelect(uint32_t line, uint8_t flag) override;
    int32_t NotifyLineCallerID(uint32_t line, const char* name, const char* address,
                               const char* callId) override;
    int32_t NotifyUsingCodec(uint32_t line, uint32_t codec) override;
    int32_t NotifyRequestSettingsDialog() override;
    int32_t NotifyRequestAudioTuningWizard() override;
    int32_t NotifyRequestCustomLoginDialog() override;
    int32_t NotifyRequestProvisioningDialog() override;
    int32_t NotifyAddDiagnosticInformation(const char* text) override;
    int32_t NotifyProtocolShutdownOk() override;
    int32_t NotifyRegister(uint32_t state) override;
    int32_t NotifyRegisterForProxyID(uint32_t account, uint32_t state) override;
    int32_t NotifyLanthor(uint32_t value) override;
    int32_t NotifyLevels(uint32_t speakerLevel, uint32_t microphoneLevel) override;
    int32_t NotifyEnableConferencing(uint8_t on) override;
    int32_t NotifyEnableConferencingForLine(uint32_t line, uint8_t on) override;
    int32_t NotifySecureMode(uint32_t line, uint32_t mode, const char* text, const char* text2) override;
    int32_t NotifyAudioState(uint32_t state) override;
    int32_t NotifyNATMode(uint8_t discovering, uint32_t firewallType) override;
    int32_t NotifyMessagesAvailable(const char* messages, uint8_t flag) override;
    int32_t NotifyProvisioningIniData(const char* iniText) override;
    int32_t NotifyProvisioningSecurityJPG(void* bitmap, void* pixels) override;
    int32_t NotifyProvisioningCountries(const char* countries) override;
    int32_t NotifyProvisioningAccountCreated(const char* result, uint8_t created) override;
    int32_t NotifyUIEvent(uint32_t element, uint32_t state) override;
    int32_t NotifyDialIfCanDial(uint8_t flag) override;
    int32_t NotifyAllowTones(uint8_t allow) override;
    int32_t NotifyActivateMenuIfNotActive() override;
    int32_t NotifyVirtualKeyDown(uint32_t key, uint32_t modifiers, uint8_t toMenu) override;
    int32_t NotifyVirtualKeyUp(uint32_t key, uint32_t modifiers, uint8_t toMenu) override;
    int32_t NotifyOffHook() override;
    int32_t NotifyOnHook() override;
    int32_t NotifyCustomLoginFailed(uint32_t reason) override;
    int32_t NotifyBalanceUpdated(const char* balance) override;
    int32_t NotifyCallRequested(uint32_t line, uint32_t account, const char* target,
                                const char* callId) override;
    int32_t NotifyReloadSettings() override;
    int32_t NotifyReloadSettingsByType(uint32_t type) override;
    int32_t NotifyRequestShowHeadless(uint8_t show) override;
    int32_t NotifyMenuLoaded() override;
    int32_t NotifyCalibrateAudioComplete(uint32_t level) override;
    int32_t NotifyMicrophoneTestState(uint8_t state) override;
    int32_t NotifyRingTone(uint32_t fileId1, uint32_t fileId2, uint32_t fileId3, uint32_t fileId4,
                           const char* name) override;
    int32_t NotifyRegisterRefused(uint32_t account, uint32_t status, const char* reason) override;

    // The settings store's refused writes reach the face, posted to its own thread (on:
    // from now on; off: no more).
    void WatchSettingsWrites(bool on);
    // Says the store's last refused write, when one waits.
    int32_t SaySettingsNotSaved();
    // How long a refused call's reason stays on its line before the line is let go.
    static constexpr uint64_t kCallFailedShowMs = 4000;

    // IQzTimerSink
    int32_t NotifyTimeEvent(uint32_t timerId, uint32_t reason) override;

    // IZelUIElementSink
    void InvalidateWindow(QzHGUIWND window) override;
    void InvalidateElement(const CZelRectangle& rect, QzHGUIWND window) override;
    void OnElementEvent(uint32_t elementId, int32_t state) override;
    QzHCURSOR GetElementCursor() override;

    // IZelWindowOwner (the main window, kind 1)
    intptr_t OnWindowMessage(uint32_t kind, const ZelWindowMessage& message, bool& handled) override;
    bool OnDialogMessage(uint32_t dialogId, QzHDLG dialog, uint32_t message, uintptr_t wParam,
                         intptr_t lParam) override;

    // A dial target from the command line or a later start; runs on this thread.
    int32_t DialTarget(const char* target);
    // Runs GTK's loop on this thread (posted once the window exists).
    int32_t RunGuiLoopHere();

    // The user's exit, from any thread: the SIP component un-registers, then the program's
    // loop is asked to end - at the latest after kExitBoundMs.
    void RequestExit();
    int32_t BeginExit();
    static constexpr uint32_t kExitBoundMs = 8000;

    // Without the life-time phases (tests): the peers, then the settings and the skin
    // loaded off-screen; shown: as if a display showed the face.
    void AttachPeers(const ZelFacePeers& peers) { m_peers = peers; }
    bool StartOffScreen(bool shown = false);
    // The settings, then the main window (which loads the skin): on this thread's display
    // unless headless. CloseWindows takes it down again (phase 5 does too).
    bool OpenWindows(bool headless);
    void CloseWindows();
    // One run of the 450 ms tick.
    void Tick();
    // The tick runs every kTickMs while it has work (a line, the exit, a blink, a passing
    // news, the push-to-talk key's poll, an open menu or message), at rest every
    // kRestTickMs with a face, and not at all headless without a line.
    void UpdateTickTimer() override;
    bool TickHasWork(uint64_t now) const;
    // Un-registration done: the program ends once no line is left, or 20 ms after the exit.
    void EndExitWhenDone(uint64_t now);
    // The whole face with its text fields, as the window shows it.
    void PaintFace(QzHDC dc);

    // Read-outs for the face's tests and the window.
    const CZelSkin& GetSkin() const { return m_skin; }
    QzHWND GetMainWindow() const { return m_window.Main(); }
    CZelSkin& GetSkin() { return m_skin; }
    // The lines and calls: records, the line chosen, the ringing line displayed.
    const CZelFaceLines& Lines() const { return m_lines; }
    // The status line, its news, troubles, registrations and balance.
    CZelFaceStatus& Status() { return m_status; }
    const CZelFaceStatus& Status() const { return m_status; }
    // What the face draws, and whether it reads otherwise as time passes.
    const CZelFacePainter& Painter() const { return m_painter; }
    // Dialing's rules and memory: the letters mode, the history, the addresses.
    const CZelFaceDialing& Dialing() const { return m_dialing; }
    bool IsExiting() const override { return m_bExiting; }
    bool IsQuitPosted() const { return m_bQuitPosted; }
    bool IsShowPending() const { return m_window.IsShowPending(); }
    bool HasFocus() const { return m_window.HasFocus(); }
    uint32_t GetBringToFrontCount() const { return m_window.BringToFrontCount(); }
    bool IsHiddenToTray() const { return m_window.IsHiddenToTray(); }
    CZelMessageWindow& GetMessageWindow() { return m_messageWindow; }
    CZelDiagnosticsWindow& GetDiagnosticsWindow() { return m_diagnostics; }

    // Dialing (CZelSIPUIDial.cpp).
    void OnDigit(char c);
    void OnTypedCharacter(uint32_t c);
    void DialOrHangup(bool dial);
    // A number to call on a free line: handed over from outside (the command line, a
    // second start), or the last number dialled again.
    void DialFromCommandLine(const char* target, bool handedOver = true);
    // Pasted text, as if typed.
    void PasteText(const std::string& text);
    CQzString CopyText() const;

    // Accounts (CZelSIPUIAccounts.cpp).
    void LoadProxyList();
    // Every account written back (a missing one as the default record), then reloaded.
    void SaveProxyList();
    const ZelFaceAccount* GetProxyInfo(uint32_t id, bool noFallback) const override
    {
        return m_accounts.Find(id, noFallback);
    }
    CQzString FirstAccountUserName() const { return m_accounts.FirstUserName(); }
    // The account popup menu's entries: command id (account + 1), text, checked.
    std::vector<ZelMenuEntry> AccountMenuEntries() const;
    // An account page's status row, from its settings as they stand: whether the phone
    // uses the account, and if not, why.
    void ShowAccountStatus(CZelMenu2* page) override;
    // The status rows of every account page under the node.
    void ShowAccountStatuses(CZelMenu2* node);
    // Leaving a page of an account the phone will not use: the face's status says why.
    void SayAccountNotUsed(CZelMenu2* page) override;
    // The choice of an entry of that menu (account id + 1; the last id opens the wizard).
    void OnAccountMenuChoice(uint32_t command);
    void OnTrayEvent(uint32_t event);

    // What the dialogs ask of the face (ui/face/CZelProvisioningDialog.cpp,
    // ui/face/CZelCustomLoginDialog.cpp): one modal dialog at a time.
    CZelProvisioningDialog& Provisioning() override { return *m_provisioning; }
    CZelCustomLoginDialog& CustomLogin() { return *m_customLogin; }
    CZelSmallDialogs& SmallDialogs() override { return *m_smallDialogs; }
    IZelAppModule& GetApp() { return m_app; }
    const ZelFacePeers& GetPeers() const override { return m_peers; }
    QzHGUIWND GetGuiWindow() const { return m_window.Gui(); }
    bool IsClosing() const { return m_stop.IsStopping(); }
    bool IsHeadless() const override { return m_headless; }
    bool IsModalDialogOpen() const { return m_modalDialogOpen; }
    void SetModalDialogOpen(bool open) { m_modalDialogOpen = open; }
    // Runs a modal dialog from the GUI loop, not inside the notification that asked for it,
    // so that the dialog's own loop serves the face's queue; marks the one dialog open.
    // False when it could not be handed over.
    bool RunModalFromLoop(void (*run)(CZelSIPUI& face));
    // The same, unless a dialog is open or this one closed (closedAt, 0: never) less than
    // pauseMs ago, so that a dialog the user just closed is not thrown back at once.
    bool RunModalFromLoopAfterPause(uint64_t closedAt, uint64_t pauseMs, void (*run)(CZelSIPUI& face));
    // Runs the dialog over the face's window until it ends and gives its result; cancelled
    // at once while the face is closing.
    int32_t RunDialogBox(const QzDialogTemplate& dialogTemplate);
    void SetPopToTop(bool popToTop) { m_handset.SetPopToTop(popToTop); }
    void SetProviderLinks(ZelProviderLinks links) { m_links = std::move(links); }
    const ZelProviderLinks& GetProviderLinks() const { return m_links; }
    // For tests: what stands in for the desktop's URL opener (which only ever gets a web
    // address).
    void SetUrlOpener(std::function<bool(const char* url)> opener) { m_urlOpener = std::move(opener); }
    // Work run later on this component's queue (the stub is freed there).
    void PostToQueue(IQzStub* stub);
    // Runs call later on the face's thread (from any thread).
    void PostCall(std::function<void()> call);
    // The main window minimised; hidden to the tray (iconified without a tray host).
    void IconifyMainWindow();
    void HideMainWindow();
    // Menu lists and helpers (CZelSIPUIHelpers.cpp).
    // The menu has loaded (on this thread): its lists are filled and the launch item set.
    void FillMenuLists(CZelMenu2* root);
    // At shut-down, before the menu's root goes: the lists are written to the settings.
    std::vector<std::string> SaveMenuLists();
    // At stop: the menu's lists, the dial history, the levels and the call options, in one
    // commit of the settings (one wait for the disk).
    void SaveAtStop();
    CZelMenuLists& GetMenuLists() { return m_menuLists; }
    // Web addresses only; "custom_login" asks for the custom login dialog.
    bool OpenURL(const std::string& text);
    bool OpenURLFromSetting(const char* key);
    // A local document (already checked to be one) through the same opener; the stand-in
    // opener of the tests gets it as a "file://" address.
    bool OpenLocalFile(const std::string& path);
    // The question and logo elements: the provider's page for it, else the element's
    // ":href"; an address with "$sessionID$" is opened after the provider's login.
    void OpenElementAddress(uint32_t elementId);
    bool GetLaunchOnWindowsStart() const;
    bool SetLaunchOnWindowsStart(bool on) override;
    void RefreshLaunchOnStartItem() override;

    // The menu window (CZelSIPUIMenu.cpp). Off-screen (tests) the menu loads without a
    // window; loaded runs on the loading thread (the face's own start posts NotifyMenuLoaded).
    bool LoadMenuOffScreen(std::function<void()> loaded);
    // The menu window with the face's windows; loaded (the face's own proxy when empty)
    // hears from the loading thread that the menu is built.
    void CreateMenuWindow(std::function<void()> loaded = {});
    CZelMenuWindow* GetMenuWindow() const override { return m_menu.Window(); }
    CZelRootMenu2* GetRootMenu() const { return m_menu.Root(); }
    bool IsMenuSetUp() const { return m_menu.IsSetUp(); }
    CZelMenuSink& GetMenuSink() { return m_menuSink; }
    // A list entry called from the menu: its account's prefix, then its address.
    void DialMenuEntry(uint32_t proxyId, const std::string& url) override;
    bool AddMenuPhoneBookEntry(uint32_t proxyId, const std::string& name, const std::string& url) override;
    void OnMenuDiagnostics(bool clear) override;
    void ExitFromMenu() override { OnElementEvent(ZEL_EL_EXIT, 1); }
    // A person's request for the settings (the settings key, F8, the provisioning dialog's
    // choice of an existing account): the first account page, with the menu window, even
    // when the menu shows another page; once within kSettingsReshowMs.
    void OpenSettings();
    static constexpr uint64_t kSettingsReshowMs = 5000;

  private:
    // Life cycle (CZelSIPUI.cpp).
    void LoadLineSettings();
    void LoadSettings();
    // DND and auto-answer as stored: the SIP component is told (its own settings reload
    // clears both), and the face shows them.
    void ApplyCallOptions();
    void BringToFront();
    // The close element and the window's close: the exit tip, then hidden to the tray.
    void HideToTray();
    void StoreLevelsAndOptions();
    uint32_t OnInstanceMessage(const QzInstanceMessage& message);
    void EndExit();

    // Lines (CZelSIPUILines.cpp).
    TLineInfo* GetLineInfo(int32_t line, bool noCreate, bool select);
    // How the SIP component learns of a line choice: a person's pick (RequestLineSelect,
    // which answers a ringing line), a person starting to dial on a line not yet theirs
    // (RequestLineForDialing, which never answers a call), or a line it took itself.
    enum class ELineChoice { Select, ForDialing, Taken };
    void SelectLine(int32_t line, ELineChoice how = ELineChoice::Select);
    // The line's record to dial on, made current: a line not yet the person's is asked of
    // the SIP component for dialing, and a call that took it meanwhile is left alone.
    TLineInfo* LineToDialOn(int32_t line);
    void UpdateDialButtons();
    void RunIncomingDisplay(uint64_t now, bool forced);
    // The ignore and voice-mail buttons as the displayed ringing line allows.
    void ShowIncomingButtons();
    void SetMetersToZero();
    // Some call carries voice (early media, a call that is up): the meters tell how it sounds.
    bool CallCarriesVoice() const;
    // Refused calls whose reason has been shown long enough are hung up.
    void LetRefusedCallsGo(uint64_t now);
    // What the sound library said while this thread listed devices or opened mixers.
    void PassOnAudioLibraryNews();
    // Both sound directions have devices named in the settings: the system's are not used.
    bool UsesConfiguredDevicesOnly() const;

    // Dialing (CZelSIPUIDial.cpp).
    void RecomputeSuggestion(TLineInfo* record);
    void OnKeypad(uint32_t elementId);
    void OnDialElement(uint32_t elementId);
    void OnClear();
    void OnTab();
    // Hang-up in the conference view: every call of the conference ends.
    void EndConference();
    // Hang-up while the display names a ringing call, or with no call chosen while one
    // rings: that call is refused.
    void RefuseRingingCall();
    // The calls that ring are silenced here, neither answered nor refused.
    void SilenceRinging();
    // The transfer element: starts the entry of a target on the current call, sends the
    // call to the target typed, or joins it with the call another line holds.
    void OnTransfer();
    // Enter sends the target typed, Escape ends the entry; false for other keys.
    bool OnTransferKey(uint32_t key, uint32_t modifiers);
    void EndTransferEntry(TLineInfo* record);
    void Redial();
    // Asks the SIP component for the call and waits for its answer: placed (on this line,
    // or on another when a call took this one meanwhile: that line is then selected) or
    // refused with the reason. typed is the line's dial string; a target handed over from
    // outside (handedOver) also tells standard error what became of it.
    void PlaceCall(uint32_t line, const CQzString& address, uint32_t account, const CQzString& typed,
                   bool handedOver);
    // A call on a line the face has no record of: the line is taken for dialing first, and
    // the call is placed on the line the SIP component took and selected. A call answered
    // on a line that is not selected is put on hold, and the face may hear of the call
    // only after its answer.
    void PlaceCallOnFreeLine(int32_t line, const CQzString& address, uint32_t account, const CQzString& typed,
                             bool handedOver);
    // The SIP component's answer to a line asked for dialing: the line it took (-1: none).
    void OnLineTakenForDialing(uint32_t taken);

    // IZelFaceStatusHost
    void RedrawFace() override { InvalidateWindow(nullptr); }
    void AddToTrace(const std::string& text) override { NotifyAddDiagnosticInformation(text.c_str()); }
    bool IsFaceShown() const override;
    uint64_t TimeToRead(const std::string& text) const override;

    // IZelMenuSinkHost (the rest is public above)
    uint32_t GetNatType() const override { return m_natType; }
    void RedrawForMenu() override;

    // IZelFaceMenuHost (and IsHeadless above)
    void RedrawDialButtons() override;

    // IZelFaceHandsetHost (and UpdateTickTimer above)
    void SelectLineForHandset(int32_t line) override { SelectLine(line); }
    void DialOnLineForHandset(int32_t line) override { LineToDialOn(line); }

    // Main window (CZelSIPUIMainWindow.cpp).
    void OnMouse(uint32_t message, ZelPoint point);
    void OnKeyDown(uint32_t key, uint32_t modifiers);
    void OnKeyUp(uint32_t key, uint32_t modifiers);
    void OnCharacter(uint32_t c);
    // The push-to-talk key went down (a hot key, or seen by the tick's poll): pressed once
    // until the poll sees it let go.
    void PressPushToTalk(uint32_t key);
    void ShowAccountMenu(ZelPoint point);
    void ShowTrayMenu();
    void ReleasePressedButtons();

    bool IsUp() const { return !m_stop.IsStopping(); }

    IZelAppModule& m_app;
    ZelFacePeers m_peers;
    CZelSkin m_skin{this};
    CZelFaceAccounts m_accounts;
    CZelFaceStatus m_status{*this, m_accounts};
    CZelFaceDialing m_dialing{m_accounts, m_menuLists};
    CZelFaceLines m_lines;
    CZelFacePainter m_painter{m_skin, m_lines, m_status, m_accounts, m_bExiting};

    // Life.
    CQzStopFlag m_stop;
    // The settings store holds our write hook: taken back at stop, or at the latest here,
    // never after the stop phase (the store may be gone by the time the last reference goes).
    bool m_watchingWrites = false;
    bool m_bExiting = false;
    uint64_t m_exitStamp = 0;
    bool m_bQuitPosted = false;
    bool m_protocolShutDown = false;
    uint32_t m_exitTimerId = 0;
    uint32_t m_tickTimerId = 0;
    uint64_t m_tickPeriod = 0;
    bool m_headless = true;
    bool m_guiLoop = false;
    CQzInstanceWindow m_instanceWindow;

    // Windows and drawing.
    CZelFaceWindow m_window{m_skin};
    CZelFaceHandset m_handset{m_lines, m_window, m_peers, *this};

    // Switches from settings.
    bool m_pushToTalk = false;
    uint32_t m_pushToTalkKey = 123;
    bool m_pushToTalkPressed = false;
    CZelFaceCodecs m_codecs{m_app.GetCodecTable(), m_skin};

    // Lines.
    bool m_showIgnore = false;
    bool m_showVoiceMail = false;
    bool m_tonesAllowed = true;

    // Dialing.
    // The call a request carried, placed on the line taken (-1: none was free).
    void PlaceCallOnTakenLine(const CZelFaceDialing::TDialLineRequest& asked, int32_t line);

    ZelProviderLinks m_links;
    std::function<bool(const char*)> m_urlOpener;

    // Menu.
    CZelMenuSink m_menuSink{*this};
    CZelFaceMenu m_menu{*this, *this, m_menuSink, m_skin, *this};
    uint64_t m_settingsShownAt = 0; // when the settings request last opened the account page
    uint32_t m_natType = 0;

    // The audio tuning wizard while it runs (from the GUI loop).
    std::unique_ptr<CZelTuningWizard> m_wizard;
    void RunTuningWizard();

    // Dialogs.
    bool m_modalDialogOpen = false;
    std::unique_ptr<CZelProvisioningDialog> m_provisioning;
    std::unique_ptr<CZelCustomLoginDialog> m_customLogin;
    std::unique_ptr<CZelSmallDialogs> m_smallDialogs;
    // The menu's run-time lists.
    CZelMenuLists m_menuLists{m_app.GetSettings()};

    CZelMessageWindow m_messageWindow;
    CZelDiagnosticsWindow m_diagnostics;

    QZ_SERVE_INTERFACE(CZelSIPUI, IZelSIPUI, CQzProxyIZelSIPUI, ZEL_REGISTRATION_SIP_UI);
    QZ_SERVE_INTERFACE(CZelSIPUI, IQzTimerSink, CQzProxyIQzTimerSink, nullptr);
};
