/*
 * Runs a loopback test server on one background thread. The thread accepts one connection at a
 * time, splits the client's bytes into frames, records each one in m_frames and answers some frame
 * types through Handle. Frames on the wire are big-endian: the type, a length that counts the
 * magic, serial and fields, then the magic, the serial and the fields. The test thread sets files,
 * rules and misbehaviour, sends extra frames on the current connection and waits on m_changed, and
 * it shares state with the server thread only under m_lock. Writing a byte to the stop pipe ends
 * both poll loops, so the destructor can join the thread.
 */
#include "tests/services/pellan/PellanTestServer.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "QzUtils/QzUtilsHelpers.h"
#include "tests/support/QzLoopbackListener.h"

namespace pellantest
{

namespace
{

// Every frame this server writes carries this value after the length, and Serve takes serial and
// fields from a received frame only when its bytes at offset 8 equal it.
constexpr uint32_t kMagic = 0xDA1F7AD1;

// Loops because send may write fewer bytes than asked. MSG_NOSIGNAL turns a write to a closed peer
// into an error instead of SIGPIPE. Returns false on the first error or zero-byte send, and the
// remaining bytes are not sent.
bool SendAll(int fd, const Bytes& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

} // namespace

void PutU8(Bytes& b, uint8_t v)
{
    b.push_back(v);
}
void PutU16(Bytes& b, uint16_t v)
{
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}
// Writes two 16-bit halves, high half first, so 0x01020304 becomes the bytes 01 02 03 04.
void PutU32(Bytes& b, uint32_t v)
{
    PutU16(b, static_cast<uint16_t>(v >> 16));
    PutU16(b, static_cast<uint16_t>(v));
}
// Writes 16 bytes: Data4 from its last byte to its first, then Data3, Data2 and Data1, each
// big-endian. GetGuid reads this exact order back.
void PutGuid(Bytes& b, const GUID& g)
{
    for (int i = 7; i >= 0; --i)
        b.push_back(g.Data4[i]);
    PutU16(b, g.Data3);
    PutU16(b, g.Data2);
    PutU32(b, g.Data1);
}
// Writes a 16-bit byte count, then the bytes with no terminator.
void PutText(Bytes& b, const std::string& s)
{
    PutU16(b, static_cast<uint16_t>(s.size()));
    b.insert(b.end(), s.begin(), s.end());
}
// Works like PutText but with a 32-bit count; it is used for the file data in answers.
void PutBlock(Bytes& b, const Bytes& data)
{
    PutU32(b, static_cast<uint32_t>(data.size()));
    b.insert(b.end(), data.begin(), data.end());
}
// Callers must supply at least at + 4 bytes in b.
uint32_t GetU32(const Bytes& b, size_t at)
{
    return static_cast<uint32_t>(b[at]) << 24 | static_cast<uint32_t>(b[at + 1]) << 16 |
           static_cast<uint32_t>(b[at + 2]) << 8 | b[at + 3];
}
// Inverse of PutGuid over the 16 bytes that start at at.
GUID GetGuid(const Bytes& b, size_t at)
{
    GUID g{};
    for (int i = 0; i < 8; ++i)
        g.Data4[7 - i] = b[at + i];
    g.Data3 = static_cast<uint16_t>(b[at + 8] << 8 | b[at + 9]);
    g.Data2 = static_cast<uint16_t>(b[at + 10] << 8 | b[at + 11]);
    g.Data1 = GetU32(b, at + 12);
    return g;
}

// The length counts the magic and serial as well as the fields: 10 field bytes give a length of 18
// and a 26-byte frame.
Bytes PellanTestServer::Frame(uint32_t type, uint32_t serial, const Bytes& fields)
{
    Bytes frame;
    PutU32(frame, type);
    PutU32(frame, static_cast<uint32_t>(fields.size() + 8));
    PutU32(frame, kMagic);
    PutU32(frame, serial);
    frame.insert(frame.end(), fields.begin(), fields.end());
    return frame;
}

// If the listener or the stop pipe cannot be made, no thread starts, so nothing is accepted and
// the destructor skips the join.
PellanTestServer::PellanTestServer()
{
    m_listen = QzListenOnLoopback(&m_port);
    if (m_listen < 0 || pipe(m_stop) != 0)
        return;
    m_thread = std::thread([this] { Run(); });
}

// The byte in the stop pipe wakes whichever poll the thread is in, Serve's or Run's, and both
// return on it, so the join never waits on a client.
PellanTestServer::~PellanTestServer()
{
    if (m_thread.joinable()) {
        char b = 1;
        (void)!write(m_stop[1], &b, 1);
        m_thread.join();
    }
    if (m_listen >= 0)
        close(m_listen);
    for (int fd : m_stop)
        if (fd >= 0)
            close(fd);
}

void PellanTestServer::SetFiles(std::vector<File> files)
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_files = std::move(files);
}

void PellanTestServer::SetRules(uint32_t begin, uint32_t end, uint32_t during, uint32_t every)
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_rules[0] = begin;
    m_rules[1] = end;
    m_rules[2] = during;
    m_rules[3] = every;
}

