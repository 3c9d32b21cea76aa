/*
 * Runs DNS servers on loopback for the tests. DnsmasqServer writes a configuration into a
 * temporary folder, adding a probe record, and spawns dnsmasq on a free port. It counts the server
 * as up only once the probe name is answered with the probe address; Stop ends the process and
 * removes the files. ScriptedResponder binds two UDP sockets on kernel-chosen ports, and its
 * thread records each parsed query and passes it to the script, which may answer through Reply or
 * ReplyFromOtherPort. Queries and QueryCount share a mutex with that thread and wait until nothing
 * remains unread before returning what was recorded.
 */
#include "tests/QzNet/dns/DnsTestServers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "QzNet/QzDnsWire.h"

// Passed to posix_spawn so dnsmasq inherits this process's environment.
extern char** environ;

namespace
{

// dnsmasq proves it is up, and that the port is really its own, by answering this
// name with this address; the scripted responders ignore the name.
const char kProbeName[] = "probe.wembrel-test.invalid";
// Must equal the address of the probe host-record that Start writes into the configuration.
const uint8_t kProbeAddress[4] = {127, 83, 83, 83};

sockaddr_in Loopback(uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// Port 0 lets the kernel choose, and getsockname reads back the port actually bound. On any
// failure the socket is closed, -1 is returned and boundPort is left untouched. SOCK_CLOEXEC keeps
// the socket out of the spawned dnsmasq.
int BoundUdpSocket(uint16_t port, uint16_t* boundPort)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in a = Loopback(port);
    socklen_t length = sizeof(a);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
        close(fd);
        return -1;
    }
    if (boundPort != nullptr)
        *boundPort = ntohs(a.sin_port);
    return fd;
}

// Returns the first executable of these fixed paths, or an empty string if none is executable.
std::string FindDnsmasq()
{
    for (const char* path : {"/usr/sbin/dnsmasq", "/sbin/dnsmasq", "/usr/bin/dnsmasq"})
        if (access(path, X_OK) == 0)
            return path;
    return {};
}

} // namespace

// The port is known free only until the socket closes; another process may take it afterwards,
// which is why Start retries. Returns 0 if no socket could be bound.
uint16_t FreeUdpPort()
{
    uint16_t port = 0;
    int fd = BoundUdpSocket(0, &port);
    if (fd < 0)
        return 0;
    close(fd);
    return port;
}

// Reads only the id, the first question's name and its type. Returns false if the datagram is
// shorter than a header, the name cannot be read, or fewer than 4 bytes (type and class) follow
// it. The bytes and id are already filled in when it returns false.
bool ReadQuery(const uint8_t* bytes, size_t length, ReceivedQuery& query)
{
    if (length < QzDnsWire::kHeaderSize)
        return false;
    query.bytes.assign(bytes, bytes + length);
    query.id = static_cast<uint16_t>((bytes[0] << 8) | bytes[1]);
    size_t offset = QzDnsWire::kHeaderSize;
    if (!QzDnsWire::ReadName(bytes, length, offset, query.name) || length - offset < 4)
        return false;
    query.type = static_cast<uint16_t>((bytes[offset] << 8) | bytes[offset + 1]);
    return true;
}

// ---- dnsmasq ----

bool DnsmasqServer::Start(const std::vector<std::string>& configLines)
{
    // Stopping first keeps a second Start from leaving the earlier process and folder behind.
    Stop();
    m_error.clear();
    // mkdtemp replaces the Xs in place, so the array then holds the folder's real name.
    char dirTemplate[] = "/tmp/wembrel-dnsmasq-XXXXXX";
    if (mkdtemp(dirTemplate) == nullptr) {
        m_error = "cannot make a temporary folder";
        return false;
    }
    m_dir = dirTemplate;
    {
        std::ofstream conf(m_dir + "/dnsmasq.conf");
        for (const std::string& line : configLines)
            conf << line << "\n";
        conf << "host-record=" << kProbeName << ",127.83.83.83\n";
    }
    // The port may be taken between choosing and binding; try a few.
    for (int attempt = 0; attempt < 5; ++attempt) {
        // Each of up to five attempts takes a fresh port, since the one chosen may be taken before
        // dnsmasq binds it.
        uint16_t port = FreeUdpPort();
        if (port != 0 && StartOnPort(port)) {
            m_port = port;
            m_error.clear();
            return true;
        }
        // Without the binary no further attempt can succeed.
        if (FindDnsmasq().empty())
            break;
    }
    // A message set by StartOnPort is kept; failed attempts append their log text to it.
    if (m_error.empty())
        m_error = "dnsmasq did not start";
    Stop();
    return false;
}

