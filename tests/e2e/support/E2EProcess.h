#pragma once
// Processes of the end-to-end tests: the program and its peers, each started from an
// argument vector (never through a shell) with its output in a log file of its own, and
// stopped by its process id.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

// How long an awaited event (a peer's message, a log line, an exit) may take on a loaded
// machine, a sanitizer's build beside other tests, before the test gives up on it: the
// bound of a wait on something that must happen, never a time waited out.
inline constexpr std::chrono::seconds kE2EBound{120};
// The same bound for sipp's own -timeout, past every wait on it.
inline constexpr const char* kE2ESippTimeout = "300s";

// A private folder, removed with everything in it at the end.
class E2ETempDir
{
  public:
    E2ETempDir();
    ~E2ETempDir();
    E2ETempDir(const E2ETempDir&) = delete;
    E2ETempDir& operator=(const E2ETempDir&) = delete;

    const std::filesystem::path& Path() const { return m_path; }
    std::filesystem::path operator/(const std::string& name) const { return m_path / name; }
    // Writes a text file in the folder; its path.
    std::filesystem::path Write(const std::string& name, const std::string& text) const;

  private:
    std::filesystem::path m_path;
};

// This process's environment with the named variables replaced or added ("NAME=value")
// and the ones named in drop ("NAME=") left out.
std::vector<std::string> E2EEnvironment(const std::vector<std::string>& set,
                                        const std::vector<std::string>& drop = {});

class E2EProcess
{
  public:
    E2EProcess() = default;
    ~E2EProcess();
    E2EProcess(const E2EProcess&) = delete;
    E2EProcess& operator=(const E2EProcess&) = delete;

    // Standard output and error go to log; standard input reads /dev/null. A process that
    // ended may be started again.
    bool Start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
               const std::filesystem::path& log);
    pid_t Pid() const { return m_pid; }
    const std::string& Name() const { return m_name; }
    bool Running();
    // All it has written so far.
    std::string Log() const;
    // Polls the log until the text is in it, the process ended or the time is up.
    bool WaitForText(const std::string& text, std::chrono::milliseconds limit);
    // Its exit code once it ended within the limit; -1 on time-out or death by a signal.
    int WaitForExit(std::chrono::milliseconds limit);
    // SIGTERM, then SIGKILL after the grace time; its exit code as WaitForExit gives it.
    int Stop(std::chrono::milliseconds grace = std::chrono::seconds(10));

  private:
    void Reap(int status);

    pid_t m_pid = -1;
    bool m_exited = false;
    int m_exitCode = -1;
    std::string m_name;
    std::filesystem::path m_log;
};

// A report of AddressSanitizer, LeakSanitizer, ThreadSanitizer or UBSan in the text.
bool E2EHasSanitizerReport(const std::string& text);
