#include "QzNet/CQzSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <climits>
#include <mutex>

#include "QzNet/CQzNetModule.h"

namespace
{

std::mutex& AcceptLock()
{
    static std::mutex lock;
    return lock;
}

// Takes the failed call's error; true when it is only the report of an ICMP
// port-unreachable for an earlier datagram, which costs this call nothing.
bool TookRefusal()
{
    const int error = errno;
    QzTakeSocketErrno();
    return error == ECONNREFUSED || error == ECONNRESET;
}

// A datagram's send result: a peer's earlier refusal (an ICMP error) loses this datagram
// only; a short send is a failure.
bool SentTo(ssize_t result, uint32_t size, const CQzIPAddress& destination)
{
    if (result < 0) {
        if (TookRefusal())
            return true;
        QzReportSocketError(QZ_NET_TEXT_SEND_TO, static_cast<const char*>(destination.ToString(true)));
        return false;
    }
    if (static_cast<uint32_t>(result) < size) {
        QzSetLastSocketError(WSAEMSGSIZE);
        QzReportSocketError(QZ_NET_TEXT_SEND_TO, static_cast<const char*>(destination.ToString(true)));
        return false;
    }
    return true;
}

} // namespace

CQzString CQzSocket::LocalText()
{
    const int32_t error = QzGetLastSocketError();
    CQzIPAddress local;
    GetSockName(local);
    QzSetLastSocketError(error);
    return local.ToString(true);
}

bool CQzSocket::Create(uint32_t type)
{
    Close();
    const int kind = (type == 0 ? SOCK_STREAM : SOCK_DGRAM) | SOCK_NONBLOCK | SOCK_CLOEXEC;
    m_handle = ::socket(AF_INET, kind, 0);
    if (m_handle < 0) {
        m_handle = INVALID_SOCKET;
        QzTakeSocketErrno();
        QzReportSocketError(type == 0 ? QZ_NET_TEXT_CREATE_TCP : QZ_NET_TEXT_CREATE_UDP);
        return false;
    }
    return true;
}

bool CQzSocket::Bind(const CQzIPAddress& address)
{
    sockaddr_in native;
    address.ToSockAddr(native);
    if (::bind(m_handle, reinterpret_cast<const sockaddr*>(&native), sizeof(native)) != 0) {
        QzTakeSocketErrno();
        QzReportSocketError(QZ_NET_TEXT_BIND, static_cast<const char*>(address.ToString(true)));
        return false;
    }
    return true;
}

bool CQzSocket::Connect(const CQzIPAddress& address)
{
    sockaddr_in native;
    address.ToSockAddr(native);
    if (::connect(m_handle, reinterpret_cast<const sockaddr*>(&native), sizeof(native)) != 0) {
        QzTakeSocketErrno();
        QzReportSocketError(QZ_NET_TEXT_CONNECT, static_cast<const char*>(address.ToDisplayString(true)),
                            static_cast<const char*>(address.ToString(true)));
        return false;
    }
    return true;
}

bool CQzSocket::Listen(int backlog)
{
    if (::listen(m_handle, backlog < 0 ? SOMAXCONN : backlog) != 0) {
        QzTakeSocketErrno();
        QzReportSocketError(QZ_NET_TEXT_LISTEN, static_cast<const char*>(LocalText()));
        return false;
    }
    return true;
}

bool CQzSocket::Accept(CQzSocket& newSocket, CQzIPAddress& peer)
{
    sockaddr_in native;
    socklen_t length = sizeof(native);
    int handle;
    {
        std::lock_guard<std::mutex> hold(AcceptLock());
        handle =
            ::accept4(m_handle, reinterpret_cast<sockaddr*>(&native), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    }
    if (handle < 0) {
        QzTakeSocketErrno();
        QzReportSocketError(QZ_NET_TEXT_ACCEPT, static_cast<const char*>(LocalText()));
        return false;
    }
    newSocket.Attach(handle);
    peer.FromSockAddr(native);
    return true;
}

bool CQzSocket::Shutdown(int how)
{
    const int native = how == SD_RECEIVE ? SHUT_RD : how == SD_SEND ? SHUT_WR : SHUT_RDWR;
    if (::shutdown(m_handle, native) != 0) {
        QzTakeSocketErrno();
        QzReportSocketError(QZ_NET_TEXT_SHUTDOWN, static_cast<const char*>(LocalText()));
        return false;
    }
    return true;
}

bool CQzSocket::Close()
{
    if (m_handle == INVALID_SOCKET)
        return true;
    // Linux releases the descriptor even when close reports an error, so it is never
    // closed twice.
    const int result = ::close(m_handle);
    m_handle = INVALID_SOCKET;
    if (result != 0 && errno != EINTR) {
        QzTakeSocketErrno();
        QzReportSocketError(QZ_NET_TEXT_CLOSE);
        return false;
    }
    return true;
}

bool CQzSocket::SetOption(int level, int name, const void* value, uint32_t length)
{
    if (::setsockopt(m_handle, level, name, value, length) != 0) {
        QzTakeSocketErrno();
        QzReportSocketError(QZ_NET_TEXT_SET_OPTION);
        return false;
    }
    return true;
}

bool CQzSocket::SetLinger(bool on, uint16_t value)
{
    linger option;
    option.l_onoff = on ? 1 : 0;
    option.l_linger = on ? 0 : value;
    return SetOption(SOL_SOCKET, SO_LINGER, &option, sizeof(option));
}

bool CQzSocket::Recv(void* buffer, uint32_t size, uint32_t& received, int flags)
{
    received = 0;
    if (buffer == nullptr)
        return false;
    const ssize_t result = ::recv(m_handle, buffer, size, flags);
    if (result < 0) {
        QzTakeSocketErrno();
        QzReportSocketError(QZ_NET_TEXT_READ, static_cast<const char*>(LocalText()));
        return false;
    }
    received = static_cast<uint32_t>(result);
    return true;
}

bool CQzSocket::RecvFrom(void* buffer, uint32_t size, uint32_t& received, CQzIPAddress& sender, int flags)
{
    // A socket without packet information gets no control record: the local address stays clear.
    CQzIPAddress local;
    return RecvFromTo(buffer, size, received, sender, local, flags);
}

bool CQzSocket::EnablePacketInfo()
{
    const int on = 1;
    return ::setsockopt(m_handle, IPPROTO_IP, IP_PKTINFO, &on, sizeof(on)) == 0;
}

bool CQzSocket::RecvFromTo(void* buffer, uint32_t size, uint32_t& received, CQzIPAddress& sender,
                           CQzIPAddress& local, int flags)
{
    received = 0;
    local.Clear();
    sockaddr_in native;
    std::memset(&native, 0, sizeof(native));
    iovec part{buffer, size};
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(in_pktinfo))];
    msghdr message{};
    message.msg_name = &native;
    message.msg_namelen = sizeof(native);
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    const ssize_t result = ::recvmsg(m_handle, &message, flags);
    if (result < 0) {
        if (TookRefusal())
            return true;
        QzReportSocketError(QZ_NET_TEXT_READ, static_cast<const char*>(LocalText()));
        return false;
    }
    received = static_cast<uint32_t>(result);
    sender.FromSockAddr(native);
    // Only a whole packet-information record counts; a cut control area tells nothing.
    if ((message.msg_flags & MSG_CTRUNC) == 0) {
        for (cmsghdr* item = CMSG_FIRSTHDR(&message); item != nullptr; item = CMSG_NXTHDR(&message, item)) {
            if (item->cmsg_level != IPPROTO_IP || item->cmsg_type != IP_PKTINFO ||
                item->cmsg_len < CMSG_LEN(sizeof(in_pktinfo)))
                continue;
            in_pktinfo info;
            std::memcpy(&info, CMSG_DATA(item), sizeof(info));
            // Our address that took it (for a broadcast, the interface's own).
            local.Set(ntohl(info.ipi_spec_dst.s_addr), 0);
            break;
        }
    }
    return true;
}

