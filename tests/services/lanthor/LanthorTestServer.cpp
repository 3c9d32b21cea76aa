/*
 * A loopback test server for the Lanthor protocol. One background thread polls a TCP listener, a
 * UDP socket, the current client connection and any rented UDP relay sockets, then passes each
 * decoded frame either to a login state machine or to request handlers. Events are written as text
 * lines to an entry log. Test code reads that log through Entries, Has, Count and WaitFor, which
 * take the same mutex the poll thread holds while it handles events. Login moves from stage 0 to
 * stage 3 (version/hello, challenge, challenge reply, ready), and Config misbehave modes change
 * that exchange to test how the client handles a faulty server.
 */
#include "tests/services/lanthor/LanthorTestServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "QzUtils/CQzMD5.h"
#include "QzUtils/CQzSHA1.h"
#include "QzUtils/QzDigestText.h"
#include "QzUtils/QzUtilsHelpers.h"

namespace lanthortest
{

namespace
{

int BindLoopback(int type, uint16_t* port)
{
    int fd = socket(AF_INET, type, 0);
    if (fd < 0)
        return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(a);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size) != 0 ||
        (type == SOCK_STREAM && listen(fd, 8) != 0)) {
        close(fd);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return fd;
}

// ip and port arrive in host byte order and are converted here.
void SendDatagram(int fd, uint32_t ip, uint16_t port, const Bytes& data)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(ip);
    to.sin_port = htons(port);
    sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
}

// Produces 16 random bytes as hex text, used for challenge blobs and session key seeds.
std::string RandomText()
{
    uint8_t bytes[16];
    QzRandomBytes(bytes, sizeof(bytes));
    return std::string(QzDigestToHex(bytes, sizeof(bytes)).GetString());
}

// Unmarshals from a local copy of the field pointer, so the caller's pointer stays unchanged;
// returns whether decoding succeeded.
template <class M> bool ReadMessage(M& m, const uint8_t* fields, uint32_t length)
{
    const uint8_t* cursor = fields;
    return CQzMarshal::Unmarshal(&m, cursor, length);
}

} // namespace

// Hashes first, then a colon, then the password; for example first "ab" and password "pw" hash
// "ab:pw". SHA1 yields 20 bytes, and any other algorithm value falls back to MD5 with 16 bytes.
Bytes Proof(uint32_t algorithm, const Bytes& first, const std::string& password)
{
    Bytes input(first);
    input.push_back(':');
    input.insert(input.end(), password.begin(), password.end());
    if (algorithm == ZEL_LANTHOR_CHALLENGE_SHA1) {
        CQzSHA1 sha;
        sha.Write(input.data(), static_cast<uint32_t>(input.size()), nullptr);
        sha.Flush();
        return Bytes(sha.GetDigest(), sha.GetDigest() + 20);
    }
    CQzMD5 md5;
    md5.Write(input.data(), static_cast<uint32_t>(input.size()), nullptr);
    md5.Flush();
    return Bytes(md5.GetDigest(), md5.GetDigest() + 16);
}

// Hex of the proof over the key text, giving 40 characters for SHA1 and 32 for MD5.
std::string SessionKey(uint32_t algorithm, const std::string& key, const std::string& password)
{
    Bytes digest = Proof(algorithm, Bytes(key.begin(), key.end()), password);
    return std::string(QzDigestToHex(digest.data(), static_cast<uint32_t>(digest.size())).GetString());
}

// m_seen is initialised before the thread starts because Run uses it. The thread is only started
// when Ok() reports success.
Server::Server(Config config) : m_config(std::move(config))
{
    m_seen.Init();
    m_listen = BindLoopback(SOCK_STREAM, &m_port);
    m_udp = BindLoopback(SOCK_DGRAM, &m_udpPort);
    QzCreateGuid(&m_sessionId);
    if (Ok())
        m_thread = std::thread([this] { Run(); });
}

// m_stop makes Run exit within one 10 ms poll timeout. Joining first ensures the thread is not
// using any descriptor when it is closed.
Server::~Server()
{
    m_stop = true;
    if (m_thread.joinable())
        m_thread.join();
    for (int fd : {m_listen, m_udp, m_client})
        if (fd >= 0)
            close(fd);
    for (auto& [port, rented] : m_rented)
        close(rented.fd);
}

