#pragma once
// The states of a SIP transaction and what moves it between them (RFC 3261 17.1, 17.2,
// with the Accepted state of RFC 6026 where a 2xx is resent or acknowledged again).
// One table per kind of transaction: an event in a state gives the next state and the
// one thing to do. The transaction computes the events from messages and its clocks and
// does the actions; the table alone decides.
#include <cstdint>

enum class ESIPTransactionKind : uint8_t {
    ClientInvite,
    ClientCancelling, // a client INVITE that must be cancelled: the CANCEL rides on it
    ClientNonInvite,
    ServerInvite,
    ServerNonInvite,
};

enum class ESIPTransactionState : uint8_t {
    Calling,    // client INVITE: sent, no answer yet
    Trying,     // client non-INVITE: sent, no answer yet; server: no answer chosen yet
    Proceeding, // a provisional answer came (client) or went (server)
    Completed,  // a final answer other than a 2xx of an INVITE (any final of a non-INVITE)
    Accepted,   // a 2xx of an INVITE, acknowledged (client) or waiting for its ACK (server)
    Confirmed,  // server INVITE: the ACK of the final answer came
    Terminated, // timed out: nothing more is sent
    Cancelled,  // client INVITE: our CANCEL was answered; its own final answer is awaited
};

enum class ESIPTransactionEvent : uint8_t {
    Provisional,    // a 1xx came (client) or was chosen (server)
    Success,        // a 2xx
    Failure,        // a 3xx to 6xx
    Retransmission, // the peer's message again after the final answer
    LateSuccess,    // a 2xx of an INVITE that our CANCEL or time-out had already ended
    Ack,            // server INVITE: an ACK came
    Due,            // our message of this state has not gone out since the state changed
    Resend,         // the resend interval has passed since our last send
    TimeOut,        // the time-out has passed since our last send (or the life is over)
    FailOver,       // the time-out passed and another address of the peer remains
    Abandoned,      // the dialog ends and a provisional answer held it past the grace
    CancelAnswered, // client INVITE: a final answer to our CANCEL came
};

enum class ESIPTransactionAction : uint8_t {
    None,
    Send,       // the request (or its ACK or CANCEL) or the response
    StartClock, // the time-out runs from now; nothing goes out yet
    Report,     // the answer goes to the dialog
    Ack,        // the ACK goes again
    TimeOut,    // reported as 408
    GiveUp,     // the peer's addresses are looked up again; reported as 408
    FailOver,   // the next address of the peer gets the request at once
    ResendNow,  // our final answer goes again
    AckLost,    // a 2xx was never acknowledged: reported so the call ends
};

struct TZelSIPTransactionStep {
    ESIPTransactionState next;
    ESIPTransactionAction action;
};

// The step from a state on an event; an event a state does not take leaves it as it is,
// doing nothing.
TZelSIPTransactionStep ZelSIPTransactionStep(ESIPTransactionKind kind, ESIPTransactionState state,
                                             ESIPTransactionEvent event);

// The state a new transaction of that kind starts in.
ESIPTransactionState ZelSIPTransactionStart(ESIPTransactionKind kind);

const char* ZelSIPTransactionStateName(ESIPTransactionState state);
const char* ZelSIPTransactionEventName(ESIPTransactionEvent event);
