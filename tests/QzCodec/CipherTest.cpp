// The payload cipher against the published Blowfish vectors and OpenSSL's Blowfish CFB-64
// (legacy provider) with an MD5 key of the pass phrase and a zero IV.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/provider.h>

#include <cstring>
#include <string>
#include <vector>

#include "QzCodec/QzCodec.h"
#include "QzCodec/pvc/PvcBlowfish.h"
#include "QzCodec/pvc/PvcCoder.h"
#include "QzCodec/pvc/PvcState.h"
#include "tests/QzCodec/CoderTestUtil.h"
#include "tests/QzCodec/Speech.h"

namespace
{

std::vector<uint8_t> Hex(const char* text)
{
    std::vector<uint8_t> bytes;
    for (size_t i = 0; text[i] != 0 && text[i + 1] != 0; i += 2)
        bytes.push_back(static_cast<uint8_t>(std::stoul(std::string(text + i, 2), nullptr, 16)));
    return bytes;
}

uint64_t Block64(const std::vector<uint8_t>& bytes)
{
    uint64_t value = 0;
    for (uint8_t b : bytes)
        value = (value << 8) | b;
    return value;
}

uint64_t Encipher(const std::vector<uint8_t>& keyBytes, uint64_t plain, bool encipher = true)
{
    PvcKey key;
    BlowfishInit(&key, static_cast<uint32_t>(keyBytes.size()), keyBytes.data());
    uint32_t block[2] = {static_cast<uint32_t>(plain >> 32), static_cast<uint32_t>(plain)};
    BlowfishEncryptBlock(block, &key, encipher);
    return (uint64_t{block[0]} << 32) | block[1];
}

struct KeyDeleter {
    void operator()(PvcKey* key) const { pvcDeleteEncryptionKey(key); }
};
using KeyPtr = std::unique_ptr<PvcKey, KeyDeleter>;

// OpenSSL's Blowfish CFB-64 over bytes, with the MD5 digest of the pass phrase as the key.
std::vector<uint8_t> OpenSslCfb(const std::string& passPhrase, const std::vector<uint8_t>& in, bool encipher)
{
    static OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    static OSSL_PROVIDER* base = OSSL_PROVIDER_load(nullptr, "default");
    EXPECT_NE(legacy, nullptr);
    EXPECT_NE(base, nullptr);
    unsigned char key[16];
    unsigned int keyLength = 0;
    EXPECT_EQ(EVP_Digest(passPhrase.data(), passPhrase.size(), key, &keyLength, EVP_md5(), nullptr), 1);
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "BF-CFB", "provider=legacy");
    EXPECT_NE(cipher, nullptr);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    const unsigned char iv[8] = {};
    EXPECT_EQ(EVP_CipherInit_ex(ctx, cipher, nullptr, key, iv, encipher ? 1 : 0), 1);
    std::vector<uint8_t> out(in.size() + 8);
    int made = 0;
    int last = 0;
    EXPECT_EQ(EVP_CipherUpdate(ctx, out.data(), &made, in.data(), static_cast<int>(in.size())), 1);
    EXPECT_EQ(EVP_CipherFinal_ex(ctx, out.data() + made, &last), 1);
    out.resize(static_cast<size_t>(made + last));
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
    return out;
}

std::vector<uint8_t> Ours(const PvcKey* key, std::vector<uint8_t> bytes, bool encipher)
{
    PvcPlugins().Cipher()->apply(key, bytes.data(), static_cast<uint32_t>(bytes.size()), encipher);
    return bytes;
}

TEST(Cipher, PublishedBlowfishVectors)
{
    struct Case {
        const char* key;
        const char* plain;
        const char* cipher;
    } cases[] = {
        {"0000000000000000", "0000000000000000", "4EF997456198DD78"},
        {"FFFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFFF", "51866FD5B85ECB8A"},
        {"3000000000000000", "1000000000000001", "7D856F9A613063F2"},
        {"0123456789ABCDEF", "1111111111111111", "61F9C3802281B096"},
        {"FEDCBA9876543210", "0123456789ABCDEF", "0ACEAB0FC6A0A28D"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Encipher(Hex(c.key), Block64(Hex(c.plain))), Block64(Hex(c.cipher))) << c.key;
        EXPECT_EQ(Encipher(Hex(c.key), Block64(Hex(c.cipher)), false), Block64(Hex(c.plain))) << c.key;
    }
}

