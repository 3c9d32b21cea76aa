#pragma once
// Events, critical sections and thread priorities on POSIX threads.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

// A time-out meaning "no limit".
constexpr uint32_t QZ_INFINITE = 0xFFFFFFFFu;

// Results of QzSyncEvent::Wait.
constexpr int32_t QZ_WAIT_SIGNALLED = 0;
constexpr int32_t QZ_WAIT_TIMEOUT = 1;

// An event: manual-reset events stay set until Reset; auto-reset events release one
// waiter and clear themselves.
class QzSyncEvent
{
  public:
    explicit QzSyncEvent(bool manualReset = true, bool initiallySet = false);
    QzSyncEvent(const QzSyncEvent&) = delete;
    QzSyncEvent& operator=(const QzSyncEvent&) = delete;

    void Set();
    void Reset();
    bool IsSet() const;
    // QZ_WAIT_SIGNALLED or QZ_WAIT_TIMEOUT; QZ_INFINITE waits without limit.
    int32_t Wait(uint32_t timeoutMs);
    // As Wait, but bounded by a moment of the tick source: it times out once
    // QzPlatformTickCountMs reaches dueTick. A driven clock reaches it only when a test
    // advances it, and every advance wakes the wait. pollMs (QZ_INFINITE: none) also ends
    // it after that much real time, for a caller with other work to look at meanwhile.
    int32_t WaitUntilTick(uint64_t dueTick, uint32_t pollMs = QZ_INFINITE);

  private:
    static void WakeTickWaits();

    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_manualReset;
    bool m_set;
};

// For tests that drive the clock: true when at least `count` threads block in
// WaitUntilTick and every one of them has read the driven clock's present value, so that
// nothing but the next advance can end their waits.
bool QzSyncTickWaitsSettled(size_t count);

// A re-entrant lock, like a critical section.
class QzSyncCriticalSection
{
  public:
    QzSyncCriticalSection() = default;
    QzSyncCriticalSection(const QzSyncCriticalSection&) = delete;
    QzSyncCriticalSection& operator=(const QzSyncCriticalSection&) = delete;

    void Enter() { m_mutex.lock(); }
    bool TryEnter() { return m_mutex.try_lock(); }
    void Leave() { m_mutex.unlock(); }

  private:
    std::recursive_mutex m_mutex;
};

// Thread priorities in the framework's scale: -2 lowest, -1 below normal, 0 normal,
// 1 above normal, 2 highest (larger values count as 2, smaller as -2). They map onto the
// calling thread's nice value relative to the process. Best effort: returns false when
// the system refused (raising needs privileges), which callers may ignore.
bool QzSyncSetCurrentThreadPriority(int32_t priority);
// The calling thread's nice value (0 normal, higher is lower priority).
int32_t QzSyncGetCurrentThreadNice();
// Names the calling thread for the system's tools (/proc/.../comm, debuggers); names
// longer than 15 bytes are cut. Best effort.
void QzSyncSetCurrentThreadName(const char* name);

// Raises the calling thread's scheduling priority (call it on the main thread before
// creating the others, which inherit it); best effort.
bool QzSyncRaiseProcessPriority();

// Moves every thread of the process onto the core the caller runs on; best effort. For a
// process about to end: its last hand-offs between threads then wake no other core, which
// in a virtual machine can take longer than the work handed over.
void QzSyncGatherProcessThreadsHere();
