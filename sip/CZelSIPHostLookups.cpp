/*
 * Resolves host names, and service names with their hosts, to IPv4 addresses, and caches each
 * outcome, found or failed, for a set life. A dotted address is answered at once without an entry;
 * a name gets an entry keyed by its lowercased text, whose query is polled by Settle, from the
 * lookup and from Process, which also drops settled entries past their life. A service lookup asks
 * for SRV records first and falls back to the name's own addresses. Both tables have a cap, and
 * once full, a new name fails until expired entries are dropped.
 */
#include "sip/CZelSIPHostLookups.h"

#include <arpa/inet.h>

#include <algorithm>

#include "QzNet/QzNetText.h"

namespace
{

// Folds only ASCII A to Z, so "Host.EXAMPLE" and "host.example" share one entry while other bytes
// stay as they are.
std::string Lower(const char* text)
{
    std::string key = text;
    std::transform(key.begin(), key.end(), key.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    return key;
}

} // namespace

EZelLookUp CZelSIPHostLookups::LookUp(const CQzString& host, uint16_t port, uint64_t now,
                                      CQzIPAddress& address)
{
    // Cleared first, so the caller's address holds nothing from before unless the result is Found.
    address.Clear();
    if (host.IsEmpty())
        return EZelLookUp::Failed;
    in_addr dotted{};
    if (inet_pton(AF_INET, host.GetString(), &dotted) == 1) {
        address.Set(ntohl(dotted.s_addr), port);
        return address.IsNull() ? EZelLookUp::Failed : EZelLookUp::Found;
    }
    const std::string key = Lower(host.GetString());
    auto found = m_names.find(key);
    if (found == m_names.end()) {
        // A full table first drops what has expired; only when nothing could be dropped is the new
        // name refused rather than made room for.
        if (m_names.size() >= kMaxNames)
            Process(now);
        if (m_names.size() >= kMaxNames)
            return EZelLookUp::Failed;
        TName name;
        name.query = std::make_unique<CQzDnsQuery>();
        name.query->SetWatch(m_watch);
        name.query->Start(key.c_str(), m_nameServers, port, kTries, kTryMs, now);
        found = m_names.emplace(key, std::move(name)).first;
        // Polled once at once, so an answer already at hand is Found on this very call; an
        // existing entry is settled only by Process.
        Settle(found->second, now);
    }
    const TName& name = found->second;
    if (name.state == EZelLookUp::Found)
        address.Set(name.ip, port);
    return name.state;
}

void CZelSIPHostLookups::Settle(TName& name, uint64_t now)
{
    if (name.state != EZelLookUp::Waiting)
        return;
    const CQzDnsQuery::EState state = name.query->Poll(now);
    if (state == CQzDnsQuery::Waiting)
        return;
    // Only the first non-null address is kept; a result that is not Found leaves ip as it was.
    for (const CQzIPAddress& address : name.query->GetResult()) {
        if (state == CQzDnsQuery::Found && !address.IsNull()) {
            name.ip = address.GetIP();
            break;
        }
    }
    if (name.ip != 0) {
        name.state = EZelLookUp::Found;
        name.until = now + kFoundLifeMs;
    } else {
        name.state = EZelLookUp::Failed;
        name.until = now + kFailedLifeMs;
    }
    // Freed once settled: a cached entry holds no query, and Settle returns early on it from then
    // on.
    name.query.reset();
}

void CZelSIPHostLookups::Process(uint64_t now)
{
    for (auto it = m_names.begin(); it != m_names.end();) {
        Settle(it->second, now);
        // An entry still waiting is never erased, however old, so it counts against the cap until
        // its query ends.
        if (it->second.state != EZelLookUp::Waiting && now > it->second.until)
            it = m_names.erase(it);
        else
            ++it;
    }
    for (auto it = m_services.begin(); it != m_services.end();) {
        Settle(it->second, now);
        if (it->second.state != EZelLookUp::Waiting && now > it->second.until)
            it = m_services.erase(it);
        else
            ++it;
    }
}

bool CZelSIPHostLookups::IsWaiting() const
{
    for (const auto& [key, name] : m_names) {
        if (name.state == EZelLookUp::Waiting)
            return true;
    }
    for (const auto& [key, service] : m_services) {
        if (service.state == EZelLookUp::Waiting)
            return true;
    }
    return false;
}

EZelLookUp CZelSIPHostLookups::LookUpService(const CQzString& service, const CQzString& hostPort,
                                             uint16_t defaultPort, uint64_t now, CQzList<CQzIPAddress>& list)
{
    std::string host = hostPort.GetString();
    uint16_t port = defaultPort;
    bool portGiven = false;
    // The last colon splits off a port: "host:5070" gives port 5070, marks it given and leaves
    // "host".
    const size_t colon = host.rfind(':');
    if (colon != std::string::npos) {
        uint16_t value = 0;
        // A port text that does not read, or reads as zero, fails the whole lookup.
        if (!QzReadPortText(host.c_str() + colon + 1, value) || value == 0)
            return EZelLookUp::Failed;
        port = value;
        portGiven = true;
        host.resize(colon);
    }
    if (host.empty())
        return EZelLookUp::Failed;
    in_addr dotted{};
    if (inet_pton(AF_INET, host.c_str(), &dotted) == 1) {
        const CQzIPAddress address(ntohl(dotted.s_addr), port);
        if (address.IsNull())
            return EZelLookUp::Failed;
        list.AddTail(address);
        return EZelLookUp::Found;
    }
    // The '?' keeps a lookup on the default port apart from one that named that port: "host:5060"
    // and "host" with default 5060 differ, since only the latter may use SRV records.
    const std::string key = std::string(service.GetString()) + " " + Lower(host.c_str()) + ":" +
                            std::to_string(port) + (portGiven ? "" : "?");
    auto found = m_services.find(key);
    if (found == m_services.end()) {
        if (m_services.size() >= kMaxServices)
            Process(now);
        if (m_services.size() >= kMaxServices)
            return EZelLookUp::Failed;
        TService entry;
        entry.host = host;
        entry.port = port;
        entry.query = std::make_unique<CQzDnsQuery>();
        entry.query->SetWatch(m_watch);
        // The SRV step is skipped when a port was given, when no name servers are set, or when it
        // cannot start; the host step runs in its place.
        if (portGiven || m_nameServers.IsEmpty() ||
            entry.query->StartService(service.GetString(), host.c_str(), m_nameServers, kTries, kTryMs,
                                      now) == CQzDnsQuery::Failed)
            StartHostStep(entry, now);
        found = m_services.emplace(key, std::move(entry)).first;
    }
    // Unlike LookUp, every call polls the entry, not only the first.
    Settle(found->second, now);
    const TService& entry = found->second;
    if (entry.state == EZelLookUp::Found) {
        for (const CQzIPAddress& address : entry.found)
            list.AddTail(address);
    }
    return entry.state;
}

void CZelSIPHostLookups::StartHostStep(TService& service, uint64_t now)
{
    service.step = EServiceStep::Host;
    if (!m_nameServers.IsEmpty())
        service.query->Start(service.host.c_str(), m_nameServers, service.port, kTries, kTryMs, now);
    else
        service.query->StartSystem(service.host.c_str(), service.port, kTries * kTryMs, now);
}

void CZelSIPHostLookups::Settle(TService& service, uint64_t now)
{
    while (service.step != EServiceStep::Settled) {
        const CQzDnsQuery::EState state = service.query->Poll(now);
        if (state == CQzDnsQuery::Waiting)
            return;
        if (state == CQzDnsQuery::Found && !service.query->GetResult().IsEmpty()) {
            service.found = service.query->GetResult();
        } else if (service.step == EServiceStep::Service) {
            StartHostStep(service, now); // no SRV records: the name's own addresses
            // Polls the new query at once, in the same call, rather than waiting for the next.
            continue;
        }
        service.step = EServiceStep::Settled;
    }
    // Reached on every call once settled; only the first settlement frees the query and sets the
    // life.
    if (service.state != EZelLookUp::Waiting)
        return;
    service.query.reset();
    if (service.found.IsEmpty()) {
        service.state = EZelLookUp::Failed;
        service.until = now + kFailedLifeMs;
    } else {
        service.state = EZelLookUp::Found;
        service.until = now + kFoundLifeMs;
    }
}
