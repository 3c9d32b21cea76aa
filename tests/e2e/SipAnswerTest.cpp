// The real program, headless, answers SIP on its configured port: an OPTIONS from a
// scripted peer on 127.0.0.1 gets 200 with the Allow list, a stranger's OPTIONS and a
// malformed datagram get nothing and change nothing, a call for nobody gets 404.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "platform/registry/QzRegistryStore.h"

extern char** environ;

namespace
{

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const char kReady[] = "wembrel: running, started in ";
const char kRoot[] = "SOFTWARE\\KestrunLLC\\TolvaneKSR";

// A UDP socket on 127.0.0.1 standing in for a SIP peer.
class Peer
{
  public:
    Peer()
    {
        m_socket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_socket, reinterpret_cast<sockaddr*>(&local), sizeof(local));
        socklen_t size = sizeof(local);
        getsockname(m_socket, reinterpret_cast<sockaddr*>(&local), &size);
        m_port = ntohs(local.sin_port);
    }
    ~Peer() { close(m_socket); }
    uint16_t Port() const { return m_port; }

    void Send(uint16_t port, const std::string& text)
    {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(port);
        sendto(m_socket, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    }
    // The next datagram, or "" when none came in time.
    std::string Receive(std::chrono::milliseconds limit)
    {
        pollfd fd{m_socket, POLLIN, 0};
        if (poll(&fd, 1, static_cast<int>(limit.count())) <= 0)
            return "";
        char buffer[8192];
        ssize_t n = recv(m_socket, buffer, sizeof(buffer), 0);
        return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
    }

  private:
    int m_socket = -1;
    uint16_t m_port = 0;
};

// A UDP port on 127.0.0.1 that was free a moment ago.
uint16_t FreePort()
{
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&local), sizeof(local));
    socklen_t size = sizeof(local);
    getsockname(s, reinterpret_cast<sockaddr*>(&local), &size);
    close(s);
    return ntohs(local.sin_port);
}

std::string Options(const std::string& user, uint16_t port, uint16_t peerPort, const std::string& callId)
{
    const std::string target = "sip:" + user + "@127.0.0.1:" + std::to_string(port);
    return "OPTIONS " + target + " SIP/2.0\r\n" + "Via: SIP/2.0/UDP 127.0.0.1:" + std::to_string(peerPort) +
           ";branch=z9hG4bK-" + callId + "\r\n" + "From: <sip:bob@127.0.0.1:" + std::to_string(peerPort) +
           ">;tag=bob1\r\n" + "To: <" + target + ">\r\n" + "Call-ID: " + callId + "\r\n" +
           "CSeq: 7 OPTIONS\r\n" + "Max-Forwards: 70\r\n" + "Content-Length: 0\r\n\r\n";
}

class SipAnswer : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/wembrel-sip-XXXXXX";
        const char* dir = mkdtemp(pattern);
        ASSERT_NE(dir, nullptr);
        m_root = dir;
        for (const char* sub : {"config", "run", "data", "cache", "home"}) {
            std::filesystem::create_directory(m_root / sub);
            chmod((m_root / sub).c_str(), 0700);
        }
        // The settings the program reads at start: its SIP port and one account.
        setenv("WEMBREL_REGISTRY", (m_root / "registry.db").c_str(), 1);
        QzRegStoreClose();
        m_port = FreePort();
        SetDword("hosts:ListenSIPPort", m_port);
        SetDword("general:CleanedRegistryAtPrivateBuildNumber", 0x7FFFFFFF);
        SetString("general:Username", "alice");
        SetString("general:DisplayName", "Alice");
        SetString("general:Domain", "example.test");
        SetDword("general:ShouldRegister", 0);
        QzRegStoreClose();
    }
    void TearDown() override
    {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            int status;
            waitpid(m_pid, &status, 0);
        }
        if (m_err >= 0)
            close(m_err);
        unsetenv("WEMBREL_REGISTRY");
        std::error_code ignored;
        std::filesystem::remove_all(m_root, ignored);
    }

    void SetDword(const char* name, uint32_t value)
    {
        uint8_t bytes[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                            static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
        ASSERT_EQ(QzRegStoreSetValue(HKEY_CURRENT_USER, kRoot, name, REG_DWORD, bytes, sizeof(bytes)), 0u)
            << QzRegStoreLastErrorText();
    }
    void SetString(const char* name, const char* value)
    {
        ASSERT_EQ(QzRegStoreSetValue(HKEY_CURRENT_USER, kRoot, name, REG_SZ, value, std::strlen(value) + 1),
                  0u)
            << QzRegStoreLastErrorText();
    }

    bool Start()
    {
        std::vector<std::string> envStore;
        for (char** e = environ; *e != nullptr; ++e) {
            std::string entry = *e;
            bool replaced = false;
            for (const char* name :
                 {"WEMBREL_REGISTRY=", "WEMBREL_DEBUG=", "XDG_CONFIG_HOME=", "XDG_RUNTIME_DIR=",
                  "XDG_DATA_HOME=", "XDG_CACHE_HOME=", "HOME=", "DISPLAY=", "WAYLAND_DISPLAY="})
                replaced = replaced || entry.rfind(name, 0) == 0;
            if (!replaced)
                envStore.push_back(entry);
        }
        envStore.push_back("WEMBREL_REGISTRY=" + (m_root / "registry.db").string());
        for (const char* sub : {"config", "run", "data", "cache"}) {
            std::string name = std::string("XDG_") +
                               (std::strcmp(sub, "run") == 0 ? "RUNTIME_DIR" : std::string(sub) + "_HOME");
            for (char& c : name)
                c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            envStore.push_back(name + "=" + (m_root / sub).string());
        }
        envStore.push_back("HOME=" + (m_root / "home").string());
        std::vector<char*> envp;
        for (std::string& e : envStore)
            envp.push_back(e.data());
        envp.push_back(nullptr);

        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        std::string program = WEMBREL_PROGRAM;
        std::string headless = "-headless";
        char* argv[] = {program.data(), headless.data(), nullptr};
        const bool ok = posix_spawn(&m_pid, WEMBREL_PROGRAM, &actions, nullptr, argv, envp.data()) == 0;
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        m_err = fds[0];
        return ok;
    }

    // Reads standard error until the text appears or the time is up.
    bool WaitForText(const char* text, std::chrono::milliseconds limit)
    {
        const Clock::time_point end = Clock::now() + limit;
        while (m_text.find(text) == std::string::npos) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
            if (left <= 0)
                return false;
            pollfd fd{m_err, POLLIN, 0};
            if (poll(&fd, 1, static_cast<int>(left)) <= 0)
                continue;
            char buffer[4096];
            ssize_t n = read(m_err, buffer, sizeof(buffer));
            if (n <= 0)
                return false;
            m_text.append(buffer, static_cast<size_t>(n));
        }
        return true;
    }

    int Stop()
    {
        kill(m_pid, SIGTERM);
        WaitForText("\x01never\x01", 10s); // drain to the end of the stream
        int status = 0;
        if (waitpid(m_pid, &status, 0) != m_pid)
            return -1;
        m_pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::filesystem::path m_root;
    uint16_t m_port = 0;
    pid_t m_pid = -1;
    int m_err = -1;
    std::string m_text;
};

