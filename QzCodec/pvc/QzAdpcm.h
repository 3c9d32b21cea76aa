#pragma once
// IMA (Intel/DVI) ADPCM, 4 bits a sample, two codes a byte with the first in the high
// nibble.
#include <cstdint>

struct QzAdpcmState {
    int16_t value; // predicted value
    uint8_t index; // step index, 0 to 88
};

constexpr uint8_t kQzAdpcmMaxIndex = 88;

extern "C" {
// Codes count samples into (count + 1) / 2 bytes and carries the state on; a count
// below 1 gives 0 and leaves the state.
int32_t AdpcmCoder(const int16_t* samples, uint8_t* out, int32_t count, QzAdpcmState* state);
// Decodes two samples a byte; 2 x count, or 0 for a count below 1.
int32_t AdpcmDecoder(const uint8_t* in, int16_t* samples, int32_t count, QzAdpcmState* state);
}

// Decodes exactly count samples from (count + 1) / 2 bytes (the low nibble of the last
// byte is left when count is odd). The state's index must be 0 to 88.
void QzAdpcmDecodeSamples(const uint8_t* in, int16_t* samples, uint32_t count, QzAdpcmState* state);
