#pragma once
// The face's texts: the configured messages by id, and text from outside made printable.
#include <cstdint>
#include <string>

#include "QzUtils/CQzString.h"

// A message of the "ui_messages:" settings by its id; empty when none is configured.
std::string ZelFaceMessage(uint32_t id);
// Text that came from outside, each control character shown as '?'.
CQzString ZelFacePrintable(const char* text);
