/*
 * Tests QzPlatformHttpFetch against local plain and TLS servers. Each case fills a QzHttpRequest,
 * fetches into a QzHttpResponse, and checks the status, the body, the error text and the request
 * counts the servers kept. Together the cases pin down which redirects are followed, which schemes
 * and hosts are refused, and how the time-out, size limit and stop handle end a fetch early. A
 * response object is often reused between fetches, so an empty body after a failure shows that the
 * fetch itself clears what an earlier success left.
 */
#include <gtest/gtest.h>

#include <curl/curl.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/http/QzPlatformHttp.h"
#include "tests/support/QzLocalHttpServer.h"
#include "tests/support/QzLocalHttpsServer.h"

namespace
{

// Copies the body bytes as they are, so embedded zero bytes survive and an empty body gives an
// empty string.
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
        // The path and the error text are streamed so that a failing case names itself.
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
    // rfind with position 0 only matches at the start, so this checks that the echo begins with
    // the request line.
    EXPECT_EQ(echo.rfind("GET /echo?x=1 HTTP/1.0\r\n", 0), 0u) << echo;
    EXPECT_NE(echo.find("User-Agent: ZELHTTP\r\n"), std::string::npos);
    EXPECT_NE(echo.find("Accept: */*\r\n"), std::string::npos);
    EXPECT_NE(echo.find("Pragma: no-cache\r\n"), std::string::npos);

    QzHttpRequest post;
    post.url = server.Url("/echo");
    const char form[] = "a=1&b=two";
    // The body is taken by pointer and length; strlen leaves out the terminating zero, so exactly
    // the nine form bytes are sent.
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
    // The echo ends with the request body, so its last bodyLength characters must equal the form.
    EXPECT_EQ(echo.substr(echo.size() - post.bodyLength), form);

    // The same POST without formEncoded must carry no Content-Type header at all.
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

    // Four hops is one more than maxRedirects allows, so the fetch fails, the body left over from
    // the successful fetch is cleared, and the error is set.
    request.url = server.Url("/redirect/4");
    EXPECT_FALSE(QzPlatformHttpFetch(request, &response));
    EXPECT_TRUE(response.body.empty());
    EXPECT_FALSE(response.error.empty());
}

// A request with a body (a password, say) follows a redirect only where it was sent: a
// 307 or 308 elsewhere would carry the body along, so the fetch fails without going.
TEST(PlatformHttp, ARequestWithABodyIsRedirectedOnlyOnItsOwnHostAndPort)
{
    LocalHttpServer server;
    LocalHttpServer other;
    server.SetRedirect("/to-other", "307 Temporary Redirect", other.Url("/echo"));
    server.SetRedirect("/to-other-308", "308 Permanent Redirect", other.Url("/echo"));
    server.SetRedirect("/to-other-302", "302 Found", other.Url("/ok"));
    server.SetRedirect("/to-self", "307 Temporary Redirect", "/echo");
    server.SetRedirect("/see-self", "303 See Other", server.Url("/echo"));
    server.SetRedirect("/loop", "307 Temporary Redirect", "/loop");
    const char secret[] = "user=alice&password=pw!secret";
    struct Case {
        const char* path;
        bool ok;
        const char* method; // of the request that answered
        bool bodyCarried;
    } cases[] = {
        {"/to-other", false, "", false},     {"/to-other-308", false, "", false},
        {"/to-other-302", false, "", false}, {"/to-self", true, "POST", true},
        {"/see-self", true, "GET", false},   {"/loop", false, "", false},
    };
    for (const Case& c : cases) {
        QzHttpRequest request;
        request.url = server.Url(c.path);
        request.body = secret;
        // sizeof counts the terminator, so one is subtracted.
        request.bodyLength = sizeof(secret) - 1;
        request.maxRedirects = 3;
        QzHttpResponse response;
        EXPECT_EQ(QzPlatformHttpFetch(request, &response), c.ok) << c.path << ": " << response.error;
        if (c.ok) {
            // The echo starts with the method and a space; for "/to-self" that is "POST ", and for
            // the 303 it is "GET ".
            EXPECT_EQ(Text(response).substr(0, std::strlen(c.method) + 1), std::string(c.method) + " ")
                << c.path;
            // The secret reaches the echo only when the body was resent.
            EXPECT_EQ(Text(response).find("secret") != std::string::npos, c.bodyCarried) << c.path;
        } else {
            EXPECT_TRUE(response.body.empty()) << c.path;
        }
    }
    EXPECT_EQ(other.Requests(), 0) << "nothing went to the other host";
    // The three cross-host redirects reach the server once each (3), "/to-self" and "/see-self"
    // take two requests each (2 + 2), and "/loop" is asked once plus three followed redirects (4).
    EXPECT_EQ(server.Requests(), 3 + 2 + 2 + 4) << "each redirect on the host once, the loop to its limit";

    // Without a body a redirect still goes anywhere.
    QzHttpRequest request;
    // No body is set, so the 302 to the other server is followed and its "/ok" answers.
    request.url = server.Url("/to-other-302");
    QzHttpResponse response;
    EXPECT_TRUE(QzPlatformHttpFetch(request, &response)) << response.error;
    EXPECT_EQ(Text(response), "hello");
}

