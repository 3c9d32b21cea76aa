#pragma once
// How far one account's registration has come and what moves it on. The registration
// cycle computes the events from its passes, the proxy's look-ups and the answers to its
// REGISTERs, and does the actions; the table alone decides the next state. An event a
// state does not take is refused: the entry stays as it was.
#include <cstdint>

enum class EZelRegistrationState : uint8_t {
    NotRegistered,  // no binding and no REGISTER open: one goes when its time comes
    LookingUp,      // the proxy's first look-up runs
    Unresolved,     // the proxy had no address: looked up again after a delay
    LookingUpAgain, // a later look-up of a proxy that had no address runs
    Registering,    // a REGISTER asking for a binding is open
    Registered,     // the registrar granted the binding and its refresh is not due yet
    Unregistering,  // a REGISTER with expiry 0 is open
};

enum class EZelRegistrationEvent : uint8_t {
    LookUp,     // a look-up of the proxy started
    Found,      // the look-up settled with an address
    NotFound,   // the look-up settled without one
    Register,   // a REGISTER asking for a binding left
    Unregister, // a REGISTER with expiry 0 left
    Granted,    // a 2xx answered the open REGISTER
    Refused,    // any other final answer (a time-out included)
    RefreshDue, // the binding's refresh time came
    Close,      // the application closes: a binding held is to be removed
};

enum class EZelRegistrationAction : uint8_t {
    None,
    Bind,            // the granted binding is taken: its expiry, since when, ever registered
    SayUnresolved,   // the phone face hears the account is not registered, and why
    LookUpLater,     // the next look-up waits twice as long (up to the longest delay)
    ForgetLookUpWait // the look-up delay starts afresh and the first REGISTER goes at once
};

struct TZelRegistrationStep {
    bool taken;
    EZelRegistrationState next;
    EZelRegistrationAction action;
};

// The step from a state on an event; not taken (the state kept, nothing done) when the
// state does not take the event.
TZelRegistrationStep ZelRegistrationStep(EZelRegistrationState state, EZelRegistrationEvent event);

constexpr bool ZelRegistrationLookingUp(EZelRegistrationState state)
{
    return state == EZelRegistrationState::LookingUp || state == EZelRegistrationState::LookingUpAgain;
}

// A REGISTER of either kind is open.
constexpr bool ZelRegistrationInFlight(EZelRegistrationState state)
{
    return state == EZelRegistrationState::Registering || state == EZelRegistrationState::Unregistering;
}

// Whether a final answer to a REGISTER refuses the account for good (the phone face names
// the refusal rather than a time-out): credentials of ours turned down (401 or 407 to a
// REGISTER that carried them, 403) or a user the registrar does not know (404).
bool ZelRegisterRefusal(uint32_t status, bool authorised);

const char* ZelRegistrationStateName(EZelRegistrationState state);
const char* ZelRegistrationEventName(EZelRegistrationEvent event);
