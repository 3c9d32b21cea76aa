#include "media/CZelRTTPJitterBuffer.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "QzUtils/QzByteOrder.h"
#include "QzUtils/QzUtilsHelpers.h"
#include "app/ZelSettings.h"
#include "media/ZelRTPPacket.h"
#include "platform/time/QzPlatformTime.h"

namespace
{

constexpr uint32_t kNone = 0xFFFFFFFFu;
constexpr uint32_t kTelephoneEvent = 101;
constexpr uint32_t kEventPacketSize = 16;
constexpr uint32_t kEventPayloadSize = 4;
// The end packet goes out this often, for the receiver that loses one.
constexpr uint32_t kEndPackets = 3;
// Keys pressed while an event runs wait behind it; beyond this many they are dropped.
constexpr size_t kMaxWaitingKeys = 16;
// The duration field has 16 bits: a longer tone is cut there.
constexpr uint32_t kMaxEventSamples = 0xFFFF;
constexpr uint32_t kLateLimit = 8;
constexpr uint32_t kSamplesPerMs = 8; // every codec of the table runs an 8000 Hz RTP clock
constexpr uint32_t kMaxPayload = 65535 - ZEL_RTP_HEADER_SIZE;
// Every held packet is delay: the hold starts at a frame's spacing, grows by at least a
// frame when a late packet shows it was too short, and falls back by 10 ms after each
// 10 s that needed no more.
constexpr uint32_t kStartHoldMs = 20;
constexpr uint32_t kHoldStepMs = 20;
constexpr uint32_t kHoldShrinkMs = 10;
constexpr uint64_t kHoldSettleMs = 10000;

uint8_t* Copy(const uint8_t* data, uint32_t length)
{
    auto* block = static_cast<uint8_t*>(QzAlloc(length));
    if (block != nullptr)
        std::memcpy(block, data, length);
    return block;
}

uint32_t RandomWord()
{
    uint8_t bytes[4] = {};
    QzRandomBytes(bytes, sizeof(bytes));
    return QzReadBE32(bytes);
}

} // namespace

CZelRTTPJitterBuffer::CZelRTTPJitterBuffer()
{
    Init(0, nullptr);
}

CZelRTTPJitterBuffer::CZelRTTPJitterBuffer(uint32_t line, IZelRTTPJitterBufferSink* sink, IZelAppModule* app)
{
    Init(line, sink, app);
}

CZelRTTPJitterBuffer::~CZelRTTPJitterBuffer()
{
    FreeHeld();
}

void CZelRTTPJitterBuffer::Init(uint32_t line, IZelRTTPJitterBufferSink* sink, IZelAppModule* app)
{
    m_line = line;
    m_sink = sink;
    m_app = app;
    m_holdLimit = GetSettingInt("settings:HoldInJitterBufferInMilliseconds", 80);
    ClearCounters();
    m_keepAliveOn = GetSettingInt("settings:SendRTPKeepAliveMessages", 1) != 0;
    m_keepAliveInterval = GetSettingInt("settings:SendRTPKeepAliveMessagesFrequencyInMilliseconds", 10000);
    m_keepAlivePayloadType = GetSettingInt("settings:RTPKeepAliveBogusPayloadType", 13);
    m_preferredCodec = kNone;
}

void CZelRTTPJitterBuffer::ClearCounters()
{
    m_counters = Counters();
    m_delivered = false;
    m_lastDelivered = 0;
    m_receivedAny = false;
    m_sentAny = false;
    m_haveTransit = false;
    m_transit = 0;
    m_jitter16 = 0;
    m_lastSend = 0;
    m_lastReport = 0;
    m_peerReported = false;
    m_peerReportTime = 0;
    m_peerReportTick = 0;
    m_holdTime = std::min(kStartHoldMs, m_holdLimit);
    m_holdChanged = QzGetTickCount64();
    m_skipped = false;
    FreeHeld();
    m_event = TEvent();
    m_keys.clear();
    m_nextEventAt = 0;
    m_eventEndSet = false;
    m_eventEnd = 0;
    m_markNextVoice = false;
    m_anchored = false;
    m_anchorTimestamp = 0;
    m_anchorTime = 0;
}

