// NAT-type discovery: each test's request and where each answer or silence leads; every
// path against a scripted responder that
// plays a server with two addresses behind a modelled NAT, on the driven clock; the
// port-open search; the backup address; a server with one address on loopback; and stund
// on 127.0.0.1 and 127.0.0.2.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <thread>

#include "app/CZelSTUNMessage.h"
#include "app/ZelPortFromAddress.h"
#include "services/CZelLanthor.h"
#include "services/CZelSTUNFirewallDiscovery.h"
#include "tests/media/RtpTestSupport.h"
#include "tests/media/manager/RtpManagerSupport.h"
#include "tests/services/StunTestSupport.h"
#include "tests/support/QzBlockingCalls.h"

namespace
{

using rtpmgr::Bytes;

constexpr uint32_t kServerIP = 0x0A000001;  // 10.0.0.1
constexpr uint32_t kChangedIP = 0x0A000002; // 10.0.0.2
constexpr uint16_t kServerPort = 3478;
constexpr uint16_t kChangedPort = 3479;
constexpr uint32_t kHostIP = 0xC0A8010A;   // 192.168.1.10
constexpr uint32_t kPublicIP = 0xCB007105; // 203.0.113.5
constexpr uint16_t kLocalPort = 5000;

struct Request {
    CQzIPAddress to;
    bool changeIP = false;
    bool changePort = false;
    CQzIPAddress responseAddress;
};

// A Binding Response with the mapped address alone, as a server with one address sends
// it: the encoder writes no answer without the changed address that follows the mapped
// one, so that is cut off.
Bytes MappingOnly(const uint8_t* transactionId, const CQzIPAddress& mapped)
{
    CZelSTUNMessage answer;
    answer.type = ZEL_STUN_BINDING_RESPONSE;
    std::memcpy(answer.transactionId, transactionId, sizeof(answer.transactionId));
    answer.mappedAddress = mapped;
    answer.changedAddress.Set(kChangedIP, kChangedPort);
    uint8_t* out = nullptr;
    uint32_t size = 0;
    answer.Encode(&out, &size);
    EXPECT_EQ(size, 44u);
    Bytes bytes(out, out + std::min<uint32_t>(size, 32));
    QzFree(out);
    bytes[2] = 0;
    bytes[3] = 12;
    return bytes;
}

// What the far side does with one request: the mapped address it saw, or nothing when
// the answer never arrives.
using Script = std::function<std::optional<CQzIPAddress>(const Request&, uint64_t now)>;

class Recorder : public IZelDiscoverFirewallTypeAndPortOpenDurationUsingSTUNSink
{
  public:
    void NotifyFirewallType(uint32_t type, const CQzIPAddress& mapped) override
    {
        types.push_back(type);
        lastMapped = mapped;
    }
    void SetTimer(uint32_t ms) override { timers.push_back(ms); }
    void SendSTUNPacket(const CQzIPAddress& to, uint8_t* data, uint32_t length) override
    {
        CZelSTUNMessage request;
        uint32_t used = 0;
        EXPECT_TRUE(request.Parse(data, length, &used));
        Request r{to, request.changeIP, request.changePort, request.responseAddress};
        sent.push_back(r);
        std::memcpy(lastTransaction, request.transactionId, sizeof(lastTransaction));
        QzFree(data);
        if (!script)
            return;
        std::optional<CQzIPAddress> mapped = script(r, QzGetTickCount64());
        if (!mapped)
            return;
        CQzIPAddress from(r.changeIP ? (to.GetIP() == kServerIP ? kChangedIP : kServerIP) : to.GetIP(),
                          r.changePort ? (to.GetPort() == kServerPort ? kChangedPort : kServerPort)
                                       : to.GetPort());
        if (!withChanged) {
            answers.push_back({from, MappingOnly(request.transactionId, *mapped)});
            return;
        }
        CZelSTUNMessage answer;
        answer.type = ZEL_STUN_BINDING_RESPONSE;
        std::memcpy(answer.transactionId, request.transactionId, sizeof(answer.transactionId));
        answer.mappedAddress = *mapped;
        answer.changedAddress.Set(kChangedIP, kChangedPort);
        uint8_t* out = nullptr;
        uint32_t size = 0;
        answer.Encode(&out, &size);
        answers.push_back({from, Bytes(out, out + size)});
        QzFree(out);
    }
    void NotifyPortOpenDuration(uint32_t ms) override { durations.push_back(ms); }

    Script script;
    bool withChanged = true; // answers name the server's changed address
    std::vector<uint32_t> types;
    std::vector<uint32_t> timers;
    std::vector<uint32_t> durations;
    std::vector<Request> sent;
    std::vector<stuntest::Datagram> answers;
    CQzIPAddress lastMapped;
    uint8_t lastTransaction[ZEL_STUN_TRANSACTION_ID_SIZE] = {};
};

// Sends what discovery asks through a real socket, counting the sends.
class SocketSink : public Recorder
{
  public:
    explicit SocketSink(rtpmgr::UdpPeer& socket) : m_socket(socket) {}
    void SendSTUNPacket(const CQzIPAddress& to, uint8_t* data, uint32_t length) override
    {
        m_socket.SendTo(to.GetPort(), Bytes(data, data + length), to.GetIP());
        QzFree(data);
        ++sends;
    }
    size_t sends = 0;

