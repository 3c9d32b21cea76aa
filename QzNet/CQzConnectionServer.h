#pragma once
// The one owner of every UDP and TCP socket of the process. Components post commands
// (connect, listen, write, close ...) from any thread; the server's own thread runs them
// and reports what happens on each socket through the IQzConnectionSink handed over with
// the command. A connection is named by an id from NewConnectionID in every command and
// every event; OnClose is always its last event.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "QzNet/CQzIPAddress.h"
#include "QzUtils/CQzReference.h"
#include "QzNet/IQzConnectionSink.h"
#include "QzNet/QzNetSocket.h"

enum : uint32_t {
    QZ_CONFIG_CONNECTION_MESSAGE_LISTEN = 1,
    QZ_CONFIG_CONNECTION_MESSAGE_CONNECT = 2,
    QZ_CONFIG_CONNECTION_MESSAGE_WAIT_DATA = 3,
    QZ_CONFIG_CONNECTION_MESSAGE_CLOSE = 4,
    QZ_CONFIG_CONNECTION_MESSAGE_WRITE_TO = 5,
    QZ_CONFIG_CONNECTION_MESSAGE_WRITE = 6,
    QZ_CONFIG_CONNECTION_MESSAGE_ADOPT_SOCKET = 7,
    QZ_CONFIG_CONNECTION_MESSAGE_CHECK_SEND_READY = 8,
    QZ_CONFIG_CONNECTION_MESSAGE_LISTEN_PACKETS_CONNECTED = 9,
    QZ_CONFIG_CONNECTION_MESSAGE_LISTEN_PACKETS = 10,
};

// One command, made by a posting operation and destroyed by the server thread after it ran.
struct STQzConnectionMessage {
    uint32_t kind = 0;
    uint32_t id = 0;
    CQzIPAddress first;                // local address to bind (or to send from), or the remote of a connect
    CQzIPAddress second;               // destination of a datagram, or the peer of a connected one
    IQzConnectionSink* sink = nullptr; // one reference held
    uint8_t* data = nullptr;           // framework-heap block owned by the record
    uint32_t length = 0;
    uint32_t parameter = 0; // close value
    SOCKET socket = INVALID_SOCKET;
    uint8_t adopt = 0;
};

class CQzConnectionServer : public CQzReference
{
  public:
    // tableSize: the bucket count the socket tables take once they serve more than a few.
    explicit CQzConnectionServer(uint32_t tableSize = 5003);
    ~CQzConnectionServer() override;

    CQzConnectionServer(const CQzConnectionServer&) = delete;
    CQzConnectionServer& operator=(const CQzConnectionServer&) = delete;

    // True once the server thread runs; false when it could not be set up.
    bool Start(int32_t priority);
    // Start in two steps, so that the server's thread comes up beside other work: Launch
    // makes the thread without waiting (false when it could not be made); AwaitStart then
    // waits as Start does. A Stop in between waits for the start first.
    bool Launch(int32_t priority);
    bool AwaitStart();
    // Closes every connection (each sink gets OnClose) and ends the thread.
    void Stop();
    bool IsRunning() const { return m_threadId.load() != 0; }

    // The next connection id: 1 first, never reused, never 0.
    uint32_t NewConnectionID();

    // The posting operations return at once. Data blocks come from the framework heap
    // (QzAlloc) and belong to the server from the call on, whatever happens. A datagram
    // for a served datagram socket goes out from the caller's thread when no command waits
    // for the server's thread (so it overtakes none); else it is posted like the others.
    void Connect(uint32_t id, const CQzIPAddress& remote, IQzConnectionSink* sink);
    void ListenPackets(uint32_t id, const CQzIPAddress& local, IQzConnectionSink* sink);
    void WriteTo(uint32_t id, const CQzIPAddress& destination, uint8_t* data, uint32_t length);
    // The same from the local IP of source (null: the system's choice), for a socket bound
    // to every address that answers from the address it was asked at.
    void WriteTo(uint32_t id, const CQzIPAddress& destination, uint8_t* data, uint32_t length,
                 const CQzIPAddress& source);
    void Write(uint32_t id, uint8_t* data, uint32_t length);
    // Nonzero when posted.
    uint32_t CheckSendReady(uint32_t id);
    // closeValue 0 closes at once; otherwise what is still queued is sent for at most that
    // many milliseconds before the sending side is shut down and the socket closed.
    uint32_t Close(uint32_t id, uint32_t closeValue);

    // TCP listener; with adopt, accepted sockets are handed to the sink instead of served.
    void Listen(uint32_t id, const CQzIPAddress& local, IQzConnectionSink* sink, bool adopt);
    // A datagram socket bound to local and connected to remote.
    void ListenPacketsConnected(uint32_t id, const CQzIPAddress& local, const CQzIPAddress& remote,
                                IQzConnectionSink* sink);
    // Serves an already connected TCP socket (the server owns it from the call on).
    void WaitData(uint32_t id, SOCKET socket, IQzConnectionSink* sink);
    // Stops serving a connection and hands its socket to its sink (OnClose, then OnAdoptSocket).
    uint32_t AdoptSocket(uint32_t id);

