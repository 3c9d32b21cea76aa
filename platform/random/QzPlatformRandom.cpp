#include "platform/random/QzPlatformRandom.h"

#include <cerrno>
#include <cstring>
#include <sys/random.h>

namespace
{

bool KernelRandom(uint8_t* p, size_t length)
{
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

// Small requests (a random number, a tag) come from a block fetched from the kernel per
// thread: one system call per request made the tone tables alone three thousand calls.
// Bytes are wiped as they are handed out, so none is handed out twice or kept after use.
struct Pool {
    uint8_t bytes[256];
    size_t left = 0;
};
thread_local Pool t_pool;

} // namespace

bool QzPlatformRandomBytes(void* buffer, size_t length)
{
    auto* out = static_cast<uint8_t*>(buffer);
    Pool& pool = t_pool;
    if (length > sizeof pool.bytes / 4)
        return KernelRandom(out, length);
    while (length > 0) {
        if (pool.left == 0) {
            if (!KernelRandom(pool.bytes, sizeof pool.bytes))
                return false;
            pool.left = sizeof pool.bytes;
        }
        const size_t take = length < pool.left ? length : pool.left;
        uint8_t* from = pool.bytes + (pool.left - take);
        std::memcpy(out, from, take);
        std::memset(from, 0, take);
        pool.left -= take;
        out += take;
        length -= take;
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
