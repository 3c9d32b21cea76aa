#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "QzUtils/CQzAES.h"
#include "QzUtils/CQzDES.h"
#include "QzUtils/CQzMD5.h"
#include "QzUtils/CQzMemoryStream.h"
#include "QzUtils/CQzSHA1.h"
#include "tests/QzUtils/CryptoTestUtil.h"

namespace
{

std::string Contents(const CQzMemoryStream& s)
{
    return ToHex(s.GetBuffer(), s.GetSize());
}

// A sink that takes a limited number of bytes and then refuses, or takes nothing.
class CLimitedSink : public IQzStream, public CQzReference
{
  public:
    explicit CLimitedSink(uint32_t limit, bool failAtLimit = true) : m_limit(limit), m_fail(failAtLimit) {}
    QZ_FORWARD_REFERENCE()
    bool Read(void*, uint32_t, uint32_t* done) override
    {
        *done = 0;
        return false;
    }
    bool Write(const void*, uint32_t length, uint32_t* done) override
    {
        *done = 0;
        if (m_taken >= m_limit)
            return !m_fail;
        uint32_t n = std::min(length, m_limit - m_taken);
        m_taken += n;
        *done = n;
        return true;
    }
    bool Flush() override { return true; }
    uint32_t m_taken = 0;

  private:
    uint32_t m_limit;
    bool m_fail;
};

} // namespace

// ---- memory stream -------------------------------------------------------------------

TEST(MemoryStream, GrowsInWholeGranules)
{
    CQzMemoryStream s(1024);
    uint8_t bytes[1024] = {};
    uint32_t done = 99;
    ASSERT_TRUE(s.Write(bytes, 1, &done));
    EXPECT_EQ(done, 1u);
    EXPECT_EQ(s.GetCapacity(), 1024u);
    ASSERT_TRUE(s.Write(bytes, 1024, &done));
    EXPECT_EQ(s.GetCapacity(), 2048u);
    EXPECT_EQ(s.GetSize(), 1025u);

    CQzMemoryStream one(0); // granularity 0 behaves as 1
    ASSERT_TRUE(one.Write("abc", 3, &done));
    EXPECT_EQ(one.GetCapacity(), 3u);
    EXPECT_TRUE(one.Reserve(2));
    EXPECT_EQ(one.GetCapacity(), 3u);
}

TEST(MemoryStream, ReadsOnceFromTheStart)
{
    CQzMemoryStream s(16);
    char out[8] = {};
    uint32_t done = 7;
    EXPECT_TRUE(s.Read(out, sizeof out, &done)); // before any write
    EXPECT_EQ(done, 0u);
    EXPECT_EQ(s.GetBuffer()[0], 0);

    ASSERT_TRUE(s.WriteString("hello"));
    ASSERT_TRUE(s.Read(out, 3, &done));
    EXPECT_EQ(done, 3u);
    EXPECT_EQ(std::string(out, 3), "hel");
    ASSERT_TRUE(s.Read(out, 8, &done));
    EXPECT_EQ(done, 2u);
    EXPECT_EQ(std::string(out, 2), "lo");
    EXPECT_TRUE(s.Read(out, 8, &done));
    EXPECT_EQ(done, 0u);
    EXPECT_FALSE(s.Read(nullptr, 8, &done));

    // Written after the reads, the new bytes are read next.
    ASSERT_TRUE(s.Write("!", 1, &done));
    ASSERT_TRUE(s.Read(out, 8, &done));
    EXPECT_EQ(done, 1u);
    EXPECT_EQ(out[0], '!');
}

TEST(MemoryStream, WriteEdgesAndFree)
{
    CQzMemoryStream s(1024);
    uint32_t done = 5;
    EXPECT_FALSE(s.Write(nullptr, 3, &done));
    EXPECT_EQ(done, 0u);
    EXPECT_TRUE(s.Write("x", 0, &done));
    EXPECT_EQ(s.GetCapacity(), 0u);
    EXPECT_TRUE(s.WriteString(""));
    EXPECT_TRUE(s.WriteString(nullptr));
    EXPECT_EQ(s.GetSize(), 0u);
    EXPECT_TRUE(s.WriteString("abc"));
    EXPECT_EQ(Contents(s), "616263");
    s.Free();
    EXPECT_EQ(s.GetSize(), 0u);
    EXPECT_EQ(s.GetCapacity(), 0u);
    EXPECT_TRUE(s.WriteString("z"));
    EXPECT_EQ(s.GetCapacity(), 1024u);
    // A size that would pass 4 GiB is refused without touching the bytes.
    EXPECT_FALSE(s.Write("y", UINT32_MAX, &done));
    EXPECT_EQ(s.GetSize(), 1u);
}

