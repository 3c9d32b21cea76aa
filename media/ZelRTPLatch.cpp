#include "media/ZelRTPLatch.h"

#include <cstring>
#include <utility>

#include "QzUtils/QzUtilsHelpers.h"

namespace
{

// A held packet larger than any voice frame is counted but not kept.
constexpr uint32_t kHeldBytesMax = 2048;

} // namespace

// Pairs missing here leave the state as it is and drop the packet.
const CZelRTPLatch::TRow CZelRTPLatch::kRows[] = {
    {EState::Open, EEvent::SdpPacket, EState::OnSdpAddress, EAction::None},
    {EState::Open, EEvent::FirstSource, EState::Counting, EAction::Hold},
    {EState::Counting, EEvent::SameSource, EState::Counting, EAction::Hold},
    {EState::Counting, EEvent::SourceConfirmed, EState::Latched, EAction::Latch},
    {EState::Counting, EEvent::OtherSource, EState::Refused, EAction::DropHeld},
    {EState::Counting, EEvent::SdpPacket, EState::OnSdpAddress, EAction::DropHeld},
    {EState::Refused, EEvent::SdpPacket, EState::OnSdpAddress, EAction::None},
};

CZelRTPLatch::EAction CZelRTPLatch::Step(EEvent event)
{
    for (const TRow& row : kRows) {
        if (row.from == m_state && row.event == event) {
            m_state = row.to;
            return row.action;
        }
    }
    return EAction::None;
}

uint32_t CZelRTPLatch::Reset(uint16_t sdpPort)
{
    m_state = EState::Open;
    m_sdpPort = sdpPort;
    m_source.Clear();
    m_ssrc = 0;
    m_count = 0;
    return DropHeld();
}

uint32_t CZelRTPLatch::OnSdpPacket()
{
    return Step(EEvent::SdpPacket) == EAction::DropHeld ? DropHeld() : 0;
}

CZelRTPLatch::EVerdict CZelRTPLatch::OnOtherPacket(const CQzIPAddress& source, uint32_t ssrc,
                                                   const uint8_t* data, uint32_t length)
{
    // Neither a candidate nor a second source that would refuse the peer's latch.
    if (source.GetPort() != m_sdpPort)
        return EVerdict::Drop;
    EEvent event = EEvent::OtherSource;
    const bool same =
        source.GetIP() == m_source.GetIP() && source.GetPort() == m_source.GetPort() && ssrc == m_ssrc;
    if (m_state == EState::Open)
        event = kZelLatchPackets <= 1 ? EEvent::SourceConfirmed : EEvent::FirstSource;
    else if (m_state == EState::Counting && same)
        event = m_count + 1 >= kZelLatchPackets ? EEvent::SourceConfirmed : EEvent::SameSource;
    switch (Step(event)) {
    case EAction::Hold:
        if (m_count == 0) {
            m_source.Set(source.GetIP(), source.GetPort());
            m_ssrc = ssrc;
        }
        ++m_count;
        Hold(data, length);
        return EVerdict::Hold;
    case EAction::Latch:
        m_source.Set(source.GetIP(), source.GetPort());
        m_ssrc = ssrc;
        ++m_count;
        return EVerdict::Latch;
    case EAction::DropHeld:
        DropHeld();
        break;
    case EAction::None:
        break;
    }
    return EVerdict::Drop;
}

void CZelRTPLatch::Hold(const uint8_t* data, uint32_t length)
{
    if (data == nullptr || length == 0 || length > kHeldBytesMax || m_held.GetCount() >= kZelLatchPackets)
        return;
    THeld held;
    held.data.reset(static_cast<uint8_t*>(QzAlloc(length)));
    if (held.data == nullptr)
        return;
    std::memcpy(held.data.get(), data, length);
    held.length = length;
    m_held.AddTail(std::move(held));
}

uint32_t CZelRTPLatch::DropHeld()
{
    const uint32_t count = m_held.GetCount();
    m_held.RemoveAll();
    return count;
}
