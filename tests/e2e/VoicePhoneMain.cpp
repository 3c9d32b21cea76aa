// The second phone of the phone-to-phone voice calls, in a process of its own with its own
// settings: the real components with the test phone face, WAV files as its sound devices.
// Arguments: CODEC INPUT.wav OUTPUT.wav [SIP address to call]. Without an address it
// answers by itself. It says "voice phone ready PORT" once it runs, "voice phone connected"
// when its call is up, and ends on SIGTERM or SIGINT, telling the times it was not scheduled.
// With VOICE_PHONE_NO_WATCH set (tools/voice_delay_bench) it does not watch its scheduling,
// so that its threads' switches are the phone's alone.
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <cstdio>
#include <optional>
#include <string>

#include "tests/e2e/support/E2EInProcessPhone.h"
#include "tests/e2e/support/E2EVoice.h"
#include "tests/e2e/support/E2EVoiceTiming.h"

int main(int argc, char** argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s CODEC INPUT OUTPUT [TARGET]\n", argv[0]);
        return 2;
    }
    // Blocked before any thread starts, so that only sigwait takes them.
    sigset_t quit;
    sigemptyset(&quit);
    sigaddset(&quit, SIGTERM);
    sigaddset(&quit, SIGINT);
    pthread_sigmask(SIG_BLOCK, &quit, nullptr);

    int exitCode = 1;
    std::optional<E2EVoiceTiming> timing;
    if (std::getenv("VOICE_PHONE_NO_WATCH") == nullptr)
        timing.emplace(false);
    {
        E2EInProcessPhone phone;
        E2EVoiceSettings(phone, argv[1], argv[2], argv[3]);
        if (!phone.Start()) {
            std::fprintf(stderr, "voice phone: did not start\n");
            return 1;
        }
        if (argc > 4) {
            // The line in use is the selected one; any other would be held.
            phone.Face().Protocol()->RequestLineSelect(1);
            phone.Face().Protocol()->RequestCall(1, argv[4], 0, nullptr);
        } else {
            phone.Face().Protocol()->RequestAutoAnswer(1);
        }
        std::printf("voice phone ready %u\n", phone.SipPort());
        std::fflush(stdout);
        bool saidConnected = false;
        // Once connected there is nothing more to look for: the signal alone ends the wait,
        // so this thread adds no switches to the phone's in a call.
        const timespec poll{0, 50 * 1000 * 1000};
        const timespec connectedPoll{3600, 0};
        while (sigtimedwait(&quit, nullptr, saidConnected ? &connectedPoll : &poll) < 0) {
            if (!saidConnected && E2EConnectedLine(phone.Face().Events()) != 0) {
                saidConnected = true;
                std::printf("voice phone connected\n");
                std::fflush(stdout);
            }
        }
        exitCode = phone.Stop();
    }
    if (timing)
        std::fputs(timing->StallsLine().c_str(), stdout);
    return exitCode;
}
