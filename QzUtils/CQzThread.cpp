#include "QzUtils/CQzThread.h"

#include <cstdio>
#include <cstring>
#include <thread>

#include "QzUtils/CQzErrorStack.h"
#include "QzUtils/CQzProxy.h"
#include "platform/time/QzPlatformTime.h"

struct CQzThread::RunState {
    CQzThread* owner = nullptr;
    std::mutex threadMutex;
    std::thread thread;
    std::atomic<uint32_t> threadId{0};
    std::atomic<int32_t> stop{0};
    std::atomic<bool> handshake{false}; // the thread passed ThreadStart
    char name[16] = {};
    QzSyncEvent started{true, false}; // stays set: a second AwaitStart does not wait for ever
    QzSyncEvent finished{true, false};
    QzSyncEvent stopRequested{true, false}; // wakes the base body at the request

    // The body ended within timeoutMs of the tick source.
    bool AwaitFinish(uint32_t timeoutMs)
    {
        if (timeoutMs == QZ_INFINITE)
            return finished.Wait(QZ_INFINITE) == QZ_WAIT_SIGNALLED;
        return finished.WaitUntilTick(QzPlatformTickCountMs() + timeoutMs) == QZ_WAIT_SIGNALLED;
    }

    std::thread TakeThread()
    {
        std::lock_guard<std::mutex> lock(threadMutex);
        return std::move(thread);
    }
};

namespace
{

// The run the calling thread belongs to (null on threads not started by CQzThread).
thread_local void* t_run = nullptr;

void ReportOnThread(const char* what, uint32_t threadId)
{
    char text[160];
    std::snprintf(text, sizeof text, "FATAL: Caught unhandled %s exception on thread ID: %u", what, threadId);
    QzErrorSinkNotifyMessage(text, nullptr, 0);
}

} // namespace

CQzThread::CQzThread() = default;

CQzThread::~CQzThread()
{
    Stop(QZ_INFINITE);
}

std::shared_ptr<CQzThread::RunState> CQzThread::CurrentRun() const
{
    std::lock_guard<std::mutex> lock(m_stateMutex);
    return m_run;
}

bool CQzThread::Start(uint32_t timeoutMs, int32_t priority)
{
    return Launch(priority) && AwaitStart(timeoutMs);
}

bool CQzThread::Launch(int32_t priority)
{
    Stop(QZ_INFINITE);
    std::lock_guard<std::mutex> control(m_control);
    std::shared_ptr<RunState> run;
    try {
        run = std::make_shared<RunState>();
    } catch (...) {
        return false;
    }
    run->owner = this;
    std::memcpy(run->name, m_name, sizeof run->name);
    Reference(); // the running thread's, given back at the end of Run
    {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        m_run = run;
    }
    try {
        std::lock_guard<std::mutex> threadLock(run->threadMutex);
        run->thread = std::thread(&CQzThread::Entry, this, run, priority);
    } catch (...) {
        {
            std::lock_guard<std::mutex> lock(m_stateMutex);
            m_run.reset();
        }
        Unreference();
        return false;
    }
    return true;
}

bool CQzThread::AwaitStart(uint32_t timeoutMs)
{
    std::shared_ptr<RunState> run = CurrentRun();
    if (!run)
        return false;
    // The thread also signals when it ended before its handshake (no queue, say). The
    // bound is one of the tick source.
    const int32_t waited = timeoutMs == QZ_INFINITE
                               ? run->started.Wait(QZ_INFINITE)
                               : run->started.WaitUntilTick(QzPlatformTickCountMs() + timeoutMs);
    if (waited != QZ_WAIT_SIGNALLED || !run->handshake.load()) {
        Stop(QZ_INFINITE);
        return false;
    }
    m_threadId.store(run->threadId.load());
    return true;
}

bool CQzThread::Stop(uint32_t timeoutMs)
{
    std::shared_ptr<RunState> run = CurrentRun();
    if (run && run->threadId.load() == QzMsgCurrentThreadId()) {
        // Stopped (or destroyed) from its own thread: it is on its way out; let it go.
        RequestStop();
        std::thread self = run->TakeThread();
        if (self.joinable())
            self.detach();
        std::lock_guard<std::mutex> lock(m_stateMutex);
        if (m_run == run)
            m_run.reset();
        m_threadId.store(0);
        return true;
    }
    std::lock_guard<std::mutex> control(m_control);
    run = CurrentRun();
    if (!run)
        return true;
    RequestStop();
    bool ended = run->AwaitFinish(timeoutMs);
    std::thread thread = run->TakeThread();
    if (thread.joinable()) {
        if (ended)
            thread.join();
        else
            thread.detach(); // keeps running on its own reference
    }
    {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        m_run.reset();
    }
    m_threadId.store(0);
    return ended;
}

bool CQzThread::StopForProcessEnd(uint32_t timeoutMs)
{
    std::shared_ptr<RunState> run = CurrentRun();
    if (!run)
        return true;
    RequestStop();
    if (run->threadId.load() == QzMsgCurrentThreadId())
        return true; // its own end is the process's
    return run->AwaitFinish(timeoutMs);
}

bool CQzThread::PostMessage(uint32_t message, uintptr_t wParam, intptr_t lParam)
{
    std::shared_ptr<RunState> run = CurrentRun();
    if (!run)
        return false;
    return QzMsgPostThreadMessage(run->threadId.load(), message, wParam, lParam);
}

