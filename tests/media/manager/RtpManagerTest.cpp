// The RTP manager on loopback: real sockets through the connection server, the far end
// played by plain UDP sockets, the peers by recording stand-ins on their own thread, and
// every protocol time on the driven clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <future>
#include <map>
#include <thread>
#include <vector>

#include "QzUtils/CQzTimer.h"
#include "app/CZelSTUNMessage.h"
#include "app/ZelFirewallType.h"
#include "app/ZelLineState.h"
#include "app/ZelPortFromAddress.h"
#include "media/CZelRTPManager.h"
#include "media/ZelRTCPPacket.h"
#include "platform/msg/QzPlatformMsg.h"
#include "tests/media/RtpTestSupport.h"
#include "tests/media/codec/CodecTestSupport.h"
#include "tests/media/manager/RtpManagerSupport.h"
#include "tests/support/QzBlockingCalls.h"

namespace
{

using namespace rtpmgr;
using namespace std::chrono_literals;

constexpr uint32_t kLine = 1;

uint8_t* Block(const Bytes& bytes)
{
    auto* block = static_cast<uint8_t*>(QzAlloc(static_cast<uint32_t>(bytes.size())));
    std::memcpy(block, bytes.data(), bytes.size());
    return block;
}

// The manager, counting the timer events it is woken for.
class CountingRTPManager : public CZelRTPManager
{
  public:
    using CZelRTPManager::CZelRTPManager;
    int32_t NotifyTimeEvent(uint32_t timerId, uint32_t reason) override
    {
        if (reason == QZ_TIMER_DUE)
            ++wakes;
        return CZelRTPManager::NotifyTimeEvent(timerId, reason);
    }
    std::atomic<size_t> wakes{0};
};

class RtpManagerTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        m_app.rtpBasePort = FreePortRun(6);
        ASSERT_NE(m_app.rtpBasePort, 0);
        m_app.Set("settings:DTMFToneLengthInSamples", 800u);
        m_sip = new FakeSIP(m_app, m_journal);
        m_codec = new FakeCodecManager(m_app, m_journal);
        m_audio = new FakeAudioManager(m_app, m_journal);
        m_ui = new FakeSIPUI(m_app, m_journal);
        m_lanthor = new FakeLanthor(m_app, m_journal);
        for (CQzLifeTime* peer : Peers())
            ASSERT_TRUE(peer->RegisterProxies(nullptr, m_peerThread.Id()));
        m_manager = m_counting = new CountingRTPManager(m_app);
        ASSERT_TRUE(m_manager->RegisterProxies(nullptr, m_managerThread.Id()));
        Do([this] {
            m_manager->Init(1);
            m_manager->Init(2);
        });
    }

    void TearDown() override
    {
        Do([this] { m_manager->Done(5); });
        m_app.StopConnectionServer();
        m_manager->UnregisterProxies();
        Drain();
        m_manager->Release();
        for (CQzLifeTime* peer : Peers()) {
            peer->UnregisterProxies();
            peer->Release();
        }
    }

    std::vector<CQzLifeTime*> Peers() { return {m_sip, m_codec, m_audio, m_ui, m_lanthor}; }

    void Do(std::function<void()> fn) { m_managerThread.Run(std::move(fn)); }
    void Drain() { DrainBoth(m_managerThread, m_peerThread); }
    // Moves the driven clock in steps and lets every due timer run on the manager's thread.
    void Advance(uint64_t ms, uint64_t step = 60) { AdvanceInSteps(ms, step, m_managerThread, m_peerThread); }
    // Waits for the socket thread's report to reach the manager (real time: the sockets
    // are waited for, never a protocol timer).
    bool WaitUntil(std::function<bool()> condition) { return WaitOnThread(m_managerThread, condition); }

    std::string Ready(uint16_t port, uint16_t publicPort = 0)
    {
        return "ready " + std::to_string(kLine) + " " + std::to_string(port) + " " +
               std::to_string(publicPort != 0 ? publicPort : port);
    }

    // The line in the given state with its ports open and the far end at peer.
    void OpenCall(uint32_t state, const CQzIPAddress& peer)
    {
        Do([&] {
            m_manager->SetState(kLine, LineOutgoingStarting);
            m_manager->StartRTP(kLine);
        });
        ASSERT_TRUE(m_journal.WaitFor(Ready(m_app.rtpBasePort)));
        Do([&] {
            m_manager->SetState(kLine, state);
            m_manager->NotifyPayloadNumber(kLine, 0, 0, 0);
            m_manager->NotifyPayloadNumber(kLine, 101, 101, 101);
            m_manager->NotifyPeerRTPPort(kLine, peer);
        });
    }

    void SendVoice(uint8_t mark)
    {
        Do([&] { m_manager->NotifyEncoded(kLine, 160, 0, Block({mark, mark}), 2, 0); });
    }

    rtptest::DrivenClock m_clock;
    TestApp m_app;
    Journal m_journal;
    WorkThread m_peerThread;
    WorkThread m_managerThread;
    FakeSIP* m_sip = nullptr;
    FakeCodecManager* m_codec = nullptr;
    FakeAudioManager* m_audio = nullptr;
    FakeSIPUI* m_ui = nullptr;
    FakeLanthor* m_lanthor = nullptr;
    CZelRTPManager* m_manager = nullptr;
    CountingRTPManager* m_counting = nullptr;
};

// The 60 ms tick has work only for lines: without one, an hour passes without a wake.
TEST_F(RtpManagerTest, TheTickRunsOnlyWhileALineIsOpen)
{
    constexpr uint64_t kHour = 3600000;
    Advance(kHour, 1000);
    EXPECT_EQ(m_counting->wakes.load(), 0u);
    OpenCall(LineConnected, CQzIPAddress(kLoopback, 7000));
    Advance(600);
    EXPECT_GE(m_counting->wakes.load(), 10u);
    Do([&] { m_manager->NotifyLineHungUp(kLine); });
    Drain();
    const size_t wakes = m_counting->wakes.load();
    Advance(kHour, 1000);
    EXPECT_EQ(m_counting->wakes.load(), wakes);
}

