// Reading and writing RTP and RTCP packets: every length of a received datagram is
// checked before use, and what we write has the layout peers expect.
#include <gtest/gtest.h>

#include <cstring>

#include "media/ZelRTCPPacket.h"
#include "media/ZelRTPPacket.h"
#include "tests/media/RtpTestSupport.h"

using namespace rtptest;

namespace
{

struct ParseCase {
    const char* name;
    Bytes datagram;
    bool ok;
    Bytes payload; // when ok
};

// Byte 0 carries the version (0x80 is version 2), the padding bit 0x20, the extension bit 0x10 and
// a four-bit CSRC count. Byte 1 holds the marker and the payload type.
Bytes Header(uint8_t first, uint8_t second = 0x00)
{
    Bytes h = Rtp(7, 0);
    h.resize(12);
    h[0] = first;
    h[1] = second;
    return h;
}

Bytes Join(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

} // namespace

TEST(RtpParse, EveryLengthIsCheckedBeforeItIsUsed)
{
    // The last byte counts the padding, itself included, so {9,9,0,0,3} keeps {9,9}. With 2
    // payload bytes, counts of 200 or 14 run past the data, and {0,0,3} leaves nothing. 0x8F
    // announces 15 CSRCs, which is 60 bytes. An extension's word count sits at its bytes 2-3. In
    // the last case, the padding of 5 reaches into the 4-byte extension.
    const ParseCase cases[] = {
        {"plain", Join(Header(0x80), {1, 2, 3}), true, {1, 2, 3}},
        {"eleven bytes", Bytes(11, 0x80), false, {}},
        {"header only", Header(0x80), false, {}},
        {"version 1", Join(Header(0x40), {1}), false, {}},
        {"version 3", Join(Header(0xC0), {1}), false, {}},
        {"padding taken off", Join(Header(0xA0), {9, 9, 0, 0, 3}), true, {9, 9}},
        {"padding count beyond the datagram", Join(Header(0xA0), {9, 200}), false, {}},
        {"padding reaching into the header", Join(Header(0xA0), {9, 14}), false, {}},
        {"padding eating the whole payload", Join(Header(0xA0), {0, 0, 3}), false, {}},
        {"two CSRCs", Join(Header(0x82), {0, 0, 0, 1, 0, 0, 0, 2, 5}), true, {5}},
        {"CSRC count beyond the datagram", Join(Header(0x8F), {1, 2, 3, 4}), false, {}},
        {"CSRC list and nothing after", Join(Header(0x81), {0, 0, 0, 1}), false, {}},
        {"extension of one word", Join(Header(0x90), {0xBE, 0xDE, 0, 1, 1, 2, 3, 4, 7}), true, {7}},
        {"extension header cut short", Join(Header(0x90), {0xBE, 0xDE}), false, {}},
        {"extension length beyond the datagram", Join(Header(0x90), {0xBE, 0xDE, 0xFF, 0xFF, 1}), false, {}},
        {"extension and padding together", Join(Header(0xB0), {0, 0, 0, 0, 6, 6, 2}), true, {6}},
        {"extension cut by the padding", Join(Header(0xB0), {0, 0, 0, 1, 6, 6, 6, 6, 5}), false, {}},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.name);
        ZelRTPHeader header;
        ASSERT_EQ(ZelParseRTP(c.datagram.data(), static_cast<uint32_t>(c.datagram.size()), &header), c.ok);
        if (c.ok) {
            EXPECT_EQ(Bytes(header.payload, header.payload + header.payloadLength), c.payload);
        }
    }
}

TEST(RtpParse, ReadsTheFixedHeaderFields)
{
    Bytes packet = Rtp(0xBEEF, 101, true, 0xCAFEF00D, 0x01020304, {0x55});
    ZelRTPHeader header;
    ASSERT_TRUE(ZelParseRTP(packet.data(), static_cast<uint32_t>(packet.size()), &header));
    EXPECT_TRUE(header.marker);
    EXPECT_EQ(header.payloadType, 101);
    EXPECT_EQ(header.sequence, 0xBEEF);
    EXPECT_EQ(header.timestamp, 0x01020304u);
    EXPECT_EQ(header.ssrc, 0xCAFEF00Du);
}

