/*
 * Runs the skinned message window. It makes the window, builds its pictures, shape and four
 * buttons from the skin with code defaults, paints the queue's first message, and routes mouse
 * input either to the buttons or to dragging the window. LoadSkin sets m_loaded; until then, and
 * after FreeSkin clears it, every input, tick and paint does nothing. The queue decides what shows
 * and when, and calls back through the IZelMessageWindowActions methods here to show, hide, ask,
 * open addresses and fetch messages. Button events arrive through OnElementEvent, since this
 * object is the buttons' sink.
 */
#include "ui/dialogs/CZelMessageWindow.h"

#include <algorithm>
#include <cstring>

#include "QzUtils/CQzErrorStack.h"
#include "app/CZelSettingsStore.h"
#include "app/ZelSettings.h"
#include "platform/gui/QzPlatformOpenUrl.h"
#include "ui/skin/CZelSkin.h"
#include "ui/skin/ZelSkinHelpers.h"

namespace
{

// Each row gives one button's skin section, the resource numbers of its up and down pictures, its
// default x and its tool tip. A null tip means no tip.
struct ButtonRow {
    uint32_t id;
    const char* section;
    uint32_t normal;
    uint32_t pressed;
    int32_t x; // the code's place when the skin names none
    const char* tip;
};
// Row i builds m_buttons[i], so the table has as many rows as m_buttons: four.
constexpr ButtonRow kButtons[] = {
    {CZelMessageWindow::Question, "message_window_question", 243, 242, 134, "Help"},
    {CZelMessageWindow::Minimize, "message_window_minimize", 245, 244, 155, "Minimize"},
    {CZelMessageWindow::Close, "message_window_close", 248, 247, 176, "Close"},
    {CZelMessageWindow::MessageArea, "message_window_message_area", 0, 0, 15, nullptr},
};

// Each field the skin section names overrides the code's default. A negative width or height makes
// both zero; for example, a skin width of -5 with height 15 gives 0 by 0.
CZelRectangle SkinRect(const char* section, const CZelRectangle& code)
{
    CZelRectangle rect(ZelSkinInt(section, "x", code.x), ZelSkinInt(section, "y", code.y),
                       ZelSkinInt(section, "width", code.width), ZelSkinInt(section, "height", code.height));
    if (rect.width < 0 || rect.height < 0)
        rect.width = rect.height = 0;
    return rect;
}

} // namespace

CZelMessageWindow::~CZelMessageWindow()
{
    // FreeSkin after Destroy also frees a skin loaded with a null window, which no QZ_WM_DESTROY
    // reaches.
    Destroy();
    FreeSkin();
}

bool CZelMessageWindow::Create(IZelWindowOwner* owner)
{
    if (m_window != nullptr)
        return true;
    const QzGuiClass windowClass{kClassName, &ZelMessageWindowProc, QZ_CS_HREDRAW | QZ_CS_VREDRAW, nullptr,
                                 nullptr};
    // A failed registration does not stop creation; the flag only decides whether Destroy
    // unregisters the class.
    m_classRegistered = QzGuiRegisterClass(windowClass) != 0;
    // A tool window: topmost, no task-bar button; QZ_WM_CREATE loads the skin.
    m_window = QzGuiCreateClassWindow(kClassName, QZ_WS_EX_TOPMOST, "", 0, 0, 32, 32, owner);
    if (m_window == nullptr)
        return false;
    // The skin is loaded here only when QZ_WM_CREATE has not already loaded it.
    if (m_gui == nullptr)
        LoadSkin(QzGuiFromHwnd(m_window));
    // The hand cursor shows over the message area and is handed to the buttons.
    m_hand = QzGuiLoadHandCursor();
    return true;
}

void CZelMessageWindow::Destroy()
{
    if (m_window != nullptr) {
        QzHWND window = m_window;
        m_window = nullptr;
        QzGuiDestroyClassWindow(window);
    }
    // With m_gui null, ShowMessageWindow still records visibility but moves and shows nothing.
    m_gui = nullptr;
    m_visible = false;
    QzDeleteFont(m_font);
    m_font = nullptr;
    QzGuiFreeCursor(m_hand);
    m_hand = nullptr;
    if (m_classRegistered)
        QzGuiUnregisterClass(kClassName);
    m_classRegistered = false;
}

