// settings_writer FILE ROOT KEYS
// For every byte read on standard input, a child process of its own flips the text
// settings "test:textN" between "old" and "new" and the numbers "test:numberN" between 1
// and 2 (N below KEYS) through the settings store, round after round, until killed. The
// child says "go PID" once its first round is written; once it ended, this process says
// "end STATUS" (its wait status). It ends at the end of its input. One start serves every
// child: a sanitizer's start-up took longer than the writing a kill waits for.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/CZelSettingsStore.h"
#include "platform/registry/QzRegistryStore.h"

namespace
{

void Say(const std::string& line)
{
    // One write of a short line: the child's and this process's lines never mix.
    const std::string text = line + "\n";
    if (write(STDOUT_FILENO, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        _exit(3);
}

[[noreturn]] void Write(const char* root, int keys)
{
    // The child opens the settings file itself: nothing of it is open before the fork.
    CZelSettingsStore store;
    store.SetRegistryRoot(root);
    for (unsigned round = 0;; ++round) {
        const bool flip = round % 2 == 0;
        // The first round, before any kill, is one commit; every later write is a save of
        // its own, as the program makes it.
        if (round == 0 && QzRegStoreBeginBatch() != 0)
            _exit(1);
        for (int k = 0; k < keys; ++k) {
            std::string n = std::to_string(k);
            if (!store.SetString(("test:text" + n).c_str(), flip ? "new" : "old", false) ||
                !store.SetInt(("test:number" + n).c_str(), flip ? 2 : 1, false))
                _exit(1);
        }
        if (round == 0) {
            if (QzRegStoreEndBatch(true) != 0)
                _exit(1);
            Say("go " + std::to_string(getpid()));
        }
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: settings_writer FILE ROOT KEYS\n");
        return 2;
    }
    setenv("WEMBREL_REGISTRY", argv[1], 1);
    const int keys = std::atoi(argv[3]);
    char request = 0;
    ssize_t got = 0;
    while ((got = read(STDIN_FILENO, &request, 1)) == 1 || (got < 0 && errno == EINTR)) {
        if (got != 1)
            continue;
        const pid_t self = getpid();
        const pid_t child = fork();
        if (child < 0)
            return 1;
        if (child == 0) {
            // Never left behind: the test kills this process when it lost track of a child.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != self)
                _exit(1);
            Write(argv[2], keys);
        }
        int status = 0;
        while (waitpid(child, &status, 0) < 0)
            if (errno != EINTR)
                return 1;
        Say("end " + std::to_string(status));
    }
    return 0;
}
