// The signal-processing shortcuts give what the plain forms give, to the bit.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "QzCodec/ilbc/IlbcDsp.h"
#include "QzCodec/ilbc/IlbcExcitation.h"
#include "QzCodec/ilbc/IlbcFrame.h"
#include "QzCodec/ilbc/IlbcTables.h"

using namespace QzIlbc;

namespace
{

std::vector<float> Noise(size_t count, uint32_t seed, float scale)
{
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> value(-scale, scale);
    std::vector<float> made(count);
    for (float& v : made)
        v = value(random);
    return made;
}

bool SameBits(float a, float b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

} // namespace

TEST(IlbcDsp, DotsAlongGiveDotsSumsWithAndWithoutEnergies)
{
    struct Case {
        int length;
        int count;
    };
    // Lengths of whole and partial groups of eight; counts of whole and partial groups
    // of four, and more windows than the energies take in one go.
    const Case cases[] = {{80, 101}, {80, 13}, {80, 1}, {40, 12}, {22, 7}, {83, 9}, {16, 300}, {5, 6}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "length " << c.length << ", count " << c.count);
        const std::vector<float> a = Noise(c.length, 1, 3000.0f);
        const std::vector<float> b = Noise(c.length + c.count, 2, 3000.0f);
        std::vector<float> cross(c.count), energy(c.count), crossOnly(c.count);
        DotsAlong(a.data(), b.data(), c.length, c.count, cross.data(), energy.data());
        DotsAlong(a.data(), b.data(), c.length, c.count, crossOnly.data(), nullptr);
        for (int i = 0; i < c.count; ++i) {
            EXPECT_TRUE(SameBits(cross[i], Dot(a.data(), b.data() + i, c.length))) << "cross " << i;
            EXPECT_TRUE(SameBits(crossOnly[i], cross[i])) << "cross alone " << i;
            EXPECT_TRUE(SameBits(energy[i], Dot(b.data() + i, b.data() + i, c.length))) << "energy " << i;
        }
    }
}

TEST(IlbcDsp, EveryCodebookVectorIsCutFromTheWholeFilteredMemory)
{
    struct Case {
        int memLength;
        int vectorLength;
    };
    const Case cases[] = {{kCbMemory, kSubLength}, {kExtraMemory, kStartLength - kStateShortLength}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "memory " << c.memLength << ", vector " << c.vectorLength);
        const std::vector<float> mem = Noise(c.memLength, 3, 1000.0f);
        std::vector<float> filtered(c.memLength);
        CodebookFilteredMemory(mem.data(), c.memLength, filtered.data());
        const int half = CodebookHalf(c.memLength, c.vectorLength);
        for (int index = 0; index < CodebookSize(c.memLength, c.vectorLength); ++index) {
            std::vector<float> got(c.vectorLength), wanted(c.vectorLength);
            CodebookVector(mem.data(), c.memLength, c.vectorLength, index, got.data());
            if (index < half)
                CodebookCut(mem.data(), c.memLength, c.vectorLength, index, wanted.data());
            else
                CodebookCut(filtered.data(), c.memLength, c.vectorLength, index - half, wanted.data());
            EXPECT_EQ(0, std::memcmp(got.data(), wanted.data(), got.size() * sizeof(float)))
                << "index " << index;
        }
    }
}

TEST(IlbcDsp, SynthesisAndHighPassTogetherGiveThemInTurn)
{
    float lsf[kOrder];
    for (int k = 0; k < kOrder; ++k)
        lsf[k] = 0.25f * static_cast<float>(k + 1);
    float a[kPolyLength];
    LsfToPoly(lsf, a);
    // Lengths within one run of the filter's past and over it.
    for (int length : {40, 240}) {
        SCOPED_TRACE(length);
        std::vector<float> together = Noise(length, 4, 2000.0f), apart = together;
        float mem[kOrder] = {}, memApart[kOrder] = {}, state[4] = {}, stateApart[4] = {};
        for (int k = 0; k < kOrder; ++k)
            mem[k] = memApart[k] = 10.0f * static_cast<float>(k);
        AllPoleBiquad(together.data(), length, a, mem, kHpOutZeros, kHpOutPoles, state);
        AllPole(apart.data(), length, a, memApart);
        Biquad(apart.data(), length, kHpOutZeros, kHpOutPoles, stateApart);
        EXPECT_EQ(0, std::memcmp(together.data(), apart.data(), length * sizeof(float)));
        EXPECT_EQ(0, std::memcmp(mem, memApart, sizeof mem));
        EXPECT_EQ(0, std::memcmp(state, stateApart, sizeof state));
    }
}