void CZelRTTPJitterBuffer::FreeHeld()
{
    while (!m_held.IsEmpty()) {
        delete m_held.RemoveHead();
    }
}

void CZelRTTPJitterBuffer::Start()
{
    Stop();
    m_active = true;
    m_lastSend = QzGetTickCount64();
    m_ownSSRC = ZelDrawSSRC(RandomWord);
    m_stoppedSSRC = 0;
    // Sequence numbers and timestamps start where no one outside can guess them.
    m_counters.sendSequence = RandomWord() & 0xFFFF;
    m_counters.timestampOffset = RandomWord();
}

void CZelRTTPJitterBuffer::Stop()
{
    m_active = false;
    if (m_ownSSRC != 0)
        m_stoppedSSRC = m_ownSSRC;
    m_ownSSRC = 0;
    m_remoteSSRC = 0;
    ClearCounters();
}

void CZelRTTPJitterBuffer::SetPayloadNumber(uint32_t sendNumber, uint32_t internalNumber,
                                            uint32_t receiveNumber)
{
    m_receiveMap.SetAt(receiveNumber, internalNumber);
    // No send number: a codec we offered, received before the answer names how to send.
    if (sendNumber != kNone)
        m_sendMap.SetAt(internalNumber, sendNumber);
}

uint32_t CZelRTTPJitterBuffer::LookupSend(uint32_t internalNumber) const
{
    uint32_t send = kNone;
    if (!m_sendMap.Lookup(internalNumber, send))
        return kNone;
    return send;
}

void CZelRTTPJitterBuffer::SendPacket(uint32_t internalNumber, uint32_t timestamp, const uint8_t* data,
                                      uint32_t length, uint8_t marker)
{
    uint32_t send = LookupSend(internalNumber);
    if (send == kNone)
        return;
    if (!m_active || m_ownSSRC == 0 || m_sink == nullptr || data == nullptr || length == 0 ||
        length > kMaxPayload)
        return;
    // No voice while a telephone event plays: its samples are the event's.
    if (IsEventPlaying())
        return;
    uint32_t wire = timestamp + m_counters.timestampOffset;
    if (m_eventEndSet && ZelTimestampDelta(wire, m_eventEnd) < 0) {
        // The voice after an event lies past it: the offset moves on to its end.
        m_counters.timestampOffset += m_eventEnd - wire;
        wire = m_eventEnd;
    }
    auto* packet = static_cast<uint8_t*>(QzAlloc(length + ZEL_RTP_HEADER_SIZE));
    if (packet == nullptr)
        return;
    // The voice after an event starts a talk spurt.
    const bool mark = marker != 0 || m_markNextVoice;
    m_markNextVoice = false;
    ++m_counters.sendSequence;
    ZelWriteRTPHeader(packet, mark, static_cast<uint8_t>(send),
                      static_cast<uint16_t>(m_counters.sendSequence), wire, m_ownSSRC);
    std::memcpy(packet + ZEL_RTP_HEADER_SIZE, data, length);
    m_lastSend = QzGetTickCount64();
    m_anchored = true;
    m_anchorTimestamp = wire;
    m_anchorTime = m_lastSend;
    m_sink->SendRTP(m_line, packet, length + ZEL_RTP_HEADER_SIZE);
    ++m_counters.packetsSent;
    m_counters.octetsSent += length;
    if (!m_sentAny || ZelTimestampDelta(wire, m_counters.highestTimestampSent) > 0)
        m_counters.highestTimestampSent = wire;
    m_sentAny = true;
}

bool CZelRTTPJitterBuffer::ReceivesPayload(uint8_t payloadType) const
{
    uint32_t internalNumber = 0;
    return m_active && m_receiveMap.Lookup(payloadType, internalNumber);
}