// The tick is a timer of the manager's own thread: a packet received or a frame to send
// that comes shortly before it is due takes it along, one wake of the thread for both
// (counted by the thread's queue); work that comes well before leaves the tick for later.
TEST_F(RtpManagerTest, APacketOrAFrameShortlyBeforeTheTickServesBothInOneWake)
{
    UdpPeer far;
    OpenCall(LineConnected, far.Address());
    Drain();
    // Steps the clock until the tick runs on its own: it is then due one period later.
    auto alignTick = [&] {
        const size_t before = m_counting->wakes.load();
        for (int i = 0; i < 200 && m_counting->wakes.load() == before; ++i)
            Advance(1, 1);
        ASSERT_GT(m_counting->wakes.load(), before);
    };
    struct Case {
        const char* what;
        bool packet; // else a frame to send
        uint64_t beforeDueMs;
        bool tickTakenAlong;
    };
    const Case cases[] = {{"a packet received just before the tick", true, 10, true},
                          {"a frame to send just before the tick", false, 10, true},
                          {"a packet received well before the tick", true, 40, false},
                          {"a frame to send well before the tick", false, 40, false}};
    uint16_t sequence = 1; // of the packets received: in order, so none is held
    uint8_t mark = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        alignTick();
        Advance(60 - c.beforeDueMs, 60 - c.beforeDueMs);
        const uint64_t sleeps = QzMsgQueueSleeps(m_managerThread.Id());
        const size_t ticks = m_counting->wakes.load();
        if (c.packet) {
            far.SendTo(m_app.rtpBasePort,
                       rtptest::Rtp(sequence, 0, false, 0x51525354, 160u * sequence, {mark}));
            ASSERT_TRUE(m_journal.WaitFor("decode 1 0 " + std::to_string(160u * sequence) + " "));
            ++sequence;
        } else {
            SendVoice(mark);
            Bytes datagram;
            while (datagram.size() < 13 || datagram[12] != mark) {
                datagram = far.Receive();
                ASSERT_FALSE(datagram.empty());
            }
        }
        ++mark;
        Drain();
        EXPECT_EQ(QzMsgQueueSleeps(m_managerThread.Id()), sleeps + 1);
        EXPECT_EQ(m_counting->wakes.load(), ticks + (c.tickTakenAlong ? 1 : 0));
    }
}

TEST_F(RtpManagerTest, FirstStartListensOnTheBasePairAndReportsReady)
{
    uint16_t base = m_app.rtpBasePort;
    Do([&] {
        m_manager->SetState(kLine, LineOutgoingStarting);
        m_manager->StartRTP(kLine);
    });
    ASSERT_TRUE(m_journal.WaitFor(Ready(base)));
    // Both ports of the pair are ours now.
    EXPECT_FALSE(UdpPeer(kLoopback, base).Ok());
    EXPECT_FALSE(UdpPeer(kLoopback, base + 1).Ok());
    // A second start of an open line only reports again.
    m_journal.Clear();
    Do([&] { m_manager->StartRTP(kLine); });
    Drain();
    EXPECT_EQ(m_journal.Entries(), std::vector<std::string>{Ready(base)});
}

TEST_F(RtpManagerTest, BusyPortMovesOnToTheNextPairWithoutBlocking)
{
    uint16_t base = m_app.rtpBasePort;
    UdpPeer squatter(kLoopback, base + 1);
    ASSERT_TRUE(squatter.Ok());
    Do([&] {
        m_manager->SetState(kLine, LineOutgoingStarting);
        m_manager->StartRTP(kLine);
    });
    ASSERT_TRUE(WaitUntil([&] { return m_manager->FindLine(kLine)->reopenTimer != 0; }));
    EXPECT_FALSE(m_journal.Has("ready"));
    // The reopen waits on the clock, not on the thread.
    Advance(60);
    ASSERT_TRUE(m_journal.WaitFor(Ready(base + 2)));
    EXPECT_FALSE(UdpPeer(kLoopback, base + 2).Ok());
}

