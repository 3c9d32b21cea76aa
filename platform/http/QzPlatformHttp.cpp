/*
 * Fetches one HTTP or HTTPS resource through libcurl and fills the caller's response with the
 * status, the body and an error text. The answer streams through WriteBody into a sink with a size
 * limit. An optional CQzHttpStop is wired into libcurl's socket-open, socket-close and progress
 * callbacks, so a Stop from another thread shuts the live sockets and aborts the transfer. For
 * requests with a body, redirects are followed here: same origin only, within one shared time-out.
 * Other requests let libcurl follow redirects itself. The certificate file comes from the request,
 * else from QzHttpSetDefaultCaFile's value, else from SSL_CERT_FILE.
 */
#include "platform/http/QzPlatformHttp.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{

// Where WriteBody appends the answer: body is the response's own vector, and limit is the
// request's maxBodyBytes. overflow records that the limit, not the network, ended the transfer, so
// the error can say so.
struct Sink {
    std::vector<uint8_t>* body;
    size_t limit;
    bool overflow = false;
};

size_t WriteBody(char* data, size_t size, size_t count, void* user)
{
    Sink* sink = static_cast<Sink*>(user);
    size_t n = size * count;
    // The room left is limit minus what is already held, clamped at zero so it cannot wrap. With a
    // limit of 100, 90 bytes held and a chunk of 20, the 20 exceeds the 10 left, so nothing is
    // appended and overflow is set.
    if (n > sink->limit - std::min(sink->limit, sink->body->size())) {
        sink->overflow = true;
        return 0; // makes curl fail the transfer
    }
    sink->body->insert(sink->body->end(), data, data + n);
    return n;
}

bool GlobalInit()
{
    static std::once_flag once;
    static bool ok = false;
    // curl_global_init runs at most once per process, even with concurrent callers. Its result is
    // kept, so a failed start keeps failing every later fetch.
    std::call_once(once, [] { ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
    return ok;
}

curl_socket_t OpenSocket(void* user, curlsocktype, curl_sockaddr* address)
{
    auto* stop = static_cast<CQzHttpStop*>(user);
    // Each socket libcurl opens is registered with the stop object, so Stop can shut it. If the
    // object is already stopped, the fresh socket is closed and libcurl sees the connection fail.
    int fd = socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd < 0)
        return CURL_SOCKET_BAD;
    if (!stop->AddSocket(fd)) {
        close(fd);
        return CURL_SOCKET_BAD;
    }
    return fd;
}

int CloseSocket(void* user, curl_socket_t fd)
{
    // Unregistering before close keeps Stop from shutting a descriptor number that the process may
    // already have reused.
    static_cast<CQzHttpStop*>(user)->RemoveSocket(fd);
    return close(fd);
}

int Progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    // A nonzero return makes libcurl end the transfer with CURLE_ABORTED_BY_CALLBACK.
    return static_cast<CQzHttpStop*>(user)->IsStopped() ? 1 : 0;
}

bool StartsWithNoCase(const std::string& text, const char* prefix)
{
    size_t n = std::strlen(prefix);
    return text.size() >= n && strncasecmp(text.c_str(), prefix, n) == 0;
}

