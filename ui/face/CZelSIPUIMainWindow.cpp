// The main window: mouse, keys and characters routed to the elements, dragging the face,
// the clipboard, the tray icon and its menu, the account menu, and what each element does
// when worked. Its painting is CZelFacePainter's.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "QzUtils/CQzErrorStack.h"
#include "QzUtils/QzUtilsHelpers.h"
#include "app/ZelLineState.h"
#include "app/ZelSettings.h"
#include "platform/gui/QzPlatformDesktop.h"
#include "ui/face/CZelCustomLoginDialog.h"
#include "ui/face/CZelProvisioningDialog.h"
#include "ui/face/CZelSIPUI.h"
#include "ui/dialogs/CZelTuningWizard.h"
#include "ui/face/CZelSmallDialogs.h"
#include "ui/skin/ZelPopupMenu.h"

namespace
{

constexpr uint32_t kVkInsert = 0x2D;

} // namespace

// With a null window the face's own window is invalidated, and the menu is too. A repaint of the
// whole face is noted only when the face's window is the one invalidated. A headless phone, or one
// that is stopping, invalidates nothing. Passing m_window.Gui() explicitly redraws the face but
// leaves the menu alone.
void CZelSIPUI::InvalidateWindow(QzHGUIWND window)
{
    if (m_headless || m_stop.IsStopping())
        return;
    QzGuiInvalidate(window != nullptr ? window : m_window.Gui());
    if (window == nullptr || window == m_window.Gui())
        m_painter.NoteWholeRepaint(QzGetTickCount64());
    if (window == nullptr)
        m_menu.Invalidate();
}

// The rectangle is ignored: any element's change repaints its whole window, so element drawing
// never has to agree with a partial clip.
void CZelSIPUI::InvalidateElement(const CZelRectangle& /*rect*/, QzHGUIWND window)
{
    InvalidateWindow(window);
}

QzHCURSOR CZelSIPUI::GetElementCursor()
{
    return m_window.Cursor();
}

// Dialog messages are routed by dialog id. The tuning page reaches the wizard only while one
// exists, since m_wizard is null outside a run. The four small dialogs share one handler, which is
// given no lParam. An unknown id returns false, so the message goes unhandled.
bool CZelSIPUI::OnDialogMessage(uint32_t dialogId, QzHDLG dialog, uint32_t message, uintptr_t wParam,
                                intptr_t lParam)
{
    if (dialogId == ZEL_DIALOG_PROVISIONING)
        return m_provisioning->OnDialogMessage(dialog, message, wParam, lParam);
    if (dialogId == ZEL_DIALOG_CUSTOM_LOGIN)
        return m_customLogin->OnDialogMessage(dialog, message, wParam, lParam);
    if (dialogId == ZEL_DIALOG_TUNING_PAGE && m_wizard != nullptr)
        return m_wizard->OnDialogMessage(dialog, message, wParam, lParam);
    if (dialogId == ZEL_DIALOG_RUN_MINIMIZED || dialogId == ZEL_DIALOG_IMPORT_OPTIONS ||
        dialogId == ZEL_DIALOG_MINIMIZE_TIP || dialogId == ZEL_DIALOG_EXIT_TIP)
        return m_smallDialogs->OnDialogMessage(dialogId, dialog, message, wParam);
    return false;
}

