/*
 * Runs a loopback UDP SIP registrar for tests. Start binds a kernel-chosen port and starts Run on
 * its own thread. Run counts bare CR LF keep-alives, parses each REGISTER, pulls out and checks
 * its digest credentials, asks the policy for a reply, records the request and sends any answer.
 * The nonce and stale flag that DigestThenGrant reads are shared with NewNonce under m_lock, which
 * also guards the recorded requests that Seen, Count and SeenFor copy out.
 */
#include "tests/sip/registration/TestRegistrar.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <strings.h>

#include <algorithm>
#include <sys/socket.h>
#include <unistd.h>

#include "QzUtils/QzUtilsHelpers.h"

namespace
{

// Returns the lowercase hex of the MD5 digest, high nibble first, so a byte 0xa5 becomes "a5" and
// a 16-byte MD5 gives 32 characters.
std::string Md5Hex(const std::string& data)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_md5(), nullptr);
    static const char* const digits = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        text.push_back(digits[digest[i] >> 4]);
        text.push_back(digits[digest[i] & 15]);
    }
    return text;
}

// Every challenge names this realm, and credentials naming any other realm never check out.
constexpr const char* kRealm = "registrar.test";

} // namespace

// The settings are stored before the thread starts, so Run reads them without locking. Returns
// false if the socket, bind or getsockname fails.
bool CTestRegistrar::Start(Policy policy, std::string password, bool qop, bool proxy)
{
    m_policy = std::move(policy);
    m_password = std::move(password);
    m_qop = qop;
    m_proxy = proxy;
    m_socket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // An hour of the driven clock passes in a moment, and its keep-alives (one per account
    // every 10 s) come as one burst: while the machine is busy this thread may not read
    // for a while, and the default buffer would drop the REGISTER behind them. Forcing
    // past the system's limit needs the network namespace's administrator, which the
    // tests are; elsewhere the ordinary request stands.
    const int buffer = 8 << 20;
    // SO_RCVBUF is tried only when the forced request is refused.
    if (m_socket >= 0 && setsockopt(m_socket, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof(buffer)) != 0)
        setsockopt(m_socket, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof(buffer));
    // Port zero lets the kernel pick a free port, which getsockname then reads back into m_port.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    if (m_socket < 0 || bind(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        getsockname(m_socket, reinterpret_cast<sockaddr*>(&address), &size) != 0)
        return false;
    m_port = ntohs(address.sin_port);
    m_stop = false;
    m_thread = std::thread([this] { Run(); });
    return true;
}

// Run looks at m_stop after each poll of at most 20 ms, so the join waits no longer than that plus
// one request. The socket is closed only after the join, so the thread never reads a closed
// descriptor. A second call finds no joinable thread and a socket of -1, and does nothing.
void CTestRegistrar::Stop()
{
    m_stop = true;
    if (m_thread.joinable())
        m_thread.join();
    if (m_socket >= 0)
        close(m_socket);
    m_socket = -1;
}

std::vector<TRegisterSeen> CTestRegistrar::Seen()
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_seen;
}

size_t CTestRegistrar::Count()
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_seen.size();
}

// Filters a copy taken from Seen, so m_lock is not held while it does so. Requests whose From did
// not parse are left out.
std::vector<TRegisterSeen> CTestRegistrar::SeenFor(const std::string& user)
{
    std::vector<TRegisterSeen> out;
    for (TRegisterSeen& seen : Seen()) {
        if (seen.message.From() != nullptr && user == seen.message.From()->m_url.GetUser().GetString())
            out.push_back(seen);
    }
    return out;
}

// The digest parameters of the request's Authorization (or Proxy-Authorization) line;
// empty when it has none. Our parser keeps these only for messages it writes.
std::map<std::string, std::string> CTestRegistrar::Credentials(const std::string& text) const
{
    // The header is matched case-sensitively and must follow a CR LF. A quoted value runs to its
    // closing quote, keeping commas; a bare one runs to the next comma or the line end. For
    // example, username="bob", nc=00000001 yields username→bob and nc→00000001. A key that appears
    // again overwrites the earlier value.
    std::map<std::string, std::string> params;
    const std::string name =
        std::string("\r\n") + (m_proxy ? "Proxy-Authorization" : "Authorization") + ": Digest ";
    size_t at = text.find(name);
    if (at == std::string::npos)
        return params;
    at += name.size();
    const size_t end = text.find("\r\n", at);
    while (at < end) {
        while (at < end && (text[at] == ' ' || text[at] == ','))
            ++at;
        const size_t equals = text.find('=', at);
        if (equals == std::string::npos || equals >= end)
            break;
        const std::string key = text.substr(at, equals - at);
        size_t valueStart = equals + 1;
        size_t valueEnd;
        if (text[valueStart] == '"') {
            ++valueStart;
            valueEnd = text.find('"', valueStart);
            at = valueEnd + 1;
        } else {
            valueEnd = std::min(text.find(',', valueStart), end);
            at = valueEnd;
        }
        params[key] = text.substr(valueStart, valueEnd - valueStart);
    }
    return params;
}

// The request's nonce is not compared with m_nonce here; DigestThenGrant does that. HA1 is
// MD5(username:realm:password) and HA2 is MD5("REGISTER:" + uri). With qop, nc and cnonce enter
// the response; without it, any qop parameter fails.
bool CTestRegistrar::CheckDigest(const std::string& text) const
{
    std::map<std::string, std::string> c = Credentials(text);
    if (c.empty() || c["realm"] != kRealm || c["nonce"].empty())
        return false;
    const std::string nonce = c["nonce"];
    const std::string ha1 = Md5Hex(c["username"] + ":" + kRealm + ":" + m_password);
    const std::string ha2 = Md5Hex("REGISTER:" + c["uri"]);
    std::string expected;
    if (m_qop) {
        if (c["qop"] != "auth" || c["cnonce"].empty() || c["nc"].empty())
            return false;
        expected = Md5Hex(ha1 + ":" + nonce + ":" + c["nc"] + ":" + c["cnonce"] + ":auth:" + ha2);
    } else {
        if (!c["qop"].empty())
            return false;
        expected = Md5Hex(ha1 + ":" + nonce + ":" + ha2);
    }
    return expected == c["response"];
}

