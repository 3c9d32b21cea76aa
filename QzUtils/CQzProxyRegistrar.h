#pragma once
// The process-wide registrar: objects registered by name (a GUID text) with the thread or
// window that owns them, the threads it created, and the components' life-time list,
// whose phases it broadcasts.
#include <atomic>
#include <vector>

#include "QzUtils/CQzEvent.h"
#include "QzUtils/CQzLock.h"
#include "QzUtils/CQzProxy.h"
#include "QzUtils/CQzString.h"
#include "QzUtils/CQzThread.h"

class CQzLifeTime;
struct IQzLifeTime;

// Class name of the hidden work windows.
inline constexpr const char* QZ_REGISTRAR_WINDOW_CLASS = "CQzProxyRegistrar_Window_Class";

// Registration of one interface an object serves across threads.
struct IQzRegisterProxyDeclare {
    // Binds the node's proxy to the window or thread; a named node also enters the object
    // in the registrar (and its life-time in the life-time list).
    virtual bool Register(QzHWND window, uint32_t threadId, CQzLifeTime* object) = 0;
    // Removes the named registration; an unnamed node does nothing.
    virtual void Unregister() = 0;

  protected:
    ~IQzRegisterProxyDeclare() = default;
};

// A queue thread that owns a hidden work window (created by its start hook).
class CQzRegistrarQueueThread : public CQzQueueThread
{
  public:
    // `created` (may be null) is set once the window exists or could not be made.
    explicit CQzRegistrarQueueThread(CQzEvent* created);
    bool InitInstance() override;
    void ExitInstance() override;
    QzHWND GetWindow() const { return m_window.load(); }

  private:
    std::atomic<QzHWND> m_window{nullptr};
    CQzEvent* m_created;
};

class CQzProxyRegistrar
{
  public:
    struct STQzManagerRegistrarObjectNode {
        CQzString name;
        QzHWND window = nullptr;
        uint32_t threadId = 0;
        void* target = nullptr;
        IQzReference* targetReference = nullptr;
        CQzProxy* proxy = nullptr;
        IQzReference* proxyFace = nullptr;
        CQzLifeTime* lifeTime = nullptr;
    };

    CQzProxyRegistrar();
    CQzProxyRegistrar(const CQzProxyRegistrar&) = delete;
    CQzProxyRegistrar& operator=(const CQzProxyRegistrar&) = delete;
    ~CQzProxyRegistrar();

    // Needs target, reference face, proxy and proxy face, and a window or a thread.
    // Without a name only binds the proxy. With one, binds it, keeps one reference on the
    // target, adds the life-time object (once) and appends the registration.
    bool RegisterObject(const char* name, QzHWND window, uint32_t threadId, void* target,
                        IQzReference* targetReference, CQzProxy* proxy, IQzReference* proxyFace,
                        CQzLifeTime* lifeTime);
    // The proxy face of the first registration of that name, compared without regard to
    // case; null when none. The reference it carries is the caller's to release.
    IQzReference* FindObject(const char* name);
    template <class I> I* FindObject(const char* name) { return static_cast<I*>(FindObject(name)); }
    // Removes the first registration of that name, giving back its references.
    bool UnregisterObject(const char* name);

