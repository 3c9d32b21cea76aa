// The DNS SRV half of CQzDns: the machine's name servers and our own UDP client, its
// answers checked and cached.
#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "CQzDns.h"
#include "CQzErrorStack.h"

namespace {

constexpr uint16_t kDnsPort = 53;

}  // namespace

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
        std::unique_ptr<FILE, int (*)(FILE*)> file(path != nullptr ? std::fopen(path, "re") : nullptr, std::fclose);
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
            if (std::sscanf(line, " %15s %63s", keyword, value) != 2 || std::strcmp(keyword, "nameserver") != 0)
                continue;
            in_addr parsed{};
            if (inet_pton(AF_INET, value, &parsed) != 1)
                continue;  // IPv6 servers are not used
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
