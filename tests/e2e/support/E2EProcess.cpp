/*
 * Starts, watches and stops the test's child processes, and gives them a private scratch folder
 * and a tailored environment. Start spawns the program without a shell into a new process group,
 * with standard input on /dev/null and standard output and error appended to one log. Running
 * polls waitpid without blocking and Reap stores the exit code, so every wait (WaitForText,
 * WaitForExit, Stop) goes through Running. A process counts as ended only once it is reaped; that
 * is also what lets Start run it again and lets the destructor skip the kill. E2ETempDir deletes
 * its folder and everything in it when destroyed.
 */
#include "tests/e2e/support/E2EProcess.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

using Clock = std::chrono::steady_clock;

E2ETempDir::E2ETempDir()
{
    // mkdtemp replaces the six X's with a unique suffix and creates the folder with owner-only
    // access; on failure m_path stays empty, which the destructor checks before removing anything.
    char pattern[] = "/tmp/wembrel-e2e-XXXXXX";
    const char* dir = mkdtemp(pattern);
    m_path = dir == nullptr ? std::filesystem::path() : std::filesystem::path(dir);
}

E2ETempDir::~E2ETempDir()
{
    if (m_path.empty())
        return;
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
}

std::filesystem::path E2ETempDir::Write(const std::string& name, const std::string& text) const
{
    const std::filesystem::path file = m_path / name;
    // Any subfolders in name are created first, so "conf/a.cfg" works; the ofstream truncates an
    // existing file.
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
    return file;
}

std::vector<std::string> E2EEnvironment(const std::vector<std::string>& set,
                                        const std::vector<std::string>& drop)
{
    // Names are compared with the trailing '=' kept, so "LANG=C" yields "LANG=" and never matches
    // "LANGUAGE=en"; an entry without '=' yields an empty name.
    auto nameOf = [](const std::string& entry) { return entry.substr(0, entry.find('=') + 1); };
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        bool replaced = false;
        for (const std::string& s : set)
            replaced = replaced || nameOf(s) == nameOf(entry);
        for (const std::string& d : drop)
            replaced = replaced || nameOf(d) == nameOf(entry);
        if (!replaced)
            env.push_back(entry);
    }
    // Overriding values go at the end, after every inherited entry that kept its place; drop
    // entries are never added themselves.
    env.insert(env.end(), set.begin(), set.end());
    return env;
}

namespace
{

// A peer runs in a process group of its own: a signal to the group also reaches the
// workers it forked (kamailio's), which would outlive a killed parent.
void SignalGroup(pid_t pid, int signal)
{
    kill(-pid, signal);
}

} // namespace

E2EProcess::~E2EProcess()
{
    // A child not yet reaped is killed with its whole group and waited for, so no process or
    // zombie outlives the object.
    if (m_pid > 0 && !m_exited) {
        SignalGroup(m_pid, SIGKILL);
        int status = 0;
        waitpid(m_pid, &status, 0);
    }
}

bool E2EProcess::Start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                       const std::filesystem::path& log)
{
    // Again once the last run ended (and was reaped).
    if (argv.empty() || (m_pid > 0 && !m_exited))
        return false;
    // State is reset for the new run; a failed spawn still overwrites name and log but leaves
    // m_pid at -1.
    m_exited = false;
    m_exitCode = -1;
    m_name = std::filesystem::path(argv[0]).filename().string();
    m_log = log;
    // posix_spawnp takes non-const char* arrays ending in a null pointer, so both vectors are
    // copied into writable strings that live until after the call.
    std::vector<std::string> argStore = argv;
    std::vector<std::string> envStore = env;
    std::vector<char*> args;
    for (std::string& a : argStore)
        args.push_back(a.data());
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& e : envStore)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // Appending keeps an earlier run's output when a restarted process shares the log; stderr is
    // then duplicated from this descriptor.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Process group 0 makes the child the leader of a new group whose id is its pid, which
    // kill(-pid) in SignalGroup relies on.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    const int rc = posix_spawnp(&m_pid, argStore[0].c_str(), &actions, &attributes, args.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    // On failure no child exists, and m_pid -1 makes Running, Stop and the destructor treat it as
    // never started.
    if (rc != 0)
        m_pid = -1;
    return m_pid > 0;
}

void E2EProcess::Reap(int status)
{
    m_exited = true;
    // A death by signal stores -1, the same value WaitForExit gives on time-out.
    m_exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool E2EProcess::Running()
{
    if (m_pid <= 0 || m_exited)
        return false;
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the child runs; only a return of its pid means it
    // ended and was reaped.
    if (waitpid(m_pid, &status, WNOHANG) == m_pid)
        Reap(status);
    return !m_exited;
}

std::string E2EProcess::Log() const
{
    std::ifstream in(m_log, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool E2EProcess::WaitForText(const std::string& text, std::chrono::milliseconds limit)
{
    const Clock::time_point end = Clock::now() + limit;
    for (;;) {
        if (Log().find(text) != std::string::npos)
            return true;
        // After a time-out or an exit the log is checked once more, catching text written between
        // the previous check and the end.
        if (Clock::now() > end || !Running())
            return Log().find(text) != std::string::npos;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

int E2EProcess::WaitForExit(std::chrono::milliseconds limit)
{
    const Clock::time_point end = Clock::now() + limit;
    // Running reaps by itself, so leaving this loop means m_exitCode is already set.
    while (Running()) {
        if (Clock::now() > end)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return m_exitCode;
}

int E2EProcess::Stop(std::chrono::milliseconds grace)
{
    if (!Running())
        return m_exitCode;
    SignalGroup(m_pid, SIGTERM);
    // WaitForExit also gives -1 when the SIGTERM itself killed the process; m_exited tells that
    // apart from a time-out, and m_exitCode is -1 then as well.
    if (WaitForExit(grace) >= 0 || m_exited)
        return m_exitCode;
    SignalGroup(m_pid, SIGKILL);
    int status = 0;
    // SIGKILL cannot be caught, so this blocking wait returns; the killed process is reported as
    // -1.
    if (waitpid(m_pid, &status, 0) == m_pid)
        Reap(status);
    return -1;
}

bool E2EHasSanitizerReport(const std::string& text)
{
    for (const char* mark : {"AddressSanitizer", "LeakSanitizer", "ThreadSanitizer", "runtime error:"})
        if (text.find(mark) != std::string::npos)
            return true;
    return false;
}
