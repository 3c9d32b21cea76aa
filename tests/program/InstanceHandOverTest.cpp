// Two real processes: this test holds the single-instance mutex and the main window
// class as the first instance does, and starts the program as the second one.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "program/CZelWembrelModule.h"
#include "platform/instance/QzPlatformInstance.h"
#include "platform/registry/QzRegistryStore.h"

extern char** environ;

namespace
{

class InstanceHandOver : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/qz-handover-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
        setenv("XDG_RUNTIME_DIR", m_dir.c_str(), 1);
        setenv("WEMBREL_REGISTRY", (m_dir + "/registry.db").c_str(), 1);
    }
    void TearDown() override
    {
        unsetenv("XDG_RUNTIME_DIR");
        unsetenv("WEMBREL_REGISTRY");
        std::filesystem::remove_all(m_dir);
    }

    // Runs the program to its end (at most 20 s); its exit status, -2 when it hung. With
    // stopWhenRunning, a program that comes up gets SIGTERM once it says it runs.
    // whileRunning, when given, is called with its process id at each look while it runs.
    int Run(const std::vector<std::string>& args, bool stopWhenRunning = false,
            const std::function<void(pid_t)>& whileRunning = nullptr)
    {
        std::vector<char*> argv;
        std::string program = WEMBREL_PROGRAM;
        argv.push_back(program.data());
        std::vector<std::string> copies(args);
        for (std::string& a : copies)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        std::string errPath = m_dir + "/stderr.txt";
        posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        pid_t pid = 0;
        int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0)
            return -3;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        int status = 0;
        bool stopSent = false;
        while (waitpid(pid, &status, WNOHANG) == 0) {
            if (stopWhenRunning && !stopSent &&
                ReadFile(errPath).find("wembrel: running") != std::string::npos) {
                kill(pid, SIGTERM);
                stopSent = true;
            }
            if (whileRunning)
                whileRunning(pid);
            if (std::chrono::steady_clock::now() > deadline) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                return -2;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        m_stderr = ReadFile(errPath);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // Whether the process's main thread is asleep in a timed wait (the standard library's
    // sleep), as the kernel tells it to the parent.
    static bool MainThreadSleeps(pid_t pid)
    {
        std::ifstream file("/proc/" + std::to_string(pid) + "/syscall");
        long number = -1;
        file >> number;
        return file && (number == SYS_clock_nanosleep || number == SYS_nanosleep);
    }

    static std::string ReadFile(const std::string& path)
    {
        std::ifstream file(path);
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }

    // Plays the running instance: the mutex and the main window.
    void BecomeFirstInstance()
    {
        bool exists = true;
        ASSERT_TRUE(m_mutex.Create(ZEL_INSTANCE_MUTEX_NAME, &exists));
        ASSERT_FALSE(exists);
        ASSERT_TRUE(m_window.Create(ZEL_MAIN_WINDOW_CLASS, [this](const QzInstanceMessage& m) {
            std::lock_guard<std::mutex> lock(m_lock);
            m_received.push_back(m);
            return 1u;
        }));
    }

    std::string m_dir;
    std::string m_stderr;
    CQzInstanceMutex m_mutex;
    CQzInstanceWindow m_window;
    std::mutex m_lock;
    std::vector<QzInstanceMessage> m_received;
};

} // namespace

TEST_F(InstanceHandOver, SecondStartHandsItsDialTargetToTheFirst)
{
    BecomeFirstInstance();
    EXPECT_EQ(Run({"-HEADLESS", "sip:200@pbx1", "second-target"}), 255) << m_stderr;

    std::lock_guard<std::mutex> lock(m_lock);
    ASSERT_EQ(m_received.size(), 3u);
    EXPECT_EQ(m_received[0].kind, QZ_INSTANCE_SHOW_WINDOW);
    EXPECT_EQ(m_received[0].param, 1u);
    EXPECT_EQ(m_received[1].kind, QZ_INSTANCE_BRING_TO_TOP);
    const QzInstanceMessage& copy = m_received[2];
    EXPECT_EQ(copy.kind, QZ_INSTANCE_COPY_DATA);
    EXPECT_EQ(copy.dwData, ZelInstanceMessageId());
    const std::string want = std::string(ZEL_INSTANCE_MESSAGE_NAME) + "sip:200@pbx1" + std::string(1, '\0');
    EXPECT_EQ(std::string(copy.data.begin(), copy.data.end()), want) << "name, target and NUL, nothing more";

    COPYDATASTRUCT cds;
    cds.dwData = static_cast<uintptr_t>(copy.dwData);
    cds.cbData = static_cast<uint32_t>(copy.data.size());
    cds.lpData = copy.data.data();
    EXPECT_STREQ(ParseInstanceCopyData(&cds).GetString(), "sip:200@pbx1");
}

