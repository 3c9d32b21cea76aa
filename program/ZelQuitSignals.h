#pragma once
// SIGINT and SIGTERM end the program the way the user's exit does: the first asks the
// main thread to leave (kQuitSignalMessage: the phone un-registers, then the loop ends
// and shut-down runs its phases), or goes straight to a quit handler where one is set; a
// second one ends the process at once.
#include <cstdint>
#include <functional>
#include <thread>

#include "platform/msg/QzPlatformMsg.h"

class CZelQuitSignals
{
  public:
    // The thread message a first quit signal posts to the main thread.
    static constexpr uint32_t kQuitSignalMessage = QZ_WM_APP + 0x51;

    // Blocks both signals in the calling thread - and so in every thread made after it,
    // which is why this comes first in main - and starts the thread that takes them.
    // Quits go to the calling thread. A child made with fork gets both signals unblocked
    // at once; one started with posix_spawn must say so itself (posix_spawnattr_setsigmask
    // with an empty set and POSIX_SPAWN_SETSIGMASK).
    CZelQuitSignals();
    // Stops that thread; signals still blocked stay pending and are dropped at exit.
    ~CZelQuitSignals();
    CZelQuitSignals(const CZelQuitSignals&) = delete;
    CZelQuitSignals& operator=(const CZelQuitSignals&) = delete;

    bool IsWatching() const { return m_thread.joinable(); }

    // Takes a first quit on the watcher's thread instead of the main thread's queue, one
    // hand-off sooner; true when it took it, false to leave it to the queue. Process-wide;
    // an empty handler removes it, and returns only once a call in progress has ended,
    // so that what the handler reaches may go right after.
    static void SetQuitHandler(std::function<bool()> handler);

  private:
    void Watch();

    uint32_t m_mainThread = 0;
    int m_signalFd = -1;
    int m_stopFd = -1;
    std::thread m_thread;
};
