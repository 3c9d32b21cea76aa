#pragma once
// What the STUN request tests share: a connection-server sink that records the datagrams
// of our socket, plain loopback sockets that stand for silent servers, and real STUN
// servers (stund, coturn) started on 127.0.0.1 and 127.0.0.2.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "QzNet/CQzIPAddress.h"
#include "QzNet/IQzConnectionSink.h"
#include "QzUtils/CQzReference.h"

namespace stuntest
{

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kLoopback = 0x7F000001;
constexpr uint32_t kLoopback2 = 0x7F000002;

struct Datagram {
    CQzIPAddress source;
    Bytes data;
};

// Runs on the connection server's thread; the test waits on it.
class RecordingSink : public IQzConnectionSink, public CQzReference
{
  public:
    QZ_FORWARD_REFERENCE()

    uint32_t OnListening(uint32_t id) override;
    uint32_t OnConnection(uint32_t) override { return 0; }
    uint32_t OnAccept(uint32_t, uint32_t, CQzIPAddress, SOCKET) override { return 0; }
    uint32_t OnDataArrived(uint32_t, uint8_t* data, uint32_t) override;
    uint32_t OnPacketArrivedFrom(uint32_t id, CQzIPAddress sender, uint8_t* data, uint32_t length) override;
    uint32_t OnDataSendReady(uint32_t) override { return 0; }
    uint32_t OnClose(uint32_t id) override;
    uint32_t OnAdoptSocket(uint32_t, SOCKET) override { return 0; }

    bool WaitListening();
    // Waits until at least count datagrams arrived (real time, for the network only).
    bool WaitDatagrams(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10));
    std::vector<Datagram> Datagrams();

  private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_listening = false;
    bool m_closed = false;
    std::vector<Datagram> m_datagrams;
};

// A free UDP port on 127.0.0.1 whose next port is free on both loopback addresses too.
uint16_t FreePortPair();

// A plain UDP socket bound to 127.0.0.1:port that answers nothing.
class SilentPort
{
  public:
    SilentPort();
    ~SilentPort();
    uint16_t Port() const { return m_port; }
    CQzIPAddress Address() const { return CQzIPAddress(kLoopback, m_port); }
    // Reads datagrams until count arrived or the limit passed.
    std::vector<Datagram> Receive(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(5));

  private:
    int m_fd = -1;
    uint16_t m_port = 0;
};

// A STUN server process on 127.0.0.1 and 127.0.0.2, ports P and P + 1.
class StunServer
{
  public:
    enum class Kind { Stund, Coturn };
    explicit StunServer(Kind kind);
    ~StunServer();
    static bool Installed(Kind kind);
    // True once the server answers a Binding Request (fresh ports are tried when it
    // does not come up).
    bool Start();
    uint16_t Port() const { return m_port; }
    CQzIPAddress Primary() const { return CQzIPAddress(kLoopback, m_port); }

  private:
    bool TryStart();
    void Stop();

    Kind m_kind;
    pid_t m_pid = -1;
    uint16_t m_port = 0;
    std::string m_dir;
};

} // namespace stuntest
