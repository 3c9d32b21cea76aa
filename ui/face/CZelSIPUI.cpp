// The phone face's life cycle: peers, settings, windows, the 450 ms tick, bringing the
// face to the front and hiding it to the tray, and the user's exit.
#include "ui/face/CZelSIPUI.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <new>

#include "QzUtils/CQzErrorStack.h"
#include "QzUtils/CQzProxyRegistrar.h"
#include "QzUtils/QzUtilsHelpers.h"
#include "app/ZelCommandLine.h"
#include "app/ZelLineState.h"
#include "app/ZelSettings.h"
#include "platform/audio/QzPlatformAlsaLog.h"
#include "platform/audio/QzPlatformAudio.h"
#include "platform/registry/QzRegistryStore.h"
#include "platform/gui/QzPlatformBitmap.h"
#include "platform/gui/QzPlatformDesktop.h"
#include "platform/gui/QzPlatformGtk.h"
#include "ui/face/CZelCustomLoginDialog.h"
#include "ui/face/CZelProvisioningDialog.h"
#include "ui/dialogs/CZelTuningWizard.h"
#include "ui/face/CZelSmallDialogs.h"
#include "ui/face/ZelFaceText.h"
#include "ui/skin/ZelSkinHelpers.h"

namespace
{

struct ModalRun {
    CZelSIPUI* face;
    void (*run)(CZelSIPUI& face);
};

} // namespace

CZelSIPUI::CZelSIPUI(IZelAppModule& app)
    : m_app(app), m_provisioning(std::make_unique<CZelProvisioningDialog>(*this)),
      m_customLogin(std::make_unique<CZelCustomLoginDialog>(*this)),
      m_smallDialogs(std::make_unique<CZelSmallDialogs>(*this))
{
    m_messageWindow.SetChecker([this] {
        if (m_peers.http != nullptr)
            m_peers.http->CheckForMessages();
    });
    // F8 in the trace window asks for the settings however recently they were opened.
    m_diagnostics.SetSettingsRequest([this] {
        m_settingsShownAt = 0;
        OpenSettings();
    });
}

CZelSIPUI::~CZelSIPUI()
{
    WatchSettingsWrites(false);
    // A running import stops before the lists it fills go.
    m_smallDialogs->Close();
    if (CQzTimer* timer = QzGetTimer())
        for (uint32_t id : {m_tickTimerId, m_exitTimerId})
            if (id != 0)
                timer->KillTimer(id);
    m_instanceWindow.Destroy();
    m_menu.Destroy();
    m_skin.DestroySkin();
    m_painter.DeleteFonts();
    m_window.FreeCursor();
}

int32_t CZelSIPUI::Init(uint32_t phase)
{
    try {
        if (phase == QZ_PHASE_FIND_PEERS) {
            m_peers.sip = QzFindPeer<IZelSIPProtocol>(ZEL_REGISTRATION_SIP_PROTOCOL);
            m_peers.http = QzFindPeer<IZelHTTPCalls>(ZEL_REGISTRATION_HTTP_CALLS);
            m_peers.audio = QzFindPeer<IZelAudioManager>(ZEL_REGISTRATION_AUDIO_MANAGER);
            m_peers.usb = QzFindPeer<IZelUSB>(ZEL_REGISTRATION_USB);
            m_peers.rtp = QzFindPeer<IZelRTPManager>(ZEL_REGISTRATION_RTP_MANAGER);
            m_peers.lanthor = QzFindPeer<IZelLanthor>(ZEL_REGISTRATION_LANTHOR);
            m_peers.pellan = QzFindPeer<IZelPellan>(ZEL_REGISTRATION_PELLAN);
        } else if (phase == QZ_PHASE_START) {
            if (!m_instanceWindow.Create(ZEL_MAIN_WINDOW_CLASS, [this](const QzInstanceMessage& message) {
                    return OnInstanceMessage(message);
                }))
                QzReportError(
                    true, static_cast<uint32_t>(E_FAIL),
                    "The phone's main window could not be made: a later start cannot hand over its number", 1,
                    nullptr, nullptr, 0);
            // A display is used only when the program is not headless and GTK opens here.
            const bool headless = m_app.IsHeadless() || !QzGuiInit();
            const bool opened = OpenWindows(headless);
            if (opened)
                CreateMenuWindow();
            if (opened && !headless) {
                // GTK's loop takes over this thread's queue once this phase is done.
                auto* stub = new CQzStubCall<&CZelSIPUI::RunGuiLoopHere>();
                if (stub != nullptr) {
                    m_guiLoop = true;
                    QzPostWork(m_proxyIZelSIPUI.GetWindow(), m_proxyIZelSIPUI.GetThreadId(), stub,
                               static_cast<void*>(this));
                }
            }
            UpdateTickTimer();
            WatchSettingsWrites(true);
            // A settings file the start found damaged: what was recovered, and where the
            // damaged file is.
            if (const std::string recovery = m_app.GetSettings().TakeRecoveryNotice(); !recovery.empty())
                m_status.SayProblem(CZelFaceStatus::EProblem::Settings,
                                    ZelFacePrintable(recovery.c_str()).GetString());
        }
    } catch (...) {
        QZ_REPORT_FATAL();
    }
    return CQzLifeTime::Init(phase);
}

