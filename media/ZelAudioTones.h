#pragma once
// The tones of the audio manager: comfort noise, DTMF, ringback, busy, reorder, alert
// bursts and dial tone, computed into tables, and the generators that hand out one
// 160-sample frame per call from the caller's counters (so no sine is computed while
// playing). Each table is computed the first time a frame of it is asked for, so that
// creating the tones costs nothing at start and a phone that never rings or dials never
// computes them. Not thread-safe: one thread (the audio manager's) uses an instance.
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

inline constexpr uint32_t ZEL_FRAME_SAMPLES = 160;

// A generator's place in its cycle: the frame counter, and for the 30-frame tables the
// table counter.
struct ZelToneCounters {
    uint32_t frame = 0;
    uint32_t table = 0;
};

class CZelAudioTones
{
  public:
    enum class ECadence { Ringback, Busy, Reorder, Alert, Dial };

    CZelAudioTones() = default;

    // One of the seven comfort-noise frames, at random.
    void Noise(int16_t* out) const;
    // The frame of a cadence; the counters run on across calls.
    void Cadence(ECadence cadence, ZelToneCounters* counters, int16_t* out) const;
    // The DTMF frame of a tone code (0-9 digits, 10 star, 11 hash, others the digit 1):
    // toneLengthSamples / 320 tone frames, then 3 of noise. True when this frame ended the
    // tone (the counter is back at 0).
    bool Dtmf(uint32_t toneCode, uint32_t toneLengthSamples, uint32_t* counter, int16_t* out) const;
    // A RIFF WAV sound of 8000 Hz 16-bit mono with its 44-byte header, frame by frame: a
    // frame of noise, the sound's frames from the second on, then 75 frames of noise.
    void Sound(const uint8_t* wav, size_t length, uint32_t* counter, int16_t* out) const;

    static uint32_t DtmfRow(uint32_t toneCode);
    const int16_t* TableFrame(ECadence table, uint32_t frame) const;
    const int16_t* DtmfFrame(uint32_t row, uint32_t frame) const;

    static constexpr uint32_t kNoiseFrames = 7;
    static constexpr uint32_t kTableFrames = 30;
    static constexpr uint32_t kDtmfFrames = 100;

  private:
    const int16_t* NoiseFrame(uint32_t frame) const;
    const std::vector<int16_t>& Table(ECadence table) const;

    // Empty until first asked for.
    mutable std::vector<int16_t> m_noise;                // 7 frames
    mutable std::array<std::vector<int16_t>, 12> m_dtmf; // 100 frames a tone
    mutable std::vector<int16_t> m_ringback;             // 30 frames each
    mutable std::vector<int16_t> m_busy;
    mutable std::vector<int16_t> m_dial;
};
