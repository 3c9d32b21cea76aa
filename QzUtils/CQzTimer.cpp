#include "QzUtils/CQzTimer.h"

#include <cstdio>
#include <new>

#include "QzUtils/CQzErrorStack.h"
#include "QzUtils/CQzProxyRegistrar.h"

namespace
{

struct TimerRemoveAtExit {
    CQzTimer* timer;
    ~TimerRemoveAtExit() { timer->RemoveAll(); }
};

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
    m_wake.Reset(); // a restarted thread sleeps again; a stop already asked for still ends it
    while (!IsStopRequested()) {
        m_wake.Wait(m_resolution);
        if (IsStopRequested())
            break;
        CQzTimer* owner = m_owner.load();
        if (owner == nullptr)
            break;
        try {
            owner->Check();
        } catch (...) {
            char text[96];
            std::snprintf(text, sizeof text, "FATAL: Caught unhandled exception on timer thread ID: %u",
                          QzMsgCurrentThreadId());
            QzErrorSinkNotifyMessage(text, nullptr, 0);
        }
    }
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
        return info->id;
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
    try {
        auto* thread = new CQzTimerThread(resolutionMs, this);
        if (thread == nullptr)
            return nullptr;
        Reference(); // the thread's, on the service
        if (!thread->Start(QZ_INFINITE, priority)) {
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
