#include "platform/msg/QzPlatformMsg.h"

#include "platform/time/QzPlatformTime.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <sys/eventfd.h>
#include <unistd.h>

namespace
{

constexpr uint32_t kMinTimerMs = 10;

struct Timer {
    uintptr_t window; // 0 for a thread timer
    uintptr_t id;
    uint32_t interval;
    uint64_t due;
    uint32_t slack = 0; // may fire this much early in a wake that took a posted message
};

// A message the owner posted to itself for a later time: unseen until it is due.
struct TimedPost {
    uintptr_t key;
    uint64_t due;
    QzMsg msg;
};

struct Queue {
    uint32_t threadId = 0;
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<QzMsg> messages;
    std::vector<Timer> timers;
    std::vector<TimedPost> timedPosts;
    uintptr_t nextThreadTimerId = 1;
    bool dead = false;
    bool quit = false;
    int32_t quitCode = 0;
    int fd = -1;
    bool signalled = false;
    // The owner thread sleeps on cv; a wake is on its way to it. A post signals only a
    // sleeping owner with no wake pending: a burst wakes it once, a running owner not at all.
    bool waiting = false;
    bool wakePending = false;
    uint64_t wakes = 0;  // signals sent to the owner by posts
    uint64_t sleeps = 0; // times the owner went to sleep in a get or wait function
    // The owner took a posted message since it last slept: it is awake anyway, so a
    // timer with slack that is nearly due is served now instead of in a wake of its own.
    bool awake = false;

    bool backlogReported = false; // re-armed once the queue has been emptied

