#include "QzNetText.h"

namespace {

bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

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

} // namespace

bool QzReadPortText(const char* text, uint16_t& port)
{
    if (text == nullptr || *text == '\0')
        return false;
    const char* p = text;
    while (IsBlank(*p))
        ++p;
    unsigned radix = 10;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && p[2] != '\0') {
        radix = 16;
        p += 2;
    }
    uint64_t value = 0;
    unsigned significant = 0;
    for (; *p != '\0' && !IsBlank(*p); ++p) {
        const int digit = DigitValue(*p);
        if (digit < 0 || static_cast<unsigned>(digit) >= radix)
            return false;
        if (value != 0 || digit != 0)
            ++significant;
        if (significant > (radix == 10 ? 10u : 8u))
            return false;
        value = value * radix + static_cast<unsigned>(digit);
    }
    while (IsBlank(*p))
        ++p;
    if (*p != '\0' || value > 0xFFFF)
        return false;
    port = static_cast<uint16_t>(value);
    return true;
}
