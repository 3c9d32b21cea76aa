#pragma once
// Whose voice a line hears, and so where its own voice goes (symmetric RTP, RFC 4961).
// One rule for a peer whose RTP comes from where its SDP says, from another address of
// its own, or through a NAT that gives it a new port, and for a stranger who sends into
// the call from anywhere:
//
// - Only a valid packet counts: well-formed RTP of a payload type the line negotiated.
// - A packet from the SDP's address and port is always heard, and that source is heard
//   from then on.
// - The line hears one source at a time. Another source becomes the heard one only when
//   it has sent kZelLatchPackets packets in a row under one SSRC, each numbered one to
//   kZelLatchSequenceStep above the last, and no other source (the heard one included)
//   has sent for kZelLatchQuietMs.
// - Once a source is heard, only a source on its address or the SDP's may become the heard
//   one: a NAT that moves the peer's port keeps its address, and a stranger elsewhere
//   never takes a call while the peer is silent. Such a source is dropped unheld and
//   silences no one.
// - While any other source that may be heard sends, the heard one is not played unless it
//   is the SDP's: of two such senders neither can be told for the peer, so neither is heard.
// - Where no source may be taken (the relay carries the media), only the SDP's is heard.
//
// A peer behind a NAT that changes its port is heard after its first few packets, and
// again a little after its mapping moves; a stranger who sends while the peer sends is
// never heard, from any address or port, nor one on another address who sends after a
// source was heard. The last packets of a source that is counting are held (bounded), so
// that the one that is taken loses none of its first voice; what it sent longer ago than
// the quiet time is not played. Times are ticks of the one tick source, handed in.
#include <cstdint>

#include "QzNet/CQzIPAddress.h"
#include "QzUtils/CQzList.h"
#include "QzUtils/QzOwnedBlock.h"

inline constexpr uint32_t kZelLatchPackets = 5;
inline constexpr uint32_t kZelLatchSequenceStep = 3;
inline constexpr uint64_t kZelLatchQuietMs = 500;

class CZelRTPLatch
{
  public:
    enum class EState {
        Waiting,   // nothing heard yet in this offer/answer
        Hearing,   // one source is heard
        Contested, // another source sends beside the heard one: neither is heard
    };

    // What the line does with a valid packet.
    enum class EVerdict {
        Play,  // from the heard source
        Latch, // its source is heard from now on: take it, then the held packets, then this one
        Hold,  // kept while its source counts (a copy, when within the bound)
        Drop,
    };

    struct THeld {
        TQzOwnedBlock<uint8_t> data;
        uint32_t length = 0;
        uint64_t at = 0;
    };

    CZelRTPLatch() = default;
    CZelRTPLatch(const CZelRTPLatch&) = delete;
    CZelRTPLatch& operator=(const CZelRTPLatch&) = delete;

    // An offer/answer naming the peer's RTP address. A new address starts over (the held
    // packets are dropped, their count returned); the same one keeps the heard source.
    uint32_t Reset(const CQzIPAddress& sdp);
    // A valid packet from source at now; with takesOthers false only the SDP's address and
    // port is heard. On Latch, the packets held for the source are taken with TakeHeld; a
    // source that stops counting drops what it held.
    EVerdict OnPacket(const CQzIPAddress& source, uint32_t ssrc, uint16_t sequence, const uint8_t* data,
                      uint32_t length, uint64_t now, bool takesOthers);
    // The oldest packet held for the source just latched (call while GetLatchedHeldCount()).
    THeld TakeHeld();
    uint32_t GetLatchedHeldCount() const;
    // Packets held and then dropped, since the last call.
    uint32_t TakeDroppedCount();
    // Frees everything held; returns how many.
    uint32_t DropHeld();

    EState GetState() const { return m_state; }
    // The source heard; the SDP's address until another is taken.
    const CQzIPAddress& GetHeard() const { return m_heard; }
    const CQzIPAddress& GetSdp() const { return m_sdp; }
    uint32_t GetHeldCount() const;

  private:
    enum class EEvent {
        FromSdp,         // a packet from the SDP's address and port
        FromHeardAlone,  // from the heard source while no other sends
        FromHeardBeside, // from the heard source while another sends
        FromQualified,   // from a source that has counted its packets with no one else sending
        FromOther,       // from any other source
        FromBarred,      // from a source that may not be heard
    };
    enum class EAction { Play, Latch, Hold, Drop };
    struct TRow {
        EState from;
        EEvent event;
        EState to;
        EAction action;
    };
    static const TRow kRows[];

    // A source other than the heard one, as it counts towards being heard.
    struct TSource {
        CQzIPAddress address;
        uint32_t ssrc = 0;
        uint16_t sequence = 0;
        uint32_t run = 0; // packets in a row under one SSRC, in order
        uint64_t last = 0;
        CQzList<THeld> held;
    };
    static constexpr uint32_t kSources = 8;

    static bool Same(const CQzIPAddress& a, const CQzIPAddress& b)
    {
        return a.GetIP() == b.GetIP() && a.GetPort() == b.GetPort();
    }
    TSource* Counting(const CQzIPAddress& address);
    TSource& SourceFor(const CQzIPAddress& address, uint64_t now);
    // True for a source that may never become the heard one.
    bool Barred(const CQzIPAddress& source, bool takesOthers) const;
    // True when a source other than except has sent within the quiet time.
    bool OtherSends(const CQzIPAddress& except, uint64_t now) const;
    void Hold(TSource& source, const uint8_t* data, uint32_t length, uint64_t now);
    void Forget(TSource& source);

    EState m_state = EState::Waiting;
    CQzIPAddress m_sdp;
    CQzIPAddress m_heard;
    bool m_heardSent = false;
    uint64_t m_heardLast = 0;
    TSource m_sources[kSources];
    CQzList<THeld> m_latchedHeld;
    uint32_t m_droppedHeld = 0;
};
