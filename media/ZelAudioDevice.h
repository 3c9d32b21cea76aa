#pragma once
// One device block of the audio manager: a speaker (and, for the voice block, a
// microphone) opened together, with the buffers written to or added to each device, the
// buffers it returned waiting to be freed, the gain objects, the resamplers and the
// panic level of the playback fill.
#include <cstdint>
#include <deque>

#include "QzCodec/IQzCodecObjects.h"
#include "QzUtils/CQzString.h"
#include "QzUtils/QzOwnedBlock.h"
#include "app/ZelAudioStatus.h"
#include "media/ZelAudioResampler.h"
#include "media/ZelAudioTones.h"
#include "media/ZelPlayoutFill.h"
#include "platform/audio/QzPlatformAudio.h"

// The status a device open result stands for.
uint32_t ZelAudioStatusOf(uint32_t waveResult);

// The first of 8000, 16000, 44100, 22050 and 48000 Hz that the device takes for 16-bit
// mono, else 8000.
uint32_t ZelProbeRate(uint32_t deviceId, bool input);
QzWaveFormat ZelMonoFormat(uint32_t rate);

struct ZelAudioDeviceInfo {
    struct Retired {
        QzWaveHeader* header;
        uint64_t returned;
    };

    ZelAudioDeviceInfo(bool ringBlock, const char* speakerKey, const char* speakerOverride,
                       const char* microphoneKey, const char* microphoneOverride);
    ZelAudioDeviceInfo(const ZelAudioDeviceInfo&) = delete;
    ZelAudioDeviceInfo& operator=(const ZelAudioDeviceInfo&) = delete;
    ~ZelAudioDeviceInfo();

    // Moves done buffers (every buffer when forced) to the retire list and frees those
    // returned at least 250 ms ago (all when forced).
    void ReclaimOutput(uint64_t now, bool forced);
    void ReclaimInput(uint64_t now, bool forced);
    // Samples (at the device rate) of the output buffers not yet returned.
    uint32_t QueuedOutputSamples() const;
    // Writes a block of samples (framework heap; it passes to the device), marked as a
    // line's own audio or not. False when the fill must stop.
    bool WriteOutput(TQzOwnedBlock<int16_t> samples, uint32_t count, bool lineAudio);
    // Whether some output buffer not yet returned holds a line's own audio.
    bool HoldsLineAudio() const;
    // Adds one zeroed input buffer of 160 samples; false when that failed.
    bool AddInputBuffer();

    IQzVox* microphoneVox = nullptr;
    IQzAgc* speakerAgc = nullptr;
    IQzAgc* microphoneAgc = nullptr;
    bool useSpeakerAgc = false;
    bool useMicrophoneAgc = false;
    CQzString speakerKey, speakerOverrideKey, microphoneKey, microphoneOverrideKey;
    uint32_t speakerId = QZ_WAVE_MAPPER;
    uint32_t microphoneId = QZ_WAVE_MAPPER;
    bool open = false;
    const bool ringBlock;
    QzHWaveOut output = nullptr;
    std::deque<QzWaveHeader*> outputQueue;
    std::deque<Retired> outputRetired;
    QzHWaveIn input = nullptr;
    std::deque<QzWaveHeader*> inputQueue;
    std::deque<Retired> inputRetired;
    uint64_t lastPanicChange = 0;
    uint32_t panicLevel = 0;    // ms
    ZelPlayoutFill fill;        // voice block: how far ahead the line's audio is queued
    uint64_t lastTrim = 0;      // when a frame of the line was last dropped to take delay back
    uint64_t lastQuietTrim = 0; // when a quiet frame of the line was last dropped
    uint64_t surplusSince = 0;  // when more was queued than the fill wants; 0 while not
    uint64_t idleSince = 0;
    uint32_t microphoneSuppress = 0; // samples
    uint32_t releaseCounter = 0;     // frames since push-to-talk was released
    ZelToneCounters tones;
    CZelAudioResampler speakerResampler;
    CZelAudioResampler microphoneResampler;

  private:
    static void Reclaim(std::deque<QzWaveHeader*>* queue, std::deque<Retired>* retired, QzWaveDevice* device,
                        bool input, uint64_t now, bool forced);
};