void CZelRTTPJitterBuffer::ReceivePacket(const uint8_t* data, uint32_t length)
{
    if (m_sink == nullptr || !m_active)
        return;
    ZelRTPHeader header;
    uint32_t internalNumber = 0;
    if (!ZelParseRTP(data, length, &header) || !m_receiveMap.Lookup(header.payloadType, internalNumber)) {
        ++m_counters.dropped;
        return;
    }
    uint64_t now = QzGetTickCount64();

    if (!m_receivedAny || header.ssrc != m_remoteSSRC) {
        // A new source starts its own numbering: nothing held or measured carries over.
        m_remoteSSRC = header.ssrc;
        m_delivered = false;
        m_counters.latePackets = 0;
        m_haveTransit = false;
        FreeHeld();
    }

    ++m_counters.packetsReceived;
    if (!m_receivedAny || ZelTimestampDelta(header.timestamp, m_counters.highestTimestampReceived) > 0)
        m_counters.highestTimestampReceived = header.timestamp;
    if (!m_receivedAny ||
        ZelSequenceDelta(header.sequence, static_cast<uint16_t>(m_counters.highestSequenceReceived)) > 0)
        m_counters.highestSequenceReceived = header.sequence;
    m_receivedAny = true;
    MeasureJitter(header.timestamp, now);

    int32_t step = m_delivered ? ZelSequenceDelta(header.sequence, m_lastDelivered) : 1;
    if (step == 1) {
        // It closes the gap in front of the held packets: the hold must outlast such waits.
        if (!m_held.IsEmpty() && now - m_held.GetHead()->arrival + kHoldStepMs > m_holdTime)
            GrowHold(now - m_held.GetHead()->arrival + kHoldStepMs, now);
        Deliver(internalNumber, header.timestamp, header.payload, header.payloadLength);
        m_lastDelivered = header.sequence;
        m_delivered = true;
        m_counters.latePackets = 0;
        Flush(now);
    } else if (step > 1) {
        m_counters.latePackets = 0;
        TJitterData packet;
        packet.arrival = now;
        packet.marker = header.marker ? 1 : 0;
        packet.sequence = header.sequence;
        packet.timestamp = header.timestamp;
        packet.internalNumber = internalNumber;
        packet.length = header.payloadLength;
        Hold(std::move(packet), header.payload);
        Flush(now);
    } else if (m_skipped && ZelSequenceDelta(header.sequence, m_skipFirst) >= 0 &&
               ZelSequenceDelta(m_skipLast, header.sequence) >= 0) {
        // A packet given up on came after all: it would have played had the hold lasted.
        m_skipped = false;
        m_counters.latePackets = 0;
        GrowHold(now - m_skipWaitedSince + kHoldStepMs, now);
    } else if (++m_counters.latePackets > kLateLimit) {
        // The sender started over: begin again with whatever comes next.
        m_delivered = false;
        m_counters.latePackets = 0;
        FreeHeld();
    }
}

void CZelRTTPJitterBuffer::MeasureJitter(uint32_t timestamp, uint64_t now)
{
    // RFC 3550 A.8: the arrival time in timestamp units less the RTP timestamp; the
    // jitter moves a sixteenth of the way towards each new transit difference.
    auto transit = static_cast<int32_t>(static_cast<uint32_t>(now * kSamplesPerMs) - timestamp);
    if (m_haveTransit) {
        int64_t d = int64_t{transit} - m_transit;
        uint32_t magnitude = static_cast<uint32_t>(d < 0 ? -d : d);
        m_jitter16 += magnitude - ((m_jitter16 + 8) >> 4);
        m_counters.jitter = m_jitter16 >> 4;
    }
    m_transit = transit;
    m_haveTransit = true;
}

void CZelRTTPJitterBuffer::GrowHold(uint64_t neededMs, uint64_t now)
{
    uint64_t hold = std::max<uint64_t>(neededMs, uint64_t{m_holdTime} + kHoldStepMs);
    m_holdTime = static_cast<uint32_t>(std::min<uint64_t>(hold, m_holdLimit));
    m_holdChanged = now;
}

void CZelRTTPJitterBuffer::Deliver(uint32_t internalNumber, uint32_t timestamp, const uint8_t* payload,
                                   uint32_t length)
{
    uint8_t* copy = Copy(payload, length);
    if (copy != nullptr)
        m_sink->OnPayloadReceived(m_line, internalNumber, timestamp, copy, length);
}

