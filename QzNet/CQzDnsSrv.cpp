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
#include "QzNet/QzHostLookup.h"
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

// The queries of one look-up and the checks of what comes back, shared by the look-ups
// that wait for their answer and the one that never waits (CQzDnsQuery). Answers count
// only from the server asked, with the query's random id and question.
class DnsExchange
{
  public:
    DnsExchange() = default;
    DnsExchange(const DnsExchange&) = delete;
    DnsExchange& operator=(const DnsExchange&) = delete;
    // The wrapper does not own its handle: every way out of the look-up closes it.
    ~DnsExchange() { CloseSocket(); }

    // Told of the socket from its making to its closing.
    void SetWatch(IQzDnsWatch* watch) { m_watch = watch; }

    // False, with the kind of failure, when nothing can be asked: no server, or a name
    // that cannot be put in a query.
    bool Begin(const std::string& queryName, uint16_t type, const CQzList<CQzIPAddress>& nameServers,
               uint32_t tries, QzDnsWire::AnswerKind& failure)
    {
        m_queryName = queryName;
        m_type = type;
        for (const CQzIPAddress& server : nameServers)
            m_servers.push_back(server);
        failure = QzDnsWire::AnswerKind::Failure;
        if (m_servers.empty())
            return false;
        m_tries = std::max<uint32_t>(tries, static_cast<uint32_t>(m_servers.size()));
        std::vector<uint8_t> probe;
        if (!QzDnsWire::BuildQuery(queryName, 0, type, probe)) {
            failure = QzDnsWire::AnswerKind::Bad;
            return false;
        }
        return true;
    }

    enum class TryStart { Sent, NotSent, Over };
    // Sends the next try to the next server in turn; NotSent when that send failed (the
    // try is used up), Over when no try is left or the socket cannot be had.
    TryStart SendNext()
    {
        if (m_attempt >= m_tries)
            return TryStart::Over;
        if (!m_socket.IsValid()) {
            if (!m_socket.Create(1))
                return TryStart::Over;
            m_watched = m_watch != nullptr && m_watch->Watch(m_socket.GetHandle());
        }
        CQzIPAddress server = m_servers[m_attempt % m_servers.size()];
        ++m_attempt;
        if (server.GetPort() == 0)
            server.SetPort(kDnsPort);
        uint16_t id = 0;
        if (!NewQueryId(m_pending, id))
            return TryStart::Over;
        std::vector<uint8_t> query;
        QzDnsWire::BuildQuery(m_queryName, id, m_type, query);
        m_pending.push_back(PendingQuery{id, server});
        if (!m_socket.SendTo(query.data(), static_cast<uint32_t>(query.size()), server, 0))
            return TryStart::NotSent;
        return TryStart::Sent;
    }

    enum class Verdict { Ignore, NextTry, Done };
    // Reads one waiting datagram. Ignore: not an answer to one of our queries from the
    // server it went to; NextTry: nothing usable came (the socket failed, a malformed
    // answer, a server failure, records take did not accept); Done: kind holds the
    // name error or the records take accepted.
    Verdict Read(const std::function<bool(const QzDnsWire::Answer&)>& take, QzDnsWire::AnswerKind& kind)
    {
        uint32_t received = 0;
        CQzIPAddress sender;
        if (!m_socket.RecvFrom(m_buffer.data(), kReceiveSize, received, sender, 0) || received == 0)
            return Verdict::NextTry;
        uint16_t answerId = 0;
        const PendingQuery* asked = nullptr;
        if (QzDnsWire::ReadId(m_buffer.data(), received, answerId))
            asked = FindPending(m_pending, answerId);
        if (asked == nullptr || !(sender == asked->server))
            return Verdict::Ignore;
        QzDnsWire::Answer answer;
        kind = QzDnsWire::ParseAnswer(m_buffer.data(), received, m_queryName, answer, m_type);
        if (kind == QzDnsWire::AnswerKind::NameError)
            return Verdict::Done;
        if (kind != QzDnsWire::AnswerKind::Records)
            return Verdict::NextTry;
        return take(answer) ? Verdict::Done : Verdict::NextTry;
    }

