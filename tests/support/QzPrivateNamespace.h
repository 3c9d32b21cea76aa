#pragma once
// Moves the calling process, while it has one thread, into new namespaces of the kinds
// given (CLONE_NEWNET, CLONE_NEWNS): root needs only those; anyone else gets a user
// namespace around them, with the same user and group ids inside. False when the
// machine allows neither.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <string>

inline bool QzWriteProcFile(const char* path, const std::string& text)
{
    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

inline bool QzEnterPrivateNamespaces(int kinds)
{
    if (unshare(kinds) == 0)
        return true;
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    if (unshare(CLONE_NEWUSER | kinds) != 0)
        return false;
    QzWriteProcFile("/proc/self/setgroups", "deny");
    return QzWriteProcFile("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1\n") &&
           QzWriteProcFile("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1\n");
}