// Every window of the phone comes through here. The menu, message and diagnostics windows are
// handed to their own objects; only the main window's messages are handled below. Unlisted
// messages set handled to false. Any exception is reported as fatal and 0 is returned.
intptr_t CZelSIPUI::OnWindowMessage(uint32_t kind, const ZelWindowMessage& m, bool& handled)
{
    try {
        // While the phone stops, only destroy still runs, so the skin is freed and the window
        // state cleared even after other messages are refused.
        if (m_stop.IsStopping() && m.message != QZ_WM_DESTROY) {
            handled = false;
            return 0;
        }
        if (kind == ZEL_WINDOW_MENU && m_menu.Window() != nullptr)
            return m_menu.Window()->OnMessage(m, handled);
        if (kind == ZEL_WINDOW_MESSAGE)
            return m_messageWindow.OnWindowMessage(m, handled);
        if (kind == ZEL_WINDOW_DIAGNOSTICS)
            return m_diagnostics.OnWindowMessage(m, handled);
        if (kind != ZEL_WINDOW_MAIN) {
            handled = false;
            return 0;
        }
        // The point is decoded for every message, but it means something only for the mouse
        // messages that use it.
        const ZelPoint point{QzPointParamX(m.lParam), QzPointParamY(m.lParam)};
        switch (m.message) {
        // The window is recorded first because loading the skin draws on m_window.Gui(). Headless,
        // no skin is loaded, so every handler that checks m_skin.IsLoaded() stays idle. The
        // command line mutex is created either way.
        case QZ_WM_CREATE:
            m_window.OnCreated(m.window);
            if (!m_headless) {
                m_skin.LoadSkin(m_window.Gui());
                UpdateDialButtons();
                ShowIncomingButtons();
            }
            m_app.CreateCommandLineMutex();
            return 0;
        case QZ_WM_DESTROY:
            m_skin.DestroySkin();
            m_window.OnDestroyed();
            return 0;
        case QZ_WM_PAINT:
            PaintFace(reinterpret_cast<QzHDC>(m.wParam));
            return 0;
        case QZ_WM_SIZE:
            // Back from the task bar or maximised: every window of the phone is drawn anew.
            if (m.wParam != QZ_SIZE_MINIMIZED)
                InvalidateWindow(nullptr);
            return 0;
        case QZ_WM_ACTIVATE:
            // Only the keyboard taken from another program's window brings the phone's other
            // windows up with the face: raising them passes it among the phone's own windows,
            // which must not ask again.
            if ((m.wParam & QZ_WA_ACTIVE) != 0 && (m.wParam & QZ_WA_MINIMIZED) == 0 && m.lParam == 0 &&
                !m_window.IsPopupOpen())
                m_window.AskToShowWithFace();
            return 0;
        case QZ_WM_SETFOCUS:
            m_window.OnFocus(true);
            return 0;
        case QZ_WM_HOTKEY:
            // The key code is the high 16 bits of lParam: an lParam of 0x00410003 gives 0x41.
            PressPushToTalk(static_cast<uint32_t>(m.lParam >> 16) & 0xFFFF);
            return 0;
        case QZ_WM_CLOSE:
            OnElementEvent(ZEL_EL_CLOSE, 1);
            return 0;
        // The transfer key is tried first and the elements only if it declines. The clipboard keys
        // are checked afterwards whatever either did, so an element that takes Ctrl+C still lets
        // the copy happen.
        case QZ_WM_KEYDOWN: {
            const uint32_t modifiers = static_cast<uint32_t>(m.lParam);
            if (!OnTransferKey(static_cast<uint32_t>(m.wParam), modifiers))
                OnKeyDown(static_cast<uint32_t>(m.wParam), modifiers);
            const uint32_t key = static_cast<uint32_t>(m.wParam);
            // Modifiers are compared with ==, so only Ctrl alone copies (C or Insert).
            // Ctrl+Shift+C copies nothing.
            if ((modifiers == ZEL_MOD_CTRL && (key == 'C' || key == kVkInsert))) {
                QzGuiSetClipboardText(CopyText().GetString());
            } else if ((modifiers == ZEL_MOD_CTRL && key == 'V') ||
                       (modifiers == ZEL_MOD_SHIFT && key == kVkInsert)) {
                std::string text;
                // Paste runs only when the clipboard gave text; a failed read pastes nothing.
                if (QzGuiGetClipboardText(&text))
                    PasteText(text);
            }
            return 0;
        }
        case QZ_WM_KEYUP:
            OnKeyUp(static_cast<uint32_t>(m.wParam), static_cast<uint32_t>(m.lParam));
            return 0;
        case QZ_WM_KILLFOCUS:
            m_window.OnFocus(false);
            // A key held as another window took the keyboard (the trace window F9 opens)
            // is let go here: its release goes there, and its next press here must count.
            if (m_skin.IsLoaded())
                for (uint32_t id = 0; id < ZEL_EL_BUTTON_COUNT; ++id)
                    m_skin.Button(id)->LetGoOfKeys();
            return 0;
        case QZ_WM_CHAR:
            // A character typed with Ctrl or Alt is a command key (Ctrl+V pastes), no text.
            if ((static_cast<uint32_t>(m.lParam) & (ZEL_MOD_CTRL | ZEL_MOD_ALT)) == 0)
                OnCharacter(static_cast<uint32_t>(m.wParam));
            return 0;
        case QZ_WM_MOUSEMOVE:
        case QZ_WM_LBUTTONDOWN:
        case QZ_WM_LBUTTONUP:
        case QZ_WM_MOUSEWHEEL:
            // The wheel is passed on, but OnMouse drops it at once.
            OnMouse(m.message, point);
            return 0;
        case QZ_WM_LBUTTONDBLCLK:
            // The second press of a double click came as a press of its own: one more down
            // would press a button a third time (a menu button opened and closed at once).
            return 0;
        case QZ_WM_RBUTTONDOWN:
            // The click point is passed, but the account menu ignores it. Nothing opens while
            // exiting or while another popup is up, so menus never stack.
            if (!m_bExiting && !m_window.IsPopupOpen())
                ShowAccountMenu(point);
            return 0;
        case QZ_WM_RBUTTONUP:
            return 0;
        default:
            handled = false;
            return 0;
        }
    } catch (...) {
        QZ_REPORT_FATAL();
    }
    return 0;
}