    // 1 readable, 0 not (within the wait), SOCKET_ERROR: the socket is closed and the
    // next try makes a new one.
    int Wait(int32_t milliseconds)
    {
        const int ready = m_socket.WaitReadable(milliseconds);
        if (ready == SOCKET_ERROR)
            CloseSocket();
        return ready;
    }

  private:
    void CloseSocket()
    {
        if (m_socket.IsValid() && m_watch != nullptr)
            m_watch->Unwatch(m_socket.GetHandle());
        m_socket.Close();
        m_watched = false;
    }

  public:
    // Whether the owner is woken for what arrives (so it need not poll for it).
    bool IsWatched() const { return m_watched && m_socket.IsValid(); }

  private:
    IQzDnsWatch* m_watch = nullptr;
    bool m_watched = false;
    std::string m_queryName;
    uint16_t m_type = 0;
    std::vector<CQzIPAddress> m_servers;
    uint32_t m_tries = 0;
    uint32_t m_attempt = 0;
    CQzSocket m_socket;
    std::vector<PendingQuery> m_pending;
    std::vector<uint8_t> m_buffer = std::vector<uint8_t>(kReceiveSize);
};

// Asks the servers in turn for the records of one name and type until take accepts an
// answer (Records) or a server says the name does not exist (NameError); each try waits
// up to timeoutMs.
QzDnsWire::AnswerKind Ask(const std::string& queryName, uint16_t type,
                          const CQzList<CQzIPAddress>& nameServers, uint32_t tries, uint32_t timeoutMs,
                          const std::function<bool(const QzDnsWire::Answer&)>& take)
{
    DnsExchange exchange;
    QzDnsWire::AnswerKind kind = QzDnsWire::AnswerKind::Failure;
    if (!exchange.Begin(queryName, type, nameServers, tries, kind))
        return kind;
    for (;;) {
        const DnsExchange::TryStart start = exchange.SendNext();
        if (start == DnsExchange::TryStart::Over)
            break;
        if (start == DnsExchange::TryStart::NotSent)
            continue;
        // Wait for this try's answer; what is not one is dropped and the wait goes on.
        const uint64_t deadline = QzGetTickCount64() + timeoutMs;
        for (;;) {
            const uint64_t now = QzGetTickCount64();
            if (now >= deadline)
                break;
            if (exchange.Wait(static_cast<int32_t>(std::min<uint64_t>(deadline - now, 0x7FFFFFFF))) != 1)
                break;
            const DnsExchange::Verdict verdict = exchange.Read(take, kind);
            if (verdict == DnsExchange::Verdict::Done)
                return kind;
            if (verdict == DnsExchange::Verdict::NextTry)
                break;
        }
    }
    return QzDnsWire::AnswerKind::Failure;
}

// The name an A query asks for: a host name without its trailing dot; false for an
// empty text, a dotted address or one with a ':'.
bool HostQueryName(const char* host, std::string& queryName)
{
    if (host == nullptr || *host == 0)
        return false;
    CQzString name(host);
    name.TrimRight(".");
    if (name.IsEmpty() || name.Find(':') >= 0 || inet_addr(name) != INADDR_NONE)
        return false;
    queryName = static_cast<const char*>(name);
    return true;
}

// The name an SRV query asks for: prefix + "." + domain, without the prefix's trailing
// and the domain's leading dots; false when either is empty or the domain is a dotted
// address or has a port.
bool ServiceQueryName(const char* prefix, const char* domain, std::string& queryName)
{
    if (prefix == nullptr || *prefix == 0 || domain == nullptr || *domain == 0)
        return false;
    CQzString service(prefix);
    service.TrimRight(".");
    CQzString zone(domain);
    zone.TrimLeft(".");
    if (zone.Find(':') >= 0 || inet_addr(zone) != INADDR_NONE)
        return false;
    CQzString name = service + "." + zone;
    queryName = static_cast<const char*>(name);
    return true;
}

