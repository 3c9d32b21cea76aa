#include "QzUtils/CQzTimer.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <new>

#include "QzUtils/CQzErrorStack.h"
#include "QzUtils/CQzProxyRegistrar.h"
#include "platform/time/QzPlatformTime.h"

namespace
{

struct TimerRemoveAtExit {
    CQzTimer* timer;
    ~TimerRemoveAtExit() { timer->RemoveAll(); }
};

// The running timer threads of every service, in the order they started: the first of a
// service fires its timers.
std::mutex& ThreadsMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::vector<CQzTimer::CQzTimerThread*>& RunningThreads()
{
    static std::vector<CQzTimer::CQzTimerThread*> threads;
    return threads;
}

void WakeThreads(const CQzTimer* owner)
{
    std::lock_guard<std::mutex> lock(ThreadsMutex());
    for (CQzTimer::CQzTimerThread* thread : RunningThreads()) {
        if (owner == nullptr || thread->GetOwner() == owner)
            thread->Wake();
    }
}

// A driven clock moved: the sleeping threads look at their timers against the new time.
void WakeAllThreads()
{
    WakeThreads(nullptr);
}

const bool g_clockHookAdded = [] { return QzPlatformClockAddAdvanceHook(&WakeAllThreads); }();

bool IsFirstOfItsService(const CQzTimer::CQzTimerThread* thread)
{
    std::lock_guard<std::mutex> lock(ThreadsMutex());
    for (const CQzTimer::CQzTimerThread* running : RunningThreads()) {
        if (running->GetOwner() == thread->GetOwner())
            return running == thread;
    }
    return false;
}

void AddRunning(CQzTimer::CQzTimerThread* thread)
{
    std::lock_guard<std::mutex> lock(ThreadsMutex());
    RunningThreads().push_back(thread);
}

void RemoveRunning(CQzTimer::CQzTimerThread* thread, CQzTimer* owner)
{
    {
        std::lock_guard<std::mutex> lock(ThreadsMutex());
        auto& threads = RunningThreads();
        threads.erase(std::remove(threads.begin(), threads.end(), thread), threads.end());
    }
    // Another thread of the service takes over.
    if (owner != nullptr)
        WakeThreads(owner);
}

} // namespace

CQzTimer* QzGetTimer()
{
    static CQzTimer* timer = [] {
        // The registrar first, so that its threads are stopped only after the timers'
        // last events were posted to them.
        QzGetProxyRegistrar();
        return new CQzTimer;
    }();
    static TimerRemoveAtExit removeAtExit{timer};
    return timer;
}

CQzTimer::CQzTimerThread::CQzTimerThread(uint32_t resolutionMs, CQzTimer* owner)
    : m_resolution(resolutionMs), m_owner(owner)
{
}

int32_t CQzTimer::CQzTimerThread::Execute()
{
    AddRunning(this);
    while (!IsStopRequested()) {
        // Reset before the wait is worked out, so a wake that comes in between is kept.
        m_wake.Reset();
        if (IsStopRequested())
            break;
        CQzTimer* owner = m_owner.load();
        if (owner == nullptr)
            break;
        try {
            const bool first = IsFirstOfItsService(this);
            const uint32_t wait = first ? owner->WaitMs(m_resolution) : QZ_INFINITE;
            if (wait > 0)
                m_wake.Wait(wait);
            if (IsStopRequested())
                break;
            if (first)
                owner->Check();
        } catch (...) {
            char text[96];
            std::snprintf(text, sizeof text, "FATAL: Caught unhandled exception on timer thread ID: %u",
                          QzMsgCurrentThreadId());
            QzErrorSinkNotifyMessage(text, nullptr, 0);
        }
    }
    RemoveRunning(this, m_owner.load());
    return 0;
}

int32_t CQzTimer::CQzTimerThread::RequestStop()
{
    int32_t count = CQzThread::RequestStop();
    m_wake.Set();
    return count;
}

CQzTimer::CQzTimer() = default;

CQzTimer::~CQzTimer()
{
    RemoveAll();
}

uint32_t CQzTimer::AddTimer(IQzTimerSink* sink, uint64_t intervalMs, bool periodic)
{
    if (sink == nullptr)
        return 0;
    try {
        auto* info = new (std::nothrow) TQzTimerInfo{};
        if (info == nullptr)
            return 0;
        sink->Reference();
        CQzSafeLock lock(m_lock);
        info->interval = intervalMs;
        info->due = QzGetTickCount64() + intervalMs;
        info->periodic = periodic ? 1 : 0;
        info->sink = sink;
        info->id = m_nextId++;
        if (m_nextId == 0)
            m_nextId = 1;
        m_timers.push_back(info);
        const uint32_t id = info->id;
        WakeThreads(this); // it may be due before the time the thread sleeps to
        return id;
    } catch (...) {
        QZ_REPORT_FATAL();
        return 0;
    }
}

