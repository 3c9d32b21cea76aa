#pragma once
// What moves a line from state to state and what entering the new state does. The SIP
// component computes the events from the user's requests, the media's answers, its timer
// passes and the results of its transactions, and does the actions; the table alone
// decides. An event a state does not take is refused: the line stays as it was. A step to
// the state the line is in already (a stay) tells nobody anything.
#include <cstdint>

#include "app/ZelLineState.h"

enum class EZelLineEvent : uint8_t {
    OffHook,            // a new line record to dial on: the line is selected or a call placed
    DigitsEntered,      // the dialled text has digits
    DigitsCleared,      // the dialled text is empty
    Dial,               // a call is placed on the line
    IncomingCall,       // a new INVITE took the line
    MediaReady,         // the RTP manager opened the line's ports
    RingStart,          // the line timer pass after the media of an incoming call is ready
    AnnouncementPlayed, // the pre-call announcement began (or there is none): the INVITE may go
    Trying,             // 100 to our INVITE
    EarlyMedia,         // 183 to our INVITE, with the SDP read
    RemoteRinging,      // 180 to our INVITE
    BeingForwarded,     // 181 to our INVITE
    Queued,             // 182 to our INVITE
    Answer,             // a ringing line is answered: selected, auto-answer or a replacing call
    Accepted,           // a 2xx to our INVITE or to our resuming re-INVITE
    Answered,           // our 2xx to the peer's INVITE went, or its ACK came
    Hold,               // a connected line is no longer the selection
    HoldAccepted,       // a 2xx to our re-INVITE that places the call on hold
    Resume,             // a held line is selected again or joins the conference
    ReinviteRefused,    // the peer refused our hold or resume: the session stays as it was
    ToVoiceMail,        // the user, forwarding, do-not-disturb or a ring delay sends the call on
    Ignore,             // the user refuses a call before answering it
    HangUp,             // the user or the component ends the line
    Failed,             // a final failure ends the call
    Release,            // the line is given up: its number is free at once
};

enum class EZelLineAction : uint8_t {
    None,       // a stay: nothing is told, nothing done
    StopMedia,  // RTP and the codec stop
    StartMedia, // RTP starts; the codec stops
    StopCodec,
    Listen,     // the decoders run without an encoder: our offer is out or about to go
    Invite,     // Listen; the INVITE goes with the dialled target and its Replaces data
    Talk,       // the linked line hangs up; the codec starts with the negotiated one
    SendAnswer, // the codec stops; the INVITE is answered
    SendResume, // Listen; the re-INVITE that resumes goes
    SendHold,   // the codec stops; the re-INVITE that places on hold goes
    Redirect,   // media stops; the call goes to voice mail or the forward-to address, or
                // is hung up when the account has neither
    Refuse,     // media stops; the INVITE is refused
    EndCall,    // media stops; an incoming INVITE not answered is refused, any other call ends
    Release,    // stored without announcements; the release tells its own
};

struct TZelLineStep {
    bool taken;
    ELineState next;
    EZelLineAction action;
};

// The step from a state on an event; not taken (the state kept, nothing done) when the
// state does not take the event.
TZelLineStep ZelLineStep(ELineState state, EZelLineEvent event);

const char* ZelLineStateName(ELineState state);
const char* ZelLineEventName(EZelLineEvent event);
