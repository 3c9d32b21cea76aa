#pragma once
// Lower-case hexadecimal text of a digest (at most 64 bytes are shown).
#include "QzUtils/CQzString.h"

CQzString QzDigestToHex(const uint8_t* digest, uint32_t length);