void CZelMessageWindow::FreeSkin()
{
    for (auto& button : m_buttons)
        button.reset();
    QzGuiDestroyToolTips(m_toolTips);
    m_toolTips = nullptr;
    QzDeleteBitmap(m_background);
    QzDeleteBitmap(m_shape);
    QzDeleteRgn(m_region);
    m_background = nullptr;
    m_shape = nullptr;
    m_region = nullptr;
    // With m_loaded false, Tick, Paint, AddMessages, NeedsTick and OnMouse do nothing, which keeps
    // them from reaching the buttons just reset.
    m_loaded = false;
}

void CZelMessageWindow::LoadSkin(QzHGUIWND window)
{
    // A reload starts from nothing, so no picture or button of an earlier skin survives.
    FreeSkin();
    m_gui = window;
    m_background = ZelLoadResourceBitmap("BITMAP", 225);
    m_shape = ZelLoadResourceBitmap("BITMAP", 224);
    m_transparent = ZelSkinColour("message_window");
    m_region = CreateRegionFromBitmap(m_shape, m_transparent);
    // The size comes from the skin, 202 by 201 by default. The position comes from the saved
    // settings and overrides any position the skin names.
    m_rect = SkinRect("message_window", {0, 0, 202, 201});
    m_rect.x = static_cast<int32_t>(GetSettingInt("message_window:x", 0));
    m_rect.y = static_cast<int32_t>(GetSettingInt("message_window:y", 0));
    m_area = SkinRect("message_window_message_area", {15, 51, 175, 136});
    m_textColour = ZelSkinColour("message_window_message_area");
    // The skin gives no colour part: black, as the code's default.
    if (ZelSkinInt("message_window_message_area", "r", -1) < 0)
        m_textColour = QzRGB(0, 0, 0);
    // Place needs the final size, so it runs after m_rect is complete.
    Place();
    m_toolTips = QzGuiCreateToolTips(window);
    for (size_t i = 0; i < m_buttons.size(); ++i) {
        const ButtonRow& row = kButtons[i];
        const bool area = row.id == MessageArea;
        // The message area is a button too, built with area set among its constructor flags and
        // given m_area. The other buttons get a box 18 wide and 15 high at y 28 and the table's x,
        // unless the skin places them.
        auto button = std::make_unique<CZelButton>(this, window, row.id, CZelButton::Push,
                                                   CZelButton::KeyDownPresses, area, false, true);
        button->SetRectangle(area ? m_area : SkinRect(row.section, {row.x, 28, 18, 15}));
        // Unless the skin says otherwise, only the pressed picture is loaded: PaintNormalState
        // defaults to 0 and PaintPressedState to 1.
        const bool normal = ZelSkinInt(row.section, "PaintNormalState", 0) != 0;
        const bool pressed = ZelSkinInt(row.section, "PaintPressedState", 1) != 0;
        QzHBITMAP up = normal ? ZelLoadResourceBitmap("BITMAP", row.normal) : nullptr;
        QzHBITMAP down = pressed ? ZelLoadResourceBitmap("BITMAP", row.pressed) : nullptr;
        if (up != nullptr || down != nullptr)
            button->AddBitmaps(up, down, 0);
        button->SetBitmapId(0);
        if (row.tip != nullptr)
            QzGuiSetToolTip(m_toolTips, row.id, button->GetRectangle().GetBounds(), row.tip, true);
        m_buttons[i] = std::move(button);
    }
    // With a null window the skin is built off-screen, with no shape applied and no move.
    if (window != nullptr) {
        if (m_region != nullptr)
            QzGuiSetWindowShape(window, m_region);
        QzGuiMoveWindow(window, m_rect.x, m_rect.y, m_rect.width, m_rect.height);
    }
    // m_loaded depends only on the background. By this point all four buttons exist, which Tick
    // and Paint rely on.
    m_loaded = m_background != nullptr;
}