TEST_F(RtpManagerTest, ConfirmedPairThatClosesInACallIsReopened)
{
    UdpPeer far;
    OpenCall(LineConnected, far.Address());
    uint16_t base = m_app.rtpBasePort;
    m_journal.Clear();
    Do([&] { m_app.GetConnectionServer()->Close(m_manager->FindLine(kLine)->rtcpId, 0); });
    ASSERT_TRUE(WaitUntil([&] { return m_manager->FindLine(kLine)->reopenTimer != 0; }));
    // The old sockets close on the server's own time: a rebind that comes too early
    // fails and is retried on the next 50 ms.
    for (int i = 0; i < 100 && !m_journal.Has("ready"); ++i) {
        Advance(60);
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(m_journal.WaitFor("ready"));
    EXPECT_EQ(m_journal.Entries().front(), Ready(base));
}

TEST_F(RtpManagerTest, EncodedFramesLeaveOnlyInEarlyMediaAndInCall)
{
    UdpPeer far;
    OpenCall(LineConnected, far.Address());
    struct Case {
        uint32_t state;
        bool sends;
    };
    const Case cases[] = {{LineOutgoingStarting, false},
                          {LineConnecting, false},
                          {LineRemoteRinging, false},
                          {LineEarlyMedia, true},
                          {LinePlacingOnHold, false},
                          {LineConnected, true},
                          {LineFree, false}};
    std::vector<uint8_t> expected;
    for (const Case& c : cases) {
        Do([&] { m_manager->SetState(kLine, c.state); });
        SendVoice(static_cast<uint8_t>(c.state));
        if (c.sends)
            expected.push_back(static_cast<uint8_t>(c.state));
    }
    // A frame without a payload number never leaves.
    Do([&] {
        m_manager->SetState(kLine, LineConnected);
        m_manager->NotifyEncoded(kLine, 160, 0xFFFFFFFF, Block({99, 99}), 2, 0);
    });
    SendVoice(0xEE); // the fence
    expected.push_back(0xEE);
    std::vector<uint8_t> seen;
    while (seen.empty() || seen.back() != 0xEE) {
        Bytes datagram = far.Receive();
        ASSERT_GE(datagram.size(), 13u);
        seen.push_back(datagram[12]);
    }
    EXPECT_EQ(seen, expected);
}

TEST_F(RtpManagerTest, NoRtpLeavesWhileTheSdpForbidsSendingButRtcpGoesOn)
{
    uint16_t farPort = FreePortRun(2);
    UdpPeer far(kLoopback, farPort);
    UdpPeer farRtcp(kLoopback, farPort + 1);
    ASSERT_TRUE(far.Ok() && farRtcp.Ok());
    OpenCall(LineConnected, far.Address());
    Do([&] { m_manager->NotifySendAllowed(kLine, 0); });
    SendVoice(1);
    Do([&] { m_manager->SendRTCP(kLine, Block({7, 7}), 2); });
    Bytes report = farRtcp.Receive();
    ASSERT_EQ(report.size(), 2u);
    EXPECT_EQ(report[0], 7);
    Do([&] { m_manager->NotifySendAllowed(kLine, 1); });
    SendVoice(2);
    // The first voice datagram the peer sees is the one sent once sending was allowed.
    Bytes datagram = far.Receive();
    ASSERT_GE(datagram.size(), 13u);
    EXPECT_EQ(datagram[12], 2);
}

TEST_F(RtpManagerTest, PayloadsReachTheCodecManagerOnlyInTheReceivingStates)
{
    UdpPeer far;
    OpenCall(LineConnected, far.Address());
    struct Case {
        uint32_t state;
        bool decodes;
    };
    const Case cases[] = {{LineConnected, true},  {LineOutgoingStarting, false},
                          {LineConnecting, true}, {LineRemoteRinging, true},
                          {LineQueued, true},     {LineAnswering, false},
                          {LineResuming, true},   {LinePlacingOnHold, false},
                          {LineOnHold, false}};
    std::vector<std::string> expected;
    uint32_t timestamp = 1000;
    for (const Case& c : cases) {
        Do([&] {
            m_manager->SetState(kLine, c.state);
            m_manager->OnPayloadReceived(kLine, 0, timestamp, Block({static_cast<uint8_t>(c.state)}), 1);
        });
        if (c.decodes)
            expected.push_back("decode 1 0 " + std::to_string(timestamp) + " " + std::to_string(c.state));
        ++timestamp;
    }
    Do([&] {
        m_manager->SetState(kLine, LineConnected);
        m_manager->OnPayloadReceived(kLine, 0, 0, Block({0xEE}), 1);
    });
    expected.push_back("decode 1 0 0 238");
    ASSERT_TRUE(m_journal.WaitFor("decode 1 0 0 238"));
    std::vector<std::string> decodes;
    for (const std::string& e : m_journal.Entries())
        if (e.rfind("decode", 0) == 0)
            decodes.push_back(e);
    EXPECT_EQ(decodes, expected);
}

TEST_F(RtpManagerTest, ReceivedRtpFromTheFarEndIsDecoded)
{
    UdpPeer far;
    OpenCall(LineConnected, far.Address());
    far.SendTo(m_app.rtpBasePort, rtptest::Rtp(7, 0, false, 0x51525354, 1120, {1, 2, 3}));
    ASSERT_TRUE(m_journal.WaitFor("decode 1 0 1120 1,2,3"));
}

// A stranger on another address sends into the call's ports: RTP with the stream's own
// SSRC and the next sequence number, RTP with a new SSRC, RTCP. None of it is played,
// the stream is not restarted, our media keeps going to the peer, and each is counted.
TEST_F(RtpManagerTest, MediaFromAnotherAddressIsDroppedAndCounted)
{
    const uint16_t farPort = FreePortRun(2);
    UdpPeer far(kLoopback, farPort);
    UdpPeer farRtcp(kLoopback, static_cast<uint16_t>(farPort + 1));
    UdpPeer stranger(kLoopback2);
    ASSERT_TRUE(far.Ok() && farRtcp.Ok() && stranger.Ok());
    OpenCall(LineConnected, far.Address());
    const uint16_t base = m_app.rtpBasePort;
    far.SendTo(base, rtptest::Rtp(1, 0, false, 0x51525354, 160, {1}));
    ASSERT_TRUE(m_journal.WaitFor("decode 1 0 160 1"));

    struct Case {
        const char* name;
        uint16_t port;
        Bytes datagram;
    };
    const Case cases[] = {
        {"the stream's SSRC, next in sequence", base, rtptest::Rtp(2, 0, false, 0x51525354, 320, {0xE1})},
        {"a new SSRC", base, rtptest::Rtp(500, 0, true, 0x0BADF00D, 80000, {0xE2})},
        {"RTCP", static_cast<uint16_t>(base + 1), {0x81, 201, 0, 1, 0x0B, 0xAD, 0xF0, 0x0D}},
    };
    auto seen = [&] {
        const CZelRTPManager::TLineInfo* line = m_manager->FindLine(kLine);
        return line->strangerPackets + line->latch.GetHeldCount();
    };
    uint32_t expected = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        stranger.SendTo(c.port, c.datagram);
        ++expected;
        ASSERT_TRUE(WaitUntil([&] { return seen() == expected; }));
    }
    far.SendTo(base, rtptest::Rtp(2, 0, false, 0x51525354, 320, {2}));
    ASSERT_TRUE(m_journal.WaitFor("decode 1 0 320 2"));
    Do([&] {
        EXPECT_EQ(m_manager->FindLine(kLine)->strangerPackets, 3u);
        const CZelRTTPJitterBuffer* stream = m_manager->FindLine(kLine)->stream;
        EXPECT_EQ(stream->GetRemoteSSRC(), 0x51525354u);
        EXPECT_EQ(stream->GetCounters().packetsReceived, 2u);
        EXPECT_EQ(stream->GetCounters().packetsLost, 0u);
        m_manager->SendRTCP(kLine, Block({0x5A}), 1);
    });
    SendVoice(0x42);
    std::vector<std::string> decodes;
    for (const std::string& e : m_journal.Entries())
        if (e.rfind("decode", 0) == 0)
            decodes.push_back(e);
    EXPECT_EQ(decodes, (std::vector<std::string>{"decode 1 0 160 1", "decode 1 0 320 2"}));
    Bytes voice = far.Receive();
    ASSERT_GE(voice.size(), 13u);
    EXPECT_EQ(voice[12], 0x42);
    EXPECT_EQ(farRtcp.Receive(), Bytes{0x5A});
    EXPECT_TRUE(stranger.Receive(0ms).empty());
}

