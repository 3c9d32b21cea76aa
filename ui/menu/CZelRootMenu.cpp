/*
 * The root of the menu tree and the face that shows it: it has the tree built by a loader thread,
 * shows one page at a time, turns keys, typed characters, mouse, wheel and timer ticks into
 * navigation and into an edit box over the selected value, and paints the page. Input is taken
 * only while m_active is set, which OnLoaded sets and StartLoading clears, and while m_addedStart
 * is zero, since a nonzero start means the "added" notice is on screen. m_shown is the page shown,
 * each menu's m_selected its highlighted row, and m_edited the item whose box is open;
 * SelectionCheck keeps the box with the selection after each change. Commands, calls, adds,
 * changed pages and redraw requests go out through the sink.
 */
#include "ui/menu/CZelRootMenu.h"

#include <algorithm>
#include <new>

#include "QzUtils/CQzErrorStack.h"

#include "QzUtils/QzUtilsHelpers.h"
#include "app/CZelSettingsStore.h"
#include "app/ZelSettings.h"

namespace
{

// Virtual-key codes; Tab is the lowest and Delete the highest of them, so OnKeyDown rejects any
// other key with one range check.
constexpr uint32_t kVkTab = 0x09;
constexpr uint32_t kVkReturn = 0x0D;
constexpr uint32_t kVkEscape = 0x1B;
constexpr uint32_t kVkSpace = 0x20;
constexpr uint32_t kVkPageUp = 0x21;
constexpr uint32_t kVkPageDown = 0x22;
constexpr uint32_t kVkEnd = 0x23;
constexpr uint32_t kVkHome = 0x24;
constexpr uint32_t kVkLeft = 0x25;
constexpr uint32_t kVkUp = 0x26;
constexpr uint32_t kVkRight = 0x27;
constexpr uint32_t kVkDown = 0x28;
constexpr uint32_t kVkInsert = 0x2D;
constexpr uint32_t kVkDelete = 0x2E;

// Empty or all-blank text gives an empty string. For example, for "  ab \r\n" first is 2 and the
// last non-blank is 3, so two characters, "ab", are kept.
std::string Trim(const std::string& text)
{
    const char* blanks = " \t\r\n";
    const size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos)
        return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// The length of the UTF-8 sequence that starts at text[i] (1 for a stray byte).
size_t CharLength(const std::string& text, size_t i)
{
    const auto lead = static_cast<unsigned char>(text[i]);
    // A lead byte below 0xC0 (ASCII or a stray continuation byte) counts as one, 0xC0 to 0xDF as
    // two, 0xE0 to 0xEF as three and anything higher as four. The min clamps a sequence cut off by
    // the end of the text, so a loop stepping by this never runs past size(). For example, "é" is
    // C3 A9, which gives 2.
    size_t n = lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    return std::min(n, text.size() - i);
}

// Counts characters, not bytes, by stepping over whole UTF-8 sequences; DrawCentred uses it to
// estimate the width of a text.
size_t CharCount(const std::string& text)
{
    size_t count = 0;
    for (size_t i = 0; i < text.size(); i += CharLength(text, i))
        ++count;
    return count;
}

// Code points of 0x110000 and above give an empty string. For example, 0xE9 becomes 0xC0|(0xE9>>6)
// = C3 followed by 0x80|(0xE9&0x3F) = A9.
std::string Utf8(uint32_t c)
{
    std::string out;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x110000) {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
}

// Whether text starts with the character, letters compared ignoring case.
bool StartsWithCharacter(const std::string& text, uint32_t c)
{
    const std::string typed = Utf8(c);
    if (typed.empty() || text.size() < typed.size())
        return false;
    // Only a one-byte character is compared ignoring case, with A to Z folded to a to z; a
    // multi-byte character must match byte for byte, and an empty encoding matches nothing. For
    // example, typing 'B' matches "bob", but "É" does not match "é".
    if (typed.size() == 1) {
        const auto lower = [](unsigned char x) { return x >= 'A' && x <= 'Z' ? x - 'A' + 'a' : x; };
        return lower(static_cast<unsigned char>(text[0])) == lower(static_cast<unsigned char>(typed[0]));
    }
    return text.compare(0, typed.size(), typed) == 0;
}

// The pixel width of the text, or 0 when there is no font or the extent cannot be measured;
// callers treat 0 as taking no room.
int32_t TextWidth(QzHFONT font, const std::string& text)
{
    int32_t width = 0;
    int32_t height = 0;
    if (font == nullptr || !QzGetTextExtent(font, text.c_str(), &width, &height))
        return 0;
    return width;
}

} // namespace

// The sink may be null; every call on it is checked first.
CZelRootMenu2::CZelRootMenu2(IZelMenu2Sink* sink) : m_sink(sink) {}

CZelRootMenu2::~CZelRootMenu2()
{
    // Loading and the repeat timer are stopped and the box detached before the fonts and bitmaps
    // are deleted. The menu owns every handle it was given through SetWindowAndFonts, AddCommand,
    // AddIcon and SetScrollArrowBitmaps.
    StopLoading();
    StopRepeat();
    m_editBox.Detach();
    for (QzHFONT font : {m_captionFont, m_entryFont, m_centreFont})
        QzDeleteFont(font);
    for (const CommandButton& c : m_commands) {
        QzDeleteBitmap(c.image);
        QzDeleteBitmap(c.work);
    }
    for (const auto& icon : m_icons) {
        QzDeleteBitmap(icon.second.first);
        QzDeleteBitmap(icon.second.second);
    }
    for (QzHBITMAP bitmap : {m_arrowTop, m_arrowBottom, m_arrowMiddle})
        QzDeleteBitmap(bitmap);
}

