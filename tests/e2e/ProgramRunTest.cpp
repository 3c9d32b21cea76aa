// The real program, started headless with a registry and XDG folders of its own: it
// comes up quickly, ends cleanly on SIGTERM or SIGINT, and a second start hands its dial
// target to the running one.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace
{

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const char kReady[] = "wembrel: running, started in ";

long StartUpMs(const std::string& text)
{
    size_t at = text.find(kReady);
    return at == std::string::npos ? -1 : std::strtol(text.c_str() + at + std::strlen(kReady), nullptr, 10);
}

// A private set of folders standing in for the user's: registry file, configuration,
// run-time, data and cache.
class Sandbox
{
  public:
    Sandbox()
    {
        char pattern[] = "/tmp/wembrel-e2e-XXXXXX";
        const char* dir = mkdtemp(pattern);
        EXPECT_NE(dir, nullptr);
        m_root = dir == nullptr ? "/tmp" : dir;
        for (const char* sub : {"config", "run", "data", "cache", "home"}) {
            std::filesystem::create_directory(m_root / sub);
            chmod((m_root / sub).c_str(), 0700);
        }
    }
    ~Sandbox()
    {
        std::error_code ignored;
        std::filesystem::remove_all(m_root, ignored);
    }

    std::vector<std::string> Environment() const
    {
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) {
            std::string entry = *e;
            for (const char* replaced :
                 {"WEMBREL_REGISTRY=", "WEMBREL_DEBUG=", "XDG_CONFIG_HOME=", "XDG_RUNTIME_DIR=",
                  "XDG_DATA_HOME=", "XDG_CACHE_HOME=", "HOME=", "DISPLAY=", "WAYLAND_DISPLAY="})
                if (entry.rfind(replaced, 0) == 0)
                    entry.clear();
            if (!entry.empty())
                env.push_back(entry);
        }
        env.push_back("WEMBREL_REGISTRY=" + (m_root / "registry.db").string());
        env.push_back("XDG_CONFIG_HOME=" + (m_root / "config").string());
        env.push_back("XDG_RUNTIME_DIR=" + (m_root / "run").string());
        env.push_back("XDG_DATA_HOME=" + (m_root / "data").string());
        env.push_back("XDG_CACHE_HOME=" + (m_root / "cache").string());
        env.push_back("HOME=" + (m_root / "home").string());
        return env;
    }

  private:
    std::filesystem::path m_root;
};

// One run of the program with its standard error read through a pipe.
class Program
{
  public:
    Program(const Sandbox& sandbox, std::vector<std::string> args)
    {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);

        std::vector<std::string> argStore{WEMBREL_PROGRAM};
        argStore.insert(argStore.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& a : argStore)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> envStore = sandbox.Environment();
        std::vector<char*> envp;
        for (std::string& e : envStore)
            envp.push_back(e.data());
        envp.push_back(nullptr);

        m_started = Clock::now();
        if (posix_spawn(&m_pid, WEMBREL_PROGRAM, &actions, nullptr, argv.data(), envp.data()) != 0)
            m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        m_err = fds[0];
    }
    ~Program()
    {
        if (m_pid > 0 && !m_exited) {
            kill(m_pid, SIGKILL);
            int status;
            waitpid(m_pid, &status, 0);
        }
        if (m_err >= 0)
            close(m_err);
    }

    bool Started() const { return m_pid > 0 && m_err >= 0; }
    // The reader of standard error goes away.
    void CloseErrors()
    {
        close(m_err);
        m_err = -1;
        m_eof = true;
    }
    pid_t Pid() const { return m_pid; }
    const std::string& Errors() const { return m_text; }
    Clock::time_point StartTime() const { return m_started; }

    // Reads standard error until the text appears or the time is up.
    bool WaitForText(const char* text, std::chrono::milliseconds limit)
    {
        Clock::time_point end = Clock::now() + limit;
        while (m_text.find(text) == std::string::npos) {
            if (!ReadSome(end))
                return false;
        }
        return true;
    }

    // Waits (bounded) for the program to end; its exit status, or -1 on time-out or when
    // it died by a signal.
    int WaitForExit(std::chrono::milliseconds limit)
    {
        Clock::time_point end = Clock::now() + limit;
        while (ReadSome(end)) {
        }
        if (!m_eof)
            return -1; // still running
        int status = 0;
        if (waitpid(m_pid, &status, 0) != m_pid)
            return -1;
        m_exited = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

  private:
    // False at the end of the stream or of the time.
    bool ReadSome(Clock::time_point end)
    {
        if (m_eof)
            return false;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        if (left <= 0)
            return false;
        pollfd fd{m_err, POLLIN, 0};
        int ready = poll(&fd, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR)
            return true;
        if (ready <= 0)
            return false;
        char buffer[4096];
        ssize_t n = read(m_err, buffer, sizeof(buffer));
        if (n <= 0) {
            m_eof = true;
            return false;
        }
        m_text.append(buffer, static_cast<size_t>(n));
        return true;
    }

    pid_t m_pid = -1;
    int m_err = -1;
    bool m_eof = false;
    bool m_exited = false;
    std::string m_text;
    Clock::time_point m_started;
};

