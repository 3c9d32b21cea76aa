#include "platform/http/QzPlatformHttp.h"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>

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

} // namespace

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
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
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
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, stallSeconds);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, WriteBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
    if (request.body != nullptr) {
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.bodyLength));
    }

    CURLcode code = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    response->status = static_cast<int32_t>(status);
    if (code != CURLE_OK) {
        response->error = sink.overflow ? "answer too long" : curl_easy_strerror(code);
        response->body.clear();
    }
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return code == CURLE_OK;
}