// The calling side, driven as the SIP component drives it. The answerer sends as soon as
// it answers, and its first packet can outrun the answer: from the offer on (Connecting,
// then 100 and 180) the caller holds it until the answer names the answerer's address,
// then takes it under the offered number, decodes it and plays it, and the stream goes
// on unbroken into the call. A number the offer did not hold is not taken, nor is what
// a stranger sent before the answer.
TEST_F(RtpManagerTest, TheCallerPlaysTheAnswerersFirstPacketThatOutrunsTheAnswer)
{
    UdpPeer far;
    m_codec->decodes = true;
    m_peerThread.Run([&] { m_codec->Init(1); });
    Do([&] {
        m_manager->SetState(kLine, LineOutgoingStarting);
        m_manager->StartRTP(kLine);
    });
    ASSERT_TRUE(m_journal.WaitFor(Ready(m_app.rtpBasePort)));
    // The offer lists Speex and u-law.
    Do([&] {
        m_manager->SetState(kLine, LineOutgoingReady);
        m_manager->SetState(kLine, LineConnecting);
        m_manager->NotifyPayloadNumber(kLine, kZelNoPayload, 97, 97);
        m_manager->NotifyPayloadNumber(kLine, kZelNoPayload, 0, 0);
    });
    m_peerThread.Run([&] { m_codec->StartCodec(kLine, kZelNoCodec, 0, 0); });
    Do([&] {
        m_manager->SetState(kLine, LineTrying);
        m_manager->SetState(kLine, LineRemoteRinging);
    });
    uint32_t ownSSRC = 0;
    Do([&] { ownSSRC = m_manager->FindLine(kLine)->stream->GetOwnSSRC(); });
    EXPECT_NE(ownSSRC, 0u);

    const std::vector<std::vector<uint8_t>> frames = codectest::SpeexToneFrames(8000.0, 0.39, 2);
    const uint16_t port = m_app.rtpBasePort;
    UdpPeer stranger(kLoopback2);
    ASSERT_TRUE(stranger.Ok());
    stranger.SendTo(port, rtptest::Rtp(1, 97, true, 0x0BADF00D, 160, frames[1]));
    ASSERT_TRUE(WaitUntil([&] { return m_manager->FindLine(kLine)->early.GetCount() == 1; }));
    far.SendTo(port, rtptest::Rtp(1, 8, true, 0x0A0B0C0D, 160, Bytes(160, 0x55)));
    far.SendTo(port, rtptest::Rtp(1, 97, true, 0x0A0B0C0D, 160, frames[0]));
    ASSERT_TRUE(WaitUntil([&] { return m_manager->FindLine(kLine)->early.GetCount() == 3; }));
    EXPECT_FALSE(m_journal.Has("decode"));

    // The answer: Speex both ways; the call stands.
    Do([&] {
        m_manager->NotifyPeerRTPPort(kLine, far.Address());
        m_manager->NotifyPayloadNumber(kLine, 97, 97, 97);
        m_manager->NotifyPreferredCodecMagicNumber(kLine, 97);
    });
    ASSERT_TRUE(m_journal.WaitFor("play 1 160"));
    m_peerThread.Run([&] { m_codec->StartCodec(kLine, 97, 0, 0); });
    Do([&] { m_manager->SetState(kLine, LineConnected); });
    far.SendTo(port, rtptest::Rtp(2, 97, false, 0x0A0B0C0D, 320, frames[1]));
    ASSERT_TRUE(
        WaitUntil([&] { return m_manager->FindLine(kLine)->stream->GetCounters().packetsReceived == 2; }));
    Drain();
    m_peerThread.Run([&] { m_codec->Done(5); });

    std::vector<std::string> media;
    for (const std::string& e : m_journal.Entries())
        if (e.rfind("decode", 0) == 0 || e.rfind("play", 0) == 0)
            media.push_back(e.substr(0, e.find(' ', 12)));
    EXPECT_EQ(media,
              (std::vector<std::string>{"decode 1 97 160", "play 1 160", "decode 1 97 320", "play 1 160"}));
    Do([&] {
        const CZelRTTPJitterBuffer* stream = m_manager->FindLine(kLine)->stream;
        EXPECT_EQ(stream->GetOwnSSRC(), ownSSRC);
        EXPECT_EQ(stream->GetRemoteSSRC(), 0x0A0B0C0Du);
        EXPECT_EQ(stream->GetCounters().packetsLost, 0u);
        EXPECT_EQ(m_manager->FindLine(kLine)->strangerPackets, 1u);
    });
}

