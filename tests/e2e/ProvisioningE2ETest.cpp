// The real program with its face on a virtual X server, with no account yet: the
// provisioning dialog and the custom login dialog, driven by xdotool as a person fills
// them, against the local HTTPS test server as the provider (its certificate trusted
// through SSL_CERT_FILE) and kamailio as registrar.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/support/E2EPeers.h"
#include "tests/e2e/support/E2EPhoneProgram.h"
#include "tests/support/QzLocalHttpsServer.h"
#include "tests/support/QzTextSearch.h"
#include "tests/support/QzXvfb.h"

// The list the tests' leak checker takes (tests/support/QzToolkitLeakSuppressions.cpp).
extern "C" const char* __lsan_default_suppressions();

namespace
{

using namespace std::chrono_literals;

std::string Xdotool(const std::string& arguments)
{
    return QzCommandOutput("xdotool " + arguments + " 2>/dev/null");
}

struct Window {
    std::string id;
    int32_t x = 0, y = 0;
};

// Points of the two dialogs, in their windows (the controls' rectangles of their
// templates, in ui/face/CZelProvisioningDialog.cpp and ui/face/CZelCustomLoginDialog.cpp).
struct Point {
    int32_t x, y;
};
constexpr Point kSecurityId{308, 119};
constexpr Point kName{308, 151};
constexpr Point kEmail{308, 183};
constexpr Point kPassword{308, 215};
constexpr Point kPasswordAgain{308, 247};
constexpr Point kOk{72, 327};
constexpr QzRect kPicture{12, 10, 408, 100};
constexpr Point kLoginName{278, 47};
constexpr Point kLoginPassword{278, 81};
constexpr Point kRememberName{199, 116};
constexpr Point kRememberPassword{199, 142};
constexpr Point kLogin{55, 211};

class DialogsAgainstPeers : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_FALSE(m_server.Display().empty()) << "Xvfb did not start";
        qztest::UseDisplay(m_server.Display());
        ASSERT_TRUE(m_http.Running()) << "no HTTPS server (is the openssl tool there?)";
        // No account the phone could use: the sandbox's is emptied.
        for (const char* key : {"general:Username", "general:DisplayName", "general:Domain"})
            m_phone.SetString(key, "");
        m_phone.SetDword("audio_tuning_wizard:ShownAudioTuningWizardOnce", 1);
        m_phone.SetString("audio_devices:Output", "null");
        m_phone.SetString("audio_devices:Input", "null");
        m_desktop =
            std::make_unique<qztest::XvfbClient>(m_server.Display(), std::vector<std::string>{"openbox"});
        ASSERT_TRUE(qztest::WaitForWindowManager(m_server.Display())) << "openbox did not start";
    }
    void TearDown() override
    {
        if (HasFailure())
            std::printf("--- kamailio\n%s\n--- phone\n%s\n", m_kamailio.Log().c_str(),
                        m_program.Log().c_str());
    }
    bool StartKamailio(const std::string& user, const std::string& password)
    {
        E2EKamailio::Options options;
        options.users = {{user, password}};
        return m_kamailio.Start(options);
    }
    bool StartProgram()
    {
        return m_program.Start({WEMBREL_PROGRAM},
                               m_phone.FaceEnvironment(m_server.Display(), __lsan_default_suppressions(),
                                                       {"SSL_CERT_FILE=" + m_http.CertificateFile()}),
                               m_phone.Dir() / "wembrel.log") &&
               m_program.WaitForText(E2EPhoneProgram::kReady, E2EPhoneProgram::kStartBound);
    }
    // The program's shown window with that title, with where its inside is on the screen
    // (found by moving the pointer to its corner: the window manager's frame is around it).
    bool FindWindow(const std::string& title, Window* out)
    {
        std::istringstream ids(Xdotool("search --onlyvisible --pid " + std::to_string(m_program.Pid())));
        std::string id;
        while (std::getline(ids, id)) {
            if (Xdotool("getwindowname " + id) != title + "\n")
                continue;
            *out = Window{id};
            Xdotool("mousemove --window " + id + " --sync 0 0");
            std::istringstream shell(Xdotool("getmouselocation --shell"));
            std::string line;
            while (std::getline(shell, line)) {
                const size_t eq = line.find('=');
                const std::string name = line.substr(0, eq == std::string::npos ? 0 : eq);
                const int32_t value = eq == std::string::npos ? 0 : std::atoi(line.c_str() + eq + 1);
                if (name == "X")
                    out->x = value;
                else if (name == "Y")
                    out->y = value;
            }
            return true;
        }
        return false;
    }
    void Click(const Window& window, Point at)
    {
        Xdotool("mousemove --sync " + std::to_string(window.x + at.x) + " " +
                std::to_string(window.y + at.y) + " click 1");
    }
    // Into the edit at that point, replacing what it holds, and read back through the
    // clipboard until it holds the text (keys typed on a loaded desktop can be lost). A
    // password's edit gives nothing back: its text is checked where the phone sends it.
    enum class Shown { Text, Hidden };
    ::testing::AssertionResult TypeInto(const Window& window, Point at, const std::string& text,
                                        Shown shown = Shown::Text)
    {
        std::string entry;
        if (qztest::WaitFor([&] {
                Click(window, at);
                Xdotool("key --delay 40 ctrl+a");
                Xdotool("type --delay 40 '" + text + "'");
                if (shown == Shown::Hidden)
                    return true;
                Xdotool("key --delay 40 ctrl+a ctrl+c");
                entry = QzCommandOutput("xclip -o -selection clipboard 2>/dev/null");
                return entry == text;
            }))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "the edit reads \"" << entry << "\", not \"" << text << "\"";
    }
    // Whether some pixel of the area is near the colour.
    bool AreaHolds(const Window& window, const QzRect& area, uint8_t r, uint8_t g, uint8_t b)
    {
        qztest::Screen screen;
        if (!qztest::GrabScreen(m_server.Display(), &screen))
            return false;
        for (int32_t y = area.top; y < area.bottom; ++y)
            for (int32_t x = area.left; x < area.right; ++x) {
                const int32_t sx = window.x + x, sy = window.y + y;
                if (sx < 0 || sy < 0 || sx >= screen.width || sy >= screen.height)
                    continue;
                const QzCOLORREF c = screen.At(sx, sy);
                const auto near = [](int a, int b) { return std::abs(a - b) < 40; };
                if (near(c & 0xFF, r) && near((c >> 8) & 0xFF, g) && near((c >> 16) & 0xFF, b))
                    return true;
            }
        return false;
    }
    bool RequestSeen(const std::string& start)
    {
        for (const std::string& request : m_http.Received())
            if (request.rfind(start, 0) == 0)
                return true;
        return false;
    }
    size_t RequestCount(const std::string& start)
    {
        size_t n = 0;
        for (const std::string& request : m_http.Received())
            n += request.rfind(start, 0) == 0 ? 1 : 0;
        return n;
    }
    std::string RequestTo(const std::string& start)
    {
        for (const std::string& request : m_http.Received())
            if (request.rfind(start, 0) == 0)
                return request;
        return "";
    }
    // A solid picture in the provider's format (baseline JFIF, as cjpeg writes it).
    std::string Jpeg(uint8_t r, uint8_t g, uint8_t b)
    {
        const int w = 160, h = 60;
        std::string ppm = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
        for (int i = 0; i < w * h; ++i)
            ppm += {static_cast<char>(r), static_cast<char>(g), static_cast<char>(b)};
        const std::string in = m_dir.Write("picture.ppm", ppm).string();
        const std::string out = (m_dir / "picture.jpg").string();
        if (std::system(("cjpeg -quality 95 -outfile " + out + " " + in).c_str()) != 0)
            return "";
        std::ifstream file(out, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(file), {});
    }
    // The screen into NAME.xwd in the working folder, when PROVISIONING_E2E_SHOTS is set
    // (to see what a failing step saw).
    void Shot(const std::string& name)
    {
        if (std::getenv("PROVISIONING_E2E_SHOTS") != nullptr)
            QzCommandOutput("xwd -root -silent -display " + m_server.Display() + " -out " + name + ".xwd");
    }
    std::string RegistryBytes()
    {
        std::string bytes;
        for (const char* name : {"registry.db", "registry.db-wal", "registry.db-journal"}) {
            std::ifstream file(m_phone.Dir() / name, std::ios::binary);
            bytes.append(std::istreambuf_iterator<char>(file), {});
        }
        return bytes;
    }

    qztest::Xvfb m_server{"800x600x24"};
    E2ETempDir m_dir;
    E2EKamailio m_kamailio{m_dir};
    E2EPhoneSandbox m_phone;
    E2EProcess m_program;
    // The provider's answers set the account's servers and password: https only.
    LocalHttpsServer m_http{m_dir.Path().string(), ""};
    std::unique_ptr<qztest::XvfbClient> m_desktop;
};

