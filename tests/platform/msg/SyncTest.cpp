/*
 * Checks the sync primitives: QzSyncEvent in manual- and auto-reset modes, its waits bounded by
 * ticks on a driven clock or by a real-time poll, the reentrant critical section, raising and
 * lowering thread priority, and gathering every thread of the process onto the calling thread's
 * core.
 */
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/sync/QzPlatformSync.h"
#include "platform/time/QzPlatformTime.h"
#include "tests/support/QzDrivenClock.h"

// An event built with (true, false) stays unset until Set, then releases every waiter and stays
// set until Reset.
TEST(SyncEvent, ManualResetReleasesEveryWaiterUntilReset)
{
    QzSyncEvent event(true, false);
    EXPECT_EQ(event.Wait(0), QZ_WAIT_TIMEOUT);
    EXPECT_EQ(event.Wait(30), QZ_WAIT_TIMEOUT);

    std::atomic<int> released{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i)
        waiters.emplace_back([&] {
            if (event.Wait(QZ_INFINITE) == QZ_WAIT_SIGNALLED)
                ++released;
        });
    // Some waiters may not be waiting yet when Set runs; because the event stays set, they pass
    // anyway.
    event.Set();
    for (auto& t : waiters)
        t.join();
    EXPECT_EQ(released.load(), 3);
    EXPECT_TRUE(event.IsSet());
    event.Reset();
    EXPECT_EQ(event.Wait(0), QZ_WAIT_TIMEOUT);
}

// Built initially set: the first zero-time wait takes the signal and the second times out. A Set
// from another thread releases one wait, and the event is left unset.
TEST(SyncEvent, AutoResetReleasesOneWaiterPerSet)
{
    QzSyncEvent event(false, true);
    EXPECT_EQ(event.Wait(0), QZ_WAIT_SIGNALLED);
    EXPECT_EQ(event.Wait(0), QZ_WAIT_TIMEOUT);
    std::thread t([&] { event.Set(); });
    EXPECT_EQ(event.Wait(5000), QZ_WAIT_SIGNALLED);
    t.join();
    EXPECT_FALSE(event.IsSet());
}

