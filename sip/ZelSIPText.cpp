#include "sip/ZelSIPText.h"

#include <climits>
#include <cstring>

namespace
{

inline char Lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

} // namespace

CQzString ZelSpanToString(const char* text, size_t length)
{
    CQzString result;
    if (text == nullptr || length == 0 || length >= static_cast<size_t>(INT32_MAX))
        return result;
    // Strings end at a zero byte (an escaped "%00" included).
    length = strnlen(text, length);
    if (!result.AssignBytes(text, static_cast<uint32_t>(length)))
        return CQzString();
    return result;
}

bool ZelSpanEqualsNoCase(const char* text, size_t length, const char* literal)
{
    size_t i = 0;
    for (; i < length; ++i)
        if (literal[i] == 0 || Lower(text[i]) != Lower(literal[i]))
            return false;
    return literal[i] == 0;
}

bool ZelStartsWithNoCase(const char* text, size_t length, const char* literal)
{
    for (size_t i = 0; literal[i] != 0; ++i)
        if (i >= length || Lower(text[i]) != Lower(literal[i]))
            return false;
    return true;
}

bool ZelContainsNoCase(const char* text, size_t length, const char* literal)
{
    const size_t n = std::strlen(literal);
    if (n == 0)
        return true;
    if (n > length)
        return false;
    // The literals are short header tokens; a plain scan is linear in practice.
    for (size_t i = 0; i + n <= length; ++i)
        if (Lower(text[i]) == Lower(literal[0]) && ZelStartsWithNoCase(text + i, n, literal))
            return true;
    return false;
}