TEST(MemoryStream, CountedThroughEitherFace)
{
    auto* s = new CQzMemoryStream(1024);
    ASSERT_NE(s, nullptr);
    IQzStream* face = nullptr;
    ASSERT_EQ(s->QueryInterface(IQzStream::QzIID, reinterpret_cast<void**>(&face)), S_OK);
    EXPECT_EQ(face, static_cast<IQzStream*>(s));
    EXPECT_EQ(face->AddRef(), 2);
    EXPECT_EQ(s->Release(), 1);
    EXPECT_EQ(face->Release(), 0);
}

// ---- digests -------------------------------------------------------------------------

TEST(DigestStream, KnownAnswersWhateverTheSplit)
{
    for (const DigestVector& v : kDigestVectors) {
        std::vector<uint8_t> m = Hex(v.message);
        if (m.size() > 200)
            continue;
        for (size_t split = 0; split <= m.size(); ++split) {
            CQzMD5 md5;
            CQzSHA1 sha1;
            uint32_t done = 0;
            ASSERT_TRUE(md5.Write(m.data(), uint32_t(split), &done));
            ASSERT_TRUE(md5.Write(m.data() + split, uint32_t(m.size() - split), &done));
            // A SHA-1 stream refuses empty writes, so only the non-empty pieces go in.
            if (split > 0) {
                ASSERT_TRUE(sha1.Write(m.data(), uint32_t(split), &done));
            }
            if (split < m.size()) {
                ASSERT_TRUE(sha1.Write(m.data() + split, uint32_t(m.size() - split), &done));
            }
            ASSERT_TRUE(md5.Flush());
            ASSERT_TRUE(sha1.Flush());
            ASSERT_EQ(std::string(md5.GetDigestText()), v.md5) << m.size() << " split " << split;
            ASSERT_EQ(std::string(sha1.ToHexString()), v.sha1) << m.size() << " split " << split;
        }
    }
}