TEST(RtpParse, WrittenHeaderReadsBack)
{
    // Thirteen bytes, because a header with no payload is refused.
    uint8_t out[13] = {};
    // Payload number 0xFF is cut to its 7 bits, so with the marker set, byte 1 is 0xFF and the
    // parsed type is 0x7F.
    ZelWriteRTPHeader(out, true, 0xFF, 65535, 0xFFFFFFFF, 1);
    out[12] = 9;
    EXPECT_EQ(out[0], 0x80);
    EXPECT_EQ(out[1], 0xFF); // marker and the payload number's 7 bits only
    ZelRTPHeader header;
    ASSERT_TRUE(ZelParseRTP(out, sizeof(out), &header));
    EXPECT_EQ(header.payloadType, 0x7F);
    EXPECT_EQ(header.sequence, 65535);
}

// The delta is a - b read as a signed 16-bit value, so 0 after 65535 is +1, and 1 after 65534 is
// +3.
TEST(RtpSequence, ComparedAsSixteenBitSerialNumbers)
{
    struct Case {
        uint16_t a, b;
        int32_t delta;
    } cases[] = {
        {11, 10, 1}, {10, 11, -1}, {0, 65535, 1}, {1, 65534, 3}, {65535, 0, -1}, {7, 7, 0}, {32767, 0, 32767},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ZelSequenceDelta(c.a, c.b), c.delta) << c.a << " after " << c.b;
}

namespace
{
std::vector<uint32_t> g_draws;
size_t g_drawn = 0;
// Hands out the scripted values in order, then 0 forever.
uint32_t ScriptedDraw()
{
    return g_drawn < g_draws.size() ? g_draws[g_drawn++] : 0;
}
} // namespace

TEST(RtpSsrc, ADrawOfZeroIsDrawnAgain)
{
    struct Case {
        std::vector<uint32_t> draws;
        uint32_t expected;
    } cases[] = {{{0x1234}, 0x1234}, {{0, 0, 77}, 77}, {{}, 1}};
    for (const Case& c : cases) {
        g_draws = c.draws;
        g_drawn = 0;
        EXPECT_EQ(ZelDrawSSRC(ScriptedDraw), c.expected);
    }
}

TEST(RtcpPacket, KeepAliveHasItsFixedBytes)
{
    uint8_t out[ZEL_RTP_KEEP_ALIVE_SIZE];
    // The sequence 0x0102 goes big-endian into bytes 2-3.
    ZelBuildKeepAlive(out, 13, 0x0102);
    const uint8_t expected[] = {0x80, 13, 1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 's', 'f', 'v', 'm', 'k'};
    EXPECT_EQ(Bytes(out, out + sizeof(out)), Bytes(expected, expected + sizeof(expected)));
}

TEST(RtcpPacket, FractionLostAlwaysFitsItsByte)
{
    struct Case {
        uint32_t lost, received;
        uint8_t fraction;
    } cases[] = {
        {0, 0, 0},   {0, 100, 0}, {1, 3, 64},           {1, 1, 128},
        {5, 0, 255}, {1, 0, 255}, {0xFFFFFFFF, 1, 255}, {0x01000000, 0x01000000, 128},
    };
    // The expected values match lost * 256 / (lost + received), capped at 255 and 0 when both are
    // zero: 1 of 4 gives 64, and 1 with none received gives 255.
    for (const Case& c : cases)
        EXPECT_EQ(ZelFractionLost(c.lost, c.received), c.fraction) << c.lost << " lost, " << c.received;
}

