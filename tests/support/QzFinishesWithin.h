#pragma once
// For tests of code that must never hang: runs the work on a thread of its own and tells
// whether it returned in time. A hung worker is left behind (detached) so that the test
// fails instead of hanging the whole binary.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

inline bool QzFinishesWithin(std::chrono::milliseconds limit, std::function<void()> work)
{
    struct Shared {
        std::mutex lock;
        std::condition_variable done;
        bool finished = false;
    };
    auto shared = std::make_shared<Shared>();
    std::thread worker([shared, work = std::move(work)] {
        work();
        std::lock_guard<std::mutex> hold(shared->lock);
        shared->finished = true;
        shared->done.notify_all();
    });
    std::unique_lock<std::mutex> hold(shared->lock);
    const bool finished = shared->done.wait_for(hold, limit, [&] { return shared->finished; });
    hold.unlock();
    if (finished)
        worker.join();
    else
        worker.detach();
    return finished;
}
