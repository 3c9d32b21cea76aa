#pragma once
// Requests to the codec manager: start and stop a line's codec, encode, decode, silence.
// Every call arrives through the component's proxy, runs on the codec manager's thread
// and returns 0; each comment below names the caller, on whose thread the call is made.
#include <cstdint>

#include "QzUtils/IQzReference.h"

// A codec's internal number that names none.
inline constexpr uint32_t kZelNoCodec = 0xFFFFFFFFu;

inline constexpr const char* ZEL_REGISTRATION_CODEC_MANAGER = "{BB9943FA-FC60-4a54-8747-76C10FE91773}";

struct IZelCodecManager : IQzReference {
    QZ_DECLARE_IID("{3342E2F7-B997-4ea1-AA5F-978BB1FC2A44}");

    // Run the line's encoder and decoders for the codec (its internal number) with the SDP's
    // frame size. payload kZelNoCodec: the decoders only, to receive before the codec to send
    // is known (our offer is out, the answer not yet in); a later start with a codec keeps
    // them. From the SIP component, on a line's change of state and on reading an SDP.
    virtual int32_t StartCodec(uint32_t line, uint32_t payload, uint32_t samplesPerFrame,
                               uint32_t parameter) = 0;
    // The line's coders stop. From the SIP component (states without voice, a release, an
    // SDP with no common codec).
    virtual int32_t StopCodec(uint32_t line) = 0;
    // Decode one payload of the line; the frame goes to IZelAudioManager::Play. The block
    // (framework heap) passes to the codec manager, which frees it. From the RTP manager, as
    // the jitter buffer gives payloads out.
    virtual int32_t Decode(uint32_t line, uint32_t payload, uint32_t timestamp, uint8_t* data,
                           uint32_t length) = 0;
    // Encode one captured frame of the line (skippedSamples: samples left unsent before it);
    // the result goes to IZelRTPManager::NotifyEncoded. The block (framework heap) passes to
    // the codec manager, which frees it. From the audio manager, every 20 ms of a call.
    virtual int32_t Encode(uint32_t line, int16_t* samples, uint32_t count, uint32_t skippedSamples) = 0;
    // The line's voice detection found silence: the encoder is told before frames stop. From
    // the audio manager.
    virtual int32_t SilenceStarted(uint32_t line) = 0;

  protected:
    ~IZelCodecManager() = default;
};
