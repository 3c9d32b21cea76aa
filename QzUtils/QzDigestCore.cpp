#include "QzUtils/QzDigestCore.h"

#include <cstring>

namespace
{

inline uint32_t Rotl(uint32_t x, unsigned n)
{
    return (x << n) | (x >> (32 - n));
}

// ---- MD5 -----------------------------------------------------------------------------

inline uint32_t LoadLe32(const uint8_t* p)
{
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

inline void StoreLe32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

// Per-step shift amounts and sine constants of RFC 1321.
constexpr unsigned kMd5Shift[64] = {
    7,  12, 17, 22, 7,  12, 17, 22, 7,  12, 17, 22, 7,  12, 17, 22, 5,  9,  14, 20, 5,  9,
    14, 20, 5,  9,  14, 20, 5,  9,  14, 20, 4,  11, 16, 23, 4,  11, 16, 23, 4,  11, 16, 23,
    4,  11, 16, 23, 6,  10, 15, 21, 6,  10, 15, 21, 6,  10, 15, 21, 6,  10, 15, 21,
};

constexpr uint32_t kMd5Sine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

void Md5Transform(uint32_t state[4], const uint8_t block[64])
{
    uint32_t x[16];
    for (int i = 0; i < 16; ++i)
        x[i] = LoadLe32(block + 4 * i);

    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (unsigned i = 0; i < 64; ++i) {
        uint32_t f;
        unsigned g;
        if (i < 16) {
            f = (b & c) | (~b & d);
            g = i;
        } else if (i < 32) {
            f = (b & d) | (c & ~d);
            g = (5 * i + 1) % 16;
        } else if (i < 48) {
            f = b ^ c ^ d;
            g = (3 * i + 5) % 16;
        } else {
            f = c ^ (b | ~d);
            g = (7 * i) % 16;
        }
        uint32_t t = d;
        d = c;
        c = b;
        b = b + Rotl(a + f + kMd5Sine[i] + x[g], kMd5Shift[i]);
        a = t;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

// ---- SHA-1 ---------------------------------------------------------------------------

void Sha1ProcessBlock(QzSha1Context* context)
{
    constexpr uint32_t k[4] = {0x5A827999, 0x6ED9EBA1, 0x8F1BBCDC, 0xCA62C1D6};
    uint32_t w[80];
    for (int t = 0; t < 16; ++t) {
        const uint8_t* p = context->block + 4 * t;
        w[t] = (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
    }
    for (int t = 16; t < 80; ++t)
        w[t] = Rotl(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);

    uint32_t a = context->state[0], b = context->state[1], c = context->state[2];
    uint32_t d = context->state[3], e = context->state[4];
    for (int t = 0; t < 80; ++t) {
        uint32_t f;
        if (t < 20)
            f = (b & c) | (~b & d);
        else if (t < 40)
            f = b ^ c ^ d;
        else if (t < 60)
            f = (b & c) | (b & d) | (c & d);
        else
            f = b ^ c ^ d;
        uint32_t temp = Rotl(a, 5) + f + e + w[t] + k[t / 20];
        e = d;
        d = c;
        c = Rotl(b, 30);
        b = a;
        a = temp;
    }
    context->state[0] += a;
    context->state[1] += b;
    context->state[2] += c;
    context->state[3] += d;
    context->state[4] += e;
    context->blockIndex = 0;
}

void Sha1PadMessage(QzSha1Context* context)
{
    // 0x80, zeros, then the 64-bit bit length; a second block when the first has no room.
    uint32_t i = context->blockIndex;
    context->block[i++] = 0x80;
    if (i > 56) {
        while (i < 64)
            context->block[i++] = 0;
        Sha1ProcessBlock(context);
        i = 0;
    }
    while (i < 56)
        context->block[i++] = 0;
    for (int j = 0; j < 4; ++j) {
        context->block[56 + j] = uint8_t(context->lengthHigh >> (24 - 8 * j));
        context->block[60 + j] = uint8_t(context->lengthLow >> (24 - 8 * j));
    }
    Sha1ProcessBlock(context);
}

void HmacSha1Core(const void* text, size_t textLength, const uint8_t* key, size_t keyLength,
                  size_t innerBytesKept, uint8_t* digest)
{
    uint8_t pad[64];
    uint8_t inner[QZ_SHA1_DIGEST_SIZE];
    QzSha1Context context;

    std::memset(pad, 0, sizeof pad);
    std::memcpy(pad, key, keyLength);
    for (uint8_t& b : pad)
        b ^= 0x36;
    QzSha1Reset(&context);
    QzSha1Input(&context, pad, sizeof pad);
    QzSha1Input(&context, text, textLength);
    QzSha1Result(&context, inner);

    std::memset(pad, 0, sizeof pad);
    std::memcpy(pad, key, keyLength);
    for (uint8_t& b : pad)
        b ^= 0x5C;
    QzSha1Reset(&context);
    QzSha1Input(&context, pad, sizeof pad);
    QzSha1Input(&context, inner, innerBytesKept);
    QzSha1Result(&context, digest);

    std::memset(pad, 0, sizeof pad);
    std::memset(inner, 0, sizeof inner);
    std::memset(&context, 0, sizeof context);
}

} // namespace

// ---- MD5 -----------------------------------------------------------------------------

void QzMd5Init(QzMd5Context* context)
{
    std::memset(context, 0, sizeof *context);
    context->state[0] = 0x67452301;
    context->state[1] = 0xefcdab89;
    context->state[2] = 0x98badcfe;
    context->state[3] = 0x10325476;
}

void QzMd5Update(QzMd5Context* context, const void* data, size_t length)
{
    const auto* input = static_cast<const uint8_t*>(data);
    while (length > 0) {
        uint32_t index = (context->countLow >> 3) & 0x3F;
        size_t take = 64 - index;
        if (take > length)
            take = length;
        std::memcpy(context->buffer + index, input, take);

        // The bit count is modulo 2^64, as RFC 1321 defines it.
        uint64_t bits = (uint64_t(context->countHigh) << 32) | context->countLow;
        bits += uint64_t(take) << 3;
        context->countLow = uint32_t(bits);
        context->countHigh = uint32_t(bits >> 32);

        if (index + take == 64)
            Md5Transform(context->state, context->buffer);
        input += take;
        length -= take;
    }
}

void QzMd5Final(QzMd5Context* context, uint8_t digest[QZ_MD5_DIGEST_SIZE])
{
    uint8_t bits[8];
    StoreLe32(bits, context->countLow);
    StoreLe32(bits + 4, context->countHigh);

    uint32_t index = (context->countLow >> 3) & 0x3F;
    uint32_t padLength = index < 56 ? 56 - index : 120 - index;
    static const uint8_t padding[64] = {0x80};
    QzMd5Update(context, padding, padLength);
    QzMd5Update(context, bits, 8);

    for (int i = 0; i < 4; ++i)
        StoreLe32(digest + 4 * i, context->state[i]);
    std::memset(context, 0, sizeof *context);
}

void QzMd5(const void* data, size_t length, uint8_t digest[QZ_MD5_DIGEST_SIZE])
{
    QzMd5Context context;
    QzMd5Init(&context);
    QzMd5Update(&context, data, length);
    QzMd5Final(&context, digest);
}

// ---- SHA-1 ---------------------------------------------------------------------------

uint32_t QzSha1Reset(QzSha1Context* context)
{
    if (context == nullptr)
        return QZ_SHA1_NULL;
    std::memset(context, 0, sizeof *context);
    context->state[0] = 0x67452301;
    context->state[1] = 0xEFCDAB89;
    context->state[2] = 0x98BADCFE;
    context->state[3] = 0x10325476;
    context->state[4] = 0xC3D2E1F0;
    return QZ_SHA1_SUCCESS;
}

uint32_t QzSha1Input(QzSha1Context* context, const void* data, size_t length)
{
    if (length == 0)
        return QZ_SHA1_SUCCESS;
    if (context == nullptr || data == nullptr)
        return QZ_SHA1_NULL;
    if (context->computed) {
        context->corrupted = QZ_SHA1_STATE_ERROR;
        return QZ_SHA1_STATE_ERROR;
    }
    if (context->corrupted)
        return context->corrupted;

    const auto* input = static_cast<const uint8_t*>(data);
    while (length > 0 && !context->corrupted) {
        size_t take = 64 - context->blockIndex;
        if (take > length)
            take = length;
        std::memcpy(context->block + context->blockIndex, input, take);
        context->blockIndex += uint32_t(take);

        uint64_t bits = (uint64_t(context->lengthHigh) << 32) | context->lengthLow;
        uint64_t added = uint64_t(take) << 3;
        if (bits + added < bits)
            context->corrupted = QZ_SHA1_NULL; // longer than 2^64 bits
        bits += added;
        context->lengthLow = uint32_t(bits);
        context->lengthHigh = uint32_t(bits >> 32);

        if (context->blockIndex == 64)
            Sha1ProcessBlock(context);
        input += take;
        length -= take;
    }
    return context->corrupted;
}

uint32_t QzSha1Result(QzSha1Context* context, uint8_t digest[QZ_SHA1_DIGEST_SIZE])
{
    if (context == nullptr || digest == nullptr)
        return QZ_SHA1_NULL;
    if (context->corrupted)
        return context->corrupted;
    if (!context->computed) {
        Sha1PadMessage(context);
        std::memset(context->block, 0, sizeof context->block);
        context->lengthLow = 0;
        context->lengthHigh = 0;
        context->computed = 1;
    }
    for (int i = 0; i < 20; ++i)
        digest[i] = uint8_t(context->state[i >> 2] >> (8 * (3 - (i & 3))));
    return QZ_SHA1_SUCCESS;
}

void QzSha1(const void* data, size_t length, uint8_t digest[QZ_SHA1_DIGEST_SIZE])
{
    QzSha1Context context;
    QzSha1Reset(&context);
    QzSha1Input(&context, data, length);
    QzSha1Result(&context, digest);
}

// ---- keyed SHA-1 ---------------------------------------------------------------------

void QzHmacSha1(const void* text, size_t textLength, const void* key, size_t keyLength, uint8_t* digest)
{
    if (text == nullptr || key == nullptr || digest == nullptr)
        return;
    const auto* keyBytes = static_cast<const uint8_t*>(key);
    uint8_t keyDigest[QZ_SHA1_DIGEST_SIZE];
    if (keyLength > 64) {
        // The relay peers keep only 4 bytes of the digest of a long key.
        QzSha1(key, keyLength, keyDigest);
        keyBytes = keyDigest;
        keyLength = 4;
    }
    // ... and only 4 bytes of the inner hash go into the outer one.
    HmacSha1Core(text, textLength, keyBytes, keyLength, 4, digest);
    std::memset(keyDigest, 0, sizeof keyDigest);
}

void QzHmacSha1Rfc2104(const void* text, size_t textLength, const void* key, size_t keyLength,
                       uint8_t* digest)
{
    if (digest == nullptr || (text == nullptr && textLength > 0) || (key == nullptr && keyLength > 0))
        return;
    static const uint8_t empty = 0;
    if (text == nullptr)
        text = &empty;
    const auto* keyBytes = key != nullptr ? static_cast<const uint8_t*>(key) : &empty;
    uint8_t keyDigest[QZ_SHA1_DIGEST_SIZE];
    if (keyLength > 64) {
        QzSha1(key, keyLength, keyDigest);
        keyBytes = keyDigest;
        keyLength = QZ_SHA1_DIGEST_SIZE;
    }
    HmacSha1Core(text, textLength, keyBytes, keyLength, QZ_SHA1_DIGEST_SIZE, digest);
    std::memset(keyDigest, 0, sizeof keyDigest);
}
