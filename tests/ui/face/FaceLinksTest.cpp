// The face's links to the provider's pages: the question, logo and hyperlink elements
// open their addresses through the URL opener (a stand-in that records them), an address
// with "$sessionID$" after the provider's login (the real HTTP calls against a local
// https server whose certificate they trust), and a hang-up asks the provider for the
// balance.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/ZelLineState.h"
#include "platform/http/QzPlatformHttp.h"
#include "services/CZelHTTPCalls.h"
#include "tests/support/QzLocalHttpsServer.h"
#include "tests/ui/FaceSupport.h"

namespace
{

using namespace facetest;

class FaceLinks : public FaceFixture
{
  protected:
    void SetUp() override
    {
        FaceFixture::SetUp();
        ASSERT_TRUE(m_server.Running()) << "no certificate (is the openssl tool there?)";
        QzHttpSetDefaultCaFile(m_server.CertificateFile());
        m_http = new CZelHTTPCalls(m_app);
        m_http->SetOpener([this](const char* url) {
            m_httpOpened.emplace_back(url);
            return true;
        });
    }
    void TearDown() override
    {
        m_face.reset();
        if (m_http != nullptr)
            m_http->Release();
        QzHttpSetDefaultCaFile("");
        FaceFixture::TearDown();
    }
    // The face with the HTTP calls as its peer and the opener standing in.
    void StartWithHttp()
    {
        m_face.reset();
        m_face = std::make_unique<CZelSIPUI>(m_app);
        m_face->AttachPeers({&m_sip, m_http, nullptr, &m_usb, nullptr, &m_lanthor, &m_pellan});
        m_face->SetUrlOpener([this](const char* url) {
            m_opened.emplace_back(url);
            return true;
        });
        ASSERT_TRUE(m_face->StartOffScreen(false));
    }
    // What the face and the HTTP calls opened since the last look, in that order.
    std::vector<std::string> Opened()
    {
        std::vector<std::string> all = m_opened;
        all.insert(all.end(), m_httpOpened.begin(), m_httpOpened.end());
        m_opened.clear();
        m_httpOpened.clear();
        return all;
    }
    std::string Body(const std::string& request)
    {
        const size_t end = request.find("\r\n\r\n");
        return end == std::string::npos ? std::string() : request.substr(end + 4);
    }

