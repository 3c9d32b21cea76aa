#include "QzNet/CQzConnectionServer.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <list>
#include <memory>
#include <new>
#include <string>
#include <unordered_map>

#include "QzNet/CQzConnectionSocketCloseThread.h"
#include "QzUtils/CQzErrorStack.h"
#include "QzNet/CQzNetModule.h"
#include "QzNet/CQzSocket.h"
#include "QzNet/CQzSocketBuffer.h"
#include "QzUtils/QzUtilsHelpers.h"
#include "platform/msg/QzPlatformMsg.h"
#include "platform/sync/QzPlatformSync.h"

namespace
{

constexpr uint32_t kReceiveMaximum = 92160;
constexpr uint32_t kSendMaximum = 500000;
constexpr uint32_t kDatagramBufferSize = 65536;
constexpr int kDatagramReceiveBuffer = 1 << 20;
// Datagrams and accepts taken from one socket in one pass before the others get a turn.
constexpr int kReadsPerPass = 64;
// How long a listener rests when the process is out of descriptors.
constexpr int kAcceptPauseMs = 250;
// Sockets served before the tables take their full bucket count.
constexpr size_t kSmallTable = 64;

// Watch modes of a served socket.
enum : uint8_t {
    kWatchData = 0,      // datagram sockets and established TCP connections
    kWatchGivenData = 1, // a socket handed over by WAIT_DATA
    kWatchListener = 2,
    kWatchConnecting = 3,
};

// Watched sockets told of in one pass at most; the rest are told of in the next.
constexpr int kWatchReportsPerPass = 16;

void Trace(const char* text, uint32_t id)
{
    QzNetTrace(text, id);
}

void Trace(const char* text)
{
    QzNetTrace(text);
}

void ReportBindFailure(const CQzIPAddress& address)
{
    std::string text = "FATAL: Failed to bind to ";
    text += static_cast<const char*>(address.ToDisplayString(true));
    QzReportError(true, static_cast<uint32_t>(E_FAIL), text.c_str(), 7, QzGetNetModule(), nullptr, 0);
}

// The thread message that carries a command record.
uint32_t CommandMessage()
{
    static const uint32_t number = QzMsgRegisterMessage("CQzConnectionServer Class");
    return number;
}

} // namespace

// The state of the server thread: its tables, the served records and the close thread.
class CQzConnectionServer::CLoop
{
  public:
    struct STConnectionServerConnectionInfo {
        SOCKET socket = INVALID_SOCKET;
        uint32_t id = 0;
        CQzSocketBuffer* buffer = nullptr;
        IQzConnectionSink* sink = nullptr;
        bool adopt = false;
        bool datagram = false;
        bool sendReadyOwed = true;
        uint8_t mode = kWatchData;
        // Datagram sockets: the blocks handed to the sink and not yet freed by it.
        CQzBlockLedger* ledger = nullptr;
        // Listeners: not polled before this tick (descriptors ran out), and whether
        // that was reported.
        uint64_t pausedUntil = 0;
        bool reportedFull = false;
        // Datagram sockets: dropping since the last one delivered.
        bool dropping = false;
        // A send was refused: the next "writable" is reported.
        bool writeArmed = false;
        // The first "writable" of a newly served socket is still to be reported.
        bool writePending = false;
        std::list<uint32_t>::iterator order;
    };
    using Info = STConnectionServerConnectionInfo;

    CLoop(CQzConnectionServer& server) : m_server(server) {}

    bool SetUp()
    {
        m_queueFd = QzMsgQueueFd();
        if (m_queueFd < 0)
            return false;
        // Not zeroed: every read writes what it hands on, and a page of it is only
        // touched (and made resident) once a datagram that long arrives.
        m_datagram.reset(new (std::nothrow) uint8_t[kDatagramBufferSize]);
        if (m_datagram == nullptr)
            return false;
        return m_server.OpenWatchSet() && m_closeThread.Start();
    }

    ~CLoop() { m_closeThread.Stop(); }

    // Runs until the quit marker; returns the commands that came behind it.
    void Run()
    {
        std::vector<pollfd> polls;
        std::vector<uint32_t> polledIds;
        while (!m_quit) {
            polls.clear();
            polledIds.clear();
            polls.push_back(pollfd{m_queueFd, POLLIN, 0});
            polledIds.push_back(0);
            polls.push_back(pollfd{m_server.m_watchSet, POLLIN, 0});
            polledIds.push_back(0);
            bool writesPending = false;
            int64_t wakeInMs = -1; // a paused listener's turn
            const uint64_t now = QzGetTickCount64();
            for (const uint32_t id : m_order) {
                Info* info = m_connections[id];
                short events = 0;
                if (info->pausedUntil != 0) {
                    if (now < info->pausedUntil) {
                        const auto left = static_cast<int64_t>(info->pausedUntil - now);
                        wakeInMs = wakeInMs < 0 || left < wakeInMs ? left : wakeInMs;
                        continue;
                    }
                    info->pausedUntil = 0;
                }
                switch (info->mode) {
                case kWatchData:
                case kWatchGivenData:
                    events = POLLIN;
                    if (info->writeArmed)
                        events |= POLLOUT;
                    writesPending = writesPending || info->writePending;
                    break;
                case kWatchListener:
                    events = POLLIN;
                    break;
                default:
                    events = POLLOUT;
                    break;
                }
                if (events == 0)
                    continue;
                polls.push_back(pollfd{info->socket, events, 0});
                polledIds.push_back(id);
            }
            int timeout = -1;
            if (writesPending)
                timeout = 0;
            else if (wakeInMs >= 0)
                timeout = static_cast<int>(wakeInMs < kAcceptPauseMs ? wakeInMs : kAcceptPauseMs);
            const int ready = ::poll(polls.data(), polls.size(), timeout);
            if (ready < 0 && errno != EINTR)
                break;
            m_wakeCounted = false;
            if (ready > 0) {
                if (polls[0].revents != 0)
                    RunCommands();
                if (polls[1].revents != 0 && !m_quit) {
                    CountWake();
                    m_server.ReportWatches();
                }
                for (size_t i = 2; i < polls.size() && !m_quit; ++i) {
                    if (polls[i].revents == 0)
                        continue;
                    CountWake();
                    Info* info = Find(polledIds[i]);
                    if (info == nullptr || info->socket != polls[i].fd)
                        continue;
                    try {
                        OnSocketEvent(info, polls[i].revents);
                    } catch (...) {
                        Trace("FATAL: FATAL EXCEPTION CAUGHT ON " __FILE__);
                    }
                }
            }
            if (!m_quit)
                RunPendingWrites();
        }
    }

