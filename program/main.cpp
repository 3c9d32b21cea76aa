// The program entry and the composition root: the only code that knows every component.
#include <csignal>
#include <cstdlib>
#include <malloc.h>

#include "sip/CZelSIPURL.h"
#include "program/CZelWembrelModule.h"
#include "program/CZelWembrelRootModule.h"
#include "program/ZelQuitSignals.h"
#include "platform/sync/QzPlatformSync.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(leak_sanitizer)
#define ZEL_FULL_TEARDOWN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZEL_FULL_TEARDOWN 1
#endif

namespace
{

#if defined(ZEL_FULL_TEARDOWN)
// The leak and race checkers see the whole teardown: every object freed, every thread joined.
constexpr bool kEndProcessOnceDown = false;
#else
constexpr bool kEndProcessOnceDown = true;
#endif

// SIP URLs take the module's local address as their default "user" parameter.
bool LocalAddressText(CQzString& text)
{
    CZelWembrelModule* module = GetAppModule();
    if (module == nullptr)
        return false;
    CQzIPAddress address;
    module->GetIPAddress(&address);
    text = address.ToString(false);
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    // One heap for every thread, set before the first thread exists: a heap of its own
    // per thread maps 64 MB and page tables of its own, which the process's end then
    // takes apart; the threads' small allocations are served from their own caches
    // without the heap's lock all the same.
    mallopt(M_ARENA_MAX, 1);
    // A reader of our output that went away must not end the program: writes report
    // EPIPE instead.
    // The raised priority (best effort) is the whole start's and the signal watcher's: every
    // thread created from here on inherits it, and a start or an exit on a busy machine
    // waits less for the cores.
    QzSyncRaiseProcessPriority();
    std::signal(SIGPIPE, SIG_IGN);
    // The face's shaped window, keep-above and push-to-talk key poll need X11; a Wayland
    // desktop serves it through XWayland. The user's own choice stands. Set before any
    // thread could read the environment.
    setenv("GDK_BACKEND", "x11", 0);
    // First, before any other thread exists: SIGINT and SIGTERM become the user's exit.
    CZelQuitSignals quitSignals;
    CZelSIPURL::SetLocalAddressSource(&LocalAddressText);
    auto* module = new CZelWembrelRootModule();
    module->SetEndProcessOnceDown(kEndProcessOnceDown);
    return ZelWinMain(module, argc, argv);
}
