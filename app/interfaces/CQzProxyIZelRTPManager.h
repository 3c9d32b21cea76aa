/*
 * Forwards the RTP manager's calls through the base proxy. NotifyEncoded and
 * NotifyPacketArrivedFromLanthor carry packet buffers and use PostHandOver, which moves each
 * buffer to the RTP manager and returns 0. Every other call goes through Post, including the peer
 * address and security key setters.
 */
#pragma once
// The proxy through which peers call the RTP manager: each call is queued to its thread.
#include "app/interfaces/IZelRTPManager.h"
#include "app/interfaces/CZelProxy.h"

class CQzProxyIZelRTPManager : public CZelProxyT<IZelRTPManager>
{
  public:
    int32_t StartRTP(uint32_t line) override { return Post<&IZelRTPManager::StartRTP>(line); }
    int32_t StopRTP(uint32_t line) override { return Post<&IZelRTPManager::StopRTP>(line); }
    int32_t SetState(uint32_t line, uint32_t state) override
    {
        return Post<&IZelRTPManager::SetState>(line, state);
    }
    int32_t NotifyLineHungUp(uint32_t line) override { return Post<&IZelRTPManager::NotifyLineHungUp>(line); }
    int32_t RequestDTMF(uint32_t line, uint32_t tone) override
    {
        return Post<&IZelRTPManager::RequestDTMF>(line, tone);
    }
    int32_t NotifyEncoded(uint32_t line, uint32_t timestamp, uint32_t payload, uint8_t* data, uint32_t length,
                          uint8_t marker) override
    {
        // data is index 3, after line, timestamp and payload. marker, after length, is a plain
        // flag. On a lost call the buffer is freed here.
        return PostHandOver<&IZelRTPManager::NotifyEncoded, 3>(line, timestamp, payload, data, length,
                                                               marker);
    }
    int32_t NotifyPayloadNumber(uint32_t line, uint32_t sendNumber, uint32_t internalNumber,
                                uint32_t receiveNumber) override
    {
        // Three payload numbers share one type, so keep IZelRTPManager's order.
        return Post<&IZelRTPManager::NotifyPayloadNumber>(line, sendNumber, internalNumber, receiveNumber);
    }
    int32_t NotifyPreferredCodecMagicNumber(uint32_t line, uint32_t internalNumber) override
    {
        return Post<&IZelRTPManager::NotifyPreferredCodecMagicNumber>(line, internalNumber);
    }
    int32_t NotifyPeerRTPPort(uint32_t line, CQzIPAddress peer) override
    {
        return Post<&IZelRTPManager::NotifyPeerRTPPort>(line, peer);
    }
    int32_t NotifySendAllowed(uint32_t line, uint8_t allowed) override
    {
        return Post<&IZelRTPManager::NotifySendAllowed>(line, allowed);
    }
    int32_t SetSecurityKey(uint32_t line, const char* key) override
    {
        return Post<&IZelRTPManager::SetSecurityKey>(line, key);
    }
    int32_t NotifyReloadSettings() override { return Post<&IZelRTPManager::NotifyReloadSettings>(); }
    int32_t NotifyNATMode(uint32_t firewallType) override
    {
        return Post<&IZelRTPManager::NotifyNATMode>(firewallType);
    }
    int32_t NotifyUseSorbNAT(uint8_t use) override { return Post<&IZelRTPManager::NotifyUseSorbNAT>(use); }
    int32_t NotifyLanthorRTPPorts(uint32_t line, uint16_t portBase) override
    {
        return Post<&IZelRTPManager::NotifyLanthorRTPPorts>(line, portBase);
    }
    int32_t NotifyPacketArrivedFromLanthor(uint16_t relayPort, uint32_t line, uint32_t sourceAddress,
                                           uint16_t sourcePort, uint8_t* data, uint32_t length) override
    {
        // data sits at index 4, behind relayPort, line, sourceAddress and sourcePort. If a
        // parameter is inserted before data without changing the index, the build fails, because
        // the stub accepts only pointer arguments as blocks.
        return PostHandOver<&IZelRTPManager::NotifyPacketArrivedFromLanthor, 4>(
            relayPort, line, sourceAddress, sourcePort, data, length);
    }
    int32_t NotifyKeepAliveDurationOkay(uint32_t milliseconds) override
    {
        return Post<&IZelRTPManager::NotifyKeepAliveDurationOkay>(milliseconds);
    }
};