void PellanTestServer::SetMisbehave(Misbehave m, const GUID& onlyFor)
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_misbehave = m;
    m_misbehaveFor = onlyFor;
}

// The bytes go out unframed, exactly as given, so tests can feed the client anything. Nothing is
// sent when there is no current connection.
void PellanTestServer::SendRaw(const Bytes& bytes)
{
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_current >= 0)
        SendAll(m_current, bytes);
}

// Uses frame type 101. The lock is taken before Send because Send advances m_serial.
void PellanTestServer::SendDisconnect(uint32_t reason, const std::string& phrase)
{
    Bytes fields;
    PutU32(fields, reason);
    PutText(fields, phrase);
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_current >= 0)
        Send(m_current, 101, fields);
}

void PellanTestServer::SendPlayList()
{
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_current >= 0)
        SendPlayListLocked(m_current);
}

// Only shuts the socket down. Serve's recv then returns, and Run closes the descriptor and clears
// m_current, so the descriptor stays valid for other calls holding the lock until then.
void PellanTestServer::CloseConnection()
{
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_current >= 0)
        shutdown(m_current, SHUT_RDWR);
}

// Returns a copy so callers can read it without the lock. m_frames holds frames from every
// connection and is never cleared.
std::vector<Received> PellanTestServer::Frames()
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_frames;
}

std::vector<Received> PellanTestServer::FramesOf(uint32_t type)
{
    std::vector<Received> out;
    for (const Received& r : Frames())
        if (r.type == type)
            out.push_back(r);
    return out;
}

// The predicate runs under m_lock on each wake-up from m_changed and counts matching frames across
// all connections. Returns false if the count is not reached within timeoutMs.
bool PellanTestServer::WaitFor(uint32_t type, size_t count, int timeoutMs)
{
    std::unique_lock<std::mutex> lock(m_lock);
    return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        size_t n = 0;
        for (const Received& r : m_frames)
            n += r.type == type ? 1 : 0;
        return n >= count;
    });
}

// Becomes true once Run has cleared m_current after Serve returned.
bool PellanTestServer::WaitClosed(int timeoutMs)
{
    std::unique_lock<std::mutex> lock(m_lock);
    return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return m_current < 0; });
}

int PellanTestServer::Connections()
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_connections;
}

bool PellanTestServer::IsConnected()
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_current >= 0;
}

// Serves connections one after another, with no further accept while one is in Serve. Returns on a
// poll error or once the stop pipe is readable.
void PellanTestServer::Run()
{
    for (;;) {
        pollfd p[2] = {{m_listen, POLLIN, 0}, {m_stop[0], POLLIN, 0}};
        if (poll(p, 2, -1) <= 0 || p[1].revents != 0)
            return;
        int fd = accept(m_listen, nullptr, nullptr);
        if (fd < 0)
            continue;
        int connection = 0;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            // Connections are numbered from 1. m_serial restarts at 1, so the first frame sent on
            // each connection carries serial 2.
            connection = ++m_connections;
            m_current = fd;
            m_serial = 1;
            m_changed.notify_all();
        }
        Serve(fd, connection);
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_current = -1;
            m_changed.notify_all();
        }
        close(fd);
    }
}

void PellanTestServer::Serve(int fd, int connection)
{
    Bytes in;
    for (;;) {
        pollfd p[2] = {{fd, POLLIN, 0}, {m_stop[0], POLLIN, 0}};
        if (poll(p, 2, -1) <= 0 || p[1].revents != 0)
            return;
        uint8_t chunk[65536];
        ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0)
            return;
        in.insert(in.end(), chunk, chunk + n);
        // Takes every complete frame in the buffer. The 8-byte header gives the length, and a
        // frame needs 8 + length bytes: a length of 18 waits for 26 bytes, and its fields are
        // bytes 16 to 26.
        while (in.size() >= 8) {
            const uint32_t length = GetU32(in, 4);
            if (in.size() < 8 + static_cast<size_t>(length))
                break;
            Received r;
            r.type = GetU32(in, 0);
            r.connection = connection;
            r.tick = QzGetTickCount64();
            // A frame too short for magic and serial, or with another magic, is still recorded and
            // removed from the buffer, with serial 0 and no fields.
            if (length >= 8 && GetU32(in, 8) == kMagic) {
                r.serial = GetU32(in, 12);
                r.fields.assign(in.begin() + 16, in.begin() + 8 + length);
            }
            in.erase(in.begin(), in.begin() + 8 + length);
            // The lock lasts until the end of this iteration, so Handle and its replies run under
            // it, and waiters are woken only after the reply is written.
            std::lock_guard<std::mutex> lock(m_lock);
            m_frames.push_back(r);
            Handle(fd, r);
            m_changed.notify_all();
        }
    }
}

// Callers hold m_lock because this advances m_serial. With fixedSerial every frame carries 77 and
// m_serial is left unchanged.
void PellanTestServer::Send(int fd, uint32_t type, const Bytes& fields, bool fixedSerial)
{
    const uint32_t serial = fixedSerial ? 77 : ++m_serial;
    SendAll(fd, Frame(type, serial, fields));
}