// Both report blocks describe the peer's stream (RFC 3550 6.4.1): its SSRC, the loss, the
// highest sequence, the jitter and the time of its last sender report; a sender report
// carries no block while nothing was received.
TEST(RtcpPacket, ReportCompoundLayout)
{
    ZelRTCPReportFields f;
    f.ownSSRC = 0x11111111;
    f.remoteSSRC = 0x22222222;
    f.ntpSeconds = 0xAABBCCDD;
    f.ntpFraction = 0x12345678;
    f.highestTimestampSent = 4000;
    f.packetsSent = 25;
    f.octetsSent = 4000;
    f.sendSequence = 0x10025;
    // The test expects the written value to be limited to the largest signed 24-bit value,
    // 0x7FFFFF.
    f.packetsLost = 0x900000; // beyond the signed 24-bit field
    f.highestSequenceReceived = 0x1FFFF;
    f.jitter = 33;
    f.lastSenderReport = 0x56781234;
    f.delaySinceLastSenderReport = 0x8000; // half a second
    // Built twice: once with packets received, so the sender report carries a block, and once with
    // none.
    for (uint32_t received : {30u, 0u}) {
        SCOPED_TRACE(received);
        f.packetsReceived = received;
        uint8_t out[ZEL_RTCP_REPORT_SIZE];
        const uint32_t size = ZelBuildRTCPReport(out, f);
        Bytes b(out, out + size);
        const size_t blocks = received != 0 ? 1 : 0;
        ASSERT_EQ(size, blocks != 0 ? ZEL_RTCP_REPORT_SIZE : ZEL_RTCP_REPORT_SIZE_NOTHING_RECEIVED);
        EXPECT_EQ(b[0], 0x80 | blocks);
        EXPECT_EQ(b[1], 200);
        // Length is in words minus one: 6 for the 28-byte sender report, 12 with its 24-byte
        // block.
        EXPECT_EQ(Be16(b, 2), 6 + 6 * blocks);
        EXPECT_EQ(Be32(b, 4), 0x11111111u);
        EXPECT_EQ(Be32(b, 8), 0xAABBCCDDu);
        EXPECT_EQ(Be32(b, 12), 0x12345678u);
        EXPECT_EQ(Be32(b, 16), 4000u);
        EXPECT_EQ(Be32(b, 20), 25u);
        EXPECT_EQ(Be32(b, 24), 4000u);
        // The receiver report follows directly, at 28 or 52. It always has one block, so its
        // length is 7.
        const size_t rr = 28 + 24 * blocks;
        EXPECT_EQ(b[rr], 0x81);
        EXPECT_EQ(b[rr + 1], 201);
        EXPECT_EQ(Be16(b, rr + 2), 7);
        EXPECT_EQ(Be32(b, rr + 4), 0x11111111u);
        std::vector<size_t> blockAt = {rr + 8};
        if (blocks != 0)
            blockAt.push_back(28);
        for (size_t at : blockAt) {
            SCOPED_TRACE(at);
            EXPECT_EQ(Be32(b, at), 0x22222222u);
            EXPECT_EQ(b[at + 4], ZelFractionLost(f.packetsLost, received));
            EXPECT_EQ(Be32(b, at + 4) & 0xFFFFFF, 0x7FFFFFu);
            // 0x1FFFF is expected to be written as 0xFFFF.
            EXPECT_EQ(Be32(b, at + 8), 0xFFFFu);
            EXPECT_EQ(Be32(b, at + 12), 33u);
            EXPECT_EQ(Be32(b, at + 16), 0x56781234u);
            EXPECT_EQ(Be32(b, at + 20), 0x8000u);
        }
        EXPECT_TRUE(ZelCheckRTCP(out, size));
        uint32_t lsr = 0;
        EXPECT_TRUE(ZelReadSenderReportTime(out, size, 0x11111111, &lsr));
        // The low half of 0xAABBCCDD and the high half of 0x12345678 give 0xCCDD1234.
        EXPECT_EQ(lsr, 0xCCDD1234u);
        EXPECT_FALSE(ZelReadSenderReportTime(out, size, 0x22222222, &lsr)) << "another source's report";
        // Starting at the receiver report yields no sender report time.
        EXPECT_FALSE(ZelReadSenderReportTime(out + rr, size - rr, 0x11111111, &lsr)) << "a receiver report";
    }
}