    // Keeps the descriptor readable exactly while something is waiting (mutex held).
    void UpdateSignal()
    {
        bool want = !messages.empty() || quit;
        if (messages.empty())
            backlogReported = false;
        if (fd < 0 || want == signalled)
            return;
        if (want) {
            uint64_t one = 1;
            ssize_t n = ::write(fd, &one, sizeof one);
            (void)n;
        } else {
            uint64_t value = 0;
            ssize_t n = ::read(fd, &value, sizeof value);
            (void)n;
        }
        signalled = want;
    }
};

struct Window {
    uintptr_t handle = 0;
    uint32_t threadId = 0;
    std::shared_ptr<Queue> queue;
    QzWndProc proc = nullptr;
    std::atomic<void*> data{nullptr};
    std::string className;
    bool destroying = false; // owner thread only
};

struct Registry {
    std::shared_mutex mutex;
    std::unordered_map<uint32_t, std::shared_ptr<Queue>> queues;
    std::unordered_map<uintptr_t, std::shared_ptr<Window>> windows;
    // Owner thread of every window ever made, kept after it is destroyed.
    std::unordered_map<uintptr_t, uint32_t> owners;
    uintptr_t nextHandle = 0x100;
    std::mutex namesMutex;
    std::unordered_map<std::string, uint32_t> names;
    uint32_t nextName = QZ_WM_REGISTERED_FIRST;
};

// Never destroyed: threads may still post while the process exits.
Registry& Reg()
{
    static Registry* registry = new Registry;
    return *registry;
}

std::atomic<uint32_t> g_nextThreadId{1};
std::atomic<QzMsgDiscardHook> g_discardHook{nullptr};

// A driven clock moved: every waiting thread looks at its timers again. The empty
// message also wakes a loop that polls the queue's descriptor.
void WakeAllQueues()
{
    std::vector<std::shared_ptr<Queue>> queues;
    {
        std::shared_lock<std::shared_mutex> reg(Reg().mutex);
        for (auto& entry : Reg().queues)
            queues.push_back(entry.second);
    }
    for (auto& q : queues) {
        std::lock_guard<std::mutex> lock(q->mutex);
        if (q->dead)
            continue;
        QzMsg msg;
        msg.message = QZ_WM_NULL;
        msg.time = QzPlatformTickCountMs();
        q->messages.push_back(msg);
        q->UpdateSignal();
        q->cv.notify_all();
    }
}

const bool g_clockHookSet = [] {
    QzPlatformClockAddAdvanceHook(&WakeAllQueues);
    return true;
}();

void Discard(const std::vector<QzMsg>& dropped)
{
    QzMsgDiscardHook hook = g_discardHook.load();
    if (hook == nullptr)
        return;
    for (const QzMsg& msg : dropped)
        hook(msg);
}

void EndQueue(const std::shared_ptr<Queue>& queue)
{
    std::vector<QzMsg> dropped;
    {
        std::unique_lock<std::shared_mutex> reg(Reg().mutex);
        Reg().queues.erase(queue->threadId);
        for (auto it = Reg().windows.begin(); it != Reg().windows.end();) {
            if (it->second->queue == queue)
                it = Reg().windows.erase(it);
            else
                ++it;
        }
        std::lock_guard<std::mutex> lock(queue->mutex);
        queue->dead = true;
        dropped.assign(queue->messages.begin(), queue->messages.end());
        for (const TimedPost& post : queue->timedPosts)
            dropped.push_back(post.msg);
        queue->messages.clear();
        queue->timers.clear();
        queue->timedPosts.clear();
        queue->quit = false;
        if (queue->fd >= 0) {
            ::close(queue->fd);
            queue->fd = -1;
        }
    }
    Discard(dropped);
}

struct QueueHolder {
    std::shared_ptr<Queue> queue;
    ~QueueHolder();
};

thread_local uint32_t t_threadId = 0;
thread_local bool t_queueEnded = false;
thread_local QueueHolder t_holder;

QueueHolder::~QueueHolder()
{
    t_queueEnded = true;
    if (queue)
        EndQueue(queue);
}

Queue* CurrentQueue()
{
    // Code that runs while the thread is being torn down gets no new queue.
    if (t_queueEnded)
        return nullptr;
    if (t_holder.queue)
        return t_holder.queue.get();
    auto queue = std::make_shared<Queue>();
    queue->threadId = QzMsgCurrentThreadId();
    {
        std::unique_lock<std::shared_mutex> reg(Reg().mutex);
        Reg().queues[queue->threadId] = queue;
    }
    t_holder.queue = queue;
    return queue.get();
}

uintptr_t HandleValue(QzHWND window)
{
    return reinterpret_cast<uintptr_t>(window);
}

std::shared_ptr<Window> FindWindow(QzHWND window)
{
    if (window == nullptr || window == QZ_HWND_THREAD_ONLY)
        return nullptr;
    std::shared_lock<std::shared_mutex> reg(Reg().mutex);
    auto it = Reg().windows.find(HandleValue(window));
    return it == Reg().windows.end() ? nullptr : it->second;
}

bool RangeAccepts(uint32_t minMessage, uint32_t maxMessage, uint32_t message)
{
    if (minMessage == 0 && maxMessage == 0)
        return true;
    return message >= minMessage && message <= maxMessage;
}

bool WindowAccepts(QzHWND filter, QzHWND window)
{
    if (filter == nullptr)
        return true;
    if (filter == QZ_HWND_THREAD_ONLY)
        return window == nullptr;
    return filter == window;
}

// The next message for the filter, with the queue locked. Posted messages come first, then
// the quit, then due timers.
bool TakeLocked(Queue& q, QzMsg* out, QzHWND filter, uint32_t minMessage, uint32_t maxMessage, bool remove,
                uint64_t now)
{
    for (auto it = q.messages.begin(); it != q.messages.end(); ++it) {
        if (!WindowAccepts(filter, it->window) || !RangeAccepts(minMessage, maxMessage, it->message))
            continue;
        *out = *it;
        if (remove) {
            // The driven clock's nudge is no work of the thread's.
            if (it->message != QZ_WM_NULL || it->window != nullptr)
                q.awake = true;
            q.messages.erase(it);
            q.UpdateSignal();
        }
        return true;
    }
    // A due timed post counts as posted when it came due: after what waits already.
    auto timed = q.timedPosts.end();
    for (auto it = q.timedPosts.begin(); it != q.timedPosts.end(); ++it) {
        if (it->due > now || !WindowAccepts(filter, nullptr) ||
            !RangeAccepts(minMessage, maxMessage, it->msg.message))
            continue;
        if (timed == q.timedPosts.end() || it->due < timed->due)
            timed = it;
    }
    if (timed != q.timedPosts.end()) {
        *out = timed->msg;
        out->time = timed->due;
        if (remove) {
            q.awake = true;
            q.timedPosts.erase(timed);
        }
        return true;
    }
    if (q.quit && (filter == nullptr || filter == QZ_HWND_THREAD_ONLY) &&
        RangeAccepts(minMessage, maxMessage, QZ_WM_QUIT)) {
        *out = QzMsg{};
        out->message = QZ_WM_QUIT;
        out->wParam = static_cast<uintptr_t>(static_cast<intptr_t>(q.quitCode));
        out->time = now;
        if (remove) {
            q.quit = false;
            q.UpdateSignal();
        }
        return true;
    }
    if (!RangeAccepts(minMessage, maxMessage, QZ_WM_TIMER))
        return false;
    Timer* best = nullptr;
    for (Timer& t : q.timers) {
        const uint64_t from = q.awake && t.due > t.slack ? t.due - t.slack : t.due;
        if (from > now || !WindowAccepts(filter, reinterpret_cast<QzHWND>(t.window)))
            continue;
        if (best == nullptr || t.due < best->due)
            best = &t;
    }
    if (best == nullptr)
        return false;
    *out = QzMsg{};
    out->window = reinterpret_cast<QzHWND>(best->window);
    out->message = QZ_WM_TIMER;
    out->wParam = best->id;
    out->time = now;
    if (remove) {
        if (best->slack == 0) {
            best->due = now + best->interval;
        } else if (best->due > now) {
            // Fired early, the timer moves to the wake that took it, and half its slack
            // beyond: a wake that comes once an interval then falls inside the slack again.
            best->due = now + best->interval + best->slack / 2;
        } else {
            // On time it keeps its period, so that a late wake does not push it back.
            best->due += best->interval;
            if (best->due <= now)
                best->due = now + best->interval;
        }
    }
    return true;
}

// Earliest due time of a timer or timed post that passes the filter; 0 when none.
uint64_t NextTimerLocked(const Queue& q, QzHWND filter, uint32_t minMessage, uint32_t maxMessage)
{
    uint64_t next = 0;
    if (WindowAccepts(filter, nullptr)) {
        for (const TimedPost& post : q.timedPosts) {
            if (RangeAccepts(minMessage, maxMessage, post.msg.message) && (next == 0 || post.due < next))
                next = post.due;
        }
    }
    if (!RangeAccepts(minMessage, maxMessage, QZ_WM_TIMER))
        return next;
    for (const Timer& t : q.timers) {
        if (!WindowAccepts(filter, reinterpret_cast<QzHWND>(t.window)))
            continue;
        if (next == 0 || t.due < next)
            next = t.due;
    }
    return next;
}

// Waits on the queue until `deadline` (tick ms; 0 = none); returns false on time-out.
bool WaitUntilLocked(Queue& q, std::unique_lock<std::mutex>& lock, uint64_t deadline)
{
    if (deadline == 0) {
        q.awake = false;
        ++q.sleeps;
        q.waiting = true;
        q.cv.wait(lock);
        q.waiting = false;
        q.wakePending = false;
        return true;
    }
    uint64_t now = QzPlatformTickCountMs();
    if (deadline <= now)
        return false;
    if (QzPlatformClockIsDriven()) {
        // Only an advance (or the release) moves a driven clock, and each wakes every
        // queue: a timed wait would only wake for nothing.
        return WaitUntilLocked(q, lock, 0);
    }
    q.awake = false;
    ++q.sleeps;
    q.waiting = true;
    q.cv.wait_for(lock, std::chrono::milliseconds(deadline - now));
    q.waiting = false;
    q.wakePending = false;
    return true;
}

// A queue this long means its thread is stuck or cannot keep up.
constexpr size_t kBacklogReportAt = 1000;

void ReportBacklog(uint32_t threadId)
{
    char text[128];
    int n = std::snprintf(text, sizeof text,
                          "The message queue of thread %u holds more than %zu messages: it is stalled "
                          "or cannot keep up.\n",
                          threadId, kBacklogReportAt);
    if (n > 0) {
        ssize_t written =
            ::write(STDERR_FILENO, text, std::min<size_t>(static_cast<size_t>(n), sizeof text - 1));
        (void)written;
    }
}

bool PostTo(Queue& q, QzHWND window, uint32_t message, uintptr_t wParam, intptr_t lParam)
{
    bool report = false;
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(q.mutex);
        if (q.dead)
            return false;
        QzMsg msg;
        msg.window = window;
        msg.message = message;
        msg.wParam = wParam;
        msg.lParam = lParam;
        msg.time = QzPlatformTickCountMs();
        q.messages.push_back(msg);
        q.UpdateSignal();
        if (q.waiting && !q.wakePending) {
            q.wakePending = true;
            ++q.wakes;
            wake = true;
        }
        if (q.messages.size() > kBacklogReportAt && !q.backlogReported) {
            q.backlogReported = true;
            report = true;
        }
    }
    // Outside the lock, so the woken owner does not block on it at once. The queue stays
    // alive meanwhile: the caller holds the registry, which holds the queue.
    if (wake)
        q.cv.notify_all();
    if (report)
        ReportBacklog(q.threadId);
    return true;
}

