#include "platform/shell/QzPlatformShell.h"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace
{

std::string AbsoluteEnv(const char* name)
{
    const char* v = std::getenv(name);
    if (v == nullptr || v[0] != '/')
        return std::string();
    std::string s(v);
    while (s.size() > 1 && s.back() == '/')
        s.pop_back();
    return s;
}

std::string XdgHome(const char* variable, const char* fallbackBelowHome)
{
    std::string dir = AbsoluteEnv(variable);
    if (!dir.empty())
        return dir;
    std::string home = QzPlatformHomeDir();
    if (home.empty())
        return std::string();
    if (home != "/")
        home += '/';
    return home + fallbackBelowHome;
}

} // namespace

std::string QzPlatformHomeDir()
{
    std::string home = AbsoluteEnv("HOME");
    if (!home.empty())
        return home;
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd pw{};
    passwd* found = nullptr;
    if (getpwuid_r(geteuid(), &pw, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
        found->pw_dir == nullptr || found->pw_dir[0] != '/')
        return std::string();
    return found->pw_dir;
}

std::string QzPlatformConfigHome()
{
    return XdgHome("XDG_CONFIG_HOME", ".config");
}

std::string QzPlatformDataHome()
{
    return XdgHome("XDG_DATA_HOME", ".local/share");
}

std::string QzPlatformCacheHome()
{
    return XdgHome("XDG_CACHE_HOME", ".cache");
}

std::string QzPlatformSpecialFolder(uint32_t folderId)
{
    switch (folderId) {
    case QZ_CSIDL_PERSONAL:
    case QZ_CSIDL_PROFILE:
        return QzPlatformHomeDir();
    case QZ_CSIDL_DESKTOPDIRECTORY: {
        std::string home = QzPlatformHomeDir();
        return home.empty() ? home : (home == "/" ? "/Desktop" : home + "/Desktop");
    }
    case QZ_CSIDL_APPDATA:
        return QzPlatformConfigHome();
    case QZ_CSIDL_LOCAL_APPDATA:
        return QzPlatformDataHome();
    case QZ_CSIDL_CACHE:
        return QzPlatformCacheHome();
    default:
        return std::string();
    }
}

std::string QzPlatformExecutablePath()
{
    std::vector<char> buffer(1024);
    for (;;) {
        ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n < 0)
            return std::string();
        if (static_cast<size_t>(n) < buffer.size())
            return std::string(buffer.data(), static_cast<size_t>(n));
        if (buffer.size() >= 65536)
            return std::string();
        buffer.resize(buffer.size() * 2);
    }
}

std::string QzPlatformTempDir()
{
    std::string dir = AbsoluteEnv("TMPDIR");
    return dir.empty() ? std::string("/tmp") : dir;
}
