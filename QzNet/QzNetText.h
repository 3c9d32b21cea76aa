#pragma once
// Reading port numbers out of address texts.
#include <cstdint>

// Reads text as an unsigned 16-bit number (decimal, or hexadecimal after "0x"; blanks
// around it allowed). False, with port untouched, when the text is empty or does not read.
bool QzReadPortText(const char* text, uint16_t& port);
