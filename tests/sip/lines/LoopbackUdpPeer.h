#pragma once
// A plain UDP socket on a loopback address playing a SIP peer (or a third party that must
// hear nothing), reading what arrives with our own parser.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <utility>

#include "tests/sip/lines/LineFixture.h"

class LoopbackUdpPeer
{
  public:
    // ip: a loopback address in host order; port 0 takes a free one.
    explicit LoopbackUdpPeer(uint32_t ip = INADDR_LOOPBACK, uint16_t port = 0)
    {
        m_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(ip);
        a.sin_port = htons(port);
        socklen_t len = sizeof(a);
        if (bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
            getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            m_port = ntohs(a.sin_port);
    }
    ~LoopbackUdpPeer() { close(m_fd); }
    LoopbackUdpPeer(const LoopbackUdpPeer&) = delete;
    LoopbackUdpPeer& operator=(const LoopbackUdpPeer&) = delete;

    uint16_t Port() const { return m_port; }
    void SendTo(uint16_t port, const std::string& text, uint32_t ip = INADDR_LOOPBACK)
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(ip);
        a.sin_port = htons(port);
        sendto(m_fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    }
    // The next datagram, or none after the wait (0: only what has arrived).
    // from: where it came from (address and port in host order).
    bool Receive(linetest::TSent& out, int waitMs, std::pair<uint32_t, uint16_t>* from = nullptr)
    {
        pollfd p{m_fd, POLLIN, 0};
        if (poll(&p, 1, waitMs) != 1)
            return false;
        char buffer[65536];
        sockaddr_in source{};
        socklen_t size = sizeof(source);
        const ssize_t n =
            recvfrom(m_fd, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&source), &size);
        if (from != nullptr)
            *from = {ntohl(source.sin_addr.s_addr), ntohs(source.sin_port)};
        if (n <= 0)
            return false;
        out.text.assign(buffer, static_cast<size_t>(n));
        out.parsed.Parse(out.text.c_str(), out.text.size());
        return !out.parsed.m_invalid;
    }

  private:
    int m_fd = -1;
    uint16_t m_port = 0;
};
