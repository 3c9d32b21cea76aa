// A call to a domain whose proxy is a name: the INVITE waits for the name's look-up
// while the thread goes on serving, and leaves once the answer is in. A name server on
// loopback holds its answers (or never gives them); the clock is driven.
#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include "app/ZelSettings.h"
#include "tests/QzNet/dns/DnsTestPackets.h"
#include "tests/QzNet/dns/DnsTestServers.h"
#include "tests/sip/lines/LineFixture.h"
#include "tests/support/QzBlockingCalls.h"

using namespace linetest;

namespace
{

constexpr uint16_t kTypeA = 1;
constexpr uint16_t kTypeSRV = 33;
constexpr uint16_t kNameError = 3;

// The zone of the name server: the proxies' names, a service without records and one
// whose target comes without its address.
std::vector<uint8_t> ZoneAnswer(const ReceivedQuery& q)
{
    struct Address {
        const char* name;
        uint32_t ip;
    } const addresses[] = {
        {"proxy.domain.test", 0x7F000007},
        {"outbound.domain.test", 0x7F000008},
        {"t.srv.domain.test", 0x7F000009},
    };
    for (const Address& a : addresses) {
        if (q.type == kTypeA && q.name == a.name) {
            DnsPacket p = DnsPacket::Response(q.id, q.name, 0, kTypeA);
            return p.A(q.name, 60, a.ip).SetCounts(1, 0, 0).bytes;
        }
    }
    if (q.type == kTypeSRV && q.name == "_outboundsip._udp.srv.domain.test") {
        DnsPacket p = DnsPacket::Response(q.id, q.name);
        // Not cached (time to live 0): every run asks again.
        return p.Srv(q.name, 0, 10, 0, 5090, "t.srv.domain.test").SetCounts(1, 0, 0).bytes;
    }
    return DnsPacket::Response(q.id, q.name, kNameError, q.type).bytes;
}

// Answers from the zone, but only once released: what came before waits until then.
class HeldNameServer
{
  public:
    bool Start()
    {
        return m_server.Start([this](const ReceivedQuery& q, ScriptedResponder& r) {
            std::lock_guard<std::mutex> hold(m_lock);
            if (m_released)
                r.Reply(q, ZoneAnswer(q));
            else
                m_held.push_back(q);
        });
    }
    void Release()
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_released = true;
        for (const ReceivedQuery& q : m_held)
            m_server.Reply(q, ZoneAnswer(q));
        m_held.clear();
    }
    uint16_t Port() const { return m_server.Port(); }

  private:
    ScriptedResponder m_server;
    std::mutex m_lock;
    bool m_released = false;
    std::vector<ReceivedQuery> m_held;
};

} // namespace

class DomainCall : public LineFixture
{
  protected:
    // Account 0 and the names of received messages go to the name server on port.
    void UseNameServer(uint16_t port)
    {
        CQzList<CQzIPAddress> servers;
        servers.AddTail(CQzIPAddress(0x7F000001, port));
        m_sip->Accounts()[0].SetNameServers(servers);
        m_sip->HostLookUps().SetNameServers(servers);
    }
    // The component's tick with the clock standing still, its blocking calls counted.
    void TickNow()
    {
        QzBlockingCallsArm();
        m_sip->NotifyTimeEvent(0, QZ_TIMER_DUE);
        Pump();
        Add(QzBlockingCallsDisarm());
    }
    void PumpCounting()
    {
        QzBlockingCallsArm();
        Pump();
        Add(QzBlockingCallsDisarm());
    }
    void DeliverCounting(const std::string& text)
    {
        QzBlockingCallsArm();
        Deliver(text);
        Add(QzBlockingCallsDisarm());
    }
    void Add(const QzBlockingCallCount& count) { m_blocking += count; }
    // The INVITE sent, once the answers have arrived (ticks in real time, boundedly).
    const TSent* AwaitInvite()
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < end) {
            TickNow();
            for (const TSent& sent : m_sent) {
                if (sent.parsed.m_request && sent.parsed.m_method == SIPMethodInvite)
                    return &sent;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return nullptr;
    }

    QzBlockingCallCount m_blocking;
};

