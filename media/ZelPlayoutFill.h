#pragma once
// How much audio the speaker is kept ahead of the line: every millisecond queued is a
// millisecond of delay, so the fill starts low and grows only when the line's audio
// came too late to play on (a gap: made-up audio played, or the device ran dry), to what
// would have covered that wait. Once the line's audio has come evenly again for a calm
// spell, the fill goes back to what the spread of its arrivals needs; a gap soon after
// that, which the time given back would have carried, doubles the calm spell, so a wait
// that recurs is carried (a longer wait made its hole whatever the fill had kept, and
// leaves the calm spell as it was). The fill never passes the
// configured ideal fill, which is its upper bound. The panic level (below which audio is
// made up) is kept well under the fill, so the ordinary spacing of the line's frames does
// not read as starvation.
#include <cstdint>

class ZelPlayoutFill
{
  public:
    static constexpr uint32_t kStartMs = 80; // the panic level and two frames of margin
    static constexpr uint32_t kFrameMs = 20; // the spacing of the line's frames and of the ticks
    // Made-up audio alone must outlast the next tick with room to spare.
    static constexpr uint32_t kLeastPanicMs = 40;
    // How long the line's audio must come without a gap before the fill gives time back.
    static constexpr uint32_t kCalmMs = 1200;
    // A gap this soon after the fill gave time back shows that it gave too early, when
    // the fill it gave back would have carried the gap's wait.
    static constexpr uint32_t kRelapseMs = 3000;
    // The arrivals are judged over the last one or two spells of this length, so a wait
    // older than the calm spell is forgotten.
    static constexpr uint32_t kSpellMs = 600;

    // A fresh start (the devices opened, a first call): the fill is back at its start.
    void Reset(uint32_t upperMs, uint64_t now);
    // The ideal fill setting; the fill never passes it.
    void SetUpper(uint32_t upperMs);
    uint32_t TargetMs() const { return m_target; }
    // The level below which audio is made up: the adapted panic level, at most a quarter
    // of the fill (or two ticks, for a low fill).
    uint32_t PanicMs(uint32_t panicLevelMs) const;

    // The line's audio (ms of it) arrived from the network side. A different line, or a
    // pause longer than the upper bound, starts the measure afresh.
    void NoteArrival(uint32_t line, uint64_t now, uint32_t ms);
    // The spread of the recent arrivals against an even pace (ms).
    uint32_t SpreadMs() const;
    // The fill that carries the line over that spread, within the floor and the upper bound.
    uint32_t NeededMs() const;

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
    // Each fill: after a calm spell the fill goes back to what the arrivals need. The calm
    // spell grows after relapses up to longestCalmMs.
    void Settle(uint64_t now, uint32_t longestCalmMs);

    // The line's audio is playing (since its start, with gaps shorter than the bound).
    bool LineHeard() const { return m_lineHeard; }

  private:
    struct Spell {
        bool any = false;
        int64_t least = 0; // transit: arrival less the audio's place in the line's time
        int64_t most = 0;
    };
    uint32_t Floor() const { return m_upper < kStartMs ? m_upper : kStartMs; }

    uint32_t m_upper = kStartMs;
    uint32_t m_target = kStartMs;
    uint64_t m_lastGap = 0;
    uint64_t m_lastShrink = 0;    // 0: the fill has not given time back since its start
    uint32_t m_givenBackFrom = 0; // the highest fill given back since the last gap
    uint32_t m_calmMs = kCalmMs;
    bool m_lineHeard = false;
    uint64_t m_lastLine = 0;
    uint32_t m_madeUpMs = 0; // made up or dry since the line's last audio
    bool m_filled = false;
    uint64_t m_filledAt = 0;
    uint32_t m_filledMs = 0;

    bool m_arriving = false;
    uint32_t m_arrivalLine = 0;
    uint64_t m_lastArrival = 0;
    uint64_t m_lineTime = 0; // ms of the line's audio since the measure started
    uint64_t m_spellStart = 0;
    Spell m_spells[2]; // this spell and the one before
};
