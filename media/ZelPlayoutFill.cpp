#include "media/ZelPlayoutFill.h"

#include <algorithm>

void ZelPlayoutFill::Reset(uint32_t upperMs, uint64_t now)
{
    m_upper = upperMs;
    m_target = Floor();
    m_lastGap = now;
    m_lastShrink = 0;
    m_givenBackFrom = 0;
    m_calmMs = kCalmMs;
    m_lineHeard = false;
    m_lastLine = 0;
    m_madeUpMs = 0;
    m_filled = false;
    m_arriving = false;
}

void ZelPlayoutFill::SetUpper(uint32_t upperMs)
{
    m_upper = upperMs;
    m_target = std::clamp(m_target, Floor(), m_upper);
}

uint32_t ZelPlayoutFill::PanicMs(uint32_t panicLevelMs) const
{
    return std::min(panicLevelMs, std::max(kLeastPanicMs, m_target / 4));
}

void ZelPlayoutFill::NoteArrival(uint32_t line, uint64_t now, uint32_t ms)
{
    if (!m_arriving || line != m_arrivalLine || now - m_lastArrival > m_upper) {
        m_arriving = true;
        m_arrivalLine = line;
        m_lineTime = 0;
        m_spellStart = now;
        m_spells[0] = Spell{};
        m_spells[1] = Spell{};
    }
    if (now - m_spellStart >= kSpellMs) {
        m_spells[1] = m_spells[0];
        m_spells[0] = Spell{};
        m_spellStart = now;
    }
    const int64_t transit = static_cast<int64_t>(now) - static_cast<int64_t>(m_lineTime);
    Spell& s = m_spells[0];
    s.least = s.any ? std::min(s.least, transit) : transit;
    s.most = s.any ? std::max(s.most, transit) : transit;
    s.any = true;
    m_lineTime += ms;
    m_lastArrival = now;
}

uint32_t ZelPlayoutFill::SpreadMs() const
{
    bool any = false;
    int64_t least = 0, most = 0;
    for (const Spell& s : m_spells) {
        if (!s.any)
            continue;
        least = any ? std::min(least, s.least) : s.least;
        most = any ? std::max(most, s.most) : s.most;
        any = true;
    }
    return any ? static_cast<uint32_t>(std::min<int64_t>(most - least, UINT32_MAX)) : 0;
}

uint32_t ZelPlayoutFill::NeededMs() const
{
    // As a gap of the spread would have grown it: its wait and a frame above the panic level.
    const uint64_t wanted = (uint64_t{SpreadMs()} + 2 * kFrameMs) * 4 / 3;
    return static_cast<uint32_t>(std::clamp<uint64_t>(wanted, Floor(), std::max(Floor(), m_upper)));
}

void ZelPlayoutFill::NoteDevice(uint64_t now, uint32_t queuedMs)
{
    if (!m_filled || queuedMs != 0)
        return;
    uint64_t played = now - m_filledAt;
    if (played > m_filledMs)
        NoteMadeUp(static_cast<uint32_t>(std::min<uint64_t>(played - m_filledMs, UINT32_MAX)));
}

void ZelPlayoutFill::NoteMadeUp(uint32_t ms)
{
    if (!m_lineHeard)
        return;
    m_madeUpMs = ms > UINT32_MAX - m_madeUpMs ? UINT32_MAX : m_madeUpMs + ms;
    if (m_madeUpMs > m_upper) {
        m_lineHeard = false;
        m_madeUpMs = 0;
    }
}

uint32_t ZelPlayoutFill::NoteLineAudio(uint64_t now)
{
    uint32_t before = 0;
    if (!m_lineHeard) {
        before = m_target;
    } else if (m_madeUpMs != 0) {
        // The fill that would have carried the line over this wait: the wait and a frame
        // above the panic level, which is a quarter of the fill.
        uint64_t wait = now - m_lastLine;
        uint64_t wanted = std::max<uint64_t>(m_target + kFrameMs, (wait + kFrameMs) * 4 / 3);
        m_target = static_cast<uint32_t>(std::min<uint64_t>(wanted, m_upper));
        // The fill given back carried waits up to about three quarters of it (a frame of
        // margin against the growth above, so that the same wait again counts).
        const bool carried = wait * 4 / 3 <= m_givenBackFrom;
        const bool relapse = m_lastShrink != 0 && now - m_lastShrink < kRelapseMs && carried;
        m_calmMs = relapse ? std::min(m_calmMs, UINT32_MAX / 2) * 2 : kCalmMs;
        m_lastGap = now;
        m_givenBackFrom = 0;
        // The frames held up by the wait come right behind this one (one of them may
        // already wait in the line's queue).
        before = wait < m_target ? static_cast<uint32_t>(m_target - wait) : 0;
    }
    m_lineHeard = true;
    m_madeUpMs = 0;
    m_lastLine = now;
    return before;
}

void ZelPlayoutFill::NoteFilled(uint64_t now, uint32_t queuedMs)
{
    m_filled = true;
    m_filledAt = now;
    m_filledMs = queuedMs;
}

void ZelPlayoutFill::Settle(uint64_t now, uint32_t longestCalmMs)
{
    m_calmMs = std::clamp(m_calmMs, kCalmMs, std::max(kCalmMs, longestCalmMs));
    if (now - m_lastGap < m_calmMs)
        return;
    const uint32_t needed = NeededMs();
    if (needed >= m_target)
        return;
    m_givenBackFrom = std::max(m_givenBackFrom, m_target);
    m_target = needed;
    m_lastShrink = now;
}
