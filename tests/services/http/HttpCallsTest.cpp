// The HTTP calls on their own thread against a local HTTP server: the requests they
// send (method, address, form), the answers they pass to a recording phone face, and
// what failures, redirects, slow and empty answers give.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

#include "QzUtils/QzUtilsHelpers.h"
#include "app/ZelProvisioningSettings.h"
#include "platform/gui/QzPlatformBitmap.h"
#include "services/CZelHTTPCalls.h"
#include "tests/media/manager/RtpManagerSupport.h"
#include "platform/http/QzPlatformHttp.h"
#include "tests/support/QzLocalHttpServer.h"
#include "tests/support/QzLocalHttpsServer.h"
#include "ui/face/CZelSIPUI.h"

namespace
{

using namespace rtpmgr;

std::string Or(const char* text)
{
    return text != nullptr ? text : "(null)";
}

// The phone face: every answer of the HTTP calls as a journal line; images are freed
// here as the phone face would.
class RecordingUI : public CZelSIPUI
{
  public:
    RecordingUI(IZelAppModule& app, Journal& journal) : CZelSIPUI(app), m_journal(journal) {}
    int32_t NotifyMessagesAvailable(const char* messages, uint8_t flag) override
    {
        m_journal.Add("messages|" + Or(messages) + "|" + std::to_string(flag));
        return 0;
    }
    int32_t NotifyProvisioningIniData(const char* iniText) override
    {
        m_journal.Add("ini|" + Or(iniText));
        return 0;
    }
    int32_t NotifyProvisioningSecurityJPG(void* bitmap, void* pixels) override
    {
        int32_t w = 0, h = 0;
        auto* image = static_cast<QzHBITMAP>(bitmap);
        // A picture is its bitmap alone: a pixel block beside it is a second copy.
        if (image != nullptr && QzGetBitmapSize(image, &w, &h))
            m_journal.Add("jpg|" + std::to_string(w) + "x" + std::to_string(h) +
                          (pixels != nullptr ? " and a pixel block" : ""));
        else
            m_journal.Add(std::string("jpg|none") +
                          (bitmap != nullptr || pixels != nullptr ? " but data" : ""));
        QzDeleteBitmap(image);
        QzFree(pixels);
        return 0;
    }
    int32_t NotifyProvisioningCountries(const char* countries) override
    {
        m_journal.Add("countries|" + Or(countries));
        return 0;
    }
    int32_t NotifyProvisioningAccountCreated(const char* result, uint8_t created) override
    {
        m_journal.Add("created|" + Or(result) + "|" + std::to_string(created));
        return 0;
    }
    int32_t NotifyCustomLoginFailed(uint32_t reason) override
    {
        m_journal.Add("loginfailed|" + std::to_string(reason));
        return 0;
    }
    int32_t NotifyBalanceUpdated(const char* balance) override
    {
        m_journal.Add("balance|" + Or(balance));
        return 0;
    }

  private:
    Journal& m_journal;
};

// The body of a received request (after the blank line).
std::string BodyOf(const std::string& request)
{
    size_t end = request.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : request.substr(end + 4);
}

std::string RequestLine(const std::string& request)
{
    return request.substr(0, request.find("\r\n"));
}

class HttpCallsTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        m_ui = new RecordingUI(m_app, m_journal);
        ASSERT_TRUE(m_ui->RegisterProxies(nullptr, m_uiThread.Id()));
        m_calls = new CZelHTTPCalls(m_app);
        ASSERT_TRUE(m_calls->RegisterProxies(nullptr, m_callsThread.Id()));
        m_calls->SetWait([this](uint32_t ms) { m_waits.push_back(ms); });
        m_calls->SetOpener([this](const char* url) {
            m_opened.emplace_back(url);
            return true;
        });
        Do([this] { m_calls->Init(1); });
    }

    void TearDown() override
    {
        Do([this] { m_calls->Done(5); });
        m_calls->UnregisterProxies();
        m_calls->Release();
        m_uiThread.Run([] {});
        m_ui->UnregisterProxies();
        m_ui->Release();
    }

    // Runs fn on the component's thread, then lets the phone face take what it sent.
    void Do(std::function<void()> fn)
    {
        m_callsThread.Run(std::move(fn));
        m_uiThread.Run([] {});
    }

    std::vector<std::string> Answers()
    {
        std::vector<std::string> entries = m_journal.Entries();
        m_journal.Clear();
        return entries;
    }

    std::string Url(const std::string& path) { return m_server.Url(path); }

    // The one request the server got since the last look.
    std::string LastRequest()
    {
        std::vector<std::string> all = m_server.Received();
        EXPECT_EQ(all.size(), m_seen + 1);
        m_seen = all.size();
        return all.empty() ? std::string() : all.back();
    }

    TestApp m_app;
    Journal m_journal;
    LocalHttpServer m_server;
    WorkThread m_uiThread;
    WorkThread m_callsThread;
    RecordingUI* m_ui = nullptr;
    CZelHTTPCalls* m_calls = nullptr;
    std::vector<uint32_t> m_waits;
    std::vector<std::string> m_opened;
    size_t m_seen = 0;
};