// Fits the window to the right and bottom edges of the desktop; without a desktop rectangle the
// window stays where it is.
void CZelMessageWindow::Place()
{
    QzRect desktop;
    if (!QzGuiGetDesktopRect(&desktop))
        return;
    // A position of 0,0 counts as never placed and goes to the bottom right: a desktop right edge
    // of 1920 and a width of 202 give x 1718.
    const bool unplaced = m_rect.x == 0 && m_rect.y == 0;
    // Only the right and bottom edges are checked. A window reaching either edge moves back flush
    // with it.
    if (unplaced || m_rect.x + m_rect.width >= desktop.right)
        m_rect.x = desktop.right - m_rect.width;
    if (unplaced || m_rect.y + m_rect.height >= desktop.bottom)
        m_rect.y = desktop.bottom - m_rect.height;
}

void CZelMessageWindow::LoadSettings()
{
    // Made when first drawn: a headless phone loads no fonts.
    QzDeleteFont(m_font);
    m_font = nullptr;
    // The default check interval is 3600 seconds.
    m_queue.SetCheckInterval(GetSettingInt("message_window_settings:CheckForMessagesEveryInSeconds", 3600));
}

CZelButton* CZelMessageWindow::Button(uint32_t id) const
{
    for (const auto& button : m_buttons)
        if (button != nullptr && button->GetId() == id)
            return button.get();
    return nullptr;
}

void CZelMessageWindow::AddMessages(const char* text, bool inFront)
{
    if (!m_loaded || text == nullptr)
        return;
    // Messages are dropped while no skin is loaded.
    m_queue.Add(text, std::strlen(text), inFront, kZelPrivateBuildNumber);
}

void CZelMessageWindow::Tick(uint64_t now)
{
    if (!m_loaded)
        return;
    // Every button is ticked before the queue, whose tick may show, hide or change the message.
    for (auto& button : m_buttons)
        button->Tick();
    m_queue.Tick(now, *this);
}

bool CZelMessageWindow::NeedsTick() const
{
    if (!m_loaded)
        return false;
    for (const auto& button : m_buttons)
        if (button != nullptr && button->NeedsTick())
            return true;
    // With no button needing a tick, work remains only while the queue has a head message.
    return m_queue.Head() != nullptr;
}

void CZelMessageWindow::Paint(QzHDC dc)
{
    if (!m_loaded || dc == nullptr)
        return;
    // The background covers the whole window and is painted first, then the text, then the buttons
    // on top.
    QzBitBlt(dc, 0, 0, m_rect.width, m_rect.height, m_background, 0, 0);
    // The font is made on the first paint after LoadSettings drops it.
    if (m_font == nullptr)
        m_font = CreateElementFont("message_window_message_area");
    if (const CMessageWindowInfo* head = m_queue.Head(); head != nullptr && m_font != nullptr)
        QzDrawText(dc, m_font, head->text.GetString(), ZelMessageTextRect(m_area.GetBounds(), head->adjust),
                   m_textColour, head->drawStyle);
    for (const auto& button : m_buttons)
        button->Paint(dc, nullptr);
}

intptr_t CZelMessageWindow::OnWindowMessage(const ZelWindowMessage& m, bool& handled)
{
    // The point is decoded for every message but used only by the mouse ones.
    const ZelPoint point{QzPointParamX(m.lParam), QzPointParamY(m.lParam)};
    switch (m.message) {
    case QZ_WM_CREATE:
        m_window = m.window;
        LoadSkin(QzGuiFromHwnd(m.window));
        return 0;
    case QZ_WM_DESTROY:
        m_gui = nullptr;
        m_window = nullptr;
        FreeSkin();
        return 0;
    case QZ_WM_PAINT:
        // For this window, the paint message carries the device context in wParam.
        Paint(reinterpret_cast<QzHDC>(m.wParam));
        return 0;
    case QZ_WM_CLOSE:
        return 0; // only its own buttons close it
    case QZ_WM_MOUSEMOVE:
    case QZ_WM_LBUTTONDOWN:
    case QZ_WM_LBUTTONUP:
        OnMouse(m.message, point);
        return 0;
    default:
        // Only messages not taken here clear handled.
        handled = false;
        return 0;
    }
}

