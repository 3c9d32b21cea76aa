// The 50-byte frame: every field's bits where RFC 3951 puts them.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "QzCodec/ilbc/IlbcFrame.h"

using namespace QzIlbc;

namespace
{

std::vector<int> SetBits(const uint8_t* bytes)
{
    std::vector<int> bits;
    for (int pos = 0; pos < 8 * kFrameBytes; ++pos) {
        if ((bytes[pos >> 3] >> (7 - (pos & 7))) & 1)
            bits.push_back(pos);
    }
    return bits;
}

bool SameFields(const IlbcFrame& a, const IlbcFrame& b)
{
    return std::memcmp(&a, &b, sizeof(IlbcFrame)) == 0;
}

// Every field at random within its width.
IlbcFrame RandomFrame(std::mt19937& random)
{
    auto bits = [&](int width) { return static_cast<int>(random() & ((1u << width) - 1u)); };
    IlbcFrame f;
    static const int kLsfWidth[6] = {6, 7, 7, 6, 7, 7};
    for (int k = 0; k < 6; ++k)
        f.lsf[k] = bits(kLsfWidth[k]);
    f.start = bits(3);
    f.stateFirst = bits(1);
    f.scale = bits(6);
    for (int& s : f.state)
        s = bits(3);
    static const int kGainWidth[3] = {5, 4, 3};
    for (int k = 0; k < 3; ++k) {
        f.extraIndex[k] = bits(7);
        f.extraGain[k] = bits(kGainWidth[k]);
    }
    for (int i = 0; i < 4; ++i) {
        for (int k = 0; k < 3; ++k) {
            f.cbIndex[i][k] = bits(i == 0 && k > 0 ? 7 : 8);
            f.cbGain[i][k] = bits(kGainWidth[k]);
        }
    }
    return f;
}

} // namespace

TEST(IlbcFrame, WriteThenReadGivesBackEveryField)
{
    for (uint32_t seed : {1u, 2u, 3u, 99u, 2026u}) {
        SCOPED_TRACE(seed);
        std::mt19937 random(seed);
        const IlbcFrame written = RandomFrame(random);
        uint8_t bytes[kFrameBytes];
        PackFrame(written, bytes);
        IlbcFrame read;
        EXPECT_TRUE(UnpackFrame(bytes, read));
        EXPECT_TRUE(SameFields(written, read));
        EXPECT_EQ(bytes[kFrameBytes - 1] & 1, 0) << "the empty-frame bit is left clear";
    }
}

