#pragma once
// An announcement server for the tests, on 127.0.0.1 at a free port: it answers the
// login, sends its play list and the files' bytes in the chunks asked for, records what
// the client sent, and misbehaves on request.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "QzUtils/QzTypes.h"

namespace pellantest
{

using Bytes = std::vector<uint8_t>;

struct File {
    GUID group{};
    GUID id{};
    std::string friendlyName;
    uint32_t type = 1;
    uint32_t format = 0;
    Bytes data;
    uint32_t sizeOverride = 0xFFFFFFFFu; // the size announced, when not the data's
    uint32_t weight = 0;
    uint32_t remaining[3] = {1, 1, 1};
    std::string text;
    std::string url;
    uint32_t displayTime = 0;
    uint32_t flags = 0;
};

// One frame the client sent, with its fields' bytes.
struct Received {
    uint32_t type = 0;
    uint32_t serial = 0;
    Bytes fields;
    int connection = 0; // 1 for the first accepted connection
    uint64_t tick = 0;  // the framework's tick count when it came
};

// What the server does wrong.
enum class Misbehave {
    None,
    ReadyBeforeVersion, // answers the client's Version with Ready first
    RepeatSerial,       // the play list's frames all carry one serial
    WrongRequestId,     // file data answers carry a request id never asked for
    BeyondSize,         // file data answers carry one byte more than asked for
    BadStatus,          // file data answers carry a read status of 5
    SilentData,         // file data requests get no answer
    UnknownMessage,     // a message of id 777 after the login
};

class PellanTestServer
{
  public:
    PellanTestServer();
    ~PellanTestServer();

    uint16_t Port() const { return m_port; }
    std::string Host() const { return "127.0.0.1:" + std::to_string(m_port); }

    // Set before the client connects (guarded: may change between connections).
    void SetFiles(std::vector<File> files);
    void SetRules(uint32_t begin, uint32_t end, uint32_t during, uint32_t every);
    void SetMisbehave(Misbehave m, const GUID& onlyFor = GUID{});

    // Sends raw bytes, a Disconnect or closes, on the current connection.
    void SendRaw(const Bytes& bytes);
    void SendDisconnect(uint32_t reason, const std::string& phrase);
    // The play list again, unasked.
    void SendPlayList();
    void CloseConnection();

    // Frames received so far; waits (real time, for the sockets) for a frame of a type.
    std::vector<Received> Frames();
    std::vector<Received> FramesOf(uint32_t type);
    bool WaitFor(uint32_t type, size_t count = 1, int timeoutMs = 5000);
    // Waits until the client closed its connection (or the server did).
    bool WaitClosed(int timeoutMs = 5000);
    int Connections();
    bool IsConnected();

    // A frame as the server sends it: header, magic, serial, fields.
    static Bytes Frame(uint32_t type, uint32_t serial, const Bytes& fields);

  private:
    void Run();
    void Serve(int fd, int connection);
    void Handle(int fd, const Received& frame);
    void SendPlayListLocked(int fd);
    void Send(int fd, uint32_t type, const Bytes& fields, bool fixedSerial = false);

    int m_listen = -1;
    int m_stop[2] = {-1, -1};
    uint16_t m_port = 0;
    std::thread m_thread;

    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<File> m_files;
    uint32_t m_rules[4] = {1, 1, 30, 60};
    Misbehave m_misbehave = Misbehave::None;
    GUID m_misbehaveFor{};
    std::vector<Received> m_frames;
    int m_connections = 0;
    int m_current = -1; // descriptor of the open connection
    uint32_t m_serial = 1;
};

// Field writers, big-endian as the wire has them.
void PutU8(Bytes& b, uint8_t v);
void PutU16(Bytes& b, uint16_t v);
void PutU32(Bytes& b, uint32_t v);
void PutGuid(Bytes& b, const GUID& g);
void PutText(Bytes& b, const std::string& s);
void PutBlock(Bytes& b, const Bytes& data);
uint32_t GetU32(const Bytes& b, size_t at);
GUID GetGuid(const Bytes& b, size_t at);

} // namespace pellantest
