#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "QzUtils/CQzAES.h"
#include "QzUtils/CQzDES.h"
#include "QzUtils/CQzMarshal.h"
#include "QzUtils/CQzMemoryStream.h"
#include "tests/QzUtils/CryptoTestUtil.h"
#include "QzUtils/QzUtilsHelpers.h"

namespace
{

class CEmpty : public CQzMarshalMessage
{
  public:
    CEmpty() : CQzMarshalMessage(1) {}
};

// The message of the checked-in frame vectors: type 0x42.
class CSample : public CQzMarshalMessage
{
  public:
    CSample() : CQzMarshalMessage(0x42) {}
    QZ_MARSHAL_FIELD(uint32_t, m_dwValue);
    QZ_MARSHAL_FIELD(CQzString, m_cText);
    QZ_MARSHAL_FIELD(CQzMarshalBlock, m_pData);

    void Fill()
    {
        m_dwValue = 0x01020304;
        m_cText = "hello";
        m_pData.Assign("\xDE\xAD\xBE\xEF", 4);
    }
};

class CAllKinds : public CQzMarshalMessage
{
  public:
    CAllKinds() : CQzMarshalMessage(0x7FFFFFFF) {}
    QZ_MARSHAL_FIELD(uint8_t, m_byByte);
    QZ_MARSHAL_FIELD(bool, m_bFlag);
    QZ_MARSHAL_FIELD(uint16_t, m_wPort);
    QZ_MARSHAL_FIELD(uint32_t, m_dwReason);
    QZ_MARSHAL_FIELD(GUID, m_tTestGUID);
    QZ_MARSHAL_FIELD(CQzString, m_cUsername);
    QZ_MARSHAL_FIELD(CQzMarshalBlock, m_pBlock);
};

class CDwordAndText : public CQzMarshalMessage
{
  public:
    CDwordAndText() : CQzMarshalMessage(5) {}
    QZ_MARSHAL_FIELD(uint32_t, m_dwA);
    QZ_MARSHAL_FIELD(CQzString, m_cB);
};

class CBlockOnly : public CQzMarshalMessage
{
  public:
    CBlockOnly() : CQzMarshalMessage(9) {}
    QZ_MARSHAL_FIELD(CQzMarshalBlock, m_pBlock);
};

const GUID kGuid{0x00112233, 0x4455, 0x6677, {0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}};

// A frame built by MarshalMessage, freed at scope end.
struct Frame {
    uint8_t* data = nullptr;
    uint32_t length = 0;
    bool ok = false;
    Frame(IQzMarshal* m, uint32_t serial, uint32_t algorithm, const char* key,
          const uint8_t* derivation = nullptr)
    {
        ok = CQzMarshal::MarshalMessage(m, &data, &length, serial, algorithm, key, derivation);
    }
    ~Frame() { QzFree(data); }
    std::vector<uint8_t> Bytes() const { return std::vector<uint8_t>(data, data + length); }
    std::string HexText() const { return ToHex(data, length); }
};

// Every receiving step: header, envelope, magic, serial, fields.
bool Receive(const std::vector<uint8_t>& frame, const char* key, IQzMarshal* message,
             uint32_t* type = nullptr, uint32_t* serial = nullptr)
{
    uint8_t* plain = nullptr;
    const uint8_t* fields = nullptr;
    uint32_t fieldsLength = 0, t = 0, s = 0;
    if (!CQzMarshal::OpenFrame(frame.data(), uint32_t(frame.size()), key, &t, &s, &plain, &fields,
                               &fieldsLength))
        return false;
    const uint8_t* cursor = fields;
    bool ok = CQzMarshal::Unmarshal(message, cursor, fieldsLength);
    QzFree(plain);
    if (type != nullptr)
        *type = t;
    if (serial != nullptr)
        *serial = s;
    return ok;
}

} // namespace

