#include <gtest/gtest.h>

#include <speex/speex.h>

#include <functional>
#include <string>
#include <vector>

#include "media/CZelCodecG711.h"
#include "media/CZelCodecGSM.h"
#include "media/CZelCodecSpeex.h"
#include "media/CZelCodeciLBC.h"
#include "tests/media/codec/CodecTestSupport.h"

using namespace codectest;

namespace
{

constexpr uint32_t kLine = 3;

struct DecoderCase {
    const char* name;
    std::function<IZelDecodeCodec*()> make;
    std::vector<uint8_t> payload;
    uint32_t frame;   // samples one payload decodes to
    bool reportsGaps; // missing samples reported (G.711) rather than decoded
};

std::vector<DecoderCase> GapCases()
{
    return {
        {"G711u", [] { return new CZelCodecG711Decode(true, 160); }, std::vector<uint8_t>(160, 0x55), 160,
         true},
        {"Speex", [] { return new CZelCodecSpeexDecode(); }, SpeexToneFrame(6000.0, 0.25), 160, false},
        {"iLBC", [] { return new CZelCodeciLBCDecode(StandInIlbc()); }, std::vector<uint8_t>(50, 0x11), 240,
         false},
    };
}

} // namespace

// A jump in timestamps is filled before the payload: G.711 reports missing samples in
// pieces of at most a frame, Speex and iLBC decode one substitute frame per missing
// frame. At most 960 samples are filled, and a jump of 6000 or more (a new timestamp
// base, or a forged packet) is not filled at all. Late and repeated packets fill nothing.
TEST(CodecDecoders, GapFillingIsBounded)
{
    struct Jump {
        uint32_t missing; // samples between the expected and the new timestamp
        uint32_t filled;  // samples filled before the payload
    };
    const Jump jumps[] = {
        {0, 0},      {160, 160},  {480, 480}, {720, 720},       {960, 960},
        {1000, 960}, {5999, 960}, {6000, 0},  {4000000000u, 0},
    };
    for (const DecoderCase& c : GapCases()) {
        for (const Jump& j : jumps) {
            SCOPED_TRACE(std::string(c.name) + " missing " + std::to_string(j.missing));
            DecodeSink sink;
            Held<IZelDecodeCodec> decoder(c.make());
            decoder->SetSink(kLine, 0, &sink);
            decoder->Start();
            const uint32_t first = 1000;
            decoder->Decode(first, c.payload.data(), static_cast<uint32_t>(c.payload.size()));
            ASSERT_EQ(sink.calls.size(), 1u);
            sink.calls.clear();
            decoder->Decode(first + c.frame + j.missing, c.payload.data(),
                            static_cast<uint32_t>(c.payload.size()));
            ASSERT_FALSE(sink.calls.empty());
            EXPECT_FALSE(sink.calls.back().gap);
            EXPECT_EQ(sink.calls.back().count, c.frame);
            uint32_t filled = 0;
            for (size_t i = 0; i + 1 < sink.calls.size(); ++i) {
                EXPECT_LE(sink.calls[i].count, c.frame);
                EXPECT_EQ(sink.calls[i].line, kLine);
                filled += sink.calls[i].count;
            }
            // Whole substitute frames cover a part frame.
            const uint32_t expected =
                c.reportsGaps ? j.filled
                              : std::min((j.filled + c.frame - 1) / c.frame, 960 / c.frame) * c.frame;
            EXPECT_EQ(filled, expected);
        }
        // A packet from the past or a repeat: no filling.
        SCOPED_TRACE(c.name);
        DecodeSink sink;
        Held<IZelDecodeCodec> decoder(c.make());
        decoder->SetSink(kLine, 0, &sink);
        decoder->Start();
        decoder->Decode(5000, c.payload.data(), static_cast<uint32_t>(c.payload.size()));
        decoder->Decode(5000, c.payload.data(), static_cast<uint32_t>(c.payload.size()));
        decoder->Decode(4000, c.payload.data(), static_cast<uint32_t>(c.payload.size()));
        EXPECT_EQ(sink.calls.size(), 3u);
    }
}

// The G.711 example: 480 samples missing give three reports of 160 before the samples.
TEST(G711Decoder, GapReportedInFrames)
{
    DecodeSink sink;
    Held<IZelDecodeCodec> decoder(new CZelCodecG711Decode(false, 160));
    decoder->SetSink(kLine, 0, &sink);
    decoder->Start();
    const std::vector<uint8_t> payload(160, 0xD5);
    decoder->Decode(160, payload.data(), 160);
    decoder->Decode(320, payload.data(), 160);
    decoder->Decode(960, payload.data(), 160);
    decoder->Decode(10000, payload.data(), 160);
    decoder->Decode(10000 + 160 + 100, payload.data(), 80);
    EXPECT_EQ(sink.Shape(), (std::vector<std::string>{"S160", "S160", "G160", "G160", "G160", "S160", "S160",
                                                      "G100", "S80"}));
}

