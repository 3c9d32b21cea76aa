#pragma once
// AES block cipher (FIPS 197) with 128-, 192- and 256-bit keys, one 16-byte block at a time.
#include <cstddef>
#include <cstdint>

constexpr size_t QZ_AES_BLOCK_SIZE = 16;

struct QzAesKey {
    uint8_t roundKeys[240]; // (rounds + 1) x 16 bytes
    uint32_t rounds;        // 10, 12 or 14; 0 when no key is set
};

// Expands a key of 128, 192 or 256 bits (16, 24 or 32 bytes); false for another size.
bool QzAesSetKey(QzAesKey* key, const uint8_t* keyBytes, uint32_t keyBits);
// Enciphers or deciphers one block in place; does nothing without a key.
void QzAesEncryptBlock(const QzAesKey* key, uint8_t block[QZ_AES_BLOCK_SIZE]);
void QzAesDecryptBlock(const QzAesKey* key, uint8_t block[QZ_AES_BLOCK_SIZE]);