TEST(Marshal, EmptyMessageFrames)
{
    CEmpty m;
    Frame plain(&m, 7, 0, "key");
    ASSERT_TRUE(plain.ok);
    EXPECT_EQ(plain.HexText(), Lower("00000001 00000008 DA1F7AD1 00000007"));

    Frame one(&m, 7, 1, "key");
    ASSERT_TRUE(one.ok);
    EXPECT_EQ(one.HexText(), plain.HexText());

    Frame six(&m, 7, 6, "key");
    EXPECT_FALSE(six.ok);
    EXPECT_EQ(six.data, nullptr);
    EXPECT_EQ(six.length, 0u);

    // AES-128: one block holding the 8 plain bytes and 8 zeros.
    Frame aes(&m, 7, 3, "key");
    ASSERT_TRUE(aes.ok);
    ASSERT_EQ(aes.length, 32u);
    EXPECT_EQ(aes.HexText().substr(0, 32), Lower("80000001 00000018 00000003 00000008"));
    CQzMemoryStream expected(1024);
    CQzAES cipher;
    ASSERT_TRUE(cipher.InitEncrypt("key", &expected, 128));
    const uint8_t body[8] = {0xDA, 0x1F, 0x7A, 0xD1, 0, 0, 0, 7};
    uint32_t done = 0;
    ASSERT_TRUE(cipher.Write(body, 8, &done));
    cipher.Flush();
    EXPECT_EQ(aes.HexText().substr(32), ToHex(expected.GetBuffer(), expected.GetSize()));

    // Triple DES: one 24-byte block.
    Frame des(&m, 7, 2, "key");
    ASSERT_TRUE(des.ok);
    EXPECT_EQ(des.length, 40u);
    EXPECT_EQ(des.HexText().substr(0, 32), Lower("80000001 00000020 00000002 00000008"));

    uint8_t* none = reinterpret_cast<uint8_t*>(&m);
    uint32_t noneLength = 5;
    EXPECT_FALSE(CQzMarshal::MarshalMessage(nullptr, &none, &noneLength, 0, 0, ""));
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(noneLength, 0u);
}

TEST(Marshal, FramesMatchTheCheckedInAnswersAndRoundTrip)
{
    for (const FrameVector& v : kFrameVectors) {
        std::string key = TextOf(v.keyText);
        CSample m;
        m.Fill();
        Frame f(&m, 9, v.algorithm, key.c_str());
        ASSERT_TRUE(f.ok) << v.algorithm;
        EXPECT_EQ(f.HexText(), v.frame) << v.algorithm;

        CSample got;
        uint32_t type = 0, serial = 0;
        ASSERT_TRUE(Receive(Hex(v.frame), key.c_str(), &got, &type, &serial)) << v.algorithm;
        EXPECT_EQ(type, 0x42u);
        EXPECT_EQ(serial, 9u);
        EXPECT_EQ(got.m_dwValue, 0x01020304u);
        EXPECT_EQ(std::string(got.m_cText), "hello");
        ASSERT_EQ(got.m_pData.GetLength(), 4u);
        EXPECT_EQ(ToHex(got.m_pData.GetData(), 4), "deadbeef");
        EXPECT_EQ(got.m_pData.GetData()[4], 0); // two zero bytes behind the block
        EXPECT_EQ(got.m_pData.GetData()[5], 0);

        if (v.algorithm >= 2) {
            CSample wrongKey;
            EXPECT_FALSE(Receive(Hex(v.frame), "another key", &wrongKey)) << v.algorithm;
        }
    }
}

TEST(Marshal, FieldEncodings)
{
    CAllKinds m;
    m.m_byByte = 0xAB;
    m.m_bFlag = true;
    m.m_wPort = 5060;
    m.m_dwReason = 0xCAFEBABE;
    m.m_tTestGUID = kGuid;
    Frame f(&m, 0, 0, nullptr);
    ASSERT_TRUE(f.ok);
    EXPECT_EQ(m.GetMarshalSize(), 1u + 1 + 2 + 4 + 16 + 2 + 4);
    EXPECT_EQ(f.HexText().substr(32), Lower("AB 01 13C4 CAFEBABE"
                                            "FFEEDDCCBBAA9988 6677 4455 00112233"
                                            "0000 00000000"));

    CAllKinds back;
    ASSERT_TRUE(Receive(f.Bytes(), nullptr, &back));
    EXPECT_EQ(back.m_byByte, 0xAB);
    EXPECT_TRUE(back.m_bFlag);
    EXPECT_EQ(back.m_wPort, 5060);
    EXPECT_EQ(back.m_dwReason, 0xCAFEBABEu);
    EXPECT_EQ(back.m_tTestGUID, kGuid);
    EXPECT_TRUE(back.m_cUsername.IsEmpty());
    EXPECT_EQ(back.m_pBlock.GetLength(), 0u);
    EXPECT_FALSE(back.m_pBlock.IsEmpty()); // a block of 0 bytes was read

    back.Reset();
    EXPECT_EQ(back.m_dwReason, 0u);
    EXPECT_EQ(back.m_tTestGUID, GUID_NULL);
    EXPECT_TRUE(back.m_pBlock.IsEmpty());
}

