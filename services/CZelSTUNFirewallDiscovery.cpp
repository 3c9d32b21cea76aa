/*
 * Works out the kind of NAT or firewall in front of the machine with STUN binding requests, then
 * how long a port mapping stays open. The table kTests gives each test's request and what follows
 * an answer with the same mapping, one with another mapping, or silence. NotifyTimeEvent sends and
 * resends on the sink's timer, OnPacketArrived checks answers against the transaction id, and
 * Follow carries out the outcome. ReloadSettings loads the settings and starts the server look-up,
 * and Restart begins with the Binding test. Finish reports the type and, when a server and its
 * second address are known, moves on to port-open probes whose durations grow by NextProbe.
 * m_mapped, m_changed, m_own and m_transactionId are shared across these steps.
 */
#include "services/CZelSTUNFirewallDiscovery.h"

#include <unistd.h>

#include <cstring>
#include <iterator>

#include "QzNet/CQzDns.h"
#include "QzUtils/QzOwnedBlock.h"
#include "QzUtils/QzUtilsHelpers.h"
#include "app/IZelAppModule.h"
#include "app/ZelSTUNServers.h"
#include "app/ZelShellHelpers.h"
#include "platform/time/QzPlatformTime.h"

namespace
{

// Upper bound in ms for durations from NextProbe; it is below 2^32, so the 32-bit copy in the
// Proven step keeps it whole.
constexpr uint64_t kProbeCap = 4233600000ull;

// An address counts only with an IP and a nonzero port.
bool Usable(const CQzIPAddress& address)
{
    return !address.IsNull() && address.GetPort() != 0;
}

bool Same(const CQzIPAddress& a, const CQzIPAddress& b)
{
    return a.GetIP() == b.GetIP() && a.GetPort() == b.GetPort();
}

// Fetches a page as text; the fetched block is freed on return by its owner.
bool DefaultFetch(const char* url, CQzString* text)
{
    uint8_t* data = nullptr;
    uint32_t length = 0;
    const bool ok = ZelHTTPFetch(CQzString(url), nullptr, 0, &data, &length, 0, false, nullptr, nullptr);
    const TQzOwnedBlock<uint8_t> page(data);
    if (!ok || page == nullptr)
        return false;
    // The block ends with a zero byte past its length.
    *text = CQzString(reinterpret_cast<const char*>(page.get()));
    return true;
}

// The machine's own addresses from its interfaces: no resolver is asked.
void DefaultLocalAddresses(CQzList<CQzIPAddress>* out)
{
    CQzDns::GetHostByName("", *out, 0, false);
}

} // namespace

// The fetch and local-address functions start as the defaults above.
CZelSTUNFirewallDiscovery::CZelSTUNFirewallDiscovery(
    IZelAppModule& app, IZelDiscoverFirewallTypeAndPortOpenDurationUsingSTUNSink* sink)
    : m_app(app), m_sink(sink), m_fetch(DefaultFetch), m_localAddresses(DefaultLocalAddresses)
{
}

// Reads the STUN settings. A ForceFirewallType of 0xFFFFFFFF, the default, means no forced type;
// any other value is reported in place of a discovered one. The probe duration starts at the
// keep-alive frequency.
void CZelSTUNFirewallDiscovery::ReloadSettings()
{
    CZelSettingsStore& settings = m_app.GetSettings();
    m_resendInterval = settings.GetInt("STUN:ResendSTUNMessagesFrequencyInMilliseconds", 200);
    m_maxTries = settings.GetInt("STUN:MaxSTUNMessageRetries", 5);
    uint32_t forced = settings.GetInt("STUN:ForceFirewallType", 0xFFFFFFFFu);
    m_probeDurationSetting = settings.GetInt("settings:FrequencySendUDPKeepAliveMessagesToProxy", 1000);
    m_probeDuration = m_probeDurationSetting;
    settings.GetString(&m_backupUrl, "STUN:BackupDiscoverNATIPServer", "");
    CQzString primary;
    CQzString secondary;
    ZelReadSTUNServerNames(m_app, &primary, &secondary);
    // Only the first call, or a change in the server names or the forced type, empties the server
    // list and restarts the look-up; otherwise only the values above change.
    if (m_loaded && primary == m_primary && secondary == m_secondary && forced == m_forced)
        return;
    m_loaded = true;
    m_forced = forced;
    m_serverIndex = 0;
    m_primary = primary;
    m_secondary = secondary;
    m_servers.RemoveAll();
    m_lookUp.Start(m_app, m_primary, m_secondary, QzGetTickCount64());
    TakeServers(QzGetTickCount64());
}

