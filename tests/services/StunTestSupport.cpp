#include "tests/services/StunTestSupport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "QzUtils/QzUtilsHelpers.h"

namespace stuntest
{

uint32_t RecordingSink::OnListening(uint32_t)
{
    std::lock_guard<std::mutex> hold(m_lock);
    m_listening = true;
    m_changed.notify_all();
    return 0;
}

uint32_t RecordingSink::OnDataArrived(uint32_t, uint8_t* data, uint32_t)
{
    QzFree(data);
    return 0;
}

uint32_t RecordingSink::OnPacketArrivedFrom(uint32_t, CQzIPAddress sender, uint8_t* data, uint32_t length)
{
    Datagram datagram;
    datagram.source.CopyDetached(sender);
    datagram.data.assign(data, data + length);
    QzFree(data);
    std::lock_guard<std::mutex> hold(m_lock);
    m_datagrams.push_back(datagram);
    m_changed.notify_all();
    return 0;
}

uint32_t RecordingSink::OnClose(uint32_t)
{
    std::lock_guard<std::mutex> hold(m_lock);
    m_closed = true;
    m_changed.notify_all();
    return 0;
}

bool RecordingSink::WaitListening()
{
    std::unique_lock<std::mutex> hold(m_lock);
    m_changed.wait_for(hold, std::chrono::seconds(10), [this] { return m_listening || m_closed; });
    return m_listening && !m_closed;
}

bool RecordingSink::WaitDatagrams(size_t count, std::chrono::milliseconds limit)
{
    std::unique_lock<std::mutex> hold(m_lock);
    return m_changed.wait_for(hold, limit, [&] { return m_datagrams.size() >= count; });
}

std::vector<Datagram> RecordingSink::Datagrams()
{
    std::lock_guard<std::mutex> hold(m_lock);
    std::vector<Datagram> copy;
    for (const Datagram& d : m_datagrams) {
        Datagram c;
        c.source.CopyDetached(d.source);
        c.data = d.data;
        copy.push_back(c);
    }
    return copy;
}

namespace
{

int BoundSocket(uint32_t ip, uint16_t port)
{
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(ip);
    address.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

uint16_t LocalPort(int fd)
{
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

bool PortFree(uint32_t ip, uint16_t port)
{
    int fd = BoundSocket(ip, port);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

} // namespace

uint16_t FreePortPair()
{
    for (int attempt = 0; attempt < 50; ++attempt) {
        int fd = BoundSocket(kLoopback, 0);
        uint16_t port = LocalPort(fd);
        ::close(fd);
        if (port == 0 || port == 65535)
            continue;
        if (PortFree(kLoopback2, port) && PortFree(kLoopback, port + 1) && PortFree(kLoopback2, port + 1))
            return port;
    }
    return 0;
}

SilentPort::SilentPort()
{
    m_fd = BoundSocket(kLoopback, 0);
    if (m_fd >= 0)
        m_port = LocalPort(m_fd);
}

SilentPort::~SilentPort()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

std::vector<Datagram> SilentPort::Receive(size_t count, std::chrono::milliseconds limit)
{
    std::vector<Datagram> out;
    auto end = std::chrono::steady_clock::now() + limit;
    while (out.size() < count) {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
            break;
        uint8_t buffer[2048];
        sockaddr_in from{};
        socklen_t length = sizeof(from);
        ssize_t n = ::recvfrom(m_fd, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &length);
        if (n < 0)
            break;
        Datagram d;
        d.source.FromSockAddr(from);
        d.data.assign(buffer, buffer + n);
        out.push_back(d);
    }
    return out;
}

namespace
{

const char* StundPath()
{
    for (const char* path : {"/usr/sbin/stund", "/usr/bin/stund"})
        if (::access(path, X_OK) == 0)
            return path;
    return nullptr;
}

const char* CoturnPath()
{
    for (const char* path : {"/usr/bin/turnserver", "/usr/sbin/turnserver"})
        if (::access(path, X_OK) == 0)
            return path;
    return nullptr;
}

// A classic Binding Request to the server's primary address answered within the time.
bool Answers(uint16_t port, int waitMs)
{
    int fd = BoundSocket(kLoopback, 0);
    if (fd < 0)
        return false;
    uint8_t request[20] = {0, 1, 0, 0, 'p', 'r', 'o', 'b', 'e'};
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(kLoopback);
    to.sin_port = htons(port);
    ::sendto(fd, request, sizeof(request), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    pollfd p{fd, POLLIN, 0};
    bool answered = ::poll(&p, 1, waitMs) > 0;
    ::close(fd);
    return answered;
}

} // namespace

StunServer::StunServer(Kind kind) : m_kind(kind) {}

StunServer::~StunServer()
{
    Stop();
}

void StunServer::Stop()
{
    if (m_pid > 0) {
        ::kill(m_pid, SIGTERM);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        m_pid = -1;
    }
    if (!m_dir.empty())
        std::filesystem::remove_all(m_dir);
    m_dir.clear();
}

bool StunServer::Installed(Kind kind)
{
    return (kind == Kind::Stund ? StundPath() : CoturnPath()) != nullptr;
}

bool StunServer::Start()
{
    // Another process on the machine may take the ports between the check and the bind.
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (TryStart())
            return true;
        Stop();
    }
    return false;
}

bool StunServer::TryStart()
{
    m_port = FreePortPair();
    if (m_port == 0)
        return false;
    char pattern[] = "/tmp/qz-stun-XXXXXX";
    if (mkdtemp(pattern) == nullptr)
        return false;
    m_dir = pattern;
    std::string primary = std::to_string(m_port), secondary = std::to_string(m_port + 1);
    std::string pidFile = m_dir + "/turnserver.pid";
    std::vector<std::string> args;
    if (m_kind == Kind::Stund) {
        args = {StundPath(), "-h", "127.0.0.1", "-a", "127.0.0.2", "-p", primary, "-o", secondary};
    } else {
        args = {CoturnPath(),
                "--stun-only",
                "--no-cli",
                "--no-tcp", // only UDP: a TCP port of the same number may be taken
                "--no-tcp-relay",
                "--no-tls",
                "--no-dtls",
                "-n",
                "-L",
                "127.0.0.1",
                "-L",
                "127.0.0.2",
                "--listening-port",
                primary,
                "--alt-listening-port",
                secondary,
                "--pidfile",
                pidFile,
                "--log-file",
                "stdout",
                "--simple-log"};
    }
    m_pid = ::fork();
    if (m_pid < 0)
        return false;
    std::string logPath = m_dir + "/server.log";
    if (m_pid == 0) {
        // The server ends with the test process, however that ends.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        int null = ::open("/dev/null", O_RDWR);
        int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(null, 0);
        ::dup2(log, 1);
        ::dup2(log, 2);
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    // Waits for the process to come up (not for any protocol timer).
    for (int attempt = 0; attempt < 50; ++attempt) {
        if (Answers(m_port, 200))
            return true;
        int status = 0;
        if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = -1;
            break;
        }
    }
    // What the server said, for the test's failure report.
    std::ifstream log(logPath);
    std::fprintf(stderr, "STUN server on port %u did not answer; its output:\n%s\n", m_port,
                 std::string(std::istreambuf_iterator<char>(log), {}).c_str());
    return false;
}

} // namespace stuntest
