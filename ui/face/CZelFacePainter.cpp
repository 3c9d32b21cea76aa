#include "ui/face/CZelFacePainter.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "QzUtils/QzUtilsHelpers.h"
#include "app/ZelUIMessages.h"
#include "ui/face/CZelFaceAccounts.h"
#include "ui/face/CZelFaceLines.h"
#include "ui/face/CZelFaceStatus.h"
#include "ui/face/ZelFaceText.h"
#include "ui/skin/ZelSkinHelpers.h"

namespace
{

constexpr const char* kFontSections[CZelSkin::TextFieldCount] = {
    "message_text", "digits_text", "timer_text", "caller_id_text", "incoming_caller_id_text",
    "balance_text", nullptr,
};

// The text with its "%u", "%02u" and "%s" filled in turn; any other '%' stays as it is,
// so a configured text can never read beyond what is given.
std::string FormatMessage(const std::string& format, std::initializer_list<std::string> values)
{
    static constexpr const char* kConversions[] = {"%u", "%02u", "%s"};
    std::string out;
    auto next = values.begin();
    size_t i = 0;
    while (i < format.size()) {
        const char* conversion = nullptr;
        if (format[i] == '%' && next != values.end()) {
            for (const char* candidate : kConversions) {
                if (format.compare(i, std::strlen(candidate), candidate) == 0) {
                    conversion = candidate;
                    break;
                }
            }
        }
        if (conversion == nullptr) {
            out += format[i++];
            continue;
        }
        std::string value = *next++;
        if (conversion[1] == '0' && value.size() < 2)
            value.insert(0, 2 - value.size(), '0');
        out += value;
        i += std::strlen(conversion);
    }
    return out;
}

} // namespace

void CZelFacePainter::CreateFonts()
{
    DeleteFonts();
    for (uint32_t f = 0; f < CZelSkin::TextFieldCount; ++f)
        if (kFontSections[f] != nullptr)
            m_fonts[f] = CreateElementFont(kFontSections[f]);
}

void CZelFacePainter::DeleteFonts()
{
    for (QzHFONT& font : m_fonts) {
        QzDeleteFont(font);
        font = nullptr;
    }
}

void CZelFacePainter::Paint(QzHDC dc) const
{
    if (!m_skin.IsLoaded() || dc == nullptr)
        return;
    m_skin.PaintFace(dc);
    PaintTexts(dc);
}

void CZelFacePainter::PaintTexts(QzHDC dc) const
{
    auto draw = [&](CZelSkin::TextField field, const std::string& text, QzCOLORREF colour) {
        if (text.empty() || m_fonts[field] == nullptr)
            return;
        // One line: the ellipsis keeps a long text from wrapping.
        QzDrawText(dc, m_fonts[field], text.c_str(), m_skin.GetFieldRect(field).GetBounds(), colour,
                   QZ_DT_LEFT | QZ_DT_VCENTER | QZ_DT_END_ELLIPSIS);
    };
    auto colour = [&](CZelSkin::TextField field) { return m_skin.GetFieldColour(field); };
    const CZelFaceLines::TLineInfo* record = m_lines.ShownRecord();
    // The conference view shows the conference: connected since its first call came up,
    // with its callers.
    std::vector<const CZelFaceLines::TLineInfo*> conference;
    if (record == nullptr && m_lines.InConferenceView())
        conference = m_lines.ConferenceMembers();
    uint64_t callStart = record != nullptr ? record->callStart : 0;
    uint64_t callEnd = record != nullptr ? record->callEnd : 0;
    for (const CZelFaceLines::TLineInfo* member : conference)
        if (member->callStart != 0 && (callStart == 0 || member->callStart < callStart))
            callStart = member->callStart;

    if (callStart != 0) {
        const uint64_t end = callEnd != 0 ? callEnd : QzGetTickCount64();
        const uint64_t seconds = end > callStart ? (end - callStart) / 1000 : 0;
        const std::initializer_list<std::string> time = {
            std::to_string(seconds / 3600), std::to_string(seconds / 60 % 60), std::to_string(seconds % 60)};
        draw(CZelSkin::TimerText, FormatMessage(ZelFaceMessage(UIM_CallTimer), time),
             colour(CZelSkin::TimerText));
    }

    std::string message;
    if (record != nullptr && record->transferEntry)
        message = ZelFaceMessage(UIM_Transfer);
    else if (record != nullptr && !record->message.IsEmpty() && record != m_lines.Pending())
        message = record->message.GetString();
    else if (!conference.empty())
        message = ZelFaceMessage(UIM_Connected);
    else
        message = m_status.Text().GetString();
    draw(CZelSkin::MessageText, message, colour(CZelSkin::MessageText));
    if (record != nullptr && !record->suggestion.IsEmpty() && m_fonts[CZelSkin::MessageText] != nullptr) {
        // The suggestion follows the message in its own colour.
        int32_t width = 0;
        int32_t height = 0;
        if (!message.empty())
            QzGetTextExtent(m_fonts[CZelSkin::MessageText], (message + "  ").c_str(), &width, &height);
        QzRect rect = m_skin.GetFieldRect(CZelSkin::MessageText).GetBounds();
        rect.left = std::min(rect.right, rect.left + width);
        QzDrawText(dc, m_fonts[CZelSkin::MessageText], record->suggestion.GetString(), rect,
                   colour(CZelSkin::LastDialed), QZ_DT_LEFT | QZ_DT_VCENTER | QZ_DT_END_ELLIPSIS);
    }

    std::string digits;
    if (record != nullptr)
        digits = (record->transferEntry ? record->transferTarget : record->dial).GetString();
    if (record == nullptr && digits.empty()) {
        const CQzString user = m_accounts.FirstUserName();
        if (!user.IsEmpty())
            digits = FormatMessage(ZelFaceMessage(UIM_YourPhoneNumberIs), {user.GetString()});
    }
    draw(CZelSkin::DigitsText, digits, colour(CZelSkin::DigitsText));

    std::string name;
    uint32_t prefixId = UIM_CallFrom;
    CZelSkin::TextField field = CZelSkin::CallerIdText;
    if (m_lines.DisplayedIncoming() > 0) {
        name = m_lines.Find(static_cast<uint32_t>(m_lines.DisplayedIncoming()))->callerName.GetString();
        field = CZelSkin::IncomingCallerIdText;
        prefixId = UIM_CallIncomingFrom;
    } else if (record != nullptr && record->secureMode != CZelFaceLines::kSecureModeNone &&
               !record->secureText.IsEmpty()) {
        name = record->secureText.GetString();
        prefixId = UIM_CallSecureFrom;
    } else if (record != nullptr) {
        name = record->callerName.GetString();
    } else {
        for (const CZelFaceLines::TLineInfo* member : conference)
            if (!member->callerName.IsEmpty())
                name += (name.empty() ? "" : ", ") + std::string(member->callerName.GetString());
    }
    if (!name.empty()) {
        const std::string prefix =
            prefixId == UIM_CallIncomingFrom
                ? FormatMessage(ZelFaceMessage(prefixId), {std::to_string(m_lines.DisplayedIncoming())})
                : ZelFaceMessage(prefixId);
        draw(field, prefix + name, colour(field));
    }

    if (const CQzString& balance = m_status.Balance(); !balance.IsEmpty())
        draw(CZelSkin::BalanceText, ZelFaceMessage(UIM_Balance) + balance.GetString(),
             colour(CZelSkin::BalanceText));
}