  private:
    rtpmgr::UdpPeer& m_socket;
};

class NatDiscoveryTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        m_app.Set("STUN:PrimarySTUNServer", "10.0.0.1:3478");
        m_app.Set("STUN:SecondarySTUNServer", "");
        m_app.Set("lanthor:LanthorHost", "");
        m_app.Set("STUN:ResendSTUNMessagesFrequencyInMilliseconds", 200u);
        m_app.Set("STUN:MaxSTUNMessageRetries", 5u);
        m_app.Set("STUN:ForceFirewallType", 0xFFFFFFFFu);
        m_app.Set("STUN:BackupDiscoverNATIPServer", "");
        m_app.Set("settings:FrequencySendUDPKeepAliveMessagesToProxy", 1000u);
        m_discovery.SetLocalAddresses(
            [](CQzList<CQzIPAddress>* out) { out->AddTail(CQzIPAddress(kHostIP, 0)); });
        m_discovery.SetFetch([](const char*, CQzString*) { return false; });
    }

    // Steps the driven clock by 50 ms, handing every answer from an own address back,
    // until a type is found or the step limit passes.
    void Run(const CQzIPAddress& local, size_t steps, std::function<bool()> until)
    {
        for (size_t i = 0; i < steps && !until(); ++i) {
            m_clock.Advance(50);
            m_discovery.NotifyTimeEvent(m_clock.Now());
            while (!m_sink.answers.empty()) {
                stuntest::Datagram answer = m_sink.answers.front();
                m_sink.answers.erase(m_sink.answers.begin());
                if (m_discovery.IsOwnPacket(answer.source))
                    m_discovery.OnPacketArrived(local, answer.data.data(),
                                                static_cast<uint32_t>(answer.data.size()));
            }
        }
    }

    uint32_t Discover(Script script, const CQzIPAddress& local = CQzIPAddress(kHostIP, kLocalPort))
    {
        m_sink.script = std::move(script);
        m_discovery.ReloadSettings();
        m_discovery.Restart();
        Run(local, 400, [this] { return !m_sink.types.empty(); });
        return m_sink.types.empty() ? 0xDEADu : m_sink.types.front();
    }

    rtptest::DrivenClock m_clock;
    rtpmgr::TestApp m_app;
    Recorder m_sink;
    CZelSTUNFirewallDiscovery m_discovery{m_app, &m_sink};
};

bool FromChangedIP(const Request& r)
{
    return r.changeIP || r.to.GetIP() == kChangedIP;
}

bool FromChangedPort(const Request& r)
{
    return r.changePort || r.to.GetPort() == kChangedPort;
}

// NAT models: what each kind lets back in and which mapping it shows.
struct Model {
    const char* name;
    CQzIPAddress local;
    Script script;
    uint32_t type;
};

std::vector<Model> Models()
{
    CQzIPAddress host(kHostIP, kLocalPort);
    CQzIPAddress cone(kPublicIP, kLocalPort);
    CQzIPAddress other(kPublicIP, 6000);
    auto always = [](CQzIPAddress mapped) {
        return [mapped](const Request&, uint64_t) -> std::optional<CQzIPAddress> { return mapped; };
    };
    return {
        {"open internet", host, always(host), ZEL_FIREWALL_OPEN_IP},
        {"full cone", host, always(cone), ZEL_FIREWALL_FULL_CONE},
        {"restricted cone", host,
         [cone](const Request& r, uint64_t) -> std::optional<CQzIPAddress> {
             if (r.changeIP)
                 return std::nullopt; // another IP than the one we sent to
             return cone;
         },
         ZEL_FIREWALL_RESTRICTED_CONE},
        {"port-restricted cone", host,
         [cone](const Request& r, uint64_t) -> std::optional<CQzIPAddress> {
             if (r.changeIP || r.changePort)
                 return std::nullopt;
             return cone;
         },
         ZEL_FIREWALL_PORT_RESTRICTED_CONE},
        {"symmetric NAT keeping the port first", host,
         [cone, other](const Request& r, uint64_t) -> std::optional<CQzIPAddress> {
             if (r.changeIP || r.changePort)
                 return std::nullopt;
             return FromChangedIP(r) ? other : cone;
         },
         ZEL_FIREWALL_SYMMETRIC_NAT},
        {"symmetric NAT", host,
         [other](const Request& r, uint64_t) -> std::optional<CQzIPAddress> {
             if (r.changeIP || r.changePort)
                 return std::nullopt;
             CQzIPAddress mapped = other;
             mapped.SetPort(
                 static_cast<uint16_t>(6000 + (FromChangedIP(r) ? 2 : 0) + (FromChangedPort(r) ? 1 : 0)));
             return mapped;
         },
         ZEL_FIREWALL_SYMMETRIC_NAT},
        {"restricted firewall", host,
         [host](const Request& r, uint64_t) -> std::optional<CQzIPAddress> {
             if (r.changeIP || r.changePort)
                 return std::nullopt;
             return host;
         },
         ZEL_FIREWALL_RESTRICTED_FIREWALL},
        {"symmetric firewall", host,
         [host](const Request& r, uint64_t) -> std::optional<CQzIPAddress> {
             if (r.changeIP || r.changePort)
                 return std::nullopt;
             CQzIPAddress mapped = host;
             if (FromChangedIP(r))
                 mapped.SetPort(kLocalPort + 2);
             return mapped;
         },
         ZEL_FIREWALL_SYMMETRIC_FIREWALL},
        {"blocked", host,
         [](const Request&, uint64_t) -> std::optional<CQzIPAddress> { return std::nullopt; },
         ZEL_FIREWALL_BLOCKED},
        {"single mapped port symmetric NAT", host, always(other), 10},
        {"the same, port-restricted", host,
         [other](const Request& r, uint64_t) -> std::optional<CQzIPAddress> {
             if (r.changeIP || r.changePort)
                 return std::nullopt;
             return other;
         },
         11},
        {"single mapped port symmetric firewall", host, always(CQzIPAddress(kHostIP, 7000)), 12},
        {"the same, port-restricted firewall", host,
         [](const Request& r, uint64_t) -> std::optional<CQzIPAddress> {
             if (r.changeIP || r.changePort)
                 return std::nullopt;
             return CQzIPAddress(kHostIP, 7000);
         },
         13},
        {"symmetric firewall by the changed port", host,
         [](const Request& r, uint64_t) -> std::optional<CQzIPAddress> {
             if (r.changeIP || r.changePort)
                 return std::nullopt;
             return CQzIPAddress(kHostIP, FromChangedPort(r) ? 7001 : 7000);
         },
         ZEL_FIREWALL_SYMMETRIC_FIREWALL},
    };
}

TEST_F(NatDiscoveryTest, EachModelledNATGivesItsType)
{
    for (const Model& model : Models()) {
        SCOPED_TRACE(model.name);
        m_sink.types.clear();
        EXPECT_EQ(Discover(model.script, model.local), model.type);
    }
}