bool HasSanitizerReport(const std::string& text)
{
    for (const char* mark : {"AddressSanitizer", "LeakSanitizer", "ThreadSanitizer", "runtime error:"})
        if (text.find(mark) != std::string::npos)
            return true;
    return false;
}

size_t Count(const std::string& text, const std::string& what)
{
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++count;
    return count;
}

// The bounds below only catch a hang: how long start-up takes is no matter for a test (a
// loaded machine or a sanitizer build may take seconds).
TEST(ProgramRunTest, StartsHeadlessAndEndsCleanlyOnSigterm)
{
    Sandbox sandbox;
    Program program(sandbox, {"-headless"});
    ASSERT_TRUE(program.Started());
    ASSERT_TRUE(program.WaitForText(kReady, 60s)) << program.Errors();
    EXPECT_GE(StartUpMs(program.Errors()), 0) << "the program says how long it took";
    // Headless as asked: no word about the missing windows.
    EXPECT_EQ(program.Errors().find("running headless"), std::string::npos);

    ASSERT_EQ(kill(program.Pid(), SIGTERM), 0);
    EXPECT_EQ(program.WaitForExit(60s), 0) << program.Errors();
    EXPECT_FALSE(HasSanitizerReport(program.Errors())) << program.Errors();
}

// Without a sound card ALSA has eight lines of its own for each device it cannot open: they
// go to the trace, and the program says what it could not open in one line of its own.
TEST(ProgramRunTest, WithoutASoundCardOneLineOfItsOwnSaysSoAndAlsasOwnLinesStayOff)
{
    if (access("/dev/snd", F_OK) == 0)
        GTEST_SKIP() << "this machine has a sound card";
    Sandbox sandbox;
    Program program(sandbox, {"-headless"});
    ASSERT_TRUE(program.Started());
    ASSERT_TRUE(program.WaitForText(kReady, 60s)) << program.Errors();
    // The devices are looked for when the menu lists them, after the start.
    const char kLine[] = "wembrel: no sound card: cannot open ALSA PCM \"default\" (";
    ASSERT_TRUE(program.WaitForText(kLine, 60s)) << program.Errors();
    ASSERT_EQ(kill(program.Pid(), SIGTERM), 0);
    EXPECT_EQ(program.WaitForExit(60s), 0) << program.Errors();
    EXPECT_EQ(Count(program.Errors(), kLine), 1u) << program.Errors();
    EXPECT_EQ(Count(program.Errors(), "calls will be silent."), 1u) << program.Errors();
    EXPECT_EQ(program.Errors().find("ALSA lib"), std::string::npos) << program.Errors();
    EXPECT_FALSE(HasSanitizerReport(program.Errors())) << program.Errors();
}

// The libraries of the windows, of HTTP and of sound files load when first used: a
// headless start maps none of them (their mapping and relocation were most of its time).
TEST(ProgramRunTest, HeadlessStartLoadsNoWindowHttpOrSoundFileLibrary)
{
#ifndef WEMBREL_LAZY_STUBS
    GTEST_SKIP() << "built without the load-on-first-use stubs: the libraries are linked";
#endif
    Sandbox sandbox;
    Program program(sandbox, {"-headless"});
    ASSERT_TRUE(program.Started());
    ASSERT_TRUE(program.WaitForText(kReady, 60s)) << program.Errors();

    std::FILE* maps = std::fopen(("/proc/" + std::to_string(program.Pid()) + "/maps").c_str(), "r");
    ASSERT_NE(maps, nullptr);
    std::string mapped;
    char line[4096];
    while (std::fgets(line, sizeof line, maps) != nullptr)
        mapped += line;
    std::fclose(maps);
    EXPECT_NE(mapped.find("libsqlite3.so"), std::string::npos) << "the maps were read";
    for (const char* library : {"libgtk-3.so", "libgdk-3.so", "libcairo.so", "libpango-1.0.so",
                                "libglib-2.0.so", "libX11.so", "libcurl.so", "libsndfile.so"})
        EXPECT_EQ(mapped.find(library), std::string::npos) << library << " is mapped";

    ASSERT_EQ(kill(program.Pid(), SIGTERM), 0);
    EXPECT_EQ(program.WaitForExit(60s), 0) << program.Errors();
}

