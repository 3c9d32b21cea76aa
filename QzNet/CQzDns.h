#pragma once
// Host look-up and discovery of the machine's own addresses. Every call of CQzDns blocks
// the calling thread while the system resolver or our own client works; CQzDnsQuery is
// the look-up that never does.
#include <cstdint>
#include <memory>
#include <string>

#include "QzNet/CQzIPAddress.h"
#include "QzNet/QzNetSocket.h"
#include "QzUtils/CQzList.h"
#include "QzUtils/CQzString.h"

class CQzDns
{
  public:
    // The addresses of a dotted text or a host name ("host[:port]"), each with the port
    // (a port in the text wins). An empty host gives the machine's own addresses. With
    // randomise set, each address goes to the head or the tail by a coin toss.
    static void GetHostByName(const char* text, CQzList<CQzIPAddress>& list, uint16_t port, bool randomise);

    // Looks the address's host name (or dotted text) up again; port 0 keeps its own port.
    // False, and the address unchanged, when nothing was found.
    static bool Resolve(CQzIPAddress& address, uint16_t port);

    // The machine's first public address (never a loopback one), or its first private one
    // (a loopback address as the last resort); false when none was found.
    static bool GetLocalAddress(CQzIPAddress& address, uint16_t port, bool wantPublic);
    static bool GetLocalPublicAddress(CQzIPAddress& address, uint16_t port)
    {
        return GetLocalAddress(address, port, true);
    }
    static bool GetLocalPrivateAddress(CQzIPAddress& address, uint16_t port)
    {
        return GetLocalAddress(address, port, false);
    }

    // DNS SRV look-up (CQzDnsSrv.cpp) through our own UDP client: the SRV records of
    // prefix + "." + domain from the name servers in turn (port 53 when a server has
    // none), tries at least once per server, each try waiting up to timeoutMs. Answers
    // count only from the server asked, with the query's random id and question. The
    // result holds the targets' addresses with their SRV ports, by priority and weight;
    // answers are cached process-wide for their TTL (at most 24 minutes), a name that
    // does not exist for 5 seconds. True when the result came from the cache (it may
    // then be empty) or an answer gave at least one address.
    static bool LookupSRV(const char* prefix, const char* domain, const CQzList<CQzIPAddress>& nameServers,
                          CQzList<CQzIPAddress>& result, uint32_t tries, uint32_t timeoutMs);

    // The A records of a host name from the name servers in turn, as LookupSRV asks
    // (not cached), each address with the port. True when at least one was found.
    static bool LookupA(const char* host, const CQzList<CQzIPAddress>& nameServers, uint16_t port,
                        CQzList<CQzIPAddress>& result, uint32_t tries, uint32_t timeoutMs);

    // Appends the machine's IPv4 name servers (the nameserver lines of /etc/resolv.conf),
    // port 53; true when at least one was found.
    static bool GetNameServers(CQzList<CQzIPAddress>& list);
    static bool GetNameServersFromFile(const char* path, CQzList<CQzIPAddress>& list);

    // Splits off the text before the first ","; rest keeps what follows it (or empties).
    static CQzString NextToken(CQzString& rest);
};

// Told of the socket a look-up's answers come to while it waits, so that its owner can
// be woken when one arrives rather than find it on its next poll. Called on the thread
// that starts and polls the look-up; Unwatch always comes before the socket closes.
// Watch is true when the owner will be woken for what arrives on the socket.
struct IQzDnsWatch {
    virtual bool Watch(SOCKET socket) = 0;
    virtual void Unwatch(SOCKET socket) = 0;

  protected:
    ~IQzDnsWatch() = default;
};

// One A or SRV look-up through our own DNS client that never waits: Start sends the
// first try; Poll, called from the owner's timer with its clock, reads what has arrived
// and sends the next try when a try's time is up. Answers are checked as LookupA and
// LookupSRV check them.
class CQzDnsQuery
{
  public:
    enum EState { Waiting, Found, Failed };

    CQzDnsQuery();
    ~CQzDnsQuery();
    CQzDnsQuery(const CQzDnsQuery&) = delete;
    CQzDnsQuery& operator=(const CQzDnsQuery&) = delete;

    // As LookupA: the addresses of a host name, each with the port; tries at least
    // once per server, each try lasting timeoutMs of the clock given to Poll. Failed at
    // once for a dotted address, an empty name or no server.
    EState Start(const char* host, const CQzList<CQzIPAddress>& nameServers, uint16_t port, uint32_t tries,
                 uint32_t timeoutMs, uint64_t now);
    // As LookupSRV, through the same cache: Found or Failed at once on a cached answer
    // (Failed when it holds no address). Targets that came without addresses are asked
    // for their A records in turn, each as Start asks (at most kMaxTargetLookUps of
    // them; the rest are left out), and the answer is cached once they have settled.
    EState StartService(const char* prefix, const char* domain, const CQzList<CQzIPAddress>& nameServers,
                        uint32_t tries, uint32_t timeoutMs, uint64_t now);
    // The addresses of a host name from the system resolver (the hosts file and the
    // system's own name servers), on the look-up module's worker thread: Failed at
    // once as Start fails, or when the worker has too many names; Failed when no
    // answer came within timeoutMs of the clock given to Poll.
    EState StartSystem(const char* host, uint16_t port, uint32_t timeoutMs, uint64_t now);
    // The watch told of the sockets of the look-ups started from now on (the targets'
    // look-ups included); null: none. It must outlive them.
    void SetWatch(IQzDnsWatch* watch) { m_watch = watch; }
    EState Poll(uint64_t now);
    // When Poll must run though its owner was not woken: the end of the try while every
    // socket the look-up waits on is watched; 0 while it is read by polling alone (the
    // system resolver's, or a socket the watch did not take); UINT64_MAX when it waits
    // for nothing.
    uint64_t GetPollDue() const;
    EState GetState() const { return m_state; }
    // The addresses found (Found only).
    const CQzList<CQzIPAddress>& GetResult() const { return m_result; }

    static constexpr size_t kMaxTargetLookUps = 8;
    // Datagrams one Poll reads at most; the rest wait for the next one.
    static constexpr uint32_t kMaxReadsPerPoll = 16;

  private:
    struct TState;
    void PollTargets(uint64_t now);
    void Begin(const std::string& name, bool service, const CQzList<CQzIPAddress>& nameServers, uint16_t port,
               uint32_t tries, uint32_t timeoutMs, uint64_t now);
    void NextTry(uint64_t now);
    void Finish(EState state);

    EState m_state = Failed;
    IQzDnsWatch* m_watch = nullptr;
    std::unique_ptr<TState> m_query;
    CQzList<CQzIPAddress> m_result;
};
