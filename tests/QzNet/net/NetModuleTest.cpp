#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "QzNet/CQzNetModule.h"
#include "QzNet/CQzSocket.h"
#include "tests/QzNet/net/NetErrorSink.h"
#include "QzUtils/QzUtilsHelpers.h"

TEST(SocketErrors, CodeJoinsTheWindowsSocketsNumber)
{
    EXPECT_EQ(QzSocketErrorCode(WSAECONNRESET), 0x83002746u);
    EXPECT_EQ(QzSocketErrorCode(0), 0x83000000u);
}

TEST(SocketErrors, ErrnoMapsToWindowsSocketsNumbers)
{
    struct Case {
        int error;
        int32_t number;
    };
    const Case cases[] = {
        {EAGAIN, WSAEWOULDBLOCK},
        {EWOULDBLOCK, WSAEWOULDBLOCK},
        {EINPROGRESS, WSAEINPROGRESS},
        {EMSGSIZE, WSAEMSGSIZE},
        {ECONNRESET, WSAECONNRESET},
        {ECONNREFUSED, WSAECONNREFUSED},
        {EADDRINUSE, WSAEADDRINUSE},
        {ETIMEDOUT, WSAETIMEDOUT},
        {ENOTCONN, WSAENOTCONN},
        {EPIPE, WSAESHUTDOWN},
        {EHOSTUNREACH, WSAEHOSTUNREACH},
        {0, 0},
        {ENOENT, ENOENT}, // no socket meaning: passed on unchanged
    };
    for (const Case& c : cases)
        EXPECT_EQ(QzSocketErrorFromErrno(c.error), c.number) << c.error;
}

TEST(SocketErrors, LastErrorIsPerThreadAndTakenFromErrno)
{
    errno = ECONNRESET;
    EXPECT_EQ(QzTakeSocketErrno(), WSAECONNRESET);
    EXPECT_EQ(QzGetLastSocketError(), WSAECONNRESET);
    QzSetLastSocketError(WSAEMSGSIZE);
    EXPECT_EQ(QzGetLastSocketError(), WSAEMSGSIZE);
    // Reporting keeps the number for the caller to branch on.
    QzReportSocketError(QZ_NET_TEXT_BIND, "1.2.3.4:5");
    EXPECT_EQ(QzGetLastSocketError(), WSAEMSGSIZE);
}

TEST(SocketErrors, TextTableHoldsEveryText)
{
    EXPECT_STREQ(QzNetErrorText(10), "Cannot create a TCP/IP socket.");
    EXPECT_STREQ(QzNetErrorText(40), "Cannot connect to \"%s\" with ip address of \"%s\".");
    EXPECT_STREQ(QzNetErrorText(170), "Cannot set socket to blocking or non-blocking.");
    EXPECT_EQ(QzNetErrorText(15), nullptr);
    int count = 0;
    for (const QzErrorTextEntry* entry = g_qzNetErrorTexts; entry->textId != 0; ++entry)
        ++count;
    EXPECT_EQ(count, 17);
}

TEST(NetInit, OnlyTheFirstUserStartsAndTheLastStops)
{
    const int32_t helpers = QzUtilsHelpersUsers();
    const int32_t users = QzNetUsers();
    EXPECT_EQ(QzNetInit(), 0);
    EXPECT_EQ(QzNetInit(), 0);
    EXPECT_EQ(QzNetUsers(), users + 2);
    EXPECT_EQ(QzUtilsHelpersUsers(), helpers + (users == 0 ? 1 : 0));
    QzNetExit();
    EXPECT_EQ(QzUtilsHelpersUsers(), helpers + (users == 0 ? 1 : 0));
    QzNetExit();
    EXPECT_EQ(QzNetUsers(), users);
    EXPECT_EQ(QzUtilsHelpersUsers(), helpers);
}

TEST(NetModule, InitCountsAUserAndTextsComeFromItsTable)
{
    auto* module = new CQzNetModule;
    module->SetErrorTables(g_qzNetErrorCodes, g_qzNetErrorTexts);
    QzSetNetModule(module);
    const int32_t users = QzNetUsers();
    EXPECT_TRUE(module->Init());
    EXPECT_TRUE(module->Init());
    EXPECT_EQ(QzNetUsers(), users + 2);
    EXPECT_STREQ(QzNetErrorText(130), "Cannot send socket data.");
    module->Term();
    module->Term();
    EXPECT_EQ(QzNetUsers(), users);
    QzSetNetModule(nullptr);
    module->Release();
}

TEST(NetModule, SocketFailuresReachTheSinksWithCodeAndText)
{
    NetErrorSinkScope scope;
    ASSERT_TRUE(scope.added);

    CQzSocket first;
    ASSERT_TRUE(first.CreateBoundUdp(CQzIPAddress(0x7F000001, 0)));
    CQzIPAddress local;
    ASSERT_TRUE(first.GetSockName(local));
    CQzSocket second;
    EXPECT_FALSE(second.CreateBoundUdp(local));
    first.Close();

    // A connection the peer resets: the read fails with 10054.
    CQzSocket listener;
    ASSERT_TRUE(listener.CreateListener(CQzIPAddress(0x7F000001, 0)));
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
    linger abortive{1, 0};
    ::setsockopt(client, SOL_SOCKET, SO_LINGER, &abortive, sizeof(abortive));
    ::close(client);
    ASSERT_EQ(served.WaitReadable(2000), 1);
    char buffer[16];
    uint32_t received = 0;
    EXPECT_FALSE(served.Recv(buffer, sizeof(buffer), received, 0));
    CQzIPAddress servedAddress;
    ASSERT_TRUE(served.GetSockName(servedAddress));
    served.Close();
    listener.Close();

    const std::vector<NetErrorSink::Report> reports = scope.sink.Reports();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].code, 0x83000000u | WSAEADDRINUSE);
    EXPECT_EQ(reports[0].level, 6u);
    EXPECT_EQ(reports[0].description, "Cannot bind to \"" + std::string(local.ToString(true)) + "\".");
    EXPECT_EQ(reports[1].code, 0x83002746u);
    EXPECT_EQ(reports[1].description,
              "Cannot read on \"" + std::string(servedAddress.ToString(true)) + "\".");
}
