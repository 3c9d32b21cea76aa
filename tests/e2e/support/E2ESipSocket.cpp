/*
 * Gives tests a loopback UDP endpoint that plays a SIP peer, plus helpers that build an OPTIONS
 * request and pull a header or status code out of raw SIP text. The constructor binds the socket
 * and reads its actual port back; Send and Receive move single datagrams, and ReceiveFor filters
 * them by Call-ID through E2EHeaderValue.
 */
#include "tests/e2e/support/E2ESipSocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

namespace
{

// Address and port are taken in host order and converted to network order here.
sockaddr_in Loopback(uint16_t port, uint32_t ip = INADDR_LOOPBACK)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(ip);
    address.sin_port = htons(port);
    return address;
}

} // namespace

E2ESipSocket::E2ESipSocket(uint32_t address, uint16_t port)
{
    m_socket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local = Loopback(port, address);
    socklen_t size = sizeof(local);
    // Port 0 lets the kernel choose one, and getsockname reads the chosen port back; on any
    // failure m_port stays 0.
    if (m_socket >= 0 && bind(m_socket, reinterpret_cast<sockaddr*>(&local), sizeof(local)) == 0 &&
        getsockname(m_socket, reinterpret_cast<sockaddr*>(&local), &size) == 0)
        m_port = ntohs(local.sin_port);
}

E2ESipSocket::~E2ESipSocket()
{
    if (m_socket >= 0)
        close(m_socket);
}

bool E2ESipSocket::Send(uint16_t port, const std::string& bytes, uint32_t to)
{
    const sockaddr_in address = Loopback(port, to);
    // True only if the whole datagram went out.
    return sendto(m_socket, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&address),
                  sizeof(address)) == static_cast<ssize_t>(bytes.size());
}

std::string E2ESipSocket::Receive(std::chrono::milliseconds limit)
{
    pollfd fd{m_socket, POLLIN, 0};
    if (poll(&fd, 1, static_cast<int>(limit.count())) <= 0)
        return "";
    // 64 KiB holds any UDP datagram, and thread_local keeps receivers on different threads apart;
    // an empty datagram or a failed recv also yields "".
    static thread_local char buffer[65536];
    const ssize_t n = recv(m_socket, buffer, sizeof(buffer), 0);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
}

std::string E2ESipSocket::ReceiveFor(const std::string& callId, std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // The remaining time is recomputed on each pass, so datagrams of other calls never stretch
        // the total wait beyond limit.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return "";
        std::string answer = Receive(left);
        if (!answer.empty() && E2EHeaderValue(answer, "Call-ID") == callId)
            return answer;
    }
}

uint16_t E2EFreeUdpPort()
{
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local = Loopback(0);
    socklen_t size = sizeof(local);
    uint16_t port = 0;
    // The socket is closed before returning, so another process may take the port before the
    // caller binds it; 0 when bind or getsockname fails.
    if (bind(s, reinterpret_cast<sockaddr*>(&local), sizeof(local)) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr*>(&local), &size) == 0)
        port = ntohs(local.sin_port);
    close(s);
    return port;
}

std::string E2EOptions(const std::string& user, uint16_t phonePort, uint16_t peerPort,
                       const std::string& callId)
{
    const std::string target = "sip:" + user + "@127.0.0.1:" + std::to_string(phonePort);
    const std::string peer = "127.0.0.1:" + std::to_string(peerPort);
    return "OPTIONS " + target + " SIP/2.0\r\n" + "Via: SIP/2.0/UDP " + peer + ";branch=z9hG4bK-" + callId +
           "\r\n" + "From: <sip:bob@" + peer + ">;tag=bob1\r\n" + "To: <" + target + ">\r\n" +
           "Call-ID: " + callId + "\r\n" + "CSeq: 7 OPTIONS\r\n" + "Max-Forwards: 70\r\n" +
           "Content-Length: 0\r\n\r\n";
}

std::string E2EHeaderValue(const std::string& message, const std::string& name)
{
    // The leading CRLF matches only at a line start, so the request line is never matched; the
    // match is case-sensitive. For "Call-ID" the value starts 7 + 4 bytes after the match, past
    // the CRLF, the name and ": "; with no CRLF after it, npos makes substr run to the end.
    size_t at = message.find("\r\n" + name + ": ");
    if (at == std::string::npos)
        return "";
    at += name.size() + 4;
    return message.substr(at, message.find("\r\n", at) - at);
}

int E2EStatusCode(const std::string& message)
{
    if (message.rfind("SIP/2.0 ", 0) != 0 || message.size() < 11)
        return 0;
    // For "SIP/2.0 200 OK" bytes 8 to 10 give 200; a request, or a code that is not numeric, gives
    // 0.
    return std::atoi(message.substr(8, 3).c_str());
}