// A server with one address names no changed address: its first answer still gives the
// mapping, with the type it allows (no NAT when the mapping is ours), or the forced one.
TEST_F(NatDiscoveryTest, AServerWithoutAChangedAddressStillGivesTheMapping)
{
    struct Case {
        const char* name;
        CQzIPAddress mapped;
        uint32_t forced;
        uint32_t type;
    } cases[] = {
        {"behind a NAT", CQzIPAddress(kPublicIP, 6000), 0xFFFFFFFFu, ZEL_FIREWALL_NOT_DISCOVERED},
        {"on a public address", CQzIPAddress(kHostIP, kLocalPort), 0xFFFFFFFFu, ZEL_FIREWALL_OPEN_IP},
        {"with a forced type", CQzIPAddress(kPublicIP, 6000), ZEL_FIREWALL_FULL_CONE, ZEL_FIREWALL_FULL_CONE},
    };
    m_sink.withChanged = false;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_app.Set("STUN:ForceFirewallType", c.forced);
        m_sink.types.clear();
        m_sink.sent.clear();
        const CQzIPAddress mapped = c.mapped;
        EXPECT_EQ(Discover([mapped](const Request&, uint64_t) { return mapped; }), c.type);
        EXPECT_EQ(m_sink.lastMapped, c.mapped);
        // Nor is the port-open search, whose probe that address answers: no timer is left.
        EXPECT_EQ(m_discovery.GetTest(), EZelNatTest::Idle);
        EXPECT_EQ(m_sink.timers.back(), 0u);
        // No test that needs the server's other address was asked.
        ASSERT_FALSE(m_sink.sent.empty());
        for (const Request& r : m_sink.sent) {
            EXPECT_FALSE(r.changeIP || r.changePort);
            EXPECT_EQ(r.to, m_sink.sent.front().to);
        }
    }
}

// The discovery's diagram, one test at a time on the driven clock: the first test is
// answered with a NAT's mapping (so the changed address is known), the test is started,
// and its request is checked; then it is answered or left in silence.
class NatDiagramTest : public NatDiscoveryTest
{
  protected:
    static constexpr uint32_t kNoType = 0xFFFFFFFFu;

    enum class Answer {
        Same,      // the first test's mapping
        Differs,   // another mapping
        Silence,   // no answer to any try
        Host,      // first test: our own address and port
        HostMoved, // first test: our own address, another port
        Nat,       // first test: a public address, our port
        NatMoved,  // first test: a public address, another port
    };

    static CQzIPAddress Mapping(Answer answer)
    {
        switch (answer) {
        case Answer::Host:
            return CQzIPAddress(kHostIP, kLocalPort);
        case Answer::HostMoved:
            return CQzIPAddress(kHostIP, 7000);
        case Answer::Differs:
        case Answer::NatMoved:
            return CQzIPAddress(kPublicIP, 6000);
        default:
            return CQzIPAddress(kPublicIP, kLocalPort);
        }
    }

    void Reply(const CQzIPAddress& mapped)
    {
        CZelSTUNMessage answer;
        answer.type = ZEL_STUN_BINDING_RESPONSE;
        std::memcpy(answer.transactionId, m_sink.lastTransaction, sizeof(answer.transactionId));
        answer.mappedAddress = mapped;
        answer.changedAddress.Set(kChangedIP, kChangedPort);
        uint8_t* out = nullptr;
        uint32_t size = 0;
        answer.Encode(&out, &size);
        const Bytes bytes(out, out + size);
        QzFree(out);
        m_discovery.OnPacketArrived(CQzIPAddress(kHostIP, kLocalPort), bytes.data(),
                                    static_cast<uint32_t>(bytes.size()));
    }

    // Steps the clock until the test changes or a type is found.
    void Wait(EZelNatTest test)
    {
        for (int i = 0; i < 400 && m_discovery.GetTest() == test && m_sink.types.empty(); ++i) {
            m_clock.Advance(50);
            m_discovery.NotifyTimeEvent(m_clock.Now());
        }
    }

    // Idle, or the first test answered by a NAT that kept our port, then test started.
    void Enter(EZelNatTest test)
    {
        m_sink.types.clear();
        m_sink.durations.clear();
        m_sink.sent.clear();
        m_discovery.ReloadSettings();
        m_discovery.Restart();
        m_clock.Advance(50);
        m_discovery.NotifyTimeEvent(m_clock.Now());
        if (test == EZelNatTest::Binding)
            return;
        Reply(Mapping(Answer::Nat));
        ASSERT_EQ(m_discovery.GetTest(), EZelNatTest::NatChangeBoth);
        m_sink.sent.clear();
        if (test == EZelNatTest::ProbeIdle) {
            m_discovery.StartTest(EZelNatTest::ProbeRefresh);
            Wait(EZelNatTest::ProbeRefresh);
            m_sink.sent.clear();
        } else {
            m_discovery.StartTest(test);
        }
        ASSERT_EQ(m_discovery.GetTest(), test);
    }
};

