#pragma once
// The linear resampler between a device rate and the voice rate of 8000 Hz. Each output
// sample lies between the last two input samples, weighted by the position between
// them (always within 0..1), and is clamped to 16 bits.
#include <cstdint>

#include "QzUtils/QzOwnedBlock.h"

class CZelAudioResampler
{
  public:
    CZelAudioResampler() = default;
    CZelAudioResampler(const CZelAudioResampler&) = delete;
    CZelAudioResampler& operator=(const CZelAudioResampler&) = delete;

    // Back to 8000 Hz, step 1, no output.
    void Reset();
    void Setup(uint32_t inputRate, uint32_t outputRate);
    // Converts input until `room` output samples wait or the input is used up; the
    // number of input samples taken goes to *consumed.
    void Run(uint32_t room, const int16_t* input, uint32_t count, uint32_t* consumed);

    // The output so far (framework heap); Take hands it over and starts a new one.
    uint32_t GetOutputCount() const { return m_outputCount; }
    TQzOwnedBlock<int16_t> Take(uint32_t* count);

    uint32_t GetRate() const { return m_rate; }
    void SetRate(uint32_t rate) { m_rate = rate; }
    double GetStep() const { return m_step; }

  private:
    uint32_t m_rate = 8000;
    double m_position = 0;
    double m_step = 1.0;
    int64_t m_previous = 0; // x 65536
    int64_t m_current = 0;
    TQzOwnedBlock<int16_t> m_output;
    uint32_t m_room = 0;
    uint32_t m_outputCount = 0;
};
