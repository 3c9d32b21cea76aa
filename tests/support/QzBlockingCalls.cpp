// Stands in front of the C library's blocking calls (the program's own definitions win
// over the shared library's) and counts them on an armed thread before passing them on.
#include "tests/support/QzBlockingCalls.h"

#include <dlfcn.h>
#include <netdb.h>
#include <poll.h>
#include <sys/select.h>
#include <time.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

namespace
{

thread_local bool t_armed = false;
thread_local QzBlockingCallCount t_count;

template <typename F> F Next(const char* name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

void CountLookUp()
{
    if (t_armed)
        ++t_count.lookUps;
}

std::mutex g_holdLock;
std::condition_variable g_holdWake;
bool g_held = false;
uint32_t g_heldCount = 0;

void WaitWhileHeld()
{
    std::unique_lock<std::mutex> hold(g_holdLock);
    if (!g_held)
        return;
    ++g_heldCount;
    g_holdWake.wait(hold, [] { return !g_held; });
    --g_heldCount;
}

void CountSleep()
{
    if (t_armed)
        ++t_count.sleeps;
}

void CountWait(bool timed)
{
    if (t_armed && timed)
        ++t_count.waits;
}

} // namespace

void QzBlockingCallsArm()
{
    t_count = QzBlockingCallCount();
    t_armed = true;
}

QzBlockingCallCount QzBlockingCallsDisarm()
{
    t_armed = false;
    return t_count;
}

void QzBlockingCallsHoldLookUps(bool hold)
{
    {
        std::lock_guard<std::mutex> guard(g_holdLock);
        g_held = hold;
    }
    g_holdWake.notify_all();
}

uint32_t QzBlockingCallsHeldLookUps()
{
    std::lock_guard<std::mutex> guard(g_holdLock);
    return g_heldCount;
}

QzBlockingCallCount QzBlockingCallScope::Count() const
{
    return t_count;
}

extern "C" {

int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints, struct addrinfo** res)
{
    CountLookUp();
    WaitWhileHeld();
    static const auto next =
        Next<int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**)>("getaddrinfo");
    return next(node, service, hints, res);
}

struct hostent* gethostbyname(const char* name)
{
    CountLookUp();
    static const auto next = Next<struct hostent* (*)(const char*)>("gethostbyname");
    return next(name);
}

int gethostbyname_r(const char* name, struct hostent* ret, char* buf, size_t buflen, struct hostent** result,
                    int* h_errnop)
{
    CountLookUp();
    static const auto next =
        Next<int (*)(const char*, struct hostent*, char*, size_t, struct hostent**, int*)>("gethostbyname_r");
    return next(name, ret, buf, buflen, result, h_errnop);
}

unsigned int sleep(unsigned int seconds)
{
    CountSleep();
    static const auto next = Next<unsigned int (*)(unsigned int)>("sleep");
    return next(seconds);
}

int usleep(useconds_t usec)
{
    CountSleep();
    static const auto next = Next<int (*)(useconds_t)>("usleep");
    return next(usec);
}

int nanosleep(const struct timespec* req, struct timespec* rem)
{
    CountSleep();
    static const auto next = Next<int (*)(const struct timespec*, struct timespec*)>("nanosleep");
    return next(req, rem);
}

int clock_nanosleep(clockid_t clock, int flags, const struct timespec* req, struct timespec* rem)
{
    CountSleep();
    static const auto next =
        Next<int (*)(clockid_t, int, const struct timespec*, struct timespec*)>("clock_nanosleep");
    return next(clock, flags, req, rem);
}

int poll(struct pollfd* fds, nfds_t nfds, int timeout)
{
    CountWait(timeout != 0);
    static const auto next = Next<int (*)(struct pollfd*, nfds_t, int)>("poll");
    return next(fds, nfds, timeout);
}

int select(int nfds, fd_set* readfds, fd_set* writefds, fd_set* exceptfds, struct timeval* timeout)
{
    CountWait(timeout == nullptr || timeout->tv_sec != 0 || timeout->tv_usec != 0);
    static const auto next = Next<int (*)(int, fd_set*, fd_set*, fd_set*, struct timeval*)>("select");
    return next(nfds, readfds, writefds, exceptfds, timeout);
}

} // extern "C"
