#pragma once
// The face as it is drawn: the skin, then its text fields (call timer, message or status
// with the dial history's suggestion, digits or the user's own number, caller, balance)
// in the fonts of their skin sections.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/gui/QzPlatformGdi.h"
#include "ui/skin/CZelSkin.h"

class CZelFaceAccounts;
class CZelFaceLines;
class CZelFaceStatus;

class CZelFacePainter
{
  public:
    // What is drawn: the skin, the lines, the status line and the user's own number;
    // exiting: whether the program is on its way out.
    CZelFacePainter(const CZelSkin& skin, const CZelFaceLines& lines, const CZelFaceStatus& status,
                    const CZelFaceAccounts& accounts, const bool& exiting)
        : m_skin(skin), m_lines(lines), m_status(status), m_accounts(accounts), m_exiting(exiting)
    {
    }
    CZelFacePainter(const CZelFacePainter&) = delete;
    CZelFacePainter& operator=(const CZelFacePainter&) = delete;
    ~CZelFacePainter() { DeleteFonts(); }

    // The text fields' fonts, made again from the skin's sections; freed at the face's stop.
    void CreateFonts();
    void DeleteFonts();
    // The whole face with its text fields; nothing without a loaded skin.
    void Paint(QzHDC dc) const;

    // A text as drawn in its field.
    struct TText {
        CZelSkin::TextField field;
        std::string text;
        QzCOLORREF colour;
        bool operator==(const TText&) const = default;
    };
    // The text fields as they read now: what a paint draws, and what tells whether the face
    // must be drawn again as time passes (the call timer, the status's turns).
    std::vector<TText> Texts(uint64_t now) const;
    // How long each piece of a status too long for its field shows before the next.
    static constexpr uint64_t kPageTurnMs = 3000;
    // Whether the texts read otherwise now than when the face last asked to be drawn whole.
    // A paint does not tell: it may reach only a part of the screen (an expose after a tip
    // or a window over the face) while it draws every text into its picture.
    bool TextsChanged(uint64_t now) const { return Texts(now) != m_asked; }
    // The face asks to be drawn whole: the texts as they read now are what it will show.
    void NoteWholeRepaint(uint64_t now) const { m_asked = Texts(now); }
    // How many pieces a text shows in turn in its field (one where it fits, or without fonts).
    size_t PageCount(CZelSkin::TextField field, const std::string& text) const;
    // Whether a long text shows piece by piece.
    bool IsPaging() const { return !m_pagedText.empty(); }

  private:
    // Whether a piece of text fits the field's width (everything does where the field has
    // no font or no width).
    std::function<bool(const std::string&)> Fits(CZelSkin::TextField field) const;
    // The text in the pieces that each fit its field.
    std::vector<std::string> Pages(CZelSkin::TextField field, const std::string& text) const;
    // The piece of the field's text to show now: a text too long for the field shows
    // piece by piece, from its first since it came.
    std::string PageOf(CZelSkin::TextField field, const std::string& text, uint64_t now) const;

    const CZelSkin& m_skin;
    const CZelFaceLines& m_lines;
    const CZelFaceStatus& m_status;
    const CZelFaceAccounts& m_accounts;
    const bool& m_exiting;
    std::array<QzHFONT, CZelSkin::TextFieldCount> m_fonts{};
    // The long text shown piece by piece, and since when.
    mutable std::string m_pagedText;
    mutable uint64_t m_pagedSince = 0;
    // The texts when the face last asked to be drawn whole.
    mutable std::vector<TText> m_asked;
    // The last text counted in pieces.
    mutable std::string m_countedText;
    mutable CZelSkin::TextField m_countedField = CZelSkin::MessageText;
    mutable size_t m_pageCount = 1;
};