void CZelRTTPJitterBuffer::Hold(TJitterData&& packet, const uint8_t* payload)
{
    auto pos = m_held.GetHeadPosition();
    while (pos != nullptr) {
        int32_t order = ZelSequenceDelta(static_cast<uint16_t>(m_held.GetAt(pos)->sequence),
                                         static_cast<uint16_t>(packet.sequence));
        if (order == 0)
            return; // a repeat of a packet already held
        if (order > 0)
            break;
        m_held.GetNext(pos);
    }
    std::unique_ptr<TJitterData> held(new (std::nothrow) TJitterData(std::move(packet)));
    if (held == nullptr)
        return;
    held->payload.reset(Copy(payload, held->length));
    if (held->payload == nullptr)
        return;
    if ((pos != nullptr ? m_held.InsertBefore(pos, held.get()) : m_held.AddTail(held.get())) != nullptr)
        held.release();
}

void CZelRTTPJitterBuffer::Flush(uint64_t now)
{
    if (m_holdTime > std::min(kStartHoldMs, m_holdLimit) && now - m_holdChanged > kHoldSettleMs) {
        m_holdTime = std::max(std::min(kStartHoldMs, m_holdLimit), m_holdTime - kHoldShrinkMs);
        m_holdChanged = now;
    }
    if (m_sink == nullptr || m_held.IsEmpty())
        return;
    bool run = m_held.GetCount() >= 2;
    {
        auto pos = m_held.GetHeadPosition();
        uint16_t previous = static_cast<uint16_t>(m_held.GetNext(pos)->sequence);
        while (run && pos != nullptr) {
            auto sequence = static_cast<uint16_t>(m_held.GetNext(pos)->sequence);
            run = ZelSequenceDelta(sequence, previous) == 1;
            previous = sequence;
        }
    }
    while (!m_held.IsEmpty()) {
        TJitterData* packet = m_held.GetHead();
        auto sequence = static_cast<uint16_t>(packet->sequence);
        int32_t step = m_delivered ? ZelSequenceDelta(sequence, m_lastDelivered) : 1;
        if (step > 1) {
            bool due = now - packet->arrival > m_holdTime;
            if (!due && packet->marker == 0 && !run)
                break;
            m_counters.packetsLost += static_cast<uint32_t>(step - 1);
            if (due && packet->marker == 0 && !run) {
                m_skipped = true;
                m_skipFirst = static_cast<uint16_t>(m_lastDelivered + 1);
                m_skipLast = static_cast<uint16_t>(sequence - 1);
                m_skipWaitedSince = packet->arrival;
            }
        }
        std::unique_ptr<TJitterData> taken(m_held.RemoveHead());
        if (step >= 1) {
            // The held block is already a copy: it passes on as it is.
            m_sink->OnPayloadReceived(m_line, taken->internalNumber, taken->timestamp,
                                      taken->payload.release(), taken->length);
            m_lastDelivered = sequence;
            m_delivered = true;
        }
        // else already delivered: a repeat, dropped with its record
    }
}

uint32_t CZelRTTPJitterBuffer::EventFrame() const
{
    uint32_t frame = 0;
    if (m_preferredCodec != kNone && m_app != nullptr) {
        CZelCodecTable& codecs = m_app->GetCodecTable();
        int32_t index = codecs.FindCodecIndex(m_preferredCodec);
        if (index >= 0)
            frame = codecs.GetCodecDTMFSamplesPerFrame(static_cast<uint32_t>(index));
    }
    // At least a millisecond a packet, and a whole packet within the duration field.
    if (frame < kSamplesPerMs || frame > kMaxEventSamples)
        frame = 160;
    return frame;
}

uint32_t CZelRTTPJitterBuffer::GetEventPace() const
{
    return (m_event.running ? m_event.frame : EventFrame()) / kSamplesPerMs;
}

