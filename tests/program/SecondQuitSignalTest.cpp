// SIGINT and SIGTERM as the user's exit: the first asks the main thread's loop to end, a
// second one ends the process at once. Each case runs in a child process of its own,
// whose main thread never ends its loop, so only the second signal can end it.
#include <gtest/gtest.h>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/msg/QzPlatformMsg.h"
#include "program/ZelQuitSignals.h"

namespace
{

constexpr int kNotEnded = 99;
constexpr int kNoQuit = 98;

// Runs in the child: returns the exit code the child would end with by itself.
int SignalTwice(int first, int second)
{
    CZelQuitSignals quitSignals;
    if (!quitSignals.IsWatching())
        return kNoQuit;
    ::kill(::getpid(), first);
    // The first signal asks this thread to leave.
    QzMsg msg;
    if (QzMsgGetMessage(&msg, nullptr, 0, 0) <= 0 || msg.window != nullptr ||
        msg.message != CZelQuitSignals::kQuitSignalMessage)
        return kNoQuit;
    ::kill(::getpid(), second);
    // The loop does not end here; only the second signal can end the process.
    for (int i = 0; i < 100; ++i)
        QzMsgWaitMessage(100);
    return kNotEnded;
}

TEST(QuitSignals, ASecondSignalEndsTheProcessAtOnce)
{
    struct Case {
        int first;
        int second;
    };
    const Case cases[] = {{SIGTERM, SIGTERM}, {SIGINT, SIGINT}, {SIGINT, SIGTERM}, {SIGTERM, SIGINT}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "signals " << c.first << " then " << c.second);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0)
            ::_exit(SignalTwice(c.first, c.second));
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
        EXPECT_EQ(WEXITSTATUS(status), 128 + c.second);
    }
}

} // namespace
