#pragma once
// A UDP socket on loopback standing in for a SIP peer, and small helpers to write and
// read the SIP text the tests exchange with the phone.
#include <chrono>
#include <cstdint>
#include <string>

class E2ESipSocket
{
  public:
    // Bound to the port (0: a free one) of the address (host order; another loopback
    // address such as 127.0.0.2 plays a stranger); it sends to 127.0.0.1 unless told.
    explicit E2ESipSocket(uint32_t address = 0x7F000001, uint16_t port = 0);
    ~E2ESipSocket();
    E2ESipSocket(const E2ESipSocket&) = delete;
    E2ESipSocket& operator=(const E2ESipSocket&) = delete;

    uint16_t Port() const { return m_port; }
    bool Send(uint16_t port, const std::string& bytes, uint32_t to = 0x7F000001);
    // The next datagram, or "" when none came in time.
    std::string Receive(std::chrono::milliseconds limit);
    // The next answer whose Call-ID is callId (others are dropped), or "" when none came
    // in time.
    std::string ReceiveFor(const std::string& callId, std::chrono::milliseconds limit);

  private:
    int m_socket = -1;
    uint16_t m_port = 0;
};

// A UDP port on 127.0.0.1 that was free a moment ago.
uint16_t E2EFreeUdpPort();

// An OPTIONS to user at the phone's port, from the peer's port.
std::string E2EOptions(const std::string& user, uint16_t phonePort, uint16_t peerPort,
                       const std::string& callId);

// The value of the first header of that name (as written, "Name: value"), or "".
std::string E2EHeaderValue(const std::string& message, const std::string& name);

// The status code of a response, or 0.
int E2EStatusCode(const std::string& message);