TEST(PlatformHttp, SilentServerTimesOut)
{
    LocalHttpServer server;
    QzHttpRequest request;
    request.url = server.Url("/stall");
    // One second is well under the server's five, so only the time-out can end the fetch.
    request.timeoutMs = 1000;
    QzHttpResponse response;
    // The server hangs up after five seconds without a word: only the time-out ends the
    // fetch first, and says so.
    EXPECT_FALSE(QzPlatformHttpFetch(request, &response));
    EXPECT_EQ(response.error, curl_easy_strerror(CURLE_OPERATION_TIMEDOUT));
    // One request reached the server, and it still gave up.
    EXPECT_EQ(server.Requests(), 1) << "given up before the request went out";
    EXPECT_EQ(response.status, 0);
}

TEST(PlatformHttp, RefusedSchemesAndConnectionsFail)
{
    QzHttpResponse response;
    // The response is shared across the loop, so each refusal must leave its body empty.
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
    // A limit equal to the 1 MiB answer (1048576 bytes) succeeds, so a body exactly at the limit
    // is accepted.
    request.maxBodyBytes = 1 << 20;
    EXPECT_TRUE(QzPlatformHttpFetch(request, &response));
    EXPECT_EQ(response.body.size(), 1u << 20);
}

TEST(PlatformHttp, TimeOutBoundsTheWholeExchange)
{
    // The answer keeps coming, two bytes a second: never a stall, yet never done.
    LocalHttpServer server;
    QzHttpRequest request;
    request.url = server.Url("/trickle");
    // At two bytes a second only about two bytes arrive before the one-second time-out.
    request.timeoutMs = 1000;
    QzHttpResponse response;
    // The whole answer would come within a minute: a fetch bounded by stalls only gets it.
    EXPECT_FALSE(QzPlatformHttpFetch(request, &response));
    EXPECT_TRUE(response.body.empty());
    EXPECT_EQ(response.error, curl_easy_strerror(CURLE_OPERATION_TIMEDOUT));
}

TEST(PlatformHttp, StopEndsARunningFetchAtOnce)
{
    LocalHttpServer server;
    CQzHttpStop stop;
    QzHttpRequest request;
    request.url = server.Url("/stall");
    // One hour, far beyond the test's own bounds.
    request.timeoutMs = 3600 * 1000; // beyond the test's own time-out: only the stop ends it
    request.stop = &stop;
    QzHttpResponse response;
    bool fetched = true;
    std::thread fetch([&] { fetched = QzPlatformHttpFetch(request, &response); });
    // Polls every 5 ms for up to 20 seconds until the server has seen the request, so the stop
    // hits a running fetch rather than one not yet started.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (server.Requests() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(server.Requests(), 1);
    stop.Stop();
    fetch.join();
    EXPECT_FALSE(fetched);
    // A stop reports the error text "stopped", not a curl message.
    EXPECT_EQ(response.error, "stopped");

    // Stopped before it starts: nothing is sent.
    request.url = server.Url("/ok");
    EXPECT_FALSE(QzPlatformHttpFetch(request, &response));
    EXPECT_EQ(server.Requests(), 1);
}

TEST(PlatformHttp, HttpsFollowsRedirectsOnlyToHttps)
{
    // mkdtemp fills in the X's in place, so the pattern then holds the new folder's path, where
    // the TLS server keeps its certificate.
    char pattern[] = "/tmp/qz-https-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    LocalHttpServer plain;
    {
        LocalHttpsServer secure(pattern, plain.Url("/echo"));
        ASSERT_TRUE(secure.Running()) << "no certificate (is the openssl tool there?)";
        const char secret[] = "user=alice&password=pw!secret";
        struct Case {
            const char* path;
            bool ok;
            const char* body;
        } cases[] = {
            {"/ok", true, "secure"},
            {"/to-https", true, "secure"},
            {"/to-http", false, ""},
        };
        for (const Case& c : cases) {
            QzHttpRequest request;
            request.url = secure.Url(c.path);
            // The fetch trusts the server's own certificate file.
            request.caFile = secure.CertificateFile();
            request.body = secret;
            request.bodyLength = sizeof(secret) - 1;
            QzHttpResponse response;
            EXPECT_EQ(QzPlatformHttpFetch(request, &response), c.ok) << c.path << ": " << response.error;
            EXPECT_EQ(Text(response), c.body) << c.path;
        }
        // The plain server counts zero requests, so the failed "/to-http" case never sent anything
        // to it.
        EXPECT_EQ(plain.Requests(), 0) << "nothing went out in the clear";

        // Plain http may still move to https.
        QzHttpRequest request;
        request.url = plain.Url("/redirect/1");
        QzHttpResponse response;
        EXPECT_TRUE(QzPlatformHttpFetch(request, &response));
    }
    // Removes the temporary folder and everything in it.
    std::filesystem::remove_all(pattern);
}
