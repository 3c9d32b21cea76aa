#include "QzUtils/IQzStream.h"

#include <cstring>

bool IQzStream::WriteString(const char* text)
{
    if (text == nullptr || *text == '\0')
        return true;
    size_t length = std::strlen(text);
    if (length > UINT32_MAX)
        return false;
    uint32_t done = 0;
    if (!Write(text, uint32_t(length), &done))
        return false;
    return done == length;
}
