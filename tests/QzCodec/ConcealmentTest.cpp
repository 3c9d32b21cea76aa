#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "QzCodec/IQzCodecObjects.h"

namespace
{

struct Concealment {
    explicit Concealment(uint32_t history) : object(QzCreateConcealment(history)) {}
    ~Concealment()
    {
        if (object != nullptr)
            object->Release();
    }
    IQzConcealment* object;
};

TEST(Concealment, MatchPathReplaysWhatFollowedTheBestMatchAndRampsTheJoint)
{
    Concealment c(960);
    ASSERT_NE(c.object, nullptr);
    // A sine of period 80: the point 160 before the last one matches it exactly.
    std::vector<int16_t> history(960);
    for (size_t i = 0; i < history.size(); ++i)
        history[i] =
            static_cast<int16_t>(std::lround(10000.0 * std::sin(2.0 * M_PI * static_cast<double>(i) / 80.0)));
    c.object->AddGood(history.data(), 960);
    std::vector<int16_t> out(160);
    c.object->Conceal(out.data(), 160);
    // The replay starts at index 799; its first turning point is the crest at k = 21,
    // and the ramp runs there from the last played sample.
    const int32_t start = history[959];
    const int32_t step = (10000 - start) / 21;
    for (int k = 0; k < 21; ++k)
        EXPECT_EQ(out[k], start + (k + 1) * step) << k;
    for (int k = 21; k < 160; ++k)
        EXPECT_EQ(out[k], history[799 + k]) << k;
}

TEST(Concealment, ShortHistoryIsCopiedWholeThenMatched)
{
    Concealment c(960);
    std::vector<int16_t> history(100);
    for (int i = 0; i < 100; ++i)
        history[i] = static_cast<int16_t>(100 * i);
    c.object->AddGood(history.data(), 100);
    std::vector<int16_t> out(160);
    c.object->Conceal(out.data(), 160);
    // 100 copied, then 60 from the candidate 60 before the last (none nearer): the turn
    // at 99 is reached from the last played value 9900 with a zero step.
    for (int k = 0; k < 100; ++k)
        EXPECT_EQ(out[k], 9900) << k;
    for (int k = 100; k < 160; ++k)
        EXPECT_EQ(out[k], 100 * (k - 100 + 39)) << k;
}

TEST(Concealment, HistoryThatFitsTheRequestIsCopiedAndRampedFromZero)
{
    Concealment c(960);
    std::vector<int16_t> history(160);
    for (int i = 0; i < 160; ++i)
        history[i] = static_cast<int16_t>(i < 80 ? 100 * (i + 1) : 8000 - 100 * (i - 79));
    c.object->AddGood(history.data(), 160);
    std::vector<int16_t> out(160);
    c.object->Conceal(out.data(), 160);
    for (int k = 0; k < 79; ++k)
        EXPECT_EQ(out[k], (k + 1) * 101) << k; // 8000 / 79 from 0
    for (int k = 79; k < 160; ++k)
        EXPECT_EQ(out[k], history[k]) << k;
}

TEST(Concealment, NothingHeldGivesSilence)
{
    Concealment c(960);
    std::vector<int16_t> out(160, 77);
    c.object->Conceal(out.data(), 160);
    EXPECT_EQ(out, std::vector<int16_t>(160, 0));
}

// Whatever the pieces, the ring holds the last 960 samples oldest first.
TEST(Concealment, RingKeepsTheLastSamplesAcrossWraps)
{
    const std::vector<std::vector<uint32_t>> pieces = {
        {2000}, {900, 200}, {500, 500, 500}, {960}, {959, 1, 5}};
    for (const auto& sizes : pieces) {
        uint32_t total = 0;
        for (uint32_t n : sizes)
            total += n;
        std::vector<int16_t> all(total);
        for (uint32_t i = 0; i < total; ++i)
            all[i] = static_cast<int16_t>((i * 37) % 20000 - 10000);
        // A turn at the second sample makes the ramp touch out[0] only.
        all[total - 960] = 5000;
        all[total - 959] = 6000;
        all[total - 958] = 0;
        Concealment c(960);
        uint32_t at = 0;
        for (uint32_t n : sizes) {
            c.object->AddGood(all.data() + at, n);
            at += n;
        }
        std::vector<int16_t> out(960);
        c.object->Conceal(out.data(), 960);
        EXPECT_EQ(out[0], 6000);
        for (uint32_t k = 1; k < 960; ++k)
            ASSERT_EQ(out[k], all[total - 960 + k]) << sizes.size() << " pieces, k=" << k;
    }
}

TEST(Concealment, NullOrEmptyCallsDoNothing)
{
    Concealment c(960);
    c.object->AddGood(nullptr, 10);
    const int16_t one = 5;
    c.object->AddGood(&one, 0);
    int16_t out[4] = {1, 2, 3, 4};
    c.object->Conceal(out, 0);
    c.object->Conceal(nullptr, 4);
    EXPECT_EQ(out[0], 1);
    c.object->Conceal(out, 4);
    EXPECT_EQ(out[0], 0); // still nothing held
    EXPECT_EQ(QzCreateConcealment(0), nullptr);
}

} // namespace