std::string UpperAscii(const char* text)
{
    std::string s(text);
    for (char& c : s) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    }
    return s;
}

} // namespace

uint32_t QzMsgCurrentThreadId()
{
    if (t_threadId == 0) {
        uint32_t id = g_nextThreadId.fetch_add(1);
        if (id == 0)
            id = g_nextThreadId.fetch_add(1);
        t_threadId = id;
    }
    return t_threadId;
}

bool QzMsgEnsureQueue()
{
    return CurrentQueue() != nullptr;
}

bool QzMsgThreadHasQueue(uint32_t threadId)
{
    std::shared_lock<std::shared_mutex> reg(Reg().mutex);
    return Reg().queues.count(threadId) != 0;
}

uint32_t QzMsgRegisterMessage(const char* name)
{
    if (name == nullptr || *name == '\0')
        return 0;
    std::string key = UpperAscii(name);
    std::lock_guard<std::mutex> lock(Reg().namesMutex);
    auto it = Reg().names.find(key);
    if (it != Reg().names.end())
        return it->second;
    if (Reg().nextName > QZ_WM_REGISTERED_LAST)
        return 0;
    uint32_t number = Reg().nextName++;
    Reg().names.emplace(std::move(key), number);
    return number;
}

QzHWND QzMsgCreateWindow(const char* className, QzWndProc proc, void* userData)
{
    if (proc == nullptr)
        return nullptr;
    Queue* q = CurrentQueue();
    if (q == nullptr)
        return nullptr;
    auto window = std::make_shared<Window>();
    window->threadId = q->threadId;
    window->queue = t_holder.queue;
    window->proc = proc;
    window->data.store(userData);
    window->className = className != nullptr ? className : "";
    {
        std::unique_lock<std::shared_mutex> reg(Reg().mutex);
        window->handle = Reg().nextHandle;
        Reg().nextHandle += 2;
        Reg().windows[window->handle] = window;
        Reg().owners[window->handle] = window->threadId;
    }
    QzHWND handle = reinterpret_cast<QzHWND>(window->handle);
    proc(handle, QZ_WM_CREATE, 0, reinterpret_cast<intptr_t>(userData));
    return handle;
}

