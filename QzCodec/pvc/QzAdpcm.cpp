#include "QzCodec/pvc/QzAdpcm.h"

namespace
{

const int8_t g_indexAdjust[8] = {-1, -1, -1, -1, 2, 4, 6, 8};

const int16_t g_stepSize[89] = {
    7,    8,     9,     10,    11,    12,    13,    14,    16,    17,    19,    21,    23,    25,   28,
    31,   34,    37,    41,    45,    50,    55,    60,    66,    73,    80,    88,    97,    107,  118,
    130,  143,   157,   173,   190,   209,   230,   253,   279,   307,   337,   371,   408,   449,  494,
    544,  598,   658,   724,   796,   876,   963,   1060,  1166,  1282,  1411,  1552,  1707,  1878, 2066,
    2272, 2499,  2749,  3024,  3327,  3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845, 8630,
    9493, 10442, 11487, 12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};

int32_t Clamp16(int32_t value)
{
    return value > 32767 ? 32767 : (value < -32768 ? -32768 : value);
}

// Moves the predictor by the code's reconstruction, using the step before the code
// adjusts the index; encoder and decoder share it, so they track each other exactly.
void Step(QzAdpcmState* state, uint32_t code)
{
    const int32_t step = g_stepSize[state->index];
    int32_t delta = step >> 3;
    if ((code & 4) != 0)
        delta += step;
    if ((code & 2) != 0)
        delta += step >> 1;
    if ((code & 1) != 0)
        delta += step >> 2;
    state->value =
        static_cast<int16_t>(Clamp16((code & 8) != 0 ? state->value - delta : state->value + delta));
    int32_t index = state->index + g_indexAdjust[code & 7];
    state->index =
        static_cast<uint8_t>(index < 0 ? 0 : (index > kQzAdpcmMaxIndex ? kQzAdpcmMaxIndex : index));
}

uint32_t EncodeSample(int32_t sample, QzAdpcmState* state)
{
    const int32_t step = g_stepSize[state->index];
    int32_t difference = sample - state->value;
    uint32_t code = 0;
    if (difference < 0) {
        code = 8;
        difference = -difference;
    }
    if (difference >= step) {
        code |= 4;
        difference -= step;
    }
    if (difference >= step >> 1) {
        code |= 2;
        difference -= step >> 1;
    }
    if (difference >= step >> 2)
        code |= 1;
    Step(state, code);
    return code;
}

} // namespace

extern "C" int32_t AdpcmCoder(const int16_t* samples, uint8_t* out, int32_t count, QzAdpcmState* state)
{
    if (count < 1)
        return 0;
    if (state->index > kQzAdpcmMaxIndex)
        state->index = kQzAdpcmMaxIndex;
    const int32_t bytes = (count + 1) / 2;
    for (int32_t i = 0; i < bytes; ++i) {
        const uint32_t high = EncodeSample(samples[2 * i], state);
        // With an odd count the last low nibble codes the last sample again: the
        // decoder never outputs it.
        const int32_t next = 2 * i + 1 < count ? samples[2 * i + 1] : samples[2 * i];
        const uint32_t low = EncodeSample(next, state);
        out[i] = static_cast<uint8_t>((high << 4) | low);
    }
    return bytes;
}

void QzAdpcmDecodeSamples(const uint8_t* in, int16_t* samples, uint32_t count, QzAdpcmState* state)
{
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t code = (i & 1) == 0 ? in[i / 2] >> 4 : in[i / 2] & 0x0F;
        Step(state, code);
        samples[i] = state->value;
    }
}

extern "C" int32_t AdpcmDecoder(const uint8_t* in, int16_t* samples, int32_t count, QzAdpcmState* state)
{
    if (count < 1)
        return 0;
    if (state->index > kQzAdpcmMaxIndex)
        state->index = kQzAdpcmMaxIndex;
    QzAdpcmDecodeSamples(in, samples, static_cast<uint32_t>(count) * 2, state);
    return count * 2;
}
