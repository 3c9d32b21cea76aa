#pragma once
// The voice library's counted objects: voice activity, gain control, concealment and
// the audio codec stream. Each is made active by its factory; an inactive object does
// the harmless thing (voice for everything, samples passed through).
#include "QzCodec/QzCodec.h"
#include "QzUtils/IQzReference.h"
#include "QzUtils/IQzStream.h"

// Two-step life of the voice library's objects.
struct IObjectControl {
    // 0 on success, else the object's failure code (255, or 2 for codec objects).
    virtual uint32_t Activate() = 0;
    virtual void Deactivate() = 0;

  protected:
    ~IObjectControl() = default;
};

struct IQzVox : IQzReference {
    QZ_DECLARE_IID("{DF8D0F40-1A0C-436C-BC45-D412EFADCCD7}");
    // True for voice; *level (when given) receives the block's level.
    virtual bool Detect(const int16_t* samples, int32_t count, int32_t* level) = 0;
    virtual bool Silence(int32_t count) = 0;
    virtual void ForceLastWasVoice(int32_t flag, int32_t value) = 0;

  protected:
    ~IQzVox() = default;
};

struct IQzAgc : IQzReference {
    QZ_DECLARE_IID("{0DCAE558-4686-4FBA-97F3-46EB78511349}");
    // Levels the block in place; always true.
    virtual bool Process(int16_t* samples, int32_t count) = 0;

  protected:
    ~IQzAgc() = default;
};

struct IQzConcealment : IQzReference {
    QZ_DECLARE_IID("{D1293F4B-EDDB-4AB1-9ABC-7228A770F2FC}");
    // Samples that were really played.
    virtual void AddGood(const int16_t* samples, uint32_t count) = 0;
    // count samples continuing what was played.
    virtual void Conceal(int16_t* out, uint32_t count) = 0;

  protected:
    ~IQzConcealment() = default;
};

// A codec as a byte stream of samples (encoder: samples in, packets out to the
// downstream stream; decoder: packets in, samples out), plus header-less single packets.
struct IQzAudioCodec : IQzStream {
    QZ_DECLARE_IID("{7B8CAE4C-73BB-4D10-A0A1-C4678BFE5AFF}");
    virtual const QzCodecInfo* GetCodecInfo() = 0;
    virtual int32_t EncodeSingle(const int16_t* samples, int32_t sampleCount, uint8_t* output,
                                 int32_t capacity) = 0;
    virtual int32_t DecodeSingle(int32_t lost, uint8_t* payload, int32_t length, int16_t* samples,
                                 int32_t capacity) = 0;

  protected:
    ~IQzAudioCodec() = default;
};

// Each factory returns an active object with count 1, or null.
IQzVox* QzCreateVox(int32_t hangoverSamples, int32_t threshold);
IQzAgc* QzCreateAgc(float level);
IQzConcealment* QzCreateConcealment(uint32_t historySamples);
// The downstream stream (may be null) is referenced by the object.
IQzAudioCodec* QzCreateAudioCodec(const QzCodecInfo* info, bool encoder, IQzStream* downstream);
