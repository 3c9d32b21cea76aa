// The stream's tick on the driven clock: reports, reports with SDES and keep-alives leave
// on their schedule, one at most per tick, and carry the stream's counters.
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
constexpr uint64_t kTick = 60;

enum class Out { None, KeepAlive, Voice, Report, ReportWithSDES };

struct Tick {
    uint64_t at;
    Out out;
};

// Ticks the stream every 60 ms for the given time; with voice, a 20 ms frame goes out
// between ticks. Returns what each tick (and the frames) sent.
std::vector<Tick> TickFor(CZelRTTPJitterBuffer& stream, RecordingSink& sink, DrivenClock& clock,
                          uint64_t duration, bool voice)
{
    std::vector<Tick> ticks;
    const uint8_t frame[] = {0x7F};
    uint32_t timestamp = 0;
    for (uint64_t elapsed = 0; elapsed < duration; elapsed += kTick) {
        for (int i = 0; i < 3; ++i) {
            clock.Advance(kTick / 3);
            if (voice)
                stream.SendPacket(0, timestamp += 160, frame, sizeof(frame), 0);
        }
        size_t rtpBefore = sink.rtp.size(), rtcpBefore = sink.rtcp.size();
        stream.OnTick(clock.Now());
        size_t rtpSent = sink.rtp.size() - rtpBefore, rtcpSent = sink.rtcp.size() - rtcpBefore;
        EXPECT_LE(rtpSent + rtcpSent, 1u) << "at " << clock.Now();
        Out out = Out::None;
        if (rtpSent == 1)
            out = sink.rtp.back().data.size() == ZEL_RTP_KEEP_ALIVE_SIZE ? Out::KeepAlive : Out::Voice;
        else if (rtcpSent == 1)
            out = sink.rtcp.back().data.size() == ZEL_RTCP_REPORT_SIZE ? Out::Report : Out::ReportWithSDES;
        ticks.push_back({clock.Now(), out});
    }
    return ticks;
}

std::vector<uint64_t> TimesOf(const std::vector<Tick>& ticks, Out out)
{
    std::vector<uint64_t> times;
    for (const Tick& t : ticks)
        if (t.out == out)
            times.push_back(t.at);
    return times;
}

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
    std::vector<Tick> ticks = TickFor(stream, sink, clock, 31000, false);
    ASSERT_GE(ticks.size(), 2u);
    EXPECT_EQ(ticks[0].out, Out::Report);
    EXPECT_EQ(ticks[1].out, Out::ReportWithSDES);

    std::vector<uint64_t> reports = TimesOf(ticks, Out::Report);
    ASSERT_GE(reports.size(), 6u);
    ExpectSpacing(reports, 5000, 5000 + kTick);

    std::vector<uint64_t> sdes = TimesOf(ticks, Out::ReportWithSDES);
    ASSERT_GE(sdes.size(), 3u);
    ExpectSpacing(sdes, 14000, 14000 + 2 * kTick);

    std::vector<uint64_t> keepAlives = TimesOf(ticks, Out::KeepAlive);
    ASSERT_EQ(keepAlives.size(), 3u);
    EXPECT_GT(keepAlives[0] - started, 10000u);
    EXPECT_LE(keepAlives[0] - started, 10000u + kTick);
    ExpectSpacing(keepAlives, 10000, 10000 + kTick);

    // The keep-alive's fixed bytes, with the sequence number running on.
    const Bytes& keepAlive = sink.rtp[0].data;
    const uint8_t expected[] = {0x80, 13, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 's', 'f', 'v', 'm', 'k'};
    EXPECT_EQ(keepAlive, Bytes(expected, expected + sizeof(expected)));
    EXPECT_EQ(Be16(sink.rtp[1].data, 2), 2);
}

TEST_F(Rtcp, ALineThatSendsVoiceNeverSendsAKeepAlive)
{
    std::vector<Tick> ticks = TickFor(stream, sink, clock, 31000, true);
    EXPECT_TRUE(TimesOf(ticks, Out::KeepAlive).empty());
    EXPECT_GE(TimesOf(ticks, Out::Report).size(), 6u);
    for (const Sent& s : sink.rtp)
        EXPECT_EQ(s.data.size(), 13u);
}

TEST_F(Rtcp, NothingWhileStopped)
{
    stream.Stop();
    TickFor(stream, sink, clock, 20000, false);
    EXPECT_TRUE(sink.rtp.empty());
    EXPECT_TRUE(sink.rtcp.empty());
}