    // One thread for CreateThreads: what to make, and what was made.
    struct ThreadRequest {
        bool window = false; // a queue thread with a hidden work window
        int32_t priority = 0;
        const char* name = nullptr; // what the system shows for the thread (may be null)
        uint32_t threadId = 0;      // out: 0 on failure
        QzHWND created = nullptr;   // out: the window of a window thread
    };
    // Creates the threads side by side (all are started before any is waited for) and
    // keeps them in the thread list; true when every one runs (with its window). The ones
    // that failed have ids of 0; the others stay in the list.
    bool CreateThreads(std::vector<ThreadRequest>* requests);
    // Creates and starts a queue thread kept in the thread list; its id, 0 on failure.
    // The name (may be null) is what the system shows for the thread.
    uint32_t CreateQueueThread(int32_t priority, const char* name = nullptr);
    // Creates a queue thread with a hidden work window; the window (null on failure) and
    // the thread id through threadId (0 on failure).
    QzHWND CreateWindowThread(uint32_t* threadId, int32_t priority, const char* name = nullptr);
    // Stops and releases every thread of the list within timeoutMs in all (QZ_INFINITE: no
    // limit): every thread is asked first, then each is waited for with what is left of
    // the time. A thread that has not ended by then goes on running detached, keeping its
    // own object alive; its id is added to leftRunning (when given). True when all ended.
    bool StopAllThreads(uint32_t timeoutMs, std::vector<uint32_t>* leftRunning = nullptr);
    // The same for a process about to end: each body ends (CQzThread::StopForProcessEnd),
    // but no thread is joined or released and the list stays; StopAllThreads may follow.
    bool StopAllThreadsForProcessEnd(uint32_t timeoutMs, std::vector<uint32_t>* leftRunning = nullptr);
    // Asks every thread of the list to stop, without waiting: each ends once the work
    // already queued for it has run. The stops above may follow.
    void RequestStopAllThreads();

    // Calls Init (phases 0-3), Done (4-7) or Custom (others) on every life-time object,
    // each on its own thread. With wait, runs the calling thread's work messages until
    // every object finished the phase, reporting every 5 s who has not; at shut-down
    // (phases 4 to 7) it gives up after 10 s. Returns true when every object finished.
    bool BroadcastLifeTime(uint32_t phase, bool wait);
    // The wait of a broadcast made without it, as BroadcastLifeTime waits; at once when
    // that phase is not the one being broadcast.
    bool AwaitLifeTime(uint32_t phase);
    // An object finished the phase (called by the CQzLifeTime base operations and by the
    // life-time stubs); counted once per object and broadcast.
    void CompleteLifeTime(IQzLifeTime* object, uint32_t phase);
    // Life-time calls of the current broadcast not finished yet.
    int32_t GetBusyCount() const { return m_busy.load(); }

    size_t GetLifeTimeCount();
    size_t GetObjectCount();
    size_t GetThreadCount();

    // Process exit: releases every registration and life-time, stops every thread.
    void Shutdown();

    // How long a broadcast waits between reports and, at shut-down, in all.
    void SetBroadcastTimes(uint32_t reportEveryMs, uint32_t giveUpAfterMs);

  private:
    struct LifeTimeEntry {
        CQzLifeTime* object;
        bool pending;
    };
    bool AddLifeTime(CQzLifeTime* object, QzHWND window, uint32_t threadId);
    void ReportPending(uint32_t phase, bool givingUp);
    void AddThread(CQzThread* thread);
    // Both stops: every thread asked first, then each waited for with what is left of the time.
    static bool StopThreads(const std::vector<CQzThread*>& threads, uint32_t timeoutMs, bool forProcessEnd,
                            std::vector<uint32_t>* leftRunning);

    CQzLock m_lock;
    std::vector<CQzThread*> m_threads;
    std::vector<STQzManagerRegistrarObjectNode> m_objects;
    std::vector<LifeTimeEntry> m_lifeTimes;
    std::atomic<int32_t> m_busy{0};
    uint32_t m_phase = 0;
    bool m_broadcasting = false;
    QzSyncEvent m_idle{true, false};
    uint32_t m_reportEveryMs = 5000;
    uint32_t m_giveUpAfterMs = 10000;
};

// The one registrar of the process (never destroyed; shut down at exit).
CQzProxyRegistrar* QzGetProxyRegistrar();

// A peer component by its registration name, with a reference of its own that the
// caller gives back with QzReleasePeer; null when no such component is registered.
template <class I> I* QzFindPeer(const char* name)
{
    CQzProxyRegistrar* registrar = QzGetProxyRegistrar();
    return registrar != nullptr ? registrar->FindObject<I>(name) : nullptr;
}

template <class I> void QzReleasePeer(I*& peer)
{
    if (peer != nullptr)
        peer->Release();
    peer = nullptr;
}
