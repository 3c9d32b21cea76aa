#include "QzUtils/QzAesCore.h"

#include <cstring>

namespace
{

constexpr uint8_t XTime(uint8_t x)
{
    return uint8_t((x << 1) ^ ((x & 0x80) ? 0x1B : 0));
}

constexpr uint8_t GfMul(uint8_t a, uint8_t b)
{
    uint8_t product = 0;
    while (b != 0) {
        if (b & 1)
            product ^= a;
        a = XTime(a);
        b >>= 1;
    }
    return product;
}

constexpr uint8_t Rotl8(uint8_t x, unsigned n)
{
    return uint8_t((x << n) | (x >> (8 - n)));
}

// The S-box: the multiplicative inverse in GF(2^8) followed by the affine map.
struct SBoxes {
    uint8_t forward[256] = {};
    uint8_t inverse[256] = {};

    constexpr SBoxes()
    {
        for (int x = 0; x < 256; ++x) {
            uint8_t inv = 0;
            if (x != 0) {
                // x^254 is the inverse of x.
                uint8_t result = 1, base = uint8_t(x);
                for (unsigned e = 254; e != 0; e >>= 1) {
                    if (e & 1)
                        result = GfMul(result, base);
                    base = GfMul(base, base);
                }
                inv = result;
            }
            uint8_t s = uint8_t(inv ^ Rotl8(inv, 1) ^ Rotl8(inv, 2) ^ Rotl8(inv, 3) ^ Rotl8(inv, 4) ^ 0x63);
            forward[x] = s;
            inverse[s] = uint8_t(x);
        }
    }
};

constexpr SBoxes kBoxes{};
static_assert(kBoxes.forward[0x00] == 0x63 && kBoxes.forward[0x53] == 0xED, "AES S-box");

void AddRoundKey(uint8_t* state, const uint8_t* roundKey)
{
    for (int i = 0; i < 16; ++i)
        state[i] ^= roundKey[i];
}

// The state is kept in input order: byte r + 4c is row r of column c.
void SubShift(uint8_t* s)
{
    uint8_t t[16];
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r)
            t[r + 4 * c] = kBoxes.forward[s[r + 4 * ((c + r) & 3)]];
    std::memcpy(s, t, 16);
}

void InvShiftSub(uint8_t* s)
{
    uint8_t t[16];
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r)
            t[r + 4 * ((c + r) & 3)] = kBoxes.inverse[s[r + 4 * c]];
    std::memcpy(s, t, 16);
}

void MixColumns(uint8_t* s)
{
    for (int c = 0; c < 4; ++c) {
        uint8_t* col = s + 4 * c;
        uint8_t a0 = col[0], a1 = col[1], a2 = col[2], a3 = col[3];
        uint8_t all = uint8_t(a0 ^ a1 ^ a2 ^ a3);
        col[0] = uint8_t(a0 ^ all ^ XTime(uint8_t(a0 ^ a1)));
        col[1] = uint8_t(a1 ^ all ^ XTime(uint8_t(a1 ^ a2)));
        col[2] = uint8_t(a2 ^ all ^ XTime(uint8_t(a2 ^ a3)));
        col[3] = uint8_t(a3 ^ all ^ XTime(uint8_t(a3 ^ a0)));
    }
}

void InvMixColumns(uint8_t* s)
{
    for (int c = 0; c < 4; ++c) {
        uint8_t* col = s + 4 * c;
        uint8_t a0 = col[0], a1 = col[1], a2 = col[2], a3 = col[3];
        col[0] = uint8_t(GfMul(a0, 14) ^ GfMul(a1, 11) ^ GfMul(a2, 13) ^ GfMul(a3, 9));
        col[1] = uint8_t(GfMul(a0, 9) ^ GfMul(a1, 14) ^ GfMul(a2, 11) ^ GfMul(a3, 13));
        col[2] = uint8_t(GfMul(a0, 13) ^ GfMul(a1, 9) ^ GfMul(a2, 14) ^ GfMul(a3, 11));
        col[3] = uint8_t(GfMul(a0, 11) ^ GfMul(a1, 13) ^ GfMul(a2, 9) ^ GfMul(a3, 14));
    }
}

} // namespace

bool QzAesSetKey(QzAesKey* key, const uint8_t* keyBytes, uint32_t keyBits)
{
    std::memset(key, 0, sizeof *key);
    if (keyBytes == nullptr || (keyBits != 128 && keyBits != 192 && keyBits != 256))
        return false;
    const uint32_t nk = keyBits / 32;
    const uint32_t rounds = nk + 6;
    const uint32_t totalWords = 4 * (rounds + 1);
    uint8_t* w = key->roundKeys;
    std::memcpy(w, keyBytes, 4 * nk);

    uint8_t rcon = 1;
    for (uint32_t i = nk; i < totalWords; ++i) {
        uint8_t t[4];
        std::memcpy(t, w + 4 * (i - 1), 4);
        if (i % nk == 0) {
            uint8_t first = t[0];
            t[0] = uint8_t(kBoxes.forward[t[1]] ^ rcon);
            t[1] = kBoxes.forward[t[2]];
            t[2] = kBoxes.forward[t[3]];
            t[3] = kBoxes.forward[first];
            rcon = XTime(rcon);
        } else if (nk > 6 && i % nk == 4) {
            for (uint8_t& b : t)
                b = kBoxes.forward[b];
        }
        for (int j = 0; j < 4; ++j)
            w[4 * i + j] = uint8_t(w[4 * (i - nk) + j] ^ t[j]);
    }
    key->rounds = rounds;
    return true;
}

void QzAesEncryptBlock(const QzAesKey* key, uint8_t block[QZ_AES_BLOCK_SIZE])
{
    if (key == nullptr || key->rounds == 0)
        return;
    AddRoundKey(block, key->roundKeys);
    for (uint32_t round = 1; round < key->rounds; ++round) {
        SubShift(block);
        MixColumns(block);
        AddRoundKey(block, key->roundKeys + 16 * round);
    }
    SubShift(block);
    AddRoundKey(block, key->roundKeys + 16 * key->rounds);
}

void QzAesDecryptBlock(const QzAesKey* key, uint8_t block[QZ_AES_BLOCK_SIZE])
{
    if (key == nullptr || key->rounds == 0)
        return;
    AddRoundKey(block, key->roundKeys + 16 * key->rounds);
    for (uint32_t round = key->rounds - 1; round > 0; --round) {
        InvShiftSub(block);
        AddRoundKey(block, key->roundKeys + 16 * round);
        InvMixColumns(block);
    }
    InvShiftSub(block);
    AddRoundKey(block, key->roundKeys);
}
