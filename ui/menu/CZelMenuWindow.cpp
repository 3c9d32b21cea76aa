/*
 * A skinned, resizable menu window that hosts the root menu. Create registers the window class
 * once and opens the window; its QZ_WM_CREATE message calls LoadSkin, which reads the layout
 * rectangles, the frame and shape pictures and the three title buttons. LoadMenu then builds the
 * root menu from the skin's layout and a resource text. The frame is painted from nine segments
 * stretched to the current size, and painting the shape picture the same way gives the window's
 * region. Mouse input goes first to the root menu, then to the buttons, and otherwise starts a
 * resize or a drag; a resize only records the new size in m_extra and is applied at the next
 * paint.
 */
#include "ui/menu/CZelMenuWindow.h"

#include <algorithm>
#include <iterator>
#include <vector>

#include "QzUtils/QzOwnedBlock.h"
#include "QzUtils/QzUtilsHelpers.h"
#include "app/CZelSettingsStore.h"
#include "app/ZelSettings.h"
#include "platform/gui/QzPlatformDesktop.h"
#include "ui/skin/CZelSkin.h"
#include "ui/skin/ZelSkinHelpers.h"

namespace
{

// The nine frame segments, read into m_segments in this order, from top-left to bottom-right by
// rows.
constexpr const char* kSegmentSections[9] = {
    "menu_display_bitmap_segment_top_left",  "menu_display_bitmap_segment_top_mid",
    "menu_display_bitmap_segment_top_right", "menu_display_bitmap_segment_mid_left",
    "menu_display_bitmap_segment_mid_mid",   "menu_display_bitmap_segment_mid_right",
    "menu_display_bitmap_segment_bot_left",  "menu_display_bitmap_segment_bot_mid",
    "menu_display_bitmap_segment_bot_right",
};

// A title button: its element id, the skin section that gives its rectangle and paint flags, and
// the resource ids of its normal and pressed pictures.
struct MenuButtonRow {
    uint32_t id;
    const char* section;
    uint32_t up;
    uint32_t pressed;
};
constexpr MenuButtonRow kMenuButtons[3] = {
    {ZEL_EL_MENU_QUESTION, "menu_display_question", 234, 232},
    {ZEL_EL_MENU_MINIMIZE, "menu_display_minimize", 236, 235},
    {ZEL_EL_MENU_CLOSE, "menu_display_close", 239, 238},
};

// A menu command: the skin section of its rectangle and the resource ids of its two pictures; some
// rows give 0 for both.
struct CommandRow {
    uint32_t id;
    const char* section;
    uint32_t image;
    uint32_t work;
};
constexpr CommandRow kCommands[] = {
    {ZEL_MENU_CMD_SELECT, "menu_display_command_select", 312, 313},
    {ZEL_MENU_CMD_BACK, "menu_display_command_back", 306, 307},
    {ZEL_MENU_CMD_DELETE, "menu_display_command_delete", 320, 321},
    {ZEL_MENU_CMD_ADD, "menu_display_command_add", 319, 318},
    {ZEL_MENU_CMD_CALL, "menu_display_command_call", 0, 0},
    {ZEL_MENU_CMD_UP, "menu_display_command_up", 314, 315},
    {ZEL_MENU_CMD_DOWN, "menu_display_command_down", 308, 309},
    {ZEL_MENU_CMD_HOME, "menu_display_command_home", 0, 0},
    {ZEL_MENU_CMD_END, "menu_display_command_end", 0, 0},
    {ZEL_MENU_CMD_TAB_BACKWARD, "menu_display_command_tab_backward", 0, 0},
    {ZEL_MENU_CMD_TAB_FORWARD, "menu_display_command_tab_forward", 0, 0},
};

// Icon numbers for AddIcon with their normal and reversed pictures; 8 and 10, 7 and 11, and 9 and
// 12 share the same pair.
struct IconRow {
    uint8_t number;
    uint32_t normal;
    uint32_t reversed;
};
constexpr IconRow kIcons[] = {
    {1, 287, 288}, {2, 300, 301}, {3, 282, 283}, {4, 322, 323},  {5, 302, 303},  {6, 285, 286},
    {7, 304, 305}, {8, 289, 290}, {9, 291, 292}, {10, 289, 290}, {11, 304, 305}, {12, 291, 292},
};

} // namespace

CZelMenuWindow::CZelMenuWindow(IZelUIElementSink* elements, IZelMenu2Sink* menuSink)
    : m_elements(elements), m_menuSink(menuSink)
{
}