// Runs under m_lock.
void PellanTestServer::SendPlayListLocked(int fd)
{
    // The unknown frame goes out, with a counted serial, before the play list's frames.
    if (m_misbehave == Misbehave::UnknownMessage)
        Send(fd, 777, Bytes{});
    const bool fixed = m_misbehave == Misbehave::RepeatSerial;
    Bytes begin;
    // Begin frame 500 carries the number of files, then the four rules in SetRules order. One 501
    // per file and an empty 502 follow.
    PutU32(begin, static_cast<uint32_t>(m_files.size()));
    for (uint32_t rule : m_rules)
        PutU32(begin, rule);
    Send(fd, 500, begin, fixed);
    for (const File& f : m_files) {
        Bytes e;
        PutGuid(e, f.group);
        PutGuid(e, f.id);
        PutText(e, f.friendlyName);
        PutU32(e, f.type);
        PutU32(e, f.format);
        // 0xFFFFFFFF means the data's real size is announced. Any other value is announced
        // instead, while answers still serve f.data: an override of 20 on 10 bytes announces 20
        // but serves at most 10.
        PutU32(e, f.sizeOverride != 0xFFFFFFFFu ? f.sizeOverride : static_cast<uint32_t>(f.data.size()));
        PutU32(e, f.weight);
        for (uint32_t r : f.remaining)
            PutU32(e, r);
        PutText(e, f.text);
        PutText(e, f.url);
        PutU32(e, f.displayTime);
        PutU32(e, f.flags);
        Send(fd, 501, e, fixed);
    }
    Send(fd, 502, Bytes{}, fixed);
}

// Runs under m_lock.
void PellanTestServer::Handle(int fd, const Received& frame)
{
    switch (frame.type) {
    case 2: { // Version
        Bytes version;
        PutU8(version, 1);
        PutU8(version, 0);
        PutU16(version, 1);
        Bytes ready;
        PutU32(ready, 0x7F000001);
        PutU8(ready, 1);
        PutGuid(ready, GUID{});
        PutU32(ready, 600);
        PutU16(ready, 0);
        // With ReadyBeforeVersion, Ready frame 301 goes out before the Version reply instead of
        // answering the client's own Ready.
        if (m_misbehave == Misbehave::ReadyBeforeVersion)
            Send(fd, 301, ready);
        Send(fd, 2, version);
        break;
    }
    case 201: { // the client's Ready
        Bytes ready;
        PutU32(ready, 0x7F000001);
        PutU8(ready, 1);
        PutGuid(ready, GUID{});
        PutU32(ready, 600);
        PutU16(ready, 0);
        Send(fd, 301, ready);
        break;
    }
    case 400: // play list
        SendPlayListLocked(fd);
        break;
    case 401: { // file data
        // A request holds two 16-byte GUIDs, then a 32-bit offset and a 32-bit count, so anything
        // shorter than 40 bytes gets no answer.
        if (frame.fields.size() < 40)
            break;
        GUID request = GetGuid(frame.fields, 0);
        const GUID id = GetGuid(frame.fields, 16);
        const uint32_t offset = GetU32(frame.fields, 32);
        const uint32_t count = GetU32(frame.fields, 36);
        // A default-constructed m_misbehaveFor applies the misbehaviour to every file. Otherwise
        // only requests for that id misbehave, and the rest get normal answers.
        const bool misbehave = m_misbehaveFor == GUID{} || m_misbehaveFor == id;
        const Misbehave how = misbehave ? m_misbehave : Misbehave::None;
        if (how == Misbehave::SilentData)
            break;
        Bytes blob;
        uint32_t status = 0;
        // An unknown id, or an offset at or past the end, leaves the blob empty with status 0.
        // Example: 100 bytes, offset 96 and count 10 give end 100 and four bytes.
        for (const File& f : m_files) {
            if (f.id != id)
                continue;
            if (offset < f.data.size()) {
                const size_t end = std::min(f.data.size(), static_cast<size_t>(offset) + count);
                blob.assign(f.data.begin() + offset, f.data.begin() + static_cast<ptrdiff_t>(end));
            }
        }
        // The extra byte comes after the served slice, so the answer holds one byte more than the
        // file has there.
        if (how == Misbehave::BeyondSize)
            blob.push_back(0xFF);
        if (how == Misbehave::BadStatus) {
            status = 5;
            blob.clear();
        }
        // Flips bits in Data1, so the echoed request GUID differs from the one the client sent.
        if (how == Misbehave::WrongRequestId)
            request.Data1 ^= 0x5A5A5A5A;
        // Reply 503 echoes the request GUID, then the status, then the data as a block with a
        // 32-bit count.
        Bytes answer;
        PutGuid(answer, request);
        PutU32(answer, status);
        PutBlock(answer, blob);
        Send(fd, 503, answer);
        break;
    }
    // Any other frame type is recorded but gets no reply.
    default:
        break;
    }
}

} // namespace pellantest
