/*
 * Implements the shared shell helpers: HTTP fetches through the platform client, copies on the
 * framework heap, the system's name servers, bounded side-by-side host look-ups, the service-host
 * resolution built on them, and the local address towards a peer. Fetches share a stop token held
 * in a shared_ptr: each fetch takes the current token under the lock, ZelStopHTTPFetches stops
 * that token, and ZelAllowHTTPFetches puts in a fresh one only after a stop. The look-ups share
 * one deadline, and ZelWaitForLookUps drives their polling until nothing waits or the deadline
 * passes.
 */
#include "app/ZelShellHelpers.h"

#include <arpa/inet.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "QzNet/CQzDns.h"
#include "QzUtils/CQzErrorStack.h"
#include "QzNet/CQzIPAddress.h"
#include "QzUtils/CQzList.h"
#include "QzUtils/QzUtilsHelpers.h"
#include "app/ZelSettings.h"
#include "platform/http/QzPlatformHttp.h"
#include "platform/sync/QzPlatformSync.h"

namespace
{

// Guards the reading and replacing of g_stop; Stop itself is called outside it.
std::mutex g_stopLock;
// Replaced, never reset: a fetch keeps the one it started with.
std::shared_ptr<CQzHttpStop> g_stop = std::make_shared<CQzHttpStop>();

std::shared_ptr<CQzHttpStop> CurrentStop()
{
    std::lock_guard<std::mutex> hold(g_stopLock);
    // Returns a copy of the shared_ptr, so the token stays alive for its holder even after
    // ZelAllowHTTPFetches replaces g_stop.
    return g_stop;
}

} // namespace

void ZelStopHTTPFetches()
{
    CurrentStop()->Stop();
}

void ZelAllowHTTPFetches()
{
    std::lock_guard<std::mutex> hold(g_stopLock);
    // A token is replaced only once it is stopped, so repeated allows keep one token. A fetch
    // still holding the stopped token stays stopped.
    if (g_stop->IsStopped())
        g_stop = std::make_shared<CQzHttpStop>();
}

bool ZelHTTPFetch(const CQzString& url, const void* body, uint32_t bodyLength, uint8_t** data,
                  uint32_t* length, uint32_t timeoutMs, bool formEncoded, const char* const* acceptTypes,
                  const char* agent, size_t maxBytes)
{
    // Both outputs are cleared before any check, so every return false, the catch path included,
    // leaves null and 0.
    if (data != nullptr)
        *data = nullptr;
    if (length != nullptr)
        *length = 0;
    if (data == nullptr || length == nullptr)
        return false;
    try {
        QzHttpRequest request;
        request.url = url.GetString();
        request.body = body;
        // The length is ignored when there is no body; the request then goes without one.
        request.bodyLength = body != nullptr ? bodyLength : 0;
        request.formEncoded = formEncoded;
        // A time-out of 0 becomes 30000 ms.
        request.timeoutMs = timeoutMs == 0 ? 30000 : timeoutMs;
        if (agent != nullptr)
            request.agent = agent;
        // A maxBytes of 0 leaves the request's own limit in place.
        if (maxBytes != 0)
            request.maxBodyBytes = maxBytes;
        if (acceptTypes != nullptr) {
            // Copies the types up to the terminating null pointer.
            for (const char* const* type = acceptTypes; *type != nullptr; ++type)
                request.acceptTypes.emplace_back(*type);
        }
        // The shared_ptr is held until return, so the raw pointer in request stays valid even if
        // the global token is replaced during the fetch.
        const std::shared_ptr<CQzHttpStop> stop = CurrentStop();
        request.stop = stop.get();
        QzHttpResponse response;
        if (!QzPlatformHttpFetch(request, &response))
            return false;
        // An error page is not an answer.
        if (response.status < 200 || response.status > 299 || response.body.empty() ||
            response.body.size() >= UINT32_MAX)
            return false;
        // The size check above keeps the body below UINT32_MAX, so the cast to uint32_t for
        // *length cannot truncate. The block is one byte longer than the body.
        uint8_t* block = static_cast<uint8_t*>(QzAlloc(response.body.size() + 1));
        if (block == nullptr)
            return false;
        std::memcpy(block, response.body.data(), response.body.size());
        *data = block;
        *length = static_cast<uint32_t>(response.body.size());
        return true;
    } catch (...) {
        // Outputs are set only after a successful copy, so after any exception they are still null
        // and 0.
        QZ_REPORT_FATAL();
        return false;
    }
}

void* DuplicateBytes(const void* source, uint32_t count)
{
    if (source == nullptr || count == 0)
        return nullptr;
    // The caller releases the copy with FreeSettingBlock, which calls QzFree.
    void* copy = QzAlloc(count);
    if (copy != nullptr)
        std::memcpy(copy, source, count);
    return copy;
}