void CZelRootMenu2::RefreshFromSettings()
{
    // Re-reads the settings through the base and asks for a repaint.
    CZelMenu2::RefreshFromSettings();
    Redraw();
}

void CZelRootMenu2::SetWindowAndFonts(QzHWND window, QzHFONT caption, QzHFONT entry, QzHFONT centre,
                                      int32_t rowSpacing, int32_t minimalEditWidth)
{
    m_window = window;
    // The menu owns the fonts it is given, so any earlier ones are deleted before the new ones are
    // kept; a second call therefore leaves none behind.
    for (QzHFONT font : {m_captionFont, m_entryFont, m_centreFont})
        QzDeleteFont(font);
    m_captionFont = caption;
    m_entryFont = entry;
    m_centreFont = centre;
    m_rowSpacing = rowSpacing;
    m_minimalEditWidth = minimalEditWidth;
    CQzString text;
    GetSettingString(&text, "menu_settings:LoadingMenuText", "");
    m_loadingText = text.GetString();
    GetSettingString(&text, "menu_settings:SucceededToAddPhoneEntryFromRecentCall", "");
    m_addedText = text.GetString();
    // An add that stored nothing says so rather than nothing at all.
    GetSettingString(&text, "menu_settings:FailedToAddPhoneEntryFromRecentCall",
                     "NOTHING ADDED TO PHONEBOOK");
    m_notAddedText = text.GetString();
    // The repeat and notice times come from the settings, and each is 0 when its setting is
    // absent.
    m_repeatInterval = GetSettingInt("menu_settings:RepeatMouseClickEventInMilliseconds", 0);
    m_firstRepeatInterval = GetSettingInt("menu_settings:FirstRepeatMouseClickEventInMilliseconds", 0);
    m_addedShowMs = GetSettingInt("menu_settings:TimeShowPhoneEntryAddedMilliseconds", 0);
    // The box's style needs the entry font, so it is set here as well as in SetLayout; whichever
    // of the two runs last applies both the colours and the font.
    m_editBox.SetStyle(m_layout.editBackgroundColour, m_layout.entryColour, m_entryFont);
}

void CZelRootMenu2::AttachEditBox(QzHGUIWND window)
{
    // The box reports keys through a plain function and a context pointer. The lambda has no
    // captures, so it converts to a function pointer, and this goes as the context and is cast
    // back. The destructor detaches the box before the menu goes.
    m_editBox.AttachWindow(
        window,
        [](void* self, uint32_t key, uint32_t modifiers) {
            return static_cast<CZelRootMenu2*>(self)->OnEditKey(key, modifiers);
        },
        this);
}

void CZelRootMenu2::SetLayout(const Layout& layout)
{
    m_layout = layout;
    m_editBox.SetStyle(layout.editBackgroundColour, layout.entryColour, m_entryFont);
}

void CZelRootMenu2::AddCommand(uint32_t id, QzHBITMAP image, QzHBITMAP work, const CZelRectangle& rect)
{
    // Only ids from SELECT to TAB_FORWARD are kept. Any other id has its bitmaps deleted at once,
    // because the menu owns what it is given either way.
    if (id < ZEL_MENU_CMD_SELECT || id > ZEL_MENU_CMD_TAB_FORWARD) {
        QzDeleteBitmap(image);
        QzDeleteBitmap(work);
        return;
    }
    m_commands.push_back({id, image, work, rect});
}

void CZelRootMenu2::AddIcon(uint8_t number, QzHBITMAP normal, QzHBITMAP reversed)
{
    auto it = m_icons.find(number);
    // An icon whose number is already present replaces the earlier one, and the earlier one's
    // bitmaps are deleted.
    if (it != m_icons.end()) {
        QzDeleteBitmap(it->second.first);
        QzDeleteBitmap(it->second.second);
    }
    m_icons[number] = {normal, reversed};
}

void CZelRootMenu2::SetScrollArrowBitmaps(QzHBITMAP top, QzHBITMAP bottom, QzHBITMAP middle)
{
    for (QzHBITMAP bitmap : {m_arrowTop, m_arrowBottom, m_arrowMiddle})
        QzDeleteBitmap(bitmap);
    m_arrowTop = top;
    m_arrowBottom = bottom;
    m_arrowMiddle = middle;
}

void CZelRootMenu2::Resize(int32_t dx, int32_t dy)
{
    // The caption, the area and the scroll arrow stretch with the window. The right icon column
    // follows the right edge, and the command buttons follow the bottom edge.
    m_layout.caption.width += dx;
    m_layout.area.width += dx;
    m_layout.area.height += dy;
    m_layout.scrollArrow.height += dy;
    m_layout.rightIcon.x += dx;
    for (CommandButton& c : m_commands)
        c.rect.y += dy;
}

void CZelRootMenu2::OnResized()
{
    // The number of rows that fit may have changed, so the scroll is clamped again and the edit
    // box is rechecked against the selection.
    if (m_shown == nullptr)
        return;
    m_shown->UpdateScroll(false);
    SelectionCheck();
    Redraw();
}

int32_t CZelRootMenu2::VisibleRows() const
{
    // One row, plus one more for each row and its spacing that fit below it. For example, an area
    // 100 high with rows of 20 and spacing of 5 gives (100-20)/25+1 = 4. A row height below 1, or
    // an area shorter than one row, gives 0.
    const int32_t rowHeight = m_layout.leftIcon.height;
    if (rowHeight < 1 || m_layout.area.height < rowHeight)
        return 0;
    return (m_layout.area.height - rowHeight) / (m_rowSpacing + rowHeight) + 1;
}

// ---- Loading ----------------------------------------------------------------------

