#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "media/CZelCodecG711.h"
#include "media/CZelCodecGSM.h"
#include "media/CZelCodecSpeex.h"
#include "media/CZelCodeciLBC.h"
#include "tests/media/codec/CodecTestSupport.h"

#include <spandsp/telephony.h>
#include <spandsp/bit_operations.h>
#include <spandsp/g711.h>

using namespace codectest;

namespace
{

constexpr uint32_t kLine = 7;
constexpr uint32_t kParameter = 0;

struct EncoderCase {
    const char* name;
    std::function<IZelEncodeCodec*()> make;
    uint32_t payloadType;
    uint32_t frame;
    uint32_t firstTimestamp;
};

const std::vector<EncoderCase>& EncoderCases()
{
    static const std::vector<EncoderCase> cases = {
        {"G711u", [] { return new CZelCodecG711Encode(true, 160); }, 0, 160, 160},
        {"G711a", [] { return new CZelCodecG711Encode(false, 160); }, 8, 160, 160},
        {"GSM", [] { return new CZelCodecGSMEncode(); }, 3, 160, 160},
        {"Speex", [] { return new CZelCodecSpeexEncode(); }, 97, 160, 240},
        {"iLBC", [] { return new CZelCodeciLBCEncode(StandInIlbc()); }, 98, 240, 240},
    };
    return cases;
}

std::vector<int16_t> Tone(uint32_t count, uint32_t offset = 0)
{
    std::vector<int16_t> out(count);
    for (uint32_t i = 0; i < count; ++i)
        out[i] = static_cast<int16_t>(8000.0 * std::sin((i + offset) * 0.3) +
                                      1000.0 * std::sin((i + offset) * 1.7));
    return out;
}

} // namespace

// Frames of 160 samples, as the audio manager hands them: every encoder stamps its
// packets from its first timestamp on, one frame apart, marks only the first, and runs
// its clock on over skipped samples. After SilenceStarted the next packet is marked
// again; after Stop and Start the clock starts over.
TEST(CodecEncoders, TimestampsMarkersAndSkippedSamples)
{
    for (const EncoderCase& c : EncoderCases()) {
        SCOPED_TRACE(c.name);
        EncodeSink sink;
        Held<IZelEncodeCodec> encoder(c.make());
        encoder->SetSink(kLine, kParameter, &sink);
        encoder->Start();
        const std::vector<int16_t> frame = Tone(160);
        // 6 calls = 960 samples: 6 frames of 160 or 4 of 240.
        for (int i = 0; i < 6; ++i)
            encoder->Encode(frame.data(), 160, 0);
        const uint32_t made = 960 / c.frame;
        ASSERT_EQ(sink.packets.size(), made);
        for (uint32_t k = 0; k < made; ++k) {
            EXPECT_EQ(sink.packets[k].timestamp, c.firstTimestamp + k * c.frame) << k;
            EXPECT_EQ(sink.packets[k].payloadType, c.payloadType);
            EXPECT_EQ(sink.packets[k].line, kLine);
            EXPECT_EQ(sink.packets[k].marker, k == 0) << k;
            EXPECT_FALSE(sink.packets[k].bytes.empty());
        }
        const uint32_t next = c.firstTimestamp + made * c.frame;

        // Silence: two frames not sent, then the marked first packet of the talk spurt.
        encoder->SilenceStarted();
        for (int i = 0; i < 3; ++i)
            encoder->Encode(frame.data(), 160, i == 0 ? 480 : 0);
        ASSERT_EQ(sink.packets.size(), made + 480 / c.frame);
        EXPECT_EQ(sink.packets[made].timestamp, next + 480);
        EXPECT_TRUE(sink.packets[made].marker);
        if (480 / c.frame > 1) {
            EXPECT_FALSE(sink.packets[made + 1].marker);
        }

        // A second Start while running changes nothing; Stop and Start begin afresh.
        encoder->Start();
        encoder->Encode(frame.data(), 160, 0);
        encoder->Encode(frame.data(), 160, 0);
        encoder->Encode(frame.data(), 160, 0);
        EXPECT_FALSE(sink.packets.back().marker);
        encoder->Stop();
        encoder->Encode(frame.data(), 160, 0);
        const size_t stopped = sink.packets.size();
        encoder->Start();
        for (int i = 0; i < 3; ++i)
            encoder->Encode(frame.data(), 160, 0);
        ASSERT_GT(sink.packets.size(), stopped);
        EXPECT_EQ(sink.packets[stopped].timestamp, c.firstTimestamp);
        EXPECT_TRUE(sink.packets[stopped].marker);
    }
}

