#pragma once
// A relay server of our own for the relay client's tests: it speaks the marshalled
// frames over TCP (login, ports, packets, pings, disconnects) and UDP (the redirect
// sub-protocol and packets), rents ports as real UDP sockets on 127.0.0.1 so that plain
// sockets can play the far end, and misbehaves on request. Everything it receives is
// written to a journal as text.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "QzUtils/CQzMarshal.h"
#include "QzUtils/CQzNumberOccurranceTracker.h"
#include "services/ZelLanthorMessages.h"

namespace lanthortest
{

using Bytes = std::vector<uint8_t>;

// What the server does wrong during the login.
enum class Misbehave {
    None,
    Silence,            // accepts and never says a word
    ChallengeFirst,     // its Challenge comes before its Version
    WrongProof,         // its ChallengeReply proves a wrong password
    ShortProof,         // its MD5 proof is 15 bytes long
    EmptyChallengeBlob, // a Challenge naming MD5 with no blob
    ReadyTwice,         // sends Ready again after the login
    UnknownAlgorithm,   // a Challenge naming algorithm 2
    DisconnectOnHello,  // answers the Hello with a Disconnect (reason, phrase below)
};

struct Config {
    std::string user = "alice";
    std::string password = "wonderland";
    uint32_t challenge = ZEL_LANTHOR_CHALLENGE_MD5; // the algorithm the Challenge names
    uint32_t encryption = QZ_MARSHAL_PLAIN;         // the envelope once it has a key
    bool offerRedirect = true;                      // a redirect port in Ready
    bool answerRedirectCheck = true;
    bool answerBindTest = true;
    bool refusePorts = false;
    uint32_t externalIP = 0xCB007105; // 203.0.113.5
    uint32_t supportFlags = 0;        // sent before Ready when non-zero
    Misbehave misbehave = Misbehave::None;
    uint32_t disconnectReason = 0;
    std::string disconnectPhrase;
};

class Server
{
  public:
    explicit Server(Config config = {});
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    bool Ok() const { return m_listen >= 0 && m_udp >= 0; }
    uint16_t Port() const { return m_port; }
    uint16_t RedirectPort() const { return m_udpPort; }
    uint32_t Accepted() const { return m_accepted.load(); }
    // Closes the listener: connects are refused from now on.
    void StopListening();
    // Ends the current connection.
    void Drop();

    // Received messages as "tcp 200 ...", "udp 206", "refused ..." lines.
    std::vector<std::string> Entries();
    bool Has(const std::string& prefix);
    size_t Count(const std::string& prefix);
    // Real time: only sockets and threads are waited for.
    bool WaitFor(const std::string& prefix, std::chrono::milliseconds limit = std::chrono::seconds(5));
    void Clear();

    // To the client on the current connection: a message with the server's next serial
    // (or the one given) and envelope (or the one given), or raw bytes.
    void Send(IQzMarshal& message, int64_t serial = -1, int64_t algorithm = -1);
    void SendRaw(const Bytes& bytes);
    // A frame by UDP to the client's bound redirect address (or where its last check
    // came from).
    void SendUDP(IQzMarshal& message, int64_t serial = -1, int64_t algorithm = -1);
    uint32_t LastSerial();

    // The real socket port behind a rented relay port (0 when not rented).
    uint16_t RealPort(uint16_t relayPort);
    const GUID& SessionID() const { return m_sessionId; }

  private:
    struct Rented {
        int fd = -1;
        uint16_t realPort = 0;
    };

    void Run();
    void Record(std::string line);
    void OnTCPBytes();
    void OnFrame(uint32_t type, bool encrypted, const uint8_t* fields, uint32_t length, bool udp,
                 uint32_t fromIP, uint16_t fromPort);
    void OnUDP();
    void OnRented(uint16_t relayPort, int fd);
    bool Frame(IQzMarshal& message, int64_t serial, int64_t algorithm, Bytes* out);
    void SendLocked(IQzMarshal& message, int64_t serial = -1, int64_t algorithm = -1);
    void SendUDPLocked(IQzMarshal& message, int64_t serial = -1, int64_t algorithm = -1);
    void Login(uint32_t type, const uint8_t* fields, uint32_t length);
    uint16_t Rent(bool pair);
    void CloseClient();

    Config m_config;
    int m_listen = -1;
    int m_udp = -1;
    int m_client = -1;
    uint16_t m_port = 0;
    uint16_t m_udpPort = 0;
    std::atomic<uint32_t> m_accepted{0};
    std::atomic<bool> m_stop{false};
    std::thread m_thread;

    std::mutex m_lock; // everything below, and every write to the sockets
    std::condition_variable m_changed;
    std::vector<std::string> m_entries;
    Bytes m_in;
    uint32_t m_serial = 100;
    uint32_t m_stage = 0; // 0 waiting for Version and Hello, 1 challenged, 2 proved, 3 ready
    bool m_gotVersion = false;
    bool m_gotHello = false;
    uint32_t m_helloAlgorithm = 0;
    Bytes m_clientBlob;
    Bytes m_challengeBlob;
    std::string m_receiveKey; // the client's send key
    std::string m_sendKey;
    bool m_sendEncrypted = false;
    CQzNumberOccurranceTracker m_seen;
    GUID m_sessionId{};
    bool m_sessionIssued = false;
    bool m_resumed = false;
    uint32_t m_boundIP = 0;
    uint16_t m_boundPort = 0;
    bool m_forwardUDP = false;
    uint16_t m_nextPort = 40000;
    std::map<uint16_t, Rented> m_rented;
};

// H(first ":" password) as the client computes it, raw.
Bytes Proof(uint32_t algorithm, const Bytes& first, const std::string& password);
// Lowercase hex of H(key ":" password).
std::string SessionKey(uint32_t algorithm, const std::string& key, const std::string& password);

} // namespace lanthortest
