// The DNS SRV half of CQzDns: the machine's name servers and our own UDP client, its
// answers checked and cached.
#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "QzNet/CQzDns.h"
#include "QzUtils/CQzErrorStack.h"
#include "QzNet/CQzNetDNSSRVCache.h"
#include "QzNet/CQzSocket.h"
#include "QzNet/QzDnsWire.h"
#include "QzUtils/QzUtilsHelpers.h"

namespace
{

constexpr uint16_t kDnsPort = 53;
constexpr uint32_t kReceiveSize = 1024;
constexpr uint64_t kNameErrorLifetimeMs = 5000;

// One query sent in this call: the id it carried and the server it went to. Answers
// are taken only from that server's address and port.
struct PendingQuery {
    uint16_t id;
    CQzIPAddress server;
};

// A fresh random id, not used by another query of this call. False when the random
// source fails: a guessable id would let anyone on the path forge the answer.
bool NewQueryId(const std::vector<PendingQuery>& pending, uint16_t& id)
{
    for (int attempt = 0; attempt < 16; ++attempt) {
        if (!QzRandomBytes(&id, sizeof(id)))
            return false;
        bool used = false;
        for (const PendingQuery& p : pending)
            used = used || p.id == id;
        if (!used)
            return true;
    }
    return false;
}

const PendingQuery* FindPending(const std::vector<PendingQuery>& pending, uint16_t id)
{
    for (const PendingQuery& p : pending)
        if (p.id == id)
            return &p;
    return nullptr;
}

// The addresses of the ordered targets, each with its SRV port; a target that came
// without addresses is looked up by name.
void CollectAddresses(const std::vector<QzDnsWire::Target>& targets, CQzList<CQzIPAddress>& result)
{
    for (const QzDnsWire::Target& target : targets) {
        if (!target.addresses.empty()) {
            for (uint32_t ip : target.addresses)
                result.AddTail(CQzIPAddress(ip, target.port));
            continue;
        }
        CQzList<CQzIPAddress> found;
        CQzDns::GetHostByName(target.name.c_str(), found, target.port, true);
        for (const CQzIPAddress& address : found)
            result.AddTail(address);
    }
}

enum class TryOutcome { NextTry, Found, NameError };

// Asks the servers in turn for the records of one name and type until take accepts an
// answer (Records) or a server says the name does not exist (NameError); each try waits
// up to timeoutMs. Answers count only from the server asked, with the query's random id
// and question.
QzDnsWire::AnswerKind Ask(const std::string& queryName, uint16_t type,
                          const CQzList<CQzIPAddress>& nameServers, uint32_t tries, uint32_t timeoutMs,
                          const std::function<bool(const QzDnsWire::Answer&)>& take)
{
    std::vector<CQzIPAddress> servers;
    for (const CQzIPAddress& server : nameServers)
        servers.push_back(server);
    const uint32_t serverCount = static_cast<uint32_t>(servers.size());
    if (serverCount == 0)
        return QzDnsWire::AnswerKind::Failure;
    if (tries < serverCount)
        tries = serverCount;

    // A name that cannot be put in a query fails before any traffic.
    std::vector<uint8_t> probe;
    if (!QzDnsWire::BuildQuery(queryName, 0, type, probe))
        return QzDnsWire::AnswerKind::Bad;

    CQzSocket socket;
    // The wrapper does not own its handle: every way out of the look-up closes it.
    struct CloseAtEnd {
        CQzSocket& socket;
        ~CloseAtEnd() { socket.Close(); }
    } closeAtEnd{socket};
    std::vector<PendingQuery> pending;
    std::vector<uint8_t> buffer(kReceiveSize);
    for (uint32_t attempt = 0; attempt < tries; ++attempt) {
        if (!socket.IsValid() && !socket.Create(1))
            return QzDnsWire::AnswerKind::Failure;

        CQzIPAddress server = servers[attempt % serverCount];
        if (server.GetPort() == 0)
            server.SetPort(kDnsPort);

        uint16_t id = 0;
        if (!NewQueryId(pending, id))
            return QzDnsWire::AnswerKind::Failure;
        std::vector<uint8_t> query;
        QzDnsWire::BuildQuery(queryName, id, type, query);
        pending.push_back(PendingQuery{id, server});
        if (!socket.SendTo(query.data(), static_cast<uint32_t>(query.size()), server, 0))
            continue;

        // Wait for this try's answer. Datagrams that are not an answer to one of
        // our queries, from the server it went to, are dropped and the wait goes on.
        const uint64_t deadline = QzGetTickCount64() + timeoutMs;
        for (;;) {
            const uint64_t now = QzGetTickCount64();
            if (now >= deadline)
                break;
            const int ready =
                socket.WaitReadable(static_cast<int32_t>(std::min<uint64_t>(deadline - now, 0x7FFFFFFF)));
            if (ready == SOCKET_ERROR) {
                socket.Close();
                break;
            }
            if (ready == 0)
                break;

            uint32_t received = 0;
            CQzIPAddress sender;
            if (!socket.RecvFrom(buffer.data(), kReceiveSize, received, sender, 0) || received == 0)
                break;

            uint16_t answerId = 0;
            const PendingQuery* asked = nullptr;
            if (QzDnsWire::ReadId(buffer.data(), received, answerId))
                asked = FindPending(pending, answerId);
            if (asked == nullptr || !(sender == asked->server))
                continue;

            QzDnsWire::Answer answer;
            QzDnsWire::AnswerKind kind =
                QzDnsWire::ParseAnswer(buffer.data(), received, queryName, answer, type);
            if (kind == QzDnsWire::AnswerKind::NameError)
                return kind;
            if (kind != QzDnsWire::AnswerKind::Records)
                break; // malformed, or a server failure or refusal: the next try
            if (take(answer))
                return kind;
            break; // nothing usable in it: the next try
        }
    }
    return QzDnsWire::AnswerKind::Failure;
}

} // namespace