    // Watches a socket its owner reads itself (a look-up's): the sink hears OnReadable
    // once something waits on it, then not again until ArmReadable, so a flood costs the
    // owner one event per read. The server watches a copy of the descriptor, so the owner
    // may close its own at any time; Close ends the watch (OnClose as ever).
    // The watch, its arming and its Close are done on the caller's thread and never wake
    // the server's; a Close gives OnClose before it returns, and so does a watch the
    // server cannot take (not running). OnReadable is called with the watches' table
    // held: a sink must not wait there for a thread that may be changing a watch.
    void WatchReadable(uint32_t id, SOCKET socket, IQzConnectionSink* sink);
    // Nonzero when the watch stands (and is armed again).
    uint32_t ArmReadable(uint32_t id);

    // Passes of the server's loop woken for its own work (a command, a socket, a watch):
    // a probe of what costs its thread a wake-up.
    uint64_t GetWakeCount() const { return m_wakes.load(std::memory_order_relaxed); }

    // The most datagram blocks, and bytes, of one socket that its sink may hold at once
    // (handed over and not freed yet); datagrams beyond them are dropped and counted.
    void SetDatagramLimits(uint32_t blocks, uint64_t bytes);
    uint64_t GetDroppedDatagramCount() const { return m_droppedDatagrams.load(std::memory_order_relaxed); }
    static constexpr uint32_t kDefaultDatagramBlocks = 512;
    static constexpr uint64_t kDefaultDatagramBytes = 2u << 20;

  private:
    class CLoop;
    friend class CLoop;

    STQzConnectionMessage* NewCommand(uint32_t kind, uint32_t id);
    // A command with nothing but its id and one number: 1 when it was queued.
    uint32_t PostCommand(uint32_t kind, uint32_t id, uint32_t parameter);
    // Queues the record for the thread; on failure applies the failed-post rule.
    bool Post(STQzConnectionMessage* command);
    // Sends the datagram on the caller's thread; false when it has to be posted.
    bool SendDirect(uint32_t id, const CQzIPAddress& destination, const uint8_t* data, uint32_t length);
    // The server's thread: a datagram socket starts or stops taking direct sends.
    void AllowDirect(uint32_t id, SOCKET socket);
    void ForbidDirect(uint32_t id);
    // The watched sockets (owner's thread or the server's).
    bool OpenWatchSet();
    bool EndWatch(uint32_t id);
    void ReportWatches();
    void EndAllWatches();
    static void DestroyCommand(STQzConnectionMessage* command);
    static void FailCommand(STQzConnectionMessage* command);
    void ThreadMain();

    std::atomic<uint32_t> m_threadId{0};
    std::mutex m_classLock; // serialises Start and Stop
    int32_t m_priority = 0;
    uint32_t m_tableSize;
    std::atomic<uint32_t> m_idCounter{0};
    std::atomic<uint32_t> m_maxDatagramBlocks{kDefaultDatagramBlocks};
    std::atomic<uint64_t> m_maxDatagramBytes{kDefaultDatagramBytes};
    std::atomic<uint64_t> m_droppedDatagrams{0};

    // Held while a command is posted, so none can slip into the queue of an ending thread,
    // and while a datagram is sent directly, so its socket is not closed under it.
    std::mutex m_postLock;
    // Under m_postLock: the served datagram sockets by connection id. The server's thread
    // takes a socket out before it closes it or hands it on.
    std::unordered_map<uint32_t, SOCKET> m_directSockets;
    // Commands posted and not run yet.
    std::atomic<uint32_t> m_queuedCommands{0};
    std::atomic<uint64_t> m_wakes{0};

    // Watched sockets are changed by their owners straight in the kernel's set (epoll),
    // which the server's thread polls as one descriptor. Recursive: a sink may change a
    // watch from its OnReadable.
    struct TWatch {
        SOCKET copy = INVALID_SOCKET;
        IQzConnectionSink* sink = nullptr; // one reference held
    };
    std::recursive_mutex m_watchLock;
    std::unordered_map<uint32_t, TWatch> m_watches; // under m_watchLock
    int m_watchSet = -1;                            // written under m_watchLock by the server's thread alone

    // Start-up hand-shake.
    std::mutex m_runLock;
    std::condition_variable m_runEvent;
    enum class ERunState { Starting, Running, SetUpFailed };
    ERunState m_runState = ERunState::Starting;
    // Waits until the thread runs or gave up; true when it gave up (and has ended).
    bool WaitForStartSettled();

    std::thread m_thread;
};