// Whose voice a line hears, and where its own goes. Sources: the SDP's address and port;
// another port of that address; a peer behind a NAT that gives it a port of its own (and
// later another, Nat2); a stranger on another address. A source other than the SDP's is
// heard once it has sent five packets in a row under one SSRC with no one else sending
// for half a second, and once one is heard only on the heard one's or the SDP's address;
// while another that may be heard sends, only the SDP's address is heard. Each case is a
// fresh offer/answer; the packets of one SSRC are numbered on across the cases. After
// each, our voice must reach the source given and no other, and our RTCP is aimed one
// port above it.
TEST_F(RtpManagerTest, OneRuleChoosesWhoseVoiceIsHeard)
{
    enum ESource { Sdp, SdpOtherPort, Nat, Nat2, Stranger, kSources };
    struct Send {
        ESource from;
        uint32_t ssrc;
        uint8_t payloadType = 0;
        uint64_t after = 0; // ms the clock moves on before it
        uint16_t skip = 0;  // sequence numbers left out before it
        bool renew = false; // the same offer/answer comes again before it
    };
    struct Case {
        const char* name;
        std::vector<Send> sends;
        std::vector<int> played; // the sends played, by their place in the list
        ESource answeredAt;      // where our voice goes
        bool obey = true;        // "settings:ObeyReverseUDPMappingRules"
    };
    constexpr uint32_t kPeer = 0x51525354;
    constexpr uint32_t kOther = 0x5E5E5E5E;
    auto times = [](std::vector<Send> pattern, int n) {
        std::vector<Send> out;
        for (int i = 0; i < n; ++i)
            out.insert(out.end(), pattern.begin(), pattern.end());
        return out;
    };
    using Sends = std::vector<Send>;
    using Places = std::vector<int>;
    auto join = [](auto first, const auto&... rest) {
        (first.insert(first.end(), rest.begin(), rest.end()), ...);
        return first;
    };
    auto range = [](int from, int to) {
        std::vector<int> out;
        for (int i = from; i < to; ++i)
            out.push_back(i);
        return out;
    };
    const Send sdp{Sdp, kPeer};
    const Send nat{Nat, kPeer};
    const Send stranger{Stranger, kOther};
    const Case cases[] = {
        {"the SDP's address is heard at once", {sdp, sdp}, {0, 1}, Sdp},
        {"a peer behind a NAT is heard from its fifth packet, with the four before", times({nat}, 6),
         range(0, 6), Nat},
        {"another port of the SDP's address counts as any other source", times({{SdpOtherPort, kPeer}}, 5),
         range(0, 5), SdpOtherPort},
        {"with the reverse mapping off the NAT'd peer is heard but our voice stays", times({nat}, 5),
         range(0, 5), Sdp, false},
        {"a stranger sending beside the SDP's address is never heard",
         join(Sends{sdp}, times({stranger, sdp}, 6)),
         {0, 2, 4, 6, 8, 10, 12},
         Sdp},
        {"a stranger at another port of the SDP's address beside it is never heard",
         join(Sends{sdp}, times({{SdpOtherPort, kOther}, sdp}, 6)),
         {0, 2, 4, 6, 8, 10, 12},
         Sdp},
        {"the SDP's address heard, then a stranger elsewhere while the peer is quiet: never heard",
         join(times({sdp}, 3), Sends{{Stranger, kOther, 0, 600}}, times({stranger}, 5)),
         {0, 1, 2},
         Sdp},
        {"the NAT'd peer heard, then a stranger elsewhere while the peer is quiet: never heard",
         join(times({nat}, 5), Sends{{Stranger, kOther, 0, 600}}, times({stranger}, 5)), range(0, 5), Nat},
        {"a stranger elsewhere beside the NAT'd peer is never heard and silences no one",
         join(times({nat}, 5), times({stranger, nat}, 6)), join(range(0, 5), Places{6, 8, 10, 12, 14, 16}),
         Nat},
        {"another port of the NAT'd peer's address beside it silences it until it has been quiet",
         join(times({nat}, 5), times({{Nat2, kOther}, nat}, 3), Sends{{Nat, kPeer, 0, 500}}, times({nat}, 2)),
         join(range(0, 5), Places{11, 12, 13}), Nat},
        {"two sources that interleave: neither is heard", times({nat, stranger}, 6), {}, Sdp},
        {"a stranger heard before the NAT'd peer's first packet keeps the call from other addresses",
         join(times({stranger}, 5), times({nat, stranger}, 5), Sends{{Nat, kPeer, 0, 500}}, times({nat}, 4)),
         join(range(0, 5), Places{6, 8, 10, 12, 14}), Stranger},
        {"packets out of sequence never qualify", times({{Stranger, kOther, 0, 0, 7}}, 8), {}, Sdp},
        {"a new SSRC in every packet never qualifies",
         {{Stranger, 1}, {Stranger, 2}, {Stranger, 3}, {Stranger, 4}, {Stranger, 5}, {Stranger, 6}},
         {},
         Sdp},
        {"a type never negotiated is no voice", times({{Nat, kPeer, 18}}, 6), {}, Sdp},
        {"the SDP's address wins over the source heard", join(times({nat}, 5), Sends{sdp}, times({nat}, 5)),
         range(0, 6), Sdp},
        {"the same offer/answer again keeps the source heard",
         join(times({nat}, 5), Sends{{Nat, kPeer, 0, 0, 0, true}}), range(0, 6), Nat},
        {"a NAT that moves the peer's port: the new one after the old fell quiet",
         join(times({nat}, 5), times({{Nat2, kPeer}}, 5), Sends{{Nat2, kPeer, 0, 500}},
              times({{Nat2, kPeer}}, 4)),
         join(range(0, 5), range(10, 15)), Nat2},
        {"a NAT that moves the peer's port while it is quiet",
         join(times({nat}, 5), Sends{{Nat2, kPeer, 0, 600}}, times({{Nat2, kPeer}}, 4)), range(0, 10), Nat2},
    };

    m_app.Set("settings:SendRTPKeepAliveMessages", 0u);
    std::unique_ptr<UdpPeer> ends[kSources];
    ends[Sdp] = std::make_unique<UdpPeer>(kLoopback);
    ends[SdpOtherPort] = std::make_unique<UdpPeer>(kLoopback);
    ends[Nat] = std::make_unique<UdpPeer>(kLoopback2);
    ends[Nat2] = std::make_unique<UdpPeer>(kLoopback2);
    ends[Stranger] = std::make_unique<UdpPeer>(0x7F000003);
    for (const auto& end : ends)
        ASSERT_TRUE(end->Ok());
    const CQzIPAddress sdpAddress = ends[Sdp]->Address();
    OpenCall(LineConnected, sdpAddress);

    std::map<uint32_t, uint16_t> sequences; // by SSRC, on across the cases
    auto seen = [&] {
        const CZelRTPManager::TLineInfo* line = m_manager->FindLine(kLine);
        const auto& counters = line->stream->GetCounters();
        return counters.packetsReceived + counters.dropped + line->strangerPackets +
               line->latch.GetHeldCount();
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_app.Set("settings:ObeyReverseUDPMappingRules", c.obey ? 1u : 0u);
        Do([&] {
            m_manager->NotifyReloadSettings();
            m_manager->NotifyPeerRTPPort(kLine, CQzIPAddress());
            m_manager->NotifyPeerRTPPort(kLine, sdpAddress);
        });
        Drain();
        m_journal.Clear();
        std::vector<std::string> expected;
        for (size_t i = 0; i < c.sends.size(); ++i) {
            const Send& send = c.sends[i];
            if (send.after != 0)
                Advance(send.after, 20);
            if (send.renew)
                Do([&] { m_manager->NotifyPeerRTPPort(kLine, sdpAddress); });
            sequences[send.ssrc] = static_cast<uint16_t>(sequences[send.ssrc] + 1 + send.skip);
            const uint16_t sequence = sequences[send.ssrc];
            const uint32_t timestamp = sequence * 160u;
            if (std::find(c.played.begin(), c.played.end(), static_cast<int>(i)) != c.played.end())
                expected.push_back("decode 1 0 " + std::to_string(timestamp) + " " + std::to_string(i));
            uint32_t before = 0;
            Do([&] { before = seen(); });
            ends[send.from]->SendTo(m_app.rtpBasePort,
                                    rtptest::Rtp(sequence, send.payloadType, false, send.ssrc, timestamp,
                                                 {static_cast<uint8_t>(i)}));
            ASSERT_TRUE(WaitUntil([&] { return seen() == before + 1; }));
            Advance(20, 20); // the sources' pace
        }
        Advance(200); // what the jitter buffer held after a gap plays
        std::vector<std::string> decodes;
        for (const std::string& e : m_journal.Entries())
            if (e.rfind("decode", 0) == 0)
                decodes.push_back(e);
        EXPECT_EQ(decodes, expected);

        SendVoice(0x42);
        Bytes voice = ends[c.answeredAt]->Receive();
        ASSERT_GE(voice.size(), 13u);
        EXPECT_EQ(voice[12], 0x42);
        for (const auto& end : ends)
            EXPECT_TRUE(end->Receive(0ms).empty());
        Do([&] {
            const CQzIPAddress& rtcp = m_manager->FindLine(kLine)->peerRTCP;
            EXPECT_EQ(rtcp.GetIP(), ends[c.answeredAt]->Address().GetIP());
            EXPECT_EQ(rtcp.GetPort(), ends[c.answeredAt]->Port() + 1);
        });
        Advance(600); // every source of this case falls quiet
    }
}

