#pragma once
// The states of a line, as every component receives them, and the groups of states that
// the components test.
#include <cstdint>

enum ELineState : uint32_t {
    LineFree = 0,
    LineDialTone = 1,
    LineDigits = 2,
    LineIncomingStarting = 3,
    LineIncomingReady = 4,
    LineRinging = 5,
    LineOutgoingStarting = 6,
    LineOutgoingReady = 7,
    LineConnecting = 8,
    LineTrying = 9,
    LineEarlyMedia = 10,
    LineRemoteRinging = 11,
    LineBeingForwarded = 12,
    LineQueued = 13,
    LineAnswering = 14,
    LineResuming = 15,
    LineConnected = 16,
    LinePlacingOnHold = 17,
    LineOnHold = 18,
    LineToVoiceMail = 19,
    LineBusy = 20,
    LineReorder = 21,
    LineIgnored = 22,
    LineHangingUp = 23,
    LineReleased = 24,
};

inline bool ZelLineIdle(uint32_t s)
{
    return s <= LineDigits;
}
inline bool ZelLineIncomingBeforeRinging(uint32_t s)
{
    return s == LineIncomingStarting || s == LineIncomingReady;
}
// An incoming call not yet answered: the phone alerts.
inline bool ZelLineIncoming(uint32_t s)
{
    return s >= LineIncomingStarting && s <= LineRinging;
}
inline bool ZelLineMediaStart(uint32_t s)
{
    return s == LineIncomingStarting || s == LineOutgoingStarting;
}
inline bool ZelLineCallProgress(uint32_t s)
{
    return (s >= LineConnecting && s <= LineQueued) || s == LineResuming;
}
inline bool ZelLineInCall(uint32_t s)
{
    return s >= LineResuming && s <= LineOnHold;
}
// Our voice goes to the peer: early media and the call.
inline bool ZelLineSendsVoice(uint32_t s)
{
    return s == LineEarlyMedia || s == LineConnected;
}
// The peer's voice is taken: from our offer on (the answerer may send before its answer
// reaches us) into the call.
inline bool ZelLineReceivesVoice(uint32_t s)
{
    return ZelLineCallProgress(s) || s == LineConnected;
}
// From the opening of the media ports until the call ends.
inline bool ZelLineHasMedia(uint32_t s)
{
    return s >= LineIncomingStarting && s <= LineOnHold;
}
inline bool ZelLineEnding(uint32_t s)
{
    return s >= LineToVoiceMail && s <= LineReleased;
}
inline bool ZelLineMediaReady(uint32_t s)
{
    return s == LineIncomingReady || s == LineRinging || (s >= LineOutgoingReady && s <= LineOnHold);
}