// A mouse event is offered in a fixed order: the drag of the face, then the buttons, then the
// sliders and meters, then the drag area. The first taker ends it. Nothing acts without a skin or
// while a popup is open.
void CZelSIPUI::OnMouse(uint32_t message, ZelPoint point)
{
    if (!m_skin.IsLoaded() || m_window.IsPopupOpen())
        return;
    if (message == QZ_WM_MOUSEWHEEL)
        return;
    if (message == QZ_WM_MOUSEMOVE) {
        // While the face is being dragged, moves go only to the drag, so no button lights up under
        // the passing pointer.
        if (m_window.MoveDrag(point))
            return;
        // Moves go to every element without stopping early, so each one can set or clear its own
        // hover state.
        for (uint32_t id = 0; id < ZEL_EL_BUTTON_COUNT; ++id)
            m_skin.Button(id)->OnMouseMove(point);
        for (uint32_t id = ZEL_EL_MICROPHONE_SLIDER; id <= ZEL_EL_SPEAKER_METER; ++id)
            m_skin.Meter(id)->OnMouseMove(point);
        return;
    }
    // Only presses and releases reach this point, so anything but a release counts as a press.
    const bool down = message != QZ_WM_LBUTTONUP;
    // A release first ends any drag, so the element under the pointer at the end of a drag is not
    // clicked.
    if (!down && m_window.EndDrag())
        return;
    // While exiting, presses are ignored but releases still pass, so a button held down can still
    // come up.
    if (down && m_bExiting)
        return;
    for (uint32_t id = 0; id < ZEL_EL_BUTTON_COUNT; ++id)
        if (down ? m_skin.Button(id)->OnMouseDown(point) : m_skin.Button(id)->OnMouseUp(point))
            return;
    for (uint32_t id = ZEL_EL_MICROPHONE_SLIDER; id <= ZEL_EL_SPEAKER_METER; ++id)
        if (down ? m_skin.Meter(id)->OnMouseDown(point) : m_skin.Meter(id)->OnMouseUp(point))
            return;
    const CZelRectangle& drag = m_skin.GetDragRect();
    // The drag area is half-open: with x 10 and width 100 it takes x from 10 to 109. Drag starts
    // only on a press that no element took.
    if (down && point.x >= drag.x && point.x < drag.x + drag.width && point.y >= drag.y &&
        point.y < drag.y + drag.height)
        m_window.BeginDrag(point);
}