// True once the program's main thread blocks SIGTERM: its signal watcher is in place and
// start-up of the components is under way or about to be.
bool BlocksSigterm(pid_t pid)
{
    std::FILE* status = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
    if (status == nullptr)
        return false;
    char line[256];
    unsigned long long blocked = 0;
    while (std::fgets(line, sizeof line, status) != nullptr) {
        if (std::strncmp(line, "SigBlk:", 7) == 0)
            blocked = std::strtoull(line + 7, nullptr, 16);
    }
    std::fclose(status);
    return (blocked & (1ULL << (SIGTERM - 1))) != 0;
}

// SIGTERM ends the program in order, exit code 0, whatever it is doing when it arrives.
TEST(ProgramRunTest, EndsCleanlyOnSigtermDuringStartUpIdleAndBusy)
{
    enum class When { StartUp, Idle, Busy };
    struct Case {
        const char* name;
        When when;
    };
    for (const Case& c :
         {Case{"start-up", When::StartUp}, Case{"idle", When::Idle}, Case{"busy", When::Busy}}) {
        SCOPED_TRACE(c.name);
        Sandbox sandbox;
        Program program(sandbox, {"-headless"});
        ASSERT_TRUE(program.Started());
        switch (c.when) {
        case When::StartUp: {
            const auto end = Clock::now() + 60s;
            while (!BlocksSigterm(program.Pid()) && Clock::now() < end)
                usleep(200);
            ASSERT_TRUE(BlocksSigterm(program.Pid()));
            break;
        }
        case When::Idle:
            ASSERT_TRUE(program.WaitForText(kReady, 60s)) << program.Errors();
            break;
        case When::Busy: {
            // The phone face is still taking a dial target handed over by a second start.
            ASSERT_TRUE(program.WaitForText(kReady, 60s)) << program.Errors();
            Program second(sandbox, {"-headless", "5551234"});
            ASSERT_TRUE(second.Started());
            EXPECT_EQ(second.WaitForExit(60s), 255) << second.Errors();
            break;
        }
        }
        // Code 0 says every thread ended within the program's own bound (past it, code 3);
        // the wait here only catches a hang.
        ASSERT_EQ(kill(program.Pid(), SIGTERM), 0);
        EXPECT_EQ(program.WaitForExit(60s), 0) << program.Errors();
        EXPECT_FALSE(HasSanitizerReport(program.Errors())) << program.Errors();
    }
}

TEST(ProgramRunTest, SecondStartHandsItsDialTargetToTheRunningOneAndEnds)
{
    Sandbox sandbox;
    // Without -headless: it says once that it runs headless for now.
    Program first(sandbox, {});
    ASSERT_TRUE(first.Started());
    ASSERT_TRUE(first.WaitForText(kReady, 60s)) << first.Errors();
    EXPECT_EQ(Count(first.Errors(), "running headless"), 1u) << first.Errors();

    Program second(sandbox, {"-headless", "5551234"});
    ASSERT_TRUE(second.Started());
    // A second instance ends with -1 once it handed over.
    EXPECT_EQ(second.WaitForExit(60s), 255) << second.Errors();
    EXPECT_EQ(second.Errors().find(kReady), std::string::npos) << second.Errors();
    EXPECT_FALSE(HasSanitizerReport(second.Errors())) << second.Errors();
    // The sandbox has no account: the number reached the first, which says it cannot call it.
    EXPECT_TRUE(first.WaitForText("dial target \"5551234\" not placed: no usable account", 60s))
        << first.Errors();
    EXPECT_EQ(first.Errors().find("received"), std::string::npos) << first.Errors();

    ASSERT_EQ(kill(first.Pid(), SIGINT), 0);
    EXPECT_EQ(first.WaitForExit(60s), 0) << first.Errors();
    EXPECT_FALSE(HasSanitizerReport(first.Errors())) << first.Errors();
}

} // namespace

TEST(ProgramRunTest, OutputReaderThatWentAwayDoesNotEndIt)
{
    Sandbox sandbox;
    Program program(sandbox, {"-headless"});
    ASSERT_TRUE(program.Started());
    ASSERT_TRUE(program.WaitForText(kReady, 60s)) << program.Errors();
    program.CloseErrors();
    // It says on standard error that it stops: a write into a pipe nobody reads.
    ASSERT_EQ(kill(program.Pid(), SIGTERM), 0);
    EXPECT_EQ(program.WaitForExit(60s), 0);
}
