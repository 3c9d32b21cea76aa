// The RTP stream: what it sends, how it orders and holds what it receives, and its
// telephone events, on the driven clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "app/ZelSettings.h"
#include "app/interfaces/IZelRTPManager.h"
#include "media/CZelRTTPJitterBuffer.h"
#include "tests/program/ModuleFixture.h"
#include "tests/media/RtpTestSupport.h"

using namespace rtptest;

namespace
{

constexpr uint32_t kLine = 3;
constexpr uint32_t kUlaw = 0;
constexpr uint32_t kUlawWire = 0;
constexpr uint32_t kGsm = 3;
constexpr uint32_t kGsmWire = 3;
constexpr uint32_t kEvent = 101;
constexpr uint32_t kEventWire = 96;

class Stream : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        stream.Init(kLine, &sink);
        stream.SetPayloadNumber(kUlawWire, kUlaw, kUlawWire);
        stream.SetPayloadNumber(kEventWire, kEvent, kEventWire);
        stream.Start();
    }

    void Receive(const Bytes& packet)
    {
        stream.ReceivePacket(packet.data(), static_cast<uint32_t>(packet.size()));
    }

    DrivenClock clock;
    RecordingSink sink;
    CZelRTTPJitterBuffer stream;
};

} // namespace

TEST_F(Stream, SendsMappedPayloadsWithOurHeader)
{
    const uint8_t voice[] = {1, 2, 3, 4};
    stream.SendPacket(kUlaw, 1000, voice, sizeof(voice), 1);
    stream.SendPacket(kUlaw, 1160, voice, sizeof(voice), 0);
    ASSERT_EQ(sink.rtp.size(), 2u);
    const Bytes& first = sink.rtp[0].data;
    ASSERT_EQ(first.size(), 16u);
    EXPECT_EQ(first[0], 0x80);
    EXPECT_EQ(first[1], 0x80 | kUlawWire);
    EXPECT_EQ(Be32(first, 8), stream.GetOwnSSRC());
    EXPECT_EQ(Bytes(first.begin() + 12, first.end()), Bytes(voice, voice + 4));
    EXPECT_EQ(sink.rtp[1].data[1], kUlawWire);
    // Numbers and timestamps run on from where the stream started.
    EXPECT_EQ(Be16(sink.rtp[1].data, 2), static_cast<uint16_t>(Be16(first, 2) + 1));
    EXPECT_EQ(Be32(sink.rtp[1].data, 4), Be32(first, 4) + 160);
    EXPECT_EQ(stream.GetCounters().packetsSent, 2u);
    EXPECT_EQ(stream.GetCounters().octetsSent, 8u);
    EXPECT_EQ(stream.GetCounters().highestTimestampSent, Be32(first, 4) + 160);
}

// Each start draws its SSRC, first sequence number and timestamp offset from the
// system's random source, so that a stranger cannot guess the next packet of the call.
TEST_F(Stream, EachStartNumbersFromRandomValues)
{
    const uint8_t voice[] = {1};
    std::set<uint32_t> ssrcs, sequences, offsets;
    for (int start = 0; start < 8; ++start) {
        sink.rtp.clear();
        stream.Start();
        stream.SendPacket(kUlaw, 1000, voice, sizeof(voice), 0);
        ASSERT_EQ(sink.rtp.size(), 1u);
        ssrcs.insert(Be32(sink.rtp[0].data, 8));
        sequences.insert(Be16(sink.rtp[0].data, 2));
        offsets.insert(Be32(sink.rtp[0].data, 4) - 1000);
    }
    EXPECT_GT(ssrcs.size(), 1u);
    EXPECT_GT(sequences.size(), 1u);
    EXPECT_GT(offsets.size(), 1u);
}

