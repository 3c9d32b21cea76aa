#pragma once
// The face's texts: the configured messages by id, and text from outside made printable.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "QzUtils/CQzString.h"

// A message of the "ui_messages:" settings by its id; empty when none is configured.
std::string ZelFaceMessage(uint32_t id);
// Text that came from outside, each control character shown as '?'.
CQzString ZelFacePrintable(const char* text);

// A text too long for its field, in pieces that each fit (fits tells), cut between words
// where it can: every piece but the last ends with an ellipsis, every one but the first
// starts with one, so a reader sees that the text goes on. A text that fits is one piece.
std::vector<std::string> ZelTextPages(const std::string& text,
                                      const std::function<bool(const std::string&)>& fits);

// A caller as briefly as a person still knows them: the user part of a SIP address ("bob"
// of "sip:bob@example.test"); a name that is no address stays whole.
std::string ZelCallerShortName(const std::string& name);
// The callers of a conference after the prefix, for a field: their names in full where
// these fit, else each by its short name, in pieces (as ZelTextPages) when even that is too
// long.
std::vector<std::string> ZelCallerPages(const std::string& prefix, const std::vector<std::string>& names,
                                        const std::function<bool(const std::string&)>& fits);
