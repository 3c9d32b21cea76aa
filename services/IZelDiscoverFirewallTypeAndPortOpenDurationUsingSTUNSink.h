#pragma once
// What NAT discovery asks of its owner: the owner's timer, the owner's UDP socket, and
// where the results go. Called synchronously on the owner's thread.
#include <cstdint>

#include "QzNet/CQzIPAddress.h"

struct IZelDiscoverFirewallTypeAndPortOpenDurationUsingSTUNSink {
    virtual void NotifyFirewallType(uint32_t type, const CQzIPAddress& mapped) = 0;
    // (Re)starts the discovery timer; 0 or more than 5000 means 5000.
    virtual void SetTimer(uint32_t ms) = 0;
    // Sends from the shared UDP socket; the framework-heap block passes to the owner.
    virtual void SendSTUNPacket(const CQzIPAddress& to, uint8_t* data, uint32_t length) = 0;
    virtual void NotifyPortOpenDuration(uint32_t ms) = 0;

  protected:
    ~IZelDiscoverFirewallTypeAndPortOpenDurationUsingSTUNSink() = default;
};
