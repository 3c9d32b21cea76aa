#pragma once
// Requests to the relay client: NAT discovery, relay ports, packets through the relay,
// the key service. Every call arrives through the component's proxy, runs on the relay
// client's thread and returns 0; answers come back as IZelSIPProtocol and IZelRTPManager
// notifications. Each comment below names the caller, on whose thread the call is made.
#include <cstdint>

#include "QzUtils/IQzReference.h"

inline constexpr const char* ZEL_REGISTRATION_LANTHOR = "{7F9CB71B-702C-4a10-A402-70701F24BA4F}";

struct IZelLanthor : IQzReference {
    QZ_DECLARE_IID("{EEF9310F-1E3A-445e-9270-F1E50A256207}");

    // Discover the NAT in front of us with STUN (again); the result goes to
    // IZelSIPProtocol::NotifyNATMode, which the first REGISTER waits for. From the SIP
    // component's registration pass.
    virtual int32_t NotifyDiscoverNAT() = 0;
    // Look up the relay and STUN servers again from the settings. From the face (network
    // reload).
    virtual int32_t NotifyReloadSettings() = 0;
    // Take firewallType as the NAT mode (a relay mode connects to the relay) and tell the
    // SIP component. Only the relay client's own discovery calls it now.
    virtual int32_t NotifyNATMode(uint32_t firewallType) = 0;
    // Rent a SIP port on the relay; answered with IZelSIPProtocol::NotifyLanthorSIPPort (0
    // while not logged in). From the SIP component in a relay mode.
    virtual int32_t NotifyRequestSIPPort() = 0;
    // Rent an even port pair on the relay for the line; answered with
    // IZelRTPManager::NotifyLanthorRTPPorts. From the RTP manager, when media go by relay.
    virtual int32_t NotifyRequestRTPPorts(uint32_t line) = 0;
    // Give a rented port (a pair from its even port) back. From the RTP manager.
    virtual int32_t NotifyRequestClosePort(uint16_t port) = 0;
    // Send a datagram from the rented port fromPort through the relay; the block (framework
    // heap) passes to the relay client, which frees it. From the SIP component and the RTP
    // manager, in the relay modes.
    virtual int32_t NotifySendPacket(uint16_t fromPort, uint32_t toAddress, uint16_t toPort, uint8_t* data,
                                     uint32_t length) = 0;
    // Ask the key service for a media key for a call (conversation: a GUID as four 32-bit
    // words); refused at once (NotifyEngagedOrsk with an error). No component calls it now.
    virtual int32_t RequestEngageOrsk(const char* remoteUserAtHost, uint32_t conversation1,
                                      uint32_t conversation2, uint32_t conversation3,
                                      uint32_t conversation4) = 0;

  protected:
    ~IZelLanthor() = default;
};
