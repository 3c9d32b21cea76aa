#pragma once
// Blocking HTTP and HTTPS requests (libcurl). Only the http and https schemes are
// spoken, certificates and host names are verified, no proxy is used, a request made
// over https follows redirects only to https, and a request with a body follows
// redirects only to the scheme, host and port it was sent to (a 307 would carry the
// body, a password say, wherever it points).
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

// Ends fetches at once from another thread: every fetch that names it fails as soon as
// Stop is called (one started after Stop fails at its start). Outlives those fetches.
class CQzHttpStop
{
  public:
    void Stop();
    bool IsStopped() const;

    // For the fetch: the sockets it has open, shut down by Stop.
    bool AddSocket(int fd);
    void RemoveSocket(int fd);

  private:
    mutable std::mutex m_lock;
    bool m_stopped = false;
    std::vector<int> m_sockets;
};

struct QzHttpRequest {
    std::string url;
    const void* body = nullptr; // POST when given, else GET
    size_t bodyLength = 0;
    bool formEncoded = false;             // adds "Content-Type: application/x-www-form-urlencoded"
    std::vector<std::string> acceptTypes; // empty: "*/*"
    std::string agent = "ZELHTTP";
    uint32_t timeoutMs = 30000;      // the whole exchange, redirects included
    uint32_t maxRedirects = 5;       // redirects followed; one more fails the request
    size_t maxBodyBytes = 32u << 20; // a longer answer fails the request
    CQzHttpStop* stop = nullptr;     // ends the fetch from another thread
    std::string caFile;              // PEM certificates trusted instead of the default ones
};

struct QzHttpResponse {
    int32_t status = 0; // HTTP status of the last answer, 0 when none came
    std::vector<uint8_t> body;
    std::string error; // why the transfer failed, empty when it did not
};

// True when the exchange completed (whatever the status); the caller judges the status.
bool QzPlatformHttpFetch(const QzHttpRequest& request, QzHttpResponse* response);

// The host of an https URL, lower case; empty for any other URL or none that parses.
std::string QzHttpsUrlHost(const std::string& url);

// For tests: PEM certificates trusted instead of the system's by every request that names
// none of its own (empty: the system's again).
void QzHttpSetDefaultCaFile(const std::string& caFile);
