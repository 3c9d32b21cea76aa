#include "QzNet/CQzIPAddress.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "QzUtils/CQzErrorStack.h"
#include "QzNet/QzHostLookup.h"
#include "QzNet/QzNetText.h"

namespace
{

// Splits host[:port] at the last colon.
void SplitHostPort(const char* text, std::string& host, std::string& port, bool& hasColon)
{
    host.clear();
    port.clear();
    hasColon = false;
    if (text == nullptr)
        return;
    const char* colon = std::strrchr(text, ':');
    if (colon == nullptr) {
        host = text;
        return;
    }
    hasColon = true;
    host.assign(text, static_cast<size_t>(colon - text));
    port = colon + 1;
}

bool ReadPort(const std::string& text, uint16_t& port)
{
    return QzReadPortText(text.c_str(), port);
}

} // namespace

CQzIPAddress::CQzIPAddress(uint32_t ip, uint16_t port)
{
    Clear();
    Set(ip, port);
}

CQzIPAddress::CQzIPAddress(const CQzIPAddress& other)
{
    Clear();
    *this = other;
}

CQzIPAddress::~CQzIPAddress()
{
    Clear();
}

CQzIPAddress& CQzIPAddress::operator=(const CQzIPAddress& other)
{
    if (this != &other) {
        m_family = AF_INET;
        m_address = other.m_address;
        m_port = other.m_port;
        m_hostName = other.m_hostName;
    }
    return *this;
}

void CQzIPAddress::CopyDetached(const CQzIPAddress& other)
{
    if (this == &other)
        return;
    m_family = AF_INET;
    m_address = other.m_address;
    m_port = other.m_port;
    SetHostName(other.m_hostName.GetLength() > 0 ? static_cast<const char*>(other.m_hostName) : nullptr);
}

bool CQzIPAddress::operator==(const CQzIPAddress& other) const
{
    return m_port == other.m_port && m_address == other.m_address;
}

void CQzIPAddress::Clear()
{
    m_family = AF_INET;
    m_port = 0;
    m_address = 0;
    std::memset(m_zero, 0, sizeof(m_zero));
    m_hostName.Empty();
}

void CQzIPAddress::Set(uint32_t ip, uint16_t port)
{
    m_address = htonl(ip);
    if (port != 0)
        m_port = htons(port);
}

uint32_t CQzIPAddress::GetIP() const
{
    return ntohl(m_address);
}

uint16_t CQzIPAddress::GetPort() const
{
    return ntohs(m_port);
}

void CQzIPAddress::SetPort(uint16_t port)
{
    m_port = htons(port);
}

void CQzIPAddress::SetHostName(const char* name)
{
    // A fresh block: the name never shares storage with the caller's string.
    m_hostName.Empty();
    if (name != nullptr && *name != '\0')
        m_hostName = CQzString(name);
}

bool CQzIPAddress::IsLoopback() const
{
    return (GetIP() & 0xFF000000u) == 0x7F000000u;
}

bool CQzIPAddress::IsPrivate() const
{
    try {
        if (IsNull() || IsLoopback())
            return false;
        const uint32_t ip = GetIP();
        return (ip & 0xFF000000u) == 0x0A000000u     // 10/8
               || (ip & 0xFFF00000u) == 0xAC100000u  // 172.16/12
               || (ip & 0xFFFF0000u) == 0xC0A80000u; // 192.168/16
    } catch (...) {
        QZ_REPORT_FATAL();
    }
    return false;
}

bool CQzIPAddress::IsLinkLocal() const
{
    if (IsNull() || IsLoopback())
        return false;
    return (GetIP() & 0xFFFF0000u) == 0xA9FE0000u;
}

CQzString CQzIPAddress::ToString(bool withPort) const
{
    try {
        const uint32_t ip = GetIP();
        char text[32];
        int n = std::snprintf(text, sizeof(text), "%u.%u.%u.%u", ip >> 24, (ip >> 16) & 0xFF,
                              (ip >> 8) & 0xFF, ip & 0xFF);
        if (withPort && m_port != 0)
            std::snprintf(text + n, sizeof(text) - static_cast<size_t>(n), ":%u", unsigned{GetPort()});
        return CQzString(text);
    } catch (...) {
        QZ_REPORT_FATAL();
    }
    return CQzString();
}

CQzString CQzIPAddress::ToDisplayString(bool withPort) const
{
    try {
        if (m_hostName.GetLength() == 0)
            return ToString(withPort);
        CQzString text(static_cast<const char*>(m_hostName));
        if (withPort && m_port != 0) {
            char port[16];
            std::snprintf(port, sizeof(port), ":%u", unsigned{GetPort()});
            text += port;
        }
        return text;
    } catch (...) {
        QZ_REPORT_FATAL();
    }
    return CQzString();
}

void CQzIPAddress::Parse(const char* text, uint16_t defaultPort)
{
    try {
        std::string host, port;
        bool hasColon = false;
        SplitHostPort(text, host, port, hasColon);
        SetHostName(host.c_str());
        uint16_t value = 0;
        if (!port.empty()) {
            if (ReadPort(port, value))
                SetPort(value);
        } else if (defaultPort != 0) {
            SetPort(defaultPort);
        }
    } catch (...) {
        QZ_REPORT_FATAL();
    }
}

bool CQzIPAddress::Resolve(const char* text, uint16_t defaultPort)
{
    try {
        Clear();
        std::string host, port;
        bool hasColon = false;
        SplitHostPort(text, host, port, hasColon);
        SetHostName(host.c_str());
        std::vector<CQzIPAddress> list;
        QzLookupHost(host.c_str(), defaultPort, true, list);
        if (list.empty())
            return false;
        *this = list.front();
        if (defaultPort != 0)
            SetPort(defaultPort);
        uint16_t value = 0;
        if (ReadPort(port, value) && value != 0)
            SetPort(value);
        return true;
    } catch (...) {
        QZ_REPORT_FATAL();
    }
    return false;
}

void CQzIPAddress::ToSockAddr(sockaddr_in& address) const
{
    std::memset(&address, 0, sizeof(address));
    address.sin_family = AF_INET;
    address.sin_port = m_port;
    address.sin_addr.s_addr = m_address;
}

void CQzIPAddress::FromSockAddr(const sockaddr_in& address)
{
    Clear();
    m_port = address.sin_port;
    m_address = address.sin_addr.s_addr;
}
