#pragma once
// Symmetric RTP (RFC 4961) for one line: media from the address the peer's SDP names is
// played; when instead one other source sends the line's negotiated payload under one
// SSRC, the line latches to that source, plays and sends there, and drops every other.
// The choice is made once per offer/answer; two candidate sources, or the SDP's address
// itself sending, leave the line on the SDP's address.
//
// A candidate sends from the port the SDP names: a peer that sends from another of its
// addresses keeps its port, while a stranger that sprays the call's port from anywhere
// else, before the peer's first packet, would otherwise take the call's media both ways.
//
// Until a source has sent kZelLatchPackets such packets in a row, its packets are held
// (bounded), so that latching loses none of its first voice.
#include <cstdint>

#include "QzNet/CQzIPAddress.h"
#include "QzUtils/CQzList.h"
#include "QzUtils/QzOwnedBlock.h"

inline constexpr uint32_t kZelLatchPackets = 3;

class CZelRTPLatch
{
  public:
    enum class EState {
        Open,         // nothing from another source yet
        Counting,     // one other source sends; its packets are held
        Latched,      // media comes from and goes to that source
        OnSdpAddress, // the SDP's address sends: no latching in this offer/answer
        Refused,      // more than one other source: no latching in this offer/answer
    };

    // What the line does with a packet from an address other than the SDP's.
    enum class EVerdict {
        Hold,  // kept until the source is confirmed or refused
        Latch, // the source is confirmed: take it, then the held packets, then this one
        Drop,
    };

    struct THeld {
        TQzOwnedBlock<uint8_t> data;
        uint32_t length = 0;
    };

    // A new offer/answer naming the peer's RTP port: the held packets are dropped (their
    // count is returned).
    uint32_t Reset(uint16_t sdpPort);
    // A packet of the stream arrived from the SDP's address; returns the held packets
    // dropped.
    uint32_t OnSdpPacket();
    // A well-formed RTP packet with a negotiated payload type from another address. One
    // from a port other than the SDP's is dropped and changes nothing. Hold: the latch
    // keeps a copy of the datagram (none when over its bound: the packet then counts for
    // the latch but is not played). A source refused drops what was held.
    EVerdict OnOtherPacket(const CQzIPAddress& source, uint32_t ssrc, const uint8_t* data, uint32_t length);
    // The oldest packet held for the source now latched (call while GetHeldCount()).
    THeld TakeHeld() { return m_held.RemoveHead(); }
    // Frees the held packets; returns how many.
    uint32_t DropHeld();

    EState GetState() const { return m_state; }
    const CQzIPAddress& GetSource() const { return m_source; }
    uint32_t GetHeldCount() const { return m_held.GetCount(); }

  private:
    enum class EEvent { SdpPacket, FirstSource, SameSource, SourceConfirmed, OtherSource };
    enum class EAction { None, Hold, Latch, DropHeld };
    struct TRow {
        EState from;
        EEvent event;
        EState to;
        EAction action;
    };
    static const TRow kRows[];

    // Runs the event through the table; returns the action taken.
    EAction Step(EEvent event);
    void Hold(const uint8_t* data, uint32_t length);

    EState m_state = EState::Open;
    uint16_t m_sdpPort = 0;
    CQzIPAddress m_source;
    uint32_t m_ssrc = 0;
    uint32_t m_count = 0;
    CQzList<THeld> m_held;
};
