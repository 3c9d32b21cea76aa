#pragma once
// What a shell command line printed on its standard output, and how it ended. For
// tests that ask an outside tool (sox, tshark, xdotool, unshare) for a verdict; the
// command lines are the tests' own.
#include <sys/wait.h>

#include <cstdio>
#include <string>

inline std::string QzCommandOutput(const std::string& command, int* exitCode = nullptr)
{
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        if (exitCode != nullptr)
            *exitCode = -1;
        return out;
    }
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        out.append(buffer, n);
    int status = pclose(pipe);
    if (exitCode != nullptr)
        *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
}
