// A process killed while it saves settings leaves every setting readable: old or new,
// never missing; one killed at any moment of start-up loses none of the user's values.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <poll.h>
#include <random>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "app/CZelSettingsStore.h"
#include "platform/registry/QzRegistryStore.h"

extern char** environ;

namespace
{

const char* const kRoot = "SOFTWARE\\Test\\Killed";
constexpr int kKeys = 8;
constexpr int kKills = 100;

// The writer (tests/app/helpers/SettingsWriter.cpp): one process that starts a child
// writing settings for each request and says how each ended.
class Writer
{
  public:
    explicit Writer(const std::string& file)
    {
        int in[2], out[2];
        if (pipe(in) != 0)
            return;
        if (pipe(out) != 0) {
            close(in[0]);
            close(in[1]);
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        for (int fd : {in[0], in[1], out[0], out[1]})
            posix_spawn_file_actions_addclose(&actions, fd);
        std::string keys = std::to_string(kKeys);
        char* argv[] = {const_cast<char*>(QZ_SETTINGS_WRITER), const_cast<char*>(file.c_str()),
                        const_cast<char*>(kRoot), keys.data(), nullptr};
        if (posix_spawn(&m_pid, argv[0], &actions, nullptr, argv, environ) != 0)
            m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        m_requests = in[1];
        m_answers = out[0];
    }
    ~Writer()
    {
        // A child still writing (a failed check) ends here; the writer ends at the end of
        // its input, or at once when the child is unknown (its child dies with it).
        if (m_child > 0)
            kill(m_child, SIGKILL);
        else if (m_pending && m_pid > 0)
            kill(m_pid, SIGKILL);
        close(m_requests);
        if (m_pid > 0)
            waitpid(m_pid, nullptr, 0);
        close(m_answers);
    }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // Starts a child and waits for its first round; its pid, or -1.
    pid_t StartChild()
    {
        if (m_pid <= 0 || write(m_requests, "w", 1) != 1)
            return -1;
        m_pending = true;
        const std::string go = Line();
        m_child = go.rfind("go ", 0) == 0 ? static_cast<pid_t>(std::atol(go.c_str() + 3)) : -1;
        return m_child;
    }
    // The ended child's wait status, or -1.
    int ChildStatus()
    {
        const std::string end = Line();
        if (end.rfind("end ", 0) != 0)
            return -1;
        m_child = -1;
        m_pending = false;
        return std::atoi(end.c_str() + 4);
    }

  private:
    std::string Line()
    {
        std::string line;
        char c = 0;
        pollfd p{m_answers, POLLIN, 0};
        while (poll(&p, 1, 120000) == 1 && read(m_answers, &c, 1) == 1) {
            if (c == '\n')
                return line;
            line += c;
        }
        return "";
    }

    pid_t m_pid = -1;
    pid_t m_child = -1;
    bool m_pending = false;
    int m_requests = -1;
    int m_answers = -1;
};

TEST(SettingsKilledMidSave, EverySettingStaysOldOrNew)
{
    char pattern[] = "/tmp/qz-settings-kill-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    std::string dir = pattern;
    std::string file = dir + "/user.db";
    setenv("WEMBREL_REGISTRY", file.c_str(), 1);
    QzRegStoreClose();

    std::random_device seed;
    unsigned s = seed();
    std::mt19937 random(s);
    std::uniform_int_distribution<int> delayUs(0, 20000);
    Writer writer(file);
    for (int kill_ = 0; kill_ < kKills; ++kill_) {
        // The parent holds no connection while the writer runs.
        QzRegStoreClose();
        pid_t pid = writer.StartChild();
        ASSERT_GT(pid, 0);
        std::this_thread::sleep_for(std::chrono::microseconds(delayUs(random)));
        kill(pid, SIGKILL);
        const int status = writer.ChildStatus();
        ASSERT_TRUE(status != -1 && WIFSIGNALED(status)) << "the writer ended on its own: " << status;

        CZelSettingsStore store;
        store.SetRegistryRoot(kRoot);
        for (int k = 0; k < kKeys; ++k) {
            std::string n = std::to_string(k);
            CQzString text;
            store.GetString(&text, ("test:text" + n).c_str(), "missing");
            std::string got = text.GetString();
            ASSERT_TRUE(got == "old" || got == "new") << "kill " << kill_ << " seed " << s << ": " << got;
            uint32_t number = store.GetInt(("test:number" + n).c_str(), 0);
            ASSERT_TRUE(number == 1 || number == 2) << "kill " << kill_ << " seed " << s << ": " << number;
        }
    }
    QzRegStoreClose();
    unsetenv("WEMBREL_REGISTRY");
    std::filesystem::remove_all(dir);
}

// Runs the start-up checks in a child that kills itself before its commit number dieAt
// (0: never); the child's wait status, or -1.
int RunStartUp(const std::string& user, const std::string& machine, long dieAt)
{
    std::string die = std::to_string(dieAt);
    char* argv[] = {const_cast<char*>(QZ_STARTUP_RUNNER),
                    const_cast<char*>(user.c_str()),
                    const_cast<char*>(machine.c_str()),
                    const_cast<char*>(kRoot),
                    die.data(),
                    nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ) != 0)
        return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        return -1;
    return status;
}

// A profile of an earlier build: no start-up marks, old value names, a secret, a level,
// and a value in the machine's hive still to move. Every commit of the start-up that
// upgrades it is a moment to die at; the start after the death must find every value.
TEST(SettingsKilledAtStartUp, EveryCommitKeepsTheUsersValues)
{
    char pattern[] = "/tmp/qz-startup-kill-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    const std::string user = dir + "/user.db";
    const std::string machine = dir + "/machine.db";

    auto putString = [](const char* name, const std::string& text) {
        ASSERT_EQ(QzRegStoreSetValue(HKEY_CURRENT_USER, kRoot, name, REG_SZ, text.c_str(), text.size() + 1),
                  0u);
    };
    auto putDword = [](const char* name, uint32_t v) {
        const uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
        ASSERT_EQ(QzRegStoreSetValue(HKEY_CURRENT_USER, kRoot, name, REG_DWORD, b, 4), 0u);
    };
    // The machine's hive, written as a user hive and then left to the child.
    setenv("WEMBREL_REGISTRY", machine.c_str(), 1);
    QzRegStoreClose();
    putString("general:DisplayName", "From machine");
    QzRegStoreClose();
    chmod(machine.c_str(), 0600);

    struct Expected {
        const char* name;
        const char* text; // null for a number
        uint32_t number;
    };
    const Expected expected[] = {
        {"general:ProxyServer", "pbx.example", 0},        // moved from general:RegistrationServer
        {"general:UserName", "alice", 0},                 // kept as it was
        {"settings:SpeakerVolume", nullptr, 7},           // a level
        {"settings:MicrophoneAudioDeviceID", nullptr, 2}, // moved from settings:AudioDeviceID
        {"settings:SpeakerAudioDeviceID", nullptr, 2},    // copied from settings:AudioDeviceID
        {"general:DisplayName", "From machine", 0},       // moved from the machine's hive
        {"general:UpgradedRegistryAtPrivateBuildNumber", nullptr, kZelPrivateBuildNumber},
        {"general:CleanedRegistryAtPrivateBuildNumber", nullptr, kZelPrivateBuildNumber},
    };

    bool finished = false;
    for (long dieAt = 1; !finished; ++dieAt) {
        ASSERT_LT(dieAt, 1000) << "start-up never ended";
        std::filesystem::remove(user);
        std::filesystem::remove(user + "-wal");
        std::filesystem::remove(user + "-shm");
        setenv("WEMBREL_REGISTRY", user.c_str(), 1);
        QzRegStoreClose();
        putString("general:RegistrationServer", "pbx.example");
        putString("general:UserName", "alice");
        putDword("settings:SpeakerVolume", 7);
        putDword("settings:AudioDeviceID", 2);
        {
            CZelSettingsStore store;
            store.SetRegistryRoot(kRoot);
            ASSERT_TRUE(store.WriteEncrypted("general:Password", "s3cret", false));
        }
        // The child alone holds the file while it runs.
        QzRegStoreClose();

        int status = RunStartUp(user, machine, dieAt);
        ASSERT_NE(status, -1);
        if (WIFEXITED(status)) {
            ASSERT_EQ(WEXITSTATUS(status), 0) << "start-up failed";
            finished = true; // start-up makes fewer commits: this run saw no death
        } else {
            ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
            status = RunStartUp(user, machine, 0);
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the start after commit " << dieAt;
        }

        CZelSettingsStore store;
        store.SetRegistryRoot(kRoot);
        for (const Expected& e : expected) {
            if (e.text != nullptr) {
                CQzString text;
                store.GetString(&text, e.name, "missing");
                EXPECT_STREQ(text.GetString(), e.text) << e.name << ", died before commit " << dieAt;
            } else {
                EXPECT_EQ(store.GetInt(e.name, 0), e.number) << e.name << ", died before commit " << dieAt;
            }
        }
        CQzString secret;
        store.ReadEncrypted(&secret, "general:Password", "missing");
        EXPECT_STREQ(secret.GetString(), "s3cret") << "died before commit " << dieAt;
        QzRegStoreClose();
        if (HasFailure())
            break;
    }
    unsetenv("WEMBREL_REGISTRY");
    std::filesystem::remove_all(dir);
}

} // namespace
