// The registration cycle of the SIP component against a registrar on loopback: the
// component listens through the real connection server, its phone face and relay client
// are recording stand-ins on the test's thread, and every protocol time runs on the
// driven clock (only the registrar's answers are waited for).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "QzNet/CQzNetDNSSRVCache.h"
#include "QzUtils/CQzProxy.h"
#include "QzUtils/CQzTimer.h"
#include "QzUtils/QzUtilsHelpers.h"
#include "app/CZelSTUNMessage.h"
#include "app/ZelCommandLine.h"
#include "app/ZelFirewallType.h"
#include "app/ZelSettings.h"
#include "platform/msg/QzPlatformMsg.h"
#include "platform/time/QzPlatformTime.h"
#include "services/CZelLanthor.h"
#include "sip/CZelSIPProtocol.h"
#include "sip/ZelSIPDigest.h"
#include "sip/ZelSIPRegistrationStates.h"
#include "tests/QzNet/dns/DnsTestServers.h"
#include "tests/program/ModuleFixture.h"
#include "tests/sip/registration/TestRegistrar.h"
#include "tests/support/QzBlockingCalls.h"
#include "tests/support/QzDrivenClock.h"
#include "ui/face/CZelSIPUI.h"

void PrintTo(EZelRegistrationState state, std::ostream* out)
{
    *out << ZelRegistrationStateName(state);
}

namespace
{

using S = EZelRegistrationState;

constexpr uint64_t kTickMs = 250;
constexpr uint64_t kStart = 1000000;

// What the phone face was told, in order.
class RecordingFace : public CZelSIPUI
{
  public:
    explicit RecordingFace(IZelAppModule& app) : CZelSIPUI(app) {}
    int32_t NotifyRegister(uint32_t state) override { return Add("register " + std::to_string(state)); }
    int32_t NotifyRegisterForProxyID(uint32_t account, uint32_t state) override
    {
        return Add("account " + std::to_string(account) + " " + std::to_string(state));
    }
    int32_t NotifyProtocolShutdownOk() override { return Add("shutdown ok"); }
    int32_t NotifyRegisterRefused(uint32_t account, uint32_t status, const char* reason) override
    {
        return Add("refused " + std::to_string(account) + " " + std::to_string(status) + " " + reason);
    }
    int32_t NotifyRequestAudioTuningWizard() override { return Add("tuning wizard"); }
    int32_t NotifyRequestSettingsDialog() override { return Add("settings dialog"); }
    int32_t NotifyAddDiagnosticInformation(const char* text) override
    {
        diagnostics.push_back(text);
        return 0;
    }
    int32_t Add(std::string event)
    {
        events.push_back(std::move(event));
        return 0;
    }
    size_t CountOf(const std::string& event) const
    {
        return static_cast<size_t>(std::count(events.begin(), events.end(), event));
    }

    std::vector<std::string> events;
    std::vector<std::string> diagnostics;
};

class RecordingRelay : public CZelLanthor
{
  public:
    explicit RecordingRelay(IZelAppModule& app) : CZelLanthor(app) {}
    int32_t NotifyDiscoverNAT() override
    {
        ++discoveries;
        return 0;
    }
    int discoveries = 0;
};

// The module with the test's name server as its only one.
class ModuleWithNameServer : public CZelWembrelModule
{
  public:
    void GetDNSServers(CQzList<CQzIPAddress>* out) override
    {
        out->RemoveAll();
        if (nameServerPort != 0)
            out->AddTail(CQzIPAddress(0x7F000001, nameServerPort));
    }
    uint16_t nameServerPort = 0;
};

// The answer to a query: NXDOMAIN, or one A record of 127.0.0.1.
std::vector<uint8_t> DnsAnswer(const ReceivedQuery& query, bool found)
{
    std::vector<uint8_t> bytes = query.bytes;
    size_t end = 12;
    while (end < bytes.size() && bytes[end] != 0)
        end += bytes[end] + 1u;
    end += 5; // the root label, type and class
    bytes.resize(std::min(end, bytes.size()));
    bytes[2] = 0x81;
    bytes[3] = found ? 0x80 : 0x83;
    bytes[6] = 0;
    bytes[7] = found ? 1 : 0;
    bytes[8] = bytes[9] = bytes[10] = bytes[11] = 0;
    if (found) {
        const uint8_t record[] = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 127, 0, 0, 1};
        bytes.insert(bytes.end(), std::begin(record), std::end(record));
    }
    return bytes;
}

// Starts dns as a name server that holds each question until release is set (10 s at
// most), then answers it with 127.0.0.1 where found says so, else NXDOMAIN.
bool StartHeldNameServer(ScriptedResponder& dns, const std::atomic<bool>& release,
                         std::function<bool(const ReceivedQuery&)> found)
{
    return dns.Start([&release, found](const ReceivedQuery& query, ScriptedResponder& server) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!release && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        server.Reply(query, DnsAnswer(query, found(query)));
    });
}

// A STUN server on 127.0.0.1 that maps every client to the port given.
class MappingStunServer
{
  public:
    explicit MappingStunServer(uint16_t mappedPort) : m_mappedPort(mappedPort)
    {
        m_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof(address);
        if (bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
            getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &size) == 0)
            m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { Run(); });
    }
    ~MappingStunServer()
    {
        m_stop = true;
        m_thread.join();
        close(m_fd);
    }
    uint16_t Port() const { return m_port; }
    std::atomic<int> requests{0};

  private:
    void Run()
    {
        uint8_t buffer[2048];
        while (!m_stop) {
            pollfd fd{m_fd, POLLIN, 0};
            if (poll(&fd, 1, 20) <= 0)
                continue;
            sockaddr_in from{};
            socklen_t size = sizeof(from);
            const ssize_t n =
                recvfrom(m_fd, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &size);
            CZelSTUNMessage request;
            uint32_t consumed = 0;
            if (n <= 0 || !request.Parse(buffer, static_cast<uint32_t>(n), &consumed) ||
                request.type != ZEL_STUN_BINDING_REQUEST)
                continue;
            ++requests;
            CZelSTUNMessage answer;
            answer.type = ZEL_STUN_BINDING_RESPONSE;
            std::memcpy(answer.transactionId, request.transactionId, sizeof(answer.transactionId));
            answer.mappedAddress = CQzIPAddress(0x7F000001, m_mappedPort);
            answer.sourceAddress = CQzIPAddress(0x7F000001, m_port);
            answer.changedAddress = CQzIPAddress(0x7F000002, static_cast<uint16_t>(m_port + 1));
            uint8_t* bytes = nullptr;
            uint32_t length = 0;
            answer.Encode(&bytes, &length);
            if (bytes != nullptr)
                sendto(m_fd, bytes, length, 0, reinterpret_cast<sockaddr*>(&from), size);
            QzFree(bytes);
        }
    }

    int m_fd = -1;
    uint16_t m_port = 0;
    uint16_t m_mappedPort;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// The component, counting the timer events it is woken for.
class CountingProtocol : public CZelSIPProtocol
{
  public:
    explicit CountingProtocol(IZelAppModule& app) : CZelSIPProtocol(app) {}
    int32_t NotifyTimeEvent(uint32_t timerId, uint32_t reason) override
    {
        if (reason == QZ_TIMER_DUE)
            ++wakes;
        return CZelSIPProtocol::NotifyTimeEvent(timerId, reason);
    }
    size_t wakes = 0;
};

struct TAccount {
    const char* user;
    const char* domain;
};

} // namespace

class Registration : public ModuleWithPrivateRegistry
{
  protected:
    Registration() : ModuleWithPrivateRegistry(ZEL_DEFAULT_REGISTRY_ROOT) {}

    void SetUp() override
    {
        ModuleWithPrivateRegistry::SetUp();
        // The SRV cache is the process's, and the clock starts at the same moment in every
        // test: a name error an earlier test cached would still be fresh.
        CQzNetDNSSRVCache::Instance().Clear();
        m_module->Release();
        m_module = m_namedModule = new ModuleWithNameServer();
        m_module->GetSettings().SetRegistryRoot(m_registryRoot);
        m_module->GetSettings().LoadDefaults(true);
        QzPlatformClockDrive(kStart);
        ASSERT_TRUE(QzMsgEnsureQueue());
        Set("audio_tuning_wizard:ShownAudioTuningWizardOnce", 1);
        Set("settings:ReregisterProxyInSeconds", 1800);
        Set("hosts:ListenSIPPort", FreeUdpPort());
    }

    void TearDown() override
    {
        // Every event the cycle computed was one its entry's state takes.
        if (m_face != nullptr) {
            for (const std::string& line : m_face->diagnostics)
                EXPECT_EQ(line.find(": registration ignores "), std::string::npos) << line;
        }
        if (m_protocol != nullptr) {
            m_protocol->Done(5);
            Pump();
            m_module->GetConnectionServer()->Stop();
            Pump();
            m_protocol->UnregisterProxies();
            m_protocol->Release();
            for (CQzLifeTime* peer :
                 {static_cast<CQzLifeTime*>(m_face), static_cast<CQzLifeTime*>(m_relay)}) {
                peer->UnregisterProxies();
                peer->Release();
            }
        }
        m_registrar.Stop();
        QzPlatformClockRelease();
        ModuleWithPrivateRegistry::TearDown();
    }

    void Set(const char* key, uint32_t value) { ASSERT_TRUE(SetSettingInt(key, value, true)); }
    void Set(const char* key, const char* value) { ASSERT_TRUE(SetSettingString(key, value, true)); }

    // Accounts 0.. at the registrar; every one with the password "secret".
    void AddAccounts(const std::vector<TAccount>& accounts)
    {
        const std::string proxy = "127.0.0.1:" + std::to_string(m_registrar.Port());
        for (size_t i = 0; i < accounts.size(); ++i) {
            const std::string suffix = i == 0 ? "" : std::to_string(i);
            Set(("general:Username" + suffix).c_str(), accounts[i].user);
            Set(("general:DisplayName" + suffix).c_str(), accounts[i].user);
            Set(("general:Domain" + suffix).c_str(), accounts[i].domain);
            Set(("general:ProxyServer" + suffix).c_str(), proxy.c_str());
            Set(("general:Password" + suffix).c_str(), "secret");
        }
    }

