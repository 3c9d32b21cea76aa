// Opening a web page: a fake xdg-open first on PATH records the arguments it was given
// and the signals it was started with blocked.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "platform/gui/QzPlatformOpenUrl.h"

namespace
{

class OpenUrlTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/qz-openurl-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
        const std::string script = m_dir + "/xdg-open";
        std::ofstream f(script);
        // The count, one line per argument, then the blocked-signal mask (a shell would
        // clear the mask first); written aside and renamed, so the test never reads half
        // a file.
        f << "#!/usr/bin/env python3\n"
             "import os, sys\n"
             "out = '"
          << m_dir
          << "/argv'\n"
             "mask = [l for l in open('/proc/self/status') if l.startswith('SigBlk')][0]\n"
             "with open(out + '.tmp', 'w') as f:\n"
             "    f.write('%d\\n' % (len(sys.argv) - 1) + ''.join(a + '\\n' for a in sys.argv[1:]) + mask)\n"
             "os.rename(out + '.tmp', out)\n";
        f.close();
        chmod(script.c_str(), 0755);
        const char* path = std::getenv("PATH");
        m_oldPath = path != nullptr ? path : "";
        setenv("PATH", (m_dir + ":" + m_oldPath).c_str(), 1);
    }
    void TearDown() override
    {
        setenv("PATH", m_oldPath.c_str(), 1);
        std::filesystem::remove_all(m_dir);
    }

    // What the fake opener wrote; waits for the child process (not for any timer of
    // the program) and gives up after five seconds.
    std::string Recorded()
    {
        const std::string file = m_dir + "/argv";
        for (int i = 0; i < 500 && !std::filesystem::exists(file); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::ifstream f(file);
        std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        std::filesystem::remove(file);
        return text;
    }

    std::string m_dir;
    std::string m_oldPath;
};

TEST_F(OpenUrlTest, WebAddressIsTheOpenersOneArgumentWithNoSignalBlocked)
{
    // The program blocks its quit signals; the opener must not inherit that.
    sigset_t quit, old;
    sigemptyset(&quit);
    sigaddset(&quit, SIGTERM);
    sigaddset(&quit, SIGINT);
    pthread_sigmask(SIG_BLOCK, &quit, &old);
    const std::string url = "https://pay.test/?q=`touch${IFS}" + m_dir + "/x`;$(id)|e&c='d'>/dev/null";
    const bool opened = QzPlatformOpenUrl(url.c_str());
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ASSERT_TRUE(opened);
    EXPECT_EQ(Recorded(), "1\n" + url + "\nSigBlk:\t0000000000000000\n");
    EXPECT_FALSE(std::filesystem::exists(m_dir + "/x"));

    ASSERT_TRUE(QzPlatformOpenUrl("HTTP://Example.test/"));
    EXPECT_EQ(Recorded().substr(0, 23), "1\nHTTP://Example.test/\n");
}

TEST_F(OpenUrlTest, AnythingButAWebAddressIsRefused)
{
    for (const char* url : {"", "file:///etc/passwd", "javascript:alert(1)", "custom_login", "/usr/bin/xterm",
                            "-http://x.test", "http://", "https:///path", "ftp://x.test/",
                            "http://x.test/a b", "http://x.test/\nsecond", "mailto:a@b.test"}) {
        EXPECT_FALSE(QzPlatformIsWebUrl(url)) << url;
        EXPECT_FALSE(QzPlatformOpenUrl(url)) << url;
    }
    EXPECT_FALSE(QzPlatformOpenUrl(nullptr));
    EXPECT_FALSE(std::filesystem::exists(m_dir + "/argv"));
}

} // namespace
