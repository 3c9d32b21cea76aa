#pragma once
// The real SIP peers of the end-to-end tests, from Debian: kamailio (registrar and
// record-routing proxy with digest authentication), sipp (scenarios in tests/e2e/sipp)
// and baresip (a second phone, headless, answering by itself). Each runs on 127.0.0.1 on
// a free port with its configuration in a private folder, and is stopped by its id.
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tests/e2e/support/E2EProcess.h"

// True once something answers a SIP OPTIONS to user on that UDP port of the loopback
// address (host order).
bool E2EWaitForSipAnswer(uint16_t port, std::chrono::milliseconds limit, const std::string& user = "probe",
                         uint32_t address = 0x7F000001);

class E2EKamailio
{
  public:
    struct User {
        std::string name;
        std::string password;
    };
    struct Options {
        std::string domain = "example.test";
        std::vector<User> users;
        // Request-URI users routed to a fixed port of 127.0.0.1 (sipp peers that do not
        // register).
        std::vector<std::pair<std::string, uint16_t>> fixedRoutes;
        bool qop = true; // challenges with qop="auth", else without
        uint32_t minExpires = 10;
        std::string address = "127.0.0.1"; // where it listens
        bool stun = false;                 // it answers STUN Binding requests on its port too
    };

    explicit E2EKamailio(const E2ETempDir& dir) : m_dir(dir) {}
    // True once it answers on its port.
    bool Start(const Options& options);
    int Stop() { return m_process.Stop(); }
    uint16_t Port() const { return m_port; }
    std::string Log() const { return m_process.Log(); }
    E2EProcess& Process() { return m_process; }
    // The configuration it runs with, from the template.
    static std::string Configuration(const Options& options, uint16_t port, const std::string& modules);

  private:
    const E2ETempDir& m_dir;
    uint16_t m_port = 0;
    E2EProcess m_process;
};

class E2ESipp
{
  public:
    explicit E2ESipp(const E2ETempDir& dir, std::string name = "sipp") : m_dir(dir), m_name(std::move(name))
    {
    }
    // Runs the scenario file (a name in tests/e2e/sipp) against target ("127.0.0.1:PORT"),
    // from port (a free one when 0); more are further sipp options. With traceMessages
    // every message it sends and receives goes to Messages().
    bool Start(const std::string& scenario, const std::string& target, const std::vector<std::string>& more,
               uint16_t port = 0, bool traceMessages = false);
    std::string Messages() const;
    // Polls its messages until the text is in them (times times); false on time-out.
    bool WaitForMessage(const std::string& text, std::chrono::milliseconds limit, size_t times = 1);
    // Its exit code: 0 when every call of the scenario passed.
    int WaitForExit(std::chrono::milliseconds limit) { return m_process.WaitForExit(limit); }
    int Stop() { return m_process.Stop(std::chrono::seconds(3)); }
    uint16_t Port() const { return m_port; }
    E2EProcess& Process() { return m_process; }
    // Its screen, errors and messages.
    std::string Log() const;

  private:
    const E2ETempDir& m_dir;
    std::string m_name;
    uint16_t m_port = 0;
    E2EProcess m_process;
};

class E2EBaresip
{
  public:
    struct Options {
        std::string user = "carol";
        std::string password = "carol-secret";
        std::string domain = "example.test";
        uint16_t registrar = 0; // kamailio's port; 0: no account registers
        std::string registrarAddress = "127.0.0.1";
        bool autoAnswer = true;
        // The audio: a WAV file its aufile source plays (8000 Hz mono; empty: a 440 Hz sine),
        // the codec modules it loads and, when not empty, the codecs its account offers
        // ("PCMU", "PCMA", "GSM").
        std::string source;
        std::vector<std::string> codecModules = {"g711.so"};
        std::string audioCodecs;
        // A SIP address it calls once it runs (empty: none).
        std::string dial;
        // The loopback address its SIP socket is bound to and its SDP names. Its RTP
        // sockets are bound to every address, so its media leave from the address the
        // system picks for the destination (127.0.0.1 for the phone), whatever this is.
        std::string address = "127.0.0.1";
        // Every SIP message it sends and receives goes to its log.
        bool traceSip = false;
        // It runs under this command (an nsenter into another network namespace, where
        // this process cannot reach it): it is ready when it says so, not asked.
        std::vector<std::string> launcher;
    };
    explicit E2EBaresip(const E2ETempDir& dir) : m_dir(dir) {}
    // True once it answers on its port (and, with a registrar, said it registered).
    bool Start(const Options& options);
    int Stop() { return m_process.Stop(std::chrono::seconds(5)); }
    uint16_t Port() const { return m_port; }
    std::string Log() const { return m_process.Log(); }
    // Polls its log until the text is in it, it ended or the time is up.
    bool WaitForText(const std::string& text, std::chrono::milliseconds limit)
    {
        return m_process.WaitForText(text, limit);
    }
    // The WAV file it writes what it hears into during a call; empty before.
    std::filesystem::path Heard() const;

  private:
    const E2ETempDir& m_dir;
    uint16_t m_port = 0;
    E2EProcess m_process;
};