bool CZelSIPUI::OpenWindows(bool headless)
{
    // Headless, nobody sees the face: no fonts or pictures are loaded.
    m_headless = headless;
    LoadLineSettings();
    LoadSettings();
    ApplyCallOptions();
    const char* className = m_headless ? kZelHeadlessWindowClass : kZelMainWindowClass;
    RegisterWindowClasses(className);
    const bool show = !m_headless && GetSettingInt("settings:StartMinimized", 0) == 0;
    m_skin.SetTrayHandler(
        [](void* self, uint32_t event) { static_cast<CZelSIPUI*>(self)->OnTrayEvent(event); }, this);
    if (!CreateMainWindow(this, show, m_headless, m_window.MainToSet())) {
        QzReportError(true, static_cast<uint32_t>(E_FAIL), "The phone face's main window could not be made",
                      1, nullptr, nullptr, 0);
        return false;
    }
    // Hidden where no tray host runs, nothing would show it: as closing to the tray does
    // there, the face waits minimised on the task bar.
    if (!m_headless && !show && !QzGuiTrayHostPresent())
        m_window.ShowIconified();
    if (!m_headless) {
        m_window.LoadCursor();
        m_diagnostics.Create(this);
        m_messageWindow.Create(this);
    }
    // Shown at once, the window's own first showing is the start's request to come forward;
    // started hidden, there is none to absorb: either way the next request (a second start,
    // the tray icon, a ringing call) must act.
    m_window.ShownAtStart();
    return true;
}

void CZelSIPUI::CloseWindows()
{
    m_menu.Destroy();
    if (m_window.Main() == nullptr)
        return;
    QzHWND window = m_window.Take();
    if (m_headless)
        QzMsgDestroyWindow(window);
    else
        QzGuiDestroyClassWindow(window);
    m_messageWindow.Destroy();
    m_diagnostics.Destroy();
    UnregisterWindowClass(m_headless ? kZelHeadlessWindowClass : kZelMainWindowClass);
}

bool CZelSIPUI::StartOffScreen(bool shown)
{
    m_headless = !shown;
    LoadLineSettings();
    m_painter.CreateFonts();
    LoadSettings();
    const bool loaded = m_skin.LoadSkin(nullptr);
    ApplyCallOptions();
    if (shown)
        m_messageWindow.LoadSkin(nullptr);
    UpdateDialButtons();
    ShowIncomingButtons();
    return loaded;
}

