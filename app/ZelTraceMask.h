#pragma once
// What a trace may show of a SIP message: the digest answers and the nonces they were
// made from are masked, since the two together can be tried against guessed passwords
// offline. The one masking every trace goes through.
#include <string>
#include <string_view>

// The text with the values of "response", "nonce" and "cnonce" in every Authorization,
// Proxy-Authorization, WWW-Authenticate and Proxy-Authenticate header (names in any case,
// folded lines included) replaced by "…" in quotes. Lines after the first empty line
// (the body) and every other header are left as they are.
std::string ZelMaskTraceSecrets(std::string_view text);
