#include "sip/CZelContact.h"

#include <cmath>
#include <cstring>

#include "QzUtils/CQzErrorStack.h"
#include "sip/ZelSIPEscape.h"
#include "sip/ZelSIPText.h"

namespace
{

void SkipSpaces(const char*& p)
{
    while (*p == ' ' || *p == '\t')
        ++p;
}

bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Leaves p after the next ',' and the spaces behind it (or at the end of the text).
void SkipToNextEntry(const char*& p)
{
    while (*p != 0 && *p != ',')
        ++p;
    if (*p == ',')
        ++p;
    while (*p == ' ')
        ++p;
}

// "sip:" at p; each test stops at the terminator.
inline bool IsSipScheme(const char* p)
{
    return p[0] == 's' && p[1] == 'i' && p[2] == 'p' && p[3] == ':';
}

// A span against a lower-case name of letters, ASCII case-blind: c | 0x20 is a lower-case
// letter only for that letter in either case.
template <size_t N> inline bool IsName(const char* text, size_t length, const char (&name)[N])
{
    if (length != N - 1)
        return false;
    for (size_t i = 0; i + 1 < N; ++i)
        if ((text[i] | 0x20) != name[i])
            return false;
    return true;
}

const char* EndOfText(const char* p)
{
    return p + std::strlen(p);
}

// A display name written bare reads back the same only when it holds no quote, no '<',
// no backslash and no blank at its ends or in a run.
bool NeedsQuotes(const CQzString& name)
{
    const char* text = name.GetString();
    const uint32_t n = name.GetLength();
    for (uint32_t i = 0; i < n; ++i) {
        const char c = text[i];
        if (c == '"' || c == '<' || c == '\\' || c == 0)
            return true;
        if (IsBlank(c) && (c != ' ' || i == 0 || i + 1 == n || text[i + 1] == ' '))
            return true;
    }
    return false;
}

// A quoted string at p (on the opening quote) as a span of the text when it holds no
// quoted pair; else unquoted into scratch, which the span then points into. Returns
// the position after the closing quote, or null when it is missing.
const char* ReadQuotedSpan(const char* p, const char*& begin, const char*& end, std::string& scratch)
{
    const char* q = p + 1;
    while (*q != '"' && *q != '\\' && *q != 0)
        ++q;
    if (*q == '"') {
        begin = p + 1;
        end = q;
        return q + 1;
    }
    scratch.clear();
    const char* after = ZelReadQuoted(p, scratch);
    begin = scratch.data();
    end = begin + scratch.size();
    return after;
}

// A display name written bare: its blanks, runs of them folded into one space and none
// at either end. The span of the text when it is already so.
void ReadBareName(const char* p, const char* open, const char*& begin, const char*& end, std::string& scratch)
{
    bool folded = p < open && (p[0] == ' ' || open[-1] == ' ');
    for (const char* q = p; q < open && !folded; ++q)
        folded = *q == '\t' || *q == '\r' || *q == '\n' || (*q == ' ' && q[1] == ' ');
    if (!folded) {
        begin = p;
        end = open;
        return;
    }
    scratch.clear();
    for (; p < open; ++p) {
        if (IsBlank(*p)) {
            if (!scratch.empty() && scratch.back() != ' ')
                scratch.push_back(' ');
        } else {
            scratch.push_back(*p);
        }
    }
    if (!scratch.empty() && scratch.back() == ' ')
        scratch.pop_back();
    begin = scratch.data();
    end = begin + scratch.size();
}

void AppendParamValue(std::string& out, const CQzString& value)
{
    ZelAppendParamValue(out, value.GetString(), value.GetLength());
}

} // namespace

CZelContact::CZelContact(const CZelContact& other) = default;

CZelContact& CZelContact::operator=(const CZelContact& other) = default;

void CZelContact::Clear()
{
    m_url.Reset();
    ClearParameters();
}

void CZelContact::ClearPort()
{
    m_url.SetField(CZelSIPURL::FieldPort, CQzString());
    m_url.SetExplicitPort(false);
}

bool CZelContact::Parse(const char*& cursor, bool& valid)
{
    return Parse(cursor, valid, nullptr);
}