TEST_F(RtpManagerTest, KeepAliveIntervalFollowsTheProvenPortOpenTime)
{
    m_app.Set("settings:SendRTPKeepAliveMessagesFrequencyInMilliseconds", 10000u);
    UdpPeer far;
    OpenCall(LineConnected, far.Address());
    struct Case {
        uint32_t proven;
        uint32_t interval;
    };
    const Case cases[] = {{60000, 20000}, {15000, 10000}, {0, 10000}, {90001, 30000}};
    for (const Case& c : cases) {
        uint32_t interval = 0;
        Do([&] {
            m_manager->NotifyKeepAliveDurationOkay(c.proven);
            interval = m_manager->FindLine(kLine)->stream->GetKeepAliveInterval();
        });
        EXPECT_EQ(interval, c.interval) << c.proven;
    }
}

TEST_F(RtpManagerTest, SilentLineSendsKeepAlivesAndReportsOnTheClock)
{
    uint16_t farPort = FreePortRun(2);
    UdpPeer far(kLoopback, farPort);
    UdpPeer farRtcp(kLoopback, farPort + 1);
    ASSERT_TRUE(far.Ok() && farRtcp.Ok());
    OpenCall(LineConnected, far.Address());
    Advance(15000 + 2 * 60); // the shipped keep-alive interval and two of the manager's ticks
    Bytes keepAlive = far.Receive();
    ASSERT_GE(keepAlive.size(), 12u);
    EXPECT_EQ(keepAlive[1] & 0x7F, 13); // the keep-alive payload type
    Advance(6000);
    Bytes report = farRtcp.Receive();
    ASSERT_GE(report.size(), 8u);
    EXPECT_EQ(report[1], 200); // a sender report
}

// The end of a call is said with an RTCP BYE for our SSRC, after a report and our CNAME,
// to where the reports went. A hold only pauses the stream and says nothing (a report
// handed on after it comes first); a call that ends while held leaves under the SSRC its
// reports named, with an empty receiver report (the hold took the counts).
TEST_F(RtpManagerTest, AStreamThatEndsForGoodSaysGoodbye)
{
    using Types = std::vector<uint8_t>;
    struct Case {
        const char* name;
        bool held;
        std::function<void()> end;
        Types goodbye; // the types of the last compound
    };
    const Types whole{200, 201, 202, 203};
    const Types afterHold{201, 202, 203};
    const Case cases[] = {
        {"the call ends", false, [&] { m_manager->SetState(kLine, LineHangingUp); }, whole},
        {"the line is hung up", false, [&] { m_manager->NotifyLineHungUp(kLine); }, whole},
        {"a hold, then the call ends", true, [&] { m_manager->SetState(kLine, LineHangingUp); }, afterHold},
        {"a hold, then the line is hung up", true, [&] { m_manager->NotifyLineHungUp(kLine); }, afterHold},
    };
    const uint16_t farPort = FreePortRun(2);
    UdpPeer far(kLoopback, farPort);
    UdpPeer farRtcp(kLoopback, static_cast<uint16_t>(farPort + 1));
    ASSERT_TRUE(far.Ok() && farRtcp.Ok());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_journal.Clear();
        OpenCall(LineConnected, far.Address());
        Advance(120); // the first report
        Bytes report = farRtcp.Receive();
        ASSERT_GE(report.size(), 8u);
        ASSERT_EQ(report[1], 200);
        uint32_t ssrc = 0;
        Do([&] { ssrc = m_manager->FindLine(kLine)->stream->GetOwnSSRC(); });
        if (c.held) {
            Do([&] {
                m_manager->SetState(kLine, LineOnHold);
                m_manager->SendRTCP(kLine, Block({0x5A}), 1);
            });
            EXPECT_EQ(farRtcp.Receive(), Bytes{0x5A});
        }
        Do(c.end);
        Bytes last = farRtcp.Receive();
        ASSERT_TRUE(ZelCheckRTCP(last.data(), static_cast<uint32_t>(last.size())));
        Types types;
        size_t at = 0;
        for (; at + 4 <= last.size(); at += 4 * (size_t{rtptest::Be16(last, at + 2)} + 1)) {
            types.push_back(last[at + 1]);
            EXPECT_EQ(rtptest::Be32(last, at + 4), ssrc); // every packet's own SSRC
        }
        EXPECT_EQ(types, c.goodbye);
        ASSERT_EQ(last.size() >= 8 ? last[last.size() - 8 + 1] : 0, 203);
        EXPECT_EQ(rtptest::Be32(last, last.size() - 4), ssrc);
        EXPECT_TRUE(farRtcp.Receive(0ms).empty());
        Do([&] { m_manager->NotifyLineHungUp(kLine); }); // said once
        Drain();
        EXPECT_TRUE(farRtcp.Receive(0ms).empty());
    }
}

TEST_F(RtpManagerTest, RtcpLeavesOnlyInCallAndHoldStatesAndWhenEnabled)
{
    uint16_t farPort = FreePortRun(2);
    UdpPeer far(kLoopback, farPort);
    UdpPeer farRtcp(kLoopback, farPort + 1);
    OpenCall(LineConnected, far.Address());
    struct Case {
        uint32_t state;
        bool enabled;
        bool sends;
    };
    const Case cases[] = {{LineEarlyMedia, true, false}, {LineResuming, true, true},
                          {LineOnHold, true, true},      {LineToVoiceMail, true, false},
                          {LineConnected, false, false}, {LineConnected, true, true}};
    std::vector<uint8_t> expected;
    for (const Case& c : cases) {
        m_app.Set("settings:SendRTCPMessages", c.enabled ? 1u : 0u);
        Do([&] {
            m_manager->NotifyReloadSettings();
            m_manager->FindLine(kLine)->state = c.state;
            m_manager->SendRTCP(kLine, Block({static_cast<uint8_t>(c.state), c.enabled}), 2);
        });
        if (c.sends)
            expected.push_back(static_cast<uint8_t>(c.state));
    }
    std::vector<uint8_t> seen;
    for (size_t i = 0; i < expected.size(); ++i) {
        Bytes datagram = farRtcp.Receive();
        ASSERT_EQ(datagram.size(), 2u);
        seen.push_back(datagram[0]);
    }
    EXPECT_EQ(seen, expected);
}