// Returns true when the server list can be used: no look-up is running, or one just finished and
// its results replaced the list. Returns false while the look-up is still busy, which holds back
// every try.
bool CZelSTUNFirewallDiscovery::TakeServers(uint64_t now)
{
    if (m_lookUp.GetState() == CZelSTUNServersLookUp::EState::Idle)
        return true;
    if (m_lookUp.Poll(now) != CZelSTUNServersLookUp::EState::Done)
        return false;
    m_servers.RemoveAll();
    for (auto pos = m_lookUp.GetResult().GetHeadPosition(); pos != nullptr;)
        m_servers.AddTail(m_lookUp.GetResult().GetNext(pos));
    m_lookUp.Cancel();
    return true;
}

// What an answer or silence does in a test.
enum class EZelNatGo : uint8_t {
    Test,       // start another test
    Result,     // finish with a firewall type
    Classify,   // the first answer: choose the path
    NextServer, // the first test to the next server, or the end
    Wait,       // let the mapping idle
    Proven,     // the mapping lived through the probe duration
    Stop,       // the last proven duration stands
    // The answer or silence changes nothing.
    Ignore,
};

// Tells Follow what to do: go picks the step, test names the next test for Test, and type gives
// the firewall type for Result.
struct TZelNatOutcome {
    EZelNatGo go;
    EZelNatTest test = EZelNatTest::Idle;
    uint32_t type = 0;
};