    // Starts the component with one account, alice at reg.test, whose proxy is the name
    // "pbx.reg.test" at the registrar's port: dns holds each question until release is
    // set, then gives the name 127.0.0.1 once known says so.
    void StartBehindHeldProxyName(
        ScriptedResponder& dns, const std::atomic<bool>& release,
        std::function<bool()> known = [] { return true; })
    {
        ASSERT_TRUE(StartHeldNameServer(dns, release, [known](const ReceivedQuery& query) {
            return known() && query.name == "pbx.reg.test" && query.type == 1;
        }));
        m_namedModule->nameServerPort = dns.Port();
        AddAccounts({{"alice", "reg.test"}});
        Set("general:ProxyServer", ("pbx.reg.test:" + std::to_string(m_registrar.Port())).c_str());
        StartComponent();
    }

    // Starts the component with its stand-in peers; it listens, and the NAT type is
    // given unless told otherwise.
    void StartComponent(bool giveNATType = true)
    {
        ASSERT_TRUE(m_module->InitNetworkSettings());
        ASSERT_TRUE(m_module->GetConnectionServer()->Start(0));
        m_face = new RecordingFace(*m_module);
        m_relay = new RecordingRelay(*m_module);
        ASSERT_TRUE(m_face->RegisterProxies(nullptr, QzMsgCurrentThreadId()));
        ASSERT_TRUE(m_relay->RegisterProxies(nullptr, QzMsgCurrentThreadId()));
        m_protocol = new CountingProtocol(*m_module);
        ASSERT_TRUE(m_protocol->RegisterProxies(nullptr, QzMsgCurrentThreadId()));
        m_protocol->Init(1);
        m_protocol->Init(2);
        ASSERT_TRUE(RunUntil([&] { return m_protocol->IsListening(); }));
        if (!giveNATType)
            return;
        m_protocol->NotifyNATMode(ZEL_FIREWALL_NOT_DISCOVERED);
        // The first REGISTERs leave with the type: their exchanges end before the clock
        // moves, so what a test times from them does not depend on the registrar's speed.
        if (m_answering) {
            ASSERT_TRUE(RunUntil([&] { return !InFlight(); }));
        }
    }

    void Pump()
    {
        QzMsg msg{};
        while (QzMsgPeekMessage(&msg, nullptr, 0, 0, QZ_PM_REMOVE))
            QzDispatchWork(&msg);
    }

    // Runs this thread's posted work until the condition holds (bounded by real time:
    // only the sockets are waited for).
    bool RunUntil(const std::function<bool()>& done,
                  std::chrono::milliseconds limit = std::chrono::seconds(5))
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            Pump();
            if (done())
                return true;
            if (std::chrono::steady_clock::now() > end)
                return false;
            // Not QzMsgWaitMessage: its wait runs on the driven clock, which stands still here.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    bool InFlight()
    {
        for (uint32_t account = 0; account < 10; ++account) {
            const TZelRegistrationInfo* entry = m_protocol->Registrations().GetEntry(account);
            if (entry != nullptr && ZelRegistrationInFlight(entry->state))
                return true;
        }
        return false;
    }

    // One tick of the clock; with an answering registrar, until every REGISTER is answered.
    void Tick(uint64_t ms = kTickMs)
    {
        QzPlatformClockAdvance(ms);
        QzGetTimer()->Check();
        Pump();
        if (m_answering) {
            ASSERT_TRUE(RunUntil([&] { return !InFlight(); }));
        }
    }
    void TickUntil(uint64_t at)
    {
        while (QzGetTickCount64() + kTickMs <= at)
            Tick();
    }
    // Ticks until the registrar has seen count REGISTERs (at most limitMs of the clock).
    bool TickUntilSeen(size_t count, uint64_t limitMs)
    {
        const uint64_t end = QzGetTickCount64() + limitMs;
        while (m_registrar.Count() < count && QzGetTickCount64() < end)
            Tick();
        return m_registrar.Count() >= count;
    }

    // Moves the clock in the pass's look-up steps until the account's proxies are looked
    // up (the answers come from a name server on loopback; real time bounds the wait).
    bool TickUntilLookedUp(uint32_t account)
    {
        return RunUntil([&] {
            if (!ZelRegistrationLookingUp(Entry(account).state))
                return true;
            QzPlatformClockAdvance(CZelSIPRegistrations::kLookUpPollMs);
            QzGetTimer()->Check();
            return false;
        });
    }

