// tshark decodes what the stream sends: voice with the marker, telephone events, the
// keep-alive, and the report compounds with and without SDES.
#include <gtest/gtest.h>

#include <algorithm>

#include "media/CZelRTTPJitterBuffer.h"
#include "media/ZelRTCPPacket.h"
#include "tests/media/RtpTestSupport.h"
#include "tests/media/TsharkOracle.h"

using namespace rtptest;

namespace
{

class Tshark : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        if (!tshark::Available())
            GTEST_SKIP() << "tshark and text2pcap are not installed (package tshark)";
        stream.Init(2, &sink);
        stream.SetPayloadNumber(8, 8, 8);       // A-law
        stream.SetPayloadNumber(101, 101, 101); // telephone events
        stream.Start();
    }

    DrivenClock clock;
    RecordingSink sink;
    CZelRTTPJitterBuffer stream;
};

std::vector<Bytes> DataOf(const std::vector<Sent>& sent)
{
    std::vector<Bytes> out;
    for (const Sent& s : sent)
        out.push_back(s.data);
    return out;
}

} // namespace

TEST_F(Tshark, DecodesVoiceEventsAndTheKeepAlive)
{
    const uint8_t frame[160] = {0xD5};
    stream.SendPacket(8, 480, frame, sizeof(frame), 1);
    stream.SendPacket(8, 640, frame, sizeof(frame), 0);
    stream.SendDTMF(10); // the star key
    RunEvents(stream, clock);
    stream.SendKeepAlive();

    auto rows = tshark::Decode(DataOf(sink.rtp), "rtp",
                               {"rtp.version", "rtp.marker", "rtp.p_type", "rtp.seq", "rtp.timestamp",
                                "rtp.ssrc", "rtpevent.event_id", "rtpevent.end_of_event", "rtpevent.volume",
                                "rtpevent.duration", "rtp.payload"});
    ASSERT_EQ(rows.size(), 10u); // two frames, five event packets and two more ends, the keep-alive
    char ssrc[16];
    std::snprintf(ssrc, sizeof(ssrc), "0x%08x", stream.GetOwnSSRC());
    // The stream starts its numbering and its timestamps at random values.
    ASSERT_EQ(rows[0].size(), 11u);
    const uint32_t first = static_cast<uint32_t>(std::stoul(rows[0][3]));
    const uint32_t offset = static_cast<uint32_t>(std::stoul(rows[0][4])) - 480;
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(rows[i].size(), 11u);
        EXPECT_EQ(rows[i][0], "2");
        EXPECT_EQ(rows[i][3], std::to_string((first + i) & 0xFFFF));
    }
    EXPECT_EQ(rows[0][1], "1");
    EXPECT_EQ(rows[0][2], "8");
    EXPECT_EQ(rows[0][5], ssrc);
    EXPECT_EQ(rows[1][1], "0");
    for (size_t k = 0; k < 7; ++k) {
        const auto& row = rows[2 + k];
        SCOPED_TRACE(k);
        EXPECT_EQ(row[1], k == 0 ? "1" : "0");
        EXPECT_EQ(row[2], "101");
        EXPECT_EQ(row[4], std::to_string(offset + 800)); // past the voice before it
        EXPECT_EQ(row[6], "10");
        EXPECT_EQ(row[7], k >= 4 ? "1" : "0");
        EXPECT_EQ(row[8], "10");
        EXPECT_EQ(row[9], std::to_string(160 * std::min<size_t>(k + 1, 5)));
    }
    const auto& keepAlive = rows[9];
    EXPECT_EQ(keepAlive[1], "0");
    EXPECT_EQ(keepAlive[2], "13");
    EXPECT_EQ(keepAlive[4], "0");
    EXPECT_EQ(keepAlive[5], "0x00000000");
    EXPECT_EQ(keepAlive[10], "7366766d6b"); // "sfvmk"
}

