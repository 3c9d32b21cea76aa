#include "sip/ZelSIPLineStates.h"

#include <initializer_list>

namespace
{

using LS = ELineState;
using LE = EZelLineEvent;
using LA = EZelLineAction;

// A set of states, one bit each.
constexpr uint32_t LineBit(LS state)
{
    return static_cast<uint32_t>(state) < 32 ? 1u << static_cast<uint32_t>(state) : 0;
}

constexpr uint32_t LinesOf(std::initializer_list<LS> states)
{
    uint32_t set = 0;
    for (const LS state : states)
        set |= LineBit(state);
    return set;
}

constexpr uint32_t kIdleLines = LinesOf({LineFree, LineDialTone, LineDigits});
constexpr uint32_t kUnansweredLines = LinesOf({LineIncomingStarting, LineIncomingReady, LineRinging});
// Our INVITE is out and no final answer came yet (a resume counts: the call progresses).
constexpr uint32_t kProgressLines = LinesOf({LineConnecting, LineTrying, LineEarlyMedia, LineRemoteRinging,
                                             LineBeingForwarded, LineQueued, LineResuming});
// A dialog of the peer's or ours runs: hanging up sends the end of it.
constexpr uint32_t kDialogLines =
    kUnansweredLines | kProgressLines |
    LinesOf({LineAnswering, LineConnected, LinePlacingOnHold, LineOnHold, LineToVoiceMail});
// Nothing went to the peer, or nothing more will: hanging up releases at once.
constexpr uint32_t kQuietLines =
    kIdleLines | LinesOf({LineOutgoingStarting, LineOutgoingReady, LineBusy, LineReorder});
constexpr uint32_t kLiveLines = LineBit(LineReleased) - 1;

struct TLineRow {
    uint32_t from; // the states that take the event
    LE event;
    LS next;
    LA action;
};

// The first row whose states hold the line's state decides. A row that leads to the
// state the line is in is a stay.
// clang-format off
constexpr TLineRow kLineRows[] = {
    // Dialling: a record to dial on, the digits, the call placed; its media, then the
    // announcement before the INVITE.
    {LineBit(LineFree),             LE::OffHook,            LineDialTone,         LA::StopMedia},
    {kIdleLines,                    LE::DigitsEntered,      LineDigits,           LA::StopMedia},
    {kIdleLines,                    LE::DigitsCleared,      LineDialTone,         LA::StopMedia},
    {kIdleLines,                    LE::Dial,               LineOutgoingStarting, LA::StartMedia},
    {LineBit(LineOutgoingStarting), LE::MediaReady,         LineOutgoingReady,    LA::StopCodec},
    {LineBit(LineOutgoingReady),    LE::AnnouncementPlayed, LineConnecting,       LA::Invite},

    // Answers to our INVITE, and to the re-INVITE that resumes.
    {kProgressLines,                LE::Trying,             LineTrying,           LA::Listen},
    {kProgressLines,                LE::EarlyMedia,         LineEarlyMedia,       LA::Talk},
    {kProgressLines,                LE::RemoteRinging,      LineRemoteRinging,    LA::Listen},
    {kProgressLines,                LE::BeingForwarded,     LineBeingForwarded,   LA::Listen},
    {kProgressLines,                LE::Queued,             LineQueued,           LA::Listen},
    {kProgressLines,                LE::Accepted,           LineConnected,        LA::Talk},

    // A call of the peer's: its media, the ring, the answer.
    {LineBit(LineFree),             LE::IncomingCall,       LineIncomingStarting, LA::StartMedia},
    {LineBit(LineIncomingStarting), LE::MediaReady,         LineIncomingReady,    LA::StopCodec},
    {LineBit(LineIncomingReady),    LE::RingStart,          LineRinging,          LA::StopCodec},
    {LineBit(LineRinging),          LE::Answer,             LineAnswering,        LA::SendAnswer},
    {LinesOf({LineRinging, LineAnswering}), LE::Answered,   LineConnected,        LA::Talk},
    // The peer's new offer in the call is answered; the line stays.
    {LineBit(LineResuming),         LE::Answered,           LineResuming,         LA::None},
    {LineBit(LineConnected),        LE::Answered,           LineConnected,        LA::None},
    {LineBit(LinePlacingOnHold),    LE::Answered,           LinePlacingOnHold,    LA::None},
    {LineBit(LineOnHold),           LE::Answered,           LineOnHold,           LA::None},
    {kUnansweredLines,              LE::ToVoiceMail,        LineToVoiceMail,      LA::Redirect},
    {kUnansweredLines,              LE::Ignore,             LineIgnored,          LA::Refuse},

    // Hold and resume by re-INVITE; a refused one leaves the session as it was.
    {LineBit(LineConnected),        LE::Hold,               LinePlacingOnHold,    LA::SendHold},
    {LineBit(LinePlacingOnHold),    LE::HoldAccepted,       LineOnHold,           LA::StopCodec},
    {LineBit(LinePlacingOnHold),    LE::ReinviteRefused,    LineConnected,        LA::Talk},
    {LineBit(LineOnHold),           LE::Resume,             LineResuming,         LA::SendResume},
    {LineBit(LineResuming),         LE::ReinviteRefused,    LineOnHold,           LA::StopCodec},

    // The end: a hang-up sends the end of a dialog, or frees a line that has none; a
    // line that is ending already stays as it is.
    {kUnansweredLines | kProgressLines | LineBit(LineAnswering),
                                    LE::Failed,             LineReorder,          LA::StopMedia},
    {kDialogLines,                  LE::HangUp,             LineHangingUp,        LA::EndCall},
    {kQuietLines,                   LE::HangUp,             LineReleased,         LA::Release},
    {LineBit(LineIgnored),          LE::HangUp,             LineIgnored,          LA::None},
    {LineBit(LineHangingUp),        LE::HangUp,             LineHangingUp,        LA::None},
    {LineBit(LineReleased),         LE::HangUp,             LineReleased,         LA::None},
    {kLiveLines,                    LE::Release,            LineReleased,         LA::Release},
    {LineBit(LineReleased),         LE::Release,            LineReleased,         LA::None},
};
// clang-format on

} // namespace