namespace
{

using T = EZelNatTest;
using G = EZelNatGo;

constexpr TZelNatOutcome To(EZelNatTest test)
{
    return {G::Test, test};
}

constexpr TZelNatOutcome Type(uint32_t type)
{
    return {G::Result, T::Idle, type};
}

constexpr TZelNatOutcome Do(EZelNatGo go)
{
    return {go};
}

// Where a request goes: the server, or the changed address from the first answer in part.
enum class ETarget : uint8_t { Server, ChangedIP, ChangedAddress, ChangedPort };

// One test: where the request goes, which change flags it sets, whether it asks for the answer at
// the mapped address, and its three outcomes.
struct TTestRow {
    EZelNatTest test;
    ETarget to;
    bool changeIP;
    bool changePort;
    bool toMapping;         // RESPONSE-ADDRESS: the mapped address
    bool probe;             // part of the port-open search, which goes on without a server
    TZelNatOutcome same;    // an answer showing the first test's mapping
    TZelNatOutcome differs; // an answer showing another mapping
    TZelNatOutcome silence; // every try spent
};

// clang-format off
constexpr TTestRow kTests[] = {
    // test                     request to          chIP   chPort map    probe
    //   same                                          differs                            silence
    {T::Idle,                   ETarget::Server,    false, false, false, false,
        Do(G::Ignore),                                 Do(G::Ignore),                     Do(G::Ignore)},
    {T::Binding,                ETarget::Server,    false, false, false, false,
        Do(G::Classify),                               Do(G::Classify),                   Do(G::NextServer)},
    {T::HostChangeBoth,         ETarget::Server,    true,  true,  false, false,
        To(T::HostToChangedAddress),                   Type(ZEL_FIREWALL_SYMMETRIC_FIREWALL), To(T::HostToChangedIP)},
    {T::HostToChangedIP,        ETarget::ChangedIP, false, false, false, false,
        Type(ZEL_FIREWALL_RESTRICTED_FIREWALL),        Type(ZEL_FIREWALL_SYMMETRIC_FIREWALL), Type(ZEL_FIREWALL_BLOCKED)},
    {T::HostToChangedAddress,   ETarget::ChangedAddress, false, false, false, false,
        Type(ZEL_FIREWALL_OPEN_IP),                    Type(ZEL_FIREWALL_SYMMETRIC_FIREWALL), Type(ZEL_FIREWALL_BLOCKED)},
    {T::NatChangeBoth,          ETarget::Server,    true,  true,  false, false,
        To(T::NatToChangedAddress),                    Type(ZEL_FIREWALL_SYMMETRIC_NAT),  To(T::NatToChangedIP)},
    {T::NatToChangedIP,         ETarget::ChangedIP, false, false, false, false,
        To(T::NatChangePort),                          Type(ZEL_FIREWALL_SYMMETRIC_NAT),  Type(ZEL_FIREWALL_BLOCKED)},
    {T::NatToChangedAddress,    ETarget::ChangedAddress, false, false, false, false,
        Type(ZEL_FIREWALL_FULL_CONE),                  Type(ZEL_FIREWALL_SYMMETRIC_NAT),  Type(ZEL_FIREWALL_BLOCKED)},
    {T::NatChangePort,          ETarget::Server,    false, true,  false, false,
        Type(ZEL_FIREWALL_RESTRICTED_CONE),            Type(ZEL_FIREWALL_SYMMETRIC_NAT),  Type(ZEL_FIREWALL_PORT_RESTRICTED_CONE)},
    {T::MovedNatToChangedPort,  ETarget::ChangedPort, false, false, false, false,
        To(T::MovedNatChangeBoth),                     Type(ZEL_FIREWALL_SYMMETRIC_NAT),  Type(ZEL_FIREWALL_SYMMETRIC_NAT)},
    {T::MovedHostToChangedPort, ETarget::ChangedPort, false, false, false, false,
        To(T::MovedHostChangeBoth),                    Type(ZEL_FIREWALL_SYMMETRIC_FIREWALL), Type(ZEL_FIREWALL_SYMMETRIC_FIREWALL)},
    {T::MovedNatChangeBoth,     ETarget::Server,    true,  true,  false, false,
        Type(ZEL_FIREWALL_SINGLE_PORT_SYMMETRIC_NAT),  Type(ZEL_FIREWALL_SYMMETRIC_NAT),
        Type(ZEL_FIREWALL_PORT_RESTRICTED_SINGLE_PORT_SYMMETRIC_NAT)},
    {T::MovedHostChangeBoth,    ETarget::Server,    true,  true,  false, false,
        Type(ZEL_FIREWALL_SINGLE_PORT_SYMMETRIC_FIREWALL), Type(ZEL_FIREWALL_SYMMETRIC_FIREWALL),
        Type(ZEL_FIREWALL_PORT_RESTRICTED_SINGLE_PORT_SYMMETRIC_FIREWALL)},
    {T::ProbeRefresh,           ETarget::Server,    false, false, false, true,
        Do(G::Ignore),                                 Do(G::Ignore),                     Do(G::Wait)},
    // Sends nothing: the timer step starts the next test once the probe duration passed.
    {T::ProbeIdle,              ETarget::Server,    false, false, false, true,
        Do(G::Ignore),                                 Do(G::Ignore),                     Do(G::Ignore)},
    {T::ProbeFromAfar,          ETarget::ChangedIP, true,  false, true,  true,
        Do(G::Proven),                                 Do(G::Proven),                     Do(G::Stop)},
};
// clang-format on

constexpr bool InTestOrder()
{
    // Checked at compile time: row i must be the test numbered i, because Row indexes the table by
    // the enum value.
    for (size_t i = 0; i < std::size(kTests); ++i)
        if (static_cast<size_t>(kTests[i].test) != i)
            return false;
    return true;
}
static_assert(InTestOrder(), "the table holds every test at its own number");

const TTestRow& Row(EZelNatTest test)
{
    return kTests[static_cast<size_t>(test)];
}

} // namespace

