#pragma once
// Small text helpers of the SIP parsers and writers: spans into strings, case-blind
// comparison of spans, and numbers read from leading digits.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "QzUtils/CQzString.h"

// The bytes [text, text + length) as a string, up to a zero byte among them. A length
// that a string cannot hold gives an empty string. Laid out in the thread's current
// string arena when there is one (a message being parsed).
CQzString ZelSpanToStringOutsideArena(const char* text, size_t length);
inline CQzString ZelSpanToString(const char* text, size_t length)
{
    // While a message is parsed its fields go to the message's arena, where a copy
    // costs less than looking for a shared constant.
    if (CQzStringArena* arena = CQzStringArena::Current(); arena != nullptr && text != nullptr)
        return arena->Make(text, strnlen(text, length));
    return ZelSpanToStringOutsideArena(text, length);
}
// The same for a span a parser's scan has passed over, so that it holds no zero byte.
inline CQzString ZelPlainSpanToString(const char* text, size_t length)
{
    if (CQzStringArena* arena = CQzStringArena::Current(); arena != nullptr && text != nullptr)
        return arena->Make(text, length);
    return ZelSpanToStringOutsideArena(text, length);
}
inline CQzString ZelPlainSpanToString(const char* begin, const char* end)
{
    return ZelPlainSpanToString(begin, static_cast<size_t>(end - begin));
}
// Sets a field to such a span. In the current arena the string is made in the field's
// place: assigning a new one would move it there, and a move of an arena string asks
// the arena whether it may share.
inline void ZelSetPlainSpan(CQzString& field, const char* text, size_t length)
{
    if (CQzStringArena* arena = CQzStringArena::Current(); arena != nullptr && text != nullptr)
        arena->Assign(field, text, length);
    else
        field = ZelSpanToStringOutsideArena(text, length);
}
inline void ZelSetPlainSpan(CQzString& field, const char* begin, const char* end)
{
    ZelSetPlainSpan(field, begin, static_cast<size_t>(end - begin));
}
inline CQzString ZelSpanToString(const char* begin, const char* end)
{
    return ZelSpanToString(begin, static_cast<size_t>(end - begin));
}
inline CQzString ZelSpanToString(const std::string& text)
{
    return ZelSpanToString(text.data(), text.size());
}

// A shared constant string for a few texts that nearly every message carries ("5060",
// "ttl", "branch" ...), or null. Copies of it cost no block.
const CQzString* ZelSIPConstantText(const char* text, size_t length);

// ASCII lower case of one character.
constexpr char ZelLowerAscii(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// ASCII case-blind equality of a span and a zero-terminated literal.
bool ZelSpanEqualsNoCase(const char* text, size_t length, const char* literal);
// Whether the span [text, text + length) begins with the literal, ignoring case.
bool ZelStartsWithNoCase(const char* text, size_t length, const char* literal);
// Whether the span contains the literal, ignoring case.
bool ZelContainsNoCase(const char* text, size_t length, const char* literal);

// The leading decimal digits of a text as an unsigned 32-bit number (0 when there are
// none). False when the digits do not fit in 32 bits; value is then 0.
bool ZelLeadingNumber(const char* text, uint32_t& value);

// A text as a floating-point number by the framework's number parsing (0 when nothing
// converts).
double ZelTextToDouble(const char* text);