bool QzMsgDestroyWindow(QzHWND handle)
{
    std::shared_ptr<Window> window = FindWindow(handle);
    if (!window || window->threadId != QzMsgCurrentThreadId() || window->destroying)
        return false;
    window->destroying = true;
    window->proc(handle, QZ_WM_DESTROY, 0, 0);
    std::vector<QzMsg> dropped;
    {
        std::unique_lock<std::shared_mutex> reg(Reg().mutex);
        Reg().windows.erase(window->handle);
        Queue& q = *window->queue;
        std::lock_guard<std::mutex> lock(q.mutex);
        for (auto it = q.messages.begin(); it != q.messages.end();) {
            if (it->window == handle) {
                dropped.push_back(*it);
                it = q.messages.erase(it);
            } else {
                ++it;
            }
        }
        q.timers.erase(std::remove_if(q.timers.begin(), q.timers.end(),
                                      [&](const Timer& t) { return t.window == window->handle; }),
                       q.timers.end());
        q.UpdateSignal();
    }
    Discard(dropped);
    return true;
}

bool QzMsgIsWindow(QzHWND window)
{
    return FindWindow(window) != nullptr;
}

uint32_t QzMsgGetWindowThreadId(QzHWND handle)
{
    std::shared_ptr<Window> window = FindWindow(handle);
    return window ? window->threadId : 0;
}

