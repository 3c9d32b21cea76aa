#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "QzUtils/CQzReference.h"

namespace
{

std::atomic<int> g_destroyed{0};

class CQzShared : public CQzReference
{
  public:
    ~CQzShared() override { g_destroyed.fetch_add(1); }
};

TEST(ReferenceThreads, CountsFromManyThreadsAndDestroysOnce)
{
    g_destroyed = 0;
    auto* object = new CQzShared;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        object->AddRef(); // each thread's own reference
        threads.emplace_back([object] {
            for (int i = 0; i < 5000; ++i) {
                object->AddRef();
                object->Release();
            }
            object->Release();
        });
    }
    object->Release(); // the creator's
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(g_destroyed.load(), 1);
}

} // namespace
