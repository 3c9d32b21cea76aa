#pragma once
// The messages that transactions send: requests and responses built anew from a
// transaction, its dialog and the account for every (re)send, and where they go.
#include <cstdint>

#include "QzNet/CQzIPAddress.h"
#include "QzUtils/CQzString.h"

class CZelSIPRequest;

// A fresh GUID as 32 upper-case hexadecimal digits (cnonce, and the tail of a branch).
CQzString ZelNewGuidHex();
// "z9hG4bK" + a fresh GUID.
CQzString ZelNewBranch();
// A tag: the decimal text of a random number in 0..4294967294.
CQzString ZelNewTag();

// The Allow value of every OPTIONS answer and of 405.
extern const char* const kZelSIPAllow;

// Where a request goes; false while a host name it needs is being looked up (nothing
// is sent then, and the next timer pass asks again).
bool ZelChooseRequestDestination(const CZelSIPRequest& request, int32_t method, CQzIPAddress& address);
// Responses go back to the request's source address: to the top Via's port (5060 when
// it has none), or to the source port when the Via has "rport", when there is no Via,
// or when the account dials directly.
CQzIPAddress ZelChooseResponseDestination(const CZelSIPRequest& request);
