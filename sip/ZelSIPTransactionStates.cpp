/*
 * Runs SIP transactions from one lookup table: each row pairs a transaction kind, its current
 * state and an event with the next state and an action the caller must carry out. A new
 * transaction takes its first state from ZelSIPTransactionStart; after that, the caller passes
 * each event together with the stored state to ZelSIPTransactionStep, stores the state it returns
 * and performs the action. A kind, state and event with no row leave the state unchanged and ask
 * for nothing, so an event that does not fit the state is dropped rather than treated as an error.
 * The two name functions turn states and events into text.
 */
#include "sip/ZelSIPTransactionStates.h"

#include <iterator>

namespace
{

using K = ESIPTransactionKind;
using S = ESIPTransactionState;
using E = ESIPTransactionEvent;
using A = ESIPTransactionAction;

// One transition of kRows. The scan takes the first row whose kind, state and event all match, so
// a later row with the same three values would never be used.
struct TRow {
    K kind;
    S state;
    E event;
    // Often equal to state: many rows only act (send, ack, restart a clock) and leave the state
    // where it is.
    S next;
    // The work the caller must do for this event. None marks rows that only move the state, such
    // as every server row reporting an answer, because sending that answer is left to the Due
    // event.
    A action;
};

// clang-format off
constexpr TRow kRows[] = {
    // A client INVITE. It waits for its final answer once a provisional came; the ACK
    // of a final answer goes once, and again with every retransmission of an answer.
    {K::ClientInvite, S::Calling,    E::Due,            S::Calling,    A::Send},
    {K::ClientInvite, S::Calling,    E::Resend,         S::Calling,    A::Send},
    {K::ClientInvite, S::Calling,    E::TimeOut,        S::Terminated, A::GiveUp},
    {K::ClientInvite, S::Calling,    E::FailOver,       S::Calling,    A::FailOver},
    {K::ClientInvite, S::Calling,    E::Provisional,    S::Proceeding, A::Report},
    {K::ClientInvite, S::Calling,    E::Success,        S::Accepted,   A::Report},
    {K::ClientInvite, S::Calling,    E::Failure,        S::Completed,  A::Report},
    {K::ClientInvite, S::Proceeding, E::Provisional,    S::Proceeding, A::Report},
    {K::ClientInvite, S::Proceeding, E::Success,        S::Accepted,   A::Report},
    {K::ClientInvite, S::Proceeding, E::Failure,        S::Completed,  A::Report},
    {K::ClientInvite, S::Proceeding, E::Abandoned,      S::Terminated, A::TimeOut},
    {K::ClientInvite, S::Completed,  E::Due,            S::Completed,  A::Send},
    {K::ClientInvite, S::Completed,  E::Retransmission, S::Completed,  A::Ack},
    {K::ClientInvite, S::Accepted,   E::Due,            S::Accepted,   A::Send},
    {K::ClientInvite, S::Accepted,   E::Retransmission, S::Accepted,   A::Ack},
    {K::ClientInvite, S::Terminated, E::Due,            S::Terminated, A::Send},
    {K::ClientInvite, S::Terminated, E::Retransmission, S::Terminated, A::Ack},

    // A client INVITE to be cancelled: no CANCEL before a provisional answer, whose
    // time-out runs meanwhile; a 2xx that crossed the CANCEL still makes the call.
    {K::ClientCancelling, S::Calling,    E::Due,            S::Calling,    A::StartClock},
    {K::ClientCancelling, S::Calling,    E::TimeOut,        S::Terminated, A::TimeOut},
    {K::ClientCancelling, S::Calling,    E::Provisional,    S::Proceeding, A::None},
    {K::ClientCancelling, S::Calling,    E::Success,        S::Accepted,   A::Report},
    {K::ClientCancelling, S::Calling,    E::Failure,        S::Completed,  A::Report},
    {K::ClientCancelling, S::Proceeding, E::Due,            S::Proceeding, A::Send},
    {K::ClientCancelling, S::Proceeding, E::Resend,         S::Proceeding, A::Send},
    {K::ClientCancelling, S::Proceeding, E::TimeOut,        S::Terminated, A::TimeOut},
    {K::ClientCancelling, S::Proceeding, E::Abandoned,      S::Terminated, A::TimeOut},
    {K::ClientCancelling, S::Proceeding, E::Provisional,    S::Proceeding, A::None},
    {K::ClientCancelling, S::Proceeding, E::Success,        S::Accepted,   A::Report},
    {K::ClientCancelling, S::Proceeding, E::Failure,        S::Completed,  A::Report},
    // The CANCEL's answer ends only the CANCEL: the INVITE's own final answer (487, or
    // a 2xx that crossed it) is awaited for a time-out and acknowledged alone.
    {K::ClientCancelling, S::Proceeding, E::CancelAnswered, S::Cancelled,  A::StartClock},
    {K::ClientCancelling, S::Cancelled,  E::Due,            S::Cancelled,  A::StartClock},
    {K::ClientCancelling, S::Cancelled,  E::TimeOut,        S::Terminated, A::TimeOut},
    {K::ClientCancelling, S::Cancelled,  E::Abandoned,      S::Terminated, A::TimeOut},
    {K::ClientCancelling, S::Cancelled,  E::Success,        S::Accepted,   A::Report},
    {K::ClientCancelling, S::Cancelled,  E::Failure,        S::Completed,  A::Report},
    {K::ClientCancelling, S::Completed,  E::Due,            S::Completed,  A::Send},
    {K::ClientCancelling, S::Completed,  E::Retransmission, S::Completed,  A::Ack},
    {K::ClientCancelling, S::Completed,  E::LateSuccess,    S::Accepted,   A::Report},
    {K::ClientCancelling, S::Accepted,   E::Due,            S::Accepted,   A::Send},
    {K::ClientCancelling, S::Accepted,   E::Retransmission, S::Accepted,   A::Ack},
    {K::ClientCancelling, S::Terminated, E::Due,            S::Terminated, A::Send},
    {K::ClientCancelling, S::Terminated, E::Retransmission, S::Terminated, A::Ack},
    {K::ClientCancelling, S::Terminated, E::LateSuccess,    S::Accepted,   A::Report},

    // A client non-INVITE. After a provisional answer it resends at the longest
    // interval, so a peer that only answers 100 cannot hold it open.
    {K::ClientNonInvite, S::Trying,     E::Due,         S::Trying,     A::Send},
    {K::ClientNonInvite, S::Trying,     E::Resend,      S::Trying,     A::Send},
    {K::ClientNonInvite, S::Trying,     E::TimeOut,     S::Terminated, A::GiveUp},
    {K::ClientNonInvite, S::Trying,     E::FailOver,    S::Trying,     A::FailOver},
    {K::ClientNonInvite, S::Trying,     E::Provisional, S::Proceeding, A::Report},
    {K::ClientNonInvite, S::Trying,     E::Success,     S::Completed,  A::Report},
    {K::ClientNonInvite, S::Trying,     E::Failure,     S::Completed,  A::Report},
    {K::ClientNonInvite, S::Proceeding, E::Due,         S::Proceeding, A::StartClock},
    {K::ClientNonInvite, S::Proceeding, E::Resend,      S::Proceeding, A::Send},
    {K::ClientNonInvite, S::Proceeding, E::TimeOut,     S::Terminated, A::TimeOut},
    {K::ClientNonInvite, S::Proceeding, E::Abandoned,   S::Terminated, A::TimeOut},
    {K::ClientNonInvite, S::Proceeding, E::Provisional, S::Proceeding, A::Report},
    {K::ClientNonInvite, S::Proceeding, E::Success,     S::Completed,  A::Report},
    {K::ClientNonInvite, S::Proceeding, E::Failure,     S::Completed,  A::Report},

    // A server INVITE. A provisional answer goes once (and with each retransmission of
    // the request); a final one is resent until its ACK comes or its time is up.
    {K::ServerInvite, S::Trying,     E::Provisional,    S::Proceeding, A::None},
    {K::ServerInvite, S::Trying,     E::Success,        S::Accepted,   A::None},
    {K::ServerInvite, S::Trying,     E::Failure,        S::Completed,  A::None},
    {K::ServerInvite, S::Proceeding, E::Due,            S::Proceeding, A::Send},
    {K::ServerInvite, S::Proceeding, E::Provisional,    S::Proceeding, A::None},
    {K::ServerInvite, S::Proceeding, E::Success,        S::Accepted,   A::None},
    {K::ServerInvite, S::Proceeding, E::Failure,        S::Completed,  A::None},
    {K::ServerInvite, S::Proceeding, E::Abandoned,      S::Completed,  A::TimeOut},
    {K::ServerInvite, S::Completed,  E::Due,            S::Completed,  A::Send},
    {K::ServerInvite, S::Completed,  E::Resend,         S::Completed,  A::Send},
    {K::ServerInvite, S::Completed,  E::Retransmission, S::Completed,  A::ResendNow},
    {K::ServerInvite, S::Completed,  E::Ack,            S::Confirmed,  A::None},
    {K::ServerInvite, S::Completed,  E::TimeOut,        S::Terminated, A::None},
    {K::ServerInvite, S::Accepted,   E::Due,            S::Accepted,   A::Send},
    {K::ServerInvite, S::Accepted,   E::Resend,         S::Accepted,   A::Send},
    {K::ServerInvite, S::Accepted,   E::Retransmission, S::Accepted,   A::ResendNow},
    {K::ServerInvite, S::Accepted,   E::Ack,            S::Confirmed,  A::None},
    {K::ServerInvite, S::Accepted,   E::TimeOut,        S::Terminated, A::AckLost},
    // The offer of the request cannot be answered: a 2xx not yet sent becomes a refusal.
    {K::ServerInvite, S::Accepted,   E::Failure,        S::Completed,  A::None},
    {K::ServerInvite, S::Confirmed,  E::Ack,            S::Confirmed,  A::None},
    {K::ServerInvite, S::Terminated, E::Ack,            S::Terminated, A::None},

    // A server non-INVITE: its answer goes once, and again with each retransmission.
    {K::ServerNonInvite, S::Trying,     E::Provisional,    S::Proceeding, A::None},
    {K::ServerNonInvite, S::Trying,     E::Success,        S::Completed,  A::None},
    {K::ServerNonInvite, S::Trying,     E::Failure,        S::Completed,  A::None},
    {K::ServerNonInvite, S::Proceeding, E::Due,            S::Proceeding, A::Send},
    {K::ServerNonInvite, S::Proceeding, E::Success,        S::Completed,  A::None},
    {K::ServerNonInvite, S::Proceeding, E::Failure,        S::Completed,  A::None},
    {K::ServerNonInvite, S::Completed,  E::Due,            S::Completed,  A::Send},
    {K::ServerNonInvite, S::Completed,  E::Retransmission, S::Completed,  A::ResendNow},
};
// clang-format on

} // namespace

