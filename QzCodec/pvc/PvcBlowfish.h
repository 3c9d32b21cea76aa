#pragma once
// Blowfish and its byte-wise cipher-feedback stream, the cipher of the voice payloads.
#include <cstdint>

#include "QzCodec/QzCodec.h"

// The key object: the sub-keys, then the four substitution boxes.
struct PvcKey {
    uint32_t p[18];
    uint32_t s[4][256];
};

// Key schedule: at most 72 key bytes are used.
void BlowfishInit(PvcKey* key, uint32_t keyLength, const uint8_t* keyBytes);
// One block (left, right) in place; encipher true enciphers, false deciphers.
void BlowfishEncryptBlock(uint32_t block[2], const PvcKey* key, bool encipher);
// 64-bit cipher feedback, one byte at a time: the register and the position (0..7) carry
// a stream across calls; in and out may be the same buffer.
void pvcCipherPayload(const uint8_t* in, uint8_t* out, uint32_t length, const PvcKey* key,
                      uint8_t feedback[8], uint32_t* position, bool encipher);
