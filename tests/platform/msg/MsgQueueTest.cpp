/*
 * Exercises the per-thread message queue: thread ids, posts across threads, windows tied to their
 * creating thread, registered messages, peek filters, quit handling, the queue's pollable
 * descriptor, timers, backlog reports, wake and sleep counts, timer slack and timed posts to
 * oneself. QueueThread starts a thread that creates its queue before it publishes its id, so a
 * test can post to it as soon as the constructor returns. The MsgQueue fixture installs a discard
 * hook that records each message handed to it, which tests read back through Discarded(), and
 * empties the test thread's queue after each test. Timer tests drive the clock with
 * QzPlatformClockDrive and QzPlatformClockAdvance, or with QzDrivenClockScope, so a timer comes
 * due only when the test moves the clock.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>

#include "platform/msg/QzPlatformMsg.h"
#include "platform/sync/QzPlatformSync.h"
#include "platform/time/QzPlatformTime.h"
#include "tests/support/QzDrivenClock.h"

namespace
{

// A thread that creates its queue, reports its id and then runs `body`.
class QueueThread
{
  public:
    // Returns only after the new thread has created its queue and stored its id, so Id() is final
    // and posts to that thread can succeed from then on.
    template <typename F> explicit QueueThread(F body)
    {
        // The thread starts in the constructor body, after every member (m_id included) is
        // initialized, so the default initializer cannot overwrite the id the thread writes.
        m_thread = std::thread([this, body] {
            // The queue must exist before the id is published: a post to a thread without a queue
            // fails, as PostToThreadWithoutQueueFails checks.
            QzMsgEnsureQueue();
            m_id = QzMsgCurrentThreadId();
            // Set comes after m_id is written, so the constructor's Wait makes that write visible
            // to the caller of Id().
            m_ready.Set();
            body();
        });
        m_ready.Wait(QZ_INFINITE);
    }
    // Joins only if Join() was not already called, so tests may join early to read results while
    // the object is still in scope.
    ~QueueThread()
    {
        if (m_thread.joinable())
            m_thread.join();
    }
    void Join() { m_thread.join(); }
    uint32_t Id() const { return m_id; }

  private:
    QzSyncEvent m_ready;
    std::thread m_thread;
    uint32_t m_id = 0;
};

// Shared by the hook and the fixture under one mutex because the hook may run on whichever thread
// drops a message, for example a QueueThread as it ends.
std::mutex g_discardMutex;
std::vector<QzMsg> g_discarded;

// Discard hook: keeps a copy of each message passed to it, in call order.
void RecordDiscard(const QzMsg& msg)
{
    std::lock_guard<std::mutex> lock(g_discardMutex);
    g_discarded.push_back(msg);
}

class MsgQueue : public ::testing::Test
{
  protected:
    // Clears what the previous test recorded before installing the hook, so each test sees only
    // its own discards.
    void SetUp() override
    {
        std::lock_guard<std::mutex> lock(g_discardMutex);
        g_discarded.clear();
        QzMsgSetDiscardHook(RecordDiscard);
    }
    // Unhooks first, then drains whatever a test left on the test thread's own queue, such as
    // timer messages or clock wakes, so it does not reach the next test.
    void TearDown() override
    {
        QzMsgSetDiscardHook(nullptr);
        // Leave the test thread's queue empty for the next test.
        QzMsg msg;
        while (QzMsgPeekMessage(&msg, nullptr, 0, 0, QZ_PM_REMOVE)) {
        }
    }
    // Returns a copy taken under the lock, so callers can inspect it while other threads keep
    // recording.
    std::vector<QzMsg> Discarded()
    {
        std::lock_guard<std::mutex> lock(g_discardMutex);
        return g_discarded;
    }
};

// One entry per call to LoggingProc; messages, threads and wParams stay parallel, index by index.
struct ProcLog {
    uint32_t ownerThread = 0;
    std::vector<uint32_t> messages;
    std::vector<uint32_t> threads;
    std::vector<uintptr_t> wParams;
    intptr_t createParam = 0;
};

// On QZ_WM_CREATE the log pointer is taken from lParam, which WindowLifeCycle expects to equal the
// last argument of QzMsgCreateWindow; for other messages it comes from the window's data, and a
// null log records nothing.
intptr_t LoggingProc(QzHWND window, uint32_t message, uintptr_t wParam, intptr_t lParam)
{
    auto* log = static_cast<ProcLog*>(QzMsgGetWindowData(window));
    if (message == QZ_WM_CREATE) {
        log = reinterpret_cast<ProcLog*>(lParam);
        log->createParam = lParam;
    }
    if (log != nullptr) {
        log->messages.push_back(message);
        log->threads.push_back(QzMsgCurrentThreadId());
        log->wParams.push_back(wParam);
    }
    // Every message still goes to the default procedure, so QZ_WM_CLOSE keeps its default handling
    // and destroys the window.
    return QzMsgDefWindowProc(window, message, wParam, lParam);
}

// A timeout of 0 only checks the current state; true only when poll reports the one descriptor
// ready with POLLIN set.
bool FdReadable(int fd, int timeoutMs)
{
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, timeoutMs) == 1 && (p.revents & POLLIN) != 0;
}

} // namespace

// Ids are nonzero, the same on repeated calls within a thread, and differ between two threads.
TEST_F(MsgQueue, ThreadIdsAreDistinctAndStable)
{
    uint32_t mine = QzMsgCurrentThreadId();
    EXPECT_NE(mine, 0u);
    EXPECT_EQ(mine, QzMsgCurrentThreadId());
    uint32_t other = 0;
    std::thread([&] { other = QzMsgCurrentThreadId(); }).join();
    EXPECT_NE(other, 0u);
    EXPECT_NE(other, mine);
}

// Four senders post 2000 messages each; lParam carries the sender index and wParam the sequence
// number, so each sender's values must read 0..1999 in order while senders may interleave freely.
TEST_F(MsgQueue, PostsFromSeveralThreadsArriveInOrderPerSender)
{
    constexpr int kSenders = 4;
    constexpr uintptr_t kPerSender = 2000;
    const uint32_t kMsg = QZ_WM_USER + 1;
    std::map<intptr_t, std::vector<uintptr_t>> seen;
    bool allOnOwner = true;
    QueueThread owner([&] {
        uint32_t self = QzMsgCurrentThreadId();
        QzMsg msg;
        size_t count = 0;
        // The count bound ends the loop after all 8000 messages, since no quit is ever posted;
        // allOnOwner checks every return happens on the owning thread.
        while (count < kSenders * kPerSender && QzMsgGetMessage(&msg, nullptr, 0, 0) > 0) {
            allOnOwner = allOnOwner && QzMsgCurrentThreadId() == self;
            seen[msg.lParam].push_back(msg.wParam);
            ++count;
        }
    });
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s) {
        senders.emplace_back([&, s] {
            for (uintptr_t i = 0; i < kPerSender; ++i)
                ASSERT_TRUE(QzMsgPostThreadMessage(owner.Id(), kMsg, i, s));
        });
    }
    for (auto& t : senders)
        t.join();
    // Returns only once the owner has received all 8000 messages.
    owner.Join();
    EXPECT_TRUE(allOnOwner);
    ASSERT_EQ(seen.size(), size_t{kSenders});
    for (auto& [sender, values] : seen) {
        ASSERT_EQ(values.size(), kPerSender) << "sender " << sender;
        for (uintptr_t i = 0; i < kPerSender; ++i)
            ASSERT_EQ(values[i], i) << "sender " << sender;
    }
}

// One message is posted and never read; once the thread ends, its queue is gone, a second post
// fails, and the leftover message reaches the discard hook with its fields intact.
TEST_F(MsgQueue, PostToEndedThreadFailsAndLeftoversAreDiscarded)
{
    const uint32_t kMsg = QZ_WM_USER + 2;
    QzSyncEvent posted;
    uint32_t id = 0;
    {
        QueueThread t([&] { posted.Wait(QZ_INFINITE); });
        id = t.Id();
        EXPECT_TRUE(QzMsgThreadHasQueue(id));
        EXPECT_TRUE(QzMsgPostThreadMessage(id, kMsg, 7, 8));
        // Lets the thread's body return without taking the message, so the message is still queued
        // when the thread ends.
        posted.Set();
    }
    EXPECT_FALSE(QzMsgThreadHasQueue(id));
    EXPECT_FALSE(QzMsgPostThreadMessage(id, kMsg, 1, 2));
    auto dropped = Discarded();
    ASSERT_EQ(dropped.size(), 1u);
    EXPECT_EQ(dropped[0].message, kMsg);
    EXPECT_EQ(dropped[0].wParam, 7u);
    EXPECT_EQ(dropped[0].lParam, 8);
}

// A plain std::thread never calls QzMsgEnsureQueue, so a post to it fails; go keeps it alive
// during the post, so the failure comes from the missing queue and not from an ended thread. Id 0
// also fails.
TEST_F(MsgQueue, PostToThreadWithoutQueueFails)
{
    QzSyncEvent go, done;
    uint32_t id = 0;
    std::thread t([&] {
        id = QzMsgCurrentThreadId();
        done.Set();
        go.Wait(QZ_INFINITE);
    });
    done.Wait(QZ_INFINITE);
    EXPECT_FALSE(QzMsgPostThreadMessage(id, QZ_WM_USER, 0, 0));
    EXPECT_FALSE(QzMsgPostThreadMessage(0, QZ_WM_USER, 0, 0));
    go.Set();
    t.join();
}

// Traces one window from creation to destruction: create parameter, owning thread, truncated class
// name, which threads may post, destroy or dispatch, and what happens to its queued messages.
TEST_F(MsgQueue, WindowLifeCycle)
{
    ProcLog log;
    QzHWND window = QzMsgCreateWindow("Test_Class", LoggingProc, &log);
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(QzMsgIsWindow(window));
    EXPECT_EQ(QzMsgGetWindowThreadId(window), QzMsgCurrentThreadId());
    EXPECT_EQ(log.createParam, reinterpret_cast<intptr_t>(&log));
    // An 8-byte buffer gets the first 7 characters plus the terminator, so "Test_Class" comes back
    // as "Test_Cl".
    char name[8];
    ASSERT_TRUE(QzMsgGetClassName(window, name, sizeof name));
    EXPECT_STREQ(name, "Test_Cl");

    // Another thread may post but neither destroy nor dispatch to it.
    std::thread([&] {
        EXPECT_TRUE(QzMsgPostMessage(window, QZ_WM_USER + 3, 1, 0));
        EXPECT_FALSE(QzMsgDestroyWindow(window));
        QzMsg m;
        m.window = window;
        m.message = QZ_WM_USER;
        // Dispatching from a thread that does not own the window returns 0, and the test later
        // expects only one non-create entry in the log.
        EXPECT_EQ(QzMsgDispatchMessage(&m), 0);
    }).join();

    QzMsg msg;
    // Filtering on the window returns the message the other thread posted; with the creation
    // entry, the log then holds exactly two messages.
    ASSERT_TRUE(QzMsgPeekMessage(&msg, window, 0, 0, QZ_PM_REMOVE));
    EXPECT_EQ(msg.window, window);
    QzMsgDispatchMessage(&msg);
    ASSERT_EQ(log.messages.size(), 2u);
    EXPECT_EQ(log.messages[1], QZ_WM_USER + 3);

    // Messages still queued for the window are dropped when it goes.
    EXPECT_TRUE(QzMsgPostMessage(window, QZ_WM_USER + 4, 5, 6));
    EXPECT_TRUE(QzMsgPostThreadMessage(QzMsgCurrentThreadId(), QZ_WM_USER + 5, 0, 0));
    // Sends rather than posts, so the procedure runs before the call returns and the destroy is
    // already logged on the next line.
    QzMsgSendMessage(window, QZ_WM_CLOSE, 0, 0); // the default handling destroys it
    EXPECT_EQ(log.messages.back(), QZ_WM_DESTROY);
    EXPECT_FALSE(QzMsgIsWindow(window));
    EXPECT_FALSE(QzMsgPostMessage(window, QZ_WM_USER, 0, 0));
    EXPECT_FALSE(QzMsgDestroyWindow(window));
    EXPECT_EQ(QzMsgGetWindowThreadId(window), 0u);
    // After destruction the current owner reads 0, but the owner id stays remembered; a handle
    // value that was never a window gives 0.
    EXPECT_EQ(QzMsgWindowOwnerThreadId(window), QzMsgCurrentThreadId()); // remembered
    EXPECT_EQ(QzMsgWindowOwnerThreadId(reinterpret_cast<QzHWND>(uintptr_t{1})), 0u);
    // Only the message addressed to the window was dropped; the thread message posted alongside it
    // is still queued.
    auto dropped = Discarded();
    ASSERT_EQ(dropped.size(), 1u);
    EXPECT_EQ(dropped[0].message, QZ_WM_USER + 4);
    // The thread's own message stays.
    ASSERT_TRUE(QzMsgPeekMessage(&msg, nullptr, 0, 0, QZ_PM_REMOVE));
    EXPECT_EQ(msg.message, QZ_WM_USER + 5);
    EXPECT_FALSE(QzMsgPostMessage(nullptr, QZ_WM_USER, 0, 0));
}

// A window created on a thread dies with that thread: the handle is no longer a window and posts
// to it fail.
TEST_F(MsgQueue, WindowsEndWithTheirThread)
{
    QzHWND window = nullptr;
    {
        QueueThread t([&] { window = QzMsgCreateWindow("W", QzMsgDefWindowProc, nullptr); });
    }
    ASSERT_NE(window, nullptr);
    EXPECT_FALSE(QzMsgIsWindow(window));
    EXPECT_FALSE(QzMsgPostMessage(window, QZ_WM_USER, 0, 0));
}

// Names match ignoring case, ids fall in the registered range, different names get different ids,
// and empty or null names give 0.
TEST_F(MsgQueue, RegisteredMessagesIgnoreCase)
{
    uint32_t a = QzMsgRegisterMessage("QzTestMessageOne");
    EXPECT_GE(a, QZ_WM_REGISTERED_FIRST);
    EXPECT_LE(a, QZ_WM_REGISTERED_LAST);
    EXPECT_EQ(QzMsgRegisterMessage("qztestmessageONE"), a);
    EXPECT_NE(QzMsgRegisterMessage("QzTestMessageTwo"), a);
    EXPECT_EQ(QzMsgRegisterMessage(""), 0u);
    EXPECT_EQ(QzMsgRegisterMessage(nullptr), 0u);
}

// The queue holds, in order, wParam 1 (w1, 0x500), 2 (thread, 0x600), 3 (w2, 0x600) and 4 (thread,
// 0x500). A null filter matches any message, QZ_HWND_THREAD_ONLY matches only window-less ones, a
// window matches only its own, and min = max = 0 matches any number; the first match in queue
// order is returned, e.g. {nullptr, 0x600, 0x600} skips 1 and finds 2.
TEST_F(MsgQueue, PeekFilters)
{
    QzHWND w1 = QzMsgCreateWindow("A", QzMsgDefWindowProc, nullptr);
    QzHWND w2 = QzMsgCreateWindow("B", QzMsgDefWindowProc, nullptr);
    uint32_t self = QzMsgCurrentThreadId();
    ASSERT_TRUE(QzMsgPostMessage(w1, 0x500, 1, 0));
    ASSERT_TRUE(QzMsgPostThreadMessage(self, 0x600, 2, 0));
    ASSERT_TRUE(QzMsgPostMessage(w2, 0x600, 3, 0));
    ASSERT_TRUE(QzMsgPostThreadMessage(self, 0x500, 4, 0));

    struct Case {
        QzHWND filter;
        uint32_t min, max;
        uintptr_t expect; // wParam of the message found; 0 = none
    };
    const Case cases[] = {
        {nullptr, 0, 0, 1},         {QZ_HWND_THREAD_ONLY, 0, 0, 2}, {w2, 0, 0, 3},
        {nullptr, 0x600, 0x600, 2}, {w1, 0x600, 0x700, 0},          {QZ_HWND_THREAD_ONLY, 0x500, 0x500, 4},
        {nullptr, 0x501, 0x5FF, 0},
    };
    for (const Case& c : cases) {
        QzMsg msg;
        bool found = QzMsgPeekMessage(&msg, c.filter, c.min, c.max, QZ_PM_NOREMOVE);
        EXPECT_EQ(found, c.expect != 0) << c.min;
        if (found) {
            EXPECT_EQ(msg.wParam, c.expect);
        }
    }
    // Removing with a filter takes out only what it matches, in order.
    QzMsg msg;
    // Filtered removal takes 2 and then 3, leaving 1 and 4; the unfiltered removal then returns 1
    // as the oldest, and TearDown drains 4.
    ASSERT_TRUE(QzMsgPeekMessage(&msg, nullptr, 0x600, 0x600, QZ_PM_REMOVE));
    EXPECT_EQ(msg.wParam, 2u);
    ASSERT_TRUE(QzMsgPeekMessage(&msg, nullptr, 0x600, 0x600, QZ_PM_REMOVE));
    EXPECT_EQ(msg.wParam, 3u);
    EXPECT_FALSE(QzMsgPeekMessage(&msg, nullptr, 0x600, 0x600, QZ_PM_REMOVE));
    ASSERT_TRUE(QzMsgPeekMessage(&msg, nullptr, 0, 0, QZ_PM_REMOVE));
    EXPECT_EQ(msg.wParam, 1u);
    QzMsgDestroyWindow(w1);
    QzMsgDestroyWindow(w2);
}

// The quit from QzMsgPostQuitMessage is delivered after 1 and 2 although it was requested between
// them, with the exit code 3 in wParam and GetMessage returning 0. A QZ_WM_QUIT posted as an
// ordinary message keeps its place, so GetMessage returns 0 while 9 is still queued.
TEST_F(MsgQueue, QuitComesAfterPostedMessagesButPostedQuitKeepsItsPlace)
{
    int32_t result = -5;
    std::vector<uintptr_t> got;
    QueueThread t([&] {
        QzMsgPostThreadMessage(QzMsgCurrentThreadId(), QZ_WM_USER, 1, 0);
        QzMsgPostQuitMessage(3);
        QzMsgPostThreadMessage(QzMsgCurrentThreadId(), QZ_WM_USER, 2, 0);
        QzMsg msg;
        while ((result = QzMsgGetMessage(&msg, nullptr, 0, 0)) > 0)
            got.push_back(msg.wParam);
        EXPECT_EQ(msg.message, QZ_WM_QUIT);
        EXPECT_EQ(msg.wParam, 3u);

        // A posted quit stops the loop with work still behind it.
        QzMsgPostThreadMessage(QzMsgCurrentThreadId(), QZ_WM_QUIT, 0, 0);
        QzMsgPostThreadMessage(QzMsgCurrentThreadId(), QZ_WM_USER, 9, 0);
        EXPECT_EQ(QzMsgGetMessage(&msg, nullptr, 0, 0), 0);
        EXPECT_TRUE(QzMsgPeekMessage(&msg, nullptr, 0, 0, QZ_PM_NOREMOVE));
        EXPECT_EQ(msg.wParam, 9u);
    });
    t.Join();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(got, (std::vector<uintptr_t>{1, 2}));
    // Message 9 is never taken, so it goes to the discard hook when the thread ends.
    EXPECT_EQ(Discarded().size(), 1u);
}

// The descriptor is made when the thread first asks for it: messages posted before that
// make it readable at once, as do the ones posted after.
TEST_F(MsgQueue, QueueDescriptorIsReadableWhileMessagesWait)
{
    // Both orders are tried: the descriptor obtained before the posts must become readable, with
    // up to 5 s allowed; obtained after them, it must be readable at once. quietBefore also checks
    // that a queue with no timers reports a timeout of -1.
    for (const bool askedFirst : {true, false}) {
        SCOPED_TRACE(askedFirst ? "asked before the posts" : "asked after the posts");
        int fd = -1;
        QzSyncEvent posted, checked;
        bool wokeOnPost = false, quietAfterDrain = false, quietBefore = true;
        QueueThread t([&] {
            if (askedFirst) {
                fd = QzMsgQueueFd();
                quietBefore = !FdReadable(fd, 0) && QzMsgQueueTimeoutMs() == -1;
            }
            // Set before any post, so in the askedFirst case the first check sees an empty queue.
            checked.Set();
            if (!askedFirst) {
                posted.Wait(QZ_INFINITE);
                fd = QzMsgQueueFd();
            }
            wokeOnPost = FdReadable(fd, askedFirst ? 5000 : 0);
            QzMsg msg;
            while (QzMsgPeekMessage(&msg, nullptr, 0, 0, QZ_PM_REMOVE)) {
            }
            // Once the queue is drained, the descriptor must stop being readable.
            quietAfterDrain = !FdReadable(fd, 0);
        });
        checked.Wait(QZ_INFINITE);
        QzMsgPostThreadMessage(t.Id(), QZ_WM_USER, 0, 0);
        QzMsgPostThreadMessage(t.Id(), QZ_WM_USER, 1, 0);
        posted.Set();
        t.Join();
        EXPECT_GE(fd, 0);
        EXPECT_TRUE(quietBefore);
        EXPECT_TRUE(wokeOnPost);
        EXPECT_TRUE(quietAfterDrain);
    }
}

namespace
{

// Drops the wakes that driving the clock posted to this thread.
void DropClockWakes()
{
    QzMsg msg;
    // Only window-less QZ_WM_NULL messages at the front are removed; the loop stops at the first
    // other message, which stays queued.
    while (QzMsgPeekMessage(&msg, nullptr, 0, 0, QZ_PM_NOREMOVE) && msg.message == QZ_WM_NULL &&
           msg.window == nullptr)
        QzMsgPeekMessage(&msg, nullptr, 0, 0, QZ_PM_REMOVE);
}

} // namespace

// The window timer (id 42, every 20 ms) returns its own id; id 0 on a null window asks for a
// generated one, every 30 ms. The queue timeout is the nearer due time, 20. On the driven clock:
// t=20 window, t=30 thread, t=40 window, t=59 nothing, t=60 both, since 60 is a multiple of both
// periods.
TEST_F(MsgQueue, WindowAndThreadTimers)
{
    ProcLog log;
    QzHWND window = QzMsgCreateWindow("T", LoggingProc, &log);
    // LoggingProc finds its log through the window's data when the window timer's messages are
    // dispatched below.
    QzMsgSetWindowData(window, &log);
    {
        QzDrivenClockScope clock;
        DropClockWakes();
        const uint64_t start = QzPlatformTickCountMs();
        EXPECT_EQ(QzMsgSetTimer(window, 42, 20), 42u);
        uintptr_t threadTimer = QzMsgSetTimer(nullptr, 0, 30);
        EXPECT_NE(threadTimer, 0u);
        EXPECT_EQ(QzMsgQueueTimeoutMs(), 20);

        // Another thread cannot set a timer on this window.
        std::thread([&] { EXPECT_EQ(QzMsgSetTimer(window, 1, 10), 0u); }).join();

        // Each timer fires once it is due, not before, and keeps its period; two due at
        // once both come.
        struct Step {
            uint64_t advance;
            std::vector<std::string> fired;
        } steps[] = {
            {0, {}},          {19, {}}, {1, {"window"}},           {10, {"thread"}},
            {10, {"window"}}, {19, {}}, {1, {"window", "thread"}},
        };
        for (const Step& step : steps) {
            QzPlatformClockAdvance(step.advance);
            SCOPED_TRACE(QzPlatformTickCountMs() - start);
            std::vector<std::string> fired;
            QzMsg msg;
            while (QzMsgPeekMessage(&msg, nullptr, 0, 0, QZ_PM_REMOVE)) {
                if (msg.message == QZ_WM_NULL && msg.window == nullptr)
                    continue; // the advance's wake
                ASSERT_EQ(msg.message, QZ_WM_TIMER);
                if (msg.window == window) {
                    EXPECT_EQ(msg.wParam, 42u);
                    fired.push_back("window");
                    // Dispatched so the log records that the window procedure ran on this thread.
                    QzMsgDispatchMessage(&msg);
                } else {
                    EXPECT_EQ(msg.window, nullptr);
                    EXPECT_EQ(msg.wParam, threadTimer);
                    fired.push_back("thread");
                }
            }
            EXPECT_EQ(fired, step.fired);
        }
        EXPECT_TRUE(QzMsgKillTimer(nullptr, threadTimer));
    }
    // Drops any wakes left over from driving the clock before the log is checked.
    DropClockWakes();
    EXPECT_EQ(log.messages.back(), QZ_WM_TIMER);
    EXPECT_EQ(log.threads.back(), QzMsgCurrentThreadId());

    // The second kill finds nothing; with no timers left the timeout is -1, and a 30 ms wait ends
    // with no message.
    EXPECT_TRUE(QzMsgKillTimer(window, 42));
    EXPECT_FALSE(QzMsgKillTimer(window, 42));
    EXPECT_EQ(QzMsgQueueTimeoutMs(), -1);
    EXPECT_FALSE(QzMsgWaitMessage(30));
    QzMsgDestroyWindow(window);
}

// The post may land before or during the wait; either way the wait must return true well before
// its 10 s bound.
TEST_F(MsgQueue, WaitMessageWakesOnPost)
{
    bool woke = false;
    QzSyncEvent waiting;
    QueueThread t([&] {
        waiting.Set();
        woke = QzMsgWaitMessage(10000);
    });
    waiting.Wait(QZ_INFINITE);
    QzMsgPostThreadMessage(t.Id(), QZ_WM_USER, 0, 0);
    t.Join();
    EXPECT_TRUE(woke);
}

// A driven clock decides when timers are due: an hour-long timer fires the moment the
// test moves the clock past it, and not a tick before.
TEST_F(MsgQueue, DrivenClockFiresTimersWhenAdvanced)
{
    // The driven clock starts at 1000 and an hour-long thread timer is armed; 3600000 - 1 ms later
    // nothing has fired, and the last 1 ms fires it at exactly 1000 + 3600000, which ends the
    // thread's loop.
    QzPlatformClockDrive(1000);
    std::atomic<bool> fired{false};
    QzSyncEvent armed;
    QueueThread t([&] {
        uintptr_t id = QzMsgSetTimer(nullptr, 0, 3600 * 1000);
        armed.Set();
        QzMsg msg;
        while (QzMsgGetMessage(&msg, nullptr, 0, 0) > 0) {
            if (msg.message == QZ_WM_TIMER && msg.wParam == id) {
                EXPECT_EQ(QzPlatformTickCountMs(), 1000u + 3600 * 1000);
                fired = true;
                break;
            }
        }
    });
    armed.Wait(QZ_INFINITE);
    QzPlatformClockAdvance(3600 * 1000 - 1);
    EXPECT_EQ(QzPlatformTickCountMs(), 1000u + 3600 * 1000 - 1);
    EXPECT_FALSE(fired.load());
    QzPlatformClockAdvance(1);
    t.Join();
    EXPECT_TRUE(fired.load());
    QzPlatformClockRelease();
    EXPECT_FALSE(QzPlatformClockIsDriven());
}

// A stalled thread shows: its queue reports once when it passes 1,000 messages, and again
// only after it has been emptied and filled up once more.
TEST_F(MsgQueue, ABacklogOfMoreThanAThousandMessagesIsReportedOncePerStall)
{
    // The exact line expected on stderr, counted below.
    const std::string line = "The message queue of thread " + std::to_string(QzMsgCurrentThreadId()) +
                             " holds more than 1000 messages: it is stalled or cannot keep up.\n";
    const uint32_t self = QzMsgCurrentThreadId();
    // The test thread needs its own queue before it can post to itself.
    QzMsgEnsureQueue();
    struct Case {
        int posts;
        size_t reports;
    };
    // 1000 queued messages give no report, 1001 give one, and 3000 still give one; draining the
    // queue between cases lets the next case report again.
    for (const Case& c : {Case{1000, 0}, Case{1001, 1}, Case{3000, 1}}) {
        ::testing::internal::CaptureStderr();
        for (int i = 0; i < c.posts; ++i)
            ASSERT_TRUE(QzMsgPostThreadMessage(self, QZ_WM_USER, 0, 0));
        const std::string err = ::testing::internal::GetCapturedStderr();
        size_t reports = 0;
        // Counts every occurrence of the line in the captured output.
        for (size_t at = err.find(line); at != std::string::npos; at = err.find(line, at + 1))
            ++reports;
        EXPECT_EQ(reports, c.reports) << c.posts << " posts: " << err;
        QzMsg msg;
        while (QzMsgPeekMessage(&msg, nullptr, 0, 0, QZ_PM_REMOVE)) {
        }
    }
}

// Every signal to a sleeping thread is a switch of threads: a burst of posts wakes the
// thread once, posts to it while it runs wake nothing, and once it sleeps again the next
// post wakes it again. Counted in signals, not in time.
TEST_F(MsgQueue, ABurstWakesASleepingThreadOnceAndARunningThreadNotAtAll)
{
    // release is a manual-reset event that starts unset and holds the thread inside its first
    // message; wakes are counted per thread.
    constexpr uint32_t kBlock = QZ_WM_USER + 1;
    QzSyncEvent release(true, false);
    std::atomic<int> handled{0};
    QueueThread t([&] {
        QzMsg msg;
        while (QzMsgGetMessage(&msg, nullptr, 0, 0) > 0) {
            if (msg.message == kBlock)
                release.Wait(QZ_INFINITE);
            ++handled;
        }
    });
    // Polls about every millisecond for up to 20000 tries and returns the final state of the
    // condition.
    auto waitFor = [](const std::function<bool()>& condition) {
        for (int i = 0; i < 20000 && !condition(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return condition();
    };
    ASSERT_TRUE(waitFor([&] { return QzMsgThreadIsWaiting(t.Id()); }));
    EXPECT_EQ(QzMsgQueueWakes(t.Id()), 0u);

    // The first message holds the thread busy until released.
    ASSERT_TRUE(QzMsgPostThreadMessage(t.Id(), kBlock, 0, 0));
    for (int i = 0; i < 99; ++i)
        ASSERT_TRUE(QzMsgPostThreadMessage(t.Id(), QZ_WM_USER, 0, 0));
    // The blocking message plus 99 more wake the sleeping thread exactly once.
    EXPECT_EQ(QzMsgQueueWakes(t.Id()), 1u);
    // No message handled yet and the thread not waiting means it is inside release.Wait on the
    // first message.
    ASSERT_TRUE(waitFor([&] { return handled.load() == 0 && !QzMsgThreadIsWaiting(t.Id()); }));
    for (int i = 0; i < 50; ++i)
        ASSERT_TRUE(QzMsgPostThreadMessage(t.Id(), QZ_WM_USER, 0, 0));
    // Fifty posts while the thread runs add no wake.
    EXPECT_EQ(QzMsgQueueWakes(t.Id()), 1u);
    release.Set();
    // The thread handles all 150 and goes back to sleep without another wake being counted.
    ASSERT_TRUE(waitFor([&] { return handled.load() == 150 && QzMsgThreadIsWaiting(t.Id()); }));
    EXPECT_EQ(QzMsgQueueWakes(t.Id()), 1u);

    // Asleep again: the next post wakes it, and it is not lost.
    ASSERT_TRUE(QzMsgPostThreadMessage(t.Id(), QZ_WM_USER, 0, 0));
    ASSERT_TRUE(waitFor([&] { return handled.load() == 151; }));
    EXPECT_EQ(QzMsgQueueWakes(t.Id()), 2u);
    // Posted as an ordinary message, so the loop ends once it is taken.
    QzMsgPostThreadMessage(t.Id(), QZ_WM_QUIT, 0, 0);
    t.Join();
}

// A timer with slack is served in the wake of a posted message that comes within its
// slack before it is due, instead of waking the thread once more; the clock's own nudge is
// no such wake, and a timer without slack waits for its due time. Counted in the thread's
// sleeps, on a driven clock.
TEST_F(MsgQueue, ATimerWithSlackIsServedInTheWakeOfAPostedMessage)
{
    // A 20 ms thread timer armed at tick 1000 is due at 1020. With 10 ms slack, a message posted
    // at 1015 (5 ms early) serves the timer in the same wake; with no slack the timer waits until
    // 1020.
    struct Case {
        uint32_t slackMs;
        bool servedEarly;
    };
    for (const Case c : {Case{10, true}, Case{0, false}}) {
        SCOPED_TRACE(c.slackMs);
        QzPlatformClockDrive(1000);
        std::atomic<int> handled{0};
        std::atomic<int> fired{0};
        std::atomic<uint64_t> firedAt{0};
        QzSyncEvent armed;
        QueueThread t([&] {
            const uintptr_t id = QzMsgSetTimerSlack(nullptr, 0, 20, c.slackMs);
            armed.Set();
            QzMsg msg;
            while (QzMsgGetMessage(&msg, nullptr, 0, 0) > 0) {
                if (msg.message == QZ_WM_TIMER && msg.wParam == id) {
                    firedAt = QzPlatformTickCountMs();
                    ++fired;
                } else if (msg.message == QZ_WM_USER) {
                    ++handled;
                }
            }
        });
        armed.Wait(QZ_INFINITE);
        auto waitFor = [](const std::function<bool()>& condition) {
            for (int i = 0; i < 20000 && !condition(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return condition();
        };
        auto asleep = [&] { return QzMsgThreadIsWaiting(t.Id()); };

        // 5 ms before it is due, the clock's nudge alone fires nothing.
        ASSERT_TRUE(waitFor(asleep));
        // Baseline sleep count, so the wait below can see the thread wake on the clock's nudge and
        // sleep again.
        const uint64_t armedSleeps = QzMsgQueueSleeps(t.Id());
        QzPlatformClockAdvance(15);
        // The nudge at 1015 woke and re-slept the thread without firing the timer.
        ASSERT_TRUE(waitFor([&] { return asleep() && QzMsgQueueSleeps(t.Id()) > armedSleeps; }));
        EXPECT_EQ(fired.load(), 0);

        // A message now: one wake, and with slack the timer rides on it.
        const uint64_t sleeps = QzMsgQueueSleeps(t.Id());
        ASSERT_TRUE(QzMsgPostThreadMessage(t.Id(), QZ_WM_USER, 0, 0));
        ASSERT_TRUE(waitFor([&] { return handled.load() == 1 && asleep(); }));
        // Exactly one more sleep: the post cost one wake and the timer did not wake the thread
        // again.
        EXPECT_EQ(QzMsgQueueSleeps(t.Id()), sleeps + 1);
        EXPECT_EQ(fired.load(), c.servedEarly ? 1 : 0);
        if (c.servedEarly) {
            EXPECT_EQ(firedAt.load(), 1015u);
            // It moved to that wake: the same message a period later is served again,
            // however its arrival wobbles within half the slack.
            QzPlatformClockAdvance(23);
            ASSERT_TRUE(waitFor([&] { return asleep() && QzMsgQueueSleeps(t.Id()) >= sleeps + 2; }));
            EXPECT_EQ(fired.load(), 1);
            ASSERT_TRUE(QzMsgPostThreadMessage(t.Id(), QZ_WM_USER, 0, 0));
            ASSERT_TRUE(waitFor([&] { return fired.load() == 2 && asleep(); }));
            EXPECT_EQ(firedAt.load(), 1038u);
        } else {
            // Without slack, only reaching 1020 fires the timer.
            QzPlatformClockAdvance(5);
            ASSERT_TRUE(waitFor([&] { return fired.load() == 1; }));
            EXPECT_EQ(firedAt.load(), 1020u);
        }
        QzMsgPostThreadMessage(t.Id(), QZ_WM_QUIT, 0, 0);
        t.Join();
        QzPlatformClockRelease();
    }
}

// A thread's post to itself for a later time: unseen before it, then taken after the
// messages already waiting; posting again under its key moves it, and it can be taken back.
TEST_F(MsgQueue, ATimedPostToItselfComesAtItsTimeAfterWhatWaits)
{
    // Key 1 is due at +100 and key 2 at +50, so the timeout is 50. Steps: at +49 nothing; a post,
    // then +50, gives the post before kSecond; key 1 reposted at +60 and taken at +60 with wParam
    // 8; nothing at +160 because the +100 entry was replaced; at +260 nothing because key 2 was
    // cancelled.
    constexpr uint32_t kFirst = QZ_WM_USER + 1;
    constexpr uint32_t kSecond = QZ_WM_USER + 2;
    constexpr uint32_t kPosted = QZ_WM_USER + 3;
    QzDrivenClockScope clock;
    DropClockWakes();
    const uint64_t start = QzPlatformTickCountMs();
    ASSERT_TRUE(QzMsgPostSelfAt(1, start + 100, kFirst, 7, 0));
    ASSERT_TRUE(QzMsgPostSelfAt(2, start + 50, kSecond, 0, 0));
    EXPECT_EQ(QzMsgQueueTimeoutMs(), 50);

    // Drains the queue, skipping QZ_WM_NULL clock wakes.
    auto taken = [] {
        std::vector<uint32_t> messages;
        QzMsg msg;
        while (QzMsgPeekMessage(&msg, nullptr, 0, 0, QZ_PM_REMOVE)) {
            if (msg.message != QZ_WM_NULL)
                messages.push_back(msg.message);
        }
        return messages;
    };
    struct Step {
        const char* what;
        uint64_t advance;
        std::function<void()> before;
        std::vector<uint32_t> taken;
    } steps[] = {
        {"not before its time", 49, [] {}, {}},
        {"after a message posted before it came due",
         1,
         [] { QzMsgPostThreadMessage(QzMsgCurrentThreadId(), kPosted, 0, 0); },
         {kPosted, kSecond}},
        {"moved earlier under its key",
         10,
         [start] { QzMsgPostSelfAt(1, start + 60, kFirst, 8, 0); },
         {kFirst}},
        {"taken only once", 100, [] {}, {}},
        {"taken back",
         100,
         [start] {
             QzMsgPostSelfAt(2, start + 200, kSecond, 0, 0);
             EXPECT_TRUE(QzMsgCancelSelfPost(2));
             EXPECT_FALSE(QzMsgCancelSelfPost(2));
         },
         {}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        // Runs before the clock moves, so posts and reposts made here count for this step's due
        // time.
        step.before();
        QzPlatformClockAdvance(step.advance);
        EXPECT_EQ(taken(), step.taken);
    }
    // No timed posts remain, so there is no timeout.
    EXPECT_EQ(QzMsgQueueTimeoutMs(), -1);
}

// A sleeping thread wakes for its own timed post at its time, with no other thread
// signalling it; one still waiting when the thread ends goes to the discard hook.
TEST_F(MsgQueue, AThreadSleepsUntilItsTimedPostWithoutAnotherThreadWakingIt)
{
    constexpr uint32_t kDue = QZ_WM_USER + 1;
    QzPlatformClockDrive(1000);
    std::atomic<uint64_t> firedAt{0};
    QzSyncEvent armed;
    // The thread sleeps until its own post is due an hour ahead; on taking it, it schedules key 2
    // one second later with wParam 99, which is still pending when the quit arrives.
    QueueThread t([&] {
        QzMsgPostSelfAt(1, 1000 + 3600 * 1000, kDue, 0, 0);
        armed.Set();
        QzMsg msg;
        while (QzMsgGetMessage(&msg, nullptr, 0, 0) > 0) {
            if (msg.message == kDue) {
                firedAt = QzPlatformTickCountMs();
                QzMsgPostSelfAt(2, QzPlatformTickCountMs() + 1000, kDue, 99, 0); // left at the end
            }
        }
    });
    armed.Wait(QZ_INFINITE);
    QzPlatformClockAdvance(3600 * 1000 - 1);
    EXPECT_EQ(firedAt.load(), 0u);
    QzPlatformClockAdvance(1);
    for (int i = 0; i < 20000 && firedAt.load() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The post arrived exactly at its due tick, and the wake count stays 0 because no other
    // thread's post signalled it.
    EXPECT_EQ(firedAt.load(), 1000u + 3600 * 1000);
    EXPECT_EQ(QzMsgQueueWakes(t.Id()), 0u); // no post signalled it
    QzMsgPostThreadMessage(t.Id(), QZ_WM_QUIT, 0, 0);
    t.Join();
    QzPlatformClockRelease();
    std::vector<uintptr_t> discarded;
    // Only kDue messages are kept: key 2's pending post must reach the discard hook when the
    // thread ends.
    for (const QzMsg& msg : Discarded()) {
        if (msg.message == kDue)
            discarded.push_back(msg.wParam);
    }
    EXPECT_EQ(discarded, std::vector<uintptr_t>{99});
}
