// The phone face's own main window on a real X server (Xvfb, started here), driven only
// by xdotool: typed digits and a click on dial place the call, the hang-up button ends
// it, pasted text dials without its blanks, a click on a ringing line answers it, and
// closing the window hides the face (its open menu with it) instead of ending it and the
// tray icon brings both back with the focus on the face, the account menu and the tray
// menu open as popup menus at the pointer and take their choices (Exit un-registers).
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <thread>

#include "app/ZelFirewallType.h"
#include "app/ZelLineState.h"
#include "platform/gui/QzPlatformDesktop.h"
#include "platform/gui/QzPlatformGtkWindow.h"
#include "tests/support/QzPictureCompare.h"
#include "tests/support/QzXvfb.h"
#include "tests/ui/FaceSupport.h"

namespace
{

using namespace facetest;
using qztest::WaitFor;

constexpr const char* kTitle = "wembrel face window test";

class FaceComponentWindow : public FaceFixture
{
  protected:
    // Runs fn on the face's GTK thread and waits for it.
    void OnGui(std::function<void()> fn) { ASSERT_TRUE(RunOnGuiThread(std::move(fn))); }
    void Click(uint32_t element)
    {
        const CZelRectangle& bg = m_face->GetSkin().GetBackground();
        const CZelRectangle rect = m_face->GetSkin().Button(element)->GetRectangle();
        QzCommandOutput("xdotool mousemove --sync " + std::to_string(bg.x + rect.x + rect.width / 2) + " " +
                        std::to_string(bg.y + rect.y + rect.height / 2) + " click 1 2>/dev/null");
    }
    // Waits until the SIP component was asked this (what came before it is dropped).
    bool WaitAsked(const std::string& entry)
    {
        return WaitFor([&] {
            for (const std::string& asked : Asked()) {
                m_seen.push_back(asked);
                if (asked == entry)
                    return true;
            }
            return false;
        });
    }
    // The popup menu of that title once it shows, at the pointer: its picture (when one is
    // named) and a click on its entry (from 0) of count.
    bool ClickMenuEntry(const std::string& title, int entry, int count, const char* picture = nullptr)
    {
        qztest::ShownWindow menu;
        if (!WaitFor([&] { return qztest::FindShownWindow(title, &menu); }))
            return false;
        EXPECT_LE(std::abs(menu.x - m_pointerX), 2) << title << " not at the pointer but at " << menu.x;
        EXPECT_LE(std::abs(menu.y - m_pointerY), 2) << title << " not at the pointer but at " << menu.y;
        if (picture != nullptr) {
            QzHDC dc = qztest::GrabScreenPart(m_display, menu.x, menu.y, menu.w, menu.h);
            EXPECT_TRUE(dc != nullptr && QzPictureMatches(dc, picture)) << title;
            QzDeleteDC(dc);
        }
        QzCommandOutput("xdotool mousemove --sync " + std::to_string(menu.x + menu.w / 2) + " " +
                        std::to_string(menu.y + menu.h * (2 * entry + 1) / (2 * count)) +
                        " click 1 2>/dev/null");
        return true;
    }
    void MovePointer(int32_t x, int32_t y)
    {
        m_pointerX = x;
        m_pointerY = y;
        QzCommandOutput("xdotool mousemove --sync " + std::to_string(x) + " " + std::to_string(y) +
                        " 2>/dev/null");
    }
    std::string Seen() const
    {
        std::string all;
        for (const std::string& s : m_seen)
            all += "[" + s + "] ";
        return all;
    }
    // The test's X server is the face's.
    void UseServer(const qztest::Xvfb& server)
    {
        qztest::UseDisplay(server.Display());
        m_display = server.Display();
    }
    // The face, its peers attached; its window comes with its GUI thread.
    void MakeFace()
    {
        m_face = std::make_unique<CZelSIPUI>(m_app);
        m_face->AttachPeers({&m_sip, nullptr, nullptr, &m_usb, nullptr, &m_lanthor, &m_pellan});
    }
    // The xdotool command that names the face's window once it shows.
    static std::string FaceSearch()
    {
        return std::string("xdotool search --onlyvisible --name '") + kTitle + "' 2>/dev/null";
    }
    std::vector<std::string> m_seen;
    std::string m_display;
    int32_t m_pointerX = 0, m_pointerY = 0;
};

TEST_F(FaceComponentWindow, DialsAnswersHangsUpHidesAndExitsThroughItsMenus)
{
    Set("general:WindowTitle", kTitle);
    // A person who has read the usage tips: closing hides the face at once.
    Set("exit_tip_dialog:user_said_dont_show_again", "1");
    Set("background:x", "20");
    Set("background:y", "10");
    QzPlatformClockRelease(); // GTK's own timers run on the real clock

    qztest::Xvfb server("800x600x24");
    ASSERT_FALSE(server.Display().empty()) << "Xvfb did not start (is the xvfb package installed?)";
    UseServer(server);

    MakeFace();
    FaceGuiThread gui(*m_face);
    ASSERT_TRUE(WaitFor([&] { return gui.Settled(); }));
    ASSERT_FALSE(gui.Failed()) << "no face window on " << server.Display();
    const std::string search = FaceSearch();
    ASSERT_TRUE(WaitFor([&] { return !QzCommandOutput(search).empty(); }));
    const std::string window = QzCommandOutput(search);
    QzCommandOutput("xdotool windowfocus --sync " + window + " 2>/dev/null");
    Asked();

    // What line 1 holds as dialled, read on the face's thread.
    const auto dialOnLine1 = [&] {
        std::string dial;
        OnGui([&] {
            dial = m_face->Lines().Find(1) != nullptr ? m_face->Lines().Find(1)->dial.GetString() : "";
        });
        return dial;
    };

    // Typed digits go to line 1; the dial button calls them.
    QzCommandOutput("xdotool type 555 2>/dev/null");
    ASSERT_TRUE(WaitFor([&] { return dialOnLine1() == "555"; }));
    OnGui([&] { m_face->NotifyLineState(1, 0, LineDigits, 0); });
    Click(ZEL_EL_DIAL);
    EXPECT_TRUE(WaitAsked("call 1 sip:555@example.test 0")) << Seen();

    // Connected, the hang-up button ends it.
    OnGui([&] { m_face->NotifyLineState(1, 0, LineConnected, 0); });
    Click(ZEL_EL_HANGUP);
    EXPECT_TRUE(WaitAsked("hangup 1")) << Seen();
    OnGui([&] { m_face->NotifyLineHungUp(1); });

    // A pasted number dials without its blanks.
    OnGui([&] { QzGuiSetClipboardText("555 9876\n"); });
    QzCommandOutput("xdotool key ctrl+v 2>/dev/null");
    ASSERT_TRUE(WaitFor([&] { return dialOnLine1() == "5559876"; }));
    OnGui([&] { m_face->NotifyLineState(1, 0, LineDigits, 0); });
    Click(ZEL_EL_DIAL);
    EXPECT_TRUE(WaitAsked("call 1 sip:5559876@example.test 0")) << Seen();

    // A call rings on line 2; a click on its button answers it.
    OnGui([&] {
        m_face->NotifyLineState(2, 0, LineRinging, 1);
        m_face->NotifyLineCallerID(2, "Bob Smith", "sip:bob@example.test", "");
    });
    Click(ZEL_EL_LINE1 + 1);
    EXPECT_TRUE(WaitAsked("select 2")) << Seen();

    // The menu opens in its window beside the face.
    std::atomic<bool> menuLoaded{false};
    OnGui([&] { m_face->CreateMenuWindow([&] { menuLoaded = true; }); });
    ASSERT_TRUE(WaitFor([&] { return menuLoaded.load(); }));
    OnGui([&] {
        m_face->NotifyMenuLoaded();
        m_face->GetSkin().Button(ZEL_EL_MENU)->SetChecked(true, true);
    });
    auto menuShown = [] {
        return !QzCommandOutput("xdotool search --onlyvisible --name '^Menu$' 2>/dev/null").empty();
    };
    ASSERT_TRUE(WaitFor(menuShown)) << "no menu window";

    // Closing hides the face to the tray (iconifies it without a tray host, as here), the
    // open menu with it; the window stays and the program goes on.
    OnGui([&] { QzMsgPostMessage(m_face->GetMainWindow(), QZ_WM_CLOSE, 0, 0); });
    EXPECT_TRUE(WaitFor([&] {
        bool hidden = false;
        OnGui([&] { hidden = m_face->IsHiddenToTray() && QzMsgIsWindow(m_face->GetMainWindow()); });
        return hidden;
    }));
    EXPECT_TRUE(WaitFor([&] { return !menuShown(); })) << "the menu stayed on the screen";
    EXPECT_EQ(m_app.quits, 0);
    // The tray icon's click brings it back on the next tick: the first such request acts,
    // the menu comes back with the face, and the face has the keyboard.
    OnGui([&] {
        m_face->OnTrayEvent(1);
        m_face->Tick();
    });
    bool back = false;
    OnGui([&] { back = !m_face->IsHiddenToTray() && m_face->GetBringToFrontCount() == 1; });
    EXPECT_TRUE(back);
    EXPECT_TRUE(WaitFor(menuShown)) << "the menu did not come back";
    EXPECT_TRUE(WaitFor([&] { return QzCommandOutput("xdotool getwindowfocus 2>/dev/null") == window; }))
        << "the face has no focus";
    OnGui([&] { m_face->GetSkin().Button(ZEL_EL_MENU)->SetChecked(false, true); });
    EXPECT_TRUE(WaitFor([&] { return !menuShown(); }));

    // The account menu on a right click: after the accounts, the tuning wizard, which a
    // person cancels on its first page (its Cancel button at the bottom right), then Exit.
    OnGui([&] { m_face->NotifyRequestShowHeadless(0); });
    const CZelRectangle& bg = m_face->GetSkin().GetBackground();
    MovePointer(bg.x + 135, bg.y + 80);
    QzCommandOutput("xdotool click 3 2>/dev/null");
    EXPECT_TRUE(ClickMenuEntry("Accounts", 1, 3, "face_account_menu")) << "no account menu";
    std::string wizard;
    EXPECT_TRUE(qztest::WaitFor([&] {
        wizard = QzCommandOutput("xdotool search --onlyvisible --name 'Audio Tuning Wizard' 2>/dev/null");
        return !wizard.empty();
    })) << "no wizard";
    QzCommandOutput("xdotool mousemove --window " + wizard.substr(0, wizard.find('\n')) +
                    " 422 301 click 1 2>/dev/null");
    EXPECT_TRUE(WaitAsked("wizard done")) << Seen();

    // The tray icon's menu: Exit un-registers.
    MovePointer(300, 400);
    ASSERT_TRUE(QzGuiPost([](void* face) { static_cast<CZelSIPUI*>(face)->OnTrayEvent(2); }, m_face.get()));
    EXPECT_TRUE(ClickMenuEntry("Tolvane Kestrun", 1, 2, "face_tray_menu")) << "no tray menu";
    EXPECT_TRUE(WaitAsked("close")) << Seen();

    OnGui([&] { m_face->CloseWindows(); });
}

// Started hidden (the usage tip's choice) on a desktop without a tray host, the face waits
// minimised, and comes at the first request (as a click on the tray icon makes); a problem
// of the settings said meanwhile stands its minute once the face is seen; Always On Top
// switched in the menu keeps it above the others at once, and off lets it go.
TEST_F(FaceComponentWindow, StartedHiddenItComesAtTheFirstTrayClickAndTakesAlwaysOnTopAtOnce)
{
    Set("general:WindowTitle", kTitle);
    Set("settings:StartMinimized", "1");
    QzPlatformClockRelease(); // GTK's own timers run on the real clock

    qztest::Xvfb server("800x600x24");
    ASSERT_FALSE(server.Display().empty()) << "Xvfb did not start (is the xvfb package installed?)";
    UseServer(server);
    // Keeping a window above is the window manager's work.
    qztest::XvfbClient manager(server.Display(), {"openbox"});
    ASSERT_TRUE(qztest::WaitForWindowManager(server.Display())) << "openbox did not start";

    MakeFace();
    FaceGuiThread gui(*m_face);
    ASSERT_TRUE(WaitFor([&] { return gui.Settled(); }));
    ASSERT_FALSE(gui.Failed()) << "no face window on " << server.Display();
    const std::string search = FaceSearch();
    EXPECT_TRUE(QzCommandOutput(search).empty()) << "started hidden, the face shows";
    // No tray host runs here to bring it back: it waits minimised on the task bar.
    EXPECT_TRUE(WaitFor([&] {
        const std::string ids =
            QzCommandOutput(std::string("xdotool search --name '") + kTitle + "' 2>/dev/null");
        size_t start = 0;
        for (size_t end; (end = ids.find('\n', start)) != std::string::npos; start = end + 1)
            if (QzCommandOutput("xprop -id " + ids.substr(start, end - start) + " WM_STATE 2>/dev/null")
                    .find("Iconic") != std::string::npos)
                return true;
        return false;
    })) << "started hidden without a tray host, the face is nowhere to be found";

    // From here the test moves the clock: the settings problem's minute.
    const IZelFaceStatusHost& host = *m_face;
    const auto seen = [&] {
        bool shown = false;
        OnGui([&] { shown = host.IsFaceShown(); });
        return shown;
    };
    ASSERT_TRUE(WaitFor([&] { return !seen(); })) << "minimised, the face counts as seen";
    QzPlatformClockDrive(QzPlatformTickCountMs());
    const std::string damaged = "The settings file was damaged: 7 settings recovered";
    std::string status;
    const auto tickAndRead = [&] {
        OnGui([&] {
            m_face->Tick();
            status = m_face->Status().Text().GetString();
        });
        return status;
    };
    OnGui([&] {
        m_face->Status().SayProblem(CZelFaceStatus::EProblem::Settings, damaged);
        m_face->Status().SetNews("Logged in");
    });
    QzPlatformClockAdvance(2 * CZelFaceStatus::kSettingsProblemStandsMs);
    EXPECT_EQ(tickAndRead(), damaged) << "its minute ran out while nobody saw the face";

    OnGui([&] {
        m_face->OnTrayEvent(1);
        m_face->Tick();
    });
    std::string window;
    ASSERT_TRUE(WaitFor([&] {
        window = QzCommandOutput(search);
        return !window.empty();
    })) << "the first click on the tray icon did not bring the face";
    ASSERT_TRUE(WaitFor(seen));
    tickAndRead();
    QzPlatformClockAdvance(CZelFaceStatus::kSettingsProblemStandsMs - 1000);
    EXPECT_EQ(tickAndRead(), damaged);
    bool wakes = false;
    OnGui([&] {
        wakes = m_face->Status().SettingsProblemEndsWithin(QzGetTickCount64(), CZelSIPUI::kRestTickMs);
    });
    EXPECT_TRUE(wakes) << "the resting tick is not told of the minute's end";
    QzPlatformClockAdvance(1000);
    EXPECT_EQ(tickAndRead(), "Logged in");
    window = window.substr(0, window.find('\n'));
    const auto above = [&] {
        return QzCommandOutput("xprop -id " + window + " _NET_WM_STATE 2>/dev/null")
                   .find("_NET_WM_STATE_ABOVE") != std::string::npos;
    };
    EXPECT_TRUE(WaitFor([&] { return !above(); }));

    Set("settings:AlwaysOnTop", "1");
    OnGui([&] { m_face->NotifyReloadSettingsByType(ZEL_RELOAD_GENERAL); });
    EXPECT_TRUE(WaitFor(above)) << "Always On Top switched on, the face is not kept above";
    Set("settings:AlwaysOnTop", "0");
    OnGui([&] { m_face->NotifyReloadSettingsByType(ZEL_RELOAD_GENERAL); });
    EXPECT_TRUE(WaitFor([&] { return !above(); })) << "Always On Top switched off, the face stays above";

    OnGui([&] { m_face->CloseWindows(); });
}

// Passing news ends as time goes by; before the face looks again, a part of it away from
// the status (the dial button, as where a tool-tip or another window went away) is drawn
// again: the face's next look still sees the change and the status field reads as it is.
TEST_F(FaceComponentWindow, ATimeDrivenChangeIsDrawnThoughAPartOfTheFaceWasDrawnBefore)
{
    Set("general:WindowTitle", kTitle);
    Set("background:x", "20");
    Set("background:y", "10");
    // The clock stays driven: the news passes when the test says.
    qztest::Xvfb server("800x600x24");
    ASSERT_FALSE(server.Display().empty()) << "Xvfb did not start (is the xvfb package installed?)";
    UseServer(server);
    MakeFace();
    FaceGuiThread gui(*m_face);
    ASSERT_TRUE(WaitFor([&] { return gui.Settled(); }));
    ASSERT_FALSE(gui.Failed()) << "no face window on " << server.Display();
    const std::string search = FaceSearch();
    ASSERT_TRUE(WaitFor([&] { return !QzCommandOutput(search).empty(); }));

    const CZelRectangle bg = m_face->GetSkin().GetBackground();
    const CZelRectangle field = m_face->GetSkin().GetFieldRect(CZelSkin::MessageText);
    const CZelRectangle dial = m_face->GetSkin().Button(ZEL_EL_DIAL)->GetRectangle();
    const auto fieldPixels = [&] {
        qztest::Screen s;
        EXPECT_TRUE(qztest::GrabScreen(m_display, &s));
        std::vector<uint32_t> out;
        for (int32_t y = 0; y < field.height && !s.pixels.empty(); ++y)
            for (int32_t x = 0; x < field.width; ++x)
                out.push_back(
                    s.pixels[static_cast<size_t>(bg.y + field.y + y) * s.width + bg.x + field.x + x]);
        return out;
    };
    // What the window was asked to draw reaches the screen.
    const auto drawn = [] {
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        gdk_window_process_all_updates();
        G_GNUC_END_IGNORE_DEPRECATIONS
        gdk_display_sync(gdk_display_get_default());
    };
    OnGui([&] {
        m_face->Status().SetNews("Logged in");
        drawn();
    });
    const std::vector<uint32_t> loggedIn = fieldPixels();
    OnGui([&] {
        m_face->NotifyNATMode(0, ZEL_FIREWALL_OPEN_IP);
        drawn();
    });
    const std::vector<uint32_t> passing = fieldPixels();
    ASSERT_FALSE(passing == loggedIn) << "the passing news does not show";

    QzPlatformClockAdvance(CZelFaceStatus::kPassingNewsShowMs);
    std::string status;
    OnGui([&] {
        gtk_widget_queue_draw_area(m_face->GetGuiWindow()->widget, dial.x, dial.y, dial.width, dial.height);
        drawn();
        m_face->Tick();
        drawn();
        status = m_face->Status().Text().GetString();
    });
    EXPECT_EQ(status, "Logged in");
    EXPECT_TRUE(fieldPixels() == loggedIn) << "the status field still shows the news that passed";
    OnGui([&] { m_face->CloseWindows(); });
}

// A call that rings brings the face up over the window a person types in, without taking
// its keyboard and without unmapping the face: a face unmapped for a moment lost the keys
// typed on it then (they went to whatever had the keyboard), and a digit whose release was
// lost so took no second press ("551234" dialled for "5551234").
TEST_F(FaceComponentWindow, ARingingCallRaisesTheFaceWithoutUnmappingItOrTakingTheKeyboard)
{
    Set("general:WindowTitle", kTitle);
    QzPlatformClockRelease(); // GTK's own timers run on the real clock

    qztest::Xvfb server("800x600x24");
    ASSERT_FALSE(server.Display().empty()) << "Xvfb did not start (is the xvfb package installed?)";
    UseServer(server);
    // Raising a window and keeping it above is the window manager's work.
    qztest::XvfbClient manager(server.Display(), {"openbox"});
    ASSERT_TRUE(qztest::WaitForWindowManager(server.Display())) << "openbox did not start";

    MakeFace();
    FaceGuiThread gui(*m_face);
    ASSERT_TRUE(WaitFor([&] { return gui.Settled(); }));
    ASSERT_FALSE(gui.Failed()) << "no face window on " << server.Display();
    std::string face;
    ASSERT_TRUE(WaitFor([&] {
        face = QzCommandOutput(FaceSearch());
        return !face.empty();
    }));
    face = face.substr(0, face.find('\n'));
    std::atomic<int> unmaps{0};
    OnGui([&] {
        g_signal_connect(
            QzGuiFromHwnd(m_face->GetMainWindow())->widget, "unmap",
            G_CALLBACK(+[](GtkWidget*, gpointer count) { ++*static_cast<std::atomic<int>*>(count); }),
            &unmaps);
    });

    // Another window over the face has the keyboard.
    qztest::XvfbClient other(server.Display(),
                             {"xmessage", "-name", "qzother", "-geometry", "400x500+0+0", "typing here"});
    std::string typing;
    ASSERT_TRUE(WaitFor([&] {
        typing = QzCommandOutput("xdotool search --onlyvisible --classname qzother 2>/dev/null");
        return !typing.empty();
    }));
    typing = typing.substr(0, typing.find('\n'));
    QzCommandOutput("xdotool windowactivate --sync " + typing + " 2>/dev/null");
    ASSERT_EQ(QzCommandOutput("xdotool getwindowfocus 2>/dev/null"), typing + "\n");

    const auto above = [&] {
        return QzCommandOutput("xprop -id " + face + " _NET_WM_STATE 2>/dev/null")
                   .find("_NET_WM_STATE_ABOVE") != std::string::npos;
    };
    OnGui([&] {
        m_face->NotifyLineState(1, 0, LineRinging, 1);
        m_face->Tick();
    });
    EXPECT_TRUE(WaitFor(above)) << "the face is not raised for the call";
    EXPECT_EQ(QzCommandOutput("xdotool getwindowfocus 2>/dev/null"), typing + "\n")
        << "the face took the keyboard";
    EXPECT_EQ(unmaps.load(), 0) << "the face was unmapped to be raised";

    // The call over, the face is let down among the other windows again.
    OnGui([&] { m_face->NotifyLineHungUp(1); });
    EXPECT_TRUE(WaitFor([&] { return !above(); }));

    OnGui([&] { m_face->CloseWindows(); });
}

} // namespace