// Destroy runs first because it still uses m_root to stop loading and detach the edit box. Only
// after that is the root freed.
CZelMenuWindow::~CZelMenuWindow()
{
    Destroy();
    m_root.reset();
    FreeSkin();
}

// Deletes the skin's pictures and region and sets them to null, so Picture-based checks such as
// FrameBitmap's see nothing loaded. LoadSkin calls this first, which makes a reload replace
// everything.
void CZelMenuWindow::FreeSkin()
{
    for (QzHBITMAP* bitmap : {&m_shapeBitmap, &m_frameBitmap, &m_frameAlternative}) {
        QzDeleteBitmap(*bitmap);
        *bitmap = nullptr;
    }
    QzDeleteRgn(m_region);
    m_region = nullptr;
    for (auto& button : m_buttons)
        button.reset();
    m_skinLoaded = false;
}

// Returns true at once when the window already exists. m_classRegistered is set only when this
// call registered the class, so Destroy unregisters it only in that case.
bool CZelMenuWindow::Create(IZelWindowOwner* owner)
{
    if (m_window != nullptr)
        return true;
    if (!QzGuiIsClassRegistered(kZelMenuWindowClass)) {
        QzHBITMAP icon = ZelLoadResourceBitmap("ICON", 101);
        QzHBITMAP smallIcon = ZelLoadResourceBitmap("ICON", 129);
        const QzGuiClass windowClass{kZelMenuWindowClass, &ZelMenuWindowProc,
                                     QZ_CS_HREDRAW | QZ_CS_VREDRAW | QZ_CS_DBLCLKS, icon, smallIcon};
        m_classRegistered = QzGuiRegisterClass(windowClass) != 0;
        QzDeleteBitmap(icon);
        QzDeleteBitmap(smallIcon);
        if (!m_classRegistered)
            return false;
    }
    // QZ_WM_CREATE arrives through the owner and loads the skin.
    QzHWND window = QzGuiCreateClassWindow(kZelMenuWindowClass, QZ_WS_EX_APPWINDOW, "", 0, 0, 32, 32, owner);
    if (window == nullptr)
        return false;
    m_window = window;
    m_gui = QzGuiFromHwnd(window);
    CQzString title;
    GetSettingString(&title, "ui_messages:MenuWindowTitle", "Menu");
    QzGuiSetWindowTitle(m_gui, title.GetString());
    return true;
}

// Stops the root's loading and detaches its edit box before the window goes. m_window is cleared
// before the destroy call, so code reached while the window is being torn down sees no window.
void CZelMenuWindow::Destroy()
{
    if (m_root != nullptr)
        m_root->StopLoading();
    if (m_root != nullptr)
        m_root->EditBox().Detach();
    if (m_window != nullptr) {
        QzHWND window = m_window;
        m_window = nullptr;
        QzGuiDestroyClassWindow(window);
        m_gui = nullptr;
    }
    if (m_classRegistered) {
        QzGuiUnregisterClass(kZelMenuWindowClass);
        m_classRegistered = false;
    }
}