int32_t CZelSIPUI::Done(uint32_t phase)
{
    try {
        if (phase == QZ_PHASE_STOP) {
            // The hand-over window's thread ends while the settings are saved.
            m_instanceWindow.RequestDestroy();
            m_smallDialogs->Close();
            SaveAtStop();
            // What the last writes could not save is said now: the queue is not served again.
            WatchSettingsWrites(false);
            SaySettingsNotSaved();
            m_stop.BeginStopping();
            m_instanceWindow.Destroy();
            CloseWindows();
            m_painter.DeleteFonts();
            CQzTimer* timer = QzGetTimer();
            for (uint32_t* id : {&m_tickTimerId, &m_exitTimerId}) {
                if (*id != 0 && timer != nullptr)
                    timer->KillTimer(*id);
                *id = 0;
            }
            QzReleasePeer(m_peers.sip);
            QzReleasePeer(m_peers.http);
            QzReleasePeer(m_peers.audio);
            QzReleasePeer(m_peers.usb);
            QzReleasePeer(m_peers.rtp);
            QzReleasePeer(m_peers.lanthor);
            QzReleasePeer(m_peers.pellan);
            m_lines.Clear();
            // GTK's loop on this thread ends; the thread's own loop serves the rest.
            if (m_guiLoop)
                QzMsgPostThreadMessage(QzMsgCurrentThreadId(), QZ_WM_QUIT, 0, 0);
        } else if (phase == QZ_PHASE_RELEASE) {
            m_lines.Clear();
        }
    } catch (...) {
        QZ_REPORT_FATAL();
    }
    return CQzLifeTime::Done(phase);
}

void CZelSIPUI::SaveAtStop()
{
    // The book's reading waits for the settings lock: it ends before the lock is taken,
    // or the save would wait for it while holding what it waits for.
    m_menuLists.EndBookReading();
    CZelSettingsStore& settings = m_app.GetSettings();
    // The settings lock first, as the store's writers wait for it. Each part is a
    // transaction of its own, so that what one cannot store costs the others nothing and
    // is named on its own.
    CQzSafeLock lock(settings.GetLock());
    std::vector<std::string> failed = SaveMenuLists();
    // The rest would otherwise commit, and wait for the disk, a setting at a time.
    const uint64_t failures = settings.WriteFailureCount();
    const bool batched = QzRegStoreBeginBatch() == 0;
    StoreLevelsAndOptions();
    bool stored = settings.WriteFailureCount() == failures;
    if (batched) {
        // A refused commit drops every change of the batch.
        if (const uint32_t error = QzRegStoreEndBatch(stored); stored && error != 0) {
            settings.NoteWriteFailure("the settings saved at exit", error);
            stored = false;
        }
    }
    if (!stored)
        failed.push_back("the levels, call options, codec order and dialled numbers");
    for (const std::string& what : failed)
        settings.NoteNotStored(what, settings.LastWriteFailureReason());
}

void CZelSIPUI::StoreLevelsAndOptions()
{
    m_dialing.SaveHistory();
    if (!m_skin.IsLoaded())
        return;
    auto position = [&](uint32_t id) { return static_cast<uint32_t>(m_skin.Meter(id)->GetPosition()); };
    m_app.SetLevels(position(ZEL_EL_MICROPHONE_SLIDER), position(ZEL_EL_SPEAKER_SLIDER),
                    position(ZEL_EL_MICROPHONE_METER), position(ZEL_EL_SPEAKER_METER));
    m_codecs.Store();
    m_app.SetCallOptions(m_skin.Button(ZEL_EL_DND)->IsDown(), m_skin.Button(ZEL_EL_AUTO_ANSWER)->IsDown(),
                         m_skin.Button(ZEL_EL_AUTO_CONFERENCE)->IsDown());
}

void CZelSIPUI::LoadLineSettings()
{
    m_lines.LoadLineCounts();
    if (!m_headless)
        m_painter.CreateFonts();
    m_dialing.LoadHistory();
}

