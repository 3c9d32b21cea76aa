#pragma once
// Posted messages between threads: a message queue per thread, hidden windows bound to
// their owner thread with a procedure, registered message numbers, quit, and window
// timers.
//
// A thread gets its queue when it first calls QzMsgEnsureQueue, a get/peek/wait function
// or QzMsgCreateWindow; the queue and the thread's windows end with the thread. Posts are
// accepted only while the target queue (or window) exists, so a post to an ended thread or
// a destroyed window fails and the caller can tell. Queues are unbounded.
//
// A queue's file descriptor (an eventfd, made when its thread first asks for it) is
// readable while a posted message or a quit waits in it, so a thread that also waits on
// sockets or a toolkit can poll it together with QzMsgQueueTimeoutMs for the window timers.
#include <cstdint>

#include "platform/sync/QzPlatformSync.h" // QZ_INFINITE

struct QzHWND__;
// A window handle; never reused within the process. Null means "no window".
using QzHWND = QzHWND__*;

using QzWndProc = intptr_t (*)(QzHWND window, uint32_t message, uintptr_t wParam, intptr_t lParam);

struct QzMsg {
    QzHWND window = nullptr; // null for a message posted to the thread
    uint32_t message = 0;
    uintptr_t wParam = 0;
    intptr_t lParam = 0;
    uint64_t time = 0; // tick (ms) when posted
};

constexpr uint32_t QZ_WM_NULL = 0x0000;
constexpr uint32_t QZ_WM_CREATE = 0x0001;
constexpr uint32_t QZ_WM_DESTROY = 0x0002;
constexpr uint32_t QZ_WM_CLOSE = 0x0010;
constexpr uint32_t QZ_WM_QUIT = 0x0012;
constexpr uint32_t QZ_WM_COPYDATA = 0x004A;
constexpr uint32_t QZ_WM_TIMER = 0x0113;
constexpr uint32_t QZ_WM_USER = 0x0400;
constexpr uint32_t QZ_WM_APP = 0x8000;
// Numbers handed out by QzMsgRegisterMessage lie in [first, last].
constexpr uint32_t QZ_WM_REGISTERED_FIRST = 0xC000;
constexpr uint32_t QZ_WM_REGISTERED_LAST = 0xFFFF;

// Window filter of the get and peek functions: null takes messages for the thread and
// every window of it; this value takes only messages posted to the thread itself.
inline QzHWND const QZ_HWND_THREAD_ONLY = reinterpret_cast<QzHWND>(~uintptr_t{0});

constexpr uint32_t QZ_PM_NOREMOVE = 0;
constexpr uint32_t QZ_PM_REMOVE = 1;

// The calling thread's id: non-zero and never reused within the process.
uint32_t QzMsgCurrentThreadId();

// Creates the calling thread's queue when it has none; false only when out of resources.
bool QzMsgEnsureQueue();
// True while the thread with that id has a queue.
bool QzMsgThreadHasQueue(uint32_t threadId);

// The process-wide number for a message name (names compare without regard to ASCII
// case); the same name always gives the same number. 0 for a null or empty name or when
// the range is used up.
uint32_t QzMsgRegisterMessage(const char* name);

// Creates a hidden window owned by the calling thread. The procedure receives
// QZ_WM_CREATE with lParam = userData before this returns. className is kept for
// diagnostics and QzMsgGetClassName. Null when proc is null.
QzHWND QzMsgCreateWindow(const char* className, QzWndProc proc, void* userData);
// Only the owner thread may destroy a window: the procedure receives QZ_WM_DESTROY, then
// the handle is dead, its timers are gone and the messages still queued for it are
// dropped (through the discard hook). False for a dead handle or another thread.
bool QzMsgDestroyWindow(QzHWND window);
bool QzMsgIsWindow(QzHWND window);
// The owner's thread id, 0 for a dead handle.
uint32_t QzMsgGetWindowThreadId(QzHWND window);
// The thread that created the window, also after the window was destroyed (0 for a handle
// that never existed): lets a poster tell "window gone, owner still running" apart.
uint32_t QzMsgWindowOwnerThreadId(QzHWND window);
void* QzMsgGetWindowData(QzHWND window);
bool QzMsgSetWindowData(QzHWND window, void* data);
// Copies the class name (truncated, NUL-terminated) into out; false for a dead handle.
bool QzMsgGetClassName(QzHWND window, char* out, uint32_t size);

