#include "QzUtils/CQzProxyRegistrar.h"

#include <algorithm>
#include <cstdio>
#include <cxxabi.h>
#include <cstdlib>
#include <string>
#include <typeinfo>

#include "QzUtils/CQzErrorStack.h"
#include "QzUtils/CQzLifeTime.h"

namespace
{

struct RegistrarShutdownAtExit {
    CQzProxyRegistrar* registrar;
    ~RegistrarShutdownAtExit() { registrar->Shutdown(); }
};

IQzReference* ReferenceFace(CQzLifeTime* object)
{
    return static_cast<IQzReference*>(static_cast<CQzReference*>(object));
}

std::string ClassName(const CQzLifeTime* object)
{
    const char* mangled = typeid(*object).name();
    int status = 0;
    char* plain = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    std::string name = status == 0 && plain != nullptr ? plain : mangled;
    std::free(plain);
    return name;
}

} // namespace

CQzProxyRegistrar* QzGetProxyRegistrar()
{
    // Never destroyed (threads left running may still reach it); shut down at exit.
    static CQzProxyRegistrar* registrar = new CQzProxyRegistrar;
    static RegistrarShutdownAtExit shutdown{registrar};
    return registrar;
}

CQzRegistrarQueueThread::CQzRegistrarQueueThread(CQzEvent* created) : m_created(created) {}

bool CQzRegistrarQueueThread::InitInstance()
{
    CQzEvent* created = m_created;
    m_created = nullptr;
    // The creator waits for this event: it is set whatever happens here.
    struct Setter {
        CQzEvent* event;
        ~Setter()
        {
            if (event != nullptr)
                event->Set();
        }
    } setter{created};
    try {
        m_window.store(QzMsgCreateWindow(QZ_REGISTRAR_WINDOW_CLASS, QzWorkWindowProc, nullptr));
    } catch (...) {
        QZ_REPORT_FATAL();
    }
    if (m_window.load() == nullptr) {
        QzReportError(true, static_cast<uint32_t>(E_OUTOFMEMORY),
                      "A window thread could not create its window", 1, nullptr, nullptr, 0);
        return false;
    }
    return true;
}

void CQzRegistrarQueueThread::ExitInstance()
{
    QzHWND window = m_window.exchange(nullptr);
    if (window != nullptr)
        QzMsgDestroyWindow(window);
}

CQzProxyRegistrar::CQzProxyRegistrar()
{
    QzGetWorkMessage();
}

CQzProxyRegistrar::~CQzProxyRegistrar()
{
    Shutdown();
}

bool CQzProxyRegistrar::RegisterObject(const char* name, QzHWND window, uint32_t threadId, void* target,
                                       IQzReference* targetReference, CQzProxy* proxy,
                                       IQzReference* proxyFace, CQzLifeTime* lifeTime)
{
    try {
        if (target == nullptr || targetReference == nullptr || proxy == nullptr || proxyFace == nullptr)
            return false;
        if (window == nullptr && threadId == 0)
            return false;
        proxy->SetTarget(target, targetReference, window, threadId);
        if (name == nullptr)
            return true;
        STQzManagerRegistrarObjectNode node;
        node.name = name;
        node.window = window;
        node.threadId = threadId;
        node.target = target;
        node.targetReference = targetReference;
        node.proxy = proxy;
        node.proxyFace = proxyFace;
        proxy->Reference();
        CQzSafeLock lock(m_lock);
        if (AddLifeTime(lifeTime, window, threadId))
            node.lifeTime = lifeTime;
        m_objects.push_back(std::move(node));
        return true;
    } catch (...) {
        QZ_REPORT_FATAL();
        return false;
    }
}

bool CQzProxyRegistrar::AddLifeTime(CQzLifeTime* object, QzHWND window, uint32_t threadId)
{
    if (object == nullptr || (window == nullptr && threadId == 0))
        return false;
    for (const LifeTimeEntry& entry : m_lifeTimes) {
        if (entry.object == object)
            return false;
    }
    CQzProxyIQzLifeTime* proxy = object->GetLifeTimeProxy();
    proxy->SetTarget(static_cast<IQzLifeTime*>(object), ReferenceFace(object), window, threadId);
    proxy->Reference();
    m_lifeTimes.push_back(LifeTimeEntry{object, false});
    return true;
}

IQzReference* CQzProxyRegistrar::FindObject(const char* name)
{
    if (name == nullptr)
        return nullptr;
    try {
        CQzSafeLock lock(m_lock);
        for (const STQzManagerRegistrarObjectNode& node : m_objects) {
            if (node.name.Compare(name, true) == 0) {
                // Taken under the lock, so an unregistration cannot free it in between.
                node.proxyFace->AddRef();
                return node.proxyFace;
            }
        }
    } catch (...) {
        QZ_REPORT_FATAL();
    }
    return nullptr;
}

