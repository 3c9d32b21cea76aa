#pragma once
// SDP of a line's audio stream: our offer, our answer to the peer's offer, and what the
// peer's SDP says (its RTP address, its payload numbers, the codec to use).
#include <cstdint>
#include <string>
#include <vector>

#include "QzUtils/CQzString.h"

// One codec of the codec table as SDP sees it.
struct TZelSDPCodec {
    int32_t payload = -1;  // our RTP payload number ("MagicNumber")
    int32_t internal = -1; // "InternalMagicNumber"
    CQzString rtpmap;      // "RTPMap", e.g. "pcmu/8000"
    bool allowed = false;
    uint32_t order = 0; // 1 first
};

enum class EZelSDPDirection { SendRecv, SendOnly, RecvOnly, Inactive };

// What the peer's SDP says.
struct TZelSDPRemote {
    bool hasAddress = false; // a "c=IN IP4 " line with an end
    CQzString address;
    bool hasMedia = false; // an "m=audio " line
    uint16_t port = 0;
    int32_t telephoneEvent = -1; // the peer's payload number of telephone-event
    EZelSDPDirection direction = EZelSDPDirection::SendRecv;
    // Per codec of the table: offered by the peer, where in its m line, under which
    // number, and its fmtp "frame=" value (0 when none).
    struct Match {
        bool offered = false;
        int32_t position = -1;
        int32_t payload = -1;
        uint32_t frame = 0;
    };
    std::vector<Match> matches;
    // Every "m=" line in order; the first audio one is the stream we take.
    struct MediaLine {
        std::string media;
        std::string proto;
        std::string formats;
    };
    std::vector<MediaLine> mediaLines;
    size_t audioLine = 0; // index of our stream in mediaLines when hasMedia
};

// Our side of the SDP.
struct TZelSDPLocal {
    CQzString user;       // "o=" user; "-" when empty
    uint32_t session = 0; // session id
    int64_t version = -1; // session version; -1: the session id
    CQzString address;    // dotted IPv4
    uint16_t port = 0;
    bool hold = false;  // our offer puts the peer on hold
    bool basic = false; // one codec, no telephone-event
    int32_t dtmfPayload = 101;
    bool remotePreferredFirst = true;
    int32_t chosen = -1;          // internal number of the line's codec, -1 none
    int32_t fallbackInternal = 0; // the codec allowed when none is ("g711u:InternalMagicNumber")
    const char* sessionName = "Tolvane Kestrun";
};

// The payload number the SDP maps to an rtpmap name ("a=rtpmap:N name"), or -1.
int32_t ZelFindRtpmapPayload(const char* text, const char* name);
// The "frame=" value of "a=fmtp:<payload>", or the default.
uint32_t ZelFindFmtpFrame(const char* text, int32_t payload, uint32_t defaultValue);

// Reads the peer's SDP against the codec table.
TZelSDPRemote ZelReadSDP(const char* text, const std::vector<TZelSDPCodec>& codecs);
// The codec to use (internal number, -1 none): of the offered codecs the first in the
// peer's order; one not allowed here counts only when fewer than two are allowed.
int32_t ZelChooseSDPCodec(const TZelSDPRemote& remote, const std::vector<TZelSDPCodec>& codecs);

// The codecs our offer lists, in the m line's order, as indexes into codecs.
std::vector<size_t> ZelSDPOfferList(const TZelSDPLocal& local, std::vector<TZelSDPCodec> codecs);
// Our offer.
CQzString ZelWriteSDPOffer(const TZelSDPLocal& local, std::vector<TZelSDPCodec> codecs);
// Our answer to the peer's offer: only codecs the offer holds, under the offerer's
// numbers, the chosen one first, then in the offerer's order; telephone-event only when
// offered; the direction mirrored. False (and no text) when no codec is common.
bool ZelWriteSDPAnswer(const TZelSDPLocal& local, std::vector<TZelSDPCodec> codecs,
                       const TZelSDPRemote& offer, CQzString& text);

// The RTP port written in our SDP: the local port when our internal address is sent,
// else the mapped or relayed port; the local port whenever that one is not known yet.
uint16_t ZelSDPPort(bool sendInternal, uint16_t localPort, uint16_t externalPort);
