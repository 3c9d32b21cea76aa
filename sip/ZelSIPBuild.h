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

// The Allow value of every OPTIONS answer and of 405.
extern const char* const kZelSIPAllow;