// The layout reads run in one scope and the pictures load after it. The button rectangles and
// flags go into the looks array so the buttons can be built once the reads are done.
void CZelMenuWindow::LoadSkin()
{
    FreeSkin();
    struct ButtonLook {
        CZelRectangle rect;
        bool paintUp;
        bool paintDown;
    } looks[3];
    {
        // The layout's numbers in one burst of settings reads; the pictures after it.
        CZelAttachedSettingsReads reads;
        m_base = ZelSkinRect("menu_display");
        m_extra = ZelSkinRect("menu_display_resize");
        m_hotSpot = ZelSkinRect("menu_display_resize_hotspot");
        m_dragRect = ZelSkinRect("menu_display_drag_window");
        for (uint32_t s = 0; s < 9; ++s)
            m_segments[s] = ZelSkinRect(kSegmentSections[s]);
        m_transparent = ZelSkinColour("menu_display");
        for (uint32_t i = 0; i < 3; ++i)
            looks[i] = {ZelSkinRect(kMenuButtons[i].section),
                        ZelSkinInt(kMenuButtons[i].section, "PaintNormalState", 1) != 0,
                        ZelSkinInt(kMenuButtons[i].section, "PaintPressedState", 1) != 0};
    }
    // A negative stored resize would shrink the window below its base size, so it is clamped to
    // zero.
    m_extra.width = std::max(0, m_extra.width);
    m_extra.height = std::max(0, m_extra.height);
    // m_applied is the extra size that the buttons and the root currently reflect. Setting it
    // equal here means no pending shift remains.
    m_applied = m_extra;
    m_shapeBitmap = Picture(237);
    m_frameBitmap = Picture(240);
    m_frameAlternative = Picture(339);
    for (uint32_t i = 0; i < 3; ++i) {
        const MenuButtonRow& row = kMenuButtons[i];
        auto button = std::make_unique<CZelButton>(m_elements, m_gui, row.id, CZelButton::Push,
                                                   CZelButton::KeyDownPresses, false, true, false);
        CZelRectangle rect = looks[i].rect;
        // The title buttons move right with the extra width; for example, with 40 extra pixels a
        // button at x=200 is placed at x=240.
        rect.Offset(m_extra.width, 0);
        button->SetRectangle(rect);
        QzHBITMAP up = looks[i].paintUp ? Picture(row.up) : nullptr;
        QzHBITMAP down = looks[i].paintDown ? Picture(row.pressed) : nullptr;
        // A button gets pictures only when at least one state is painted.
        if (up != nullptr || down != nullptr)
            button->AddBitmaps(up, down, 0);
        m_buttons[i] = std::move(button);
    }
    m_skinLoaded = true;
    if (!m_headless)
        SizeAndShape();
}

QzHBITMAP CZelMenuWindow::Picture(uint32_t id) const
{
    return m_headless ? nullptr : ZelLoadResourceBitmap("BITMAP", id);
}

QzHFONT CZelMenuWindow::Font(const char* section) const
{
    return m_headless ? nullptr : CreateElementFont(section);
}

// Paints the shape picture at the current size into a memory DC and builds the region from it,
// using the colour the skin gives for menu_display. When the size is not positive, the region
// stays null and the window is neither moved nor reshaped.
void CZelMenuWindow::SizeAndShape()
{
    const int32_t w = Width();
    const int32_t h = Height();
    QzDeleteRgn(m_region);
    m_region = nullptr;
    if (w < 1 || h < 1)
        return;
    QzHDC dc = QzCreateMemoryDC(w, h);
    if (dc != nullptr) {
        PaintFrame(dc, m_shapeBitmap, m_segments, w, h);
        QzHBITMAP shape = QzBitmapFromDC(dc);
        m_region = CreateRegionFromBitmap(shape, m_transparent);
        QzDeleteBitmap(shape);
        QzDeleteDC(dc);
    }
    if (m_gui != nullptr) {
        QzGuiMoveWindow(m_gui, m_base.x, m_base.y, w, h);
        if (m_region != nullptr)
            QzGuiSetWindowShape(m_gui, m_region);
    }
}

// The corners keep their size and are only shifted; edges and centre stretch by the size
// difference. For example, top widths 10+100+10 and a width of 160 give dx=40: the right corners
// move 40 right and the top middle stretches to 140. dy comes from the left column's heights in
// the same way.
void CZelMenuWindow::PaintFrame(QzHDC dc, QzHBITMAP frame, const Segments& s, int32_t width, int32_t height)
{
    if (dc == nullptr || frame == nullptr)
        return;
    const int32_t dx = width - (s[TopLeft].width + s[TopMid].width + s[TopRight].width);
    const int32_t dy = height - (s[TopLeft].height + s[MidLeft].height + s[BotLeft].height);
    auto copy = [&](const CZelRectangle& from, int32_t shiftX, int32_t shiftY, int32_t growX, int32_t growY) {
        QzStretchBlt(dc, from.x + shiftX, from.y + shiftY, from.width + growX, from.height + growY, frame,
                     from.x, from.y, from.width, from.height);
    };
    copy(s[TopLeft], 0, 0, 0, 0);
    copy(s[TopRight], dx, 0, 0, 0);
    copy(s[BotLeft], 0, dy, 0, 0);
    copy(s[BotRight], dx, dy, 0, 0);
    copy(s[TopMid], 0, 0, dx, 0);
    copy(s[MidLeft], 0, 0, 0, dy);
    copy(s[MidMid], 0, 0, dx, dy);
    copy(s[MidRight], dx, 0, 0, dy);
    copy(s[BotMid], 0, dy, dx, 0);
}