// Queue a message; false when the window is dead / the thread has no queue.
bool QzMsgPostMessage(QzHWND window, uint32_t message, uintptr_t wParam, intptr_t lParam);
bool QzMsgPostThreadMessage(uint32_t threadId, uint32_t message, uintptr_t wParam, intptr_t lParam);
// Asks the calling thread's loop to end: QZ_WM_QUIT (wParam = exit code) is delivered once
// no other posted message is waiting. (A QZ_WM_QUIT posted with QzMsgPostThreadMessage
// stands in the queue in posting order instead.)
void QzMsgPostQuitMessage(int32_t exitCode);

// Waits for a message that passes the filter (window filter as above; min = max = 0 takes
// every number) and removes it. Returns 1 for a message, 0 for QZ_WM_QUIT.
int32_t QzMsgGetMessage(QzMsg* msg, QzHWND filter, uint32_t minMessage, uint32_t maxMessage);
// As QzMsgGetMessage without waiting; true when a message was found (and removed with
// QZ_PM_REMOVE). Due window timers are returned as QZ_WM_TIMER when no posted message
// passes the filter.
bool QzMsgPeekMessage(QzMsg* msg, QzHWND filter, uint32_t minMessage, uint32_t maxMessage,
                      uint32_t removeFlags);
// Waits up to timeoutMs (QZ_INFINITE: no limit) until a posted message, a quit or a due
// timer is waiting; true when one is.
bool QzMsgWaitMessage(uint32_t timeoutMs);
// Calls the procedure of the message's window on the owner thread; 0 for thread messages,
// dead windows or another thread's window.
intptr_t QzMsgDispatchMessage(const QzMsg* msg);
// Calls a window's procedure at once; only on the owner thread (else returns 0).
intptr_t QzMsgSendMessage(QzHWND window, uint32_t message, uintptr_t wParam, intptr_t lParam);
// The default handling: QZ_WM_CLOSE destroys the window; everything else returns 0.
intptr_t QzMsgDefWindowProc(QzHWND window, uint32_t message, uintptr_t wParam, intptr_t lParam);

// Window timers of the calling thread. With a window (owned by the calling thread), sets
// or replaces its timer `id` and returns id; without one, creates a thread timer and
// returns its new id. Intervals below 10 ms count as 10 ms. 0 on failure.
uintptr_t QzMsgSetTimer(QzHWND window, uintptr_t id, uint32_t intervalMs);
// As QzMsgSetTimer, with slack (at most half the interval): the timer may fire up to
// slackMs before its due time when its thread is awake anyway, having taken a posted
// message since it last slept, so that one wake serves both. Fired early, it is next due
// one interval plus half the slack later: work that arrives once an interval keeps the
// timer in its wake.
uintptr_t QzMsgSetTimerSlack(QzHWND window, uintptr_t id, uint32_t intervalMs, uint32_t slackMs);
bool QzMsgKillTimer(QzHWND window, uintptr_t id);

// Posts a message to the calling thread itself for a later time: it stays unseen until the
// tick dueTick, then is taken as a message posted to the thread (after those already
// waiting). The thread sleeps until then like for a timer, and no other thread wakes for
// it. One per key: posting again under a key moves its time and replaces its message.
// False when the thread cannot have a queue. The discard hook gets it if the thread ends
// first.
bool QzMsgPostSelfAt(uintptr_t key, uint64_t dueTick, uint32_t message, uintptr_t wParam, intptr_t lParam);
// Takes back a timed post that has not been taken yet; true when there was one.
bool QzMsgCancelSelfPost(uintptr_t key);

// How many times posts have woken the thread with that id out of its wait (0 without a
// queue): a burst posted to a sleeping thread wakes it once, a running thread not at all.
uint64_t QzMsgQueueWakes(uint32_t threadId);
// How many times the thread with that id has gone to sleep in a get or wait function
// (each sleep ends in one wake, whatever ended it); 0 without a queue.
uint64_t QzMsgQueueSleeps(uint32_t threadId);
// True while the thread with that id sleeps in a get or wait function with nothing posted.
bool QzMsgThreadIsWaiting(uint32_t threadId);

// The calling thread's queue descriptor (creating the queue); readable while a posted
// message or a quit waits. Never read or close it. -1 when the queue cannot be created.
int QzMsgQueueFd();
// Milliseconds until the calling thread has a message or due timer: 0 when one waits now,
// -1 when nothing is posted and no timer runs.
int32_t QzMsgQueueTimeoutMs();

// Called (outside every lock) for each message dropped unretrieved: queued for a window
// that was destroyed, or left in a queue when its thread ended. Lets a poster free what a
// message carried. One hook for the process; null removes it.
using QzMsgDiscardHook = void (*)(const QzMsg& msg);
void QzMsgSetDiscardHook(QzMsgDiscardHook hook);
