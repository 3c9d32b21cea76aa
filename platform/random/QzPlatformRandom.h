#pragma once
#include <cstddef>
#include <cstdint>

// Fills the buffer from the kernel's random source. Returns false when the kernel
// refused; the buffer must then not be used as random (there is no weaker fallback).
bool QzPlatformRandomBytes(void* buffer, size_t length);

// A random version-4 GUID in its 16-byte memory layout (first three fields little-endian).
// Returns false when no random bytes could be had.
bool QzPlatformCreateGuid(uint8_t out[16]);