// Starts over with the Binding test at the first server; the 50 ms timer makes NotifyTimeEvent
// send the first try. The probe duration is reset only in Finish.
void CZelSTUNFirewallDiscovery::Restart()
{
    m_tries = 0;
    m_lastSend = 0;
    m_serverIndex = 0;
    m_test = EZelNatTest::Binding;
    m_own.RemoveAll();
    m_mapped.Clear();
    m_changed.Clear();
    m_sink->SetTimer(50);
}

// Clearing m_lastSend and m_tries makes the NotifyTimeEvent call send the first try at once, with
// a new transaction id.
void CZelSTUNFirewallDiscovery::StartTest(EZelNatTest test)
{
    m_tries = 0;
    m_lastSend = 0;
    m_test = test;
    NotifyTimeEvent(QzGetTickCount64());
}

// Walks the list to m_serverIndex; returns false when the index is past the end, as it is with an
// empty list.
bool CZelSTUNFirewallDiscovery::CurrentServer(CQzIPAddress* server) const
{
    if (m_serverIndex < 0 || static_cast<uint32_t>(m_serverIndex) >= m_servers.GetCount())
        return false;
    auto pos = m_servers.GetHeadPosition();
    for (int32_t i = 0; i < m_serverIndex; ++i)
        m_servers.GetNext(pos);
    *server = m_servers.GetAt(pos);
    return true;
}

// True when from matches, IP and port, an address in m_own: the targets of sent requests and the
// addresses recorded in Classify. Port 0 never matches.
bool CZelSTUNFirewallDiscovery::IsOwnPacket(const CQzIPAddress& from) const
{
    if (from.GetPort() == 0)
        return false;
    for (auto pos = m_own.GetHeadPosition(); pos != nullptr;)
        if (Same(m_own.GetNext(pos), from))
            return true;
    return false;
}

// Adds the address unless IsOwnPacket already finds it.
void CZelSTUNFirewallDiscovery::AddOwn(const CQzIPAddress& address)
{
    if (!IsOwnPacket(address))
        m_own.AddTail(address);
}

// A new id at each test's first try makes HasTransactionId reject late answers to earlier tests.
void CZelSTUNFirewallDiscovery::NewTransaction()
{
    GUID id;
    QzCreateGuid(&id);
    std::memcpy(m_transactionId, &id, sizeof(m_transactionId));
}

// Builds and sends one binding request for the current test. For ChangedIP the target is the
// changed IP with the server's port; for ChangedPort it is the server's IP with the changed port.
void CZelSTUNFirewallDiscovery::Send(const CQzIPAddress& server)
{
    const TTestRow& row = Row(m_test);
    CZelSTUNMessage request;
    request.type = ZEL_STUN_BINDING_REQUEST;
    std::memcpy(request.transactionId, m_transactionId, sizeof(m_transactionId));
    request.changeIP = row.changeIP;
    request.changePort = row.changePort;
    if (row.toMapping)
        request.responseAddress = m_mapped;
    CQzIPAddress to = server;
    switch (row.to) {
    case ETarget::Server:
        break;
    case ETarget::ChangedIP:
        to.Set(m_changed.GetIP(), server.GetPort());
        break;
    case ETarget::ChangedAddress:
        to = m_changed;
        break;
    case ETarget::ChangedPort:
        to.Set(server.GetIP(), m_changed.GetPort());
        break;
    }
    // Only Binding can go without the changed address, which comes from the first answer;
    // otherwise nothing is sent, but the caller still counts the try.
    if (!Usable(server) || (m_test != EZelNatTest::Binding && !Usable(m_changed)))
        return;
    // ProbeIdle measures its idle time from the last refresh actually sent.
    if (m_test == EZelNatTest::ProbeRefresh)
        m_lastRefreshSend = QzGetTickCount64();
    uint8_t* encoded = nullptr;
    uint32_t length = 0;
    request.Encode(&encoded, &length);
    TQzOwnedBlock<uint8_t> datagram(encoded);
    if (datagram == nullptr)
        return;
    // The target joins m_own, and the sink takes the encoded datagram released here.
    AddOwn(to);
    m_sink->SendSTUNPacket(to, datagram.release(), length);
}

