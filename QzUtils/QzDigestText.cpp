#include "QzUtils/QzDigestText.h"

CQzString QzDigestToHex(const uint8_t* digest, uint32_t length)
{
    static const char digits[] = "0123456789abcdef";
    char text[2 * 64 + 1];
    if (digest == nullptr)
        length = 0;
    if (length > 64)
        length = 64;
    for (uint32_t i = 0; i < length; ++i) {
        text[2 * i] = digits[digest[i] >> 4];
        text[2 * i + 1] = digits[digest[i] & 15];
    }
    text[2 * length] = '\0';
    return CQzString(text);
}
