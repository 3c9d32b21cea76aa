// The stream's tick on the driven clock: reports, each with our CNAME, and keep-alives
// leave on their schedule, one at most per tick, and carry the stream's counters.
#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "app/ZelSettings.h"
#include "media/CZelRTTPJitterBuffer.h"
#include "media/ZelRTCPPacket.h"
#include "tests/program/ModuleFixture.h"
#include "tests/media/RtpTestSupport.h"

using namespace rtptest;

namespace
{

constexpr uint32_t kLine = 1;
// Each tick is 60 ms apart. The spacing checks below allow one tick of slack over a nominal
// interval, because a send can only be seen on a tick boundary.
constexpr uint64_t kTick = 60;

// What one OnTick call put on the wire. Report and ReportWithSDES tell compounds apart by whether
// an SDES packet follows the reports.
enum class Out { None, KeepAlive, Voice, Report, ReportWithSDES };

struct Tick {
    uint64_t at;
    Out out;
};

// Whether a compound holds an SDES packet.
bool HasSDES(const Bytes& compound)
{
    // Walks the compound one packet at a time. Each header's length at bytes 2-3 counts 32-bit
    // words minus one, so a length of 6 moves on 28 bytes. Byte 1 is the packet type, and 202
    // marks SDES. The at + 4 bound stops before a partial header.
    for (size_t at = 0; at + 4 <= compound.size(); at += 4 * (size_t{Be16(compound, at + 2)} + 1))
        if (compound[at + 1] == 202)
            return true;
    return false;
}

// Ticks the stream every 60 ms for the given time; with voice, a 20 ms frame goes out
// between ticks. Returns what each tick (and the frames) sent.
std::vector<Tick> TickFor(CZelRTTPJitterBuffer& stream, RecordingSink& sink, DrivenClock& clock,
                          uint64_t duration, bool voice)
{
    std::vector<Tick> ticks;
    const uint8_t frame[] = {0x7F};
    uint32_t timestamp = 0;
    // Each pass covers 60 ms in three 20 ms steps. With voice, each step sends one one-byte frame
    // whose timestamp grows by 160, starting at 160.
    for (uint64_t elapsed = 0; elapsed < duration; elapsed += kTick) {
        for (int i = 0; i < 3; ++i) {
            clock.Advance(kTick / 3);
            if (voice)
                stream.SendPacket(0, timestamp += 160, frame, sizeof(frame), 0);
        }
        // The counts are taken around OnTick alone, so voice frames sent in the inner loop are
        // never counted as the tick's output.
        size_t rtpBefore = sink.rtp.size(), rtcpBefore = sink.rtcp.size();
        stream.OnTick(clock.Now());
        size_t rtpSent = sink.rtp.size() - rtpBefore, rtcpSent = sink.rtcp.size() - rtcpBefore;
        EXPECT_LE(rtpSent + rtcpSent, 1u) << "at " << clock.Now();
        Out out = Out::None;
        // A tick's RTP packet is a keep-alive only if it has exactly the keep-alive size; any
        // other RTP packet counts as voice.
        if (rtpSent == 1)
            out = sink.rtp.back().data.size() == ZEL_RTP_KEEP_ALIVE_SIZE ? Out::KeepAlive : Out::Voice;
        else if (rtcpSent == 1)
            out = HasSDES(sink.rtcp.back().data) ? Out::ReportWithSDES : Out::Report;
        ticks.push_back({clock.Now(), out});
    }
    return ticks;
}

// Clock times of the ticks of one kind, kept in tick order.
std::vector<uint64_t> TimesOf(const std::vector<Tick>& ticks, Out out)
{
    std::vector<uint64_t> times;
    for (const Tick& t : ticks)
        if (t.out == out)
            times.push_back(t.at);
    return times;
}

// Each gap between neighbours must be strictly more than least and at most most. With fewer than
// two times, nothing is checked.
void ExpectSpacing(const std::vector<uint64_t>& times, uint64_t least, uint64_t most)
{
    for (size_t i = 1; i < times.size(); ++i) {
        EXPECT_GT(times[i] - times[i - 1], least) << "between " << times[i - 1] << " and " << times[i];
        EXPECT_LE(times[i] - times[i - 1], most) << "between " << times[i - 1] << " and " << times[i];
    }
}

class Rtcp : public ::testing::Test
{
  protected:
    // Init with the sink comes before the payload number and Start. started is read after Start
    // and is the baseline for the keep-alive timing below.
    void SetUp() override
    {
        stream.Init(kLine, &sink);
        stream.SetPayloadNumber(0, 0, 0);
        stream.Start();
        started = clock.Now();
    }

