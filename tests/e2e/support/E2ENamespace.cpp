// Linked into every end-to-end test binary: before main, while the process has one
// thread, it moves into a network namespace of its own with only loopback up, so that
// no peer or phone of the tests sees any address but 127.0.0.1 or meets another test's
// ports. Where the machine allows no such namespace the tests run on the host's
// 127.0.0.1 with free ports. WEMBREL_E2E_HOST_NETWORK=1 keeps the host's network.
#include "tests/e2e/support/E2ENamespace.h"

#include "tests/support/QzPrivateNamespace.h"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{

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
    // Inside but unmapped, with no loopback we cannot run: nothing to undo.
    return QzEnterPrivateNamespaces(CLONE_NEWNET) && LoopbackUp();
}

const bool g_private = EnterPrivateNetwork();

} // namespace

bool E2EInPrivateNetwork()
{
    return g_private;
}