// Whichever name the INVITE depends on (the account's proxy, the general outbound proxy,
// an SRV target of it), the INVITE waits for its answer: meanwhile an OPTIONS is
// answered and the thread never blocks; once the answer is in, the INVITE goes to the
// address found, the clock standing still.
TEST_F(DomainCall, TheInviteWaitsForTheProxysNameWhileTheThreadServes)
{
    struct Case {
        const char* what;
        const char* proxy;
        const char* outbound;
        const char* destination;
    } const cases[] = {
        {"the account's proxy", "proxy.domain.test:5070", "", "127.0.0.7:5070"},
        {"the general outbound proxy", "127.0.0.1:5070", "outbound.domain.test", "127.0.0.8:5060"},
        {"an SRV target of the general outbound proxy", "127.0.0.1:5070", "srv.domain.test",
         "127.0.0.9:5090"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HeldNameServer server;
        ASSERT_TRUE(server.Start());
        SetAccountKey("ProxyServer", c.proxy);
        ASSERT_TRUE(SetSettingString("hosts:OutBoundSIPProxy", c.outbound, true));
        Start();
        UseNameServer(server.Port());
        m_blocking = QzBlockingCallCount();

        QzBlockingCallsArm();
        m_sip->RequestCall(1, "bob@example.test", 0, "");
        Add(QzBlockingCallsDisarm());
        PumpCounting();
        TickNow();
        EXPECT_EQ(TakeSent(), std::vector<std::string>());
        DeliverCounting(PeerRequest("OPTIONS", "options-" + std::string(c.what), 1));
        EXPECT_EQ(TakeSent(), (std::vector<std::string>{"200 OPTIONS"}));

        server.Release();
        const TSent* invite = AwaitInvite();
        ASSERT_NE(invite, nullptr);
        EXPECT_STREQ(invite->destination.ToString(true).GetString(), c.destination);
        EXPECT_FALSE(m_blocking.Any()) << m_blocking.Text();
        TearDownComponent();
    }
}

// A name server that never answers: each look-up the INVITE depends on gives up after
// its tries on the driven clock, the thread never waiting for it. Nothing leaves while
// they run; then the INVITE goes to the next source of destinations, or, with none left,
// the call fails without a datagram to any address.
TEST_F(DomainCall, ASilentNameServerGivesUpAfterTheBoundedTriesWithoutHoldingTheThread)
{
    struct Case {
        const char* what;
        const char* proxy;
        const char* outbound;
        const char* destination; // null: the call fails
    } const cases[] = {
        {"the account's proxy", "proxy.domain.test:5070", "", nullptr},
        {"the general outbound proxy", "127.0.0.1:5070", "outbound.domain.test", "127.0.0.1:5070"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedResponder silent;
        ASSERT_TRUE(silent.Start(nullptr));
        SetAccountKey("ProxyServer", c.proxy);
        ASSERT_TRUE(SetSettingString("hosts:OutBoundSIPProxy", c.outbound, true));
        Start();
        UseNameServer(silent.Port());
        m_blocking = QzBlockingCallCount();

        QzBlockingCallsArm();
        m_sip->RequestCall(1, "bob@example.test", 0, "");
        Pump();
        Tick(CZelSIPHostLookups::kTries * CZelSIPHostLookups::kTryMs - 250);
        Add(QzBlockingCallsDisarm());
        EXPECT_EQ(TakeSent(), std::vector<std::string>());

        QzBlockingCallsArm();
        Tick(60000);
        Add(QzBlockingCallsDisarm());
        EXPECT_FALSE(m_blocking.Any()) << m_blocking.Text();
        EXPECT_GE(silent.QueryCount(), 1u);
        if (c.destination != nullptr) {
            EXPECT_STREQ(LastRequest("INVITE").destination.ToString(true).GetString(), c.destination);
        } else {
            for (const TSent& sent : m_sent)
                EXPECT_TRUE(sent.destination.IsNull()) << sent.text;
            const Journal said = Only(Take(), {"ui Message"});
            EXPECT_NE(std::find(said.begin(), said.end(), "ui Message 1 7 Call failed: 408 Timeout"),
                      said.end())
                << ::testing::PrintToString(said);
        }
        TearDownComponent();
    }
}