TEST_F(DialogsAgainstPeers, AProvisionedAccountRegisters)
{
    ASSERT_TRUE(StartKamailio("newbie", "newbie-pw")) << m_kamailio.Log();
    const std::string picture = Jpeg(220, 40, 40);
    ASSERT_FALSE(picture.empty()) << "cjpeg is missing";
    m_http.SetAnswer("/prov", "200 OK",
                     "SecurityJPGURL=" + m_http.Url("/pic?c=$clientsecurityid$") +
                         "\nSecurityJPGText=\"Type the code\"\nCountryURL=" + m_http.Url("/countries") +
                         "\nCreateAccountURL=" + m_http.Url("/create?s=$securityid$&c=$clientsecurityid$") +
                         "\n");
    m_http.SetAnswer("/pic", "200 OK", picture);
    m_http.SetAnswer(
        "/countries", "200 OK",
        "DefaultCountry=47\nCountryName1=Norway\nCountryCode1=47\nCountryName2=Chile\nCountryCode2=56\n");
    // The provider first refuses, with its reason.
    m_http.SetAnswer("/create", "200 OK", "Success=0\nFailure=\"That name is taken\"\n");
    m_phone.SetString("provisioning:ProvisioningURL", m_http.Url("/prov").c_str());
    ASSERT_TRUE(StartProgram()) << m_program.Log();

    // The dialog with the provider's picture and countries.
    Window dialog;
    ASSERT_TRUE(qztest::WaitFor([&] { return FindWindow("Create an account...", &dialog); }))
        << "no provisioning dialog";
    ASSERT_TRUE(qztest::WaitFor([&] { return RequestSeen("GET /pic?c=") && RequestSeen("GET /countries"); }));
    EXPECT_TRUE(qztest::WaitFor([&] { return AreaHolds(dialog, kPicture, 220, 40, 40); }))
        << "the security picture is not shown";

    // A person fills it in; the second country is chosen from the list by key.
    const std::string code = "7QX4";
    bool sent = qztest::WaitFor([&] {
        if (!TypeInto(dialog, kSecurityId, code) || !TypeInto(dialog, kName, "Nina Berg") ||
            !TypeInto(dialog, kEmail, "nina@example.test"))
            return false;
        TypeInto(dialog, kPassword, "pw-nina", Shown::Hidden);
        TypeInto(dialog, kPasswordAgain, "pw-nina", Shown::Hidden);
        Xdotool("key --delay 40 Tab Down");
        Shot("provisioning_filled");
        Click(dialog, kOk);
        return qztest::WaitFor([&] { return RequestSeen("POST /create"); });
    });
    ASSERT_TRUE(sent) << "the account was not asked for";
    const std::string request = RequestTo("POST /create");
    EXPECT_TRUE(Contains(request, "s=" + code)) << request;
    EXPECT_TRUE(Contains(request, "&FirstName=Nina&LastName=Berg&Email=nina%40example.test")) << request;
    EXPECT_TRUE(Contains(request, "&CountryID=56&Password=pw-nina")) << request;

    // The reason is shown in a box over the dialog, which stays as it was filled.
    Window box;
    ASSERT_TRUE(qztest::WaitFor([&] { return FindWindow("Failed to create account...", &box); }))
        << "no failure box";
    Shot("provisioning_failure");
    Xdotool("windowfocus --sync " + box.id + " key Return");
    ASSERT_TRUE(qztest::WaitFor([&] { return !FindWindow("Failed to create account...", &box); }));
    m_http.SetAnswer("/create", "200 OK",
                     "Success=1\nServerAssignedGloballyUniqueAccountID=acc-1\nDisplayName=Newbie\n"
                     "Username=newbie\nPassword=newbie-pw\nDomain=example.test\nProxyServer=127.0.0.1:" +
                         std::to_string(m_kamailio.Port()) + "\nShouldRegister=1\n");
    ASSERT_TRUE(FindWindow("Create an account...", &dialog));
    Click(dialog, kOk);
    ASSERT_TRUE(qztest::WaitFor([&] { return RequestCount("POST /create") == 2; })) << "not asked again";

    // The answer's account registers, and the dialog is gone.
    EXPECT_TRUE(m_kamailio.Process().WaitForText("REGISTER of sip:newbie@example.test", kE2EBound));
    EXPECT_TRUE(qztest::WaitFor([&] { return !FindWindow("Create an account...", &dialog); }));
    EXPECT_FALSE(Contains(RegistryBytes(), "newbie-pw")) << "the password is stored enciphered";
    EXPECT_EQ(m_program.Stop(), 0);
}

