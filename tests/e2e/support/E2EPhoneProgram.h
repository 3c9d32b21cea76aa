#pragma once
// The phone's sandbox, and the program `wembrel -headless` run in one: a private
// registry file with the settings a test gives it, private XDG folders and home, its
// standard error in a log file.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/e2e/support/E2EProcess.h"

// The phone's private folders and registry file, its SIP port free on 127.0.0.1, and one
// account "alice" at example.test that does not register.
class E2EPhoneSandbox
{
  public:
    E2EPhoneSandbox();

    // Settings in the phone's registry file, before it starts.
    void SetDword(const char* name, uint32_t value);
    void SetString(const char* name, const char* value);
    // A number the phone wrote (or a test set); false when the value is absent.
    bool GetDword(const char* name, uint32_t* value) const;
    bool GetString(const char* name, std::string* value) const;
    bool GetBinary(const char* name, std::vector<uint8_t>* value) const;

    uint16_t SipPort() const { return m_port; }
    const E2ETempDir& Dir() const { return m_dir; }
    // The variables ("NAME=value") that point the phone at the sandbox.
    std::vector<std::string> Environment() const;
    // A second start of the program in the sandbox with this dial target, which hands it
    // over to the phone running there; its exit code once it ended (-1 when it did not
    // end in time). Its output is in second.log.
    int StartSecond(const std::string& target);
    // The whole environment of the program with its face on display: the sandbox's, the
    // toolkit's lifetime caches for the leak checker (leakSuppressions: what the test links
    // for its own), no accessibility bus, then extra; the window system and debugging
    // variables of this process left out.
    std::vector<std::string> FaceEnvironment(const std::string& display, const char* leakSuppressions,
                                             const std::vector<std::string>& extra = {}) const;

  private:
    E2ETempDir m_dir;
    uint16_t m_port = 0;
};

class E2EPhoneProgram : public E2EPhoneSandbox
{
  public:
    static constexpr const char* kReady = "wembrel: running, started in ";
    // How long a test waits for a start (ready, registered): a hang guard only. Under
    // ThreadSanitizer, with several phones starting their faces beside other builds, a
    // start took over 30 s. A second start, which hands over and ends, is a start too.
    static constexpr std::chrono::seconds kStartBound{120};

    // Starts it with these arguments after "-headless" and these variables added to
    // its environment; true once it said it runs.
    bool Start(const std::vector<std::string>& args = {}, const std::vector<std::string>& env = {});
    // SIGTERM and its exit code (-1 when it had to be killed).
    int Stop() { return m_process.Stop(); }

    E2EProcess& Process() { return m_process; }
    std::string Log() const { return m_process.Log(); }

    // From /proc: resident memory in KB and the number of open descriptors.
    long ResidentKB() const;
    long OpenDescriptors() const;
    // What each open descriptor is, one a line (for the message of a failed check).
    std::string DescriptorList() const;

  private:
    E2EProcess m_process;
};