    DrivenClock clock;
    RecordingSink sink;
    CZelRTTPJitterBuffer stream;
    uint64_t started = 0;
};

} // namespace

TEST_F(Rtcp, ASilentLineReportsAndKeepsItsMappingOpen)
{
    // 31000 ms gives 517 ticks, the last at started + 31020 ms. That leaves room for six reports 5
    // s apart and exactly three keep-alives 10 s apart.
    std::vector<Tick> ticks = TickFor(stream, sink, clock, 31000, false);
    ASSERT_GE(ticks.size(), 2u);
    // The first tick, 60 ms after Start, already sends a report.
    EXPECT_EQ(ticks[0].out, Out::ReportWithSDES);

    // Every compound names us.
    EXPECT_TRUE(TimesOf(ticks, Out::Report).empty());
    std::vector<uint64_t> reports = TimesOf(ticks, Out::ReportWithSDES);
    ASSERT_GE(reports.size(), 6u);
    // Consecutive reports come more than 5000 ms and at most 5060 ms apart.
    ExpectSpacing(reports, 5000, 5000 + kTick);

    std::vector<uint64_t> keepAlives = TimesOf(ticks, Out::KeepAlive);
    ASSERT_EQ(keepAlives.size(), 3u);
    // The first keep-alive falls in the tick that passes 10 s of silence since Start, so the
    // window is (10000, 10060].
    EXPECT_GT(keepAlives[0] - started, 10000u);
    EXPECT_LE(keepAlives[0] - started, 10000u + kTick);
    ExpectSpacing(keepAlives, 10000, 10000 + kTick);

    // The keep-alive's fixed bytes, with the sequence number running on.
    Bytes keepAlive = sink.rtp[0].data;
    const uint16_t first = Be16(keepAlive, 2);
    // Zeroing the sequence bytes keeps the byte comparison independent of the starting sequence
    // number.
    keepAlive[2] = keepAlive[3] = 0;
    const uint8_t expected[] = {0x80, 13, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 's', 'f', 'v', 'm', 'k'};
    EXPECT_EQ(keepAlive, Bytes(expected, expected + sizeof(expected)));
    // The cast makes the check hold when first is 65535 and the next sequence wraps to 0.
    EXPECT_EQ(Be16(sink.rtp[1].data, 2), static_cast<uint16_t>(first + 1));
}

TEST_F(Rtcp, ALineThatSendsVoiceNeverSendsAKeepAlive)
{
    std::vector<Tick> ticks = TickFor(stream, sink, clock, 31000, true);
    EXPECT_TRUE(TimesOf(ticks, Out::KeepAlive).empty());
    EXPECT_GE(TimesOf(ticks, Out::ReportWithSDES).size(), 6u);
    // Every RTP packet is a 12-byte header plus the one-byte frame, so none has the keep-alive
    // size.
    for (const Sent& s : sink.rtp)
        EXPECT_EQ(s.data.size(), 13u);
}

TEST_F(Rtcp, NothingWhileStopped)
{
    // Without Stop, 20000 ms of ticks would bring reports and a keep-alive.
    stream.Stop();
    TickFor(stream, sink, clock, 20000, false);
    EXPECT_TRUE(sink.rtp.empty());
    EXPECT_TRUE(sink.rtcp.empty());
}