TEST_F(NatDiagramTest, EachTestSendsItsRequest)
{
    const CQzIPAddress server(kServerIP, kServerPort);
    const CQzIPAddress changedIP(kChangedIP, kServerPort);
    const CQzIPAddress changedPort(kServerIP, kChangedPort);
    const CQzIPAddress changed(kChangedIP, kChangedPort);
    const CQzIPAddress nothing;
    struct Case {
        EZelNatTest test;
        CQzIPAddress to; // empty: no request
        bool changeIP;
        bool changePort;
        bool toMapping;
    };
    using T = EZelNatTest;
    // clang-format off
    const Case cases[] = {
        {T::Binding,                server,      false, false, false},
        {T::HostChangeBoth,         server,      true,  true,  false},
        {T::HostToChangedIP,        changedIP,   false, false, false},
        {T::HostToChangedAddress,   changed,     false, false, false},
        {T::NatChangeBoth,          server,      true,  true,  false},
        {T::NatToChangedIP,         changedIP,   false, false, false},
        {T::NatToChangedAddress,    changed,     false, false, false},
        {T::NatChangePort,          server,      false, true,  false},
        {T::MovedNatToChangedPort,  changedPort, false, false, false},
        {T::MovedHostToChangedPort, changedPort, false, false, false},
        {T::MovedNatChangeBoth,     server,      true,  true,  false},
        {T::MovedHostChangeBoth,    server,      true,  true,  false},
        {T::ProbeRefresh,           server,      false, false, false},
        {T::ProbeIdle,              nothing,     false, false, false},
        {T::ProbeFromAfar,          changedIP,   true,  false, true},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<uint32_t>(c.test));
        Enter(c.test);
        if (c.to.IsNull()) {
            EXPECT_TRUE(m_sink.sent.empty());
            continue;
        }
        ASSERT_EQ(m_sink.sent.size(), 1u);
        const Request& r = m_sink.sent.front();
        EXPECT_EQ(r.to, c.to);
        EXPECT_EQ(r.changeIP, c.changeIP);
        EXPECT_EQ(r.changePort, c.changePort);
        EXPECT_EQ(!r.responseAddress.IsNull(), c.toMapping);
        if (c.toMapping) {
            EXPECT_TRUE(r.responseAddress == Mapping(Answer::Nat));
        }
        // The destination is one of discovery's own: its answer is taken.
        EXPECT_TRUE(m_discovery.IsOwnPacket(c.to));
    }
}

TEST_F(NatDiagramTest, EachAnswerLeadsToTheNextTestOrAType)
{
    struct Case {
        EZelNatTest test;
        Answer answer;
        EZelNatTest next;
        uint32_t type; // kNoType: none found yet
    };
    using T = EZelNatTest;
    using A = Answer;
    constexpr T kProbe = T::ProbeRefresh; // where every type found leads
    // clang-format off
    const Case cases[] = {
        {T::Binding,                A::Host,      T::HostChangeBoth,         kNoType},
        {T::Binding,                A::Nat,       T::NatChangeBoth,          kNoType},
        {T::Binding,                A::HostMoved, T::MovedHostToChangedPort, kNoType},
        {T::Binding,                A::NatMoved,  T::MovedNatToChangedPort,  kNoType},
        // No answer names the server's other address: nothing is left to probe.
        {T::Binding,                A::Silence,   T::Idle, ZEL_FIREWALL_BLOCKED},

        {T::HostChangeBoth,         A::Same,      T::HostToChangedAddress,   kNoType},
        {T::HostChangeBoth,         A::Differs,   kProbe, ZEL_FIREWALL_SYMMETRIC_FIREWALL},
        {T::HostChangeBoth,         A::Silence,   T::HostToChangedIP,        kNoType},
        {T::HostToChangedIP,        A::Same,      kProbe, ZEL_FIREWALL_RESTRICTED_FIREWALL},
        {T::HostToChangedIP,        A::Differs,   kProbe, ZEL_FIREWALL_SYMMETRIC_FIREWALL},
        {T::HostToChangedIP,        A::Silence,   kProbe, ZEL_FIREWALL_BLOCKED},
        {T::HostToChangedAddress,   A::Same,      kProbe, ZEL_FIREWALL_OPEN_IP},
        {T::HostToChangedAddress,   A::Differs,   kProbe, ZEL_FIREWALL_SYMMETRIC_FIREWALL},
        {T::HostToChangedAddress,   A::Silence,   kProbe, ZEL_FIREWALL_BLOCKED},

        {T::NatChangeBoth,          A::Same,      T::NatToChangedAddress,    kNoType},
        {T::NatChangeBoth,          A::Differs,   kProbe, ZEL_FIREWALL_SYMMETRIC_NAT},
        {T::NatChangeBoth,          A::Silence,   T::NatToChangedIP,         kNoType},
        {T::NatToChangedIP,         A::Same,      T::NatChangePort,          kNoType},
        {T::NatToChangedIP,         A::Differs,   kProbe, ZEL_FIREWALL_SYMMETRIC_NAT},
        {T::NatToChangedIP,         A::Silence,   kProbe, ZEL_FIREWALL_BLOCKED},
        {T::NatToChangedAddress,    A::Same,      kProbe, ZEL_FIREWALL_FULL_CONE},
        {T::NatToChangedAddress,    A::Differs,   kProbe, ZEL_FIREWALL_SYMMETRIC_NAT},
        {T::NatToChangedAddress,    A::Silence,   kProbe, ZEL_FIREWALL_BLOCKED},
        {T::NatChangePort,          A::Same,      kProbe, ZEL_FIREWALL_RESTRICTED_CONE},
        {T::NatChangePort,          A::Differs,   kProbe, ZEL_FIREWALL_SYMMETRIC_NAT},
        {T::NatChangePort,          A::Silence,   kProbe, ZEL_FIREWALL_PORT_RESTRICTED_CONE},

        {T::MovedNatToChangedPort,  A::Same,      T::MovedNatChangeBoth,     kNoType},
        {T::MovedNatToChangedPort,  A::Differs,   kProbe, ZEL_FIREWALL_SYMMETRIC_NAT},
        {T::MovedNatToChangedPort,  A::Silence,   kProbe, ZEL_FIREWALL_SYMMETRIC_NAT},
        {T::MovedNatChangeBoth,     A::Same,      kProbe, ZEL_FIREWALL_SINGLE_PORT_SYMMETRIC_NAT},
        {T::MovedNatChangeBoth,     A::Differs,   kProbe, ZEL_FIREWALL_SYMMETRIC_NAT},
        {T::MovedNatChangeBoth,     A::Silence,   kProbe, ZEL_FIREWALL_PORT_RESTRICTED_SINGLE_PORT_SYMMETRIC_NAT},
        {T::MovedHostToChangedPort, A::Same,      T::MovedHostChangeBoth,    kNoType},
        {T::MovedHostToChangedPort, A::Differs,   kProbe, ZEL_FIREWALL_SYMMETRIC_FIREWALL},
        {T::MovedHostToChangedPort, A::Silence,   kProbe, ZEL_FIREWALL_SYMMETRIC_FIREWALL},
        {T::MovedHostChangeBoth,    A::Same,      kProbe, ZEL_FIREWALL_SINGLE_PORT_SYMMETRIC_FIREWALL},
        {T::MovedHostChangeBoth,    A::Differs,   kProbe, ZEL_FIREWALL_SYMMETRIC_FIREWALL},
        {T::MovedHostChangeBoth,    A::Silence,   kProbe, ZEL_FIREWALL_PORT_RESTRICTED_SINGLE_PORT_SYMMETRIC_FIREWALL},

        // The port-open search: answers to the refresh are not used; silence lets the
        // mapping idle, and the probe from afar proves it lived (test 15 answered) or ends
        // the search.
        {T::ProbeRefresh,           A::Same,      T::ProbeRefresh,           kNoType},
        {T::ProbeRefresh,           A::Silence,   T::ProbeIdle,              kNoType},
        {T::ProbeIdle,              A::Silence,   T::ProbeFromAfar,          kNoType},
        {T::ProbeFromAfar,          A::Same,      T::ProbeRefresh,           kNoType},
        {T::ProbeFromAfar,          A::Silence,   T::Idle,                   kNoType},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "test " << static_cast<uint32_t>(c.test) << ", answer "
                                        << static_cast<int>(c.answer));
        Enter(c.test);
        if (c.answer == Answer::Silence)
            Wait(c.test);
        else
            Reply(Mapping(c.answer));
        EXPECT_EQ(m_discovery.GetTest(), c.next);
        if (c.type == kNoType)
            EXPECT_TRUE(m_sink.types.empty());
        else
            EXPECT_EQ(m_sink.types, std::vector<uint32_t>{c.type});
        // Only an answer from afar proves the mapping, for the probe duration tried.
        const bool proven = c.test == EZelNatTest::ProbeFromAfar && c.answer != Answer::Silence;
        EXPECT_EQ(m_sink.durations, proven ? std::vector<uint32_t>{1000} : std::vector<uint32_t>{});
    }
}

