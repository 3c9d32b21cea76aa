#pragma once
// Which of a line's frames may be left out to take delay back without cutting speech: a
// frame far below the line's recent speech (a pause, or the dip between syllables), or
// one near silence. The speech level follows the loudest frames at once and falls back
// slowly (by half in some three and a half seconds), so one loud word keeps the pause
// after it quiet.
#include <cstdint>

class ZelQuietFrames
{
  public:
    // Mean magnitude below which a frame is silence whatever was said before (about -54 dBFS).
    static constexpr uint32_t kSilence = 64;
    // A frame at an eighth of the speech level (18 dB under it) or lower is quiet.
    static constexpr uint32_t kBelowSpeech = 8;

    // Judges a frame and lets it move the speech level.
    bool Quiet(const int16_t* samples, uint32_t count)
    {
        if (samples == nullptr || count == 0)
            return false;
        uint64_t sum = 0;
        for (uint32_t i = 0; i < count; ++i)
            sum += static_cast<uint32_t>(samples[i] < 0 ? -int32_t{samples[i]} : samples[i]);
        const auto level = static_cast<uint32_t>(sum / count);
        m_speech -= m_speech / 256;
        if (level > m_speech)
            m_speech = level;
        return level < kSilence || uint64_t{level} * kBelowSpeech < m_speech;
    }
    void Reset() { m_speech = 0; }

  private:
    uint32_t m_speech = 0;
};
