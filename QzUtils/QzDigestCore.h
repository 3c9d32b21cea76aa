#pragma once
// MD5 (RFC 1321) and SHA-1 (RFC 3174) block cores, with no dependency beyond the
// standard library. The stream classes CQzMD5 and CQzSHA1 sit on top of these.
#include <cstddef>
#include <cstdint>

constexpr size_t QZ_MD5_DIGEST_SIZE = 16;
constexpr size_t QZ_SHA1_DIGEST_SIZE = 20;

struct QzMd5Context {
    uint32_t state[4];
    uint32_t countLow;  // message length in bits, low word
    uint32_t countHigh; // and high word
    uint8_t buffer[64];
};

// Initialises the MD5 state; the context need not be zeroed before.
void QzMd5Init(QzMd5Context* context);
void QzMd5Update(QzMd5Context* context, const void* data, size_t length);
// Pads, writes the 16-byte digest (state words little-endian) and zeroes the context.
void QzMd5Final(QzMd5Context* context, uint8_t digest[QZ_MD5_DIGEST_SIZE]);

// The context of RFC 3174, including its flags.
struct QzSha1Context {
    uint32_t state[5];
    uint32_t lengthLow; // message length in bits
    uint32_t lengthHigh;
    uint32_t blockIndex; // bytes held in block
    uint8_t block[64];
    uint32_t computed;
    uint32_t corrupted;
};

enum : uint32_t {
    QZ_SHA1_SUCCESS = 0,
    QZ_SHA1_NULL = 1,        // null argument, or a message longer than 2^64 bits
    QZ_SHA1_STATE_ERROR = 3, // input after the result was taken
};

// Zeroes the context and loads the initial state.
uint32_t QzSha1Reset(QzSha1Context* context);
// Adds bytes; returns the context's corrupted code (0 on success).
uint32_t QzSha1Input(QzSha1Context* context, const void* data, size_t length);
// Pads (once) and writes the 20-byte digest, state words big-endian.
uint32_t QzSha1Result(QzSha1Context* context, uint8_t digest[QZ_SHA1_DIGEST_SIZE]);

// One-shot helpers.
void QzMd5(const void* data, size_t length, uint8_t digest[QZ_MD5_DIGEST_SIZE]);
void QzSha1(const void* data, size_t length, uint8_t digest[QZ_SHA1_DIGEST_SIZE]);

// The keyed SHA-1 that the relay peers compute. It is HMAC-SHA1 with two length quirks
// that must be kept for those peers: a key longer than 64 bytes is replaced by the first
// 4 bytes of its SHA-1 digest, and the outer hash covers only the first 4 bytes of the
// inner hash. Not RFC 2104 - use QzHmacSha1Rfc2104 for standard protocols. Does nothing
// when text, key or digest is null.
void QzHmacSha1(const void* text, size_t textLength, const void* key, size_t keyLength, uint8_t* digest);

// HMAC-SHA1 exactly as RFC 2104 defines it (STUN message integrity and other standard
// protocols). Does nothing when digest is null, or text or key is null with a length.
void QzHmacSha1Rfc2104(const void* text, size_t textLength, const void* key, size_t keyLength,
                       uint8_t* digest);