uint32_t QzMsgWindowOwnerThreadId(QzHWND handle)
{
    std::shared_lock<std::shared_mutex> reg(Reg().mutex);
    auto it = Reg().owners.find(HandleValue(handle));
    return it == Reg().owners.end() ? 0 : it->second;
}

void* QzMsgGetWindowData(QzHWND handle)
{
    std::shared_ptr<Window> window = FindWindow(handle);
    return window ? window->data.load() : nullptr;
}

bool QzMsgSetWindowData(QzHWND handle, void* data)
{
    std::shared_ptr<Window> window = FindWindow(handle);
    if (!window)
        return false;
    window->data.store(data);
    return true;
}

bool QzMsgGetClassName(QzHWND handle, char* out, uint32_t size)
{
    std::shared_ptr<Window> window = FindWindow(handle);
    if (!window || out == nullptr || size == 0)
        return false;
    size_t n = std::min<size_t>(window->className.size(), size - 1);
    std::memcpy(out, window->className.data(), n);
    out[n] = '\0';
    return true;
}

bool QzMsgPostMessage(QzHWND handle, uint32_t message, uintptr_t wParam, intptr_t lParam)
{
    if (handle == nullptr || handle == QZ_HWND_THREAD_ONLY)
        return false;
    // The registry stays locked (shared) so a destroy cannot slip between look-up and
    // queueing: a post either lands before the window's messages are dropped, or fails.
    std::shared_lock<std::shared_mutex> reg(Reg().mutex);
    auto it = Reg().windows.find(HandleValue(handle));
    if (it == Reg().windows.end())
        return false;
    return PostTo(*it->second->queue, handle, message, wParam, lParam);
}

bool QzMsgPostThreadMessage(uint32_t threadId, uint32_t message, uintptr_t wParam, intptr_t lParam)
{
    std::shared_lock<std::shared_mutex> reg(Reg().mutex);
    auto it = Reg().queues.find(threadId);
    if (it == Reg().queues.end())
        return false;
    return PostTo(*it->second, nullptr, message, wParam, lParam);
}

void QzMsgPostQuitMessage(int32_t exitCode)
{
    Queue* q = CurrentQueue();
    if (q == nullptr)
        return;
    std::lock_guard<std::mutex> lock(q->mutex);
    q->quit = true;
    q->quitCode = exitCode;
    q->UpdateSignal();
    q->cv.notify_all();
}

int32_t QzMsgGetMessage(QzMsg* msg, QzHWND filter, uint32_t minMessage, uint32_t maxMessage)
{
    Queue* q = CurrentQueue();
    if (q == nullptr || msg == nullptr)
        return -1;
    std::unique_lock<std::mutex> lock(q->mutex);
    for (;;) {
        uint64_t now = QzPlatformTickCountMs();
        if (TakeLocked(*q, msg, filter, minMessage, maxMessage, true, now))
            return msg->message == QZ_WM_QUIT ? 0 : 1;
        WaitUntilLocked(*q, lock, NextTimerLocked(*q, filter, minMessage, maxMessage));
    }
}

