#pragma once
// The INI text reader behind the settings defaults: sections in brackets, "key = value"
// lines, ';' comments, double-quoted values (backslash escapes, "\r" and "\n" for line
// breaks; they may also run over lines).
// Each entry is reported as "section:key" (as written) with its value; keys before any
// section fall under "_no_section". The text ends at its first zero byte.
#include <cstddef>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>

using ZelIniEntrySink = std::function<void(const std::string& key, const std::string& value)>;

void ZelReadIniEntries(const char* text, size_t length, const ZelIniEntrySink& sink);

namespace zel_ini_detail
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

inline constexpr Stops kSectionEnd("]\r\n");
inline constexpr Stops kKeyEnd(" \t=\r\n");
inline constexpr Stops kValueEnd("; \t\r\n");
inline constexpr Stops kLineEnd("\r\n");
inline constexpr Stops kQuotedEnd("\"\\");

inline const char* SkipUntil(const char* p, const char* end, const Stops& stops)
{
    while (p != end && !stops.stop[static_cast<unsigned char>(*p)])
        ++p;
    return p;
}

inline const char* SkipBlanks(const char* p, const char* end)
{
    while (p != end && (*p == ' ' || *p == '\t'))
        ++p;
    return p;
}

} // namespace zel_ini_detail

// The same reading with the entry in its parts: sink(section, key, value), each a view
// valid during the call only (into the text itself, or a buffer of the reader's for a
// quoted value with escapes). For a caller that builds its own strings from them.
template <class Sink> void ZelReadIniFields(const char* text, size_t length, Sink&& sink)
{
    using namespace zel_ini_detail;
    if (text == nullptr)
        return;
    const void* zero = std::memchr(text, 0, length);
    const char* const end = zero != nullptr ? static_cast<const char*>(zero) : text + length;
    std::string_view section = "_no_section";
    std::string unescaped; // kept from line to line
    const char* p = text;
    while (p != end) {
        p = SkipBlanks(p, end);
        if (p == end)
            break;
        const char c = *p;
        if (c == '\r' || c == '\n') {
            ++p;
            continue;
        }
        if (c == '[') {
            const char* start = ++p;
            p = SkipUntil(p, end, kSectionEnd);
            section = std::string_view(start, static_cast<size_t>(p - start));
            p = SkipUntil(p, end, kLineEnd);
            continue;
        }
        if (c == ';' || c == '=') {
            // A comment, or a line without a key.
            p = SkipUntil(p, end, kLineEnd);
            continue;
        }
        const char* keyStart = p;
        p = SkipUntil(p, end, kKeyEnd);
        const std::string_view key(keyStart, static_cast<size_t>(p - keyStart));
        p = SkipBlanks(p, end);
        if (p != end && *p == '=')
            p = SkipBlanks(p + 1, end);
        std::string_view value;
        if (p != end && *p == '"') {
            const char* start = ++p;
            p = SkipUntil(p, end, kQuotedEnd);
            if (p == end || *p == '"') {
                // No escapes: the value stands in the text as it is.
                value = std::string_view(start, static_cast<size_t>(p - start));
            } else {
                unescaped.assign(start, p);
                while (p != end && *p != '"') {
                    char v = *p++;
                    if (v == '\\') {
                        if (p == end)
                            break;
                        v = *p++;
                        // Line breaks written as "\r" and "\n" keep a value on its line.
                        if (v == 'r' || v == 'n')
                            v = v == 'r' ? '\r' : '\n';
                    }
                    unescaped += v;
                }
                value = unescaped;
            }
            if (p != end)
                ++p; // the closing quote
        } else {
            const char* start = p;
            p = SkipUntil(p, end, kValueEnd);
            value = std::string_view(start, static_cast<size_t>(p - start));
        }
        p = SkipUntil(p, end, kLineEnd);
        sink(section, key, value);
    }
}