uint32_t CQzThread::GetThreadId() const
{
    return m_threadId.load();
}

void CQzThread::SetName(const char* name)
{
    std::lock_guard<std::mutex> control(m_control);
    std::snprintf(m_name, sizeof m_name, "%s", name != nullptr ? name : "");
}

bool CQzThread::InitInstance()
{
    return true;
}

void CQzThread::ExitInstance() {}

int32_t CQzThread::Execute()
{
    auto* run = static_cast<RunState*>(t_run);
    if (run != nullptr && run->owner == this) {
        run->stopRequested.Wait(QZ_INFINITE);
        return 1;
    }
    // Called off its own thread: look at the request now and then.
    QzSyncEvent never(true, false);
    while (!IsStopRequested())
        never.Wait(1000);
    return 1;
}

bool CQzThread::PreTranslateMessage(QzMsg*)
{
    return false;
}

bool CQzThread::HasMessageQueue()
{
    return true;
}

bool CQzThread::RunsMessageLoop()
{
    return false;
}

bool CQzThread::IsRunning()
{
    if (t_run != nullptr && static_cast<RunState*>(t_run)->owner == this)
        return true;
    return CurrentRun() != nullptr;
}

bool CQzThread::IsStopRequested()
{
    // A thread left running by a timed-out Stop keeps seeing its own stop request.
    if (t_run != nullptr && static_cast<RunState*>(t_run)->owner == this)
        return static_cast<RunState*>(t_run)->stop.load() != 0;
    std::shared_ptr<RunState> run = CurrentRun();
    return run && run->stop.load() != 0;
}

bool CQzThread::ThreadStart()
{
    if (t_run != nullptr) {
        static_cast<RunState*>(t_run)->handshake.store(true);
        static_cast<RunState*>(t_run)->started.Set();
    }
    return InitInstance();
}

void CQzThread::ThreadEnd()
{
    if (t_run != nullptr)
        static_cast<RunState*>(t_run)->started.Set();
    QzClearThreadErrorStack();
    ExitInstance();
}

int32_t CQzThread::OnRun()
{
    return Execute();
}

int32_t CQzThread::RequestStop()
{
    try {
        RunState* run = nullptr;
        std::shared_ptr<RunState> held;
        if (t_run != nullptr && static_cast<RunState*>(t_run)->owner == this) {
            run = static_cast<RunState*>(t_run);
        } else {
            held = CurrentRun();
            run = held.get();
        }
        if (run == nullptr)
            return 0;
        // Counted before the quit is posted: a quit that finds no queue yet is not lost,
        // as the loop looks at the count before it waits.
        const int32_t count = run->stop.fetch_add(1) + 1;
        run->stopRequested.Set();
        if (HasMessageQueue())
            QzMsgPostThreadMessage(run->threadId.load(), QZ_WM_QUIT, 0, 0);
        return count;
    } catch (...) {
        QZ_REPORT_FATAL();
        return 0;
    }
}

void CQzThread::MessageLoop()
{
    const uint32_t threadId = QzMsgCurrentThreadId();
    QzMsg msg;
    for (;;) {
        // The quit normally ends the loop in its place in the queue; a stop counted while
        // nothing waits ends it too (its quit may have come before the queue existed).
        if (IsStopRequested() && !QzMsgPeekMessage(&msg, nullptr, 0, 0, QZ_PM_NOREMOVE))
            break;
        if (QzMsgGetMessage(&msg, nullptr, 0, 0) <= 0)
            break;
        bool handled = false;
        try {
            handled = QzDispatchWork(&msg);
        } catch (...) {
            ReportOnThread("async method", threadId);
        }
        if (handled)
            continue;
        try {
            if (!PreTranslateMessage(&msg))
                QzMsgDispatchMessage(&msg);
        } catch (...) {
            ReportOnThread("windows message", threadId);
        }
    }
}

int32_t CQzThread::Run()
{
    int32_t result = 0;
    try {
        // The queue exists before the creator hears that the thread started, so its posts
        // cannot fail for want of one.
        if (HasMessageQueue() && !QzMsgEnsureQueue()) {
            // Without a queue no work could reach the thread: Start fails.
            QzReportError(true, static_cast<uint32_t>(E_OUTOFMEMORY),
                          "A thread could not create its message queue", 1, nullptr, nullptr, 0);
            QzClearThreadErrorStack();
        } else if (ThreadStart()) {
            if (RunsMessageLoop()) {
                MessageLoop();
            } else {
                try {
                    result = OnRun();
                } catch (...) {
                    ReportOnThread("OnRun", QzMsgCurrentThreadId());
                }
            }
            ThreadEnd();
        }
    } catch (...) {
        QZ_REPORT_FATAL();
    }
    // The running thread's reference; the object may go here.
    Unreference();
    return result;
}

void CQzThread::Entry(CQzThread* self, std::shared_ptr<RunState> run, int32_t priority)
{
    t_run = run.get();
    run->threadId.store(QzMsgCurrentThreadId());
    if (priority != 0)
        QzSyncSetCurrentThreadPriority(priority); // refused raises are not an error
    if (run->name[0] != '\0')
        QzSyncSetCurrentThreadName(run->name);
    self->Run();
    QzClearThreadErrorStack();
    run->started.Set(); // a body that ended before its handshake still releases Start
    t_run = nullptr;
    run->finished.Set();
}
