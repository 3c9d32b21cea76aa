// The relay client against the relay test server on loopback: login with each challenge
// algorithm and envelope, wrong passwords and untrusted servers, a resumed session,
// port rentals, packets both ways over TCP and the UDP redirect path, pings and the
// watchdog on the driven clock, and a server that misbehaves.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <future>
#include <thread>

#include "QzUtils/CQzTimer.h"
#include "QzUtils/QzWipe.h"
#include "app/ZelFirewallType.h"
#include "app/ZelLineState.h"
#include "app/ZelPortFromAddress.h"
#include "media/CZelRTPManager.h"
#include "platform/time/QzPlatformTime.h"
#include "services/CZelLanthor.h"
#include "sip/CZelProxyInfo.h"
#include "tests/media/RtpTestSupport.h"
#include "tests/media/manager/RtpManagerSupport.h"
#include "tests/services/lanthor/LanthorTestServer.h"
#include "tests/support/QzBlockingCalls.h"
#include "ui/face/CZelSIPUI.h"

namespace
{

using namespace std::chrono_literals;
using lanthortest::Bytes;
using lanthortest::Misbehave;
using rtpmgr::Journal;
using rtpmgr::kLoopback;

std::string Text(const Bytes& b)
{
    return std::string(b.begin(), b.end());
}

uint8_t* Block(const std::string& text)
{
    auto* block = static_cast<uint8_t*>(QzAlloc(text.size()));
    std::memcpy(block, text.data(), text.size());
    return block;
}

bool UdpPortFree(uint16_t port)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    close(fd);
    return ok;
}

// The module's face with a local address whose derived relay UDP port is free, and a
// free SIP port.
class RelayApp : public rtpmgr::TestApp
{
  public:
    RelayApp()
    {
        m_ip = FreeAddress(0);
        rtpmgr::UdpPeer probe;
        sipPort = probe.Port();
    }
    // Another local address whose relay UDP port is free: the phone's address changed.
    bool MoveToAnotherAddress()
    {
        const uint32_t next = FreeAddress(m_ip);
        if (next == 0)
            return false;
        m_ip = next;
        return true;
    }
    void GetIPAddress(CQzIPAddress* out) override { out->Set(m_ip, sipPort); }
    // One account, alice, that does not register.
    bool LoadProxyInfo(uint32_t index, CZelProxyInfo* account, bool) override
    {
        account->Reset();
        if (index != 0)
            return false;
        account->SetUsernameList("alice");
        account->SetDisplayName("Alice");
        account->SetDomain("example.test");
        account->SetShouldRegister(0);
        return account->IsUsable();
    }
    uint16_t UdpPort() const { return ZelPortFromAddress(CQzIPAddress(m_ip, 0), 1); }
    uint16_t sipPort = 0;

    // The connection server's thread calls this face: the rig stops it before the face goes.
    ~RelayApp()
    {
        EXPECT_FALSE(GetConnectionServer()->IsRunning()) << "the connection server outlives the rig";
    }

  private:
    static uint32_t FreeAddress(uint32_t besides)
    {
        const uint16_t taken = besides == 0 ? 0 : ZelPortFromAddress(CQzIPAddress(besides, 0), 1);
        for (uint32_t c = 0; c < 8; ++c)
            for (uint32_t d = 1 + (QzRandomRange(200, 0)); d < 255; ++d) {
                CQzIPAddress candidate((kLoopback & 0xFFFF0000u) | (c << 8) | d, 0);
                const uint16_t port = ZelPortFromAddress(candidate, 1);
                if (port != taken && UdpPortFree(port))
                    return candidate.GetIP();
            }
        return 0;
    }
    uint32_t m_ip = 0;
};

class RecordingSIP : public CZelSIPProtocol
{
  public:
    RecordingSIP(IZelAppModule& app, Journal& journal) : CZelSIPProtocol(app), m_journal(journal) {}
    int32_t NotifyNATMode(uint32_t mode) override { return Add("sip natmode " + std::to_string(mode)); }
    int32_t NotifyLanthor(uint32_t value) override { return Add("sip lanthor " + std::to_string(value)); }
    int32_t NotifyLanthorReady(uint32_t ip, uint8_t force) override
    {
        return Add("sip ready " + std::to_string(ip) + " " + std::to_string(force));
    }
    int32_t NotifyLanthorSIPPort(uint16_t port) override { return Add("sip port " + std::to_string(port)); }
    int32_t NotifyPacketArrivedFromLanthor(uint32_t ip, uint16_t port, uint8_t* data,
                                           uint32_t length) override
    {
        Add("sip packet " + std::to_string(ip) + ":" + std::to_string(port) + " " +
            std::string(reinterpret_cast<char*>(data), length));
        QzFree(data);
        return 0;
    }
    int32_t NotifyKeepAliveDurationOkay(uint32_t ms) override
    {
        return Add("sip keepalive " + std::to_string(ms));
    }
    int32_t NotifyEngagedOrsk(const char* who, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t code,
                              const char* reason, const char* key) override
    {
        return Add("sip orsk " + std::string(who) + " " + std::to_string(code) + " " + reason + " [" + key +
                   "]");
    }

  private:
    int32_t Add(std::string entry)
    {
        m_journal.Add(std::move(entry));
        return 0;
    }
    Journal& m_journal;
};

class RecordingRTP : public CZelRTPManager
{
  public:
    RecordingRTP(IZelAppModule& app, Journal& journal) : CZelRTPManager(app), m_journal(journal) {}
    int32_t NotifyLanthorRTPPorts(uint32_t line, uint16_t base) override
    {
        m_journal.Add("rtp ports " + std::to_string(line) + " " + std::to_string(base));
        return 0;
    }
    int32_t NotifyPacketArrivedFromLanthor(uint16_t port, uint32_t line, uint32_t ip, uint16_t sourcePort,
                                           uint8_t* data, uint32_t length) override
    {
        m_journal.Add("rtp packet " + std::to_string(port) + " " + std::to_string(line) + " " +
                      std::to_string(ip) + ":" + std::to_string(sourcePort) + " " +
                      std::string(reinterpret_cast<char*>(data), length));
        QzFree(data);
        return 0;
    }
    int32_t NotifyKeepAliveDurationOkay(uint32_t ms) override
    {
        m_journal.Add("rtp keepalive " + std::to_string(ms));
        return 0;
    }

  private:
    Journal& m_journal;
};

class RecordingUI : public CZelSIPUI
{
  public:
    RecordingUI(IZelAppModule& app, Journal& journal) : CZelSIPUI(app), m_journal(journal) {}
    int32_t NotifyAddDiagnosticInformation(const char* text) override
    {
        m_journal.Add(std::string("diag ") + text);
        return 0;
    }
    int32_t NotifyLanthor(uint32_t value) override
    {
        m_journal.Add("ui lanthor " + std::to_string(value));
        return 0;
    }

  private:
    Journal& m_journal;
};

// The relay client with the test's servers.
class TestLanthor : public CZelLanthor
{
  public:
    explicit TestLanthor(IZelAppModule& app) : CZelLanthor(app) {}
    std::vector<CQzIPAddress> servers;
    bool lookUp = false; // the real look-up of the host instead of servers

  protected:
    void FindServers(const CQzString& host, CZelFramedServersLookUp* out) override
    {
        if (lookUp) {
            CZelLanthor::FindServers(host, out);
            return;
        }
        CQzList<CQzIPAddress> list;
        for (const CQzIPAddress& s : servers)
            list.AddTail(s);
        out->Finish(list);
    }
};

struct Settings {
    std::string host = "relay.test";
    std::string user = "alice";
    std::string password = "wonderland";
    uint32_t algorithm = ZEL_LANTHOR_CHALLENGE_MD5;
    uint32_t encryption = QZ_MARSHAL_PLAIN;
    uint32_t forcedFirewallType = 0xFFFFFFFFu; // none
};

// The client, its recording peers and the servers it is given, each on its thread.
class Rig
{
  public:
    // peers: the SIP and RTP components (recording ones when none are given); they are
    // registered on the peer thread and released with the rig.
    explicit Rig(std::vector<lanthortest::Server*> servers, Settings settings = {},
                 std::function<std::vector<CQzLifeTime*>(IZelAppModule&, Journal&)> peers = nullptr)
    {
        m_app.Set("STUN:PrimarySTUNServer", "");
        m_app.Set("STUN:SecondarySTUNServer", "");
        m_app.Set("STUN:ForceFirewallType", settings.forcedFirewallType);
        m_app.Set("STUN:BackupDiscoverNATIPServer", "");
        m_app.Set("lanthor:LanthorHost", settings.host.c_str());
        m_app.Set("lanthor:LanthorUsername", settings.user.c_str());
        m_app.Set("lanthor:LanthorPassword", settings.password.c_str());
        m_app.Set("lanthor:ChallengeAlgorithm", settings.algorithm);
        m_app.Set("lanthor:EncryptLanthorMessages", settings.encryption);
        if (peers)
            m_peers = peers(m_app, journal);
        else
            m_peers = {new RecordingSIP(m_app, journal), new RecordingRTP(m_app, journal)};
        m_peers.push_back(new RecordingUI(m_app, journal));
        for (CQzLifeTime* p : m_peers)
            p->RegisterProxies(nullptr, peerThread.Id());
        lanthor = new TestLanthor(m_app);
        for (lanthortest::Server* s : servers)
            lanthor->servers.push_back(CQzIPAddress(kLoopback, s->Port()));
        lanthor->RegisterProxies(nullptr, m_thread.Id());
    }

