#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "platform/http/QzPlatformHttp.h"

namespace {

// A small HTTP server on 127.0.0.1 answering by path:
//   /ok /empty /missing(404) /server-error(500) /redirect/N (302 chain ending at /ok)
//   /echo (the request as received) /stall (never answers) /huge (1 MB)
class LocalHttpServer {
public:
    LocalHttpServer()
    {
        m_listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = 0;
        int on = 1;
        setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        if (bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(m_listen, 16) != 0)
            return;
        socklen_t len = sizeof(a);
        getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &len);
        m_port = ntohs(a.sin_port);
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
            if (headerEnd == std::string::npos && (headerEnd = request.find("\r\n\r\n")) != std::string::npos) {
                size_t cl = request.find("Content-Length: ");
                if (cl != std::string::npos && cl < headerEnd)
                    want = std::stoul(request.substr(cl + 16));
            }
        }
        ++m_requests;
        size_t sp1 = request.find(' ');
        std::string path = request.substr(sp1 + 1, request.find(' ', sp1 + 1) - sp1 - 1);
        path = path.substr(0, path.find('?'));
        if (path == "/stall") {
            WaitReadable(m_stop[0], 5000); // holds the connection without a word
            return;
        }
        std::string status = "200 OK", body, extra;
        if (path == "/ok") {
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
            extra = "Location: " + (n <= 1 ? std::string("/ok") : "/redirect/" + std::to_string(n - 1)) + "\r\n";
            body = "moved";
        } else if (path == "/echo") {
            body = request;
        } else if (path == "/huge") {
            body.assign(1 << 20, 'h');
        } else {
            status = "404 Not Found";
        }
        std::string reply = "HTTP/1.0 " + status + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
                            extra + "Connection: close\r\n\r\n" + body;
        send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    }

    int m_listen = -1;
    int m_stop[2] = {-1, -1};
    uint16_t m_port = 0;
    std::atomic<int> m_requests{0};
    std::thread m_thread;
};

std::string Text(const QzHttpResponse& r)
{
    return std::string(r.body.begin(), r.body.end());
}

} // namespace

TEST(PlatformHttp, StatusCodesAndBodiesReachTheCaller)
{
    LocalHttpServer server;
    struct Case {
        const char* path;
        int32_t status;
        const char* body;
    } cases[] = {
        {"/ok", 200, "hello"},
        {"/empty", 200, ""},
        {"/missing", 404, "no such page"},
        {"/server-error", 500, "broken"},
    };
    for (const Case& c : cases) {
        QzHttpRequest request;
        request.url = server.Url(c.path);
        request.timeoutMs = 5000;
        QzHttpResponse response;
        EXPECT_TRUE(QzPlatformHttpFetch(request, &response)) << c.path << response.error;
        EXPECT_EQ(response.status, c.status) << c.path;
        EXPECT_EQ(Text(response), c.body) << c.path;
    }
}

TEST(PlatformHttp, GetAndPostCarryTheirHeaders)
{
    LocalHttpServer server;
    QzHttpRequest get;
    get.url = server.Url("/echo?x=1");
    QzHttpResponse response;
    ASSERT_TRUE(QzPlatformHttpFetch(get, &response)) << response.error;
    std::string echo = Text(response);
    EXPECT_EQ(echo.rfind("GET /echo?x=1 HTTP/1.0\r\n", 0), 0u) << echo;
    EXPECT_NE(echo.find("User-Agent: ZELHTTP\r\n"), std::string::npos);
    EXPECT_NE(echo.find("Accept: */*\r\n"), std::string::npos);
    EXPECT_NE(echo.find("Pragma: no-cache\r\n"), std::string::npos);

    QzHttpRequest post;
    post.url = server.Url("/echo");
    const char form[] = "a=1&b=two";
    post.body = form;
    post.bodyLength = std::strlen(form);
    post.formEncoded = true;
    post.agent = "Tester";
    post.acceptTypes = {"text/plain", "image/jpeg"};
    ASSERT_TRUE(QzPlatformHttpFetch(post, &response)) << response.error;
    echo = Text(response);
    EXPECT_EQ(echo.rfind("POST /echo HTTP/1.0\r\n", 0), 0u) << echo;
    EXPECT_NE(echo.find("User-Agent: Tester\r\n"), std::string::npos);
    EXPECT_NE(echo.find("Accept: text/plain, image/jpeg\r\n"), std::string::npos);
    EXPECT_NE(echo.find("Content-Type: application/x-www-form-urlencoded\r\n"), std::string::npos);
    EXPECT_EQ(echo.substr(echo.size() - post.bodyLength), form);

    post.formEncoded = false;
    ASSERT_TRUE(QzPlatformHttpFetch(post, &response)) << response.error;
    EXPECT_EQ(Text(response).find("Content-Type"), std::string::npos) << Text(response);
}

TEST(PlatformHttp, RedirectsAreFollowedUpToTheLimit)
{
    LocalHttpServer server;
    QzHttpRequest request;
    request.url = server.Url("/redirect/3");
    request.maxRedirects = 3;
    QzHttpResponse response;
    ASSERT_TRUE(QzPlatformHttpFetch(request, &response)) << response.error;
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(Text(response), "hello");

    request.url = server.Url("/redirect/4");
    EXPECT_FALSE(QzPlatformHttpFetch(request, &response));
    EXPECT_TRUE(response.body.empty());
    EXPECT_FALSE(response.error.empty());
}

TEST(PlatformHttp, SilentServerTimesOut)
{
    LocalHttpServer server;
    QzHttpRequest request;
    request.url = server.Url("/stall");
    request.timeoutMs = 1000;
    QzHttpResponse response;
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(QzPlatformHttpFetch(request, &response));
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(900));
    EXPECT_LT(took, std::chrono::milliseconds(4000));
    EXPECT_EQ(response.status, 0);
}

TEST(PlatformHttp, RefusedSchemesAndConnectionsFail)
{
    QzHttpResponse response;
    for (const char* url : {"file:///etc/passwd", "ftp://127.0.0.1/x", "gopher://127.0.0.1/", "not a url"}) {
        QzHttpRequest request;
        request.url = url;
        EXPECT_FALSE(QzPlatformHttpFetch(request, &response)) << url;
        EXPECT_TRUE(response.body.empty());
    }
    // A port that nobody listens on.
    uint16_t port;
    {
        LocalHttpServer server;
        port = static_cast<uint16_t>(std::stoi(server.Url("").substr(17)));
    }
    QzHttpRequest request;
    request.url = "http://127.0.0.1:" + std::to_string(port) + "/ok";
    EXPECT_FALSE(QzPlatformHttpFetch(request, &response));
}

TEST(PlatformHttp, AnswerLongerThanTheLimitFails)
{
    LocalHttpServer server;
    QzHttpRequest request;
    request.url = server.Url("/huge");
    request.maxBodyBytes = 1000;
    QzHttpResponse response;
    EXPECT_FALSE(QzPlatformHttpFetch(request, &response));
    EXPECT_TRUE(response.body.empty());
    request.maxBodyBytes = 1 << 20;
    EXPECT_TRUE(QzPlatformHttpFetch(request, &response));
    EXPECT_EQ(response.body.size(), 1u << 20);
}