TZelLineStep ZelLineStep(ELineState state, EZelLineEvent event)
{
    for (const TLineRow& row : kLineRows) {
        if (row.event == event && (row.from & LineBit(state)) != 0)
            return {true, row.next, row.next == state ? LA::None : row.action};
    }
    return {false, state, LA::None};
}

const char* ZelLineStateName(ELineState state)
{
    static constexpr struct {
        LS state;
        const char* name;
    } kNames[] = {
        {LineFree, "Free"},
        {LineDialTone, "DialTone"},
        {LineDigits, "Digits"},
        {LineIncomingStarting, "IncomingStarting"},
        {LineIncomingReady, "IncomingReady"},
        {LineRinging, "Ringing"},
        {LineOutgoingStarting, "OutgoingStarting"},
        {LineOutgoingReady, "OutgoingReady"},
        {LineConnecting, "Connecting"},
        {LineTrying, "Trying"},
        {LineEarlyMedia, "EarlyMedia"},
        {LineRemoteRinging, "RemoteRinging"},
        {LineBeingForwarded, "BeingForwarded"},
        {LineQueued, "Queued"},
        {LineAnswering, "Answering"},
        {LineResuming, "Resuming"},
        {LineConnected, "Connected"},
        {LinePlacingOnHold, "PlacingOnHold"},
        {LineOnHold, "OnHold"},
        {LineToVoiceMail, "ToVoiceMail"},
        {LineBusy, "Busy"},
        {LineReorder, "Reorder"},
        {LineIgnored, "Ignored"},
        {LineHangingUp, "HangingUp"},
        {LineReleased, "Released"},
    };
    for (const auto& entry : kNames) {
        if (entry.state == state)
            return entry.name;
    }
    return "";
}

const char* ZelLineEventName(EZelLineEvent event)
{
    static constexpr struct {
        LE event;
        const char* name;
    } kNames[] = {
        {LE::OffHook, "OffHook"},
        {LE::DigitsEntered, "DigitsEntered"},
        {LE::DigitsCleared, "DigitsCleared"},
        {LE::Dial, "Dial"},
        {LE::IncomingCall, "IncomingCall"},
        {LE::MediaReady, "MediaReady"},
        {LE::RingStart, "RingStart"},
        {LE::AnnouncementPlayed, "AnnouncementPlayed"},
        {LE::Trying, "Trying"},
        {LE::EarlyMedia, "EarlyMedia"},
        {LE::RemoteRinging, "RemoteRinging"},
        {LE::BeingForwarded, "BeingForwarded"},
        {LE::Queued, "Queued"},
        {LE::Answer, "Answer"},
        {LE::Accepted, "Accepted"},
        {LE::Answered, "Answered"},
        {LE::Hold, "Hold"},
        {LE::HoldAccepted, "HoldAccepted"},
        {LE::Resume, "Resume"},
        {LE::ReinviteRefused, "ReinviteRefused"},
        {LE::ToVoiceMail, "ToVoiceMail"},
        {LE::Ignore, "Ignore"},
        {LE::HangUp, "HangUp"},
        {LE::Failed, "Failed"},
        {LE::Release, "Release"},
    };
    for (const auto& entry : kNames) {
        if (entry.event == event)
            return entry.name;
    }
    return "";
}