    // Starts the client and waits for its UDP socket.
    bool Start()
    {
        Do([this] {
            lanthor->Init(1);
            lanthor->Init(2);
        });
        return WaitListening();
    }

    // Waits for the UDP socket. A test beside this one may have bound its port since it
    // was found free: the client then tries again after a wait, which the driven clock
    // moves through.
    bool WaitListening()
    {
        const auto end = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < end) {
            bool listening = false;
            bool waiting = false;
            Do([&] {
                listening = lanthor->IsUDPListening();
                waiting = lanthor->IsWaitingToReopenUDPForTest();
            });
            if (listening)
                return true;
            if (waiting)
                Advance(500, 500);
            else
                std::this_thread::sleep_for(2ms);
        }
        return false;
    }

    ~Rig()
    {
        Do([this] { lanthor->Done(5); });
        m_app.StopConnectionServer();
        lanthor->UnregisterProxies();
        Drain();
        lanthor->Release();
        for (CQzLifeTime* p : m_peers) {
            p->UnregisterProxies();
            peerThread.Run([] {});
            p->Release();
        }
    }

    void Do(std::function<void()> fn) { m_thread.Run(std::move(fn)); }
    void Drain()
    {
        m_thread.Run([] {});
        peerThread.Run([] {});
    }

    // Real time: sockets and threads are waited for, never a protocol timer.
    bool WaitUntil(std::function<bool()> condition, std::chrono::milliseconds limit = 5s)
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            bool met = false;
            Do([&] { met = condition(); });
            if (met)
                return true;
            std::this_thread::sleep_for(2ms);
        }
        return false;
    }

    ELanthorLogin State()
    {
        ELanthorLogin state = ELanthorLogin::Idle;
        Do([&] { state = lanthor->GetLoginState(); });
        return state;
    }

    bool LoggedIn()
    {
        return WaitUntil([this] { return lanthor->GetLoginState() == ELanthorLogin::LoggedIn; });
    }

    bool Connect()
    {
        Do([this] { lanthor->NotifyNATMode(ZEL_FIREWALL_RELAY_WITH_RTP); });
        if (LoggedIn())
            return true;
        for (const std::string& e : journal.Entries())
            ADD_FAILURE() << "client: " << e;
        return false;
    }

    // A datagram from the client's UDP socket to the server's: the server reads it behind
    // every one the client sent it before, so once it is in, those are in too.
    bool FenceUDP(lanthortest::Server& server)
    {
        const size_t before = server.Count("refused udp");
        Do([&] {
            lanthor->SendSTUNPacket(CQzIPAddress(kLoopback, server.RedirectPort()), Block("fence"), 5);
        });
        return WaitUntil([&] { return server.Count("refused udp") > before; });
    }

    // When the client last queued a frame on its connection (read on its thread, after
    // its due timers ran).
    uint64_t LastTCPSend()
    {
        uint64_t last = 0;
        Do([&] { last = lanthor->GetLinkForTest().GetLastSend(); });
        return last;
    }

    bool BackingOff()
    {
        return WaitUntil([this] { return lanthor->IsBackingOff(); });
    }

    // Waits for the count-th connect at the server, moving the driven clock through each
    // back-off the client waits out before it connects again.
    bool ConnectsAgain(lanthortest::Server& server, size_t count = 2)
    {
        const auto end = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < end) {
            if (server.Accepted() >= count)
                return true;
            bool backingOff = false;
            Do([&] { backingOff = lanthor->IsBackingOff(); });
            if (backingOff)
                Advance(500, 500);
            else
                std::this_thread::sleep_for(2ms);
        }
        return false;
    }

    // A host name goes to the system resolver's worker; its answer is picked up on the
    // driven clock, moved in the look-up's poll steps (real time between them for the
    // worker, within the look-up's own bound) until it is in.
    bool WaitServersFound()
    {
        for (uint64_t moved = 0; moved < 4000; moved += 20) {
            bool waiting = true;
            Do([&] { waiting = lanthor->IsLookingUpServersForTest(); });
            if (!waiting)
                return true;
            std::this_thread::sleep_for(10ms);
            Advance(20, 20);
        }
        return false;
    }

    // Moves the driven clock in steps, letting every due timer run.
    void Advance(uint64_t ms, uint64_t step = 1000)
    {
        for (uint64_t done = 0; done < ms; done += step) {
            m_clock.Advance(std::min(step, ms - done));
            QzGetTimer()->Check();
            Drain();
        }
    }

    rtptest::DrivenClock m_clock;
    RelayApp m_app;
    Journal journal;
    TestLanthor* lanthor = nullptr;
    rtpmgr::WorkThread peerThread;

  private:
    rtpmgr::WorkThread m_thread;
    std::vector<CQzLifeTime*> m_peers;
};

std::string Ip(uint32_t ip)
{
    return std::to_string(ip);
}

// ---- Login ----

TEST(LanthorLoginTest, EachChallengeAlgorithmAndEnvelopeLogsIn)
{
    struct Case {
        uint32_t algorithm;
        uint32_t encryption;
    };
    const Case cases[] = {{1, 0}, {6, 0}, {1, 2}, {6, 3}, {1, 4}, {6, 5}};
    for (const Case& c : cases) {
        SCOPED_TRACE("algorithm " + std::to_string(c.algorithm) + " envelope " +
                     std::to_string(c.encryption));
        lanthortest::Config config;
        config.challenge = c.algorithm;
        config.encryption = c.encryption;
        lanthortest::Server server(config);
        ASSERT_TRUE(server.Ok());
        Settings settings;
        settings.algorithm = c.algorithm;
        settings.encryption = c.encryption;
        Rig rig({&server}, settings);
        ASSERT_TRUE(rig.Start());
        ASSERT_TRUE(rig.Connect());
        const std::string enc = c.encryption != 0 ? " enc" : "";
        EXPECT_TRUE(server.Has("tcp 2"));
        EXPECT_TRUE(server.Has("tcp 200 how=1 user=alice host=relay.test alg=" + std::to_string(c.algorithm) +
                               " timeout=0 blob=32 new"));
        EXPECT_TRUE(server.Has("tcp 100 proved key=32"));
        EXPECT_TRUE(server.Has("tcp 201" + enc));
        EXPECT_TRUE(rig.journal.WaitFor("sip lanthor 1"));
        EXPECT_TRUE(rig.journal.WaitFor("sip ready " + Ip(0xCB007105) + " 1"));
        // Both directions keep their envelope: a port request goes and its answer comes back.
        rig.Do([&] { rig.lanthor->NotifyRequestSIPPort(); });
        EXPECT_TRUE(server.WaitFor("tcp 202 {1AF061BE-4D00-4443-8E73-0BA18DF55D3F} -> 40000" + enc));
        EXPECT_TRUE(rig.journal.WaitFor("sip port 40000"));
        EXPECT_EQ(rig.State(), ELanthorLogin::LoggedIn);
        EXPECT_FALSE(server.Has("refused"));
    }
}

TEST(LanthorLoginTest, WithoutPasswordTheHelloOffersNoAlgorithmAndTheReplyGoesUnchecked)
{
    lanthortest::Config config;
    config.challenge = ZEL_LANTHOR_CHALLENGE_NONE;
    lanthortest::Server server(config);
    Settings settings;
    settings.password = "";
    Rig rig({&server}, settings);
    ASSERT_TRUE(rig.Start());
    ASSERT_TRUE(rig.Connect());
    EXPECT_TRUE(server.Has("tcp 200 how=0 user=alice host=relay.test alg=0 timeout=0 blob=32 new"));
    EXPECT_TRUE(server.Has("tcp 100 proved key=0"));
}

TEST(LanthorLoginTest, WrongPasswordIsShownAndTheClientTriesAgain)
{
    lanthortest::Server server;
    Settings settings;
    settings.password = "looking-glass";
    Rig rig({&server}, settings);
    ASSERT_TRUE(rig.Start());
    rig.Do([&] { rig.lanthor->NotifyNATMode(ZEL_FIREWALL_RELAY_WITH_RTP); });
    ASSERT_TRUE(server.WaitFor("tcp 100 wrong"));
    EXPECT_TRUE(rig.journal.WaitFor("diag Lanthor login failure: Bad password\r\n\r\n"));
    // The next attempt waits for half a second of the clock.
    ASSERT_TRUE(rig.BackingOff());
    EXPECT_EQ(server.Accepted(), 1u);
    rig.Advance(500, 500);
    EXPECT_TRUE(rig.WaitUntil([&] { return server.Accepted() >= 2; }));
    EXPECT_NE(rig.State(), ELanthorLogin::LoggedIn);
}

