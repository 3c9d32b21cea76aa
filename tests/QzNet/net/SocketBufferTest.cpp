#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <random>
#include <string>

#include "QzNet/CQzSocketBuffer.h"

namespace
{

// A connected pair of non-blocking stream sockets.
struct SocketPair {
    SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0); }
    ~SocketPair()
    {
        ::close(fds[0]);
        ::close(fds[1]);
    }
    int fds[2] = {-1, -1};
};

std::string Held(CQzSocketBuffer& buffer)
{
    return std::string(buffer.GetData(), buffer.GetSize());
}

} // namespace

TEST(SocketBuffer, EmptyBufferGivesEmptyText)
{
    CQzSocketBuffer buffer(92160, 500000);
    EXPECT_STREQ(buffer.GetData(), "");
    EXPECT_EQ(buffer.GetSize(), 0u);
    EXPECT_TRUE(buffer.IsSendEmpty());
    buffer.Consume(10); // no block: nothing
    EXPECT_TRUE(buffer.ExternalAsyncRecv(nullptr, 5));
    EXPECT_EQ(buffer.GetSize(), 0u);
}

TEST(SocketBuffer, ConsumingEverythingEmptiesAndTheDataIsTerminated)
{
    CQzSocketBuffer buffer(92160, 500000);
    ASSERT_TRUE(buffer.ExternalAsyncRecv("abcdef", 6));
    EXPECT_STREQ(buffer.GetData(), "abcdef");
    buffer.Consume(2);
    EXPECT_STREQ(buffer.GetData(), "cdef");
    buffer.Consume(buffer.GetSize());
    EXPECT_EQ(buffer.GetSize(), 0u);
    EXPECT_STREQ(buffer.GetData(), "");
}

TEST(SocketBuffer, ConsumeZeroMovesHeldBytesToTheFront)
{
    CQzSocketBuffer buffer(92160, 500000);
    std::string data(200, '\0');
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>('a' + i % 26);
    ASSERT_TRUE(buffer.ExternalAsyncRecv(data.data(), 200));
    buffer.Consume(100);
    const char* before = buffer.GetData();
    buffer.Consume(0);
    EXPECT_EQ(buffer.GetData(), before - 100);
    EXPECT_EQ(Held(buffer), data.substr(100));
}

TEST(SocketBuffer, RefusesBeyondTheMaximumAndKeepsWhatItHeld)
{
    CQzSocketBuffer buffer(1000, 2000);
    ASSERT_TRUE(buffer.ExternalAsyncRecv("x", 1));
    std::string big(1000, 'y');
    EXPECT_FALSE(buffer.ExternalAsyncRecv(big.data(), 1000));
    EXPECT_EQ(Held(buffer), "x");
    EXPECT_TRUE(buffer.ExternalAsyncRecv(big.data(), 999));
    EXPECT_EQ(buffer.GetSize(), 1000u);
}

TEST(SocketBuffer, FirstBytesAreCappedToo)
{
    SocketPair pair;
    CQzSocket socket(pair.fds[0]);
    std::string big(2001, 'z');
    uint32_t sent = 7;
    struct Case {
        const char* what;
        std::function<bool(CQzSocketBuffer&)> write;
    } cases[] = {
        {"receive", [&](CQzSocketBuffer& b) { return b.ExternalAsyncRecv(big.data(), 1001); }},
        {"queued send",
         [&](CQzSocketBuffer& b) { return b.ExternalAsyncSend(nullptr, 1, big.data(), 2001, 100); }},
        {"socket send", [&](CQzSocketBuffer& b) { return b.AsyncSend(socket, big.data(), 2001, sent); }},
    };
    for (const Case& c : cases) {
        CQzSocketBuffer buffer(1000, 2000);
        EXPECT_FALSE(c.write(buffer)) << c.what;
        EXPECT_EQ(buffer.GetSize(), 0u) << c.what;
        EXPECT_TRUE(buffer.IsSendEmpty()) << c.what;
    }
    EXPECT_EQ(sent, 0u);
    char scratch[16];
    EXPECT_LT(::recv(pair.fds[1], scratch, sizeof(scratch), MSG_DONTWAIT), 0) << "nothing went out";
}

// Random appends and consumes against a plain string: the bytes must always match.
TEST(SocketBuffer, KeepsBytesInOrderThroughGrowCompactAndShrink)
{
    CQzSocketBuffer buffer(92160, 500000);
    std::string model;
    std::mt19937 random(42);
    uint8_t counter = 0;
    for (int step = 0; step < 3000; ++step) {
        if (random() % 2 == 0) {
            std::string chunk(random() % 30000, '\0');
            for (char& c : chunk)
                c = static_cast<char>(counter++);
            if (buffer.ExternalAsyncRecv(chunk.data(), static_cast<uint32_t>(chunk.size())))
                model += chunk;
        } else {
            const uint32_t count = model.empty() ? 0 : random() % (model.size() + 1);
            buffer.Consume(count);
            model.erase(0, count);
        }
        ASSERT_EQ(buffer.GetSize(), model.size());
        ASSERT_EQ(Held(buffer), model);
    }
}