void CZelSIPUI::LoadSettings()
{
    m_codecs.Rebuild();
    m_pushToTalk = GetSettingInt("settings:PushToTalk", 0) != 0;
    m_pushToTalkKey = GetSettingInt("settings:PushToTalkVirtualScanCode", 123);
    m_dialing.LoadSettings();
    m_lines.LoadFlashPeriod();
    m_showIgnore = false;
    m_showVoiceMail = false;
    if (!m_pushToTalk && m_skin.IsLoaded())
        m_skin.Button(ZEL_EL_PUSH_TO_TALK)->SetChecked(false, false);
    LoadProxyList();
    m_skin.ApplyToggleSettings();
    m_skin.FollowStoredLevels(true);
    // Changed in the menu, the switch holds at once, not only from the next start.
    m_window.KeepAbove(GetSettingInt("settings:AlwaysOnTop", 0) != 0);
    // The toggles reset the call buttons; the current call's own look comes back.
    UpdateDialButtons();
    m_messageWindow.LoadSettings();
    m_diagnostics.LoadSettings();
    InvalidateWindow(nullptr);
}

void CZelSIPUI::ApplyCallOptions()
{
    struct Option {
        uint32_t element;
        const char* enabled;
        const char* rate;
        int32_t (IZelSIPProtocol::*request)(uint8_t);
    };
    static constexpr Option kOptions[] = {
        {ZEL_EL_DND, "settings:DNDEnabled", "settings:DNDFlashingRateInMilliseconds",
         &IZelSIPProtocol::RequestDND},
        {ZEL_EL_AUTO_ANSWER, "settings:AutoAnswerEnabled", "settings:AutoAnswerFlashingRateInMilliseconds",
         &IZelSIPProtocol::RequestAutoAnswer},
    };
    for (const Option& option : kOptions) {
        const bool on = GetSettingInt(option.enabled, 0) != 0;
        if (m_peers.sip != nullptr)
            (m_peers.sip->*option.request)(on ? 1 : 0);
        if (m_skin.IsLoaded())
            m_skin.ShowSwitch(option.element, on, GetSettingInt(option.rate, 1000));
    }
}

int32_t CZelSIPUI::NotifyTimeEvent(uint32_t timerId, uint32_t reason)
{
    try {
        if (m_stop.IsStopping() || reason != QZ_TIMER_DUE)
            return 0;
        if (timerId == m_tickTimerId && timerId != 0) {
            Tick();
        } else if (timerId == m_exitTimerId && timerId != 0) {
            m_exitTimerId = 0;
            if (m_bExiting && !m_bQuitPosted) {
                std::fprintf(stderr, "wembrel: un-registration did not end within %u ms; stopping anyway.\n",
                             kExitBoundMs);
                EndExit();
            }
        }
    } catch (...) {
        QZ_REPORT_FATAL();
    }
    return 0;
}

void CZelSIPUI::Tick()
{
    if (m_stop.IsStopping())
        return;
    const uint64_t now = QzGetTickCount64();
    m_status.NoteSight(now);
    m_handset.EndFlash(now);
    if (m_skin.IsLoaded()) {
        for (uint32_t id = 0; id < ZEL_EL_BUTTON_COUNT; ++id)
            m_skin.Button(id)->Tick();
        for (uint32_t id = ZEL_EL_MICROPHONE_SLIDER; id <= ZEL_EL_SPEAKER_METER; ++id)
            m_skin.Meter(id)->Tick();
    }
    m_window.RepaintEverySecond(now, [&] {
        if (!m_painter.TextsChanged(now))
            return false;
        m_painter.NoteWholeRepaint(now);
        return true;
    });
    EndExitWhenDone(now);
    if (m_pushToTalk && !m_headless) {
        const bool down = QzGuiAsyncKeyDown(m_pushToTalkKey);
        if (down) {
            PressPushToTalk(m_pushToTalkKey);
        } else if (m_pushToTalkPressed) {
            m_pushToTalkPressed = false;
            OnKeyUp(m_pushToTalkKey, 0);
        }
    }
    RunIncomingDisplay(now, true);
    LetRefusedCallsGo(now);
    PassOnAudioLibraryNews();
    m_messageWindow.Tick(now);
    m_menu.Tick(now);
    if (m_window.ServeShowRequest(m_headless))
        BringToFront();
    UpdateTickTimer();
}

