#pragma once
// The voice library's flat interface: the codec table, G.711, mixing, voice activity and
// gain control, and the packet voice coder. Plain C functions over caller-owned buffers;
// the objects built on them are in QzCodec/IQzCodecObjects.h.
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// One codec of the packet voice coder.
typedef struct QzCodecInfo {
    const char* shortName;
    uint32_t codecId; // 1 to 11; 0 for the terminator
    const char* description;
    uint8_t usable; // 0 only for the terminator
} QzCodecInfo;

// The record of ids 1 to 11, the "Unknown" terminator for every other value. Never null.
const QzCodecInfo* QzGetCodecInfo(int32_t codecId);

// G.711 blocks: count samples <-> count bytes. A count below 1 writes nothing; each
// returns the count.
int32_t QzLinearToULaw(const int16_t* samples, uint8_t* bytes, int32_t count);
int32_t QzLinearToALaw(const int16_t* samples, uint8_t* bytes, int32_t count);
int32_t QzULawToLinear(const uint8_t* bytes, int16_t* samples, int32_t count);
int32_t QzALawToLinear(const uint8_t* bytes, int16_t* samples, int32_t count);
uint8_t QzLinearToULawSample(int16_t sample);
uint8_t QzLinearToALawSample(int16_t sample);
int16_t QzULawToLinearSample(uint8_t code);
int16_t QzALawToLinearSample(uint8_t code);
// Index of the first segment end not below value, or size when none.
int32_t QzG711SegmentSearch(int32_t value, const int16_t* table, int32_t size);

// out[i] = a[i] + b[i], clamped to 16 bits; out may be a or b.
void QzMixSaturated(int16_t* out, const int16_t* a, const int16_t* b, int32_t count);

// ---- The packet voice coder --------------------------------------------------------------

typedef struct PvcCodecState PvcCodecState;
typedef struct PvcVoxState PvcVoxState;
typedef struct PvcAgcState PvcAgcState;
typedef struct PvcRateState PvcRateState;
typedef struct PvcKey PvcKey;

// A codec state holds one speech coder; encoder and decoder states are made alike.
PvcCodecState* pvcNewEncState(void);
PvcCodecState* pvcNewDecState(void);
// Frees the coder, then the state; null is ignored.
void pvcDeleteEncState(PvcCodecState* state);
void pvcDeleteDecState(PvcCodecState* state);
// The frame size in samples (0: any count, or an id without a coder), -1 when the coder
// could not be made (the id is then not stored).
int32_t pvcEncStateSetCodec(PvcCodecState* state, int32_t codecId);
int32_t pvcDecStateGetCodec(const PvcCodecState* state);

// Process-wide quality hints: 1 full quality, 2 and 3 cheaper, 4 sets the CELP codebook
// search length to value.
void pvcHint(int32_t hint, int32_t value);

// A packet with its 5-byte header; the bytes written, 0 when nothing fits or nothing
// was coded.
int32_t pvcPacketEncode(uint8_t* packet, int32_t sampleCount, const int16_t* samples, int32_t capacity,
                        const PvcKey* key, PvcCodecState* state);
// The samples of one packet, 0 for a packet that is late, malformed or does not fit.
// An enciphered payload is deciphered in place.
int32_t pvcPacketDecode(uint8_t* packet, int32_t length, int16_t* samples, int32_t capacity,
                        const PvcKey* key, PvcCodecState* state);
// 1 when the buffer holds exactly one packet of a known codec.
int32_t pvcPacketIsVoice(const uint8_t* packet, int32_t length);

// Header-less payloads for RTP: the coded frames alone.
int32_t QzSinglePacketEncode(uint8_t* output, int32_t sampleCount, const int16_t* samples, int32_t capacity,
                             const PvcKey* key, PvcCodecState* state);
int32_t QzSinglePacketDecode(int32_t lost, uint8_t* payload, int32_t length, int16_t* samples,
                             int32_t capacity, const PvcKey* key, PvcCodecState* state);

// out[i] = the saturated sum of every stream at i; returns sampleCount.
int32_t pvcMix(int16_t* out, const int16_t* const* streams, int32_t streamCount, int32_t sampleCount);

// Linear sample-rate converter; null for a rate of 0 or rates whose product overflows.
PvcRateState* pvcNewRate(uint32_t inputRate, uint32_t outputRate);
void pvcDeleteRate(PvcRateState* rate);
// Converts; *inputCount becomes the inputs used, *outputCount the outputs made (also
// returned).
int32_t pvcRateFlow(PvcRateState* rate, const int16_t* input, int16_t* output, uint32_t* inputCount,
                    uint32_t* outputCount);

// Voice activity with hang-over.
PvcVoxState* pvcNewVOX(int32_t hangoverSamples, int32_t threshold);
// 1 voice, 0 silence; *level (when given) receives the block's level.
int32_t pvcVOX(PvcVoxState* vox, const int16_t* samples, int32_t count, int32_t* level);
// Runs the hang-over down by count without measuring: 1 while it lasts.
int32_t pvcVOXSilence(PvcVoxState* vox, int32_t count);
// flag 0: no hang-over left; flag set: value samples of hang-over (0: the full length).
void QzpvcVOX_ForceLastWasVoice(PvcVoxState* vox, int32_t flag, int32_t value);

// Automatic gain control toward level x full scale (level above 1.0: full scale).
PvcAgcState* pvcNewAGC(float level);
void pvcAGC(PvcAgcState* agc, int16_t* samples, int32_t count);

// A payload key from a pass phrase; null when no cipher is built in or memory is short.
PvcKey* pvcNewEncryptionKey(const char* passPhrase);

// One plain free serves the VOX, AGC and key records.
void pvcDeleteVOX(void* record);
void pvcDeleteAGC(void* record);
void pvcDeleteEncryptionKey(void* record);

#ifdef __cplusplus
}
#endif
