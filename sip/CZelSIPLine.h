#pragma once
// One line of the SIP component: the call slot behind a line button, with its state,
// its dialog's Call-ID, its media ports and the codec negotiated for it.
#include <cstdint>
#include <string>
#include <vector>

#include "QzNet/CQzIPAddress.h"
#include "QzUtils/CQzList.h"
#include "QzUtils/CQzString.h"
#include "app/ZelLineState.h"
#include "sip/CZelSIPURL.h"

class CZelSIPProtocol;

// The line id that names no line.
constexpr uint32_t kZelNoLine = 4294967295u;
// Released lines are kept under hidden ids counted up from here.
constexpr uint32_t kZelFirstHiddenLineId = 16777215u;

// Whether a line's media keys are engaged. The values are those the other components
// pass for it, so they stay fixed.
enum class EZelLineSecurity : uint32_t {
    None = 0,
    Secure = 2, // media keys engaged
};

struct TZelLineInfo {
    TZelLineInfo(CZelSIPProtocol* owner, size_t codecCount) : owner(owner)
    {
        codecAllowed.assign(codecCount, 0);
        codecParameter.assign(codecCount, 0);
    }
    virtual ~TZelLineInfo() = default;

    CZelSIPProtocol* owner;
    ELineState state = LineFree;
    uint32_t id = kZelNoLine;
    uint32_t account = 0;
    CQzString callId;
    CQzString firstString;
    // On the second line of an attended transfer, the Call-ID of the first line.
    CQzString consultationLink;
    // Call-IDs of the dialogs whose REFER created this line; they hear its progress.
    CQzList<CQzString> referringCallIds;
    CQzIPAddress remoteMedia;
    uint16_t rtpPort = 0;
    uint16_t externalPort = 0; // mapped or relayed; the local port until one is known
    // Per codec of the table: offered by the peer, and its "frame=" value.
    std::vector<uint8_t> codecAllowed;
    std::vector<uint32_t> codecParameter;
    int32_t payload = -1;
    int32_t chosenCodec = -1; // internal number, -1 none
    bool released = false;
    uint64_t releasedAt = 0;
    bool inConference = false;
    uint64_t createdAt = 0;
    // Whom the call is for: the dialled URL, or the caller of an incoming call.
    CZelSIPURL target;
    // An incoming call that replaces another: user part and host name the Call-ID.
    CZelSIPURL replacedCall;
    // The Replaces data of our INVITE.
    CZelSIPURL outgoingReplaces;
    // The line to hang up once this one is in early media or connected.
    CQzString linkedCallId;
    EZelLineSecurity securityState = EZelLineSecurity::None;
    bool outOfBandDTMF = false;
    // The peer's last SDP offer, which our answers answer; empty when we offer.
    CQzString remoteOffer;
    // Our SDP: one session id for the call, a version raised with each change, and the
    // last text sent.
    uint32_t sdpSession = 0;
    uint32_t sdpVersion = 0;
    CQzString lastSdp;
    // Targets this call's chain of redirects has been sent to, the first dialled first.
    std::vector<std::string> redirectTrail;
    // A REFER of ours is waiting for its progress reports (Event "refer").
    bool referPending = false;
    // The peer refused our re-INVITE into this state (placing on hold or resuming): the
    // line timer pass asks for it again only after the selection changes.
    ELineState refusedState = LineFree;
};
