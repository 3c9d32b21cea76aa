// The quit signals are blocked for the thread that takes them; a child process must not
// inherit that, or it could never be stopped with SIGTERM or Ctrl+C.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "platform/msg/QzPlatformMsg.h"
#include "platform/sync/QzPlatformSync.h"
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

namespace
{

enum class Handler { None, Takes, Declines };

// Runs in the child: bit 0 set when the handler ran on the watcher's thread, bit 1 when
// the quit reached the main thread's queue.
int FirstSignalWith(Handler handler)
{
    const uint32_t mainThread = QzMsgCurrentThreadId();
    std::atomic<uint32_t> calledOn{0};
    {
        CZelQuitSignals quitSignals;
        if (!quitSignals.IsWatching())
            return 90;
        QzSyncEvent called;
        if (handler != Handler::None)
            CZelQuitSignals::SetQuitHandler([&] {
                calledOn = QzMsgCurrentThreadId();
                called.Set();
                return handler == Handler::Takes;
            });
        ::kill(::getpid(), SIGTERM);
        // Handed over within moments either way; the bound only ends a hang.
        if (handler == Handler::None)
            QzMsgWaitMessage(10000);
        else
            called.Wait(10000);
        CZelQuitSignals::SetQuitHandler(nullptr);
    } // the watcher has ended: whatever it was to post is in the queue now
    QzMsg msg;
    const bool posted = QzMsgPeekMessage(&msg, nullptr, 0, 0, QZ_PM_REMOVE) && msg.window == nullptr &&
                        msg.message == CZelQuitSignals::kQuitSignalMessage;
    const bool onWatcher = calledOn.load() != 0 && calledOn.load() != mainThread;
    return (onWatcher ? 1 : 0) | (posted ? 2 : 0);
}

} // namespace

TEST(QuitSignals, AFirstSignalGoesToTheQuitHandlerUnlessItDeclines)
{
    struct Case {
        const char* name;
        Handler handler;
        int expected;
    };
    const Case cases[] = {{"no handler: the main thread's queue", Handler::None, 2},
                          {"a handler that takes it: only the handler", Handler::Takes, 1},
                          {"a handler that declines: the queue too", Handler::Declines, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0)
            ::_exit(FirstSignalWith(c.handler));
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
        EXPECT_EQ(WEXITSTATUS(status), c.expected);
    }
}