void CZelRootMenu2::StartLoading(std::string text, std::function<void()> loaded)
{
    // Clears the current tree before the loader builds a new one. The old loader is stopped, input
    // is turned off, any mouse repeat is stopped and an open edit is dropped without being
    // applied. m_shown is cleared before the children are deleted, last first, so that nothing
    // points at a deleted page. The new tree arrives in OnLoaded.
    StopLoading();
    m_active = false;
    StopRepeat();
    if (m_edited != nullptr)
        CancelEdit();
    m_shown = nullptr;
    while (CZelMenu2* child = GetLastChild()) {
        child->RemoveChild();
        delete child;
    }
    m_selected = nullptr;
    m_loader = new CZelLoadMenuThread2(std::move(text), std::move(loaded));
    if (m_loader == nullptr)
        return;
    // If the thread does not start, the error is reported and the loader is released, which leaves
    // the menu inactive and showing its loading text.
    if (!m_loader->Start(CZelLoadMenuThread2::kStartWaitMs, CZelLoadMenuThread2::kPriorityBelowNormal)) {
        QzReportError(true, static_cast<uint32_t>(E_FAIL),
                      "The menu could not be loaded: its thread did not start", 1, nullptr, nullptr, 0);
        StopLoading();
    }
}

void CZelRootMenu2::StopLoading()
{
    if (m_loader == nullptr)
        return;
    // A run that does not stop in time ends on its own: it holds the tree it builds.
    if (!m_loader->Stop(CZelLoadMenuThread2::kStopWaitMs))
        QzReportError(true, static_cast<uint32_t>(E_FAIL),
                      "The menu's loading did not stop in time; it is left to end on its own", 1, nullptr,
                      nullptr, 0);
    // The loader is released and forgotten whether or not it stopped, so a later OnLoaded finds
    // either no loader or a different one.
    m_loader->Release();
    m_loader = nullptr;
}

void CZelRootMenu2::OnLoaded()
{
    // With a loader, its tree is taken over by this root and its scroll is set; the loader is
    // stopped first. With no loader, the menu is only made active with the tree it already has.
    if (m_loader != nullptr) {
        // A notice of an earlier run that was stopped finds no tree: the current run's comes.
        std::unique_ptr<CZelMenu2> tree = m_loader->TakeTree();
        if (tree == nullptr)
            return;
        StopLoading();
        TakeOver(*tree);
        UpdateScroll(true);
    }
    m_active = true;
    // A page asked for while loading is read and cleared before it is shown, so it is acted on
    // only once.
    const ZelMenuPending pending = m_pending;
    m_pending = ZelMenuPending::None;
    switch (pending) {
    case ZelMenuPending::Root:
        ShowRoot();
        break;
    case ZelMenuPending::ProxyPage:
        ShowProxyMenu();
        break;
    case ZelMenuPending::PhoneBook:
        ShowPhoneBook();
        break;
    case ZelMenuPending::None:
        break;
    }
    // When nothing was pending, or the page's name was not found, the root is shown, so an active
    // menu always has a page. ShowMenu takes it because m_shown is null.
    if (m_shown == nullptr)
        ShowRoot();
    Redraw();
}

// ---- Showing and selecting --------------------------------------------------------

void CZelRootMenu2::Redraw()
{
    if (m_sink != nullptr)
        m_sink->RequestRedraw();
}

void CZelRootMenu2::ShowMenu(CZelMenu2* menu)
{
    // A null menu means the root. Nothing changes while loading or when the page is already shown;
    // otherwise an open edit is applied before the page changes.
    if (menu == nullptr)
        menu = this;
    if (!m_active || menu == m_shown)
        return;
    CommitEdit();
    // Values changed inside a "boundry" item are announced once, when the display leaves it.
    auto changedBoundary = [](CZelMenu2* from) {
        CZelMenu2* found = nullptr;
        for (CZelMenu2* n = from; n != nullptr; n = n->m_parent)
            if ((n->m_flags & ZEL_MENU_CHANGED) != 0)
                found = n;
        return found;
    };
    // The outermost CHANGED item above the old page is announced only when the new page lies
    // outside it. For example, with "proxy" flagged, moving from one of its subpages to another
    // says nothing, while moving to the root clears the flag and tells the sink once.
    if (CZelMenu2* left = changedBoundary(m_shown)) {
        if (changedBoundary(menu) != left) {
            left->m_flags &= ~ZEL_MENU_CHANGED;
            if (m_sink != nullptr)
                m_sink->OnMenuPageChanged(left);
        }
    }
    m_shown = menu;
    menu->UpdateScroll(false);
    // A RELOAD page, and each of its RELOAD children already made, re-reads its bound setting
    // every time it is shown.
    if ((menu->m_flags & ZEL_MENU_RELOAD) != 0)
        menu->ReadBoundSetting();
    // Entries not yet made are bound to nothing.
    for (size_t i = 0; i < menu->GetChildCount(); ++i)
        if (CZelMenu2* child = menu->PeekChild(i);
            child != nullptr && (child->m_flags & ZEL_MENU_RELOAD) != 0)
            child->ReadBoundSetting();
    SelectionCheck();
    Redraw();
}

void CZelRootMenu2::ShowRoot()
{
    ShowMenu(this);
}

void CZelRootMenu2::ShowProxyMenu()
{
    if (CZelMenu2* proxy = FindByName("proxy"))
        ShowMenu(proxy);
}

void CZelRootMenu2::ShowPhoneBook()
{
    if (CZelMenu2* book = FindByName("phonebook"))
        ShowMenu(book);
}

