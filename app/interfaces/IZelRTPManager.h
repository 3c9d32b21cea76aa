#pragma once
// Requests to the RTP manager: RTP sessions per line, state, DTMF, encoded frames,
// payload numbers, peer port, security key, NAT and relay modes. Every call arrives
// through the component's proxy, runs on the RTP manager's thread and returns 0; each
// comment below names the caller, on whose thread the call is made.
#include <cstdint>

#include "QzNet/CQzIPAddress.h"
#include "QzUtils/IQzReference.h"

// An RTP payload number that names none.
inline constexpr uint32_t kZelNoPayload = 0xFFFFFFFFu;

inline constexpr const char* ZEL_REGISTRATION_RTP_MANAGER = "{07E8C173-4947-476b-BD62-644D5BD000AC}";

struct IZelRTPManager : IQzReference {
    QZ_DECLARE_IID("{08E770F1-B250-471e-9210-29249707E772}");

    // Open the line's RTP and RTCP ports (or ask the relay for a pair) and answer
    // IZelSIPProtocol::NotifyRTPReady. From the SIP component, as a call starts.
    virtual int32_t StartRTP(uint32_t line) = 0;
    // Close the line's ports; the line's record stays. From the SIP component.
    virtual int32_t StopRTP(uint32_t line) = 0;
    // The line's new state: the stream receives from our offer on and sends in early media
    // and the call. From the SIP component, at every change of a line's state.
    virtual int32_t SetState(uint32_t line, uint32_t state) = 0;
    // The line is gone: its ports and record go. From the SIP component.
    virtual int32_t NotifyLineHungUp(uint32_t line) = 0;
    // Send a key as an RTP telephone event on the line. From the SIP component.
    virtual int32_t RequestDTMF(uint32_t line, uint32_t tone) = 0;
    // An encoded frame to send on the line; the block (framework heap) passes to the RTP
    // manager, which frees it. From the codec manager.
    virtual int32_t NotifyEncoded(uint32_t line, uint32_t timestamp, uint32_t payload, uint8_t* data,
                                  uint32_t length, uint8_t marker) = 0;
    // The RTP payload numbers of a codec (internal number) for sending and receiving.
    // sendNumber kZelNoPayload: receive under receiveNumber only (our offer, before the
    // answer gives the peer's number); what is sent stays as it was. From the SIP component.
    virtual int32_t NotifyPayloadNumber(uint32_t line, uint32_t sendNumber, uint32_t internalNumber,
                                        uint32_t receiveNumber) = 0;
    // The codec (internal number) the SDP chose, for what the line sends. From the SIP
    // component.
    virtual int32_t NotifyPreferredCodecMagicNumber(uint32_t line, uint32_t internalNumber) = 0;
    // Where the peer receives RTP (RTCP: the port above); the line may latch anew. From the
    // SIP component, on reading an SDP.
    virtual int32_t NotifyPeerRTPPort(uint32_t line, CQzIPAddress peer) = 0;
    // The line's media key (empty: none). No component calls it now.
    virtual int32_t SetSecurityKey(uint32_t line, const char* key) = 0;
    // Read the RTP settings again. From the face (general reload).
    virtual int32_t NotifyReloadSettings() = 0;
    // The NAT mode (app/ZelFirewallType.h): decides how ports are found and whether media
    // go through the relay. From the SIP component.
    virtual int32_t NotifyNATMode(uint32_t firewallType) = 0;
    // Take the port pair from our address (app/ZelPortFromAddress.h), or not. From the SIP
    // component, with the NAT mode.
    virtual int32_t NotifyUseSorbNAT(uint8_t use) = 0;
    // The relay lent the line the port pair from portBase (0: none could be had); the line
    // is reported ready with it. From the relay client, after NotifyRequestRTPPorts.
    virtual int32_t NotifyLanthorRTPPorts(uint32_t line, uint16_t portBase) = 0;
    // An RTP or RTCP datagram that came through the relay to relayPort; the block (framework
    // heap) passes to the RTP manager, which frees it. From the relay client.
    virtual int32_t NotifyPacketArrivedFromLanthor(uint16_t relayPort, uint32_t line, uint32_t sourceAddress,
                                                   uint16_t sourcePort, uint8_t* data, uint32_t length) = 0;
    // How long the NAT keeps a quiet port open: RTP keep-alives go within it. From the relay
    // client's NAT discovery.
    virtual int32_t NotifyKeepAliveDurationOkay(uint32_t milliseconds) = 0;
    // Whether the SDP lets us send on the line's stream (sendrecv or sendonly on our
    // side); while it does not, no RTP leaves and RTCP goes on. From the SIP component, on
    // reading an SDP. Last, so the slots before it stay where they were.
    virtual int32_t NotifySendAllowed(uint32_t line, uint8_t allowed) = 0;

  protected:
    ~IZelRTPManager() = default;
};
