// The quit signals are blocked for the thread that takes them; a child process must not
// inherit that, or it could never be stopped with SIGTERM or Ctrl+C.
#include <gtest/gtest.h>

#include <csignal>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "program/ZelQuitSignals.h"

namespace
{

// Exit code of a forked child: bit 0 set when SIGINT is blocked in it, bit 1 for SIGTERM.
int BlockedInForkedChild()
{
    const pid_t child = ::fork();
    if (child == 0) {
        sigset_t mask;
        pthread_sigmask(SIG_BLOCK, nullptr, &mask);
        ::_exit((sigismember(&mask, SIGINT) == 1 ? 1 : 0) | (sigismember(&mask, SIGTERM) == 1 ? 2 : 0));
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

} // namespace

TEST(QuitSignals, AForkedChildGetsTheQuitSignalsUnblocked)
{
    // On a thread of its own, so that the test's main thread keeps its mask.
    std::thread watcherOwner([] {
        CZelQuitSignals signals;
        ASSERT_TRUE(signals.IsWatching());
        sigset_t mask;
        pthread_sigmask(SIG_BLOCK, nullptr, &mask);
        EXPECT_EQ(sigismember(&mask, SIGTERM), 1); // still blocked here, for the watcher
        EXPECT_EQ(BlockedInForkedChild(), 0);
    });
    watcherOwner.join();
}
