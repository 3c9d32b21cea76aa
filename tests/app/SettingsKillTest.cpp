// A process killed while it saves settings leaves every setting readable: old or new,
// never missing.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <poll.h>
#include <random>
#include <spawn.h>
#include <string>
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

// Starts the writer and waits for its first round; the pid, or -1.
pid_t StartWriter(const std::string& file)
{
    int fds[2];
    if (pipe(fds) != 0)
        return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    std::string keys = std::to_string(kKeys);
    char* argv[] = {const_cast<char*>(QZ_SETTINGS_WRITER), const_cast<char*>(file.c_str()),
                    const_cast<char*>(kRoot), keys.data(), nullptr};
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    char go[8] = {};
    pollfd p{fds[0], POLLIN, 0};
    bool ready = rc == 0 && poll(&p, 1, 30000) == 1 && read(fds[0], go, sizeof(go)) > 0;
    close(fds[0]);
    if (rc != 0)
        return -1;
    if (!ready) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return -1;
    }
    return pid;
}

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
    for (int kill_ = 0; kill_ < kKills; ++kill_) {
        // The parent holds no connection while the writer runs.
        QzRegStoreClose();
        pid_t pid = StartWriter(file);
        ASSERT_GT(pid, 0);
        std::this_thread::sleep_for(std::chrono::microseconds(delayUs(random)));
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended on its own: " << status;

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

} // namespace