// The same against a local https server whose certificate the fetches trust.
class HttpsCallsTest : public HttpCallsTest
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_secure.Running()) << "no certificate (is the openssl tool there?)";
        QzHttpSetDefaultCaFile(m_secure.CertificateFile());
        HttpCallsTest::SetUp();
    }
    void TearDown() override
    {
        HttpCallsTest::TearDown();
        QzHttpSetDefaultCaFile("");
    }
    static std::string MakeFolder()
    {
        char pattern[] = "/tmp/qz-calls-https-XXXXXX";
        return mkdtemp(pattern) != nullptr ? std::string(pattern) : std::string("/tmp");
    }
    std::string SecureUrl(const std::string& path) { return m_secure.Url(path); }
    // The one request the https server got since the last look.
    std::string LastSecureRequest()
    {
        std::vector<std::string> all = m_secure.Received();
        EXPECT_EQ(all.size(), m_secureSeen + 1);
        m_secureSeen = all.size();
        return all.empty() ? std::string() : all.back();
    }

    struct Folder {
        std::string path = MakeFolder();
        ~Folder() { std::filesystem::remove_all(path); }
    } m_folder;
    LocalHttpsServer m_secure{m_folder.path, m_server.Url("/echo")};
    size_t m_secureSeen = 0;
};

const char kAccountIni[] = "Result=1\r\n[general]\r\nUsername=alice\r\n";

TEST(HttpCallsNames, FullNameSplitsIntoFirstAndLastName)
{
    struct Case {
        const char* full;
        const char* first;
        const char* last;
    } cases[] = {
        {"Smith, John", "John", "Smith"},
        {"John Ronald Smith", "John Ronald", "Smith"},
        {"Cher", "Cher", ""},
        {" \t John  Smith \n", "John", "Smith"},
        {"Smith ,  John", "John", "Smith"},
        {"de la Cruz, Ana  Maria", "Ana Maria", "de la Cruz"},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        std::string first, last;
        CZelHTTPCalls::SplitFullName(c.full, &first, &last);
        EXPECT_EQ(first, c.first) << c.full;
        EXPECT_EQ(last, c.last) << c.full;
    }
}

TEST_F(HttpCallsTest, ProvisioningDataComesOnlyFromATwoHundredAnswer)
{
    m_server.SetAnswer("/prov", "200 OK", kAccountIni);
    m_server.SetAnswer("/forbidden", "403 Forbidden", "Result=1\r\n");
    m_server.SetAnswer("/created", "201 Created", "Result=2\r\n");
    struct Case {
        std::string path;
        std::string answer;
    } cases[] = {
        {"/prov", std::string("ini|") + kAccountIni},
        {"/created", "ini|Result=2\r\n"},
        {"/empty", "ini|(null)"},
        {"/missing", "ini|(null)"},
        {"/forbidden", "ini|(null)"},
        {"/server-error", "ini|(null)"},
        // Redirects are followed five times, no more.
        {"/redirect/5", "ini|hello"},
        {"/redirect/6", "ini|(null)"},
    };
    for (const Case& c : cases) {
        Do([&] { m_calls->GetProvisioningIniData(Url(c.path).c_str()); });
        EXPECT_EQ(Answers(), std::vector<std::string>{c.answer}) << c.path;
    }
}

