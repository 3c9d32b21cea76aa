#include <gtest/gtest.h>

#include <atomic>
#include <sched.h>
#include <thread>
#include <vector>

#include "platform/sync/QzPlatformSync.h"
#include "platform/time/QzPlatformTime.h"
#include "tests/support/QzDrivenClock.h"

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
    event.Set();
    for (auto& t : waiters)
        t.join();
    EXPECT_EQ(released.load(), 3);
    EXPECT_TRUE(event.IsSet());
    event.Reset();
    EXPECT_EQ(event.Wait(0), QZ_WAIT_TIMEOUT);
}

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
        QzDrivenClockScope clock;
        const uint64_t start = QzPlatformTickCountMs();
        QzSyncEvent event(c.manualReset, c.setBefore);
        std::atomic<int32_t> result{-1};
        std::thread waiter([&] { result = event.WaitUntilTick(start + c.due); });
        const auto returned = [&] { return result.load() != -1; };
        if (!c.setBefore && c.due > 0) {
            // Just short of the due tick it still waits.
            EXPECT_TRUE(QzAdvanceWhenSettled(c.due - 1));
            EXPECT_TRUE(QzTickWaitsSettle(1, returned));
            EXPECT_EQ(result.load(), -1) << "ended early";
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
    EXPECT_EQ(event.WaitUntilTick(QzPlatformTickCountMs() + 1000, 1), QZ_WAIT_TIMEOUT);
    EXPECT_FALSE(QzSyncTickWaitsSettled(1)) << "a wait that ended still counts";
}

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

namespace
{
cpu_set_t CurrentMask()
{
    cpu_set_t mask;
    CPU_ZERO(&mask);
    EXPECT_EQ(sched_getaffinity(0, sizeof mask, &mask), 0);
    return mask;
}

// The mask a thread started now runs with, the start mask applied or not.
cpu_set_t MaskOfANewThread(bool applyStartMask)
{
    cpu_set_t seen;
    std::thread([&, start = QzSyncStartMask::ForNewThread()] {
        if (applyStartMask)
            start.Apply();
        seen = CurrentMask();
    }).join();
    return seen;
}
} // namespace

TEST(SyncCreateOnThisCore, NewThreadsAndTheCreatorGetTheCreatorsOwnMaskBack)
{
    const cpu_set_t process = CurrentMask();
    if (CPU_COUNT(&process) < 2)
        GTEST_SKIP() << "one core: nothing to bind";
    // Two of the process's cores, as a user or a container may give the program.
    cpu_set_t two;
    CPU_ZERO(&two);
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu) {
        if (CPU_ISSET(cpu, &process)) {
            CPU_SET(cpu, &two);
            ++taken;
        }
    }
    struct Case {
        const char* name;
        cpu_set_t mask;
    };
    for (const Case& c : {Case{"the process's mask", process}, Case{"two cores set by the user", two}}) {
        SCOPED_TRACE(c.name);
        std::thread([&] {
            ASSERT_EQ(sched_setaffinity(0, sizeof c.mask, &c.mask), 0);
            {
                QzSyncCreateOnThisCore outer;
                const cpu_set_t bound = CurrentMask();
                ASSERT_EQ(CPU_COUNT(&bound), 1) << "the creator is bound to its core";
                cpu_set_t within;
                CPU_AND(&within, &bound, &c.mask);
                EXPECT_TRUE(CPU_EQUAL(&within, &bound)) << "bound to a core of its own mask";
                // A thread that does not take its start mask stays on the creator's core.
                cpu_set_t stays = MaskOfANewThread(false);
                EXPECT_TRUE(CPU_EQUAL(&stays, &bound));
                {
                    QzSyncCreateOnThisCore inner;
                    cpu_set_t got = MaskOfANewThread(true);
                    EXPECT_TRUE(CPU_EQUAL(&got, &c.mask)) << "neither narrowed nor widened";
                }
                cpu_set_t stillBound = CurrentMask();
                EXPECT_TRUE(CPU_EQUAL(&stillBound, &bound)) << "the outer scope keeps the binding";
                cpu_set_t got = MaskOfANewThread(true);
                EXPECT_TRUE(CPU_EQUAL(&got, &c.mask));
            }
            cpu_set_t after = CurrentMask();
            EXPECT_TRUE(CPU_EQUAL(&after, &c.mask)) << "the creator has its own mask back";
            // Unbound, a start mask leaves the inherited mask as it is.
            cpu_set_t got = MaskOfANewThread(true);
            EXPECT_TRUE(CPU_EQUAL(&got, &c.mask));
        }).join();
    }
}
