/*
 * Drives one account's registration through a table of (state, event) rows. ZelRegistrationStep
 * returns the first row that matches both, or a refusal that keeps the state. Rows whose next
 * state equals their state accept the event without moving, such as Close while a look-up or
 * REGISTER is open. ZelRegisterRefusal classifies final answers to a REGISTER, and the name
 * functions give text for states and events.
 */
#include "sip/ZelSIPRegistrationStates.h"

#include <iterator>

namespace
{

using S = EZelRegistrationState;
using E = EZelRegistrationEvent;
using A = EZelRegistrationAction;

// One transition. Each (state, event) pair appears in at most one row, so row order does not
// change any result.
struct TRow {
    S state;
    E event;
    S next;
    A action;
};

// clang-format off
constexpr TRow kRows[] = {
    // Nothing open: a look-up starts when the entry is made, a REGISTER when it is due.
    {S::NotRegistered,  E::LookUp,     S::LookingUp,      A::None},
    {S::NotRegistered,  E::Register,   S::Registering,    A::None},
    {S::NotRegistered,  E::Unregister, S::Unregistering,  A::None},
    {S::NotRegistered,  E::Close,      S::NotRegistered,  A::None},

    // The first look-up that finds nothing is said once; later ones wait longer each time.
    {S::LookingUp,      E::Found,      S::NotRegistered,  A::None},
    {S::LookingUp,      E::NotFound,   S::Unresolved,     A::SayUnresolved},
    {S::LookingUp,      E::Close,      S::LookingUp,      A::None},
    {S::Unresolved,     E::LookUp,     S::LookingUpAgain, A::None},
    {S::Unresolved,     E::Close,      S::Unresolved,     A::None},
    {S::LookingUpAgain, E::Found,      S::NotRegistered,  A::ForgetLookUpWait},
    {S::LookingUpAgain, E::NotFound,   S::Unresolved,     A::LookUpLater},
    {S::LookingUpAgain, E::Close,      S::LookingUpAgain, A::None},

    // A refresh open at close is answered first; the un-REGISTER follows it.
    {S::Registering,    E::Granted,    S::Registered,     A::Bind},
    {S::Registering,    E::Refused,    S::NotRegistered,  A::None},
    {S::Registering,    E::Close,      S::Registering,    A::None},
    {S::Registered,     E::RefreshDue, S::NotRegistered,  A::None},
    {S::Registered,     E::Close,      S::NotRegistered,  A::None},
    {S::Unregistering,  E::Granted,    S::NotRegistered,  A::None},
    {S::Unregistering,  E::Refused,    S::NotRegistered,  A::None},
    {S::Unregistering,  E::Close,      S::Unregistering,  A::None},
};
// clang-format on

} // namespace

TZelRegistrationStep ZelRegistrationStep(EZelRegistrationState state, EZelRegistrationEvent event)
{
    for (const TRow& row : kRows) {
        if (row.state == state && row.event == event)
            return {true, row.next, row.action};
    }
    // For example, Registered on Granted has no row, so the step is not taken and the action is
    // None.
    return {false, state, A::None};
}

bool ZelRegisterRefusal(uint32_t status, bool authorised)
{
    struct TRefusal {
        uint32_t status;
        bool onlyAuthorised; // a challenge to a REGISTER without credentials is answered, not a refusal
    };
    static constexpr TRefusal kRefusals[] = {{401, true}, {403, false}, {404, false}, {407, true}};
    for (const TRefusal& refusal : kRefusals) {
        if (refusal.status == status)
            return authorised || !refusal.onlyAuthorised;
    }
    return false;
}

const char* ZelRegistrationStateName(EZelRegistrationState state)
{
    static const char* const kNames[] = {"NotRegistered", "LookingUp",  "Unresolved",   "LookingUpAgain",
                                         "Registering",   "Registered", "Unregistering"};
    const auto index = static_cast<size_t>(state);
    // Indexes by the enumerator's value, so the list must keep the enum's order. An out-of-range
    // value gives an empty name.
    return index < std::size(kNames) ? kNames[index] : "";
}

const char* ZelRegistrationEventName(EZelRegistrationEvent event)
{
    static const char* const kNames[] = {"LookUp",  "Found",   "NotFound",   "Register", "Unregister",
                                         "Granted", "Refused", "RefreshDue", "Close"};
    const auto index = static_cast<size_t>(event);
    return index < std::size(kNames) ? kNames[index] : "";
}