// Each call replaces the root with a new one. The layout rectangles are widened and moved by the
// current m_extra, so a menu loaded after a resize fits the window. Returns false when the menu
// resource text cannot be loaded, after the root is already configured.
bool CZelMenuWindow::LoadMenu(bool alternativeColours, std::function<void()> loaded)
{
    if (!m_skinLoaded)
        LoadSkin();
    m_alternative = alternativeColours;
    m_root = std::make_unique<CZelRootMenu2>(m_menuSink);
    CZelRootMenu2::Layout layout;
    int32_t rowGap = 0;
    int32_t editWidth = 0;
    std::vector<CZelRectangle> commandRects;
    {
        // The layout's numbers in one burst of settings reads; fonts and pictures after it.
        CZelAttachedSettingsReads reads;
        rowGap = ZelSkinInt("menu_display_entry", "PixelsBetweenRows", 1);
        editWidth = ZelSkinInt("menu_display_entry", "MinimalEditWindowWidth", 1);
        ReadColours(alternativeColours, &layout);
        layout.caption = ZelSkinRect("menu_display_caption");
        layout.area = ZelSkinRect("menu_display_area");
        layout.leftIcon = ZelSkinRect("menu_display_left_icon");
        layout.rightIcon = ZelSkinRect("menu_display_right_icon");
        layout.scrollArrow = ZelSkinRect("menu_display_scroll_arrow");
        for (const CommandRow& row : kCommands)
            commandRects.push_back(ZelSkinRect(row.section));
    }
    m_root->SetWindowAndFonts(m_window, Font("menu_display_caption"), Font("menu_display_entry"),
                              Font("menu_display_centre_message"), rowGap, editWidth);
    layout.caption.width += m_extra.width;
    layout.area.width += m_extra.width;
    layout.area.height += m_extra.height;
    layout.scrollArrow.height += m_extra.height;
    layout.rightIcon.x += m_extra.width;
    m_root->SetLayout(layout);
    // commandRects was filled from kCommands in the same order, so index i pairs each rectangle
    // with its row.
    for (size_t i = 0; i < std::size(kCommands); ++i) {
        const CommandRow& row = kCommands[i];
        CZelRectangle rect = commandRects[i];
        // The commands sit at the bottom and move down with the extra height.
        rect.Offset(0, m_extra.height);
        m_root->AddCommand(row.id, Picture(row.image), Picture(row.work), rect);
    }
    for (const IconRow& row : kIcons)
        m_root->AddIcon(row.number, Picture(row.normal), Picture(row.reversed));
    m_root->SetScrollArrowBitmaps(Picture(328), Picture(330), Picture(332));
    // The edit box can only be attached once a window exists.
    if (m_gui != nullptr)
        m_root->AttachEditBox(m_gui);
    uint32_t length = 0;
    const TQzOwnedBlock<char> text(LoadIniResource(100, &length));
    if (text == nullptr)
        return false;
    // The text is copied with its length into a string owned by the loader, because the owned
    // block is freed when this method returns.
    std::string menuText(text.get(), length);
    m_root->StartLoading(std::move(menuText), std::move(loaded));
    return true;
}

// The alternative set reads the same sections with "_alternative" appended, for example
// "menu_display_entry_alternative".
void CZelMenuWindow::ReadColours(bool alternative, CZelRootMenu2::Layout* layout)
{
    const std::string suffix = alternative ? "_alternative" : "";
    layout->captionColour = ZelSkinColour("menu_display_caption" + suffix);
    layout->entryColour = ZelSkinColour("menu_display_entry" + suffix);
    layout->reversedColour = ZelSkinColour("menu_display_entry_reversed" + suffix);
    layout->textBackgroundColour = ZelSkinColour("menu_display_entry_bar" + suffix);
    layout->editBackgroundColour = ZelSkinColour("menu_display_entry_edit_box_background" + suffix);
}

// Reads only the colours into the root's current layout, so the rectangles already widened by a
// resize are kept. Nothing happens when no menu is loaded or the set is unchanged.
void CZelMenuWindow::ApplyColours(bool alternativeColours)
{
    if (m_root == nullptr || alternativeColours == m_alternative)
        return;
    m_alternative = alternativeColours;
    CZelRootMenu2::Layout layout = m_root->GetLayout();
    {
        CZelAttachedSettingsReads reads;
        ReadColours(alternativeColours, &layout);
    }
    m_root->SetLayout(layout);
    Invalidate();
}