// The first element that takes the key ends the search, buttons before meters; the ignore key is
// tried only if none took it.
void CZelSIPUI::OnKeyDown(uint32_t key, uint32_t modifiers)
{
    if (m_bExiting || m_window.IsPopupOpen() || !m_skin.IsLoaded())
        return;
    for (uint32_t id = 0; id < ZEL_EL_BUTTON_COUNT; ++id)
        if (m_skin.Button(id)->OnKeyDown(key, modifiers))
            return;
    for (uint32_t id = ZEL_EL_MICROPHONE_SLIDER; id <= ZEL_EL_SPEAKER_METER; ++id)
        if (m_skin.Meter(id)->OnKeyDown(key, modifiers))
            return;
    // The ignore button is not shown: its key silences the calls that ring, which ring on
    // at the callers' until answered, refused or given up.
    if (const CZelButton* ignore = m_skin.Button(ZEL_EL_IGNORE);
        !ignore->IsVisible() && ignore->TakesKey(key, modifiers))
        SilenceRinging();
}

// A release goes to every element without stopping early, because several may hold the same key
// down.
void CZelSIPUI::OnKeyUp(uint32_t key, uint32_t modifiers)
{
    if (m_bExiting || m_window.IsPopupOpen() || !m_skin.IsLoaded())
        return;
    for (uint32_t id = 0; id < ZEL_EL_BUTTON_COUNT; ++id)
        m_skin.Button(id)->OnKeyUp(key, modifiers);
    for (uint32_t id = ZEL_EL_MICROPHONE_SLIDER; id <= ZEL_EL_SPEAKER_METER; ++id)
        m_skin.Meter(id)->OnKeyUp(key, modifiers);
    // Buttons pressed by a character are then released too, since characters bring no key-up.
    ReleasePressedButtons();
}

// Every element sees the character; the typed text is then handled whether or not an element used
// it.
void CZelSIPUI::OnCharacter(uint32_t c)
{
    if (m_bExiting || m_window.IsPopupOpen() || !m_skin.IsLoaded())
        return;
    for (uint32_t id = 0; id < ZEL_EL_BUTTON_COUNT; ++id)
        m_skin.Button(id)->OnChar(c);
    for (uint32_t id = ZEL_EL_MICROPHONE_SLIDER; id <= ZEL_EL_SPEAKER_METER; ++id)
        m_skin.Meter(id)->OnChar(c);
    OnTypedCharacter(c);
}

// Only the buttons whose skin entry has charKey set are released: each gets a key-up with key and
// modifiers zero and is unchecked.
void CZelSIPUI::ReleasePressedButtons()
{
    // Buttons pressed by a character have no key-up of their own.
    for (uint32_t id = 0; id < ZEL_EL_BUTTON_COUNT; ++id) {
        if (!g_ZelSkinButtons[id].charKey)
            continue;
        CZelButton* button = m_skin.Button(id);
        button->OnKeyUp(0, 0);
        button->SetChecked(false, false);
    }
}

// The account entries come first, then the wizard and Exit. These take the two command numbers
// after the last entry's: a last command of 7 gives 8 and 9, and an empty list gives 1 and 2. This
// relies on the last entry carrying the highest command.
void CZelSIPUI::ShowAccountMenu(ZelPoint /*point*/)
{
    std::vector<ZelMenuEntry> entries = AccountMenuEntries();
    const uint32_t wizard = entries.empty() ? 1 : entries.back().command + 1;
    entries.push_back({wizard, "&Audio Tuning Wizard...", false});
    // Where no tray icon can be seen, this menu is the face's own way out.
    const uint32_t exit = wizard + 1;
    entries.push_back({exit, "E&xit", false});
    // A choice of 0 is treated as the menu being dismissed, and nothing happens.
    const uint32_t chosen = m_window.TrackPopup(true, "Accounts", entries);
    if (chosen == wizard)
        NotifyRequestAudioTuningWizard();
    else if (chosen == exit)
        OnElementEvent(ZEL_EL_EXIT, 1);
    else if (chosen != 0)
        OnAccountMenuChoice(chosen);
}

