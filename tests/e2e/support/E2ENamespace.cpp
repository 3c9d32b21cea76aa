// Linked into every end-to-end test binary: before main, while the process has one
// thread, it moves into a network namespace of its own with only loopback up, so that
// no peer or phone of the tests sees any address but 127.0.0.1 or meets another test's
// ports. Where the machine allows no such namespace the tests run on the host's
// 127.0.0.1 with free ports. WEMBREL_E2E_HOST_NETWORK=1 keeps the host's network.
#include "tests/e2e/support/E2ENamespace.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace
{

bool WriteFile(const char* path, const std::string& text)
{
    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

bool LoopbackUp()
{
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return false;
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ioctl(s, SIOCGIFFLAGS, &request) == 0;
    if (ok) {
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
        ok = ioctl(s, SIOCSIFFLAGS, &request) == 0;
    }
    close(s);
    return ok;
}

bool EnterPrivateNetwork()
{
    const char* host = std::getenv("WEMBREL_E2E_HOST_NETWORK");
    if (host != nullptr && std::strcmp(host, "1") == 0)
        return false;
    // Root on the machine needs only the network namespace; anyone else gets a user
    // namespace around it, with the same user and group ids inside.
    if (unshare(CLONE_NEWNET) != 0) {
        const uid_t uid = geteuid();
        const gid_t gid = getegid();
        if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
            return false;
        WriteFile("/proc/self/setgroups", "deny");
        if (!WriteFile("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1\n") ||
            !WriteFile("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1\n"))
            return false; // inside, but with no loopback we cannot run: nothing to undo
    }
    return LoopbackUp();
}

const bool g_private = EnterPrivateNetwork();

} // namespace

bool E2EInPrivateNetwork()
{
    return g_private;
}