    static std::string MakeFolder()
    {
        char pattern[] = "/tmp/qz-face-links-XXXXXX";
        return mkdtemp(pattern) != nullptr ? std::string(pattern) : std::string("/tmp");
    }
    struct Folder {
        std::string path = MakeFolder();
        ~Folder() { std::filesystem::remove_all(path); }
    } m_folder;
    // The provider's login and balance pages are used over https only.
    LocalHttpsServer m_server{m_folder.path, ""};
    CZelHTTPCalls* m_http = nullptr;
    std::vector<std::string> m_opened;
    std::vector<std::string> m_httpOpened;
};

TEST_F(FaceLinks, EachLinkElementOpensItsWebAddressAndNothingElse)
{
    m_server.SetAnswer("/session", "200 OK", "SessionID=k&42\r\n");
    struct Row {
        const char* what;
        uint32_t element;
        const char* href;         // the element's ":href" setting
        const char* providerPage; // the provider's help (question) or logo page
        std::vector<std::string> opened;
    };
    const Row rows[] = {
        {"question", ZEL_EL_QUESTION, "https://help.test/q", "", {"https://help.test/q"}},
        {"question: the provider's help page first",
         ZEL_EL_QUESTION,
         "https://help.test/q",
         "http://p.test/help",
         {"http://p.test/help"}},
        {"logo", ZEL_EL_LOGO, "https://about.test/", "", {"https://about.test/"}},
        {"logo: the provider's page first",
         ZEL_EL_LOGO,
         "https://about.test/",
         "https://p.test/logo",
         {"https://p.test/logo"}},
        {"hyperlink", ZEL_EL_HYPERLINK, "https://link.test/1", "", {"https://link.test/1"}},
        {"second hyperlink", ZEL_EL_HYPERLINK_2, "HTTP://link.test/2", "", {"HTTP://link.test/2"}},
        {"logo: the session key filled in after the login",
         ZEL_EL_LOGO,
         "https://p.test/acct?s=$sessionID$",
         "",
         {"https://p.test/acct?s=k%2642"}},
        {"question: the provider's page with the session key",
         ZEL_EL_QUESTION,
         "",
         "https://p.test/help?s=$sessionID$&again=$sessionID$",
         {"https://p.test/help?s=k%2642&again=k%2642"}},
        {"no address", ZEL_EL_QUESTION, "", "", {}},
        {"a local file", ZEL_EL_LOGO, "file:///etc/passwd", "", {}},
        {"a program", ZEL_EL_HYPERLINK, "/usr/bin/xterm", "", {}},
        {"an address with a blank", ZEL_EL_HYPERLINK_2, "https://link.test/a b", "", {}},
    };
    for (const Row& row : rows) {
        Set(std::string(g_ZelSkinButtons[row.element].name) + ":href", row.href);
        StartWithHttp();
        ZelProviderLinks links;
        (row.element == ZEL_EL_QUESTION ? links.help : links.logo) = row.providerPage;
        links.sessionId = m_server.Url("/session");
        links.user = "bob";
        links.password = "pw";
        m_face->SetProviderLinks(links);
        m_face->OnElementEvent(row.element, 0);
        EXPECT_TRUE(Opened().empty()) << row.what << ": opened on release";
        m_face->OnElementEvent(row.element, 1);
        EXPECT_EQ(Opened(), row.opened) << row.what;
    }
    // Each session address was opened after its own login, with the provider's name and
    // password; no other address asked the provider anything.
    const std::vector<std::string> logins = m_server.Received();
    ASSERT_EQ(logins.size(), 2u);
    for (const std::string& login : logins) {
        EXPECT_EQ(login.rfind("POST /session ", 0), 0u) << login;
        EXPECT_EQ(Body(login), "&Username=bob&Password=pw");
    }
}

TEST_F(FaceLinks, ASessionAddressWithoutTheProvidersLoginOpensNothing)
{
    Set("logo:href", "https://p.test/acct?s=$sessionID$");
    StartWithHttp();
    m_face->OnElementEvent(ZEL_EL_LOGO, 1);
    EXPECT_TRUE(Opened().empty()) << "no login to give the key";
    m_server.SetAnswer("/session", "500 Internal Server Error", "SessionID=k\r\n");
    m_face->SetProviderLinks({"", "", m_server.Url("/session"), "", "bob", "pw"});
    m_face->OnElementEvent(ZEL_EL_LOGO, 1);
    EXPECT_TRUE(Opened().empty()) << "a failed login";
    EXPECT_EQ(m_server.Requests(), 1);
}

TEST_F(FaceLinks, AHangUpAsksTheProviderForTheBalance)
{
    m_server.SetAnswer("/balance", "200 OK", "Balance=4.20\r\n");
    StartWithHttp();
    // Without the provider's balance page nothing is asked.
    m_face->NotifyLineState(1, 0, LineConnected, 0);
    m_face->NotifyLineHungUp(1);
    EXPECT_EQ(m_server.Requests(), 0);

    m_face->SetProviderLinks({"", "", "", m_server.Url("/balance"), "bob", "p&w"});
    m_face->NotifyLineState(2, 0, LineConnected, 0);
    EXPECT_EQ(m_server.Requests(), 0) << "not while the call lasts";
    m_face->NotifyLineHungUp(2);
    const std::vector<std::string> asked = m_server.Received();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].rfind("POST /balance ", 0), 0u) << asked[0];
    EXPECT_EQ(Body(asked[0]), "&Username=bob&Password=p%26w");
    // A hang-up of a line the face never knew asks nothing.
    m_face->NotifyLineHungUp(5);
    EXPECT_EQ(m_server.Requests(), 1);
}

} // namespace
