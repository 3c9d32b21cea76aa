#pragma once
// Hex helpers and vector records shared by the digest, cipher and frame tests.
#include <cstdint>
#include <string>
#include <vector>

inline std::vector<uint8_t> Hex(const char* text)
{
    std::vector<uint8_t> out;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    int high = -1;
    for (const char* p = text; *p; ++p) {
        int v = nibble(*p);
        if (v < 0)
            continue; // spaces between groups
        if (high < 0) {
            high = v;
        } else {
            out.push_back(uint8_t(high << 4 | v));
            high = -1;
        }
    }
    return out;
}

inline std::string ToHex(const uint8_t* data, size_t length)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < length; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

inline std::string ToHex(const std::vector<uint8_t>& data)
{
    return ToHex(data.data(), data.size());
}

inline std::string Lower(const char* hex)
{
    return ToHex(Hex(hex));
}

struct DigestVector {
    const char* message;
    const char* md5;
    const char* sha1;
};
struct HmacVector {
    const char* key;
    const char* text;
    const char* rfc2104;
    const char* peers;
};
struct BlockCipherVector {
    const char* cipher;
    const char* key;
    const char* plain;
    const char* encrypted;
};
struct DesMultiVector {
    const char* key;
    uint32_t blocks;
    const char* plain;
    const char* encrypted;
};
struct DesFoldVector {
    const char* text;
    uint32_t keyMode;
    const char* derived;
};
struct DesStreamVector {
    const char* keyText;
    uint32_t keyMode;
    uint32_t blocks;
    const char* plain;
    const char* encrypted;
};
struct AesStreamVector {
    const char* keyText;
    uint32_t keyBits;
    const char* plain;
    const char* encrypted;
};
struct FrameVector {
    uint32_t algorithm;
    const char* keyText;
    const char* frame;
};

#include "data/crypto_vectors.inc"

// Key texts in the vectors are hex; as C text they must not hold a zero byte.
inline std::string TextOf(const char* hex)
{
    std::vector<uint8_t> bytes = Hex(hex);
    return std::string(bytes.begin(), bytes.end());
}
