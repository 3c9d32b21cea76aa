/*
 * Draws the face's texts over the skin. Texts gathers, for a given time, the timer, the message, a
 * suggestion, the digits, a caller line and the balance, each with its field and colour, from the
 * lines, status and accounts. Paint then draws them with the per-field fonts that CreateFonts
 * makes. Texts too long for their field are split into pages, with Fits measuring in the field's
 * font, and the page shown is picked by elapsed time. Mutable members cache the page count and
 * when a paged message first appeared, so const painting can keep that state.
 */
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

// One font section per text field, in field order; a null entry makes no font for that field.
constexpr const char* kFontSections[CZelSkin::TextFieldCount] = {
    "message_text", "digits_text", "timer_text", "caller_id_text", "incoming_caller_id_text",
    "balance_text", nullptr,
};

// The text with its "%u", "%02u" and "%s" filled in turn; any other '%' stays as it is,
// so a configured text can never read beyond what is given.
std::string FormatMessage(const std::string& format, std::initializer_list<std::string> values)
{
    // Only these three are filled; a '%' that starts none of them, or comes after the values run
    // out, is copied as it is. For example '%u:%02u:%02u' with 1, 5 and 7 gives 1:05:07, and '%d'
    // stays '%d'.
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
        // The zero-padded form pads to two places only; longer values are kept whole.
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
    // Clearing the counted text makes PageCount measure again with the new fonts.
    m_countedText.clear();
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
    const std::vector<TText> texts = Texts(QzGetTickCount64());
    for (const TText& text : texts) {
        if (text.text.empty() || m_fonts[text.field] == nullptr)
            continue;
        QzRect rect = m_skin.GetFieldRect(text.field).GetBounds();
        if (text.field == CZelSkin::LastDialed) {
            // The suggestion follows the message in its own colour.
            rect = m_skin.GetFieldRect(CZelSkin::MessageText).GetBounds();
            int32_t width = 0;
            int32_t height = 0;
            for (const TText& message : texts)
                if (message.field == CZelSkin::MessageText && !message.text.empty())
                    QzGetTextExtent(m_fonts[CZelSkin::MessageText], (message.text + "  ").c_str(), &width,
                                    &height);
            // The suggestion starts after the message plus two spaces, measured in the message
            // font, and never past the field's right edge.
            rect.left = std::min(rect.right, rect.left + width);
        }
        // One line: the ellipsis keeps a long text from wrapping.
        QzDrawText(dc, m_fonts[text.field == CZelSkin::LastDialed ? CZelSkin::MessageText : text.field],
                   text.text.c_str(), rect, text.colour, QZ_DT_LEFT | QZ_DT_VCENTER | QZ_DT_END_ELLIPSIS);
    }
}

std::function<bool(const std::string&)> CZelFacePainter::Fits(CZelSkin::TextField field) const
{
    const QzHFONT font = m_fonts[field];
    const int32_t room = m_skin.GetFieldRect(field).width;
    return [font, room](const std::string& piece) {
        int32_t width = 0;
        int32_t height = 0;
        // Without a font or room to measure, any piece counts as fitting.
        return font == nullptr || room <= 0 ||
               (QzGetTextExtent(font, piece.c_str(), &width, &height) && width <= room);
    };
}

std::vector<std::string> CZelFacePainter::Pages(CZelSkin::TextField field, const std::string& text) const
{
    return ZelTextPages(text, Fits(field));
}

size_t CZelFacePainter::PageCount(CZelSkin::TextField field, const std::string& text) const
{
    // The count is cached for the last text and field, so it is measured again only when either
    // changes.
    if (text != m_countedText || field != m_countedField) {
        m_countedText = text;
        m_countedField = field;
        m_pageCount = Pages(field, text).size();
    }
    return m_pageCount;
}

std::string CZelFacePainter::PageOf(CZelSkin::TextField field, const std::string& text, uint64_t now) const
{
    const std::vector<std::string> pages = Pages(field, text);
    if (pages.size() < 2) {
        // Whatever the field shows now, nothing turns: the tick may rest.
        m_pagedText.clear();
        return text;
    }
    // A new text restarts its pages from the first one at this time.
    if (text != m_pagedText) {
        m_pagedText = text;
        m_pagedSince = now;
    }
    // Pages turn every kPageTurnMs from that start: with three pages, seven turns in shows page 7
    // % 3 = 1, the second.
    return pages[(now - m_pagedSince) / kPageTurnMs % pages.size()];
}

