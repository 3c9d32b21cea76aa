#pragma once
// Clearing secrets (passwords, derived keys) so that freed memory keeps no copy of them.
// Texts have CQzString::Wipe.
#include <cstddef>

// Zeroes the bytes in a way the compiler may not drop.
void QzWipe(void* data, size_t length);
