#pragma once
// A small HTTPS server on 127.0.0.1 for tests, with a certificate made for the run by
// the openssl tool (its file is what the client must trust). Paths:
//   /ok (200 "secure")  /to-http (302 to the plain URL it is given)
//   /to-https (302 to its own /ok)
// and any path given an answer with SetAnswer. Every request is kept as received.
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/QzLoopbackListener.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class LocalHttpsServer
{
  public:
    // dir: a private folder for the key and the certificate.
    LocalHttpsServer(const std::string& dir, std::string plainTarget) : m_plainTarget(std::move(plainTarget))
    {
        m_cert = dir + "/cert.pem";
        std::string key = dir + "/key.pem";
        const char* argv[] = {"openssl",  "req",           "-x509",   "-newkey",
                              "rsa:2048", "-nodes",        "-keyout", key.c_str(),
                              "-out",     m_cert.c_str(),  "-days",   "1",
                              "-subj",    "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                              nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", 1, 0);
        pid_t pid = 0;
        int status = -1;
        if (posix_spawnp(&pid, "openssl", &actions, nullptr, const_cast<char**>(argv), environ) == 0)
            waitpid(pid, &status, 0);
        posix_spawn_file_actions_destroy(&actions);
        if (status != 0)
            return;
        m_ctx = SSL_CTX_new(TLS_server_method());
        if (m_ctx == nullptr || SSL_CTX_use_certificate_file(m_ctx, m_cert.c_str(), SSL_FILETYPE_PEM) != 1 ||
            SSL_CTX_use_PrivateKey_file(m_ctx, key.c_str(), SSL_FILETYPE_PEM) != 1)
            return;
        m_listen = QzListenOnLoopback(&m_port);
        if (m_listen < 0)
            return;
        if (pipe(m_stop) != 0)
            return;
        m_thread = std::thread([this] { Run(); });
    }
    ~LocalHttpsServer()
    {
        if (m_thread.joinable()) {
            char b = 1;
            (void)!write(m_stop[1], &b, 1);
            m_thread.join();
        }
        if (m_listen >= 0)
            close(m_listen);
        if (m_stop[0] >= 0) {
            close(m_stop[0]);
            close(m_stop[1]);
        }
        if (m_ctx != nullptr)
            SSL_CTX_free(m_ctx);
    }
    bool Running() const { return m_thread.joinable(); }
    const std::string& CertificateFile() const { return m_cert; }
    std::string Url(const std::string& path) const
    {
        return "https://127.0.0.1:" + std::to_string(m_port) + path;
    }
    int Requests() const { return m_requests.load(); }

    // Serves path (without its query) with this status line ("307 Temporary Redirect"),
    // these header lines (each ended by CR LF) and body.
    void SetAnswer(const std::string& path, const std::string& status, const std::string& body,
                   const std::string& headers = "")
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_answers[path] = {status, headers, body};
    }
    // The requests so far, each as received: request line, headers and body.
    std::vector<std::string> Received() const
    {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_received;
    }

  private:
    struct Answer {
        std::string status, headers, body;
    };
    bool WaitReadable(int fd, int timeoutMs)
    {
        pollfd p[2] = {{fd, POLLIN, 0}, {m_stop[0], POLLIN, 0}};
        return poll(p, 2, timeoutMs) > 0 && p[1].revents == 0 && (p[0].revents & POLLIN) != 0;
    }
    void Run()
    {
        while (WaitReadable(m_listen, -1)) {
            int fd = accept(m_listen, nullptr, nullptr);
            if (fd < 0)
                continue;
            SSL* ssl = SSL_new(m_ctx);
            SSL_set_fd(ssl, fd);
            if (SSL_accept(ssl) == 1)
                Serve(ssl);
            SSL_shutdown(ssl);
            SSL_free(ssl);
            close(fd);
        }
    }
    void Serve(SSL* ssl)
    {
        std::string request;
        char buffer[4096];
        auto complete = [&request] {
            const size_t end = request.find("\r\n\r\n");
            if (end == std::string::npos)
                return false;
            const size_t length = request.find("Content-Length: ");
            const size_t want =
                length != std::string::npos && length < end ? std::stoul(request.substr(length + 16)) : 0;
            return request.size() >= end + 4 + want;
        };
        while (!complete()) {
            int n = SSL_read(ssl, buffer, sizeof(buffer));
            if (n <= 0)
                return;
            request.append(buffer, static_cast<size_t>(n));
        }
        ++m_requests;
        size_t sp1 = request.find(' ');
        std::string path = request.substr(sp1 + 1, request.find(' ', sp1 + 1) - sp1 - 1);
        path = path.substr(0, path.find('?'));
        std::string status = "200 OK", body, extra;
        bool scripted = false;
        {
            std::lock_guard<std::mutex> hold(m_lock);
            m_received.push_back(request);
            const auto answer = m_answers.find(path);
            if (answer != m_answers.end()) {
                scripted = true;
                status = answer->second.status;
                extra = answer->second.headers;
                body = answer->second.body;
            }
        }
        if (scripted) {
        } else if (path == "/ok") {
            body = "secure";
        } else if (path == "/to-http") {
            status = "302 Found";
            extra = "Location: " + m_plainTarget + "\r\n";
        } else if (path == "/to-https") {
            status = "302 Found";
            extra = "Location: " + Url("/ok") + "\r\n";
        } else {
            status = "404 Not Found";
        }
        std::string reply = "HTTP/1.0 " + status + "\r\nContent-Length: " + std::to_string(body.size()) +
                            "\r\n" + extra + "Connection: close\r\n\r\n" + body;
        SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
    }

    std::string m_plainTarget;
    std::string m_cert;
    SSL_CTX* m_ctx = nullptr;
    int m_listen = -1;
    int m_stop[2] = {-1, -1};
    uint16_t m_port = 0;
    std::atomic<int> m_requests{0};
    mutable std::mutex m_lock;
    std::map<std::string, Answer> m_answers;
    std::vector<std::string> m_received;
    std::thread m_thread;
};
