#pragma once
// Blocking HTTP and HTTPS requests (libcurl). Only the http and https schemes are
// spoken, certificates and host names are verified, no proxy is used.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct QzHttpRequest {
    std::string url;
    const void* body = nullptr; // POST when given, else GET
    size_t bodyLength = 0;
    bool formEncoded = false;             // adds "Content-Type: application/x-www-form-urlencoded"
    std::vector<std::string> acceptTypes; // empty: "*/*"
    std::string agent = "ZELHTTP";
    uint32_t timeoutMs = 30000;      // connecting, and the longest pause while sending or receiving
    uint32_t maxRedirects = 5;       // redirects followed; one more fails the request
    size_t maxBodyBytes = 32u << 20; // a longer answer fails the request
};

struct QzHttpResponse {
    int32_t status = 0; // HTTP status of the last answer, 0 when none came
    std::vector<uint8_t> body;
    std::string error; // why the transfer failed, empty when it did not
};

// True when the exchange completed (whatever the status); the caller judges the status.
bool QzPlatformHttpFetch(const QzHttpRequest& request, QzHttpResponse* response);
