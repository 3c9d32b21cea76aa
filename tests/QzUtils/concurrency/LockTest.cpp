#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "QzUtils/CQzLock.h"

namespace
{

TEST(Lock, ReentrantOnItsThread)
{
    CQzLock lock;
    lock.Lock();
    lock.Lock();
    EXPECT_EQ(lock.GetEntryCount(), 2);
    bool otherGotIt = true;
    std::thread other([&] { otherGotIt = lock.TryLock(); });
    other.join();
    EXPECT_FALSE(otherGotIt);
    lock.Unlock();
    lock.Unlock();
    EXPECT_EQ(lock.GetEntryCount(), 0);
    std::thread again([&] {
        otherGotIt = lock.TryLock();
        if (otherGotIt)
            lock.Unlock();
    });
    again.join();
    EXPECT_TRUE(otherGotIt);
}

TEST(SafeLock, NestedEntersLockOnceAndScopeUnlocksOnce)
{
    CQzLock lock;
    {
        CQzSafeLock holder(&lock, false);
        EXPECT_EQ(lock.GetEntryCount(), 0);
        holder.Enter();
        holder.Enter();
        EXPECT_EQ(holder.GetDepth(), 2);
        EXPECT_EQ(lock.GetEntryCount(), 1);
    }
    EXPECT_EQ(lock.GetEntryCount(), 0);
    {
        CQzSafeLock holder(lock);
        EXPECT_EQ(lock.GetEntryCount(), 1);
        holder.Leave(); // left early: the scope's end does not unlock again
        EXPECT_EQ(lock.GetEntryCount(), 0);
        holder.Leave();
    }
    EXPECT_EQ(lock.GetEntryCount(), 0);
    CQzSafeLock none(static_cast<CQzLock*>(nullptr));
    none.Enter();
}

TEST(Lock, SerialisesThreads)
{
    CQzLock lock;
    int counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; ++i) {
                CQzSafeLock holder(lock);
                ++counter;
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(counter, 40000);
}

} // namespace
