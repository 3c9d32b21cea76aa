#include "QzUtils/QzDesCore.h"

#include <cstring>

const uint8_t g_QzDesDefaultDerivationKey[QZ_DES_KEY_DERIVATION_SIZE] = {
    0x26, 0x61, 0x88, 0x93, 0x75, 0xEC, 0xBC, 0xBB, 0xDA, 0xFD, 0xDF, 0x11,
    0x99, 0x01, 0x61, 0x75, 0x25, 0xFD, 0xEE, 0xDC, 0x65, 0x57, 0x53, 0x54,
};

namespace
{

// Tables of FIPS 46-3; bit positions count from 1 at the most significant bit.
constexpr uint8_t kIP[64] = {
    58, 50, 42, 34, 26, 18, 10, 2,  60, 52, 44, 36, 28, 20, 12, 4,  62, 54, 46, 38, 30, 22,
    14, 6,  64, 56, 48, 40, 32, 24, 16, 8,  57, 49, 41, 33, 25, 17, 9,  1,  59, 51, 43, 35,
    27, 19, 11, 3,  61, 53, 45, 37, 29, 21, 13, 5,  63, 55, 47, 39, 31, 23, 15, 7,
};

constexpr uint8_t kP[32] = {
    16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
    2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25,
};

constexpr uint8_t kPC1[56] = {
    57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18, 10, 2,  59, 51, 43,
    35, 27, 19, 11, 3,  60, 52, 44, 36, 63, 55, 47, 39, 31, 23, 15, 7,  62, 54,
    46, 38, 30, 22, 14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4,
};

constexpr uint8_t kPC2[48] = {
    14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,  26, 8,  16, 7,  27, 20, 13, 2,
    41, 52, 31, 37, 47, 55, 30, 40, 51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32,
};

constexpr uint8_t kShifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};

constexpr uint8_t kSBox[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8, 3, 10, 6, 12, 5,  9,  0,  7,  0,  15, 7,  4,  14, 2,
     13, 1,  10, 6, 12, 11, 9,  5, 3, 8,  4, 1,  14, 8,  13, 6,  2,  11, 15, 12, 9,  7,
     3,  10, 5,  0, 15, 12, 8,  2, 4, 9,  1, 7,  5,  11, 3,  14, 10, 0,  6,  13},
    {15, 1,  8,  14, 6,  11, 3,  4, 9,  7,  2, 13, 12, 0,  5,  10, 3,  13, 4,  7, 15, 2,
     8,  14, 12, 0,  1,  10, 6,  9, 11, 5,  0, 14, 7,  11, 10, 4,  13, 1,  5,  8, 12, 6,
     9,  3,  2,  15, 13, 8,  10, 1, 3,  15, 4, 2,  11, 6,  7,  12, 0,  5,  14, 9},
    {10, 0,  9,  14, 6, 3,  15, 5,  1,  13, 12, 7, 11, 4,  2,  8,  13, 7, 0,  9, 3, 4,
     6,  10, 2,  8,  5, 14, 12, 11, 15, 1,  13, 6, 4,  9,  8,  15, 3,  0, 11, 1, 2, 12,
     5,  10, 14, 7,  1, 10, 13, 0,  6,  9,  8,  7, 4,  15, 14, 3,  11, 5, 2,  12},
    {7, 13, 14, 3, 0, 6,  9, 10, 1,  2, 8,  5, 11, 12, 4,  15, 13, 8,  11, 5, 6, 15,
     0, 3,  4,  7, 2, 12, 1, 10, 14, 9, 10, 6, 9,  0,  12, 11, 7,  13, 15, 1, 3, 14,
     5, 2,  8,  4, 3, 15, 0, 6,  10, 1, 13, 8, 9,  4,  5,  11, 12, 7,  2,  14},
    {2,  12, 4, 1,  7,  10, 11, 6, 8, 5,  3, 15, 13, 0,  14, 9,  14, 11, 2,  12, 4,  7,
     13, 1,  5, 0,  15, 10, 3,  9, 8, 6,  4, 2,  1,  11, 10, 13, 7,  8,  15, 9,  12, 5,
     6,  3,  0, 14, 11, 8,  12, 7, 1, 14, 2, 13, 6,  15, 0,  9,  10, 4,  5,  3},
    {12, 1,  10, 15, 9,  2,  6, 8,  0, 13, 3,  4,  14, 7,  5, 11, 10, 15, 4, 2, 7, 12,
     9,  5,  6,  1,  13, 14, 0, 11, 3, 8,  9,  14, 15, 5,  2, 8,  12, 3,  7, 0, 4, 10,
     1,  13, 11, 6,  4,  3,  2, 12, 9, 5,  15, 10, 11, 14, 1, 7,  6,  0,  8, 13},
    {4, 11, 2,  14, 15, 0,  8,  13, 3, 12, 9,  7, 5,  10, 6,  1,  13, 0,  11, 7,  4, 9,
     1, 10, 14, 3,  5,  12, 2,  15, 8, 6,  1,  4, 11, 13, 12, 3,  7,  14, 10, 15, 6, 8,
     0, 5,  9,  2,  6,  11, 13, 8,  1, 4,  10, 7, 9,  5,  0,  15, 14, 2,  3,  12},
    {13, 2, 8,  4, 6, 15, 11, 1,  10, 9,  3, 14, 5,  0,  12, 7,  1,  15, 13, 8, 10, 3,
     7,  4, 12, 5, 6, 11, 0,  14, 9,  2,  7, 11, 4,  1,  9,  12, 14, 2,  0,  6, 10, 13,
     15, 3, 5,  8, 2, 1,  14, 7,  4,  10, 8, 13, 15, 12, 9,  0,  3,  5,  6,  11},
};