TEST_F(DialogsAgainstPeers, AMemoryLoginRegistersAndLeavesNoPasswordInTheRegistry)
{
    ASSERT_TRUE(StartKamailio("alice", "alice-secret")) << m_kamailio.Log();
    m_phone.SetString("custom_login:Server", "MEMORY");
    m_phone.SetString("general:DisplayName", "Alice");
    m_phone.SetString("general:Domain", "example.test");
    m_phone.SetString("general:ProxyServer", ("127.0.0.1:" + std::to_string(m_kamailio.Port())).c_str());
    m_phone.SetDword("general:ShouldRegister", 1);
    ASSERT_TRUE(StartProgram()) << m_program.Log();

    Window dialog;
    ASSERT_TRUE(qztest::WaitFor([&] { return FindWindow("Login", &dialog); })) << "no login dialog";
    ASSERT_TRUE(TypeInto(dialog, kLoginName, "alice"));
    TypeInto(dialog, kLoginPassword, "alice-secret", Shown::Hidden);
    // Even asked to remember it, a login for this run keeps the password out.
    Click(dialog, kRememberPassword);
    Shot("login_filled");
    Click(dialog, kLogin);
    EXPECT_TRUE(m_kamailio.Process().WaitForText("REGISTER of sip:alice@example.test", kE2EBound));
    EXPECT_TRUE(qztest::WaitFor([&] { return !FindWindow("Login", &dialog); }));
    EXPECT_EQ(m_program.Stop(), 0);
    const std::string registry = RegistryBytes();
    EXPECT_FALSE(Contains(registry, "alice-secret"));
    EXPECT_FALSE(Contains(registry, "general:Password"));
    EXPECT_FALSE(Contains(registry, "custom_login:Password"));
}