void CZelSIPUI::PressPushToTalk(uint32_t key)
{
    // Only while push-to-talk is on: the poll that lets the key go runs only then, and a
    // key pressed without it would hold its button down.
    if (!m_pushToTalk || key != m_pushToTalkKey || m_pushToTalkPressed)
        return;
    m_pushToTalkPressed = true;
    OnKeyDown(m_pushToTalkKey, 0);
}

void CZelSIPUI::PassOnAudioLibraryNews()
{
    // ALSA's own lines from this thread's mixers and device lists go to the trace.
    if (std::vector<std::string> lines = QzAudioTakeLibraryMessages(); !lines.empty()) {
        std::string text;
        for (const std::string& line : lines)
            text += line + "\r\n";
        NotifyAddDiagnosticInformation((text + "\r\n").c_str());
    }
    // The device lists found no sound card: the program says so in one line of its own,
    // unless both directions have only devices that need none (null, WAV files).
    std::string problem;
    if (!UsesConfiguredDevicesOnly() && QzWaveTakeDefaultDeviceProblem(&problem)) {
        const std::string line = ZelNoSoundCardLine(problem);
        std::fprintf(stderr, "%s\n", line.c_str());
        NotifyAddDiagnosticInformation((line + "\r\n\r\n").c_str());
    }
}

bool CZelSIPUI::UsesConfiguredDevicesOnly() const
{
    // The audio manager's device tables, as it reads them.
    CQzString outputs;
    CQzString inputs;
    GetSettingString(&outputs, "audio_devices:Output", "");
    GetSettingString(&inputs, "audio_devices:Input", "");
    return ZelDevicesNeedNoSoundCard(outputs.GetString(), inputs.GetString());
}

bool CZelSIPUI::TickHasWork(uint64_t now) const
{
    if (!m_lines.IsEmpty() || m_bExiting || m_handset.IsFlashing())
        return true;
    if (!m_skin.IsLoaded())
        return false;
    // Without its own loop (tests) the face keeps the tick whenever its skin is loaded.
    if (!m_guiLoop)
        return true;
    if (m_pushToTalk || m_window.IsShowPending() || m_status.IsNewsPassing(now) || m_painter.IsPaging() ||
        m_menu.NeedsTick() || m_messageWindow.NeedsTick() ||
        m_status.SettingsProblemEndsWithin(now, kRestTickMs))
        return true;
    for (uint32_t id = 0; id < ZEL_EL_BUTTON_COUNT; ++id)
        if (m_skin.Button(id)->NeedsTick())
            return true;
    return false;
}

void CZelSIPUI::UpdateTickTimer()
{
    CQzTimer* timer = QzGetTimer();
    if (m_stop.IsStopping() || timer == nullptr)
        return;
    // A face at rest is looked at seldom (a message check, a text changed unseen); the
    // loop asks again each time something happened.
    const uint64_t period = TickHasWork(QzGetTickCount64())  ? kTickMs
                            : m_guiLoop && m_skin.IsLoaded() ? kRestTickMs
                                                             : 0;
    if (period == m_tickPeriod && (period == 0) == (m_tickTimerId == 0))
        return;
    if (m_tickTimerId != 0)
        timer->KillTimer(m_tickTimerId);
    m_tickTimerId = period != 0 ? timer->AddTimer(m_proxyIQzTimerSink.GetFace(), period, true) : 0;
    m_tickPeriod = m_tickTimerId != 0 ? period : 0;
}

void CZelSIPUI::EndExitWhenDone(uint64_t now)
{
    if (m_bExiting && !m_bQuitPosted && m_protocolShutDown && (m_lines.IsEmpty() || m_exitStamp + 20 < now))
        EndExit();
}

void CZelSIPUI::BringToFront()
{
    if (!m_window.NoteBroughtToFront())
        return;
    // The open menu or phone book comes back with the face (restored when minimised), when
    // a person asked for it: a ringing call brings the face alone, and takes no keyboard.
    if (m_window.RaisesWithKeyboard()) {
        m_diagnostics.ShowWithFace(true);
        m_menu.ShowWithFace(true);
    } else if (m_window.RaisesWithFace()) {
        // The person took the face from another program: the phone's windows on the screen
        // come up with it, the face last and none taking the keyboard.
        m_diagnostics.RaiseWithFace();
        m_menu.RaiseWithFace();
    }
    m_window.Raise(GetSettingInt("settings:AlwaysOnTop", 0) != 0);
}

