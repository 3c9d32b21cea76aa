#pragma once
// Requests to the relay client: NAT discovery, relay ports, packets through the relay,
// the key service. Every call arrives through the component's proxy, runs on its thread
// and returns 0; answers come back as IZelSIPProtocol and IZelRTPManager notifications.
#include <cstdint>

#include "QzUtils/IQzReference.h"

inline constexpr const char* ZEL_REGISTRATION_LANTHOR = "{7F9CB71B-702C-4a10-A402-70701F24BA4F}";

struct IZelLanthor : IQzReference {
    QZ_DECLARE_IID("{EEF9310F-1E3A-445e-9270-F1E50A256207}");

    virtual int32_t NotifyDiscoverNAT() = 0;
    virtual int32_t NotifyReloadSettings() = 0;
    virtual int32_t NotifyNATMode(uint32_t firewallType) = 0;
    virtual int32_t NotifyRequestSIPPort() = 0;
    virtual int32_t NotifyRequestRTPPorts(uint32_t line) = 0;
    virtual int32_t NotifyRequestClosePort(uint16_t port) = 0;
    // The packet block (framework heap) passes to the relay client, which frees it.
    virtual int32_t NotifySendPacket(uint16_t fromPort, uint32_t toAddress, uint16_t toPort, uint8_t* data,
                                     uint32_t length) = 0;
    // conversation: a GUID as four 32-bit words.
    virtual int32_t RequestEngageOrsk(const char* remoteUserAtHost, uint32_t conversation1,
                                      uint32_t conversation2, uint32_t conversation3,
                                      uint32_t conversation4) = 0;

  protected:
    ~IZelLanthor() = default;
};
