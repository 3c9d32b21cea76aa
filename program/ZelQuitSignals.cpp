#include "program/ZelQuitSignals.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <mutex>
#include <utility>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include "platform/msg/QzPlatformMsg.h"

namespace
{

void WriteError(const char* text, size_t length)
{
    // Only async-safe calls from here on: the process may be ending.
    ssize_t written = ::write(STDERR_FILENO, text, length);
    (void)written;
}

// A child inherits the blocked signals, and a program that blocks SIGTERM without
// taking it cannot be stopped: a forked child gets them back before it runs anything.
void UnblockQuitSignalsInChild()
{
    sigset_t quitSignals;
    sigemptyset(&quitSignals);
    sigaddset(&quitSignals, SIGINT);
    sigaddset(&quitSignals, SIGTERM);
    pthread_sigmask(SIG_UNBLOCK, &quitSignals, nullptr);
}

std::mutex g_handlerLock;
std::function<bool()> g_handler; // under g_handlerLock, called under it too

bool CallQuitHandler()
{
    std::lock_guard<std::mutex> lock(g_handlerLock);
    return g_handler && g_handler();
}

} // namespace

void CZelQuitSignals::SetQuitHandler(std::function<bool()> handler)
{
    std::function<bool()> old;
    {
        std::lock_guard<std::mutex> lock(g_handlerLock);
        old = std::exchange(g_handler, std::move(handler));
    }
}

CZelQuitSignals::CZelQuitSignals()
{
    sigset_t quitSignals;
    sigemptyset(&quitSignals);
    sigaddset(&quitSignals, SIGINT);
    sigaddset(&quitSignals, SIGTERM);
    if (pthread_sigmask(SIG_BLOCK, &quitSignals, nullptr) != 0)
        return;
    static const bool childHandler = pthread_atfork(nullptr, nullptr, UnblockQuitSignalsInChild) == 0;
    (void)childHandler;
    // The message loop's queue must exist before the first quit is posted to it.
    QzMsgEnsureQueue();
    m_mainThread = QzMsgCurrentThreadId();
    m_signalFd = signalfd(-1, &quitSignals, SFD_CLOEXEC);
    m_stopFd = eventfd(0, EFD_CLOEXEC);
    if (m_signalFd < 0 || m_stopFd < 0) {
        // Without the watcher the signals keep their ordinary meaning.
        pthread_sigmask(SIG_UNBLOCK, &quitSignals, nullptr);
        return;
    }
    m_thread = std::thread([this] { Watch(); });
}

CZelQuitSignals::~CZelQuitSignals()
{
    if (m_thread.joinable()) {
        uint64_t one = 1;
        ssize_t written = ::write(m_stopFd, &one, sizeof(one));
        (void)written;
        m_thread.join();
    }
    if (m_signalFd >= 0)
        ::close(m_signalFd);
    if (m_stopFd >= 0)
        ::close(m_stopFd);
}

void CZelQuitSignals::Watch()
{
    int received = 0;
    for (;;) {
        pollfd fds[2] = {{m_signalFd, POLLIN, 0}, {m_stopFd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if ((fds[1].revents & POLLIN) != 0)
            return;
        if ((fds[0].revents & POLLIN) == 0)
            continue;
        signalfd_siginfo info;
        if (::read(m_signalFd, &info, sizeof(info)) != static_cast<ssize_t>(sizeof(info)))
            continue;
        if (++received == 1) {
            static const char stopping[] = "wembrel: stopping (a second signal ends it at once).\n";
            WriteError(stopping, sizeof(stopping) - 1);
            if (CallQuitHandler() || QzMsgPostThreadMessage(m_mainThread, kQuitSignalMessage, 0, 0))
                continue;
        }
        static const char ending[] = "wembrel: ending at once.\n";
        WriteError(ending, sizeof(ending) - 1);
        ::_exit(128 + static_cast<int>(info.ssi_signo));
    }
}