void CZelRootMenu2::SelectionCheck()
{
    // Called after every change of selection, so the box stays on the selected item and never
    // remains open on a row that is no longer selected.
    if (m_shown == nullptr)
        return;
    CZelMenu2* selected = m_shown->m_selected;
    if (selected != m_edited)
        CommitEdit();
    // Moving onto a value opens its box at once; moving away applies what was typed.
    if (selected != nullptr && selected != m_edited && selected->IsEditableValue())
        OpenEdit(selected);
}

void CZelRootMenu2::RootEndEditExcept(CZelMenu2* item)
{
    // Applies the open edit unless it belongs to item.
    if (m_edited != nullptr && m_edited != item)
        CommitEdit();
}

void CZelRootMenu2::SelectChild(CZelMenu2* child)
{
    if (child == nullptr)
        return;
    // Every selection the face makes passes through here, so the box follows the selection and the
    // page is repainted.
    child->Select();
    SelectionCheck();
    Redraw();
}

void CZelRootMenu2::Activate()
{
    CZelMenu2* menu = m_shown;
    if (menu == nullptr)
        return;
    CZelMenu2* s = menu->m_selected;
    // Only an activatable selection does anything. The order of the checks decides the case: an
    // item with children opens as a page even when it carries other flags. A COMMAND item goes to
    // the sink by name. A PARENTMATCH item sets its parent's value to its own match, when the
    // parent is editable. An EDIT item opens its box.
    if (s == nullptr || !s->IsActivatable())
        return;
    if (s->GetChildCount() != 0) {
        ShowMenu(s);
    } else if ((s->m_flags & ZEL_MENU_COMMAND) != 0) {
        if (m_sink != nullptr)
            m_sink->OnMenuCommand(s, s->m_name);
    } else if ((s->m_flags & ZEL_MENU_PARENTMATCH) != 0) {
        if ((menu->m_flags & ZEL_MENU_EDIT) != 0)
            menu->SetValue(s->m_match);
        Redraw();
    } else if ((s->m_flags & ZEL_MENU_EDIT) != 0) {
        OpenEdit(s);
    }
}

CZelRectangle CZelRootMenu2::RowRect(int32_t row) const
{
    // Rows are counted from the first visible row. For example, row 2 with rows 20 high, spacing
    // of 5 and area.y of 10 starts at 10 + 2*25 = 60.
    const int32_t rowHeight = m_layout.leftIcon.height;
    return {m_layout.area.x, m_layout.area.y + row * (m_rowSpacing + rowHeight), m_layout.area.width,
            rowHeight};
}

void CZelRootMenu2::OpenEdit(CZelMenu2* item)
{
    if (!m_active || item == nullptr || item == m_edited || item->m_parent == nullptr)
        return;
    // The parent is shown and the item selected first. ShowMenu returns early when the parent is
    // already shown, so CommitEdit below still applies any other open edit.
    ShowMenu(item->m_parent);
    if (item->m_parent->m_selected != item)
        item->Select();
    CommitEdit();
    const int32_t row =
        static_cast<int32_t>(item->GetIndexInParent()) - static_cast<int32_t>(item->m_parent->m_firstVisible);
    // std::max(1, ...) lets the box open on the first row even when no full row fits. An item
    // scrolled out of view gets no box, and m_edited stays null.
    if (row < 0 || row >= std::max(1, VisibleRows()))
        return; // the row is not on the page: no box
    const uint32_t echo = (item->m_flags & ZEL_MENU_PASSWORD) != 0 ? '*' : 0;
    const std::string text = Trim(item->GetDisplayText(true));
    // The box fills the row to the right of the icon and the "label: " text, but is at least the
    // minimal width, and it is aligned to the row's right edge. For example, an area 200 wide, an
    // icon 16 wide and a label 60 wide give a box 124 wide at x+76.
    int32_t width =
        m_layout.area.width - m_layout.leftIcon.width - TextWidth(m_entryFont, item->m_label + ": ");
    width = std::max(width, m_minimalEditWidth);
    CZelRectangle rect = RowRect(row);
    rect.x = m_layout.area.x + m_layout.area.width - width;
    rect.width = width;
    m_edited = item;
    m_editOpenedText = text;
    // The whole value is selected, as an edit box is when it takes the focus: typing
    // replaces it (a retyped password used to follow the old one), End or an arrow keeps it.
    m_editBox.Open(rect, text, echo, true);
    Redraw();
}

void CZelRootMenu2::CommitEdit()
{
    CZelMenu2* item = m_edited;
    if (item == nullptr)
        return;
    // The value is set only when the trimmed text differs from what the box opened with and the
    // item is EDIT, so opening a box and leaving it unchanged writes nothing. The box is closed
    // and m_edited cleared before SetValue runs.
    const std::string text = Trim(m_editBox.GetText());
    m_editBox.Close();
    m_edited = nullptr;
    if (text != m_editOpenedText && (item->m_flags & ZEL_MENU_EDIT) != 0)
        item->SetValue(text);
    Redraw();
}

void CZelRootMenu2::CancelEdit()
{
    // Closes the box without applying what was typed.
    m_editBox.Close();
    m_edited = nullptr;
    Redraw();
}

// ---- Navigation -------------------------------------------------------------------

void CZelRootMenu2::Back()
{
    CZelMenu2* menu = m_shown;
    // The root has no parent, so Back does nothing there. Selecting the page in its parent first
    // puts the highlight on the page just left.
    if (menu == nullptr || menu->m_parent == nullptr)
        return;
    menu->Select();
    ShowMenu(menu->m_parent);
}