TEST_F(Rtcp, ReportCarriesTheStreamsCounters)
{
    // Four 3-byte frames give the packet count of 4 and the octet count of 12 checked at offsets
    // 20 and 24.
    const uint8_t frame[] = {1, 2, 3};
    for (uint32_t i = 0; i < 4; ++i)
        stream.SendPacket(0, 1000 + 160 * i, frame, sizeof(frame), 0);
    // Sequence 4 is missing, and 7 and 8 have not come. Sequence 9 arrives 50 ms after the others,
    // and the tick follows 10 ms later.
    for (uint16_t sequence : {1, 2, 3, 5, 6, 9}) {
        if (sequence == 9)
            clock.Advance(kTick - 10);
        Bytes packet = Rtp(sequence, 0, false, 0xFEEDBEEF);
        stream.ReceivePacket(packet.data(), static_cast<uint32_t>(packet.size()));
    }
    clock.Advance(10);
    stream.OnTick(clock.Now()); // 9 is held for less than the hold time, so it stays
    ASSERT_EQ(sink.rtcp.size(), 1u);
    const Bytes& r = sink.rtcp[0].data;
    ASSERT_GT(r.size(), ZEL_RTCP_REPORT_SIZE);
    EXPECT_EQ(r[ZEL_RTCP_REPORT_SIZE + 1], 202);
    EXPECT_EQ(Be32(r, 4), stream.GetOwnSSRC());
    // Adding the seconds from 1900 to 1970 turns Unix time into NTP seconds for a 2 s comparison
    // with offset 8.
    uint32_t ntpNow = static_cast<uint32_t>(std::time(nullptr) + 2208988800u);
    EXPECT_NEAR(static_cast<double>(Be32(r, 8)), static_cast<double>(ntpNow), 2.0);
    EXPECT_EQ(Be32(r, 16), Be32(sink.rtp.back().data, 4)); // highest timestamp sent
    EXPECT_EQ(Be32(r, 20), 4u);
    EXPECT_EQ(Be32(r, 24), 12u);
    // The sender report's block and the receiver report's are both on the peer's stream.
    for (size_t block : {28, 60}) {
        SCOPED_TRACE(block);
        EXPECT_EQ(Be32(r, block), 0xFEEDBEEFu);
        // The expected fraction is 256 / 7 = 36 in integer arithmetic, matching lost * 256 / (lost
        // + received) with 1 lost and 6 received.
        EXPECT_EQ(r[block + 4], 1 * 256 / (6 + 1)); // 4 was lost when 5 came after the run 5, 6
        EXPECT_EQ(Be32(r, block + 4) & 0xFFFFFF, 1u);
        EXPECT_EQ(Be32(r, block + 8), 9u);
        EXPECT_EQ(Be32(r, block + 16), 0u) << "no sender report came from the peer";
        EXPECT_EQ(Be32(r, block + 20), 0u);
    }
    EXPECT_TRUE(ZelCheckRTCP(r.data(), static_cast<uint32_t>(r.size())));
}

// LSR and DLSR: the time of the peer's last sender report and how long ago it came; one
// from another source, or a receiver report, changes nothing.
TEST_F(Rtcp, ReportsTellThePeerWhenItsLastSenderReportCame)
{
    Bytes packet = Rtp(1, 0, false, 0xFEEDBEEF);
    stream.ReceivePacket(packet.data(), static_cast<uint32_t>(packet.size()));
    auto peerReport = [](uint32_t ssrc, uint32_t seconds, uint32_t fraction) {
        ZelRTCPReportFields f;
        f.ownSSRC = ssrc;
        f.ntpSeconds = seconds;
        f.ntpFraction = fraction;
        Bytes b(ZEL_RTCP_REPORT_SIZE);
        b.resize(ZelBuildRTCPReport(b.data(), f));
        return b;
    };
    // The LSR is the middle 32 bits of the NTP time: the low half of 0xE0001111 and the high half
    // of 0x22220000 give 0x11112222.
    Bytes fromPeer = peerReport(0xFEEDBEEF, 0xE0001111, 0x22220000);
    stream.ReceiveRTCP(fromPeer.data(), static_cast<uint32_t>(fromPeer.size()));
    // The delay is counted from the peer's report: 250 + 1250 = 1500 ms, and 1.5 s in 1/65536 s
    // units is 98304 = 0x18000.
    clock.Advance(250);
    Bytes fromOther = peerReport(0x12345678, 0xE0009999, 0x99990000);
    stream.ReceiveRTCP(fromOther.data(), static_cast<uint32_t>(fromOther.size()));
    // The part of the peer's compound after its first 28 bytes is sent alone, so no sender report
    // heads it.
    Bytes receiverOnly(fromPeer.begin() + 28, fromPeer.end());
    stream.ReceiveRTCP(receiverOnly.data(), static_cast<uint32_t>(receiverOnly.size()));
    clock.Advance(1250);
    stream.SendRTCPReport();
    ASSERT_EQ(sink.rtcp.size(), 1u);
    const Bytes& r = sink.rtcp[0].data;
    ASSERT_GT(r.size(), ZEL_RTCP_REPORT_SIZE);
    for (size_t block : {28, 60}) {
        SCOPED_TRACE(block);
        EXPECT_EQ(Be32(r, block + 16), 0x11112222u);
        EXPECT_EQ(Be32(r, block + 20), 0x18000u); // 1.5 s in 1/65536 s
    }
    // None of the three compounds is counted as dropped, even though two of them change nothing.
    EXPECT_EQ(stream.GetCounters().dropped, 0u);
}