TEST_F(DialogsAgainstPeers, ALoginAtTheSecondServerRegistersAndRemembersTheName)
{
    ASSERT_TRUE(StartKamailio("gus", "gus-pw")) << m_kamailio.Log();
    // The first server does not answer as one; the second makes the account.
    m_http.SetAnswer("/login2", "200 OK",
                     "Success=1\nServerAssignedGloballyUniqueAccountID=gus-1\nDisplayName=Gus\nUsername=gus\n"
                     "Password=gus-pw\nDomain=example.test\nProxyServer=127.0.0.1:" +
                         std::to_string(m_kamailio.Port()) + "\nShouldRegister=1\n");
    m_phone.SetString("custom_login:Server", m_http.Url("/missing").c_str());
    m_phone.SetString("custom_login:Server2", m_http.Url("/login2").c_str());
    ASSERT_TRUE(StartProgram()) << m_program.Log();

    Window dialog;
    ASSERT_TRUE(qztest::WaitFor([&] { return FindWindow("Login", &dialog); })) << "no login dialog";
    ASSERT_TRUE(TypeInto(dialog, kLoginName, "gus"));
    TypeInto(dialog, kLoginPassword, "gus-pw", Shown::Hidden);
    Click(dialog, kRememberName);
    Click(dialog, kLogin);
    ASSERT_TRUE(qztest::WaitFor([&] { return RequestSeen("POST /login2"); }))
        << "the second server was not asked";
    EXPECT_TRUE(Contains(RequestTo("POST /missing"), "&Username=gus&Password=gus-pw&NAT="));
    EXPECT_TRUE(m_kamailio.Process().WaitForText("REGISTER of sip:gus@example.test", kE2EBound));
    EXPECT_TRUE(qztest::WaitFor([&] { return !FindWindow("Login", &dialog); }));
    EXPECT_EQ(m_program.Stop(), 0);
    const std::string registry = RegistryBytes();
    EXPECT_TRUE(Contains(registry, "custom_login:Username")) << "the name is remembered";
    EXPECT_FALSE(Contains(registry, "custom_login:Password")) << "the password was not to be remembered";
    EXPECT_FALSE(Contains(registry, "gus-pw")) << "the account's password is enciphered";
}

} // namespace