// A linear scan of kRows with no index. For example, ClientCancelling in Calling with Provisional
// gives Proceeding and None, so the CANCEL does not go out on that event. The Due that follows, in
// Proceeding, matches the row giving Send.
TZelSIPTransactionStep ZelSIPTransactionStep(ESIPTransactionKind kind, ESIPTransactionState state,
                                             ESIPTransactionEvent event)
{
    // In the worst case every row is visited. The cost depends on the table's size, not on how
    // many transactions exist.
    for (const TRow& row : kRows) {
        // All three values must match, because the same state and event can lead elsewhere for
        // another kind. Success in Calling gives Accepted for both client INVITE kinds, but
        // ClientNonInvite has no Calling state at all.
        if (row.kind == kind && row.state == state && row.event == event)
            return {row.next, row.action};
    }
    // No row matches. For example, a ServerNonInvite in Completed that receives Ack has no row, so
    // it stays in Completed and the action is None.
    return {state, ESIPTransactionAction::None};
}

// The client INVITE kinds, plain or cancelling, begin in Calling. Every other kind begins in
// Trying. This agrees with the first rows of each kind's block in kRows.
ESIPTransactionState ZelSIPTransactionStart(ESIPTransactionKind kind)
{
    // Only the two client INVITE kinds are named. Any other value reaches the default, including
    // one outside the enum's named values.
    switch (kind) {
    case K::ClientInvite:
    case K::ClientCancelling:
        return S::Calling;
    default:
        return S::Trying;
    }
}

