#pragma once
// A SIP registrar on 127.0.0.1 for the registration tests: a UDP socket on a thread of
// its own that reads each REGISTER with our parser and answers as the test's policy
// says. Digest answers are checked with OpenSSL's MD5, which shares no code with ours.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sip/CZelSIPMessage.h"

struct TRegisterSeen {
    uint64_t at = 0; // the driven clock when it arrived
    std::string text;
    CZelSIPMessage message;
    std::string callId;
    uint32_t expires = 0;
    bool authorized = false; // carried credentials that check out, whatever their nonce
    bool credentials = false;
    // Of the credentials, when they came.
    std::string nonce;
    std::string nc;
    std::string cnonce;
};

// What to answer: a status with extra header lines ("" = nothing is sent).
struct TRegistrarReply {
    uint32_t status = 0;
    std::string headers;
};

class CTestRegistrar
{
  public:
    using Policy = std::function<TRegistrarReply(const TRegisterSeen&)>;

    CTestRegistrar() = default;
    CTestRegistrar(const CTestRegistrar&) = delete;
    CTestRegistrar& operator=(const CTestRegistrar&) = delete;
    ~CTestRegistrar() { Stop(); }

    // The password expected of every user, the realm and whether the challenge asks for
    // qop "auth" and comes as 407.
    bool Start(Policy policy, std::string password = "secret", bool qop = false, bool proxy = false);
    void Stop();
    uint16_t Port() const { return m_port; }

    std::vector<TRegisterSeen> Seen();
    size_t Count();
    // The REGISTERs of one user (From user part).
    std::vector<TRegisterSeen> SeenFor(const std::string& user);
    // The keep-alives (CR LF alone) received.
    size_t KeepAlives() const { return m_keepAlives.load(); }

    // Policies: challenge every request without credentials or with a nonce other than
    // the registrar's current one, then grant expiresGranted (in the Contact's expires)
    // to credentials that check out, 403 to others.
    Policy DigestThenGrant(uint32_t expiresGranted);
    // Challenges give this nonce from now on; credentials with an earlier one are
    // challenged again, with stale=true when they check out and markStale says so.
    void NewNonce(const std::string& nonce, bool markStale);
    // The challenge header line with the current nonce.
    std::string Challenge(bool stale);
    static Policy Always(uint32_t status);

    // The answer text to a REGISTER.
    static std::string Answer(const TRegisterSeen& request, uint32_t status, const std::string& headers);

  private:
    void Run();
    std::map<std::string, std::string> Credentials(const std::string& text) const;
    bool CheckDigest(const std::string& text) const;

    int m_socket = -1;
    uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<size_t> m_keepAlives{0};
    std::thread m_thread;
    Policy m_policy;
    std::string m_password;
    bool m_qop = false;
    bool m_proxy = false;
    std::mutex m_lock;
    std::string m_nonce = "5e1f0c3a9b";
    bool m_markStale = false;
    std::vector<TRegisterSeen> m_seen;
};