// Each show moves the window back to m_base at the current size and gives focus to the edit box.
// Hiding commits any edit in progress.
void CZelMenuWindow::Show(bool show)
{
    if (m_gui == nullptr)
        return;
    QzGuiShowWindow(m_gui, show);
    m_visible = show;
    if (show) {
        QzGuiMoveWindow(m_gui, m_base.x, m_base.y, Width(), Height());
        if (m_root != nullptr)
            m_root->RequestEditFocus();
    } else if (m_root != nullptr) {
        m_root->CommitEdit();
    }
}

bool CZelMenuWindow::IsVisible() const
{
    return m_gui != nullptr && m_visible;
}

// Showing first makes m_visible true, so a minimized window still counts as visible.
void CZelMenuWindow::Minimize()
{
    if (m_gui == nullptr)
        return;
    Show(true);
    QzGuiIconifyWindow(m_gui);
}

void CZelMenuWindow::Invalidate()
{
    if (m_gui != nullptr)
        QzGuiInvalidate(m_gui);
}

void CZelMenuWindow::Tick()
{
    for (auto& button : m_buttons)
        if (button != nullptr)
            button->Tick();
}

bool CZelMenuWindow::NeedsTick() const
{
    for (const auto& button : m_buttons)
        if (button != nullptr && button->NeedsTick())
            return true;
    return false;
}

CZelButton* CZelMenuWindow::Button(uint32_t elementId) const
{
    for (const auto& button : m_buttons)
        if (button != nullptr && button->GetId() == elementId)
            return button.get();
    return nullptr;
}

// When the alternative frame picture failed to load, the normal frame is used even with
// alternative colours.
QzHBITMAP CZelMenuWindow::FrameBitmap() const
{
    return m_alternative && m_frameAlternative != nullptr ? m_frameAlternative : m_frameBitmap;
}

// Runs from PaintWindow so that a burst of mouse moves causes one reshape. The shift is the change
// since the last apply; for example, m_applied.width 20 and m_extra.width 50 move the buttons and
// the root by 30. The edit is committed before the root is resized.
void CZelMenuWindow::ApplyPendingResize()
{
    if (!m_resizePending)
        return;
    m_resizePending = false;
    SizeAndShape();
    const int32_t dx = m_extra.width - m_applied.width;
    const int32_t dy = m_extra.height - m_applied.height;
    for (auto& button : m_buttons)
        if (button != nullptr)
            button->Offset(dx, 0);
    m_applied = m_extra;
    if (m_root != nullptr) {
        m_root->CommitEdit();
        m_root->Resize(dx, dy);
        m_root->OnResized();
    }
}

void CZelMenuWindow::PaintWindow(QzHDC dc)
{
    if (dc == nullptr)
        return;
    ApplyPendingResize();
    PaintFrame(dc, FrameBitmap(), m_segments, Width(), Height());
    for (auto& button : m_buttons)
        if (button != nullptr)
            button->Paint(dc, nullptr);
    if (m_root != nullptr)
        m_root->Paint(dc, nullptr);
}

// The root menu and then the buttons get the press first. Only an unclaimed press can start a
// resize or a drag. The resize hot spot is the bottom-right corner, strictly inside its width and
// height: with Width() 300 and a hot spot 12 wide, x must exceed 288. It wins over the drag
// rectangle when both contain the point.
void CZelMenuWindow::OnMouseDown(ZelPoint point)
{
    if (m_root != nullptr && m_root->OnMouseDown(point))
        return;
    for (auto& button : m_buttons)
        if (button != nullptr && button->OnMouseDown(point))
            return;
    if (point.x > Width() - m_hotSpot.width && point.y > Height() - m_hotSpot.height) {
        m_resizing = true;
        m_last = point;
    } else if (m_dragRect.Contains(point.x, point.y)) {
        m_dragging = true;
        m_last = point;
    }
}

void CZelMenuWindow::OnMouseMove(ZelPoint point)
{
    // The resize works from the change since the last move, and m_last follows the cursor.
    if (m_resizing) {
        const int32_t dx = point.x - m_last.x;
        const int32_t dy = point.y - m_last.y;
        if (dx == 0 && dy == 0)
            return;
        m_last = point;
        m_extra.width += dx;
        m_extra.height += dy;
        // Below the base size the corner sticks to the base size's corner.
        if (m_extra.width < 0) {
            m_extra.width = 0;
            m_last.x = m_base.width - 8;
        }
        if (m_extra.height < 0) {
            m_extra.height = 0;
            m_last.y = m_base.height - 7;
        }
        m_resizePending = true;
        Invalidate();
        return;
    }
    if (m_dragging) {
        // The point that was grabbed stays under the cursor.
        m_base.x += point.x - m_last.x;
        m_base.y += point.y - m_last.y;
        if (m_gui != nullptr)
            QzGuiMoveWindow(m_gui, m_base.x, m_base.y, Width(), Height());
        return;
    }
    for (auto& button : m_buttons)
        if (button != nullptr)
            button->OnMouseMove(point);
    if (m_root != nullptr)
        m_root->OnMouseMove(point);
}