bool DnsmasqServer::StartOnPort(uint16_t port)
{
    std::string binary = FindDnsmasq();
    if (binary.empty()) {
        m_error = "dnsmasq is not installed (Debian package dnsmasq-base; run .ci/install-deps)";
        return false;
    }
    // With --keep-in-foreground the spawned pid is the server itself, which EndProcess signals and
    // waitpid reaps. With --listen-address and --bind-interfaces it listens only on 127.0.0.1.
    std::vector<std::string> args = {
        binary,
        "--keep-in-foreground",
        "--no-resolv",
        "--no-hosts",
        "--no-poll",
        "--conf-file=" + m_dir + "/dnsmasq.conf",
        "--port=" + std::to_string(port),
        "--listen-address=127.0.0.1",
        "--bind-interfaces",
        "--pid-file=",
        "--log-facility=-",
    };
    // Run as root, dnsmasq would switch to a user that may not exist here.
    if (geteuid() == 0)
        args.push_back("--user=root");
    // argv points into the strings held by args, so args must stay alive and unchanged until
    // posix_spawn has run.
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    std::string log = m_dir + "/dnsmasq.log";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard input comes from /dev/null, and standard output is appended to the log, with
    // standard error duplicated onto it. The log is read back if the server never answers.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    pid_t pid = -1;
    // posix_spawn returns the error number instead of setting errno, hence strerror(rc).
    int rc = posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        m_error = std::string("cannot start dnsmasq: ") + std::strerror(rc);
        return false;
    }
    // Set before waiting, so WaitUntilAnswering can notice an early exit and EndProcess can end
    // the process.
    m_pid = pid;
    if (WaitUntilAnswering(port))
        return true;

    // The process is ended before its log is read, and the log's text is appended to the error.
    EndProcess();
    std::ifstream in(log);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    m_error += "dnsmasq did not answer on port " + std::to_string(port) + ": " + text + "\n";
    std::remove(log.c_str());
    return false;
}

bool DnsmasqServer::WaitUntilAnswering(uint16_t port)
{
    // A socket on a kernel-chosen port, used only to send the probe and read the reply.
    int fd = BoundUdpSocket(0, nullptr);
    if (fd < 0)
        return false;
    std::vector<uint8_t> query;
    QzDnsWire::BuildQuery(kProbeName, 1, QzDnsWire::kTypeA, query);
    sockaddr_in to = Loopback(port);
    bool answered = false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Resends the probe after every 50 ms wait for up to 5 s, since a query sent before dnsmasq
    // binds the port gets no answer.
    while (!answered && std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        // An exited child is reaped here; clearing m_pid makes EndProcess skip it.
        if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = -1; // exited: the port was taken or the configuration refused
            break;
        }
        sendto(fd, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) == 1) {
            uint8_t buffer[512];
            ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
            // Another test's server may have taken the port before dnsmasq could.
            answered =
                n >= 16 && (buffer[3] & 0x0F) == 0 && std::memcmp(buffer + n - 4, kProbeAddress, 4) == 0;
        }
    }
    close(fd);
    return answered;
}

// Can be called repeatedly: the process, the files and the folder are each dealt with only if
// still present.
void DnsmasqServer::Stop()
{
    EndProcess();
    if (!m_dir.empty()) {
        std::remove((m_dir + "/dnsmasq.conf").c_str());
        std::remove((m_dir + "/dnsmasq.log").c_str());
        rmdir(m_dir.c_str());
        m_dir.clear();
    }
    m_port = 0;
}

// Sends SIGTERM and checks every 5 ms for up to 3 s, then sends SIGKILL and waits without a limit.
// The loop also ends if waitpid fails, and m_pid is cleared whichever way it ends.
void DnsmasqServer::EndProcess()
{
    if (m_pid > 0) {
        kill(m_pid, SIGTERM);
        int status = 0;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (waitpid(m_pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                kill(m_pid, SIGKILL);
                waitpid(m_pid, &status, 0);
                break;
            }
            poll(nullptr, 0, 5);
        }
        m_pid = -1;
    }
}

