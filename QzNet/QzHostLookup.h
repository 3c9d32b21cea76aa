#pragma once
// Host look-up on the system resolver, without the framework's list type (the CQzDns
// helpers wrap these).
#include <cstdint>
#include <vector>

#include "QzNet/CQzIPAddress.h"

// Addresses of "host[:port]" (a dotted text or a name), each with the port (the text's
// own port wins); an empty host gives the machine's own addresses. With randomise set,
// each address goes to the front or the back by a coin toss.
void QzLookupHost(const char* text, uint16_t port, bool randomise, std::vector<CQzIPAddress>& list);

// The first public address of the candidates, or their first private one (a loopback
// address as the last resort when no private one follows).
bool QzPickLocalAddress(const std::vector<CQzIPAddress>& candidates, CQzIPAddress& address, bool wantPublic);