std::string HeaderValue(const std::string& text, const std::string& name)
{
    size_t at = text.find("\r\n" + name + ": ");
    if (at == std::string::npos)
        return "";
    at += name.size() + 4;
    return text.substr(at, text.find("\r\n", at) - at);
}

TEST_F(SipAnswer, OptionsOnTheConfiguredPortGets200WithTheAllowList)
{
    ASSERT_TRUE(Start());
    ASSERT_TRUE(WaitForText(kReady, 10s)) << m_text;

    Peer peer;
    // The listener is posted at start-up; the first answer may take a moment.
    std::string answer;
    for (int i = 0; i < 50 && answer.empty(); ++i) {
        peer.Send(m_port, Options("alice", m_port, peer.Port(), "first-" + std::to_string(i)));
        answer = peer.Receive(200ms);
    }
    ASSERT_FALSE(answer.empty()) << m_text;
    EXPECT_EQ(answer.rfind("SIP/2.0 200 ", 0), 0u) << answer;
    EXPECT_EQ(HeaderValue(answer, "Allow"), "INVITE,ACK,BYE,CANCEL,OPTIONS,NOTIFY") << answer;
    EXPECT_EQ(HeaderValue(answer, "CSeq"), "7 OPTIONS") << answer;
    EXPECT_NE(HeaderValue(answer, "Via").find("branch=z9hG4bK-first-"), std::string::npos) << answer;

    // Garbage and a request for nobody we know: no answer, and the next OPTIONS is
    // answered as before.
    peer.Send(m_port, std::string("\x00\xff garbage\r\n\r\n", 15));
    peer.Send(m_port, "OPTIONS sip:alice SIP/2.0\r\nVia: broken\r\n\r\n");
    peer.Send(m_port, Options("mallory", m_port, peer.Port(), "stranger"));
    EXPECT_EQ(peer.Receive(500ms), "");
    // A call for nobody we know is refused as such.
    std::string invite = Options("mallory", m_port, peer.Port(), "call-for-nobody");
    invite.replace(0, 7, "INVITE");
    invite.replace(invite.find("7 OPTIONS"), 9, "7 INVITE");
    peer.Send(m_port, invite);
    answer = peer.Receive(5s);
    EXPECT_EQ(answer.rfind("SIP/2.0 404 ", 0), 0u) << answer;

    peer.Send(m_port, Options("alice", m_port, peer.Port(), "second"));
    answer = peer.Receive(5s);
    EXPECT_EQ(answer.rfind("SIP/2.0 200 ", 0), 0u) << answer;
    EXPECT_EQ(HeaderValue(answer, "Call-ID"), "second") << answer;

    EXPECT_EQ(Stop(), 0) << m_text;
    for (const char* mark : {"AddressSanitizer", "LeakSanitizer", "runtime error:"})
        EXPECT_EQ(m_text.find(mark), std::string::npos) << m_text;
}

} // namespace