// ---- scripted responder ----

bool ScriptedResponder::Start(Script script)
{
    // Stop joins any earlier thread before the script is replaced, since that thread calls
    // m_script.
    Stop();
    m_script = std::move(script);
    m_socket = BoundUdpSocket(0, &m_port);
    // This socket only gives ReplyFromOtherPort a source port different from the one queries were
    // sent to.
    m_otherSocket = BoundUdpSocket(0, nullptr);
    if (m_socket < 0 || m_otherSocket < 0) {
        Stop();
        return false;
    }
    // Cleared before the thread starts; Stop leaves it true, which would end the loop at once.
    m_stop = false;
    m_thread = std::thread([this] { Run(); });
    return true;
}

void ScriptedResponder::Stop()
{
    m_stop = true;
    if (m_thread.joinable())
        m_thread.join();
    if (m_socket >= 0)
        close(m_socket);
    if (m_otherSocket >= 0)
        close(m_otherSocket);
    m_socket = m_otherSocket = -1;
    m_port = 0;
}

void ScriptedResponder::Run()
{
    while (!m_stop) {
        // The 20 ms timeout lets the thread notice m_stop soon after Stop sets it.
        pollfd p{m_socket, POLLIN, 0};
        if (poll(&p, 1, 20) != 1)
            continue;
        {
            // Set under the mutex before recvfrom takes the datagram off the queue. Otherwise
            // WaitUntilSettled could see an empty queue while a query is not yet recorded.
            std::lock_guard<std::mutex> hold(m_mutex);
            m_reading = true;
        }
        uint8_t buffer[2048];
        sockaddr_in from{};
        socklen_t length = sizeof(from);
        ssize_t n =
            recvfrom(m_socket, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &length);
        ReceivedQuery query;
        // Unreadable datagrams and dnsmasq-style probes are neither recorded nor passed to the
        // script.
        const bool keep =
            n > 0 && ReadQuery(buffer, static_cast<size_t>(n), query) && query.name != kProbeName;
        {
            std::lock_guard<std::mutex> hold(m_mutex);
            if (keep) {
                query.from = from;
                m_queries.push_back(query);
            }
            m_reading = false;
        }
        // Woken after m_reading is cleared, so waiters check the queue again.
        m_settled.notify_all();
        if (!keep)
            continue;
        // The script runs on this thread outside the mutex; reading stops until it returns.
        if (m_script)
            m_script(query, *this);
    }
}

// Answers from the socket the query arrived on, to the query's source address and port.
void ScriptedResponder::Reply(const ReceivedQuery& query, const std::vector<uint8_t>& bytes)
{
    sendto(m_socket, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&query.from),
           sizeof(query.from));
}

void ScriptedResponder::ReplyFromOtherPort(const ReceivedQuery& query, const std::vector<uint8_t>& bytes)
{
    sendto(m_otherSocket, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&query.from),
           sizeof(query.from));
}

// The caller holds m_mutex through hold, which wait_for releases while waiting. It returns after
// at most 5 s whether or not the responder has settled, and returns at once if the socket is
// closed or no thread was started.
void ScriptedResponder::WaitUntilSettled(std::unique_lock<std::mutex>& hold)
{
    // A datagram sent on loopback is queued before sendto returns; once nothing is
    // queued and no read is under way, every query sent so far is in m_queries.
    const auto settled = [this] {
        int queued = 0;
        return m_socket < 0 || m_thread.get_id() == std::thread::id() ||
               (!m_reading && ioctl(m_socket, FIONREAD, &queued) == 0 && queued == 0);
    };
    m_settled.wait_for(hold, std::chrono::seconds(5), settled);
}

// Returns a copy of the queries recorded once the responder has settled or the wait ran out.
std::vector<ReceivedQuery> ScriptedResponder::Queries()
{
    std::unique_lock<std::mutex> hold(m_mutex);
    WaitUntilSettled(hold);
    return m_queries;
}

// Counts recorded queries, excluding probes and unreadable datagrams, after the same wait as
// Queries.
size_t ScriptedResponder::QueryCount()
{
    std::unique_lock<std::mutex> hold(m_mutex);
    WaitUntilSettled(hold);
    return m_queries.size();
}
