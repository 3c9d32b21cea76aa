#include "platform/sync/QzPlatformSync.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

#include "platform/time/QzPlatformTime.h"

namespace
{

constexpr uint64_t kNotSeen = ~uint64_t{0};
// A real wait never blocks longer than this at a time (a far due tick would overflow
// the clock's arithmetic); it just looks again.
constexpr uint64_t kLongestBlockMs = 3600000;

// A thread in WaitUntilTick, and the tick it last decided on.
struct TickWaiter {
    QzSyncEvent* event = nullptr;
    std::atomic<uint64_t> seen{kNotSeen};
};

struct TickWaiters {
    std::mutex mutex;
    std::vector<TickWaiter*> list;
};

TickWaiters& Waiters()
{
    // Never destroyed: a thread left running may still wait at the process's end.
    static TickWaiters* waiters = new TickWaiters;
    return *waiters;
}

} // namespace

QzSyncEvent::QzSyncEvent(bool manualReset, bool initiallySet)
    : m_manualReset(manualReset), m_set(initiallySet)
{
}

void QzSyncEvent::Set()
{
    // Notified under the lock: a waiter that wakes may destroy the event at once.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_set = true;
    if (m_manualReset)
        m_cv.notify_all();
    else
        m_cv.notify_one();
}

void QzSyncEvent::Reset()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_set = false;
}

bool QzSyncEvent::IsSet() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_set;
}

int32_t QzSyncEvent::Wait(uint32_t timeoutMs)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    if (timeoutMs == QZ_INFINITE) {
        m_cv.wait(lock, [this] { return m_set; });
    } else if (!m_cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return m_set; })) {
        return QZ_WAIT_TIMEOUT;
    }
    if (!m_manualReset)
        m_set = false;
    return QZ_WAIT_SIGNALLED;
}

int32_t QzSyncEvent::WaitUntilTick(uint64_t dueTick, uint32_t pollMs)
{
    static const bool hooked = QzPlatformClockAddAdvanceHook(&QzSyncEvent::WakeTickWaits);
    (void)hooked;
    TickWaiter self;
    self.event = this;
    TickWaiters& waiters = Waiters();
    {
        std::lock_guard<std::mutex> lock(waiters.mutex);
        waiters.list.push_back(&self);
    }
    const auto pollEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(pollMs);
    int32_t result = QZ_WAIT_TIMEOUT;
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            if (m_set) {
                if (!m_manualReset)
                    m_set = false;
                result = QZ_WAIT_SIGNALLED;
                break;
            }
            // Read under the event's lock: an advance wakes us through that lock, so it
            // cannot slip in between this reading and the wait.
            const uint64_t now = QzPlatformTickCountMs();
            if (now >= dueTick)
                break;
            auto block = std::chrono::milliseconds(std::min(dueTick - now, kLongestBlockMs));
            if (pollMs != QZ_INFINITE) {
                const auto left =
                    std::chrono::ceil<std::chrono::milliseconds>(pollEnd - std::chrono::steady_clock::now());
                if (left.count() <= 0)
                    break;
                block = std::min(block, left);
            }
            self.seen.store(now);
            m_cv.wait_for(lock, block);
        }
        self.seen.store(kNotSeen); // on its way out: it no longer waits for an advance
    }
    // Only now: the hook may be waking us under the list's lock.
    std::lock_guard<std::mutex> lock(waiters.mutex);
    std::erase(waiters.list, &self);
    return result;
}

void QzSyncEvent::WakeTickWaits()
{
    TickWaiters& waiters = Waiters();
    std::lock_guard<std::mutex> lock(waiters.mutex);
    for (TickWaiter* waiter : waiters.list) {
        std::lock_guard<std::mutex> eventLock(waiter->event->m_mutex);
        waiter->event->m_cv.notify_all();
    }
}

bool QzSyncTickWaitsSettled(size_t count)
{
    TickWaiters& waiters = Waiters();
    std::lock_guard<std::mutex> lock(waiters.mutex);
    if (waiters.list.size() < count)
        return false;
    const uint64_t now = QzPlatformTickCountMs();
    for (const TickWaiter* waiter : waiters.list) {
        if (waiter->seen.load() != now)
            return false;
    }
    return true;
}

namespace
{
pid_t CurrentTid()
{
    return static_cast<pid_t>(syscall(SYS_gettid));
}
} // namespace

bool QzSyncSetCurrentThreadPriority(int32_t priority)
{
    if (priority > 2)
        priority = 2;
    if (priority < -2)
        priority = -2;
    // Each step is five nice levels from the main thread's level (a new thread inherits
    // its creator's level, which must not pile up).
    errno = 0;
    int base = getpriority(PRIO_PROCESS, static_cast<id_t>(getpid()));
    if (base == -1 && errno != 0)
        base = 0;
    int nice = base - priority * 5;
    if (nice > 19)
        nice = 19;
    if (nice < -20)
        nice = -20;
    // On Linux a thread id names one thread for setpriority.
    return setpriority(PRIO_PROCESS, static_cast<id_t>(CurrentTid()), nice) == 0;
}

void QzSyncSetCurrentThreadName(const char* name)
{
    if (name == nullptr)
        return;
    char cut[16];
    std::snprintf(cut, sizeof cut, "%s", name);
    pthread_setname_np(pthread_self(), cut);
}

int32_t QzSyncGetCurrentThreadNice()
{
    errno = 0;
    int value = getpriority(PRIO_PROCESS, static_cast<id_t>(CurrentTid()));
    if (value == -1 && errno != 0)
        return 0;
    return value;
}

bool QzSyncRaiseProcessPriority()
{
    return setpriority(PRIO_PROCESS, 0, -10) == 0;
}

void QzSyncGatherProcessThreadsHere()
{
    const int cpu = sched_getcpu();
    if (cpu < 0)
        return;
    cpu_set_t here;
    CPU_ZERO(&here);
    CPU_SET(cpu, &here);
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr)
        return;
    while (const dirent* entry = readdir(tasks)) {
        char* end = nullptr;
        const long tid = std::strtol(entry->d_name, &end, 10);
        if (tid > 0 && end != entry->d_name && *end == '\0')
            sched_setaffinity(static_cast<pid_t>(tid), sizeof(here), &here);
    }
    closedir(tasks);
}
