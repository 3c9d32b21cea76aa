#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "QzNet/CQzConnectionSocketCloseThread.h"
#include "QzUtils/QzUtilsHelpers.h"
#include "tests/support/QzFinishesWithin.h"

namespace
{

// True when the other end of the pair has been closed (the peer reads end of stream).
bool PeerClosed(int peer)
{
    pollfd p{peer, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1)
        return false;
    char byte;
    return ::recv(peer, &byte, 1, MSG_DONTWAIT) == 0;
}

} // namespace

// The stop's wake-up must never be swallowed by the pass that takes the queued sockets.
// Several closers at once, each stopping at varying moments after its socket was queued,
// so that stops land anywhere in that pass.
TEST(ConnectionSocketCloseThread, StartQueueStopAlwaysReturnsAndClosesTheSocket)
{
    constexpr int kClosers = 4;
    constexpr int kRounds = 500;
    std::atomic<int> notClosed{0};
    // A guard against a hang, not a time goal: two thousand thread starts under a sanitizer
    // take minutes on a machine loaded by other work.
    EXPECT_TRUE(QzFinishesWithin(std::chrono::seconds(280), [&notClosed] {
        std::vector<std::thread> closers;
        for (int c = 0; c < kClosers; ++c)
            closers.emplace_back([&notClosed, c] {
                CQzConnectionSocketCloseThread closer;
                for (int i = 0; i < kRounds; ++i) {
                    int pair[2];
                    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0 || !closer.Start()) {
                        ++notClosed;
                        return;
                    }
                    // A close with linger time: only such a close is the thread's.
                    closer.Queue(pair[0], 1, nullptr, 0);
                    for (int spin = (i * 7 + c) % 40; spin > 0; --spin)
                        std::this_thread::yield();
                    closer.Stop();
                    if (!PeerClosed(pair[1]))
                        ++notClosed;
                    ::close(pair[1]);
                }
            });
        for (std::thread& closer : closers)
            closer.join();
    }));
    EXPECT_EQ(notClosed.load(), 0);
}

// A socket queued with a close value first sends what it still owed its peer.
TEST(ConnectionSocketCloseThread, LingeringCloseSendsWhatWasPendingThenCloses)
{
    CQzConnectionSocketCloseThread closer;
    ASSERT_TRUE(closer.Start());
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    auto* pending = static_cast<uint8_t*>(QzAlloc(5));
    std::memcpy(pending, "hello", 5);
    closer.Queue(pair[0], 2000, pending, 5);
    char got[8] = {};
    EXPECT_EQ(::recv(pair[1], got, sizeof got, 0), 5);
    EXPECT_STREQ(got, "hello");
    EXPECT_TRUE(PeerClosed(pair[1]));
    ::close(pair[1]);
    closer.Stop();
}

// Closed before Queue returns, with nothing to wait for: a close without linger time
// (started or not), and any close while the closer is not started.
TEST(ConnectionSocketCloseThread, ClosesWithoutLingerOrWithoutAThreadAreDoneAtOnce)
{
    struct Case {
        const char* name;
        bool start;
        uint32_t closeValue;
    };
    const Case cases[] = {
        {"not started, no linger", false, 0},
        {"not started, linger", false, 2000},
        {"started, no linger", true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CQzConnectionSocketCloseThread closer;
        if (c.start) {
            ASSERT_TRUE(closer.Start());
        }
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        closer.Queue(pair[0], c.closeValue, nullptr, 0);
        char byte;
        EXPECT_EQ(::recv(pair[1], &byte, 1, MSG_DONTWAIT), 0); // end of stream already
        ::close(pair[1]);
        closer.Stop();
    }
}