bool CQzProxyRegistrar::UnregisterObject(const char* name)
{
    if (name == nullptr)
        return false;
    IQzReference* lifeTimeReference = nullptr;
    IQzReference* targetReference = nullptr;
    try {
        CQzSafeLock lock(m_lock);
        auto it = m_objects.begin();
        while (it != m_objects.end() && it->name.Compare(name, true) != 0)
            ++it;
        if (it == m_objects.end())
            return false;
        if (it->lifeTime != nullptr) {
            for (auto entry = m_lifeTimes.begin(); entry != m_lifeTimes.end(); ++entry) {
                if (entry->object != it->lifeTime)
                    continue;
                if (entry->pending && m_busy.fetch_sub(1) == 1)
                    m_idle.Set();
                lifeTimeReference = ReferenceFace(entry->object);
                m_lifeTimes.erase(entry);
                break;
            }
        }
        targetReference = it->targetReference;
        m_objects.erase(it);
    } catch (...) {
        QZ_REPORT_FATAL();
    }
    // Outside the lock: the last reference may destroy the object, which may call back.
    if (lifeTimeReference != nullptr)
        lifeTimeReference->Unreference();
    if (targetReference != nullptr)
        targetReference->Unreference();
    return targetReference != nullptr;
}

void CQzProxyRegistrar::AddThread(CQzThread* thread)
{
    CQzSafeLock lock(m_lock);
    m_threads.push_back(thread);
}

bool CQzProxyRegistrar::CreateThreads(std::vector<ThreadRequest>* requests)
{
    struct Started {
        CQzThread* thread = nullptr;
        CQzEvent* created = nullptr; // window threads only
    };
    std::vector<Started> started(requests->size());
    bool all = true;
    try {
        for (size_t i = 0; i < requests->size(); ++i) {
            ThreadRequest& request = (*requests)[i];
            request.threadId = 0;
            request.created = nullptr;
            Started& one = started[i];
            if (request.window) {
                one.created = new CQzEvent;
                if (one.created == nullptr || !one.created->Create()) {
                    QzReleaseAndNull(&one.created);
                    all = false;
                    continue;
                }
                one.thread = new CQzRegistrarQueueThread(one.created);
            } else {
                one.thread = new CQzQueueThread;
            }
            if (one.thread != nullptr)
                one.thread->SetName(request.name);
            if (one.thread == nullptr || !one.thread->Launch(request.priority)) {
                QzReleaseAndNull(&one.thread);
                all = false;
            }
        }
    } catch (...) {
        QZ_REPORT_FATAL();
        all = false;
    }
    // Only now wait: each thread's start runs beside the others'.
    for (size_t i = 0; i < requests->size(); ++i) {
        ThreadRequest& request = (*requests)[i];
        Started& one = started[i];
        if (one.thread == nullptr) {
            QzReleaseAndNull(&one.created);
            continue;
        }
        bool ok = false;
        try {
            // Only a running thread will ever set the window's event.
            ok = one.thread->AwaitStart(QZ_INFINITE);
            if (ok && one.created != nullptr) {
                one.created->Wait(QZ_INFINITE);
                request.created = static_cast<CQzRegistrarQueueThread*>(one.thread)->GetWindow();
                // A window that could not be made was reported by its thread, which ended.
                ok = request.created != nullptr;
            }
            if (ok) {
                request.threadId = one.thread->GetThreadId();
                AddThread(one.thread); // the creation reference becomes the list's
            } else {
                one.thread->Stop(QZ_INFINITE);
                one.thread->Release();
            }
        } catch (...) {
            QZ_REPORT_FATAL();
            ok = false;
        }
        QzReleaseAndNull(&one.created);
        all = all && ok;
    }
    return all;
}

uint32_t CQzProxyRegistrar::CreateQueueThread(int32_t priority, const char* name)
{
    std::vector<ThreadRequest> requests(1);
    requests[0].priority = priority;
    requests[0].name = name;
    CreateThreads(&requests);
    return requests[0].threadId;
}

QzHWND CQzProxyRegistrar::CreateWindowThread(uint32_t* threadId, int32_t priority, const char* name)
{
    std::vector<ThreadRequest> requests(1);
    requests[0].window = true;
    requests[0].priority = priority;
    requests[0].name = name;
    CreateThreads(&requests);
    if (threadId != nullptr)
        *threadId = requests[0].threadId;
    return requests[0].created;
}