char16_t* DuplicateWideChars(const char16_t* source, uint32_t count)
{
    if (source == nullptr || count == 0)
        return nullptr;
    char16_t* copy = static_cast<char16_t*>(QzAllocArray(count, sizeof(char16_t)));
    // The byte count is computed in size_t, so count times 2 does not wrap in 32 bits.
    if (copy != nullptr)
        std::memcpy(copy, source, static_cast<size_t>(count) * sizeof(char16_t));
    return copy;
}

void FreeSettingBlock(void* block)
{
    QzFree(block);
}

void ZelSystemNameServers(CQzList<CQzIPAddress>* out)
{
    // Cleared first, so out holds only what GetNameServers adds.
    out->RemoveAll();
    CQzDns::GetNameServers(*out);
}

namespace
{

// Answers come on a socket or the resolver's worker: looked for this often meanwhile.
constexpr uint32_t kLookUpsPollMs = 5;

} // namespace

// stillWaiting is called before the deadline check each round, so it runs at least once even when
// due has already passed. The event is never set and serves only as the timed wait between checks.
void ZelWaitForLookUps(uint64_t due, const std::function<bool(uint64_t now)>& stillWaiting)
{
    QzSyncEvent never;
    for (uint64_t now = QzGetTickCount64(); stillWaiting(now) && now < due; now = QzGetTickCount64())
        never.WaitUntilTick(due, kLookUpsPollMs);
}

// "host[:port]", a name or a dotted address; a name goes to the system resolver's worker.
class CZelHostLookUps::CLookUp
{
  public:
    void Start(const CQzString& text, uint16_t defaultPort, uint64_t due, uint64_t now)
    {
        // An empty text leaves the look-up not waiting and with nothing found.
        if (text.IsEmpty())
            return;
        CQzIPAddress parsed;
        parsed.Parse(text.GetString(), defaultPort);
        const CQzString& name = parsed.GetHostName();
        // Every form the resolver reads as a number ("127.1" too) is one.
        in_addr number{};
        if (inet_aton(name.GetString(), &number) != 0) {
            CQzIPAddress address(ntohl(number.s_addr), parsed.GetPort());
            // The numeric address keeps the text it came from as its host name.
            address.SetHostName(name.GetString());
            m_found.AddTail(address);
            return;
        }
        // Each look-up gets only what is left of the shared deadline: with a bound of 4800 ms, a
        // look-up added 1000 ms after construction gets 3800 ms. Past the deadline it gets 0.
        const uint32_t timeoutMs = due > now ? static_cast<uint32_t>(due - now) : 0;
        m_waiting =
            m_query.StartSystem(name.GetString(), parsed.GetPort(), timeoutMs, now) == CQzDnsQuery::Waiting;
    }
    void Poll(uint64_t now)
    {
        if (!m_waiting)
            return;
        const CQzDnsQuery::EState state = m_query.Poll(now);
        if (state == CQzDnsQuery::Waiting)
            return;
        m_waiting = false;
        // Only Found fills the list; a failure or time-out leaves it empty.
        if (state == CQzDnsQuery::Found)
            m_found = m_query.GetResult();
    }
    bool IsWaiting() const { return m_waiting; }
    const CQzList<CQzIPAddress>& GetFound() const { return m_found; }

  private:
    CQzDnsQuery m_query;
    bool m_waiting = false;
    CQzList<CQzIPAddress> m_found;
};

// The deadline is fixed here, so every look-up added later ends by the same tick.
CZelHostLookUps::CZelHostLookUps(uint32_t boundMs) : m_due(QzGetTickCount64() + boundMs) {}

CZelHostLookUps::~CZelHostLookUps() = default;

size_t CZelHostLookUps::Add(const CQzString& text, uint16_t defaultPort)
{
    // Look-ups are never removed, so the returned index stays valid for the object's life.
    m_lookUps.push_back(std::make_unique<CLookUp>());
    m_lookUps.back()->Start(text, defaultPort, m_due, QzGetTickCount64());
    return m_lookUps.size() - 1;
}

bool CZelHostLookUps::Poll(uint64_t now)
{
    bool waiting = false;
    for (const std::unique_ptr<CLookUp>& lookUp : m_lookUps) {
        // Every look-up is polled each round, even after one is known to be waiting.
        lookUp->Poll(now);
        waiting = waiting || lookUp->IsWaiting();
    }
    return waiting;
}

void CZelHostLookUps::Wait()
{
    ZelWaitForLookUps(m_due, [this](uint64_t now) { return Poll(now); });
}

bool CZelHostLookUps::IsWaiting(size_t index) const
{
    // An index out of range counts as not waiting.
    return index < m_lookUps.size() && m_lookUps[index]->IsWaiting();
}

const CQzList<CQzIPAddress>& CZelHostLookUps::GetFound(size_t index) const
{
    // A shared empty list is returned for an index out of range.
    static const CQzList<CQzIPAddress> kNone;
    return index < m_lookUps.size() ? m_lookUps[index]->GetFound() : kNone;
}