void CZelRootMenu2::Page(bool down)
{
    if (m_shown == nullptr || m_shown->m_selected == nullptr)
        return;
    const size_t count = m_shown->GetChildCount();
    const size_t at = m_shown->m_selected->GetIndexInParent();
    // Moves by one row less than a page, so one row stays in view, and is clamped to the first and
    // last child. For example, with 4 rows and 10 children, Page Down from index 2 goes to 5 and
    // Page Up goes to 0. The count is at least 1 because a child is selected.
    const size_t step = static_cast<size_t>(std::max(1, VisibleRows() - 1));
    const size_t to = down ? std::min(count - 1, at + step) : (at > step ? at - step : 0);
    SelectChild(m_shown->GetChild(to));
}

void CZelRootMenu2::Step(bool down, bool wrap)
{
    if (m_shown == nullptr || m_shown->GetChildCount() == 0)
        return;
    CZelMenu2* s = m_shown->m_selected;
    // With nothing selected, the first child is selected whichever the direction. The keyboard
    // wraps at either end; the mouse buttons and the wheel stop there.
    if (s == nullptr) {
        SelectChild(m_shown->GetFirstChild());
        return;
    }
    CZelMenu2* next = down ? s->GetNextSibling() : s->GetPreviousSibling();
    if (next == nullptr && wrap)
        next = down ? m_shown->GetFirstChild() : m_shown->GetLastChild();
    if (next != nullptr && next != s)
        SelectChild(next);
}

void CZelRootMenu2::TreeStep(bool forward)
{
    if (m_shown == nullptr)
        return;
    // Walks the whole tree in order, starting from the selection, or from the page when nothing is
    // selected. Running off the tree or reaching the root shows the root, and going forward then
    // selects its first child. Otherwise the item reached is selected and its parent shown, so Tab
    // moves into and out of subpages.
    CZelMenu2* from = m_shown->m_selected != nullptr ? m_shown->m_selected : m_shown;
    CZelMenu2* to = forward ? from->GetNextInTree() : from->GetPreviousInTree();
    if (to == nullptr || to->m_parent == nullptr) {
        ShowRoot();
        if (forward)
            SelectChild(GetFirstChild());
        return;
    }
    to->Select();
    ShowMenu(to->m_parent);
    SelectionCheck();
    Redraw();
}

void CZelRootMenu2::DeleteSelection()
{
    if (m_shown == nullptr)
        return;
    CZelMenu2* s = m_shown->m_selected;
    if (s == nullptr || !s->IsDeletable())
        return;
    // The item is about to go, so its edit is cancelled rather than applied.
    if (m_edited == s)
        CancelEdit();
    // The selection moves to the next sibling, or to the previous one when the last was deleted,
    // or to none when it was the only child. The item is taken out of its parent and the scroll
    // recalculated before it is deleted.
    CZelMenu2* next = s->GetNextSibling() != nullptr ? s->GetNextSibling() : s->GetPreviousSibling();
    CZelMenu2* parent = s->m_parent;
    s->RemoveChild();
    parent->m_selected = next;
    parent->UpdateScroll(false);
    delete s;
    SelectionCheck();
    Redraw();
}

void CZelRootMenu2::AddSelection()
{
    if (m_shown == nullptr || m_shown->m_selected == nullptr || !m_shown->m_selected->OffersAdd())
        return;
    m_addedOk = m_sink != nullptr && m_sink->OnMenuAddToPhoneBook(m_shown->m_selected);
    // The sink's answer chooses the notice text. The start time is at least 1 because 0 means no
    // notice. While the notice shows, keys, mouse and wheel are ignored and Paint draws only the
    // notice, until TickAt clears it after m_addedShowMs.
    m_addedStart = std::max<uint64_t>(1, QzGetTickCount64());
    Redraw();
}

CZelMenu2* CZelRootMenu2::CallItem() const
{
    if (m_shown == nullptr)
        return nullptr;
    // Searches upward for "call" from the selection, or from the page when nothing is selected.
    CZelMenu2* from = m_shown->m_selected != nullptr ? m_shown->m_selected : m_shown;
    return from->FindCommandAncestorByName("call");
}

bool CZelRootMenu2::CanCall() const
{
    return m_active && CallItem() != nullptr;
}

void CZelRootMenu2::Call()
{
    CZelMenu2* item = CallItem();
    if (m_active && item != nullptr && m_sink != nullptr)
        m_sink->OnMenuCall(item);
}

void CZelRootMenu2::IssueCommand(uint32_t id, bool fromMouse)
{
    // Command buttons and double-clicks arrive here. fromMouse makes Up and Down stop at the ends
    // instead of wrapping, and starts a held repeat.
    if (!m_active || m_shown == nullptr)
        return;
    switch (id) {
    case ZEL_MENU_CMD_SELECT:
        Activate();
        break;
    case ZEL_MENU_CMD_BACK:
        Back();
        break;
    case ZEL_MENU_CMD_DELETE:
        DeleteSelection();
        break;
    case ZEL_MENU_CMD_ADD:
        AddSelection();
        break;
    case ZEL_MENU_CMD_CALL:
        Call();
        break;
    case ZEL_MENU_CMD_UP:
    case ZEL_MENU_CMD_DOWN:
        Step(id == ZEL_MENU_CMD_DOWN, !fromMouse);
        if (fromMouse && !m_repeatHeld) {
            // The timer runs at the shorter of the two intervals so that a tick comes soon enough
            // for either wait, and TickAt decides when to step. For example, with a first wait of
            // 400 and a repeat of 100, the timer fires every 100, the first repeat comes 400 after
            // the press and the rest 100 apart.
            const uint64_t first = std::min(m_repeatInterval, m_firstRepeatInterval);
            if (m_window != nullptr && first > 0)
                QzMsgSetTimer(m_window, kRepeatTimerId, static_cast<uint32_t>(first));
            m_repeatHeld = true;
            m_repeatLast = QzGetTickCount64();
            m_repeated = false;
            m_repeatCommand = id;
        }
        break;
    case ZEL_MENU_CMD_HOME:
        SelectChild(m_shown->GetFirstChild());
        break;
    case ZEL_MENU_CMD_END:
        SelectChild(m_shown->GetLastChild());
        break;
    case ZEL_MENU_CMD_TAB_BACKWARD:
    case ZEL_MENU_CMD_TAB_FORWARD:
        TreeStep(id == ZEL_MENU_CMD_TAB_FORWARD);
        break;
    default:
        break;
    }
}

