/*
 * Text helpers for the SIP parsers and writers: cursor moves over blanks and quoted pairs, hex
 * digits and "%hh" decoding, reading and writing quoted strings, and writing a parameter value
 * bare or quoted. The std::string appenders only add to out. The two CQzString functions wrap them
 * and turn any exception into a fatal report and an empty string.
 */
#include "sip/ZelSIPEscape.h"

#include "QzUtils/CQzString.h"
#include "QzUtils/CQzErrorStack.h"
#include "sip/ZelSIPText.h"

char NextChar(const char*& cursor)
{
    const char c = cursor[1];
    cursor += 2;
    return c;
}

bool SkipChars(const char*& cursor, char separator)
{
    const char* p = cursor;
    while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n')
        ++p;
    // Measured before the cursor may move back, so the result reports skipped blanks even when the
    // cursor returns to where it was.
    const bool skipped = p != cursor;
    if (*p == separator)
        cursor = p;
    return skipped;
}

uint8_t HexDigitValue(char c)
{
    if (c >= '0' && c <= '9')
        return static_cast<uint8_t>(c - '0');
    if (c >= 'A' && c <= 'F')
        return static_cast<uint8_t>(c - 'A' + 10);
    if (c >= 'a' && c <= 'f')
        return static_cast<uint8_t>(c - 'a' + 10);
    // Callers test the digit first, because a non-hex character gives 0 rather than a failure.
    return 0;
}

uint8_t DecodeEscape(const char* p)
{
    return static_cast<uint8_t>(HexDigitValue(p[1]) * 16 + HexDigitValue(p[2]));
}

void ZelAppendUnescaped(std::string& out, const char* text, size_t length)
{
    size_t i = 0;
    while (i < length) {
        // Two characters must follow the '%' inside the span. For "a%4" (length 3) the test 1 + 2
        // < 3 fails, so the '%' is copied. For "%41" at i = 0 it holds, and the result is 'A'.
        if (text[i] == '%' && i + 2 < length && IsHexDigitChar(text + i + 1) &&
            IsHexDigitChar(text + i + 2)) {
            out.push_back(static_cast<char>(DecodeEscape(text + i)));
            i += 3;
        } else {
            out.push_back(text[i]);
            ++i;
        }
    }
}

CQzString EscapeURIPart(const CQzString& text, int32_t part)
{
    try {
        std::string out;
        ZelAppendEscaped(out, text.GetString(), text.GetLength(), part);
        return ZelSpanToString(out);
    } catch (...) {
        QZ_REPORT_FATAL();
        return CQzString();
    }
}

CQzString UnescapeURIString(const CQzString& text)
{
    try {
        std::string out;
        ZelAppendUnescaped(out, text.GetString(), text.GetLength());
        return ZelSpanToString(out);
    } catch (...) {
        QZ_REPORT_FATAL();
        return CQzString();
    }
}

const char* ZelReadQuoted(const char* p, std::string& out)
{
    ++p;
    while (*p != '"') {
        if (*p == 0)
            return nullptr;
        // A backslash followed by a zero byte or a byte from 128 up is not a pair, so the
        // backslash is copied as a plain character.
        if (IsQuotedPair(p)) {
            out.push_back(NextChar(p));
        } else {
            out.push_back(*p);
            ++p;
        }
    }
    return p + 1;
}

bool ZelIsToken(const char* text, size_t length)
{
    if (length == 0)
        return false;
    // An embedded zero byte ends the test with false, as do a space, a separator or a control
    // character.
    for (size_t i = 0; i < length; ++i)
        if (text[i] == 0 || !IsTokenChar(text + i))
            return false;
    return true;
}

void ZelAppendQuoted(std::string& out, const char* text, size_t length)
{
    out.push_back('"');
    for (size_t i = 0; i < length; ++i) {
        if (text[i] == '"' || text[i] == '\\')
            out.push_back('\\');
        out.push_back(text[i]);
    }
    out.push_back('"');
}

void ZelAppendParamValue(std::string& out, const char* text, size_t length)
{
    if (ZelIsToken(text, length))
        out.append(text, length);
    else
        ZelAppendQuoted(out, text, length);
}
