#pragma once
// A small HTTP/1.0 server on 127.0.0.1 for tests, started and stopped by the test.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/support/QzLoopbackListener.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A small HTTP server on 127.0.0.1 answering by path:
//   /ok /empty /missing(404) /server-error(500) /redirect/N (302 chain ending at /ok)
//   /echo (the request as received) /stall (never answers) /huge (1 MB)
//   /trickle (an answer of 120 bytes at two bytes a second)
//   /endless (a 200 answer without a length that sends until the client goes, at most
//            256 MiB; EndlessBytesSent tells how much went)
// and any path given an answer with SetAnswer. Every request is kept as received.
class LocalHttpServer
{
  public:
    LocalHttpServer()
    {
        m_listen = QzListenOnLoopback(&m_port);
        if (m_listen < 0)
            return;
        if (pipe(m_stop) != 0)
            return;
        m_thread = std::thread([this] { Run(); });
    }
    ~LocalHttpServer()
    {
        if (m_thread.joinable()) {
            char b = 1;
            (void)!write(m_stop[1], &b, 1);
            m_thread.join();
        }
        close(m_listen);
        close(m_stop[0]);
        close(m_stop[1]);
    }
    std::string Url(const std::string& path) const
    {
        return "http://127.0.0.1:" + std::to_string(m_port) + path;
    }
    int Requests() const { return m_requests.load(); }
    size_t EndlessBytesSent() const { return m_endlessSent.load(); }

    // Serves path (without its query) with this status line ("200 OK") and body.
    void SetAnswer(const std::string& path, const std::string& status, const std::string& body)
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_answers[path] = {status, body};
    }
    // Serves path with this redirect status ("307 Temporary Redirect") to location.
    void SetRedirect(const std::string& path, const std::string& status, const std::string& location)
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_answers[path] = {status, "moved"};
        m_locations[path] = location;
    }
    // The requests so far, each as received: request line, headers and body.
    std::vector<std::string> Received() const
    {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_received;
    }

  private:
    bool WaitReadable(int fd, int timeoutMs)
    {
        pollfd p[2] = {{fd, POLLIN, 0}, {m_stop[0], POLLIN, 0}};
        return poll(p, 2, timeoutMs) > 0 && p[1].revents == 0 && (p[0].revents & POLLIN) != 0;
    }
    void Run()
    {
        for (;;) {
            if (!WaitReadable(m_listen, -1))
                return;
            int fd = accept(m_listen, nullptr, nullptr);
            if (fd < 0)
                continue;
            Serve(fd);
            close(fd);
        }
    }
    void Serve(int fd)
    {
        std::string request;
        char buffer[4096];
        size_t headerEnd = std::string::npos;
        size_t want = 0;
        while (true) {
            if (headerEnd != std::string::npos && request.size() >= headerEnd + 4 + want)
                break;
            if (!WaitReadable(fd, 5000))
                return;
            ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
            if (n <= 0)
                return;
            request.append(buffer, static_cast<size_t>(n));
            if (headerEnd == std::string::npos &&
                (headerEnd = request.find("\r\n\r\n")) != std::string::npos) {
                size_t cl = request.find("Content-Length: ");
                if (cl != std::string::npos && cl < headerEnd)
                    want = std::stoul(request.substr(cl + 16));
            }
        }
        {
            std::lock_guard<std::mutex> hold(m_lock);
            m_received.push_back(request);
        }
        ++m_requests;
        size_t sp1 = request.find(' ');
        std::string path = request.substr(sp1 + 1, request.find(' ', sp1 + 1) - sp1 - 1);
        path = path.substr(0, path.find('?'));
        if (path == "/stall") {
            WaitReadable(m_stop[0], 5000); // holds the connection without a word
            return;
        }
        if (path == "/endless") {
            std::string head = "HTTP/1.0 200 OK\r\nConnection: close\r\n\r\n";
            send(fd, head.data(), head.size(), MSG_NOSIGNAL);
            const std::string chunk(64 << 10, 'e');
            m_endlessSent = 0;
            for (size_t sent = 0; sent < (size_t{256} << 20);) {
                const ssize_t n = send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
                if (n <= 0)
                    break;
                sent += static_cast<size_t>(n);
                m_endlessSent = sent;
            }
            return;
        }
        if (path == "/trickle") {
            // Two bytes a second, for a minute unless stopped.
            std::string head = "HTTP/1.0 200 OK\r\nContent-Length: 120\r\nConnection: close\r\n\r\n";
            send(fd, head.data(), head.size(), MSG_NOSIGNAL);
            for (int i = 0; i < 120 && !WaitReadable(m_stop[0], 500); ++i)
                if (send(fd, "t", 1, MSG_NOSIGNAL) != 1)
                    return;
            return;
        }
        std::string status = "200 OK", body, extra;
        bool scripted = false;
        {
            std::lock_guard<std::mutex> hold(m_lock);
            auto answer = m_answers.find(path);
            if (answer != m_answers.end()) {
                scripted = true;
                status = answer->second.first;
                body = answer->second.second;
                const auto location = m_locations.find(path);
                if (location != m_locations.end())
                    extra = "Location: " + location->second + "\r\n";
            }
        }
        if (scripted) {
        } else if (path == "/ok") {
            body = "hello";
        } else if (path == "/empty") {
        } else if (path == "/missing") {
            status = "404 Not Found";
            body = "no such page";
        } else if (path == "/server-error") {
            status = "500 Internal Server Error";
            body = "broken";
        } else if (path.rfind("/redirect/", 0) == 0) {
            int n = std::stoi(path.substr(10));
            status = "302 Found";
            extra =
                "Location: " + (n <= 1 ? std::string("/ok") : "/redirect/" + std::to_string(n - 1)) + "\r\n";
            body = "moved";
        } else if (path == "/echo") {
            body = request;
        } else if (path == "/huge") {
            body.assign(1 << 20, 'h');
        } else {
            status = "404 Not Found";
        }
        std::string reply = "HTTP/1.0 " + status + "\r\nContent-Length: " + std::to_string(body.size()) +
                            "\r\n" + extra + "Connection: close\r\n\r\n" + body;
        send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    }

    int m_listen = -1;
    int m_stop[2] = {-1, -1};
    uint16_t m_port = 0;
    std::atomic<int> m_requests{0};
    std::atomic<size_t> m_endlessSent{0};
    mutable std::mutex m_lock;
    std::map<std::string, std::pair<std::string, std::string>> m_answers;
    std::map<std::string, std::string> m_locations;
    std::vector<std::string> m_received;
    std::thread m_thread;
};
