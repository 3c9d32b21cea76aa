#pragma once
// Parts of the messages that transactions send (a transaction builds its request or
// response anew for every send, in ZelSIPBuild.cpp): fresh branches and tags, the Allow
// value.
#include <cstdint>

#include "QzUtils/CQzString.h"

// A fresh GUID as 32 upper-case hexadecimal digits (cnonce, and the tail of a branch).
CQzString ZelNewGuidHex();
// "z9hG4bK" + a fresh GUID.
CQzString ZelNewBranch();
// A tag: the decimal text of a random number in 0..4294967294.
CQzString ZelNewTag();

class CZelSIPURL;

// Whether a To value as it came carries a tag: a header parameter after the URI.
bool ZelEchoHasTag(const CQzString& to);
// The Via lines as they came with the top entry written anew from the URL (one that
// gained the rport and received of RFC 3581); the rest stays as it came.
CQzString ZelEchoViaWithTop(const CQzString& via, const CZelSIPURL& top);
// The same echo with ";received=" and the source's address added to its first entry, as
// written otherwise.
CQzString ZelEchoViaWithReceived(const CQzString& via, const CQzString& source);

// The Allow value of every OPTIONS answer and of 405.
extern const char* const kZelSIPAllow;