// A wait bounded on the tick source ends on the event or once the clock reaches its due
// tick; on a driven clock that is the test's advance, never a moment of real time.
TEST(SyncEvent, WaitUntilTickEndsOnTheEventOrAtItsDueTick)
{
    // due is counted from the start tick; setAfter says whether the event is still set after the
    // wait, true only for manual reset.
    enum class Then { Advance, Set };
    struct Case {
        const char* name;
        bool manualReset;
        bool setBefore;
        uint64_t due; // after the start
        Then then;
        int32_t result;
        bool setAfter;
    } cases[] = {
        {"set before: at once", true, true, 50, Then::Advance, QZ_WAIT_SIGNALLED, true},
        {"auto-reset set before: taken", false, true, 50, Then::Advance, QZ_WAIT_SIGNALLED, false},
        {"due already: at once", true, false, 0, Then::Advance, QZ_WAIT_TIMEOUT, false},
        {"due reached by the advance", true, false, 50, Then::Advance, QZ_WAIT_TIMEOUT, false},
        {"set while waiting", true, false, 50, Then::Set, QZ_WAIT_SIGNALLED, true},
        {"auto-reset set while waiting", false, false, 50, Then::Set, QZ_WAIT_SIGNALLED, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh driven clock for each case, so each case's start tick is unaffected by earlier
        // advances.
        QzDrivenClockScope clock;
        const uint64_t start = QzPlatformTickCountMs();
        QzSyncEvent event(c.manualReset, c.setBefore);
        // -1 marks that WaitUntilTick has not returned yet.
        std::atomic<int32_t> result{-1};
        std::thread waiter([&] { result = event.WaitUntilTick(start + c.due); });
        const auto returned = [&] { return result.load() != -1; };
        // Cases set beforehand or already due must return without any advance; the others are
        // moved to one tick before due and must still be waiting.
        if (!c.setBefore && c.due > 0) {
            // Just short of the due tick it still waits.
            EXPECT_TRUE(QzAdvanceWhenSettled(c.due - 1));
            EXPECT_TRUE(QzTickWaitsSettle(1, returned));
            EXPECT_EQ(result.load(), -1) << "ended early";
            // The final step either reaches the due tick (timeout) or sets the event (signalled).
            if (c.then == Then::Advance)
                QzPlatformClockAdvance(1);
            else
                event.Set();
        }
        waiter.join();
        EXPECT_EQ(result.load(), c.result);
        EXPECT_EQ(event.IsSet(), c.setAfter);
    }
}

// A poll ends the wait after that much real time, with the driven clock standing still:
// a caller serves its other work meanwhile.
TEST(SyncEvent, WaitUntilTickPollEndsWithoutAnAdvance)
{
    QzDrivenClockScope clock;
    QzSyncEvent event;
    EXPECT_FALSE(QzSyncTickWaitsSettled(1));
    // The due tick is 1000 ticks away and the clock never moves, yet the wait with a poll of 1
    // returns a timeout.
    EXPECT_EQ(event.WaitUntilTick(QzPlatformTickCountMs() + 1000, 1), QZ_WAIT_TIMEOUT);
    EXPECT_FALSE(QzSyncTickWaitsSettled(1)) << "a wait that ended still counts";
}

// The owning thread may enter again, while another thread's TryEnter fails; two Leaves are needed
// before another thread can enter.
TEST(SyncCriticalSection, IsReentrant)
{
    QzSyncCriticalSection cs;
    cs.Enter();
    EXPECT_TRUE(cs.TryEnter());
    bool otherGot = true;
    std::thread([&] { otherGot = cs.TryEnter(); }).join();
    EXPECT_FALSE(otherGot);
    cs.Leave();
    cs.Leave();
    std::thread([&] {
        otherGot = cs.TryEnter();
        if (otherGot)
            cs.Leave();
    }).join();
    EXPECT_TRUE(otherGot);
}

// Runs on a throwaway thread so the priority change does not stay on the test thread. Priority -1
// must raise the nice value.
TEST(SyncPriority, LoweringWorksAndRaisingIsBestEffort)
{
    std::thread([] {
        int before = QzSyncGetCurrentThreadNice();
        ASSERT_TRUE(QzSyncSetCurrentThreadPriority(-1));
        EXPECT_GT(QzSyncGetCurrentThreadNice(), before);
        // Raising may be refused without privileges; it must not fail otherwise.
        QzSyncSetCurrentThreadPriority(2);
    }).join();
}

// Gathers from a helper thread, then checks that the helper is pinned to one CPU and that both a
// sleeping thread and the test thread share its mask.
TEST(SyncPriority, GatheringMovesEveryThreadOfTheProcessToTheCallersCore)
{
    cpu_set_t before;
    ASSERT_EQ(sched_getaffinity(0, sizeof(before), &before), 0);
    // A thread asleep the whole time is moved as well as the running ones.
    QzSyncEvent done(true, false);
    std::atomic<pid_t> sleeper{0};
    std::thread asleep([&] {
        // The kernel thread id is needed for sched_getaffinity on another thread.
        sleeper = static_cast<pid_t>(syscall(SYS_gettid));
        done.Wait(QZ_INFINITE);
    });
    while (sleeper.load() == 0)
        std::this_thread::yield();
    cpu_set_t gatherer;
    std::thread([&] {
        QzSyncGatherProcessThreadsHere();
        sched_getaffinity(0, sizeof(gatherer), &gatherer);
    }).join();
    EXPECT_EQ(CPU_COUNT(&gatherer), 1);
    cpu_set_t mask;
    ASSERT_EQ(sched_getaffinity(sleeper.load(), sizeof(mask), &mask), 0);
    EXPECT_TRUE(CPU_EQUAL(&mask, &gatherer));
    ASSERT_EQ(sched_getaffinity(0, sizeof(mask), &mask), 0);
    EXPECT_TRUE(CPU_EQUAL(&mask, &gatherer));
    done.Set();
    asleep.join();
    // Gathering also pinned the test thread, so its original affinity is restored.
    sched_setaffinity(0, sizeof(before), &before);
}
