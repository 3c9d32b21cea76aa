#pragma once
// Driving the tick source under a bounded wait that runs on another thread: the clock
// moves only once every such wait has looked at its present value, so a wait decides on
// each driven moment, whatever the machine's load.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <thread>

#include "platform/sync/QzPlatformSync.h"
#include "platform/time/QzPlatformTime.h"

// Drives the clock from the real clock's present value for its scope.
class QzDrivenClockScope
{
  public:
    QzDrivenClockScope() { QzPlatformClockDrive(QzPlatformTickCountMs()); }
    ~QzDrivenClockScope() { QzPlatformClockRelease(); }
    QzDrivenClockScope(const QzDrivenClockScope&) = delete;
    QzDrivenClockScope& operator=(const QzDrivenClockScope&) = delete;
};

// Waits until at least `waiters` threads block in a tick wait, each having seen the
// driven clock's present value, or `done` holds. False when neither came about within a
// minute of real time (a bound on the polling only; nothing here measures the code).
template <class Done> bool QzTickWaitsSettle(size_t waiters, Done done)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!QzSyncTickWaitsSettled(waiters)) {
        if (done())
            return true;
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

inline bool QzTickWaitsSettle(size_t waiters = 1)
{
    return QzTickWaitsSettle(waiters, [] { return false; });
}

// Advances the driven clock by ms once the waits settled; false when they did not.
inline bool QzAdvanceWhenSettled(uint64_t ms, size_t waiters = 1)
{
    if (!QzTickWaitsSettle(waiters))
        return false;
    QzPlatformClockAdvance(ms);
    return true;
}

// Polls (real time, a minute at most) until pred holds: for what other threads do, never
// for a timer.
template <class Pred> bool QzPollUntil(Pred pred)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}