TEST(LanthorLoginTest, UntrustedOrOddServersEndTheConnection)
{
    struct Case {
        Misbehave misbehave;
        const char* shown; // null: nothing shown
    };
    const Case cases[] = {
        {Misbehave::WrongProof,
         "diag Lanthor login failure: Client cannot authenticate server as trusted\r\n\r\n"},
        {Misbehave::ShortProof,
         "diag Lanthor login failure: Client cannot authenticate server as trusted\r\n\r\n"},
        {Misbehave::UnknownAlgorithm,
         "diag Lanthor login failure: Client does not support an alternative algorithm "
         "than MD5 or SHA1 authentication\r\n\r\n"},
        {Misbehave::EmptyChallengeBlob, nullptr},
        {Misbehave::ChallengeFirst, nullptr},
        {Misbehave::ReadyTwice, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.misbehave));
        lanthortest::Config config;
        config.misbehave = c.misbehave;
        lanthortest::Server server(config);
        Rig rig({&server});
        ASSERT_TRUE(rig.Start());
        rig.Do([&] { rig.lanthor->NotifyNATMode(ZEL_FIREWALL_RELAY_WITH_RTP); });
        EXPECT_TRUE(rig.ConnectsAgain(server));
        rig.Drain();
        if (c.shown != nullptr) {
            EXPECT_TRUE(rig.journal.WaitFor(c.shown));
        } else
            EXPECT_FALSE(rig.journal.Has("diag Lanthor"));
    }
}

TEST(LanthorLoginTest, DisconnectReasonsShowTheirTextAndBackOff)
{
    struct Case {
        uint32_t reason;
        const char* shown;
        bool waits;
    };
    const Case cases[] = {
        {0x800000C8u, nullptr, true},
        {101, nullptr, false},
        {150, "diag Lanthor login failure: go away\r\n\r\n", false},
        {0x80000190u, "diag Lanthor disconnect failure: go away\r\n\r\n", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        lanthortest::Config config;
        config.misbehave = Misbehave::DisconnectOnHello;
        config.disconnectReason = c.reason;
        config.disconnectPhrase = "go away";
        lanthortest::Server server(config);
        Rig rig({&server});
        ASSERT_TRUE(rig.Start());
        rig.Do([&] { rig.lanthor->NotifyNATMode(ZEL_FIREWALL_RELAY_WITH_RTP); });
        ASSERT_TRUE(rig.BackingOff());
        rig.Drain();
        if (c.shown != nullptr) {
            EXPECT_TRUE(rig.journal.Has(c.shown));
        } else
            EXPECT_FALSE(rig.journal.Has("diag Lanthor"));
        // Half a second of the clock brings the next attempt, unless the server asked for
        // its longer wait first.
        rig.Advance(500, 500);
        if (c.waits) {
            EXPECT_TRUE(rig.BackingOff());
            EXPECT_EQ(server.Accepted(), 1u);
            rig.Advance(5000, 500);
        }
        EXPECT_TRUE(rig.WaitUntil([&] { return server.Accepted() >= 2; }));
    }
}

// The ids of the frames the client queued to its server.
std::vector<uint32_t> QueuedTypes(CZelLanthor& lanthor)
{
    uint32_t size = 0;
    const uint8_t* data = lanthor.GetLinkForTest().GetQueuedForTest(&size);
    std::vector<uint32_t> types;
    for (uint32_t at = 0; at < size;) {
        ZelFrame frame;
        if (ZelReadFrame(data + at, size - at, "", &frame) != EZelFrame::Frame)
            break;
        types.push_back(frame.type);
        at += frame.frameLength;
    }
    return types;
}

Bytes FrameOf(IQzMarshal& message, uint32_t serial)
{
    uint8_t* frame = nullptr;
    uint32_t length = 0;
    if (!CQzMarshal::MarshalMessage(&message, &frame, &length, serial, QZ_MARSHAL_PLAIN, nullptr))
        return {};
    Bytes bytes(frame, frame + length);
    QzFree(frame);
    return bytes;
}

// Each step of the login table, taken from its state by its message: the state it leads
// to and what the client answers; the same messages out of order end the connection.
TEST(LanthorLoginTest, EachLoginStepRunsFromItsStateOnly)
{
    using S = ELanthorLogin;
    struct Row {
        const char* name;
        S from;
        std::function<IQzMarshal*()> message;
        S to;
        std::vector<uint32_t> answer;
        const char* told; // what the SIP component hears, or null
    };
    const auto version = [] {
        auto* m = new CZelMarshal_Lanthor_Version;
        m->m_byProtocolMajor = 1;
        m->m_wVersionID = 1101;
        return static_cast<IQzMarshal*>(m);
    };
    const auto challenge = [] {
        return static_cast<IQzMarshal*>(new CZelMarshal_Lanthor_ServerToClient_Challenge);
    };
    const auto reply = [] { return static_cast<IQzMarshal*>(new CZelMarshal_Lanthor_ChallengeReply); };
    const auto ready = [] {
        auto* m = new CZelMarshal_Lanthor_ServerToClient_Ready;
        m->m_dwServerExternalIPAddress = 0xCB007105;
        m->m_bStartNewSession = 1;
        return static_cast<IQzMarshal*>(m);
    };
    const Row rows[] = {
        {"version", S::HelloSent, version, S::VersionReceived, {}, nullptr},
        {"challenge",
         S::VersionReceived,
         challenge,
         S::ChallengeAnswered,
         {ZEL_LANTHOR_CHALLENGE_REPLY},
         nullptr},
        {"reply", S::ChallengeAnswered, reply, S::ReadySent, {ZEL_LANTHOR_CLIENT_READY}, nullptr},
        {"ready", S::ReadySent, ready, S::LoggedIn, {}, "sip ready 3405803781 1"},
        {"ready first", S::HelloSent, ready, S::Idle, {}, nullptr},
        {"challenge first", S::HelloSent, challenge, S::Idle, {}, nullptr},
        {"reply before challenge", S::VersionReceived, reply, S::Idle, {}, nullptr},
        {"challenge again", S::ChallengeAnswered, challenge, S::Idle, {}, nullptr},
        {"version again", S::LoggedIn, version, S::Idle, {}, nullptr},
        {"ready again", S::LoggedIn, ready, S::Idle, {}, nullptr},
    };
    Settings settings;
    settings.password = ""; // no digests: the steps alone
    {
        // The first step: the connection comes up, Version and Hello go out.
        lanthortest::Config silent;
        silent.misbehave = Misbehave::Silence;
        lanthortest::Server quiet(silent);
        Rig rig({&quiet}, settings);
        ASSERT_TRUE(rig.Start());
        rig.Do([&] { rig.lanthor->NotifyNATMode(ZEL_FIREWALL_RELAY_WITH_RTP); });
        EXPECT_TRUE(quiet.WaitFor("tcp 200 how=0"));
        EXPECT_TRUE(quiet.Has("tcp 2"));
        EXPECT_EQ(rig.State(), S::HelloSent);
    }
    lanthortest::Server server;
    Rig rig({&server}, settings);
    ASSERT_TRUE(rig.Start());
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        rig.journal.Clear();
        IQzMarshal* message = row.message();
        const Bytes frame = FrameOf(*message, 2);
        message->Release();
        ELanthorLogin state = S::Idle;
        std::vector<uint32_t> answer;
        rig.Do([&] {
            rig.lanthor->SetSessionForTest(row.from, "", ZEL_LANTHOR_CHALLENGE_NONE, 0);
            rig.lanthor->FeedTCPForTest(frame.data(), static_cast<uint32_t>(frame.size()));
            state = rig.lanthor->GetLoginState();
            answer = QueuedTypes(*rig.lanthor);
        });
        EXPECT_EQ(state, row.to);
        EXPECT_EQ(answer, row.answer);
        if (row.told != nullptr) {
            EXPECT_TRUE(rig.journal.WaitFor(row.told));
        }
    }
}

// A server's Disconnect that asks for a wait: the wait is a timer, so the thread answers
// its peers meanwhile and the connection ends only when the clock has moved on.
TEST(LanthorLoginTest, AServersBackOffNeverHoldsTheThread)
{
    lanthortest::Config config;
    config.misbehave = Misbehave::DisconnectOnHello;
    config.disconnectReason = 0x800000C8u;
    lanthortest::Server server(config);
    Rig rig({&server});
    ASSERT_TRUE(rig.Start());
    rig.Do([&] { rig.lanthor->NotifyNATMode(ZEL_FIREWALL_RELAY_WITH_RTP); });
    ASSERT_TRUE(rig.BackingOff());
    rig.Do([&] { rig.lanthor->NotifyRequestSIPPort(); });
    EXPECT_TRUE(rig.journal.WaitFor("sip port 0"));
    EXPECT_TRUE(rig.BackingOff());
    EXPECT_EQ(server.Accepted(), 1u);
    EXPECT_FALSE(server.Has("closed"));
    rig.Advance(5000, 500);
    EXPECT_TRUE(server.WaitFor("closed"));
    rig.Advance(500, 500);
    EXPECT_TRUE(rig.WaitUntil([&] { return server.Accepted() >= 2; }));
}