bool CQzProxyRegistrar::StopAllThreads(uint32_t timeoutMs, std::vector<uint32_t>* leftRunning)
{
    std::vector<CQzThread*> threads;
    {
        CQzSafeLock lock(m_lock);
        threads.swap(m_threads);
    }
    const bool all = StopThreads(threads, timeoutMs, false, leftRunning);
    for (CQzThread* thread : threads)
        thread->Release();
    return all;
}

void CQzProxyRegistrar::RequestStopAllThreads()
{
    std::vector<CQzThread*> threads;
    {
        CQzSafeLock lock(m_lock);
        threads = m_threads;
        for (CQzThread* thread : threads)
            thread->Reference();
    }
    for (CQzThread* thread : threads) {
        try {
            thread->RequestStop();
        } catch (...) {
            QZ_REPORT_FATAL();
        }
        thread->Unreference();
    }
}

bool CQzProxyRegistrar::StopAllThreadsForProcessEnd(uint32_t timeoutMs, std::vector<uint32_t>* leftRunning)
{
    std::vector<CQzThread*> threads;
    {
        CQzSafeLock lock(m_lock);
        threads = m_threads;
        for (CQzThread* thread : threads)
            thread->Reference(); // the list's may go with a StopAllThreads meanwhile
    }
    const bool all = StopThreads(threads, timeoutMs, true, leftRunning);
    for (CQzThread* thread : threads)
        thread->Unreference();
    return all;
}

bool CQzProxyRegistrar::StopThreads(const std::vector<CQzThread*>& threads, uint32_t timeoutMs,
                                    bool forProcessEnd, std::vector<uint32_t>* leftRunning)
{
    // All are asked at once, so that they end side by side within the one bound.
    for (CQzThread* thread : threads) {
        try {
            thread->RequestStop();
        } catch (...) {
            QZ_REPORT_FATAL();
        }
    }
    const uint64_t start = QzGetTickCount64();
    bool all = true;
    for (CQzThread* thread : threads) {
        uint32_t wait = QZ_INFINITE;
        if (timeoutMs != QZ_INFINITE) {
            const uint64_t spent = QzGetTickCount64() - start;
            wait = spent >= timeoutMs ? 0 : static_cast<uint32_t>(timeoutMs - spent);
        }
        const uint32_t id = thread->GetThreadId();
        bool ended = false;
        try {
            ended = forProcessEnd ? thread->StopForProcessEnd(wait) : thread->Stop(wait);
        } catch (...) {
            QZ_REPORT_FATAL();
        }
        if (!ended) {
            all = false;
            if (leftRunning != nullptr)
                leftRunning->push_back(id);
        }
    }
    return all;
}

bool CQzProxyRegistrar::BroadcastLifeTime(uint32_t phase, bool wait)
{
    // Components may live on this thread too; their calls must queue here, not run inline.
    QzMsgEnsureQueue();
    {
        CQzSafeLock lock(m_lock);
        m_phase = phase;
        m_broadcasting = true;
        m_idle.Reset();
        m_busy.store(static_cast<int32_t>(m_lifeTimes.size()));
        for (LifeTimeEntry& entry : m_lifeTimes)
            entry.pending = true;
        if (m_lifeTimes.empty())
            m_idle.Set();
        // Only posts (the lock is re-entrant for an owner that has ended and runs inline).
        // Index loop: an inline run may unregister objects.
        for (size_t i = 0; i < m_lifeTimes.size(); ++i) {
            CQzProxyIQzLifeTime* proxy = m_lifeTimes[i].object->GetLifeTimeProxy();
            if (phase <= QZ_PHASE_LAST_INIT)
                proxy->Init(phase);
            else if (phase <= QZ_PHASE_LAST_DONE)
                proxy->Done(phase);
            else
                proxy->Custom(phase);
        }
    }
    if (!wait)
        return m_busy.load() <= 0;
    return AwaitLifeTime(phase);
}

