#pragma once
// Clearing secrets (passwords, derived keys) so that freed memory keeps no copy of them.
#include <cstddef>

#include "QzUtils/CQzString.h"

// Zeroes the bytes in a way the compiler may not drop.
void QzWipe(void* data, size_t length);
// Zeroes the characters in place, then empties the text. Every copy that shares the
// text's block is cleared with it: keep secrets in texts of their own.
void QzWipeText(CQzString& text);
