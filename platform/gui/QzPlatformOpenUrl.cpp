#include "platform/gui/QzPlatformOpenUrl.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

bool QzPlatformIsWebUrl(const char* url)
{
    if (url == nullptr)
        return false;
    size_t rest = 0;
    if (strncasecmp(url, "http://", 7) == 0)
        rest = 7;
    else if (strncasecmp(url, "https://", 8) == 0)
        rest = 8;
    else
        return false;
    if (url[rest] == '\0' || url[rest] == '/')
        return false;
    for (const char* p = url; *p != '\0'; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (c <= 0x20 || c == 0x7F)
            return false;
    }
    return true;
}

namespace
{

// xdg-open with the one argument, started directly.
bool StartOpener(const char* argument)
{
    posix_spawnattr_t attributes;
    if (posix_spawnattr_init(&attributes) != 0)
        return false;
    // The program blocks its quit signals on every thread and may ignore SIGPIPE; the
    // browser must get neither. A session of its own keeps Ctrl+C in the phone's
    // terminal from reaching it.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int signal : {SIGINT, SIGTERM, SIGPIPE, SIGHUP, SIGCHLD})
        sigaddset(&defaults, signal);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes,
                             POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);

    std::string copy(argument);
    char program[] = "xdg-open";
    char* argv[] = {program, copy.data(), nullptr};
    pid_t child = -1;
    const int rc = posix_spawnp(&child, program, &actions, &attributes, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (rc != 0)
        return false;
    // xdg-open may stay as long as the browser it started; nobody waits for it here.
    std::thread([child] {
        int status = 0;
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return true;
}

} // namespace

bool QzPlatformOpenUrl(const char* url)
{
    return QzPlatformIsWebUrl(url) && StartOpener(url);
}

bool QzPlatformOpenLocalFile(const char* path)
{
    struct stat info {
    };
    if (path == nullptr || path[0] != '/' || stat(path, &info) != 0 || !S_ISREG(info.st_mode) ||
        (info.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0)
        return false;
    for (const char* p = path; *p != '\0'; ++p)
        if (static_cast<unsigned char>(*p) < 0x20 || *p == 0x7F)
            return false;
    return StartOpener(path);
}
