#include "QzCodec/QzCodec.h"

namespace
{

const int16_t g_ulawSegmentEnds[8] = {63, 127, 255, 511, 1023, 2047, 4095, 8191};
const int16_t g_alawSegmentEnds[8] = {31, 63, 127, 255, 511, 1023, 2047, 4095};

} // namespace

namespace
{

// The block forms run per sample 50 times a second per line: they look the codes up in
// tables made once from the single-value forms. Each law codes the sample shifted right
// (by 2 for u-law, 3 for A-law), so the tables are indexed by that.
struct G711Tables {
    G711Tables()
    {
        for (int32_t i = 0; i < 16384; ++i)
            ulaw[i] = QzLinearToULawSample(static_cast<int16_t>((i - 8192) * 4));
        for (int32_t i = 0; i < 8192; ++i)
            alaw[i] = QzLinearToALawSample(static_cast<int16_t>((i - 4096) * 8));
        for (int32_t i = 0; i < 256; ++i) {
            ulawLinear[i] = QzULawToLinearSample(static_cast<uint8_t>(i));
            alawLinear[i] = QzALawToLinearSample(static_cast<uint8_t>(i));
        }
    }
    uint8_t ulaw[16384];
    uint8_t alaw[8192];
    int16_t ulawLinear[256];
    int16_t alawLinear[256];
};

const G711Tables& Tables()
{
    static const G711Tables tables;
    return tables;
}

} // namespace

extern "C" {

int32_t QzG711SegmentSearch(int32_t value, const int16_t* table, int32_t size)
{
    for (int32_t i = 0; i < size; ++i) {
        if (value <= table[i])
            return i;
    }
    return size;
}

uint8_t QzLinearToULawSample(int16_t sample)
{
    // 14-bit magnitude scale: the bias 33 here is 0x84 on 16 bits.
    int32_t value = sample >> 2;
    int32_t mask = 0xFF;
    if (value < 0) {
        value = -value;
        mask = 0x7F;
    }
    if (value > 8159)
        value = 8159;
    value += 33;
    const int32_t segment = QzG711SegmentSearch(value, g_ulawSegmentEnds, 8);
    if (segment >= 8)
        return static_cast<uint8_t>(0x7F ^ mask);
    const int32_t code = (segment << 4) | ((value >> (segment + 1)) & 0x0F);
    return static_cast<uint8_t>(code ^ mask);
}

uint8_t QzLinearToALawSample(int16_t sample)
{
    int32_t value = sample >> 3;
    int32_t mask = 0xD5;
    if (value < 0) {
        mask = 0x55;
        value = -value - 1;
    }
    const int32_t segment = QzG711SegmentSearch(value, g_alawSegmentEnds, 8);
    if (segment >= 8)
        return static_cast<uint8_t>(0x7F ^ mask);
    int32_t code = segment << 4;
    code |= segment < 2 ? (value >> 1) & 0x0F : (value >> segment) & 0x0F;
    return static_cast<uint8_t>(code ^ mask);
}

int16_t QzULawToLinearSample(uint8_t code)
{
    const int32_t byte = ~code & 0xFF;
    const int32_t t = (((byte & 0x0F) << 3) + 0x84) << ((byte & 0x70) >> 4);
    return static_cast<int16_t>((byte & 0x80) != 0 ? 0x84 - t : t - 0x84);
}

int16_t QzALawToLinearSample(uint8_t code)
{
    const int32_t byte = code ^ 0x55;
    int32_t t = (byte & 0x0F) << 4;
    const int32_t segment = (byte & 0x70) >> 4;
    if (segment == 0) {
        t += 8;
    } else {
        t += 0x108;
        if (segment > 1)
            t <<= segment - 1;
    }
    return static_cast<int16_t>((byte & 0x80) != 0 ? t : -t);
}

int32_t QzLinearToULaw(const int16_t* samples, uint8_t* bytes, int32_t count)
{
    const uint8_t* table = Tables().ulaw;
    for (int32_t i = 0; i < count; ++i)
        bytes[i] = table[(samples[i] >> 2) + 8192];
    return count;
}

int32_t QzLinearToALaw(const int16_t* samples, uint8_t* bytes, int32_t count)
{
    const uint8_t* table = Tables().alaw;
    for (int32_t i = 0; i < count; ++i)
        bytes[i] = table[(samples[i] >> 3) + 4096];
    return count;
}

int32_t QzULawToLinear(const uint8_t* bytes, int16_t* samples, int32_t count)
{
    const int16_t* table = Tables().ulawLinear;
    for (int32_t i = 0; i < count; ++i)
        samples[i] = table[bytes[i]];
    return count;
}

int32_t QzALawToLinear(const uint8_t* bytes, int16_t* samples, int32_t count)
{
    const int16_t* table = Tables().alawLinear;
    for (int32_t i = 0; i < count; ++i)
        samples[i] = table[bytes[i]];
    return count;
}

} // extern "C"