void CZelRootMenu2::StopRepeat()
{
    if (!m_repeatHeld)
        return;
    // Kills the timer and clears every repeat field, so the next press starts afresh.
    if (m_window != nullptr)
        QzMsgKillTimer(m_window, kRepeatTimerId);
    m_repeatHeld = false;
    m_repeated = false;
    m_repeatCommand = 0;
    m_repeatLast = 0;
}

// ---- Input ------------------------------------------------------------------------

bool CZelRootMenu2::OnEditKey(uint32_t key, uint32_t modifiers)
{
    // Keys the open box passes on; true means the key was used and the box does not take it. Left,
    // Right, Home, End and Delete are not taken here, so they move and edit within the text. Tab
    // moves through the tree, with Shift going back, Return applies the edit and Escape cancels
    // it.
    if (m_edited == nullptr)
        return false;
    switch (key) {
    case kVkTab:
        TreeStep((modifiers & ZEL_MOD_SHIFT) == 0);
        return true;
    case kVkReturn:
        CommitEdit();
        return true;
    case kVkEscape:
        CancelEdit();
        return true;
    case kVkPageUp:
    case kVkPageDown:
        Page(key == kVkPageDown);
        return true;
    case kVkUp:
    case kVkDown:
        Step(key == kVkDown, true);
        return true;
    default:
        return false;
    }
}

bool CZelRootMenu2::OnKeyDown(uint32_t key, uint32_t modifiers)
{
    // Ignored while loading, while the notice shows or when no page is shown. Any key stops a
    // mouse repeat.
    if (!m_active || m_addedStart != 0 || m_shown == nullptr)
        return false;
    StopRepeat();
    // Without an entry the open box stands in for it: keys it does not take are typed.
    if (m_edited != nullptr && !m_editBox.HasEntry())
        return OnEditKey(key, modifiers);
    if (key < kVkTab || key > kVkDelete)
        return false;
    switch (key) {
    case kVkTab:
        TreeStep((modifiers & ZEL_MOD_SHIFT) == 0);
        return true;
    case kVkReturn:
    case kVkSpace:
    case kVkRight:
        // An editable value is left to its box, which SelectionCheck opens on selection; these
        // keys activate every other item.
        if (m_shown->m_selected == nullptr || !m_shown->m_selected->IsEditableValue())
            Activate();
        return true;
    case kVkEscape:
    case kVkLeft:
        Back();
        return true;
    case kVkPageUp:
    case kVkPageDown:
        Page(key == kVkPageDown);
        return true;
    case kVkHome:
        SelectChild(m_shown->GetFirstChild());
        return true;
    case kVkEnd:
        SelectChild(m_shown->GetLastChild());
        return true;
    case kVkUp:
    case kVkDown:
        Step(key == kVkDown, true);
        return true;
    case kVkInsert:
        AddSelection();
        return true;
    case kVkDelete:
        DeleteSelection();
        return true;
    default:
        return false;
    }
}

bool CZelRootMenu2::OnChar(uint32_t character)
{
    if (!m_active || m_shown == nullptr)
        return false;
    // In an open box without an entry, printable characters are typed into it. Control characters
    // and DEL are dropped but still count as handled.
    if (m_edited != nullptr && !m_editBox.HasEntry()) {
        if (character >= 0x20 && character != 0x7F)
            m_editBox.Type(Utf8(character));
        return true;
    }
    // A long list's rows are read without making their entries.
    for (size_t i = 0; i < m_shown->GetChildCount(); ++i) {
        // Otherwise the selection jumps to the first row whose text starts with the character. The
        // search begins at the top of the list, not after the current selection.
        if (StartsWithCharacter(m_shown->GetChildText(i), character)) {
            SelectChild(m_shown->GetChild(i));
            break;
        }
    }
    return true;
}

bool CZelRootMenu2::OnMouseDown(ZelPoint point)
{
    if (!m_active || m_addedStart != 0 || m_shown == nullptr)
        return false;
    StopRepeat();
    // Command buttons are tested before rows. Only the visible rows, counted from m_firstVisible,
    // can be hit.
    for (const CommandButton& c : m_commands) {
        if (c.rect.Contains(point.x, point.y)) {
            IssueCommand(c.id, true);
            return false;
        }
    }
    const int32_t rows = VisibleRows();
    for (int32_t r = 0; r < rows; ++r) {
        CZelMenu2* child = m_shown->GetChild(m_shown->m_firstVisible + static_cast<size_t>(r));
        if (child == nullptr)
            break;
        if (RowRect(r).Contains(point.x, point.y)) {
            SelectChild(child);
            return true;
        }
    }
    return false;
}

bool CZelRootMenu2::OnMouseUp(ZelPoint)
{
    // Releasing the button ends a held repeat.
    StopRepeat();
    return false;
}