TEST_F(NatDiscoveryTest, ForcedTypeStillRunsTheFirstTestAndFinishesOnItsAnswer)
{
    m_app.Set("STUN:ForceFirewallType", 9u);
    CQzIPAddress cone(kPublicIP, kLocalPort);
    EXPECT_EQ(Discover([cone](const Request&, uint64_t) -> std::optional<CQzIPAddress> { return cone; }), 9u);
    ASSERT_FALSE(m_sink.sent.empty());
    EXPECT_EQ(m_sink.sent.front().to, CQzIPAddress(kServerIP, kServerPort));
    EXPECT_TRUE(m_sink.lastMapped == cone);
}

TEST_F(NatDiscoveryTest, SilenceEndsInBlockedOrTheForcedTypeAfterEveryServerAndTry)
{
    struct Case {
        uint32_t forced;
        uint32_t type;
    };
    for (Case c : {Case{0xFFFFFFFFu, ZEL_FIREWALL_BLOCKED}, Case{8u, 8u}}) {
        m_app.Set("STUN:ForceFirewallType", c.forced);
        m_app.Set("STUN:SecondarySTUNServer", "10.0.0.9:3478");
        m_sink.types.clear();
        m_sink.sent.clear();
        EXPECT_EQ(
            Discover([](const Request&, uint64_t) -> std::optional<CQzIPAddress> { return std::nullopt; }),
            c.type);
        // Five tries to each of the two servers (then the port-open search begins).
        size_t toFirst = 0;
        size_t toSecond = 0;
        for (const Request& r : m_sink.sent) {
            toFirst += r.to == CQzIPAddress(kServerIP, kServerPort);
            toSecond += r.to == CQzIPAddress(0x0A000009, 3478);
        }
        EXPECT_GE(toFirst, 5u);
        EXPECT_EQ(toSecond, 5u);
    }
}

TEST_F(NatDiscoveryTest, NoServerAtAllGivesNotDiscovered)
{
    m_app.Set("STUN:PrimarySTUNServer", "");
    EXPECT_EQ(Discover(nullptr), ZEL_FIREWALL_NOT_DISCOVERED);
    EXPECT_TRUE(m_discovery.GetServers().IsEmpty());
}

TEST_F(NatDiscoveryTest, EmptyPrimaryWithoutRelayHostUsesOnlyTheSecondary)
{
    m_app.Set("STUN:PrimarySTUNServer", "");
    m_app.Set("STUN:SecondarySTUNServer", "127.0.0.2:3478");
    m_discovery.ReloadSettings();
    ASSERT_EQ(m_discovery.GetServers().GetCount(), 1u);
    EXPECT_EQ(m_discovery.GetServers().GetAt(m_discovery.GetServers().GetHeadPosition()),
              CQzIPAddress(0x7F000002, 3478));
    m_app.Set("lanthor:LanthorHost", "127.0.0.3");
    m_app.Set("STUN:SecondarySTUNServer", "127.0.0.4:3478"); // a change of names resolves again
    m_discovery.ReloadSettings();
    ASSERT_EQ(m_discovery.GetServers().GetCount(), 2u);
    EXPECT_EQ(m_discovery.GetServers().GetAt(m_discovery.GetServers().GetHeadPosition()),
              CQzIPAddress(0x7F000003, 3478));
}

// A server's name goes to the system resolver's worker: while its answer is held the
// discovery's steps return, block on nothing and send nothing; once it is in, the tries go
// to the address found.
TEST_F(NatDiscoveryTest, AHeldServerLookUpHoldsNeitherTheThreadNorTheTriesOnceAnswered)
{
    QzBlockingCallsHoldLookUps(true);
    struct Unhold {
        ~Unhold() { QzBlockingCallsHoldLookUps(false); }
    } unhold;
    m_app.Set("STUN:PrimarySTUNServer", "localhost:3478");
    QzBlockingCallCount blocking;
    // On another thread, so a held discovery fails the test instead of hanging it.
    std::future<void> work = std::async(std::launch::async, [&] {
        QzBlockingCallsArm();
        m_discovery.ReloadSettings();
        m_discovery.Restart();
        for (int i = 0; i < 10; ++i) {
            m_clock.Advance(50);
            m_discovery.NotifyTimeEvent(m_clock.Now());
        }
        blocking = QzBlockingCallsDisarm();
    });
    const bool answered = work.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    if (!answered)
        QzBlockingCallsHoldLookUps(false);
    ASSERT_TRUE(answered) << "the look-up holds the discovery's thread";
    EXPECT_FALSE(blocking.Any()) << blocking.Text();
    EXPECT_TRUE(m_discovery.IsLookingUpServers());
    EXPECT_TRUE(m_sink.sent.empty());
    EXPECT_TRUE(m_sink.types.empty());

    QzBlockingCallsHoldLookUps(false);
    // The answer comes on the worker (real time); each step polls for it, within the
    // look-up's own bound on the driven clock.
    for (int i = 0; i < 80 && m_sink.sent.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        m_clock.Advance(50);
        m_discovery.NotifyTimeEvent(m_clock.Now());
    }
    EXPECT_FALSE(m_discovery.IsLookingUpServers());
    ASSERT_FALSE(m_sink.sent.empty());
    EXPECT_EQ(m_sink.sent.front().to, CQzIPAddress(0x7F000001, 3478));
}

