#include "app/ZelShellHelpers.h"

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

namespace
{

std::mutex g_stopLock;
// Replaced, never reset: a fetch keeps the one it started with.
std::shared_ptr<CQzHttpStop> g_stop = std::make_shared<CQzHttpStop>();

std::shared_ptr<CQzHttpStop> CurrentStop()
{
    std::lock_guard<std::mutex> hold(g_stopLock);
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
    if (g_stop->IsStopped())
        g_stop = std::make_shared<CQzHttpStop>();
}

bool ZelHTTPFetch(const CQzString& url, const void* body, uint32_t bodyLength, uint8_t** data,
                  uint32_t* length, uint32_t timeoutMs, bool formEncoded, const char* const* acceptTypes,
                  const char* agent)
{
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
        request.bodyLength = body != nullptr ? bodyLength : 0;
        request.formEncoded = formEncoded;
        request.timeoutMs = timeoutMs == 0 ? 30000 : timeoutMs;
        if (agent != nullptr)
            request.agent = agent;
        if (acceptTypes != nullptr) {
            for (const char* const* type = acceptTypes; *type != nullptr; ++type)
                request.acceptTypes.emplace_back(*type);
        }
        const std::shared_ptr<CQzHttpStop> stop = CurrentStop();
        request.stop = stop.get();
        QzHttpResponse response;
        if (!QzPlatformHttpFetch(request, &response))
            return false;
        // An error page is not an answer.
        if (response.status < 200 || response.status > 299 || response.body.empty() ||
            response.body.size() >= UINT32_MAX)
            return false;
        uint8_t* block = static_cast<uint8_t*>(QzAlloc(response.body.size() + 1));
        if (block == nullptr)
            return false;
        std::memcpy(block, response.body.data(), response.body.size());
        *data = block;
        *length = static_cast<uint32_t>(response.body.size());
        return true;
    } catch (...) {
        QZ_REPORT_FATAL();
        return false;
    }
}

void* DuplicateBytes(const void* source, uint32_t count)
{
    if (source == nullptr || count == 0)
        return nullptr;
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
    out->RemoveAll();
    CQzDns::GetNameServers(*out);
}

namespace
{

// The SRV look-ups of the service hosts try like the account look-ups.
constexpr uint32_t kServiceLookupTries = 6;
constexpr uint32_t kServiceLookupTimeoutMs = 800;

void AppendHostAddresses(const CQzString& host, uint16_t port, CQzList<CQzIPAddress>* out)
{
    CQzList<CQzIPAddress> found;
    CQzDns::GetHostByName(host.GetString(), found, port, false);
    for (const CQzIPAddress& address : found)
        out->AddTail(address);
}

} // namespace

void ZelResolveServiceHosts(const CQzList<CQzIPAddress>& nameServers, CQzList<CQzIPAddress>* out)
{
    out->RemoveAll();
    CQzString discovery, relay, keyService;
    GetSettingString(&discovery, "STUN:DiscoverLocalIPServer", "");
    GetSettingString(&relay, "lanthor:LanthorHost", "");
    GetSettingString(&keyService, "lanthor:LanthorHost", "");
    // The relay and the key service by their SRV records, else the relay host itself.
    struct Service {
        const char* prefix;
        const CQzString& host;
    } services[] = {{"_lanthor._tcp", relay}, {"_orsk._tcp", keyService}};
    for (const Service& service : services) {
        if (service.host.IsEmpty())
            continue;
        CQzList<CQzIPAddress> found;
        CQzDns::LookupSRV(service.prefix, service.host.GetString(), nameServers, found, kServiceLookupTries,
                          kServiceLookupTimeoutMs);
        if (found.IsEmpty())
            AppendHostAddresses(relay, 0, out);
        for (const CQzIPAddress& address : found)
            out->AddTail(address);
    }
    if (!discovery.IsEmpty())
        AppendHostAddresses(discovery, 0, out);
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
    CQzIPAddress target(peer.GetIP(), peer.GetPort() != 0 ? peer.GetPort() : 9);
    target.ToSockAddr(to);
    sockaddr_in from{};
    socklen_t length = sizeof(from);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 0 &&
              getsockname(fd, reinterpret_cast<sockaddr*>(&from), &length) == 0;
    close(fd);
    if (!ok)
        return false;
    local->FromSockAddr(from);
    return !local->IsNull();
}
