#include "platform/debug/QzPlatformDebug.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

bool QzPlatformDebugEnabled()
{
    const char* v = std::getenv("WEMBREL_DEBUG");
    return v != nullptr && *v != '\0' && std::strcmp(v, "0") != 0;
}

void QzPlatformDebugOutput(const char* text)
{
    if (text == nullptr || *text == '\0' || !QzPlatformDebugEnabled())
        return;
    size_t left = std::strlen(text);
    while (left > 0) {
        ssize_t n = ::write(STDERR_FILENO, text, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        text += n;
        left -= static_cast<size_t>(n);
    }
}

void QzPlatformDebugPrintf(const char* format, ...)
{
    if (format == nullptr || !QzPlatformDebugEnabled())
        return;
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    int n = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    if (n > 0) {
        std::string text(static_cast<size_t>(n) + 1, '\0');
        std::vsnprintf(text.data(), text.size(), format, again);
        text.resize(static_cast<size_t>(n));
        QzPlatformDebugOutput(text.c_str());
    }
    va_end(again);
}
