#pragma once
// One line's RTP stream: builds our RTP packets and telephone events (RFC 4733), checks
// and parses received ones, maps payload numbers between the wire and the codec table,
// reorders and holds packets that arrive after a gap, and keeps the counters of the RTCP
// reports it sends with its keep-alives (CZelRTTPJitterBufferRTCP.cpp). Not locked: it
// runs on the RTP manager's thread, and every time it reads comes from QzGetTickCount64.
#include <cstdint>
#include <deque>
#include <memory>

#include "QzUtils/CQzList.h"
#include "QzUtils/CQzListMap.h"
#include "QzUtils/CQzString.h"
#include "QzUtils/QzOwnedBlock.h"
#include "app/IZelAppModule.h"
#include "media/IZelRTTPJitterBufferSink.h"

class CZelRTTPJitterBuffer
{
  public:
    // One held packet.
    struct TJitterData {
        uint64_t arrival = 0;
        uint8_t marker = 0;
        uint32_t sequence = 0;
        uint32_t timestamp = 0;
        uint32_t internalNumber = 0;
        TQzOwnedBlock<uint8_t> payload;
        uint32_t length = 0;
    };

    // What the stream has counted since its start.
    struct Counters {
        uint32_t packetsReceived = 0; // accepted: well-formed, mapped, of the stream
        uint32_t packetsSent = 0;
        uint32_t packetsLost = 0;
        uint32_t octetsSent = 0;
        uint32_t highestTimestampReceived = 0;
        uint32_t highestTimestampSent = 0;
        uint32_t highestSequenceReceived = 0;
        uint32_t timestampOffset = 0;
        uint32_t sendSequence = 0;
        uint32_t jitter = 0; // RFC 3550 interarrival jitter, in timestamp units
        uint32_t latePackets = 0;
        uint32_t dropped = 0; // malformed or unmapped datagrams (RTP and RTCP)
    };

    CZelRTTPJitterBuffer();
    // app: the module's face, for the codec table and the local address (none: defaults).
    CZelRTTPJitterBuffer(uint32_t line, IZelRTTPJitterBufferSink* sink, IZelAppModule* app = nullptr);
    virtual ~CZelRTTPJitterBuffer();
    CZelRTTPJitterBuffer(const CZelRTTPJitterBuffer&) = delete;
    CZelRTTPJitterBuffer& operator=(const CZelRTTPJitterBuffer&) = delete;

    // Resets the counters and reads the hold time and the keep-alive settings.
    void Init(uint32_t line, IZelRTTPJitterBufferSink* sink, IZelAppModule* app = nullptr);
    void Start();
    void Stop();
    bool IsActive() const { return m_active; }

    void SetPayloadNumber(uint32_t sendNumber, uint32_t internalNumber, uint32_t receiveNumber);
    void SetSecurityKey(const char* key) { m_securityKey = key; }
    void SetPreferredCodec(uint32_t internalNumber) { m_preferredCodec = internalNumber; }
    // The RTP manager raises it to a third of the NAT's proven port-open time.
    void SetKeepAliveInterval(uint32_t ms) { m_keepAliveInterval = ms; }
    uint32_t GetKeepAliveInterval() const { return m_keepAliveInterval; }

    void SendPacket(uint32_t internalNumber, uint32_t timestamp, const uint8_t* data, uint32_t length,
                    uint8_t marker);
    // A datagram from the line's RTP socket; the caller keeps the block.
    void ReceivePacket(const uint8_t* data, uint32_t length);
    // A datagram from the line's RTCP socket: checked and counted, otherwise ignored.
    void ReceiveRTCP(const uint8_t* data, uint32_t length);
    // A key as a telephone event. Keys pressed while an event runs wait behind it (a few
    // at most); the first packet of an event leaves at once, the rest from PaceEvents.
    void SendDTMF(uint32_t tone);
    // Sends the event packets whose time has come and starts the next waiting key.
    void PaceEvents(uint64_t now);
    // An event runs or keys wait: PaceEvents is wanted every GetEventPace() ms.
    bool HasEvents() const { return m_event.running || !m_keys.empty(); }
    // The time between two packets of an event: one frame.
    uint32_t GetEventPace() const;
    // The voice is held off while an event plays (up to its end packet).
    bool IsEventPlaying() const { return m_event.running && m_event.slot < m_event.packets; }
    // Releases held packets whose turn has come.
    void Flush(uint64_t now);
    // The RTP manager's 60 ms tick: flush, then at most one keep-alive or report.
    void OnTick(uint64_t now);

