#pragma once
// The framework's thread object: a platform thread with a start handshake, a stop
// request, a bounded stop, and a body that is either a message loop that runs posted work
// first or a plain loop.
//
// Linux has no safe forced termination: a Stop whose time-out expires returns false and
// leaves the thread running detached. The running thread holds its own reference on the
// object, so the object stays alive until that thread ends; its stop request stays in
// force (IsStopRequested stays true on it, and queue threads have their quit posted).
#include <atomic>
#include <memory>
#include <mutex>

#include "QzUtils/CQzReference.h"
#include "platform/msg/QzPlatformMsg.h"
#include "platform/sync/QzPlatformSync.h"

class CQzThread : public CQzReference
{
  public:
    CQzThread();
    ~CQzThread() override;

    // Starts the thread (stopping a previous run first) and waits up to timeoutMs for its
    // start handshake; priority 0 keeps the normal priority (see QzSyncSetCurrentThreadPriority).
    // True when the thread runs and passed its handshake.
    bool Start(uint32_t timeoutMs, int32_t priority);
    // Start in two steps, so that threads started together come up side by side instead
    // of each waiting for the one before: Launch creates the thread (stopping a previous
    // run first) without waiting; AwaitStart then waits as Start does. A failed
    // AwaitStart has stopped the thread.
    bool Launch(int32_t priority);
    bool AwaitStart(uint32_t timeoutMs);
    // Asks the thread to stop and waits up to timeoutMs (QZ_INFINITE: no limit). True when
    // it ended in time or was not running; false when it is still running (left detached).
    bool Stop(uint32_t timeoutMs);
    // For a process about to end: asks the thread to stop and waits up to timeoutMs for its
    // body to end (ExitInstance and the error stack's flush done), without joining it or
    // giving back its stack, which the process's end takes. True when the body ended or
    // the thread was not running (or it is the calling thread). A later Stop joins it as
    // usual.
    bool StopForProcessEnd(uint32_t timeoutMs);
    // Posts a message to the thread's queue; false when not running or refused.
    bool PostMessage(uint32_t message, uintptr_t wParam, intptr_t lParam);
    // The running thread's id (QzMsgCurrentThreadId on it); 0 when not running.
    uint32_t GetThreadId() const;
    // The name the system shows for the thread from its next Start on (cut to 15 bytes).
    void SetName(const char* name);

    // Runs on the new thread before its body; false ends the thread.
    virtual bool InitInstance();
    // Runs on the thread after its body.
    virtual void ExitInstance();
    // The body of a thread without message loop: sleeps until a stop is requested.
    virtual int32_t Execute();
    // True when the message is consumed.
    virtual bool PreTranslateMessage(QzMsg* msg);
    // True: the thread has a message queue and a quit message is its stop request.
    virtual bool HasMessageQueue();
    // False: the body is OnRun.
    virtual bool RunsMessageLoop();
    virtual bool IsRunning();
    virtual bool IsStopRequested();
    // Signals the start handshake, then returns InitInstance.
    virtual bool ThreadStart();
    // Signals the handshake, flushes the thread's error stack, then ExitInstance.
    virtual void ThreadEnd();
    virtual int32_t OnRun();
    // Not running: 0. Else posts the quit for queue threads and counts a stop request;
    // returns the new count.
    virtual int32_t RequestStop();
    // The thread body.
    virtual int32_t Run();

  private:
    struct RunState;
    static void Entry(CQzThread* self, std::shared_ptr<RunState> run, int32_t priority);
    std::shared_ptr<RunState> CurrentRun() const;
    void MessageLoop();

    std::mutex m_control; // serialises Start and Stop
    mutable std::mutex m_stateMutex;
    std::shared_ptr<RunState> m_run;
    std::atomic<uint32_t> m_threadId{0};
    char m_name[16] = {};
};

// A thread whose body is the message loop; every component runs on one.
class CQzQueueThread : public CQzThread
{
  public:
    bool RunsMessageLoop() override { return true; }
};
