#include "app/ZelIniText.h"

#include <cstring>

namespace
{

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
    std::string TakeUntil(const char* stops)
    {
        const char* start = m_text;
        while (!AtEnd() && std::strchr(stops, *m_text) == nullptr)
            ++m_text;
        return std::string(start, m_text);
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
    std::string entry; // "section:key", its storage kept from line to line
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
            section = in.TakeUntil("]\r\n");
            if (in.Peek() == ']')
                in.Take();
            in.SkipRestOfLine();
            continue;
        }
        if (c == ';') {
            in.SkipRestOfLine();
            continue;
        }
        std::string key = in.TakeUntil(" \t=\r\n");
        if (key.empty()) {
            in.SkipRestOfLine();
            continue;
        }
        in.SkipBlanks();
        if (in.Peek() == '=')
            in.Take();
        in.SkipBlanks();
        std::string value;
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
            value = in.TakeUntil("; \t\r\n");
        }
        in.SkipRestOfLine();
        entry.assign(section).append(1, ':').append(key);
        sink(entry, value);
    }
}