TEST(Cipher, PublishedVariableKeyLengthVectors)
{
    // The first n bytes of one key enciphering FEDCBA9876543210.
    const std::vector<uint8_t> key = Hex("F0E1D2C3B4A5968778695A4B3C2D1E0F0011223344556677");
    const char* expected[] = {
        "F9AD597C49DB005E", "E91D21C1D961A6D6", "E9C2B70A1BC65CF3", "BE1E639408640F05", "B39E44481BDB1E6E",
        "9457AA83B1928C0D", "8BB77032F960629D", "E87A244E2CC85E82", "15750E7A4F4EC577", "122BA70B3AB64AE0",
        "3A833C9AFFC537F6", "9409DA87A90F6BF2", "884F80625060B8B4", "1F85031C19E11968", "79D9373A714CA34F",
        "93142887EE3BE15C", "03429E838CE2D14B", "A4299E27469FF67B", "AFD5AED1C1BC96A8", "10851C0E3858DA9F",
        "E6F51ED79B9DB21F", "64A6E14AFD36B46F", "80C7D7D45A5479AD", "05044B62FA52D080",
    };
    for (size_t n = 1; n <= key.size(); ++n) {
        const std::vector<uint8_t> part(key.begin(), key.begin() + static_cast<ptrdiff_t>(n));
        EXPECT_EQ(Encipher(part, 0xFEDCBA9876543210ULL), Block64(Hex(expected[n - 1]))) << n;
    }
}

