#pragma once
// Error numbers of the platform layer. The framework above branches on the numbers
// the Windows design uses, so every errno is turned into one of them here, in one map.
#include <cstdint>

constexpr uint32_t QZ_ERROR_SUCCESS = 0;
constexpr uint32_t QZ_ERROR_INVALID_FUNCTION = 1;
constexpr uint32_t QZ_ERROR_FILE_NOT_FOUND = 2;
constexpr uint32_t QZ_ERROR_PATH_NOT_FOUND = 3;
constexpr uint32_t QZ_ERROR_TOO_MANY_OPEN_FILES = 4;
constexpr uint32_t QZ_ERROR_ACCESS_DENIED = 5;
constexpr uint32_t QZ_ERROR_INVALID_HANDLE = 6;
constexpr uint32_t QZ_ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr uint32_t QZ_ERROR_NOT_SAME_DEVICE = 17;
constexpr uint32_t QZ_ERROR_NO_MORE_FILES = 18;
constexpr uint32_t QZ_ERROR_GEN_FAILURE = 31;
constexpr uint32_t QZ_ERROR_SHARING_VIOLATION = 32;
constexpr uint32_t QZ_ERROR_NOT_SUPPORTED = 50;
constexpr uint32_t QZ_ERROR_FILE_EXISTS = 80;
constexpr uint32_t QZ_ERROR_INVALID_PARAMETER = 87;
constexpr uint32_t QZ_ERROR_DISK_FULL = 112;
constexpr uint32_t QZ_ERROR_DIR_NOT_EMPTY = 145;
constexpr uint32_t QZ_ERROR_BUSY = 170;
constexpr uint32_t QZ_ERROR_ALREADY_EXISTS = 183;
constexpr uint32_t QZ_ERROR_FILENAME_EXCED_RANGE = 206;
constexpr uint32_t QZ_ERROR_MORE_DATA = 234;
constexpr uint32_t QZ_ERROR_NO_MORE_ITEMS = 259;
constexpr uint32_t QZ_ERROR_DIRECTORY = 267;
constexpr uint32_t QZ_ERROR_BADDB = 1009;
constexpr uint32_t QZ_ERROR_BADKEY = 1010;
constexpr uint32_t QZ_ERROR_CANTOPEN = 1011;
constexpr uint32_t QZ_ERROR_CANTWRITE = 1013;
constexpr uint32_t QZ_ERROR_REGISTRY_IO_FAILED = 1016;
constexpr uint32_t QZ_ERROR_KEY_HAS_CHILDREN = 1020;
constexpr uint32_t QZ_ERROR_IO_DEVICE = 1117;
constexpr uint32_t QZ_ERROR_CANT_RESOLVE_FILENAME = 1921;

// The platform error for an errno value. ENOENT names a missing file (2) unless a
// folder on the way to path is missing too (3); without a path it is 2.
uint32_t QzPlatformErrorFromErrno(int err, const char* path = nullptr);

// The platform error for the calling thread's errno.
uint32_t QzPlatformLastError(const char* path = nullptr);

// A one-line description of a platform error ending in a line break, or null when
// the number is not one this layer produces.
const char* QzPlatformErrorText(uint32_t error);
