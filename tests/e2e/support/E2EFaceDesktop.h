#pragma once
// The real program with its face on a virtual X server, driven only as a person drives
// it: xdotool clicks the face's elements at the skin's rectangles and types keys. What
// happened is read from the peers (kamailio, sipp) and from the screen, whose areas that
// matter are compared with pictures in tests/data/ui (QZ_UPDATE_PICTURES=1 writes them).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/support/E2EPeers.h"
#include "tests/e2e/support/E2EPhoneProgram.h"
#include "tests/e2e/support/E2ESipSocket.h"
#include "tests/support/QzPictureCompare.h"
#include "tests/support/QzTextSearch.h"
#include "tests/support/QzXvfb.h"

// The list the tests' leak checker takes (tests/support/QzToolkitLeakSuppressions.cpp).
extern "C" const char* __lsan_default_suppressions();

// The face's elements as the default skin lays them out (resources/INI/130.ini).
inline constexpr QzRect Element(int32_t x, int32_t y, int32_t w, int32_t h)
{
    return {x, y, x + w, y + h};
}
inline constexpr QzRect kMessageText = Element(20, 38, 230, 16);
inline constexpr QzRect kDigitsText = Element(20, 56, 230, 26);
inline constexpr QzRect kIncomingCallerText = Element(20, 84, 230, 16);
inline constexpr QzRect kTimerText = Element(20, 102, 230, 16);
inline constexpr QzRect kClose = Element(244, 7, 18, 18);
inline constexpr QzRect kLine1 = Element(16, 164, 38, 20);
inline constexpr QzRect kLine2 = Element(56, 164, 38, 20);
inline constexpr QzRect kLines = Element(16, 164, 118, 20);
inline constexpr QzRect kConference = Element(208, 376, 46, 26);
inline constexpr QzRect kDial = Element(68, 376, 64, 26);
inline constexpr QzRect kHangup = Element(138, 376, 64, 26);
inline constexpr QzRect kMenuButton = Element(136, 140, 38, 20);
inline constexpr QzRect kTransfer = Element(176, 208, 38, 18);
// The menu window at its default size (the base frame and the added size of the skin).
inline constexpr int32_t kMenuWidth = 397;
inline constexpr int32_t kMenuHeight = 331;
inline constexpr int32_t kFaceWidth = 270;
// A point of the screen clear of the face (top left) and the tray host (bottom right).
inline constexpr QzRect kAway = {500, 20, 501, 21};
inline constexpr int32_t kFaceHeight = 432;
// The message window, and its text area inside it.
inline constexpr int32_t kMessageWidth = 202;
inline constexpr int32_t kMessageHeight = 201;
inline constexpr QzRect kMessageArea = Element(15, 51, 175, 136);

inline constexpr char kNumber[] = "5550100";

inline std::string Xdotool(const std::string& arguments)
{
    return QzCommandOutput("xdotool " + arguments + " 2>/dev/null");
}

// kamailio's line for the last REGISTER it saved a binding for.
inline std::string LastSavedRegister(const std::string& log)
{
    const size_t last = log.rfind("REGISTER of sip:alice@example.test");
    if (last == std::string::npos)
        return "";
    return log.substr(last, log.find('\n', last) - last);
}

inline bool UpdatingPictures()
{
    const char* update = std::getenv("QZ_UPDATE_PICTURES");
    return update != nullptr && std::string(update) == "1";
}

// A part of the screen as a picture.
inline QzHDC Cut(const qztest::Screen& screen, int32_t x, int32_t y, const QzRect& rect)
{
    return qztest::CutScreen(screen, x + rect.left, y + rect.top, rect.right - rect.left,
                             rect.bottom - rect.top);
}