TEST_F(Rtcp, MalformedReportsFromThePeerAreCounted)
{
    Bytes good(ZEL_RTCP_REPORT_SIZE);
    good.resize(ZelBuildRTCPReport(good.data(), ZelRTCPReportFields()));
    Bytes bad(good.begin(), good.begin() + 40);
    stream.ReceiveRTCP(good.data(), static_cast<uint32_t>(good.size()));
    stream.ReceiveRTCP(bad.data(), static_cast<uint32_t>(bad.size()));
    stream.ReceiveRTCP(nullptr, 0);
    // The truncated compound and the null, zero-length one are each counted; the well-formed one
    // is not.
    EXPECT_EQ(stream.GetCounters().dropped, 2u);
    EXPECT_TRUE(sink.delivered.empty());
}

namespace
{

class RtcpSettings : public ModuleWithPrivateRegistry
{
  protected:
    RtcpSettings() : ModuleWithPrivateRegistry("Software\\WembrelTest\\RTCP") {}
};

} // namespace

TEST_F(RtcpSettings, NoKeepAliveTypeMeansNoKeepAliveButReportsGoOn)
{
    // Stores 0xFFFFFFFF as the keep-alive payload type before the stream is built from the module.
    // With it, 31 s of silence sends no RTP packet at all.
    ASSERT_TRUE(SetSettingInt("settings:RTPKeepAliveBogusPayloadType", 0xFFFFFFFF, true));
    DrivenClock clock;
    RecordingSink sink;
    // This constructor takes the line, the sink and the module in place of an Init call.
    CZelRTTPJitterBuffer stream(kLine, &sink, m_module);
    stream.Start();
    std::vector<Tick> ticks = TickFor(stream, sink, clock, 31000, false);
    EXPECT_TRUE(sink.rtp.empty());
    EXPECT_GE(TimesOf(ticks, Out::ReportWithSDES).size(), 6u);
}

TEST_F(RtcpSettings, SdesNamesTheModulesAddress)
{
    CQzIPAddress ip;
    m_module->GetIPAddress(&ip);
    // The CNAME the stream is expected to send: "unknown@" followed by the module's IP address as
    // text.
    std::string cname = std::string("unknown@") + ip.ToString(false).GetString();
    DrivenClock clock;
    RecordingSink sink;
    CZelRTTPJitterBuffer stream(kLine, &sink, m_module);
    stream.Start();
    // Sent directly, with no tick, so exactly one compound is expected.
    stream.SendRTCPReport();
    ASSERT_EQ(sink.rtcp.size(), 1u);
    const Bytes& r = sink.rtcp[0].data;
    // Nothing was received: the sender report has no block.
    const size_t report = ZEL_RTCP_REPORT_SIZE_NOTHING_RECEIVED;
    ASSERT_EQ(r.size(), report + ZelSDESSize(static_cast<uint32_t>(cname.size())));
    EXPECT_EQ(r[report + 1], 202);
    // Within the SDES packet, byte 8 is the item type, byte 9 the text length, and the text starts
    // at byte 10.
    EXPECT_EQ(r[report + 9], cname.size());
    EXPECT_EQ(std::string(r.begin() + report + 10, r.begin() + report + 10 + cname.size()), cname);
    EXPECT_TRUE(ZelCheckRTCP(r.data(), static_cast<uint32_t>(r.size())));
}