TEST_F(HttpCallsTest, ProvisioningDataWithoutAddressUsesTheSetting)
{
    m_server.SetAnswer("/configured", "200 OK", kAccountIni);
    m_app.Set("provisioning:ProvisioningURL", Url("/configured?brand=7").c_str());
    Do([&] { m_calls->GetProvisioningIniData(""); });
    EXPECT_EQ(Answers(), std::vector<std::string>{std::string("ini|") + kAccountIni});
    EXPECT_EQ(RequestLine(LastRequest()), "GET /configured?brand=7 HTTP/1.0");

    m_app.Set("provisioning:ProvisioningURL", "");
    Do([&] { m_calls->GetProvisioningIniData(nullptr); });
    EXPECT_EQ(Answers(), std::vector<std::string>{"ini|(null)"});
}

TEST_F(HttpCallsTest, AccountFormIsPostedWithTheQueryInFront)
{
    m_server.SetAnswer("/create", "200 OK", kAccountIni);
    m_app.Set("provisioning:ProvisioningPOST", 1u);
    Do([&] {
        m_calls->CreateProvisioningAccount(Url("/create?brand=1").c_str(), "Smith, John", "j@x.org", "44",
                                           "p&w=d %", 3);
    });
    EXPECT_EQ(Answers(), std::vector<std::string>{std::string("created|") + kAccountIni + "|1"});
    std::string request = LastRequest();
    EXPECT_EQ(RequestLine(request), "POST /create HTTP/1.0");
    EXPECT_NE(request.find("Content-Type: application/x-www-form-urlencoded\r\n"), std::string::npos);
    EXPECT_EQ(BodyOf(request), "&brand=1&FirstName=John&LastName=Smith&Email=j%40x.org&Address=&CountryID=44"
                               "&Password=p%26w%3dd%20%25&NAT=3");

    // Without a query the body is the form alone.
    Do([&] { m_calls->CreateProvisioningAccount(Url("/create").c_str(), "Cher", "", "1", "", 0); });
    Answers();
    EXPECT_EQ(BodyOf(LastRequest()), "&FirstName=Cher&LastName=&Email=&Address=&CountryID=1&Password=&NAT=0");
}

TEST_F(HttpCallsTest, AccountFormIsAppendedToTheAddressWhenGetIsChosen)
{
    m_server.SetAnswer("/create", "200 OK", kAccountIni);
    m_app.Set("provisioning:ProvisioningPOST", 0u);
    Do([&] {
        m_calls->CreateProvisioningAccount(Url("/create?brand=1").c_str(), "John Ronald Smith", "a b", "7",
                                           "pw", 12);
    });
    EXPECT_EQ(Answers().size(), 1u);
    EXPECT_EQ(RequestLine(LastRequest()), "GET /create?brand=1&FirstName=John%20Ronald&LastName=Smith"
                                          "&Email=a%20b&Address=&CountryID=7&Password=pw&NAT=12 HTTP/1.0");
}

TEST_F(HttpCallsTest, FailedAccountRequestsAnswerWithoutData)
{
    Do([&] { m_calls->CreateProvisioningAccount(Url("/server-error").c_str(), "A B", "", "", "", 0); });
    Do([&] { m_calls->CreateProvisioningAccountFromURL(Url("/empty").c_str()); });
    Do([&] { m_calls->CreateProvisioningAccountFromURL(Url("/ok").c_str()); });
    EXPECT_EQ(Answers(),
              (std::vector<std::string>{"created|(null)|1", "created|(null)|1", "created|hello|1"}));
}

TEST_F(HttpCallsTest, AccountAnswersStopAtTheAnswerBound)
{
    // The bound itself is an answer; one byte more is none, whatever sends it.
    m_server.SetAnswer("/bound", "200 OK", std::string(kZelAnswerMaxBytes, 'a'));
    m_server.SetAnswer("/over", "200 OK", std::string(kZelAnswerMaxBytes + 1, 'a'));
    // Answers by their length: a failure should not print 64 KiB.
    const auto lengths = [this] {
        std::vector<size_t> out;
        for (const std::string& answer : Answers())
            out.push_back(answer.size());
        return out;
    };
    Do([&] { m_calls->CreateProvisioningAccountFromURL(Url("/bound").c_str()); });
    EXPECT_EQ(lengths(), std::vector<size_t>{std::string("created||1").size() + kZelAnswerMaxBytes});
    m_app.Set("provisioning:ProvisioningPOST", 1u);
    struct Case {
        const char* what;
        std::function<void(const std::string& url)> ask;
        std::string answer;
    } cases[] = {
        {"provisioning data", [&](const std::string& url) { m_calls->GetProvisioningIniData(url.c_str()); },
         "ini|(null)"},
        {"account form",
         [&](const std::string& url) {
             m_calls->CreateProvisioningAccount(url.c_str(), "A B", "", "", "", 0);
         },
         "created|(null)|1"},
        {"account from an address",
         [&](const std::string& url) { m_calls->CreateProvisioningAccountFromURL(url.c_str()); },
         "created|(null)|1"},
        {"custom login",
         [&](const std::string& url) {
             m_app.Set("custom_login:Server", url.c_str());
             m_calls->LoadCustomLoginSettings(1, "u", "p", 0);
         },
         "loginfailed|1"},
    };
    for (const Case& c : cases) {
        Do([&] { c.ask(Url("/over")); });
        EXPECT_EQ(lengths(), std::vector<size_t>{c.answer.size()}) << c.what;
        // A server that never ends its answer: the transfer stops past the bound, long
        // before the fetch's general bound of 32 MiB (the rest is what the sockets hold).
        Do([&] { c.ask(Url("/endless")); });
        EXPECT_EQ(Answers(), std::vector<std::string>{c.answer}) << c.what;
        EXPECT_LT(m_server.EndlessBytesSent(), size_t{16} << 20) << c.what;
    }
}