std::vector<CZelFacePainter::TText> CZelFacePainter::Texts(uint64_t now) const
{
    std::vector<TText> texts;
    auto add = [&](CZelSkin::TextField field, const std::string& text, QzCOLORREF colour) {
        if (!text.empty())
            texts.push_back({field, text, colour});
    };
    auto colour = [&](CZelSkin::TextField field) { return m_skin.GetFieldColour(field); };
    const CZelFaceLines::TLineInfo* record = m_lines.ShownRecord();
    // The conference view shows the conference: connected since its first call came up,
    // with its callers.
    std::vector<const CZelFaceLines::TLineInfo*> conference;
    // The conference is gathered only when no record is shown, so a chosen line or a pending ended
    // call wins.
    if (record == nullptr && m_lines.InConferenceView())
        conference = m_lines.ConferenceMembers();
    uint64_t callStart = record != nullptr ? record->callStart : 0;
    uint64_t callEnd = record != nullptr ? record->callEnd : 0;
    // The conference timer runs from the earliest start among its members.
    for (const CZelFaceLines::TLineInfo* member : conference)
        if (member->callStart != 0 && (callStart == 0 || member->callStart < callStart))
            callStart = member->callStart;

    {
        // Always there: 0:00:00 until a call starts, then its time, held where it ended.
        const uint64_t end = callEnd != 0 ? callEnd : now;
        // Checking end > callStart keeps the subtraction from wrapping. A call started at 10000 ms
        // and ended at 3735000 ms gives 3725 s, filled as 1 hour, 2 minutes and 5 seconds.
        const uint64_t seconds = callStart != 0 && end > callStart ? (end - callStart) / 1000 : 0;
        const std::initializer_list<std::string> time = {
            std::to_string(seconds / 3600), std::to_string(seconds / 60 % 60), std::to_string(seconds % 60)};
        add(CZelSkin::TimerText, FormatMessage(ZelFaceMessage(UIM_CallTimer), time),
            colour(CZelSkin::TimerText));
    }

    // An ended call's record says how it ended, until the program is on its way out: then
    // the status says how that goes.
    const bool exitingOverEndedCall = m_exiting && record != nullptr && record == m_lines.Pending();
    std::string message;
    // The message is, in order: the transfer prompt, the record's own message, Connected for a
    // conference, then the status text.
    if (record != nullptr && record->transferEntry)
        message = ZelFaceMessage(UIM_Transfer);
    else if (record != nullptr && !record->message.IsEmpty() && !exitingOverEndedCall)
        message = record->message.GetString();
    else if (!conference.empty())
        message = ZelFaceMessage(UIM_Connected);
    else
        message = m_status.Text().GetString();
    add(CZelSkin::MessageText, PageOf(CZelSkin::MessageText, message, now), colour(CZelSkin::MessageText));
    if (record != nullptr && !record->suggestion.IsEmpty())
        add(CZelSkin::LastDialed, record->suggestion.GetString(), colour(CZelSkin::LastDialed));

    std::string digits;
    if (record != nullptr)
        digits = (record->transferEntry ? record->transferTarget : record->dial).GetString();
    // With no record, the digits field shows the first account's user name instead.
    if (record == nullptr && digits.empty()) {
        const CQzString user = m_accounts.FirstUserName();
        if (!user.IsEmpty())
            digits = FormatMessage(ZelFaceMessage(UIM_YourPhoneNumberIs), {user.GetString()});
    }
    add(CZelSkin::DigitsText, digits, colour(CZelSkin::DigitsText));

    std::string name;
    uint32_t prefixId = UIM_CallFrom;
    CZelSkin::TextField field = CZelSkin::CallerIdText;
    // The line a ringing call was displayed on loses its record as the call ends, before the
    // display moves on (a caller who gives up): a line without a record rings no more.
    const CZelFaceLines::TLineInfo* incoming =
        m_lines.DisplayedIncoming() > 0 ? m_lines.Find(static_cast<uint32_t>(m_lines.DisplayedIncoming()))
                                        : nullptr;
    // A displayed ringing call outranks the shown record; next comes a secure call's text, then
    // the record's caller.
    if (incoming != nullptr) {
        name = incoming->callerName.GetString();
        field = CZelSkin::IncomingCallerIdText;
        prefixId = UIM_CallIncomingFrom;
    } else if (record != nullptr && record->secureMode != CZelFaceLines::kSecureModeNone &&
               !record->secureText.IsEmpty()) {
        name = record->secureText.GetString();
        prefixId = UIM_CallSecureFrom;
    } else if (record != nullptr) {
        name = record->callerName.GetString();
    } else {
        // Every caller of a conference is read: by shorter names where the full ones do not
        // fit, else in turns from the conference's start.
        std::vector<std::string> callers;
        for (const CZelFaceLines::TLineInfo* member : conference)
            if (!member->callerName.IsEmpty())
                callers.emplace_back(member->callerName.GetString());
        if (!callers.empty()) {
            const std::vector<std::string> pages =
                ZelCallerPages(ZelFaceMessage(prefixId), callers, Fits(field));
            // Pages of callers turn from the conference's start; a start later than now counts as
            // zero.
            const uint64_t since = now > callStart ? now - callStart : 0;
            add(field, pages[since / kPageTurnMs % pages.size()], colour(field));
        }
    }
    if (!name.empty()) {
        const std::string prefix =
            prefixId == UIM_CallIncomingFrom
                ? FormatMessage(ZelFaceMessage(prefixId), {std::to_string(m_lines.DisplayedIncoming())})
                : ZelFaceMessage(prefixId);
        add(field, prefix + name, colour(field));
    }

    // The balance shows only once the status has one.
    if (const CQzString& balance = m_status.Balance(); !balance.IsEmpty())
        add(CZelSkin::BalanceText, ZelFaceMessage(UIM_Balance) + balance.GetString(),
            colour(CZelSkin::BalanceText));
    return texts;
}