bool CQzProxyRegistrar::AwaitLifeTime(uint32_t phase)
{
    {
        CQzSafeLock lock(m_lock);
        if (!m_broadcasting || m_phase != phase)
            return m_busy.load() <= 0;
    }
    const uint32_t work = QzGetWorkMessage();
    const bool shuttingDown = phase > QZ_PHASE_LAST_INIT && phase <= QZ_PHASE_LAST_DONE;
    const uint64_t start = QzGetTickCount64();
    uint64_t nextReport = start + m_reportEveryMs;
    bool finished = true;
    for (;;) {
        // Work for this thread and its windows only: components may post to us meanwhile.
        QzMsg msg;
        while (QzMsgPeekMessage(&msg, nullptr, work, work, QZ_PM_REMOVE))
            QzDispatchWork(&msg);
        if (m_busy.load() <= 0)
            break;
        uint64_t now = QzGetTickCount64();
        // A report that fell due is written even when the wait overslept into giving up,
        // so who held the phase up is always named before the wait ends.
        if (now >= nextReport) {
            ReportPending(phase, false);
            nextReport = now + m_reportEveryMs;
        }
        if (shuttingDown && now - start >= m_giveUpAfterMs) {
            ReportPending(phase, true);
            finished = false;
            break;
        }
        // Woken by the last completion, by the next report or give-up falling due on the
        // tick source, or after a short poll for work posted to this thread.
        uint64_t due = nextReport;
        if (shuttingDown)
            due = std::min(due, start + m_giveUpAfterMs);
        m_idle.WaitUntilTick(due, 50);
    }
    CQzSafeLock lock(m_lock);
    m_broadcasting = false;
    for (LifeTimeEntry& entry : m_lifeTimes)
        entry.pending = false;
    m_busy.store(0);
    return finished;
}

void CQzProxyRegistrar::CompleteLifeTime(IQzLifeTime* object, uint32_t phase)
{
    if (object == nullptr)
        return;
    CQzSafeLock lock(m_lock);
    for (LifeTimeEntry& entry : m_lifeTimes) {
        if (static_cast<IQzLifeTime*>(entry.object) != object)
            continue;
        if (entry.pending && m_broadcasting && phase == m_phase) {
            entry.pending = false;
            if (m_busy.fetch_sub(1) == 1)
                m_idle.Set();
        }
        return;
    }
}

void CQzProxyRegistrar::ReportPending(uint32_t phase, bool givingUp)
{
    std::string text = "Life-time phase " + std::to_string(phase) +
                       (givingUp ? ": gave up waiting for" : ": still waiting for");
    {
        CQzSafeLock lock(m_lock);
        for (const LifeTimeEntry& entry : m_lifeTimes) {
            if (!entry.pending)
                continue;
            text += ' ';
            text += ClassName(entry.object);
            for (const STQzManagerRegistrarObjectNode& node : m_objects) {
                if (node.lifeTime == entry.object) {
                    text += ' ';
                    text += node.name.GetString();
                    break;
                }
            }
            text += ';';
        }
    }
    QzErrorSinkNotifyMessage(text.c_str(), nullptr, 0);
    // The user sees a hanging shut-down on standard error, sinks or not.
    std::fprintf(stderr, "%s\n", text.c_str());
}

size_t CQzProxyRegistrar::GetLifeTimeCount()
{
    CQzSafeLock lock(m_lock);
    return m_lifeTimes.size();
}

size_t CQzProxyRegistrar::GetObjectCount()
{
    CQzSafeLock lock(m_lock);
    return m_objects.size();
}

size_t CQzProxyRegistrar::GetThreadCount()
{
    CQzSafeLock lock(m_lock);
    return m_threads.size();
}

void CQzProxyRegistrar::SetBroadcastTimes(uint32_t reportEveryMs, uint32_t giveUpAfterMs)
{
    m_reportEveryMs = reportEveryMs;
    m_giveUpAfterMs = giveUpAfterMs;
}

void CQzProxyRegistrar::Shutdown()
{
    try {
        // Each registration: its life-time reference goes back here, its own through the
        // proxy, so that the final release runs on the owner's thread.
        for (;;) {
            IQzReference* lifeTimeReference = nullptr;
            CQzProxy* proxy = nullptr;
            {
                CQzSafeLock lock(m_lock);
                if (m_objects.empty())
                    break;
                STQzManagerRegistrarObjectNode& node = m_objects.front();
                for (auto entry = m_lifeTimes.begin(); entry != m_lifeTimes.end(); ++entry) {
                    if (node.lifeTime != nullptr && entry->object == node.lifeTime) {
                        lifeTimeReference = ReferenceFace(entry->object);
                        m_lifeTimes.erase(entry);
                        break;
                    }
                }
                proxy = node.proxy;
                m_objects.erase(m_objects.begin());
            }
            if (lifeTimeReference != nullptr)
                lifeTimeReference->Unreference();
            proxy->Release();
        }
        std::vector<LifeTimeEntry> rest;
        {
            CQzSafeLock lock(m_lock);
            rest.swap(m_lifeTimes);
        }
        for (LifeTimeEntry& entry : rest)
            entry.object->GetLifeTimeProxy()->Release();
        StopAllThreads(QZ_INFINITE);
    } catch (...) {
        QZ_REPORT_FATAL();
    }
}