TEST(LanthorLoginTest, ReconnectResumesTheSessionAndKeepsTheRentedPorts)
{
    lanthortest::Server server;
    Rig rig({&server});
    ASSERT_TRUE(rig.Start());
    ASSERT_TRUE(rig.Connect());
    rig.Do([&] { rig.lanthor->NotifyRequestSIPPort(); });
    ASSERT_TRUE(rig.WaitUntil([&] { return rig.lanthor->GetSIPPort() == 40000; }));
    server.Drop();
    // Two seconds of the clock after the server closed, the client is back.
    ASSERT_TRUE(rig.BackingOff());
    rig.Advance(2000, 500);
    ASSERT_TRUE(server.WaitFor("tcp 200 how=1 user=alice host=relay.test alg=1 timeout=0 blob=32 resumed"));
    ASSERT_TRUE(rig.LoggedIn());
    EXPECT_TRUE(rig.journal.WaitFor("sip ready " + Ip(0xCB007105) + " 0"));
    uint16_t port = 0;
    rig.Do([&] { port = rig.lanthor->GetSIPPort(); });
    EXPECT_EQ(port, 40000);
}

TEST(LanthorModeTest, OnlyARelayModeWithALocatedServerConnects)
{
    {
        lanthortest::Server server;
        Settings settings;
        settings.host = "";
        Rig rig({&server}, settings);
        ASSERT_TRUE(rig.Start());
        rig.Do([&] { rig.lanthor->NotifyNATMode(ZEL_FIREWALL_RELAY_WITH_RTP); });
        rig.Advance(10000, 5000);
        EXPECT_FALSE(rig.journal.Has("sip lanthor 1"));
        // The fence: with a host the client connects, and the server takes the connects
        // in the order they were asked, so this one is the first it sees.
        rig.m_app.Set("lanthor:LanthorHost", "relay.test");
        rig.Do([&] { rig.lanthor->NotifyReloadSettings(); });
        ASSERT_TRUE(rig.LoggedIn());
        EXPECT_EQ(server.Accepted(), 1u);
    }
    lanthortest::Server server;
    Rig rig({&server});
    ASSERT_TRUE(rig.Start());
    rig.Do([&] { rig.lanthor->NotifyNATMode(ZEL_FIREWALL_SYMMETRIC_NAT); });
    rig.Drain();
    EXPECT_TRUE(rig.journal.Has("ui lanthor 0"));
    EXPECT_EQ(server.Accepted(), 0u);
    ASSERT_TRUE(rig.Connect());
    // The same mode again changes nothing; leaving the relay modes says goodbye.
    rig.Do([&] { rig.lanthor->NotifyNATMode(ZEL_FIREWALL_RELAY_WITH_RTP); });
    EXPECT_EQ(rig.State(), ELanthorLogin::LoggedIn);
    rig.Do([&] { rig.lanthor->NotifyNATMode(ZEL_FIREWALL_RESTRICTED_CONE); });
    EXPECT_TRUE(server.WaitFor("tcp 101 200 BYE"));
    EXPECT_TRUE(server.WaitFor("closed"));
    EXPECT_EQ(rig.State(), ELanthorLogin::Idle);
    EXPECT_EQ(server.Accepted(), 1u);
}

// The relay host is a name and the system resolver holds its answer: the relay thread
// answers its peers and makes no blocking call meanwhile, and nothing connects; once the
// answer is in, the relay mode set while it waited connects and logs in.
TEST(LanthorModeTest, AHeldServerLookUpHoldsNeitherTheThreadNorTheLoginOnceAnswered)
{
    QzBlockingCallsHoldLookUps(true);
    struct Unhold {
        ~Unhold() { QzBlockingCallsHoldLookUps(false); }
    } unhold;
    lanthortest::Server server;
    Settings settings;
    settings.host = "localhost:" + std::to_string(server.Port());
    Rig rig({}, settings);
    rig.lanthor->lookUp = true;
    // The NAT discovery's own server is an address: only the relay host is looked up.
    rig.m_app.Set("STUN:PrimarySTUNServer", "127.0.0.1:9");
    bool waiting = false;
    // Asked from another thread, so a held client fails the test instead of hanging it.
    std::future<void> work = std::async(std::launch::async, [&] {
        rig.Do([&] {
            QzBlockingCallsArm();
            rig.lanthor->Init(1);
            rig.lanthor->Init(2);
        });
        rig.Do([&] {
            rig.lanthor->NotifyNATMode(ZEL_FIREWALL_RELAY_WITH_RTP);
            waiting = rig.lanthor->IsLookingUpServersForTest();
        });
    });
    // Real time: the look-up reaches the resolver on its worker.
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (QzBlockingCallsHeldLookUps() == 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(1ms);
    ASSERT_NE(QzBlockingCallsHeldLookUps(), 0u);
    const bool answered = work.wait_for(5s) == std::future_status::ready;
    if (!answered)
        QzBlockingCallsHoldLookUps(false);
    ASSERT_TRUE(answered) << "the look-up holds the relay thread";
    // Its poll steps block on nothing either.
    rig.Advance(200, 20);
    QzBlockingCallCount blocking;
    rig.Do([&] { blocking = QzBlockingCallsDisarm(); });
    EXPECT_FALSE(blocking.Any()) << blocking.Text();
    EXPECT_TRUE(waiting);
    EXPECT_EQ(server.Accepted(), 0u);
    EXPECT_EQ(rig.State(), ELanthorLogin::Idle);

    QzBlockingCallsHoldLookUps(false);
    ASSERT_TRUE(rig.WaitServersFound());
    ASSERT_TRUE(rig.LoggedIn());
    EXPECT_EQ(server.Accepted(), 1u);
    CQzIPAddress address;
    rig.Do([&] { address = rig.lanthor->GetServerAddress(); });
    EXPECT_EQ(address.GetPort(), server.Port());
}

// The SIP side's first REGISTER waits for the NAT type. Without a STUN server the
// discovery has nothing to send, so its answer does not wait for the relay's own UDP
// socket (whose port another program may hold, and which is retried port by port); with
// a server its first request needs that socket, so it waits for it.
TEST(LanthorModeTest, WithoutAStunServerTheNATTypeIsToldBeforeTheUDPSocketIsUp)
{
    struct TCase {
        const char* stunServer;
        bool toldAtOnce;
    };
    for (const TCase& c : {TCase{"", true}, TCase{"127.0.0.1:9", false}}) {
        SCOPED_TRACE(std::string("STUN server \"") + c.stunServer + "\"");
        Settings settings;
        settings.host = "";
        Rig rig({}, settings);
        rig.m_app.Set("STUN:PrimarySTUNServer", c.stunServer);
        bool listening = true;
        bool stepped = false;
        // One call on the relay's thread: its socket's answer cannot come in between.
        rig.Do([&] {
            rig.lanthor->Init(1);
            rig.lanthor->Init(2);
            rig.lanthor->NotifyDiscoverNAT();
            listening = rig.lanthor->IsUDPListening();
            stepped = rig.lanthor->GetDiscovery().GetTest() != EZelNatTest::Binding;
        });
        EXPECT_FALSE(listening);
        EXPECT_EQ(stepped, c.toldAtOnce);
        const std::string told = "sip natmode " + std::to_string(ZEL_FIREWALL_NOT_DISCOVERED);
        if (c.toldAtOnce) {
            EXPECT_TRUE(rig.journal.WaitFor(told));
        } else {
            rig.Drain();
            EXPECT_FALSE(rig.journal.Has("sip natmode"));
        }
    }
}

// The SIP side's first REGISTER waits for the NAT type, and another component's start may
// be inside a settings read session when it is asked for or found: the type goes on
// without a settings read, the forced type's notice (read at start) still before it.
TEST(LanthorModeTest, ANATTypeGoesToTheSIPSideWhileAnotherThreadReadsSettings)
{
    const struct Case {
        const char* name;
        uint32_t forced;
        bool asked; // asked for with no STUN server, else found as 9
        uint32_t told;
    } cases[] = {
        {"found", 0xFFFFFFFFu, false, 9},
        {"found, a type forced", 9, false, 9},
        {"asked", 0xFFFFFFFFu, true, ZEL_FIREWALL_NOT_DISCOVERED},
        {"asked, a type forced", 9, true, 9},
    };
    const std::string notice = "diag NAT firewall type discovered is forced.\r\n\r\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Settings settings;
        settings.host = "";
        settings.forcedFirewallType = c.forced;
        Rig rig({}, settings);
        ASSERT_TRUE(rig.Start());
        const std::string told = "sip natmode " + std::to_string(c.told);
        std::future<void> work;
        {
            CZelSettingsReads session(rig.m_app.GetSettings());
            work = std::async(std::launch::async, [&] {
                rig.Do([&] {
                    if (c.asked)
                        rig.lanthor->NotifyDiscoverNAT();
                    else
                        rig.lanthor->NotifyNATMode(ZEL_FIREWALL_RELAY_WITH_RTP);
                });
            });
            // Only a guard against a type held for the session's end; never a duration.
            EXPECT_TRUE(rig.journal.WaitFor(told, 30s)) << "it waited for the read session";
            const std::vector<std::string> entries = rig.journal.Entries();
            const auto said = std::find(entries.begin(), entries.end(), notice);
            EXPECT_EQ(said != entries.end(), c.forced != 0xFFFFFFFFu);
            if (said != entries.end()) {
                EXPECT_LT(said - entries.begin(),
                          std::find(entries.begin(), entries.end(), told) - entries.begin());
            }
        }
        work.get();
    }
}