TEST(Marshal, SizeCapBeforeAndAfterEnciphering)
{
    CBlockOnly m;
    std::vector<uint8_t> data(102385 - 4, 0x11);
    ASSERT_TRUE(m.m_pBlock.Assign(data.data(), uint32_t(data.size())));
    Frame over(&m, 1, 0, "");
    EXPECT_FALSE(over.ok);

    ASSERT_TRUE(m.m_pBlock.Assign(data.data(), uint32_t(data.size() - 1)));
    Frame at(&m, 1, 0, "");
    ASSERT_TRUE(at.ok);
    EXPECT_EQ(at.length, QZ_MARSHAL_FRAME_CAP);

    // With an envelope its 8-byte head counts too; 102,384 bytes of plain body are the
    // most, and that is a whole number of blocks for both ciphers.
    Frame atEnveloped(&m, 1, 3, "k");
    EXPECT_FALSE(atEnveloped.ok);
    for (uint32_t algorithm : {2u, 3u, 5u}) {
        ASSERT_TRUE(m.m_pBlock.Assign(data.data(), 102384 - 8 - 4));
        Frame fits(&m, 1, algorithm, "k");
        ASSERT_TRUE(fits.ok) << algorithm;
        EXPECT_EQ(fits.length, QZ_MARSHAL_FRAME_CAP);
        CBlockOnly back;
        ASSERT_TRUE(Receive(fits.Bytes(), "k", &back));
        EXPECT_EQ(back.m_pBlock.GetLength(), 102384u - 12);
        ASSERT_TRUE(m.m_pBlock.Assign(data.data(), 102384 - 8 - 4 + 1));
        Frame over(&m, 1, algorithm, "k");
        EXPECT_FALSE(over.ok) << algorithm;
    }

    // A text field holds at most 65,535 bytes.
    CDwordAndText t;
    t.m_cB = CQzString('x', 65536);
    Frame tooLong(&t, 1, 0, "");
    EXPECT_FALSE(tooLong.ok);
    t.m_cB = CQzString('x', 65535);
    Frame longest(&t, 1, 0, "");
    ASSERT_TRUE(longest.ok);
    CDwordAndText back;
    ASSERT_TRUE(Receive(longest.Bytes(), "", &back));
    EXPECT_EQ(back.m_cB.GetLength(), 65535u);
}

TEST(Marshal, ParseHeader)
{
    uint8_t data[200] = {0x80, 0, 0, 0x05, 0, 0, 0, 100};
    uint32_t type = 0, headerLength = 0, bodyLength = 0;
    bool encrypted = false;
    auto parse = [&](uint32_t n) {
        return CQzMarshal::ParseHeader(data, n, &type, &headerLength, &bodyLength, &encrypted);
    };
    EXPECT_EQ(parse(7), EQzFrameHeader::Incomplete);
    EXPECT_EQ(CQzMarshal::ParseHeader(nullptr, 8, &type, &headerLength, &bodyLength, &encrypted),
              EQzFrameHeader::Incomplete);
    EXPECT_EQ(parse(58), EQzFrameHeader::Incomplete);
    EXPECT_EQ(parse(107), EQzFrameHeader::Incomplete);
    EXPECT_EQ(parse(108), EQzFrameHeader::Complete);
    EXPECT_EQ(headerLength, 8u);
    EXPECT_EQ(bodyLength, 100u);
    EXPECT_EQ(type, 5u);
    EXPECT_TRUE(encrypted);
    EXPECT_EQ(parse(200), EQzFrameHeader::Complete);

    // A header announcing a frame above the cap is refused at once, not waited for.
    const std::pair<uint32_t, EQzFrameHeader> bodies[] = {
        {102392, EQzFrameHeader::Incomplete},   {102393, EQzFrameHeader::TooLarge},
        {0x7FFFFFFF, EQzFrameHeader::TooLarge}, {0xFFFFFFFF, EQzFrameHeader::TooLarge},
        {0xFFFFFFF8, EQzFrameHeader::TooLarge},
    };
    for (const auto& [body, expected] : bodies) {
        uint32_t be = body;
        QzReverseBytes(data + 4, &be, 4);
        EXPECT_EQ(parse(8), expected) << body;
        EXPECT_EQ(parse(200), expected) << body;
    }
}

