#include "platform/sync/QzPlatformSync.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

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
