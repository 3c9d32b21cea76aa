#include "ui/ZelCsvText.h"

#include <strings.h>

#include "QzUtils/CQzString.h"
#include "QzUtils/QzOwnedBlock.h"
#include "QzUtils/QzUtilsHelpers.h"

namespace
{

constexpr std::string_view kUtf8ByteOrderMark = "\xEF\xBB\xBF";

bool EndsField(char c)
{
    return c == ',' || c == '\r' || c == '\n';
}

} // namespace

CZelCsvReader::CZelCsvReader(std::string_view text) : m_text(text.substr(0, text.find('\0')))
{
    if (m_text.starts_with(kUtf8ByteOrderMark))
        m_at = kUtf8ByteOrderMark.size();
}

bool CZelCsvReader::NextLine(std::vector<std::string>* fields)
{
    fields->clear();
    while (m_at < m_text.size() && (m_text[m_at] == '\r' || m_text[m_at] == '\n'))
        ++m_at;
    if (m_at >= m_text.size())
        return false;
    for (;;) {
        fields->push_back(ReadField());
        if (m_at >= m_text.size() || m_text[m_at] != ',')
            return true;
        ++m_at;
    }
}

std::string CZelCsvReader::ReadField()
{
    while (m_at < m_text.size() && (m_text[m_at] == ' ' || m_text[m_at] == '\t'))
        ++m_at;
    std::string value;
    if (m_at < m_text.size() && m_text[m_at] == '"') {
        ++m_at;
        for (;;) {
            const size_t quote = m_text.find('"', m_at);
            if (quote == std::string_view::npos) {
                // An unclosed quote runs to the end of the text.
                value.append(m_text.substr(m_at));
                m_at = m_text.size();
                return ZelNarrowTextFromBytes(value);
            }
            value.append(m_text.substr(m_at, quote - m_at));
            m_at = quote + 1;
            if (m_at < m_text.size() && m_text[m_at] == '"') {
                value += '"';
                ++m_at;
                continue;
            }
            break;
        }
    }
    const size_t start = m_at;
    while (m_at < m_text.size() && !EndsField(m_text[m_at]))
        ++m_at;
    value.append(m_text.substr(start, m_at - start));
    return ZelNarrowTextFromBytes(value);
}

size_t CZelCsvColumns::Find(std::string_view name) const
{
    for (size_t i = m_header.size(); i-- > 0;)
        if (m_header[i].size() == name.size() &&
            strncasecmp(m_header[i].data(), name.data(), name.size()) == 0)
            return i;
    return kNone;
}

std::string ZelNarrowTextFromBytes(std::string_view bytes)
{
    bytes = bytes.substr(0, bytes.find('\0'));
    bool ascii = true;
    for (const char c : bytes)
        ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (ascii)
        return std::string(bytes);
    // The string's wide form reads each byte outside a valid UTF-8 sequence as
    // Windows-1252; its UTF-8 form is then valid throughout.
    const CQzString text(std::string(bytes).c_str());
    char* utf8 = nullptr;
    uint32_t count = 0;
    text.ToUTF8(&utf8, &count);
    const TQzOwnedBlock<char> held(utf8);
    return std::string(utf8 != nullptr ? utf8 : "", utf8 != nullptr ? count : 0);
}

void ZelCsvAppendQuoted(std::string* line, std::string_view value)
{
    *line += '"';
    for (const char c : value) {
        if (c == '"')
            *line += '"';
        *line += c;
    }
    *line += '"';
}
