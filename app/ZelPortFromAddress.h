#pragma once
// The media port pair a phone behind a shared address uses: spread by the address's last
// two octets so that neighbours on one LAN do not collide on the NAT.
#include <cstdint>

#include "QzNet/CQzIPAddress.h"

uint16_t ZelPortFromAddress(const CQzIPAddress& address, uint16_t base);