bool CQzDns::LookupSRV(const char* prefix, const char* domain, const CQzList<CQzIPAddress>& nameServers,
                       CQzList<CQzIPAddress>& result, uint32_t tries, uint32_t timeoutMs)
{
    try {
        result.RemoveAll();
        if (prefix == nullptr || *prefix == 0 || domain == nullptr || *domain == 0 || nameServers.IsEmpty())
            return false;

        CQzString service(prefix);
        service.TrimRight(".");
        CQzString zone(domain);
        zone.TrimLeft(".");
        if (zone.Find(':') >= 0 || inet_addr(zone) != INADDR_NONE)
            return false;
        CQzString name = service + "." + zone;
        const std::string queryName(static_cast<const char*>(name));

        if (CQzNetDNSSRVCache::Instance().Lookup(name, result))
            return true;

        auto take = [&](const QzDnsWire::Answer& answer) {
            std::vector<QzDnsWire::Target> targets;
            uint64_t lifetimeMs = 0;
            QzDnsWire::OrderTargets(answer, targets, lifetimeMs);
            result.RemoveAll();
            CollectAddresses(targets, result);
            CQzNetDNSSRVCache::Instance().Store(name, lifetimeMs != 0 ? QzGetTickCount64() + lifetimeMs : 0,
                                                result);
            return !result.IsEmpty();
        };
        const QzDnsWire::AnswerKind kind =
            Ask(queryName, QzDnsWire::kTypeSRV, nameServers, tries, timeoutMs, take);
        if (kind == QzDnsWire::AnswerKind::NameError) {
            CQzList<CQzIPAddress> none;
            CQzNetDNSSRVCache::Instance().Store(name, QzGetTickCount64() + kNameErrorLifetimeMs, none);
            return false;
        }
        return kind == QzDnsWire::AnswerKind::Records && !result.IsEmpty();
    } catch (...) {
        QZ_REPORT_FATAL();
        result.RemoveAll();
        return false;
    }
}

bool CQzDns::LookupA(const char* host, const CQzList<CQzIPAddress>& nameServers, uint16_t port,
                     CQzList<CQzIPAddress>& result, uint32_t tries, uint32_t timeoutMs)
{
    try {
        result.RemoveAll();
        if (host == nullptr || *host == 0)
            return false;
        CQzString name(host);
        name.TrimRight(".");
        if (name.IsEmpty() || name.Find(':') >= 0 || inet_addr(name) != INADDR_NONE)
            return false;
        auto take = [&](const QzDnsWire::Answer& answer) {
            for (const QzDnsWire::AddressRecord& a : answer.addresses)
                result.AddTail(CQzIPAddress(a.address, port));
            return !result.IsEmpty();
        };
        return Ask(std::string(static_cast<const char*>(name)), QzDnsWire::kTypeA, nameServers, tries,
                   timeoutMs, take) == QzDnsWire::AnswerKind::Records;
    } catch (...) {
        QZ_REPORT_FATAL();
        result.RemoveAll();
        return false;
    }
}

CQzString CQzDns::NextToken(CQzString& rest)
{
    CQzString token;
    try {
        const int32_t comma = rest.Find(',');
        if (comma < 0) {
            token = rest;
            rest = "";
        } else {
            token = rest.Left(comma);
            rest = rest.Mid(comma + 1);
        }
    } catch (...) {
        QZ_REPORT_FATAL();
    }
    return token;
}

bool CQzDns::GetNameServers(CQzList<CQzIPAddress>& list)
{
    return GetNameServersFromFile("/etc/resolv.conf", list);
}

bool CQzDns::GetNameServersFromFile(const char* path, CQzList<CQzIPAddress>& list)
{
    bool found = false;
    try {
        std::unique_ptr<FILE, int (*)(FILE*)> file(path != nullptr ? std::fopen(path, "re") : nullptr,
                                                   std::fclose);
        if (file == nullptr)
            return false;
        char line[512];
        bool continuation = false;
        while (std::fgets(line, sizeof(line), file.get()) != nullptr) {
            // The tail of an over-long line is not a line of its own.
            const bool partOfLine = continuation;
            continuation = std::strchr(line, '\n') == nullptr;
            if (partOfLine)
                continue;
            // "nameserver ADDRESS", blanks around; '#' and ';' start comments.
            char keyword[16] = {0};
            char value[64] = {0};
            if (std::sscanf(line, " %15s %63s", keyword, value) != 2 ||
                std::strcmp(keyword, "nameserver") != 0)
                continue;
            in_addr parsed{};
            if (inet_pton(AF_INET, value, &parsed) != 1)
                continue; // IPv6 servers are not used
            CQzIPAddress server(ntohl(parsed.s_addr), kDnsPort);
            if (server.IsNull())
                continue;
            list.AddTail(server);
            found = true;
        }
    } catch (...) {
        QZ_REPORT_FATAL();
    }
    return found;
}
