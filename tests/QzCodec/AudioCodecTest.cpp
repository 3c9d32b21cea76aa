#include <gtest/gtest.h>

#include <vector>

#include "QzCodec/CQzCodecModule.h"
#include "QzCodec/IQzCodecObjects.h"
#include "QzCodec/pvc/PvcCoder.h"
#include "QzUtils/CQzMemoryStream.h"
#include "tests/QzCodec/Speech.h"

namespace
{

// Holds a codec object and the memory stream it delivers to.
struct CodecFixture {
    CodecFixture(int32_t codecId, bool encoder, bool withDownstream = true)
    {
        if (withDownstream)
            downstream = new CQzMemoryStream();
        codec = QzCreateAudioCodec(QzGetCodecInfo(codecId), encoder, downstream);
    }
    ~CodecFixture()
    {
        if (codec != nullptr)
            codec->Release();
        if (downstream != nullptr)
            downstream->Release();
    }
    std::vector<uint8_t> Delivered() const
    {
        return std::vector<uint8_t>(downstream->GetBuffer(), downstream->GetBuffer() + downstream->GetSize());
    }
    CQzMemoryStream* downstream = nullptr;
    IQzAudioCodec* codec = nullptr;
};

const uint8_t* SpeechBytes(size_t sampleOffset)
{
    return reinterpret_cast<const uint8_t*>(TestSpeech().data() + sampleOffset);
}

TEST(AudioCodec, CreationFollowsTheRecord)
{
    struct Case {
        const char* what;
        const QzCodecInfo* info;
        bool encoder;
        bool made;
    } cases[] = {
        {"GSM encoder", QzGetCodecInfo(3), true, true},
        {"GSM decoder", QzGetCodecInfo(3), false, true},
        {"a-law encoder", QzGetCodecInfo(11), true, true},
        {"no record", nullptr, true, false},
        {"encoder on the terminator", QzGetCodecInfo(0), true, false},
        {"decoder on the terminator", QzGetCodecInfo(0), false, true},
        {"LPC-10 encoder", QzGetCodecInfo(1), true, true},
        {"CELP 2.3 encoder", QzGetCodecInfo(10), true, true},
    };
    for (const Case& c : cases) {
        IQzAudioCodec* codec = QzCreateAudioCodec(c.info, c.encoder, nullptr);
        EXPECT_EQ(codec != nullptr, c.made) << c.what;
        if (codec != nullptr) {
            EXPECT_EQ(codec->GetCodecInfo(), c.info) << c.what;
            codec->Release();
        }
    }
}

TEST(AudioCodec, GsmEncodeSingleNeedsRoomForTheFrame)
{
    CodecFixture f(3, true, false);
    ASSERT_NE(f.codec, nullptr);
    uint8_t out[40];
    EXPECT_EQ(f.codec->EncodeSingle(TestSpeech().data(), 160, out, 33), 33);
    EXPECT_EQ(f.codec->EncodeSingle(TestSpeech().data(), 160, out, 40), 33);
    EXPECT_EQ(f.codec->EncodeSingle(TestSpeech().data(), 160, out, 32), 0);
    // A decoder object has no encoder.
    CodecFixture d(3, false, false);
    EXPECT_EQ(d.codec->EncodeSingle(TestSpeech().data(), 160, out, 40), 0);
}

TEST(AudioCodec, GsmDecodeSingleRestartsOnlyOnTheLowByteOfTheLostFlag)
{
    CodecFixture e(3, true, false);
    uint8_t first[33], second[33];
    e.codec->EncodeSingle(TestSpeech().data() + 4000, 160, first, 33);
    e.codec->EncodeSingle(TestSpeech().data() + 4160, 160, second, 33);
    auto decodeSecond = [&](bool afterFirst, int32_t lost) {
        CodecFixture d(3, false, false);
        std::vector<int16_t> out(160);
        uint8_t a[33], b[33];
        std::copy(first, first + 33, a);
        std::copy(second, second + 33, b);
        if (afterFirst)
            d.codec->DecodeSingle(0, a, 33, out.data(), 160);
        EXPECT_EQ(d.codec->DecodeSingle(lost, b, 33, out.data(), 160), 160);
        return out;
    };
    const std::vector<int16_t> fresh = decodeSecond(false, 0);
    EXPECT_EQ(decodeSecond(true, 1), fresh);
    EXPECT_EQ(decodeSecond(true, 0x101), fresh);
    EXPECT_NE(decodeSecond(true, 0x100), fresh);
}

TEST(AudioCodec, ULawEncoderPacketsFramesOf240)
{
    CodecFixture f(5, true);
    uint32_t done = 0;
    EXPECT_TRUE(f.codec->Write(SpeechBytes(0), 400, &done));
    EXPECT_EQ(done, 400u);
    EXPECT_TRUE(f.Delivered().empty()); // 200 samples: not yet a frame
    EXPECT_TRUE(f.codec->Write(SpeechBytes(200), 80, &done));
    const std::vector<uint8_t> packet = f.Delivered();
    ASSERT_EQ(packet.size(), 5u + 2 + 240);
    EXPECT_EQ(pvcPacketIsVoice(packet.data(), static_cast<int32_t>(packet.size())), 1);
    EXPECT_EQ(packet[2], 5);
    EXPECT_EQ((packet[5] << 8) | packet[6], 240);
    for (int i = 0; i < 240; ++i)
        ASSERT_EQ(packet[7 + i], QzLinearToULawSample(TestSpeech()[i]));
}

TEST(AudioCodec, WritesThatAreRefused)
{
    CodecFixture encoder(3, true);
    uint32_t done = 99;
    EXPECT_FALSE(encoder.codec->Write(SpeechBytes(0), 3, &done));
    EXPECT_EQ(done, 0u);
    EXPECT_FALSE(encoder.codec->Write(nullptr, 4, &done));
    EXPECT_FALSE(encoder.codec->Write(SpeechBytes(0), 0, &done));
    CodecFixture alone(3, true, false);
    EXPECT_FALSE(alone.codec->Write(SpeechBytes(0), 320, &done));
    EXPECT_EQ(done, 0u);
    uint8_t junk[10] = {};
    CodecFixture decoder(3, false);
    EXPECT_FALSE(decoder.codec->Write(junk, 10, &done)); // not a packet
    EXPECT_TRUE(decoder.Delivered().empty());
}

TEST(AudioCodec, FlushPadsTheLastFrameWithSilenceAndDeactivates)
{
    CodecFixture f(3, true);
    EXPECT_TRUE(f.codec->Write(SpeechBytes(0), 200, nullptr)); // 100 samples of a 160 frame
    EXPECT_TRUE(f.Delivered().empty());
    EXPECT_TRUE(f.codec->Flush());
    const std::vector<uint8_t> packet = f.Delivered();
    ASSERT_EQ(packet.size(), 5u + 2 + 33);
    // The same frame coded by hand: the 100 samples and 60 zeros.
    std::vector<int16_t> padded(TestSpeech().begin(), TestSpeech().begin() + 100);
    padded.resize(160, 0);
    PvcCodecState* state = pvcNewEncState();
    pvcEncStateSetCodec(state, 3);
    std::vector<uint8_t> expected(40);
    ASSERT_EQ(pvcPacketEncode(expected.data(), 160, padded.data(), 40, nullptr, state), 40);
    pvcDeleteEncState(state);
    EXPECT_EQ(packet, expected);
    // Inactive now.
    EXPECT_FALSE(f.codec->Write(SpeechBytes(0), 320, nullptr));
}

TEST(AudioCodec, DecoderWritesTheSamplesOfEachPacket)
{
    CodecFixture e(4, true);
    ASSERT_TRUE(e.codec->Write(SpeechBytes(1000), 480, nullptr));
    const std::vector<uint8_t> packets = e.Delivered();
    ASSERT_EQ(packets.size(), 5u + 2 + 3 + 120);
    CodecFixture d(4, false);
    uint32_t done = 0;
    EXPECT_TRUE(d.codec->Write(packets.data(), static_cast<uint32_t>(packets.size()), &done));
    EXPECT_EQ(done, packets.size());
    EXPECT_EQ(d.Delivered().size(), 480u);
}

TEST(CodecModule, StartSetsFullQualityAndTheTablesAreEmpty)
{
    pvcHint(3, 0);
    CQzCodecModule* module = new CQzCodecModule();
    EXPECT_TRUE(module->OnStart());
    EXPECT_EQ(PvcHintLtpCut(), 0);
    EXPECT_EQ(PvcHintCelpSearch(), 256);
    ASSERT_NE(module->GetErrorCodeMap(), nullptr);
    EXPECT_EQ(module->GetErrorCodeMap()[0].code, 0u);
    ASSERT_NE(module->GetErrorTextTable(), nullptr);
    EXPECT_EQ(module->GetErrorTextTable()[0].textId, 0u);
    QzSetCodecModule(module);
    EXPECT_EQ(QzGetCodecModule(), module);
    QzSetCodecModule(nullptr);
    module->Release();
}

} // namespace
