#pragma once
// The menu's own window beside the phone face: skinned, shaped by its frame, resizable
// from its corner, draggable by its title, with help, minimise and close buttons and the
// root menu inside. Its frame is drawn from nine segments of the skin's frame picture,
// the middle ones stretched by the size the person added. Position and added size are
// kept in the settings.
#include <array>
#include <functional>
#include <memory>

#include "ui/menu/CZelRootMenu.h"
#include "ui/skin/CZelButton.h"
#include "ui/skin/ZelWindows.h"

// The menu window's buttons (element ids).
enum ZelMenuWindowElement : uint32_t {
    ZEL_EL_MENU_QUESTION = 61,
    ZEL_EL_MENU_MINIMIZE = 62,
    ZEL_EL_MENU_CLOSE = 63,
};

constexpr const char* kZelMenuWindowClass = "MenuWindowZelWembrelWndProcClass";

class CZelMenuWindow
{
  public:
    enum Segment : uint32_t {
        TopLeft,
        TopMid,
        TopRight,
        MidLeft,
        MidMid,
        MidRight,
        BotLeft,
        BotMid,
        BotRight
    };
    using Segments = std::array<CZelRectangle, 9>;

    // elements: hears the buttons; menuSink: the root menu's owner.
    CZelMenuWindow(IZelUIElementSink* elements, IZelMenu2Sink* menuSink);
    ~CZelMenuWindow();
    CZelMenuWindow(const CZelMenuWindow&) = delete;
    CZelMenuWindow& operator=(const CZelMenuWindow&) = delete;

    // The class window, hidden, with owner as its creation parameter; false without a display.
    bool Create(IZelWindowOwner* owner);
    void Destroy();
    // Headless, nobody sees the menu: its tree and lists are kept, without pictures or fonts.
    void SetHeadless(bool headless) { m_headless = headless; }
    // Without a window (off-screen, tests): the skin alone.
    void LoadSkin();
    // The root menu set up from the skin, then loading the menu resource; loaded runs on
    // the loading thread once the tree is built.
    bool LoadMenu(bool alternativeColours, std::function<void()> loaded);
    // The menu's colours and frame, the ordinary or the alternative ones.
    void ApplyColours(bool alternativeColours);
    bool IsAlternative() const { return m_alternative; }

    void Show(bool show);
    bool IsVisible() const;
    void Minimize();
    void Invalidate();
    void Tick();
    // Whether a button of its frame blinks or waits to be let go.
    bool NeedsTick() const;
    intptr_t OnMessage(const ZelWindowMessage& message, bool& handled);
    // The button presses the face hands back (61..63).
    void OnButton(uint32_t elementId);

    // The whole window as it shows: frame, buttons, the menu (applies a pending resize).
    void PaintWindow(QzHDC dc);
    // The frame of W x H from nine segments of the bitmap.
    static void PaintFrame(QzHDC dc, QzHBITMAP frame, const Segments& segments, int32_t width,
                           int32_t height);

    void OnMouseDown(ZelPoint point);
    void OnMouseMove(ZelPoint point);
    void OnMouseUp(ZelPoint point);

    CZelRootMenu2* Root() const { return m_root.get(); }
    QzHWND GetWindow() const { return m_window; }
    QzHGUIWND GetGuiWindow() const { return m_gui; }
    int32_t Width() const { return m_base.width + m_extra.width; }
    int32_t Height() const { return m_base.height + m_extra.height; }
    const CZelRectangle& GetBase() const { return m_base; }
    const CZelRectangle& GetExtra() const { return m_extra; }
    QzHRGN GetRegion() const { return m_region; }
    bool IsResizing() const { return m_resizing; }
    CZelButton* Button(uint32_t elementId) const;

  private:
    void FreeSkin();
    static void ReadColours(bool alternative, CZelRootMenu2::Layout* layout);
    void SizeAndShape();
    void ApplyPendingResize();
    QzHBITMAP Picture(uint32_t id) const;
    QzHFONT Font(const char* section) const;
    QzHBITMAP FrameBitmap() const;

    IZelUIElementSink* m_elements;
    IZelMenu2Sink* m_menuSink;
    std::unique_ptr<CZelRootMenu2> m_root;
    QzHWND m_window = nullptr;
    QzHGUIWND m_gui = nullptr;
    bool m_classRegistered = false;
    bool m_skinLoaded = false;
    bool m_headless = false;
    bool m_alternative = false;
    QzHRGN m_region = nullptr;
    QzCOLORREF m_transparent = QzRGB(255, 255, 255);
    QzHBITMAP m_shapeBitmap = nullptr;
    QzHBITMAP m_frameBitmap = nullptr;
    QzHBITMAP m_frameAlternative = nullptr;
    CZelRectangle m_base;
    CZelRectangle m_extra;   // width and height: the added size; x and y kept as stored
    CZelRectangle m_applied; // the added size last handed to the menu and buttons
    CZelRectangle m_hotSpot;
    CZelRectangle m_dragRect;
    Segments m_segments;
    std::array<std::unique_ptr<CZelButton>, 3> m_buttons;
    bool m_visible = false;
    bool m_resizing = false;
    bool m_dragging = false;
    bool m_resizePending = false;
    ZelPoint m_last;
};
