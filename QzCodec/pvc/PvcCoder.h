#pragma once
// How a speech coder or the payload cipher plugs into the packet voice coder.
//
// A plug-in is one file in QzCodec/pvc/coders/, NAME.cpp, defining
//   void PvcRegisterNAME(PvcRegistry& registry)
// which adds its coders (and the cipher, if it is the cipher). The build finds the files
// and calls every registration once, before the first packet is coded; nothing else
// changes when a coder is added. An id without a registered coder is refused by the
// encoder (-1) and decodes to no samples.
#include <cstdint>

#include "QzCodec/QzCodec.h"
#include "QzUtils/QzUtilsHelpers.h"

struct PvcCoder {
    uint8_t id;
    // Samples per frame, or 0 for a coder that takes any count in one block.
    uint32_t frameSamples;
    // Coded bytes per frame (frame coders).
    uint32_t frameBytes;
    // Room a single packet must have beyond its coded bytes.
    uint32_t singleSlack;

    // The coder's own state for each direction; null functions: the coder keeps none.
    // They give null when memory is short.
    void* (*newEncoder)();
    void* (*newDecoder)();
    void (*freeCoder)(void* coder);
    // Restarts a decoder after a loss (null: nothing to restart); may replace *coder;
    // false when it could not be made again.
    bool (*resetDecoder)(void** coder);

    // Frame coders: one frame in, frameBytes out; and back, giving the samples made
    // (0 for a frame that is not valid).
    void (*encodeFrame)(void* coder, const int16_t* samples, uint8_t* out);
    uint32_t (*decodeFrame)(void* coder, const uint8_t* in, int16_t* samples);

    // Block coders (frameSamples 0): the coded bytes for a count, coding them, and
    // decoding at most maxSamples from bytes bytes (the samples made).
    uint32_t (*blockBytes)(uint32_t samples);
    uint32_t (*encodeBlock)(void* coder, const int16_t* samples, uint32_t count, uint8_t* out);
    uint32_t (*decodeBlock)(void* coder, const uint8_t* in, uint32_t bytes, int16_t* samples,
                            uint32_t maxSamples);
};

// The plug-in entry of a frame coder whose two states are plain structs. Codec gives
//   using Encoder, Decoder (the state types)
//   static void InitEncoder(Encoder*, uint32_t frame), InitDecoder(Decoder*, uint32_t frame)
//   static void Encode(Encoder*, const int16_t* samples, uint8_t* out)
//   static void Decode(Decoder*, const uint8_t* in, int16_t* samples)
// A restart after a loss initialises the decoder again in place.
template <typename Codec, uint8_t Id, uint32_t Frame, uint32_t Bytes, uint32_t Slack = 0>
constexpr PvcCoder PvcFrameCoder()
{
    using Encoder = typename Codec::Encoder;
    using Decoder = typename Codec::Decoder;
    return {
        .id = Id,
        .frameSamples = Frame,
        .frameBytes = Bytes,
        .singleSlack = Slack,
        .newEncoder = []() -> void* {
            auto* state = static_cast<Encoder*>(QzAlloc(sizeof(Encoder)));
            if (state != nullptr)
                Codec::InitEncoder(state, Frame);
            return state;
        },
        .newDecoder = []() -> void* {
            auto* state = static_cast<Decoder*>(QzAlloc(sizeof(Decoder)));
            if (state != nullptr)
                Codec::InitDecoder(state, Frame);
            return state;
        },
        .freeCoder = [](void* coder) { QzFree(coder); },
        .resetDecoder =
            [](void** coder) {
                Codec::InitDecoder(static_cast<Decoder*>(*coder), Frame);
                return true;
            },
        .encodeFrame = [](void* coder, const int16_t* samples,
                          uint8_t* out) { Codec::Encode(static_cast<Encoder*>(coder), samples, out); },
        .decodeFrame = [](void* coder, const uint8_t* in, int16_t* samples) -> uint32_t {
            Codec::Decode(static_cast<Decoder*>(coder), in, samples);
            return Frame;
        },
        .blockBytes = nullptr,
        .encodeBlock = nullptr,
        .decodeBlock = nullptr,
    };
}

// The payload cipher: a key from a pass phrase (freed with the plain heap free), and
// the cipher of one payload in place (a fresh stream per call).
struct PvcCipher {
    PvcKey* (*newKey)(const char* passPhrase);
    void (*apply)(const PvcKey* key, uint8_t* bytes, uint32_t length, bool encipher);
};

class PvcRegistry
{
  public:
    void AddCoder(const PvcCoder* coder);
    void SetCipher(const PvcCipher* cipher) { m_cipher = cipher; }

    const PvcCoder* Find(int32_t id) const { return id > 0 && id < 128 ? m_coders[id] : nullptr; }
    const PvcCipher* Cipher() const { return m_cipher; }

  private:
    const PvcCoder* m_coders[128] = {};
    const PvcCipher* m_cipher = nullptr;
};

// Every plug-in registered (made on first use).
const PvcRegistry& PvcPlugins();

// Enciphers or deciphers a payload when a key is given and a cipher is built in.
void PvcApplyCipher(const PvcKey* key, uint8_t* bytes, uint32_t length, bool encipher);

// The process-wide quality hints.
int32_t PvcHintLtpCut();
int32_t PvcHintCelpSearch();

// Big-endian fields of the packets.
inline uint16_t PvcRead16(const uint8_t* p)
{
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
inline void PvcWrite16(uint8_t* p, uint32_t value)
{
    p[0] = static_cast<uint8_t>(value >> 8);
    p[1] = static_cast<uint8_t>(value);
}
