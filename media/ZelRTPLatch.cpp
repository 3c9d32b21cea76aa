/*
 * Chooses which address a call's incoming RTP is played from. The SDP address plays in every
 * state. Each other address counts a run of in-sequence packets from one SSRC and holds the run's
 * recent packets. A run of kZelLatchPackets while nothing else sends latches that address as the
 * heard one, and its held packets move over for TakeHeld. kRows turns the state and each packet's
 * event into the next state and an action, and every held packet thrown away is counted.
 */
#include "media/ZelRTPLatch.h"

#include <cstring>
#include <utility>

#include "QzUtils/QzUtilsHelpers.h"
#include "media/ZelRTPPacket.h"

namespace
{

// A held packet larger than any voice frame is counted but not kept.
constexpr uint32_t kHeldBytesMax = 2048;
// The packet that completes a run is played as it comes: the ones before it are held.
constexpr uint32_t kHeldPerSource = kZelLatchPackets - 1;

} // namespace

// Contested is entered when the heard address sends while another address has also sent within
// kZelLatchQuietMs. Its packets drop until it sends alone, the SDP address sends, or another
// address latches. A pair absent from the table drops the packet and keeps the state.
const CZelRTPLatch::TRow CZelRTPLatch::kRows[] = {
    {EState::Waiting, EEvent::FromSdp, EState::Hearing, EAction::Play},
    {EState::Waiting, EEvent::FromQualified, EState::Hearing, EAction::Latch},
    {EState::Waiting, EEvent::FromOther, EState::Waiting, EAction::Hold},
    {EState::Waiting, EEvent::FromBarred, EState::Waiting, EAction::Drop},

    {EState::Hearing, EEvent::FromSdp, EState::Hearing, EAction::Play},
    {EState::Hearing, EEvent::FromHeardAlone, EState::Hearing, EAction::Play},
    {EState::Hearing, EEvent::FromHeardBeside, EState::Contested, EAction::Drop},
    {EState::Hearing, EEvent::FromQualified, EState::Hearing, EAction::Latch},
    {EState::Hearing, EEvent::FromOther, EState::Hearing, EAction::Hold},
    {EState::Hearing, EEvent::FromBarred, EState::Hearing, EAction::Drop},

    {EState::Contested, EEvent::FromSdp, EState::Hearing, EAction::Play},
    {EState::Contested, EEvent::FromHeardAlone, EState::Hearing, EAction::Play},
    {EState::Contested, EEvent::FromHeardBeside, EState::Contested, EAction::Drop},
    {EState::Contested, EEvent::FromQualified, EState::Hearing, EAction::Latch},
    {EState::Contested, EEvent::FromOther, EState::Contested, EAction::Hold},
    {EState::Contested, EEvent::FromBarred, EState::Contested, EAction::Drop},
};

uint32_t CZelRTPLatch::Reset(const CQzIPAddress& sdp)
{
    // The same SDP address again changes nothing; a null one always starts afresh.
    if (!sdp.IsNull() && Same(sdp, m_sdp))
        return 0;
    m_sdp.Set(sdp.GetIP(), sdp.GetPort());
    m_heard.Set(sdp.GetIP(), sdp.GetPort());
    m_heardSent = false;
    m_heardLast = 0;
    m_state = EState::Waiting;
    // DropHeld returns its count instead of adding it to m_droppedHeld, so the caller learns how
    // many packets this reset threw away.
    const uint32_t dropped = DropHeld();
    for (TSource& source : m_sources)
        Forget(source);
    return dropped;
}

CZelRTPLatch::TSource* CZelRTPLatch::Counting(const CQzIPAddress& address)
{
    for (TSource& source : m_sources)
        if (source.run != 0 && Same(source.address, address))
            return &source;
    return nullptr;
}

bool CZelRTPLatch::Barred(const CQzIPAddress& source, bool takesOthers) const
{
    // When takesOthers is false, every address but the SDP's is barred. Once the heard address has
    // sent, only its IP or the SDP's may come, on any port.
    if (!takesOthers)
        return true;
    // A heard call moves only within the addresses it already has.
    return m_heardSent && source.GetIP() != m_heard.GetIP() && source.GetIP() != m_sdp.GetIP();
}

CZelRTPLatch::TSource& CZelRTPLatch::SourceFor(const CQzIPAddress& address, uint64_t now)
{
    if (TSource* found = Counting(address))
        return *found;
    TSource* oldest = &m_sources[0];
    // Oldest leaves entry 0 only while it is in use, so the first free entry is taken, else the
    // one whose last packet is oldest.
    for (TSource& source : m_sources) {
        // A free entry, else the one that sent longest ago, makes room.
        if (oldest->run != 0 && (source.run == 0 || now - source.last > now - oldest->last))
            oldest = &source;
    }
    Forget(*oldest);
    oldest->address.Set(address.GetIP(), address.GetPort());
    return *oldest;
}

bool CZelRTPLatch::OtherSends(const CQzIPAddress& except, uint64_t now) const
{
    if (m_heardSent && !Same(m_heard, except) && now - m_heardLast < kZelLatchQuietMs)
        return true;
    for (const TSource& source : m_sources)
        if (source.run != 0 && !Same(source.address, except) && now - source.last < kZelLatchQuietMs)
            return true;
    return false;
}

void CZelRTPLatch::Forget(TSource& source)
{
    m_droppedHeld += source.held.GetCount();
    source.held.RemoveAll();
    source.run = 0;
    source.address.Clear();
}

