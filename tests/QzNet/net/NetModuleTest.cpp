#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "CQzNetModule.h"
#include "QzUtilsHelpers.h"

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
        {EAGAIN, WSAEWOULDBLOCK},      {EWOULDBLOCK, WSAEWOULDBLOCK}, {EINPROGRESS, WSAEINPROGRESS},
        {EMSGSIZE, WSAEMSGSIZE},       {ECONNRESET, WSAECONNRESET},   {ECONNREFUSED, WSAECONNREFUSED},
        {EADDRINUSE, WSAEADDRINUSE},   {ETIMEDOUT, WSAETIMEDOUT},     {ENOTCONN, WSAENOTCONN},
        {EPIPE, WSAESHUTDOWN},         {EHOSTUNREACH, WSAEHOSTUNREACH}, {0, 0},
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
    for (const STQzNetErrorText* entry = g_qzNetErrorTexts; entry->id != 0; ++entry)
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