bool CZelContact::Parse(const char*& cursor, bool& valid, TZelURLScanMemo* memo)
{
    valid = false;
    if (cursor == nullptr) {
        Clear();
        return false;
    }
    const char* p = cursor;
    try {
        if (*p == 0) {
            Clear();
            return false;
        }
        // Every entry starts from defaults, so nothing of an earlier one carries over.
        // The URL is only emptied: reading it applies its defaults, and every path that
        // does not read it clears the entry.
        ClearParameters();
        m_url.Empty();
        while (*p == ',' || *p == ' ')
            ++p;

        std::string scratch;
        if (!IsSipScheme(p)) {
            // name-addr: an optional display name, then "<" URL ">".
            const char* nameBegin = p;
            const char* nameEnd = p;
            if (*p == '"') {
                const char* after = ReadQuotedSpan(p, nameBegin, nameEnd, scratch);
                if (after == nullptr) {
                    Clear();
                    cursor = EndOfText(p);
                    return false;
                }
                p = after;
                m_quotedName = true;
            } else {
                // Most entries have no display name: no search then.
                const char* open = *p == '<' ? p : std::strchr(p, '<');
                if (open == nullptr) {
                    Clear();
                    SkipToNextEntry(p);
                    cursor = p;
                    return false;
                }
                ReadBareName(p, open, nameBegin, nameEnd, scratch);
                p = open;
            }
            // Neither the text before '<' nor a quoted string (read up to the terminator at
            // most) holds a zero byte.
            if (nameEnd != nameBegin)
                ZelSetPlainSpan(m_displayName, nameBegin, nameEnd);
            SkipSpaces(p);
            if (*p != '<') {
                Clear();
                SkipToNextEntry(p);
                cursor = p;
                return false;
            }
            ++p;
            SkipSpaces(p);
            const char* end = IsSipScheme(p) ? m_url.ParseAfterScheme(p + 4, memo) : nullptr;
            if (end == nullptr || m_url.IsEmpty()) {
                SkipToNextEntry(p);
                cursor = p;
                return true;
            }
            p = end;
            SkipSpaces(p);
            if (*p == '>')
                ++p;
        } else {
            // A bare address, without angle brackets: the URL's parameters belong to the URL.
            m_angleBrackets = false;
            const char* end = m_url.ParseAfterScheme(p + 4, memo, true);
            if (end == nullptr || m_url.IsEmpty()) {
                SkipToNextEntry(p);
                cursor = p;
                return true;
            }
            p = end;
            // A bare address carries no URI parameters of its own: its tag is the header's.
            static const CQzString kTag("tag");
            if (const CQzString* tag = m_url.FindParameter("tag")) {
                m_tag = *tag;
                m_url.Parameters().Remove(kTag);
            }
        }

        // Header parameters.
        for (;;) {
            const char* next = p;
            SkipSpaces(next);
            if (*next != ';')
                break;
            p = next + 1;
            SkipSpaces(p);
            const char* name = p;
            while (IsTokenChar(p))
                ++p;
            const size_t nameLength = static_cast<size_t>(p - name);
            SkipSpaces(p);
            if (*p != '=') {
                if (nameLength == 0)
                    break;
                continue; // a parameter without a value ("lr") carries nothing we keep
            }
            if (nameLength == 0) {
                SkipToNextEntry(p);
                cursor = p;
                return true;
            }
            ++p;
            SkipSpaces(p);
            const char* value = p;
            const char* valueEnd = p;
            if (*p == '"') {
                const char* after = ReadQuotedSpan(p, value, valueEnd, scratch);
                if (after == nullptr) {
                    Clear();
                    cursor = EndOfText(p);
                    return false;
                }
                p = after;
            } else {
                while (IsTokenChar(p))
                    ++p;
                valueEnd = p;
            }
            const size_t valueLength = static_cast<size_t>(valueEnd - value);
            if (valueLength == 0) {
                SkipToNextEntry(p);
                cursor = p;
                return true;
            }

            if (IsName(name, nameLength, "q")) {
                double q = ZelTextToDouble(std::string(value, valueLength).c_str());
                // Out of range (and not-a-number) values fall to the nearest bound.
                if (!(q >= 0.0))
                    q = 0.0;
                else if (q > 1.0)
                    q = 1.0;
                m_q = q;
            } else if (IsName(name, nameLength, "action")) {
                if (ZelSpanEqualsNoCase(value, valueLength, "proxy")) {
                    m_actionPresent = true;
                    m_action = ActionProxy;
                } else if (ZelSpanEqualsNoCase(value, valueLength, "redirect")) {
                    m_actionPresent = true;
                    m_action = ActionRedirect;
                }
            } else if (IsName(name, nameLength, "expires")) {
                m_expiresPresent = true;
                ZelSetPlainSpan(m_expiresText, value, valueLength);
                ZelLeadingNumber(m_expiresText.GetString(), m_expires);
            } else if (IsName(name, nameLength, "tag")) {
                ZelSetPlainSpan(m_tag, value, valueLength);
            }
        }

        valid = true;
        SkipToNextEntry(p);
        cursor = p;
        return true;
    } catch (...) {
        QZ_REPORT_FATAL();
        Clear();
        valid = false;
        cursor = EndOfText(p);
        return false;
    }
}

void CZelContact::AppendTo(std::string& out) const
{
    if (!m_displayName.IsEmpty()) {
        if (m_quotedName || NeedsQuotes(m_displayName))
            ZelAppendQuoted(out, m_displayName.GetString(), m_displayName.GetLength());
        else
            out.append(m_displayName.GetString(), m_displayName.GetLength());
        out.push_back(' ');
    }
    const bool qSet = m_q != kDefaultQ;
    if (m_angleBrackets || !m_displayName.IsEmpty() || !m_tag.IsEmpty() || m_expiresPresent ||
        m_actionPresent || qSet) {
        out.push_back('<');
        m_url.AppendTo(out);
        out.push_back('>');
    } else {
        // A bare URL ends at a ','; one that holds a ',' goes in brackets.
        const size_t start = out.size();
        m_url.AppendTo(out);
        if (out.find(',', start) != std::string::npos) {
            out.insert(start, 1, '<');
            out.push_back('>');
        }
    }
    if (qSet) {
        const CQzString number(m_q); // six decimals, "C" locale
        out.append(";q=");
        out.append(number.GetString(), number.GetLength());
    }
    if (m_actionPresent)
        out.append(m_action == ActionProxy ? ";action=proxy" : ";action=redirect");
    if (m_expiresPresent) {
        out.append(";expires=");
        if (m_expires != 0)
            out.append(std::to_string(m_expires));
        else if (!m_expiresText.IsEmpty())
            AppendParamValue(out, m_expiresText);
        else
            out.push_back('0');
    }
    if (!m_tag.IsEmpty()) {
        out.append(";tag=");
        AppendParamValue(out, m_tag);
    }
}

CQzString CZelContact::Format() const
{
    try {
        std::string out;
        AppendTo(out);
        return ZelSpanToString(out);
    } catch (...) {
        QZ_REPORT_FATAL();
        return CQzString();
    }
}