TEST_F(HttpCallsTest, CustomLoginPostsToTheServerOfItsIndex)
{
    m_server.SetAnswer("/login1", "200 OK", kAccountIni);
    m_server.SetAnswer("/login3", "200 OK", "Result=3\r\n");
    m_app.Set("custom_login:Server", Url("/login1").c_str());
    m_app.Set("custom_login:Server3", Url("/login3").c_str());
    Do([&] { m_calls->LoadCustomLoginSettings(1, "al ice", "p&w", 5); });
    std::string request = LastRequest();
    EXPECT_EQ(RequestLine(request), "POST /login1 HTTP/1.0");
    EXPECT_EQ(BodyOf(request), "&Username=al%20ice&Password=p%26w&NAT=5");
    Do([&] { m_calls->LoadCustomLoginSettings(3, "bob", "", 0); });
    EXPECT_EQ(RequestLine(LastRequest()), "POST /login3 HTTP/1.0");
    // Server 2 is not set: no request, a failure for that index.
    Do([&] { m_calls->LoadCustomLoginSettings(2, "bob", "", 0); });
    EXPECT_EQ(Answers(), (std::vector<std::string>{std::string("created|") + kAccountIni + "|1",
                                                   "created|Result=3\r\n|1", "loginfailed|2"}));
}

TEST_F(HttpCallsTest, CustomLoginFailsOnErrorsEmptyAndSlowAnswers)
{
    m_app.Set("custom_login:ConnectionTimeoutMilliseconds", 1000u);
    for (const char* path : {"/missing", "/empty", "/trickle"}) {
        m_app.Set("custom_login:Server", Url(path).c_str());
        Do([&] { m_calls->LoadCustomLoginSettings(1, "u", "p", 0); });
        EXPECT_EQ(Answers(), std::vector<std::string>{"loginfailed|1"}) << path;
    }
}

TEST_F(HttpsCallsTest, BalanceAndMessagesAreSentOnlyOnSuccess)
{
    m_secure.SetAnswer("/balance", "200 OK", "Balance=12.50");
    m_secure.SetAnswer("/empty", "200 OK", "");
    Do([&] { m_calls->UpdateBalance(SecureUrl("/balance").c_str(), "u", "p w"); });
    EXPECT_EQ(BodyOf(LastSecureRequest()), "&Username=u&Password=p%20w");
    Do([&] { m_calls->UpdateBalance(SecureUrl("/missing").c_str(), "u", "p"); });
    Do([&] { m_calls->UpdateBalance(SecureUrl("/empty").c_str(), "u", "p"); });
    EXPECT_EQ(Answers(), std::vector<std::string>{"balance|Balance=12.50"});

    // Without an address nothing is asked at all.
    m_seen = m_server.Received().size();
    m_app.Set("message_window_settings:CheckForMessagesURL", "");
    Do([&] { m_calls->CheckForMessages(); });
    EXPECT_EQ(m_server.Received().size(), m_seen);
    m_server.SetAnswer("/messages", "200 OK", "MessageText1=\"hi\"\r\n");
    m_app.Set("message_window_settings:CheckForMessagesURL", Url("/messages").c_str());
    Do([&] { m_calls->CheckForMessages(); });
    EXPECT_EQ(RequestLine(m_server.Received().back()), "GET /messages HTTP/1.0");
    m_app.Set("message_window_settings:CheckForMessagesURL", Url("/server-error").c_str());
    Do([&] { m_calls->CheckForMessages(); });
    EXPECT_EQ(Answers(), std::vector<std::string>{"messages|MessageText1=\"hi\"\r\n|0"});
}

