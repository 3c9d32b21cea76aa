/*
 * Keeps the face's line records keyed by line number in m_records, with m_order holding the same
 * numbers in the order they came. Scans that care about order walk m_order and look each record up
 * through Find. Release moves a record into m_pending, which ShownRecord and LastSelectedRecord
 * fall back to until NoteSelected picks another line. The line counts bound the scans: the
 * fallback scans of FreeLine and LineForDigits cover shown lines only, while OtherLineInCall
 * covers hidden lines too.
 */
#include "ui/face/CZelFaceLines.h"

#include <algorithm>

#include "app/ZelSettings.h"

void CZelFaceLines::LoadLineCounts()
{
    // Both counts are clamped to 1..kMaxLines, and the shown count never exceeds the total. With 8
    // and 7 set, the total is 8, shown is min(6, 7) = 6, and the total then becomes 6. With 0 set
    // for the total, both become 1.
    m_withHidden = std::max<uint32_t>(1, GetSettingInt("settings:TotalLinesIncludingHidden", 6));
    const uint32_t total = std::min(GetSettingInt("settings:TotalLines", 6), m_withHidden);
    m_shown = std::min<uint32_t>(kMaxLines, std::max<uint32_t>(1, total));
    m_withHidden = std::min<uint32_t>(kMaxLines, m_withHidden);
}

void CZelFaceLines::LoadFlashPeriod()
{
    m_flashPeriod = GetSettingInt("settings:FlashIncomingCallDisplayInMilliseconds", 1000);
}

const CZelFaceLines::TLineInfo* CZelFaceLines::Find(uint32_t line) const
{
    auto found = m_records.find(line);
    return found != m_records.end() ? found->second.get() : nullptr;
}

CZelFaceLines::TLineInfo* CZelFaceLines::Record(int32_t line)
{
    // A negative line, such as -1 for none, would otherwise turn into a huge unsigned key.
    if (line < 0)
        return nullptr;
    auto found = m_records.find(static_cast<uint32_t>(line));
    return found != m_records.end() ? found->second.get() : nullptr;
}

CZelFaceLines::TLineInfo* CZelFaceLines::Make(int32_t line, size_t codecs)
{
    // Only the lines every component numbers: nothing is made for a line the SIP side
    // cannot have.
    if (line < 1 || line > static_cast<int32_t>(kMaxLines) || Record(line) != nullptr)
        return nullptr;
    auto record = std::make_unique<TLineInfo>();
    record->line = static_cast<uint32_t>(line);
    record->codecs.assign(codecs, 0);
    TLineInfo* made = record.get();
    m_records[made->line] = std::move(record);
    m_order.push_back(made->line);
    return made;
}

bool CZelFaceLines::Release(uint32_t line)
{
    auto found = m_records.find(line);
    if (found == m_records.end())
        return false;
    // Any earlier pending record is dropped here, so only the last ended call is kept.
    m_pending = std::move(found->second);
    m_records.erase(found);
    m_order.erase(std::remove(m_order.begin(), m_order.end(), line), m_order.end());
    return true;
}

void CZelFaceLines::Clear()
{
    m_records.clear();
    m_order.clear();
    m_pending.reset();
}

void CZelFaceLines::NoteSelected(int32_t line)
{
    // The pending record survives only while its own line is the one chosen.
    if (m_pending != nullptr && m_pending->line != static_cast<uint32_t>(line))
        m_pending.reset();
    m_lastSelected = line;
}

CZelFaceLines::TLineInfo* CZelFaceLines::ShownRecord()
{
    if (TLineInfo* record = Record(m_current))
        return record;
    // An ended call stays on show while its line is still the current one.
    if (m_pending != nullptr && static_cast<int32_t>(m_pending->line) == m_current)
        return m_pending.get();
    return nullptr;
}

const CZelFaceLines::TLineInfo* CZelFaceLines::LastSelectedRecord() const
{
    const TLineInfo* record = Find(static_cast<uint32_t>(m_lastSelected));
    if (record == nullptr && m_pending != nullptr && static_cast<int32_t>(m_pending->line) == m_lastSelected)
        record = m_pending.get();
    return record;
}

int32_t CZelFaceLines::IncomingToShow(uint64_t now) const
{
    std::vector<uint32_t> incoming;
    for (uint32_t line : m_order)
        if (const TLineInfo* record = Find(line); record != nullptr && ZelLineIncoming(record->state))
            incoming.push_back(line);
    if (incoming.empty())
        return -1;
    const uint64_t period = std::max<uint64_t>(1, m_flashPeriod);
    const uint64_t k = (now % (period * incoming.size())) / period;
    return static_cast<int32_t>(incoming[k]);
}

bool CZelFaceLines::InConferenceView() const
{
    if (!m_conference)
        return false;
    // With no line chosen, the conference itself is the view.
    if (m_current < 0)
        return true;
    const TLineInfo* record = Find(static_cast<uint32_t>(m_current));
    return record != nullptr && record->inConference;
}

int32_t CZelFaceLines::FreeLine() const
{
    for (uint32_t n = 1; n <= m_shown; ++n)
        if (Find(n) == nullptr)
            return static_cast<int32_t>(n);
    return -1;
}

int32_t CZelFaceLines::LineForDigits() const
{
    auto takes = [&](int32_t line) {
        const TLineInfo* record = line > 0 ? Find(static_cast<uint32_t>(line)) : nullptr;
        // A line takes digits when it has no record yet, is still being dialed, or is taking a
        // transfer target.
        return line > 0 && (record == nullptr || record->dialing || record->transferEntry);
    };
    if (takes(m_current))
        return m_current;
    for (uint32_t n = 1; n <= m_shown; ++n)
        if (takes(static_cast<int32_t>(n)))
            return static_cast<int32_t>(n);
    return -1;
}

bool CZelFaceLines::IsCurrentLineIn(uint32_t first, uint32_t last) const
{
    const TLineInfo* record = m_current > 0 ? Find(static_cast<uint32_t>(m_current)) : nullptr;
    return record != nullptr && record->state >= first && record->state <= last;
}

int32_t CZelFaceLines::OtherLineInCall(uint32_t line) const
{
    for (uint32_t n = 1; n <= m_withHidden; ++n)
        if (const TLineInfo* record = Find(n); n != line && record != nullptr && ZelLineInCall(record->state))
            return static_cast<int32_t>(n);
    return -1;
}

int32_t CZelFaceLines::RingingLine() const
{
    // The displayed line wins while it still has a record, whatever its state.
    if (m_displayedIncoming > 0 && Find(static_cast<uint32_t>(m_displayedIncoming)) != nullptr)
        return m_displayedIncoming;
    for (const uint32_t line : m_order)
        if (const TLineInfo* record = Find(line); record != nullptr && ZelLineIncoming(record->state))
            return static_cast<int32_t>(line);
    return -1;
}

std::vector<const CZelFaceLines::TLineInfo*> CZelFaceLines::ConferenceMembers() const
{
    std::vector<const TLineInfo*> members;
    for (const uint32_t line : m_order)
        if (const TLineInfo* record = Find(line); record != nullptr && record->inConference)
            members.push_back(record);
    return members;
}