bool QzMsgPeekMessage(QzMsg* msg, QzHWND filter, uint32_t minMessage, uint32_t maxMessage,
                      uint32_t removeFlags)
{
    Queue* q = CurrentQueue();
    if (q == nullptr || msg == nullptr)
        return false;
    std::lock_guard<std::mutex> lock(q->mutex);
    return TakeLocked(*q, msg, filter, minMessage, maxMessage, (removeFlags & QZ_PM_REMOVE) != 0,
                      QzPlatformTickCountMs());
}

bool QzMsgWaitMessage(uint32_t timeoutMs)
{
    Queue* q = CurrentQueue();
    if (q == nullptr)
        return false;
    uint64_t limit = timeoutMs == QZ_INFINITE ? 0 : QzPlatformTickCountMs() + timeoutMs;
    std::unique_lock<std::mutex> lock(q->mutex);
    for (;;) {
        uint64_t now = QzPlatformTickCountMs();
        QzMsg probe;
        if (TakeLocked(*q, &probe, nullptr, 0, 0, false, now))
            return true;
        uint64_t deadline = NextTimerLocked(*q, nullptr, 0, 0);
        if (limit != 0 && (deadline == 0 || limit < deadline))
            deadline = limit;
        if (limit != 0 && now >= limit)
            return false;
        WaitUntilLocked(*q, lock, deadline);
    }
}

intptr_t QzMsgDispatchMessage(const QzMsg* msg)
{
    if (msg == nullptr || msg->window == nullptr)
        return 0;
    std::shared_ptr<Window> window = FindWindow(msg->window);
    if (!window || window->threadId != QzMsgCurrentThreadId())
        return 0;
    return window->proc(msg->window, msg->message, msg->wParam, msg->lParam);
}

intptr_t QzMsgSendMessage(QzHWND handle, uint32_t message, uintptr_t wParam, intptr_t lParam)
{
    std::shared_ptr<Window> window = FindWindow(handle);
    if (!window || window->threadId != QzMsgCurrentThreadId())
        return 0;
    return window->proc(handle, message, wParam, lParam);
}

intptr_t QzMsgDefWindowProc(QzHWND window, uint32_t message, uintptr_t, intptr_t)
{
    if (message == QZ_WM_CLOSE)
        QzMsgDestroyWindow(window);
    return 0;
}

uintptr_t QzMsgSetTimer(QzHWND handle, uintptr_t id, uint32_t intervalMs)
{
    return QzMsgSetTimerSlack(handle, id, intervalMs, 0);
}

uintptr_t QzMsgSetTimerSlack(QzHWND handle, uintptr_t id, uint32_t intervalMs, uint32_t slackMs)
{
    Queue* q = CurrentQueue();
    if (q == nullptr)
        return 0;
    uintptr_t windowValue = 0;
    if (handle != nullptr) {
        std::shared_ptr<Window> window = FindWindow(handle);
        if (!window || window->queue.get() != q)
            return 0;
        windowValue = window->handle;
    }
    if (intervalMs < kMinTimerMs)
        intervalMs = kMinTimerMs;
    std::lock_guard<std::mutex> lock(q->mutex);
    if (windowValue == 0)
        id = q->nextThreadTimerId++;
    slackMs = std::min(slackMs, intervalMs / 2);
    uint64_t due = QzPlatformTickCountMs() + intervalMs;
    for (Timer& t : q->timers) {
        if (t.window == windowValue && t.id == id) {
            t.interval = intervalMs;
            t.due = due;
            t.slack = slackMs;
            return id;
        }
    }
    q->timers.push_back(Timer{windowValue, id, intervalMs, due, slackMs});
    q->cv.notify_all();
    return id;
}

