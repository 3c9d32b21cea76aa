#include "media/ZelPlayoutFill.h"

#include <algorithm>

void ZelPlayoutFill::Reset(uint32_t upperMs, uint64_t now)
{
    m_upper = upperMs;
    m_target = Floor();
    m_lastGap = now;
    m_lastChange = now;
    m_lineHeard = false;
    m_lastLine = 0;
    m_madeUpMs = 0;
    m_filled = false;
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
        m_lastGap = now;
        m_lastChange = now;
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

void ZelPlayoutFill::Settle(uint64_t now, uint32_t shrinkAfterMs)
{
    if (m_target <= Floor() || now - m_lastGap <= shrinkAfterMs || now - m_lastChange < kShrinkEveryMs)
        return;
    m_target = std::max(Floor(), m_target - std::min(m_target, kShrinkStepMs));
    m_lastChange = now;
}