// A new local address moves the relay's UDP socket: the old one's close runs first and
// the new one binds after a wait on a timer, the thread answering its peers meanwhile.
TEST(LanthorModeTest, ANewLocalAddressReopensTheUDPSocketAfterAWaitOnTheClock)
{
    lanthortest::Server server;
    Rig rig({&server});
    ASSERT_TRUE(rig.Start());
    ASSERT_TRUE(rig.m_app.MoveToAnotherAddress());
    bool listening = true;
    rig.Do([&] {
        rig.lanthor->NotifyReloadSettings();
        listening = rig.lanthor->IsUDPListening();
        rig.lanthor->NotifyRequestSIPPort();
    });
    EXPECT_FALSE(listening);
    EXPECT_TRUE(rig.journal.WaitFor("sip port 0"));
    // Without the clock the new socket does not come (a socket that came would show by now).
    EXPECT_FALSE(rig.WaitUntil([&] { return rig.lanthor->IsUDPListening(); }, 100ms));
    rig.Advance(500, 500);
    EXPECT_TRUE(rig.WaitListening());
    uint16_t port = 0;
    rig.Do([&] { port = rig.lanthor->GetLocalUDPAddress().GetPort(); });
    // The port comes from the new address; a test beside this one may have bound it since
    // it was found free, and then the socket moves on to a port after it.
    EXPECT_GE(port, rig.m_app.UdpPort());
    EXPECT_LT(port, rig.m_app.UdpPort() + 16);
}

// Another program's UDP socket on a port, held until Release.
class HeldUdpPort
{
  public:
    ~HeldUdpPort() { Release(); }
    bool Hold(uint16_t port)
    {
        Release();
        m_fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        if (m_fd >= 0 && bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0)
            return true;
        Release();
        return false;
    }
    void Release()
    {
        if (m_fd >= 0)
            close(m_fd);
        m_fd = -1;
    }

  private:
    int m_fd = -1;
};

// A port another program holds is tried again after a wait on the clock, never back to
// back; when the tries on it run out the next port is bound, and a port freed meanwhile
// is bound at the next try.
TEST(LanthorModeTest, AHeldUDPPortIsTriedAgainAfterAWaitOnTheClockThenTheNextPort)
{
    constexpr uint32_t kTriesPerPort = 11;
    struct TCase {
        const char* name;
        uint32_t freedAfter; // failed tries before the holder lets go; 0: never
        uint16_t boundPast;  // the port bound, past the held one
    };
    for (const TCase& c : {TCase{"held throughout", 0, 1}, TCase{"freed after three tries", 3, 0}}) {
        SCOPED_TRACE(c.name);
        Settings settings;
        settings.host = "";
        Rig rig({}, settings);
        HeldUdpPort held;
        // The port after the held one must be free too: tests beside this one bind ports.
        bool holding = false;
        for (int a = 0; a < 8 && !holding; ++a) {
            holding = UdpPortFree(rig.m_app.UdpPort() + 1) && held.Hold(rig.m_app.UdpPort());
            if (!holding && !rig.m_app.MoveToAnotherAddress())
                break;
        }
        const uint16_t heldPort = rig.m_app.UdpPort();
        ASSERT_TRUE(holding);
        rig.Do([&] {
            rig.lanthor->Init(1);
            rig.lanthor->Init(2);
        });
        const uint32_t failures = c.freedAfter == 0 ? kTriesPerPort : c.freedAfter;
        for (uint32_t n = 1; n <= failures; ++n) {
            SCOPED_TRACE("failed try " + std::to_string(n));
            const uint32_t reopens = n % kTriesPerPort;
            const uint16_t next = static_cast<uint16_t>(heldPort + n / kTriesPerPort);
            // The failed bind comes back from the connection server's thread.
            const auto waitingAfter = [&] {
                return rig.lanthor->IsWaitingToReopenUDPForTest() &&
                       rig.lanthor->GetUDPReopensForTest() == reopens;
            };
            ASSERT_TRUE(rig.WaitUntil(waitingAfter));
            // Nothing is tried before the wait is over.
            rig.Advance(499, 499);
            bool stillWaiting = false;
            uint16_t port = 0;
            rig.Do([&] {
                stillWaiting = waitingAfter() && !rig.lanthor->IsUDPListening();
                port = rig.lanthor->GetLocalUDPAddress().GetPort();
            });
            EXPECT_TRUE(stillWaiting);
            EXPECT_EQ(port, next);
            if (n == c.freedAfter)
                held.Release();
            rig.Advance(1, 1);
        }
        EXPECT_TRUE(rig.WaitUntil([&] { return rig.lanthor->IsUDPListening(); }));
        uint16_t port = 0;
        uint32_t reopens = 1;
        rig.Do([&] {
            port = rig.lanthor->GetLocalUDPAddress().GetPort();
            reopens = rig.lanthor->GetUDPReopensForTest();
        });
        EXPECT_EQ(port, heldPort + c.boundPast);
        EXPECT_EQ(reopens, 0u);
    }
}

// ---- Ports and packets ----

class LanthorSessionTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_server.Ok());
        ASSERT_TRUE(m_rig.Start());
        ASSERT_TRUE(m_rig.Connect());
    }

    void Do(std::function<void()> fn) { m_rig.Do(std::move(fn)); }

    lanthortest::Config Config()
    {
        lanthortest::Config c;
        c.offerRedirect = false;
        return c;
    }

    lanthortest::Server m_server{Config()};
    Rig m_rig{{&m_server}};
};

TEST_F(LanthorSessionTest, PortPairIsRentedPerLineAndReleasedAsAPair)
{
    Do([&] { m_rig.lanthor->NotifyRequestRTPPorts(7); });
    ASSERT_TRUE(m_server.WaitFor("tcp 203 {00000007-C5AE-4FDD-AC43-9067D113B50A} -> 40000"));
    ASSERT_TRUE(m_rig.journal.WaitFor("rtp ports 7 40000"));
    Do([&] {
        EXPECT_EQ(m_rig.lanthor->GetHeldPortLine(40000), 7);
        EXPECT_EQ(m_rig.lanthor->GetHeldPortLine(40001), 7);
        m_rig.lanthor->NotifyRequestClosePort(40000);
        EXPECT_EQ(m_rig.lanthor->GetHeldPortLine(40000), -1);
        EXPECT_EQ(m_rig.lanthor->GetHeldPortLine(40001), -1);
        m_rig.lanthor->NotifyRequestRTPPorts(8);
    });
    ASSERT_TRUE(m_server.WaitFor("tcp 204 40000"));
    ASSERT_TRUE(m_rig.journal.WaitFor("rtp ports 8 40002"));
    Do([&] {
        m_rig.lanthor->NotifyRequestClosePort(40003); // 40004 is not held
        EXPECT_EQ(m_rig.lanthor->GetHeldPortLine(40003), -1);
        EXPECT_EQ(m_rig.lanthor->GetHeldPortLine(40002), 8);
        m_rig.lanthor->NotifyRequestClosePort(40002); // its partner is gone now
        m_rig.lanthor->NotifyRequestSIPPort();
    });
    ASSERT_TRUE(m_server.WaitFor("tcp 202"));
    EXPECT_TRUE(m_rig.journal.WaitFor("sip lanthor 2"));
    EXPECT_EQ(m_server.Count("tcp 204"), 1u);
    Do([&] { m_rig.lanthor->RequestEngageOrsk("bob@pbx.test", 1, 2, 3, 4); });
    EXPECT_TRUE(m_rig.journal.WaitFor("sip orsk bob@pbx.test 1 Orsk not supported on this server []"));
}

