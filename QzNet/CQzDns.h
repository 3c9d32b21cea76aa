#pragma once
// Host look-up and discovery of the machine's own addresses. Every call blocks the
// calling thread while the system resolver works.
#include <cstdint>

#include "CQzIPAddress.h"
#include "CQzList.h"

class CQzDns
{
public:
    // The addresses of a dotted text or a host name ("host[:port]"), each with the port
    // (a port in the text wins). An empty host gives the machine's own addresses. With
    // randomise set, each address goes to the head or the tail by a coin toss.
    static void GetHostByName(const char* text, CQzList<CQzIPAddress>& list, uint16_t port, bool randomise);

    // Looks the address's host name (or dotted text) up again; port 0 keeps its own port.
    // False, and the address unchanged, when nothing was found.
    static bool Resolve(CQzIPAddress& address, uint16_t port);

    // The machine's first public address (never a loopback one), or its first private one
    // (a loopback address as the last resort); false when none was found.
    static bool GetLocalAddress(CQzIPAddress& address, uint16_t port, bool wantPublic);
    static bool GetLocalPublicAddress(CQzIPAddress& address, uint16_t port)
    {
        return GetLocalAddress(address, port, true);
    }
    static bool GetLocalPrivateAddress(CQzIPAddress& address, uint16_t port)
    {
        return GetLocalAddress(address, port, false);
    }
};
