#pragma once
// The face as it is drawn: the skin, then its text fields (call timer, message or status
// with the dial history's suggestion, digits or the user's own number, caller, balance)
// in the fonts of their skin sections.
#include <array>

#include "platform/gui/QzPlatformGdi.h"
#include "ui/skin/CZelSkin.h"

class CZelFaceAccounts;
class CZelFaceLines;
class CZelFaceStatus;

class CZelFacePainter
{
  public:
    // What is drawn: the skin, the lines, the status line and the user's own number.
    CZelFacePainter(const CZelSkin& skin, const CZelFaceLines& lines, const CZelFaceStatus& status,
                    const CZelFaceAccounts& accounts)
        : m_skin(skin), m_lines(lines), m_status(status), m_accounts(accounts)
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

  private:
    void PaintTexts(QzHDC dc) const;

    const CZelSkin& m_skin;
    const CZelFaceLines& m_lines;
    const CZelFaceStatus& m_status;
    const CZelFaceAccounts& m_accounts;
    std::array<QzHFONT, CZelSkin::TextFieldCount> m_fonts{};
};
