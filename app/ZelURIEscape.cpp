/*
 * Percent-escapes text byte by byte against 256-entry tables built at compile time: one per URI
 * part, plus separate write tables for URL headers, URL users, and parameter names and values.
 * TableOf maps a part number to its table and falls back to the user table for any unknown part.
 * The Append functions add to the end of out, and ZelEscapedLength predicts the resulting size,
 * counting each byte as 1 when it passes and 3 when it is escaped.
 */
#include "app/ZelURIEscape.h"

#include <array>

namespace
{

using EscapeTable = std::array<uint8_t, 256>;

// A table entry holds the character itself when it passes unescaped, else 0.
constexpr EscapeTable MakeTable(const char* extra, bool digits, bool letters)
{
    // Zero-initialised, so any byte not listed below is escaped, including every byte of 128 and
    // above.
    EscapeTable table{};
    if (digits)
        for (int c = '0'; c <= '9'; ++c)
            table[c] = static_cast<uint8_t>(c);
    if (letters) {
        for (int c = 'A'; c <= 'Z'; ++c)
            table[c] = static_cast<uint8_t>(c);
        for (int c = 'a'; c <= 'z'; ++c)
            table[c] = static_cast<uint8_t>(c);
    }
    for (const char* p = extra; *p != 0; ++p)
        table[static_cast<uint8_t>(*p)] = static_cast<uint8_t>(*p);
    return table;
}

constexpr EscapeTable kUserTable = MakeTable("-_.!~*'()#;&=+$,", true, true);
// A password takes fewer marks than a user: '#' and ';' must be escaped to read back.
constexpr EscapeTable kPasswordTable = MakeTable("-_.!~*'()&=+$,", true, true);
constexpr EscapeTable kHostTable = MakeTable("-._", true, true);
constexpr EscapeTable kPortTable = MakeTable("", true, false);
constexpr EscapeTable kParamTable = MakeTable("-_.!~*'()\"\\", true, true);
constexpr EscapeTable kHeaderTable = MakeTable("/?:@+$,", true, true);

// Token characters (every byte above 31 except 127 and the separators), '%' left out.
constexpr EscapeTable MakeParamTable(bool value)
{
    EscapeTable table{};
    // Starts at 33, so the space and every control byte stay escaped, while bytes 128 to 255 pass.
    for (int c = 33; c < 256; ++c)
        if (c != 127)
            table[c] = static_cast<uint8_t>(c);
    // The separators are cleared after the fill, so they always escape in a name; a value then
    // lets ':', '/', '[' and ']' back in, while '%' stays escaped in both, so a literal '%' is
    // always written as %25.
    for (const char* p = "\"(),/:;<=>?@[\\]{}%"; *p != 0; ++p)
        table[static_cast<uint8_t>(*p)] = 0;
    if (value)
        for (const char* p = ":/[]"; *p != 0; ++p)
            table[static_cast<uint8_t>(*p)] = static_cast<uint8_t>(*p);
    return table;
}

constexpr EscapeTable kParamNameWriteTable = MakeParamTable(false);
constexpr EscapeTable kParamValueWriteTable = MakeParamTable(true);

// This is kHeaderTable without ','; kURLUserWriteTable below is kUserTable without ';'.
constexpr EscapeTable kURLHeaderWriteTable = MakeTable("/?:@+$", true, true);
constexpr EscapeTable kURLUserWriteTable = MakeTable("-_.!~*'()#&=+$,", true, true);

constexpr const EscapeTable& TableOf(int32_t part)
{
    switch (part) {
    case ZelURIPartPassword:
        return kPasswordTable;
    case ZelURIPartHost:
        return kHostTable;
    case ZelURIPartPort:
        return kPortTable;
    case ZelURIPartTransport:
    case ZelURIPartUserParam:
    case ZelURIPartMethod:
    case ZelURIPartTtl:
    case ZelURIPartTag:
    case ZelURIPartMaddr:
    case ZelURIPartParameters:
        return kParamTable;
    case ZelURIPartHeaders:
        return kHeaderTable;
    // Part 0 (the user) and any number outside the enum use the user table.
    default:
        return kUserTable;
    }
}

constexpr char kHexDigits[] = "0123456789abcdef";

} // namespace

bool ZelPassesUnescaped(uint8_t c, int32_t part)
{
    return TableOf(part)[c] != 0;
}

size_t ZelEscapedLength(const char* text, size_t length, int32_t part)
{
    const EscapeTable& table = TableOf(part);
    size_t n = 0;
    for (size_t i = 0; i < length; ++i)
        n += table[static_cast<uint8_t>(text[i])] != 0 ? 1 : 3;
    return n;
}

namespace
{

void AppendWithTable(std::string& out, const char* text, size_t length, const EscapeTable& table)
{
    for (size_t i = 0; i < length; ++i) {
        const auto c = static_cast<uint8_t>(text[i]);
        if (table[c] != 0) {
            out.push_back(static_cast<char>(c));
        } else {
            // The high nibble comes first, then the low one, in lower case: ';' (0x3B) becomes %3b
            // and a space becomes %20.
            const char escaped[3] = {'%', kHexDigits[c >> 4], kHexDigits[c & 15]};
            out.append(escaped, 3);
        }
    }
}

} // namespace

void ZelAppendEscaped(std::string& out, const char* text, size_t length, int32_t part)
{
    AppendWithTable(out, text, length, TableOf(part));
}

void ZelAppendEscapedURLHeader(std::string& out, const char* text, size_t length)
{
    AppendWithTable(out, text, length, kURLHeaderWriteTable);
}

void ZelAppendEscapedURLUser(std::string& out, const char* text, size_t length)
{
    AppendWithTable(out, text, length, kURLUserWriteTable);
}

void ZelAppendEscapedParam(std::string& out, const char* text, size_t length, bool value)
{
    AppendWithTable(out, text, length, value ? kParamValueWriteTable : kParamNameWriteTable);
}