void CZelRTPLatch::Hold(TSource& source, const uint8_t* data, uint32_t length, uint64_t now)
{
    if (data == nullptr || length == 0 || length > kHeldBytesMax) {
        ++m_droppedHeld;
        return;
    }
    // The newest are kept: the oldest of a long run would play late.
    while (source.held.GetCount() >= kHeldPerSource) {
        source.held.RemoveHead();
        ++m_droppedHeld;
    }
    THeld held;
    held.data.reset(static_cast<uint8_t*>(QzAlloc(length)));
    if (held.data == nullptr) {
        ++m_droppedHeld;
        return;
    }
    std::memcpy(held.data.get(), data, length);
    held.length = length;
    held.at = now;
    if (source.held.AddTail(std::move(held)) == nullptr)
        ++m_droppedHeld;
}

CZelRTPLatch::EVerdict CZelRTPLatch::OnPacket(const CQzIPAddress& source, uint32_t ssrc, uint16_t sequence,
                                              const uint8_t* data, uint32_t length, uint64_t now,
                                              bool takesOthers)
{
    EEvent event = EEvent::FromOther;
    TSource* counting = nullptr;
    // The order matters: the SDP address is never barred, and with takesOthers false even the
    // heard address falls under the bar before its own check.
    if (!m_sdp.IsNull() && Same(source, m_sdp)) {
        event = EEvent::FromSdp;
    } else if (Barred(source, takesOthers)) {
        // It holds nothing and counts for no one: what it sent while it still could goes.
        event = EEvent::FromBarred;
        if (TSource* was = Counting(source))
            Forget(*was);
    } else if (m_heardSent && Same(source, m_heard)) {
        event = OtherSends(source, now) ? EEvent::FromHeardBeside : EEvent::FromHeardAlone;
    } else {
        counting = &SourceFor(source, now);
        // A step of 1 to kZelLatchSequenceStep from the same SSRC extends the run, so a few lost
        // packets do not break it. Any other step, or another SSRC, restarts the run at 1 and
        // counts what was held as dropped.
        const int32_t step = ZelSequenceDelta(sequence, counting->sequence);
        if (counting->run != 0 && ssrc == counting->ssrc && step >= 1 &&
            step <= static_cast<int32_t>(kZelLatchSequenceStep)) {
            ++counting->run;
        } else {
            // Out of order or another SSRC: it counts anew from this packet.
            m_droppedHeld += counting->held.GetCount();
            counting->held.RemoveAll();
            counting->run = 1;
            counting->ssrc = ssrc;
        }
        counting->sequence = sequence;
        counting->last = now;
        // A long enough run still waits while another address has sent within kZelLatchQuietMs;
        // until then its packets are held.
        if (counting->run >= kZelLatchPackets && !OtherSends(source, now))
            event = EEvent::FromQualified;
    }

    EAction action = EAction::Drop;
    for (const TRow& row : kRows) {
        if (row.from == m_state && row.event == event) {
            m_state = row.to;
            action = row.action;
            break;
        }
    }
    switch (action) {
    case EAction::Play:
        if (event == EEvent::FromSdp) {
            // The SDP's own address wins: whatever others held goes.
            m_heard.Set(m_sdp.GetIP(), m_sdp.GetPort());
            m_droppedHeld += DropHeld();
        }
        m_heardSent = true;
        m_heardLast = now;
        return EVerdict::Play;
    case EAction::Latch:
        m_heard.Set(source.GetIP(), source.GetPort());
        m_heardSent = true;
        m_heardLast = now;
        // Held packets older than kZelLatchQuietMs are counted as dropped; the rest move over in
        // order, oldest first, for TakeHeld.
        m_latchedHeld.RemoveAll();
        while (!counting->held.IsEmpty()) {
            THeld held = counting->held.RemoveHead();
            if (now - held.at < kZelLatchQuietMs)
                m_latchedHeld.AddTail(std::move(held));
            else
                ++m_droppedHeld;
        }
        // The entry is freed, because from now on this address is handled as the heard one.
        counting->run = 0;
        counting->address.Clear();
        return EVerdict::Latch;
    case EAction::Hold:
        Hold(*counting, data, length, now);
        return EVerdict::Hold;
    case EAction::Drop:
        // Dropped heard packets still mark when the heard address last sent, so OtherSends keeps
        // another address from latching while it sends.
        if (event == EEvent::FromHeardBeside || event == EEvent::FromHeardAlone)
            m_heardLast = now; // it still sends, though not heard
        break;
    }
    return EVerdict::Drop;
}

CZelRTPLatch::THeld CZelRTPLatch::TakeHeld()
{
    return m_latchedHeld.RemoveHead();
}

uint32_t CZelRTPLatch::GetLatchedHeldCount() const
{
    return m_latchedHeld.GetCount();
}

uint32_t CZelRTPLatch::GetHeldCount() const
{
    uint32_t count = m_latchedHeld.GetCount();
    for (const TSource& source : m_sources)
        count += source.held.GetCount();
    return count;
}

uint32_t CZelRTPLatch::TakeDroppedCount()
{
    return std::exchange(m_droppedHeld, 0);
}

uint32_t CZelRTPLatch::DropHeld()
{
    uint32_t count = m_latchedHeld.GetCount();
    m_latchedHeld.RemoveAll();
    for (TSource& source : m_sources) {
        count += source.held.GetCount();
        source.held.RemoveAll();
    }
    return count;
}
