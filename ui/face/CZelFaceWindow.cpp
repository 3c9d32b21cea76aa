#include "ui/face/CZelFaceWindow.h"

#include "app/ZelSettings.h"
#include "platform/gui/QzPlatformDesktop.h"
#include "ui/skin/CZelSkin.h"

void CZelFaceWindow::OnCreated(QzHWND window)
{
    m_main = window;
    m_gui = QzGuiFromHwnd(window);
}

QzHWND CZelFaceWindow::Take()
{
    QzHWND window = m_main;
    m_main = nullptr;
    m_gui = nullptr;
    return window;
}

void CZelFaceWindow::LoadCursor()
{
    m_handCursor = QzGuiLoadHandCursor();
}

void CZelFaceWindow::FreeCursor()
{
    QzGuiFreeCursor(m_handCursor);
    m_handCursor = nullptr;
}

bool CZelFaceWindow::ServeShowRequest(bool headless)
{
    if (!m_showOnNextTick || m_popupOpen || headless)
        return false;
    m_showOnNextTick = false;
    m_raise = m_show;
    m_show = EShow::None;
    if (!m_firstShow)
        return true;
    m_firstShow = false; // the request of the start itself
    return false;
}

void CZelFaceWindow::OnFocus(bool focused)
{
    m_focus = focused;
    // The person went on to another window before the tick came: the phone's windows stay
    // where they are, over nothing the person now works in.
    if (!focused && m_show == EShow::WithFace) {
        m_showOnNextTick = false;
        m_show = EShow::None;
    }
}

bool CZelFaceWindow::NoteBroughtToFront()
{
    ++m_bringToFrontCount;
    m_hiddenToTray = false;
    return m_gui != nullptr;
}

void CZelFaceWindow::Raise(bool alwaysOnTop)
{
    if (m_gui == nullptr)
        return;
    if (m_raise == EShow::WithFace) {
        // It has the keyboard already: it comes over the phone's other windows, nothing more.
        QzGuiRaiseWithoutFocus(m_gui);
        return;
    }
    if (m_raise == EShow::Call) {
        // A window manager may refuse to raise a window that has not the keyboard: the face
        // is kept above the others while the call rings (EndRaiseForCall).
        QzGuiRaiseWithoutFocus(m_gui);
        QzGuiSetKeepAbove(m_gui, true);
        m_aboveForCall = !alwaysOnTop;
        return;
    }
    m_aboveForCall = false;
    // An iconified window comes back when it is mapped again.
    QzGuiShowWindow(m_gui, false);
    QzGuiShowWindow(m_gui, true);
    QzGuiSetKeepAbove(m_gui, true);
    if (!alwaysOnTop)
        QzGuiSetKeepAbove(m_gui, false);
    // The toolkit's own focus flag outlives a hidden window: the focus is asked for always.
    QzGuiActivateWindow(m_gui);
}

void CZelFaceWindow::EndRaiseForCall()
{
    if (!m_aboveForCall)
        return;
    m_aboveForCall = false;
    KeepAbove(false);
}

void CZelFaceWindow::KeepAbove(bool above)
{
    if (m_gui != nullptr)
        QzGuiSetKeepAbove(m_gui, above);
}

void CZelFaceWindow::HideToTray(bool trayEmbedded)
{
    if (m_gui == nullptr)
        return;
    m_hiddenToTray = true;
    // Without a tray host the icon cannot bring the face back: the window is iconified.
    if (trayEmbedded)
        QzGuiShowWindow(m_gui, false);
    else
        QzGuiIconifyWindow(m_gui);
}

void CZelFaceWindow::Iconify()
{
    if (m_gui != nullptr)
        QzGuiIconifyWindow(m_gui);
}

void CZelFaceWindow::ShowIconified()
{
    if (m_gui != nullptr)
        QzGuiShowIconified(m_gui);
}

void CZelFaceWindow::Show(bool show)
{
    if (m_gui != nullptr)
        QzGuiShowWindow(m_gui, show);
}

void CZelFaceWindow::RepaintEverySecond(uint64_t now, const std::function<bool()>& changed)
{
    if (m_lastRepaint + 1000 >= now)
        return;
    m_lastRepaint = now;
    if (m_gui != nullptr && changed())
        QzGuiInvalidate(m_gui);
}

void CZelFaceWindow::BeginDrag(ZelPoint point)
{
    m_dragging = true;
    m_dragStart = point;
}

bool CZelFaceWindow::MoveDrag(ZelPoint point)
{
    if (!m_dragging)
        return false;
    // The point that was grabbed stays under the cursor.
    const CZelRectangle& at = m_skin.GetBackground();
    m_skin.MoveBackground(at.x + point.x - m_dragStart.x, at.y + point.y - m_dragStart.y);
    QzGuiMoveWindow(m_gui, at.x, at.y, at.width, at.height);
    return true;
}

bool CZelFaceWindow::EndDrag()
{
    if (!m_dragging)
        return false;
    m_dragging = false;
    SetSettingInt("background:x", static_cast<uint32_t>(m_skin.GetBackground().x), false);
    SetSettingInt("background:y", static_cast<uint32_t>(m_skin.GetBackground().y), false);
    return true;
}

uint32_t CZelFaceWindow::TrackPopup(bool overWindow, const char* title,
                                    const std::vector<ZelMenuEntry>& entries)
{
    m_popupOpen = true;
    const uint32_t chosen = ZelTrackPopupMenu(overWindow ? m_gui : nullptr, title, entries);
    m_popupOpen = false;
    return chosen;
}