TEST(IlbcFrame, EachFieldBitLandsAtItsPosition)
{
    // One bit set in one field; the bit number it must take in the frame
    // (class one: bits 0..63, class two: 64..159, class three: 160..398).
    struct Case {
        const char* field;
        std::function<void(IlbcFrame&)> set;
        int position;
    };
    const std::vector<Case> cases = {
        {"first LSF index, top bit", [](IlbcFrame& f) { f.lsf[0] = 0x20; }, 0},
        {"first LSF index, low bit", [](IlbcFrame& f) { f.lsf[0] = 0x01; }, 5},
        {"second LSF index, top bit", [](IlbcFrame& f) { f.lsf[1] = 0x40; }, 6},
        {"fourth LSF index, top bit", [](IlbcFrame& f) { f.lsf[3] = 0x20; }, 20},
        {"last LSF index, low bit", [](IlbcFrame& f) { f.lsf[5] = 0x01; }, 39},
        {"start position, top bit", [](IlbcFrame& f) { f.start = 4; }, 40},
        {"start position, low bit", [](IlbcFrame& f) { f.start = 1; }, 42},
        {"state first", [](IlbcFrame& f) { f.stateFirst = 1; }, 43},
        {"state scale, top bit", [](IlbcFrame& f) { f.scale = 0x20; }, 44},
        {"state scale, low bit", [](IlbcFrame& f) { f.scale = 0x01; }, 49},
        {"extra index, class-one top bit", [](IlbcFrame& f) { f.extraIndex[0] = 0x40; }, 50},
        {"extra gain, class-one bit", [](IlbcFrame& f) { f.extraGain[0] = 0x10; }, 54},
        {"second extra gain, class-one bit", [](IlbcFrame& f) { f.extraGain[1] = 0x08; }, 55},
        {"first block index, top bit", [](IlbcFrame& f) { f.cbIndex[0][0] = 0x80; }, 56},
        {"first block gain, class-one bit", [](IlbcFrame& f) { f.cbGain[0][0] = 0x10; }, 62},
        {"first block second gain, class-one bit", [](IlbcFrame& f) { f.cbGain[0][1] = 0x08; }, 63},
        {"first state sample, top bit", [](IlbcFrame& f) { f.state[0] = 4; }, 64},
        {"last state sample, top bit", [](IlbcFrame& f) { f.state[57] = 4; }, 121},
        {"extra index, class-two low bit", [](IlbcFrame& f) { f.extraIndex[0] = 0x02; }, 123},
        {"first block index, class-two bit", [](IlbcFrame& f) { f.cbIndex[0][0] = 0x02; }, 126},
        {"second block index, top bit", [](IlbcFrame& f) { f.cbIndex[1][0] = 0x80; }, 127},
        {"fourth block index, class-two low bit", [](IlbcFrame& f) { f.cbIndex[3][0] = 0x02; }, 147},
        {"first block gain, class-two low bit", [](IlbcFrame& f) { f.cbGain[0][0] = 0x04; }, 149},
        {"fourth block second gain, class-two bit", [](IlbcFrame& f) { f.cbGain[3][1] = 0x08; }, 159},
        {"first state sample, middle bit", [](IlbcFrame& f) { f.state[0] = 2; }, 160},
        {"first state sample, low bit", [](IlbcFrame& f) { f.state[0] = 1; }, 161},
        {"last state sample, low bit", [](IlbcFrame& f) { f.state[57] = 1; }, 275},
        {"extra index, low bit", [](IlbcFrame& f) { f.extraIndex[0] = 0x01; }, 276},
        {"second extra index, top bit", [](IlbcFrame& f) { f.extraIndex[1] = 0x40; }, 277},
        {"third extra index, low bit", [](IlbcFrame& f) { f.extraIndex[2] = 0x01; }, 290},
        {"extra gain, class-three top bit", [](IlbcFrame& f) { f.extraGain[0] = 0x04; }, 291},
        {"third extra gain, low bit", [](IlbcFrame& f) { f.extraGain[2] = 0x01; }, 298},
        {"first block index, low bit", [](IlbcFrame& f) { f.cbIndex[0][0] = 0x01; }, 299},
        {"first block second index (7 bits), top bit", [](IlbcFrame& f) { f.cbIndex[0][1] = 0x40; }, 300},
        {"first block third index, low bit", [](IlbcFrame& f) { f.cbIndex[0][2] = 0x01; }, 313},
        {"second block index, low bit", [](IlbcFrame& f) { f.cbIndex[1][0] = 0x01; }, 314},
        {"second block second index (8 bits), top bit", [](IlbcFrame& f) { f.cbIndex[1][1] = 0x80; }, 315},
        {"fourth block third index, low bit", [](IlbcFrame& f) { f.cbIndex[3][2] = 0x01; }, 364},
        {"first block gain, low bit", [](IlbcFrame& f) { f.cbGain[0][0] = 0x01; }, 366},
        {"second block gain, class-three top bit", [](IlbcFrame& f) { f.cbGain[1][0] = 0x04; }, 371},
        {"third block gain, class-three top bit", [](IlbcFrame& f) { f.cbGain[2][0] = 0x08; }, 379},
        {"fourth block third gain, low bit", [](IlbcFrame& f) { f.cbGain[3][2] = 0x01; }, 398},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.field);
        IlbcFrame frame;
        c.set(frame);
        uint8_t bytes[kFrameBytes];
        PackFrame(frame, bytes);
        EXPECT_EQ(SetBits(bytes), std::vector<int>{c.position});

        // And back: only that field comes out of a frame with only that bit.
        uint8_t hand[kFrameBytes] = {};
        hand[c.position >> 3] = static_cast<uint8_t>(0x80 >> (c.position & 7));
        IlbcFrame read;
        EXPECT_TRUE(UnpackFrame(hand, read));
        EXPECT_TRUE(SameFields(read, frame));
    }
}

TEST(IlbcFrame, TheLastBitMarksAnEmptyFrame)
{
    uint8_t bytes[kFrameBytes] = {};
    bytes[kFrameBytes - 1] = 0x01;
    IlbcFrame read;
    EXPECT_FALSE(UnpackFrame(bytes, read));
}