// An SRV answer made addresses in the targets' order and cached for its lifetime; true
// when it gave at least one address.
bool TakeServiceAnswer(const std::string& queryName, const QzDnsWire::Answer& answer,
                       CQzList<CQzIPAddress>& result)
{
    std::vector<QzDnsWire::Target> targets;
    uint64_t lifetimeMs = 0;
    QzDnsWire::OrderTargets(answer, targets, lifetimeMs);
    result.RemoveAll();
    CollectAddresses(targets, result);
    CQzNetDNSSRVCache::Instance().Store(queryName.c_str(),
                                        lifetimeMs != 0 ? QzGetTickCount64() + lifetimeMs : 0, result);
    return !result.IsEmpty();
}

void RememberNameError(const std::string& queryName)
{
    CQzList<CQzIPAddress> none;
    CQzNetDNSSRVCache::Instance().Store(queryName.c_str(), QzGetTickCount64() + kNameErrorLifetimeMs, none);
}

} // namespace

bool CQzDns::LookupSRV(const char* prefix, const char* domain, const CQzList<CQzIPAddress>& nameServers,
                       CQzList<CQzIPAddress>& result, uint32_t tries, uint32_t timeoutMs)
{
    try {
        result.RemoveAll();
        std::string queryName;
        if (!ServiceQueryName(prefix, domain, queryName) || nameServers.IsEmpty())
            return false;
        if (CQzNetDNSSRVCache::Instance().Lookup(queryName.c_str(), result))
            return true;
        auto take = [&](const QzDnsWire::Answer& answer) {
            return TakeServiceAnswer(queryName, answer, result);
        };
        const QzDnsWire::AnswerKind kind =
            Ask(queryName, QzDnsWire::kTypeSRV, nameServers, tries, timeoutMs, take);
        if (kind == QzDnsWire::AnswerKind::NameError) {
            RememberNameError(queryName);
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
        std::string name;
        if (!HostQueryName(host, name))
            return false;
        auto take = [&](const QzDnsWire::Answer& answer) {
            for (const QzDnsWire::AddressRecord& a : answer.addresses)
                result.AddTail(CQzIPAddress(a.address, port));
            return !result.IsEmpty();
        };
        return Ask(name, QzDnsWire::kTypeA, nameServers, tries, timeoutMs, take) ==
               QzDnsWire::AnswerKind::Records;
    } catch (...) {
        QZ_REPORT_FATAL();
        result.RemoveAll();
        return false;
    }
}

struct CQzDnsQuery::TState {
    DnsExchange exchange;
    std::string name;
    bool service = false; // SRV, else A
    uint16_t port = 0;
    uint32_t tries = 0;
    uint32_t timeoutMs = 0;
    uint64_t deadline = 0;
    CQzList<CQzIPAddress> nameServers;
    // An SRV answer whose targets are being looked up: one query per target that came
    // without addresses (null for the others).
    bool resolvingTargets = false;
    std::vector<QzDnsWire::Target> targets;
    std::vector<std::unique_ptr<CQzDnsQuery>> targetQueries;
    uint64_t lifetimeMs = 0;
    // Asked of the system resolver instead of our own client.
    bool system = false;
    CQzBackgroundHostLookUp background;
};

CQzDnsQuery::CQzDnsQuery() = default;
CQzDnsQuery::~CQzDnsQuery() = default;

CQzDnsQuery::EState CQzDnsQuery::Start(const char* host, const CQzList<CQzIPAddress>& nameServers,
                                       uint16_t port, uint32_t tries, uint32_t timeoutMs, uint64_t now)
{
    try {
        m_result.RemoveAll();
        m_state = Failed;
        std::string name;
        if (!HostQueryName(host, name))
            return m_state;
        Begin(name, false, nameServers, port, tries, timeoutMs, now);
    } catch (...) {
        QZ_REPORT_FATAL();
        Finish(Failed);
    }
    return m_state;
}

CQzDnsQuery::EState CQzDnsQuery::StartService(const char* prefix, const char* domain,
                                              const CQzList<CQzIPAddress>& nameServers, uint32_t tries,
                                              uint32_t timeoutMs, uint64_t now)
{
    try {
        m_result.RemoveAll();
        m_state = Failed;
        std::string name;
        if (!ServiceQueryName(prefix, domain, name) || nameServers.IsEmpty())
            return m_state;
        if (CQzNetDNSSRVCache::Instance().Lookup(name.c_str(), m_result)) {
            m_state = m_result.IsEmpty() ? Failed : Found;
            return m_state;
        }
        Begin(name, true, nameServers, 0, tries, timeoutMs, now);
    } catch (...) {
        QZ_REPORT_FATAL();
        Finish(Failed);
    }
    return m_state;
}

CQzDnsQuery::EState CQzDnsQuery::StartSystem(const char* host, uint16_t port, uint32_t timeoutMs,
                                             uint64_t now)
{
    try {
        m_result.RemoveAll();
        m_query.reset();
        m_state = Failed;
        std::string name;
        if (!HostQueryName(host, name))
            return m_state;
        auto state = std::make_unique<TState>();
        state->name = name;
        state->port = port;
        state->system = true;
        state->deadline = now + timeoutMs;
        if (!state->background.Start(name.c_str(), port))
            return m_state;
        m_query = std::move(state);
        m_state = Waiting;
    } catch (...) {
        QZ_REPORT_FATAL();
        Finish(Failed);
    }
    return m_state;
}

void CQzDnsQuery::Begin(const std::string& name, bool service, const CQzList<CQzIPAddress>& nameServers,
                        uint16_t port, uint32_t tries, uint32_t timeoutMs, uint64_t now)
{
    auto state = std::make_unique<TState>();
    state->name = name;
    state->service = service;
    state->nameServers = nameServers;
    state->tries = tries;
    state->exchange.SetWatch(m_watch);
    QzDnsWire::AnswerKind failure = QzDnsWire::AnswerKind::Failure;
    if (!state->exchange.Begin(state->name, service ? QzDnsWire::kTypeSRV : QzDnsWire::kTypeA, nameServers,
                               tries, failure))
        return;
    state->port = port;
    state->timeoutMs = timeoutMs;
    m_query = std::move(state);
    m_state = Waiting;
    NextTry(now);
}

void CQzDnsQuery::NextTry(uint64_t now)
{
    for (;;) {
        const auto start = m_query->exchange.SendNext();
        if (start == DnsExchange::TryStart::Over) {
            Finish(Failed);
            return;
        }
        if (start == DnsExchange::TryStart::Sent) {
            m_query->deadline = now + m_query->timeoutMs;
            return;
        }
    }
}

void CQzDnsQuery::Finish(EState state)
{
    m_state = state;
    m_query.reset(); // the socket closes now
}

namespace
{

// Starts the A look-ups of the targets that came without addresses; false when every
// target came with its addresses (nothing to ask).
bool StartTargetLookUps(const std::vector<QzDnsWire::Target>& targets,
                        const CQzList<CQzIPAddress>& nameServers, uint32_t tries, uint32_t timeoutMs,
                        uint64_t now, IQzDnsWatch* watch, std::vector<std::unique_ptr<CQzDnsQuery>>& queries)
{
    queries.clear();
    bool asking = false;
    size_t started = 0;
    for (const QzDnsWire::Target& target : targets) {
        queries.emplace_back();
        if (!target.addresses.empty() || started >= CQzDnsQuery::kMaxTargetLookUps)
            continue;
        auto query = std::make_unique<CQzDnsQuery>();
        query->SetWatch(watch);
        ++started;
        if (query->Start(target.name.c_str(), nameServers, target.port, tries, timeoutMs, now) ==
            CQzDnsQuery::Failed)
            continue;
        queries.back() = std::move(query);
        asking = true;
    }
    return asking;
}

} // namespace

void CQzDnsQuery::PollTargets(uint64_t now)
{
    TState& query = *m_query;
    bool waiting = false;
    for (const std::unique_ptr<CQzDnsQuery>& target : query.targetQueries) {
        if (target != nullptr && target->Poll(now) == Waiting)
            waiting = true;
    }
    if (waiting)
        return;
    m_result.RemoveAll();
    for (size_t i = 0; i < query.targets.size(); ++i) {
        const QzDnsWire::Target& target = query.targets[i];
        for (uint32_t ip : target.addresses)
            m_result.AddTail(CQzIPAddress(ip, target.port));
        const CQzDnsQuery* asked = i < query.targetQueries.size() ? query.targetQueries[i].get() : nullptr;
        if (asked != nullptr && asked->GetState() == Found) {
            for (const CQzIPAddress& address : asked->GetResult())
                m_result.AddTail(address);
        }
    }
    CQzNetDNSSRVCache::Instance().Store(query.name.c_str(),
                                        query.lifetimeMs != 0 ? now + query.lifetimeMs : 0, m_result);
    Finish(m_result.IsEmpty() ? Failed : Found);
}

CQzDnsQuery::EState CQzDnsQuery::Poll(uint64_t now)
{
    try {
        auto take = [&](const QzDnsWire::Answer& answer) {
            if (m_query->service) {
                // Targets without addresses are asked for them before the answer counts.
                std::vector<QzDnsWire::Target> targets;
                uint64_t lifetimeMs = 0;
                QzDnsWire::OrderTargets(answer, targets, lifetimeMs);
                std::vector<std::unique_ptr<CQzDnsQuery>> queries;
                if (StartTargetLookUps(targets, m_query->nameServers, m_query->tries, m_query->timeoutMs, now,
                                       m_watch, queries)) {
                    m_query->targets = std::move(targets);
                    m_query->targetQueries = std::move(queries);
                    m_query->lifetimeMs = lifetimeMs;
                    m_query->resolvingTargets = true;
                    return true;
                }
                return TakeServiceAnswer(m_query->name, answer, m_result);
            }
            for (const QzDnsWire::AddressRecord& a : answer.addresses)
                m_result.AddTail(CQzIPAddress(a.address, m_query->port));
            return !m_result.IsEmpty();
        };
        if (m_state == Waiting && m_query->system) {
            std::vector<CQzIPAddress> found;
            if (m_query->background.Poll(found) == CQzBackgroundHostLookUp::Done) {
                for (const CQzIPAddress& address : found)
                    m_result.AddTail(address);
                Finish(m_result.IsEmpty() ? Failed : Found);
            } else if (now >= m_query->deadline) {
                Finish(Failed);
            }
            return m_state;
        }
        // A flood of datagrams that are not answers must not hold the owner's thread:
        // what is left after a bounded number of reads waits for the next poll.
        uint32_t reads = 0;
        while (m_state == Waiting) {
            if (m_query->resolvingTargets) {
                PollTargets(now);
                break;
            }
            // Only what has arrived already is read: the caller's thread never waits.
            if (reads < kMaxReadsPerPoll && m_query->exchange.Wait(0) == 1) {
                ++reads;
                QzDnsWire::AnswerKind kind = QzDnsWire::AnswerKind::Failure;
                const DnsExchange::Verdict verdict = m_query->exchange.Read(take, kind);
                if (verdict == DnsExchange::Verdict::Done) {
                    if (kind == QzDnsWire::AnswerKind::NameError && m_query->service)
                        RememberNameError(m_query->name);
                    if (m_query->resolvingTargets)
                        continue; // the targets' answers are read from here on
                    Finish(kind == QzDnsWire::AnswerKind::Records ? Found : Failed);
                } else if (verdict == DnsExchange::Verdict::NextTry)
                    NextTry(now);
                continue;
            }
            if (now >= m_query->deadline)
                NextTry(now);
            else
                break;
        }
    } catch (...) {
        QZ_REPORT_FATAL();
        m_result.RemoveAll();
        Finish(Failed);
    }
    return m_state;
}

uint64_t CQzDnsQuery::GetPollDue() const
{
    if (m_state != Waiting || m_query == nullptr)
        return UINT64_MAX;
    if (m_query->system)
        return 0;
    if (m_query->resolvingTargets) {
        uint64_t due = UINT64_MAX;
        for (const std::unique_ptr<CQzDnsQuery>& target : m_query->targetQueries) {
            if (target != nullptr)
                due = std::min(due, target->GetPollDue());
        }
        return due;
    }
    return m_query->exchange.IsWatched() ? m_query->deadline : 0;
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