// Keys during a call, with our voice going out and the peer's coming in every 20 ms:
// each key leaves as an event of its own from the manager's timer, the first packet at
// once, and neither voice stops for longer than the event.
TEST_F(RtpManagerTest, KeysLeaveAsEventsOfTheirOwnWhileBothVoicesGoOn)
{
    UdpPeer far;
    OpenCall(LineConnected, far.Address());
    Drain();
    struct Case {
        const char* name;
        std::vector<uint32_t> keyFrames; // the key comes before this frame
    };
    const Case cases[] = {
        {"keys 0.2 s apart", {5, 15, 25}},
        {"keys faster than an event lasts", {5, 6, 7}},
    };
    uint32_t coder = 16000;
    uint16_t received = 1;
    uint8_t mark = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<rtptest::Sent> wire;
        const uint32_t frames = c.keyFrames.back() + 30;
        size_t key = 0;
        for (uint32_t f = 0; f < frames; ++f) {
            while (key < c.keyFrames.size() && c.keyFrames[key] == f) {
                uint32_t before = 0;
                uint32_t after = 0;
                Do([&] {
                    before = m_manager->FindLine(kLine)->stream->GetCounters().packetsSent;
                    m_manager->RequestDTMF(kLine, static_cast<uint32_t>(key + 1));
                    after = m_manager->FindLine(kLine)->stream->GetCounters().packetsSent;
                });
                // Only a first packet may leave at once; the rest wait for the clock.
                EXPECT_LE(after - before, 1u);
                ++key;
            }
            ++mark;
            Do([&] { m_manager->NotifyEncoded(kLine, coder, 0, Block({mark, mark}), 2, 0); });
            coder += 160;
            // The peer's voice is taken while an event runs.
            far.SendTo(m_app.rtpBasePort, rtptest::Rtp(received, 0, false, 0x61626364, 160u * received));
            ASSERT_TRUE(m_journal.WaitFor("decode 1 0 " + std::to_string(160u * received) + " "));
            ++received;
            Advance(20, 20);
        }
        // The last frames went out after every event: read up to the last one.
        for (;;) {
            Bytes datagram = far.Receive();
            ASSERT_FALSE(datagram.empty());
            wire.push_back({0, datagram});
            if (datagram.size() == 14 && datagram[12] == mark)
                break;
        }
        rtptest::WireReading reading = rtptest::ReadWire(wire, 101);
        EXPECT_TRUE(reading.faults.empty()) << reading.faults.front();
        ASSERT_EQ(reading.events.size(), c.keyFrames.size());
        for (size_t i = 0; i < reading.events.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(reading.events[i].tone, i + 1);
            EXPECT_EQ(reading.events[i].durations,
                      (std::vector<uint16_t>{160, 320, 480, 640, 800, 800, 800}));
            EXPECT_EQ(reading.events[i].ends,
                      (std::vector<bool>{false, false, false, false, true, true, true}));
        }
        // Between the events, and after them, the voice went on.
        EXPECT_GE(reading.voiceAt.size(), frames - 5 * c.keyFrames.size());
    }
}

TEST_F(RtpManagerTest, SecurityKeyStateGoesToTheAudioManagerAndThePhoneFace)
{
    m_app.Set("ui_messages:NeitherPartyEngagedOrsk", "neither side");
    m_app.Set("ui_messages:BothPartiesEngagedOrsk", "both sides");
    Do([&] { m_manager->SetState(kLine, LineConnected); });
    struct Case {
        const char* key;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"", {"keymode 1 0", "voice 1 1", "message 1 10 neither side"}},
        {"secret", {"keymode 1 3", "voice 1 1", "message 1 13 both sides"}},
    };
    for (const Case& c : cases) {
        m_journal.Clear();
        Do([&] { m_manager->SetSecurityKey(kLine, c.key); });
        ASSERT_TRUE(m_journal.WaitFor("message"));
        EXPECT_EQ(m_journal.Entries(), c.expected) << c.key;
    }
}

TEST(ZelPortFromAddress, NeighboursOnOneNetworkNeverShareAPortPair)
{
    // Every host of a /24 (the third octet in all its eight spreads) with the bases the RTP
    // manager and the relay client use: no two pairs (port, port + 1) overlap, and each
    // pair stays clear of the reserved ports and of the top of the range.
    for (const uint16_t base : {uint16_t{1}, uint16_t{2}}) {
        for (uint32_t third = 0; third < 8; ++third) {
            std::vector<uint16_t> ports;
            for (uint32_t host = 1; host <= 254; ++host) {
                const uint16_t port =
                    ZelPortFromAddress(CQzIPAddress(0xC0A80000u | third << 8 | host, 0), base);
                EXPECT_GE(port, 1024) << third << "." << host;
                EXPECT_LT(port, 65535) << third << "." << host;
                ports.push_back(port);
            }
            std::sort(ports.begin(), ports.end());
            for (size_t i = 1; i < ports.size(); ++i)
                EXPECT_GE(ports[i] - ports[i - 1], 2) << "base " << base << ", third octet " << third;
        }
    }
}

TEST_F(RtpManagerTest, SorbNATTakesThePairFromTheAddress)
{
    uint16_t port = ZelPortFromAddress(CQzIPAddress(kLoopback, 0), 2);
    {
        UdpPeer probe(kLoopback, port), probe2(kLoopback, port + 1);
        if (!probe.Ok() || !probe2.Ok())
            GTEST_SKIP() << "port " << port << " is taken on this machine";
    }
    Do([&] {
        m_manager->NotifyUseSorbNAT(1);
        m_manager->SetState(kLine, LineOutgoingStarting);
        m_manager->StartRTP(kLine);
    });
    ASSERT_TRUE(m_journal.WaitFor(Ready(port)));
}

TEST_F(RtpManagerTest, RelayModeTakesPortsFromTheRelayClient)
{
    Do([&] {
        m_manager->NotifyNATMode(ZEL_FIREWALL_RELAY_WITH_RTP);
        m_manager->SetState(kLine, LineOutgoingStarting);
        m_manager->StartRTP(kLine);
    });
    ASSERT_TRUE(m_journal.WaitFor("relay ports 1"));
    Do([&] { m_manager->NotifyLanthorRTPPorts(kLine, 40000); });
    ASSERT_TRUE(m_journal.WaitFor("ready 1 40000 40000"));
    Do([&] {
        m_manager->SetState(kLine, LineConnected);
        m_manager->NotifyPayloadNumber(kLine, 0, 0, 0);
        m_manager->NotifyPeerRTPPort(kLine, CQzIPAddress(0x0A000001, 7000));
        m_manager->NotifyEncoded(kLine, 160, 0, Block({1}), 1, 0);
        m_manager->NotifyLanthorRTPPorts(7, 40010); // no such line
        m_manager->NotifyLanthorRTPPorts(kLine, 40020);
    });
    ASSERT_TRUE(m_journal.WaitFor("ready 1 40020"));
    EXPECT_TRUE(m_journal.Has("relay send 40000 10.0.0.1:7000 13"));
    EXPECT_TRUE(m_journal.Has("relay close 40010"));
    EXPECT_TRUE(m_journal.Has("relay close 40000"));
}