TEST(RtcpPacket, SdesCnameIsPaddedToAWord)
{
    struct Case {
        const char* text;
        uint32_t size;
    } cases[] = {{"unknown@192.168.1.20", 32},
                 {"unknown@1.2.3.4", 28},
                 {"unknown@10.0.0.10", 28},
                 {"ab", 16},
                 {"abcdef", 20}};
    // The size is 10 header bytes plus the text and at least one zero, rounded up to a word: "ab"
    // gives 12 + 1 → 16, and "abcdef" gives 16 + 1 → 20.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        CQzString text(c.text);
        ASSERT_EQ(ZelSDESSize(text.GetLength()), c.size);
        Bytes out(c.size);
        ASSERT_EQ(ZelBuildSDES(out.data(), 0xABCDEF01, text), c.size);
        EXPECT_EQ(out[0], 0x81);
        EXPECT_EQ(out[1], 202);
        // The length field is the word count minus one.
        EXPECT_EQ(Be16(out, 2), c.size / 4 - 1);
        EXPECT_EQ(Be32(out, 4), 0xABCDEF01u);
        EXPECT_EQ(out[8], 1);
        EXPECT_EQ(out[9], text.GetLength());
        EXPECT_EQ(std::memcmp(out.data() + 10, c.text, text.GetLength()), 0);
        for (size_t i = 10 + text.GetLength(); i < out.size(); ++i)
            EXPECT_EQ(out[i], 0);
    }
}

TEST(RtcpCheck, MalformedCompoundsAreRefused)
{
    ZelRTCPReportFields f;
    f.ownSSRC = 5;
    f.packetsReceived = 1;
    Bytes report(ZEL_RTCP_REPORT_SIZE);
    report.resize(ZelBuildRTCPReport(report.data(), f));
    Bytes sdes(ZelSDESSize(20));
    ZelBuildSDES(sdes.data(), 5, CQzString("unknown@192.168.1.20"));
    Bytes withSdes = Join(report, sdes);
    // A receiver report with no blocks: length 1, SSRC 5.
    Bytes rrOnly = {0x80, 201, 0, 1, 0, 0, 0, 5};

    auto patched = [](Bytes b, size_t at, uint8_t value) {
        b[at] = value;
        return b;
    };
    Bytes truncated(report.begin(), report.end() - 4);
    Bytes sdesFirst = Join(sdes, report);
    Bytes itemPastChunk = withSdes;
    // This byte is the CNAME length, which becomes 200 here.
    itemPastChunk[report.size() + 9] = 200; // CNAME length beyond its packet
    Bytes paddedFirst = Join(patched(rrOnly, 0, 0xA0), report);
    // A padded trailing packet of 8 bytes. A count of 4 fits inside it; the badPadding variant's
    // count of 9 exceeds it.
    Bytes paddedLast = Join(rrOnly, {0xA0, 203, 0, 1, 0, 0, 0, 4});
    Bytes badPadding = Join(rrOnly, {0xA0, 203, 0, 1, 0, 0, 0, 9});
    // 31 blocks need 744 bytes after the header.
    Bytes manyBlocks = patched(rrOnly, 0, 0x9F); // 31 report blocks announced in 8 bytes

    struct Case {
        const char* name;
        const Bytes& data;
        bool ok;
    } cases[] = {
        {"report", report, true},
        {"report with SDES", withSdes, true},
        {"receiver report alone", rrOnly, true},
        {"cut short", truncated, false},
        {"version 1", patched(report, 0, 0x41), false},
        {"length beyond the datagram", patched(report, 3, 13), false},
        {"SDES first", sdesFirst, false},
        {"SDES item past its chunk", itemPastChunk, false},
        {"padding in the first packet", paddedFirst, false},
        {"padding in the last packet", paddedLast, true},
        {"padding count beyond the packet", badPadding, false},
        {"report blocks beyond the packet", manyBlocks, false},
        {"three bytes", Bytes{0x80, 201, 0}, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ZelCheckRTCP(c.data.data(), static_cast<uint32_t>(c.data.size())), c.ok) << c.name;
}
