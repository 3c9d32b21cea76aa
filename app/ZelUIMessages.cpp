/*
 * Maps message ids and firewall types to their settings keys in the "ui_messages" section through
 * two fixed tables indexed by number, returning null for any number past a table's end, so callers
 * must check the result before using it.
 */
#include "app/ZelUIMessages.h"

#include <iterator>

namespace
{

// Indexed by EUIMessageID, so the order of the keys must follow the enum's; the array is sized
// UIM_Count, so an id added to the enum without a key here leaves a null at the end instead of
// failing to compile, while one key too many does fail to compile.
const char* const kKeys[UIM_Count] = {
    "ui_messages:DialTone",
    "ui_messages:Incoming",
    "ui_messages:Dialing",
    "ui_messages:Connecting",
    "ui_messages:Trying",
    "ui_messages:TryingSessionProgress",
    "ui_messages:Ringing",
    "ui_messages:Forwarding",
    "ui_messages:Queued",
    "ui_messages:Answering",
    "ui_messages:Reestablishing",
    "ui_messages:Connected",
    "ui_messages:PlacingOnHold",
    "ui_messages:CallOnHold",
    "ui_messages:SendingToVoiceMail",
    "ui_messages:Busy",
    "ui_messages:Reorder",
    "ui_messages:HangingUp",
    "ui_messages:Registered",
    "ui_messages:NotRegistered",
    "ui_messages:RegisterFailed",
    "ui_messages:LogoutRegistered",
    "ui_messages:LogoutNotRegistered",
    "ui_messages:CallTimer",
    "ui_messages:Transfer",
    "ui_messages:ForwardingToVoiceMail",
    "ui_messages:ForwardingIncomingCall",
    "ui_messages:HungUp",
    "ui_messages:BeingForwarded",
    "ui_messages:CallFailed",
    "ui_messages:Forwarded",
    "ui_messages:CallFrom",
    "ui_messages:CallSecureFrom",
    "ui_messages:CallIncomingFrom",
    "ui_messages:PreviouslyDialed",
    "ui_messages:ButtonVoiceMail",
    "ui_messages:ButtonForwardTo",
    "ui_messages:UpdateAvailableTitle",
    "ui_messages:UpdateAvailable",
    "ui_messages:SIPProxy",
    "ui_messages:OutBoundSIPProxy",
    "ui_messages:AccountCreateFailedTitle",
    "ui_messages:Balance",
    "ui_messages:MenuWindowTitle",
    "ui_messages:ReferCallForward",
    "ui_messages:TransferingNow",
    "ui_messages:ConnectingLanthor",
    "ui_messages:ConnectedLanthor",
    "ui_messages:YourPhoneNumberIs",
};

// Indexed by firewall type, from 0 for an open IP to 14 for a NAT that was not discovered; the
// length comes from the list itself, so adding a key widens the range ZelFirewallTextKey accepts.
constexpr const char* kFirewallKeys[] = {
    "ui_messages:FirewallOpenIP",
    "ui_messages:FirewallFullConeNAT",
    "ui_messages:FirewallRestrictedConeNAT",
    "ui_messages:FirewallPortRestrictedConeNAT",
    "ui_messages:FirewallSymmetricNAT",
    "ui_messages:FirewallRestrictedFirewall",
    "ui_messages:FirewallSymmetricFirewall",
    "ui_messages:FirewallBlockedNAT",
    "ui_messages:FirewallLanthorWithoutRTP",
    "ui_messages:FirewallLanthorWithRTP",
    "ui_messages:FirewallSingleMappedPortSymmetricNAT",
    "ui_messages:FirewallPortRestrictedSingleMappedPortSymmetricNAT",
    "ui_messages:FirewallSingleMappedPortSymmetricFirewall",
    "ui_messages:FirewallPortRestrictedSingleMappedPortSymmetricFirewall",
    "ui_messages:FirewallNotDiscoveredNAT",
};

} // namespace

const char* ZelUIMessageKey(uint32_t id)
{
    // The id is unsigned, so this one comparison covers the whole range: UIM_Count (49) or above
    // gives null.
    return id < UIM_Count ? kKeys[id] : nullptr;
}

const char* ZelFirewallTextKey(uint32_t type)
{
    // With 15 keys, type 14 gives the last key and type 15 or above gives null.
    return type < std::size(kFirewallKeys) ? kFirewallKeys[type] : nullptr;
}