void CZelRootMenu2::OnDoubleClick(ZelPoint point)
{
    // A double-click on a button issues its command as the keyboard would, with wrapping and
    // without a repeat.
    if (!m_active || m_addedStart != 0 || m_shown == nullptr)
        return;
    StopRepeat();
    for (const CommandButton& c : m_commands) {
        if (c.rect.Contains(point.x, point.y)) {
            IssueCommand(c.id, false);
            return;
        }
    }
    const int32_t rows = VisibleRows();
    for (int32_t r = 0; r < rows; ++r) {
        CZelMenu2* child = m_shown->GetChild(m_shown->m_firstVisible + static_cast<size_t>(r));
        if (child == nullptr)
            break;
        if (RowRect(r).Contains(point.x, point.y)) {
            SelectChild(child);
            // A double-click on the row already being edited only selects it, so its box stays
            // open instead of being opened again.
            if (child != m_edited)
                Activate();
            return;
        }
    }
}

void CZelRootMenu2::OnWheel(int32_t delta)
{
    if (!m_active || m_addedStart != 0 || m_shown == nullptr)
        return;
    // A delta of zero or less steps down and a positive delta steps up, without wrapping.
    Step(delta <= 0, false);
}

void CZelRootMenu2::Tick()
{
    TickAt(QzGetTickCount64());
}

void CZelRootMenu2::TickAt(uint64_t now)
{
    // Focus for the box is requested through m_focusEdit and given on the next tick; the flag is
    // cleared whether or not a box is open.
    if (m_focusEdit && m_edited != nullptr) {
        m_editBox.Focus();
        Redraw();
    }
    m_focusEdit = false;
    // The notice ends on the first tick after start plus the show time. For example, a start at
    // 5000 and a show time of 1500 clear it at the first tick past 6500.
    if (m_addedStart != 0 && now > m_addedStart + m_addedShowMs) {
        m_addedStart = 0;
        Redraw();
    }
    if (!m_active) {
        StopRepeat();
        return;
    }
    if (m_repeatHeld) {
        const uint64_t wait = m_repeated ? m_repeatInterval : m_firstRepeatInterval;
        // Each wait is measured from the last step. For example, a press at 1000 with waits of 400
        // and 100 steps at the first tick at or past 1400, then at or past each 100 after that
        // step.
        if (now >= m_repeatLast + wait) {
            m_repeatLast = now;
            m_repeated = true;
            Step(m_repeatCommand == ZEL_MENU_CMD_DOWN, false);
        }
    }
}

bool CZelRootMenu2::OnTimer(uintptr_t timerId)
{
    // Any other timer is not this menu's and is left to the caller.
    if (timerId != kRepeatTimerId)
        return false;
    TickAt(QzGetTickCount64());
    return true;
}

// ---- Painting ---------------------------------------------------------------------

void CZelRootMenu2::DrawBitmap(QzHDC dc, QzHBITMAP bitmap, int32_t x, int32_t y) const
{
    // White shows what lies below.
    if (bitmap != nullptr)
        QzTransparentBlt(dc, x, y, bitmap, QzRGB(255, 255, 255));
}

void CZelRootMenu2::DrawFitted(QzHDC dc, QzHFONT font, const std::string& text, const CZelRectangle& rect,
                               QzCOLORREF colour) const
{
    if (font == nullptr || text.empty() || rect.width <= 0)
        return;
    std::string shown = text;
    // Wider text is cut at character boundaries from its end, with "..." added, until it fits or
    // only "..." is left, which is then drawn anyway. For example, "abcdef" tries "abcde...", then
    // "abcd...", and so on.
    if (TextWidth(font, shown) > rect.width) {
        // Shortened a character at a time until it fits with the ellipsis.
        std::vector<size_t> starts;
        for (size_t i = 0; i < text.size(); i += CharLength(text, i))
            starts.push_back(i);
        size_t keep = starts.size();
        do {
            --keep;
            shown = text.substr(0, starts[keep]) + "...";
        } while (keep > 0 && TextWidth(font, shown) > rect.width);
    }
    QzDrawText(dc, font, shown.c_str(), rect.GetBounds(), colour, QZ_DT_LEFT);
}

void CZelRootMenu2::DrawCentred(QzHDC dc, const std::string& text) const
{
    if (text.empty() || m_centreFont == nullptr)
        return;
    const std::string sample = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    // The text is not measured itself: its width is estimated as the character count times the
    // average width of the sample letters. For example, an area 200 wide and 10 characters of
    // average width 8 give x = area.x + 60.
    const int32_t average = TextWidth(m_centreFont, sample) / static_cast<int32_t>(sample.size());
    const int32_t height = QzGetFontHeight(m_centreFont);
    const CZelRectangle& area = m_layout.area;
    const int32_t x = area.x + (area.width - static_cast<int32_t>(CharCount(text)) * average) / 2;
    const int32_t y = area.y + (area.height - height) / 2;
    // The rectangle runs from the estimated start to the area's right and bottom edges.
    const CZelRectangle rect(x, y, area.x + area.width - x, area.y + area.height - y);
    QzDrawText(dc, m_captionFont != nullptr ? m_captionFont : m_centreFont, text.c_str(), rect.GetBounds(),
               m_layout.captionColour, QZ_DT_LEFT);
}