bool CQzTimer::KillTimer(uint32_t id)
{
    if (id == 0)
        return false;
    try {
        CQzSafeLock lock(m_lock);
        for (auto it = m_timers.begin(); it != m_timers.end(); ++it) {
            if ((*it)->id != id)
                continue;
            TQzTimerInfo* info = *it;
            m_timers.erase(it);
            info->sink->NotifyTimeEvent(id, QZ_TIMER_KILLED);
            info->sink->Unreference();
            delete info;
            return true;
        }
    } catch (...) {
        QZ_REPORT_FATAL();
    }
    return false;
}

uint32_t CQzTimer::WaitMs(uint32_t resolutionMs)
{
    CQzSafeLock lock(m_lock);
    const uint64_t now = QzGetTickCount64();
    uint64_t wait = UINT64_MAX;
    for (const TQzTimerInfo* info : m_timers) {
        uint64_t until = info->due > now ? info->due - now : 0;
        if (info->periodic != 0 && info->interval == 0)
            until = resolutionMs; // due at every look: paced by the resolution
        wait = std::min(wait, until);
    }
    if (wait == UINT64_MAX)
        return QZ_INFINITE;
    return static_cast<uint32_t>(std::min<uint64_t>(wait, QZ_INFINITE - 1));
}

void CQzTimer::Check()
{
    Check(QzGetTickCount64());
}

void CQzTimer::Check(uint64_t now)
{
    try {
        CQzSafeLock lock(m_lock);
        // A sink may add or kill timers while it is called (the lock is re-entrant), so
        // the walk goes by the ids present at its start, each looked up again.
        std::vector<uint32_t> ids;
        ids.reserve(m_timers.size());
        for (const TQzTimerInfo* info : m_timers)
            ids.push_back(info->id);
        for (uint32_t id : ids) {
            auto it = m_timers.begin();
            while (it != m_timers.end() && (*it)->id != id)
                ++it;
            if (it == m_timers.end() || (*it)->due > now)
                continue;
            TQzTimerInfo* info = *it;
            if (info->periodic != 0) {
                // A late timer fires once and keeps its phase when it can.
                info->due += info->interval;
                if (info->due <= now)
                    info->due = now + info->interval;
                info->sink->NotifyTimeEvent(id, QZ_TIMER_DUE);
            } else {
                m_timers.erase(it);
                info->sink->NotifyTimeEvent(id, QZ_TIMER_DUE);
                info->sink->NotifyTimeEvent(id, QZ_TIMER_REMOVED);
                info->sink->Unreference();
                delete info;
            }
        }
    } catch (...) {
        QZ_REPORT_FATAL();
    }
}

CQzTimer::CQzTimerThread* CQzTimer::StartThread(uint32_t resolutionMs, int32_t priority)
{
    CQzTimerThread* thread = LaunchThread(resolutionMs, priority);
    return AwaitThread(thread) ? thread : nullptr;
}

CQzTimer::CQzTimerThread* CQzTimer::LaunchThread(uint32_t resolutionMs, int32_t priority)
{
    try {
        auto* thread = new CQzTimerThread(resolutionMs, this);
        if (thread == nullptr)
            return nullptr;
        Reference(); // the thread's, on the service
        thread->SetName("QzTimer");
        if (!thread->Launch(priority)) {
            thread->m_owner.store(nullptr);
            Unreference();
            thread->Release();
            return nullptr;
        }
        return thread;
    } catch (...) {
        QZ_REPORT_FATAL();
        return nullptr;
    }
}

bool CQzTimer::AwaitThread(CQzTimerThread* thread)
{
    if (thread == nullptr || thread->m_owner.load() != this)
        return false;
    try {
        if (thread->AwaitStart(QZ_INFINITE))
            return true;
    } catch (...) {
        QZ_REPORT_FATAL();
    }
    // A failed start has stopped the thread.
    thread->m_owner.store(nullptr);
    Unreference();
    thread->Release();
    return false;
}

void CQzTimer::StopThread(CQzTimerThread* thread)
{
    if (thread == nullptr || thread->m_owner.load() != this)
        return;
    try {
        thread->Stop(QZ_INFINITE);
        thread->m_owner.store(nullptr);
        thread->Release();
        Unreference();
    } catch (...) {
        QZ_REPORT_FATAL();
    }
}

void CQzTimer::RemoveAll()
{
    try {
        CQzSafeLock lock(m_lock);
        while (!m_timers.empty()) {
            TQzTimerInfo* info = m_timers.front();
            m_timers.erase(m_timers.begin());
            info->sink->NotifyTimeEvent(info->id, QZ_TIMER_REMOVED);
            info->sink->Unreference();
            delete info;
        }
    } catch (...) {
        QZ_REPORT_FATAL();
    }
}

size_t CQzTimer::GetTimerCount()
{
    CQzSafeLock lock(m_lock);
    return m_timers.size();
}

bool CQzTimer::GetDueTime(uint32_t id, uint64_t* due)
{
    CQzSafeLock lock(m_lock);
    for (const TQzTimerInfo* info : m_timers) {
        if (info->id == id) {
            if (due != nullptr)
                *due = info->due;
            return true;
        }
    }
    return false;
}
