#include "QzNet/QzHostLookup.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "QzUtils/CQzErrorStack.h"
#include "QzNet/QzNetText.h"

namespace
{

void AddAddress(std::vector<CQzIPAddress>& list, uint32_t networkOrderIp, const std::string& host,
                uint16_t port, bool randomise)
{
    CQzIPAddress address(ntohl(networkOrderIp), port);
    address.SetHostName(host.c_str());
    if (randomise && (std::rand() & 1) != 0)
        list.insert(list.begin(), address);
    else
        list.push_back(address);
}

// The machine's IPv4 addresses, interfaces in the order the system lists them.
void AddLocalAddresses(std::vector<CQzIPAddress>& list, uint16_t port, bool randomise)
{
    ifaddrs* interfaces = nullptr;
    if (getifaddrs(&interfaces) != 0)
        return;
    for (ifaddrs* entry = interfaces; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET)
            continue;
        if ((entry->ifa_flags & IFF_UP) == 0)
            continue;
        sockaddr_in address;
        std::memcpy(&address, entry->ifa_addr, sizeof(address));
        AddAddress(list, address.sin_addr.s_addr, std::string(), port, randomise);
    }
    freeifaddrs(interfaces);
}

} // namespace

void QzLookupHost(const char* text, uint16_t port, bool randomise, std::vector<CQzIPAddress>& list)
{
    try {
        list.clear();
        std::string host = text != nullptr ? text : "";
        const size_t colon = host.rfind(':');
        if (colon != std::string::npos) {
            uint16_t value = 0;
            if (QzReadPortText(host.c_str() + colon + 1, value))
                port = value;
            host.resize(colon);
        }
        if (host.empty()) {
            AddLocalAddresses(list, port, randomise);
            return;
        }
        const in_addr_t number = inet_addr(host.c_str());
        if (number != INADDR_NONE) {
            AddAddress(list, number, host, port, false);
            return;
        }
        addrinfo hints;
        std::memset(&hints, 0, sizeof(hints));
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_DGRAM;
        addrinfo* results = nullptr;
        if (getaddrinfo(host.c_str(), nullptr, &hints, &results) != 0 || results == nullptr)
            return;
        for (addrinfo* entry = results; entry != nullptr; entry = entry->ai_next) {
            if (entry->ai_family != AF_INET || entry->ai_addr == nullptr ||
                entry->ai_addrlen < sizeof(sockaddr_in))
                continue;
            sockaddr_in address;
            std::memcpy(&address, entry->ai_addr, sizeof(address));
            AddAddress(list, address.sin_addr.s_addr, host, port, randomise);
        }
        freeaddrinfo(results);
    } catch (...) {
        list.clear();
        QZ_REPORT_FATAL();
    }
}

bool QzPickLocalAddress(const std::vector<CQzIPAddress>& candidates, CQzIPAddress& address, bool wantPublic)
{
    try {
        bool loopbackSeen = false;
        for (const CQzIPAddress& candidate : candidates) {
            if (candidate.IsNull())
                continue;
            if (candidate.IsLoopback()) {
                if (!loopbackSeen && !wantPublic)
                    address = candidate;
                loopbackSeen = true;
                continue;
            }
            if (candidate.IsLinkLocal())
                continue;
            if (candidate.IsPrivate()) {
                if (!wantPublic) {
                    address = candidate;
                    break;
                }
                continue;
            }
            if (wantPublic) {
                address = candidate;
                break;
            }
        }
        return !address.IsNull();
    } catch (...) {
        QZ_REPORT_FATAL();
    }
    return false;
}
