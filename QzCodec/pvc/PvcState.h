#pragma once
// The codec state of the packet voice coder and the operations the library uses inside.
#include <cstdint>

#include "QzCodec/QzCodec.h"

struct PvcCoder;

struct PvcCodecState {
    uint8_t codecId;
    // Encoder: number of the next packet. Decoder: number of the last packet accepted.
    uint16_t sequence;
    void* coder;
    // The coder was made for decoding (its kind may differ from the encoder's).
    bool coderDecodes;
    // A decoder has accepted a packet: before that, any number is accepted.
    bool accepted;
};

// Makes the decoder of a codec; false when the id has no coder built in or memory is
// short (the state then has no coder).
bool pvcDecStateSetCodec(PvcCodecState* state, int32_t codecId);
// Restarts the decoder after a loss.
void pvcResetDecState(PvcCodecState* state);
void pvcFreeCodecData(PvcCodecState* state);
void pvcFreeEncCodecData(PvcCodecState* state);

// The coder of the state's codec, ready for the direction, or null.
const PvcCoder* PvcEncoderOf(const PvcCodecState* state);
const PvcCoder* PvcDecoderOf(const PvcCodecState* state);

// Coded bytes for count samples (whole frames only for frame coders): the count of
// samples that will be coded goes to *coded.
uint32_t PvcCodedBytes(const PvcCoder& coder, uint32_t count, uint32_t* coded);
// Codes *coded samples (from PvcCodedBytes) into out; the bytes written.
uint32_t PvcEncode(const PvcCoder& coder, void* state, const int16_t* samples, uint32_t coded, uint8_t* out);
// Decodes whole frames (or a block) from bytes bytes, making at most maxSamples.
uint32_t PvcDecode(const PvcCoder& coder, void* state, const uint8_t* in, uint32_t bytes, int16_t* samples,
                   uint32_t maxSamples);
