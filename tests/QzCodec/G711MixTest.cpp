#include <gtest/gtest.h>

#include <spandsp/telephony.h>
#include <spandsp/bit_operations.h>
#include <spandsp/g711.h>

#include <string>
#include <vector>

#include "QzCodec/QzCodec.h"

namespace
{

TEST(CodecInfo, EveryIdHasItsRowAndOthersTheTerminator)
{
    struct Case {
        int32_t id;
        const char* shortName;
        const char* description;
        uint32_t codecId;
        uint8_t usable;
    } cases[] = {
        {1, "lpc-10", "LPC-10 2.4 Kbps codec", 1, 1},
        {2, "lpc", "LPC 4.8 Kbps codec", 2, 1},
        {3, "Gsm", "GSM 13.2 Kbps codec", 3, 1},
        {4, "adpcm", "Intel/DVI ADPCM 32 Kbps codec", 4, 1},
        {5, "u-law", "G.711 u-law 64 Kbps codec", 5, 1},
        {6, "OpenLPC 1.4", "OpenLPC 1.4 Kbps codec", 6, 1},
        {7, "OpenLPC 1.8", "OpenLPC 1.8 Kbps codec", 7, 1},
        {8, "CELP 4.5", "CELP 4.5 Kbps codec", 8, 1},
        {9, "CELP 3.0", "CELP 3.0 Kbps codec", 9, 1},
        {10, "CELP 2.3", "CELP 2.3 Kbps codec", 10, 1},
        {11, "a-law", "G.711 a-law 64 Kbps codec", 11, 1},
        {0, "Unknown", "Unknown", 0, 0},
        {12, "Unknown", "Unknown", 0, 0},
        {-1, "Unknown", "Unknown", 0, 0},
        {-2147483647 - 1, "Unknown", "Unknown", 0, 0},
    };
    for (const Case& c : cases) {
        const QzCodecInfo* info = QzGetCodecInfo(c.id);
        ASSERT_NE(info, nullptr) << c.id;
        EXPECT_STREQ(info->shortName, c.shortName) << c.id;
        EXPECT_STREQ(info->description, c.description) << c.id;
        EXPECT_EQ(info->codecId, c.codecId) << c.id;
        EXPECT_EQ(info->usable, c.usable) << c.id;
    }
}

TEST(G711, FixedExamples)
{
    struct Case {
        int16_t sample;
        uint8_t ulaw;
        uint8_t alaw;
    } cases[] = {
        {0, 0xFF, 0xD5},
        {-1, 0x7E, 0x55},
        {32767, 0x80, 0xAA},
        {-32768, 0x00, 0x2A},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(QzLinearToULawSample(c.sample), c.ulaw) << c.sample;
        EXPECT_EQ(QzLinearToALawSample(c.sample), c.alaw) << c.sample;
    }
}

TEST(G711, SegmentSearchFindsTheFirstEndNotBelow)
{
    const int16_t ends[3] = {10, 20, 30};
    struct Case {
        int32_t value;
        int32_t index;
    } cases[] = {{-5, 0}, {10, 0}, {11, 1}, {20, 1}, {30, 2}, {31, 3}};
    for (const Case& c : cases)
        EXPECT_EQ(QzG711SegmentSearch(c.value, ends, 3), c.index) << c.value;
    EXPECT_EQ(QzG711SegmentSearch(0, ends, 0), 0);
}

// A-law encoding and both decodings agree with spandsp on every input.
TEST(G711, ALawAndBothDecodersAgreeWithSpandsp)
{
    for (int32_t s = -32768; s <= 32767; ++s)
        ASSERT_EQ(QzLinearToALawSample(static_cast<int16_t>(s)), linear_to_alaw(s)) << s;
    for (int32_t code = 0; code < 256; ++code) {
        ASSERT_EQ(QzALawToLinearSample(static_cast<uint8_t>(code)),
                  alaw_to_linear(static_cast<uint8_t>(code)))
            << code;
        ASSERT_EQ(QzULawToLinearSample(static_cast<uint8_t>(code)),
                  ulaw_to_linear(static_cast<uint8_t>(code)))
            << code;
    }
}

// Our u-law quantises the sample shifted right by 2 (rounding toward minus infinity),
// spandsp the sample itself: they agree on every multiple of 4, and for any sample we
// give spandsp's code of the sample rounded down to a multiple of 4. That differs from
// spandsp's own code only for negative samples just past a decision level (-1 among
// them: 0x7E here, 0x7F there).
TEST(G711, ULawFollowsTheShiftedArithmeticWhereSpandspDiffers)
{
    int differing = 0;
    for (int32_t s = -32768; s <= 32767; ++s) {
        const uint8_t ours = QzLinearToULawSample(static_cast<int16_t>(s));
        ASSERT_EQ(ours, linear_to_ulaw(s & ~3)) << s;
        if (ours != linear_to_ulaw(s)) {
            ++differing;
            ASSERT_LT(s, 0) << s;
            ASSERT_EQ(ours + 1, linear_to_ulaw(s)) << s; // one step larger in magnitude
        }
    }
    EXPECT_GT(differing, 0);
    EXPECT_EQ(linear_to_ulaw(-1), 0x7F);
}

// Every sample: the block forms use tables made from the single-value forms.
TEST(G711, BlockFormsConvertEveryElementAndIgnoreCountsBelowOne)
{
    std::vector<int16_t> samples;
    for (int32_t s = -32768; s <= 32767; ++s)
        samples.push_back(static_cast<int16_t>(s));
    const int32_t n = static_cast<int32_t>(samples.size());
    std::vector<uint8_t> ulaw(n + 1, 0xEE), alaw(n + 1, 0xEE);
    EXPECT_EQ(QzLinearToULaw(samples.data(), ulaw.data(), n), n);
    EXPECT_EQ(QzLinearToALaw(samples.data(), alaw.data(), n), n);
    EXPECT_EQ(ulaw[n], 0xEE);
    std::vector<int16_t> back(n + 1, 1234);
    EXPECT_EQ(QzULawToLinear(ulaw.data(), back.data(), n), n);
    EXPECT_EQ(back[n], 1234);
    for (int32_t i = 0; i < n; ++i) {
        ASSERT_EQ(ulaw[i], QzLinearToULawSample(samples[i]));
        ASSERT_EQ(alaw[i], QzLinearToALawSample(samples[i]));
        ASSERT_EQ(back[i], QzULawToLinearSample(ulaw[i]));
    }
    EXPECT_EQ(QzALawToLinear(alaw.data(), back.data(), n), n);
    for (int32_t i = 0; i < n; ++i)
        ASSERT_EQ(back[i], QzALawToLinearSample(alaw[i]));

    for (int32_t count : {0, -1, -100}) {
        uint8_t byte = 0xEE;
        int16_t sample = 1234;
        EXPECT_EQ(QzLinearToULaw(&sample, &byte, count), count);
        EXPECT_EQ(QzLinearToALaw(&sample, &byte, count), count);
        EXPECT_EQ(QzULawToLinear(&byte, &sample, count), count);
        EXPECT_EQ(QzALawToLinear(&byte, &sample, count), count);
        EXPECT_EQ(byte, 0xEE);
        EXPECT_EQ(sample, 1234);
    }
}

TEST(Mix, TwoStreamsSaturate)
{
    struct Case {
        int16_t a, b, sum;
    } cases[] = {
        {30000, 10000, 32767}, {-30000, -10000, -32768}, {100, -250, -150},
        {32767, -32768, -1},   {-32768, 0, -32768},
    };
    for (const Case& c : cases) {
        int16_t out = 0;
        QzMixSaturated(&out, &c.a, &c.b, 1);
        EXPECT_EQ(out, c.sum) << c.a << " + " << c.b;
    }
}

TEST(Mix, TwoStreamsIntoOneOfThemAndCountZero)
{
    int16_t a[3] = {1, 2, 30000};
    const int16_t b[3] = {10, 20, 30000};
    QzMixSaturated(a, a, b, 3);
    EXPECT_EQ(a[0], 11);
    EXPECT_EQ(a[1], 22);
    EXPECT_EQ(a[2], 32767);
    QzMixSaturated(a, b, b, 0);
    EXPECT_EQ(a[0], 11);
}

TEST(Mix, ManyStreamsSumBeforeTheClamp)
{
    const int16_t s1[4] = {30000, -30000, 20000, 5};
    const int16_t s2[4] = {30000, -30000, 20000, 6};
    const int16_t s3[4] = {-30000, 30000, -50, 7};
    const int16_t* streams[3] = {s1, s2, s3};
    int16_t out[4] = {};
    EXPECT_EQ(pvcMix(out, streams, 3, 4), 4);
    // 30000 + 30000 - 30000 is 30000: the clamp applies to the whole sum only.
    EXPECT_EQ(out[0], 30000);
    EXPECT_EQ(out[1], -30000);
    EXPECT_EQ(out[2], 32767);
    EXPECT_EQ(out[3], 18);

    int16_t none[2] = {5, 5};
    EXPECT_EQ(pvcMix(none, streams, 0, 2), 2);
    EXPECT_EQ(none[0], 0);
    EXPECT_EQ(none[1], 0);
    EXPECT_EQ(pvcMix(none, streams, 3, 0), 0);
    EXPECT_EQ(pvcMix(none, streams, 3, -4), -4);
}

} // namespace
