#pragma once
// Finds the kind of NAT or firewall in front of the phone with the classic STUN tests,
// then measures how long an idle UDP mapping stays open (send, wait, ask the server to
// answer from another address to the mapping; grow the wait after every success). A
// plain member of the relay client: it runs on that thread, sends through that
// component's socket and is stepped by its timer; every time it reads is the tick count.
#include <cstdint>
#include <functional>

#include "QzNet/CQzIPAddress.h"
#include "QzUtils/CQzList.h"
#include "QzUtils/CQzString.h"
#include "app/CZelSTUNMessage.h"
#include "app/ZelFirewallType.h"
#include "app/ZelSTUNServers.h"
#include "services/IZelDiscoverFirewallTypeAndPortOpenDurationUsingSTUNSink.h"

class IZelAppModule;
struct TZelNatOutcome;

// The tests of discovery, each one Binding Request and what its answer, a changed
// mapping or silence leads to. The first test sorts the path by what it shows: the
// host's own address ("Host"), a NAT that kept the local port ("Nat"), or a mapping on
// another port ("Moved"); the probe tests then measure how long a mapping stays open.
enum class EZelNatTest : uint32_t {
    Idle = 0,
    Binding = 1,                 // to the server
    HostChangeBoth = 2,          // answered from the server's other IP and port
    HostToChangedIP = 3,         // to the other IP, the server's port
    HostToChangedAddress = 4,    // to the other IP and port
    NatChangeBoth = 5,           // as HostChangeBoth, behind a NAT
    NatToChangedIP = 6,          // as HostToChangedIP, behind a NAT
    NatToChangedAddress = 7,     // as HostToChangedAddress, behind a NAT
    NatChangePort = 8,           // answered from the server's other port
    MovedNatToChangedPort = 9,   // to the server's IP, the other port
    MovedHostToChangedPort = 10, // the same, no NAT
    MovedNatChangeBoth = 11,     // answered from the server's other IP and port
    MovedHostChangeBoth = 12,    // the same, no NAT
    ProbeRefresh = 13,           // plain requests that keep the mapping fresh
    ProbeIdle = 14,              // no request: the mapping idles for the probe duration
    ProbeFromAfar = 15,          // answered from another IP to the mapping
};

class CZelSTUNFirewallDiscovery
{
  public:
    // The backup server's page (a plain GET); false when it could not be fetched.
    using Fetch = std::function<bool(const char* url, CQzString* text)>;
    // The host's own IPv4 addresses.
    using LocalAddresses = std::function<void(CQzList<CQzIPAddress>* out)>;

    CZelSTUNFirewallDiscovery(IZelAppModule& app,
                              IZelDiscoverFirewallTypeAndPortOpenDurationUsingSTUNSink* sink);

    void ReloadSettings();
    void Restart();
    void NotifyTimeEvent(uint64_t now);
    bool IsOwnPacket(const CQzIPAddress& from) const;
    // local: the shared socket's local address.
    void OnPacketArrived(const CQzIPAddress& local, const uint8_t* data, uint32_t length);
    void StartTest(EZelNatTest test);
    void Finish(uint32_t type);

    void SetFetch(Fetch fetch) { m_fetch = std::move(fetch); }
    void SetLocalAddresses(LocalAddresses local) { m_localAddresses = std::move(local); }

    EZelNatTest GetTest() const { return m_test; }
    uint64_t GetProbeDuration() const { return m_probeDuration; }
    uint32_t GetLastProvenDuration() const { return m_lastProven; }
    const CQzIPAddress& GetMappedAddress() const { return m_mapped; }
    const CQzList<CQzIPAddress>& GetServers() const { return m_servers; }
    bool IsLookingUpServers() const { return m_lookUp.IsWaiting(); }
    // The next probe after proven ms stood.
    static uint64_t NextProbe(uint64_t proven);

  private:
    bool CurrentServer(CQzIPAddress* server) const;
    void Send(const CQzIPAddress& server);
    // Where an answer (with the socket's local address) or silence (null) leads.
    void Follow(const TZelNatOutcome& outcome, const CZelSTUNMessage* answer, const CQzIPAddress* local);
    // The looked-up servers, once the answer is in; false while it is awaited.
    bool TakeServers(uint64_t now);
    void NextServer();
    void Classify(const CZelSTUNMessage& answer, const CQzIPAddress& local);
    // The first answer of a server that names no changed address: the mapping alone.
    void Unclassified(const CZelSTUNMessage& answer, const CQzIPAddress& local);
    // The mapped address is one of this machine's (or the socket's own).
    bool MappedIsLocal(const CQzIPAddress& local);
    void NewTransaction();
    void FetchBackupAddress();
    void AddOwn(const CQzIPAddress& address);

    IZelAppModule& m_app;
    IZelDiscoverFirewallTypeAndPortOpenDurationUsingSTUNSink* m_sink;
    EZelNatTest m_test = EZelNatTest::Idle;
    uint32_t m_tries = 0;
    uint64_t m_lastSend = 0;
    uint8_t m_transactionId[ZEL_STUN_TRANSACTION_ID_SIZE] = {};
    uint32_t m_resendInterval = 200;
    uint32_t m_maxTries = 5;
    uint32_t m_forced = 0xFFFFFFFFu;
    bool m_loaded = false;
    CQzString m_primary;
    CQzString m_secondary;
    CQzList<CQzIPAddress> m_servers;
    // The servers' names are looked up polled; the tries wait for the answer.
    CZelSTUNServersLookUp m_lookUp;
    int32_t m_serverIndex = 0;
    CQzIPAddress m_mapped;
    CQzIPAddress m_changed;
    CQzList<CQzIPAddress> m_own;
    uint64_t m_probeDuration = 1000;
    // Read with the other settings, so that the type is told without a settings read.
    uint32_t m_probeDurationSetting = 1000;
    CQzString m_backupUrl;
    uint64_t m_lastRefreshSend = 0;
    uint32_t m_lastProven = 0;
    Fetch m_fetch;
    LocalAddresses m_localAddresses;
};
