#pragma once
// An IPv4 address with an optional port and the host name it was made from.
#include <cstdint>

#include "QzUtils/CQzString.h"

struct sockaddr_in;

class CQzIPAddress
{
  public:
    // ip and port in host byte order.
    CQzIPAddress(uint32_t ip = 0, uint16_t port = 0);
    CQzIPAddress(const CQzIPAddress& other);
    ~CQzIPAddress();

    CQzIPAddress& operator=(const CQzIPAddress& other);
    // Equal when address and port are equal; the host name is not compared.
    bool operator==(const CQzIPAddress& other) const;
    bool operator!=(const CQzIPAddress& other) const { return !(*this == other); }

    void Clear();
    // A port of 0 leaves the port as it was.
    void Set(uint32_t ip, uint16_t port);
    uint32_t GetIP() const;
    uint16_t GetPort() const;
    void SetPort(uint16_t port);

    const CQzString& GetHostName() const { return m_hostName; }
    void SetHostName(const char* name);

    bool IsNull() const { return m_address == 0; }
    bool IsEmpty() const { return m_address == 0 && m_port == 0; }
    bool IsLoopback() const;
    bool IsPrivate() const;
    bool IsLinkLocal() const;

    // The host name (or the dotted text), then ":port" when asked and the port is set.
    CQzString ToDisplayString(bool withPort) const;
    // The dotted text, then ":port" when asked and the port is set.
    CQzString ToString(bool withPort) const;

    // host[:port]: sets the host name and the port; the address word is not touched.
    void Parse(const char* text, uint16_t defaultPort);
    // host[:port]: looks the host up; false when it gives no address.
    bool Resolve(const char* text, uint16_t defaultPort);

    // The socket-call form, built field by field.
    void ToSockAddr(sockaddr_in& address) const;
    void FromSockAddr(const sockaddr_in& address);

    // A copy whose host name shares nothing with this one (for handing to another thread).
    void CopyDetached(const CQzIPAddress& other);

  private:
    uint16_t m_family;  // always AF_INET
    uint16_t m_port;    // network byte order
    uint32_t m_address; // network byte order
    uint8_t m_zero[8];
    CQzString m_hostName;
};