// The machine's own addresses come from its interfaces, with the resolver held: an
// answer mapped to the loopback address is taken as the host's own, as when the address
// is named, and not as when no address is.
TEST_F(NatDiscoveryTest, OwnAddressesComeFromTheInterfacesWithoutTheResolver)
{
    QzBlockingCallsHoldLookUps(true);
    struct Unhold {
        ~Unhold() { QzBlockingCallsHoldLookUps(false); }
    } unhold;
    const CQzIPAddress mapped(0x7F000001, 40000);
    auto discover = [&](std::function<void(CZelSTUNFirewallDiscovery&)> setUp) {
        Recorder sink;
        sink.script = [&](const Request&, uint64_t) -> std::optional<CQzIPAddress> { return mapped; };
        CZelSTUNFirewallDiscovery discovery(m_app, &sink);
        discovery.SetFetch([](const char*, CQzString*) { return false; });
        if (setUp)
            setUp(discovery);
        discovery.ReloadSettings();
        discovery.Restart();
        const CQzIPAddress local(kHostIP, kLocalPort);
        for (int i = 0; i < 400 && sink.types.empty(); ++i) {
            m_clock.Advance(50);
            discovery.NotifyTimeEvent(m_clock.Now());
            while (!sink.answers.empty()) {
                stuntest::Datagram answer = sink.answers.front();
                sink.answers.erase(sink.answers.begin());
                if (discovery.IsOwnPacket(answer.source))
                    discovery.OnPacketArrived(local, answer.data.data(),
                                              static_cast<uint32_t>(answer.data.size()));
            }
        }
        return sink.types.empty() ? 0xDEADu : sink.types.front();
    };
    QzBlockingCallCount blocking;
    uint32_t fromInterfaces = 0xDEADu;
    // On another thread, so a held discovery fails the test instead of hanging it.
    std::future<void> work = std::async(std::launch::async, [&] {
        QzBlockingCallsArm();
        fromInterfaces = discover(nullptr);
        blocking = QzBlockingCallsDisarm();
    });
    const bool answered = work.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    if (!answered)
        QzBlockingCallsHoldLookUps(false);
    ASSERT_TRUE(answered) << "the own addresses' look-up holds the discovery's thread";
    EXPECT_FALSE(blocking.Any()) << blocking.Text();
    const uint32_t named = discover([&](CZelSTUNFirewallDiscovery& d) {
        d.SetLocalAddresses(
            [&](CQzList<CQzIPAddress>* out) { out->AddTail(CQzIPAddress(mapped.GetIP(), 0)); });
    });
    const uint32_t none =
        discover([](CZelSTUNFirewallDiscovery& d) { d.SetLocalAddresses([](CQzList<CQzIPAddress>*) {}); });
    EXPECT_NE(fromInterfaces, 0xDEADu);
    EXPECT_EQ(fromInterfaces, named);
    EXPECT_NE(fromInterfaces, none);
}

TEST_F(NatDiscoveryTest, ForeignBrokenAndErrorAnswersAreDropped)
{
    std::vector<Bytes> junk;
    m_sink.script = nullptr;
    m_discovery.ReloadSettings();
    m_discovery.Restart();
    m_clock.Advance(50);
    m_discovery.NotifyTimeEvent(m_clock.Now());
    ASSERT_EQ(m_sink.sent.size(), 1u);
    auto encode = [](uint32_t type, const uint8_t* id, bool withChanged) {
        CZelSTUNMessage m;
        m.type = type;
        std::memcpy(m.transactionId, id, ZEL_STUN_TRANSACTION_ID_SIZE);
        m.mappedAddress.Set(kPublicIP, 5000);
        if (withChanged)
            m.changedAddress.Set(kChangedIP, kChangedPort);
        if (type == ZEL_STUN_BINDING_ERROR_RESPONSE) {
            m.errorCode = 400;
            m.reason = "Bad Request";
        }
        uint8_t* out = nullptr;
        uint32_t size = 0;
        m.Encode(&out, &size);
        Bytes b(out, out + size);
        QzFree(out);
        return b;
    };
    uint8_t other[ZEL_STUN_TRANSACTION_ID_SIZE] = {1, 2, 3};
    junk.push_back(encode(ZEL_STUN_BINDING_RESPONSE, other, true));                        // foreign
    junk.push_back(encode(ZEL_STUN_BINDING_ERROR_RESPONSE, m_sink.lastTransaction, true)); // error
    junk.push_back(encode(ZEL_STUN_BINDING_RESPONSE, m_sink.lastTransaction, false));      // incomplete
    junk.push_back(encode(ZEL_STUN_BINDING_REQUEST, m_sink.lastTransaction, true));        // not an answer
    junk.push_back(Bytes{0x01, 0x01, 0x00});                                               // broken
    Bytes truncated = encode(ZEL_STUN_BINDING_RESPONSE, m_sink.lastTransaction, true);
    truncated.resize(truncated.size() - 3);
    junk.push_back(truncated);
    for (const Bytes& b : junk)
        m_discovery.OnPacketArrived(CQzIPAddress(kHostIP, kLocalPort), b.data(),
                                    static_cast<uint32_t>(b.size()));
    EXPECT_EQ(m_discovery.GetTest(), EZelNatTest::Binding);
    EXPECT_TRUE(m_discovery.GetMappedAddress().IsNull());
}

