// The menu window of the real program on a virtual X server, opened from the face and
// driven only by xdotool keys and clicks: what it changes is read from the peers
// (kamailio, sipp), from the files the program writes and from the screen.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "ui/menu/ZelPhoneBookStore.h"
#include "tests/e2e/support/E2EFaceDesktop.h"
#include "tests/e2e/support/E2EPeers.h"
#include "tests/support/QzTextSearch.h"

namespace
{

// A phone book entry as the phone stored it under its number.
bool StoredBookEntry(const E2EPhoneSandbox& phone, size_t number, ZelPhoneBookEntry* entry)
{
    char name[48];
    std::snprintf(name, sizeof name, "address_book:Entry%010zu", number);
    std::vector<uint8_t> bytes;
    return phone.GetBinary(name, &bytes) && ZelDecodeBookEntry(bytes, entry);
}

using namespace std::chrono_literals;

// The menu window's caption and rows, and the first row alone.
constexpr QzRect kMenuRows = Element(10, 28, 377, 258);
constexpr QzRect kMenuFirstRow = Element(10, 48, 377, 18);
// The face's phone book button.
constexpr QzRect kBookButton = Element(96, 140, 38, 20);

class MenuAgainstPeers : public FaceAgainstPeers
{
  protected:
    // Keys typed into the menu window (which the face may have taken the keyboard from).
    void MenuKeys(const std::string& names)
    {
        ASSERT_TRUE(GiveKeyboard(m_menu));
        Xdotool("key --delay 80 " + names);
    }
    // The window given the keyboard, and seen to hold it before a key goes: on a loaded
    // desktop the window manager can hand the focus over after the keys started, and then a
    // Ctrl went to one window and its letter to the other.
    ::testing::AssertionResult GiveKeyboard(const Window& window)
    {
        if (qztest::WaitFor([&] {
                Xdotool("windowactivate --sync " + window.id);
                Xdotool("windowfocus --sync " + window.id);
                return QzCommandOutput("xdotool getwindowfocus 2>/dev/null") == window.id + "\n";
            }))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "window " << window.id << " does not take the keyboard";
    }
    // The open edit box's text replaced by this one, and read back before it is used: the box
    // takes the keyboard a tick after it opens, and keys sent before are lost. An emptied box
    // gives nothing back to read: what the phone then does with it tells.
    ::testing::AssertionResult Replace(const std::string& text)
    {
        if (!text.empty())
            return PasteInto(m_menu, text);
        MenuKeys("ctrl+a BackSpace");
        return ::testing::AssertionSuccess();
    }
    // The same into a box that hides its text (a password), which gives none back: pasted
    // whole, so no key of it is lost alone; what the phone then does with it tells.
    void ReplaceHidden(const std::string& text)
    {
        const std::string file = m_dir.Write("paste.txt", text).string();
        qztest::XvfbClient clip(m_server.Display(),
                                {"xclip", "-quiet", "-selection", "clipboard", "-i", file});
        qztest::WaitFor([&] { return QzCommandOutput("xclip -o -selection clipboard 2>/dev/null") == text; });
        MenuKeys("ctrl+a ctrl+v");
    }
    ::testing::AssertionResult MenuShows(const std::string& name) { return Shows(kMenuRows, name, &m_menu); }
    // The program's window of this title once it shows, given the keyboard.
    bool WaitForWindow(const std::string& title, Window* found)
    {
        return FaceAgainstPeers::WaitForWindow(
            [&](const Window& window) {
                return QzCommandOutput("xdotool getwindowname " + window.id + " 2>/dev/null") == title + "\n";
            },
            found);
    }
    // The text put into the window's focused entry through the clipboard (keys typed one by
    // one were lost on a loaded machine), then copied back out of the entry until it reads
    // as given.
    ::testing::AssertionResult PasteInto(const Window& window, const std::string& text)
    {
        const std::string file = m_dir.Write("paste.txt", text).string();
        std::string entry;
        // Pasted again while the entry reads otherwise (a paste that went before the box
        // took the keyboard); the copy back took the clipboard, so xclip offers it anew.
        if (qztest::WaitFor([&] {
                qztest::XvfbClient clip(m_server.Display(),
                                        {"xclip", "-quiet", "-selection", "clipboard", "-i", file});
                if (!qztest::WaitFor([&] {
                        return QzCommandOutput("xclip -o -selection clipboard 2>/dev/null") == text;
                    }) ||
                    !GiveKeyboard(window))
                    return false;
                Xdotool("key --delay 80 ctrl+a ctrl+v");
                Xdotool("key --delay 80 ctrl+a ctrl+c");
                entry = QzCommandOutput("xclip -o -selection clipboard 2>/dev/null");
                return entry == text;
            }))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "the entry reads \"" << entry << "\", not \"" << text << "\"";
    }
    // A call that rings and is given up: a missed call from "Bob Caller" at an address
    // that kamailio routes to bob (its user is bob's number).
    void MissACall(E2ESipp& caller)
    {
        ASSERT_TRUE(
            caller.Start("face_caller_rings.xml", "127.0.0.1:" + std::to_string(m_kamailio.Port()),
                         {"-s", "alice", "-key", "domain", "example.test", "-key", "caller", "Bob Caller",
                          "-key", "user", kNumber, "-m", "1", "-d", "1000", "-timeout", "300s"},
                         0, true));
        EXPECT_EQ(caller.WaitForExit(kE2EBound), 0) << caller.Log();
    }