TEST(Marshal, DecodeBodyRefusals)
{
    auto envelope = [](uint32_t algorithm, uint32_t plainLength, uint32_t cipherBytes) {
        std::vector<uint8_t> body(8 + cipherBytes, 0x5A);
        QzReverseBytes(body.data(), &algorithm, 4);
        QzReverseBytes(body.data() + 4, &plainLength, 4);
        return body;
    };
    auto decode = [](const std::vector<uint8_t>& body, uint32_t* length = nullptr) {
        uint8_t* plain = reinterpret_cast<uint8_t*>(1);
        uint32_t n = 99;
        bool ok = CQzMarshal::DecodeBody("k", body.data(), uint32_t(body.size()), &plain, &n);
        EXPECT_TRUE(ok || (plain == nullptr && n == 0));
        if (length != nullptr)
            *length = n;
        QzFree(plain);
        return ok;
    };
    uint32_t length = 1;
    EXPECT_TRUE(decode(envelope(3, 0, 0), &length)); // opens to nothing
    EXPECT_EQ(length, 0u);
    EXPECT_FALSE(decode(envelope(3, 102401, 102416)));
    EXPECT_FALSE(decode(envelope(0, 8, 16)));
    EXPECT_FALSE(decode(envelope(1, 8, 16)));
    EXPECT_FALSE(decode(envelope(6, 8, 16)));
    EXPECT_FALSE(decode(std::vector<uint8_t>(7, 0)));
    // Cipher text shorter than the plain length needs.
    EXPECT_FALSE(decode(envelope(3, 17, 16)));
    EXPECT_FALSE(decode(envelope(2, 8, 23)));
    EXPECT_TRUE(decode(envelope(2, 8, 24), &length));
    EXPECT_EQ(length, 8u);
    EXPECT_TRUE(decode(envelope(5, 32, 32)));
    EXPECT_TRUE(decode(envelope(4, 17, 40))); // bytes behind the last block are ignored
}

TEST(Marshal, UnmarshalChecksEveryFieldFirst)
{
    // dw, then a text whose length announces 3 bytes with none behind it.
    const uint8_t six[6] = {0, 0, 0, 1, 0, 3};
    CDwordAndText m;
    m.m_dwA = 77;
    const uint8_t* cursor = six;
    EXPECT_FALSE(CQzMarshal::Unmarshal(&m, cursor, 6));
    EXPECT_EQ(cursor, six);
    EXPECT_EQ(m.m_dwA, 77u); // nothing was read

    const uint8_t nine[10] = {0, 0, 0, 1, 0, 3, 'a', 'b', 'c', 'z'};
    cursor = nine;
    ASSERT_TRUE(CQzMarshal::Unmarshal(&m, cursor, 10));
    EXPECT_EQ(cursor, nine + 9); // the trailing byte is left
    EXPECT_EQ(m.m_dwA, 1u);
    EXPECT_EQ(std::string(m.m_cB), "abc");

    // A block length beyond the data, including one that would wrap a 32-bit sum.
    for (uint32_t announced : {5u, 0xFFFFFFFFu, 0xFFFFFFFCu}) {
        uint8_t data[8] = {0, 0, 0, 0, 1, 2, 3, 4};
        QzReverseBytes(data, &announced, 4);
        CBlockOnly b;
        cursor = data;
        EXPECT_FALSE(CQzMarshal::Unmarshal(&b, cursor, 8)) << announced;
        uint32_t left = 8;
        EXPECT_FALSE(b.Unmarshal(cursor, left)) << announced; // the message alone refuses too
        EXPECT_TRUE(b.m_pBlock.IsEmpty());
    }

    // Each fixed kind needs its bytes.
    CAllKinds all;
    const uint8_t bytes[64] = {};
    for (uint32_t n = 0; n < 1 + 1 + 2 + 4 + 16 + 2 + 4; ++n) {
        cursor = bytes;
        EXPECT_FALSE(CQzMarshal::Unmarshal(&all, cursor, n)) << n;
    }
    cursor = bytes;
    EXPECT_TRUE(CQzMarshal::Unmarshal(&all, cursor, 30));
    EXPECT_FALSE(CQzMarshal::Unmarshal(nullptr, cursor, 30));

    // A message without fields validates on nothing.
    CEmpty e;
    cursor = nullptr;
    EXPECT_TRUE(CQzMarshal::Unmarshal(&e, cursor, 0));
}

TEST(Marshal, TextsStopAtTheirFirstZeroByte)
{
    const uint8_t data[] = {0, 0, 0, 0, 0, 4, 'a', 0, 'b', 'c'};
    CDwordAndText m;
    const uint8_t* cursor = data;
    ASSERT_TRUE(CQzMarshal::Unmarshal(&m, cursor, sizeof data));
    EXPECT_EQ(std::string(m.m_cB), "a");
    EXPECT_EQ(m.m_cB.GetLength(), 1u);
    EXPECT_EQ(cursor, data + sizeof data);
}

