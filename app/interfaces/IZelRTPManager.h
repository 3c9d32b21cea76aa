#pragma once
// Requests to the RTP manager: RTP sessions per line, state, DTMF, encoded frames,
// payload numbers, peer port, security key, NAT and relay modes. Every call arrives
// through the component's proxy, runs on the RTP manager's thread and returns 0.
#include <cstdint>

#include "QzNet/CQzIPAddress.h"
#include "QzUtils/IQzReference.h"

// An RTP payload number that names none.
inline constexpr uint32_t kZelNoPayload = 0xFFFFFFFFu;

inline constexpr const char* ZEL_REGISTRATION_RTP_MANAGER = "{07E8C173-4947-476b-BD62-644D5BD000AC}";

struct IZelRTPManager : IQzReference {
    QZ_DECLARE_IID("{08E770F1-B250-471e-9210-29249707E772}");

    virtual int32_t StartRTP(uint32_t line) = 0;
    virtual int32_t StopRTP(uint32_t line) = 0;
    virtual int32_t SetState(uint32_t line, uint32_t state) = 0;
    virtual int32_t NotifyLineHungUp(uint32_t line) = 0;
    virtual int32_t RequestDTMF(uint32_t line, uint32_t tone) = 0;
    // The encoded block (framework heap) passes to the RTP manager, which frees it.
    virtual int32_t NotifyEncoded(uint32_t line, uint32_t timestamp, uint32_t payload, uint8_t* data,
                                  uint32_t length, uint8_t marker) = 0;
    // sendNumber kZelNoPayload: receive under receiveNumber only (our offer, before the
    // answer gives the peer's number); what is sent stays as it was.
    virtual int32_t NotifyPayloadNumber(uint32_t line, uint32_t sendNumber, uint32_t internalNumber,
                                        uint32_t receiveNumber) = 0;
    virtual int32_t NotifyPreferredCodecMagicNumber(uint32_t line, uint32_t internalNumber) = 0;
    virtual int32_t NotifyPeerRTPPort(uint32_t line, CQzIPAddress peer) = 0;
    virtual int32_t SetSecurityKey(uint32_t line, const char* key) = 0;
    virtual int32_t NotifyReloadSettings() = 0;
    virtual int32_t NotifyNATMode(uint32_t firewallType) = 0;
    virtual int32_t NotifyUseSorbNAT(uint8_t use) = 0;
    virtual int32_t NotifyLanthorRTPPorts(uint32_t line, uint16_t portBase) = 0;
    // The packet block (framework heap) passes to the RTP manager, which frees it.
    virtual int32_t NotifyPacketArrivedFromLanthor(uint16_t relayPort, uint32_t line, uint32_t sourceAddress,
                                                   uint16_t sourcePort, uint8_t* data, uint32_t length) = 0;
    virtual int32_t NotifyKeepAliveDurationOkay(uint32_t milliseconds) = 0;
    // Whether the SDP lets us send on the line's stream (sendrecv or sendonly on our
    // side); while it does not, no RTP leaves and RTCP goes on. Last, so the slots before
    // it stay where they were.
    virtual int32_t NotifySendAllowed(uint32_t line, uint8_t allowed) = 0;

  protected:
    ~IZelRTPManager() = default;
};