inline uint32_t Rotl32(uint32_t x, unsigned n)
{
    n &= 31;
    return n == 0 ? x : (x << n) | (x >> (32 - n));
}

// Lookup tables built once: the two 64-bit permutations by byte, and the S-boxes merged
// with the P permutation.
struct DesTables {
    uint64_t ip[8][256];
    uint64_t fp[8][256];
    uint32_t sp[8][64];

    DesTables()
    {
        uint8_t fpTable[64];
        for (int i = 0; i < 64; ++i)
            fpTable[kIP[i] - 1] = uint8_t(i + 1); // the final permutation inverts the initial one
        for (int pos = 0; pos < 8; ++pos) {
            for (int value = 0; value < 256; ++value) {
                uint64_t in = uint64_t(value) << (56 - 8 * pos);
                ip[pos][value] = Permute64(in, kIP);
                fp[pos][value] = Permute64(in, fpTable);
            }
        }
        for (int box = 0; box < 8; ++box) {
            for (int x = 0; x < 64; ++x) {
                int row = ((x >> 4) & 2) | (x & 1);
                int col = (x >> 1) & 0xF;
                uint32_t s = uint32_t(kSBox[box][row * 16 + col]) << (28 - 4 * box);
                uint32_t p = 0;
                for (int j = 0; j < 32; ++j)
                    if ((s >> (32 - kP[j])) & 1)
                        p |= 1u << (31 - j);
                sp[box][x] = p;
            }
        }
    }

    static uint64_t Permute64(uint64_t in, const uint8_t* table)
    {
        uint64_t out = 0;
        for (int j = 0; j < 64; ++j)
            if ((in >> (64 - table[j])) & 1)
                out |= uint64_t(1) << (63 - j);
        return out;
    }
};

const DesTables& Tables()
{
    static const DesTables tables;
    return tables;
}

inline uint64_t ApplyByBytes(const uint64_t (&table)[8][256], uint64_t in)
{
    uint64_t out = 0;
    for (int pos = 0; pos < 8; ++pos)
        out |= table[pos][(in >> (56 - 8 * pos)) & 0xFF];
    return out;
}

inline void Exchange(uint32_t& a, uint32_t& b)
{
    uint32_t t = a;
    a = b;
    b = t;
}

inline uint32_t LoadBe32(const uint8_t* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

inline void StoreBe32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

} // namespace

void QzDesSetKey(uint32_t schedule[QZ_DES_SCHEDULE_WORDS], const uint8_t key[8], bool encrypt)
{
    uint64_t k = 0;
    for (int i = 0; i < 8; ++i)
        k = (k << 8) | key[i];

    // PC-1 into the two 28-bit halves C and D.
    uint32_t c = 0, d = 0;
    for (int j = 0; j < 28; ++j) {
        c = (c << 1) | uint32_t((k >> (64 - kPC1[j])) & 1);
        d = (d << 1) | uint32_t((k >> (64 - kPC1[28 + j])) & 1);
    }

    for (int round = 0; round < 16; ++round) {
        for (int s = 0; s < kShifts[round]; ++s) {
            c = ((c << 1) | (c >> 27)) & 0x0FFFFFFF;
            d = ((d << 1) | (d >> 27)) & 0x0FFFFFFF;
        }
        uint64_t cd = (uint64_t(c) << 28) | d; // 56 bits, bit 1 at position 55
        uint8_t chunk[8] = {};
        for (int j = 0; j < 48; ++j) {
            uint32_t bit = uint32_t((cd >> (56 - kPC2[j])) & 1);
            chunk[j / 6] = uint8_t((chunk[j / 6] << 1) | bit);
        }
        int slot = encrypt ? round : 15 - round;
        schedule[2 * slot] =
            (uint32_t(chunk[0]) << 24) | (uint32_t(chunk[1]) << 16) | (uint32_t(chunk[2]) << 8) | chunk[3];
        schedule[2 * slot + 1] =
            (uint32_t(chunk[4]) << 24) | (uint32_t(chunk[5]) << 16) | (uint32_t(chunk[6]) << 8) | chunk[7];
    }
}

