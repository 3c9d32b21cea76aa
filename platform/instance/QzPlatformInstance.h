#pragma once
// One running instance per user: a named mutex (an exclusive flock on a lock file) and
// the running instance's "window of a class" (a Unix domain socket) through which a
// later start brings it to the front and hands over data. Both live in a private
// per-user folder; only processes of the same user may talk to the window.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

// Longest name accepted for a mutex or window class (it becomes a file name).
constexpr size_t kQzInstanceMaxName = 200;
// Largest block of data one hand-over may carry.
constexpr uint32_t kQzInstanceMaxCopyData = 1u << 20;

// The private folder: "$XDG_RUNTIME_DIR/wembrel" when XDG_RUNTIME_DIR names a folder of
// ours that nobody else may enter, else "<temp folder>/wembrel-<uid>", else (that name
// taken by someone else) "<cache folder>/wembrel" in the user's home. The folder is
// created with mode 0700 and refused when it is a link, not ours or open to others;
// false when no folder qualifies.
bool QzInstanceRuntimeDir(std::string* dir);

// A name usable as a file name in that folder: not empty, at most kQzInstanceMaxName
// bytes, no '/', no NUL, not "." or "..".
bool QzInstanceNameIsSafe(const char* name);

// A named mutex shared by the processes of one user. Held from a successful Create
// until Close or destruction.
class CQzInstanceMutex
{
  public:
    CQzInstanceMutex() = default;
    ~CQzInstanceMutex();
    CQzInstanceMutex(const CQzInstanceMutex&) = delete;
    CQzInstanceMutex& operator=(const CQzInstanceMutex&) = delete;

    // True when the mutex is ours now, or when another holder has it (*alreadyExists
    // then true and nothing is held). False when the name is refused or the lock file
    // cannot be made.
    bool Create(const char* name, bool* alreadyExists);
    bool IsHeld() const { return m_fd >= 0; }
    void Close();

  private:
    int m_fd = -1;
};

enum EQzInstanceMessageKind : uint32_t {
    QZ_INSTANCE_SHOW_WINDOW = 1, // param: the show command
    QZ_INSTANCE_BRING_TO_TOP = 2,
    QZ_INSTANCE_COPY_DATA = 3, // dwData and the bytes
};

struct QzInstanceMessage {
    uint32_t kind = 0;
    uint32_t param = 0;
    uint64_t dwData = 0;
    std::vector<uint8_t> data;
};

// The listening side: the window of a class that a later start finds by the class
// name. Each message is handed to the handler on the window's own listening thread;
// the handler's result goes back to the sender, as a sent message's result does. A
// message must arrive whole within a second of its first byte, or the connection is
// dropped; Destroy ends a read in progress at once.
class CQzInstanceWindow
{
  public:
    using Handler = std::function<uint32_t(const QzInstanceMessage&)>;

    CQzInstanceWindow() = default;
    ~CQzInstanceWindow();
    CQzInstanceWindow(const CQzInstanceWindow&) = delete;
    CQzInstanceWindow& operator=(const CQzInstanceWindow&) = delete;

    // False when the name is refused, a live window of that class exists already, or
    // the socket cannot be made.
    bool Create(const char* className, Handler handler);
    void Destroy();
    // Tells the listening thread to end (a read in progress too) without waiting for it,
    // so that its end overlaps the caller's other work; Destroy then waits for it.
    void RequestDestroy();
    bool IsCreated() const { return m_listen >= 0; }

  private:
    void Serve();
    void ServeConnection(int fd);

    int m_listen = -1;
    int m_wake[2] = {-1, -1};
    std::string m_path;
    Handler m_handler;
    std::thread m_thread;
};

// The sending side: a found window of a class, as a connection to its socket.
class CQzInstanceWindowRef
{
  public:
    CQzInstanceWindowRef() = default;
    ~CQzInstanceWindowRef();
    CQzInstanceWindowRef(const CQzInstanceWindowRef&) = delete;
    CQzInstanceWindowRef& operator=(const CQzInstanceWindowRef&) = delete;

    // True when a window of that class is running for this user.
    bool Find(const char* className);
    bool IsFound() const { return m_fd >= 0; }
    void Close();

    bool ShowWindow(uint32_t showCommand);
    bool BringToTop();
    // Hands over dwData and cbData bytes and waits for the receiver's result.
    bool SendCopyData(uint64_t dwData, const void* data, uint32_t cbData, uint32_t* result);

  private:
    bool Send(const QzInstanceMessage& message, uint32_t* result);
    int m_fd = -1;
};