TEST(Cipher, KeysLongerThan72BytesAreCut)
{
    std::vector<uint8_t> key(100);
    for (size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<uint8_t>(i * 37 + 1);
    const std::vector<uint8_t> first72(key.begin(), key.begin() + 72);
    const std::vector<uint8_t> first71(key.begin(), key.begin() + 71);
    EXPECT_EQ(Encipher(key, 0x0123456789ABCDEFULL), Encipher(first72, 0x0123456789ABCDEFULL));
    EXPECT_NE(Encipher(first71, 0x0123456789ABCDEFULL), Encipher(first72, 0x0123456789ABCDEFULL));
}

TEST(Cipher, MatchesOpenSslCfb64WithAnMd5KeyOfThePassPhrase)
{
    struct Case {
        std::string passPhrase;
        size_t length;
    } cases[] = {
        {"secret", 0},
        {"secret", 1},
        {"secret", 8},
        {"secret", 9},
        {"", 17},
        {"a", 33},
        {std::string(200, 'x'), 100},
        {"Pass phrase with spaces", 1000},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> plain(c.length);
        for (size_t i = 0; i < plain.size(); ++i)
            plain[i] = static_cast<uint8_t>(i * 131 + 7);
        KeyPtr key(pvcNewEncryptionKey(c.passPhrase.c_str()));
        ASSERT_NE(key, nullptr);
        const std::vector<uint8_t> cipher = Ours(key.get(), plain, true);
        EXPECT_EQ(cipher, OpenSslCfb(c.passPhrase, plain, true)) << c.passPhrase << " " << c.length;
        EXPECT_EQ(Ours(key.get(), cipher, false), plain) << c.passPhrase << " " << c.length;
        EXPECT_EQ(OpenSslCfb(c.passPhrase, cipher, false), plain) << c.passPhrase << " " << c.length;
    }
}

TEST(Cipher, StreamSplitAcrossCallsCarriesTheRegister)
{
    KeyPtr key(pvcNewEncryptionKey("split"));
    ASSERT_NE(key, nullptr);
    std::vector<uint8_t> plain(40);
    for (size_t i = 0; i < plain.size(); ++i)
        plain[i] = static_cast<uint8_t>(i);
    const std::vector<uint8_t> whole = Ours(key.get(), plain, true);
    // Second keystream block: the first eight cipher bytes enciphered.
    {
        std::vector<uint8_t> nine =
            Ours(key.get(), std::vector<uint8_t>(plain.begin(), plain.begin() + 9), true);
        uint32_t block[2] = {static_cast<uint32_t>(Block64({nine.begin(), nine.begin() + 4})),
                             static_cast<uint32_t>(Block64({nine.begin() + 4, nine.begin() + 8}))};
        BlowfishEncryptBlock(block, key.get(), true);
        EXPECT_EQ(nine[8], static_cast<uint8_t>(plain[8] ^ (block[0] >> 24)));
    }
    for (uint32_t split : {0u, 1u, 7u, 8u, 9u, 23u, 40u}) {
        for (bool encipher : {true, false}) {
            std::vector<uint8_t> in = encipher ? plain : whole;
            std::vector<uint8_t> out(in.size());
            uint8_t feedback[8] = {};
            uint32_t position = 0;
            pvcCipherPayload(in.data(), out.data(), split, key.get(), feedback, &position, encipher);
            EXPECT_EQ(position, split % 8);
            pvcCipherPayload(in.data() + split, out.data() + split, static_cast<uint32_t>(in.size()) - split,
                             key.get(), feedback, &position, encipher);
            EXPECT_EQ(out, encipher ? whole : plain) << split << " " << encipher;
        }
    }
}

TEST(Cipher, PacketsCarryAnEncipheredPayloadUnderAPlainHeader)
{
    KeyPtr key(pvcNewEncryptionKey("line key"));
    KeyPtr other(pvcNewEncryptionKey("other key"));
    ASSERT_NE(key, nullptr);
    const std::vector<int16_t>& speech = TestSpeech();
    for (int32_t id : {3, 4, 5, 11}) {
        PvcStatePtr plainEncoder = NewEncoder(id);
        PvcStatePtr encoder = NewEncoder(id);
        std::vector<uint8_t> plain(2000), packet(2000);
        const int32_t plainBytes =
            pvcPacketEncode(plain.data(), 320, speech.data() + 4000, 2000, nullptr, plainEncoder.get());
        const int32_t bytes =
            pvcPacketEncode(packet.data(), 320, speech.data() + 4000, 2000, key.get(), encoder.get());
        ASSERT_EQ(bytes, plainBytes) << id;
        ASSERT_GT(bytes, 5) << id;
        EXPECT_EQ(packet[2], 0x80 | id);
        EXPECT_EQ(PvcRead16(packet.data() + 3), bytes);
        EXPECT_EQ(pvcPacketIsVoice(packet.data(), bytes), 1);
        std::vector<uint8_t> payload(plain.begin() + 5, plain.begin() + plainBytes);
        EXPECT_EQ(std::vector<uint8_t>(packet.begin() + 5, packet.begin() + bytes),
                  Ours(key.get(), payload, true))
            << id;

        std::vector<int16_t> want(960), got(960);
        PvcStatePtr plainDecoder = NewDecoder();
        PvcStatePtr decoder = NewDecoder();
        const int32_t made =
            pvcPacketDecode(plain.data(), plainBytes, want.data(), 960, nullptr, plainDecoder.get());
        EXPECT_EQ(pvcPacketDecode(packet.data(), bytes, got.data(), 960, key.get(), decoder.get()), made)
            << id;
        EXPECT_EQ(got, want) << id;

        // Header-less: the whole payload enciphered, nothing marks it.
        PvcStatePtr singlePlain = NewEncoder(id);
        PvcStatePtr single = NewEncoder(id);
        std::vector<uint8_t> a(2000), b(2000);
        const int32_t na =
            QzSinglePacketEncode(a.data(), 320, speech.data() + 4000, 2000, nullptr, singlePlain.get());
        const int32_t nb =
            QzSinglePacketEncode(b.data(), 320, speech.data() + 4000, 2000, key.get(), single.get());
        ASSERT_EQ(na, nb) << id;
        a.resize(static_cast<size_t>(na));
        b.resize(static_cast<size_t>(nb));
        EXPECT_EQ(b, Ours(key.get(), a, true)) << id;
        PvcStatePtr singleDecoder = NewDecoder();
        ASSERT_TRUE(pvcDecStateSetCodec(singleDecoder.get(), id));
        std::vector<int16_t> back(960);
        EXPECT_EQ(QzSinglePacketDecode(0, b.data(), nb, back.data(), 960, key.get(), singleDecoder.get()),
                  made);
        EXPECT_EQ(back, want) << id;
    }
    // A wrong key is not detected: the payload deciphers to other bytes, decoded as they
    // stand (a header-less u-law payload has no count that could come out wrong).
    PvcStatePtr encoder = NewEncoder(5);
    std::vector<uint8_t> payload(400);
    const int32_t bytes =
        QzSinglePacketEncode(payload.data(), 160, speech.data() + 4000, 400, key.get(), encoder.get());
    ASSERT_EQ(bytes, 160);
    std::vector<int16_t> right(160), wrong(160);
    std::vector<uint8_t> copy = payload;
    PvcStatePtr d1 = NewDecoder();
    PvcStatePtr d2 = NewDecoder();
    ASSERT_TRUE(pvcDecStateSetCodec(d1.get(), 5));
    ASSERT_TRUE(pvcDecStateSetCodec(d2.get(), 5));
    EXPECT_EQ(QzSinglePacketDecode(0, payload.data(), bytes, right.data(), 160, key.get(), d1.get()), 160);
    EXPECT_EQ(QzSinglePacketDecode(0, copy.data(), bytes, wrong.data(), 160, other.get(), d2.get()), 160);
    EXPECT_NE(right, wrong);
}

} // namespace
