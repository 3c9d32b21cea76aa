#pragma once
// Ids of the phone face's message texts, each a key of the section "ui_messages".
#include <cstdint>

enum EUIMessageID : uint32_t {
    UIM_DialTone = 0,
    UIM_Incoming,
    UIM_Dialing,
    UIM_Connecting,
    UIM_Trying,
    UIM_TryingSessionProgress,
    UIM_Ringing,
    UIM_Forwarding,
    UIM_Queued,
    UIM_Answering,
    UIM_Reestablishing,
    UIM_Connected,
    UIM_PlacingOnHold,
    UIM_CallOnHold,
    UIM_SendingToVoiceMail,
    UIM_Busy,
    UIM_Reorder,
    UIM_HangingUp,
    UIM_Registered,
    UIM_NotRegistered,
    UIM_RegisterFailed,
    UIM_LogoutRegistered,
    UIM_LogoutNotRegistered,
    UIM_CallTimer,
    UIM_Transfer,
    UIM_ForwardingToVoiceMail,
    UIM_ForwardingIncomingCall,
    UIM_HungUp,
    UIM_BeingForwarded,
    UIM_CallFailed,
    UIM_Forwarded,
    UIM_CallFrom,
    UIM_CallSecureFrom,
    UIM_CallIncomingFrom,
    UIM_PreviouslyDialed,
    UIM_ButtonVoiceMail,
    UIM_ButtonForwardTo,
    UIM_UpdateAvailableTitle,
    UIM_UpdateAvailable,
    UIM_SIPProxy,
    UIM_OutBoundSIPProxy,
    UIM_AccountCreateFailedTitle,
    UIM_Balance,
    UIM_MenuWindowTitle,
    UIM_ReferCallForward,
    UIM_TransferingNow,
    UIM_ConnectingLanthor,
    UIM_ConnectedLanthor,
    UIM_YourPhoneNumberIs,
    UIM_Count // 49: ids from here on name no text
};

// The settings key of an id, or null outside the table.
const char* ZelUIMessageKey(uint32_t id);

// The settings key of the text that names a firewall type (0 to 14), or null for another
// type; the phone face's status and the relay client's diagnostics show the same texts.
const char* ZelFirewallTextKey(uint32_t type);
