#pragma once
// Closes the sockets the connection server lets go of, on a thread of its own, so that a
// slow close never holds up the server's event loop. The thread waits on its platform
// queue like every other thread: a queued socket posts a wake-up, a stop posts the quit.
#include <cstdint>
#include <list>
#include <mutex>
#include <vector>

#include "QzNet/QzNetSocket.h"

struct STCloseSocketInfo {
    SOCKET socket = INVALID_SOCKET;
    uint32_t closeValue = 0;    // ms to finish sending before the close; 0 closes at once
    uint8_t* pending = nullptr; // bytes still to send (framework heap), or null
    uint32_t length = 0;
    uint32_t offset = 0;
    uint64_t deadline = 0;
    bool shut = false; // sending side shut down; waiting for the peer's end
};

class CQzConnectionSocketCloseThread
{
  public:
    CQzConnectionSocketCloseThread() = default;
    ~CQzConnectionSocketCloseThread();

    CQzConnectionSocketCloseThread(const CQzConnectionSocketCloseThread&) = delete;
    CQzConnectionSocketCloseThread& operator=(const CQzConnectionSocketCloseThread&) = delete;

    // Lets the closer take sockets. Its thread is made by the first lingering close: a
    // server that never lingers starts and stops without one.
    bool Start();
    // Ends the thread: plain closes at once, lingering ones within a short grace.
    void Stop();

    // Takes the socket and the pending block. Ignored for INVALID_SOCKET. A close without
    // linger time (closeValue 0) is done at once on the calling thread: it never waits.
    void Queue(SOCKET socket, uint32_t closeValue, uint8_t* pending, uint32_t length);

  private:
    class CRunner;
    friend class CRunner;

    void Run(CRunner& runner);
    // Takes what was queued; once the thread stops, Queue closes sockets itself.
    void TakeQueued(std::list<STCloseSocketInfo>& taken, bool stopping);
    void Begin(STCloseSocketInfo& entry, uint64_t now);
    // True when the entry is finished (socket closed).
    bool Advance(STCloseSocketInfo& entry, short revents, uint64_t now);
    static void Finish(STCloseSocketInfo& entry);
    // The thread, made on first need while started; false when there is none to take it.
    bool EnsureThread();

    std::mutex m_lock;
    std::list<STCloseSocketInfo> m_queue;
    uint32_t m_threadId = 0; // while the thread takes sockets
    std::mutex m_control;    // serialises Start, Stop and the thread's making
    bool m_started = false;  // between Start and Stop
    CRunner* m_runner = nullptr;
    std::vector<STCloseSocketInfo> m_draining; // close thread only
};