    void SendKeepAlive();
    // The report compound: sender and receiver report, then our CNAME.
    void SendRTCPReport();
    // The last compound of the stream, with a BYE after the CNAME, on the framework heap
    // for the caller to send: of the running stream, else of the one stopped last (a
    // hold), under its SSRC with an empty receiver report; none before the first start.
    uint8_t* BuildGoodbye(uint32_t* length) const;

    uint32_t GetOwnSSRC() const { return m_ownSSRC; }
    uint32_t GetRemoteSSRC() const { return m_remoteSSRC; }
    const Counters& GetCounters() const { return m_counters; }
    uint32_t GetHeldCount() const { return m_held.GetCount(); }
    // True when a running stream takes packets of this wire payload type.
    bool ReceivesPayload(uint8_t payloadType) const;
    // How long a packet after a gap is held now: it starts at a frame's spacing and grows
    // to what the late packets seen needed, never beyond the setting.
    uint32_t GetHoldTime() const { return m_holdTime; }
    const CQzString& GetSecurityKey() const { return m_securityKey; }

  private:
    void ClearCounters();
    void FreeHeld();
    void Deliver(uint32_t internalNumber, uint32_t timestamp, const uint8_t* payload, uint32_t length);
    // Holds the packet with a copy of its payload.
    void Hold(TJitterData&& packet, const uint8_t* payload);
    void MeasureJitter(uint32_t timestamp, uint64_t now);
    void GrowHold(uint64_t neededMs, uint64_t now);
    uint32_t LookupSend(uint32_t internalNumber) const;
    uint32_t EventFrame() const;
    void StartEvent(uint64_t now);
    void SendEventPacket(uint64_t now);
    uint32_t BuildReport(uint8_t* out) const;
    uint8_t* BuildCompound(bool goodbye, uint32_t* length) const;
    CQzString CanonicalName() const;

    IZelRTTPJitterBufferSink* m_sink = nullptr;
    IZelAppModule* m_app = nullptr;
    uint32_t m_line = 0;
    bool m_active = false;
    uint32_t m_ownSSRC = 0;
    uint32_t m_stoppedSSRC = 0; // of the stream stopped last, until the next starts
    uint32_t m_remoteSSRC = 0;
    CQzString m_securityKey;
    Counters m_counters;

    // Ordering: the last sequence number handed on, once one was.
    bool m_delivered = false;
    uint16_t m_lastDelivered = 0;
    bool m_receivedAny = false;
    bool m_sentAny = false;
    // RFC 3550 A.8: the previous relative transit time and the jitter scaled by 16.
    bool m_haveTransit = false;
    int32_t m_transit = 0;
    uint32_t m_jitter16 = 0;

    uint64_t m_lastSend = 0;
    uint64_t m_lastReport = 0;
    // The peer's last sender report: its NTP time's middle 32 bits and our tick at its
    // arrival.
    bool m_peerReported = false;
    uint32_t m_peerReportTime = 0;
    uint64_t m_peerReportTick = 0;

    uint32_t m_preferredCodec = 0xFFFFFFFFu;
    uint32_t m_holdLimit = 80; // "settings:HoldInJitterBufferInMilliseconds"
    uint32_t m_holdTime = 20;
    uint64_t m_holdChanged = 0;
    // The last gap given up on: the sequence numbers skipped and since when they were
    // waited for, so that one of them arriving late tells how long the wait should be.
    bool m_skipped = false;
    uint16_t m_skipFirst = 0;
    uint16_t m_skipLast = 0;
    uint64_t m_skipWaitedSince = 0;
    bool m_keepAliveOn = true;
    uint32_t m_keepAliveInterval = 10000;
    uint32_t m_keepAlivePayloadType = 13;

    CQzList<TJitterData*> m_held;
    CQzListMap<uint32_t, uint32_t> m_receiveMap{17};
    CQzListMap<uint32_t, uint32_t> m_sendMap{17};

    // The telephone event on the wire: its packets leave one a frame from its start, the
    // end packet three times; then the next key's event may start.
    struct TEvent {
        bool running = false;
        uint8_t tone = 0;
        uint8_t payloadType = 0;
        uint32_t timestamp = 0;
        uint32_t frame = 160; // samples a packet
        uint32_t packets = 1; // up to and with the first end packet
        uint32_t slot = 0;    // packets sent, the repeated end packets counted
        uint64_t start = 0;
    };
    TEvent m_event;
    std::deque<uint8_t> m_keys;
    uint64_t m_nextEventAt = 0;
    // The first sample after the last event: voice and the next event carry timestamps
    // from there on.
    bool m_eventEndSet = false;
    uint32_t m_eventEnd = 0;
    bool m_markNextVoice = false;
    // The wire timestamp sent last and when: the timestamp clock runs on in real time.
    bool m_anchored = false;
    uint32_t m_anchorTimestamp = 0;
    uint64_t m_anchorTime = 0;
};