// The reason phrase is always "Answer". Via, From, Call-ID and CSeq are copied in request order,
// and To gains ";tag=reg". Each line in headers must end in CR LF, as Challenge's line does.
std::string CTestRegistrar::Answer(const TRegisterSeen& request, uint32_t status, const std::string& headers)
{
    std::string out = "SIP/2.0 " + std::to_string(status) + " Answer\r\n";
    size_t line = 0;
    const std::string& text = request.text;
    const size_t end = text.find("\r\n\r\n");
    while (line < end) {
        size_t next = text.find("\r\n", line);
        const std::string header = text.substr(line, next - line);
        line = next + 2;
        const size_t colon = header.find(':');
        if (colon == std::string::npos)
            continue;
        const std::string name = header.substr(0, colon);
        for (const char* echoed : {"Via", "From", "Call-ID", "CSeq"}) {
            if (strcasecmp(name.c_str(), echoed) == 0)
                out += header + "\r\n";
        }
        if (strcasecmp(name.c_str(), "To") == 0)
            out += header + ";tag=reg" + "\r\n";
    }
    return out + headers + "Content-Length: 0\r\n\r\n";
}

// Taken under m_lock because the policy reads these fields on the registrar thread.
void CTestRegistrar::NewNonce(const std::string& nonce, bool markStale)
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_nonce = nonce;
    m_markStale = markStale;
}

std::string CTestRegistrar::Challenge(bool stale)
{
    std::lock_guard<std::mutex> lock(m_lock);
    return std::string(m_proxy ? "Proxy-Authenticate" : "WWW-Authenticate") + ": Digest realm=\"" + kRealm +
           "\", nonce=\"" + m_nonce + "\"" + (m_qop ? ", qop=\"auth\"" : "") + (stale ? ", stale=true" : "") +
           "\r\n";
}

// Cases are checked in order. Without credentials, the request is challenged. With a nonce that is
// not current, it is challenged, with stale=true only when markStale is set and the digest checks
// out. With the current nonce but a bad digest, it gets 403. Otherwise it gets 200, echoing the
// first Contact. The lambda captures this, so it must not be called after the registrar is
// destroyed.
CTestRegistrar::Policy CTestRegistrar::DigestThenGrant(uint32_t expiresGranted)
{
    return [this, expiresGranted](const TRegisterSeen& seen) {
        const uint32_t challenge = m_proxy ? 407u : 401u;
        if (!seen.credentials)
            return TRegistrarReply{challenge, Challenge(false)};
        bool current = false;
        bool markStale = false;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            current = seen.nonce == m_nonce;
            markStale = m_markStale;
        }
        if (!current)
            return TRegistrarReply{challenge, Challenge(markStale && seen.authorized)};
        if (!seen.authorized)
            return TRegistrarReply{403, ""};
        const CZelSIPURL contact = seen.message.GetFirstContactURL();
        return TRegistrarReply{
            200, "Contact: <" + std::string(contact.ToString().GetString()) +
                     ">;expires=" + std::to_string(seen.expires == 0 ? 0 : expiresGranted) + "\r\n"};
    };
}

CTestRegistrar::Policy CTestRegistrar::Always(uint32_t status)
{
    // A status of 0 makes Run record the request and send nothing.
    return [status](const TRegisterSeen&) { return TRegistrarReply{status, ""}; };
}

void CTestRegistrar::Run()
{
    // 65536 bytes holds any UDP datagram.
    char buffer[65536];
    while (!m_stop) {
        pollfd fd{m_socket, POLLIN, 0};
        if (poll(&fd, 1, 20) <= 0)
            continue;
        sockaddr_in from{};
        socklen_t size = sizeof(from);
        const ssize_t length =
            recvfrom(m_socket, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &size);
        if (length == 2 && buffer[0] == '\r' && buffer[1] == '\n')
            ++m_keepAlives;
        // This also drops receive errors (length -1) and one-byte datagrams.
        if (length <= 2)
            continue;
        TRegisterSeen seen;
        seen.at = QzGetTickCount64();
        seen.text.assign(buffer, static_cast<size_t>(length));
        seen.message.Parse(seen.text.c_str(), seen.text.size());
        // Unparsable requests, responses and other methods are dropped without being recorded.
        if (seen.message.m_invalid || !seen.message.m_request || seen.message.m_method != SIPMethodRegister)
            continue;
        seen.callId = seen.message.m_callID.GetString();
        // Without an Expires header, 3600 is assumed.
        seen.expires = seen.message.m_expiresPresent ? seen.message.m_expires : 3600;
        std::map<std::string, std::string> credentials = Credentials(seen.text);
        seen.credentials = !credentials.empty();
        seen.nonce = credentials["nonce"];
        seen.nc = credentials["nc"];
        seen.cnonce = credentials["cnonce"];
        seen.authorized = CheckDigest(seen.text);
        // The policy is called before m_lock is taken, because DigestThenGrant locks m_lock
        // itself, and a std::mutex taken twice by one thread would deadlock.
        const TRegistrarReply reply = m_policy(seen);
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_seen.push_back(seen);
        }
        if (reply.status == 0)
            continue;
        const std::string answer = Answer(seen, reply.status, reply.headers);
        // The answer goes back to the address the request came from.
        sendto(m_socket, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), size);
    }
}