void CZelSIPUI::HideToTray()
{
    m_smallDialogs->ShowExitTip();
    // The open menu or phone book goes with the face; its button stays down, so the
    // face's return shows it again.
    m_menu.ShowWithFace(false);
    HideMainWindow();
}

void CZelSIPUI::HideMainWindow()
{
    if (m_window.Gui() == nullptr)
        return;
    m_diagnostics.ShowWithFace(false);
    m_window.HideToTray(QzGuiTrayIconEmbedded(m_skin.GetTrayIcon()));
    m_status.NoteSight(QzGetTickCount64());
}

bool CZelSIPUI::IsFaceShown() const
{
    if (m_headless)
        return false;
    // Off-screen (drawn into pictures only) the face counts as shown.
    return m_window.Gui() == nullptr || QzGuiIsShown(m_window.Gui());
}

uint64_t CZelSIPUI::TimeToRead(const std::string& text) const
{
    const size_t pages = m_painter.PageCount(CZelSkin::MessageText, text);
    return pages > 1 ? pages * CZelFacePainter::kPageTurnMs : 0;
}

uint32_t CZelSIPUI::OnInstanceMessage(const QzInstanceMessage& message)
{
    // Runs on the window's listening thread: the dial target goes to this component's
    // own thread.
    if (m_stop.IsStopping())
        return 0;
    if (message.kind == QZ_INSTANCE_SHOW_WINDOW || message.kind == QZ_INSTANCE_BRING_TO_TOP) {
        auto* stub = new CQzStubCall<&CZelSIPUI::DialTarget>(static_cast<const char*>(""));
        if (stub != nullptr)
            QzPostWork(m_proxyIZelSIPUI.GetWindow(), m_proxyIZelSIPUI.GetThreadId(), stub,
                       static_cast<void*>(this));
        return 1;
    }
    if (message.kind != QZ_INSTANCE_COPY_DATA)
        return 0;
    COPYDATASTRUCT copyData;
    copyData.dwData = static_cast<uintptr_t>(message.dwData);
    copyData.cbData = static_cast<uint32_t>(message.data.size());
    copyData.lpData = message.data.data();
    CQzString target = ParseInstanceCopyData(&copyData);
    auto* stub = new CQzStubCall<&CZelSIPUI::DialTarget>(static_cast<const char*>(target));
    if (stub == nullptr || !stub->IsComplete()) {
        delete stub;
        QzReportStubAllocationFailure();
        return 0;
    }
    QzPostWork(m_proxyIZelSIPUI.GetWindow(), m_proxyIZelSIPUI.GetThreadId(), stub, static_cast<void*>(this));
    return 1;
}

int32_t CZelSIPUI::DialTarget(const char* target)
{
    try {
        if (m_stop.IsStopping())
            return 0;
        // A later start of the program: the face comes forward, with its number dialed.
        m_window.AskToShow();
        if (target == nullptr || *target == '\0')
            return 0;
        DialFromCommandLine(target);
    } catch (...) {
        QZ_REPORT_FATAL();
    }
    return 0;
}

bool CZelSIPUI::RunModalFromLoop(void (*run)(CZelSIPUI& face))
{
    auto* request = new (std::nothrow) ModalRun{this, run};
    if (request == nullptr)
        return false;
    m_modalDialogOpen = true;
    AddRef();
    const bool posted = QzGuiPost(
        [](void* p) {
            std::unique_ptr<ModalRun> request(static_cast<ModalRun*>(p));
            request->run(*request->face);
            request->face->Release();
        },
        request);
    if (!posted) {
        m_modalDialogOpen = false;
        Release();
        delete request;
    }
    return posted;
}

