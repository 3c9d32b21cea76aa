#include "platform/random/QzPlatformRandom.h"

#include <cerrno>
#include <sys/random.h>

bool QzPlatformRandomBytes(void* buffer, size_t length)
{
    auto* p = static_cast<uint8_t*>(buffer);
    while (length > 0) {
        ssize_t n = getrandom(p, length, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

bool QzPlatformCreateGuid(uint8_t out[16])
{
    if (!QzPlatformRandomBytes(out, 16))
        return false;
    // Data3 is stored little-endian: its high nibble (the version) is byte 7.
    out[7] = static_cast<uint8_t>((out[7] & 0x0F) | 0x40);
    // Variant 10xx in the first byte of Data4.
    out[8] = static_cast<uint8_t>((out[8] & 0x3F) | 0x80);
    return true;
}