// Resends the current request every m_resendInterval ms, up to m_maxTries times, then applies the
// test's silence outcome. With 200 ms and 5 tries, after a try at 1000 ms a tick at 1150 does
// nothing and a tick at 1201 sends; the tick after the fifth try takes the silence path.
void CZelSTUNFirewallDiscovery::NotifyTimeEvent(uint64_t now)
{
    // No try goes out before the servers are known.
    if (!TakeServers(now) || m_test == EZelNatTest::Idle)
        return;
    // ProbeIdle sends nothing. Once the idle time since the last refresh passes m_probeDuration,
    // the answer-from-afar probe starts.
    if (m_test == EZelNatTest::ProbeIdle) {
        if (now > m_lastRefreshSend + m_probeDuration) {
            StartTest(EZelNatTest::ProbeFromAfar);
            m_sink->SetTimer(50);
        }
        return;
    }
    if (m_lastSend != 0 && now <= m_lastSend + m_resendInterval)
        return;
    m_lastSend = now;
    if (m_tries == 0)
        NewTransaction();
    if (m_tries < m_maxTries) {
        CQzIPAddress server;
        // With no server left, a non-probe test ends here; a probe test only counts its tries
        // until it reaches its silence outcome.
        if (!CurrentServer(&server)) {
            if (!Row(m_test).probe) {
                if (m_mapped.IsNull())
                    FetchBackupAddress();
                Finish(m_forced != 0xFFFFFFFFu ? m_forced : ZEL_FIREWALL_NOT_DISCOVERED);
                return;
            }
        } else {
            Send(server);
        }
        ++m_tries;
        return;
    }
    Follow(Row(m_test).silence, nullptr, nullptr);
}

// Classify appears only in the Binding row's answer outcomes, so answer and local are always set
// when it is reached.
void CZelSTUNFirewallDiscovery::Follow(const TZelNatOutcome& outcome, const CZelSTUNMessage* answer,
                                       const CQzIPAddress* local)
{
    switch (outcome.go) {
    case EZelNatGo::Test:
        StartTest(outcome.test);
        return;
    case EZelNatGo::Result:
        Finish(outcome.type);
        return;
    case EZelNatGo::Classify:
        Classify(*answer, *local);
        return;
    case EZelNatGo::NextServer:
        NextServer();
        return;
    // The mapping is left to idle under a slow timer, and a new id makes late refresh answers
    // drop. ProbeIdle is set directly, since its timer step uses neither the tries nor m_lastSend.
    case EZelNatGo::Wait:
        m_sink->SetTimer(1000);
        NewTransaction();
        m_test = EZelNatTest::ProbeIdle;
        return;
    // The answer from afar arrived, so the mapping lived m_probeDuration ms. That duration is
    // reported, the next one is made longer, and a refresh starts the next round.
    case EZelNatGo::Proven: {
        uint64_t proven = m_probeDuration;
        m_lastProven = static_cast<uint32_t>(proven);
        m_sink->NotifyPortOpenDuration(m_lastProven);
        m_probeDuration = NextProbe(proven);
        StartTest(EZelNatTest::ProbeRefresh);
        return;
    }
    // The mapping closed within the duration: the last duration reported stands, and the timer
    // stops.
    case EZelNatGo::Stop:
        m_test = EZelNatTest::Idle;
        m_sink->SetTimer(0);
        return;
    case EZelNatGo::Ignore:
        return;
    }
}

