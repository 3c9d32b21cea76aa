#pragma once
// The NAT mode (firewall type): what NAT discovery found in front of the phone, or one of
// the relay modes, passed as a 32-bit value between discovery, the SIP component, the RTP
// manager, the relay client and the phone face (which names each with a "ui_messages" key).
#include <cstdint>

enum EFirewallType : uint32_t {
    ZEL_FIREWALL_OPEN_IP = 0,
    ZEL_FIREWALL_FULL_CONE = 1,
    ZEL_FIREWALL_RESTRICTED_CONE = 2,
    ZEL_FIREWALL_PORT_RESTRICTED_CONE = 3,
    ZEL_FIREWALL_SYMMETRIC_NAT = 4,
    ZEL_FIREWALL_RESTRICTED_FIREWALL = 5,
    ZEL_FIREWALL_SYMMETRIC_FIREWALL = 6,
    ZEL_FIREWALL_BLOCKED = 7,
    ZEL_FIREWALL_RELAY_WITHOUT_RTP = 8, // SIP through the relay, voice direct
    ZEL_FIREWALL_RELAY_WITH_RTP = 9,    // SIP and voice through the relay
    ZEL_FIREWALL_SINGLE_PORT_SYMMETRIC_NAT = 10,
    ZEL_FIREWALL_PORT_RESTRICTED_SINGLE_PORT_SYMMETRIC_NAT = 11,
    ZEL_FIREWALL_SINGLE_PORT_SYMMETRIC_FIREWALL = 12,
    ZEL_FIREWALL_PORT_RESTRICTED_SINGLE_PORT_SYMMETRIC_FIREWALL = 13,
    ZEL_FIREWALL_NOT_DISCOVERED = 14,
    ZEL_FIREWALL_TYPE_COUNT = 15, // a value from here on names no type
};

// SIP goes through the relay's TCP connection.
constexpr bool ZelIsRelayMode(uint32_t type)
{
    return type == ZEL_FIREWALL_RELAY_WITHOUT_RTP || type == ZEL_FIREWALL_RELAY_WITH_RTP;
}

// A symmetric NAT or firewall that keeps one mapped port: each port is found with STUN.
constexpr bool ZelIsPortDiscoveryMode(uint32_t type)
{
    return type >= ZEL_FIREWALL_SINGLE_PORT_SYMMETRIC_NAT &&
           type <= ZEL_FIREWALL_PORT_RESTRICTED_SINGLE_PORT_SYMMETRIC_FIREWALL;
}