bool QzMsgPostSelfAt(uintptr_t key, uint64_t dueTick, uint32_t message, uintptr_t wParam, intptr_t lParam)
{
    Queue* q = CurrentQueue();
    if (q == nullptr)
        return false;
    QzMsg msg;
    msg.message = message;
    msg.wParam = wParam;
    msg.lParam = lParam;
    // Only the owner sets its timed posts, and it is awake: its next wait sees this one.
    std::lock_guard<std::mutex> lock(q->mutex);
    for (TimedPost& post : q->timedPosts) {
        if (post.key == key) {
            post.due = dueTick;
            post.msg = msg;
            return true;
        }
    }
    q->timedPosts.push_back(TimedPost{key, dueTick, msg});
    return true;
}

bool QzMsgCancelSelfPost(uintptr_t key)
{
    Queue* q = CurrentQueue();
    if (q == nullptr)
        return false;
    std::lock_guard<std::mutex> lock(q->mutex);
    auto it = std::find_if(q->timedPosts.begin(), q->timedPosts.end(),
                           [&](const TimedPost& post) { return post.key == key; });
    if (it == q->timedPosts.end())
        return false;
    q->timedPosts.erase(it);
    return true;
}

bool QzMsgKillTimer(QzHWND handle, uintptr_t id)
{
    Queue* q = CurrentQueue();
    if (q == nullptr)
        return false;
    uintptr_t windowValue = handle == nullptr ? 0 : HandleValue(handle);
    std::lock_guard<std::mutex> lock(q->mutex);
    auto it = std::find_if(q->timers.begin(), q->timers.end(),
                           [&](const Timer& t) { return t.window == windowValue && t.id == id; });
    if (it == q->timers.end())
        return false;
    q->timers.erase(it);
    return true;
}

namespace
{
// What read() finds in a thread's queue, under the queue's lock; absent when the thread
// has no queue. The queue is held past the registry's lock, so a thread ending meanwhile
// cannot free it under us.
template <typename T, typename F> T ReadQueue(uint32_t threadId, T absent, F read)
{
    std::shared_ptr<Queue> q;
    {
        std::shared_lock<std::shared_mutex> reg(Reg().mutex);
        auto it = Reg().queues.find(threadId);
        if (it == Reg().queues.end())
            return absent;
        q = it->second;
    }
    std::lock_guard<std::mutex> lock(q->mutex);
    return read(*q);
}
} // namespace

uint64_t QzMsgQueueWakes(uint32_t threadId)
{
    return ReadQueue<uint64_t>(threadId, 0, [](const Queue& q) { return q.wakes; });
}

uint64_t QzMsgQueueSleeps(uint32_t threadId)
{
    return ReadQueue<uint64_t>(threadId, 0, [](const Queue& q) { return q.sleeps; });
}

bool QzMsgThreadIsWaiting(uint32_t threadId)
{
    return ReadQueue(threadId, false, [](const Queue& q) { return q.waiting && q.messages.empty(); });
}

int QzMsgQueueFd()
{
    Queue* q = CurrentQueue();
    if (q == nullptr)
        return -1;
    // Made for the first thread that asks, which polls it: a queue whose thread only
    // waits on the condition spends no system call on it per message, posted or taken.
    std::lock_guard<std::mutex> lock(q->mutex);
    if (q->fd < 0) {
        q->fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        q->signalled = false;
        q->UpdateSignal(); // readable at once for what waits already
    }
    return q->fd;
}

int32_t QzMsgQueueTimeoutMs()
{
    Queue* q = CurrentQueue();
    if (q == nullptr)
        return -1;
    std::lock_guard<std::mutex> lock(q->mutex);
    if (!q->messages.empty() || q->quit)
        return 0;
    uint64_t next = NextTimerLocked(*q, nullptr, 0, 0);
    if (next == 0)
        return -1;
    uint64_t now = QzPlatformTickCountMs();
    if (next <= now)
        return 0;
    uint64_t wait = next - now;
    return wait > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int32_t>(wait);
}

void QzMsgSetDiscardHook(QzMsgDiscardHook hook)
{
    g_discardHook.store(hook);
}