// A URL's scheme, host and port (the default one when none is written), lower case;
// false when it does not parse.
bool Origin(const std::string& url, std::string* scheme, std::string* host, std::string* port)
{
    CURLU* handle = curl_url();
    if (handle == nullptr)
        return false;
    // Once any step fails, ok stays false and the later parts are skipped. The CURLU handle and
    // every text are still freed.
    bool ok = curl_url_set(handle, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
    const std::pair<CURLUPart, std::string*> parts[] = {
        {CURLUPART_SCHEME, scheme}, {CURLUPART_HOST, host}, {CURLUPART_PORT, port}};
    for (const auto& [part, out] : parts) {
        char* text = nullptr;
        ok = ok &&
             curl_url_get(handle, part, &text, part == CURLUPART_PORT ? CURLU_DEFAULT_PORT : 0) == CURLUE_OK;
        if (ok && out != nullptr) {
            *out = text;
            std::transform(out->begin(), out->end(), out->begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        }
        curl_free(text);
    }
    curl_url_cleanup(handle);
    return ok;
}

bool SameOrigin(const std::string& a, const std::string& b)
{
    std::string schemeA, hostA, portA, schemeB, hostB, portB;
    return Origin(a, &schemeA, &hostA, &portA) && Origin(b, &schemeB, &hostB, &portB) && schemeA == schemeB &&
           hostA == hostB && portA == portB;
}

std::mutex g_caLock;
std::string g_defaultCaFile;

// The certificates trusted when a request names none: the tests' own, else those that
// "SSL_CERT_FILE" names as for every OpenSSL program (read once), else the system's.
std::string DefaultCaFile()
{
    // SSL_CERT_FILE is read only on the first call. A value set by QzHttpSetDefaultCaFile
    // overrides it, and taking the lock makes that setter's change visible here.
    static const std::string environment = [] {
        const char* file = std::getenv("SSL_CERT_FILE");
        return std::string(file != nullptr ? file : "");
    }();
    std::lock_guard<std::mutex> hold(g_caLock);
    return !g_defaultCaFile.empty() ? g_defaultCaFile : environment;
}

bool IsRedirect(long status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

} // namespace

void CQzHttpStop::Stop()
{
    // Setting m_stopped under the same lock as AddSocket means a socket is either registered
    // before the stop, and so shut down, or refused after it.
    std::lock_guard<std::mutex> hold(m_lock);
    m_stopped = true;
    // A transfer waiting on its socket wakes at once with an error.
    for (int fd : m_sockets)
        shutdown(fd, SHUT_RDWR);
}

bool CQzHttpStop::IsStopped() const
{
    std::lock_guard<std::mutex> hold(m_lock);
    return m_stopped;
}

bool CQzHttpStop::AddSocket(int fd)
{
    std::lock_guard<std::mutex> hold(m_lock);
    if (m_stopped)
        return false;
    m_sockets.push_back(fd);
    return true;
}

void CQzHttpStop::RemoveSocket(int fd)
{
    std::lock_guard<std::mutex> hold(m_lock);
    m_sockets.erase(std::remove(m_sockets.begin(), m_sockets.end(), fd), m_sockets.end());
}

bool QzPlatformHttpFetch(const QzHttpRequest& request, QzHttpResponse* response)
{
    // The response is reset first, so a failed call never leaves an earlier answer behind.
    response->status = 0;
    response->body.clear();
    response->error.clear();
    if (!GlobalInit()) {
        response->error = "HTTP library could not start";
        return false;
    }
    CURL* curl = curl_easy_init();
    if (curl == nullptr) {
        response->error = "HTTP library could not start";
        return false;
    }

    curl_slist* headers = nullptr;
    std::string accept = "Accept: ";
    if (request.acceptTypes.empty()) {
        accept += "*/*";
    } else {
        // Several types are joined with ", ". For example, {"text/html", "text/plain"} gives
        // "Accept: text/html, text/plain".
        for (size_t i = 0; i < request.acceptTypes.size(); ++i)
            accept += (i ? ", " : "") + request.acceptTypes[i];
    }
    headers = curl_slist_append(headers, accept.c_str());
    headers = curl_slist_append(headers, "Pragma: no-cache");
    if (request.body != nullptr && request.formEncoded)
        headers = curl_slist_append(headers, "Content-Type: application/x-www-form-urlencoded");
    else if (request.body != nullptr)
        headers = curl_slist_append(headers, "Content-Type:"); // no type unless asked for

    Sink sink{&response->body, request.maxBodyBytes};
    // A time-out of 0 means 30 seconds. The stall window rounds up to whole seconds, so 2500 ms
    // allows 3 seconds below one byte per second before libcurl gives up.
    uint32_t timeout = request.timeoutMs == 0 ? 30000 : request.timeoutMs;
    long stallSeconds = static_cast<long>((timeout + 999) / 1000);

    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    // From https a redirect to plain http would send the request (a password, say) in
    // the clear.
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR,
                     StartsWithNoCase(request.url, "https:") ? "https" : "http,https");
    // A request with a body follows its redirects itself (below), each checked first.
    const bool body = request.body != nullptr;
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, body ? 0L : 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, static_cast<long>(request.maxRedirects));
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl, CURLOPT_PROXY, ""); // direct, whatever the environment says
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // Every request is sent as HTTP/1.0.
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_0));
    curl_easy_setopt(curl, CURLOPT_USERAGENT, request.agent.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout));
    // A server that trickles its answer must not hold the caller past the time-out.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout));
    // An empty result sets no CAINFO, leaving libcurl's built-in default bundle in force.
    const std::string caFile = !request.caFile.empty() ? request.caFile : DefaultCaFile();
    if (!caFile.empty())
        curl_easy_setopt(curl, CURLOPT_CAINFO, caFile.c_str());
    if (request.stop != nullptr) {
        curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, OpenSocket);
        curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, request.stop);
        curl_easy_setopt(curl, CURLOPT_CLOSESOCKETFUNCTION, CloseSocket);
        curl_easy_setopt(curl, CURLOPT_CLOSESOCKETDATA, request.stop);
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, Progress);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, request.stop);
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    }
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, stallSeconds);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, WriteBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
    if (request.body != nullptr) {
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.bodyLength));
    }

    // A stop that came before the call skips the network entirely and is reported like a stop
    // during the transfer.
    CURLcode code = request.stop != nullptr && request.stop->IsStopped() ? CURLE_ABORTED_BY_CALLBACK
                                                                         : curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    std::string refusal;
    std::string url = request.url;
    curl_off_t spentUs = 0;
    // This loop runs only for requests with a body, because automatic following is switched off
    // for them above. The redirect count is checked against maxRedirects before each new hop.
    for (uint32_t redirects = 0; body && code == CURLE_OK && IsRedirect(status); ++redirects) {
        char* location = nullptr;
        curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location);
        if (location == nullptr)
            break; // a redirect without a place to go is the answer
        if (redirects >= request.maxRedirects) {
            code = CURLE_TOO_MANY_REDIRECTS;
            break;
        }
        const std::string next = location;
        if (!SameOrigin(url, next)) {
            refusal = "redirect to another host refused";
            code = CURLE_UNSUPPORTED_PROTOCOL;
            break;
        }
        // The whole exchange keeps to the one time-out.
        curl_off_t us = 0;
        // Each hop's total time adds to spentUs. With a 30000 ms time-out and a first hop of 12 s,
        // the next hop gets 18000 ms for connecting and for the whole transfer.
        curl_easy_getinfo(curl, CURLINFO_TOTAL_TIME_T, &us);
        spentUs += us;
        const curl_off_t leftMs = static_cast<curl_off_t>(timeout) - spentUs / 1000;
        if (leftMs <= 0) {
            code = CURLE_OPERATION_TIMEDOUT;
            break;
        }
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(leftMs));
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(leftMs));
        // 307 and 308 ask for the same request again; the others for a GET of the new place.
        if (status != 307 && status != 308)
            curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
        curl_easy_setopt(curl, CURLOPT_URL, next.c_str());
        url = next;
        // Only the last hop's answer is kept. Since the sink measures the vector's size, the limit
        // applies to each hop afresh.
        response->body.clear();
        code = request.stop != nullptr && request.stop->IsStopped() ? CURLE_ABORTED_BY_CALLBACK
                                                                    : curl_easy_perform(curl);
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    }
    response->status = static_cast<int32_t>(status);
    if (code != CURLE_OK) {
        // The error names the most specific cause first: a refused redirect, then an answer too
        // long, then a stop, and only then libcurl's own text for the code.
        response->error = !refusal.empty()                                       ? refusal
                          : sink.overflow                                        ? "answer too long"
                          : request.stop != nullptr && request.stop->IsStopped() ? "stopped"
                                                                                 : curl_easy_strerror(code);
        response->body.clear();
    }
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return code == CURLE_OK;
}

std::string QzHttpsUrlHost(const std::string& url)
{
    std::string scheme, host;
    if (!StartsWithNoCase(url, "https://") || !Origin(url, &scheme, &host, nullptr) || scheme != "https")
        return std::string();
    return host;
}

void QzHttpSetDefaultCaFile(const std::string& caFile)
{
    std::lock_guard<std::mutex> hold(g_caLock);
    g_defaultCaFile = caFile;
}
