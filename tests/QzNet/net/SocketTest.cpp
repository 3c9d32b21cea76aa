#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

#include "QzNet/CQzSocket.h"

namespace
{

constexpr uint32_t kLoopback = 0x7F000001;

bool IsOpen(int fd)
{
    return ::fcntl(fd, F_GETFD) != -1;
}

// A bound datagram socket on 127.0.0.1 with the port the system chose.
CQzSocket BoundUdp(CQzIPAddress& local)
{
    CQzSocket socket;
    EXPECT_TRUE(socket.CreateBoundUdp(CQzIPAddress(kLoopback, 0)));
    EXPECT_TRUE(socket.GetSockName(local));
    return socket;
}

} // namespace

TEST(Socket, CloseOfEmptyWrapperSucceeds)
{
    CQzSocket socket;
    EXPECT_TRUE(socket.Close());
    EXPECT_FALSE(socket.IsValid());
}

TEST(Socket, CreateClosesTheOldSocketAndMakesNonBlockingCloseOnExec)
{
    CQzSocket socket;
    ASSERT_TRUE(socket.Create(0));
    const int first = socket.GetHandle();
    ASSERT_TRUE(socket.Create(1));
    const int second = socket.GetHandle();
    if (second != first) {
        EXPECT_FALSE(IsOpen(first));
    }
    EXPECT_NE(::fcntl(second, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(::fcntl(second, F_GETFD) & FD_CLOEXEC, 0);
    int type = 0;
    socklen_t length = sizeof(type);
    ASSERT_EQ(::getsockopt(second, SOL_SOCKET, SO_TYPE, &type, &length), 0);
    EXPECT_EQ(type, SOCK_DGRAM);
    EXPECT_TRUE(socket.Close());
    EXPECT_FALSE(IsOpen(second));
}

TEST(Socket, DatagramRoundTripOnLoopback)
{
    CQzIPAddress aAddress, bAddress;
    CQzSocket a = BoundUdp(aAddress);
    CQzSocket b = BoundUdp(bAddress);
    EXPECT_EQ(aAddress.GetIP(), kLoopback);
    EXPECT_NE(aAddress.GetPort(), 0);

    ASSERT_TRUE(a.SendTo("hello", 5, bAddress, 0));
    ASSERT_EQ(b.WaitReadable(2000), 1);
    char buffer[64];
    uint32_t received = 0;
    CQzIPAddress sender;
    ASSERT_TRUE(b.RecvFrom(buffer, sizeof(buffer), received, sender, 0));
    EXPECT_EQ(std::string(buffer, received), "hello");
    EXPECT_TRUE(sender == aAddress);
    a.Close();
    b.Close();
}

TEST(Socket, PortUnreachableIsNotAFailure)
{
    // A port that was just free: bind, read the port, close.
    CQzIPAddress deadAddress;
    CQzSocket dead = BoundUdp(deadAddress);
    dead.Close();

    CQzIPAddress local;
    CQzSocket socket = BoundUdp(local);
    ASSERT_TRUE(socket.Connect(deadAddress));
    ASSERT_TRUE(socket.SendTo("x", 1, deadAddress, 0));
    ASSERT_EQ(socket.WaitReadable(2000), 1); // the ICMP report
    char buffer[16];
    uint32_t received = 99;
    CQzIPAddress sender;
    EXPECT_TRUE(socket.RecvFrom(buffer, sizeof(buffer), received, sender, 0));
    EXPECT_EQ(received, 0u);
    socket.Close();
}

TEST(Socket, WaitReadableTimesOut)
{
    CQzIPAddress local;
    CQzSocket socket = BoundUdp(local);
    // Nothing to read: 0 once the time-out passed, whether it polls or waits.
    for (const int32_t timeoutMs : {0, 60})
        EXPECT_EQ(socket.WaitReadable(timeoutMs), 0) << timeoutMs;
    // A datagram waiting is readable at once.
    ASSERT_TRUE(socket.SendTo("x", 1, local, 0));
    EXPECT_EQ(socket.WaitReadable(2000), 1);
    socket.Close();
}

TEST(Socket, BindToAnAddressInUseFailsWithItsNumber)
{
    CQzIPAddress local;
    CQzSocket first = BoundUdp(local);
    CQzSocket second;
    EXPECT_FALSE(second.CreateBoundUdp(local));
    EXPECT_EQ(QzGetLastSocketError(), WSAEADDRINUSE);
    EXPECT_FALSE(second.IsValid());
    first.Close();
}

TEST(Socket, FailingSetOptionReportsItsNumber)
{
    CQzSocket socket;
    ASSERT_TRUE(socket.Create(0));
    int value = 1;
    EXPECT_FALSE(socket.SetOption(SOL_SOCKET, 0x7FFF, &value, sizeof(value)));
    EXPECT_NE(QzGetLastSocketError(), 0);
    socket.Close();
}

TEST(Socket, LingerWhenOnIsAlwaysZeroSeconds)
{
    CQzSocket socket;
    ASSERT_TRUE(socket.Create(0));
    ASSERT_TRUE(socket.SetLinger(true, 5));
    linger option{};
    socklen_t length = sizeof(option);
    ASSERT_EQ(::getsockopt(socket.GetHandle(), SOL_SOCKET, SO_LINGER, &option, &length), 0);
    EXPECT_EQ(option.l_onoff, 1);
    EXPECT_EQ(option.l_linger, 0);
    socket.Close();
}

TEST(Socket, StreamAcceptSendRecvAndPeerClose)
{
    CQzSocket listener;
    ASSERT_TRUE(listener.CreateListener(CQzIPAddress(kLoopback, 0)));
    CQzIPAddress listenAddress;
    ASSERT_TRUE(listener.GetSockName(listenAddress));

    const int client = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in target;
    listenAddress.ToSockAddr(target);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&target), sizeof(target)), 0);

    ASSERT_EQ(listener.WaitReadable(2000), 1);
    CQzSocket served;
    CQzIPAddress peer;
    ASSERT_TRUE(listener.Accept(served, peer));
    EXPECT_EQ(peer.GetIP(), kLoopback);

    uint32_t sent = 0;
    ASSERT_TRUE(served.Send("ping", 4, sent, 0));
    EXPECT_EQ(sent, 4u);
    char buffer[16];
    ASSERT_EQ(::recv(client, buffer, sizeof(buffer), 0), 4);

    EXPECT_FALSE(served.Recv(nullptr, 4, sent, 0));
    // Nothing waiting on a non-blocking socket is a failure for Recv.
    uint32_t received = 0;
    EXPECT_FALSE(served.Recv(buffer, sizeof(buffer), received, 0));
    EXPECT_EQ(QzGetLastSocketError(), WSAEWOULDBLOCK);

    ::close(client);
    ASSERT_EQ(served.WaitReadable(2000), 1);
    EXPECT_TRUE(served.Recv(buffer, sizeof(buffer), received, 0));
    EXPECT_EQ(received, 0u);
    served.Close();
    listener.Close();
}

TEST(Socket, SendOnAFullSocketKeepsTheRestWithoutFailing)
{
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair), 0);
    CQzSocket socket(pair[0]);
    std::string chunk(65536, 'z');
    uint32_t sent = 1;
    int rounds = 0;
    do {
        ASSERT_TRUE(socket.Send(chunk.data(), static_cast<uint32_t>(chunk.size()), sent, 0));
    } while (sent > 0 && ++rounds < 1000);
    EXPECT_EQ(sent, 0u);
    ::close(pair[0]);
    ::close(pair[1]);
}

TEST(Socket, SendAfterPeerResetRaisesNoSignal)
{
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair), 0);
    ::close(pair[1]);
    CQzSocket socket(pair[0]);
    uint32_t sent = 0;
    EXPECT_FALSE(socket.Send("x", 1, sent, 0)); // EPIPE, never SIGPIPE
    EXPECT_EQ(QzGetLastSocketError(), WSAESHUTDOWN);
    socket.Close();
}
