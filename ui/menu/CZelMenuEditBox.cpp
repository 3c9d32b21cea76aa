/*
 * Drives the menu's edit box in one of two modes. With a platform entry, the text lives in the
 * entry and each call goes through to it. Without one, m_text holds the text, Type and SetText
 * change it, and PaintOffScreen draws it. SetStyle and Open store their arguments before checking
 * for an entry, so an entry attached later can be styled from them. Detach copies the entry's text
 * back into m_text before destroying it, so the box keeps what was typed.
 */
#include "ui/menu/CZelMenuEditBox.h"

CZelMenuEditBox::~CZelMenuEditBox()
{
    Detach();
}

bool CZelMenuEditBox::AttachWindow(QzHGUIWND window, QzGuiEntryKeyProc keyProc, void* context)
{
    // Detaching first means a second attach does not leave the earlier entry alive, and its text
    // is carried over in m_text.
    Detach();
    m_entry = QzGuiCreateEntry(window, keyProc, context);
    // A style set before any entry existed is applied now; with no stored font, the entry keeps
    // its own look.
    if (m_entry != nullptr && m_font != nullptr)
        SetStyle(m_background, m_textColour, m_font);
    return m_entry != nullptr;
}

void CZelMenuEditBox::Detach()
{
    if (m_entry != nullptr) {
        // Read before the entry is destroyed, so GetText after the detach still returns what the
        // entry held.
        m_text = GetText();
        QzGuiDestroyEntry(m_entry);
        m_entry = nullptr;
    }
}

void CZelMenuEditBox::SetStyle(QzCOLORREF background, QzCOLORREF text, QzHFONT font)
{
    m_background = background;
    m_textColour = text;
    m_font = font;
    if (m_entry == nullptr)
        return;
    char family[128] = "";
    QzGetFontFamily(font, family, sizeof family);
    // With no font given, a height of 12 is passed.
    QzGuiEntryStyle(m_entry, background, text, family, font != nullptr ? QzGetFontHeight(font) : 12);
}

void CZelMenuEditBox::Open(const CZelRectangle& rect, const std::string& text, uint32_t echo, bool all)
{
    m_rect = rect;
    m_text = text;
    m_echo = echo;
    m_open = true;
    m_allSelected = all;
    if (m_entry == nullptr)
        return;
    QzGuiEntryPlace(m_entry, rect.GetBounds());
    QzGuiEntrySetEcho(m_entry, echo);
    QzGuiEntrySetText(m_entry, text.c_str());
    QzGuiEntryShow(m_entry, true);
    QzGuiEntryFocus(m_entry);
    QzGuiEntrySelect(m_entry, all);
}

void CZelMenuEditBox::Type(const std::string& character)
{
    // Opened with "abc" all selected, Type("x") leaves "x". SetText then clears m_allSelected, so
    // a following Type("y") leaves "xy".
    SetText(m_allSelected ? character : GetText() + character);
}

void CZelMenuEditBox::Close()
{
    if (m_entry != nullptr)
        QzGuiEntryShow(m_entry, false);
    m_open = false;
}

std::string CZelMenuEditBox::GetText() const
{
    std::string text = m_text;
    // With an entry, its text is read over the copy kept in m_text.
    if (m_entry != nullptr)
        QzGuiEntryGetText(m_entry, &text);
    return text;
}

void CZelMenuEditBox::SetText(const std::string& text)
{
    m_text = text;
    m_allSelected = false;
    if (m_entry != nullptr)
        QzGuiEntrySetText(m_entry, text.c_str());
}

void CZelMenuEditBox::Focus()
{
    if (m_entry != nullptr && m_open)
        QzGuiEntryFocus(m_entry);
}

void CZelMenuEditBox::PaintOffScreen(QzHDC dc) const
{
    // Nothing is drawn when a real entry draws itself, when the box is closed, or when it has no
    // area.
    if (m_entry != nullptr || !m_open || m_rect.IsEmpty())
        return;
    QzFillRect(dc, m_rect.GetBounds(), m_background);
    if (m_font == nullptr)
        return;
    std::string shown = m_text;
    // With echo '*' and text "abc", the box shows "***".
    if (m_echo != 0)
        shown.assign(m_text.size(), static_cast<char>(m_echo));
    QzRect inside = m_rect.GetBounds();
    // A 2-pixel inset keeps the text off the box's left edge.
    inside.left += 2;
    QzDrawText(dc, m_font, shown.c_str(), inside, m_textColour, QZ_DT_LEFT | QZ_DT_VCENTER);
}
