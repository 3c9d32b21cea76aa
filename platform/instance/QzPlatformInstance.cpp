/*
 * Gives each user a single running instance: a private per-user folder holds a lock file, locked
 * with flock, and a Unix domain socket on which the running instance listens. CQzInstanceWindow
 * accepts connections on its own thread and serves them one at a time. Each message is a 24-byte
 * little-endian header plus data, and the handler's 32-bit result is written back as a 4-byte
 * reply. CQzInstanceWindowRef connects to that socket, writes frames and waits for each reply. A
 * wake pipe written by RequestDestroy ends the serving thread and any read in progress, so Destroy
 * can join it.
 */
#include "platform/instance/QzPlatformInstance.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>

#include "platform/shell/QzPlatformShell.h"
#include "platform/time/QzPlatformTime.h"

namespace
{

// Every frame starts with these four bytes; a frame that does not makes the server drop the
// connection.
constexpr uint8_t kMagic[4] = {'Q', 'Z', 'I', 'W'};
// Offsets: magic at 0, kind at 4, param at 8, data length at 12, dwData (eight bytes) at 16, data
// from 24.
constexpr size_t kHeaderSize = 24; // magic, kind, param, length, dwData (little-endian)
// Bounds each wait for the socket to take more bytes, the sender's wait for a reply, and the idle
// gap between two messages on one connection.
constexpr int kIoTimeoutMs = 3000;
// A whole frame must arrive within this, however its bytes trickle in.
constexpr int kFrameDeadlineMs = 1000;

// Least significant byte first: 0x01020304 is stored as 04 03 02 01.
void PutU32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void PutU64(uint8_t* p, uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}
// Walks from the highest byte down, undoing PutU32.
uint32_t GetU32(const uint8_t* p)
{
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}
uint64_t GetU64(const uint8_t* p)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

// A folder that is ours alone: a real directory (not a link), owned by us, mode 0700.
bool IsPrivateDir(const std::string& path)
{
    struct stat st {
    };
    // lstat rather than stat, so a symbolic link to a directory is seen as a link and refused.
    if (lstat(path.c_str(), &st) != 0)
        return false;
    // Any group or other bit fails the test: mode 0700 passes, 0750 does not.
    return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

bool MakePrivateDir(const std::string& path)
{
    // An existing entry is accepted only if it then passes the private-folder check.
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        return false;
    return IsPrivateDir(path);
}

// Makes the folders on the way (each new one 0700), then the private folder itself.
bool MakePrivateDirPath(const std::string& path)
{
    // Starting at 1 skips the leading slash: "/a/b/c" makes "/a" and "/a/b". Errors are ignored,
    // since folders that exist already fail too; the final check decides.
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
        mkdir(path.substr(0, slash).c_str(), 0700);
    return MakePrivateDir(path);
}

// Waits until fd is readable or writable; false on time-out or error.
bool WaitFd(int fd, short events, int timeoutMs)
{
    pollfd p{fd, events, 0};
    for (;;) {
        int r = poll(&p, 1, timeoutMs);
        if (r > 0)
            return (p.revents & (events | POLLHUP)) != 0 && (p.revents & POLLNVAL) == 0;
        if (r == 0)
            return false;
        if (errno != EINTR)
            return false;
    }
}

uint64_t NowMs()
{
    return QzPlatformTickCountMs();
}

// Reads length bytes before the deadline (a tick count); with a wake descriptor, also
// stops as soon as that becomes readable.
bool ReadAll(int fd, uint8_t* buffer, size_t length, uint64_t deadline, int wakeFd = -1)
{
    size_t done = 0;
    // Also bounded by the time actually waited, for a clock that tests hold still.
    uint64_t waited = 0;
    // Fixed once, at the start, as the time left before the deadline.
    const uint64_t allowed = deadline > NowMs() ? deadline - NowMs() : 0;
    while (done < length) {
        uint64_t now = NowMs();
        // waited grows only by whole poll time-outs, so the read still ends after about allowed
        // milliseconds even when the tick count does not move.
        if (now >= deadline || waited >= allowed)
            return false;
        // At most 100 ms per poll, so the deadline and the waited total are checked again at least
        // that often.
        const int slice = static_cast<int>(std::min<uint64_t>(deadline - now, 100));
        pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        int r = poll(fds, wakeFd >= 0 ? 2 : 1, slice);
        if (r < 0 && errno != EINTR)
            return false;
        if (r == 0)
            waited += static_cast<uint64_t>(slice);
        if (r <= 0)
            continue;
        // Any event on the wake descriptor, a hang-up included, ends the read.
        if (wakeFd >= 0 && fds[1].revents != 0)
            return false;
        if ((fds[0].revents & POLLNVAL) != 0)
            return false;
        if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0)
            continue;
        ssize_t n = recv(fd, buffer + done, length - done, 0);
        // The peer closed before length bytes came.
        if (n == 0)
            return false;
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

bool WriteAll(int fd, const uint8_t* buffer, size_t length)
{
    size_t done = 0;
    while (done < length) {
        // Each chunk gets its own kIoTimeoutMs; the whole write has no single deadline.
        if (!WaitFd(fd, POLLOUT, kIoTimeoutMs))
            return false;
        // MSG_NOSIGNAL turns a closed peer into an EPIPE failure instead of SIGPIPE.
        ssize_t n = send(fd, buffer + done, length - done, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

bool SocketAddress(const char* className, sockaddr_un* address, std::string* path)
{
    std::string dir;
    if (!QzInstanceNameIsSafe(className) || !QzInstanceRuntimeDir(&dir))
        return false;
    *path = dir + "/" + className + ".sock";
    std::memset(address, 0, sizeof(*address));
    address->sun_family = AF_UNIX;
    // sun_path must hold the path and its terminating NUL; a path that fills it exactly is
    // refused.
    if (path->size() >= sizeof(address->sun_path))
        return false;
    std::memcpy(address->sun_path, path->c_str(), path->size() + 1);
    return true;
}

int ConnectTo(const sockaddr_un& address)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The peer must run as our own user.
bool PeerIsOurUser(int fd)
{
    ucred cred{};
    socklen_t length = sizeof(cred);
    // SO_PEERCRED yields the peer process's credentials; a short answer is treated as failure.
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 || length != sizeof(cred))
        return false;
    return cred.uid == geteuid();
}

} // namespace

bool QzInstanceRuntimeDir(std::string* dir)
{
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // The runtime folder itself must be private before a subfolder is made in it.
    if (runtime != nullptr && runtime[0] == '/' && IsPrivateDir(runtime)) {
        std::string path = std::string(runtime) + "/wembrel";
        if (MakePrivateDir(path)) {
            *dir = path;
            return true;
        }
    }
    const char* temp = std::getenv("TMPDIR");
    std::string base = (temp != nullptr && temp[0] == '/') ? temp : "/tmp";
    // For example effective uid 1000 and no TMPDIR gives "/tmp/wembrel-1000".
    std::string path = base + "/wembrel-" + std::to_string(geteuid());
    if (MakePrivateDir(path)) {
        *dir = path;
        return true;
    }
    // Someone else holds that name in the shared folder: the user's own cache folder.
    std::string cache = QzPlatformCacheHome();
    if (cache.empty() || cache[0] != '/')
        return false;
    path = cache + "/wembrel";
    if (!MakePrivateDirPath(path))
        return false;
    *dir = path;
    return true;
}

bool QzInstanceNameIsSafe(const char* name)
{
    if (name == nullptr || name[0] == '\0')
        return false;
    // strnlen reads at most kQzInstanceMaxName + 1 bytes, so a result of 201 means too long.
    size_t length = strnlen(name, kQzInstanceMaxName + 1);
    if (length > kQzInstanceMaxName)
        return false;
    // Without '/', the name stays one entry inside the private folder.
    if (std::strchr(name, '/') != nullptr)
        return false;
    return std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0;
}

// ---- mutex

CQzInstanceMutex::~CQzInstanceMutex()
{
    Close();
}

bool CQzInstanceMutex::Create(const char* name, bool* alreadyExists)
{
    if (alreadyExists != nullptr)
        *alreadyExists = false;
    // Already held: success, with alreadyExists false.
    if (m_fd >= 0)
        return true;
    std::string dir;
    if (!QzInstanceNameIsSafe(name) || !QzInstanceRuntimeDir(&dir))
        return false;
    std::string path = dir + "/" + name + ".lock";
    // O_NOFOLLOW refuses a link placed where the lock file should be.
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return false;
    for (;;) {
        // LOCK_NB makes a held lock report EWOULDBLOCK at once instead of blocking.
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
            m_fd = fd;
            return true;
        }
        if (errno == EINTR)
            continue;
        // Busy returns true with nothing held, and m_fd stays -1, so IsHeld tells ownership apart;
        // any other error returns false.
        bool busy = errno == EWOULDBLOCK;
        close(fd);
        if (busy && alreadyExists != nullptr)
            *alreadyExists = true;
        return busy;
    }
}

void CQzInstanceMutex::Close()
{
    if (m_fd >= 0) {
        close(m_fd); // the lock goes with the descriptor
        m_fd = -1;
    }
}

// ---- listening window

CQzInstanceWindow::~CQzInstanceWindow()
{
    Destroy();
}

bool CQzInstanceWindow::Create(const char* className, Handler handler)
{
    // A second Create on a live window fails, as does one without a handler.
    if (m_listen >= 0 || !handler)
        return false;
    sockaddr_un address{};
    std::string path;
    if (!SocketAddress(className, &address, &path))
        return false;

    // A socket file left by an instance that died is removed; a live one is not.
    int probe = ConnectTo(address);
    if (probe >= 0) {
        close(probe);
        return false;
    }
    // A leftover socket file would make bind fail, so it is removed first.
    unlink(path.c_str());

    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        chmod(path.c_str(), 0600) != 0 || listen(fd, 8) != 0) {
        close(fd);
        return false;
    }
    // m_wake[0] is polled by Serve and ReadAll; RequestDestroy writes to m_wake[1].
    if (pipe2(m_wake, O_CLOEXEC) != 0) {
        close(fd);
        unlink(path.c_str());
        m_wake[0] = m_wake[1] = -1;
        return false;
    }
    m_listen = fd;
    m_path = path;
    m_handler = std::move(handler);
    // Started last, after every member Serve reads has been set.
    m_thread = std::thread([this] { Serve(); });
    return true;
}

void CQzInstanceWindow::RequestDestroy()
{
    if (m_listen < 0)
        return;
    // The byte is never read, so the pipe stays readable: one write ends ServeConnection, any
    // ReadAll in it, and Serve.
    char byte = 1;
    while (write(m_wake[1], &byte, 1) < 0 && errno == EINTR) {
    }
}

void CQzInstanceWindow::Destroy()
{
    if (m_listen < 0)
        return;
    RequestDestroy();
    // Joined before the descriptors the thread polls are closed.
    if (m_thread.joinable())
        m_thread.join();
    close(m_listen);
    close(m_wake[0]);
    close(m_wake[1]);
    m_listen = -1;
    m_wake[0] = m_wake[1] = -1;
    unlink(m_path.c_str());
    m_path.clear();
    m_handler = nullptr;
}

void CQzInstanceWindow::Serve()
{
    for (;;) {
        pollfd fds[2] = {{m_listen, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        // No time-out: only a connection or the wake byte ends this wait.
        int r = poll(fds, 2, -1);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        // The wake is checked before accepting, so a pending connection is not served after a stop
        // request.
        if (fds[1].revents != 0)
            return;
        if ((fds[0].revents & POLLIN) == 0)
            continue;
        int fd = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        // A connection from another user is closed without reading from it.
        if (PeerIsOurUser(fd))
            ServeConnection(fd);
        close(fd);
    }
}

void CQzInstanceWindow::ServeConnection(int fd)
{
    for (;;) {
        // Between messages the sender may sit idle; stop waiting when asked to end.
        pollfd fds[2] = {{fd, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        int r = poll(fds, 2, kIoTimeoutMs);
        // Silence for kIoTimeoutMs, the wake byte, or an error ends the connection.
        if (r <= 0 || fds[1].revents != 0 || (fds[0].revents & (POLLIN | POLLHUP)) == 0)
            return;
        // The frame's clock starts with its first byte.
        const uint64_t deadline = NowMs() + kFrameDeadlineMs;
        uint8_t header[kHeaderSize];
        if (!ReadAll(fd, header, sizeof(header), deadline, m_wake[0]) || std::memcmp(header, kMagic, 4) != 0)
            return;
        QzInstanceMessage message;
        message.kind = GetU32(header + 4);
        message.param = GetU32(header + 8);
        uint32_t length = GetU32(header + 12);
        message.dwData = GetU64(header + 16);
        // An oversized length drops the connection before any memory is allocated for it.
        if (length > kQzInstanceMaxCopyData)
            return;
        message.data.resize(length);
        if (length != 0 && !ReadAll(fd, message.data.data(), length, deadline, m_wake[0]))
            return;
        uint32_t result = 0;
        // An exception from the handler becomes result 0, so the thread keeps serving.
        try {
            result = m_handler(message);
        } catch (...) {
            result = 0;
        }
        uint8_t reply[4];
        PutU32(reply, result);
        if (!WriteAll(fd, reply, sizeof(reply)))
            return;
    }
}

// ---- sending side

CQzInstanceWindowRef::~CQzInstanceWindowRef()
{
    Close();
}

bool CQzInstanceWindowRef::Find(const char* className)
{
    // Any earlier connection is closed first, so a failed Find leaves nothing found.
    Close();
    sockaddr_un address{};
    std::string path;
    if (!SocketAddress(className, &address, &path))
        return false;
    m_fd = ConnectTo(address);
    // A socket served by another user is refused.
    if (m_fd >= 0 && !PeerIsOurUser(m_fd))
        Close();
    return m_fd >= 0;
}

void CQzInstanceWindowRef::Close()
{
    if (m_fd >= 0) {
        close(m_fd);
        m_fd = -1;
    }
}

bool CQzInstanceWindowRef::ShowWindow(uint32_t showCommand)
{
    QzInstanceMessage message;
    message.kind = QZ_INSTANCE_SHOW_WINDOW;
    message.param = showCommand;
    return Send(message, nullptr);
}

bool CQzInstanceWindowRef::BringToTop()
{
    QzInstanceMessage message;
    message.kind = QZ_INSTANCE_BRING_TO_TOP;
    return Send(message, nullptr);
}

bool CQzInstanceWindowRef::SendCopyData(uint64_t dwData, const void* data, uint32_t cbData, uint32_t* result)
{
    // data may be null only when cbData is zero.
    if (cbData > kQzInstanceMaxCopyData || (cbData != 0 && data == nullptr))
        return false;
    QzInstanceMessage message;
    message.kind = QZ_INSTANCE_COPY_DATA;
    message.dwData = dwData;
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    message.data.assign(bytes, bytes + cbData);
    return Send(message, result);
}

bool CQzInstanceWindowRef::Send(const QzInstanceMessage& message, uint32_t* result)
{
    if (result != nullptr)
        *result = 0;
    if (m_fd < 0)
        return false;
    // For example 5 data bytes make a 29-byte frame.
    std::vector<uint8_t> frame(kHeaderSize + message.data.size());
    std::memcpy(frame.data(), kMagic, 4);
    PutU32(frame.data() + 4, message.kind);
    PutU32(frame.data() + 8, message.param);
    // Fits in 32 bits: SendCopyData caps the data at kQzInstanceMaxCopyData, and the other
    // messages carry none.
    PutU32(frame.data() + 12, static_cast<uint32_t>(message.data.size()));
    PutU64(frame.data() + 16, message.dwData);
    if (!message.data.empty())
        std::memcpy(frame.data() + kHeaderSize, message.data.data(), message.data.size());
    uint8_t reply[4];
    if (!WriteAll(m_fd, frame.data(), frame.size()) ||
        !ReadAll(m_fd, reply, sizeof(reply), NowMs() + kIoTimeoutMs)) {
        // After any failure the connection is closed, IsFound turns false, and later sends fail
        // until Find succeeds again.
        Close();
        return false;
    }
    if (result != nullptr)
        *result = GetU32(reply);
    return true;
}
