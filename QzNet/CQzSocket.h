#pragma once
// A thin wrapper around one socket handle. Every failure is reported on the calling
// thread's error stack. The wrapper does not own the handle: destroying it closes nothing.
// Sockets are made non-blocking and close-on-exec.
#include <cstdint>

#include "QzNet/CQzIPAddress.h"
#include "QzNet/QzNetSocket.h"

class CQzSocket
{
  public:
    CQzSocket() = default;
    explicit CQzSocket(SOCKET handle) : m_handle(handle) {}

    void Attach(SOCKET handle) { m_handle = handle; }
    SOCKET GetHandle() const { return m_handle; }
    bool IsValid() const { return m_handle != INVALID_SOCKET; }

    // Type 0: stream socket; any other: datagram socket.
    bool Create(uint32_t type);
    bool Bind(const CQzIPAddress& address);
    bool Connect(const CQzIPAddress& address);
    bool Listen(int backlog);
    bool Accept(CQzSocket& newSocket, CQzIPAddress& peer);
    bool Shutdown(int how);
    bool Close();
    bool SetOption(int level, int name, const void* value, uint32_t length);
    bool SetLinger(bool on, uint16_t value);
    // received is 0 when the peer has closed.
    bool Recv(void* buffer, uint32_t size, uint32_t& received, int flags);
    // A port-unreachable report for an earlier datagram succeeds with 0 bytes.
    bool RecvFrom(void* buffer, uint32_t size, uint32_t& received, CQzIPAddress& sender, int flags);
    // The same, with the local address the datagram was sent to (its IP; null when the
    // system did not say, see EnablePacketInfo).
    bool RecvFromTo(void* buffer, uint32_t size, uint32_t& received, CQzIPAddress& sender,
                    CQzIPAddress& local, int flags);
    // A datagram socket bound to every address learns, for each datagram, the address it
    // was sent to.
    bool EnablePacketInfo();
    // A socket that would block succeeds with 0 bytes sent.
    bool Send(const void* data, uint32_t size, uint32_t& sent, int flags);
    bool SendTo(const void* data, uint32_t size, const CQzIPAddress& destination, int flags);
    // From the source's IP (one of ours) on a socket bound to every address; a null source
    // leaves the choice to the system.
    bool SendFromTo(const void* data, uint32_t size, const CQzIPAddress& source,
                    const CQzIPAddress& destination, int flags);
    bool GetSockName(CQzIPAddress& address);
    // 1 readable, 0 timed out, SOCKET_ERROR; -1 waits without limit.
    int WaitReadable(int32_t milliseconds);

    bool CreateBoundUdp(const CQzIPAddress& address);
    bool CreateListener(const CQzIPAddress& address);

  private:
    // The local address as dotted text with port, for failure texts; keeps the error.
    CQzString LocalText();

    SOCKET m_handle = INVALID_SOCKET;
};

// Shutdown directions.
constexpr int SD_RECEIVE = 0;
constexpr int SD_SEND = 1;
constexpr int SD_BOTH = 2;
