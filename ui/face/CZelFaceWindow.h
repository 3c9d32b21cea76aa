#pragma once
// The face's main window: its handles, the hand cursor its elements show, whether it is
// hidden to the tray or asked to come forward, the drag that moves it by its background,
// the popup menu open over it and its repaint once a second. All of it runs on the face's
// thread.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <vector>

#include "platform/gui/QzPlatformGtk.h"
#include "ui/skin/IZelUIElement.h"
#include "ui/skin/ZelPopupMenu.h"

class CZelSkin;

class CZelFaceWindow
{
  public:
    // skin: the face's skin, moved with the window when it is dragged.
    explicit CZelFaceWindow(CZelSkin& skin) : m_skin(skin) {}
    CZelFaceWindow(const CZelFaceWindow&) = delete;
    CZelFaceWindow& operator=(const CZelFaceWindow&) = delete;

    // The window as the face's queue knows it, and as GTK draws it (none headless).
    QzHWND Main() const { return m_main; }
    QzHGUIWND Gui() const { return m_gui; }
    // Where the window's making writes its handle.
    QzHWND* MainToSet() { return &m_main; }
    // The window was made (its handles) or its GTK side went.
    void OnCreated(QzHWND window);
    void OnDestroyed() { m_gui = nullptr; }
    // The window to destroy, taken: no handle is left.
    QzHWND Take();

    void LoadCursor();
    void FreeCursor();
    QzHCURSOR Cursor() const { return m_handCursor; }

    // A request to come forward, served by the tick (ServeShowRequest). A person's request
    // gives the face the keyboard; a call's (withKeyboard false) raises it only, as keys
    // typed in another window are meant for that window.
    void AskToShow(bool withKeyboard = true) { Ask(withKeyboard ? EShow::Person : EShow::Call); }
    // The face took the keyboard from another program's window: the phone's other windows
    // come up with it. Nothing takes the keyboard, and the request goes when the face loses
    // it first.
    void AskToShowWithFace() { Ask(EShow::WithFace); }
    bool IsShowPending() const { return m_showOnNextTick; }
    // The keyboard came to the face (or went).
    void OnFocus(bool focused);
    bool HasFocus() const { return m_focus; }
    // The start's own request is served: the window was shown by its making, or started
    // hidden on purpose.
    void ShownAtStart() { m_firstShow = false; }
    // True when the face is to come forward now: a request waits, no popup menu is open,
    // and it is not the start's own request.
    bool ServeShowRequest(bool headless);
    // Counts the request and marks the window no longer hidden; false when there is no
    // window to bring.
    bool NoteBroughtToFront();
    // Mapped again, raised and focused (raised only when the request served was a call's);
    // kept above others when alwaysOnTop.
    void Raise(bool alwaysOnTop);
    // Whether the request served gives the face the keyboard, or comes from the face having
    // taken it (the others come up, the keyboard stays).
    bool RaisesWithKeyboard() const { return m_raise == EShow::Person; }
    bool RaisesWithFace() const { return m_raise == EShow::WithFace; }
    // Kept above others or not, where it is.
    void KeepAbove(bool above);
    // No call rings any more: a face kept above the others for it is let down again.
    void EndRaiseForCall();
    // Hidden to the tray, or iconified when no tray host can bring it back.
    void HideToTray(bool trayEmbedded);
    void Iconify();
    // Started hidden where no tray host could bring it back: on the task bar instead.
    void ShowIconified();
    void Show(bool show);
    uint32_t BringToFrontCount() const { return m_bringToFrontCount; }
    bool IsHiddenToTray() const { return m_hiddenToTray; }
    // Looked at once a second: redrawn when what it shows has changed by itself (the call
    // timer, a passing news gone, the next piece of a long status). A face at rest is not
    // drawn again.
    void RepaintEverySecond(uint64_t now, const std::function<bool()>& changed);

    // The drag by the background: started at a point, moved, ended (the position is
    // stored). Moved and ended are false when no drag runs.
    void BeginDrag(ZelPoint point);
    bool MoveDrag(ZelPoint point);
    bool EndDrag();

    // A popup menu over the window (or on its own, for the tray): the command chosen, 0 for
    // none. While it is open the face takes no input.
    uint32_t TrackPopup(bool overWindow, const char* title, const std::vector<ZelMenuEntry>& entries);
    bool IsPopupOpen() const { return m_popupOpen; }

  private:
    // What a request to come forward asks, the least first: a later request asks at least
    // as much as the ones that wait.
    enum class EShow { None, WithFace, Call, Person };
    void Ask(EShow kind)
    {
        m_showOnNextTick = true;
        m_show = std::max(m_show, kind);
    }

    CZelSkin& m_skin;
    QzHWND m_main = nullptr;
    QzHGUIWND m_gui = nullptr;
    QzHCURSOR m_handCursor = nullptr;
    bool m_showOnNextTick = false;
    EShow m_show = EShow::None;
    EShow m_raise = EShow::Person;
    bool m_focus = false;
    bool m_aboveForCall = false;
    bool m_firstShow = true;
    uint32_t m_bringToFrontCount = 0;
    bool m_hiddenToTray = false;
    uint64_t m_lastRepaint = 0;
    bool m_dragging = false;
    ZelPoint m_dragStart;
    bool m_popupOpen = false;
};
