#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "QzNet/CQzIPAddress.h"
#include "QzUtils/QzUtilsHelpers.h"
#include "app/ZelShellHelpers.h"
#include "tests/support/QzFinishesWithin.h"
#include "tests/support/QzLocalHttpServer.h"

TEST(ShellHttpFetch, OnlyANonEmpty2xxAnswerSucceeds)
{
    LocalHttpServer server;
    struct Case {
        const char* path;
        bool ok;
    } cases[] = {{"/ok", true},
                 {"/redirect/2", true},
                 {"/empty", false},
                 {"/missing", false},
                 {"/server-error", false}};
    for (const Case& c : cases) {
        uint8_t* data = reinterpret_cast<uint8_t*>(1);
        uint32_t length = 1;
        CQzString url(server.Url(c.path).c_str());
        EXPECT_EQ(ZelHTTPFetch(url, nullptr, 0, &data, &length, 5000, false, nullptr, nullptr), c.ok)
            << c.path;
        if (c.ok) {
            ASSERT_NE(data, nullptr);
            EXPECT_EQ(std::string(reinterpret_cast<char*>(data), length), "hello");
            EXPECT_EQ(data[length], 0);
            EXPECT_GE(QzBlockSize(data), length + 1u);
            QzFree(data);
        } else {
            EXPECT_EQ(data, nullptr) << c.path;
            EXPECT_EQ(length, 0u) << c.path;
        }
    }
}

TEST(ShellHttpFetch, PostsFormWithAgentAndAcceptTypes)
{
    LocalHttpServer server;
    const char body[] = "user=a%20b";
    const char* accept[] = {"text/plain", nullptr};
    uint8_t* data = nullptr;
    uint32_t length = 0;
    ASSERT_TRUE(ZelHTTPFetch(CQzString(server.Url("/echo").c_str()), body, std::strlen(body), &data, &length,
                             0, true, accept, "Agent/1"));
    std::string echo(reinterpret_cast<char*>(data), length);
    QzFree(data);
    EXPECT_EQ(echo.rfind("POST /echo HTTP/1.0\r\n", 0), 0u);
    EXPECT_NE(echo.find("User-Agent: Agent/1\r\n"), std::string::npos);
    EXPECT_NE(echo.find("Accept: text/plain\r\n"), std::string::npos);
    EXPECT_NE(echo.find("Content-Type: application/x-www-form-urlencoded\r\n"), std::string::npos);
    EXPECT_EQ(echo.substr(echo.size() - std::strlen(body)), body);
}

TEST(ShellCopies, DuplicatesAreFreshHeapBlocks)
{
    EXPECT_EQ(DuplicateBytes("abc", 0), nullptr);
    EXPECT_EQ(DuplicateBytes(nullptr, 3), nullptr);
    void* copy = DuplicateBytes("abc", 3);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(std::memcmp(copy, "abc", 3), 0);
    FreeSettingBlock(copy);

    const char16_t wide[] = u"h\u00e9llo";
    EXPECT_EQ(DuplicateWideChars(wide, 0), nullptr);
    EXPECT_EQ(DuplicateWideChars(nullptr, 2), nullptr);
    char16_t* w = DuplicateWideChars(wide, 5);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(std::u16string(w, 5), std::u16string(wide, 5));
    EXPECT_GE(QzBlockSize(w), 10u);
    QzFree(w);
}

TEST(ShellLocalAddress, RouteToLoopbackLeavesFromLoopback)
{
    CQzIPAddress local;
    ASSERT_TRUE(ZelLocalAddressTowards(CQzIPAddress(0x7F000001u, 5060), &local));
    EXPECT_EQ(local.GetIP(), 0x7F000001u);
    EXPECT_FALSE(ZelLocalAddressTowards(CQzIPAddress(), &local));
}

// A component blocked in a fetch cannot hear its shut-down phase: stopping the fetches
// ends the one in flight at once and fails the next, until they are allowed again.
TEST(ShellHttpFetch, StoppingEndsAFetchInFlightUntilAllowedAgain)
{
    LocalHttpServer server;
    std::thread stopper([&] {
        while (server.Requests() == 0)
            std::this_thread::yield(); // the fetch is on the wire, not waiting for a timer
        ZelStopHTTPFetches();
    });
    // The trickling answer would take a minute.
    EXPECT_TRUE(QzFinishesWithin(std::chrono::seconds(10), [&] {
        uint8_t* data = nullptr;
        uint32_t length = 0;
        EXPECT_FALSE(ZelHTTPFetch(CQzString(server.Url("/trickle").c_str()), nullptr, 0, &data, &length,
                                  60000, false, nullptr, nullptr));
    }));
    stopper.join();

    uint8_t* data = nullptr;
    uint32_t length = 0;
    const CQzString ok(server.Url("/ok").c_str());
    EXPECT_FALSE(ZelHTTPFetch(ok, nullptr, 0, &data, &length, 5000, false, nullptr, nullptr));
    ZelAllowHTTPFetches();
    ASSERT_TRUE(ZelHTTPFetch(ok, nullptr, 0, &data, &length, 5000, false, nullptr, nullptr));
    QzFree(data);
}