    Window m_menu;
};

std::string ReadFile(const std::filesystem::path& path)
{
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The default account's user, password and proxy changed on its page, and leaving the
// page makes the phone register the new account with the new registrar.
TEST_F(MenuAgainstPeers, AnAccountChangedInTheMenuRegistersWhenItsPageIsLeft)
{
    E2ETempDir otherDir;
    E2EKamailio other{otherDir};
    E2EKamailio::Options options;
    options.users = {{"carol", "carol-secret"}};
    ASSERT_TRUE(other.Start(options)) << other.Log();
    ASSERT_NO_FATAL_FAILURE(StartFace(Desktop::WindowManagerOnly));
    ASSERT_TRUE(OpenMenuWindow(&m_menu)) << "the menu window did not show";

    // System Settings, Accounts, the default account's page; its first row is its status.
    MenuKeys("Down Down Down Return Return Return");
    MenuKeys("Down Down Down"); // User Name: its box is open
    ASSERT_TRUE(Replace("carol"));
    MenuKeys("Down Down"); // Password
    ReplaceHidden("carol-secret");
    MenuKeys("Down Down"); // Server
    ASSERT_TRUE(Replace("127.0.0.1:" + std::to_string(other.Port())));
    Shot("menu1_account_page", true);
    MenuKeys("Down"); // the server is applied; the page is still shown
    EXPECT_FALSE(Contains(other.Log(), "REGISTER of sip:carol@example.test"))
        << "registered before the page was left";
    MenuKeys("Escape Escape"); // the open box, then back out of the page
    EXPECT_TRUE(other.Process().WaitForText("REGISTER of sip:carol@example.test", kE2EBound))
        << other.Log() << m_program.Log();
    Shot("menu2_left_page", true);
    EXPECT_EQ(m_program.Stop(), 0);
    EXPECT_FALSE(E2EHasSanitizerReport(m_program.Log()));
}

// A password put right on an account's page is sent when the page is left, with the menu
// window still open: the account first goes to a registrar that refuses its password.
TEST_F(MenuAgainstPeers, APasswordPutRightOnItsPageRegistersWhenThePageIsLeft)
{
    E2ETempDir otherDir;
    E2EKamailio other{otherDir};
    E2EKamailio::Options options;
    options.users = {{"carol", "carol-secret"}};
    ASSERT_TRUE(other.Start(options)) << other.Log();
    ASSERT_NO_FATAL_FAILURE(StartFace(Desktop::WindowManagerOnly));
    ASSERT_TRUE(OpenMenuWindow(&m_menu)) << "the menu window did not show";

    MenuKeys("Down Down Down Return Return Return");
    MenuKeys("Down Down Down"); // User Name
    ASSERT_TRUE(Replace("carol"));
    MenuKeys("Down Down"); // Password
    ReplaceHidden("not-carols");
    MenuKeys("Down Down"); // Server
    ASSERT_TRUE(Replace("127.0.0.1:" + std::to_string(other.Port())));
    MenuKeys("Down Escape Escape");
    // Its REGISTER with the credentials, which the registrar refuses.
    ASSERT_TRUE(other.Process().WaitForText("authorization carol", kE2EBound))
        << other.Log() << m_program.Log();

    MenuKeys("Return");   // the page again, on Outbound Proxy where it was left
    MenuKeys("Up Up Up"); // Password
    ReplaceHidden("carol-secret");
    MenuKeys("Down Escape Escape");
    EXPECT_TRUE(other.Process().WaitForText("REGISTER of sip:carol@example.test", kE2EBound))
        << other.Log() << m_program.Log();
    EXPECT_EQ(m_program.Stop(), 0);
    EXPECT_FALSE(E2EHasSanitizerReport(m_program.Log()));
}

// An account whose display name is taken away is no longer used, and the face says why
// when its page is left, rather than showing nothing while nothing registers.
TEST_F(MenuAgainstPeers, AnAccountLeftWithoutADisplayNameSaysWhyInTheFacesStatus)
{
    ASSERT_NO_FATAL_FAILURE(StartFace(Desktop::WindowManagerOnly));
    ASSERT_TRUE(OpenMenuWindow(&m_menu)) << "the menu window did not show";
    MenuKeys("Down Down Down Return Return Return");
    MenuKeys("Down Down"); // Display Name
    ASSERT_TRUE(Replace(""));
    MenuKeys("Down"); // applied: the page's status row says so
    EXPECT_TRUE(Shows(kMenuFirstRow, "menu_account_not_used", &m_menu));
    MenuKeys("Escape Escape");
    // The SIP component has read the accounts again and left this one out.
    EXPECT_TRUE(m_program.WaitForText("is not used: it has no display name", kE2EBound)) << m_program.Log();
    EXPECT_TRUE(Shows(kMessageText, "status_account_not_used"));
    EXPECT_EQ(m_program.Stop(), 0);
    EXPECT_FALSE(E2EHasSanitizerReport(m_program.Log()));
}

// A call dialled and a call missed are listed under Recent Calls; with an entry selected
// the face's call key calls its address again, and the lists are kept when the phone ends
// and shown again at its next start.
TEST_F(MenuAgainstPeers, CallsDialledAndReceivedAreListedAndCalledAgainFromTheirLists)
{
    // Answers the dialled call and both calls made again from the lists.
    E2ESipp bob(m_dir, "bob");
    const std::string proxy = "127.0.0.1:" + std::to_string(m_kamailio.Port());
    ASSERT_TRUE(bob.Start("uas_answer.xml", proxy, {"-m", "3", "-timeout", "300s"}, m_bobPort, true));
    ASSERT_NO_FATAL_FAILURE(StartFace(Desktop::WindowManagerOnly));
    const std::string dialled = std::string(kNumber) + "@example.test";
    {
        SCOPED_TRACE("a call dialled from the face");
        Type(kNumber);
        // The digits are in before the call key: a click that comes first calls nothing.
        ASSERT_TRUE(Shows(kDigitsText, "dialled")) << m_program.Log();
        Click(kDial);
        EXPECT_TRUE(bob.WaitForMessage("INVITE sip:" + dialled + " SIP/2.0", kE2EBound))
            << bob.Log() << m_program.Log();
        EXPECT_TRUE(bob.WaitForMessage("ACK sip:", kE2EBound)) << bob.Log();
        Click(kHangup);
        EXPECT_TRUE(bob.WaitForMessage("BYE sip:", kE2EBound)) << bob.Log();
    }
    E2ESipp caller(m_dir, "caller");
    {
        SCOPED_TRACE("a call that rings and is given up");
        ASSERT_NO_FATAL_FAILURE(MissACall(caller));
    }
    // The caller's address as the phone keeps it: user and host.
    const std::string missed = std::string(kNumber) + "@127.0.0.1";

    ASSERT_TRUE(OpenMenuWindow(&m_menu)) << "the menu window did not show";
    {
        SCOPED_TRACE("Recent Calls, Received Calls: the missed call, called again with the call key");
        MenuKeys("Return Return");
        EXPECT_TRUE(MenuShows("menu_received_calls"));
        Shot("menu3_received", true);
        Click(kDial);
        EXPECT_TRUE(bob.WaitForMessage("INVITE sip:" + missed + " SIP/2.0", kE2EBound)) << bob.Log();
        EXPECT_TRUE(bob.WaitForMessage("ACK sip:", 20s, 2)) << bob.Log();
        Click(kHangup);
        EXPECT_TRUE(bob.WaitForMessage("BYE sip:", 20s, 2)) << bob.Log();
    }
    {
        SCOPED_TRACE("back, Dialed Calls: the dialled call, called again with the call key");
        MenuKeys("Escape Down Return");
        EXPECT_TRUE(MenuShows("menu_dialed_calls"));
        Shot("menu4_dialed", true);
        Click(kDial);
        EXPECT_TRUE(bob.WaitForMessage("INVITE sip:" + dialled + " SIP/2.0", 20s, 2)) << bob.Log();
        EXPECT_TRUE(bob.WaitForMessage("ACK sip:", 20s, 3)) << bob.Log();
        Click(kHangup);
        EXPECT_TRUE(bob.WaitForMessage("BYE sip:", 20s, 3)) << bob.Log();
        EXPECT_EQ(bob.WaitForExit(kE2EBound), 0) << bob.Log();
    }
    EXPECT_EQ(m_program.Stop(), 0);
    EXPECT_FALSE(E2EHasSanitizerReport(m_program.Log()));
    {
        SCOPED_TRACE("the lists are kept when the phone ends");
        std::string url;
        EXPECT_TRUE(m_phone.GetString("menu_received_calls:CallerIDSIPURL1", &url) && url == missed) << url;
        EXPECT_TRUE(m_phone.GetString("menu_dialed_calls:CallerIDSIPURL1", &url) && url == dialled) << url;
    }
    {
        SCOPED_TRACE("started again, the menu lists the calls kept");
        ASSERT_NO_FATAL_FAILURE(StartFace(Desktop::WindowManagerOnly));
        ASSERT_TRUE(OpenMenuWindow(&m_menu)) << "the menu window did not show";
        MenuKeys("Return Return");
        EXPECT_TRUE(MenuShows("menu_received_calls_kept"));
        MenuKeys("Escape Down Return");
        EXPECT_TRUE(MenuShows("menu_dialed_calls_kept"));
        EXPECT_EQ(m_program.Stop(), 0);
    }
}

// A missed call added to the phone book from its list (Insert) is in the phone book the
// face's book button shows, by its caller's name; the call key calls it from there, and
// the phone book is kept when the phone ends.
TEST_F(MenuAgainstPeers, AMissedCallAddedToThePhoneBookIsCalledFromThereAndKept)
{
    E2ESipp bob(m_dir, "bob");
    ASSERT_TRUE(bob.Start("uas_answer.xml", "127.0.0.1:" + std::to_string(m_kamailio.Port()),
                          {"-m", "1", "-timeout", "300s"}, m_bobPort, true));
    ASSERT_NO_FATAL_FAILURE(StartFace(Desktop::WindowManagerOnly));
    E2ESipp caller(m_dir, "caller");
    ASSERT_NO_FATAL_FAILURE(MissACall(caller));
    const std::string missed = std::string(kNumber) + "@127.0.0.1";

    ASSERT_TRUE(OpenMenuWindow(&m_menu)) << "the menu window did not show";
    MenuKeys("Return Return"); // Recent Calls, Received Calls: the missed call
    EXPECT_TRUE(MenuShows("menu_received_calls"));
    MenuKeys("Insert");
    Click(kBookButton);
    EXPECT_TRUE(MenuShows("menu_phone_book_added"));
    Shot("menu5_phone_book", true);
    MenuKeys("End");
    Click(kDial);
    EXPECT_TRUE(bob.WaitForMessage("INVITE sip:" + missed + " SIP/2.0", kE2EBound)) << bob.Log();
    EXPECT_TRUE(bob.WaitForMessage("ACK sip:", kE2EBound)) << bob.Log();
    Click(kHangup);
    EXPECT_TRUE(bob.WaitForMessage("BYE sip:", kE2EBound)) << bob.Log();
    EXPECT_EQ(bob.WaitForExit(kE2EBound), 0) << bob.Log();

    EXPECT_EQ(m_program.Stop(), 0);
    EXPECT_FALSE(E2EHasSanitizerReport(m_program.Log()));
    ZelPhoneBookEntry stored;
    EXPECT_TRUE(StoredBookEntry(m_phone, 1, &stored));
    EXPECT_EQ(stored.name, "Bob Caller");
    EXPECT_EQ(stored.url, missed);
}

// User Settings, Start With Session: Yes writes the session's autostart entry, which
// starts this program by its absolute path; No removes it.
TEST_F(MenuAgainstPeers, StartWithSessionWritesTheAutostartEntryAndNoRemovesIt)
{
    const std::filesystem::path entry = m_phone.Dir() / "config" / "autostart" / "wembrel.desktop";
    ASSERT_NO_FATAL_FAILURE(StartFace(Desktop::WindowManagerOnly));
    ASSERT_TRUE(OpenMenuWindow(&m_menu)) << "the menu window did not show";
    // User Settings; up from its first item, wrapping, to the one before the last.
    MenuKeys("Down Down Return Up Up Return");
    {
        SCOPED_TRACE("Yes");
        MenuKeys("Home Return");
        ASSERT_TRUE(qztest::WaitFor([&] { return std::filesystem::exists(entry); })) << "no autostart entry";
        const std::string text = ReadFile(entry);
        const std::string program = std::filesystem::canonical(WEMBREL_PROGRAM).string();
        EXPECT_TRUE(Contains(text, "\nExec=\"" + program + "\"\n")) << text;
        if (std::system("command -v desktop-file-validate >/dev/null 2>&1") == 0) {
            EXPECT_EQ(std::system(("desktop-file-validate '" + entry.string() + "'").c_str()), 0) << text;
        }
        MenuKeys("Escape");
        EXPECT_TRUE(MenuShows("menu_start_with_session_yes"));
    }
    {
        SCOPED_TRACE("No");
        MenuKeys("Return End Return");
        EXPECT_TRUE(qztest::WaitFor([&] { return !std::filesystem::exists(entry); })) << "the entry stays";
        MenuKeys("Escape");
        EXPECT_TRUE(MenuShows("menu_start_with_session_no"));
    }
    EXPECT_EQ(m_program.Stop(), 0);
    EXPECT_FALSE(E2EHasSanitizerReport(m_program.Log()));
}

// The phone book exported from the menu (User Settings, Phone Book Files) through the save
// chooser, then imported on a clean phone (a profile of its own) for the account chosen
// under Import, with a dialling prefix typed into the import's options: every entry is
// there with its name whole (quotes, commas, letters beyond ASCII), the prefix before its
// number, and the account chosen.
TEST_F(MenuAgainstPeers, ThePhoneBookExportedImportsOnACleanPhoneWithAPrefixForTheAccountChosen)
{
#if defined(__SANITIZE_THREAD__)
    // GTK's file choosers query folders on GLib's worker threads, which take their strings
    // through GLib's own futex locking: ThreadSanitizer would stop the program on GLib, not
    // us. The import's threads are checked in process (FaceDialogs).
    GTEST_SKIP() << "the desktop's file choosers under ThreadSanitizer";
#endif
    struct Entry {
        uint32_t account;
        std::string name, url;
        uint32_t type;
        std::string speedDial, imported; // the address once imported with the prefix 9
    };
    const Entry book[] = {
        {0, "Bob \"the builder\", Jr.", "sip:200@example.test", 1, "7", "sip:9200@example.test"},
        {1, "Zo\xC3\xAB \xC3\x85ngstr\xC3\xB6m", "301", 2, "", "9301"},
        {0, "M\xC3\xBCller, \"Max\"", "sip:max@example.test", 3, "12", "sip:9max@example.test"},
    };
    const auto key = [](const char* name, size_t n) {
        return std::string("address_book:") + name + std::to_string(n);
    };
    for (size_t n = 1; n <= std::size(book); ++n) {
        const Entry& e = book[n - 1];
        m_phone.SetDword(key("ProxyID", n).c_str(), e.account);
        m_phone.SetString(key("CallerIDName", n).c_str(), e.name.c_str());
        m_phone.SetString(key("CallerIDSIPURL", n).c_str(), e.url.c_str());
        m_phone.SetDword(key("Type", n).c_str(), e.type);
        m_phone.SetString(key("SpeedDial", n).c_str(), e.speedDial.c_str());
    }
    // User Settings, then up from its first item, wrapping, to its last: Phone Book Files.
    const std::string bookFiles = "Down Down Return Up Return";
    const std::filesystem::path exported = m_dir / "book.csv";
    {
        SCOPED_TRACE("Export: the name chosen without a suffix gets .csv");
        ASSERT_NO_FATAL_FAILURE(StartFace(Desktop::WindowManagerOnly));
        ASSERT_TRUE(OpenMenuWindow(&m_menu)) << "the menu window did not show";
        MenuKeys(bookFiles + " End Return");
        Window chooser;
        ASSERT_TRUE(WaitForWindow("Export", &chooser)) << "no save chooser";
        ASSERT_TRUE(PasteInto(chooser, (m_dir / "book").string()));
        Xdotool("key --delay 80 Return");
        std::string text;
        EXPECT_TRUE(qztest::WaitFor([&] {
            text = ReadFile(exported);
            return Contains(text, "\"12\"\r\n");
        })) << text;
        EXPECT_TRUE(Contains(text, "0,\"Bob \"\"the builder\"\", Jr.\",\"sip:200@example.test\",1,\"7\"\r\n"))
            << text;
        EXPECT_EQ(m_program.Stop(), 0);
        EXPECT_FALSE(E2EHasSanitizerReport(m_program.Log())) << m_program.Log();
    }
    E2EPhoneSandbox clean;
    SetUpProfile(clean);
    // A second account, switched off (it registers nowhere): Import lists the usable ones.
    clean.SetString("general:Username2", "bob");
    clean.SetString("general:DisplayName2", "Bob");
    clean.SetString("general:Domain2", "two.example.test");
    clean.SetDword("general:ProxyServerEnabled2", 0);
    m_profile = &clean;
    {
        SCOPED_TRACE("Import on a clean phone for account 2 with the prefix 9");
        ASSERT_NO_FATAL_FAILURE(StartFace(Desktop::WindowManagerOnly));
        ASSERT_TRUE(OpenMenuWindow(&m_menu)) << "the menu window did not show";
        // Import..., its list of usable accounts by name: the second is account 2.
        MenuKeys(bookFiles + " Home Return");
        EXPECT_TRUE(MenuShows("menu_import_accounts"));
        MenuKeys("Home Down Return");
        Window options;
        ASSERT_TRUE(WaitForWindow("Import Options...", &options)) << "no import options";
        // Into the prefix's box (the dialog's layout), then OK with Return.
        Xdotool("mousemove --sync " + std::to_string(options.x + 225) + " " + std::to_string(options.y + 24) +
                " click 1");
        ASSERT_TRUE(PasteInto(options, "9"));
        Xdotool("key --delay 80 Return");
        Window chooser;
        ASSERT_TRUE(WaitForWindow("Import", &chooser)) << "no open chooser";
        Xdotool("key --delay 80 ctrl+l"); // the chooser's location box
        ASSERT_TRUE(PasteInto(chooser, exported.string()));
        Xdotool("key --delay 80 Return");
        EXPECT_TRUE(qztest::WaitFor([&] {
            ZelPhoneBookEntry last;
            return StoredBookEntry(clean, std::size(book), &last);
        })) << "the entries were not stored";
        EXPECT_EQ(m_program.Stop(), 0);
        EXPECT_FALSE(E2EHasSanitizerReport(m_program.Log())) << m_program.Log();
    }
    std::string prefix;
    EXPECT_TRUE(clean.GetString("import_options:ImportPrefix", &prefix) && prefix == "9") << prefix;
    for (size_t n = 1; n <= std::size(book); ++n) {
        SCOPED_TRACE(n);
        const Entry& e = book[n - 1];
        ZelPhoneBookEntry stored;
        ASSERT_TRUE(StoredBookEntry(clean, n, &stored));
        EXPECT_EQ(stored, (ZelPhoneBookEntry{2, e.name, e.imported, e.type, e.speedDial}));
    }
    ZelPhoneBookEntry more;
    EXPECT_FALSE(StoredBookEntry(clean, std::size(book) + 1, &more)) << "an entry too many";
}

} // namespace