// The tray menu's commands are element ids, so a choice is sent to OnElementEvent as if that
// element were worked.
void CZelSIPUI::ShowTrayMenu()
{
    const uint32_t chosen = m_window.TrackPopup(
        false, "Tolvane Kestrun", {{kTrayShow, "&Show the phone", false}, {kTrayExit, "E&xit", false}});
    if (chosen != 0)
        OnElementEvent(chosen, 1);
}

// Event 1 shows the window. Event 2 opens the tray menu unless a popup is already open. Any other
// event is ignored.
void CZelSIPUI::OnTrayEvent(uint32_t event)
{
    if (m_stop.IsStopping())
        return;
    if (event == 1)
        m_window.AskToShow();
    else if (event == 2 && !m_window.IsPopupOpen())
        ShowTrayMenu();
}

void CZelSIPUI::PaintFace(QzHDC dc)
{
    // Drawn, the face may have just come into sight.
    m_status.NoteSight(QzGetTickCount64());
    m_painter.Paint(dc);
}

// This is the one place where a worked element acts, whether clicked, keyed, or set from outside
// through NotifyUIEvent. For sliders and meters, state carries a level instead of a press.
// Exceptions are reported as fatal.
void CZelSIPUI::OnElementEvent(uint32_t id, int32_t state)
{
    try {
        if (m_stop.IsStopping() || m_bExiting)
            return;
        const bool down = state == kZelElementDown;
        // Only an upper bound is checked, so every id from 0 to the hash key counts as keypad.
        // Keys act on the press alone.
        if (id <= ZEL_EL_BUTTON_HASH) {
            if (down)
                OnKeypad(id);
            return;
        }
        if (id >= ZEL_EL_LINE1 && id <= ZEL_EL_LINE6) {
            // Lines are numbered from 1: ZEL_EL_LINE1 gives 1 and ZEL_EL_LINE3 gives 3.
            const int32_t line = static_cast<int32_t>(id - ZEL_EL_LINE1 + 1);
            // Only a line the face shows: a hidden line's key does nothing.
            if (line > static_cast<int32_t>(m_lines.Shown()))
                return;
            // The button toggles: on makes its line current, off (the current line's
            // button pressed again) selects none.
            if (down)
                SelectLine(line == m_lines.Current() ? -1 : line);
            else if (line == m_lines.Current())
                SelectLine(-1);
            return;
        }
        // Without a skin (headless) only what needs no picture acts: a hand-set's presses.
        static constexpr uint32_t kWithoutSkin[] = {
            ZEL_EL_MUTE, ZEL_EL_DIAL,        ZEL_EL_HANGUP, ZEL_EL_CALL, ZEL_EL_CLEAR,
            ZEL_EL_TAB,  ZEL_EL_DIGITS_TEXT, ZEL_EL_EXIT,   ZEL_EL_DND,  ZEL_EL_AUTO_ANSWER,
        };
        // Headless, any id outside this list returns here, before the switch could touch a skin
        // button that was never loaded.
        if (!m_skin.IsLoaded() &&
            std::find(std::begin(kWithoutSkin), std::end(kWithoutSkin), id) == std::end(kWithoutSkin))
            return;
        // The SIP component may be absent, so every request below checks it first and the face's
        // own part still runs.
        IZelSIPProtocol* sip = m_peers.sip;
        switch (id) {
        // A press mutes and a release unmutes. A hand-set, if present, is told the same.
        case ZEL_EL_MUTE:
            if (sip != nullptr)
                sip->RequestMute(down ? 1 : 0);
            if (m_peers.usb != nullptr)
                m_peers.usb->NotifyUpdateMute(down ? 1 : 0);
            break;
        case ZEL_EL_CONFERENCE:
            // When conferencing is disallowed, the button changes nothing else.
            if (GetSettingInt("settings:AllowConferencing", 1) == 0)
                break;
            // Turning conferencing off also switches off an auto conference that is on.
            if (!down && m_skin.Button(ZEL_EL_AUTO_CONFERENCE)->IsDown())
                m_skin.Button(ZEL_EL_AUTO_CONFERENCE)->SetChecked(false, true);
            // The button shows the switch until the SIP component confirms.
            m_skin.Button(ZEL_EL_CONFERENCE)->SetChecked(m_lines.IsConference(), false);
            if (sip != nullptr)
                sip->RequestEnableConferencing(down ? 1 : 0);
            break;
        case ZEL_EL_ADDRESS:
        case ZEL_EL_MENU:
            // The menu and phone book buttons act on press and on release alike. The dial buttons
            // and every window are then redrawn, because the menu's state changed.
            m_menu.OnButton(id, down);
            UpdateDialButtons();
            InvalidateWindow(nullptr);
            break;
        case ZEL_EL_TRANSFER:
            if (down)
                OnTransfer();
            break;
        case ZEL_EL_DIAL:
        case ZEL_EL_CALL:
        case ZEL_EL_HANGUP:
            if (down)
                OnDialElement(id);
            break;
        case ZEL_EL_MINIMIZE:
            // Minimize, restore and close act only on the press, then uncheck their button so it
            // does not stay drawn down.
            if (down) {
                m_smallDialogs->ShowMinimizeTip();
                IconifyMainWindow();
                m_skin.Button(id)->SetChecked(false, false);
            }
            break;
        case ZEL_EL_RESTORE:
            if (down) {
                m_window.AskToShow();
                m_skin.Button(id)->SetChecked(false, false);
            }
            break;
        case ZEL_EL_CLOSE:
            if (down) {
                HideToTray();
                m_skin.Button(id)->SetChecked(false, false);
            }
            break;
        case ZEL_EL_CLEAR:
            if (down)
                OnClear();
            break;
        case ZEL_EL_TAB:
            if (down)
                OnTab();
            break;
        case ZEL_EL_SETTINGS:
            if (down)
                OpenSettings();
            break;
        case ZEL_EL_DIAGNOSTICS:
            if (down)
                m_diagnostics.Toggle();
            break;
        case ZEL_EL_AUDIO_DEVICE:
            if (down) {
                NotifyRequestAudioTuningWizard();
                InvalidateWindow(nullptr);
            }
            break;
        case ZEL_EL_QUESTION:
        case ZEL_EL_LOGO:
            if (down)
                OpenElementAddress(id);
            break;
        case ZEL_EL_HYPERLINK:
        case ZEL_EL_HYPERLINK_2:
            if (down)
                OpenURLFromSetting((std::string(g_ZelSkinButtons[id].name) + ":href").c_str());
            break;
        case ZEL_EL_PUSH_TO_TALK:
            // Push-to-talk reaches the SIP component only while enabled, for both press and
            // release.
            if (m_pushToTalk && sip != nullptr)
                sip->RequestTalkPushed(down ? 1 : 0);
            break;
        case ZEL_EL_MICROPHONE_BUTTON:
            // Each meter toggles only if its own setting allows it. The microphone triangle then
            // follows the microphone meter, so if that meter did not toggle, the triangle shows
            // its unchanged state.
            if (down) {
                CZelMeterBar* microphone = m_skin.Meter(ZEL_EL_MICROPHONE_METER);
                if (GetSettingInt("settings:AllowShowMicrophoneAudioMeter", 1) != 0)
                    microphone->SetVisible(!microphone->IsVisible());
                if (GetSettingInt("settings:AllowShowSpeakerAudioMeter", 1) != 0)
                    m_skin.Meter(ZEL_EL_SPEAKER_METER)
                        ->SetVisible(!m_skin.Meter(ZEL_EL_SPEAKER_METER)->IsVisible());
                if (GetSettingInt("settings:AllowShowMicrophoneTriangle", 1) != 0)
                    microphone->SetThumbVisible(microphone->IsVisible());
                InvalidateWindow(nullptr);
            }
            break;
        case ZEL_EL_DND:
        case ZEL_EL_AUTO_ANSWER:
            // Switched from outside (a hand-set, NotifyUIEvent): stored, and in force at once.
            SetSettingInt(id == ZEL_EL_DND ? "settings:DNDEnabled" : "settings:AutoAnswerEnabled",
                          down ? 1 : 0, false);
            ApplyCallOptions();
            break;
        case ZEL_EL_AUTO_CONFERENCE:
            if (GetSettingInt("settings:AllowAutoConference", 1) == 0)
                break;
            if (sip != nullptr)
                sip->RequestAutoConference(down ? 1 : 0);
            // The switch is drawn with a flashing rate read from settings, 1000 ms by default. The
            // choice is also stored.
            m_skin.ShowSwitch(id, down,
                              GetSettingInt("settings:AutoConferenceFlashingRateInMilliseconds", 1000));
            SetSettingInt("settings:AutoConferenceEnabled", down ? 1 : 0, false);
            break;
        case ZEL_EL_IGNORE:
        case ZEL_EL_VOICE_MAIL:
            // These act only on a current line that has a record. Both buttons are then hidden and
            // unchecked together, as one answer settles the ringing call.
            if (down && m_lines.Current() > 0 && m_lines.Record(m_lines.Current()) != nullptr &&
                sip != nullptr) {
                if (id == ZEL_EL_IGNORE)
                    sip->RequestIgnore(static_cast<uint32_t>(m_lines.Current()));
                else
                    sip->RequestSendToVoiceMail(static_cast<uint32_t>(m_lines.Current()));
                for (uint32_t button : {ZEL_EL_IGNORE, ZEL_EL_VOICE_MAIL}) {
                    m_skin.Button(button)->SetVisible(false);
                    m_skin.Button(button)->SetChecked(false, false);
                }
                InvalidateWindow(nullptr);
            }
            break;
        case ZEL_EL_DIGITS_TEXT:
            if (down)
                Redial();
            break;
        case ZEL_EL_EXIT:
            if (down)
                BeginExit();
            break;
        // The slider's level goes to the SIP component and is shown on the menu.
        case ZEL_EL_MICROPHONE_SLIDER:
            if (sip != nullptr)
                sip->RequestMicrophoneVolumeLevel(static_cast<uint32_t>(state));
            m_menu.ShowLevel("settings:MicrophoneLevel", static_cast<uint32_t>(state));
            break;
        case ZEL_EL_SPEAKER_SLIDER:
            if (sip != nullptr)
                sip->RequestSpeakerVolumeLevel(static_cast<uint32_t>(state));
            m_menu.ShowLevel("settings:SpeakerLevel", static_cast<uint32_t>(state));
            break;
        case ZEL_EL_MICROPHONE_METER:
            // Stored at once: the audio manager reads it again at every reload of its
            // settings, and a level it did not find there would return at the next start.
            SetSettingInt("settings:SilenceDetectionLevel", static_cast<uint32_t>(state), false);
            if (sip != nullptr)
                sip->RequestSilenceDetectionLevel(static_cast<uint32_t>(state));
            break;
        case ZEL_EL_MENU_MINIMIZE:
        case ZEL_EL_MENU_CLOSE:
            if (down)
                m_menu.OnWindowButton(id);
            break;
        default:
            // Ids in the codec range go to the codec list with the press state. Any other id does
            // nothing.
            if (id >= ZEL_EL_G711U && id <= ZEL_EL_GSM)
                m_codecs.OnElement(id, down, sip);
            break;
        }
    } catch (...) {
        // Exceptions from any handler are reported as fatal rather than carried back into the
        // window loop.
        QZ_REPORT_FATAL();
    }
}
