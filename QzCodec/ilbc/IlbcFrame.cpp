// Bit order of the 30 ms frame: every field is cut into up to three parts by
// sensitivity class; all class-one parts come first, then class two, then class
// three, each part most significant bits first.
#include "QzCodec/ilbc/IlbcFrame.h"

#include <cstring>

namespace QzIlbc
{

namespace
{

struct Split {
    uint8_t bits[3];
};

// Per-class widths of each field, in wire order within a class.
constexpr Split kLsfSplit[kLsfSets * kLsfSplits] = {{{6, 0, 0}}, {{7, 0, 0}}, {{7, 0, 0}},
                                                    {{6, 0, 0}}, {{7, 0, 0}}, {{7, 0, 0}}};
constexpr Split kStartSplit = {{3, 0, 0}};
constexpr Split kStateFirstSplit = {{1, 0, 0}};
constexpr Split kScaleSplit = {{6, 0, 0}};
constexpr Split kStateSplit = {{0, 1, 2}};
constexpr Split kExtraIndexSplit[kStages] = {{{4, 2, 1}}, {{0, 0, 7}}, {{0, 0, 7}}};
constexpr Split kExtraGainSplit[kStages] = {{{1, 1, 3}}, {{1, 1, 2}}, {{0, 0, 3}}};
constexpr Split kCbIndexSplit[kCodedSubBlocks][kStages] = {{{{6, 1, 1}}, {{0, 0, 7}}, {{0, 0, 7}}},
                                                           {{{0, 7, 1}}, {{0, 0, 8}}, {{0, 0, 8}}},
                                                           {{{0, 7, 1}}, {{0, 0, 8}}, {{0, 0, 8}}},
                                                           {{{0, 7, 1}}, {{0, 0, 8}}, {{0, 0, 8}}}};
constexpr Split kCbGainSplit[kCodedSubBlocks][kStages] = {{{{1, 2, 2}}, {{1, 2, 1}}, {{0, 0, 3}}},
                                                          {{{0, 2, 3}}, {{0, 2, 2}}, {{0, 0, 3}}},
                                                          {{{0, 1, 4}}, {{0, 1, 3}}, {{0, 0, 3}}},
                                                          {{{0, 1, 4}}, {{0, 1, 3}}, {{0, 0, 3}}}};

// Calls visit(field, split) for every field in wire order.
template <typename Frame, typename Visit> void ForEachField(Frame& frame, Visit&& visit)
{
    for (int k = 0; k < kLsfSets * kLsfSplits; ++k)
        visit(frame.lsf[k], kLsfSplit[k]);
    visit(frame.start, kStartSplit);
    visit(frame.stateFirst, kStateFirstSplit);
    visit(frame.scale, kScaleSplit);
    for (int k = 0; k < kStateShortLength; ++k)
        visit(frame.state[k], kStateSplit);
    for (int k = 0; k < kStages; ++k)
        visit(frame.extraIndex[k], kExtraIndexSplit[k]);
    for (int k = 0; k < kStages; ++k)
        visit(frame.extraGain[k], kExtraGainSplit[k]);
    for (int i = 0; i < kCodedSubBlocks; ++i)
        for (int k = 0; k < kStages; ++k)
            visit(frame.cbIndex[i][k], kCbIndexSplit[i][k]);
    for (int i = 0; i < kCodedSubBlocks; ++i)
        for (int k = 0; k < kStages; ++k)
            visit(frame.cbGain[i][k], kCbGainSplit[i][k]);
}

int Width(const Split& split)
{
    return split.bits[0] + split.bits[1] + split.bits[2];
}

// The bits of class `cls` of a field `width` wide: those below the classes before it.
int ShiftFor(const Split& split, int cls)
{
    int shift = Width(split);
    for (int c = 0; c <= cls; ++c)
        shift -= split.bits[c];
    return shift;
}

} // namespace

void PackFrame(const IlbcFrame& frame, uint8_t* bytes)
{
    std::memset(bytes, 0, kFrameBytes);
    int pos = 0;
    for (int cls = 0; cls < 3; ++cls) {
        ForEachField(frame, [&](const int& field, const Split& split) {
            const int count = split.bits[cls];
            const unsigned value = static_cast<unsigned>(field) & ((1u << Width(split)) - 1u);
            const unsigned part = (value >> ShiftFor(split, cls)) & ((1u << count) - 1u);
            for (int b = count - 1; b >= 0; --b, ++pos) {
                if ((part >> b) & 1u)
                    bytes[pos >> 3] |= static_cast<uint8_t>(0x80u >> (pos & 7));
            }
        });
    }
    // pos is 399 here: the last bit stays clear, a frame with content.
}

bool UnpackFrame(const uint8_t* bytes, IlbcFrame& frame)
{
    frame = IlbcFrame{};
    int pos = 0;
    for (int cls = 0; cls < 3; ++cls) {
        ForEachField(frame, [&](int& field, const Split& split) {
            const int count = split.bits[cls];
            // A part is at most eight bits wide, so the two bytes from its first hold it.
            const int at = pos >> 3;
            const unsigned pair =
                (static_cast<unsigned>(bytes[at]) << 8) | (at + 1 < kFrameBytes ? bytes[at + 1] : 0u);
            const unsigned part = (pair >> (16 - (pos & 7) - count)) & ((1u << count) - 1u);
            pos += count;
            field |= static_cast<int>(part << ShiftFor(split, cls));
        });
    }
    return (bytes[kFrameBytes - 1] & 1u) == 0;
}

} // namespace QzIlbc