    // At the end of the thread every connection is closed, so every sink sees OnClose.
    void CloseAll()
    {
        while (!m_order.empty()) {
            Info* info = m_connections[m_order.front()];
            Trace("Socket closed because thread close - ID=", info->id);
            CloseConnection(info, 0, true);
        }
    }

  private:
    Info* Find(uint32_t id)
    {
        auto entry = m_connections.find(id);
        return entry == m_connections.end() ? nullptr : entry->second;
    }

  public:
    // A pass woken for the server's own work (a command, a socket, a watch; not a bare
    // message such as a driven clock's advance) is counted once, before any sink hears of it.
    void CountWake()
    {
        if (!m_wakeCounted)
            m_server.m_wakes.fetch_add(1, std::memory_order_relaxed);
        m_wakeCounted = true;
    }

    // Runs the commands waiting in the thread's queue, up to a quit.
    void RunCommands()
    {
        QzMsg message;
        while (!m_quit && QzMsgPeekMessage(&message, nullptr, 0, 0, QZ_PM_REMOVE)) {
            if (message.message == QZ_WM_QUIT) {
                m_quit = true;
                break;
            }
            if (message.message != CommandMessage()) {
                QzMsgDispatchMessage(&message);
                continue;
            }
            auto* command = reinterpret_cast<STQzConnectionMessage*>(message.lParam);
            CountWake();
            if (command == nullptr) {
                m_server.m_queuedCommands.fetch_sub(1, std::memory_order_release);
                continue;
            }
            try {
                if (command->id != 0)
                    RunCommand(command);
            } catch (...) {
                Trace("FATAL: FATAL EXCEPTION CAUGHT ON " __FILE__);
            }
            CQzConnectionServer::DestroyCommand(command);
            m_server.m_queuedCommands.fetch_sub(1, std::memory_order_release);
        }
    }

    // Commands still queued when the thread ends fail as if they had never been posted.
    void FailLeftovers()
    {
        QzMsg message;
        while (QzMsgPeekMessage(&message, nullptr, 0, 0, QZ_PM_REMOVE)) {
            if (message.message == CommandMessage()) {
                CQzConnectionServer::FailCommand(reinterpret_cast<STQzConnectionMessage*>(message.lParam));
                m_server.m_queuedCommands.fetch_sub(1, std::memory_order_release);
            }
        }
    }

  private:
    Info* MakeRecord(SOCKET socket, uint32_t id, IQzConnectionSink* sink, bool adopt, bool datagram,
                     uint8_t mode)
    {
        auto* info = new (std::nothrow) Info;
        if (info == nullptr)
            return nullptr;
        if (!datagram && mode != kWatchListener) {
            info->buffer = new CQzSocketBuffer(kReceiveMaximum, kSendMaximum); // null when refused
            if (info->buffer == nullptr) {
                delete info;
                return nullptr;
            }
        }
        if (datagram) {
            info->ledger = CQzBlockLedger::Create();
            if (info->ledger == nullptr) {
                delete info;
                return nullptr;
            }
        }
        info->socket = socket;
        info->id = id;
        info->sink = sink;
        if (sink != nullptr)
            sink->Reference();
        info->adopt = adopt;
        info->datagram = datagram;
        info->mode = mode;
        info->writePending = mode == kWatchData || mode == kWatchGivenData;
        if (datagram)
            m_server.AllowDirect(id, socket);
        m_order.push_back(id);
        info->order = std::prev(m_order.end());
        // The tables start small: a phone serves a handful of sockets, and the full bucket
        // count zeroed at the thread's start was twenty fresh pages before the first
        // socket. A server that does fill up takes the full count in one step.
        if (m_connections.size() == kSmallTable && m_connections.bucket_count() < m_server.m_tableSize) {
            m_sockets.reserve(m_server.m_tableSize);
            m_connections.reserve(m_server.m_tableSize);
        }
        m_sockets[socket] = id;
        m_connections[id] = info;
        return info;
    }

    // A command failed before its record existed.
    void Abandon(STQzConnectionMessage* command, SOCKET socket)
    {
        m_closeThread.Queue(socket, 0, nullptr, 0);
        if (command->sink != nullptr)
            command->sink->OnClose(command->id);
    }

    void CloseConnection(Info* info, uint32_t closeValue, bool closeSocket)
    {
        if (info->datagram)
            m_server.ForbidDirect(info->id);
        if (closeSocket) {
            uint8_t* pending = nullptr;
            uint32_t pendingLength = 0;
            // What is still queued goes with the socket, so a lingering close delivers it.
            if (closeValue != 0 && info->buffer != nullptr && !info->buffer->IsSendEmpty()) {
                pendingLength = info->buffer->GetSendSize();
                pending = static_cast<uint8_t*>(QzAlloc(pendingLength));
                if (pending != nullptr)
                    std::memcpy(pending, info->buffer->GetSendData(), pendingLength);
                else
                    pendingLength = 0;
            }
            m_closeThread.Queue(info->socket, closeValue, pending, pendingLength);
        }
        m_sockets.erase(info->socket);
        m_connections.erase(info->id);
        m_order.erase(info->order);
        if (info->sink != nullptr) {
            info->sink->OnClose(info->id);
            info->sink->Unreference();
        }
        if (info->buffer != nullptr) {
            info->buffer->Reset();
            info->buffer->Unreference();
        }
        if (info->ledger != nullptr)
            info->ledger->Release();
        delete info;
    }