    // Sends an OPTIONS to our SIP port and waits (in real time) for the answer's text.
    std::string AskOptions(const std::string& callId)
    {
        const int probe = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(static_cast<uint16_t>(GetSettingInt("hosts:ListenSIPPort", 0)));
        const std::string options = "OPTIONS sip:alice@127.0.0.1 SIP/2.0\r\n"
                                    "Via: SIP/2.0/UDP 127.0.0.1:9;branch=z9hG4bK" +
                                    callId.substr(0, callId.find('@')) +
                                    ";rport\r\n"
                                    "Max-Forwards: 70\r\n"
                                    "From: <sip:probe@127.0.0.1>;tag=probe1\r\n"
                                    "To: <sip:alice@127.0.0.1>\r\n"
                                    "Call-ID: " +
                                    callId +
                                    "\r\n"
                                    "CSeq: 1 OPTIONS\r\n"
                                    "Content-Length: 0\r\n\r\n";
        sendto(probe, options.data(), options.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
        std::string answer;
        RunUntil([&] {
            char buffer[4096];
            const ssize_t n = recv(probe, buffer, sizeof(buffer), MSG_DONTWAIT);
            if (n > 0)
                answer.assign(buffer, static_cast<size_t>(n));
            return !answer.empty();
        });
        close(probe);
        return answer;
    }

    const TZelRegistrationInfo& Entry(uint32_t account)
    {
        const TZelRegistrationInfo* entry = m_protocol->Registrations().GetEntry(account);
        EXPECT_NE(entry, nullptr);
        static TZelRegistrationInfo none;
        return entry != nullptr ? *entry : none;
    }

    CTestRegistrar m_registrar;
    ModuleWithNameServer* m_namedModule = nullptr;
    bool m_answering = true;
    RecordingFace* m_face = nullptr;
    RecordingRelay* m_relay = nullptr;
    CountingProtocol* m_protocol = nullptr;
};

TEST_F(Registration, ThreeAccountsRegisterWithDigestAndRefreshBeforeTheGrantedExpiry)
{
    ASSERT_TRUE(m_registrar.Start(m_registrar.DigestThenGrant(600)));
    AddAccounts({{"alice", "one.test"}, {"bob", "two.test"}, {"carol", "three.test"}});
    StartComponent(false);

    // Nothing leaves before the relay client has told the NAT type; it is asked once.
    Tick();
    Tick();
    EXPECT_EQ(m_relay->discoveries, 1);
    EXPECT_EQ(m_registrar.Count(), 0u);
    m_protocol->NotifyNATMode(ZEL_FIREWALL_NOT_DISCOVERED);

    Tick();
    const uint64_t sent = QzGetTickCount64();
    ASSERT_EQ(m_registrar.Count(), 6u); // each challenged once, then answered with credentials
    for (const char* user : {"alice", "bob", "carol"}) {
        SCOPED_TRACE(user);
        const std::vector<TRegisterSeen> seen = m_registrar.SeenFor(user);
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_FALSE(seen[0].credentials);
        EXPECT_TRUE(seen[1].authorized);
        EXPECT_EQ(seen[1].expires, 1800u);
        EXPECT_EQ(seen[0].callId, seen[1].callId);
        const std::string& callId = seen[0].callId;
        EXPECT_TRUE(callId.size() > 33 && callId.find_first_not_of("0123456789ABCDEF") == 32 &&
                    callId.compare(32, std::string::npos,
                                   std::string("@") + seen[0].message.To()->m_url.GetHost().GetString()) == 0)
            << callId;
        // The binding's From carries a tag, its To none.
        EXPECT_FALSE(seen[1].message.From()->m_tag.IsEmpty());
        EXPECT_TRUE(seen[1].message.To()->m_tag.IsEmpty());
        EXPECT_EQ(std::string(seen[1].message.m_requestURI.ToString().GetString()),
                  std::string("sip:") + seen[1].message.To()->m_url.GetHost().GetString());
    }
    for (uint32_t account = 0; account < 3; ++account) {
        EXPECT_EQ(Entry(account).state, S::Registered);
        EXPECT_EQ(Entry(account).grantedExpiry, 600u);
    }
    // Shown registered with the last answer, not at a later pass.
    EXPECT_EQ(m_face->events, (std::vector<std::string>{"register 0", "account 0 1", "account 1 1",
                                                        "account 2 1", "register 1"}));

    // Granted 600 s: refreshed 30 s before the end, counted from the REGISTER's send.
    const uint64_t refreshAt = sent + CZelSIPRegistrations::RefreshDelay(600000);
    EXPECT_EQ(refreshAt, sent + 570000);
    m_face->events.clear();
    TickUntil(refreshAt - 1);
    EXPECT_EQ(m_registrar.Count(), 6u);
    ASSERT_TRUE(TickUntilSeen(7, 2 * kTickMs));
    ASSERT_TRUE(RunUntil([&] { return !InFlight(); }));
    // Each refresh carries the credentials of the challenge its account answered last,
    // and is granted at once.
    const std::vector<TRegisterSeen> all = m_registrar.Seen();
    ASSERT_EQ(all.size(), 9u);
    EXPECT_GE(all[6].at, refreshAt);
    EXPECT_LT(all[6].at, refreshAt + kTickMs);
    for (size_t i = 6; i < all.size(); ++i)
        EXPECT_TRUE(all[i].authorized) << i;
    EXPECT_EQ(all[6].callId, all[0].callId); // the same binding
    // The bindings held throughout: the refresh is no news for the face.
    EXPECT_EQ(m_face->events, std::vector<std::string>{});
}

// Start-up waits for no tick: the NAT type is asked for as soon as the component
// listens, and the REGISTER leaves as soon as it is known, on a clock that never moved.
TEST_F(Registration, TheFirstRegisterLeavesBeforeTheClockMoves)
{
    ASSERT_TRUE(m_registrar.Start(m_registrar.DigestThenGrant(600)));
    AddAccounts({{"alice", "one.test"}});
    StartComponent(false);
    ASSERT_TRUE(RunUntil([&] { return m_relay->discoveries == 1; }));
    EXPECT_EQ(m_registrar.Count(), 0u);
    m_protocol->NotifyNATMode(ZEL_FIREWALL_NOT_DISCOVERED);
    // The type's arrival alone sends it: this thread runs no posted work before it leaves.
    EXPECT_TRUE(InFlight());
    // In real time, running none of this thread's posted work.
    EXPECT_TRUE(QzPollUntil([&] { return m_registrar.Count() == 1; }));
    ASSERT_TRUE(RunUntil([&] { return m_registrar.Count() == 2 && !InFlight(); }));
    EXPECT_EQ(Entry(0).state, S::Registered);
    ASSERT_FALSE(m_face->events.empty());
    EXPECT_EQ(m_face->events.back(), "register 1");
    EXPECT_EQ(QzGetTickCount64(), kStart);
    EXPECT_EQ(m_protocol->wakes, 0u);
}

// Registered, with no line and no keep-alive: nothing wakes the component until the
// refresh is due, and the refresh leaves at that time, not at a later poll. The clock
// moves in steps of a second, so a periodic tick could not hide.
TEST_F(Registration, ARegisteredIdlePhoneSleepsUntilItsRefresh)
{
    Set("settings:SendUDPKeepAliveMessagesToProxy", 0u);
    ASSERT_TRUE(m_registrar.Start(m_registrar.DigestThenGrant(600)));
    AddAccounts({{"alice", "one.test"}});
    StartComponent();
    ASSERT_TRUE(RunUntil([&] { return m_registrar.Count() == 2 && !InFlight(); }));
    const uint64_t sent = QzGetTickCount64();
    const uint64_t refreshAt = sent + CZelSIPRegistrations::RefreshDelay(600000);
    // The finished transaction is cleared away by a few ticks; then all is quiet.
    for (int i = 0; i < 10; ++i)
        Tick(1000);
    const size_t wakes = m_protocol->wakes;
    while (QzGetTickCount64() + 1000 < refreshAt)
        Tick(1000);
    EXPECT_EQ(m_protocol->wakes, wakes);
    EXPECT_EQ(m_registrar.Count(), 2u);
    Tick(refreshAt - 1 - QzGetTickCount64());
    EXPECT_EQ(m_registrar.Count(), 2u);
    Tick(1);
    EXPECT_EQ(m_registrar.Count(), 3u); // with the last challenge's credentials, granted
    EXPECT_EQ(m_protocol->wakes, wakes + 1);
}

// Registered with the shipped keep-alive (every 10 s): each pass wakes the component
// once and sends its keep-alive, and the pass is the component's own post for its time,
// so the timer service holds nothing that would wake its thread first to pass it on. The
// clock moves in steps of a second up to the refresh.
TEST_F(Registration, EachKeepAliveOfAnIdlePhoneIsOneWakeOfTheComponentAlone)
{
    Set("settings:SendUDPKeepAliveMessagesToProxy", 1u);
    Set("settings:FrequencySendUDPKeepAliveMessagesToProxy", 10000u);
    ASSERT_TRUE(m_registrar.Start(m_registrar.DigestThenGrant(600)));
    AddAccounts({{"alice", "one.test"}});
    StartComponent();
    ASSERT_TRUE(RunUntil([&] { return m_registrar.Count() == 2 && !InFlight(); }));
    const uint64_t refreshAt = QzGetTickCount64() + CZelSIPRegistrations::RefreshDelay(600000);
    for (int i = 0; i < 12; ++i)
        Tick(1000);
    ASSERT_TRUE(RunUntil([&] { return m_registrar.KeepAlives() == 1; }));
    const size_t wakes = m_protocol->wakes;
    const size_t keepAlives = m_registrar.KeepAlives();
    const uint64_t from = QzGetTickCount64();
    size_t heldTimers = 0;
    while (QzGetTickCount64() + 1000 < refreshAt) {
        Tick(1000);
        heldTimers += QzGetTimer()->GetTimerCount();
    }
    EXPECT_EQ(heldTimers, 0u);
    EXPECT_EQ(m_registrar.Count(), 2u);
    // A pass each 11 s (due 1 ms after the 10 s), each one wake that sent one keep-alive
    // (they reach the registrar in real time).
    const size_t passes = m_protocol->wakes - wakes;
    EXPECT_GE(passes, (refreshAt - from) / 11000 - 1);
    EXPECT_TRUE(RunUntil([&] { return m_registrar.KeepAlives() - keepAlives == passes; }))
        << m_registrar.KeepAlives() - keepAlives << " keep-alives in " << passes << " wakes";
}

TEST_F(Registration, RefreshDelayIsHalfOrThirtySecondsBeforeTheEndButNeverBelowFiveSeconds)
{
    const struct {
        uint64_t lifetime;
        uint64_t refresh;
    } cases[] = {
        {3600000, 3570000}, {600000, 570000}, {60000, 30000}, {40000, 20000}, {8000, 5000}, {2000, 5000},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CZelSIPRegistrations::RefreshDelay(c.lifetime), c.refresh) << c.lifetime;
}

struct TDigestCase {
    const char* name;
    bool qop;
    bool proxy;
};

class RegistrationDigest : public Registration, public ::testing::WithParamInterface<TDigestCase>
{
};

TEST_P(RegistrationDigest, AChallengeIsAnsweredOnceWithCredentialsThatCheckOut)
{
    ASSERT_TRUE(
        m_registrar.Start(m_registrar.DigestThenGrant(3600), "secret", GetParam().qop, GetParam().proxy));
    AddAccounts({{"alice", "one.test"}});
    StartComponent();
    Tick();
    const std::vector<TRegisterSeen> seen = m_registrar.Seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_TRUE(seen[1].authorized) << seen[1].text;
    EXPECT_EQ(Entry(0).state, S::Registered);
    // The trace shows the request as it was sent, its digest answer with it; the password
    // is never written there.
    const std::string& text = seen[1].text;
    const size_t response = text.find("response=\"");
    ASSERT_NE(response, std::string::npos);
    const std::string answer = text.substr(response + 10, 32);
    bool traced = false;
    for (const std::string& line : m_face->diagnostics) {
        traced = traced || line.find(answer) != std::string::npos;
        EXPECT_EQ(line.find("secret"), std::string::npos) << line;
    }
    EXPECT_TRUE(traced) << "the authorised REGISTER is not in the trace";
}

// Once a challenge was answered, each later REGISTER of the binding (its refreshes, the
// un-REGISTER at close) carries credentials made from it: the same nonce, the count one
// up and a new cnonce each time, granted in one round trip.
TEST_P(RegistrationDigest, RefreshesAndTheUnregisterReuseTheNonceWithTheCountOneUp)
{
    ASSERT_TRUE(
        m_registrar.Start(m_registrar.DigestThenGrant(600), "secret", GetParam().qop, GetParam().proxy));
    AddAccounts({{"alice", "one.test"}});
    StartComponent();
    Tick();
    ASSERT_EQ(m_registrar.Count(), 2u);
    for (size_t refresh = 3; refresh <= 4; ++refresh) {
        const uint64_t bound = m_registrar.Seen().back().at;
        TickUntil(bound + CZelSIPRegistrations::RefreshDelay(600000) + kTickMs);
        ASSERT_EQ(m_registrar.Count(), refresh);
        EXPECT_EQ(Entry(0).state, S::Registered);
    }
    m_protocol->NotifyApplicationClose();
    Tick();
    Tick();
    EXPECT_EQ(m_face->CountOf("shutdown ok"), 1u);
    const std::vector<TRegisterSeen> seen = m_registrar.Seen();
    ASSERT_EQ(seen.size(), 5u);
    EXPECT_EQ(seen[4].expires, 0u);
    for (size_t i = 1; i < seen.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(seen[i].authorized) << seen[i].text;
        EXPECT_EQ(seen[i].nonce, seen[1].nonce);
        if (GetParam().qop) {
            EXPECT_EQ(seen[i].nc, ZelDigestNonceCount(static_cast<uint32_t>(i)).GetString());
            if (i > 1) {
                EXPECT_NE(seen[i].cnonce, seen[i - 1].cnonce);
            }
        } else {
            EXPECT_EQ(seen[i].nc, "");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Challenges, RegistrationDigest,
                         ::testing::Values(TDigestCase{"www", false, false},
                                           TDigestCase{"wwwQop", true, false},
                                           TDigestCase{"proxy", false, true},
                                           TDigestCase{"proxyQop", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The registrar lets the saved nonce go: the refresh that reused it is challenged with a
// new one (stale or not), answered once with it, and the next REGISTER reuses that one.
struct TRefusedReuseCase {
    const char* name;
    bool stale;
};

class RegistrationRefusedReuse : public Registration, public ::testing::WithParamInterface<TRefusedReuseCase>
{
};

TEST_P(RegistrationRefusedReuse, TheNewChallengeIsAnsweredOnceAndItsNonceReusedNext)
{
    ASSERT_TRUE(m_registrar.Start(m_registrar.DigestThenGrant(600), "secret", true));
    AddAccounts({{"alice", "one.test"}});
    StartComponent();
    Tick();
    ASSERT_EQ(m_registrar.Count(), 2u);
    const std::string first = m_registrar.Seen()[1].nonce;
    m_registrar.NewNonce("6a2e9d0417", GetParam().stale);
    TickUntil(m_registrar.Seen()[1].at + CZelSIPRegistrations::RefreshDelay(600000) + kTickMs);
    std::vector<TRegisterSeen> seen = m_registrar.Seen();
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[2].nonce, first);
    EXPECT_EQ(seen[2].nc, "00000002");
    EXPECT_EQ(seen[3].nonce, "6a2e9d0417");
    EXPECT_EQ(seen[3].nc, "00000001");
    EXPECT_TRUE(seen[3].authorized);
    EXPECT_EQ(Entry(0).state, S::Registered);
    EXPECT_EQ(m_face->events.back(), "register 1");

    m_protocol->NotifyApplicationClose();
    Tick();
    seen = m_registrar.Seen();
    ASSERT_EQ(seen.size(), 5u);
    EXPECT_EQ(seen[4].expires, 0u);
    EXPECT_EQ(seen[4].nonce, "6a2e9d0417");
    EXPECT_EQ(seen[4].nc, "00000002");
    EXPECT_TRUE(seen[4].authorized);
}

INSTANTIATE_TEST_SUITE_P(Registration, RegistrationRefusedReuse,
                         ::testing::Values(TRefusedReuseCase{"newNonce", false},
                                           TRefusedReuseCase{"stale", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A registrar that challenges every answer: the refresh that reused the nonce is answered
// once more with the new challenge, then the failure stands; the retry after it starts
// without credentials, the saved challenge forgotten.
TEST_F(Registration, ARefusedAnswerToTheNewChallengeStandsAndTheSavedChallengeIsForgotten)
{
    std::atomic<bool> refuseAll{false};
    std::atomic<int> nonces{0};
    const CTestRegistrar::Policy grant = m_registrar.DigestThenGrant(600);
    ASSERT_TRUE(m_registrar.Start(
        [&](const TRegisterSeen& seen) {
            if (!refuseAll)
                return grant(seen);
            m_registrar.NewNonce("refused" + std::to_string(++nonces), false);
            return TRegistrarReply{401, m_registrar.Challenge(false)};
        },
        "secret", true));
    AddAccounts({{"alice", "one.test"}});
    StartComponent();
    Tick();
    ASSERT_EQ(m_registrar.Count(), 2u);
    refuseAll = true;
    const uint64_t refreshAt = m_registrar.Seen()[1].at + CZelSIPRegistrations::RefreshDelay(600000);
    TickUntil(refreshAt + kTickMs);
    std::vector<TRegisterSeen> seen = m_registrar.Seen();
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[2].nonce, seen[1].nonce);
    EXPECT_EQ(seen[3].nonce, "refused1");
    EXPECT_NE(Entry(0).state, S::Registered);
    EXPECT_FALSE(ZelRegistrationInFlight(Entry(0).state));

    refuseAll = false;
    TickUntil(refreshAt + CZelSIPRegistrations::kFirstRetryMs + 2 * kTickMs);
    seen = m_registrar.Seen();
    ASSERT_EQ(seen.size(), 6u);
    EXPECT_FALSE(seen[4].credentials) << seen[4].text;
    EXPECT_TRUE(seen[5].authorized);
    EXPECT_EQ(Entry(0).state, S::Registered);
    m_registrar.Stop(); // its script reads this test's locals
}

// Credentials are saved for the account as it was: another registrar, domain or password
// gets a first REGISTER without them.
struct TAccountChangeCase {
    const char* name;
    const char* key;
    const char* value; // "" : the other registrar's address
};

class RegistrationAccountChange : public Registration,
                                  public ::testing::WithParamInterface<TAccountChangeCase>
{
};

TEST_P(RegistrationAccountChange, TheNextRegisterCarriesNoSavedCredentials)
{
    const TAccountChangeCase& c = GetParam();
    CTestRegistrar other;
    ASSERT_TRUE(m_registrar.Start(m_registrar.DigestThenGrant(600), "secret", true));
    ASSERT_TRUE(other.Start(other.DigestThenGrant(600), "secret", true));
    AddAccounts({{"alice", "one.test"}});
    StartComponent();
    Tick();
    ASSERT_EQ(m_registrar.Count(), 2u);
    ASSERT_EQ(Entry(0).state, S::Registered);

    const std::string value = *c.value != 0 ? c.value : "127.0.0.1:" + std::to_string(other.Port());
    Set(c.key, value.c_str());
    m_protocol->NotifySettingsChanged();
    Tick();
    std::vector<TRegisterSeen> seen = *c.value != 0 ? m_registrar.Seen() : other.Seen();
    const size_t next = *c.value != 0 ? 2 : 0;
    ASSERT_GT(seen.size(), next);
    EXPECT_FALSE(seen[next].credentials) << seen[next].text;
    other.Stop();
}

INSTANTIATE_TEST_SUITE_P(Registration, RegistrationAccountChange,
                         ::testing::Values(TAccountChangeCase{"otherRegistrar", "general:ProxyServer", ""},
                                           TAccountChangeCase{"otherDomain", "general:Domain", "two.test"},
                                           TAccountChangeCase{"otherPassword", "general:Password",
                                                              "changed"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Registration, WrongPasswordIsAFailureAndNotAnsweredAgain)
{
    ASSERT_TRUE(m_registrar.Start(m_registrar.DigestThenGrant(3600), "other"));
    AddAccounts({{"alice", "one.test"}});
    StartComponent();
    Tick();
    EXPECT_EQ(m_registrar.Count(), 2u); // one challenge, one answer, then the 403 stands
    EXPECT_NE(Entry(0).state, S::Registered);
    EXPECT_FALSE(ZelRegistrationInFlight(Entry(0).state));
}

// The phone face names a refusal of our credentials or of the user, with the registrar's
// words; any other failure, a time-out above all, is only traced and reads as before.
struct TRefusalCase {
    const char* name;
    uint32_t status;     // every answer; 0: none (the REGISTER times out)
    bool challenges;     // answered 401 with a challenge, whatever the credentials
    bool wrongPassword;  // a registrar that challenges, then refuses our credentials 403
    const char* refusal; // told to the face; empty: none
    const char* traced;
};

class RegistrationRefusal : public Registration, public ::testing::WithParamInterface<TRefusalCase>
{
};

TEST_P(RegistrationRefusal, IsNamedToTheFaceOnlyForCredentialsOrAnUnknownUser)
{
    const TRefusalCase& c = GetParam();
    CTestRegistrar::Policy policy = CTestRegistrar::Always(c.status);
    if (c.wrongPassword)
        policy = m_registrar.DigestThenGrant(3600);
    else if (c.challenges)
        policy = [this](const TRegisterSeen&) { return TRegistrarReply{401, m_registrar.Challenge(false)}; };
    ASSERT_TRUE(m_registrar.Start(policy, c.wrongPassword ? "other" : "secret"));
    m_answering = c.status != 0 || c.challenges || c.wrongPassword;
    AddAccounts({{"alice", "one.test"}});
    StartComponent();
    // Past the time-out of a REGISTER (32 s), before the retry.
    TickUntil(QzGetTickCount64() + 33000);
    std::vector<std::string> refusals;
    for (const std::string& event : m_face->events)
        if (event.rfind("refused", 0) == 0)
            refusals.push_back(event);
    // Each refused attempt (the retries too) is named alike.
    if (std::string(c.refusal).empty())
        EXPECT_TRUE(refusals.empty()) << refusals.front();
    else
        EXPECT_FALSE(refusals.empty());
    for (const std::string& refusal : refusals)
        EXPECT_EQ(refusal, c.refusal);
    bool traced = false;
    for (const std::string& text : m_face->diagnostics)
        traced = traced || text == std::string(c.traced) + "\r\n\r\n";
    EXPECT_TRUE(traced) << c.traced;
    EXPECT_NE(Entry(0).state, S::Registered);
}

INSTANTIATE_TEST_SUITE_P(
    Registration, RegistrationRefusal,
    ::testing::Values(TRefusalCase{"wrongPassword", 0, false, true, "refused 0 403 Answer",
                                   "PROXY#0: REGISTER refused: 403 Answer"},
                      TRefusalCase{"unknownUser", 404, false, false, "refused 0 404 Answer",
                                   "PROXY#0: REGISTER refused: 404 Answer"},
                      TRefusalCase{"credentialsChallengedAgain", 0, true, false, "refused 0 401 Answer",
                                   "PROXY#0: REGISTER refused: 401 Answer"},
                      TRefusalCase{"outOfService", 503, false, false, "",
                                   "PROXY#0: REGISTER failed: 503 Answer"},
                      TRefusalCase{"silent", 0, false, false, "", "PROXY#0: REGISTER failed: 408 Timeout"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RegistrationStates, OnlyCredentialsRefusedOrAnUnknownUserCountAsARefusal)
{
    struct Case {
        uint32_t status;
        bool authorised;
        bool refusal;
    } cases[] = {
        {401, true, true},  {407, true, true},   {401, false, false}, {407, false, false},
        {403, true, true},  {403, false, true},  {404, false, true},  {408, true, false},
        {480, true, false}, {500, false, false}, {503, true, false},  {603, false, false},
        {200, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + (c.authorised ? " authorised" : ""));
        EXPECT_EQ(ZelRegisterRefusal(c.status, c.authorised), c.refusal);
    }
}

TEST_F(Registration, ForbiddenIsRetriedAfterTenThenTwentyFortyAndSixtySeconds)
{
    ASSERT_TRUE(m_registrar.Start(CTestRegistrar::Always(403)));
    AddAccounts({{"alice", "one.test"}});
    StartComponent();
    ASSERT_TRUE(TickUntilSeen(6, 400000));
    const std::vector<TRegisterSeen> seen = m_registrar.Seen();
    const uint64_t expected[] = {10000, 20000, 40000, 60000, 60000};
    for (size_t i = 1; i < seen.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_GE(seen[i].at - seen[i - 1].at, expected[i - 1]);
        EXPECT_LE(seen[i].at - seen[i - 1].at, expected[i - 1] + kTickMs);
    }
    EXPECT_NE(Entry(0).state, S::Registered);
    EXPECT_EQ(m_face->CountOf("account 0 1"), 0u);

    // A success brings the first delay back.
    m_registrar.Stop();
    ASSERT_TRUE(m_registrar.Start(CTestRegistrar::Always(200)));
    Set("general:ProxyServer", ("127.0.0.1:" + std::to_string(m_registrar.Port())).c_str());
    m_protocol->NotifySettingsChanged();
    Tick();
    EXPECT_EQ(Entry(0).state, S::Registered);
    EXPECT_EQ(Entry(0).retryDelay, CZelSIPRegistrations::kFirstRetryMs);
}

TEST_F(Registration, IntervalTooBriefRaisesExpiresToTheMinimumOncePerAttempt)
{
    // A registrar whose minimum is 3600 s, and one whose minimum always moves up.
    std::atomic<bool> movingMinimum{false};
    ASSERT_TRUE(m_registrar.Start([&](const TRegisterSeen& seen) {
        if (movingMinimum)
            return TRegistrarReply{423, "Min-Expires: " + std::to_string(seen.expires + 60) + "\r\n"};
        if (seen.expires < 3600)
            return TRegistrarReply{423, "Min-Expires: 3600\r\n"};
        return TRegistrarReply{200, "Expires: " + std::to_string(seen.expires) + "\r\n"};
    }));
    AddAccounts({{"alice", "one.test"}, {"bob", "two.test"}});
    StartComponent();
    Tick();
    std::vector<TRegisterSeen> seen = m_registrar.SeenFor("alice");
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].expires, 1800u);
    EXPECT_EQ(seen[1].expires, 3600u);
    EXPECT_EQ(seen[1].at, seen[0].at); // at once
    EXPECT_EQ(Entry(0).state, S::Registered);
    EXPECT_EQ(Entry(0).grantedExpiry, 3600u);
    EXPECT_EQ(m_face->CountOf("account 0 1"), 1u);

    // The refresh asks for the learnt minimum straight away.
    TickUntil(seen[1].at + CZelSIPRegistrations::RefreshDelay(3600000) + kTickMs);
    seen = m_registrar.SeenFor("alice");
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[2].expires, 3600u);

    // A second 423 within one attempt is a failure.
    movingMinimum = true;
    m_protocol->NotifySettingsChanged(); // forgets the entries' timing and minimum
    Tick();
    seen = m_registrar.SeenFor("bob");
    ASSERT_EQ(seen.size(), 5u);
    EXPECT_EQ(seen[3].expires, 1800u);
    EXPECT_EQ(seen[4].expires, 1860u);
    EXPECT_NE(Entry(1).state, S::Registered);
    EXPECT_FALSE(ZelRegistrationInFlight(Entry(1).state));
    m_registrar.Stop(); // its script reads this test's local
}

TEST_F(Registration, CloseUnregistersEveryRegisteredAccountThenReportsShutdown)
{
    ASSERT_TRUE(m_registrar.Start(m_registrar.DigestThenGrant(3600)));
    AddAccounts({{"alice", "one.test"}, {"bob", "two.test"}});
    StartComponent();
    Tick();
    ASSERT_EQ(m_registrar.Count(), 4u);
    m_protocol->NotifyApplicationClose();
    m_protocol->NotifyApplicationClose(); // a second call changes nothing
    Tick();
    // Each un-REGISTER carries the credentials of its account's last challenge: one
    // round trip each.
    const std::vector<TRegisterSeen> seen = m_registrar.Seen();
    ASSERT_EQ(seen.size(), 6u);
    for (size_t i = 4; i < 6; ++i) {
        EXPECT_EQ(seen[i].expires, 0u);
        EXPECT_TRUE(seen[i].authorized) << seen[i].text;
    }
    Tick();
    EXPECT_EQ(m_face->CountOf("shutdown ok"), 1u);
    Tick();
    EXPECT_EQ(m_face->CountOf("shutdown ok"), 1u);
    EXPECT_EQ(m_registrar.Count(), 6u);
}

TEST_F(Registration, CloseWaitsForSilentRegistrarsFiveSecondsAtMost)
{
    std::atomic<bool> silent{false};
    ASSERT_TRUE(m_registrar.Start([&](const TRegisterSeen&) {
        return silent ? TRegistrarReply{} : TRegistrarReply{200, "Expires: 3600\r\n"};
    }));
    AddAccounts({{"alice", "one.test"}});
    StartComponent();
    Tick();
    ASSERT_EQ(Entry(0).state, S::Registered);
    silent = true;
    m_answering = false;
    m_protocol->NotifyApplicationClose();
    const uint64_t closed = QzGetTickCount64();
    TickUntil(closed + CZelSIPRegistrations::kCloseWaitMs - 1);
    // The un-REGISTER, resent (the registrar reads it on its own thread).
    EXPECT_TRUE(RunUntil([&] { return m_registrar.Count() >= 2u; }));
    EXPECT_EQ(m_face->CountOf("shutdown ok"), 0u);
    Tick();
    EXPECT_EQ(m_face->CountOf("shutdown ok"), 1u);
    m_registrar.Stop(); // its script reads this test's local
}

TEST_F(Registration, CloseBeforeAnyRegistrationReportsShutdownOnTheNextPass)
{
    ASSERT_TRUE(m_registrar.Start(CTestRegistrar::Always(200)));
    AddAccounts({{"alice", "one.test"}});
    StartComponent(false);
    m_protocol->NotifyApplicationClose();
    Tick();
    EXPECT_EQ(m_face->CountOf("shutdown ok"), 1u);
    EXPECT_EQ(m_registrar.Count(), 0u);
}

TEST_F(Registration, WithoutAccountsThePhoneFaceIsAskedForTheSettingsDialogAtOnceAndAgainLater)
{
    StartComponent();
    Pump();
    EXPECT_EQ(m_face->CountOf("settings dialog"), 1u);
    Tick(CZelSIPRegistrations::kAskAgainMs - 1);
    EXPECT_EQ(m_face->CountOf("settings dialog"), 1u);
    Tick(1);
    EXPECT_EQ(m_face->CountOf("settings dialog"), 2u);
}

TEST_F(Registration, AProxyWithoutAddressIsShownUnregisteredAndLookedUpAgainLater)
{
    std::atomic<bool> known{false};
    ScriptedResponder dns;
    ASSERT_TRUE(dns.Start([&](const ReceivedQuery& query, ScriptedResponder& server) {
        server.Reply(query, DnsAnswer(query, known && query.name == "pbx.reg.test" && query.type == 1));
    }));
    m_namedModule->nameServerPort = dns.Port();
    ASSERT_TRUE(m_registrar.Start(CTestRegistrar::Always(200)));
    Set("general:Username", "alice");
    Set("general:DisplayName", "alice");
    Set("general:Domain", "reg.test");
    Set("general:ProxyServer", ("pbx.reg.test:" + std::to_string(m_registrar.Port())).c_str());
    StartComponent();
    const uint64_t loaded = QzGetTickCount64();
    ASSERT_TRUE(TickUntilLookedUp(0));
    ASSERT_EQ(Entry(0).state, S::Unresolved);
    // Shown not registered (the registration as a whole was under way while the look-up ran).
    EXPECT_EQ(m_face->CountOf("account 0 0"), 1u);
    EXPECT_EQ(m_face->CountOf("register 1"), 0u);
    bool said = false;
    for (const std::string& line : m_face->diagnostics)
        said = said || line.rfind("PROXY#0: no address for \"pbx.reg.test:", 0) == 0;
    EXPECT_TRUE(said);

    // Looked up again after 10 s, then after 20 s more; no REGISTER meanwhile.
    auto lookups = [&] {
        size_t count = 0;
        for (const ReceivedQuery& query : dns.Queries())
            count += query.name == "pbx.reg.test" ? 1 : 0;
        return count;
    };
    const size_t first = lookups();
    TickUntil(loaded + 10000 - 1);
    EXPECT_EQ(lookups(), first);
    Tick();
    const uint64_t retried = QzGetTickCount64();
    EXPECT_GT(lookups(), first);
    ASSERT_TRUE(TickUntilLookedUp(0));
    const size_t second = lookups();
    EXPECT_EQ(m_registrar.Count(), 0u);
    EXPECT_EQ(m_face->CountOf("register 1"), 0u);

    known = true;
    TickUntil(retried + 20000 - 1);
    EXPECT_EQ(lookups(), second);
    EXPECT_EQ(m_registrar.Count(), 0u);
    Tick();
    EXPECT_GT(lookups(), second);
    ASSERT_TRUE(TickUntilLookedUp(0));
    ASSERT_TRUE(RunUntil([&] { return m_registrar.Count() == 1 && !InFlight(); }));
    EXPECT_NE(Entry(0).state, S::Unresolved);
    EXPECT_EQ(Entry(0).state, S::Registered);
    Tick();
    EXPECT_EQ(m_face->events.back(), "register 1");
}

// A domain without an outbound proxy: its SRV name is asked for once, not before every
// keep-alive (with a silent name server each of those look-ups held the SIP thread).
TEST_F(Registration, KeepAlivesDoNotAskAgainForAnOutboundProxyThatWasNotFound)
{
    ScriptedResponder dns;
    ASSERT_TRUE(dns.Start([&](const ReceivedQuery& query, ScriptedResponder& server) {
        server.Reply(query, DnsAnswer(query, false));
    }));
    m_namedModule->nameServerPort = dns.Port();
    Set("settings:SendUDPKeepAliveMessagesToProxy", 1u);
    Set("settings:FrequencySendUDPKeepAliveMessagesToProxy", 10000u);
    ASSERT_TRUE(m_registrar.Start(m_registrar.DigestThenGrant(600)));
    AddAccounts({{"alice", "keepalive.test"}});
    StartComponent();
    // The answer is polled from the tick: an answer later than the start's own passes
    // waits for the clock.
    ASSERT_TRUE(TickUntilLookedUp(0));
    ASSERT_TRUE(RunUntil([&] { return m_registrar.Count() == 2 && !InFlight(); }));
    auto asked = [&] {
        size_t count = 0;
        for (const ReceivedQuery& query : dns.Queries())
            count += query.name == "_outboundsip._udp.keepalive.test" ? 1 : 0;
        return count;
    };
    const uint64_t start = QzGetTickCount64();
    TickUntil(start + 1000);
    const size_t first = asked();
    ASSERT_GT(first, 0u);
    // Two keep-alives within the bound.
    TickUntil(start + 25000);
    EXPECT_EQ(asked(), first);
    // The first keep-alive after it asks again.
    TickUntil(start + kZelFailedLookupLifeMs + 11000);
    EXPECT_GT(asked(), first);
}

// An idle phone asks again, now and then, for an outbound proxy that was not found, and
// the answer stays the same. Over an hour short of the refresh, the component wakes for
// its keep-alives alone, and the connection server's thread once for each answer: the
// watch of the look-up's socket and its end cost that thread nothing. Then the name
// server falls silent: the look-up costs the component a wake at the end of each try,
// not a poll in between, and the server's thread none.
TEST_F(Registration, AnIdlePhonesRepeatedLookUpWakesNothingButForItsAnswers)
{
    std::atomic<bool> silent{false};
    ScriptedResponder dns;
    ASSERT_TRUE(dns.Start([&](const ReceivedQuery& query, ScriptedResponder& server) {
        if (!silent)
            server.Reply(query, DnsAnswer(query, false));
    }));
    m_namedModule->nameServerPort = dns.Port();
    Set("settings:SendUDPKeepAliveMessagesToProxy", 1u);
    Set("settings:FrequencySendUDPKeepAliveMessagesToProxy", 10000u);
    ASSERT_TRUE(m_registrar.Start(m_registrar.DigestThenGrant(7200)));
    AddAccounts({{"alice", "idle.test"}});
    StartComponent();
    ASSERT_TRUE(TickUntilLookedUp(0));
    ASSERT_TRUE(RunUntil([&] { return m_registrar.Count() == 2 && !InFlight(); }));
    const uint64_t refreshAt = QzGetTickCount64() + CZelSIPRegistrations::RefreshDelay(7200000);
    CQzConnectionServer& server = *m_module->GetConnectionServer();
    const CZelProxyInfo& account = m_protocol->Accounts()[0];
    auto asked = [&] {
        size_t count = 0;
        for (const ReceivedQuery& query : dns.Queries())
            count += query.name == "_outboundsip._udp.idle.test" ? 1 : 0;
        return count;
    };
    // The answers come in real time while the clock stands: each one ends its look-up.
    auto settled = [&] { return RunUntil([&] { return !account.IsLookingUp(); }); };
    ASSERT_TRUE(settled());
    // What the start left due, and the tick that clears its finished REGISTERs away: when
    // the start's look-up took a few polls, that tick still runs a second or two later.
    for (int i = 0; i < 10 && (i == 0 || m_protocol->Dialogs().NeedTicks()); ++i) {
        Tick(1000);
        ASSERT_TRUE(settled());
    }
    ASSERT_FALSE(m_protocol->Dialogs().NeedTicks());

    const uint64_t end = QzGetTickCount64() + 3600000;
    ASSERT_LT(end, refreshAt);
    const size_t wakes = m_protocol->wakes;
    const size_t keepAlives = m_registrar.KeepAlives();
    const uint64_t serverWakes = server.GetWakeCount();
    const size_t questions = asked();
    while (QzGetTickCount64() < end) {
        Tick(1000);
        ASSERT_TRUE(settled());
    }
    const size_t lookUps = asked() - questions;
    EXPECT_GT(lookUps, 0u);
    // At most: an answer read in the pass that asked (loopback is quick) may be gone
    // before the server's thread saw it.
    EXPECT_LE(server.GetWakeCount() - serverWakes, lookUps);
    const size_t passes = m_protocol->wakes - wakes;
    EXPECT_TRUE(RunUntil([&] { return m_registrar.KeepAlives() - keepAlives == passes; }))
        << m_registrar.KeepAlives() - keepAlives << " keep-alives in " << passes << " wakes";

    silent = true;
    const size_t before = asked();
    for (int i = 0; i < 60 && !account.IsLookingUp(); ++i)
        Tick(1000);
    ASSERT_TRUE(account.IsLookingUp());
    ASSERT_TRUE(RunUntil([&] { return asked() > before; }));
    const size_t tryWakes = m_protocol->wakes;
    const uint64_t silentServerWakes = server.GetWakeCount();
    for (uint64_t waited = 0; account.IsLookingUp() && waited <= kZelLookupTries * kZelLookupTryMs;
         waited += CZelSIPRegistrations::kLookUpPollMs)
        Tick(CZelSIPRegistrations::kLookUpPollMs);
    EXPECT_FALSE(account.IsLookingUp());
    EXPECT_EQ(m_protocol->wakes - tryWakes, kZelLookupTries);
    EXPECT_EQ(server.GetWakeCount(), silentServerWakes);
}

// The proxy is a name: while its name server holds the answer the SIP thread goes on
// serving (an OPTIONS is answered), and the first REGISTER leaves once the answer is in.
TEST_F(Registration, TheProxysLookUpHoldsNeitherTheThreadNorTheFirstRegister)
{
    std::atomic<bool> release{false};
    ScriptedResponder dns;
    ASSERT_TRUE(m_registrar.Start(m_registrar.DigestThenGrant(600)));
    ASSERT_NO_FATAL_FAILURE(StartBehindHeldProxyName(dns, release));
    ASSERT_TRUE(ZelRegistrationLookingUp(Entry(0).state));

    const std::string answer = AskOptions("lookup-probe@127.0.0.1");
    EXPECT_EQ(answer.rfind("SIP/2.0 200", 0), 0u) << answer;
    EXPECT_EQ(m_registrar.Count(), 0u);
    EXPECT_TRUE(ZelRegistrationLookingUp(Entry(0).state));
    // The answer's poll is the component's own post: no timer thread wakes to pass it on.
    EXPECT_EQ(QzGetTimer()->GetTimerCount(), 0u);

    release = true;
    ASSERT_TRUE(TickUntilLookedUp(0));
    EXPECT_NE(Entry(0).state, S::Unresolved);
    ASSERT_TRUE(RunUntil([&] { return m_registrar.Count() == 2 && !InFlight(); }));
    EXPECT_EQ(Entry(0).state, S::Registered);
}

// The proxy's name server is silent at the start: the look-ups (the proxy's steps and the
// outbound proxy's) wake the component only when a try is over, never to poll between.
TEST_F(Registration, LookUpsOnASilentNameServerWakeTheComponentOnlyWhenATryIsOver)
{
    ScriptedResponder dns;
    ASSERT_TRUE(dns.Start([](const ReceivedQuery&, ScriptedResponder&) {}));
    m_namedModule->nameServerPort = dns.Port();
    ASSERT_TRUE(m_registrar.Start(m_registrar.DigestThenGrant(600)));
    AddAccounts({{"alice", "reg.test"}});
    Set("general:ProxyServer", ("pbx.reg.test:" + std::to_string(m_registrar.Port())).c_str());
    StartComponent();
    ASSERT_TRUE(ZelRegistrationLookingUp(Entry(0).state));
    const size_t wakes = m_protocol->wakes;
    const uint64_t start = QzGetTickCount64();
    while (ZelRegistrationLookingUp(Entry(0).state) && QzGetTickCount64() - start < 60000)
        Tick(CZelSIPRegistrations::kLookUpPollMs);
    EXPECT_EQ(Entry(0).state, S::Unresolved);
    // Every wake but the last sent a try (the last found the look-ups out of tries); the
    // tries reach the name server in real time.
    const size_t passes = m_protocol->wakes - wakes;
    EXPECT_TRUE(RunUntil([&] { return dns.Queries().size() >= passes; }))
        << dns.Queries().size() << " tries in " << passes << " wakes";
}

// With the clock held still, the name server's answer alone lets the first REGISTER
// leave: the answer is read as it arrives, not on the look-up's next poll.
struct TArrivalCase {
    const char* name;
    bool proxyByName; // else only the outbound proxy's SRV records are asked for
};

class RegistrationLookUpArrival : public Registration, public ::testing::WithParamInterface<TArrivalCase>
{
};

TEST_P(RegistrationLookUpArrival, TheAnswerAloneLetsTheFirstRegisterLeave)
{
    std::atomic<bool> release{false};
    ScriptedResponder dns;
    ASSERT_TRUE(m_registrar.Start(m_registrar.DigestThenGrant(600)));
    if (GetParam().proxyByName) {
        ASSERT_NO_FATAL_FAILURE(StartBehindHeldProxyName(dns, release));
    } else {
        ASSERT_TRUE(StartHeldNameServer(dns, release, [](const ReceivedQuery&) { return false; }));
        m_namedModule->nameServerPort = dns.Port();
        AddAccounts({{"alice", "reg.test"}});
        ASSERT_NO_FATAL_FAILURE(StartComponent());
    }
    ASSERT_TRUE(ZelRegistrationLookingUp(Entry(0).state));
    EXPECT_EQ(m_registrar.Count(), 0u);

    release = true;
    EXPECT_TRUE(RunUntil([&] { return m_registrar.Count() == 2 && !InFlight(); }));
    EXPECT_EQ(Entry(0).state, S::Registered);
    EXPECT_EQ(QzGetTickCount64(), kStart);
    EXPECT_EQ(m_protocol->wakes, 0u);
}

INSTANTIATE_TEST_SUITE_P(Registration, RegistrationLookUpArrival,
                         ::testing::Values(TArrivalCase{"outboundServiceMissing", false},
                                           TArrivalCase{"proxyName", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Registration, SymmetricFirewallModesLearnThePublicSIPPortBeforeRegistering)
{
    MappingStunServer stun(40123);
    ASSERT_NE(stun.Port(), 0);
    Set("STUN:PrimarySTUNServer", ("127.0.0.1:" + std::to_string(stun.Port())).c_str());
    ASSERT_TRUE(m_registrar.Start(CTestRegistrar::Always(200)));
    AddAccounts({{"alice", "one.test"}});
    Set("general:SendInternalIP", 0u); // the public form, whatever the peer's address
    StartComponent(false);

    m_protocol->NotifyNATMode(ZEL_FIREWALL_PORT_RESTRICTED_SINGLE_PORT_SYMMETRIC_NAT);
    m_answering = false;
    Tick();
    ASSERT_TRUE(RunUntil([&] { return m_protocol->Registrations().GetMappedPort() == 40123; }));
    // The REGISTER leaves as soon as the port is known, and carries it (below).
    bool said = false;
    for (const std::string& line : m_face->diagnostics)
        said = said || line == "Discovered external SIP port on symmetric firewall: 40123\r\n\r\n";
    EXPECT_TRUE(said);

    m_answering = true;
    Tick();
    const std::vector<TRegisterSeen> seen = m_registrar.Seen();
    ASSERT_EQ(seen.size(), 1u);
    CQzList<CZelSIPURL> via;
    seen[0].message.GetViaList(via);
    ASSERT_FALSE(via.IsEmpty());
    EXPECT_EQ(via.GetHead().GetPort(), CQzString("40123"));
    EXPECT_EQ(seen[0].message.GetFirstContactURL().GetPort(), CQzString("40123"));

    // A cone NAT needs no port discovery.
    const int asked = stun.requests;
    m_protocol->NotifyNATMode(ZEL_FIREWALL_PORT_RESTRICTED_CONE);
    Tick();
    EXPECT_EQ(stun.requests, asked);
}

// The STUN server is a name: while its look-up is held (by the settings' name server or
// by the system resolver) the SIP thread answers an OPTIONS, makes no blocking call and
// sends no REGISTER; once the answer is in the port discovery runs and the REGISTER
// carries the port found.
struct TStunLookUpCase {
    const char* name;
    bool nameServer; // else the system resolver answers, and is held
};

class StunLookUp : public Registration, public ::testing::WithParamInterface<TStunLookUpCase>
{
};

TEST_P(StunLookUp, HoldsNeitherTheThreadNorTheRegistrationOnceAnswered)
{
    const TStunLookUpCase& c = GetParam();
    std::atomic<bool> release{false};
    ScriptedResponder dns;
    if (c.nameServer) {
        // No SRV record: the host's own address is asked next.
        ASSERT_TRUE(StartHeldNameServer(dns, release, [](const ReceivedQuery&) { return false; }));
        m_namedModule->nameServerPort = dns.Port();
    } else {
        QzBlockingCallsHoldLookUps(true);
    }
    struct Unhold {
        ~Unhold() { QzBlockingCallsHoldLookUps(false); }
    } unhold;

    MappingStunServer stun(40124);
    ASSERT_NE(stun.Port(), 0);
    Set("STUN:PrimarySTUNServer", ("localhost:" + std::to_string(stun.Port())).c_str());
    ASSERT_TRUE(m_registrar.Start(CTestRegistrar::Always(200)));
    AddAccounts({{"alice", "one.test"}});
    Set("general:SendInternalIP", 0u);
    StartComponent(false);
    m_answering = false;

    QzBlockingCallCount blocking;
    auto add = [&](const QzBlockingCallCount& count) { blocking += count; };
    QzBlockingCallsArm();
    m_protocol->NotifyNATMode(ZEL_FIREWALL_PORT_RESTRICTED_SINGLE_PORT_SYMMETRIC_NAT);
    add(QzBlockingCallsDisarm());
    EXPECT_TRUE(m_protocol->Registrations().IsLookingUp());
    if (!c.nameServer) {
        ASSERT_TRUE(RunUntil([&] { return QzBlockingCallsHeldLookUps() != 0; }));
    }

    EXPECT_EQ(AskOptions("stun-probe@127.0.0.1").rfind("SIP/2.0 200", 0), 0u);
    QzBlockingCallsArm();
    Tick();
    add(QzBlockingCallsDisarm());
    EXPECT_TRUE(m_protocol->Registrations().IsLookingUp());
    EXPECT_EQ(stun.requests, 0);
    EXPECT_EQ(m_registrar.Count(), 0u);

    release = true;
    QzBlockingCallsHoldLookUps(false);
    // The look-up's answer is polled on the SIP tick; the clock moves in its poll steps
    // until it is in, then stands while the STUN server answers.
    ASSERT_TRUE(RunUntil([&] {
        if (m_protocol->Registrations().GetMappedPort() == 40124)
            return true;
        if (!m_protocol->Registrations().IsLookingUp())
            return false;
        QzBlockingCallsArm();
        QzPlatformClockAdvance(CZelSIPRegistrations::kLookUpPollMs);
        QzGetTimer()->Check();
        add(QzBlockingCallsDisarm());
        return false;
    }));
    EXPECT_FALSE(blocking.Any()) << blocking.Text();
    EXPECT_FALSE(m_protocol->Registrations().IsLookingUp());

    m_answering = true;
    Tick();
    const std::vector<TRegisterSeen> seen = m_registrar.Seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].message.GetFirstContactURL().GetPort(), CQzString("40124"));
    dns.Stop();
}

INSTANTIATE_TEST_SUITE_P(Registration, StunLookUp,
                         ::testing::Values(TStunLookUpCase{"NameServer", true},
                                           TStunLookUpCase{"SystemResolver", false}),
                         [](const ::testing::TestParamInfo<TStunLookUpCase>& info) {
                             return info.param.name;
                         });

TEST_F(Registration, RefreshIsCountedFromTheSendOfTheRegisterNotFromItsAnswer)
{
    // The first send is lost; its resend is answered.
    ASSERT_TRUE(m_registrar.Start([&](const TRegisterSeen&) {
        return m_registrar.Count() == 0 ? TRegistrarReply{} : TRegistrarReply{200, "Expires: 600\r\n"};
    }));
    AddAccounts({{"alice", "one.test"}});
    m_answering = false;
    StartComponent();
    const uint64_t sent = QzGetTickCount64(); // the REGISTER left with the NAT type
    Tick();
    ASSERT_TRUE(RunUntil([&] { return m_registrar.Count() == 1; }));
    // Each tick waits a moment for the registrar to read what was resent.
    while (!RunUntil([&] { return m_registrar.Count() >= 2; }, std::chrono::milliseconds(20)) &&
           QzGetTickCount64() < sent + 5000)
        Tick();
    ASSERT_TRUE(RunUntil([&] { return !InFlight(); }));
    EXPECT_GT(QzGetTickCount64(), sent);
    ASSERT_EQ(Entry(0).state, S::Registered);

    m_answering = true;
    TickUntil(sent + 570000 - 1);
    EXPECT_EQ(m_registrar.Count(), 2u);
    Tick();
    EXPECT_EQ(m_registrar.Count(), 3u);
}

// A pause of the program (stopped, then continued) is a jump of the clock past the
// refresh: the REGISTER that leaves then has its whole time-out from its own send, and
// its answer is what the face hears of; only a REGISTER that goes unanswered is said to
// have timed out.
struct TPauseCase {
    const char* name;
    uint64_t pauseMs; // counted from the send of the REGISTER that was granted 600 s
    enum ERegistrar { Answers, AnswersLate, Silent } registrar;
    std::vector<std::string> heard; // by the face from the jump on
};

void PrintTo(const TPauseCase& c, std::ostream* out)
{
    *out << c.name;
}

class RegistrationPause : public Registration, public ::testing::WithParamInterface<TPauseCase>
{
  protected:
    // Read by the registrar's thread, which the fixture's tear-down stops.
    std::atomic<int> m_behaviour{TPauseCase::Answers};
    std::atomic<bool> m_release{false};
    std::atomic<size_t> m_arrived{0};
};

TEST_P(RegistrationPause, TheRegisterAfterTheJumpIsTimedFromItsOwnSend)
{
    const TPauseCase& c = GetParam();
    ASSERT_TRUE(m_registrar.Start([this](const TRegisterSeen&) {
        ++m_arrived;
        if (m_behaviour == TPauseCase::Silent)
            return TRegistrarReply{};
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (m_behaviour == TPauseCase::AnswersLate && !m_release && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return TRegistrarReply{200, "Expires: 600\r\n"};
    }));
    AddAccounts({{"alice", "one.test"}});
    StartComponent();
    const uint64_t sent = QzGetTickCount64(); // the REGISTER left with the NAT type
    ASSERT_EQ(Entry(0).state, S::Registered);
    ASSERT_EQ(Entry(0).grantedExpiry, 600u);
    m_face->events.clear();

    m_behaviour = c.registrar;
    m_answering = c.registrar == TPauseCase::Answers;
    Tick(sent + c.pauseMs - QzGetTickCount64()); // the one step of the clock a pause is
    ASSERT_TRUE(RunUntil([&] { return m_arrived == 2; }));
    const uint64_t resent = QzGetTickCount64();
    const uint64_t timeOutMs = GetSettingInt("settings:ShouldTimeOutSIPMessagesAfter", 0);
    switch (c.registrar) {
    case TPauseCase::Answers:
        break;
    case TPauseCase::AnswersLate:
        // Answered a tick before the REGISTER's first send would time out.
        TickUntil(resent + timeOutMs - kTickMs);
        EXPECT_TRUE(InFlight());
        m_release = true;
        ASSERT_TRUE(RunUntil([&] { return !InFlight(); }));
        break;
    case TPauseCase::Silent:
        // Timed out after its last resend; its retry leaves the first delay later.
        TickUntil(resent + 4 * timeOutMs + CZelSIPRegistrations::kFirstRetryMs);
        break;
    }
    Tick();
    EXPECT_EQ(m_face->events, c.heard);
    if (c.registrar != TPauseCase::Silent) {
        EXPECT_EQ(Entry(0).state, S::Registered);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Registration, RegistrationPause,
    ::testing::Values(TPauseCase{"pastTheRefreshWhileTheBindingHolds", 590000, TPauseCase::Answers, {}},
                      TPauseCase{"pastTheBindingsEndAndTheTimeOut",
                                 3 * 600000 + 9001,
                                 TPauseCase::Answers,
                                 {"account 0 0", "register 0", "account 0 1", "register 1"}},
                      TPauseCase{"answeredJustBeforeTheTimeOut",
                                 600000 + 9001,
                                 TPauseCase::AnswersLate,
                                 {"account 0 0", "register 0", "account 0 1", "register 1"}},
                      TPauseCase{"neverAnswered",
                                 600000 + 9001,
                                 TPauseCase::Silent,
                                 {"account 0 0", "register 0", "account 0 2", "register 2"}}),
    [](const auto& info) { return std::string(info.param.name); });

struct TExpiryCase {
    const char* name;
    const char* ownExpires; // ";expires=N" of our Contact in the 200, or ""
    const char* header;     // the Expires header line, or ""
    uint32_t granted;
};

class RegistrationExpiry : public Registration, public ::testing::WithParamInterface<TExpiryCase>
{
};

TEST_P(RegistrationExpiry, OurOwnContactsExpiryGovernsThenTheExpiresHeaderAndOtherBindingsAreIgnored)
{
    const TExpiryCase& c = GetParam();
    ASSERT_TRUE(m_registrar.Start([&](const TRegisterSeen& seen) {
        const CZelSIPURL contact = seen.message.GetFirstContactURL();
        // Another device's binding of the same user, with the shortest expiry of all.
        return TRegistrarReply{200, std::string(c.header) +
                                        "Contact: <sip:alice@192.0.2.7:5062>;expires=20, <" +
                                        contact.ToString().GetString() + ">" + c.ownExpires + "\r\n"};
    }));
    AddAccounts({{"alice", "one.test"}});
    StartComponent();
    const uint64_t sent = QzGetTickCount64(); // the REGISTER left with the NAT type
    Tick();
    ASSERT_TRUE(RunUntil([&] { return !InFlight(); }));
    ASSERT_EQ(Entry(0).state, S::Registered);
    EXPECT_EQ(Entry(0).grantedExpiry, c.granted);
    // The refresh leaves before our own binding lapses, not before the other's.
    const uint64_t refreshAt = sent + CZelSIPRegistrations::RefreshDelay(c.granted * 1000ull);
    TickUntil(refreshAt - 1);
    EXPECT_EQ(m_registrar.Count(), 1u);
    ASSERT_TRUE(TickUntilSeen(2, 2 * kTickMs));
}

INSTANTIATE_TEST_SUITE_P(
    Answers, RegistrationExpiry,
    ::testing::Values(TExpiryCase{"ownContactShorterThanTheHeader", ";expires=40", "Expires: 3600\r\n", 40},
                      TExpiryCase{"ownContactWithoutExpires", "", "Expires: 3600\r\n", 3600},
                      TExpiryCase{"noHeader", ";expires=900", "", 900}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Registration, AnAccountThatCannotBeUsedIsNamedOnceWithWhy)
{
    ASSERT_TRUE(m_registrar.Start(m_registrar.DigestThenGrant(600)));
    AddAccounts({{"alice", "example.com"}, {"bob", "example.com"}});
    Set("general:DisplayName", "");
    StartComponent();
    Tick();
    m_protocol->NotifySettingsChanged();
    Tick();
    const std::string said = "account 1 (alice@example.com) is not used: it has no display name";
    EXPECT_EQ(std::count(m_face->diagnostics.begin(), m_face->diagnostics.end(), said), 1);
    for (const std::string& line : m_face->diagnostics)
        EXPECT_EQ(line.find("account 2"), std::string::npos) << line;
    // Mended, it is used; broken again, it is said again.
    Set("general:DisplayName", "Alice");
    m_protocol->NotifySettingsChanged();
    Tick();
    Set("general:DisplayName", "");
    m_protocol->NotifySettingsChanged();
    Tick();
    EXPECT_EQ(std::count(m_face->diagnostics.begin(), m_face->diagnostics.end(), said), 2);
}

// What the table lets happen, over every state and event: a REGISTER leaves only with
// nothing open and the proxy known, only an open REGISTER takes an answer (a late or
// repeated one cannot bind or unbind), only a running look-up takes a look-up's result,
// and close is taken everywhere but never opens anything.
TEST(RegistrationStates, EachEventIsTakenOnlyWhereItCanHappen)
{
    const S states[] = {S::NotRegistered, S::LookingUp,  S::Unresolved,   S::LookingUpAgain,
                        S::Registering,   S::Registered, S::Unregistering};
    using E = EZelRegistrationEvent;
    const struct {
        E event;
        bool (*takenIn)(S);
    } rules[] = {
        {E::Register, [](S s) { return s == S::NotRegistered; }},
        {E::Unregister, [](S s) { return s == S::NotRegistered; }},
        {E::Granted, [](S s) { return ZelRegistrationInFlight(s); }},
        {E::Refused, [](S s) { return ZelRegistrationInFlight(s); }},
        {E::Found, [](S s) { return ZelRegistrationLookingUp(s); }},
        {E::NotFound, [](S s) { return ZelRegistrationLookingUp(s); }},
        {E::LookUp, [](S s) { return s == S::NotRegistered || s == S::Unresolved; }},
        {E::RefreshDue, [](S s) { return s == S::Registered; }},
        {E::Close, [](S) { return true; }},
    };
    for (const auto& rule : rules) {
        for (const S state : states) {
            SCOPED_TRACE(std::string(ZelRegistrationEventName(rule.event)) + " while " +
                         ZelRegistrationStateName(state));
            const TZelRegistrationStep step = ZelRegistrationStep(state, rule.event);
            EXPECT_EQ(step.taken, rule.takenIn(state));
            if (!step.taken) {
                EXPECT_EQ(step.next, state);
                EXPECT_EQ(step.action, EZelRegistrationAction::None);
            }
            if (rule.event == E::Close) {
                EXPECT_FALSE(ZelRegistrationInFlight(step.next) && !ZelRegistrationInFlight(state));
            }
            // Only a granted REGISTER binds.
            if (step.next == S::Registered && state != S::Registered) {
                EXPECT_TRUE(state == S::Registering && rule.event == E::Granted);
            }
            EXPECT_EQ(step.action == EZelRegistrationAction::Bind,
                      step.next == S::Registered && state != S::Registered);
        }
    }
}

struct TCloseLookUpCase {
    const char* name;
    bool answerHeld; // the name server holds its answer: the look-up runs at close
};

class RegistrationCloseLookUp : public Registration, public ::testing::WithParamInterface<TCloseLookUpCase>
{
};

// A close while the proxy is looked up (or had no address) does not wait for the name
// server, and the answer that comes later registers nothing.
TEST_P(RegistrationCloseLookUp, ShutdownIsReportedAtOnceAndALateAnswerRegistersNothing)
{
    std::atomic<bool> release{!GetParam().answerHeld};
    std::atomic<bool> known{false};
    ScriptedResponder dns;
    ASSERT_TRUE(m_registrar.Start(CTestRegistrar::Always(200)));
    ASSERT_NO_FATAL_FAILURE(StartBehindHeldProxyName(dns, release, [&] { return known.load(); }));
    if (GetParam().answerHeld) {
        ASSERT_TRUE(ZelRegistrationLookingUp(Entry(0).state));
    } else {
        ASSERT_TRUE(TickUntilLookedUp(0));
        ASSERT_EQ(Entry(0).state, S::Unresolved);
    }
    const S atClose = Entry(0).state;

    m_protocol->NotifyApplicationClose();
    Tick();
    EXPECT_EQ(m_face->CountOf("shutdown ok"), 1u);

    // The name is known now and the answer comes; the retry time of an unresolved proxy
    // passes too.
    known = true;
    release = true;
    const uint64_t closed = QzGetTickCount64();
    while (QzGetTickCount64() < closed + 2 * CZelSIPRegistrations::kFirstRetryMs) {
        Tick();
        RunUntil([] { return false; }, std::chrono::milliseconds(1));
    }
    EXPECT_EQ(m_registrar.Count(), 0u);
    EXPECT_EQ(Entry(0).state, atClose);
    EXPECT_EQ(m_face->CountOf("shutdown ok"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Cases, RegistrationCloseLookUp,
                         ::testing::Values(TCloseLookUpCase{"lookUpRunning", true},
                                           TCloseLookUpCase{"proxyUnresolved", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The account is taken out while its proxy is looked up: the answer that comes later
// makes no entry and sends nothing.
TEST_F(Registration, ALookUpAnsweredAfterItsAccountWasTakenOutRegistersNothing)
{
    std::atomic<bool> release{false};
    ScriptedResponder dns;
    ASSERT_TRUE(m_registrar.Start(CTestRegistrar::Always(200)));
    ASSERT_NO_FATAL_FAILURE(StartBehindHeldProxyName(dns, release));
    ASSERT_TRUE(ZelRegistrationLookingUp(Entry(0).state));

    Set("general:ProxyServerEnabled", 0u);
    m_protocol->NotifySettingsChanged();
    Tick();
    EXPECT_EQ(m_protocol->Registrations().GetEntry(0), nullptr);

    release = true;
    const uint64_t out = QzGetTickCount64();
    while (QzGetTickCount64() < out + CZelSIPRegistrations::kFirstRetryMs) {
        Tick();
        RunUntil([] { return false; }, std::chrono::milliseconds(1));
    }
    EXPECT_EQ(m_protocol->Registrations().GetEntry(0), nullptr);
    EXPECT_EQ(m_registrar.Count(), 0u);
    EXPECT_EQ(m_face->CountOf("account 0 1"), 0u);
}

namespace
{

// Counts the connection server's closes (on the server's thread).
class ClosesSink : public IQzConnectionSink, public CQzReference
{
  public:
    QZ_FORWARD_REFERENCE()
    uint32_t OnListening(uint32_t) override { return 0; }
    uint32_t OnConnection(uint32_t) override { return 0; }
    uint32_t OnAccept(uint32_t, uint32_t, CQzIPAddress, SOCKET) override { return 0; }
    uint32_t OnDataArrived(uint32_t, uint8_t* data, uint32_t) override
    {
        QzFree(data);
        return 0;
    }
    uint32_t OnPacketArrivedFrom(uint32_t, CQzIPAddress, uint8_t* data, uint32_t) override
    {
        QzFree(data);
        return 0;
    }
    uint32_t OnDataSendReady(uint32_t) override { return 0; }
    uint32_t OnClose(uint32_t) override { return ++closes, 0; }
    uint32_t OnAdoptSocket(uint32_t, SOCKET) override { return 0; }
    std::atomic<uint32_t> closes{0};
};

} // namespace

// The look-ups' watches are bounded: a socket beyond them is left to the poll (nothing is
// sent to the server for it), a socket unwatched frees its place, and every watch the
// server was given is closed there when the component detaches.
TEST(SIPLookUpWatch, HoldsAtMostItsBoundAndClosesWhatItGaveTheServer)
{
    ASSERT_TRUE(QzMsgEnsureQueue());
    auto* server = new CQzConnectionServer(101);
    ASSERT_TRUE(server->Start(0));
    auto* sink = new ClosesSink;
    std::vector<int> sockets;
    for (size_t i = 0; i < CZelSIPLookUpWatch::kMaxSockets + 2; ++i)
        sockets.push_back(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    {
        CZelSIPLookUpWatch watch;
        watch.Attach(server, sink);
        for (const int fd : sockets)
            watch.Watch(fd);
        EXPECT_EQ(watch.GetCount(), CZelSIPLookUpWatch::kMaxSockets);
        watch.Unwatch(sockets.front());
        EXPECT_EQ(watch.GetCount(), CZelSIPLookUpWatch::kMaxSockets - 1);
        watch.Watch(sockets.back());
        EXPECT_EQ(watch.GetCount(), CZelSIPLookUpWatch::kMaxSockets);
        watch.Watch(sockets[1]); // already watched: its old watch is replaced, not added to
        EXPECT_EQ(watch.GetCount(), CZelSIPLookUpWatch::kMaxSockets);
        watch.Detach();
        EXPECT_EQ(watch.GetCount(), 0u);
        watch.Watch(sockets[2]); // detached: nothing goes to the server
    }
    // One close per watch made: the bound's worth, the one unwatched, and the one replaced.
    const uint32_t expected = CZelSIPLookUpWatch::kMaxSockets + 2;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (sink->closes < expected && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(sink->closes, expected);
    server->Stop();
    EXPECT_EQ(sink->closes, expected) << "a watch outlived the detach";
    server->Release();
    sink->Release();
    for (const int fd : sockets)
        close(fd);
}
