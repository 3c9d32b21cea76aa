#pragma once
// The program `wembrel -headless` in a sandbox of its own: a private registry file with
// the settings a test gives it, private XDG folders and home, its SIP port free on
// 127.0.0.1, its standard error in a log file.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/e2e/support/E2EProcess.h"

class E2EPhoneProgram
{
  public:
    static constexpr const char* kReady = "wembrel: running, started in ";

    // The sandbox with one account "alice" at example.test that does not register.
    E2EPhoneProgram();
    ~E2EPhoneProgram();

    // Settings in the program's registry file, before Start.
    void SetDword(const char* name, uint32_t value);
    void SetString(const char* name, const char* value);

    // Starts it with these arguments after "-headless" and these variables added to
    // its environment; true once it said it runs.
    bool Start(const std::vector<std::string>& args = {}, const std::vector<std::string>& env = {});
    // SIGTERM and its exit code (-1 when it had to be killed).
    int Stop() { return m_process.Stop(); }

    uint16_t SipPort() const { return m_port; }
    E2EProcess& Process() { return m_process; }
    const E2ETempDir& Dir() const { return m_dir; }
    std::string Log() const { return m_process.Log(); }

    // From /proc: resident memory in KB and the number of open descriptors.
    long ResidentKB() const;
    long OpenDescriptors() const;
    // What each open descriptor is, one a line (for the message of a failed check).
    std::string DescriptorList() const;

  private:
    E2ETempDir m_dir;
    uint16_t m_port = 0;
    E2EProcess m_process;
};