void CZelRootMenu2::PaintScrollArrow(QzHDC dc, bool above, bool below) const
{
    const CZelRectangle& r = m_layout.scrollArrow;
    if (r.IsEmpty())
        return;
    int32_t topHeight = 0;
    int32_t middleHeight = 0;
    int32_t w = 0;
    if (m_arrowTop != nullptr)
        QzGetBitmapSize(m_arrowTop, &w, &topHeight);
    if (m_arrowMiddle != nullptr)
        QzGetBitmapSize(m_arrowMiddle, &w, &middleHeight);
    // The top arrow is drawn when rows lie above and the bottom arrow when rows lie below, and
    // middle tiles fill the space between. The bottom arrow is placed using the top arrow's
    // height. The last tile is pulled up so that it ends at end. For example, with y 0, a height
    // of 100, a top of 10, a middle of 20 and both arrows, tiles are drawn at 10, 30, 50 and 70.
    int32_t start = r.y + 1;
    int32_t end = r.y + r.height - 1;
    if (above) {
        DrawBitmap(dc, m_arrowTop, r.x, r.y);
        start = r.y + topHeight;
    }
    if (below) {
        end = r.y + r.height - topHeight;
        DrawBitmap(dc, m_arrowBottom, r.x, end);
    }
    if (middleHeight <= 0 || end <= start)
        return;
    for (int32_t y = start; y < end; y += middleHeight)
        DrawBitmap(dc, m_arrowMiddle, r.x, std::min(y, end - middleHeight));
}

const CZelRootMenu2::CommandButton* CZelRootMenu2::FindCommand(uint32_t id) const
{
    // The first button added with the id.
    for (const CommandButton& c : m_commands)
        if (c.id == id)
            return &c;
    return nullptr;
}

std::string CZelRootMenu2::RowText(CZelMenu2* item, bool edited) const
{
    // The edited row shows its label only: the box beside it shows the value.
    const std::string& label = item->m_label;
    const std::string value = item->GetDisplayText(false);
    std::string text;
    // A row with only a label or only a value joins them without ": ".
    if (!label.empty() && !value.empty())
        text = edited ? label + ":" : label + ": " + value;
    else
        text = label + value + (edited ? ":" : "");
    if ((item->m_flags & ZEL_MENU_DISPLAYNUMBERED) != 0 && item->m_parent != nullptr)
        text = std::to_string(item->m_parent->GetChildCount() - item->GetIndexInParent()) + ") " + text;
    return text;
}

void CZelRootMenu2::Paint(QzHDC dc, QzHDC)
{
    if (dc == nullptr)
        return;
    // The loading text shows while the menu is inactive or has no page, and the notice alone shows
    // while it is set.
    if (!m_active || m_shown == nullptr) {
        DrawCentred(dc, m_loadingText);
        return;
    }
    if (m_addedStart != 0) {
        DrawCentred(dc, EntryAddedText());
        return;
    }
    CZelMenu2* menu = m_shown;
    std::string caption = menu->m_label.empty() ? menu->GetDisplayText(false) : menu->m_label;
    if ((menu->m_flags & ZEL_MENU_DISPLAYNUMBERED) != 0 && menu->m_parent != nullptr)
        caption = std::to_string(menu->m_parent->GetChildCount() - menu->GetIndexInParent()) + ") " + caption;
    DrawFitted(dc, m_captionFont, caption, m_layout.caption, m_layout.captionColour);

    // The scroll is updated before m_firstVisible is read, so the rows, the arrows and the mouse
    // hit tests use the same first row.
    menu->UpdateScroll(false);
    const int32_t rows = VisibleRows();
    const size_t count = menu->GetChildCount();
    const size_t first = menu->m_firstVisible;
    PaintScrollArrow(dc, first > 0, count > first && count - first > static_cast<size_t>(rows));

    CZelMenu2* selected = menu->m_selected;
    auto command = [&](uint32_t id) {
        if (const CommandButton* c = FindCommand(id))
            DrawBitmap(dc, c->image, c->rect.x, c->rect.y);
    };
    // Up and Down are always drawn. Back, Select, Delete and Add are drawn only when they would
    // act, but a click on any button still issues its command.
    command(ZEL_MENU_CMD_UP);
    command(ZEL_MENU_CMD_DOWN);
    if (menu->m_parent != nullptr)
        command(ZEL_MENU_CMD_BACK);
    if (selected != nullptr && selected->IsActivatable())
        command(ZEL_MENU_CMD_SELECT);
    if (selected != nullptr && selected->IsDeletable())
        command(ZEL_MENU_CMD_DELETE);
    if (selected != nullptr && selected->OffersAdd())
        command(ZEL_MENU_CMD_ADD);

    const CZelRectangle& area = m_layout.area;
    const int32_t leftWidth = m_layout.leftIcon.width;
    const int32_t rightWidth = m_layout.rightIcon.width;
    for (int32_t r = 0; r < rows; ++r) {
        CZelMenu2* item = menu->GetChild(first + static_cast<size_t>(r));
        if (item == nullptr)
            break;
        const CZelRectangle row = RowRect(r);
        const uint8_t left = item->GetLeftIcon();
        const uint8_t right = item->GetRightIcon();
        const bool reversed = item == selected;
        // The selected row is filled in the entry colour between the icon columns it uses and is
        // written in the reversed colour.
        if (reversed) {
            const int32_t from = area.x + (left != 0 ? leftWidth : 0);
            const int32_t to = area.x + area.width - (right != 0 ? rightWidth : 0);
            QzFillRect(dc, CZelRectangle(from, row.y, to - from, row.height).GetBounds(),
                       m_layout.entryColour);
        }
        const CZelRectangle textRect(area.x + leftWidth, row.y, area.width - leftWidth - rightWidth,
                                     row.height);
        DrawFitted(dc, m_entryFont, RowText(item, item == m_edited), textRect,
                   reversed ? m_layout.reversedColour : m_layout.entryColour);
        auto icon = [&](uint8_t number, int32_t x) {
            const auto it = m_icons.find(number);
            if (number != 0 && it != m_icons.end())
                DrawBitmap(dc, reversed ? it->second.second : it->second.first, x, row.y);
        };
        icon(left, area.x);
        icon(right, area.x + area.width - rightWidth);
    }
    // The edit box is painted last, over its row.
    m_editBox.PaintOffScreen(dc);
}