TEST_F(NatDiscoveryTest, BackupServerGivesTheAddressWhenNoServerAnswers)
{
    struct Case {
        const char* page;
        uint32_t mapped;
    };
    const Case cases[] = {
        {"<html>Your ip is \n 198.51.100.7</html>", 0xC6336407},
        {"  198.51.100.8\r\n", 0xC6336408},
        {"not.an.address.example", 0},
        {"", 0},
    };
    m_app.Set("STUN:BackupDiscoverNATIPServer", "http://backup.invalid/ip");
    for (const Case& c : cases) {
        std::string asked;
        m_discovery.SetFetch([&](const char* url, CQzString* text) {
            asked = url;
            *text = c.page;
            return true;
        });
        m_sink.types.clear();
        EXPECT_EQ(
            Discover([](const Request&, uint64_t) -> std::optional<CQzIPAddress> { return std::nullopt; }),
            ZEL_FIREWALL_BLOCKED);
        EXPECT_EQ(asked, "http://backup.invalid/ip");
        EXPECT_EQ(m_sink.lastMapped.GetIP(), c.mapped) << c.page;
    }
}

TEST_F(NatDiscoveryTest, PortOpenSearchGrowsTheProbeUntilTheMappingDies)
{
    // A full-cone NAT whose idle mapping lives 20 s: an answer to the far address
    // arrives only while the last request is no older than that.
    CQzIPAddress cone(kPublicIP, kLocalPort);
    uint64_t lastOut = 0;
    Script script = [&](const Request& r, uint64_t now) -> std::optional<CQzIPAddress> {
        bool probe = !r.responseAddress.IsNull();
        bool alive = !probe || now - lastOut <= 20000;
        if (!probe)
            lastOut = now;
        if (!alive)
            return std::nullopt;
        return cone;
    };
    ASSERT_EQ(Discover(script), ZEL_FIREWALL_FULL_CONE);
    Run(CQzIPAddress(kHostIP, kLocalPort), 4000,
        [this] { return m_discovery.GetTest() == EZelNatTest::Idle; });
    EXPECT_EQ(m_discovery.GetTest(), EZelNatTest::Idle);
    EXPECT_EQ(m_sink.durations, (std::vector<uint32_t>{1000, 16000}));
    EXPECT_EQ(m_discovery.GetLastProvenDuration(), 16000u);
    EXPECT_EQ(m_sink.timers.back(), 0u);
    // The probe asks the server's other IP to answer the mapping.
    bool sawProbe = false;
    for (const Request& r : m_sink.sent)
        if (!r.responseAddress.IsNull()) {
            sawProbe = true;
            EXPECT_EQ(r.to, CQzIPAddress(kChangedIP, kServerPort));
            EXPECT_TRUE(r.changeIP);
            EXPECT_TRUE(r.responseAddress == cone);
        }
    EXPECT_TRUE(sawProbe);
}

TEST(NatProbeStepTest, ProbeGrowsByTheStepOfItsRange)
{
    struct Case {
        uint64_t proven;
        uint64_t next;
    };
    const Case cases[] = {
        {1000, 16000},         {59000, 74000},           {60000, 90000},           {299999, 329999},
        {300000, 360000},      {600000, 900000},         {1800000, 3600000},       {86399999, 88199999},
        {86400000, 172800000}, {4200000000, 4233600000}, {4233600000, 4233600000},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CZelSTUNFirewallDiscovery::NextProbe(c.proven), c.next) << c.proven;
}

// stund on 127.0.0.1 and 127.0.0.2: from loopback nothing stands in the way.
TEST_F(NatDiscoveryTest, LoopbackAgainstStundIsOpen)
{
    if (!stuntest::StunServer::Installed(stuntest::StunServer::Kind::Stund))
        GTEST_SKIP() << "stund is not installed";
    stuntest::StunServer server(stuntest::StunServer::Kind::Stund);
    ASSERT_TRUE(server.Start());
    m_app.Set("STUN:PrimarySTUNServer", ("127.0.0.1:" + std::to_string(server.Port())).c_str());
    rtpmgr::UdpPeer socket;
    ASSERT_TRUE(socket.Ok());
    SocketSink sink(socket);
    CZelSTUNFirewallDiscovery discovery(m_app, &sink);
    discovery.SetLocalAddresses([](CQzList<CQzIPAddress>*) {});
    discovery.ReloadSettings();
    discovery.Restart();
    CQzIPAddress local(rtpmgr::kLoopback, socket.Port());
    for (int i = 0; i < 200 && sink.types.empty(); ++i) {
        m_clock.Advance(50);
        discovery.NotifyTimeEvent(m_clock.Now());
        // Answers cross real sockets: wait for them, not for a protocol timer.
        for (;;) {
            Bytes answer = socket.Receive(std::chrono::milliseconds(20));
            if (answer.empty())
                break;
            discovery.OnPacketArrived(local, answer.data(), static_cast<uint32_t>(answer.size()));
        }
    }
    ASSERT_FALSE(sink.types.empty());
    EXPECT_EQ(sink.types.front(), ZEL_FIREWALL_OPEN_IP);
    EXPECT_EQ(sink.lastMapped.GetPort(), socket.Port());
}

