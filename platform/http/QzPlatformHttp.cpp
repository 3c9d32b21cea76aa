#include "platform/http/QzPlatformHttp.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{

struct Sink {
    std::vector<uint8_t>* body;
    size_t limit;
    bool overflow = false;
};

size_t WriteBody(char* data, size_t size, size_t count, void* user)
{
    Sink* sink = static_cast<Sink*>(user);
    size_t n = size * count;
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
    std::call_once(once, [] { ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
    return ok;
}

curl_socket_t OpenSocket(void* user, curlsocktype, curl_sockaddr* address)
{
    auto* stop = static_cast<CQzHttpStop*>(user);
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
    static_cast<CQzHttpStop*>(user)->RemoveSocket(fd);
    return close(fd);
}

int Progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    return static_cast<CQzHttpStop*>(user)->IsStopped() ? 1 : 0;
}

bool StartsWithNoCase(const std::string& text, const char* prefix)
{
    size_t n = std::strlen(prefix);
    return text.size() >= n && strncasecmp(text.c_str(), prefix, n) == 0;
}

} // namespace

void CQzHttpStop::Stop()
{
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
    uint32_t timeout = request.timeoutMs == 0 ? 30000 : request.timeoutMs;
    long stallSeconds = static_cast<long>((timeout + 999) / 1000);

    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    // From https a redirect to plain http would send the request (a password, say) in
    // the clear.
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR,
                     StartsWithNoCase(request.url, "https:") ? "https" : "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, static_cast<long>(request.maxRedirects));
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl, CURLOPT_PROXY, ""); // direct, whatever the environment says
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_0));
    curl_easy_setopt(curl, CURLOPT_USERAGENT, request.agent.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout));
    // A server that trickles its answer must not hold the caller past the time-out.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout));
    if (!request.caFile.empty())
        curl_easy_setopt(curl, CURLOPT_CAINFO, request.caFile.c_str());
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

    CURLcode code = request.stop != nullptr && request.stop->IsStopped() ? CURLE_ABORTED_BY_CALLBACK
                                                                         : curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    response->status = static_cast<int32_t>(status);
    if (code != CURLE_OK) {
        response->error = sink.overflow                                          ? "answer too long"
                          : request.stop != nullptr && request.stop->IsStopped() ? "stopped"
                                                                                 : curl_easy_strerror(code);
        response->body.clear();
    }
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return code == CURLE_OK;
}
