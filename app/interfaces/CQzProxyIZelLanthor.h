/*
 * Forwards the relay client's calls through the base proxy. Only NotifySendPacket hands a buffer
 * over. The other calls pass ports, lines, the firewall type and strings through Post.
 */
#pragma once
// The proxy through which peers call the relay client: each call is queued to its thread.
#include "app/interfaces/IZelLanthor.h"
#include "app/interfaces/CZelProxy.h"

class CQzProxyIZelLanthor : public CZelProxyT<IZelLanthor>
{
  public:
    int32_t NotifyDiscoverNAT() override { return Post<&IZelLanthor::NotifyDiscoverNAT>(); }
    int32_t NotifyReloadSettings() override { return Post<&IZelLanthor::NotifyReloadSettings>(); }
    int32_t NotifyNATMode(uint32_t firewallType) override
    {
        return Post<&IZelLanthor::NotifyNATMode>(firewallType);
    }
    int32_t NotifyRequestSIPPort() override { return Post<&IZelLanthor::NotifyRequestSIPPort>(); }
    int32_t NotifyRequestRTPPorts(uint32_t line) override
    {
        return Post<&IZelLanthor::NotifyRequestRTPPorts>(line);
    }
    int32_t NotifyRequestClosePort(uint16_t port) override
    {
        return Post<&IZelLanthor::NotifyRequestClosePort>(port);
    }
    int32_t NotifySendPacket(uint16_t fromPort, uint32_t toAddress, uint16_t toPort, uint8_t* data,
                             uint32_t length) override
    {
        // Index 3 names data, after fromPort, toAddress and toPort. The relay client owns the
        // buffer once queued. If the call is lost, the buffer is freed here and 0 is returned.
        return PostHandOver<&IZelLanthor::NotifySendPacket, 3>(fromPort, toAddress, toPort, data, length);
    }
    int32_t RequestEngageOrsk(const char* remoteUserAtHost, uint32_t conversation1, uint32_t conversation2,
                              uint32_t conversation3, uint32_t conversation4) override
    {
        // The four conversation values share one type, so a swap would still compile. Pass them in
        // the interface's order.
        return Post<&IZelLanthor::RequestEngageOrsk>(remoteUserAtHost, conversation1, conversation2,
                                                     conversation3, conversation4);
    }
};
