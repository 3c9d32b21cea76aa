#pragma once
// The root menu's in-place edit box. Over a window it is a text entry laid on the drawn
// menu; without one (off-screen, headless) it keeps its text and draws itself into the
// menu's picture, so both paths run the same menu logic.
#include <cstdint>
#include <string>

#include "platform/gui/QzPlatformEntry.h"
#include "ui/skin/CZelRectangle.h"

class CZelMenuEditBox
{
  public:
    CZelMenuEditBox() = default;
    ~CZelMenuEditBox();
    CZelMenuEditBox(const CZelMenuEditBox&) = delete;
    CZelMenuEditBox& operator=(const CZelMenuEditBox&) = delete;

    // Lays an entry over the window; keys typed into it reach keyProc first.
    bool AttachWindow(QzHGUIWND window, QzGuiEntryKeyProc keyProc, void* context);
    void Detach();
    bool HasEntry() const { return m_entry != nullptr; }

    void SetStyle(QzCOLORREF background, QzCOLORREF text, QzHFONT font);
    // Shows the box at rect with text; echo 0 shows the text, else that character per
    // character; all: the whole text selected, else the caret after it.
    void Open(const CZelRectangle& rect, const std::string& text, uint32_t echo, bool all);
    void Close();
    bool IsOpen() const { return m_open; }
    const CZelRectangle& GetRect() const { return m_rect; }
    std::string GetText() const;
    // What a person typing into the box leaves in it.
    void SetText(const std::string& text);
    // Off-screen, a character typed: it takes the place of a selected text, else follows it.
    void Type(const std::string& character);
    void Focus();
    // Off-screen only: the box's background and text (an entry draws itself).
    void PaintOffScreen(QzHDC dc) const;

  private:
    QzHGUIENTRY m_entry = nullptr;
    bool m_open = false;
    // Off-screen: the whole text is selected (opened so, nothing typed since).
    bool m_allSelected = false;
    CZelRectangle m_rect;
    std::string m_text;
    uint32_t m_echo = 0;
    QzCOLORREF m_background = QzRGB(255, 255, 255);
    QzCOLORREF m_textColour = 0;
    QzHFONT m_font = nullptr; // the root's entry font, not owned
};