void CZelMenuWindow::OnMouseUp(ZelPoint point)
{
    // The size and position are saved only when the gesture ends, not on every move.
    if (m_resizing) {
        m_resizing = false;
        SetSettingInt("menu_display_resize:x", static_cast<uint32_t>(m_extra.x), false);
        SetSettingInt("menu_display_resize:y", static_cast<uint32_t>(m_extra.y), false);
        SetSettingInt("menu_display_resize:width", static_cast<uint32_t>(m_extra.width), false);
        SetSettingInt("menu_display_resize:height", static_cast<uint32_t>(m_extra.height), false);
        return;
    }
    if (m_dragging) {
        m_dragging = false;
        SetSettingInt("menu_display:x", static_cast<uint32_t>(m_base.x), false);
        SetSettingInt("menu_display:y", static_cast<uint32_t>(m_base.y), false);
        return;
    }
    if (m_root != nullptr && m_root->OnMouseUp(point))
        return;
    for (auto& button : m_buttons)
        if (button != nullptr && button->OnMouseUp(point))
            return;
}

void CZelMenuWindow::OnButton(uint32_t elementId)
{
    if (elementId == ZEL_EL_MENU_CLOSE)
        Show(false);
    else if (elementId == ZEL_EL_MENU_MINIMIZE && m_gui != nullptr)
        Minimize();
}

// handled starts true, and only the default case clears it. A timer that the root does not claim
// falls through to that default case.
intptr_t CZelMenuWindow::OnMessage(const ZelWindowMessage& m, bool& handled)
{
    handled = true;
    if (m.message == QZ_WM_TIMER && m_root != nullptr && m_root->OnTimer(m.wParam))
        return 0;
    // The point is decoded for every message but is used only by the mouse cases.
    const ZelPoint point{QzPointParamX(m.lParam), QzPointParamY(m.lParam)};
    switch (m.message) {
    // This arrives during Create's window creation, before that call returns, so m_gui is already
    // set when LoadSkin builds the buttons.
    case QZ_WM_CREATE:
        m_window = m.window;
        m_gui = QzGuiFromHwnd(m.window);
        LoadSkin();
        return 0;
    case QZ_WM_DESTROY:
        if (m_root != nullptr)
            m_root->EditBox().Detach();
        m_window = nullptr;
        m_gui = nullptr;
        return 0;
    case QZ_WM_PAINT:
        // For this message, the DC to paint on is carried in wParam.
        PaintWindow(reinterpret_cast<QzHDC>(m.wParam));
        return 0;
    case QZ_WM_CLOSE:
        Show(false);
        return 0;
    case QZ_WM_KEYDOWN:
        if (m_root != nullptr)
            m_root->OnKeyDown(static_cast<uint32_t>(m.wParam), static_cast<uint32_t>(m.lParam));
        return 0;
    case QZ_WM_KEYUP:
        return 0;
    case QZ_WM_CHAR:
        // Characters typed with Ctrl or Alt held are not passed to the menu as text.
        if (m_root != nullptr && (static_cast<uint32_t>(m.lParam) & (ZEL_MOD_CTRL | ZEL_MOD_ALT)) == 0)
            m_root->OnChar(static_cast<uint32_t>(m.wParam));
        return 0;
    case QZ_WM_MOUSEMOVE:
        OnMouseMove(point);
        return 0;
    case QZ_WM_LBUTTONDOWN:
        OnMouseDown(point);
        return 0;
    case QZ_WM_LBUTTONUP:
        OnMouseUp(point);
        return 0;
    case QZ_WM_LBUTTONDBLCLK:
        if (m_root != nullptr)
            m_root->OnDoubleClick(point);
        return 0;
    case QZ_WM_MOUSEWHEEL:
        if (m_root != nullptr)
            m_root->OnWheel(static_cast<int32_t>(static_cast<intptr_t>(m.wParam)));
        return 0;
    default:
        handled = false;
        return 0;
    }
}
