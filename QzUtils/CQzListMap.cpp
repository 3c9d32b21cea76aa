#include "QzUtils/CQzListMap.h"

uint32_t QzHashStringKey(const char* text, bool ignoreCase)
{
    uint8_t b[8] = {};
    for (int i = 0; i < 8 && text != nullptr && text[i] != '\0'; ++i) {
        char c = text[i];
        if (ignoreCase && c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
        b[i] = static_cast<uint8_t>(c);
    }
    return uint32_t(b[0] ^ b[1]) + 256u * uint32_t(b[2] ^ b[3]) + 65536u * uint32_t(b[4] ^ b[5]) +
           16777216u * uint32_t(b[6] ^ b[7]);
}
