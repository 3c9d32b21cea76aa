#include "app/ZelPortFromAddress.h"

uint16_t ZelPortFromAddress(const CQzIPAddress& address, uint16_t base)
{
    uint32_t ip = address.GetIP();
    uint32_t d = ip & 0xFF;
    uint32_t c = (ip >> 8) & 0xFF;
    if (d == 0 || d == 255)
        return static_cast<uint16_t>(base + 5000);
    uint32_t e = (d % 2 == 1) ? (d - 1) / 2 : (d - 1) / 2 + 127;
    return static_cast<uint16_t>((18 * e + 39000 * (c % 8) + 6000 + base) % 65536);
}