    // Sends what the send area holds; false when the connection had to be closed.
    bool Flush(Info* info, const char* failureText)
    {
        CQzSocket socket(info->socket);
        uint32_t sent = 0;
        if (!info->buffer->AsyncSend(socket, nullptr, 0, sent)) {
            std::string text = failureText;
            text += std::to_string(info->id);
            text += " SOCKET=" + std::to_string(info->socket);
            Trace(text.c_str());
            CloseConnection(info, 0, true);
            return false;
        }
        if (sent > 0)
            info->sendReadyOwed = true;
        info->writeArmed = !info->buffer->IsSendEmpty();
        return true;
    }

    void RunCommand(STQzConnectionMessage* command)
    {
        switch (command->kind) {
        case QZ_CONFIG_CONNECTION_MESSAGE_LISTEN: {
            if (command->sink == nullptr)
                return;
            CQzSocket socket;
            if (!socket.CreateListener(command->first)) {
                const int32_t error = QzGetLastSocketError();
                ReportBindFailure(command->first);
                command->sink->OnBindRefused(command->id, command->first, error);
                SOCKET handle = socket.GetHandle();
                Abandon(command, handle);
                return;
            }
            Info* info = MakeRecord(socket.GetHandle(), command->id, command->sink, command->adopt != 0,
                                    false, kWatchListener);
            if (info == nullptr) {
                Trace(
                    "QZ_CONFIG_CONNECTION_MESSAGE_LISTEN - new STConnectionServerConnectionInfo failed - ID=",
                    command->id);
                Abandon(command, socket.GetHandle());
                return;
            }
            info->sink->OnListening(info->id);
            return;
        }
        case QZ_CONFIG_CONNECTION_MESSAGE_CONNECT: {
            if (command->sink == nullptr)
                return;
            CQzSocket socket;
            if (!socket.Create(0)) {
                Trace("QZ_CONFIG_CONNECTION_MESSAGE_CONNECT - Create(...) failed - ID=", command->id);
                Abandon(command, INVALID_SOCKET);
                return;
            }
            sockaddr_in remote;
            command->first.ToSockAddr(remote);
            if (::connect(socket.GetHandle(), reinterpret_cast<const sockaddr*>(&remote), sizeof(remote)) !=
                    0 &&
                errno != EINPROGRESS && errno != EAGAIN) {
                QzTakeSocketErrno();
                Trace("QZ_CONFIG_CONNECTION_MESSAGE_CONNECT - connect(...) failed - ID=", command->id);
                Abandon(command, socket.GetHandle());
                return;
            }
            if (MakeRecord(socket.GetHandle(), command->id, command->sink, false, false, kWatchConnecting) ==
                nullptr) {
                Trace("QZ_CONFIG_CONNECTION_MESSAGE_CONNECT - new STConnectionServerConnectionInfo failed - "
                      "ID=",
                      command->id);
                Abandon(command, socket.GetHandle());
            }
            return;
        }
        case QZ_CONFIG_CONNECTION_MESSAGE_WAIT_DATA: {
            if (command->socket == INVALID_SOCKET)
                return;
            const int flags = ::fcntl(command->socket, F_GETFL);
            if (flags >= 0)
                ::fcntl(command->socket, F_SETFL, flags | O_NONBLOCK);
            ::fcntl(command->socket, F_SETFD, FD_CLOEXEC);
            if (MakeRecord(command->socket, command->id, command->sink, false, false, kWatchGivenData) ==
                nullptr) {
                Trace("QZ_CONFIG_CONNECTION_MESSAGE_WAIT_DATA - new STConnectionServerConnectionInfo failed "
                      "- ID=",
                      command->id);
                Abandon(command, command->socket);
            }
            command->socket = INVALID_SOCKET; // the record (or the close thread) owns it now
            return;
        }
        case QZ_CONFIG_CONNECTION_MESSAGE_CLOSE: {
            Info* info = Find(command->id);
            if (info == nullptr)
                return;
            if (!info->datagram && info->buffer != nullptr && command->parameter != 0) {
                CQzSocket socket(info->socket);
                uint32_t sent = 0;
                info->buffer->AsyncSend(socket, nullptr, 0, sent);
            }
            Trace("QZ_CONFIG_CONNECTION_MESSAGE_CLOSE - ID=", info->id);
            CloseConnection(info, info->datagram ? 0 : command->parameter, true);
            return;
        }
        case QZ_CONFIG_CONNECTION_MESSAGE_WRITE_TO: {
            if (command->data == nullptr || command->length == 0)
                return;
            Info* info = Find(command->id);
            if (info == nullptr || !info->datagram)
                return;
            CQzSocket socket(info->socket);
            QzSetLastSocketError(0);
            // A datagram that cannot go (a full send queue, an address that cannot be
            // reached, a size beyond what one datagram holds) is lost alone: the socket
            // stays, whatever address a peer made us answer.
            if (!socket.SendFromTo(command->data, command->length, command->first, command->second, 0))
                Trace("QZ_CONFIG_CONNECTION_MESSAGE_WRITE_TO - SendTo(...) failed - ID=", info->id);
            return;
        }
        case QZ_CONFIG_CONNECTION_MESSAGE_WRITE: {
            if (command->data == nullptr || command->length == 0)
                return;
            Info* info = Find(command->id);
            if (info == nullptr)
                return;
            CQzSocket socket(info->socket);
            if (info->datagram) {
                if (::send(info->socket, command->data, command->length, MSG_NOSIGNAL) >= 0)
                    return;
                // A port-unreachable report for an earlier datagram, or a full send
                // queue, costs this datagram at most; the socket stays.
                if (errno == ECONNREFUSED || errno == ECONNRESET || errno == EAGAIN || errno == EWOULDBLOCK ||
                    errno == ENOBUFS)
                    return;
                QzTakeSocketErrno();
                QzReportSocketError(QZ_NET_TEXT_SEND);
                Trace("QZ_CONFIG_CONNECTION_MESSAGE_WRITE - UDP - AsyncSend(...) failed - ID=", info->id);
                CloseConnection(info, 0, true);
                return;
            }
            if (info->buffer == nullptr)
                return;
            uint32_t sent = 0;
            if (!info->buffer->AsyncSend(socket, command->data, command->length, sent)) {
                std::string text = "QZ_CONFIG_CONNECTION_MESSAGE_WRITE - AsyncSend(...) failed - ID=";
                text += std::to_string(info->id) + " SOCKET=" + std::to_string(info->socket);
                Trace(text.c_str());
                CloseConnection(info, 0, true);
                return;
            }
            if (sent > 0)
                info->sendReadyOwed = true;
            info->writeArmed = !info->buffer->IsSendEmpty();
            return;
        }
        case QZ_CONFIG_CONNECTION_MESSAGE_ADOPT_SOCKET: {
            Info* info = Find(command->id);
            if (info == nullptr)
                return;
            IQzConnectionSink* sink = info->sink;
            if (sink != nullptr)
                sink->Reference();
            const uint32_t id = info->id;
            const SOCKET handle = info->socket;
            CloseConnection(info, 0, false);
            if (sink != nullptr) {
                sink->OnAdoptSocket(id, handle);
                sink->Unreference();
            } else {
                m_closeThread.Queue(handle, 0, nullptr, 0);
            }
            return;
        }
        case QZ_CONFIG_CONNECTION_MESSAGE_CHECK_SEND_READY: {
            Info* info = Find(command->id);
            if (info == nullptr || info->sink == nullptr)
                return;
            if (info->datagram) {
                info->sink->OnDataSendReady(info->id);
                return;
            }
            if (info->buffer == nullptr || info->mode == kWatchConnecting)
                return;
            if (!Flush(info, "QZ_CONFIG_CONNECTION_MESSAGE_CHECK_SEND_READY - AsyncSend(...) failed - ID="))
                return;
            if (info->buffer->IsSendEmpty() && info->sendReadyOwed) {
                info->sendReadyOwed = false;
                info->sink->OnDataSendReady(info->id);
            }
            return;
        }
        case QZ_CONFIG_CONNECTION_MESSAGE_LISTEN_PACKETS_CONNECTED:
        case QZ_CONFIG_CONNECTION_MESSAGE_LISTEN_PACKETS: {
            if (command->sink == nullptr)
                return;
            CQzSocket socket;
            if (!socket.CreateBoundUdp(command->first)) {
                const int32_t error = QzGetLastSocketError();
                ReportBindFailure(command->first);
                command->sink->OnBindRefused(command->id, command->first, error);
                Abandon(command, INVALID_SOCKET);
                return;
            }
            // Room for a burst while this thread waits for a core: the system's default
            // holds about 150 datagrams. Best effort; the system may cap it.
            const int receiveBuffer = kDatagramReceiveBuffer;
            ::setsockopt(socket.GetHandle(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
            // Bound to every address: each datagram says which one it was sent to.
            if (command->first.IsNull())
                socket.EnablePacketInfo();
            if (command->kind == QZ_CONFIG_CONNECTION_MESSAGE_LISTEN_PACKETS_CONNECTED) {
                sockaddr_in remote;
                command->second.ToSockAddr(remote);
                if (::connect(socket.GetHandle(), reinterpret_cast<const sockaddr*>(&remote),
                              sizeof(remote)) != 0 &&
                    errno != EINPROGRESS && errno != EAGAIN) {
                    QzTakeSocketErrno();
                    Trace("QZ_CONFIG_CONNECTION_MESSAGE_LISTEN_PACKETS - AddMonitor(...) failed - ID=",
                          command->id);
                    Abandon(command, socket.GetHandle());
                    return;
                }
            }
            Info* info = MakeRecord(socket.GetHandle(), command->id, command->sink, false, true, kWatchData);
            if (info == nullptr) {
                Trace("QZ_CONFIG_CONNECTION_MESSAGE_LISTEN_PACKETS - new STConnectionServerConnectionInfo "
                      "failed - "
                      "ID=",
                      command->id);
                Abandon(command, socket.GetHandle());
                return;
            }
            info->sink->OnListening(info->id);
            return;
        }
        default:
            return;
        }
    }

    void OnSocketEvent(Info* info, short revents)
    {
        if ((revents & POLLNVAL) != 0) {
            // The descriptor is no longer open: serving it would spin, and closing its
            // number could hit whatever reuses it.
            Trace("FD_CLOSE - ID=", info->id);
            CloseConnection(info, 0, false);
            return;
        }
        if (info->sink == nullptr)
            return;
        switch (info->mode) {
        case kWatchListener:
            if ((revents & POLLIN) != 0) {
                for (int i = 0; i < kReadsPerPass; ++i) {
                    if (!OnAccept(info))
                        break;
                }
            } else if ((revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
                Trace("ACCEPT - FD_CLOSE - ID=", info->id);
                CloseConnection(info, 0, true);
            }
            return;
        case kWatchConnecting: {
            int error = 0;
            socklen_t length = sizeof(error);
            if (::getsockopt(info->socket, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
                error = errno;
            if (error == EINPROGRESS || error == EALREADY)
                return;
            if (error != 0) {
                QzSetLastSocketError(QzSocketErrorFromErrno(error));
                Trace("FD_CONNECT - ID=", info->id);
                CloseConnection(info, 0, true);
                return;
            }
            info->sink->OnConnection(info->id);
            info->mode = kWatchData;
            info->writePending = true;
            return;
        }
        default:
            break;
        }
        if (info->datagram) {
            if ((revents & (POLLIN | POLLERR)) != 0)
                OnDatagramRead(info);
            return;
        }
        const uint32_t id = info->id;
        if ((revents & (POLLIN | POLLERR | POLLHUP)) != 0) {
            if (!OnStreamRead(info))
                return;
        }
        if ((revents & POLLOUT) != 0 && Find(id) == info) {
            info->writeArmed = false;
            OnWritable(info);
        }
    }

    // One accept; false when nothing more is waiting or the listener went away.
    bool OnAccept(Info* listener)
    {
        sockaddr_in peerAddress;
        socklen_t length = sizeof(peerAddress);
        const int handle = ::accept4(listener->socket, reinterpret_cast<sockaddr*>(&peerAddress), &length,
                                     SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (handle < 0) {
            // Out of descriptors the connection stays queued and the listener stays
            // readable: polling it again at once would spin, so it rests a while, and
            // this is reported once until an accept succeeds again.
            const bool outOfDescriptors =
                errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM;
            if (outOfDescriptors)
                listener->pausedUntil = QzGetTickCount64() + kAcceptPauseMs;
            if (outOfDescriptors && listener->reportedFull)
                return false;
            listener->reportedFull = outOfDescriptors;
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED) {
                QzTakeSocketErrno();
                CQzSocket socket(listener->socket);
                CQzIPAddress local;
                const int32_t error = QzGetLastSocketError();
                socket.GetSockName(local);
                QzSetLastSocketError(error);
                QzReportSocketError(QZ_NET_TEXT_ACCEPT, local.ToString(true).GetString());
            }
            return false;
        }
        listener->reportedFull = false;
        CQzIPAddress peer;
        peer.FromSockAddr(peerAddress);
        if (listener->adopt) {
            listener->sink->OnAccept(0, listener->id, peer, handle);
            return true;
        }
        const uint32_t id = m_server.NewConnectionID();
        Info* info = MakeRecord(handle, id, listener->sink, false, false, kWatchData);
        if (info == nullptr) {
            m_closeThread.Queue(handle, 0, nullptr, 0);
            return true;
        }
        info->sink->OnAccept(id, listener->id, peer, INVALID_SOCKET);
        return true;
    }

    void OnDatagramRead(Info* info)
    {
        CQzSocket socket(info->socket);
        for (int i = 0; i < kReadsPerPass; ++i) {
            CQzIPAddress sender;
            CQzIPAddress local;
            uint32_t received = 0;
            errno = 0;
            const ssize_t waiting = ::recv(info->socket, m_datagram.get(), 0, MSG_PEEK | MSG_DONTWAIT);
            if (waiting < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return;
            if (!socket.RecvFromTo(m_datagram.get(), kDatagramBufferSize, received, sender, local, 0)) {
                if (QzGetLastSocketError() == WSAEWOULDBLOCK)
                    return;
                Trace("FD_READ - cSocket.RecvFrom(...) failed for ID=", info->id);
                CloseConnection(info, 0, true);
                return;
            }
            if (received == 0)
                continue;
            // A sink that falls behind gets no more than the cap; the rest is dropped, as
            // a full socket buffer would drop it.
            if (info->ledger->GetBlocks() >= m_server.m_maxDatagramBlocks.load(std::memory_order_relaxed) ||
                info->ledger->GetBytes() + received + 1 >
                    m_server.m_maxDatagramBytes.load(std::memory_order_relaxed)) {
                m_server.m_droppedDatagrams.fetch_add(1, std::memory_order_relaxed);
                if (!info->dropping)
                    Trace("FD_READ - datagrams dropped, the receiver is behind - ID=", info->id);
                info->dropping = true;
                continue;
            }
            info->dropping = false;
            auto* block = static_cast<uint8_t*>(info->ledger->Alloc(size_t{received} + 1));
            if (block == nullptr)
                continue;
            std::memcpy(block, m_datagram.get(), received);
            info->sink->OnPacketArrivedAt(info->id, sender, local, block, received);
        }
    }

    // Hands every held byte to the sink.
    void Deliver(Info* info)
    {
        const uint32_t count = info->buffer->GetSize();
        if (count == 0)
            return;
        auto* block = static_cast<uint8_t*>(QzAlloc(count));
        if (block == nullptr)
            return; // the bytes wait for the next read
        std::memcpy(block, info->buffer->GetData(), count);
        info->buffer->Consume(count);
        info->sink->OnDataArrived(info->id, block, count);
    }

    // False when the connection was closed.
    bool OnStreamRead(Info* info)
    {
        CQzSocket socket(info->socket);
        uint32_t received = 0;
        QzSetLastSocketError(0);
        if (!info->buffer->AsyncRecv(socket, 0, &received)) {
            if (QzGetLastSocketError() == WSAEWOULDBLOCK)
                return true;
            Deliver(info);
            Trace("FD_READ - m_cSocketBuffer.AsyncRecv(...) failed for ID=", info->id);
            CloseConnection(info, 0, true);
            return false;
        }
        Deliver(info);
        if (received == 0) {
            // The peer closed; everything it sent before has been delivered above.
            Trace("FD_CLOSE - ID=", info->id);
            CloseConnection(info, 0, true);
            return false;
        }
        return true;
    }

    void OnWritable(Info* info)
    {
        if (info->buffer == nullptr || info->buffer->IsSendEmpty()) {
            info->sink->OnDataSendReady(info->id);
            return;
        }
        if (!Flush(info, "FD_WRITE - m_cSocketBuffer.AsyncSend(...) failed for ID="))
            return;
        if (info->buffer->IsSendEmpty())
            info->sink->OnDataSendReady(info->id);
    }

    void RunPendingWrites()
    {
        m_pendingIds.clear();
        for (const uint32_t id : m_order) {
            Info* info = m_connections[id];
            if (info->writePending)
                m_pendingIds.push_back(id);
        }
        for (const uint32_t id : m_pendingIds) {
            Info* info = Find(id);
            if (info == nullptr || !info->writePending)
                continue;
            info->writePending = false;
            if (info->sink == nullptr)
                continue;
            try {
                OnWritable(info);
            } catch (...) {
                Trace("FATAL: FATAL EXCEPTION CAUGHT ON " __FILE__);
            }
        }
    }

    CQzConnectionServer& m_server;
    std::unordered_map<SOCKET, uint32_t> m_sockets;
    std::unordered_map<uint32_t, Info*> m_connections;
    std::list<uint32_t> m_order;
    std::vector<uint32_t> m_pendingIds;
    std::unique_ptr<uint8_t[]> m_datagram;
    int m_queueFd = -1;
    CQzConnectionSocketCloseThread m_closeThread;
    bool m_quit = false;
    bool m_wakeCounted = false; // in this pass
};

CQzConnectionServer::CQzConnectionServer(uint32_t tableSize) : m_tableSize(tableSize) {}

CQzConnectionServer::~CQzConnectionServer()
{
    Stop();
}

bool CQzConnectionServer::Start(int32_t priority)
{
    return Launch(priority) && AwaitStart();
}

bool CQzConnectionServer::Launch(int32_t priority)
{
    try {
        std::lock_guard<std::mutex> hold(m_classLock);
        Trace("Socket server is starting");
        if (m_thread.joinable())
            return true; // launched before; AwaitStart tells how it went
        CommandMessage();
        m_priority = priority;
        {
            std::lock_guard<std::mutex> run(m_runLock);
            m_runState = ERunState::Starting;
        }
        try {
            m_thread = std::thread([this] { ThreadMain(); });
        } catch (...) {
            return false;
        }
        return true;
    } catch (...) {
        QZ_REPORT_FATAL();
    }
    return false;
}

bool CQzConnectionServer::AwaitStart()
{
    try {
        std::lock_guard<std::mutex> hold(m_classLock);
        if (!m_thread.joinable())
            return false;
        if (!WaitForStartSettled())
            return true;
        // The thread could not set up and has ended.
        m_thread.join();
        return false;
    } catch (...) {
        QZ_REPORT_FATAL();
    }
    return false;
}

bool CQzConnectionServer::WaitForStartSettled()
{
    std::unique_lock<std::mutex> run(m_runLock);
    m_runEvent.wait(run, [this] { return m_runState != ERunState::Starting; });
    return m_runState == ERunState::SetUpFailed;
}

void CQzConnectionServer::Stop()
{
    try {
        std::lock_guard<std::mutex> hold(m_classLock);
        if (!m_thread.joinable())
            return;
        // Launched and not awaited: the quit goes to a thread that has its queue, or to none.
        if (std::this_thread::get_id() != m_thread.get_id())
            WaitForStartSettled();
        {
            std::lock_guard<std::mutex> post(m_postLock);
            const uint32_t threadId = m_threadId.load();
            if (threadId != 0)
                QzMsgPostThreadMessage(threadId, QZ_WM_QUIT, 0, 0);
            m_directSockets.clear(); // what is sent from here on queues behind the quit
        }
        // Asked from a sink call on the server's own thread: the quit is posted, the
        // thread ends after this pass and is joined by the next Stop (or the destructor).
        if (std::this_thread::get_id() == m_thread.get_id())
            return;
        // The thread waits on nothing but its poll, which the quit wakes; a thread that
        // has already ended is joined at once.
        m_thread.join();
        m_threadId.store(0);
    } catch (...) {
        QZ_REPORT_FATAL();
    }
}

void CQzConnectionServer::ThreadMain()
{
    Trace("CONNECTION SERVER THREAD RUNNING");
    QzSyncSetCurrentThreadName("QzConnections");
    if (m_priority != 0)
        QzSyncSetCurrentThreadPriority(m_priority);
    auto* loop = new (std::nothrow) CLoop(*this);
    if (loop == nullptr || !QzMsgEnsureQueue() || !loop->SetUp()) {
        delete loop;
        EndAllWatches();
        std::lock_guard<std::mutex> run(m_runLock);
        m_runState = ERunState::SetUpFailed;
        m_runEvent.notify_all();
        QzClearThreadErrorStack();
        return;
    }
    m_threadId.store(QzMsgCurrentThreadId());
    {
        std::lock_guard<std::mutex> run(m_runLock);
        m_runState = ERunState::Running;
        m_runEvent.notify_all();
    }
    loop->Run();
    {
        std::lock_guard<std::mutex> post(m_postLock);
        m_threadId.store(0);
    }
    loop->FailLeftovers();
    loop->CloseAll();
    EndAllWatches();
    delete loop;
    QzClearThreadErrorStack();
}

void CQzConnectionServer::SetDatagramLimits(uint32_t blocks, uint64_t bytes)
{
    m_maxDatagramBlocks.store(blocks, std::memory_order_relaxed);
    m_maxDatagramBytes.store(bytes, std::memory_order_relaxed);
}

uint32_t CQzConnectionServer::NewConnectionID()
{
    uint32_t id = m_idCounter.fetch_add(1) + 1;
    if (id == 0) // after four billion ids, 0 is skipped
        id = m_idCounter.fetch_add(1) + 1;
    return id;
}

STQzConnectionMessage* CQzConnectionServer::NewCommand(uint32_t kind, uint32_t id)
{
    void* memory = QzAlloc(sizeof(STQzConnectionMessage));
    if (memory == nullptr)
        return nullptr;
    auto* command = new (memory) STQzConnectionMessage;
    command->kind = kind;
    command->id = id;
    return command;
}

uint32_t CQzConnectionServer::PostCommand(uint32_t kind, uint32_t id, uint32_t parameter)
{
    STQzConnectionMessage* command = NewCommand(kind, id);
    if (command == nullptr)
        return 0;
    command->parameter = parameter;
    return Post(command) ? 1 : 0;
}

void CQzConnectionServer::DestroyCommand(STQzConnectionMessage* command)
{
    if (command == nullptr)
        return;
    if (command->sink != nullptr)
        command->sink->Unreference();
    if (command->socket != INVALID_SOCKET)
        ::close(command->socket);
    QzFree(command->data);
    command->~STQzConnectionMessage();
    QzFree(command);
}

void CQzConnectionServer::FailCommand(STQzConnectionMessage* command)
{
    if (command == nullptr)
        return;
    if (command->socket != INVALID_SOCKET) {
        CQzSocket socket(command->socket);
        socket.Close();
        command->socket = INVALID_SOCKET;
    }
    if (command->sink != nullptr) {
        command->sink->OnClose(command->id);
        command->sink->Unreference();
        command->sink = nullptr;
    }
    DestroyCommand(command);
}

bool CQzConnectionServer::Post(STQzConnectionMessage* command)
{
    bool posted = false;
    {
        std::lock_guard<std::mutex> post(m_postLock);
        const uint32_t threadId = m_threadId.load();
        m_queuedCommands.fetch_add(1, std::memory_order_relaxed);
        posted = threadId != 0 &&
                 QzMsgPostThreadMessage(threadId, CommandMessage(), 0, reinterpret_cast<intptr_t>(command));
        if (!posted)
            m_queuedCommands.fetch_sub(1, std::memory_order_relaxed);
    }
    if (!posted)
        FailCommand(command);
    return posted;
}

void CQzConnectionServer::AllowDirect(uint32_t id, SOCKET socket)
{
    std::lock_guard<std::mutex> post(m_postLock);
    m_directSockets[id] = socket;
}

void CQzConnectionServer::ForbidDirect(uint32_t id)
{
    std::lock_guard<std::mutex> post(m_postLock);
    m_directSockets.erase(id);
}

bool CQzConnectionServer::SendDirect(uint32_t id, const CQzIPAddress& destination, const uint8_t* data,
                                     uint32_t length)
{
    sockaddr_in target;
    destination.ToSockAddr(target);
    ssize_t sent = 0;
    int error = 0;
    {
        std::lock_guard<std::mutex> post(m_postLock);
        if (m_queuedCommands.load(std::memory_order_acquire) != 0)
            return false;
        const auto entry = m_directSockets.find(id);
        if (entry == m_directSockets.end())
            return false;
        sent = ::sendto(entry->second, data, length, MSG_NOSIGNAL | MSG_DONTWAIT,
                        reinterpret_cast<const sockaddr*>(&target), sizeof(target));
        error = errno;
    }
    // As on the server's thread: a datagram that cannot go is lost alone and the socket
    // stays; a port-unreachable report for an earlier one costs nothing.
    if (sent < 0 && (error == ECONNREFUSED || error == ECONNRESET))
        return true;
    if (sent < 0) {
        errno = error;
        QzTakeSocketErrno();
    } else if (static_cast<uint32_t>(sent) < length) {
        QzSetLastSocketError(WSAEMSGSIZE);
    } else {
        return true;
    }
    QzReportSocketError(QZ_NET_TEXT_SEND_TO, static_cast<const char*>(destination.ToString(true)));
    Trace("QZ_CONFIG_CONNECTION_MESSAGE_WRITE_TO - SendTo(...) failed - ID=", id);
    return true;
}

void CQzConnectionServer::Connect(uint32_t id, const CQzIPAddress& remote, IQzConnectionSink* sink)
{
    if (sink == nullptr)
        return;
    STQzConnectionMessage* command = NewCommand(QZ_CONFIG_CONNECTION_MESSAGE_CONNECT, id);
    if (command == nullptr)
        return;
    command->first.CopyDetached(remote);
    command->sink = sink;
    sink->Reference();
    Post(command);
}

void CQzConnectionServer::ListenPackets(uint32_t id, const CQzIPAddress& local, IQzConnectionSink* sink)
{
    if (sink == nullptr)
        return;
    STQzConnectionMessage* command = NewCommand(QZ_CONFIG_CONNECTION_MESSAGE_LISTEN_PACKETS, id);
    if (command == nullptr)
        return;
    command->first.CopyDetached(local);
    command->sink = sink;
    sink->Reference();
    Post(command);
}

void CQzConnectionServer::ListenPacketsConnected(uint32_t id, const CQzIPAddress& local,
                                                 const CQzIPAddress& remote, IQzConnectionSink* sink)
{
    if (sink == nullptr)
        return;
    STQzConnectionMessage* command = NewCommand(QZ_CONFIG_CONNECTION_MESSAGE_LISTEN_PACKETS_CONNECTED, id);
    if (command == nullptr)
        return;
    command->first.CopyDetached(local);
    command->second.CopyDetached(remote);
    command->sink = sink;
    sink->Reference();
    Post(command);
}

void CQzConnectionServer::Listen(uint32_t id, const CQzIPAddress& local, IQzConnectionSink* sink, bool adopt)
{
    if (sink == nullptr)
        return;
    STQzConnectionMessage* command = NewCommand(QZ_CONFIG_CONNECTION_MESSAGE_LISTEN, id);
    if (command == nullptr)
        return;
    command->first.CopyDetached(local);
    command->sink = sink;
    command->adopt = adopt ? 1 : 0;
    sink->Reference();
    Post(command);
}

void CQzConnectionServer::WaitData(uint32_t id, SOCKET socket, IQzConnectionSink* sink)
{
    STQzConnectionMessage* command = NewCommand(QZ_CONFIG_CONNECTION_MESSAGE_WAIT_DATA, id);
    if (command == nullptr) {
        if (socket != INVALID_SOCKET)
            ::close(socket);
        return;
    }
    command->socket = socket;
    command->sink = sink;
    if (sink != nullptr)
        sink->Reference();
    Post(command);
}

void CQzConnectionServer::WriteTo(uint32_t id, const CQzIPAddress& destination, uint8_t* data,
                                  uint32_t length)
{
    WriteTo(id, destination, data, length, CQzIPAddress());
}

void CQzConnectionServer::WriteTo(uint32_t id, const CQzIPAddress& destination, uint8_t* data,
                                  uint32_t length, const CQzIPAddress& source)
{
    // The block is the server's from here on: every path that does not post it frees it.
    // A datagram from a chosen address goes by the server's thread.
    if (data == nullptr || length == 0 || (source.IsNull() && SendDirect(id, destination, data, length))) {
        QzFree(data);
        return;
    }
    STQzConnectionMessage* command = NewCommand(QZ_CONFIG_CONNECTION_MESSAGE_WRITE_TO, id);
    if (command == nullptr) {
        QzFree(data);
        return;
    }
    command->first.Set(source.GetIP(), 0);
    command->second.CopyDetached(destination);
    command->data = data;
    command->length = length;
    Post(command);
}

void CQzConnectionServer::Write(uint32_t id, uint8_t* data, uint32_t length)
{
    if (data == nullptr || length == 0) {
        QzFree(data);
        return;
    }
    STQzConnectionMessage* command = NewCommand(QZ_CONFIG_CONNECTION_MESSAGE_WRITE, id);
    if (command == nullptr) {
        QzFree(data);
        return;
    }
    command->data = data;
    command->length = length;
    Post(command);
}

uint32_t CQzConnectionServer::CheckSendReady(uint32_t id)
{
    return PostCommand(QZ_CONFIG_CONNECTION_MESSAGE_CHECK_SEND_READY, id, 0);
}

uint32_t CQzConnectionServer::Close(uint32_t id, uint32_t closeValue)
{
    // A watch ends on the caller's thread: nothing of it is left for the server's thread.
    if (EndWatch(id))
        return 1;
    return PostCommand(QZ_CONFIG_CONNECTION_MESSAGE_CLOSE, id, closeValue);
}

void CQzConnectionServer::WatchReadable(uint32_t id, SOCKET socket, IQzConnectionSink* sink)
{
    if (socket == INVALID_SOCKET || sink == nullptr)
        return;
    // The copy is the server's: the owner's descriptor may close, and its number be
    // reused, while the watch stands.
    const SOCKET copy = ::fcntl(socket, F_DUPFD_CLOEXEC, 0);
    if (copy < 0)
        return;
    bool watched = false;
    {
        std::lock_guard<std::recursive_mutex> hold(m_watchLock);
        // Straight into the set the server's thread polls: the watch costs that thread no
        // wake-up, and an answer that comes now already wakes it.
        if (m_watchSet >= 0 && id != 0 && m_watches.find(id) == m_watches.end()) {
            epoll_event event{};
            event.events = EPOLLIN | EPOLLONESHOT;
            event.data.u32 = id;
            if (::epoll_ctl(m_watchSet, EPOLL_CTL_ADD, copy, &event) == 0) {
                m_watches.emplace(id, TWatch{copy, sink});
                sink->Reference();
                watched = true;
            }
        }
    }
    if (!watched) {
        // As a command that could not be posted: the sink hears the end at once.
        ::close(copy);
        sink->OnClose(id);
    }
}

uint32_t CQzConnectionServer::ArmReadable(uint32_t id)
{
    std::lock_guard<std::recursive_mutex> hold(m_watchLock);
    const auto found = m_watches.find(id);
    if (found == m_watches.end() || m_watchSet < 0)
        return 0;
    // Re-armed in the set itself: something already waiting is told of at once.
    epoll_event event{};
    event.events = EPOLLIN | EPOLLONESHOT;
    event.data.u32 = id;
    return ::epoll_ctl(m_watchSet, EPOLL_CTL_MOD, found->second.copy, &event) == 0 ? 1 : 0;
}

bool CQzConnectionServer::EndWatch(uint32_t id)
{
    TWatch watch{};
    {
        std::lock_guard<std::recursive_mutex> hold(m_watchLock);
        const auto found = m_watches.find(id);
        if (found == m_watches.end())
            return false;
        watch = found->second;
        m_watches.erase(found);
        if (m_watchSet >= 0)
            ::epoll_ctl(m_watchSet, EPOLL_CTL_DEL, watch.copy, nullptr);
    }
    // Out of the set and the table: no report of it can follow the close.
    ::close(watch.copy);
    watch.sink->OnClose(id);
    watch.sink->Unreference();
    return true;
}

bool CQzConnectionServer::OpenWatchSet()
{
    const int set = ::epoll_create1(EPOLL_CLOEXEC);
    if (set < 0)
        return false;
    std::lock_guard<std::recursive_mutex> hold(m_watchLock);
    m_watchSet = set;
    return true;
}

void CQzConnectionServer::ReportWatches()
{
    epoll_event events[kWatchReportsPerPass];
    const int ready = ::epoll_wait(m_watchSet, events, kWatchReportsPerPass, 0);
    for (int i = 0; i < ready; ++i) {
        // Told under the table's lock, so that a Close on the owner's thread comes
        // either before this report (which then finds nothing) or after it.
        std::lock_guard<std::recursive_mutex> hold(m_watchLock);
        const uint32_t id = events[i].data.u32;
        const auto found = m_watches.find(id);
        if (found == m_watches.end())
            continue;
        // One-shot: the owner reads (and sees an error) itself, and arms again.
        try {
            found->second.sink->OnReadable(id);
        } catch (...) {
            Trace("FATAL: FATAL EXCEPTION CAUGHT ON " __FILE__);
        }
    }
}

void CQzConnectionServer::EndAllWatches()
{
    std::unordered_map<uint32_t, TWatch> ending;
    {
        std::lock_guard<std::recursive_mutex> hold(m_watchLock);
        ending.swap(m_watches);
        if (m_watchSet >= 0)
            ::close(m_watchSet);
        m_watchSet = -1; // a watch asked from now on ends at once
    }
    for (const auto& [id, watch] : ending) {
        ::close(watch.copy);
        watch.sink->OnClose(id);
        watch.sink->Unreference();
    }
}

uint32_t CQzConnectionServer::AdoptSocket(uint32_t id)
{
    return PostCommand(QZ_CONFIG_CONNECTION_MESSAGE_ADOPT_SOCKET, id, 0);
}