TEST_F(LanthorSessionTest, PacketsGoBothWaysThroughRentedPortsOnly)
{
    Do([&] {
        m_rig.lanthor->NotifyRequestSIPPort();
        m_rig.lanthor->NotifyRequestRTPPorts(3);
    });
    ASSERT_TRUE(m_rig.journal.WaitFor("sip port 40000"));
    ASSERT_TRUE(m_rig.journal.WaitFor("rtp ports 3 40002"));
    rtpmgr::UdpPeer peer;
    // In: the far end sends to the relay's rented ports.
    peer.SendTo(m_server.RealPort(40000), Bytes{'O', 'P', 'T'});
    peer.SendTo(m_server.RealPort(40003), Bytes{'R', 'T', 'C', 'P'});
    EXPECT_TRUE(
        m_rig.journal.WaitFor("sip packet " + Ip(kLoopback) + ":" + std::to_string(peer.Port()) + " OPT"));
    EXPECT_TRUE(m_rig.journal.WaitFor("rtp packet 40003 3 " + Ip(kLoopback) + ":" +
                                      std::to_string(peer.Port()) + " RTCP"));
    // Out: from a rented port to the far end; from any other port nothing leaves.
    Do([&] {
        m_rig.lanthor->NotifySendPacket(40000, kLoopback, peer.Port(), Block("200 OK"), 6);
        m_rig.lanthor->NotifySendPacket(40002, kLoopback, peer.Port(), Block("voice"), 5);
        m_rig.lanthor->NotifySendPacket(41000, kLoopback, peer.Port(), Block("stray"), 5);
        m_rig.lanthor->NotifySendPacket(40000, kLoopback, peer.Port(), Block("fence"), 5);
    });
    EXPECT_EQ(Text(peer.Receive()), "200 OK");
    EXPECT_EQ(Text(peer.Receive()), "voice");
    // The server relays in the order it was asked: the fence comes next, and whatever
    // the client asked of it before has been seen.
    EXPECT_EQ(Text(peer.Receive()), "fence");
    EXPECT_TRUE(m_server.Has("tcp 205 40000 " + Ip(kLoopback) + ":" + std::to_string(peer.Port()) + " 6"));
    EXPECT_FALSE(m_server.Has("tcp 205 41000"));
}

TEST(LanthorPortsTest, RequestsBeforeLoginAreAnsweredWithNothingAndPacketsFreed)
{
    lanthortest::Server server;
    Rig rig({&server});
    ASSERT_TRUE(rig.Start());
    rig.Do([&] {
        rig.lanthor->NotifyRequestSIPPort();
        rig.lanthor->NotifyRequestRTPPorts(2);
        rig.lanthor->NotifySendPacket(40000, kLoopback, 5060, Block("early"), 5);
        rig.lanthor->NotifyRequestClosePort(40000);
    });
    EXPECT_TRUE(rig.journal.WaitFor("sip port 0"));
    // The second request waits for the back-off after the first.
    rig.Advance(200, 200);
    EXPECT_TRUE(rig.journal.WaitFor("rtp ports 2 0"));
    EXPECT_EQ(server.Accepted(), 0u);
}

TEST(LanthorPortsTest, RefusedPortsAreReportedAsZero)
{
    lanthortest::Config config;
    config.refusePorts = true;
    lanthortest::Server server(config);
    Rig rig({&server});
    ASSERT_TRUE(rig.Start());
    ASSERT_TRUE(rig.Connect());
    rig.journal.Clear();
    rig.Do([&] {
        rig.lanthor->NotifyRequestSIPPort();
        rig.lanthor->NotifyRequestRTPPorts(4);
    });
    EXPECT_TRUE(rig.journal.WaitFor("sip port 0"));
    EXPECT_TRUE(rig.journal.WaitFor("rtp ports 4 0"));
    EXPECT_EQ(rig.State(), ELanthorLogin::LoggedIn);
}

// A server that refuses every port must not stall the client: the back-off after a
// refusal is a timer that holds the next requests, never a sleep of the thread, so
// shut-down and the other frames go on meanwhile.
TEST(LanthorPortsTest, RefusalsHoldTheNextRequestOnATimerNotTheThread)
{
    lanthortest::Config config;
    config.refusePorts = true;
    lanthortest::Server server(config);
    Rig rig({&server});
    ASSERT_TRUE(rig.Start());
    ASSERT_TRUE(rig.Connect());
    rig.journal.Clear();
    const std::string single = "tcp " + std::to_string(ZEL_LANTHOR_REQUEST_SINGLE_PORT) + " ";
    const std::string pair = "tcp " + std::to_string(ZEL_LANTHOR_REQUEST_PORT_PAIR) + " ";
    rig.Do([&] { rig.lanthor->NotifyRequestSIPPort(); });
    ASSERT_TRUE(rig.journal.WaitFor("sip port 0"));
    rig.Do([&] {
        rig.lanthor->NotifyRequestSIPPort();
        rig.lanthor->NotifyRequestRTPPorts(4);
        rig.lanthor->NotifyRequestRTPPorts(4);
    });
    rig.Drain();
    EXPECT_EQ(server.Count(single), 1u);
    EXPECT_EQ(server.Count(pair), 0u);
    rig.Advance(199, 199);
    EXPECT_EQ(server.Count(single), 1u);
    rig.Advance(1, 1);
    ASSERT_TRUE(rig.WaitUntil([&] { return server.Count(single) == 2 && server.Count(pair) == 1; }));
    EXPECT_TRUE(rig.journal.WaitFor("rtp ports 4 0"));
    EXPECT_EQ(rig.State(), ELanthorLogin::LoggedIn);
}

// ---- The UDP redirect path ----

TEST(LanthorRedirectTest, CheckedAndBoundPathCarriesPacketsByUDP)
{
    lanthortest::Server server;
    Rig rig({&server});
    ASSERT_TRUE(rig.Start());
    ASSERT_TRUE(rig.Connect());
    rig.Do([&] { rig.lanthor->NotifyRequestSIPPort(); });
    ASSERT_TRUE(rig.journal.WaitFor("sip port 40000"));
    rig.Advance(5000, 5000);
    ASSERT_TRUE(server.WaitFor("udp 206"));
    // The socket's own port: where the tests share the host's network, another may have
    // bound the derived port since it was found free, and the socket moved on past it.
    uint16_t udpPort = 0;
    rig.Do([&] { udpPort = rig.lanthor->GetLocalUDPAddress().GetPort(); });
    ASSERT_TRUE(server.WaitFor("tcp 207 " + Ip(kLoopback) + ":" + std::to_string(udpPort)));
    ASSERT_TRUE(rig.WaitUntil([&] { return rig.lanthor->IsRedirectCheckPassed(); }));
    rig.Advance(5000, 5000);
    ASSERT_TRUE(server.WaitFor("tcp 208"));
    ASSERT_TRUE(server.WaitFor("tcp 209"));
    EXPECT_TRUE(rig.WaitUntil([&] { return rig.lanthor->IsBindTestPassed(); }));
    rtpmgr::UdpPeer peer;
    rig.Do([&] { rig.lanthor->NotifySendPacket(40000, kLoopback, peer.Port(), Block("by udp"), 6); });
    EXPECT_EQ(Text(peer.Receive()), "by udp");
    EXPECT_TRUE(server.Has("udp 205 40000"));
    peer.SendTo(server.RealPort(40000), Bytes{'b', 'a', 'c', 'k'});
    EXPECT_TRUE(
        rig.journal.WaitFor("sip packet " + Ip(kLoopback) + ":" + std::to_string(peer.Port()) + " back"));
}

TEST(LanthorRedirectTest, UnansweredChecksStopAfterTenAndPacketsStayOnTCP)
{
    lanthortest::Config config;
    config.answerRedirectCheck = false;
    lanthortest::Server server(config);
    Rig rig({&server});
    ASSERT_TRUE(rig.Start());
    ASSERT_TRUE(rig.Connect());
    for (int i = 0; i < 14; ++i) {
        rig.Advance(5000, 5000);
        if (i < 10) {
            ASSERT_TRUE(rig.WaitUntil([&] { return server.Count("udp 206") == size_t(i + 1); })) << i;
        }
        if (i == 6) {
            // At 35 s a word from the server, as the answer to the ping sent at 30 s would be
            // on a real clock; this clock races on to the watchdog (45 s without a word)
            // while that answer travels in real time. A request's answer is the fence.
            rig.Do([&] { rig.lanthor->NotifyRequestSIPPort(); });
            ASSERT_TRUE(rig.journal.WaitFor("sip port 40000"));
        }
    }
    ASSERT_TRUE(rig.FenceUDP(server));
    EXPECT_EQ(server.Count("udp 206"), 10u);
    rig.Do([&] { rig.lanthor->NotifySendPacket(40000, kLoopback, 9, Block("tcp"), 3); });
    EXPECT_TRUE(server.WaitFor("tcp 205 40000"));
}

// ---- Pings and the watchdog ----

