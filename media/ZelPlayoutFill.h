#pragma once
// How much audio the speaker is kept ahead of the line: every millisecond queued is a
// millisecond of delay, so the fill starts low and grows only when the line's audio
// came too late to play on (a gap: made-up audio played, or the device ran dry), to what
// would have covered that wait. After a quiet spell without a gap it falls back by 10 ms a
// second towards its start, and never passes the configured ideal fill, which is its upper bound. The panic
// level (below which audio is made up) is kept well under the fill, so the ordinary
// spacing of the line's frames does not read as starvation.
#include <cstdint>

class ZelPlayoutFill
{
  public:
    static constexpr uint32_t kStartMs = 80; // the panic level and two frames of margin
    static constexpr uint32_t kFrameMs = 20; // the spacing of the line's frames and of the ticks
    // Made-up audio alone must outlast the next tick with room to spare.
    static constexpr uint32_t kLeastPanicMs = 40;
    static constexpr uint32_t kShrinkStepMs = 10;
    static constexpr uint32_t kShrinkEveryMs = 1000;

    // A fresh start (the devices opened, a first call): the fill is back at its start.
    void Reset(uint32_t upperMs, uint64_t now);
    // The ideal fill setting; the fill never passes it.
    void SetUpper(uint32_t upperMs);
    uint32_t TargetMs() const { return m_target; }
    // The level below which audio is made up: the adapted panic level, at most a quarter
    // of the fill (or two ticks, for a low fill).
    uint32_t PanicMs(uint32_t panicLevelMs) const;

    // At the start of a fill, with what the device still holds: time it spent empty since
    // the last fill counts as a gap.
    void NoteDevice(uint64_t now, uint32_t queuedMs);
    // Made-up audio went to the device while the line was heard: a gap, unless it lasts
    // longer than the upper bound (then the line has simply stopped talking).
    void NoteMadeUp(uint32_t ms);
    // The line's audio is about to go to the device. After a gap the fill grows to cover
    // the wait since the line's previous audio. Returns how much the device should hold,
    // in made-up audio, before it: at the line's start the whole fill; after a gap what
    // the frames late by that wait, which come right behind it, leave of the fill; else 0.
    uint32_t NoteLineAudio(uint64_t now);
    // At the end of a fill, with what the device holds now.
    void NoteFilled(uint64_t now, uint32_t queuedMs);
    // Each fill: once shrinkAfterMs passed without a gap the fill steps back towards its start.
    void Settle(uint64_t now, uint32_t shrinkAfterMs);

    // The line's audio is playing (since its start, with gaps shorter than the bound).
    bool LineHeard() const { return m_lineHeard; }

  private:
    uint32_t Floor() const { return m_upper < kStartMs ? m_upper : kStartMs; }

    uint32_t m_upper = kStartMs;
    uint32_t m_target = kStartMs;
    uint64_t m_lastGap = 0;
    uint64_t m_lastChange = 0;
    bool m_lineHeard = false;
    uint64_t m_lastLine = 0;
    uint32_t m_madeUpMs = 0; // made up or dry since the line's last audio
    bool m_filled = false;
    uint64_t m_filledAt = 0;
    uint32_t m_filledMs = 0;
};
