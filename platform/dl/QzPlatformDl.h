#pragma once
// Loading plug-in libraries and finding their exported C functions.
#include <string>

// A handle of the loaded library, or null (QzPlatformDlError says why). Symbols are
// bound at once and kept local to the library.
void* QzPlatformLoadLibrary(const char* path);

// Loads the library from an open file descriptor (the very file that was opened and
// checked, whatever its path names by now). The descriptor stays the caller's.
void* QzPlatformLoadLibraryFromDescriptor(int fd);

// The address of an exported symbol, or null.
void* QzPlatformGetProcAddress(void* library, const char* name);

// Drops one reference of the library; null is ignored.
void QzPlatformFreeLibrary(void* library);

// The loader's message for the calling thread's last failure ("" when none).
std::string QzPlatformDlError();