void CZelMessageWindow::OnMouse(uint32_t message, ZelPoint point)
{
    if (!m_loaded)
        return;
    if (message == QZ_WM_MOUSEMOVE) {
        if (m_dragging) {
            // The point that was grabbed stays under the cursor.
            m_rect.x += point.x - m_dragStart.x;
            m_rect.y += point.y - m_dragStart.y;
            QzGuiMoveWindow(m_gui, m_rect.x, m_rect.y, m_rect.width, m_rect.height);
            return;
        }
        // The hand cursor shows only over the message area; elsewhere a null cursor is passed.
        QzGuiSetCursor(m_gui, m_area.Contains(point.x, point.y) ? m_hand : nullptr);
        for (auto& button : m_buttons)
            button->OnMouseMove(point);
        return;
    }
    if (message == QZ_WM_LBUTTONUP) {
        if (m_dragging) {
            m_dragging = false;
            // Releasing ends the drag and saves the position that LoadSkin reads back.
            SetSettingInt("message_window:x", static_cast<uint32_t>(m_rect.x), false);
            SetSettingInt("message_window:y", static_cast<uint32_t>(m_rect.y), false);
            return;
        }
        // The first button that takes the release ends the search.
        for (auto& button : m_buttons)
            if (button->OnMouseUp(point))
                return;
        return;
    }
    // A press goes to the buttons first. Only a press that no button takes starts a drag, anchored
    // at the press point.
    for (auto& button : m_buttons)
        if (button->OnMouseDown(point))
            return;
    m_dragging = true;
    m_dragStart = point;
}

void CZelMessageWindow::InvalidateWindow(QzHGUIWND)
{
    // The window argument is ignored. Only a visible window is invalidated, so a hidden window
    // skips repaints.
    if (m_visible)
        QzGuiInvalidate(m_gui);
}

void CZelMessageWindow::InvalidateElement(const CZelRectangle&, QzHGUIWND window)
{
    // Any element's change repaints the whole window.
    InvalidateWindow(window);
}

void CZelMessageWindow::OnElementEvent(uint32_t id, int32_t state)
{
    try {
        // Buttons act on their press, not on their release.
        if (state != kZelElementDown)
            return;
        switch (id) {
        case Minimize: {
            // Into the task bar: an application window titled by the message's first line.
            HideMessageWindow();
            QzGuiSetTaskbarButton(m_gui, true);
            if (const CMessageWindowInfo* head = m_queue.Head())
                QzGuiSetWindowTitle(m_gui, ZelMessageTitle(head->text.GetString()).c_str());
            QzGuiShowNoActivate(m_gui);
            QzGuiIconifyWindow(m_gui);
            // m_visible stays true while the window is iconified, so button changes still repaint
            // it.
            m_visible = true;
            break;
        }
        case Close:
            // The queue decides what closing means for the shown message, acting through the
            // methods here.
            m_queue.Close(*this);
            break;
        case MessageArea:
            m_queue.Click(*this);
            break;
        default:
            break; // the help button has nothing to do
        }
    } catch (...) {
        QZ_REPORT_FATAL();
    }
}

void CZelMessageWindow::CheckForMessages()
{
    // Without a checker, nothing is fetched.
    if (m_check)
        m_check();
}

void CZelMessageWindow::ShowMessageWindow()
{
    // m_visible is set before the window check, so it records the request even when nothing can be
    // shown.
    m_visible = true;
    if (m_gui == nullptr)
        return;
    // The window is moved to m_rect each time, so a position changed by dragging or by Place is
    // kept.
    QzGuiMoveWindow(m_gui, m_rect.x, m_rect.y, m_rect.width, m_rect.height);
    QzGuiSetKeepAbove(m_gui, true);
    QzGuiShowNoActivate(m_gui);
    QzGuiInvalidate(m_gui);
}

void CZelMessageWindow::HideMessageWindow()
{
    m_visible = false;
    QzGuiShowWindow(m_gui, false);
}

bool CZelMessageWindow::AskShowAgain(const std::string& title, const std::string& text)
{
    if (m_ask)
        return m_ask(title, text);
    // Without an asker, Yes in the message box answers true and any other reply answers false.
    return QzGuiMessageBox(m_gui, text.c_str(), title.c_str(), QZ_MB_YESNO | QZ_MB_ICONQUESTION) == QZ_IDYES;
}

void CZelMessageWindow::OpenUrl(const std::string& url)
{
    // Without an opener, the platform opens the address.
    if (m_open)
        m_open(url);
    else
        QzPlatformOpenUrl(url.c_str());
}