// After silence to Binding, moves to the next server and tries it at once. Past the last server,
// the result is the forced type, or otherwise blocked.
void CZelSTUNFirewallDiscovery::NextServer()
{
    ++m_serverIndex;
    m_tries = 0;
    m_lastSend = 0;
    if (static_cast<uint32_t>(m_serverIndex) < m_servers.GetCount()) {
        NotifyTimeEvent(QzGetTickCount64());
        return;
    }
    if (m_mapped.IsNull())
        FetchBackupAddress();
    if (m_forced != 0xFFFFFFFFu) {
        Finish(m_forced);
    } else {
        m_serverIndex = 0;
        Finish(ZEL_FIREWALL_BLOCKED);
    }
}

// True when the mapped IP is one of the machine's interface addresses or the local address passed
// in, meaning the address was not translated.
bool CZelSTUNFirewallDiscovery::MappedIsLocal(const CQzIPAddress& local)
{
    CQzList<CQzIPAddress> mine;
    m_localAddresses(&mine);
    mine.AddTail(local);
    bool isLocal = false;
    for (auto pos = mine.GetHeadPosition(); pos != nullptr;) {
        if (mine.GetNext(pos).GetIP() == m_mapped.GetIP())
            isLocal = true;
    }
    return isLocal;
}

// For an answer without a second server address, m_changed is cleared so that Finish does not
// start probes.
void CZelSTUNFirewallDiscovery::Unclassified(const CZelSTUNMessage& answer, const CQzIPAddress& local)
{
    m_mapped = answer.mappedAddress;
    m_changed.Clear();
    if (m_forced != 0xFFFFFFFFu)
        Finish(m_forced);
    else
        Finish(MappedIsLocal(local) ? ZEL_FIREWALL_OPEN_IP : ZEL_FIREWALL_NOT_DISCOVERED);
}

void CZelSTUNFirewallDiscovery::Classify(const CZelSTUNMessage& answer, const CQzIPAddress& local)
{
    m_mapped = answer.mappedAddress;
    m_changed = answer.changedAddress;
    CQzIPAddress server;
    CurrentServer(&server);
    // The three addresses the tests may send to are recorded as the search's own.
    AddOwn(CQzIPAddress(server.GetIP(), m_changed.GetPort()));
    AddOwn(CQzIPAddress(m_changed.GetIP(), server.GetPort()));
    AddOwn(m_changed);
    const bool isLocal = MappedIsLocal(local);
    if (m_forced != 0xFFFFFFFFu) {
        Finish(m_forced);
        return;
    }
    // A kept port picks the change-both tests and a moved port the changed-port tests; a local
    // mapped IP picks the host path, any other the NAT path. Local port 5000 mapped to 5000 at an
    // outside address leads to NatChangeBoth; mapped to 6001, it leads to MovedNatToChangedPort.
    bool samePort = m_mapped.GetPort() == local.GetPort();
    if (samePort)
        StartTest(isLocal ? EZelNatTest::HostChangeBoth : EZelNatTest::NatChangeBoth);
    else
        StartTest(isLocal ? EZelNatTest::MovedHostToChangedPort : EZelNatTest::MovedNatToChangedPort);
}

