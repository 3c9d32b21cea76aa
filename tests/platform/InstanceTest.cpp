#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <poll.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "platform/instance/QzPlatformInstance.h"
#include "platform/time/QzPlatformTime.h"

namespace
{

// Every test gets its own private runtime folder.
class PlatformInstance : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/qz-instance-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_root = pattern;
        setenv("XDG_RUNTIME_DIR", m_root.c_str(), 1);
    }
    void TearDown() override
    {
        std::filesystem::remove_all(m_root);
        unsetenv("XDG_RUNTIME_DIR");
    }
    std::string m_root;
};

} // namespace

TEST_F(PlatformInstance, RuntimeDirIsPrivateSubfolder)
{
    std::string dir;
    ASSERT_TRUE(QzInstanceRuntimeDir(&dir));
    EXPECT_EQ(dir, m_root + "/wembrel");
    struct stat st {
    };
    ASSERT_EQ(lstat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(PlatformInstance, RuntimeDirOpenToOthersIsNotUsed)
{
    ASSERT_EQ(chmod(m_root.c_str(), 0755), 0);
    std::string dir;
    ASSERT_TRUE(QzInstanceRuntimeDir(&dir));
    EXPECT_EQ(dir.find(m_root), std::string::npos);
    EXPECT_NE(dir.find("wembrel-" + std::to_string(geteuid())), std::string::npos);
}

TEST_F(PlatformInstance, NamesThatAreNotPlainFileNamesAreRefused)
{
    EXPECT_TRUE(QzInstanceNameIsSafe("ZelWembrelF0446FF90C2C4f479BADDD7B959E0E55"));
    EXPECT_TRUE(QzInstanceNameIsSafe("a..b"));
    for (const char* bad : {"", ".", "..", "a/b", "/abs", "../up"})
        EXPECT_FALSE(QzInstanceNameIsSafe(bad)) << bad;
    EXPECT_FALSE(QzInstanceNameIsSafe(nullptr));
    EXPECT_TRUE(QzInstanceNameIsSafe(std::string(kQzInstanceMaxName, 'x').c_str()));
    EXPECT_FALSE(QzInstanceNameIsSafe(std::string(kQzInstanceMaxName + 1, 'x').c_str()));

    CQzInstanceMutex mutex;
    bool exists = true;
    EXPECT_FALSE(mutex.Create("../escape", &exists));
    EXPECT_FALSE(exists);
    EXPECT_FALSE(std::filesystem::exists(m_root + "/escape.lock"));
}

TEST_F(PlatformInstance, SecondHolderSeesMutexUntilFirstCloses)
{
    CQzInstanceMutex first, second;
    bool exists = true;
    ASSERT_TRUE(first.Create("MutexA", &exists));
    EXPECT_FALSE(exists);
    EXPECT_TRUE(first.IsHeld());

    ASSERT_TRUE(second.Create("MutexA", &exists));
    EXPECT_TRUE(exists);
    EXPECT_FALSE(second.IsHeld());

    CQzInstanceMutex other;
    ASSERT_TRUE(other.Create("MutexB", &exists));
    EXPECT_FALSE(exists);

    first.Close();
    ASSERT_TRUE(second.Create("MutexA", &exists));
    EXPECT_FALSE(exists);
    EXPECT_TRUE(second.IsHeld());
}

TEST_F(PlatformInstance, CopyDataArrivesWithItsBytesAndResult)
{
    std::promise<QzInstanceMessage> got;
    int calls = 0;
    CQzInstanceWindow window;
    ASSERT_TRUE(window.Create("WndClass", [&](const QzInstanceMessage& m) -> uint32_t {
        if (++calls == 3)
            got.set_value(m);
        return m.kind == QZ_INSTANCE_COPY_DATA ? 77u : 1u;
    }));
    EXPECT_FALSE(CQzInstanceWindow().Create("WndClass", [](const QzInstanceMessage&) { return 0u; }))
        << "a live window of the class exists";

    CQzInstanceWindowRef ref;
    ASSERT_TRUE(ref.Find("WndClass"));
    EXPECT_TRUE(ref.ShowWindow(1));
    EXPECT_TRUE(ref.BringToTop());
    const char bytes[] = "abc\0def";
    uint32_t result = 0;
    ASSERT_TRUE(ref.SendCopyData(0xC123, bytes, sizeof(bytes), &result));
    EXPECT_EQ(result, 77u);

    QzInstanceMessage m = got.get_future().get();
    EXPECT_EQ(m.kind, QZ_INSTANCE_COPY_DATA);
    EXPECT_EQ(m.dwData, 0xC123u);
    EXPECT_EQ(std::string(m.data.begin(), m.data.end()), std::string(bytes, sizeof(bytes)));
}

TEST_F(PlatformInstance, FindFailsWithoutWindowAndAfterDestroy)
{
    CQzInstanceWindowRef ref;
    EXPECT_FALSE(ref.Find("Nobody"));
    EXPECT_FALSE(ref.BringToTop());
    {
        CQzInstanceWindow window;
        ASSERT_TRUE(window.Create("Gone", [](const QzInstanceMessage&) { return 0u; }));
        ASSERT_TRUE(ref.Find("Gone"));
    }
    EXPECT_FALSE(ref.BringToTop());
    EXPECT_FALSE(ref.Find("Gone"));
}

TEST_F(PlatformInstance, StaleSocketOfDeadInstanceIsReplaced)
{
    std::string dir;
    ASSERT_TRUE(QzInstanceRuntimeDir(&dir));
    // A bound socket nobody listens on, as a crashed instance leaves it.
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::string path = dir + "/Stale.sock";
    std::strcpy(a.sun_path, path.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    close(fd);

    CQzInstanceWindow window;
    ASSERT_TRUE(window.Create("Stale", [](const QzInstanceMessage&) { return 5u; }));
    CQzInstanceWindowRef ref;
    ASSERT_TRUE(ref.Find("Stale"));
    uint32_t result = 0;
    EXPECT_TRUE(ref.SendCopyData(1, nullptr, 0, &result));
    EXPECT_EQ(result, 5u);
}

TEST_F(PlatformInstance, OversizedOrGarbageFramesAreDropped)
{
    int calls = 0;
    CQzInstanceWindow window;
    ASSERT_TRUE(
        window.Create("Guarded", [&](const QzInstanceMessage&) { return static_cast<uint32_t>(++calls); }));
    CQzInstanceWindowRef ref;
    ASSERT_TRUE(ref.Find("Guarded"));
    std::vector<uint8_t> big(kQzInstanceMaxCopyData + 1);
    EXPECT_FALSE(ref.SendCopyData(1, big.data(), static_cast<uint32_t>(big.size()), nullptr));
    ref.Close();

    // A frame claiming more than the limit: the connection is closed unanswered.
    std::string dir;
    ASSERT_TRUE(QzInstanceRuntimeDir(&dir));
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, (dir + "/Guarded.sock").c_str());
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    uint8_t header[24] = {'Q', 'Z', 'I', 'W', 3, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x7F};
    ASSERT_EQ(send(fd, header, sizeof(header), MSG_NOSIGNAL), static_cast<ssize_t>(sizeof(header)));
    uint8_t reply[4];
    EXPECT_EQ(recv(fd, reply, sizeof(reply), 0), 0);
    close(fd);

    // The window still serves well-formed senders.
    ASSERT_TRUE(ref.Find("Guarded"));
    uint32_t result = 0;
    EXPECT_TRUE(ref.SendCopyData(1, "x", 1, &result));
    EXPECT_EQ(result, 1u);
    EXPECT_EQ(calls, 1);
}

TEST_F(PlatformInstance, FolderTakenByOthersFallsBackToTheUsersCacheOrRefuses)
{
    // The runtime folder open to others, the temp folder's name already taken.
    ASSERT_EQ(chmod(m_root.c_str(), 0755), 0);
    std::string temp = m_root + "/tmp";
    std::string taken = temp + "/wembrel-" + std::to_string(geteuid());
    std::filesystem::create_directories(taken);
    ASSERT_EQ(chmod(taken.c_str(), 0755), 0);
    setenv("TMPDIR", temp.c_str(), 1);
    setenv("XDG_CACHE_HOME", (m_root + "/home/.cache").c_str(), 1);

    std::string dir;
    ASSERT_TRUE(QzInstanceRuntimeDir(&dir));
    EXPECT_EQ(dir, m_root + "/home/.cache/wembrel");
    struct stat st {
    };
    ASSERT_EQ(lstat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    {
        CQzInstanceMutex first, second;
        bool exists = true;
        ASSERT_TRUE(first.Create("Fallback", &exists));
        EXPECT_FALSE(exists);
        ASSERT_TRUE(second.Create("Fallback", &exists));
        EXPECT_TRUE(exists) << "both starts agree on the folder";
    }

    // No safe folder at all: no mutex, rather than one that fails open.
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    EXPECT_FALSE(QzInstanceRuntimeDir(&dir));
    CQzInstanceMutex mutex;
    bool exists = true;
    EXPECT_FALSE(mutex.Create("Fallback", &exists));
    EXPECT_FALSE(exists);
    unsetenv("TMPDIR");
    unsetenv("XDG_CACHE_HOME");
}

namespace
{

// Connects to a window's socket as a raw peer.
int RawPeer(const char* className)
{
    std::string dir;
    if (!QzInstanceRuntimeDir(&dir))
        return -1;
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, (dir + "/" + className + ".sock").c_str());
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A peer that sends the start of a frame (claiming 100 bytes of data) one byte at a time
// when told, then holds the connection.
struct ByteSender {
    explicit ByteSender(int fd) : fd(fd) {}
    ~ByteSender()
    {
        if (fd >= 0)
            close(fd);
    }
    // Sends the frame's next byte and waits until the window has read it (the socket
    // holds nothing unread of ours); false when it was not read (the connection went).
    bool SendAndWaitRead()
    {
        static const uint8_t frame[16] = {'Q', 'Z', 'I', 'W', 3, 0, 0, 0, 0, 0, 0, 0, 100, 0, 0, 0};
        const uint8_t byte = sent < sizeof(frame) ? frame[sent] : 'x';
        if (send(fd, &byte, 1, MSG_NOSIGNAL) != 1)
            return false;
        ++sent;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            int unread = 0;
            if (ioctl(fd, SIOCOUTQ, &unread) != 0)
                return false;
            if (unread == 0)
                return true;
            if (ClosedWithin(std::chrono::milliseconds(0)) || std::chrono::steady_clock::now() > end)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    // True when the other end closed within the limit (a close that left some of our
    // bytes unread resets the connection).
    bool ClosedWithin(std::chrono::milliseconds limit)
    {
        pollfd p{fd, POLLIN, 0};
        uint8_t byte;
        if (poll(&p, 1, static_cast<int>(limit.count())) != 1)
            return false;
        const ssize_t got = recv(fd, &byte, 1, MSG_DONTWAIT);
        return got == 0 || (got < 0 && errno == ECONNRESET);
    }
    int fd;
    size_t sent = 0;
};

} // namespace

TEST_F(PlatformInstance, TricklingSenderIsCutOffAfterItsFrameDeadline)
{
    int calls = 0;
    CQzInstanceWindow window;
    ASSERT_TRUE(
        window.Create("Trickled", [&](const QzInstanceMessage&) { return static_cast<uint32_t>(++calls); }));
    QzPlatformClockDrive(5000);
    {
        // The frame's clock starts with its first byte.
        ByteSender sender(RawPeer("Trickled"));
        ASSERT_GE(sender.fd, 0);
        for (int i = 0; i < 3; ++i)
            ASSERT_TRUE(sender.SendAndWaitRead()) << i;
        QzPlatformClockAdvance(999);
        // Two bytes read after the clock moved: between them the window looked at the clock
        // and kept the sender.
        EXPECT_TRUE(sender.SendAndWaitRead() && sender.SendAndWaitRead()) << "cut off before its second";
        QzPlatformClockAdvance(2);
        EXPECT_TRUE(sender.ClosedWithin(std::chrono::milliseconds(10000)));
    }
    QzPlatformClockRelease();
    // Well-formed senders are served again.
    CQzInstanceWindowRef ref;
    ASSERT_TRUE(ref.Find("Trickled"));
    uint32_t result = 0;
    EXPECT_TRUE(ref.SendCopyData(1, "x", 1, &result));
    EXPECT_EQ(result, 1u);
}

// The sender never finishes its frame and the clock stands still, so its deadline never
// comes: only a Destroy that does not wait for it returns (and cuts the sender off). The
// request alone, without the wait, already ends the serving thread.
TEST_F(PlatformInstance, DestroyDoesNotWaitForATricklingSender)
{
    for (const bool requestFirst : {false, true}) {
        SCOPED_TRACE(requestFirst ? "request, then destroy" : "destroy");
        CQzInstanceWindow window;
        ASSERT_TRUE(window.Create("Closing", [](const QzInstanceMessage&) { return 1u; }));
        QzPlatformClockDrive(5000);
        {
            ByteSender sender(RawPeer("Closing"));
            ASSERT_GE(sender.fd, 0);
            for (int i = 0; i < 3; ++i)
                ASSERT_TRUE(sender.SendAndWaitRead()) << i;
            if (requestFirst) {
                window.RequestDestroy();
                EXPECT_TRUE(sender.ClosedWithin(std::chrono::milliseconds(10000)))
                    << "the request did not reach the serving thread";
            }
            window.Destroy();
            EXPECT_TRUE(sender.ClosedWithin(std::chrono::milliseconds(10000)));
        }
        QzPlatformClockRelease();
        CQzInstanceWindowRef ref;
        EXPECT_FALSE(ref.Find("Closing"));
    }
}
