#include "app/ZelIniText.h"

#include <cstring>

namespace
{

// The characters that end a field, as a table: one look-up per character.
struct Stops {
    bool stop[256] = {};
    constexpr explicit Stops(const char* characters)
    {
        for (const char* c = characters; *c != '\0'; ++c)
            stop[static_cast<unsigned char>(*c)] = true;
    }
};

constexpr Stops kSectionEnd("]\r\n");
constexpr Stops kKeyEnd(" \t=\r\n");
constexpr Stops kValueEnd("; \t\r\n");

class Reader
{
  public:
    Reader(const char* text, size_t length) : m_text(text), m_end(text)
    {
        if (text != nullptr) {
            const void* zero = std::memchr(text, 0, length);
            m_end = zero != nullptr ? static_cast<const char*>(zero) : text + length;
        }
    }

    bool AtEnd() const { return m_text == m_end; }
    char Peek() const { return AtEnd() ? '\0' : *m_text; }
    char Take() { return *m_text++; }
    bool AtLineBreak() const { return !AtEnd() && (*m_text == '\r' || *m_text == '\n'); }

    // "\r\n", "\n\r", "\r" and "\n" are one line break each.
    void TakeLineBreak()
    {
        char first = Take();
        if (!AtEnd() && (*m_text == '\r' || *m_text == '\n') && *m_text != first)
            ++m_text;
    }
    void SkipBlanks()
    {
        while (!AtEnd() && (*m_text == ' ' || *m_text == '\t'))
            ++m_text;
    }
    void SkipRestOfLine()
    {
        while (!AtEnd() && !AtLineBreak())
            ++m_text;
    }
    void TakeUntil(const Stops& stops, std::string* field)
    {
        const char* start = m_text;
        while (!AtEnd() && !stops.stop[static_cast<unsigned char>(*m_text)])
            ++m_text;
        field->assign(start, m_text);
    }

  private:
    const char* m_text;
    const char* m_end;
};

} // namespace

void ZelReadIniEntries(const char* text, size_t length, const ZelIniEntrySink& sink)
{
    Reader in(text, length);
    std::string section = "_no_section";
    // "section:key", the key and the value: their storage kept from line to line.
    std::string entry, key, value;
    while (!in.AtEnd()) {
        in.SkipBlanks();
        if (in.AtEnd())
            break;
        if (in.AtLineBreak()) {
            in.TakeLineBreak();
            continue;
        }
        char c = in.Peek();
        if (c == '[') {
            in.Take();
            in.TakeUntil(kSectionEnd, &section);
            if (in.Peek() == ']')
                in.Take();
            in.SkipRestOfLine();
            continue;
        }
        if (c == ';') {
            in.SkipRestOfLine();
            continue;
        }
        in.TakeUntil(kKeyEnd, &key);
        if (key.empty()) {
            in.SkipRestOfLine();
            continue;
        }
        in.SkipBlanks();
        if (in.Peek() == '=')
            in.Take();
        in.SkipBlanks();
        value.clear();
        if (in.Peek() == '"') {
            in.Take();
            while (!in.AtEnd() && in.Peek() != '"') {
                char v = in.Take();
                if (v == '\\') {
                    if (in.AtEnd())
                        break;
                    v = in.Take();
                    // Line breaks written as "\r" and "\n" keep a value on its line.
                    if (v == 'r' || v == 'n')
                        v = v == 'r' ? '\r' : '\n';
                }
                value += v;
            }
            if (in.Peek() == '"')
                in.Take();
        } else {
            in.TakeUntil(kValueEnd, &value);
        }
        in.SkipRestOfLine();
        entry.assign(section).append(1, ':').append(key);
        sink(entry, value);
    }
}
