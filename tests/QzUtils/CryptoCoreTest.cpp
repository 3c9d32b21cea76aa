#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/QzUtils/CryptoTestUtil.h"
#include "QzUtils/QzAesCore.h"
#include "QzUtils/QzDesCore.h"
#include "QzUtils/QzDigestCore.h"

namespace
{

std::string Md5Hex(const std::string& m)
{
    uint8_t d[16];
    QzMd5(m.data(), m.size(), d);
    return ToHex(d, 16);
}

std::string Sha1Hex(const std::string& m)
{
    uint8_t d[20];
    QzSha1(m.data(), m.size(), d);
    return ToHex(d, 20);
}

std::string Repeat(const std::string& s, size_t times)
{
    std::string out;
    for (size_t i = 0; i < times; ++i)
        out += s;
    return out;
}

} // namespace

TEST(DigestCore, Rfc1321TestSuite)
{
    const std::pair<const char*, const char*> cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& [message, expected] : cases)
        EXPECT_EQ(Md5Hex(message), expected) << message;
}

TEST(DigestCore, Rfc3174TestSuite)
{
    EXPECT_EQ(Sha1Hex("abc"), Lower("A9993E36 4706816A BA3E2571 7850C26C 9CD0D89D"));
    EXPECT_EQ(Sha1Hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              Lower("84983E44 1C3BD26E BAAE4AA1 F95129E5 E54670F1"));
    EXPECT_EQ(Sha1Hex(std::string(1000000, 'a')), Lower("34AA973C D4C4DAA4 F61EEB2B DBAD2731 6534016F"));
    EXPECT_EQ(Sha1Hex(Repeat("0123456701234567012345670123456701234567012345670123456701234567", 10)),
              Lower("DEA356A2 CDDD90C7 A7ECEDC5 EBB56393 4F460452"));
}

TEST(DigestCore, OpensslAnswersAtEveryPaddingBoundaryAndSplit)
{
    for (const DigestVector& v : kDigestVectors) {
        std::vector<uint8_t> m = Hex(v.message);
        uint8_t md5[16], sha1[20];
        QzMd5(m.data(), m.size(), md5);
        QzSha1(m.data(), m.size(), sha1);
        EXPECT_EQ(ToHex(md5, 16), v.md5) << m.size();
        EXPECT_EQ(ToHex(sha1, 20), v.sha1) << m.size();

        // Fed in two pieces split at every position, the result is the same.
        for (size_t split = 0; split <= m.size() && m.size() <= 200; ++split) {
            QzMd5Context mc;
            QzMd5Init(&mc);
            QzMd5Update(&mc, m.data(), split);
            QzMd5Update(&mc, m.data() + split, m.size() - split);
            QzMd5Final(&mc, md5);
            ASSERT_EQ(ToHex(md5, 16), v.md5) << m.size() << " split " << split;

            QzSha1Context sc;
            QzSha1Reset(&sc);
            QzSha1Input(&sc, m.data(), split);
            QzSha1Input(&sc, m.data() + split, m.size() - split);
            QzSha1Result(&sc, sha1);
            ASSERT_EQ(ToHex(sha1, 20), v.sha1) << m.size() << " split " << split;
        }
    }
}

TEST(DigestCore, Sha1ContextCodes)
{
    QzSha1Context c;
    uint8_t d[20];
    EXPECT_EQ(QzSha1Reset(nullptr), QZ_SHA1_NULL);
    QzSha1Reset(&c);
    EXPECT_EQ(QzSha1Input(&c, nullptr, 3), QZ_SHA1_NULL);
    EXPECT_EQ(QzSha1Input(&c, "abc", 3), QZ_SHA1_SUCCESS);
    EXPECT_EQ(QzSha1Result(&c, d), QZ_SHA1_SUCCESS);
    // The result can be read again; more input is a state error that sticks.
    EXPECT_EQ(QzSha1Result(&c, d), QZ_SHA1_SUCCESS);
    EXPECT_EQ(ToHex(d, 20), Sha1Hex("abc"));
    EXPECT_EQ(QzSha1Input(&c, "x", 1), QZ_SHA1_STATE_ERROR);
    EXPECT_EQ(QzSha1Result(&c, d), QZ_SHA1_STATE_ERROR);
}

