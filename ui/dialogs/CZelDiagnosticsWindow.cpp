/*
 * Owns the trace text and the window that shows it. Create registers the class and makes the
 * hidden window at the saved rectangle. The QZ_WM_CREATE and QZ_WM_DESTROY handlers keep m_window
 * in step with the real window, and Destroy can undo Create from any state. Append grows the trace
 * whether or not the window exists. Toggle, ShowWithFace and RaiseWithFace decide when the window
 * shows, and m_visible records the user's choice.
 */
#include "ui/dialogs/CZelDiagnosticsWindow.h"

#include <algorithm>

#include "QzUtils/CQzErrorStack.h"
#include "app/ZelSettings.h"
#include "platform/gui/QzPlatformDesktop.h"
#include "ui/skin/CZelRectangle.h"
#include "ui/skin/ZelSkinHelpers.h"

CZelDiagnosticsWindow::CZelDiagnosticsWindow()
{
    m_text.Reset(kZelPrivateBuildNumber);
}

CZelDiagnosticsWindow::~CZelDiagnosticsWindow()
{
    Destroy();
}

bool CZelDiagnosticsWindow::Create(IZelWindowOwner* owner)
{
    if (m_window != nullptr)
        return true;
    // This Reset drops any trace appended before the window was made.
    m_text.Reset(kZelPrivateBuildNumber);
    // Only the allow flag is read again here; the update flag and the trimming come from
    // LoadSettings.
    m_allowed = GetSettingInt("settings:AllowDiagnosticWindow", 1) != 0;
    const QzGuiClass windowClass{kClassName, &ZelDiagnosticsWindowProc, QZ_CS_HREDRAW | QZ_CS_VREDRAW,
                                 nullptr, nullptr};
    // A failed registration does not stop creation; the flag only decides whether Destroy
    // unregisters the class.
    m_classRegistered = QzGuiRegisterClass(windowClass) != 0;
    ZelWindowRect saved;
    GetWindowRectSetting(&saved, "diagnostics_window");
    // A saved width or height of zero or less falls back to 200 by 300.
    CZelRectangle rect(saved.x, saved.y, saved.width > 0 ? saved.width : 200,
                       saved.height > 0 ? saved.height : 300);
    QzRect desktop;
    if (QzGuiGetDesktopRect(&desktop))
        rect.KeepOnDesktop(desktop);
    m_window = QzGuiCreateClassWindow(kClassName, QZ_WS_EX_APPWINDOW, "Diagnostics", rect.x, rect.y,
                                      rect.width, rect.height, owner);
    if (m_window == nullptr)
        return false;
    m_font = CreateElementFont("diagnostics_text");
    if (!QzGuiMakeTextWindow(m_window, m_font)) {
        // Destroy frees the window, font and class, which returns the object to its state before
        // Create.
        Destroy();
        return false;
    }
    return true;
}

void CZelDiagnosticsWindow::Destroy()
{
    if (m_window != nullptr) {
        QzHWND window = m_window;
        // m_window is null before the destroy call, so the QZ_WM_DESTROY handler and anything
        // reached during destruction see no window.
        m_window = nullptr;
        QzGuiDestroyClassWindow(window);
    }
    m_visible = false;
    QzDeleteFont(m_font);
    m_font = nullptr;
    if (m_classRegistered)
        QzGuiUnregisterClass(kClassName);
    m_classRegistered = false;
}

void CZelDiagnosticsWindow::LoadSettings()
{
    m_allowed = GetSettingInt("settings:AllowDiagnosticWindow", 1) != 0;
    m_updates = GetSettingInt("settings:AllowDiagnosticUpdates", 1) != 0;
    m_text.SetLimits(GetSettingInt("diagnostics_window:TrimDiagnosticWindowWhenLengthTooBigInChars", 50000),
                     GetSettingInt("diagnostics_window:DiagnosticWindowLengthInCharsAfterTrim", 10000));
}

void CZelDiagnosticsWindow::Append(const char* text)
{
    if (!m_allowed || text == nullptr)
        return;
    m_text.Append(text);
    // With updates off, a visible window keeps its old text until Toggle or Clear sets it again.
    if (m_visible && m_updates)
        Refresh(true);
}

void CZelDiagnosticsWindow::Clear()
{
    m_text.Reset(kZelPrivateBuildNumber);
    if (m_visible)
        Refresh(true);
}

void CZelDiagnosticsWindow::Refresh(bool scrollToEnd)
{
    // The whole trace is set each time, not only the newly appended part.
    if (m_window != nullptr)
        QzGuiSetTextWindowText(m_window, m_text.Text().c_str(), scrollToEnd);
}

void CZelDiagnosticsWindow::Toggle()
{
    if (!m_allowed)
        return;
    m_visible = !m_visible;
    // The text is set before the window is shown, so it never appears with old text.
    if (m_visible)
        Refresh(true);
    QzGuiShowWindow(QzGuiFromHwnd(m_window), m_visible);
}

void CZelDiagnosticsWindow::ShowWithFace(bool show)
{
    // Only a window the user has shown follows the face. m_visible is left unchanged, so hiding
    // with the face and showing again restores the window.
    if (m_visible)
        QzGuiShowWindow(QzGuiFromHwnd(m_window), show);
}

void CZelDiagnosticsWindow::RaiseWithFace()
{
    QzHGUIWND gui = QzGuiFromHwnd(m_window);
    if (m_visible && !QzGuiIsIconic(gui))
        QzGuiRaiseWithoutFocus(gui);
}

void CZelDiagnosticsWindow::StoreRect()
{
    QzHGUIWND gui = QzGuiFromHwnd(m_window);
    // Minimised or maximised placements are not saved, so the setting keeps the normal rectangle.
    if (gui == nullptr || QzGuiIsIconic(gui) || QzGuiIsZoomed(gui))
        return;
    ZelWindowRect rect;
    if (QzGuiGetWindowPlacement(gui, &rect.x, &rect.y, &rect.width, &rect.height))
        SetWindowRectSetting("diagnostics_window", rect);
}

intptr_t CZelDiagnosticsWindow::OnWindowMessage(const ZelWindowMessage& m, bool& handled)
{
    try {
        switch (m.message) {
        case QZ_WM_CREATE:
            // m_window is set here as well as from Create's return, because messages arrive before
            // the creating call returns.
            m_window = m.window;
            return 0;
        case QZ_WM_DESTROY:
            m_window = nullptr;
            m_visible = false;
            return 0;
        // Moves and sizes made while the window is hidden are not saved.
        case QZ_WM_MOVE:
        case QZ_WM_SIZE:
            // The text fills the frame by itself.
            if (m_visible)
                StoreRect();
            return 0;
        case QZ_WM_CLOSE:
            // Closing only hides: the trace goes on.
            Toggle();
            return 0;
        case QZ_WM_KEYDOWN:
            if (m.wParam == kVkF9) {
                Toggle();
            } else if (m.wParam == kVkF8 && m_requestSettings) {
                m_requestSettings();
            }
            return 0;
        default:
            // Only messages not taken here clear handled.
            handled = false;
            return 0;
        }
    } catch (...) {
        // An exception from any handler is reported, and the message returns 0.
        QZ_REPORT_FATAL();
    }
    return 0;
}
