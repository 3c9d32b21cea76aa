#pragma once
// The phone in this process: the program's module with all its real components, except
// that the test phone face stands in for the phone's own, run on a thread of its own
// as the program's main thread would run it, in a sandbox of its own.
#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/e2e/support/E2EPhoneProgram.h"
#include "tests/e2e/support/E2ETestPhoneFace.h"

class CZelSIPUI;

class E2EInProcessPhone : public E2EPhoneSandbox
{
  public:
    // realFace: the phone's own face, headless, takes the phone face's row instead.
    explicit E2EInProcessPhone(bool realFace = false) : m_realFace(realFace) {}
    ~E2EInProcessPhone();

    // The phone runs in this network namespace (a file for setns), not the test's.
    void SetNetworkNamespace(const std::string& path) { m_namespace = path; }
    // True once every component started and the SIP component answers on its port.
    bool Start();
    // Ends the run as the user's exit does; the module's exit code (0 after a clean run).
    int Stop();

    bool Started() const { return m_face != nullptr || m_phoneFace != nullptr; }
    // The test phone face; valid from a successful Start until Stop.
    E2ETestPhoneFace& Face() { return *m_face; }
    // The phone's own face (realFace); valid from a successful Start until Stop.
    CZelSIPUI& PhoneFace() { return *m_phoneFace; }

  private:
    bool m_realFace = false;
    std::string m_namespace;
    std::thread m_main;
    std::atomic<E2ETestPhoneFace*> m_faceSeen{nullptr};
    std::atomic<CZelSIPUI*> m_phoneFaceSeen{nullptr};
    std::atomic<bool> m_started{false};
    CZelSIPUI* m_phoneFace = nullptr;
    E2ETestPhoneFace* m_face = nullptr;
    std::atomic<bool> m_ended{false};
    int m_exitCode = -1;
    std::vector<std::pair<std::string, std::string>> m_savedEnvironment;
};

// Moves the calling thread into the network namespace of the file (threads it starts
// later are in it too); false when it cannot.
bool E2EEnterNetworkNamespace(const std::string& path);