TEST(Marshal, TruncatedOversizedAndCorruptedFramesFailCleanly)
{
    for (uint32_t algorithm = 0; algorithm <= 5; ++algorithm) {
        CAllKinds m;
        m.m_dwReason = 3;
        m.m_tTestGUID = kGuid;
        m.m_cUsername = "alice";
        m.m_pBlock.Assign("0123456789", 10);
        Frame f(&m, 1234, algorithm, "k");
        ASSERT_TRUE(f.ok);
        const std::vector<uint8_t> frame = f.Bytes();

        // Every truncation: the stream waits (Incomplete) and the frame does not open.
        for (uint32_t n = 0; n < frame.size(); ++n) {
            uint32_t type, header, body;
            bool encrypted;
            ASSERT_EQ(CQzMarshal::ParseHeader(frame.data(), n, &type, &header, &body, &encrypted),
                      EQzFrameHeader::Incomplete);
            std::vector<uint8_t> cut(frame.begin(), frame.begin() + n);
            CAllKinds out;
            EXPECT_FALSE(Receive(cut, "k", &out)) << algorithm << " cut " << n;
        }

        // A header whose body length is cut short (the frame claims fewer bytes).
        for (uint32_t body = 0; body + 8 < frame.size(); ++body) {
            std::vector<uint8_t> lying = frame;
            QzReverseBytes(lying.data() + 4, &body, 4);
            lying.resize(8 + body);
            CAllKinds out;
            EXPECT_FALSE(Receive(lying, "k", &out)) << algorithm << " body " << body;
        }

        // Every single-byte corruption is either refused or read within bounds.
        for (size_t i = 0; i < frame.size(); ++i) {
            for (uint8_t flip : {uint8_t{0x01}, uint8_t{0x80}, uint8_t{0xFF}}) {
                std::vector<uint8_t> bad = frame;
                bad[i] ^= flip;
                CAllKinds out;
                bool ok = Receive(bad, "k", &out);
                // The body length, and the magic or the algorithm behind it, decide.
                if (i >= 4 && i < 12) {
                    EXPECT_FALSE(ok) << algorithm << " byte " << i;
                }
                if (ok) {
                    EXPECT_LE(out.m_cUsername.GetLength() + out.m_pBlock.GetLength(), frame.size());
                }
            }
        }

        // Oversized: the header announces more than the cap.
        std::vector<uint8_t> huge = frame;
        uint32_t body = QZ_MARSHAL_FRAME_CAP;
        QzReverseBytes(huge.data() + 4, &body, 4);
        CAllKinds out;
        EXPECT_FALSE(Receive(huge, "k", &out));
    }
}

TEST(Marshal, ReplacedDesDerivationKeyTravelsOnBothSides)
{
    std::vector<uint8_t> alt = Hex(kAltDerivationKey);
    CSample m;
    m.Fill();
    Frame builtIn(&m, 5, 2, "k");
    Frame replaced(&m, 5, 2, "k", alt.data());
    ASSERT_TRUE(builtIn.ok);
    ASSERT_TRUE(replaced.ok);
    EXPECT_NE(builtIn.HexText(), replaced.HexText());

    uint8_t* plain = nullptr;
    const uint8_t* fields = nullptr;
    uint32_t length = 0;
    ASSERT_TRUE(CQzMarshal::OpenFrame(replaced.data, replaced.length, "k", nullptr, nullptr, &plain, &fields,
                                      &length, alt.data()));
    CSample back;
    ASSERT_TRUE(CQzMarshal::Unmarshal(&back, fields, length));
    EXPECT_EQ(std::string(back.m_cText), "hello");
    QzFree(plain);
    EXPECT_FALSE(CQzMarshal::OpenFrame(replaced.data, replaced.length, "k", nullptr, nullptr, &plain, &fields,
                                       &length));
}

TEST(Marshal, FieldHelpersCountOnTheirMessage)
{
    auto* m = new CSample();
    ASSERT_NE(m, nullptr);
    IQzMarshal* face = nullptr;
    ASSERT_EQ(m->QueryInterface(IQzMarshal::QzIID, reinterpret_cast<void**>(&face)), S_OK);
    IQzMarshal* field = &m->m_cText_Marshal;
    EXPECT_EQ(field->AddRef(), 2);
    EXPECT_EQ(field->GetMessageID(), 0u);
    EXPECT_EQ(face->GetMessageID(), 0x42u);
    m->m_cText = "abc";
    EXPECT_EQ(field->GetMarshalSize(), 5u);
    EXPECT_EQ(field->Release(), 1);
    EXPECT_EQ(face->Release(), 0);
}