TEST(HmacSha1, Rfc2202TestCases)
{
    struct Case {
        std::vector<uint8_t> key;
        std::string data;
        const char* digest;
    };
    std::vector<uint8_t> key4;
    for (uint8_t i = 1; i <= 25; ++i)
        key4.push_back(i);
    const Case cases[] = {
        {std::vector<uint8_t>(20, 0x0b), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
        {{'J', 'e', 'f', 'e'}, "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {std::vector<uint8_t>(20, 0xaa), std::string(50, '\xdd'), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
        {key4, std::string(50, '\xcd'), "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
        {std::vector<uint8_t>(20, 0x0c), "Test With Truncation", "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
        {std::vector<uint8_t>(80, 0xaa), "Test Using Larger Than Block-Size Key - Hash Key First",
         "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
        {std::vector<uint8_t>(80, 0xaa),
         "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
         "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
    };
    for (const Case& c : cases) {
        uint8_t d[20];
        QzHmacSha1Rfc2104(c.data.data(), c.data.size(), c.key.data(), c.key.size(), d);
        EXPECT_EQ(ToHex(d, 20), c.digest) << c.data;
    }
}

TEST(HmacSha1, BothFormsMatchTheirOracleAnswers)
{
    for (const HmacVector& v : kHmacVectors) {
        std::vector<uint8_t> key = Hex(v.key), text = Hex(v.text);
        uint8_t d[20];
        QzHmacSha1Rfc2104(text.data(), text.size(), key.data(), key.size(), d);
        EXPECT_EQ(ToHex(d, 20), v.rfc2104) << key.size();
        static const uint8_t none = 0;
        QzHmacSha1(text.empty() ? &none : text.data(), text.size(), key.data(), key.size(), d);
        EXPECT_EQ(ToHex(d, 20), v.peers) << key.size();
        EXPECT_NE(std::string(v.peers), v.rfc2104);
    }
}

TEST(HmacSha1, PeersFormWithAShortKeyHashes68BytesInTheOuterPass)
{
    // Key of 6 bytes: SHA-1(opad || first 4 bytes of SHA-1(ipad || text)).
    const uint8_t key[6] = {'s', 'e', 'c', 'r', 'e', 't'};
    const char* text = "challenge";
    uint8_t pad[64 + 4] = {}, inner[20], expected[20], actual[20];
    std::memcpy(pad, key, 6);
    for (int i = 0; i < 64; ++i)
        pad[i] ^= 0x36;
    std::string innerInput(reinterpret_cast<char*>(pad), 64);
    innerInput += text;
    QzSha1(innerInput.data(), innerInput.size(), inner);
    std::memset(pad, 0, sizeof pad);
    std::memcpy(pad, key, 6);
    for (int i = 0; i < 64; ++i)
        pad[i] ^= 0x5C;
    std::memcpy(pad + 64, inner, 4);
    QzSha1(pad, 68, expected);

    QzHmacSha1(text, std::strlen(text), key, 6, actual);
    EXPECT_EQ(ToHex(actual, 20), ToHex(expected, 20));

    uint8_t untouched[20];
    std::memset(untouched, 0x5A, 20);
    QzHmacSha1(nullptr, 0, key, 6, untouched);
    QzHmacSha1(text, 9, nullptr, 0, untouched);
    EXPECT_EQ(untouched[0], 0x5A);
    EXPECT_EQ(untouched[19], 0x5A);
}

// ---- DES ---------------------------------------------------------------------------

namespace
{

std::vector<uint8_t> DesEcb(const std::vector<uint8_t>& key, std::vector<uint8_t> data, bool encrypt)
{
    uint32_t schedule[QZ_DES_SCHEDULE_WORDS];
    QzDesSetKey(schedule, key.data(), encrypt);
    for (size_t i = 0; i + 8 <= data.size(); i += 8) {
        uint32_t l =
            uint32_t(data[i]) << 24 | uint32_t(data[i + 1]) << 16 | uint32_t(data[i + 2]) << 8 | data[i + 3];
        uint32_t r = uint32_t(data[i + 4]) << 24 | uint32_t(data[i + 5]) << 16 | uint32_t(data[i + 6]) << 8 |
                     data[i + 7];
        QzDesPass(schedule, l, r);
        for (int j = 0; j < 4; ++j) {
            data[i + j] = uint8_t(l >> (24 - 8 * j));
            data[i + 4 + j] = uint8_t(r >> (24 - 8 * j));
        }
    }
    return data;
}

std::vector<uint8_t> DesMulti(const std::vector<uint8_t>& key, uint32_t keyMode, uint32_t blocks,
                              std::vector<uint8_t> data, bool encrypt)
{
    QzDesSchedules s;
    std::memset(&s, 0, sizeof s);
    QzDesSetSchedules(&s, key.data(), keyMode, encrypt);
    for (size_t i = 0; i + 8 * blocks <= data.size(); i += 8 * blocks)
        QzDesCipherBlock(&s, blocks, data.data() + i);
    return data;
}

} // namespace

TEST(DesCore, PublishedAnswers)
{
    // FIPS 81 and the classic worked example of FIPS 46.
    EXPECT_EQ(ToHex(DesEcb(Hex("0123456789ABCDEF"), Hex("4E6F772069732074"), true)),
              Lower("3FA40E8A984D4815"));
    EXPECT_EQ(ToHex(DesEcb(Hex("133457799BBCDFF1"), Hex("0123456789ABCDEF"), true)),
              Lower("85E813540F0AB405"));
    EXPECT_EQ(ToHex(DesEcb(Hex("133457799BBCDFF1"), Hex("85E813540F0AB405"), false)),
              Lower("0123456789ABCDEF"));

    // SP 800-67 example: three-key TDEA on "The qufck brown fox jump".
    std::vector<uint8_t> key = Hex("0123456789ABCDEF 23456789ABCDEF01 456789ABCDEF0123");
    std::vector<uint8_t> plain = Hex("5468652071756663 6B2062726F776E20 666F78206A756D70");
    std::vector<uint8_t> cipher = Hex("A826FD8CE53B855F CCE21C8112256FE6 68D5C05DD9B6B900");
    EXPECT_EQ(ToHex(DesMulti(key, 3, 1, plain, true)), ToHex(cipher));
    EXPECT_EQ(ToHex(DesMulti(key, 3, 1, cipher, false)), ToHex(plain));
}

TEST(DesCore, OpensslAnswersForDesAndTripleDes)
{
    for (const BlockCipherVector& v : kBlockCipherVectors) {
        std::string cipher = v.cipher;
        std::vector<uint8_t> key = Hex(v.key), plain = Hex(v.plain), encrypted = Hex(v.encrypted);
        if (cipher == "des") {
            EXPECT_EQ(ToHex(DesEcb(key, plain, true)), v.encrypted);
            EXPECT_EQ(ToHex(DesEcb(key, encrypted, false)), v.plain);
        } else if (cipher == "des-ede3") {
            EXPECT_EQ(ToHex(DesMulti(key, 3, 1, plain, true)), v.encrypted);
            EXPECT_EQ(ToHex(DesMulti(key, 3, 1, encrypted, false)), v.plain);
            // Key mode 2 with K3 = K1 is two-key triple DES.
            std::vector<uint8_t> twoKey(key.begin(), key.begin() + 16);
            twoKey.insert(twoKey.end(), key.begin(), key.begin() + 8);
            EXPECT_EQ(ToHex(DesMulti(twoKey, 2, 1, plain, true)), ToHex(DesMulti(twoKey, 3, 1, plain, true)));
        }
    }
}

TEST(DesCore, WordExchangingBlocksMatchChainedOracleAnswers)
{
    for (const DesMultiVector& v : kDesMultiVectors) {
        std::vector<uint8_t> key = Hex(v.key);
        EXPECT_EQ(ToHex(DesMulti(key, 3, v.blocks, Hex(v.plain), true)), v.encrypted) << v.blocks;
        EXPECT_EQ(ToHex(DesMulti(key, 3, v.blocks, Hex(v.encrypted), false)), v.plain) << v.blocks;
    }
}

TEST(DesCore, KeyFoldsMatchChainedOracleAnswers)
{
    for (const DesFoldVector& v : kDesFoldVectors) {
        std::vector<uint8_t> text = Hex(v.text);
        uint8_t derived[24];
        ASSERT_TRUE(QzDesDeriveKey(text.data(), text.size(), v.keyMode, nullptr, derived));
        EXPECT_EQ(ToHex(derived, 8 * v.keyMode), v.derived) << v.text << " mode " << v.keyMode;
    }
    uint8_t derived[24];
    EXPECT_FALSE(QzDesDeriveKey("x", 1, 0, nullptr, derived));
    EXPECT_FALSE(QzDesDeriveKey("x", 1, 4, nullptr, derived));

    std::vector<uint8_t> alt = Hex(kAltDerivationKey);
    ASSERT_TRUE(QzDesDeriveKey("secret", 6, 3, alt.data(), derived));
    EXPECT_EQ(ToHex(derived, 24), kAltDerivationFold);
}

TEST(AesCore, Fips197AppendixC)
{
    std::vector<uint8_t> plain = Hex("00112233445566778899aabbccddeeff");
    const std::pair<uint32_t, const char*> cases[] = {
        {128, "69c4e0d86a7b0430d8cdb78070b4c55a"},
        {192, "dda97ca4864cdfe06eaf70a0ec0d7191"},
        {256, "8ea2b7ca516745bfeafc49904b496089"},
    };
    for (const auto& [bits, expected] : cases) {
        uint8_t keyBytes[32];
        for (int i = 0; i < 32; ++i)
            keyBytes[i] = uint8_t(i);
        QzAesKey key;
        ASSERT_TRUE(QzAesSetKey(&key, keyBytes, bits));
        std::vector<uint8_t> block = plain;
        QzAesEncryptBlock(&key, block.data());
        EXPECT_EQ(ToHex(block), expected) << bits;
        QzAesDecryptBlock(&key, block.data());
        EXPECT_EQ(ToHex(block), ToHex(plain)) << bits;
    }
    QzAesKey key;
    uint8_t k[32] = {};
    EXPECT_FALSE(QzAesSetKey(&key, k, 64));
    EXPECT_FALSE(QzAesSetKey(&key, nullptr, 128));
}

TEST(AesCore, OpensslAnswersForEveryKeySize)
{
    for (const BlockCipherVector& v : kBlockCipherVectors) {
        if (std::string(v.cipher) != "aes")
            continue;
        std::vector<uint8_t> keyBytes = Hex(v.key), data = Hex(v.plain);
        QzAesKey key;
        ASSERT_TRUE(QzAesSetKey(&key, keyBytes.data(), uint32_t(keyBytes.size() * 8)));
        for (size_t i = 0; i < data.size(); i += 16)
            QzAesEncryptBlock(&key, data.data() + i);
        EXPECT_EQ(ToHex(data), v.encrypted) << keyBytes.size();
        for (size_t i = 0; i < data.size(); i += 16)
            QzAesDecryptBlock(&key, data.data() + i);
        EXPECT_EQ(ToHex(data), v.plain) << keyBytes.size();
    }
}

TEST(DesCore, KeyTextSchedulesForEveryKeyModeAndBlockCount)
{
    // Key mode 1 leaves the second and third schedules with all-zero subkeys; mode 2 is
    // K1, K2, K1; mode 3 K1, K2, K3. Deciphering inverts each.
    for (const DesStreamVector& v : kDesStreamVectors) {
        std::string text = TextOf(v.keyText);
        std::vector<uint8_t> data = Hex(v.plain);
        const size_t size = 8 * v.blocks;
        data.resize((data.size() + size - 1) / size * size, 0);

        QzDesSchedules s;
        QzDesMakeKeySchedules(&s, text.data(), text.size(), v.keyMode, true, nullptr);
        for (size_t i = 0; i < data.size(); i += size)
            QzDesCipherBlock(&s, v.blocks, data.data() + i);
        EXPECT_EQ(ToHex(data), v.encrypted) << "mode " << v.keyMode << " blocks " << v.blocks;

        // Key mode 1 with more than one DES block per cipher block does not invert: the
        // zero-subkey passes are involutions only block by block, not with the word
        // exchanges between them. Nothing uses that combination.
        if (v.keyMode == 1 && v.blocks > 1)
            continue;
        QzDesMakeKeySchedules(&s, text.data(), text.size(), v.keyMode, false, nullptr);
        for (size_t i = 0; i < data.size(); i += size)
            QzDesCipherBlock(&s, v.blocks, data.data() + i);
        std::vector<uint8_t> plain = Hex(v.plain);
        EXPECT_EQ(ToHex(data).substr(0, 2 * plain.size()), ToHex(plain));
    }

    // An unknown key mode leaves every schedule zero.
    QzDesSchedules s;
    QzDesMakeKeySchedules(&s, "abc", 3, 7, true, nullptr);
    QzDesSchedules zero;
    std::memset(&zero, 0, sizeof zero);
    EXPECT_EQ(std::memcmp(&s, &zero, sizeof s), 0);
}