// A STUN server that answers every Binding Request with a fixed mapped port.
class ScriptedStun
{
  public:
    explicit ScriptedStun(uint16_t mappedPort) : m_mappedPort(mappedPort)
    {
        m_thread = std::thread([this] { Serve(); });
    }
    ~ScriptedStun()
    {
        m_stop = true;
        m_thread.join();
    }
    uint16_t Port() const { return m_socket.Port(); }
    // Real time: the request crosses real sockets.
    bool WaitForAnswer(std::chrono::milliseconds bound)
    {
        const auto end = std::chrono::steady_clock::now() + bound;
        while (m_answers == 0 && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(1ms);
        return m_answers != 0;
    }

  private:
    void Serve()
    {
        while (!m_stop) {
            Bytes in = m_socket.Receive(20ms);
            if (in.empty())
                continue;
            CZelSTUNMessage request;
            uint32_t used = 0;
            if (!request.Parse(in.data(), static_cast<uint32_t>(in.size()), &used))
                continue;
            CZelSTUNMessage answer;
            answer.type = ZEL_STUN_BINDING_RESPONSE;
            std::memcpy(answer.transactionId, request.transactionId, sizeof(answer.transactionId));
            answer.mappedAddress.Set(0xC6336407, m_mappedPort);
            answer.sourceAddress.Set(kLoopback, Port());
            answer.changedAddress.Set(kLoopback2, static_cast<uint16_t>(Port() + 1));
            uint8_t* out = nullptr;
            uint32_t length = 0;
            answer.Encode(&out, &length);
            m_socket.SendTo(m_replyTo, Bytes(out, out + length));
            QzFree(out);
            ++m_answers;
        }
    }

  public:
    uint16_t m_replyTo = 0;

  private:
    UdpPeer m_socket;
    uint16_t m_mappedPort;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_answers{0};
    std::thread m_thread;
};

TEST_F(RtpManagerTest, StunModeWaitsForThePublicPortBeforeReporting)
{
    ScriptedStun server(41234);
    server.m_replyTo = m_app.rtpBasePort;
    m_app.Set("STUN:PrimarySTUNServer", ("127.0.0.1:" + std::to_string(server.Port())).c_str());
    m_app.Set("STUN:SecondarySTUNServer", "");
    Do([&] {
        m_manager->NotifyNATMode(ZEL_FIREWALL_SINGLE_PORT_SYMMETRIC_FIREWALL);
        m_manager->SetState(kLine, LineOutgoingStarting);
        m_manager->StartRTP(kLine);
    });
    ASSERT_TRUE(WaitUntil([&] { return m_manager->FindLine(kLine)->stun.IsActive(); }));
    EXPECT_FALSE(m_journal.Has("ready"));
    // The request leaves on a tick; the clock then stays put until the answer is in, so a
    // slow machine cannot run the request's retries out first.
    for (int i = 0; i < 20 && !server.WaitForAnswer(i == 0 ? 0ms : 5s); ++i)
        Advance(60);
    ASSERT_TRUE(server.WaitForAnswer(0ms));
    ASSERT_TRUE(WaitUntil([&] { return m_manager->FindLine(kLine)->stun.GetMappedPort() != 0; }));
    Drain();
    EXPECT_FALSE(m_journal.Has("ready"));
    Advance(60);
    ASSERT_TRUE(m_journal.WaitFor("ready"));
    EXPECT_EQ(m_journal.Entries().front(), Ready(m_app.rtpBasePort, 41234));
}

// The STUN server is a name and the system resolver hangs on it: the manager's thread
// goes on serving while the line waits without reporting, and once the answer is in the
// public port is asked for and reported.
TEST_F(RtpManagerTest, TheStunServersLookUpHoldsNeitherTheThreadNorTheLineOnceAnswered)
{
    ScriptedStun server(41235);
    server.m_replyTo = m_app.rtpBasePort;
    m_app.Set("STUN:PrimarySTUNServer", ("localhost:" + std::to_string(server.Port())).c_str());
    m_app.Set("STUN:SecondarySTUNServer", "");
    QzBlockingCallsHoldLookUps(true);
    struct Unhold {
        ~Unhold() { QzBlockingCallsHoldLookUps(false); }
    } unhold;
    Do([&] {
        m_manager->NotifyNATMode(ZEL_FIREWALL_SINGLE_PORT_SYMMETRIC_FIREWALL);
        m_manager->SetState(kLine, LineOutgoingStarting);
        m_manager->StartRTP(kLine);
    });
    // Real time: the ports' listening crosses the socket thread.
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (QzBlockingCallsHeldLookUps() == 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(1ms);
    ASSERT_NE(QzBlockingCallsHeldLookUps(), 0u);

    // Asked from another thread, so a held manager fails the test instead of hanging it.
    auto served = std::async(std::launch::async, [&] {
        bool waiting = false;
        Do([&] {
            const auto* line = m_manager->FindLine(kLine);
            waiting = line->awaitingStunServers && !line->stun.IsActive();
        });
        return waiting;
    });
    const bool answered = served.wait_for(5s) == std::future_status::ready;
    if (!answered)
        QzBlockingCallsHoldLookUps(false);
    ASSERT_TRUE(answered) << "the look-up holds the manager's thread";
    EXPECT_TRUE(served.get());
    Advance(120);
    EXPECT_FALSE(m_journal.Has("ready"));

    QzBlockingCallsHoldLookUps(false);
    // The answer comes on the resolver's worker (real time); each tick polls for it, and
    // the request to the STUN server leaves on the tick that finds it.
    auto asking = [&] {
        bool asked = false;
        Do([&] {
            const auto* line = m_manager->FindLine(kLine);
            asked = line->stun.IsActive() || line->stun.GetMappedPort() != 0;
        });
        return asked || m_journal.Has("ready");
    };
    bool asked = false;
    for (int i = 0; i < 40 && !asked; ++i) {
        std::this_thread::sleep_for(10ms);
        Advance(60);
        asked = asking();
    }
    ASSERT_TRUE(asked);
    // The clock then stays put until the answer is in, as the request's retries run on it.
    for (int i = 0; i < 20 && !server.WaitForAnswer(i == 0 ? 0ms : 5s); ++i)
        Advance(60);
    ASSERT_TRUE(server.WaitForAnswer(0ms));
    ASSERT_TRUE(WaitUntil(
        [&] { return m_manager->FindLine(kLine)->stun.GetMappedPort() != 0 || m_journal.Has("ready"); }));
    Advance(60);
    ASSERT_TRUE(m_journal.WaitFor("ready"));
    EXPECT_EQ(m_journal.Entries().front(), Ready(m_app.rtpBasePort, 41235));
}

} // namespace
