#pragma once
#include <cstdint>

// Monotonic millisecond clock of the machine (the stand-in of the 32-bit tick counter).
uint32_t QzPlatformTickCount32();

// Full 64-bit monotonic milliseconds since an unspecified start.
uint64_t QzPlatformTickCountMs();

// Sleeps the calling thread.
void QzPlatformSleepMs(uint32_t ms);