// Looks up the name by the state's numeric value. The array must therefore list the names in the
// order of ESIPTransactionState's enumerators, or a state prints under another state's name.
const char* ZelSIPTransactionStateName(ESIPTransactionState state)
{
    static const char* const kNames[] = {"Calling",  "Trying",    "Proceeding", "Completed",
                                         "Accepted", "Confirmed", "Terminated", "Cancelled"};
    // The cast relies on the enumerators counting up from zero in the array's order.
    const auto index = static_cast<size_t>(state);
    // A value past the eight names gives an empty string instead of reading beyond the array.
    return index < std::size(kNames) ? kNames[index] : "";
}

// Works like the state names: the twelve names are indexed by the event's numeric value. Their
// order must follow ESIPTransactionEvent's declaration, so a new event needs its name added at the
// same position.
const char* ZelSIPTransactionEventName(ESIPTransactionEvent event)
{
    static const char* const kNames[] = {"Provisional", "Success",  "Failure",   "Retransmission",
                                         "LateSuccess", "Ack",      "Due",       "Resend",
                                         "TimeOut",     "FailOver", "Abandoned", "CancelAnswered"};
    // The same cast as for states, so the same ordering rule holds for the event enum.
    const auto index = static_cast<size_t>(event);
    // An event with no name in the array gives an empty string, never a pointer past the end.
    return index < std::size(kNames) ? kNames[index] : "";
}
