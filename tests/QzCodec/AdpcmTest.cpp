#include <gtest/gtest.h>

#include <cstdint>
#include <spandsp/telephony.h>
#include <spandsp/ima_adpcm.h>

#include <vector>

#include "QzCodec/QzCodec.h"
#include "QzCodec/pvc/PvcState.h"
#include "QzCodec/pvc/QzAdpcm.h"
#include "tests/QzCodec/CoderTestUtil.h"
#include "tests/QzCodec/Speech.h"

namespace
{

// Our packets carry count, value and index before the codes; spandsp's DVI4 blocks carry
// value, index and a reserved byte. The codes must be the same.
TEST(Adpcm, CodesEqualSpandspDvi4OnSpeech)
{
    const std::vector<int16_t>& speech = TestSpeech();
    ASSERT_GT(speech.size(), 8000u);
    ima_adpcm_state_t* oracle = ima_adpcm_init(nullptr, IMA_ADPCM_DVI4, 0);
    ASSERT_NE(oracle, nullptr);
    PvcStatePtr encoder = NewEncoder(4);
    size_t compared = 0;
    for (size_t at = 0; at + 160 <= speech.size(); at += 160) {
        std::vector<uint8_t> theirs(4 + 80);
        ASSERT_EQ(ima_adpcm_encode(oracle, theirs.data(), speech.data() + at, 160), 84);
        const std::vector<uint8_t> ours = EncodePacket(encoder.get(), speech.data() + at, 160);
        ASSERT_EQ(ours.size(), 5u + 2 + 3 + 80);
        ASSERT_TRUE(std::equal(ours.begin() + 10, ours.end(), theirs.begin() + 4)) << "frame at " << at;
        // Both carry the same predictor at the start of the block.
        EXPECT_EQ(ours[7], theirs[0]);
        EXPECT_EQ(ours[8], theirs[1]);
        EXPECT_EQ(ours[9], theirs[2]);
        compared += 160;
    }
    ima_adpcm_free(oracle);
    EXPECT_GT(compared, 8000u);
}

TEST(Adpcm, DecodesToSpandspsSamples)
{
    const std::vector<int16_t>& speech = TestSpeech();
    ima_adpcm_state_t* oracleEncoder = ima_adpcm_init(nullptr, IMA_ADPCM_DVI4, 0);
    ima_adpcm_state_t* oracleDecoder = ima_adpcm_init(nullptr, IMA_ADPCM_DVI4, 0);
    PvcStatePtr encoder = NewEncoder(4);
    PvcStatePtr decoder = NewDecoder();
    for (size_t at = 0; at + 160 <= speech.size(); at += 160) {
        std::vector<uint8_t> theirs(84);
        ima_adpcm_encode(oracleEncoder, theirs.data(), speech.data() + at, 160);
        std::vector<int16_t> expected(160);
        ASSERT_EQ(ima_adpcm_decode(oracleDecoder, expected.data(), theirs.data(), 84), 160);
        std::vector<uint8_t> packet = EncodePacket(encoder.get(), speech.data() + at, 160);
        std::vector<int16_t> samples(160);
        ASSERT_EQ(pvcPacketDecode(packet.data(), static_cast<int32_t>(packet.size()), samples.data(), 160,
                                  nullptr, decoder.get()),
                  160);
        ASSERT_EQ(samples, expected) << "frame at " << at;
    }
    ima_adpcm_free(oracleEncoder);
    ima_adpcm_free(oracleDecoder);
}

TEST(Adpcm, SilenceCodesToZeroBytesAndKeepsIndexZero)
{
    QzAdpcmState state{};
    const std::vector<int16_t> zeros(100, 0);
    std::vector<uint8_t> codes(50, 0xEE);
    EXPECT_EQ(AdpcmCoder(zeros.data(), codes.data(), 100, &state), 50);
    EXPECT_EQ(codes, std::vector<uint8_t>(50, 0x00));
    EXPECT_EQ(state.value, 0);
    EXPECT_EQ(state.index, 0);
    EXPECT_EQ(AdpcmCoder(zeros.data(), codes.data(), 0, &state), 0);
}

TEST(Adpcm, FullScaleStepSaturatesInsteadOfWrapping)
{
    QzAdpcmState state{};
    std::vector<int16_t> samples(400, 32767);
    std::vector<uint8_t> codes(200);
    AdpcmCoder(samples.data(), codes.data(), 400, &state);
    EXPECT_EQ(state.value, 32767);
    QzAdpcmState decoderState{};
    std::vector<int16_t> decoded(400);
    EXPECT_EQ(AdpcmDecoder(codes.data(), decoded.data(), 200, &decoderState), 400);
    for (int16_t s : decoded)
        ASSERT_GE(s, 0); // a wrap would turn negative
    EXPECT_EQ(decoded.back(), 32767);
    EXPECT_EQ(AdpcmDecoder(codes.data(), decoded.data(), 0, &decoderState), 0);
}

TEST(Adpcm, EachPacketDecodesAlone)
{
    const std::vector<int16_t>& speech = TestSpeech();
    PvcStatePtr encoder = NewEncoder(4);
    std::vector<std::vector<uint8_t>> packets;
    for (size_t at = 4000; at < 4000 + 5 * 160; at += 160)
        packets.push_back(EncodePacket(encoder.get(), speech.data() + at, 160));
    PvcStatePtr inSequence = NewDecoder();
    std::vector<std::vector<int16_t>> sequential;
    for (std::vector<uint8_t> packet : packets) {
        std::vector<int16_t> samples(160);
        pvcPacketDecode(packet.data(), static_cast<int32_t>(packet.size()), samples.data(), 160, nullptr,
                        inSequence.get());
        sequential.push_back(samples);
    }
    for (size_t i = 0; i < packets.size(); ++i) {
        PvcStatePtr alone = NewDecoder();
        std::vector<int16_t> samples(160);
        std::vector<uint8_t> packet = packets[i];
        ASSERT_EQ(pvcPacketDecode(packet.data(), static_cast<int32_t>(packet.size()), samples.data(), 160,
                                  nullptr, alone.get()),
                  160);
        EXPECT_EQ(samples, sequential[i]) << i;
    }
}

TEST(Adpcm, OddCountsGiveExactlyTheirSamples)
{
    const std::vector<int16_t>& speech = TestSpeech();
    for (int32_t n : {1, 7, 161}) {
        PvcStatePtr encoder = NewEncoder(4);
        std::vector<uint8_t> packet = EncodePacket(encoder.get(), speech.data() + 3000, n);
        ASSERT_EQ(packet.size(), 5u + 2 + 3 + static_cast<size_t>((n + 1) / 2)) << n;
        // Room for exactly n samples: the unused last nibble is never written out.
        std::vector<int16_t> samples(static_cast<size_t>(n));
        PvcStatePtr decoder = NewDecoder();
        EXPECT_EQ(pvcPacketDecode(packet.data(), static_cast<int32_t>(packet.size()), samples.data(), n,
                                  nullptr, decoder.get()),
                  n);
    }
}

TEST(Adpcm, SinglePacketCarriesTheStateWithoutACount)
{
    const std::vector<int16_t>& speech = TestSpeech();
    PvcStatePtr encoder = NewEncoder(4);
    std::vector<uint8_t> payload(3 + 80);
    // The room must hold the state and every code.
    EXPECT_EQ(QzSinglePacketEncode(payload.data(), 160, speech.data() + 5000, 82, nullptr, encoder.get()), 0);
    ASSERT_EQ(QzSinglePacketEncode(payload.data(), 160, speech.data() + 5000, 83, nullptr, encoder.get()),
              83);
    PvcStatePtr decoder = NewDecoder();
    ASSERT_TRUE(pvcDecStateSetCodec(decoder.get(), 4));
    std::vector<int16_t> samples(160);
    ASSERT_EQ(QzSinglePacketDecode(0, payload.data(), 83, samples.data(), 160, nullptr, decoder.get()), 160);
    QzAdpcmState state{static_cast<int16_t>((payload[0] << 8) | payload[1]), payload[2]};
    std::vector<int16_t> expected(160);
    AdpcmDecoder(payload.data() + 3, expected.data(), 80, &state);
    EXPECT_EQ(samples, expected);
}

} // namespace