TEST(LanthorTimerTest, PingsFollowThePortOpenTime)
{
    lanthortest::Server server;
    Rig rig({&server});
    ASSERT_TRUE(rig.Start());
    ASSERT_TRUE(rig.Connect());
    rig.Do([&] { rig.lanthor->NotifyPortOpenDuration(120000); });
    EXPECT_TRUE(rig.journal.WaitFor("sip keepalive 120000"));
    EXPECT_TRUE(rig.journal.WaitFor("rtp keepalive 120000"));
    // t = 5 s: the redirect check by UDP; t = 10 s: the bind test over TCP.
    rig.Advance(5000, 5000);
    ASSERT_TRUE(server.WaitFor("tcp 207"));
    rig.Advance(5000, 5000);
    ASSERT_TRUE(server.WaitFor("tcp 209"));
    // Passed before the clock moves on, or the next step would send the test again.
    ASSERT_TRUE(rig.WaitUntil([&] { return rig.lanthor->IsBindTestPassed(); }));
    server.Clear();
    // TCP pings 30 s after the last TCP send, UDP 40 s (a third of the port-open time)
    // after the last datagram. No UDP ping yet: a fence datagram arrives without one
    // before it; no TCP ping: the client queued nothing since the bind test.
    const auto quietUDP = [&] { return rig.FenceUDP(server) && !server.Has("udp 1"); };
    const uint64_t bindTestSent = rig.LastTCPSend();
    rig.Advance(25000, 5000); // t = 35 s
    EXPECT_EQ(rig.LastTCPSend(), bindTestSent);
    EXPECT_TRUE(quietUDP());
    rig.Advance(5000, 5000); // t = 40 s
    EXPECT_TRUE(server.WaitFor("tcp 1"));
    EXPECT_TRUE(quietUDP());
    rig.Advance(5000, 5000); // t = 45 s
    EXPECT_TRUE(server.WaitFor("udp 1"));
    EXPECT_EQ(rig.State(), ELanthorLogin::LoggedIn);
}

TEST(LanthorTimerTest, SilentServerIsLeftAfterTheWatchdogForTheNextOne)
{
    lanthortest::Config silent;
    silent.misbehave = Misbehave::Silence;
    lanthortest::Server first(silent);
    lanthortest::Server second(silent);
    lanthortest::Server third(silent);
    Rig rig({&first, &second, &third});
    ASSERT_TRUE(rig.Start());
    rig.Do([&] { rig.lanthor->NotifyNATMode(ZEL_FIREWALL_RELAY_WITH_RTP); });
    // Successive connects use the second, third, first and again the second entry.
    ASSERT_TRUE(rig.WaitUntil(
        [&] { return second.Accepted() == 1 && rig.lanthor->GetLoginState() == ELanthorLogin::HelloSent; }));
    rig.Advance(40000, 5000);
    EXPECT_EQ(rig.State(), ELanthorLogin::HelloSent);
    EXPECT_EQ(third.Accepted(), 0u);
    // Left at the watchdog, the next server is asked half a second later.
    rig.Advance(10000, 5000);
    ASSERT_TRUE(rig.BackingOff());
    EXPECT_EQ(third.Accepted(), 0u);
    rig.Advance(500, 500);
    ASSERT_TRUE(rig.WaitUntil(
        [&] { return third.Accepted() == 1 && rig.lanthor->GetLoginState() == ELanthorLogin::HelloSent; }));
    rig.Advance(50000, 5000);
    ASSERT_TRUE(rig.ConnectsAgain(first, 1));
    ASSERT_TRUE(rig.WaitUntil([&] { return rig.lanthor->GetLoginState() == ELanthorLogin::HelloSent; }));
    rig.Advance(50000, 5000);
    ASSERT_TRUE(rig.ConnectsAgain(second, 2));
}

TEST(LanthorTimerTest, RefusedConnectsBackOffInsteadOfSpinning)
{
    lanthortest::Server server;
    server.StopListening();
    Rig rig({&server});
    ASSERT_TRUE(rig.Start());
    rig.Do([&] { rig.lanthor->NotifyNATMode(ZEL_FIREWALL_RELAY_WITH_RTP); });
    // Every new attempt waits 2 s of the clock first.
    const auto attempts = [&] {
        size_t count = 0;
        for (const std::string& e : rig.journal.Entries())
            count += e == "sip lanthor 1" ? 1 : 0;
        return count;
    };
    for (size_t attempt = 1; attempt <= 3; ++attempt) {
        ASSERT_TRUE(rig.BackingOff()) << attempt;
        rig.Drain();
        EXPECT_EQ(attempts(), attempt);
        rig.Advance(2000, 2000);
    }
}

// ---- Misbehaving server after the login ----

class UnknownMessage : public CQzMarshalMessage
{
  public:
    UnknownMessage() : CQzMarshalMessage(999) {}
};

Bytes RawFrame(uint32_t type, const Bytes& fields, uint32_t serial)
{
    Bytes f;
    auto put = [&](uint32_t v) {
        for (int s = 24; s >= 0; s -= 8)
            f.push_back(static_cast<uint8_t>(v >> s));
    };
    put(type);
    put(8 + static_cast<uint32_t>(fields.size()));
    put(0xDA1F7AD1);
    put(serial);
    f.insert(f.end(), fields.begin(), fields.end());
    return f;
}