// Once m_listen is -1, poll ignores that slot. Run also compares the snapshot fd with m_listen, so
// a close that lands between poll and handling is not followed by accept.
void Server::StopListening()
{
    std::lock_guard<std::mutex> hold(m_lock);
    if (m_listen >= 0)
        close(m_listen);
    m_listen = -1;
}

void Server::Drop()
{
    std::lock_guard<std::mutex> hold(m_lock);
    CloseClient();
}

// Caller must hold m_lock. Clearing m_in discards any partly received frame from the old
// connection.
void Server::CloseClient()
{
    if (m_client >= 0)
        close(m_client);
    m_client = -1;
    m_in.clear();
}

// Caller must hold m_lock; the notify wakes any WaitFor so it can re-check the log.
void Server::Record(std::string line)
{
    m_entries.push_back(std::move(line));
    m_changed.notify_all();
}

std::vector<std::string> Server::Entries()
{
    std::lock_guard<std::mutex> hold(m_lock);
    return m_entries;
}

bool Server::Has(const std::string& prefix)
{
    return Count(prefix) != 0;
}

// rfind(prefix, 0) == 0 is a prefix test, so an empty prefix counts every entry.
size_t Server::Count(const std::string& prefix)
{
    std::lock_guard<std::mutex> hold(m_lock);
    size_t n = 0;
    for (const std::string& e : m_entries)
        n += e.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
}

// Returns true at once if a matching entry already exists, including one recorded before the call,
// so tests waiting for a fresh event should Clear first. Returns false when the limit expires.
bool Server::WaitFor(const std::string& prefix, std::chrono::milliseconds limit)
{
    std::unique_lock<std::mutex> hold(m_lock);
    return m_changed.wait_for(hold, limit, [&] {
        for (const std::string& e : m_entries)
            if (e.rfind(prefix, 0) == 0)
                return true;
        return false;
    });
}

void Server::Clear()
{
    std::lock_guard<std::mutex> hold(m_lock);
    m_entries.clear();
}

uint32_t Server::LastSerial()
{
    std::lock_guard<std::mutex> hold(m_lock);
    return m_serial;
}

// Maps a relay port number given to the client to the loopback port its socket really uses;
// returns 0 for an unknown relay.
uint16_t Server::RealPort(uint16_t relayPort)
{
    std::lock_guard<std::mutex> hold(m_lock);
    auto it = m_rented.find(relayPort);
    return it == m_rented.end() ? 0 : it->second.realPort;
}

// A negative serial takes the next automatic serial, incremented before use, while an explicit
// serial leaves the counter unchanged. A negative algorithm picks the configured encryption once
// login has enabled sending encrypted, and plain otherwise. Explicit values let tests build frames
// the normal path would not produce. The marshalled buffer is copied into out and then released
// with QzFree.
bool Server::Frame(IQzMarshal& message, int64_t serial, int64_t algorithm, Bytes* out)
{
    uint32_t useSerial = serial >= 0 ? static_cast<uint32_t>(serial) : ++m_serial;
    uint32_t useAlgorithm = algorithm >= 0 ? static_cast<uint32_t>(algorithm)
                                           : (m_sendEncrypted ? m_config.encryption : QZ_MARSHAL_PLAIN);
    uint8_t* frame = nullptr;
    uint32_t length = 0;
    if (!CQzMarshal::MarshalMessage(&message, &frame, &length, useSerial, useAlgorithm, m_sendKey.c_str()))
        return false;
    out->assign(frame, frame + length);
    QzFree(frame);
    return true;
}

// Caller must hold m_lock. Does nothing if there is no client or marshalling fails; MSG_NOSIGNAL
// avoids SIGPIPE when the peer has already closed.
void Server::SendLocked(IQzMarshal& message, int64_t serial, int64_t algorithm)
{
    Bytes frame;
    if (m_client >= 0 && Frame(message, serial, algorithm, &frame))
        send(m_client, frame.data(), frame.size(), MSG_NOSIGNAL);
}

// Sends from m_udp, and only once a redirect check or bind request has set a nonzero bound port.
void Server::SendUDPLocked(IQzMarshal& message, int64_t serial, int64_t algorithm)
{
    Bytes frame;
    if (m_boundPort != 0 && Frame(message, serial, algorithm, &frame))
        SendDatagram(m_udp, m_boundIP, m_boundPort, frame);
}