TEST(SocketBuffer, AsyncRecvStartsAt500AndGrowsWhenBusy)
{
    SocketPair pair;
    std::string data(5000, 'q');
    ASSERT_EQ(::send(pair.fds[1], data.data(), data.size(), 0), 5000);
    CQzSocketBuffer buffer(92160, 500000);
    CQzSocket socket(pair.fds[0]);
    uint32_t received = 0;
    ASSERT_TRUE(buffer.AsyncRecv(socket, 0, &received));
    EXPECT_EQ(received, 500u);
    buffer.Consume(buffer.GetSize());
    ASSERT_TRUE(buffer.AsyncRecv(socket, 0, &received));
    EXPECT_EQ(received, 1524u);
}

TEST(SocketBuffer, AsyncRecvBeyondTheMaximumReadsNothing)
{
    SocketPair pair;
    ASSERT_EQ(::send(pair.fds[1], "abc", 3, 0), 3);
    CQzSocketBuffer buffer(92160, 500000);
    CQzSocket socket(pair.fds[0]);
    ASSERT_TRUE(buffer.ExternalAsyncRecv("x", 1));
    EXPECT_FALSE(buffer.AsyncRecv(socket, 92160));
    EXPECT_EQ(Held(buffer), "x");
    char probe[8];
    EXPECT_EQ(::recv(pair.fds[0], probe, sizeof(probe), MSG_PEEK), 3);
}

TEST(SocketBuffer, AsyncRecvReportsPeerClose)
{
    SocketPair pair;
    ::shutdown(pair.fds[1], SHUT_WR);
    CQzSocketBuffer buffer(92160, 500000);
    CQzSocket socket(pair.fds[0]);
    uint32_t received = 7;
    EXPECT_TRUE(buffer.AsyncRecv(socket, 0, &received));
    EXPECT_EQ(received, 0u);
}

TEST(SocketBuffer, AsyncSendKeepsWhatTheSocketRefused)
{
    SocketPair pair;
    CQzSocketBuffer buffer(92160, 500000);
    CQzSocket socket(pair.fds[0]);
    std::string chunk(400000, 's');
    uint32_t sent = 0;
    ASSERT_TRUE(buffer.AsyncSend(socket, chunk.data(), static_cast<uint32_t>(chunk.size()), sent));
    EXPECT_LT(sent, chunk.size());
    EXPECT_EQ(buffer.GetSendSize(), chunk.size() - sent);

    // Full: a flush sends nothing and keeps everything.
    uint32_t more = 1;
    ASSERT_TRUE(buffer.AsyncSend(socket, nullptr, 0, more));
    EXPECT_EQ(more, 0u);
    EXPECT_EQ(buffer.GetSendSize(), chunk.size() - sent);

    // Past the send maximum the data is refused.
    EXPECT_FALSE(buffer.AsyncSend(socket, chunk.data(), static_cast<uint32_t>(chunk.size()), more));

    // Drain the peer and flush until everything has left, in order.
    std::string arrived;
    char scratch[65536];
    for (int round = 0; round < 10000 && arrived.size() < chunk.size(); ++round) {
        const ssize_t got = ::recv(pair.fds[1], scratch, sizeof(scratch), MSG_DONTWAIT);
        if (got > 0)
            arrived.append(scratch, static_cast<size_t>(got));
        ASSERT_TRUE(buffer.AsyncSend(socket, nullptr, 0, more));
    }
    EXPECT_EQ(arrived, chunk);
    EXPECT_TRUE(buffer.IsSendEmpty());
}

TEST(SocketBuffer, AsyncSendWithoutDataOrBlockDoesNothing)
{
    CQzSocketBuffer buffer(92160, 500000);
    CQzSocket none;
    uint32_t sent = 5;
    EXPECT_TRUE(buffer.AsyncSend(none, nullptr, 0, sent));
    EXPECT_EQ(sent, 0u);
}

TEST(SocketBuffer, CanQueueWithinFreeSpaceOrLimits)
{
    CQzSocketBuffer buffer(92160, 500000);
    EXPECT_TRUE(buffer.CanQueue(1000));
    EXPECT_TRUE(buffer.CanQueue(92160));
    EXPECT_FALSE(buffer.CanQueue(92161));
    std::string data(100, 'd');
    ASSERT_TRUE(buffer.ExternalAsyncSend(nullptr, 1, data.data(), 100, 30720));
    EXPECT_TRUE(buffer.CanQueue(0));
    EXPECT_TRUE(buffer.CanQueue(92060));
    EXPECT_FALSE(buffer.CanQueue(92061));
}

TEST(SocketBuffer, ResetDropsBothAreas)
{
    CQzSocketBuffer buffer(92160, 500000);
    ASSERT_TRUE(buffer.ExternalAsyncRecv("abc", 3));
    ASSERT_TRUE(buffer.ExternalAsyncSend(nullptr, 1, "def", 3, 30720));
    buffer.Reset();
    EXPECT_EQ(buffer.GetSize(), 0u);
    EXPECT_TRUE(buffer.IsSendEmpty());
}
