#pragma once
// The process-wide timer service: every timer of every component in one list, fired by
// its threads (the application's). The
// first running thread of a service sleeps until the earliest due timer, a change of the
// list or an advance of a driven clock, so a timer fires at its due time and nothing wakes
// while no timer is due; the others stand by to take over when it stops. A periodic timer
// of interval 0 fires at every resolution of the thread.
//
//   uint32_t id = QzGetTimer()->AddTimer(m_proxyIQzTimerSink.GetFace(), 250, true);
//   ... NotifyTimeEvent(id, QZ_TIMER_DUE) arrives on the component's thread ...
//   QzGetTimer()->KillTimer(id);   // then NotifyTimeEvent(id, QZ_TIMER_KILLED)
#include <atomic>
#include <vector>

#include "QzUtils/CQzLock.h"
#include "QzUtils/CQzProxy.h"
#include "QzUtils/CQzReference.h"
#include "QzUtils/CQzThread.h"
#include "QzUtils/IQzTimerSink.h"

class CQzProxyIQzTimerSink : public CQzProxyT<IQzTimerSink>
{
  public:
    int32_t NotifyTimeEvent(uint32_t timerId, uint32_t reason) override
    {
        return Post<&IQzTimerSink::NotifyTimeEvent>(timerId, reason);
    }
};

class CQzTimer : public CQzReference
{
  public:
    struct TQzTimerInfo {
        uint64_t due;      // QzGetTickCount64 milliseconds
        uint64_t interval; // milliseconds
        uint32_t id;
        uint8_t periodic;
        IQzTimerSink* sink; // holds one reference
    };

    // A thread that fires its owner's timers when they are due.
    class CQzTimerThread : public CQzThread
    {
      public:
        CQzTimerThread(uint32_t resolutionMs, CQzTimer* owner);
        int32_t Execute() override;
        int32_t RequestStop() override;
        // Makes the thread look at the timers again.
        void Wake() { m_wake.Set(); }
        uint32_t GetResolution() const { return m_resolution; }
        CQzTimer* GetOwner() const { return m_owner.load(); }

      private:
        friend class CQzTimer;
        uint32_t m_resolution;
        std::atomic<CQzTimer*> m_owner; // holds one reference; null once stopped
        QzSyncEvent m_wake{true, false};
    };

    CQzTimer();
    ~CQzTimer() override;

    // Takes a reference on the sink and returns the new id (from 1, never reused), or 0
    // for a null sink. The timer is first due interval ms from now.
    uint32_t AddTimer(IQzTimerSink* sink, uint64_t intervalMs, bool periodic);
    // Notifies QZ_TIMER_KILLED, releases the sink and forgets the timer; false for 0 or an
    // id that does not exist (any more).
    bool KillTimer(uint32_t id);
    // Fires the due timers (the polling threads call it); the second form takes the
    // present time as given.
    void Check();
    void Check(uint64_t now);

    // Starts one more polling thread; the caller keeps the returned thread (null on
    // failure) and hands it back to StopThread.
    CQzTimerThread* StartThread(uint32_t resolutionMs, int32_t priority);
    // StartThread in two steps, so that the thread comes up beside other work: LaunchThread
    // makes it without waiting (null on failure); AwaitThread waits for its start. A thread
    // whose start failed is given back by AwaitThread, which then returns false.
    CQzTimerThread* LaunchThread(uint32_t resolutionMs, int32_t priority);
    bool AwaitThread(CQzTimerThread* thread);
    // Stops a polling thread of this service and gives back the caller's reference.
    void StopThread(CQzTimerThread* thread);

    // Notifies QZ_TIMER_REMOVED to every timer left and releases them (the service's end).
    void RemoveAll();

    size_t GetTimerCount();
    // The due time of a timer; false when there is none with that id.
    bool GetDueTime(uint32_t id, uint64_t* due);

  private:
    // How long a thread may sleep before the next timer is due; QZ_INFINITE with none.
    uint32_t WaitMs(uint32_t resolutionMs);

    CQzLock m_lock;
    uint32_t m_nextId = 1;
    std::vector<TQzTimerInfo*> m_timers;
};

// The one timer service of the process (never destroyed; its timers are removed at exit).
CQzTimer* QzGetTimer();