TEST_F(HttpCallsTest, CountriesAnswerWithTheListOrWithout)
{
    m_server.SetAnswer("/countries", "200 OK", "1=Andorra\r\n2=Belgium\r\n");
    Do([&] { m_calls->GetProvisioningCountries(Url("/countries").c_str()); });
    Do([&] { m_calls->GetProvisioningCountries(Url("/missing").c_str()); });
    Do([&] { m_calls->GetProvisioningCountries("not a url"); });
    EXPECT_EQ(Answers(), (std::vector<std::string>{"countries|1=Andorra\r\n2=Belgium\r\n", "countries|(null)",
                                                   "countries|(null)"}));
}

TEST_F(HttpCallsTest, SecurityImageIsHandedOverAsItsBitmapWithoutAPixelCopy)
{
    const std::string dir = testing::TempDir(),
                      ppm = dir + "/http_calls_" + std::to_string(getpid()) + ".ppm", jpg = ppm + ".jpg";
    {
        std::ofstream f(ppm, std::ios::binary);
        f << "P6\n20 12\n255\n";
        for (int i = 0; i < 20 * 12; ++i)
            f << static_cast<char>(i) << static_cast<char>(255 - i) << static_cast<char>(i * 7);
    }
    const bool made =
        std::system(("cjpeg -quality 80 -outfile " + jpg + " " + ppm + " 2>/dev/null").c_str()) == 0;
    std::ifstream in(jpg, std::ios::binary);
    std::string image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::remove(ppm.c_str());
    std::remove(jpg.c_str());
    if (made && !image.empty()) {
        m_server.SetAnswer("/image.jpg", "200 OK", image);
        Do([&] { m_calls->GetProvisioningSecurityJPG(Url("/image.jpg").c_str()); });
        EXPECT_EQ(Answers(), std::vector<std::string>{"jpg|20x12"});
        EXPECT_TRUE(m_waits.empty());
    }

    // A picture that does not decode, an error page and an empty answer are missing
    // images, each followed by the pause.
    m_server.SetAnswer("/broken.jpg", "200 OK", "\xFF\xD8\xFF\xE1 not JFIF");
    for (const char* path : {"/broken.jpg", "/missing", "/empty"})
        Do([&] { m_calls->GetProvisioningSecurityJPG(Url(path).c_str()); });
    EXPECT_EQ(Answers(), (std::vector<std::string>{"jpg|none", "jpg|none", "jpg|none"}));
    EXPECT_EQ(m_waits, (std::vector<uint32_t>{500, 500, 500}));
}

TEST_F(HttpsCallsTest, SessionPageOpensWithTheEscapedSessionId)
{
    m_secure.SetAnswer("/login", "200 OK", "Result=1\r\nSessionID=\"ab c/&x@evil.test#\"\r\n");
    m_secure.SetAnswer("/plain", "200 OK", "SessionID=42abc\r\n");
    m_secure.SetAnswer("/nosession", "200 OK", "Result=1\r\n");
    Do([&] {
        m_calls->OpenURLWithSessionKey(SecureUrl("/login").c_str(), "u", "p",
                                       "https://pay.test/s?id=$sessionID$&t=1");
    });
    EXPECT_EQ(BodyOf(LastSecureRequest()), "&Username=u&Password=p");
    Do([&] {
        m_calls->OpenURLWithSessionKey(SecureUrl("/plain").c_str(), "u", "p",
                                       "https://pay.test/$sessionID$/$sessionID$");
    });
    // Without the placeholder the page opens unchanged; a missing id leaves it empty.
    Do([&] {
        m_calls->OpenURLWithSessionKey(SecureUrl("/plain").c_str(), "u", "p", "https://pay.test/home");
    });
    Do([&] {
        m_calls->OpenURLWithSessionKey(SecureUrl("/nosession").c_str(), "u", "p",
                                       "https://pay.test/?s=$sessionID$");
    });
    // Nothing opens after a failed login or for an empty target.
    Do([&] { m_calls->OpenURLWithSessionKey(SecureUrl("/missing").c_str(), "u", "p", "https://pay.test/"); });
    Do([&] { m_calls->OpenURLWithSessionKey(SecureUrl("/plain").c_str(), "u", "p", ""); });
    EXPECT_EQ(m_opened, (std::vector<std::string>{"https://pay.test/s?id=ab%20c%2f%26x%40evil.test%23&t=1",
                                                  "https://pay.test/42abc/42abc", "https://pay.test/home",
                                                  "https://pay.test/?s="}));
    EXPECT_TRUE(Answers().empty());
}