bool CQzSocket::SendFromTo(const void* data, uint32_t size, const CQzIPAddress& source,
                           const CQzIPAddress& destination, int flags)
{
    if (source.IsNull())
        return SendTo(data, size, destination, flags);
    sockaddr_in native;
    destination.ToSockAddr(native);
    iovec part{const_cast<void*>(data), size};
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(in_pktinfo))];
    std::memset(control, 0, sizeof(control));
    msghdr message{};
    message.msg_name = &native;
    message.msg_namelen = sizeof(native);
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    cmsghdr* item = CMSG_FIRSTHDR(&message);
    item->cmsg_level = IPPROTO_IP;
    item->cmsg_type = IP_PKTINFO;
    item->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo info{};
    info.ipi_spec_dst.s_addr = htonl(source.GetIP());
    std::memcpy(CMSG_DATA(item), &info, sizeof(info));
    const ssize_t result = ::sendmsg(m_handle, &message, flags | MSG_NOSIGNAL);
    return SentTo(result, size, destination);
}

bool CQzSocket::Send(const void* data, uint32_t size, uint32_t& sent, int flags)
{
    sent = 0;
    const ssize_t result = ::send(m_handle, data, size, flags | MSG_NOSIGNAL);
    if (result < 0) {
        const int error = errno;
        QzTakeSocketErrno();
        if (error == EAGAIN || error == EWOULDBLOCK)
            return true;
        QzReportSocketError(QZ_NET_TEXT_SEND);
        return false;
    }
    sent = static_cast<uint32_t>(result);
    return true;
}

bool CQzSocket::SendTo(const void* data, uint32_t size, const CQzIPAddress& destination, int flags)
{
    sockaddr_in native;
    destination.ToSockAddr(native);
    const ssize_t result = ::sendto(m_handle, data, size, flags | MSG_NOSIGNAL,
                                    reinterpret_cast<const sockaddr*>(&native), sizeof(native));
    return SentTo(result, size, destination);
}

bool CQzSocket::GetSockName(CQzIPAddress& address)
{
    sockaddr_in native;
    std::memset(&native, 0, sizeof(native));
    socklen_t length = sizeof(native);
    if (::getsockname(m_handle, reinterpret_cast<sockaddr*>(&native), &length) != 0) {
        QzTakeSocketErrno();
        QzReportSocketError(QZ_NET_TEXT_LOCAL_ADDRESS);
        return false;
    }
    address.FromSockAddr(native);
    return true;
}

int CQzSocket::WaitReadable(int32_t milliseconds)
{
    pollfd entry;
    entry.fd = m_handle;
    entry.events = POLLIN;
    entry.revents = 0;
    const int result = ::poll(&entry, 1, milliseconds < 0 ? -1 : milliseconds);
    if (result < 0) {
        QzTakeSocketErrno();
        return SOCKET_ERROR;
    }
    return result > 0 ? 1 : 0;
}

bool CQzSocket::CreateBoundUdp(const CQzIPAddress& address)
{
    if (!Create(1))
        return false;
    if (!Bind(address)) {
        const int32_t error = QzGetLastSocketError();
        Close();
        QzSetLastSocketError(error);
        return false;
    }
    return true;
}

bool CQzSocket::CreateListener(const CQzIPAddress& address)
{
    if (!Create(0))
        return false;
    // A listener restarted on its old port must not wait for the old connections' time-out.
    const int reuse = 1;
    ::setsockopt(m_handle, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse));
    if (!Bind(address))
        return false;
    return Listen(INT_MAX);
}