// Nothing is coded without a sink, before Start, or for an empty call.
TEST(CodecEncoders, NothingWithoutSinkStartOrSamples)
{
    for (const EncoderCase& c : EncoderCases()) {
        SCOPED_TRACE(c.name);
        EncodeSink sink;
        const std::vector<int16_t> frame = Tone(240);
        Held<IZelEncodeCodec> unsunk(c.make());
        unsunk->Start();
        unsunk->Encode(frame.data(), 240, 0);
        Held<IZelEncodeCodec> unstarted(c.make());
        unstarted->SetSink(kLine, kParameter, &sink);
        unstarted->Encode(frame.data(), 240, 0);
        Held<IZelEncodeCodec> empty(c.make());
        empty->SetSink(kLine, kParameter, &sink);
        empty->Start();
        empty->Encode(nullptr, 240, 0);
        empty->Encode(frame.data(), 0, 0);
        EXPECT_TRUE(sink.packets.empty());
    }
}

// G.711 bytes are spandsp's (u-law: of the sample in steps of 4, as the voice library
// codes it); calls of 80 samples make one packet per two calls.
TEST(G711Encoder, BytesAndHalfFrameCalls)
{
    for (bool uLaw : {true, false}) {
        SCOPED_TRACE(uLaw ? "u-law" : "A-law");
        EncodeSink sink;
        Held<IZelEncodeCodec> encoder(new CZelCodecG711Encode(uLaw, 160));
        encoder->SetSink(kLine, kParameter, &sink);
        encoder->Start();
        const std::vector<int16_t> tone = Tone(480);
        for (uint32_t at = 0; at < 480; at += 80) {
            encoder->Encode(tone.data() + at, 80, 0);
            EXPECT_EQ(sink.packets.size(), (at + 80) / 160) << at;
        }
        ASSERT_EQ(sink.Timestamps(), (std::vector<uint32_t>{160, 320, 480}));
        for (size_t k = 0; k < 3; ++k) {
            ASSERT_EQ(sink.packets[k].bytes.size(), 160u);
            for (size_t i = 0; i < 160; ++i)
                ASSERT_EQ(sink.packets[k].bytes[i],
                          uLaw ? linear_to_ulaw(tone[k * 160 + i] & ~3) : linear_to_alaw(tone[k * 160 + i]))
                    << k << ":" << i;
        }
        // Silence drops a part frame: the next packet starts with the new samples.
        encoder->Encode(tone.data(), 80, 0);
        encoder->SilenceStarted();
        encoder->Encode(tone.data() + 160, 160, 0);
        ASSERT_EQ(sink.packets.size(), 4u);
        EXPECT_EQ(sink.packets[3].bytes, sink.packets[1].bytes);
        EXPECT_TRUE(sink.packets[3].marker);
    }
}

// GSM keeps a part frame over SilenceStarted; the packet after it is marked.
TEST(GSMEncoder, SilenceKeepsThePartFrame)
{
    EncodeSink sink;
    Held<IZelEncodeCodec> encoder(new CZelCodecGSMEncode());
    encoder->SetSink(kLine, kParameter, &sink);
    encoder->Start();
    const std::vector<int16_t> tone = Tone(160);
    encoder->Encode(tone.data(), 100, 0);
    encoder->SilenceStarted();
    EXPECT_TRUE(sink.packets.empty());
    encoder->Encode(tone.data() + 100, 60, 0);
    ASSERT_EQ(sink.packets.size(), 1u);
    EXPECT_EQ(sink.packets[0].timestamp, 160u);
    EXPECT_EQ(sink.packets[0].bytes.size(), 33u);
    EXPECT_TRUE(sink.packets[0].marker);
}

// The iLBC encoder codes each 240 samples once, in order, as 50 bytes.
TEST(ILBCEncoder, FramesOf240FromCallsOf160)
{
    EncodeSink sink;
    Held<IZelEncodeCodec> encoder(new CZelCodeciLBCEncode(StandInIlbc()));
    encoder->SetSink(kLine, kParameter, &sink);
    encoder->Start();
    std::vector<int16_t> ramp(720);
    for (size_t i = 0; i < ramp.size(); ++i)
        ramp[i] = static_cast<int16_t>(i * 10 - 3000);
    for (uint32_t at = 0; at < 720; at += 160)
        encoder->Encode(ramp.data() + at, std::min(160u, 720 - at), 0);
    ASSERT_EQ(sink.packets.size(), 3u);
    for (size_t k = 0; k < 3; ++k) {
        ASSERT_EQ(sink.packets[k].bytes.size(), 50u);
        EXPECT_EQ(sink.packets[k].bytes[0], k + 1);
        EXPECT_EQ(static_cast<int16_t>((sink.packets[k].bytes[1] << 8) | sink.packets[k].bytes[2]),
                  ramp[k * 240]);
    }
}

// Without a coder to make, the iLBC encoder stays stopped.
TEST(ILBCEncoder, NoCoderNoPackets)
{
    EncodeSink sink;
    Held<IZelEncodeCodec> encoder(new CZelCodeciLBCEncode(nullptr));
    encoder->SetSink(kLine, kParameter, &sink);
    encoder->Start();
    const std::vector<int16_t> tone = Tone(480);
    encoder->Encode(tone.data(), 480, 0);
    EXPECT_TRUE(sink.packets.empty());
}