bool CZelSIPUI::RunModalFromLoopAfterPause(uint64_t closedAt, uint64_t pauseMs, void (*run)(CZelSIPUI& face))
{
    if (m_modalDialogOpen || (closedAt != 0 && QzGetTickCount64() - closedAt < pauseMs))
        return false;
    return RunModalFromLoop(run);
}

int32_t CZelSIPUI::RunDialogBox(const QzDialogTemplate& dialogTemplate)
{
    if (m_stop.IsStopping())
        return QZ_IDCANCEL;
    return QzGuiDialogBox(m_window.Gui(), dialogTemplate, &CommonDialogProc,
                          reinterpret_cast<intptr_t>(static_cast<IZelWindowOwner*>(this)));
}

namespace
{

// A call run later on the face's queue; a queue that ends drops it.
class CPostedCall final : public CQzStubBase
{
  public:
    explicit CPostedCall(std::function<void()> call) : m_call(std::move(call)) {}
    int32_t Execute(void* target) override
    {
        const std::unique_ptr<CPostedCall> self(this);
        if (target != nullptr)
            m_call();
        return 0;
    }
    void Discard(void*) override { delete this; }

  private:
    std::function<void()> m_call;
};

} // namespace

void CZelSIPUI::PostCall(std::function<void()> call)
{
    PostToQueue(new CPostedCall(std::move(call)));
}

void CZelSIPUI::PostToQueue(IQzStub* stub)
{
    if (stub != nullptr)
        QzPostWork(m_proxyIZelSIPUI.GetWindow(), m_proxyIZelSIPUI.GetThreadId(), stub,
                   static_cast<void*>(this));
}

void CZelSIPUI::IconifyMainWindow()
{
    if (!m_headless)
        m_window.Iconify();
}

void CZelSIPUI::RequestExit()
{
    auto* stub = new CQzStubCall<&CZelSIPUI::BeginExit>();
    if (stub == nullptr) {
        QzReportStubAllocationFailure();
        m_app.Quit();
        return;
    }
    QzPostWork(m_proxyIZelSIPUI.GetWindow(), m_proxyIZelSIPUI.GetThreadId(), stub, static_cast<void*>(this));
}

int32_t CZelSIPUI::BeginExit()
{
    if (m_stop.IsStopping() || m_bExiting)
        return 0;
    m_bExiting = true;
    m_exitStamp = QzGetTickCount64();
    UpdateTickTimer();
    CancelOpenDialog();
    if (m_peers.sip == nullptr) {
        EndExit();
        return 0;
    }
    for (uint32_t line : m_lines.Order())
        m_peers.sip->RequestLineHangup(line);
    if (CQzTimer* timer = QzGetTimer())
        m_exitTimerId = timer->AddTimer(m_proxyIQzTimerSink.GetFace(), kExitBoundMs, false);
    // Answered by NotifyProtocolShutdownOk once every account is un-registered, unless
    // the protocol was asked to close before and has answered already.
    m_peers.sip->NotifyApplicationClose();
    EndExitWhenDone(m_exitStamp);
    return 0;
}

void CZelSIPUI::EndExit()
{
    if (m_bQuitPosted)
        return;
    m_bQuitPosted = true;
    m_app.Quit();
}

int32_t CZelSIPUI::NotifyProtocolShutdownOk()
{
    if (m_stop.IsStopping())
        return 0;
    // Ends the program now when no line is left; else a tick does.
    m_protocolShutDown = true;
    EndExitWhenDone(QzGetTickCount64());
    return 0;
}

int32_t CZelSIPUI::RunGuiLoopHere()
{
    // Serves GTK and this thread's queue (work reaches the registrar window through its
    // procedure) until the window goes at shut-down.
    if (m_stop.IsStopping())
        return 0;
    QzGuiSetBeforeWaitHook([](void* self) { static_cast<CZelSIPUI*>(self)->UpdateTickTimer(); }, this);
    QzGuiRunLoop();
    QzGuiSetBeforeWaitHook(nullptr, nullptr);
    return 0;
}
