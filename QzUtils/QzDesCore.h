#pragma once
// DES (FIPS 46-3) and the framework's three-schedule constructions over it: three-key
// triple DES on 8-byte blocks and the 16- and 24-byte block variants that exchange
// words between the DES blocks between the passes, with the key derived from a text.
//
// These exist for compatibility with peers and stored data. ECB with derived keys and
// no integrity check protects nothing against an attacker; do not use them for new
// protocols.
#include <cstddef>
#include <cstdint>

constexpr size_t QZ_DES_SCHEDULE_WORDS = 32; // 16 rounds, two words of subkey each
constexpr size_t QZ_DES_KEY_DERIVATION_SIZE = 24;

// The built-in key from which every key text is folded (the default of the derivation
// key that callers can replace).
extern const uint8_t g_QzDesDefaultDerivationKey[QZ_DES_KEY_DERIVATION_SIZE];

// Subkeys of one DES key in enciphering (encrypt true) or deciphering order.
void QzDesSetKey(uint32_t schedule[QZ_DES_SCHEDULE_WORDS], const uint8_t key[8], bool encrypt);

// One whole DES operation (initial and final permutation included) on the block held as
// two big-endian words.
void QzDesPass(const uint32_t schedule[QZ_DES_SCHEDULE_WORDS], uint32_t& left, uint32_t& right);

struct QzDesSchedules {
    uint32_t first[QZ_DES_SCHEDULE_WORDS];
    uint32_t second[QZ_DES_SCHEDULE_WORDS];
    uint32_t third[QZ_DES_SCHEDULE_WORDS];
};

// Enciphers or deciphers (by the schedules' direction) one cipher block of 8, 16 or 24
// bytes in place: blocksPerCipherBlock is 1, 2 or 3; other values do nothing.
void QzDesCipherBlock(const QzDesSchedules* schedules, uint32_t blocksPerCipherBlock, uint8_t* block);

// Sets the schedules from a 24-byte key for a key mode:
//   1: first := the key's first 8 bytes (the other two stay as they are),
//   2: K1, K2, K1 from the first 16 bytes, 3: K1, K2, K3;
// enciphering E-D-E, deciphering the inverse order. Other modes change nothing.
void QzDesSetSchedules(QzDesSchedules* schedules, const uint8_t key[24], uint32_t keyMode, bool encrypt);

// Folds a key text into a key of 8, 16 or 24 bytes (key mode 1, 2, 3) under the
// derivation key (null: the built-in one). Returns false for another key mode.
bool QzDesDeriveKey(const void* text, size_t textLength, uint32_t keyMode, const uint8_t* derivationKey,
                    uint8_t derived[24]);

// Schedules of a new key object (all zero) set from a key text for a key mode and a
// direction; an unknown key mode leaves them all zero.
void QzDesMakeKeySchedules(QzDesSchedules* schedules, const void* text, size_t textLength, uint32_t keyMode,
                           bool encrypt, const uint8_t* derivationKey);
