#pragma once
// What the RTP stream tests share: a sink that records what the stream sends and
// delivers (with the driven clock's time), RTP datagrams built by hand, and the driven
// clock.
#include <cstdint>
#include <string>
#include <vector>

#include "QzUtils/QzUtilsHelpers.h"
#include "media/IZelRTTPJitterBufferSink.h"
#include "platform/time/QzPlatformTime.h"

namespace rtptest
{

using Bytes = std::vector<uint8_t>;

struct Sent {
    uint64_t at = 0;
    Bytes data;
};

struct Delivered {
    uint32_t line = 0;
    uint32_t internalNumber = 0;
    uint32_t timestamp = 0;
    Bytes data;
};

class RecordingSink : public IZelRTTPJitterBufferSink
{
  public:
    uint32_t SendRTP(uint32_t /*line*/, uint8_t* data, uint32_t length) override
    {
        rtp.push_back({QzGetTickCount64(), Bytes(data, data + length)});
        QzFree(data);
        return 0;
    }
    uint32_t SendRTCP(uint32_t /*line*/, uint8_t* data, uint32_t length) override
    {
        rtcp.push_back({QzGetTickCount64(), Bytes(data, data + length)});
        QzFree(data);
        return 0;
    }
    uint32_t OnPayloadReceived(uint32_t line, uint32_t internalNumber, uint32_t timestamp, uint8_t* data,
                               uint32_t length) override
    {
        delivered.push_back({line, internalNumber, timestamp, Bytes(data, data + length)});
        QzFree(data);
        return 0;
    }

    std::vector<Sent> rtp;
    std::vector<Sent> rtcp;
    std::vector<Delivered> delivered;
};

inline uint16_t Be16(const Bytes& b, size_t at)
{
    return static_cast<uint16_t>((b[at] << 8) | b[at + 1]);
}

inline uint32_t Be32(const Bytes& b, size_t at)
{
    return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) | b[at + 3];
}

// A version-2 RTP datagram; the payload defaults to the sequence number's two bytes so
// that a delivery names its packet.
inline Bytes Rtp(uint16_t sequence, uint8_t payloadType = 0, bool marker = false, uint32_t ssrc = 0x51525354,
                 uint32_t timestamp = 0xFFFFFFFF, Bytes payload = {})
{
    if (timestamp == 0xFFFFFFFF)
        timestamp = sequence * 160u;
    if (payload.empty())
        payload = {static_cast<uint8_t>(sequence >> 8), static_cast<uint8_t>(sequence)};
    Bytes packet = {0x80,
                    static_cast<uint8_t>((marker ? 0x80 : 0) | payloadType),
                    static_cast<uint8_t>(sequence >> 8),
                    static_cast<uint8_t>(sequence),
                    static_cast<uint8_t>(timestamp >> 24),
                    static_cast<uint8_t>(timestamp >> 16),
                    static_cast<uint8_t>(timestamp >> 8),
                    static_cast<uint8_t>(timestamp),
                    static_cast<uint8_t>(ssrc >> 24),
                    static_cast<uint8_t>(ssrc >> 16),
                    static_cast<uint8_t>(ssrc >> 8),
                    static_cast<uint8_t>(ssrc)};
    packet.insert(packet.end(), payload.begin(), payload.end());
    return packet;
}

// The sequence numbers of the deliveries (each payload carries its packet's number).
inline std::vector<uint16_t> DeliveredSequences(const RecordingSink& sink)
{
    std::vector<uint16_t> out;
    for (const Delivered& d : sink.delivered)
        out.push_back(d.data.size() >= 2 ? Be16(d.data, 0) : 0);
    return out;
}

// One telephone event as a receiver groups it: the packets that carry its timestamp.
struct WireEvent {
    uint8_t tone = 0;
    uint32_t timestamp = 0;
    std::vector<uint16_t> durations;
    std::vector<bool> ends;
    std::vector<uint64_t> at;
};

// What was sent, read as a receiver reads it: the events by their timestamps, the times
// voice went out, and every rule about events and the voice around them that was broken.
struct WireReading {
    std::vector<WireEvent> events;
    std::vector<uint64_t> voiceAt;
    std::vector<std::string> faults;
};

inline WireReading ReadWire(const std::vector<Sent>& sent, uint8_t eventType)
{
    WireReading out;
    bool haveVoice = false;
    uint32_t highestVoice = 0;
    bool playing = false;
    bool haveEnd = false;
    uint32_t eventEnd = 0;
    bool markExpected = false;
    auto later = [](uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) > 0; };
    for (const Sent& s : sent) {
        if (s.data.size() < 12)
            continue;
        const bool marker = (s.data[1] & 0x80) != 0;
        const uint32_t timestamp = Be32(s.data, 4);
        if ((s.data[1] & 0x7F) == eventType && s.data.size() == 16) {
            WireEvent* event = nullptr;
            for (WireEvent& e : out.events)
                if (e.timestamp == timestamp)
                    event = &e;
            if (event == nullptr) {
                if (haveVoice && !later(timestamp, highestVoice))
                    out.faults.push_back("an event's timestamp is not past the voice before it");
                if (!marker)
                    out.faults.push_back("an event starts without the marker");
                out.events.push_back({s.data[12], timestamp, {}, {}, {}});
                event = &out.events.back();
                playing = true;
            } else if (marker) {
                out.faults.push_back("the marker on a later packet of an event");
            }
            const bool end = (s.data[13] & 0x80) != 0;
            event->durations.push_back(Be16(s.data, 14));
            event->ends.push_back(end);
            event->at.push_back(s.at);
            if (end && playing && event == &out.events.back()) {
                playing = false;
                haveEnd = true;
                eventEnd = timestamp + Be16(s.data, 14);
                markExpected = true;
            }
            continue;
        }
        if (playing)
            out.faults.push_back("voice while an event plays");
        if (haveEnd && later(eventEnd, timestamp))
            out.faults.push_back("voice with a timestamp inside an event");
        if (markExpected && !marker)
            out.faults.push_back("the voice after an event without the marker");
        markExpected = false;
        if (!haveVoice || later(timestamp, highestVoice))
            highestVoice = timestamp;
        haveVoice = true;
        out.voiceAt.push_back(s.at);
    }
    return out;
}

// Runs the stream's telephone events to their end on the driven clock, a millisecond a step.
template <class TStream, class TClock> void RunEvents(TStream& stream, TClock& clock)
{
    for (int i = 0; i < 100000 && stream.HasEvents(); ++i) {
        clock.Advance(1);
        stream.PaceEvents(clock.Now());
    }
}

// The clock stands still unless the test moves it.
struct DrivenClock {
    explicit DrivenClock(uint64_t start = 1000000) { QzPlatformClockDrive(start); }
    ~DrivenClock() { QzPlatformClockRelease(); }
    DrivenClock(const DrivenClock&) = delete;
    DrivenClock& operator=(const DrivenClock&) = delete;
    void Advance(uint64_t ms) { QzPlatformClockAdvance(ms); }
    uint64_t Now() const { return QzGetTickCount64(); }
};

} // namespace rtptest
