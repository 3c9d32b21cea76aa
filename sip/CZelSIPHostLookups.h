#pragma once
// Host names of a dialog's peer (its Contact, Record-Route or party, all from received
// messages) made addresses without ever blocking the SIP thread: a name goes to our own
// DNS client, which asks in the background with its bounded tries and time-outs while
// the request that needs it waits. The table of names is bounded, and so is how long an
// answer is kept.
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "QzNet/CQzDns.h"
#include "QzNet/CQzIPAddress.h"
#include "QzUtils/CQzList.h"
#include "QzUtils/CQzString.h"

enum class EZelLookUp { Found, Waiting, Failed };

class CZelSIPHostLookups
{
  public:
    // Names known or asked at once; a name beyond them fails until one has gone.
    static constexpr size_t kMaxNames = 32;
    static constexpr uint64_t kFoundLifeMs = 60000;
    static constexpr uint64_t kFailedLifeMs = 5000;
    static constexpr uint32_t kTries = 2;
    static constexpr uint32_t kTryMs = 800;

    void SetNameServers(const CQzList<CQzIPAddress>& servers) { m_nameServers = servers; }
    // Told of the sockets of the look-ups started from now on (null: none); it must
    // outlive them.
    void SetWatch(IQzDnsWatch* watch) { m_watch = watch; }
    // The address of host with the port: a dotted address at once; a name as its
    // look-up has found it, else Waiting while it runs (started here) or Failed (no
    // name server, no answer, no such name, the table full).
    EZelLookUp LookUp(const CQzString& host, uint16_t port, uint64_t now, CQzIPAddress& address);
    // The addresses of a host the settings name for a service (the general outbound
    // proxy), "host[:port]": a dotted address at once; a name by the SRV records of
    // service + name, else by its own addresses with the port (defaultPort when the
    // text has none; a text with a port skips the SRV records). Names go to the name
    // servers, or to the system resolver on its worker thread when there are none.
    // Found with the list, Waiting while it runs (started here; called again, it reads
    // what has arrived), Failed when nothing was found or kMaxServices are known.
    EZelLookUp LookUpService(const CQzString& service, const CQzString& hostPort, uint16_t defaultPort,
                             uint64_t now, CQzList<CQzIPAddress>& list);
    // Takes the answers that have arrived and forgets what has outlived its time.
    void Process(uint64_t now);
    void Clear()
    {
        m_names.clear();
        m_services.clear();
    }
    size_t GetCount() const { return m_names.size() + m_services.size(); }
    // Whether a look-up is under way (its answer is read by Process).
    bool IsWaiting() const;

    static constexpr size_t kMaxServices = 4;

  private:
    struct TName {
        std::unique_ptr<CQzDnsQuery> query; // while Waiting
        EZelLookUp state = EZelLookUp::Waiting;
        uint32_t ip = 0;
        uint64_t until = 0; // Found and Failed: forgotten after
    };
    void Settle(TName& name, uint64_t now);

    enum class EServiceStep { Service, Host, Settled };
    struct TService {
        EServiceStep step = EServiceStep::Service;
        std::unique_ptr<CQzDnsQuery> query; // while not settled
        std::string host;
        uint16_t port = 0;
        EZelLookUp state = EZelLookUp::Waiting;
        CQzList<CQzIPAddress> found;
        uint64_t until = 0; // once settled: forgotten after
    };
    void StartHostStep(TService& service, uint64_t now);
    void Settle(TService& service, uint64_t now);

    CQzList<CQzIPAddress> m_nameServers;
    IQzDnsWatch* m_watch = nullptr;
    std::map<std::string, TName> m_names;       // by lower-case name
    std::map<std::string, TService> m_services; // by service, lower-case text and port
};
