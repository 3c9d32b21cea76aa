#pragma once
// Character classes, cursor helpers and unescaping shared by the SIP URL, contact and
// message parsers; the escaping tables themselves are in app/ZelURIEscape.h.
//
// Every function reads a zero-terminated text through a cursor and never looks past
// the terminator: a test of the next character happens only when the current one is
// not the terminator.
#include <cstddef>
#include <cstdint>
#include <string>

#include "QzUtils/QzTypes.h"
#include "app/ZelURIEscape.h"

// Character classes (C locale; bytes from 0x80 up are never letters or digits). Inline
// table look-ups: the parsers ask them for every character.
namespace zel_char_class
{
enum : uint8_t {
    Digit = 1,
    Alpha = 2,
    Token = 4,
    Hex = 8,
    Mark = 16,   // ! ' ( ) * - . _ ~
    Header = 32, // $ & + , / : ; = ? @
};

constexpr uint8_t Of(int c)
{
    uint8_t bits = 0;
    if (c >= '0' && c <= '9')
        bits |= Digit | Hex;
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))
        bits |= Alpha;
    if ((c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'))
        bits |= Hex;
    bool separator = false;
    for (const char* s = " \"(),/:;<=>?@[\\]{}"; *s != 0; ++s)
        separator = separator || c == static_cast<uint8_t>(*s);
    if (c > 31 && c != 127 && !separator)
        bits |= Token;
    for (const char* s = "!'()*-._~"; *s != 0; ++s)
        if (c == *s)
            bits |= Mark;
    for (const char* s = "$&+,/:;=?@"; *s != 0; ++s)
        if (c == *s)
            bits |= Header;
    return bits;
}

struct TTable {
    uint8_t bits[256];
    constexpr TTable() : bits()
    {
        for (int c = 0; c < 256; ++c)
            bits[c] = Of(c);
    }
};
inline constexpr TTable kTable;

inline bool Has(const char* p, uint8_t bits)
{
    return (kTable.bits[static_cast<uint8_t>(*p)] & bits) != 0;
}
} // namespace zel_char_class

inline bool IsDigitChar(const char* p)
{
    return zel_char_class::Has(p, zel_char_class::Digit);
}
inline bool IsAlnumChar(const char* p)
{
    return zel_char_class::Has(p, zel_char_class::Digit | zel_char_class::Alpha);
}
inline bool IsTokenChar(const char* p)
{
    return zel_char_class::Has(p, zel_char_class::Token);
}
inline bool IsNotQuoteChar(const char* p)
{
    return *p != '"';
}
inline bool IsQuotedPair(const char* p)
{
    return p[0] == '\\' && p[1] != 0 && static_cast<uint8_t>(p[1]) < 128;
}
inline bool IsHexDigitChar(const char* p)
{
    return zel_char_class::Has(p, zel_char_class::Hex);
}
// Short-circuit keeps each test at or before the terminator.
inline bool IsEscapeSequence(const char* p)
{
    return p[0] == '%' && IsHexDigitChar(p + 1) && IsHexDigitChar(p + 2);
}
inline bool IsUnreservedChar(const char* p)
{
    return zel_char_class::Has(p, zel_char_class::Digit | zel_char_class::Alpha | zel_char_class::Mark);
}
inline bool IsHeaderChar(const char* p)
{
    return zel_char_class::Has(p, zel_char_class::Header) || IsUnreservedChar(p) || IsEscapeSequence(p);
}

// The character after the current one; the cursor moves on by two. Only for a quoted
// pair (IsQuotedPair holds), whose second character is never the terminator.
char NextChar(const char*& cursor);

// Reads a quoted string at p (on the opening quote) into out, quoted pairs unescaped.
// Returns the position after the closing quote, or null when it is missing.
const char* ZelReadQuoted(const char* p, std::string& out);
// Whether the span is a non-empty run of token characters.
bool ZelIsToken(const char* text, size_t length);
// Writes the span as a quoted string: '"' and '\\' get a backslash, so it reads back
// the same through ZelReadQuoted.
void ZelAppendQuoted(std::string& out, const char* text, size_t length);
// A header parameter value: bare when it is a token, else quoted.
void ZelAppendParamValue(std::string& out, const char* text, size_t length);
// Skips spaces, tabs, CR and LF. The cursor keeps the new place only when it stands on
// the separator there; otherwise it goes back. Returns whether any blank was skipped.
bool SkipChars(const char*& cursor, char separator);
// 0-15 for a hexadecimal digit of either case, 0 for anything else.
uint8_t HexDigitValue(char c);
// The value of "%hh" at p (IsEscapeSequence holds).
uint8_t DecodeEscape(const char* p);

// Unescaping: a valid "%hh" becomes its character, everything else is copied. Appends
// to out; the result is never longer than the input.
void ZelAppendUnescaped(std::string& out, const char* text, size_t length);

class CQzString;

// The text with every character that the part's table does not pass written as '%'
// and two lower-case hex digits. Parts 0, 1 and every unlisted part use the user table.
CQzString EscapeURIPart(const CQzString& text, int32_t part);
// Every valid "%hh" replaced by its character; everything else, a lone '%' included,
// copied unchanged.
CQzString UnescapeURIString(const CQzString& text);
