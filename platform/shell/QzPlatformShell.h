#pragma once
// Special folders of the user as XDG base directories, and the program's own path.
#include <cstdint>
#include <string>

// Shell folder ids the program asks for (numbered as the design numbers them).
constexpr uint32_t QZ_CSIDL_PERSONAL = 5;          // the home folder
constexpr uint32_t QZ_CSIDL_DESKTOPDIRECTORY = 16; // ~/Desktop
constexpr uint32_t QZ_CSIDL_APPDATA = 26;          // XDG_CONFIG_HOME
constexpr uint32_t QZ_CSIDL_LOCAL_APPDATA = 28;    // XDG_DATA_HOME
constexpr uint32_t QZ_CSIDL_PROFILE = 40;          // the home folder
constexpr uint32_t QZ_CSIDL_CACHE = 0x1000;        // XDG_CACHE_HOME (no Windows twin)

// The user's home folder: $HOME, else the password database; "" when neither knows.
std::string QzPlatformHomeDir();

// XDG base directories: the variable when it holds an absolute path, else the
// default below the home folder; "" when there is no home folder either.
std::string QzPlatformConfigHome(); // ~/.config
std::string QzPlatformDataHome();   // ~/.local/share
std::string QzPlatformCacheHome();  // ~/.cache

// The folder for a shell folder id above, without a trailing "/"; "" for an id this
// platform has no folder for. The folder is not created.
std::string QzPlatformSpecialFolder(uint32_t folderId);

// The absolute path of the running executable, "" when unknown.
std::string QzPlatformExecutablePath();

// The folder for temporary files ($TMPDIR or /tmp).
std::string QzPlatformTempDir();