TEST(LanthorMisbehaviourTest, BadFramesOverTCPEndTheConnection)
{
    struct Case {
        const char* name;
        uint32_t encryption;
        std::function<void(lanthortest::Server&)> act;
    };
    const Case cases[] = {
        {"repeated serial", 0,
         [](lanthortest::Server& s) {
             CZelMarshal_Lanthor_Ping ping;
             s.Send(ping, s.LastSerial());
         }},
        {"plain after encrypted", 3,
         [](lanthortest::Server& s) {
             CZelMarshal_Lanthor_Ping ping;
             s.Send(ping, -1, 0);
         }},
        {"unknown id", 0,
         [](lanthortest::Server& s) {
             UnknownMessage m;
             s.Send(m);
         }},
        {"bind reply over tcp", 0,
         [](lanthortest::Server& s) {
             CZelMarshal_Lanthor_ServerToClient_ReplyBindTestUDPRedirectPortReply m;
             s.Send(m);
         }},
        {"truncated field", 0,
         [](lanthortest::Server& s) {
             s.SendRaw(RawFrame(303, {0x9C, 0x40, 0, 0, 0}, s.LastSerial() + 7));
         }},
        {"packet longer than its frame", 0,
         [](lanthortest::Server& s) {
             s.SendRaw(RawFrame(303, {0x9C, 0x40, 0x7F, 0, 0, 1, 0x13, 0xC4, 0xFF, 0xFF, 0xFF, 0xF0, 'x'},
                                s.LastSerial() + 7));
         }},
        {"bad magic", 0,
         [](lanthortest::Server& s) {
             Bytes f = RawFrame(1, {}, s.LastSerial() + 7);
             f[8] = 0;
             s.SendRaw(f);
         }},
        {"frame above the cap", 0,
         [](lanthortest::Server& s) {
             s.SendRaw({0, 0, 0, 1, 0, 2, 0, 0});
         }},
        {"version again", 0,
         [](lanthortest::Server& s) {
             CZelMarshal_Lanthor_Version v;
             s.Send(v);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        lanthortest::Config config;
        config.encryption = c.encryption;
        lanthortest::Server server(config);
        Settings settings;
        settings.encryption = c.encryption;
        Rig rig({&server}, settings);
        ASSERT_TRUE(rig.Start());
        ASSERT_TRUE(rig.Connect());
        c.act(server);
        EXPECT_TRUE(rig.ConnectsAgain(server));
    }
}

TEST(LanthorMisbehaviourTest, BadDatagramsAreDroppedWithoutEndingTheConnection)
{
    lanthortest::Config config;
    config.encryption = 5;
    lanthortest::Server server(config);
    Settings settings;
    settings.encryption = 5;
    Rig rig({&server}, settings);
    ASSERT_TRUE(rig.Start());
    ASSERT_TRUE(rig.Connect());
    rig.Do([&] { rig.lanthor->NotifyRequestSIPPort(); });
    ASSERT_TRUE(rig.journal.WaitFor("sip port 40000"));
    rig.Advance(5000, 5000);
    ASSERT_TRUE(rig.WaitUntil([&] { return rig.lanthor->IsRedirectCheckPassed(); }));
    // The server now knows the client's UDP address.
    auto packet = [](const char* text, uint32_t source) {
        auto* m = new CZelMarshal_Lanthor_ServerToClient_NotifyPacketArrived;
        m->m_wReceivedOnPort = 40000;
        m->m_dwSourceIP = source;
        m->m_pPacket.Assign(text, static_cast<uint32_t>(std::strlen(text)));
        return m;
    };
    auto send = [&](const char* text, uint32_t source, int64_t serial, int64_t algorithm) {
        CZelMarshal_Lanthor_ServerToClient_NotifyPacketArrived* m = packet(text, source);
        server.SendUDP(*m, serial, algorithm);
        m->Release();
    };
    send("first", 1, -1, -1);
    ASSERT_TRUE(rig.journal.WaitFor("sip packet 1:0 first"));
    send("again", 2, server.LastSerial(), -1); // a replay
    send("plain", 3, -1, 0);                   // no envelope after one
    CZelMarshal_Lanthor_Version version;       // not a datagram's message
    server.SendUDP(version);
    send("last", 4, -1, -1);
    ASSERT_TRUE(rig.journal.WaitFor("sip packet 4:0 last"));
    EXPECT_FALSE(rig.journal.Has("sip packet 2:"));
    EXPECT_FALSE(rig.journal.Has("sip packet 3:"));
    EXPECT_EQ(server.Accepted(), 1u);
    EXPECT_EQ(rig.State(), ELanthorLogin::LoggedIn);
}

TEST(LanthorSecretsTest, PasswordAndKeysNeverReachTheDiagnostics)
{
    lanthortest::Config config;
    config.encryption = 3;
    config.misbehave = Misbehave::WrongProof;
    lanthortest::Server server(config);
    Settings settings;
    settings.encryption = 3;
    Rig rig({&server}, settings);
    ASSERT_TRUE(rig.Start());
    rig.Do([&] { rig.lanthor->NotifyNATMode(ZEL_FIREWALL_RELAY_WITH_RTP); });
    ASSERT_TRUE(rig.ConnectsAgain(server));
    for (const std::string& e : rig.journal.Entries())
        EXPECT_EQ(e.find("wonderland"), std::string::npos) << e;
}

TEST(QzWipeTest, WipingASecretLeavesTheTextsSharingItsBlockIntact)
{
    CQzString stored("wonderland");
    CQzString secret = stored; // shares the block, as a settings read does
    secret.Wipe();
    EXPECT_TRUE(secret.IsEmpty());
    EXPECT_STREQ(stored.GetString(), "wonderland");
    stored.Wipe();
    EXPECT_TRUE(stored.IsEmpty());
    uint8_t bytes[4] = {1, 2, 3, 4};
    QzWipe(bytes, sizeof(bytes));
    EXPECT_EQ(bytes[0] | bytes[1] | bytes[2] | bytes[3], 0);
}

// ---- The SIP component and the RTP manager in relay mode ----

std::string Options(uint16_t peerPort)
{
    return "OPTIONS sip:alice@203.0.113.5:40000 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" +
           std::to_string(peerPort) +
           ";branch=z9hG4bK-relay1\r\nFrom: <sip:bob@127.0.0.1>;tag=b1\r\nTo: <sip:alice@203.0.113.5>\r\n"
           "Call-ID: relay-options\r\nCSeq: 3 OPTIONS\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
}

TEST(LanthorRelayModeTest, SIPComponentTalksThroughTheRelay)
{
    lanthortest::Config config;
    config.offerRedirect = false;
    lanthortest::Server server(config);
    CZelSIPProtocol* sip = nullptr;
    Settings settings;
    settings.forcedFirewallType = 9;
    Rig rig({&server}, settings, [&](IZelAppModule& app, Journal& journal) -> std::vector<CQzLifeTime*> {
        sip = new CZelSIPProtocol(app);
        return {sip, new RecordingRTP(app, journal)};
    });
    rig.peerThread.Run([&] { sip->Init(1); });
    ASSERT_TRUE(rig.Start());
    rig.peerThread.Run([&] { sip->Init(2); });
    // The SIP component asks for the NAT type as soon as it listens, the forced relay
    // mode puts both in relay mode, and once logged in the SIP component rents its port.
    // The forced type comes once the NAT discovery has its STUN servers: their look-up
    // (the relay host's name, on the system resolver's worker, in real time) is read at
    // the discovery's resend timer, on the driven clock, so the clock moves until then.
    bool loggedIn = false;
    for (int i = 0; i < 100 && !loggedIn; ++i) {
        rig.Advance(100, 100);
        loggedIn =
            rig.WaitUntil([&] { return rig.lanthor->GetLoginState() == ELanthorLogin::LoggedIn; }, 50ms);
    }
    ASSERT_TRUE(loggedIn);
    ASSERT_TRUE(server.WaitFor("tcp 202 {1AF061BE-4D00-4443-8E73-0BA18DF55D3F} -> 40000"));
    ASSERT_TRUE(rig.WaitUntil([&] { return rig.lanthor->GetSIPPort() == 40000; }));
    rtpmgr::UdpPeer peer;
    const std::string options = Options(peer.Port());
    std::string answer;
    for (int i = 0; i < 20 && answer.empty(); ++i) { // the SIP thread may still be settling
        peer.SendTo(server.RealPort(40000), Bytes(options.begin(), options.end()));
        answer = Text(peer.Receive(250ms));
    }
    EXPECT_EQ(answer.rfind("SIP/2.0 200 ", 0), 0u) << answer;
    EXPECT_NE(answer.find("Call-ID: relay-options"), std::string::npos) << answer;
    EXPECT_TRUE(server.Has("tcp 205 40000 " + Ip(kLoopback) + ":" + std::to_string(peer.Port())));
    rig.peerThread.Run([&] { sip->Done(5); });
}

TEST(LanthorRelayModeTest, RTPManagerCarriesVoiceThroughTheRelay)
{
    lanthortest::Config config;
    config.offerRedirect = false;
    lanthortest::Server server(config);
    CZelRTPManager* rtp = nullptr;
    Rig rig({&server}, {}, [&](IZelAppModule& app, Journal& journal) -> std::vector<CQzLifeTime*> {
        rtp = new CZelRTPManager(app);
        return {new rtpmgr::FakeSIP(app, journal), rtp, new rtpmgr::FakeCodecManager(app, journal),
                new rtpmgr::FakeAudioManager(app, journal)};
    });
    rig.peerThread.Run([&] { rtp->Init(1); });
    rig.peerThread.Run([&] { rtp->Init(2); });
    ASSERT_TRUE(rig.Start());
    ASSERT_TRUE(rig.Connect());
    constexpr uint32_t kLine = 1;
    rtpmgr::UdpPeer far;
    rig.peerThread.Run([&] {
        rtp->NotifyNATMode(ZEL_FIREWALL_RELAY_WITH_RTP);
        rtp->SetState(kLine, LineOutgoingStarting);
        rtp->StartRTP(kLine);
    });
    ASSERT_TRUE(server.WaitFor("tcp 203 {00000001-C5AE-4FDD-AC43-9067D113B50A} -> 40000"));
    ASSERT_TRUE(rig.journal.WaitFor("ready 1 40000 40000"));
    rig.peerThread.Run([&] {
        rtp->SetState(kLine, LineConnected);
        rtp->NotifyPayloadNumber(kLine, 0, 0, 0);
        rtp->NotifyPeerRTPPort(kLine, far.Address());
        rtp->NotifyEncoded(kLine, 160, 0, Block("\x11\x22"), 2, 0);
    });
    Bytes out = far.Receive();
    ASSERT_EQ(out.size(), 14u);
    EXPECT_EQ(out[0], 0x80);
    EXPECT_EQ(out[12], 0x11);
    EXPECT_TRUE(server.Has("tcp 205 40000"));
    // What a stranger sends to the rented port comes through the relay under its own
    // address: our voice goes only where the SDP says, so no other source is heard, not
    // even one alone with enough packets in order to be taken elsewhere; none is held.
    rtpmgr::UdpPeer stranger(rtpmgr::kLoopback2);
    ASSERT_TRUE(stranger.Ok());
    constexpr uint32_t kStrangerPackets = 6;
    for (uint32_t i = 0; i < kStrangerPackets; ++i)
        stranger.SendTo(server.RealPort(40000), rtptest::Rtp(static_cast<uint16_t>(100 + i), 0, false,
                                                             0x0BADF00D, 80000 + 160 * i, {9, 9}));
    ASSERT_TRUE(rtpmgr::WaitOnThread(rig.peerThread, [&] {
        const CZelRTPManager::TLineInfo* line = rtp->FindLine(kLine);
        return line->strangerPackets + line->latch.GetHeldCount() == kStrangerPackets;
    }));
    rig.peerThread.Run([&] { EXPECT_EQ(rtp->FindLine(kLine)->latch.GetHeldCount(), 0u); });
    far.SendTo(server.RealPort(40000), rtptest::Rtp(7, 0, false, 0x51525354, 1120, {1, 2, 3}));
    EXPECT_TRUE(rig.journal.WaitFor("decode 1 0 1120 1,2,3"));
    for (const std::string& entry : rig.journal.Entries())
        EXPECT_TRUE(entry.rfind("decode", 0) != 0 || entry == "decode 1 0 1120 1,2,3") << entry;
    rig.peerThread.Run([&] { rtp->Done(5); });
}

} // namespace