// Both report blocks are on the peer's stream: its loss, highest sequence and the time
// of its last sender report (RFC 3550 6.4.1).
TEST_F(Tshark, DecodesTheReportCompounds)
{
    const uint8_t frame[160] = {0xD5};
    for (uint32_t i = 0; i < 3; ++i)
        stream.SendPacket(8, 160 * i, frame, sizeof(frame), 0);
    for (uint16_t sequence : {1, 2, 4}) {
        Bytes packet = Rtp(sequence, 8, false, 0x0A0B0C0D);
        stream.ReceivePacket(packet.data(), static_cast<uint32_t>(packet.size()));
    }
    ZelRTCPReportFields peer;
    peer.ownSSRC = 0x0A0B0C0D;
    peer.ntpSeconds = 0xE1234567;
    peer.ntpFraction = 0x89ABCDEF;
    Bytes peerReport(ZEL_RTCP_REPORT_SIZE);
    peerReport.resize(ZelBuildRTCPReport(peerReport.data(), peer));
    stream.ReceiveRTCP(peerReport.data(), static_cast<uint32_t>(peerReport.size()));
    clock.Advance(500);
    stream.OnTick(clock.Now()); // releases 4 after its hold, then the report
    stream.SendRTCPReport();
    ASSERT_EQ(sink.rtcp.size(), 2u);

    auto rows = tshark::Decode(DataOf(sink.rtcp), "rtcp",
                               {"rtcp.pt", "rtcp.length_check", "rtcp.sender.packetcount",
                                "rtcp.sender.octetcount", "rtcp.ssrc.identifier", "rtcp.ssrc.fraction",
                                "rtcp.ssrc.cum_nr", "rtcp.ssrc.high_seq", "rtcp.sdes.type", "rtcp.sdes.text",
                                "rtcp.ssrc.lsr", "rtcp.ssrc.dlsr"});
    ASSERT_EQ(rows.size(), 2u);
    char own[16], remote[16];
    std::snprintf(own, sizeof(own), "0x%08x", stream.GetOwnSSRC());
    std::snprintf(remote, sizeof(remote), "0x%08x", 0x0A0B0C0Du);
    const std::string lsr = std::to_string(0x456789ABu);
    const std::string dlsr = std::to_string(0x8000u); // half a second
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(rows[i].size(), 12u);
        EXPECT_EQ(rows[i][0], "200,201,202"); // every compound names us
        EXPECT_EQ(rows[i][1], "1");           // "RTCP frame length check: OK"
        EXPECT_EQ(rows[i][2], "3");
        EXPECT_EQ(rows[i][3], "480");
        // The SDES chunk names our source.
        EXPECT_EQ(rows[i][4], std::string(remote) + "," + remote + "," + own);
        EXPECT_EQ(rows[i][8], "1,0");
        EXPECT_EQ(rows[i][9].rfind("unknown@", 0), 0u) << rows[i][9];
        EXPECT_EQ(rows[i][5], "64,64");
        EXPECT_EQ(rows[i][6], "1,1");
        EXPECT_EQ(rows[i][7], "4,4");
        EXPECT_EQ(rows[i][10], lsr + "," + lsr);
        EXPECT_EQ(rows[i][11], dlsr + "," + dlsr);
    }
}

// The last compound of a stream: the report, our CNAME and a BYE for our SSRC; of a stream
// a hold stopped, an empty receiver report, the CNAME and a BYE under the SSRC it had.
TEST_F(Tshark, TheGoodbyeEndsWithAByeForOurSource)
{
    const uint8_t frame[160] = {0xD5};
    stream.SendPacket(8, 0, frame, sizeof(frame), 0);
    const uint32_t ssrc = stream.GetOwnSSRC();
    struct Case {
        const char* name;
        bool stopped;
        const char* types;
    };
    const Case cases[] = {{"running", false, "200,201,202,203"}, {"stopped by a hold", true, "201,202,203"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.stopped)
            stream.Stop();
        uint32_t length = 0;
        uint8_t* goodbye = stream.BuildGoodbye(&length);
        ASSERT_NE(goodbye, nullptr);
        std::vector<Bytes> datagrams = {Bytes(goodbye, goodbye + length)};
        QzFree(goodbye);
        auto rows =
            tshark::Decode(datagrams, "rtcp", {"rtcp.pt", "rtcp.length_check", "rtcp.ssrc.identifier"});
        ASSERT_EQ(rows.size(), 1u);
        ASSERT_EQ(rows[0].size(), 3u);
        EXPECT_EQ(rows[0][0], c.types);
        EXPECT_EQ(rows[0][1], "1");
        char own[16];
        std::snprintf(own, sizeof(own), "0x%08x", ssrc);
        EXPECT_NE(rows[0][2].find(own), std::string::npos) << rows[0][2];
    }
    // A stream never started has no one to say goodbye for.
    CZelRTTPJitterBuffer fresh;
    fresh.Init(2, &sink);
    uint32_t length = 0;
    EXPECT_EQ(fresh.BuildGoodbye(&length), nullptr);
}

// Before anything was received the sender report carries no report block, and no time
// of a sender report is claimed.
TEST_F(Tshark, ASenderReportWithNothingReceivedHasNoBlock)
{
    const uint8_t frame[160] = {0xD5};
    stream.SendPacket(8, 0, frame, sizeof(frame), 0);
    stream.SendRTCPReport();
    ASSERT_EQ(sink.rtcp.size(), 1u);
    auto rows = tshark::Decode(DataOf(sink.rtcp), "rtcp",
                               {"rtcp.pt", "rtcp.length_check", "rtcp.rc", "rtcp.sender.packetcount",
                                "rtcp.ssrc.lsr", "rtcp.ssrc.dlsr"});
    ASSERT_EQ(rows.size(), 1u);
    ASSERT_EQ(rows[0].size(), 6u);
    EXPECT_EQ(rows[0][0], "200,201,202");
    EXPECT_EQ(rows[0][1], "1");
    EXPECT_EQ(rows[0][2].substr(0, 3), "0,1");
    EXPECT_EQ(rows[0][3], "1");
    EXPECT_EQ(rows[0][4], "0");
    EXPECT_EQ(rows[0][5], "0");
}