void CZelSTUNFirewallDiscovery::OnPacketArrived(const CQzIPAddress& local, const uint8_t* data,
                                                uint32_t length)
{
    // An answer is dropped while the search is idle, or when it does not parse, is an error,
    // carries another transaction id, is not a binding response, or lacks a usable mapped address.
    if (m_test == EZelNatTest::Idle || data == nullptr)
        return;
    CZelSTUNMessage answer;
    uint32_t used = 0;
    if (!answer.Parse(data, length, &used) || answer.IsErrorResponse() ||
        !answer.HasTransactionId(m_transactionId) || answer.type != ZEL_STUN_BINDING_RESPONSE ||
        !Usable(answer.mappedAddress))
        return;
    if (!Usable(answer.changedAddress)) {
        // A server with no second address (RFC 5389 servers name none) tells the mapping
        // but not what kind of NAT made it.
        if (m_test == EZelNatTest::Binding)
            Unclassified(answer, local);
        return;
    }
    // As a trace, HostChangeBoth answered with the same mapping leads to HostToChangedAddress,
    // where the same mapping again gives open IP and silence gives blocked. A refresh's answers
    // change nothing; only running out of tries moves it on to the wait.
    const TTestRow& row = Row(m_test);
    Follow(Same(answer.mappedAddress, m_mapped) ? row.same : row.differs, &answer, &local);
}

// Returns the next probe duration in ms, in steps that grow with it. From 1000 it goes 16000,
// 31000, 46000, 61000, then 91000, since 61000 is past 60000. It never exceeds kProbeCap.
uint64_t CZelSTUNFirewallDiscovery::NextProbe(uint64_t proven)
{
    if (proven < 60000)
        return proven + 15000;
    if (proven < 300000)
        return proven + 30000;
    if (proven < 600000)
        return proven + 60000;
    if (proven < 1800000)
        return proven + 300000;
    if (proven < 86400000)
        return proven + 1800000;
    return std::min<uint64_t>(proven + 86400000, kProbeCap);
}

// Reports the type with the mapped address. When probes are possible, the first refresh goes out
// and the duration starts again from the setting.
void CZelSTUNFirewallDiscovery::Finish(uint32_t type)
{
    if (m_servers.IsEmpty() || !Usable(m_changed)) {
        // Without a server, or without the server's other address (no answer, or a server
        // that names none), no probe can be answered from afar: the search ends here,
        // with no timer left to wake the thread for tries that could send nothing.
        m_test = EZelNatTest::Idle;
        m_sink->SetTimer(0);
        m_own.RemoveAll();
        m_sink->NotifyFirewallType(type, m_mapped);
        return;
    }
    StartTest(EZelNatTest::ProbeRefresh);
    m_probeDuration = m_probeDurationSetting;
    m_own.RemoveAll();
    m_sink->NotifyFirewallType(type, m_mapped);
}

// When a backup page is set and fetched, fills in the mapped IP from it while keeping the mapped
// port.
void CZelSTUNFirewallDiscovery::FetchBackupAddress()
{
    const CQzString url = m_backupUrl;
    CQzString text;
    if (url.IsEmpty() || !m_fetch || !m_fetch(url.GetString(), &text))
        return;
    std::string page = text.GetString();
    std::string found;
    // After "Your ip is " (11 characters) and any blanks, the run of digits and dots is taken. A
    // page without that text must be a dotted number, with only blanks around it.
    size_t at = page.find("Your ip is ");
    if (at != std::string::npos) {
        size_t i = at + 11;
        while (i < page.size() && (page[i] == ' ' || page[i] == '\t' || page[i] == '\r' || page[i] == '\n'))
            ++i;
        while (i < page.size() && ((page[i] >= '0' && page[i] <= '9') || page[i] == '.'))
            found += page[i++];
    } else {
        // The whole page is the address; anything but a dotted number is refused.
        size_t begin = page.find_first_not_of(" \t\r\n");
        size_t end = page.find_last_not_of(" \t\r\n");
        if (begin != std::string::npos)
            found = page.substr(begin, end - begin + 1);
        if (found.find_first_not_of("0123456789.") != std::string::npos)
            found.clear();
    }
    CQzIPAddress address;
    // Only text that resolves to a non-null address replaces the IP.
    if (!found.empty() && address.Resolve(found.c_str(), 0) && !address.IsNull())
        m_mapped.Set(address.GetIP(), m_mapped.GetPort());
}