// A server on loopback with one address, which names no changed address: its answer
// gives the type, and discovery then rests, since no probe of the port-open search could
// be answered from afar. No try is run that cannot send and no timer is left to wake it.
TEST_F(NatDiscoveryTest, AfterALoopbackServerNamingNoChangedAddressDiscoveryRests)
{
    rtpmgr::UdpPeer server;
    rtpmgr::UdpPeer socket;
    ASSERT_TRUE(server.Ok());
    ASSERT_TRUE(socket.Ok());
    m_app.Set("STUN:PrimarySTUNServer", ("127.0.0.1:" + std::to_string(server.Port())).c_str());
    SocketSink sink(socket);
    CZelSTUNFirewallDiscovery discovery(m_app, &sink);
    discovery.SetLocalAddresses([](CQzList<CQzIPAddress>*) {});
    discovery.ReloadSettings();
    discovery.Restart();
    const CQzIPAddress local(rtpmgr::kLoopback, socket.Port());
    size_t answered = 0;
    auto step = [&] {
        m_clock.Advance(50);
        discovery.NotifyTimeEvent(m_clock.Now());
        // Every request crosses real sockets and is answered with the mapping alone.
        for (; answered < sink.sends; ++answered) {
            const Bytes request = server.Receive();
            ASSERT_FALSE(request.empty());
            CZelSTUNMessage asked;
            uint32_t used = 0;
            ASSERT_TRUE(asked.Parse(request.data(), static_cast<uint32_t>(request.size()), &used));
            server.SendTo(socket.Port(), MappingOnly(asked.transactionId, local));
            const Bytes answer = socket.Receive();
            ASSERT_FALSE(answer.empty());
            discovery.OnPacketArrived(local, answer.data(), static_cast<uint32_t>(answer.size()));
        }
    };
    for (int i = 0; i < 200 && sink.types.empty(); ++i)
        step();
    ASSERT_EQ(sink.types, std::vector<uint32_t>{ZEL_FIREWALL_OPEN_IP});
    EXPECT_EQ(sink.lastMapped, local);
    EXPECT_EQ(discovery.GetTest(), EZelNatTest::Idle);
    ASSERT_FALSE(sink.timers.empty());
    EXPECT_EQ(sink.timers.back(), 0u);
    // Well past the time the port-open search's first round takes: nothing more.
    const size_t sends = sink.sends;
    const size_t timers = sink.timers.size();
    for (int i = 0; i < 200; ++i)
        step();
    EXPECT_EQ(sink.sends, sends);
    EXPECT_EQ(sink.timers.size(), timers);
    EXPECT_TRUE(sink.durations.empty());
    EXPECT_EQ(discovery.GetTest(), EZelNatTest::Idle);
}

// The relay client, counting the STUN requests its discovery sends and the datagrams its
// socket hands it (on its own thread).
class CountingLanthor : public CZelLanthor
{
  public:
    using CZelLanthor::CZelLanthor;
    void SendSTUNPacket(const CQzIPAddress& to, uint8_t* data, uint32_t length) override
    {
        ++sent;
        CZelLanthor::SendSTUNPacket(to, data, length);
    }
    uint32_t OnPacketArrivedFrom(uint32_t id, CQzIPAddress sender, uint8_t* data, uint32_t length) override
    {
        uint32_t result = CZelLanthor::OnPacketArrivedFrom(id, sender, data, length);
        ++taken;
        return result;
    }
    std::atomic<uint32_t> sent{0};
    std::atomic<uint32_t> taken{0};
};

// The relay client runs discovery on its own UDP socket and tells the SIP side the mode
// and, once proven, the keep-alive pace.
TEST(LanthorDiscoveryTest, RelayClientFindsLoopbackOpenAndProvesThePortOpenTime)
{
    if (!stuntest::StunServer::Installed(stuntest::StunServer::Kind::Stund))
        GTEST_SKIP() << "stund is not installed";
    stuntest::StunServer server(stuntest::StunServer::Kind::Stund);
    ASSERT_TRUE(server.Start());
    rtptest::DrivenClock clock;
    rtpmgr::TestApp app;
    app.Set("STUN:PrimarySTUNServer", ("127.0.0.1:" + std::to_string(server.Port())).c_str());
    app.Set("STUN:SecondarySTUNServer", "");
    app.Set("lanthor:LanthorHost", "");
    app.Set("STUN:ForceFirewallType", 0xFFFFFFFFu);
    app.Set("STUN:BackupDiscoverNATIPServer", "");
    app.Set("settings:FrequencySendUDPKeepAliveMessagesToProxy", 1000u);
    CQzIPAddress local;
    app.GetIPAddress(&local);
    uint16_t udpPort = ZelPortFromAddress(local, 1);
    if (!rtpmgr::UdpPeer(0, udpPort).Ok())
        GTEST_SKIP() << "port " << udpPort << " is taken on this machine";
    rtpmgr::Journal journal;
    rtpmgr::WorkThread peerThread;
    rtpmgr::WorkThread lanthorThread;
    auto* sip = new rtpmgr::FakeSIP(app, journal);
    ASSERT_TRUE(sip->RegisterProxies(nullptr, peerThread.Id()));
    auto* lanthor = new CountingLanthor(app);
    ASSERT_TRUE(lanthor->RegisterProxies(nullptr, lanthorThread.Id()));
    lanthorThread.Run([&] {
        lanthor->Init(1);
        lanthor->Init(2);
    });
    bool listening = false;
    for (int i = 0; i < 500 && !listening; ++i) {
        bool waiting = false;
        lanthorThread.Run([&] {
            listening = lanthor->IsUDPListening();
            waiting = lanthor->IsWaitingToReopenUDPForTest();
        });
        // A test beside this one may have bound the port since it was found free: the
        // client then tries again after its wait, which the driven clock moves through.
        if (waiting) {
            clock.Advance(500);
            QzGetTimer()->Check();
        } else if (!listening) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    ASSERT_TRUE(listening);
    lanthorThread.Run([&] { lanthor->NotifyDiscoverNAT(); });
    for (int i = 0; i < 2000 && !journal.Has("keepalive"); ++i) {
        // On loopback stund answers every request: the clock moves on only once each
        // answer has been taken, or a loaded machine would see the requests time out.
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (lanthor->taken < lanthor->sent && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(1)); // real sockets, not a timer
        clock.Advance(50);
        QzGetTimer()->Check();
        lanthorThread.Run([] {});
    }
    EXPECT_TRUE(journal.WaitFor("natmode 0"));
    EXPECT_TRUE(journal.WaitFor("keepalive 1000"));
    lanthorThread.Run([&] { lanthor->Done(5); });
    lanthor->UnregisterProxies();
    lanthorThread.Run([] {});
    lanthor->Release();
    sip->UnregisterProxies();
    peerThread.Run([] {});
    sip->Release();
}

} // namespace