namespace
{

// The SRV look-ups of the service hosts try like the account look-ups.
constexpr uint32_t kServiceLookupTries = 6;
constexpr uint32_t kServiceLookupTimeoutMs = 800;
// The look-ups run side by side, so together they are given one look-up's tries.
static_assert(kZelServiceHostsBoundMs == kServiceLookupTries * kServiceLookupTimeoutMs);

// The SRV records of prefix under host through our own client.
class CServiceLookUp
{
  public:
    // m_state starts as Failed, so for an empty host the look-up is neither waiting nor found.
    void Start(const char* prefix, const CQzString& host, const CQzList<CQzIPAddress>& nameServers,
               uint64_t now)
    {
        if (host.IsEmpty())
            return;
        m_state = m_query.StartService(prefix, host.GetString(), nameServers, kServiceLookupTries,
                                       kServiceLookupTimeoutMs, now);
    }
    void Poll(uint64_t now)
    {
        if (m_state == CQzDnsQuery::Waiting)
            m_state = m_query.Poll(now);
    }
    bool IsWaiting() const { return m_state == CQzDnsQuery::Waiting; }
    bool IsFound() const { return m_state == CQzDnsQuery::Found; }
    const CQzList<CQzIPAddress>& GetFound() const { return m_query.GetResult(); }

  private:
    CQzDnsQuery m_query;
    CQzDnsQuery::EState m_state = CQzDnsQuery::Failed;
};

void AppendAll(const CQzList<CQzIPAddress>& addresses, CQzList<CQzIPAddress>* out)
{
    for (const CQzIPAddress& address : addresses)
        out->AddTail(address);
}

} // namespace

// Clears out, then fills it with the relay's addresses, then the key service's, then the discovery
// host's; duplicates are kept. The key service's text is read from the same key as the relay's.
void ZelResolveServiceHosts(const CQzList<CQzIPAddress>& nameServers, CQzList<CQzIPAddress>* out)
{
    out->RemoveAll();
    CQzString discovery, relay, keyService;
    GetSettingString(&discovery, "STUN:DiscoverLocalIPServer", "");
    GetSettingString(&relay, "lanthor:LanthorHost", "");
    GetSettingString(&keyService, "lanthor:LanthorHost", "");

    // Everything is asked at once, the relay host too: it stands in for a service without
    // SRV records, and asking it only then could leave it no time within the bound.
    const uint64_t now = QzGetTickCount64();
    const uint64_t due = now + kZelServiceHostsBoundMs;
    CServiceLookUp relayService, keyServiceService;
    relayService.Start("_lanthor._tcp", relay, nameServers, now);
    keyServiceService.Start("_orsk._tcp", keyService, nameServers, now);
    CZelHostLookUps hosts(kZelServiceHostsBoundMs);
    // A port of 0 is used where the text has none.
    const size_t relayHost = hosts.Add(relay, 0);
    const size_t discoveryHost = hosts.Add(discovery, 0);
    ZelWaitForLookUps(due, [&](uint64_t at) {
        relayService.Poll(at);
        keyServiceService.Poll(at);
        hosts.Poll(at);
        // The relay host matters only while a service that has a name still lacks SRV records.
        // Once both services are found, the wait ends without it; the discovery host is always
        // waited for.
        const bool hostNeeded = (!relay.IsEmpty() && !relayService.IsFound()) ||
                                (!keyService.IsEmpty() && !keyServiceService.IsFound());
        return relayService.IsWaiting() || keyServiceService.IsWaiting() ||
               (hostNeeded && hosts.IsWaiting(relayHost)) || hosts.IsWaiting(discoveryHost);
    });

    // The relay and the key service by their SRV records, else the relay host itself.
    const struct {
        const CQzString& host;
        const CServiceLookUp& service;
    } services[] = {{relay, relayService}, {keyService, keyServiceService}};
    for (const auto& service : services) {
        if (service.host.IsEmpty())
            continue;
        // Both services fall back to the relay host's addresses, which are empty if that look-up
        // had not answered by the deadline.
        AppendAll(service.service.IsFound() ? service.service.GetFound() : hosts.GetFound(relayHost), out);
    }
    AppendAll(hosts.GetFound(discoveryHost), out);
}

bool ZelLocalAddressTowards(const CQzIPAddress& peer, CQzIPAddress* local)
{
    if (peer.IsNull() || local == nullptr)
        return false;
    // Connecting a datagram socket sends nothing; it only makes the system choose the
    // route and with it the local address.
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in to{};
    // A peer without a port is given port 9; nothing is sent, so only the route counts.
    CQzIPAddress target(peer.GetIP(), peer.GetPort() != 0 ? peer.GetPort() : 9);
    target.ToSockAddr(to);
    sockaddr_in from{};
    socklen_t length = sizeof(from);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 0 &&
              getsockname(fd, reinterpret_cast<sockaddr*>(&from), &length) == 0;
    // Closed before the result is checked, so the descriptor is released on both paths.
    close(fd);
    if (!ok)
        return false;
    local->FromSockAddr(from);
    // A null address from getsockname counts as failure.
    return !local->IsNull();
}