void Server::Send(IQzMarshal& message, int64_t serial, int64_t algorithm)
{
    std::lock_guard<std::mutex> hold(m_lock);
    SendLocked(message, serial, algorithm);
}

void Server::SendUDP(IQzMarshal& message, int64_t serial, int64_t algorithm)
{
    std::lock_guard<std::mutex> hold(m_lock);
    SendUDPLocked(message, serial, algorithm);
}

void Server::SendRaw(const Bytes& bytes)
{
    std::lock_guard<std::mutex> hold(m_lock);
    if (m_client >= 0)
        send(m_client, bytes.data(), bytes.size(), MSG_NOSIGNAL);
}

// Descriptors are copied under the lock and polled without it, so test-thread calls can run during
// the 10 ms wait. Slot 0 is the listener, slot 1 is UDP, slot 2 is the client, and slots from 3 on
// are rented sockets in rentedPorts order. Negative descriptors are ignored by poll. State can
// change before the lock is taken again, so each handler re-checks that its descriptor still
// matches.
void Server::Run()
{
    while (!m_stop) {
        std::vector<pollfd> fds;
        std::vector<uint16_t> rentedPorts;
        {
            std::lock_guard<std::mutex> hold(m_lock);
            fds.push_back({m_listen, POLLIN, 0});
            fds.push_back({m_udp, POLLIN, 0});
            fds.push_back({m_client, POLLIN, 0});
            for (auto& [port, rented] : m_rented) {
                fds.push_back({rented.fd, POLLIN, 0});
                rentedPorts.push_back(port);
            }
        }
        if (poll(fds.data(), fds.size(), 10) <= 0)
            continue;
        std::lock_guard<std::mutex> hold(m_lock);
        // A new connection replaces any existing client and resets all login stages, keys,
        // bindings and the replay set. m_sessionId and m_sessionIssued are kept, so a reconnecting
        // client can resume its session.
        if ((fds[0].revents & POLLIN) != 0 && m_listen >= 0 && fds[0].fd == m_listen) {
            int fd = accept(m_listen, nullptr, nullptr);
            if (fd >= 0) {
                CloseClient();
                m_client = fd;
                m_stage = 0;
                m_gotVersion = false;
                m_gotHello = false;
                m_sendEncrypted = false;
                m_receiveKey.clear();
                m_sendKey.clear();
                m_boundPort = 0;
                m_forwardUDP = false;
                m_seen.Reset();
                ++m_accepted;
                Record("accept");
            }
        }
        if ((fds[1].revents & POLLIN) != 0)
            OnUDP();
        // POLLHUP and POLLERR are included so a closed peer reaches recv, which returns 0 or an
        // error and logs "closed".
        if ((fds[2].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && m_client >= 0 && fds[2].fd == m_client)
            OnTCPBytes();
        // The count check skips a relay that is no longer in m_rented.
        for (size_t i = 0; i < rentedPorts.size(); ++i)
            if ((fds[3 + i].revents & POLLIN) != 0 && m_rented.count(rentedPorts[i]) != 0)
                OnRented(rentedPorts[i], fds[3 + i].fd);
    }
}

// Appends received bytes to m_in, then decodes as many complete frames as the buffer holds. A
// partial header or body makes ParseHeader report something other than Complete, and the bytes
// wait for the next read.
void Server::OnTCPBytes()
{
    uint8_t chunk[65536];
    ssize_t n = recv(m_client, chunk, sizeof(chunk), 0);
    if (n <= 0) {
        Record("closed");
        CloseClient();
        return;
    }
    m_in.insert(m_in.end(), chunk, chunk + n);
    while (m_client >= 0) {
        uint32_t type = 0;
        uint32_t header = 0;
        uint32_t body = 0;
        bool encrypted = false;
        EQzFrameHeader found = CQzMarshal::ParseHeader(m_in.data(), static_cast<uint32_t>(m_in.size()), &type,
                                                       &header, &body, &encrypted);
        if (found != EQzFrameHeader::Complete)
            return;
        uint32_t frameLength = header + body;
        uint32_t serial = 0;
        uint8_t* plain = nullptr;
        const uint8_t* fields = nullptr;
        uint32_t fieldsLength = 0;
        // m_receiveKey is empty until a good challenge reply supplies a client key. A frame that
        // fails to open is logged, yet it is still removed from the buffer and decoding continues.
        if (!CQzMarshal::OpenFrame(m_in.data(), frameLength, m_receiveKey.c_str(), nullptr, &serial, &plain,
                                   &fields, &fieldsLength)) {
            Record("refused frame " + std::to_string(type));
        } else {
            // A repeated serial is logged but the frame is still dispatched afterwards.
            if (m_seen.TestAndSet(serial))
                Record("refused repeat " + std::to_string(serial));
            OnFrame(type, encrypted, fields, fieldsLength, false, 0, 0);
        }
        QzFree(plain);
        // If handling closed the client, m_in has been cleared, and erasing frameLength bytes
        // would run past its end.
        if (m_client < 0)
            return;
        m_in.erase(m_in.begin(), m_in.begin() + frameLength);
    }
}

// Each datagram is treated as one whole frame. The ParseHeader result is used only to obtain the
// type and encrypted flag, and the sender address is passed on for the redirect check.
void Server::OnUDP()
{
    uint8_t data[65536];
    sockaddr_in from{};
    socklen_t size = sizeof(from);
    ssize_t n = recvfrom(m_udp, data, sizeof(data), 0, reinterpret_cast<sockaddr*>(&from), &size);
    if (n <= 0)
        return;
    uint32_t type = 0;
    uint32_t serial = 0;
    uint8_t* plain = nullptr;
    const uint8_t* fields = nullptr;
    uint32_t fieldsLength = 0;
    uint32_t header = 0;
    uint32_t body = 0;
    bool encrypted = false;
    CQzMarshal::ParseHeader(data, static_cast<uint32_t>(n), &type, &header, &body, &encrypted);
    if (CQzMarshal::OpenFrame(data, static_cast<uint32_t>(n), m_receiveKey.c_str(), nullptr, &serial, &plain,
                              &fields, &fieldsLength)) {
        if (m_seen.TestAndSet(serial))
            Record("refused repeat " + std::to_string(serial));
        OnFrame(type, encrypted, fields, fieldsLength, true, ntohl(from.sin_addr.s_addr),
                ntohs(from.sin_port));
    } else {
        Record("refused udp");
    }
    QzFree(plain);
}

// Any datagram, including an empty one, is wrapped as NotifyPacketArrived and labelled with the
// relay port number rather than the real port. It goes over UDP to the bound address after a
// packet-forward request, and over TCP otherwise.
void Server::OnRented(uint16_t relayPort, int fd)
{
    uint8_t data[65536];
    sockaddr_in from{};
    socklen_t size = sizeof(from);
    ssize_t n = recvfrom(fd, data, sizeof(data), 0, reinterpret_cast<sockaddr*>(&from), &size);
    if (n < 0)
        return;
    CZelMarshal_Lanthor_ServerToClient_NotifyPacketArrived arrived;
    arrived.m_wReceivedOnPort = relayPort;
    arrived.m_dwSourceIP = ntohl(from.sin_addr.s_addr);
    arrived.m_wSourcePort = ntohs(from.sin_port);
    arrived.m_pPacket.Assign(data, static_cast<uint32_t>(n));
    if (m_forwardUDP)
        SendUDPLocked(arrived);
    else
        SendLocked(arrived);
}

// Relay numbers are handed out two at a time even for a single port, so base+1 stays reserved. For
// example, with m_nextPort at 5000, a single request returns 5000 and the next request starts at
// 5002, while a pair creates 5000 and 5001. Each relay gets its own loopback socket with a
// different real port, and a failed bind stores fd -1. Caller holds m_lock.
uint16_t Server::Rent(bool pair)
{
    uint16_t base = m_nextPort;
    m_nextPort = static_cast<uint16_t>(m_nextPort + 2);
    for (uint16_t port : {base, static_cast<uint16_t>(base + 1)}) {
        if (port != base && !pair)
            break;
        Rented r;
        r.fd = BindLoopback(SOCK_DGRAM, &r.realPort);
        m_rented[port] = r;
    }
    return base;
}

// Version and hello may arrive in either order. The stage-0 reply is checked after every login
// message and is sent once both flags are set.
void Server::Login(uint32_t type, const uint8_t* fields, uint32_t length)
{
    if (type == ZEL_LANTHOR_VERSION)
        m_gotVersion = true;
    if (type == ZEL_LANTHOR_HELLO) {
        CZelMarshal_Lanthor_ClientToServer_Hello hello;
        if (!ReadMessage(hello, fields, length))
            return;
        m_gotHello = true;
        m_helloAlgorithm = hello.m_dwAlgorithm;
        m_clientBlob.assign(hello.m_pChallengeBlob.GetData(),
                            hello.m_pChallengeBlob.GetData() + hello.m_pChallengeBlob.GetLength());
        // A session counts as resumed only if a previous Ready issued a session and the client
        // sent that same id; otherwise a fresh id is created for the coming Ready.
        const bool resumed =
            m_sessionIssued && std::memcmp(&hello.m_tExistingSessionID, &m_sessionId, sizeof(GUID)) == 0;
        Record(
            "tcp 200 how=" + std::to_string(hello.m_dwLoginHow) + " user=" + hello.m_cUsername.GetString() +
            " host=" + hello.m_cHost.GetString() + " alg=" + std::to_string(hello.m_dwAlgorithm) +
            " timeout=" + std::to_string(hello.m_dwDesiredSessionTimeoutInSeconds) +
            " blob=" + std::to_string(hello.m_pChallengeBlob.GetLength()) + (resumed ? " resumed" : " new"));
        m_resumed = resumed;
        if (!resumed)
            QzCreateGuid(&m_sessionId);
    }
    // Silence and DisconnectOnHello leave m_stage at 0, so each later login message repeats the
    // same silence or disconnect.
    if (m_stage == 0 && m_gotVersion && m_gotHello) {
        if (m_config.misbehave == Misbehave::Silence)
            return;
        if (m_config.misbehave == Misbehave::DisconnectOnHello) {
            CZelMarshal_Lanthor_Disconnect bye;
            bye.m_dwReason = m_config.disconnectReason;
            bye.m_cReasonPhrease = m_config.disconnectPhrase.c_str();
            SendLocked(bye);
            return;
        }
        CZelMarshal_Lanthor_Version version;
        version.m_byProtocolMajor = 1;
        version.m_byProtocolMinor = 2;
        version.m_wVersionID = 77;
        CZelMarshal_Lanthor_ServerToClient_Challenge challenge;
        // UnknownAlgorithm advertises the value 2. The blob is left out for algorithm 0 or
        // EmptyChallengeBlob, but m_challengeBlob is still filled.
        challenge.m_dwAlgorithm = m_config.misbehave == Misbehave::UnknownAlgorithm ? 2 : m_config.challenge;
        std::string s = RandomText();
        m_challengeBlob.assign(s.begin(), s.end());
        if (m_config.misbehave != Misbehave::EmptyChallengeBlob && challenge.m_dwAlgorithm != 0)
            challenge.m_pChallengeBlob.Assign(m_challengeBlob.data(),
                                              static_cast<uint32_t>(m_challengeBlob.size()));
        if (m_config.misbehave == Misbehave::ChallengeFirst) {
            SendLocked(challenge);
            SendLocked(version);
        } else {
            SendLocked(version);
            SendLocked(challenge);
        }
        m_stage = 1;
        return;
    }
    // Verification uses m_config.challenge, not the advertised algorithm value, and algorithm 0
    // accepts any reply. The receive key is set only for a correct proof that carries a client
    // key, and later incoming frames must then open with it.
    if (m_stage == 1 && type == ZEL_LANTHOR_CHALLENGE_REPLY) {
        CZelMarshal_Lanthor_ChallengeReply reply;
        if (!ReadMessage(reply, fields, length))
            return;
        const uint32_t algorithm = m_config.challenge;
        bool good = true;
        if (algorithm != 0) {
            Bytes expected = Proof(algorithm, m_challengeBlob, m_config.password);
            good = reply.m_pReplyChallengeBlob.GetLength() == expected.size() &&
                   std::memcmp(reply.m_pReplyChallengeBlob.GetData(), expected.data(), expected.size()) == 0;
            if (good && !reply.m_cSessionEncryptionKey.IsEmpty())
                m_receiveKey =
                    SessionKey(algorithm, reply.m_cSessionEncryptionKey.GetString(), m_config.password);
        }
        Record(std::string("tcp 100 ") + (good ? "proved" : "wrong") +
               " key=" + std::to_string(reply.m_cSessionEncryptionKey.GetLength()));
        // A wrong proof sends reason 102 and leaves m_stage at 1, so a later reply is checked
        // again.
        if (!good) {
            CZelMarshal_Lanthor_Disconnect bye;
            bye.m_dwReason = 102;
            bye.m_cReasonPhrease = "Bad password";
            SendLocked(bye);
            return;
        }
        // The server proves itself only when the hello named MD5 or SHA1; otherwise it sends an
        // empty reply and sets no send key, and sending stays plain. WrongProof hashes with
        // "guess", and ShortProof cuts the proof to 15 bytes. The send key always comes from the
        // real password.
        CZelMarshal_Lanthor_ChallengeReply mine;
        if (m_helloAlgorithm == ZEL_LANTHOR_CHALLENGE_MD5 || m_helloAlgorithm == ZEL_LANTHOR_CHALLENGE_SHA1) {
            std::string password = m_config.misbehave == Misbehave::WrongProof ? "guess" : m_config.password;
            Bytes proof = Proof(m_helloAlgorithm, m_clientBlob, password);
            if (m_config.misbehave == Misbehave::ShortProof)
                proof.resize(15);
            mine.m_pReplyChallengeBlob.Assign(proof.data(), static_cast<uint32_t>(proof.size()));
            std::string key = RandomText();
            mine.m_cSessionEncryptionKey = key.c_str();
            m_sendKey = SessionKey(m_helloAlgorithm, key, m_config.password);
        }
        SendLocked(mine);
        // m_sendEncrypted is set only after this reply has gone out, so the reply itself uses the
        // earlier setting.
        m_sendEncrypted = !m_sendKey.empty() && m_config.encryption != 0;
        m_stage = 2;
        return;
    }
    // The support notice comes before Ready and only when flags are nonzero. The offered redirect
    // port is the real UDP port, and m_sessionIssued lets a later connection resume.
    if (m_stage == 2 && type == ZEL_LANTHOR_CLIENT_READY) {
        if (m_config.supportFlags != 0) {
            CZelMarshal_Lanthor_ServerToClient_NotifyServerSupport support;
            support.m_dwSupportFlags = m_config.supportFlags;
            SendLocked(support);
        }
        CZelMarshal_Lanthor_ServerToClient_Ready ready;
        ready.m_dwServerExternalIPAddress = m_config.externalIP;
        ready.m_bStartNewSession = !m_resumed;
        ready.m_tServerAssignedSessionID = m_sessionId;
        ready.m_dwServerSessionTimeoutInSeconds = 600;
        ready.m_wServerAssignedUDPRedirectPort = m_config.offerRedirect ? m_udpPort : 0;
        m_sessionIssued = true;
        SendLocked(ready);
        if (m_config.misbehave == Misbehave::ReadyTwice)
            SendLocked(ready);
        m_stage = 3;
    }
}

// Before stage 3, TCP frames other than ping and disconnect go to Login. Hello and challenge reply
// are not logged here because Login writes more detailed lines. UDP frames skip login at any
// stage.
void Server::OnFrame(uint32_t type, bool encrypted, const uint8_t* fields, uint32_t length, bool udp,
                     uint32_t fromIP, uint16_t fromPort)
{
    const std::string via = udp ? "udp " : "tcp ";
    const std::string tag = encrypted ? " enc" : "";
    if (!udp && m_stage < 3 && type != ZEL_LANTHOR_PING && type != ZEL_LANTHOR_DISCONNECT) {
        if (type != ZEL_LANTHOR_HELLO && type != ZEL_LANTHOR_CHALLENGE_REPLY)
            Record(via + std::to_string(type) + tag);
        Login(type, fields, length);
        return;
    }
    switch (type) {
    // Logged as type "1"; a ping is answered only when it came over TCP.
    case ZEL_LANTHOR_PING:
        Record(via + "1" + tag);
        if (!udp) {
            CZelMarshal_Lanthor_Ping pong;
            SendLocked(pong);
        }
        break;
    case ZEL_LANTHOR_DISCONNECT: {
        CZelMarshal_Lanthor_Disconnect bye;
        if (ReadMessage(bye, fields, length))
            Record(via + "101 " + std::to_string(bye.m_dwReason) + " " + bye.m_cReasonPhrease.GetString() +
                   tag);
        break;
    }
    case ZEL_LANTHOR_REQUEST_SINGLE_PORT:
    case ZEL_LANTHOR_REQUEST_PORT_PAIR: {
        CZelMarshal_Lanthor_ClientToServer_RequestSinglePort request; // same fields for both
        if (!ReadMessage(request, fields, length))
            break;
        CZelMarshal_Lanthor_ServerToClient_ReplyPortRequest reply;
        reply.m_tOriginalRequestID = request.m_tRequestID;
        // With refusePorts the reply carries base 0 and nothing is rented.
        reply.m_wPortBase = m_config.refusePorts ? 0 : Rent(type == ZEL_LANTHOR_REQUEST_PORT_PAIR);
        Record(via + std::to_string(type) + " " + std::string(CQzString(request.m_tRequestID).GetString()) +
               " -> " + std::to_string(reply.m_wPortBase) + tag);
        SendLocked(reply);
        break;
    }
    case ZEL_LANTHOR_REQUEST_CLOSE_PORT: {
        CZelMarshal_Lanthor_ClientToServer_RequestClosePort request;
        if (ReadMessage(request, fields, length))
            Record(via + "204 " + std::to_string(request.m_wPort) + tag);
        break;
    }
    case ZEL_LANTHOR_REQUEST_SEND_PACKET: {
        CZelMarshal_Lanthor_ClientToServer_RequestSendPacket request;
        if (!ReadMessage(request, fields, length))
            break;
        Record(via + "205 " + std::to_string(request.m_wSendFromPort) + " " +
               std::to_string(request.m_dwDestinationIP) + ":" + std::to_string(request.m_wDestinationPort) +
               " " + std::to_string(request.m_pPacket.GetLength()) + tag);
        // Sends from the rented relay socket. An unknown relay port is logged, but nothing is
        // sent.
        auto it = m_rented.find(request.m_wSendFromPort);
        if (it != m_rented.end())
            SendDatagram(it->second.fd, request.m_dwDestinationIP, request.m_wDestinationPort,
                         Bytes(request.m_pPacket.GetData(),
                               request.m_pPacket.GetData() + request.m_pPacket.GetLength()));
        break;
    }
    case ZEL_LANTHOR_REQUEST_REDIRECT_CHECK: {
        CZelMarshal_Lanthor_ClientToServer_RequestTestUDPRedirectPortCheck check;
        if (!ReadMessage(check, fields, length))
            break;
        Record(via + "206" + tag);
        // The check is honoured only over UDP. The datagram's source becomes the bound address for
        // later UDP sends, and the reply itself goes over TCP.
        if (udp && m_config.answerRedirectCheck) {
            m_boundIP = fromIP;
            m_boundPort = fromPort;
            CZelMarshal_Lanthor_ServerToClient_ReplyTestUDPRedirectPortCheck reply;
            reply.m_dwSourceIPAddress = fromIP;
            reply.m_wSourcePort = fromPort;
            reply.m_tTestGUID = check.m_tTestGUID;
            SendLocked(reply);
        }
        break;
    }
    case ZEL_LANTHOR_REQUEST_BIND_REDIRECT: {
        CZelMarshal_Lanthor_ClientToServer_RequestBindRedirectPortUDPToIP bind;
        if (!ReadMessage(bind, fields, length))
            break;
        Record(via + "207 " + std::to_string(bind.m_dwOnlyAllowFromIPAddress) + ":" +
               std::to_string(bind.m_wOnlyAllowFromPort) + tag);
        // Sets the bound address from the message over either transport; a port of 0 turns UDP
        // sends off again.
        m_boundIP = bind.m_dwOnlyAllowFromIPAddress;
        m_boundPort = bind.m_wOnlyAllowFromPort;
        break;
    }
    case ZEL_LANTHOR_REQUEST_BIND_TEST: {
        CZelMarshal_Lanthor_ClientToServer_RequestBindTestUDPRedirectPortReply test;
        if (!ReadMessage(test, fields, length))
            break;
        Record(via + "208" + tag);
        // The reply goes over UDP, so it only leaves once an address is bound.
        if (m_config.answerBindTest) {
            CZelMarshal_Lanthor_ServerToClient_ReplyBindTestUDPRedirectPortReply reply;
            reply.m_tTestGUID = test.m_tTestGUID;
            SendUDPLocked(reply);
        }
        break;
    }
    // No body is parsed; from here on, relay packets are delivered over UDP instead of TCP.
    case ZEL_LANTHOR_REQUEST_PACKET_FORWARD:
        Record(via + "209" + tag);
        m_forwardUDP = true;
        break;
    // Unrecognised types are only logged.
    default:
        Record(via + std::to_string(type) + tag);
        break;
    }
}

} // namespace lanthortest
