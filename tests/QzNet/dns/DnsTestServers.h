#pragma once
// Name servers for the DNS client tests, both on 127.0.0.1 only: a real dnsmasq fed
// with record lines, and a scripted responder that answers with whatever a test
// builds (wrong ids, loops, cut packets...).
#include <netinet/in.h>
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A dnsmasq process on 127.0.0.1 and a free high port, without upstream servers or
// hosts file: it knows only the lines given.
class DnsmasqServer
{
  public:
    DnsmasqServer() = default;
    DnsmasqServer(const DnsmasqServer&) = delete;
    DnsmasqServer& operator=(const DnsmasqServer&) = delete;
    ~DnsmasqServer() { Stop(); }

    // Starts and waits until it answers; false (with the reason in Error()) otherwise.
    bool Start(const std::vector<std::string>& configLines);
    void Stop();
    uint16_t Port() const { return m_port; }
    const std::string& Error() const { return m_error; }

  private:
    bool StartOnPort(uint16_t port);
    bool WaitUntilAnswering(uint16_t port);
    void EndProcess();

    pid_t m_pid = -1;
    uint16_t m_port = 0;
    std::string m_dir;
    std::string m_error;
};

struct ReceivedQuery {
    std::vector<uint8_t> bytes;
    uint16_t id = 0;
    std::string name;
    uint16_t type = 0;
    sockaddr_in from{};
};

// Answers each query on a thread of its own by calling the script, which replies
// through Reply/ReplyFrom (or not at all).
class ScriptedResponder
{
  public:
    using Script = std::function<void(const ReceivedQuery&, ScriptedResponder&)>;

    ScriptedResponder() = default;
    ScriptedResponder(const ScriptedResponder&) = delete;
    ScriptedResponder& operator=(const ScriptedResponder&) = delete;
    ~ScriptedResponder() { Stop(); }

    bool Start(Script script);
    void Stop();
    uint16_t Port() const { return m_port; }

    // Sends from the responder's own socket.
    void Reply(const ReceivedQuery& query, const std::vector<uint8_t>& bytes);
    // Sends from a second socket on another port of 127.0.0.1.
    void ReplyFromOtherPort(const ReceivedQuery& query, const std::vector<uint8_t>& bytes);

    // Both first let the responder take every query already queued on its socket,
    // so a count read right after a lookup is not ahead of the responder's thread.
    std::vector<ReceivedQuery> Queries();
    size_t QueryCount();

  private:
    void Run();
    void WaitUntilSettled(std::unique_lock<std::mutex>& hold);

    int m_socket = -1;
    int m_otherSocket = -1;
    uint16_t m_port = 0;
    Script m_script;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    std::condition_variable m_settled;
    bool m_reading = false;
    std::vector<ReceivedQuery> m_queries;
};

// A UDP port on 127.0.0.1 that was free a moment ago (0 when none was found).
uint16_t FreeUdpPort();

// Reads the id, the name and the type of a query; false when it is not one.
bool ReadQuery(const uint8_t* bytes, size_t length, ReceivedQuery& query);