void QzDesPass(const uint32_t schedule[QZ_DES_SCHEDULE_WORDS], uint32_t& left, uint32_t& right)
{
    const DesTables& t = Tables();
    uint64_t block = ApplyByBytes(t.ip, (uint64_t(left) << 32) | right);
    uint32_t l = uint32_t(block >> 32);
    uint32_t r = uint32_t(block);

    for (int round = 0; round < 16; ++round) {
        // Expansion: S-box i reads bits 4i .. 4i + 5 of R (cyclic, bit 0 being bit 32).
        uint32_t rr = Rotl32(r, 31);
        uint32_t k0 = schedule[2 * round];
        uint32_t k1 = schedule[2 * round + 1];
        uint32_t f = 0;
        for (int box = 0; box < 8; ++box) {
            uint32_t chunk = (Rotl32(rr, 4 * box) >> 26) & 0x3F;
            uint32_t sub = ((box < 4 ? k0 : k1) >> (24 - 8 * (box & 3))) & 0x3F;
            f |= t.sp[box][chunk ^ sub];
        }
        uint32_t next = l ^ f;
        l = r;
        r = next;
    }

    block = ApplyByBytes(t.fp, (uint64_t(r) << 32) | l);
    left = uint32_t(block >> 32);
    right = uint32_t(block);
}

void QzDesCipherBlock(const QzDesSchedules* schedules, uint32_t blocksPerCipherBlock, uint8_t* block)
{
    if (blocksPerCipherBlock < 1 || blocksPerCipherBlock > 3)
        return;
    uint32_t w[6];
    uint32_t n = blocksPerCipherBlock;
    for (uint32_t i = 0; i < 2 * n; ++i)
        w[i] = LoadBe32(block + 4 * i);

    auto passAll = [&](const uint32_t* schedule) {
        for (uint32_t part = 0; part < n; ++part)
            QzDesPass(schedule, w[2 * part], w[2 * part + 1]);
    };
    // Between the passes the second word of each part changes place with the first word
    // of the next part.
    auto exchange = [&]() {
        for (uint32_t part = 0; part + 1 < n; ++part)
            Exchange(w[2 * part + 1], w[2 * part + 2]);
    };

    passAll(schedules->first);
    exchange();
    passAll(schedules->second);
    exchange();
    passAll(schedules->third);

    for (uint32_t i = 0; i < 2 * n; ++i)
        StoreBe32(block + 4 * i, w[i]);
}

void QzDesSetSchedules(QzDesSchedules* schedules, const uint8_t key[24], uint32_t keyMode, bool encrypt)
{
    switch (keyMode) {
    case 1:
        QzDesSetKey(schedules->first, key, encrypt);
        break;
    case 2:
        QzDesSetKey(schedules->first, key, encrypt);
        QzDesSetKey(schedules->second, key + 8, !encrypt);
        QzDesSetKey(schedules->third, key, encrypt);
        break;
    case 3:
        QzDesSetKey(schedules->first, encrypt ? key : key + 16, encrypt);
        QzDesSetKey(schedules->second, key + 8, !encrypt);
        QzDesSetKey(schedules->third, encrypt ? key + 16 : key, encrypt);
        break;
    default:
        break;
    }
}

bool QzDesDeriveKey(const void* text, size_t textLength, uint32_t keyMode, const uint8_t* derivationKey,
                    uint8_t derived[24])
{
    if (keyMode < 1 || keyMode > 3)
        return false;
    if (derivationKey == nullptr)
        derivationKey = g_QzDesDefaultDerivationKey;
    if (text == nullptr)
        textLength = 0;

    // The fold's block function: triple DES under the derivation key (K1, K2, K1 for the
    // 8- and 16-byte widths, K1, K2, K3 for 24).
    QzDesSchedules fold;
    std::memset(&fold, 0, sizeof fold);
    QzDesSetSchedules(&fold, derivationKey, keyMode == 3 ? 3 : 2, true);

    const size_t width = 8 * size_t(keyMode);
    std::memset(derived, 0, 24);
    std::memcpy(derived, derivationKey, width);

    const auto* bytes = static_cast<const uint8_t*>(text);
    size_t pos = 0;
    bool first = true;
    while (pos < textLength || first) {
        for (size_t i = 0; i < width && pos < textLength; ++i)
            derived[i] ^= bytes[pos++] & 0x7F;
        QzDesCipherBlock(&fold, keyMode, derived);
        first = false;
    }
    std::memset(&fold, 0, sizeof fold);
    return true;
}

void QzDesMakeKeySchedules(QzDesSchedules* schedules, const void* text, size_t textLength, uint32_t keyMode,
                           bool encrypt, const uint8_t* derivationKey)
{
    std::memset(schedules, 0, sizeof *schedules);
    uint8_t key[24];
    if (QzDesDeriveKey(text, textLength, keyMode, derivationKey, key))
        QzDesSetSchedules(schedules, key, keyMode, encrypt);
    std::memset(key, 0, sizeof key);
}