TEST_F(Stream, SendsNothingItCannotMapOrWhileStopped)
{
    const uint8_t voice[] = {1};
    stream.SendPacket(kGsm, 1000, voice, 1, 0);  // never mapped
    stream.SendPacket(kUlaw, 1000, voice, 0, 0); // empty
    stream.SetPayloadNumber(0xFFFFFFFF, kGsm, kGsmWire);
    stream.SendPacket(kGsm, 1000, voice, 1, 0); // mapped to "none"
    stream.Stop();
    stream.SendPacket(kUlaw, 1000, voice, 1, 0);
    stream.SendDTMF(5);
    EXPECT_TRUE(sink.rtp.empty());
    EXPECT_EQ(stream.GetOwnSSRC(), 0u);
}

TEST_F(Stream, DeliversInOrderHoldsAfterAGapAndCountsLosses)
{
    // Each step is a packet (sequence, marker) or, with advance set, a tick that far on.
    struct Step {
        uint16_t sequence;
        bool marker;
        uint64_t advance;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::vector<uint16_t> delivered;
        uint32_t lost;
        uint32_t held;
    } cases[] = {
        {"a gap filled at once", {{10, 0, 0}, {12, 0, 0}, {11, 0, 0}}, {10, 11, 12}, 0, 0},
        {"held for the hold time", {{10, 0, 0}, {12, 0, 0}, {0, 0, 20}}, {10}, 0, 1},
        {"released after the hold time", {{10, 0, 0}, {12, 0, 0}, {0, 0, 21}}, {10, 12}, 1, 0},
        {"a marker starts a talk spurt", {{10, 0, 0}, {14, 1, 0}}, {10, 14}, 3, 0},
        {"a consecutive run goes on", {{10, 0, 0}, {12, 0, 0}, {13, 0, 0}}, {10, 12, 13}, 1, 0},
        {"held in order",
         {{10, 0, 0}, {14, 0, 0}, {12, 0, 0}, {11, 0, 0}, {13, 0, 0}},
         {10, 11, 12, 13, 14},
         0,
         0},
        {"through the wrap",
         {{65534, 0, 0}, {65535, 0, 0}, {0, 0, 0}, {1, 0, 0}},
         {65534, 65535, 0, 1},
         0,
         0},
        {"reordered across the wrap", {{65535, 0, 0}, {1, 0, 0}, {0, 0, 0}}, {65535, 0, 1}, 0, 0},
        {"a gap across the wrap", {{65534, 0, 0}, {1, 0, 0}, {0, 0, 81}}, {65534, 1}, 2, 0},
        {"repeats are dropped", {{10, 0, 0}, {11, 0, 0}, {11, 0, 0}, {10, 0, 0}}, {10, 11}, 0, 0},
        {"a repeat while held", {{10, 0, 0}, {12, 0, 0}, {12, 0, 0}, {11, 0, 0}}, {10, 11, 12}, 0, 0},
        {"eight late packets change nothing",
         {{100, 0, 0},
          {50, 0, 0},
          {51, 0, 0},
          {52, 0, 0},
          {53, 0, 0},
          {54, 0, 0},
          {55, 0, 0},
          {56, 0, 0},
          {57, 0, 0},
          {102, 0, 0}},
         {100},
         0,
         1},
        {"the ninth late packet starts over",
         {{100, 0, 0},
          {50, 0, 0},
          {51, 0, 0},
          {52, 0, 0},
          {53, 0, 0},
          {54, 0, 0},
          {55, 0, 0},
          {56, 0, 0},
          {57, 0, 0},
          {58, 0, 0},
          {59, 0, 0}},
         {100, 59},
         0,
         0},
        {"a late packet after the wrap is late",
         {{0, 0, 0}, {65535, 0, 0}, {65534, 0, 0}, {1, 0, 0}},
         {0, 1},
         0,
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sink.delivered.clear();
        stream.Start();
        for (const Step& step : c.steps) {
            if (step.advance != 0) {
                clock.Advance(step.advance);
                stream.OnTick(clock.Now());
            } else {
                Receive(Rtp(step.sequence, kUlawWire, step.marker));
            }
        }
        EXPECT_EQ(DeliveredSequences(sink), c.delivered);
        EXPECT_EQ(stream.GetCounters().packetsLost, c.lost);
        EXPECT_EQ(stream.GetHeldCount(), c.held);
    }
}

TEST_F(Stream, DeliversThePayloadByItsInternalNumberAndTimestamp)
{
    stream.SetPayloadNumber(kGsmWire, kGsm, 120); // the peer sends GSM as 120
    Receive(Rtp(1, 120, false, 9, 4242, {7, 7, 7}));
    ASSERT_EQ(sink.delivered.size(), 1u);
    EXPECT_EQ(sink.delivered[0].line, kLine);
    EXPECT_EQ(sink.delivered[0].internalNumber, kGsm);
    EXPECT_EQ(sink.delivered[0].timestamp, 4242u);
    EXPECT_EQ(sink.delivered[0].data, (Bytes{7, 7, 7}));
}

// Our offer maps the numbers it lists for receiving only (the answer is not in yet): a
// codec already sent keeps its number, one not yet answered is received but not sent.
TEST_F(Stream, AReceiveOnlyNumberLeavesSendingAsItWas)
{
    stream.SetPayloadNumber(kZelNoPayload, kUlaw, kUlawWire);
    stream.SetPayloadNumber(kZelNoPayload, kGsm, kGsmWire);
    Receive(Rtp(1, kGsmWire));
    ASSERT_EQ(sink.delivered.size(), 1u);
    EXPECT_EQ(sink.delivered[0].internalNumber, kGsm);
    const uint8_t voice[] = {1};
    stream.SendPacket(kGsm, 1000, voice, 1, 0);
    stream.SendPacket(kUlaw, 1000, voice, 1, 0);
    ASSERT_EQ(sink.rtp.size(), 1u);
    EXPECT_EQ(sink.rtp[0].data[1] & 0x7F, kUlawWire);
}

TEST_F(Stream, MalformedAndUnmappedDatagramsAreDroppedAndCounted)
{
    Bytes padded = Rtp(2, kUlawWire, false, 0x51525354, 320, {0, 2, 0, 0, 3});
    padded[0] |= 0x20;
    Bytes overPadded = Rtp(3);
    overPadded[0] |= 0x20;
    overPadded.back() = 0xFF;
    Bytes csrcs = Rtp(4);
    csrcs[0] |= 0x0F;
    Bytes extension = Rtp(5, kUlawWire, false, 0x51525354, 800, {0xBE, 0xDE, 0x40, 0x00, 1});
    extension[0] |= 0x10;

    Receive(Rtp(1));
    Receive(padded);                        // delivered without its padding
    Receive(overPadded);                    // padding count beyond the datagram
    Receive(csrcs);                         // CSRC list beyond the datagram
    Receive(extension);                     // extension beyond the datagram
    Receive(Rtp(6, 77));                    // a payload number nobody mapped
    Receive(Bytes{0x80, 0, 0, 7, 0, 0, 0}); // shorter than a header
    Receive(Rtp(3));

    EXPECT_EQ(DeliveredSequences(sink), (std::vector<uint16_t>{1, 2, 3}));
    EXPECT_EQ(sink.delivered[1].data, (Bytes{0, 2}));
    EXPECT_EQ(stream.GetCounters().dropped, 5u);
    EXPECT_EQ(stream.GetCounters().packetsReceived, 3u);
}

TEST_F(Stream, NothingIsReceivedWhileStopped)
{
    stream.Stop();
    Receive(Rtp(1));
    EXPECT_TRUE(sink.delivered.empty());
}

TEST_F(Stream, ANewSourceStartsItsOwnNumbering)
{
    Receive(Rtp(10, kUlawWire, false, 0xA));
    Receive(Rtp(12, kUlawWire, false, 0xA));  // held
    Receive(Rtp(500, kUlawWire, false, 0xB)); // the far end restarted its stream
    Receive(Rtp(501, kUlawWire, false, 0xB));
    clock.Advance(1000);
    stream.OnTick(clock.Now());
    EXPECT_EQ(DeliveredSequences(sink), (std::vector<uint16_t>{10, 500, 501}));
    EXPECT_EQ(stream.GetRemoteSSRC(), 0xBu);
    EXPECT_EQ(stream.GetHeldCount(), 0u);
    EXPECT_EQ(stream.GetCounters().packetsLost, 0u);
}

TEST_F(Stream, JitterFollowsTheEstimatorAndSettles)
{
    // 20 ms of audio per packet, arriving 10 and 30 ms apart in turn: every transit
    // difference is 10 ms (80 timestamp units), so the estimate settles there instead of
    // growing with every packet.
    uint16_t sequence = 1;
    for (int i = 0; i < 2000; ++i, ++sequence) {
        clock.Advance(i % 2 == 0 ? 10 : 30);
        Receive(Rtp(sequence, kUlawWire, false, 1, sequence * 160u));
    }
    EXPECT_GE(stream.GetCounters().jitter, 75u);
    EXPECT_LE(stream.GetCounters().jitter, 80u);

    // Steady arrival lets it decay again.
    for (int i = 0; i < 2000; ++i, ++sequence) {
        clock.Advance(20);
        Receive(Rtp(sequence, kUlawWire, false, 1, sequence * 160u));
    }
    EXPECT_LE(stream.GetCounters().jitter, 1u);
}

TEST_F(Stream, StartsWithANonZeroSourceAndStopsWithNone)
{
    EXPECT_NE(stream.GetOwnSSRC(), 0u);
    EXPECT_TRUE(stream.IsActive());
    stream.Stop();
    EXPECT_EQ(stream.GetOwnSSRC(), 0u);
    EXPECT_FALSE(stream.IsActive());
}

namespace
{

struct EventPacket {
    bool marker;
    uint8_t payloadType;
    uint32_t timestamp;
    uint8_t tone;
    bool end;
    uint8_t volume;
    uint16_t duration;
    uint64_t at;
};

std::vector<EventPacket> Events(const std::vector<Sent>& sent)
{
    std::vector<EventPacket> out;
    for (const Sent& s : sent) {
        if (s.data.size() != 16 || (s.data[1] & 0x7F) != kEventWire)
            continue;
        out.push_back({(s.data[1] & 0x80) != 0, static_cast<uint8_t>(s.data[1] & 0x7F), Be32(s.data, 4),
                       s.data[12], (s.data[13] & 0x80) != 0, static_cast<uint8_t>(s.data[13] & 0x3F),
                       Be16(s.data, 14), s.at});
    }
    return out;
}

// Telephone events read their length and the preferred codec's frame from the settings.
class TelephoneEvents : public ModuleWithPrivateRegistry
{
  protected:
    TelephoneEvents() : ModuleWithPrivateRegistry("Software\\WembrelTest\\RTP") {}
};

} // namespace

// An event's packets leave a frame apart in real time, each counting the frames so far,
// and its end packet three times.
TEST_F(TelephoneEvents, PacketsPacedInRealTimeAndEndedThreeTimes)
{
    struct Case {
        uint32_t length;
        uint32_t preferred; // internal number, or -1
        size_t packets;     // up to the first end packet
        uint16_t lastDuration;
        uint32_t pace;
    } cases[] = {
        {800, 0xFFFFFFFF, 5, 800, 20}, {2800, 0xFFFFFFFF, 18, 2880, 20}, {800, kUlaw, 5, 800, 20},
        {800, 98, 4, 960, 30},         {160, 0xFFFFFFFF, 1, 160, 20},    {0, 0xFFFFFFFF, 1, 160, 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.length << " samples, codec " << c.preferred);
        ASSERT_TRUE(SetSettingInt("settings:DTMFToneLengthInSamples", c.length, true));
        DrivenClock clock;
        RecordingSink sink;
        CZelRTTPJitterBuffer stream(kLine, &sink, m_module);
        stream.SetPayloadNumber(kEventWire, kEvent, kEventWire);
        stream.SetPayloadNumber(kUlawWire, kUlaw, kUlawWire);
        stream.SetPreferredCodec(c.preferred);
        stream.Start();
        const uint8_t voice[] = {0};
        stream.SendPacket(kUlaw, 4000, voice, 1, 0);
        uint64_t start = clock.Now();

        stream.SendDTMF(11);
        EXPECT_EQ(Events(sink.rtp).size(), 1u); // the first at once, the others on the clock
        RunEvents(stream, clock);

        std::vector<EventPacket> events = Events(sink.rtp);
        ASSERT_EQ(events.size(), c.packets + 2);
        const uint32_t voiceAt = Be32(sink.rtp[0].data, 4);
        const uint16_t voiceNumber = Be16(sink.rtp[0].data, 2);
        uint32_t frame = c.pace * 8;
        for (size_t k = 0; k < events.size(); ++k) {
            SCOPED_TRACE(k);
            EXPECT_EQ(events[k].marker, k == 0);
            EXPECT_EQ(events[k].timestamp, voiceAt + frame); // past the voice before it
            EXPECT_EQ(events[k].tone, 11);
            EXPECT_EQ(events[k].volume, 10);
            EXPECT_EQ(events[k].end, k + 1 >= c.packets);
            EXPECT_EQ(events[k].duration, std::min(k + 1, c.packets) * frame);
            EXPECT_EQ(events[k].at, start + k * c.pace);
        }
        EXPECT_EQ(events.back().duration, c.lastDuration);
        // Sequence numbers run on from the voice.
        EXPECT_EQ(Be16(sink.rtp.back().data, 2), static_cast<uint16_t>(voiceNumber + c.packets + 2));
    }
}

// Voice every 20 ms and keys pressed at the given times: each key its own event with a
// timestamp of its own, keys faster than an event wait behind it (a bounded number), no
// voice while an event plays and the voice back a frame after it, past it and marked.
TEST_F(TelephoneEvents, EachKeyIsAnEventOfItsOwnWithTheVoiceGoingOnAroundIt)
{
    ASSERT_TRUE(SetSettingInt("settings:DTMFToneLengthInSamples", 800, true));
    constexpr uint64_t kEventRun = 140; // five packets and two more end packets, 20 ms apart
    struct Case {
        const char* name;
        std::vector<uint64_t> keys;   // ms after the voice started
        std::vector<uint64_t> starts; // of the events, ms after the voice started
    };
    std::vector<uint64_t> many(20, 200);
    std::vector<uint64_t> manyStarts;
    for (uint64_t i = 0; i < 17; ++i) // one at once, sixteen waiting, the rest dropped
        manyStarts.push_back(200 + i * kEventRun);
    const Case cases[] = {
        {"keys 0.2 s apart", {200, 400, 600, 800}, {200, 400, 600, 800}},
        {"keys 0.87 s apart", {200, 1070, 1940}, {200, 1070, 1940}},
        {"keys faster than an event lasts", {200, 230, 260}, {200, 200 + kEventRun, 200 + 2 * kEventRun}},
        {"a key while the end packet repeats", {200, 310}, {200, 200 + kEventRun}},
        {"more keys than may wait", many, manyStarts},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DrivenClock clock;
        RecordingSink sink;
        CZelRTTPJitterBuffer stream(kLine, &sink, m_module);
        stream.SetPayloadNumber(kEventWire, kEvent, kEventWire);
        stream.SetPayloadNumber(kUlawWire, kUlaw, kUlawWire);
        stream.Start();
        const uint64_t start = clock.Now();
        const uint64_t stop = c.starts.back() + kEventRun + 200;
        uint32_t coder = 8000;
        const uint8_t voice[] = {0x55};
        size_t key = 0;
        for (uint64_t t = 0; t <= stop; ++t) {
            while (key < c.keys.size() && c.keys[key] == t)
                stream.SendDTMF(static_cast<uint32_t>(key++ % 12));
            stream.PaceEvents(clock.Now());
            if (t % 20 == 10) { // a frame from the coder, whether it may go or not
                stream.SendPacket(kUlaw, coder, voice, 1, 0);
                coder += 160;
            }
            clock.Advance(1);
        }
        EXPECT_FALSE(stream.HasEvents());

        WireReading wire = ReadWire(sink.rtp, kEventWire);
        EXPECT_TRUE(wire.faults.empty()) << wire.faults.front();
        ASSERT_EQ(wire.events.size(), c.starts.size());
        for (size_t i = 0; i < wire.events.size(); ++i) {
            SCOPED_TRACE(i);
            const WireEvent& e = wire.events[i];
            EXPECT_EQ(e.tone, i % 12);
            EXPECT_EQ(e.durations, (std::vector<uint16_t>{160, 320, 480, 640, 800, 800, 800}));
            EXPECT_EQ(e.ends, (std::vector<bool>{false, false, false, false, true, true, true}));
            ASSERT_EQ(e.at.size(), 7u);
            for (size_t k = 0; k < e.at.size(); ++k)
                EXPECT_EQ(e.at[k], start + c.starts[i] + 20 * k);
            // The voice is back within a frame of the end packet.
            const uint64_t ended = e.at[4];
            EXPECT_TRUE(std::any_of(wire.voiceAt.begin(), wire.voiceAt.end(),
                                    [&](uint64_t at) { return at > ended && at <= ended + 20; }));
        }
    }
}

TEST_F(Stream, NoEventWithoutATelephoneEventPayloadNumber)
{
    CZelRTTPJitterBuffer plain(kLine, &sink);
    plain.SetPayloadNumber(kUlawWire, kUlaw, kUlawWire);
    plain.Start();
    plain.SendDTMF(4);
    EXPECT_TRUE(sink.rtp.empty());
}

// The hold is delay on every packet after a gap: it starts at a frame's spacing, grows to
// what a packet that came too late would have needed (never beyond the setting, 80 ms by
// default), so that the next such wait is held out, and falls back after quiet spells.
TEST_F(Stream, TheHoldStartsLowGrowsWithLatePacketsAndFallsBack)
{
    struct Case {
        const char* name;
        uint64_t late;    // how long after the packet behind it the missing one comes
        uint32_t grownTo; // the hold after that
        bool nextHeldOut; // the same wait again is held out, with nothing lost
    } cases[] = {
        {"a little late", 30, 50, true},
        {"later", 60, 80, true},
        {"later than the setting allows", 150, 80, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        stream.Start();
        sink.delivered.clear();
        EXPECT_EQ(stream.GetHoldTime(), 20u);
        // 11 comes after the hold: given up on, then dropped as late.
        Receive(Rtp(10));
        Receive(Rtp(12));
        clock.Advance(c.late);
        stream.OnTick(clock.Now());
        Receive(Rtp(11));
        EXPECT_EQ(DeliveredSequences(sink), (std::vector<uint16_t>{10, 12}));
        EXPECT_EQ(stream.GetHoldTime(), c.grownTo);
        // The same wait again.
        Receive(Rtp(13));
        Receive(Rtp(15));
        clock.Advance(c.late);
        stream.OnTick(clock.Now());
        Receive(Rtp(14));
        clock.Advance(1);
        stream.OnTick(clock.Now());
        const std::vector<uint16_t> heldOut = {10, 12, 13, 14, 15};
        EXPECT_EQ(DeliveredSequences(sink) == heldOut, c.nextHeldOut);
        EXPECT_LE(stream.GetHoldTime(), 80u);
    }
    // Without late packets it falls back, 10 ms a 10 s, to where it started.
    for (int i = 0; i < 200; ++i) {
        clock.Advance(1000);
        stream.OnTick(clock.Now());
    }
    EXPECT_EQ(stream.GetHoldTime(), 20u);
}
