#include "QzUtils/CQzNumeric.h"

#include <cstdlib>
#include <locale.h>

namespace
{

// White space as the "C" locale classifies it.
bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool IsDecimal(char c)
{
    return c >= '0' && c <= '9';
}

// The digit's value in "0123456789ABCDEF" (either case), or -1.
int DigitValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool IsDigitOf(char c, uint32_t radix)
{
    int v = DigitValue(c);
    return v >= 0 && static_cast<uint32_t>(v) < radix;
}

locale_t CLocale()
{
    static locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return locale;
}

} // namespace

// Digits from the cursor to the end or the first blank, then only blanks. The cursor
// ends behind the digits.
bool CQzNumeric::ParseDigits(uint32_t& cursor, uint32_t radix, uint64_t& magnitude) const
{
    const char* text = m_text.GetString();
    const uint32_t length = m_text.GetLength();
    const uint32_t maxSignificant = radix == 16 ? 8 : 10;
    uint32_t significant = 0;
    magnitude = 0;
    for (; cursor < length && !IsBlank(text[cursor]); ++cursor) {
        if (!IsDigitOf(text[cursor], radix))
            return false;
        int digit = DigitValue(text[cursor]);
        if (significant > 0 || digit != 0) {
            if (++significant > maxSignificant)
                return false;
        }
        magnitude = magnitude * radix + static_cast<uint64_t>(digit);
        if (magnitude > 0xFFFFFFFFull)
            return false;
    }
    for (uint32_t rest = cursor; rest < length; ++rest) {
        if (!IsBlank(text[rest]) || m_noTrailingBlanks)
            return false;
    }
    return true;
}

bool CQzNumeric::GetLong(int32_t& value) const
{
    const char* text = m_text.GetString();
    const uint32_t length = m_text.GetLength();
    uint32_t cursor = 0;
    bool negative = false;
    const char first = text[0];
    if (!(IsDecimal(first) || (m_radix == 16 && IsDigitOf(first, 16)))) {
        if ((first != '+' && first != '-') || !IsDecimal(text[1]))
            return false;
        negative = first == '-';
        cursor = 1;
    }
    uint32_t radix = m_radix;
    if (radix == 0) {
        radix = 10;
        if (length - cursor >= 3 && text[cursor] == '0' &&
            (text[cursor + 1] == 'x' || text[cursor + 1] == 'X')) {
            radix = 16;
            cursor += 2;
        }
    }
    uint64_t magnitude = 0;
    if (!ParseDigits(cursor, radix, magnitude))
        return false;
    if (negative) {
        if (magnitude > 2147483648ull)
            return false;
        value = static_cast<int32_t>(-static_cast<int64_t>(magnitude));
    } else {
        if (magnitude > 2147483647ull)
            return false;
        value = static_cast<int32_t>(magnitude);
    }
    return true;
}

bool CQzNumeric::ParseUnsigned(uint64_t maximum, uint64_t& value) const
{
    const char* text = m_text.GetString();
    const uint32_t length = m_text.GetLength();
    uint32_t cursor = 0;
    while (cursor < length && IsBlank(text[cursor]))
        ++cursor;
    if (cursor == length) {
        if (length > 0 && m_noTrailingBlanks)
            return false;
        value = 0;
        return true;
    }
    uint32_t radix = m_radix;
    if (radix == 0) {
        radix = 10;
        if (length - cursor >= 3 && text[cursor] == '0' &&
            (text[cursor + 1] == 'x' || text[cursor + 1] == 'X')) {
            radix = 16;
            cursor += 2;
        }
    }
    uint64_t magnitude = 0;
    if (!ParseDigits(cursor, radix, magnitude) || magnitude > maximum)
        return false;
    value = magnitude;
    return true;
}

bool CQzNumeric::GetULong(uint32_t& value) const
{
    uint64_t parsed = 0;
    if (!ParseUnsigned(0xFFFFFFFFull, parsed))
        return false;
    value = static_cast<uint32_t>(parsed);
    return true;
}

bool CQzNumeric::GetUShort(uint16_t& value) const
{
    uint64_t parsed = 0;
    if (!ParseUnsigned(0xFFFFull, parsed))
        return false;
    value = static_cast<uint16_t>(parsed);
    return true;
}

bool CQzNumeric::GetInt64(uint64_t& value) const
{
    const char* text = m_text.GetString();
    uint64_t result = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (IsBlank(*p)) {
            if (m_noTrailingBlanks)
                break;
            value = result;
            return true;
        }
        if (!IsDecimal(*p))
            break;
        const uint64_t digit = static_cast<uint64_t>(*p - '0');
        // Beyond 18446744073709551615 fails instead of wrapping.
        if (result > (UINT64_MAX - digit) / 10)
            break;
        result = result * 10 + digit;
        if (p[1] == '\0') {
            value = result;
            return true;
        }
    }
    if (*text == '\0') {
        value = 0;
        return true;
    }
    value = 0;
    return false;
}

bool CQzNumeric::GetDouble(double& value) const
{
    value = CLocale() != nullptr ? strtod_l(m_text.GetString(), nullptr, CLocale())
                                 : std::strtod(m_text.GetString(), nullptr);
    return true;
}

bool CQzNumeric::GetFloat(float& value) const
{
    double parsed = 0;
    GetDouble(parsed);
    value = static_cast<float>(parsed);
    return true;
}

bool CQzNumeric::GetGuid(GUID& value) const
{
    const char* p = m_text.GetString();
    GUID guid{};
    auto readHex = [&p](int digits, uint32_t& out) {
        out = 0;
        for (int i = 0; i < digits; ++i, ++p) {
            int v = DigitValue(*p);
            if (v < 0)
                return false;
            out = (out << 4) | static_cast<uint32_t>(v);
        }
        return true;
    };
    auto skipDash = [&p] {
        if (*p == '-')
            ++p;
    };
    bool ok = true;
    uint32_t field = 0;
    if (*p == '{')
        ++p;
    ok = readHex(8, field);
    guid.Data1 = field;
    if (ok) {
        skipDash();
        ok = readHex(4, field);
        guid.Data2 = static_cast<uint16_t>(field);
    }
    if (ok) {
        skipDash();
        ok = readHex(4, field);
        guid.Data3 = static_cast<uint16_t>(field);
    }
    if (ok)
        skipDash();
    for (int i = 0; ok && i < 8; ++i) {
        if (i == 2)
            skipDash();
        ok = readHex(2, field);
        guid.Data4[i] = static_cast<uint8_t>(field);
    }
    value = ok ? guid : GUID_NULL;
    return ok;
}