// Nothing is decoded without a sink, before Start, for an empty payload or a length no
// datagram can have.
TEST(CodecDecoders, NothingWithoutSinkStartOrData)
{
    for (const DecoderCase& c : GapCases()) {
        SCOPED_TRACE(c.name);
        DecodeSink sink;
        const auto length = static_cast<uint32_t>(c.payload.size());
        Held<IZelDecodeCodec> unsunk(c.make());
        unsunk->Start();
        unsunk->Decode(160, c.payload.data(), length);
        Held<IZelDecodeCodec> unstarted(c.make());
        unstarted->SetSink(kLine, 0, &sink);
        unstarted->Decode(160, c.payload.data(), length);
        Held<IZelDecodeCodec> empty(c.make());
        empty->SetSink(kLine, 0, &sink);
        empty->Start();
        empty->Decode(160, nullptr, length);
        empty->Decode(160, c.payload.data(), 0);
        empty->Decode(160, c.payload.data(), 0x80000000u);
        empty->Stop();
        empty->Decode(160, c.payload.data(), length);
        EXPECT_TRUE(sink.calls.empty());
    }
}

// iLBC output is clamped to 16 bits and rounded to the nearest integer; a short payload
// is padded with zero bytes and a long one cut to one frame.
TEST(ILBCDecoder, ClampsRoundsAndTakesOneFrame)
{
    DecodeSink sink;
    Held<IZelDecodeCodec> decoder(new CZelCodeciLBCDecode(StandInIlbc()));
    decoder->SetSink(kLine, 0, &sink);
    decoder->Start();
    // Stand-in output is byte x 300.25: 127 -> 38131.75, -128 -> -38432, 1 -> 300.25,
    // 2 -> 600.5, -2 -> -600.5.
    const std::vector<uint8_t> shortPayload = {0x7F, 0x80, 0x01, 0x02, 0xFE};
    decoder->Decode(240, shortPayload.data(), static_cast<uint32_t>(shortPayload.size()));
    std::vector<uint8_t> longPayload(80, 0x01);
    longPayload[50] = 0x7F;
    decoder->Decode(480, longPayload.data(), static_cast<uint32_t>(longPayload.size()));
    ASSERT_EQ(sink.Shape(), (std::vector<std::string>{"S240", "S240"}));
    const std::vector<int16_t>& first = sink.calls[0].samples;
    EXPECT_EQ(std::vector<int16_t>(first.begin(), first.begin() + 6),
              (std::vector<int16_t>{32767, -32768, 300, 601, -601, 0}));
    EXPECT_EQ(first[50], 32767);
    EXPECT_EQ(first[55], 0);
    for (int16_t s : sink.calls[1].samples)
        EXPECT_EQ(s, 300);
}

// A jump of two iLBC frames decodes two empty frames, then the payload.
TEST(ILBCDecoder, SubstituteFramesAreEmptyFrames)
{
    DecodeSink sink;
    Held<IZelDecodeCodec> decoder(new CZelCodeciLBCDecode(StandInIlbc()));
    decoder->SetSink(kLine, 0, &sink);
    decoder->Start();
    const std::vector<uint8_t> payload(50, 0x02);
    decoder->Decode(240, payload.data(), 50);
    decoder->Decode(960, payload.data(), 50);
    ASSERT_EQ(sink.Shape(), (std::vector<std::string>{"S240", "S240", "S240", "S240"}));
    EXPECT_EQ(sink.calls[1].samples, std::vector<int16_t>(240, 0));
    EXPECT_EQ(sink.calls[2].samples, std::vector<int16_t>(240, 0));
    EXPECT_EQ(sink.calls[3].samples, std::vector<int16_t>(240, 601));
}

// Payloads of 66 and 40 bytes: two GSM frames and one (the rest is ignored).
TEST(GSMDecoder, WholeFramesOfAPayload)
{
    DecodeSink sink;
    Held<IZelDecodeCodec> decoder(new CZelCodecGSMDecode());
    decoder->SetSink(kLine, 0, &sink);
    decoder->Start();
    std::vector<uint8_t> payload(66, 0);
    payload[0] = payload[33] = 0xD0; // the GSM frame signature
    decoder->Decode(160, payload.data(), 66);
    decoder->Decode(480, payload.data(), 40);
    decoder->Decode(640, payload.data(), 32);
    EXPECT_EQ(sink.Shape(), (std::vector<std::string>{"S160", "S160", "S160"}));
}