TEST_F(Rtcp, ReportCarriesTheStreamsCounters)
{
    const uint8_t frame[] = {1, 2, 3};
    for (uint32_t i = 0; i < 4; ++i)
        stream.SendPacket(0, 1000 + 160 * i, frame, sizeof(frame), 0);
    for (uint16_t sequence : {1, 2, 3, 5, 6, 9}) {
        Bytes packet = Rtp(sequence, 0, false, 0xFEEDBEEF);
        stream.ReceivePacket(packet.data(), static_cast<uint32_t>(packet.size()));
    }
    clock.Advance(kTick);
    stream.OnTick(clock.Now()); // holds nothing more than the hold time, so 9 stays
    ASSERT_EQ(sink.rtcp.size(), 1u);
    const Bytes& r = sink.rtcp[0].data;
    ASSERT_EQ(r.size(), ZEL_RTCP_REPORT_SIZE);
    EXPECT_EQ(Be32(r, 4), stream.GetOwnSSRC());
    uint32_t ntpNow = static_cast<uint32_t>(std::time(nullptr) + 2208988800u);
    EXPECT_NEAR(static_cast<double>(Be32(r, 8)), static_cast<double>(ntpNow), 2.0);
    EXPECT_EQ(Be32(r, 16), 1480u); // highest timestamp sent
    EXPECT_EQ(Be32(r, 20), 4u);
    EXPECT_EQ(Be32(r, 24), 12u);
    EXPECT_EQ(Be16(r, 36), 4);
    EXPECT_EQ(Be32(r, 60), 0xFEEDBEEFu);
    EXPECT_EQ(r[64], 1 * 256 / (6 + 1)); // 4 was lost when 5 came after the run 5, 6
    EXPECT_EQ(Be32(r, 64) & 0xFFFFFF, 1u);
    EXPECT_EQ(Be32(r, 68), 9u);
    EXPECT_TRUE(ZelCheckRTCP(r.data(), static_cast<uint32_t>(r.size())));
}

TEST_F(Rtcp, MalformedReportsFromThePeerAreCounted)
{
    Bytes good(ZEL_RTCP_REPORT_SIZE);
    ZelBuildRTCPReport(good.data(), ZelRTCPReportFields());
    Bytes bad(good.begin(), good.begin() + 40);
    stream.ReceiveRTCP(good.data(), static_cast<uint32_t>(good.size()));
    stream.ReceiveRTCP(bad.data(), static_cast<uint32_t>(bad.size()));
    stream.ReceiveRTCP(nullptr, 0);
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
    ASSERT_TRUE(SetSettingInt("settings:RTPKeepAliveBogusPayloadType", 0xFFFFFFFF, true));
    DrivenClock clock;
    RecordingSink sink;
    CZelRTTPJitterBuffer stream(kLine, &sink, m_module);
    stream.Start();
    std::vector<Tick> ticks = TickFor(stream, sink, clock, 31000, false);
    EXPECT_TRUE(sink.rtp.empty());
    EXPECT_GE(TimesOf(ticks, Out::Report).size(), 6u);
    EXPECT_GE(TimesOf(ticks, Out::ReportWithSDES).size(), 2u);
}

TEST_F(RtcpSettings, SdesNamesTheModulesAddress)
{
    CQzIPAddress ip;
    m_module->GetIPAddress(&ip);
    std::string cname = std::string("unknown@") + ip.ToString(false).GetString();
    DrivenClock clock;
    RecordingSink sink;
    CZelRTTPJitterBuffer stream(kLine, &sink, m_module);
    stream.Start();
    stream.SendRTCPReportWithSDES();
    ASSERT_EQ(sink.rtcp.size(), 1u);
    const Bytes& r = sink.rtcp[0].data;
    ASSERT_EQ(r.size(), ZEL_RTCP_REPORT_SIZE + ZelSDESSize(static_cast<uint32_t>(cname.size())));
    EXPECT_EQ(r[ZEL_RTCP_REPORT_SIZE + 1], 202);
    EXPECT_EQ(r[ZEL_RTCP_REPORT_SIZE + 9], cname.size());
    EXPECT_EQ(std::string(r.begin() + ZEL_RTCP_REPORT_SIZE + 10,
                          r.begin() + ZEL_RTCP_REPORT_SIZE + 10 + cname.size()),
              cname);
    EXPECT_TRUE(ZelCheckRTCP(r.data(), static_cast<uint32_t>(r.size())));
}
