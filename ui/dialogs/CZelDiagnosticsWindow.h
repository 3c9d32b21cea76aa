#pragma once
// The diagnostics window: a plain, resizable window with a read-only text of the running
// trace (SIP messages sent and received, registrations, NAT discovery, other notes). The
// trace lives in memory whether the window shows or not; F9 shows and hides it. It belongs
// to the phone face and lives on its thread; without a display the trace is kept only.
#include <cstdint>
#include <functional>

#include "app/CZelSettingsStore.h"
#include "ui/dialogs/ZelDiagnosticsText.h"
#include "ui/skin/ZelWindows.h"

class CZelDiagnosticsWindow
{
  public:
    static constexpr const char* kClassName = "DIAGNOSTICZelWembrelWndProcClass";
    static constexpr uint32_t kVkF8 = 0x77;
    static constexpr uint32_t kVkF9 = 0x78;

    CZelDiagnosticsWindow();
    ~CZelDiagnosticsWindow();
    CZelDiagnosticsWindow(const CZelDiagnosticsWindow&) = delete;
    CZelDiagnosticsWindow& operator=(const CZelDiagnosticsWindow&) = delete;

    // What F8 in the window asks for: the settings dialog.
    void SetSettingsRequest(std::function<void()> request) { m_requestSettings = std::move(request); }

    // The class and the hidden frame with its text, at the saved rectangle kept on the
    // desktop; owner hears its messages (kind ZEL_WINDOW_DIAGNOSTICS). False when it could
    // not be made: the trace stays in memory only.
    bool Create(IZelWindowOwner* owner);
    void Destroy();
    // Start and every reload: whether the window is allowed, whether a visible window follows
    // the trace, and the trimming.
    void LoadSettings();

    void Append(const char* text);
    // The trace starts again from its header.
    void Clear();
    // Shows or hides the window (when allowed).
    void Toggle();
    // Shown again (the face comes forward) or hidden with the face (to the tray).
    void ShowWithFace(bool show);
    // Shown and not minimised, it comes over other windows, without the keyboard.
    void RaiseWithFace();
    intptr_t OnWindowMessage(const ZelWindowMessage& message, bool& handled);

    const CZelDiagnosticsText& Trace() const { return m_text; }
    bool IsVisible() const { return m_visible; }
    QzHWND GetWindow() const { return m_window; }

  private:
    void Refresh(bool scrollToEnd);
    void StoreRect();

    std::function<void()> m_requestSettings;
    CZelDiagnosticsText m_text;
    QzHWND m_window = nullptr;
    bool m_classRegistered = false;
    QzHFONT m_font = nullptr;
    bool m_allowed = true;
    bool m_updates = true;
    bool m_visible = false;
};