TEST_F(InstanceHandOver, SecondStartWithoutTargetOnlyBringsTheFirstToFront)
{
    BecomeFirstInstance();
    EXPECT_EQ(Run({"-headless"}), 255) << m_stderr;
    std::lock_guard<std::mutex> lock(m_lock);
    ASSERT_EQ(m_received.size(), 2u);
    EXPECT_EQ(m_received[0].kind, QZ_INSTANCE_SHOW_WINDOW);
    EXPECT_EQ(m_received[1].kind, QZ_INSTANCE_BRING_TO_TOP);
}

TEST_F(InstanceHandOver, FirstStartLoadsItsSettingsAndEndsCleanly)
{
    // It runs until stopped; SIGTERM ends it the way the user's exit does.
    EXPECT_EQ(Run({"-headless", "-r=SOFTWARE\\Test\\HandOver"}, true), 0) << m_stderr;
    EXPECT_NE(m_stderr.find("wembrel: running"), std::string::npos) << m_stderr;
    // Its settings went under the root it was given.
    QzRegStoreClose();
    EXPECT_EQ(QzRegStoreOpenKey(HKEY_CURRENT_USER, "SOFTWARE\\Test\\HandOver"), 0u);
    QzRegStoreClose();
}

TEST_F(InstanceHandOver, RefusedOptionsEndTheProgramWithTheReason)
{
    EXPECT_EQ(Run({"-r="}), 255);
    EXPECT_NE(m_stderr.find("The settings root given with -r= is empty."), std::string::npos) << m_stderr;
    EXPECT_EQ(Run({"-m=../x"}), 255);
    EXPECT_NE(m_stderr.find("-m="), std::string::npos) << m_stderr;
}

TEST_F(InstanceHandOver, SecondStartWaitsForTheFirstToTakeHandOvers)
{
    // The first start holds its lock but is still coming up: no window yet. Its window
    // opens once the second has looked for it and sleeps before it looks again.
    bool exists = true;
    ASSERT_TRUE(m_mutex.Create(ZEL_INSTANCE_MUTEX_NAME, &exists));
    bool opened = false;
    const int result = Run({"-headless", "5551234"}, false, [&](pid_t second) {
        if (opened || !MainThreadSleeps(second))
            return;
        opened = m_window.Create(ZEL_MAIN_WINDOW_CLASS, [this](const QzInstanceMessage& m) {
            std::lock_guard<std::mutex> lock(m_lock);
            m_received.push_back(m);
            return 1u;
        });
        ASSERT_TRUE(opened);
    });
    ASSERT_TRUE(opened) << "the second start never waited for the window";
    EXPECT_EQ(result, 255) << m_stderr;
    std::lock_guard<std::mutex> lock(m_lock);
    ASSERT_EQ(m_received.size(), 3u) << m_stderr;
    EXPECT_EQ(m_received[2].kind, QZ_INSTANCE_COPY_DATA);
    const std::string want = std::string(ZEL_INSTANCE_MESSAGE_NAME) + "5551234" + std::string(1, '\0');
    EXPECT_EQ(std::string(m_received[2].data.begin(), m_received[2].data.end()), want);
}

TEST_F(InstanceHandOver, HandOverThatFindsNoWindowSaysWhy)
{
    bool exists = true;
    ASSERT_TRUE(m_mutex.Create(ZEL_INSTANCE_MUTEX_NAME, &exists));
    EXPECT_EQ(Run({"-headless", "5551234"}), 255);
    EXPECT_NE(m_stderr.find("did not take hand-overs"), std::string::npos) << m_stderr;
    EXPECT_NE(m_stderr.find("5551234"), std::string::npos) << m_stderr;
}

TEST_F(InstanceHandOver, NoPrivateFolderForTheLockMeansNoStart)
{
    // Every candidate folder is open to others (as if someone else had made it).
    ASSERT_EQ(chmod(m_dir.c_str(), 0755), 0);
    std::string taken = m_dir + "/tmp/wembrel-" + std::to_string(geteuid());
    std::string cache = m_dir + "/cache/wembrel";
    for (const std::string& dir : {taken, cache}) {
        std::filesystem::create_directories(dir);
        ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    }
    setenv("TMPDIR", (m_dir + "/tmp").c_str(), 1);
    setenv("XDG_CACHE_HOME", (m_dir + "/cache").c_str(), 1);
    int result = Run({"-headless"}, true);
    unsetenv("TMPDIR");
    unsetenv("XDG_CACHE_HOME");
    EXPECT_EQ(result, 255) << m_stderr;
    EXPECT_NE(m_stderr.find("not starting"), std::string::npos) << m_stderr;
    EXPECT_EQ(m_stderr.find("wembrel: running"), std::string::npos) << m_stderr;
}
