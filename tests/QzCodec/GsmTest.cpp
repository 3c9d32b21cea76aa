#include <gtest/gtest.h>

#include <cstdint>
#include <gsm.h>
#include <spandsp/telephony.h>
#include <spandsp/gsm0610.h>

#include <vector>

#include "QzCodec/QzCodec.h"
#include "QzCodec/pvc/PvcState.h"
#include "tests/QzCodec/CoderTestUtil.h"
#include "tests/QzCodec/Speech.h"

namespace
{

struct Oracles {
    Oracles()
    {
        libgsmEncoder = gsm_create();
        libgsmDecoder = gsm_create();
        spandspEncoder = gsm0610_init(nullptr, GSM0610_PACKING_VOIP);
        spandspDecoder = gsm0610_init(nullptr, GSM0610_PACKING_VOIP);
    }
    ~Oracles()
    {
        gsm_destroy(libgsmEncoder);
        gsm_destroy(libgsmDecoder);
        gsm0610_free(spandspEncoder);
        gsm0610_free(spandspDecoder);
    }
    gsm libgsmEncoder;
    gsm libgsmDecoder;
    gsm0610_state_t* spandspEncoder;
    gsm0610_state_t* spandspDecoder;
};

// Our single packets, libgsm and spandsp's GSM 06.10 agree byte for byte, and decode to
// the same samples.
TEST(Gsm, SinglePacketsMatchLibgsmAndSpandspOnSpeech)
{
    pvcHint(1, 0);
    const std::vector<int16_t>& speech = TestSpeech();
    Oracles oracles;
    PvcStatePtr encoder = NewEncoder(3);
    PvcStatePtr decoder = NewDecoder();
    ASSERT_TRUE(pvcDecStateSetCodec(decoder.get(), 3));
    size_t frames = 0;
    for (size_t at = 0; at + 160 <= speech.size(); at += 160, ++frames) {
        std::vector<int16_t> frame(speech.begin() + static_cast<long>(at),
                                   speech.begin() + static_cast<long>(at) + 160);
        uint8_t ours[33];
        ASSERT_EQ(QzSinglePacketEncode(ours, 160, frame.data(), 33, nullptr, encoder.get()), 33);
        uint8_t libgsm[33];
        gsm_encode(oracles.libgsmEncoder, frame.data(), libgsm);
        uint8_t spandsp[33];
        ASSERT_EQ(gsm0610_encode(oracles.spandspEncoder, spandsp, frame.data(), 160), 33);
        ASSERT_EQ(std::vector<uint8_t>(ours, ours + 33), std::vector<uint8_t>(libgsm, libgsm + 33)) << at;
        ASSERT_EQ(std::vector<uint8_t>(ours, ours + 33), std::vector<uint8_t>(spandsp, spandsp + 33)) << at;

        std::vector<int16_t> decoded(160), byLibgsm(160), bySpandsp(160);
        ASSERT_EQ(QzSinglePacketDecode(0, ours, 33, decoded.data(), 160, nullptr, decoder.get()), 160);
        ASSERT_EQ(gsm_decode(oracles.libgsmDecoder, libgsm, byLibgsm.data()), 0);
        ASSERT_EQ(gsm0610_decode(oracles.spandspDecoder, bySpandsp.data(), spandsp, 33), 160);
        ASSERT_EQ(decoded, byLibgsm) << at;
        ASSERT_EQ(decoded, bySpandsp) << at;
    }
    EXPECT_GT(frames, 100u);
}

// The cheaper hint turns libgsm's long-term-prediction cut on for the next frame coded.
TEST(Gsm, HintTwoCodesWithTheLongTermPredictionCut)
{
    const std::vector<int16_t>& speech = TestSpeech();
    gsm cut = gsm_create();
    int on = 1;
    const bool supported = gsm_option(cut, GSM_OPT_LTP_CUT, &on) != -1;
    PvcStatePtr encoder = NewEncoder(3);
    pvcHint(2, 0);
    bool differs = false;
    for (size_t at = 0; at + 160 <= speech.size(); at += 160) {
        std::vector<int16_t> frame(speech.begin() + static_cast<long>(at),
                                   speech.begin() + static_cast<long>(at) + 160);
        uint8_t ours[33], theirs[33];
        ASSERT_EQ(QzSinglePacketEncode(ours, 160, frame.data(), 33, nullptr, encoder.get()), 33);
        gsm_encode(cut, frame.data(), theirs);
        ASSERT_EQ(std::vector<uint8_t>(ours, ours + 33), std::vector<uint8_t>(theirs, theirs + 33)) << at;
        if (supported) {
            gsm plain = gsm_create();
            uint8_t full[33];
            gsm_encode(plain, frame.data(), full);
            gsm_destroy(plain);
            differs =
                differs || std::vector<uint8_t>(full, full + 33) != std::vector<uint8_t>(ours, ours + 33);
        }
    }
    pvcHint(1, 0);
    gsm_destroy(cut);
    if (supported) {
        EXPECT_TRUE(differs);
    }
}

TEST(Gsm, LostFlagRestartsTheSingleDecoder)
{
    const std::vector<int16_t>& speech = TestSpeech();
    PvcStatePtr encoder = NewEncoder(3);
    uint8_t first[33], second[33];
    QzSinglePacketEncode(first, 160, speech.data() + 4000, 33, nullptr, encoder.get());
    QzSinglePacketEncode(second, 160, speech.data() + 4160, 33, nullptr, encoder.get());

    auto decodeSecond = [&](bool afterFirst, int32_t lost) {
        PvcStatePtr decoder = NewDecoder();
        pvcDecStateSetCodec(decoder.get(), 3);
        std::vector<int16_t> out(160);
        if (afterFirst)
            QzSinglePacketDecode(0, first, 33, out.data(), 160, nullptr, decoder.get());
        EXPECT_EQ(QzSinglePacketDecode(lost, second, 33, out.data(), 160, nullptr, decoder.get()), 160);
        return out;
    };
    const std::vector<int16_t> fresh = decodeSecond(false, 0);
    EXPECT_EQ(decodeSecond(true, 1), fresh);
    EXPECT_NE(decodeSecond(true, 0), fresh);
}

} // namespace