TEST_F(HttpCallsTest, NothingIsAskedOnceShutDown)
{
    Do([this] { m_calls->Done(5); });
    m_app.Set("message_window_settings:CheckForMessagesURL", Url("/ok").c_str());
    Do([&] {
        m_calls->CheckForMessages();
        m_calls->GetProvisioningIniData(Url("/ok").c_str());
        m_calls->UpdateBalance(Url("/ok").c_str(), "u", "p");
        m_calls->LoadCustomLoginSettings(1, "u", "p", 0);
    });
    EXPECT_TRUE(m_server.Received().empty());
    EXPECT_TRUE(Answers().empty());
}

} // namespace

// The balance and the session login carry the user's name and password: never over plain
// http, and never carried by a redirect to another host; a redirect on the same host is
// followed, the body with it.
TEST_F(HttpsCallsTest, TheUsersPasswordGoesOnlyOverHttpsAndOnlyToItsHost)
{
    const std::string sameHostOtherName =
        "https://localhost:" + SecureUrl("/").substr(std::string("https://127.0.0.1:").size());
    m_secure.SetAnswer("/moved", "307 Temporary Redirect", "", "Location: /balance\r\n");
    m_secure.SetAnswer("/to-plain", "307 Temporary Redirect", "", "Location: " + Url("/echo") + "\r\n");
    m_secure.SetAnswer("/to-other-name", "307 Temporary Redirect", "",
                       "Location: " + sameHostOtherName + "balance\r\n");
    m_secure.SetAnswer("/balance", "200 OK", "Balance=3");
    m_secure.SetAnswer("/login", "308 Permanent Redirect", "", "Location: " + Url("/echo") + "\r\n");
    m_server.SetAnswer("/balance", "200 OK", "Balance=3");
    m_server.SetRedirect("/plain-to-plain", "307 Temporary Redirect", Url("/balance"));
    struct Case {
        const char* what;
        std::string url;
        std::vector<std::string> secureAsked; // paths the https server got, in order
        bool answered;
    } cases[] = {
        {"same host", SecureUrl("/moved"), {"/moved", "/balance"}, true},
        {"to plain http", SecureUrl("/to-plain"), {"/to-plain"}, false},
        {"to another host name", SecureUrl("/to-other-name"), {"/to-other-name"}, false},
        {"plain http", Url("/balance"), {}, false},
        {"plain http redirected", Url("/plain-to-plain"), {}, false},
    };
    for (const Case& c : cases) {
        const size_t before = m_secure.Received().size();
        Do([&] { m_calls->UpdateBalance(c.url.c_str(), "u", "secret"); });
        std::vector<std::string> asked;
        const std::vector<std::string> received = m_secure.Received();
        for (size_t i = before; i < received.size(); ++i) {
            const std::string line = RequestLine(received[i]);
            asked.push_back(line.substr(line.find(' ') + 1, line.rfind(' ') - line.find(' ') - 1));
            EXPECT_EQ(line.substr(0, 5), "POST ") << c.what;
            EXPECT_EQ(BodyOf(received[i]), "&Username=u&Password=secret") << c.what;
        }
        EXPECT_EQ(asked, c.secureAsked) << c.what;
        EXPECT_EQ(Answers(),
                  c.answered ? std::vector<std::string>{"balance|Balance=3"} : std::vector<std::string>{})
            << c.what;
    }
    Do([&] {
        m_calls->OpenURLWithSessionKey(SecureUrl("/login").c_str(), "u", "secret", "https://pay.test/");
    });
    Do([&] { m_calls->OpenURLWithSessionKey(Url("/balance").c_str(), "u", "secret", "https://pay.test/"); });
    EXPECT_TRUE(m_opened.empty());
    for (const std::string& request : m_server.Received())
        EXPECT_EQ(request.find("secret"), std::string::npos) << request;
}