class FaceAgainstPeers : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_FALSE(m_server.Display().empty()) << "Xvfb did not start";
        qztest::UseDisplay(m_server.Display());
        E2EKamailio::Options options;
        options.users = {{"alice", "alice-secret"}};
        options.fixedRoutes = {{kNumber, m_bobPort}};
        MorePeers(options);
        ASSERT_TRUE(m_kamailio.Start(options)) << m_kamailio.Log();
        SetUpProfile(m_phone);
    }
    // The users and fixed routes a test's own peers need besides alice and bob.
    virtual void MorePeers(E2EKamailio::Options& /*options*/) {}
    // A profile as its user has set it up: alice's account at kamailio, the tuning wizard
    // done, null sound devices.
    void SetUpProfile(E2EPhoneSandbox& phone)
    {
        phone.SetString("general:ProxyServer", ("127.0.0.1:" + std::to_string(m_kamailio.Port())).c_str());
        phone.SetString("general:Password", "alice-secret");
        phone.SetDword("general:ShouldRegister", 1);
        phone.SetDword("audio_tuning_wizard:ShownAudioTuningWizardOnce", 1);
        // A person who has read the usage tips: closing and minimising act at once.
        phone.SetDword("exit_tip_dialog:user_said_dont_show_again", 1);
        phone.SetDword("minimize_tip_dialog:user_said_dont_show_again", 1);
        phone.SetString("audio_devices:Output", "null");
        phone.SetString("audio_devices:Input", "null");
    }
    void TearDown() override
    {
        if (HasFailure())
            std::printf("--- kamailio\n%s\n--- phone\n%s\n", m_kamailio.Log().c_str(),
                        m_program.Log().c_str());
    }

    // The program as a person starts it: no -headless, the display in its environment.
    bool StartProgram(E2EProcess& process, const std::vector<std::string>& args, const std::string& log)
    {
        std::vector<std::string> argv = {WEMBREL_PROGRAM};
        argv.insert(argv.end(), args.begin(), args.end());
        return process.Start(
            argv,
            m_profile->FaceEnvironment(m_server.Display(), __lsan_default_suppressions(), m_environment),
            m_profile->Dir() / log);
    }

    struct Window {
        std::string id;
        int32_t x = 0, y = 0, w = 0, h = 0;
    };
    // The program's windows shown now, with where they are on the screen.
    std::vector<Window> ShownWindows()
    {
        std::vector<Window> windows;
        std::istringstream ids(Xdotool("search --onlyvisible --pid " + std::to_string(m_program.Pid())));
        std::string id;
        while (std::getline(ids, id)) {
            // Lines of NAME=value.
            std::istringstream shell(Xdotool("getwindowgeometry --shell " + id));
            std::string line;
            Window window{id};
            while (std::getline(shell, line)) {
                const size_t eq = line.find('=');
                if (eq == std::string::npos)
                    continue;
                const std::string name = line.substr(0, eq);
                const int32_t value = std::atoi(line.c_str() + eq + 1);
                if (name == "X")
                    window.x = value;
                else if (name == "Y")
                    window.y = value;
                else if (name == "WIDTH")
                    window.w = value;
                else if (name == "HEIGHT")
                    window.h = value;
            }
            windows.push_back(window);
        }
        return windows;
    }
    // Whether the pointer, moved to (x, y), is over the window (or over the window
    // manager's frame around it, which xdotool names instead).
    bool PointerOver(int32_t x, int32_t y, const std::string& window)
    {
        std::istringstream shell(Xdotool("mousemove --sync " + std::to_string(x) + " " + std::to_string(y) +
                                         " getmouselocation --shell"));
        std::string line, under;
        while (std::getline(shell, line))
            if (line.rfind("WINDOW=", 0) == 0)
                under = line.substr(7);
        if (under.empty() || under == window)
            return !under.empty();
        char hex[32];
        std::snprintf(hex, sizeof(hex), " 0x%lx ", std::strtoul(window.c_str(), nullptr, 10));
        return Contains(QzCommandOutput("xwininfo -children -id " + under + " 2>/dev/null"), hex);
    }
    // The face's window while it is shown: its id, and where it is on the screen.
    bool FindFace()
    {
        m_window.clear();
        for (const Window& window : ShownWindows())
            if (window.w == kFaceWidth && window.h == kFaceHeight) {
                m_window = window.id;
                m_x = window.x;
                m_y = window.y;
                return true;
            }
        return false;
    }
    // Where the face is, when it is shown; else where it was.
    void FollowFace()
    {
        const Window last{m_window, m_x, m_y};
        if (!FindFace()) {
            m_window = last.id;
            m_x = last.x;
            m_y = last.y;
        }
    }
    bool FaceShown()
    {
        return qztest::WaitFor([&] { return FindFace(); });
    }
    bool FaceHidden()
    {
        return qztest::WaitFor([&] { return !FindFace(); });
    }

    void Click(const QzRect& rect, int button = 1)
    {
        const int32_t cx = m_x + (rect.left + rect.right) / 2, cy = m_y + (rect.top + rect.bottom) / 2;
        Xdotool("mousemove --sync " + std::to_string(cx) + " " + std::to_string(cy) + " click " +
                std::to_string(button));
        // Away again, so no tool-tip covers the face when it is looked at.
        Xdotool("mousemove --sync " + std::to_string(kAway.left) + " " + std::to_string(kAway.top));
    }
    void Type(const std::string& keys)
    {
        Xdotool("windowfocus --sync " + m_window);
        Xdotool("type --delay 60 " + keys);
    }
    void Key(const std::string& keys)
    {
        Xdotool("windowfocus --sync " + m_window);
        Xdotool("key --delay 60 " + keys);
    }

    // An area of the face, or of another of the program's windows.
    QzHDC Area(const QzRect& rect, const Window* in = nullptr)
    {
        qztest::Screen screen;
        if (!qztest::GrabScreen(m_server.Display(), &screen))
            return nullptr;
        return in != nullptr ? Cut(screen, in->x, in->y, rect) : Cut(screen, m_x, m_y, rect);
    }
    // Waits (bounded) until the area (of the face, or of the window given) shows the
    // picture. A picture seen once counts: a passing state (a phase, a blink) may be gone
    // by a second look. When it never shows, the last look is the failure's report.
    // While pictures are written, what shows after the settle time is taken as the
    // picture.
    ::testing::AssertionResult Shows(const QzRect& rect, const std::string& name, const Window* in = nullptr)
    {
        const std::string picture = "FaceE2E_" + name;
        if (UpdatingPictures())
            std::this_thread::sleep_for(std::chrono::seconds(2));
        else if (qztest::WaitFor([&] {
                     // Where the face is now: the window manager may place it anew when it
                     // is shown again.
                     FollowFace();
                     QzHDC dc = Area(rect, in);
                     const bool same = dc != nullptr && QzPictureShowsYet(dc, picture);
                     QzDeleteDC(dc);
                     return same;
                 }))
            return ::testing::AssertionSuccess();
        FollowFace();
        QzHDC dc = Area(rect, in);
        if (dc == nullptr)
            return ::testing::AssertionFailure() << "no screen grab";
        ::testing::AssertionResult result = QzPictureMatches(dc, picture);
        QzDeleteDC(dc);
        return result;
    }
    // The whole face into NAME.png in the working folder, when FACE_E2E_SHOTS is set (to
    // see what a failing step saw).
    void Shot(const std::string& name, bool whole = false)
    {
        if (std::getenv("FACE_E2E_SHOTS") == nullptr)
            return;
        QzHDC dc = whole ? Area({-m_x, -m_y, 800 - m_x, 600 - m_y}) : Area({0, 0, kFaceWidth, kFaceHeight});
        QzHBITMAP bitmap = dc != nullptr ? QzBitmapFromDC(dc) : nullptr;
        QzSaveBitmapPngFile(bitmap, (name + ".png").c_str());
        QzDeleteBitmap(bitmap);
        QzDeleteDC(dc);
    }
    // Whether the area changes within the bound (a running timer, a blinking button).
    bool Changes(const QzRect& rect)
    {
        QzHDC first = Area(rect);
        if (first == nullptr)
            return false;
        const bool changed = qztest::WaitFor([&] {
            QzHDC now = Area(rect);
            bool differs = false;
            const int32_t w = rect.right - rect.left, h = rect.bottom - rect.top;
            for (int32_t y = 0; now != nullptr && y < h && !differs; ++y)
                for (int32_t x = 0; x < w && !differs; ++x)
                    differs = QzGetPixel(now, x, y) != QzGetPixel(first, x, y);
            QzDeleteDC(now);
            return differs;
        });
        QzDeleteDC(first);
        return changed;
    }

    // What runs on the desktop beside the phone: a tray host (at the bottom edge, clear of
    // the face at the top left), or only a window manager, as on a desktop without a tray.
    enum class Desktop { TrayHost, WindowManagerOnly };

    // The desktop, then the program as a person starts it, its face shown and (unless told
    // otherwise) registered. A second start keeps the desktop of the first.
    void StartFace(Desktop desktop, bool registered = true)
    {
        if (m_desktop == nullptr)
            m_desktop = std::make_unique<qztest::XvfbClient>(
                m_server.Display(),
                desktop == Desktop::TrayHost
                    ? std::vector<std::string>{"trayer", "--edge", "bottom", "--align", "right",
                                               "--SetDockType", "false", "--transparent", "false",
                                               "--widthtype", "request", "--height", "24"}
                    : std::vector<std::string>{"openbox"});
        if (desktop == Desktop::WindowManagerOnly) {
            ASSERT_TRUE(qztest::WaitForWindowManager(m_server.Display())) << "openbox did not start";
        }
        ASSERT_TRUE(StartProgram(m_program, {}, "wembrel.log"));
        ASSERT_TRUE(m_program.WaitForText(E2EPhoneProgram::kReady, E2EPhoneProgram::kStartBound))
            << m_program.Log();
        EXPECT_FALSE(Contains(m_program.Log(), "running headless")) << m_program.Log();
        ASSERT_TRUE(FaceShown()) << "the face did not show";
        if (registered) {
            ASSERT_TRUE(m_kamailio.Process().WaitForText("REGISTER of sip:alice@example.test",
                                                         E2EPhoneProgram::kStartBound));
        }
    }
    // The menu window opened by a click on one of the face's menu buttons (the menu, or
    // the phone book), found at its default size and given the keyboard.
    bool OpenMenuWindow(Window* menu, const QzRect& button = kMenuButton)
    {
        Click(button);
        return WaitForWindow(
            [](const Window& window) { return window.w == kMenuWidth && window.h == kMenuHeight; }, menu);
    }
    // The first of the program's windows that fits, once one shows, given the keyboard.
    bool WaitForWindow(const std::function<bool(const Window&)>& fits, Window* found)
    {
        const bool shown = qztest::WaitFor([&] {
            for (const Window& window : ShownWindows())
                if (fits(window)) {
                    *found = window;
                    return true;
                }
            return false;
        });
        if (shown) {
            Xdotool("windowactivate --sync " + found->id);
            Xdotool("windowfocus --sync " + found->id);
        }
        return shown;
    }
    // The tray icon's menu opened by a right click on the tray host's icon: a popup menu
    // with a corner at the pointer (turned up or left at the screen's edge), pictured.
    void OpenTrayMenu(Window* found)
    {
        const std::string panel = Xdotool("search --onlyvisible --class trayer");
        ASSERT_FALSE(panel.empty()) << "no tray host window";
        Xdotool("mousemove --window " + panel.substr(0, panel.find('\n')) + " 10 12 click 3");
        // The menu: a window of the program that is neither the face nor the tray icon.
        Window menu;
        ASSERT_TRUE(qztest::WaitFor([&] {
            for (const Window& window : ShownWindows())
                if (window.w != kFaceWidth && window.h > 32) {
                    menu = window;
                    return true;
                }
            return false;
        })) << "no tray menu";
        Shot("face_tray_menu", true);
        const std::string where = Xdotool("getmouselocation --shell");
        auto value = [&](const std::string& key) {
            const size_t at = where.find(key + "=");
            return at == std::string::npos ? -1000 : std::atoi(where.c_str() + at + key.size() + 1);
        };
        const int32_t px = value("X"), py = value("Y");
        EXPECT_TRUE(std::abs(menu.x - px) <= 2 || std::abs(menu.x + menu.w - px) <= 2)
            << "the menu is at " << menu.x << ".." << menu.x + menu.w << ", the pointer at " << px;
        EXPECT_TRUE(std::abs(menu.y - py) <= 2 || std::abs(menu.y + menu.h - py) <= 2)
            << "the menu is at " << menu.y << ".." << menu.y + menu.h << ", the pointer at " << py;
        EXPECT_TRUE(Shows(Element(0, 0, menu.w, menu.h), "tray_menu", &menu));
        *found = menu;
    }
    // A click on one of the tray menu's two entries, "Show the phone" above "Exit".
    enum class TrayEntry { ShowThePhone, Exit };
    void ChooseFromTrayMenu(TrayEntry entry)
    {
        Window menu;
        ASSERT_NO_FATAL_FAILURE(OpenTrayMenu(&menu));
        const int32_t y = menu.y + (entry == TrayEntry::Exit ? menu.h * 3 / 4 : menu.h / 4);
        Xdotool("mousemove --sync " + std::to_string(menu.x + menu.w / 2) + " " + std::to_string(y) +
                " click 1");
        Xdotool("mousemove --sync " + std::to_string(kAway.left) + " " + std::to_string(kAway.top));
    }
    // How many colours a window of the program shows on the screen: a window whose
    // painting was lost shows one (black).
    size_t ColoursShown(const Window& window)
    {
        qztest::Screen screen;
        if (!qztest::GrabScreen(m_server.Display(), &screen))
            return 0;
        std::set<QzCOLORREF> seen;
        for (int32_t row = std::max(0, window.y); row < std::min(screen.height, window.y + window.h); ++row)
            for (int32_t col = std::max(0, window.x); col < std::min(screen.width, window.x + window.w);
                 ++col)
                seen.insert(screen.At(col, row));
        return seen.size();
    }
    // The face window's state as the window manager keeps it ("Normal", "Iconic").
    bool WindowState(const std::string& state)
    {
        return qztest::WaitFor([&] {
            return Contains(QzCommandOutput("xprop -id " + m_window + " WM_STATE 2>/dev/null"),
                            "window state: " + state);
        });
    }

    qztest::Xvfb m_server{"800x600x24"};
    E2ETempDir m_dir;
    uint16_t m_bobPort = E2EFreeUdpPort();
    E2EKamailio m_kamailio{m_dir};
    E2EPhoneSandbox m_phone;
    E2EPhoneSandbox* m_profile = &m_phone; // the profile the program starts with
    E2EProcess m_program;
    std::unique_ptr<qztest::XvfbClient> m_desktop;
    std::vector<std::string> m_environment; // more for the program's environment
    std::string m_window;
    int32_t m_x = 0, m_y = 0;
};