TEST(DigestStream, RfcSuitesAsText)
{
    CQzMD5 md5;
    ASSERT_TRUE(md5.WriteString("message digest"));
    md5.Flush();
    EXPECT_EQ(std::string(md5.GetDigestText()), "f96b697d7cb7938d525a2f31aaf161d0");
    EXPECT_EQ(ToHex(md5.GetDigest(), 16), "f96b697d7cb7938d525a2f31aaf161d0");

    CQzSHA1 sha1;
    ASSERT_TRUE(sha1.WriteString("abc"));
    sha1.Flush();
    EXPECT_EQ(std::string(sha1.ToHexString()), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(DigestStream, EmptyWritesAndReads)
{
    CQzMD5 md5;
    uint32_t done = 9;
    EXPECT_TRUE(md5.Write("x", 0, &done));
    EXPECT_EQ(done, 0u);
    EXPECT_FALSE(md5.Write(nullptr, 1, &done));
    EXPECT_FALSE(md5.Read(&done, 4, &done));
    md5.Flush();
    EXPECT_EQ(std::string(md5.GetDigestText()), "d41d8cd98f00b204e9800998ecf8427e");

    CQzSHA1 sha1;
    ASSERT_TRUE(sha1.WriteString("ab"));
    EXPECT_FALSE(sha1.Write("x", 0, &done)); // fails and leaves the context alone
    EXPECT_FALSE(sha1.Write(nullptr, 1, &done));
    EXPECT_FALSE(sha1.Read(&done, 4, &done));
    ASSERT_TRUE(sha1.WriteString("c"));
    sha1.Flush();
    EXPECT_EQ(std::string(sha1.ToHexString()), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(DigestStream, Sha1MustBeResetAfterFlush)
{
    CQzSHA1 sha1;
    ASSERT_TRUE(sha1.WriteString("abc"));
    sha1.Flush();
    // Flush left a zero context: the next hash starts from an all-zero state.
    ASSERT_TRUE(sha1.WriteString("abc"));
    sha1.Flush();
    EXPECT_NE(std::string(sha1.ToHexString()), "a9993e364706816aba3e25717850c26c9cd0d89d");
    sha1.Reset();
    ASSERT_TRUE(sha1.WriteString("abc"));
    sha1.Flush();
    EXPECT_EQ(std::string(sha1.ToHexString()), "a9993e364706816aba3e25717850c26c9cd0d89d");
    sha1.Clear();
    EXPECT_EQ(std::string(sha1.ToHexString()), std::string(40, '0'));

    CQzMD5 md5;
    ASSERT_TRUE(md5.WriteString("abc"));
    md5.Flush();
    md5.Reset();
    ASSERT_TRUE(md5.WriteString("abc"));
    md5.Flush();
    EXPECT_EQ(std::string(md5.GetDigestText()), "900150983cd24fb0d6963f7d28e17f72");
}

// ---- ciphers -------------------------------------------------------------------------

namespace
{

// Writes plain into a cipher in pieces cut at the given positions, then flushes.
template <class Cipher, class Init>
std::string EncipherInPieces(Init init, const std::vector<uint8_t>& plain, const std::vector<size_t>& cuts)
{
    CQzMemoryStream out(1024);
    Cipher cipher;
    EXPECT_TRUE(init(cipher, out));
    size_t from = 0;
    std::vector<size_t> ends = cuts;
    ends.push_back(plain.size());
    for (size_t to : ends) {
        uint32_t done = 0;
        EXPECT_TRUE(cipher.Write(plain.data() + from, uint32_t(to - from), &done));
        EXPECT_EQ(done, to - from);
        from = to;
    }
    EXPECT_TRUE(cipher.Flush());
    return Contents(out);
}

template <class Cipher, class Init>
std::string DecipherInPieces(Init init, const std::vector<uint8_t>& encrypted, size_t plainLength,
                             size_t piece)
{
    CQzMemoryStream in(1024);
    uint32_t done = 0;
    in.Write(encrypted.data(), uint32_t(encrypted.size()), &done);
    Cipher cipher;
    EXPECT_TRUE(init(cipher, in));
    std::vector<uint8_t> plain(plainLength);
    size_t got = 0;
    while (got < plainLength) {
        uint32_t n = uint32_t(std::min(piece, plainLength - got));
        EXPECT_TRUE(cipher.Read(plain.data() + got, n, &done));
        if (done == 0)
            break;
        got += done;
    }
    cipher.Flush();
    plain.resize(got);
    return ToHex(plain);
}

} // namespace

TEST(CipherStream, DesVectorsWithWritesSplitAtEveryPosition)
{
    for (const DesStreamVector& v : kDesStreamVectors) {
        std::string key = TextOf(v.keyText);
        std::vector<uint8_t> plain = Hex(v.plain);
        auto encInit = [&](CQzDES& c, CQzMemoryStream& s) {
            return c.InitEncrypt(key.c_str(), &s, v.keyMode, v.blocks);
        };
        for (size_t cut = 0; cut <= plain.size(); ++cut)
            ASSERT_EQ(EncipherInPieces<CQzDES>(encInit, plain, {cut}), v.encrypted)
                << "mode " << v.keyMode << " blocks " << v.blocks << " cut " << cut;
        // One byte at a time.
        std::vector<size_t> every;
        for (size_t i = 1; i < plain.size(); ++i)
            every.push_back(i);
        EXPECT_EQ(EncipherInPieces<CQzDES>(encInit, plain, every), v.encrypted);

        if (v.keyMode == 1 && v.blocks > 1)
            continue; // that combination does not invert (see the core tests)
        auto decInit = [&](CQzDES& c, CQzMemoryStream& s) {
            return c.InitDecrypt(key.c_str(), &s, v.keyMode, v.blocks);
        };
        for (size_t piece : {size_t{1}, size_t{7}, size_t{24}, plain.size()})
            EXPECT_EQ(DecipherInPieces<CQzDES>(decInit, Hex(v.encrypted), plain.size(), piece), v.plain);
    }
}

TEST(CipherStream, AesVectorsWithWritesSplitAtEveryPosition)
{
    for (const AesStreamVector& v : kAesStreamVectors) {
        std::string key = TextOf(v.keyText);
        std::vector<uint8_t> plain = Hex(v.plain);
        auto encInit = [&](CQzAES& c, CQzMemoryStream& s) {
            return c.InitEncrypt(key.c_str(), &s, v.keyBits);
        };
        for (size_t cut = 0; cut <= plain.size(); ++cut)
            ASSERT_EQ(EncipherInPieces<CQzAES>(encInit, plain, {cut}), v.encrypted)
                << v.keyBits << " cut " << cut;
        std::vector<size_t> every;
        for (size_t i = 1; i < plain.size(); ++i)
            every.push_back(i);
        EXPECT_EQ(EncipherInPieces<CQzAES>(encInit, plain, every), v.encrypted);

        auto decInit = [&](CQzAES& c, CQzMemoryStream& s) {
            return c.InitDecrypt(key.c_str(), &s, v.keyBits);
        };
        for (size_t piece : {size_t{1}, size_t{5}, size_t{16}, plain.size()})
            EXPECT_EQ(DecipherInPieces<CQzAES>(decInit, Hex(v.encrypted), plain.size(), piece), v.plain);
    }
}

TEST(CipherStream, OutputSizesAreWholeBlocks)
{
    const std::pair<uint32_t, uint32_t> desCases[] = {{0, 0}, {8, 24}, {24, 24}, {25, 48}};
    for (const auto& [in, out] : desCases) {
        CQzMemoryStream sink(1024);
        CQzDES des;
        ASSERT_TRUE(des.InitEncrypt("k", &sink, 3, 3));
        EXPECT_EQ(des.GetBlockSize(), 24u);
        std::vector<uint8_t> plain(in, 0x41);
        uint32_t done = 0;
        ASSERT_TRUE(des.Write(plain.data(), in, &done));
        des.Flush();
        EXPECT_EQ(sink.GetSize(), out) << in;
    }
    CQzMemoryStream sink(1024);
    CQzAES aes;
    ASSERT_TRUE(aes.InitEncrypt("k", &sink, 128));
    ASSERT_TRUE(aes.WriteString("8 bytes!"));
    aes.Flush();
    ASSERT_EQ(sink.GetSize(), 16u);

    CQzAES back;
    ASSERT_TRUE(back.InitDecrypt("k", &sink, 128));
    char text[9] = {};
    uint32_t done = 0;
    ASSERT_TRUE(back.Read(text, 8, &done));
    EXPECT_EQ(done, 8u);
    EXPECT_STREQ(text, "8 bytes!");
}

TEST(CipherStream, SameTextAndKeyGiveSameBlocks)
{
    CQzMemoryStream a(1024), b(1024);
    CQzAES one, two;
    ASSERT_TRUE(one.InitEncrypt("key", &a, 256));
    ASSERT_TRUE(two.InitEncrypt("key", &b, 256));
    std::string plain(32, 'Q'); // two equal blocks
    ASSERT_TRUE(one.WriteString(plain.c_str()));
    ASSERT_TRUE(two.WriteString(plain.c_str()));
    one.Flush();
    two.Flush();
    EXPECT_EQ(Contents(a), Contents(b));
    EXPECT_EQ(Contents(a).substr(0, 32), Contents(a).substr(32, 32));
}

TEST(CipherStream, DirectionAndSetUpAreEnforced)
{
    CQzMemoryStream s(1024);
    uint32_t done = 0;
    char buffer[8];
    CQzDES des;
    EXPECT_FALSE(des.Write("x", 1, &done)); // not set up
    EXPECT_FALSE(des.Read(buffer, 1, &done));
    EXPECT_FALSE(des.InitEncrypt("k", nullptr, 3, 3));
    EXPECT_FALSE(des.InitEncrypt("k", &s, 3, 4));
    EXPECT_FALSE(des.IsSetUp());

    ASSERT_TRUE(des.InitDecrypt("k", &s, 3, 3));
    EXPECT_FALSE(des.Write("x", 1, &done));
    ASSERT_TRUE(des.InitEncrypt("k", &s, 3, 3));
    EXPECT_FALSE(des.Read(buffer, 1, &done));

    CQzAES aes;
    EXPECT_FALSE(aes.InitEncrypt("k", &s, 100));
    ASSERT_TRUE(aes.InitDecrypt("k", &s, 192));
    EXPECT_FALSE(aes.Write("x", 1, &done));
    ASSERT_TRUE(aes.InitEncrypt("k", &s, 192));
    EXPECT_FALSE(aes.Read(buffer, 1, &done));
}

TEST(CipherStream, ReadingPastTheEndDeliversWhatThereIs)
{
    CQzMemoryStream s(1024);
    {
        CQzDES des;
        ASSERT_TRUE(des.InitEncrypt("", &s, 3, 3)); // an empty key text is a defined key
        ASSERT_TRUE(des.WriteString("twenty-four bytes here!!"));
    } // the destructor flushes
    ASSERT_EQ(s.GetSize(), 24u);

    CQzDES des;
    ASSERT_TRUE(des.InitDecrypt("", &s, 3, 3));
    char out[30] = {};
    uint32_t done = 0;
    ASSERT_TRUE(des.Read(out, 30, &done));
    EXPECT_EQ(done, 24u);
    EXPECT_EQ(std::string(out, 24), "twenty-four bytes here!!");
    EXPECT_TRUE(des.Read(out, 30, &done));
    EXPECT_EQ(done, 0u);
}

TEST(CipherStream, DestroyedWhileEncipheringWritesThePaddedBlock)
{
    CQzMemoryStream s(1024);
    {
        CQzAES aes;
        ASSERT_TRUE(aes.InitEncrypt("k", &s, 128));
        ASSERT_TRUE(aes.WriteString("abc"));
        EXPECT_EQ(s.GetSize(), 0u);
    }
    EXPECT_EQ(s.GetSize(), 16u);
}

TEST(CipherStream, HoldsAReferenceOnItsStreamUntilFlush)
{
    auto* s = new CQzMemoryStream(1024);
    CQzDES des;
    ASSERT_TRUE(des.InitEncrypt("k", s, 3, 3));
    EXPECT_EQ(s->GetReferenceCount(), 2);
    // A new set-up flushes the old one first.
    ASSERT_TRUE(des.InitEncrypt("k", s, 3, 3));
    EXPECT_EQ(s->GetReferenceCount(), 2);
    des.Flush();
    EXPECT_EQ(s->GetReferenceCount(), 1);
    EXPECT_FALSE(des.IsSetUp());
    s->Release();
}

TEST(CipherStream, AFailingSinkEndsTheStream)
{
    CLimitedSink sink(30); // one 24-byte block and part of the next
    CQzDES des;
    ASSERT_TRUE(des.InitEncrypt("k", &sink, 3, 3));
    std::string plain(48, 'p');
    uint32_t done = 0;
    EXPECT_FALSE(des.Write(plain.data(), 48, &done));
    EXPECT_FALSE(des.Write("x", 1, &done)); // ended
    EXPECT_TRUE(des.Flush());               // nothing more to write once ended

    CLimitedSink stuck(0, false); // takes nothing, without an error
    CQzAES aes;
    ASSERT_TRUE(aes.InitEncrypt("k", &stuck, 128));
    EXPECT_TRUE(aes.WriteString("short"));
    EXPECT_FALSE(aes.Flush()); // the last block could not be written
}

TEST(CipherStream, ReplacedDerivationKeyChangesTheKey)
{
    std::vector<uint8_t> alt = Hex(kAltDerivationKey);
    CQzMemoryStream a(1024), b(1024), c(1024);
    CQzDES builtIn, replaced, explicitDefault;
    ASSERT_TRUE(builtIn.InitEncrypt("secret", &a, 3, 3));
    ASSERT_TRUE(replaced.InitEncrypt("secret", &b, 3, 3, alt.data()));
    ASSERT_TRUE(explicitDefault.InitEncrypt("secret", &c, 3, 3, g_QzDesDefaultDerivationKey));
    for (CQzDES* d : {&builtIn, &replaced, &explicitDefault}) {
        ASSERT_TRUE(d->WriteString("same plain text"));
        d->Flush();
    }
    EXPECT_NE(Contents(a), Contents(b));
    EXPECT_EQ(Contents(a), Contents(c));

    // The replaced key is the fold of the text under it, used as K1, K2, K3.
    std::vector<uint8_t> folded = Hex(kAltDerivationFold);
    QzDesSchedules s;
    std::memset(&s, 0, sizeof s);
    QzDesSetSchedules(&s, folded.data(), 3, true);
    uint8_t block[24] = {};
    std::memcpy(block, "same plain text", 15);
    QzDesCipherBlock(&s, 3, block);
    EXPECT_EQ(Contents(b), ToHex(block, 24));
}