void CZelRTTPJitterBuffer::SendDTMF(uint32_t tone)
{
    if (m_sink == nullptr || !m_active || m_ownSSRC == 0 || tone > 0xFF)
        return;
    if (LookupSend(kTelephoneEvent) == kNone || m_keys.size() >= kMaxWaitingKeys)
        return;
    m_keys.push_back(static_cast<uint8_t>(tone));
    PaceEvents(QzGetTickCount64());
}

void CZelRTTPJitterBuffer::PaceEvents(uint64_t now)
{
    if (m_sink == nullptr || !m_active || m_ownSSRC == 0)
        return;
    for (;;) {
        if (!m_event.running) {
            if (m_keys.empty() || now < m_nextEventAt)
                return;
            StartEvent(now);
            if (!m_event.running)
                continue; // the payload number went away: the key is dropped
        }
        if (m_event.start + uint64_t{m_event.slot} * (m_event.frame / kSamplesPerMs) > now)
            return;
        SendEventPacket(now);
    }
}

void CZelRTTPJitterBuffer::StartEvent(uint64_t now)
{
    const uint8_t tone = m_keys.front();
    m_keys.pop_front();
    const uint32_t send = LookupSend(kTelephoneEvent);
    if (send == kNone)
        return;
    TEvent event;
    event.running = true;
    event.tone = tone;
    event.payloadType = static_cast<uint8_t>(send);
    event.frame = EventFrame();
    const uint32_t length =
        std::min(GetSettingInt("settings:DTMFToneLengthInSamples", 800), kMaxEventSamples);
    event.packets =
        std::max(1u, std::min((length + event.frame - 1) / event.frame, kMaxEventSamples / event.frame));
    event.start = now;
    // Its own timestamp: past every packet sent before it, and where the timestamp clock
    // stands now when no voice went out for a while.
    bool have = false;
    uint32_t timestamp = m_counters.timestampOffset;
    auto atLeast = [&](uint32_t candidate) {
        if (!have || ZelTimestampDelta(candidate, timestamp) > 0)
            timestamp = candidate;
        have = true;
    };
    if (m_sentAny)
        atLeast(m_counters.highestTimestampSent + event.frame);
    if (m_eventEndSet)
        atLeast(m_eventEnd);
    if (m_anchored)
        atLeast(m_anchorTimestamp + static_cast<uint32_t>((now - m_anchorTime) * kSamplesPerMs));
    event.timestamp = timestamp;
    m_event = event;
    m_anchored = true;
    m_anchorTimestamp = timestamp;
    m_anchorTime = now;
    if (!m_sentAny || ZelTimestampDelta(timestamp, m_counters.highestTimestampSent) > 0)
        m_counters.highestTimestampSent = timestamp;
    m_sentAny = true;
}

void CZelRTTPJitterBuffer::SendEventPacket(uint64_t now)
{
    TEvent& event = m_event;
    const uint32_t count = std::min(event.slot + 1, event.packets);
    const bool end = event.slot + 1 >= event.packets;
    auto* packet = static_cast<uint8_t*>(QzAlloc(kEventPacketSize));
    if (packet != nullptr) {
        ++m_counters.sendSequence;
        ZelWriteRTPHeader(packet, event.slot == 0, event.payloadType,
                          static_cast<uint16_t>(m_counters.sendSequence), event.timestamp, m_ownSSRC);
        packet[12] = event.tone;
        packet[13] = end ? 0x8A : 0x0A;
        QzWriteBE16(packet + 14, static_cast<uint16_t>(count * event.frame));
        m_lastSend = now;
        m_sink->SendRTP(m_line, packet, kEventPacketSize);
        ++m_counters.packetsSent;
        m_counters.octetsSent += kEventPayloadSize;
    }
    ++event.slot;
    if (event.slot == event.packets) {
        // The event has ended: the voice goes on, past it.
        m_eventEnd = event.timestamp + event.packets * event.frame;
        m_eventEndSet = true;
        m_markNextVoice = true;
    }
    if (event.slot >= event.packets + kEndPackets - 1) {
        m_nextEventAt = event.start + uint64_t{event.slot} * (event.frame / kSamplesPerMs);
        event.running = false;
    }
}
