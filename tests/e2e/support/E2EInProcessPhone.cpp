/*
 * Runs the whole program on a thread of its own through its own entry function, with a module
 * whose phone-face row holds either a test phone face or the phone's own captured face. Start puts
 * the sandbox's variables into the environment, starts that thread and polls shared atomics until
 * the module is running, the face is there and the SIP port answers. Stop asks the running module
 * to quit, waits for the thread to end, releases the face and puts the environment back. The
 * static running pointer links the two threads and is only set between the module's component
 * creation and destruction.
 */
#include "tests/e2e/support/E2EInProcessPhone.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "program/CZelWembrelModule.h"
#include "program/CZelWembrelRootModule.h"
#include "tests/e2e/support/E2EPeers.h"
#include "ui/face/CZelSIPUI.h"

// ZelWinMain is the program's entry below main (program/CZelWembrelModule.cpp).
int32_t ZelWinMain(CZelWembrelModule* module, int argc, char** argv);

namespace
{

constexpr size_t kPhoneFaceRow = 3; // the row of the phone face in the module's table

// The program's module with the test phone face in the phone face's row, or with the
// phone's own face seen by the test.
class TestRootModule : public CZelWembrelRootModule
{
  public:
    TestRootModule(std::atomic<E2ETestPhoneFace*>& face, std::atomic<CZelSIPUI*>* phoneFace,
                   std::atomic<bool>& started)
        : m_face(face), m_phoneFace(phoneFace), m_started(started)
    {
    }
    // Set before the base class creates anything and cleared before it destroys anything, so Start
    // can see the main thread is up and Stop can find a module to quit.
    static std::atomic<TestRootModule*> running;

    bool CreateComponents() override
    {
        running = this;
        const bool created = CZelWembrelRootModule::CreateComponents();
        // With realFace, Start waits on this flag instead of on a test face.
        m_started = created;
        return created;
    }
    void DestroyComponents() override
    {
        running = nullptr;
        CZelWembrelRootModule::DestroyComponents();
    }

  protected:
    CQzLifeTime* CreateComponent(size_t index) override
    {
        // With realFace the base class builds the phone's own face; the test only gets to see it.
        if (index == kPhoneFaceRow && m_phoneFace != nullptr) {
            CQzLifeTime* face = CZelWembrelRootModule::CreateComponent(index);
            *m_phoneFace = static_cast<CZelSIPUI*>(face);
            return face;
        }
        if (index != kPhoneFaceRow)
            return CZelWembrelRootModule::CreateComponent(index);
        auto* face = new E2ETestPhoneFace();
        // Stop releases this reference after the thread has joined, so the face outlives the
        // module's own release.
        face->AddRef(); // the test holds it until the module has ended
        m_face = face;
        return face;
    }

  private:
    std::atomic<E2ETestPhoneFace*>& m_face;
    std::atomic<CZelSIPUI*>* m_phoneFace;
    std::atomic<bool>& m_started;
};

std::atomic<TestRootModule*> TestRootModule::running{nullptr};

} // namespace

E2EInProcessPhone::~E2EInProcessPhone()
{
    Stop();
}

bool E2EInProcessPhone::Start()
{
    // A second Start while a run is still going is refused.
    if (m_main.joinable())
        return false;
    for (const std::string& entry : Environment()) {
        const std::string name = entry.substr(0, entry.find('='));
        const char* before = std::getenv(name.c_str());
        // The byte 0x01 marks a variable that was unset, so Stop can tell it apart from one set to
        // an empty value.
        m_savedEnvironment.emplace_back(name, before == nullptr ? std::string("\x01") : std::string(before));
        setenv(name.c_str(), entry.substr(name.size() + 1).c_str(), 1);
    }
    unsetenv("WEMBREL_DEBUG");
    m_main = std::thread([this] {
        // Every thread of the phone starts from this one, and is in its namespace.
        if (!m_namespace.empty() && !E2EEnterNetworkNamespace(m_namespace)) {
            m_ended = true;
            return;
        }
        static char program[] = "wembrel";
        static char headless[] = "-headless";
        char* argv[] = {program, headless, nullptr};
        m_exitCode = ZelWinMain(
            new TestRootModule(m_faceSeen, m_realFace ? &m_phoneFaceSeen : nullptr, m_started), 2, argv);
        m_ended = true;
    });
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    auto seen = [&] { return m_realFace ? m_started.load() : m_faceSeen.load() != nullptr; };
    // Both conditions must hold: the module is running and the face (or the started flag) is
    // there. The loop polls every 5 ms and stops after 20 seconds or when the thread has ended.
    while (TestRootModule::running.load() == nullptr || !seen()) {
        if (m_ended || std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (m_realFace) {
        m_phoneFace = m_phoneFaceSeen.load();
    } else {
        m_face = m_faceSeen.load();
        // The test face must report "Init 2" before the phone counts as up.
        if (m_face->WaitFor("Init 2", std::chrono::seconds(20)).empty())
            return false;
    }
    if (m_namespace.empty())
        return E2EWaitForSipAnswer(SipPort(), std::chrono::seconds(10), "alice");
    // Its loopback is the namespace's own.
    bool answered = false;
    // The namespace is entered on a helper thread, so the caller stays in its own network.
    std::thread ask([&] {
        answered = E2EEnterNetworkNamespace(m_namespace) &&
                   E2EWaitForSipAnswer(SipPort(), std::chrono::seconds(10), "alice");
    });
    ask.join();
    return answered;
}

int E2EInProcessPhone::Stop()
{
    if (!m_main.joinable())
        return m_exitCode;
    // The module's main thread may still be coming up: ask once it runs, then wait.
    bool asked = false;
    while (!m_ended) {
        // Quit is asked at most once. The loop keeps polling until the thread ends, because the
        // module may not be running yet.
        if (!asked) {
            if (TestRootModule* module = TestRootModule::running.load()) {
                module->Quit();
                asked = true;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    m_main.join();
    if (m_face != nullptr)
        m_face->Release();
    m_face = nullptr;
    m_faceSeen = nullptr;
    m_phoneFace = nullptr;
    m_phoneFaceSeen = nullptr;
    m_started = false;
    m_ended = false;
    for (const auto& [name, value] : m_savedEnvironment) {
        if (value == "\x01")
            unsetenv(name.c_str());
        else
            setenv(name.c_str(), value.c_str(), 1);
    }
    m_savedEnvironment.clear();
    return m_exitCode;
}

bool E2EEnterNetworkNamespace(const std::string& path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool entered = setns(fd, CLONE_NEWNET) == 0;
    close(fd);
    return entered;
}
