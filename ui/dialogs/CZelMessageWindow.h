#pragma once
// The message window: the provider's short messages in a small skinned, shaped, topmost
// tool window near the bottom right of the desktop, with a help, a minimise and a close
// button and the message's text, whose click opens the message's web address. The queue
// and its rules are CZelMessageQueue's; this is the window around them. It belongs to the
// phone face and lives on its thread; without a display there is no window and the
// messages are not fetched.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/gui/QzPlatformDesktop.h"
#include "ui/dialogs/ZelMessageRules.h"
#include "ui/skin/CZelButton.h"
#include "ui/skin/ZelWindows.h"

class CZelMessageWindow : public IZelUIElementSink, public IZelMessageWindowActions
{
  public:
    enum ElementId : uint32_t { Question = 57, Minimize = 58, Close = 59, MessageArea = 60 };
    static constexpr const char* kClassName = "MESSAGEWINDOWZelWembrelWndProcClass";

    CZelMessageWindow() = default;
    ~CZelMessageWindow();
    CZelMessageWindow(const CZelMessageWindow&) = delete;
    CZelMessageWindow& operator=(const CZelMessageWindow&) = delete;

    // Who fetches the message file, and how a web address is opened (the desktop's browser
    // unless a test says otherwise).
    void SetChecker(std::function<void()> check) { m_check = std::move(check); }
    void SetOpener(std::function<void(const std::string&)> open) { m_open = std::move(open); }
    // The Yes/No question (a message box over the window unless a test says otherwise).
    void SetAsker(std::function<bool(const std::string&, const std::string&)> ask) { m_ask = std::move(ask); }

    // The class and the hidden window, on the face's thread with a display; owner hears the
    // window's messages (kind ZEL_WINDOW_MESSAGE) and hands them to OnWindowMessage.
    bool Create(IZelWindowOwner* owner);
    void Destroy();
    // The skin's pictures, places and buttons; window null: off-screen (pictures, tests).
    void LoadSkin(QzHGUIWND window);
    // The font and the check interval, at start and on every reload.
    void LoadSettings();

    // A fetched file (inFront: its messages before those queued); nothing without a window.
    void AddMessages(const char* text, bool inFront);
    // The face's tick: nothing without a window (no checks either).
    void Tick(uint64_t now);
    void Paint(QzHDC dc);
    intptr_t OnWindowMessage(const ZelWindowMessage& message, bool& handled);

    bool IsLoaded() const { return m_loaded; }
    // Whether its tick has work now: a message waits or shows, or a button blinks.
    bool NeedsTick() const;
    bool IsVisible() const { return m_visible; }
    const CZelMessageQueue& Queue() const { return m_queue; }
    CZelMessageQueue& Queue() { return m_queue; }
    const CZelRectangle& GetRect() const { return m_rect; }
    const CZelRectangle& GetArea() const { return m_area; }
    QzHWND GetWindow() const { return m_window; }
    CZelButton* Button(uint32_t id) const;

    // IZelUIElementSink (the four buttons)
    void InvalidateWindow(QzHGUIWND window) override;
    void InvalidateElement(const CZelRectangle& rect, QzHGUIWND window) override;
    void OnElementEvent(uint32_t elementId, int32_t state) override;
    QzHCURSOR GetElementCursor() override { return m_hand; }

    // IZelMessageWindowActions
    void CheckForMessages() override;
    void ShowMessageWindow() override;
    void HideMessageWindow() override;
    bool AskShowAgain(const std::string& title, const std::string& text) override;
    void OpenUrl(const std::string& url) override;

  private:
    void FreeSkin();
    void OnMouse(uint32_t message, ZelPoint point);
    void Place();

    std::function<void()> m_check;
    std::function<void(const std::string&)> m_open;
    std::function<bool(const std::string&, const std::string&)> m_ask;

    QzHWND m_window = nullptr;
    QzHGUIWND m_gui = nullptr;
    bool m_classRegistered = false;
    bool m_loaded = false;
    bool m_visible = false;
    QzHBITMAP m_background = nullptr;
    QzHBITMAP m_shape = nullptr;
    QzHRGN m_region = nullptr;
    QzCOLORREF m_transparent = 0;
    CZelRectangle m_rect;
    CZelRectangle m_area;
    QzCOLORREF m_textColour = 0;
    QzHFONT m_font = nullptr;
    QzHCURSOR m_hand = nullptr;
    QzHTOOLTIPS m_toolTips = nullptr;
    std::array<std::unique_ptr<CZelButton>, 4> m_buttons;
    CZelMessageQueue m_queue;
    bool m_dragging = false;
    ZelPoint m_dragStart;
};
