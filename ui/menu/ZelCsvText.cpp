/*
 * Reads comma-separated text, either from one view or from a source a chunk at a time, and readies
 * each field as narrow text. NextLine skips the byte-order mark once and then any line breaks,
 * then reads fields with ReadField until a byte other than a comma follows. Both read through
 * Peek, which calls Ahead to load more bytes when the view runs out. Ahead keeps only unread bytes
 * in m_buffer and adds what it drops to m_consumed, so offsets count from the start of the text.
 * Each kept field is converted to UTF-8, cleared of control characters and cut to kMaxFieldBytes.
 */
#include "ui/menu/ZelCsvText.h"

#include <algorithm>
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

CZelCsvReader::CZelCsvReader(std::string_view text)
    : m_text(text.substr(0, text.find('\0'))), m_size(m_text.size()), m_ended(true)
{
    // A shorter view means a zero byte stood at m_text.size(); m_ended is already true, so Ahead
    // never reads more.
    if (m_text.size() < text.size())
        NoteZero(text, 0, m_text.size());
}

void CZelCsvReader::NoteZero(std::string_view bytes, size_t base, size_t offset)
{
    m_zero.offset = base + offset;
    m_zero.line =
        m_lineBreaks + static_cast<size_t>(std::count(bytes.begin(), bytes.begin() + offset, '\n')) + 1;
}

CZelCsvReader::CZelCsvReader(Source source, size_t size) : m_source(std::move(source)), m_size(size) {}

void CZelCsvReader::Ahead(size_t n)
{
    while (m_text.size() - m_at < n && !m_ended) {
        // Only the bytes not yet read past stay: the buffer holds a chunk and a few bytes.
        m_buffer.erase(0, m_at);
        m_consumed += m_at;
        m_at = 0;
        const size_t kept = m_buffer.size();
        m_buffer.resize(kept + kChunkBytes);
        // With no source the read counts as 0 bytes, which ends the text.
        const size_t got = m_source ? m_source(m_buffer.data() + kept, kChunkBytes) : 0;
        m_buffer.resize(kept + std::min(got, kChunkBytes));
        const size_t zero = m_buffer.find('\0', kept);
        const std::string_view fresh = std::string_view(m_buffer).substr(kept);
        // With a zero, NoteZero counts only the line feeds before it; the bytes after it are
        // dropped.
        if (zero != std::string::npos)
            NoteZero(fresh, m_consumed + kept, zero - kept);
        else
            m_lineBreaks += static_cast<size_t>(std::count(fresh.begin(), fresh.end(), '\n'));
        if (got == 0 || zero != std::string::npos) {
            m_ended = true;
            if (zero != std::string::npos)
                m_buffer.resize(zero);
        }
        // The view is set again after every resize, because resizing can move the buffer's bytes.
        m_text = m_buffer;
    }
}

int CZelCsvReader::Peek()
{
    if (m_at >= m_text.size())
        Ahead(1);
    // The cast keeps bytes above 0x7F positive, so -1 means only the end of the text.
    return m_at < m_text.size() ? static_cast<unsigned char>(m_text[m_at]) : -1;
}

bool CZelCsvReader::NextLine(std::vector<std::string>* fields)
{
    fields->clear();
    if (!m_started) {
        m_started = true;
        // Three bytes are loaded first, so the mark is found even when the first chunk is short.
        Ahead(kUtf8ByteOrderMark.size());
        if (m_text.substr(m_at).starts_with(kUtf8ByteOrderMark))
            m_at += kUtf8ByteOrderMark.size();
    }
    for (int c = Peek(); c == '\r' || c == '\n'; c = Peek())
        ++m_at;
    if (Peek() < 0)
        return false;
    std::string value;
    for (;;) {
        value.clear();
        // Fields past kMaxFields are still read, so the reader gets to the end of the line, but
        // they are not stored.
        const bool keep = fields->size() < kMaxFields;
        ReadField(&value, keep);
        if (keep) {
            fields->push_back(ZelNarrowTextFromBytes(value));
            ZelDropControlCharacters(&fields->back());
            ZelCutText(&fields->back(), kMaxFieldBytes);
        }
        // A CR, an LF or the end of the text ends the line; the next call skips the line break.
        if (Peek() != ',')
            return true;
        ++m_at;
    }
}

void CZelCsvReader::ReadField(std::string* value, bool keep)
{
    // The bound applies to raw bytes; converting to UTF-8 can make them longer, so ZelCutText runs
    // again in NextLine.
    const auto take = [&](std::string_view bytes) {
        if (keep && value->size() < kMaxFieldBytes)
            value->append(bytes.substr(0, kMaxFieldBytes - value->size()));
    };
    for (int c = Peek(); c == ' ' || c == '\t'; c = Peek())
        ++m_at;
    if (Peek() == '"') {
        ++m_at;
        for (;;) {
            if (Peek() < 0)
                break; // an unclosed quote runs to the end of the text
            const size_t quote = m_text.find('"', m_at);
            // With no quote in the view, the whole view is taken; Peek then loads the next chunk.
            if (quote == std::string_view::npos) {
                take(m_text.substr(m_at));
                m_at = m_text.size();
                continue;
            }
            take(m_text.substr(m_at, quote - m_at));
            m_at = quote + 1;
            if (Peek() == '"') {
                take("\"");
                ++m_at;
                continue;
            }
            break;
        }
    }
    // This handles text after a closing quote and whole unquoted fields; each pass takes the run
    // inside the view.
    for (int c = Peek(); c >= 0 && !EndsField(static_cast<char>(c)); c = Peek()) {
        size_t end = m_at;
        while (end < m_text.size() && !EndsField(m_text[end]))
            ++end;
        take(m_text.substr(m_at, end - m_at));
        m_at = end;
    }
}

size_t CZelCsvColumns::Find(std::string_view name) const
{
    // Searching from the end returns the last column when a name appears twice.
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

void ZelDropControlCharacters(std::string* text)
{
    size_t out = 0;
    for (size_t in = 0; in < text->size(); ++in) {
        const unsigned char c = static_cast<unsigned char>((*text)[in]);
        if ((c < 0x20 && c != '\t') || c == 0x7F)
            continue;
        // U+0080 to U+009F: C2 80 to C2 9F.
        if (c == 0xC2 && in + 1 < text->size() &&
            (static_cast<unsigned char>((*text)[in + 1]) & 0xE0) == 0x80) {
            ++in;
            continue;
        }
        (*text)[out++] = static_cast<char>(c);
    }
    text->resize(out);
}

void ZelCutText(std::string* text, size_t max)
{
    if (text->size() <= max)
        return;
    size_t cut = max;
    // A byte 10xxxxxx continues the character before it.
    while (cut > 0 && (static_cast<unsigned char>((*text)[cut]) & 0xC0) == 0x80)
        --cut;
    text->resize(cut);
}

void ZelCsvAppendQuoted(std::string* line, std::string_view value)
{
    *line += '"';
    for (const char c : value) {
        // Example: a"b is written as "a""b".
        if (c == '"')
            *line += '"';
        *line += c;
    }
    *line += '"';
}
