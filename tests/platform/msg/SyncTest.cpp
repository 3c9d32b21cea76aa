#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/sync/QzPlatformSync.h"
#include "platform/time/QzPlatformTime.h"

TEST(SyncEvent, ManualResetReleasesEveryWaiterUntilReset)
{
    QzSyncEvent event(true, false);
    EXPECT_EQ(event.Wait(0), QZ_WAIT_TIMEOUT);
    uint64_t start = QzPlatformTickCountMs();
    EXPECT_EQ(event.Wait(30), QZ_WAIT_TIMEOUT);
    EXPECT_GE(QzPlatformTickCountMs() - start, 29u);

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
