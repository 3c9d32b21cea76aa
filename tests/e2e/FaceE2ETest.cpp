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
#include <set>
#include <string>
#include <vector>

#include "tests/e2e/support/E2EFaceDesktop.h"
#include "tests/e2e/support/E2EPeers.h"
#include "tests/e2e/support/E2EPhoneProgram.h"
#include "tests/e2e/support/E2ESipSocket.h"
#include "tests/support/QzLocalHttpServer.h"
#include "tests/support/QzTextSearch.h"
#include "tests/support/QzXvfb.h"

namespace
{

using namespace std::chrono_literals;

TEST_F(FaceAgainstPeers, APersonSeesItRegisteredCallsAnswersHoldsAndResumes)
{
    E2ESipp bob(m_dir, "bob");
    ASSERT_TRUE(bob.Start("uas_answer.xml", "127.0.0.1:" + std::to_string(m_kamailio.Port()),
                          {"-m", "2", "-timeout", "300s"}, m_bobPort, true));
    const std::string proxy = "127.0.0.1:" + std::to_string(m_kamailio.Port());
    ASSERT_NO_FATAL_FAILURE(StartFace(Desktop::TrayHost));
    {
        SCOPED_TRACE("the face appears registered");
        EXPECT_TRUE(Shows(kMessageText, "registered"));
        Shot("face1_registered");
    }
    {
        SCOPED_TRACE("a typed number and a click on dial call the peer, which answers; the timer runs");
        Type(kNumber);
        EXPECT_TRUE(Shows(kDigitsText, "dialled"));
        Click(kDial);
        EXPECT_TRUE(bob.WaitForMessage(std::string("INVITE sip:") + kNumber + "@example.test", kE2EBound))
            << bob.Log();
        EXPECT_TRUE(bob.WaitForMessage("ACK sip:", kE2EBound)) << bob.Log();
        Shot("face2_in_call");
        EXPECT_TRUE(Changes(kTimerText)) << "the call's timer stands still";
    }
    {
        SCOPED_TRACE("the hang-up button ends the call");
        Click(kHangup);
        EXPECT_TRUE(bob.WaitForMessage("BYE sip:", kE2EBound)) << bob.Log();
        Shot("face3_hung_up");
    }
    {
        SCOPED_TRACE("a number pasted from the clipboard dials");
        const std::string file = m_phone.Dir().Write("clip.txt", kNumber).string();
        qztest::XvfbClient clip(m_server.Display(),
                                {"xclip", "-quiet", "-selection", "clipboard", "-i", file});
        ASSERT_TRUE(qztest::WaitFor([&] {
            return QzCommandOutput("xclip -o -selection clipboard 2>/dev/null") == kNumber;
        })) << "xclip does not hold the clipboard";
        Key("ctrl+v");
        EXPECT_TRUE(Shows(kDigitsText, "dialled"));
        Shot("face4_pasted");
        Click(kDial);
        EXPECT_TRUE(bob.WaitForMessage(std::string("INVITE sip:") + kNumber + "@example.test", 20s, 2))
            << bob.Log();
        EXPECT_TRUE(bob.WaitForMessage("ACK sip:", 20s, 2)) << bob.Log();
        Click(kHangup);
        EXPECT_TRUE(bob.WaitForMessage("BYE sip:", 20s, 2)) << bob.Log();
        EXPECT_EQ(bob.WaitForExit(kE2EBound), 0) << bob.Log();
    }

    E2ESipp dora(m_dir, "dora");
    {
        SCOPED_TRACE("the peer calls in: the face shows the caller and rings; a click on the line answers");
        ASSERT_TRUE(dora.Start("face_caller_held.xml", proxy,
                               {"-s", "alice", "-key", "domain", "example.test", "-key", "caller",
                                "Dora Caller", "-key", "user", "dora", "-m", "1", "-timeout", "300s"},
                               0, true));
        EXPECT_TRUE(Shows(kIncomingCallerText, "incoming_line1"));
        Shot("face5_ringing");
        EXPECT_TRUE(Changes(kLine1)) << "the ringing line does not blink";
        Click(kLine1);
        // The caller acknowledges the answer.
        EXPECT_TRUE(dora.WaitForMessage("ACK sip:", kE2EBound)) << dora.Log();
        Shot("face6_answered");
    }
    {
        SCOPED_TRACE("selecting another line holds the call; selecting its line again resumes it");
        Click(kLine2);
        EXPECT_TRUE(dora.WaitForMessage("c=IN IP4 0.0.0.0", kE2EBound)) << dora.Log();
        Click(kLine1);
        // Our INVITE, the one that held and the one that resumed.
        EXPECT_TRUE(dora.WaitForMessage("INVITE sip:", 20s, 3)) << dora.Log();
    }
    E2ESipp eve(m_dir, "eve");
    {
        SCOPED_TRACE("a second incoming call shows on the next line");
        ASSERT_TRUE(
            eve.Start("face_caller_rings.xml", proxy,
                      {"-s", "alice", "-key", "domain", "example.test", "-key", "caller", "Eve Second",
                       "-key", "user", "eve", "-m", "1", "-d", "600000", "-timeout", "600s"},
                      0, true));
        EXPECT_TRUE(eve.WaitForMessage("SIP/2.0 180", kE2EBound)) << eve.Log();
        EXPECT_TRUE(Shows(kIncomingCallerText, "incoming_line2"));
        EXPECT_TRUE(Changes(kLine2)) << "the second ringing line does not blink";
        Shot("face7_second_call");
    }
    {
        SCOPED_TRACE(
            "hang-up refuses the ringing call the display names, then ends the call on the selected line");
        Click(kHangup);
        EXPECT_TRUE(eve.WaitForMessage("SIP/2.0 486", kE2EBound)) << eve.Log();
        Click(kHangup);
        EXPECT_EQ(dora.WaitForExit(kE2EBound), 0) << dora.Log();
    }
    eve.Stop();
    EXPECT_EQ(m_program.Stop(), 0);
    EXPECT_FALSE(E2EHasSanitizerReport(m_program.Log()));
}

// A person can refuse a call that rings: a click on hang-up, or Ctrl+H, answers the caller
// 486 Busy Here; and can end a call of their own that still rings at the far end: the
// first click on hang-up sends the CANCEL.
TEST_F(FaceAgainstPeers, HangUpRefusesARingingCallAndCancelsOnesOwnRingingCall)
{
    const std::string proxy = "127.0.0.1:" + std::to_string(m_kamailio.Port());
    ASSERT_NO_FATAL_FAILURE(StartFace(Desktop::WindowManagerOnly));
    EXPECT_TRUE(Shows(kMessageText, "registered"));
    const struct {
        const char* name;
        const char* user;
        bool byKey;
    } callers[] = {{"a click on hang-up", "dora", false}, {"Ctrl+H", "eve", true}};
    for (const auto& c : callers) {
        SCOPED_TRACE(c.name);
        E2ESipp caller(m_dir, c.user);
        ASSERT_TRUE(caller.Start("face_caller_refused.xml", proxy,
                                 {"-s", "alice", "-key", "domain", "example.test", "-key", "caller",
                                  "Dora Caller", "-key", "user", c.user, "-m", "1", "-timeout", "300s"},
                                 0, true));
        EXPECT_TRUE(caller.WaitForMessage("SIP/2.0 180", kE2EBound)) << caller.Log();
        EXPECT_TRUE(Shows(kIncomingCallerText, "incoming_line1"));
        Shot(std::string("face_refuse_ringing_") + c.user);
        if (c.byKey)
            Key("ctrl+h");
        else
            Click(kHangup);
        EXPECT_TRUE(caller.WaitForMessage("SIP/2.0 486", kE2EBound)) << caller.Log();
        EXPECT_EQ(caller.WaitForExit(kE2EBound), 0) << caller.Log();
        EXPECT_TRUE(Shows(kMessageText, "registered")) << "the face does not read as before the call";
    }
    {
        SCOPED_TRACE("one's own call rings at the far end: a click on hang-up cancels it");
        E2ESipp bob(m_dir, "bob");
        ASSERT_TRUE(
            bob.Start("uas_ring_cancel.xml", proxy, {"-m", "1", "-timeout", "300s"}, m_bobPort, true));
        Type(kNumber);
        Click(kDial);
        EXPECT_TRUE(bob.WaitForMessage(std::string("INVITE sip:") + kNumber + "@example.test", kE2EBound))
            << bob.Log();
        EXPECT_TRUE(Shows(kMessageText, "remote_ringing"));
        Shot("face_own_call_ringing");
        Click(kHangup);
        EXPECT_TRUE(bob.WaitForMessage("CANCEL sip:", kE2EBound)) << bob.Log();
        EXPECT_EQ(bob.WaitForExit(kE2EBound), 0) << bob.Log();
    }
    EXPECT_EQ(m_program.Stop(), 0);
    EXPECT_FALSE(E2EHasSanitizerReport(m_program.Log()));
}

// A ringing call brings the face up without the keyboard: keys typed on the face as the
// call comes are all kept (none is lost while the face is brought up), and keys typed in
// another window stay there (a Return meant for it never answers or dials on the phone).
TEST_F(FaceAgainstPeers, ARingingCallRaisesTheFaceWithoutTakingTheKeyboardOrLosingAKey)
{
    const std::string proxy = "127.0.0.1:" + std::to_string(m_kamailio.Port());
    ASSERT_NO_FATAL_FAILURE(StartFace(Desktop::WindowManagerOnly));
    EXPECT_TRUE(Shows(kMessageText, "registered"));
    const std::vector<std::string> callerArgs = {"-s",   "alice",  "-key",        "domain",   "example.test",
                                                 "-key", "caller", "Dora Caller", "-key",     "user",
                                                 "dora", "-m",     "1",           "-timeout", "300s"};
    {
        SCOPED_TRACE("a number typed on the face as a call comes in");
        // The caller gives up 2 s after its call rang.
        E2ESipp dora(m_dir, "dora");
        std::vector<std::string> args = callerArgs;
        args.insert(args.end(), {"-d", "2000"});
        ASSERT_TRUE(dora.Start("face_caller_rings.xml", proxy, args, 0, true));
        // Repeated digits: a key whose release was lost would take no second press.
        const std::string number = "555112233445566778899";
        Type(number);
        EXPECT_TRUE(dora.WaitForMessage("SIP/2.0 180", kE2EBound)) << dora.Log();
        Key("Return");
        EXPECT_TRUE(m_kamailio.Process().WaitForText("INVITE sip:" + number + "@example.test", kE2EBound))
            << m_kamailio.Log();
        EXPECT_EQ(dora.WaitForExit(kE2EBound), 0) << dora.Log();
        // The call dialled, refused by the proxy, is let go.
        EXPECT_TRUE(Shows(kMessageText, "registered"));
    }
    {
        SCOPED_TRACE("a person types in another window over the face as a call comes in");
        qztest::XvfbClient other(m_server.Display(), {"xmessage", "-geometry", "400x500+0+0", "typing here"});
        std::string window;
        ASSERT_TRUE(qztest::WaitFor([&] {
            window = Xdotool("search --onlyvisible --class xmessage");
            return !window.empty();
        })) << "no other window";
        window = window.substr(0, window.find('\n'));
        Xdotool("windowactivate --sync " + window);
        ASSERT_EQ(Xdotool("getwindowfocus"), window + "\n");
        E2ESipp eve(m_dir, "eve");
        ASSERT_TRUE(eve.Start("face_caller_refused.xml", proxy, callerArgs, 0, true));
        EXPECT_TRUE(eve.WaitForMessage("SIP/2.0 180", kE2EBound)) << eve.Log();
        // Brought up over the other window: its ringing line shows.
        EXPECT_TRUE(Shows(kIncomingCallerText, "incoming_line1"));
        Shot("face_raised_over_other_window", true);
        EXPECT_EQ(Xdotool("getwindowfocus"), window + "\n") << "the face took the keyboard";
        Xdotool("key --delay 60 Return");
        Click(kHangup);
        EXPECT_TRUE(eve.WaitForMessage("SIP/2.0 486", kE2EBound))
            << eve.Log() << "the Return answered the call";
        EXPECT_EQ(eve.WaitForExit(kE2EBound), 0) << eve.Log();
    }
    EXPECT_EQ(m_program.Stop(), 0);
    EXPECT_FALSE(E2EHasSanitizerReport(m_program.Log()));
}

// What went wrong is said where a person looks: a registrar that refuses the password is
// named with its reason (not as a time-out), and a call the proxy refuses shows its
// reason on its line for a while before the face reads as it did before the call.
TEST_F(FaceAgainstPeers, AWrongPasswordShowsTheRefusalAndARefusedCallShowsItsReason)
{
    {
        SCOPED_TRACE("kamailio refuses a wrong password: the status names the refusal");
        m_phone.SetString("general:Password", "not-alice-secret");
        ASSERT_NO_FATAL_FAILURE(StartFace(Desktop::WindowManagerOnly, false));
        ASSERT_TRUE(m_kamailio.Process().WaitForText("authorization alice", E2EPhoneProgram::kStartBound));
        EXPECT_TRUE(Shows(kMessageText, "register_refused"));
        Shot("face_refused_login");
        EXPECT_EQ(m_program.Stop(), 0);
    }
    {
        SCOPED_TRACE("the right password; a number nobody has is refused 404, its reason shows, then goes");
        m_phone.SetString("general:Password", "alice-secret");
        ASSERT_NO_FATAL_FAILURE(StartFace(Desktop::WindowManagerOnly, false));
        ASSERT_TRUE(m_kamailio.Process().WaitForText("REGISTER of sip:alice@example.test",
                                                     E2EPhoneProgram::kStartBound));
        EXPECT_TRUE(Shows(kMessageText, "registered"));
        Type("5550199");
        Click(kDial);
        ASSERT_TRUE(m_kamailio.Process().WaitForText("INVITE sip:5550199@example.test", kE2EBound));
        EXPECT_TRUE(Shows(kMessageText, "call_refused_404"));
        Shot("face_call_refused");
        EXPECT_TRUE(Shows(kMessageText, "registered")) << "the face does not read as before the call";
        EXPECT_EQ(m_program.Stop(), 0);
        EXPECT_FALSE(E2EHasSanitizerReport(m_program.Log()));
    }
}

TEST_F(FaceAgainstPeers, ClosedToTheTrayThenTheTrayMenusExitUnregistersAndEndsWithZero)
{
    ASSERT_NO_FATAL_FAILURE(StartFace(Desktop::TrayHost));
    {
        SCOPED_TRACE("closing the window hides it to the tray");
        Click(kClose);
        EXPECT_TRUE(FaceHidden()) << "the face is still shown";
    }
    {
        SCOPED_TRACE("the tray menu's Exit un-registers and ends the program with 0");
        ChooseFromTrayMenu(TrayEntry::Exit);
        EXPECT_EQ(m_program.WaitForExit(kE2EBound), 0) << m_program.Log();
        EXPECT_TRUE(Contains(LastSavedRegister(m_kamailio.Log()), "expires 0"))
            << LastSavedRegister(m_kamailio.Log());
        EXPECT_FALSE(E2EHasSanitizerReport(m_program.Log()));
    }
}

// A person resting the pointer on a face button reads its tool-tip. At a first start,
// once the tuning wizard was cancelled, tool-tips showed as black boxes under a window
// manager without compositing; and a tip, once shown, stayed on screen through clicks and
// moves to other buttons, whose tips never showed.
TEST_F(FaceAgainstPeers, AButtonsToolTipShowsItsTextAfterTheWizardWasCancelled)
{
    m_phone.SetDword("audio_tuning_wizard:ShownAudioTuningWizardOnce", 0);
    ASSERT_NO_FATAL_FAILURE(StartFace(Desktop::WindowManagerOnly, false));
    Window wizard;
    ASSERT_TRUE(WaitForWindow([](const Window& w) { return w.w == 480 && w.h == 330; }, &wizard))
        << "the tuning wizard did not show";
    // Its Cancel button (ui/dialogs/CZelTuningWizard.cpp).
    Xdotool("mousemove --window " + wizard.id + " " + std::to_string(380 + 42) + " " +
            std::to_string(286 + 15) + " click 1");
    ASSERT_TRUE(qztest::WaitFor([&] {
        const std::vector<Window> shown = ShownWindows();
        return std::none_of(shown.begin(), shown.end(), [&](const Window& w) { return w.id == wizard.id; });
    })) << "the wizard stays";
    FollowFace();
    Xdotool("mousemove --sync " + std::to_string(kAway.left) + " " + std::to_string(kAway.top));
    const std::vector<Window> before = ShownWindows();
    const int32_t x = m_x + (kMenuButton.left + kMenuButton.right) / 2;
    const int32_t y = m_y + (kMenuButton.top + kMenuButton.bottom) / 2;
    Xdotool("mousemove --sync " + std::to_string(x) + " " + std::to_string(y) + " mousemove --sync " +
            std::to_string(x + 1) + " " + std::to_string(y));
    // A tool-tip: a small window besides those the program showed before.
    auto shownTips = [&] {
        std::vector<Window> tips;
        for (const Window& shown : ShownWindows())
            if (shown.h < 100 &&
                std::none_of(before.begin(), before.end(), [&](const Window& w) { return w.id == shown.id; }))
                tips.push_back(shown);
        return tips;
    };
    Window tip;
    ASSERT_TRUE(qztest::WaitFor([&] {
        const std::vector<Window> tips = shownTips();
        if (tips.empty())
            return false;
        tip = tips.front();
        return true;
    })) << "no tool-tip shows";
    // Its text on its background: a black box has one colour.
    size_t colours = 0;
    EXPECT_TRUE(qztest::WaitFor([&] {
        qztest::Screen screen;
        if (!qztest::GrabScreen(m_server.Display(), &screen))
            return false;
        std::set<QzCOLORREF> seen;
        for (int32_t row = std::max(0, tip.y); row < std::min(screen.height, tip.y + tip.h); ++row)
            for (int32_t col = std::max(0, tip.x); col < std::min(screen.width, tip.x + tip.w); ++col)
                seen.insert(screen.At(col, row));
        colours = seen.size();
        return colours > 2;
    })) << "the tool-tip at "
        << tip.x << "," << tip.y << " " << tip.w << "x" << tip.h << " shows " << colours << " colour(s)";
    Shot("face_tool_tip", true);
    {
        SCOPED_TRACE("moved onto the dial button: the menu's tip goes, the dial's shows; a click hides it");
        const int32_t dialX = m_x + (kDial.left + kDial.right) / 2;
        const int32_t dialY = m_y + (kDial.top + kDial.bottom) / 2;
        Xdotool("mousemove --sync " + std::to_string(dialX) + " " + std::to_string(dialY));
        // GTK puts a tip under the pointer: the dial's shows below the dial, and alone.
        std::vector<Window> tips;
        EXPECT_TRUE(qztest::WaitFor([&] {
            tips = shownTips();
            return tips.size() == 1 && tips.front().y > dialY;
        })) << tips.size()
            << " tool-tip(s), the first at "
            << (tips.empty() ? std::string("-") : std::to_string(tips.front().y)) << " for the dial at "
            << dialY;
        Xdotool("click 1");
        EXPECT_TRUE(qztest::WaitFor([&] { return shownTips().empty(); })) << "the dial's tool-tip stays";
    }
    Xdotool("mousemove --sync " + std::to_string(kAway.left) + " " + std::to_string(kAway.top));
    EXPECT_EQ(m_program.Stop(), 0);
    EXPECT_FALSE(E2EHasSanitizerReport(m_program.Log()));
}

// The menu button opens the menu window and closes it again, from the first click after
// the tuning wizard of a first start was cancelled on.
TEST_F(FaceAgainstPeers, TheMenuButtonOpensAndClosesTheMenuWindowFromTheFirstClickAfterTheWizard)
{
    m_phone.SetDword("audio_tuning_wizard:ShownAudioTuningWizardOnce", 0);
    ASSERT_NO_FATAL_FAILURE(StartFace(Desktop::WindowManagerOnly, false));
    Window wizard;
    ASSERT_TRUE(WaitForWindow([](const Window& w) { return w.w == 480 && w.h == 330; }, &wizard))
        << "the tuning wizard did not show";
    // Its Cancel button (ui/dialogs/CZelTuningWizard.cpp).
    Xdotool("mousemove --window " + wizard.id + " " + std::to_string(380 + 42) + " " +
            std::to_string(286 + 15) + " click 1");
    ASSERT_TRUE(qztest::WaitFor([&] {
        const std::vector<Window> shown = ShownWindows();
        return std::none_of(shown.begin(), shown.end(), [&](const Window& w) { return w.id == wizard.id; });
    })) << "the wizard stays";
    FollowFace();
    auto menuShown = [&] {
        const std::vector<Window> shown = ShownWindows();
        return std::any_of(shown.begin(), shown.end(),
                           [](const Window& w) { return w.w == kMenuWidth && w.h == kMenuHeight; });
    };
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Click(kMenuButton);
        EXPECT_TRUE(qztest::WaitFor(menuShown)) << "the menu window did not open";
        Shot("face_menu_open_" + std::to_string(round), true);
        if (round > 1) {
            // A person works in the menu window first: it has the keyboard.
            Window menu;
            ASSERT_TRUE(WaitForWindow([](const Window& w) { return w.w == kMenuWidth && w.h == kMenuHeight; },
                                      &menu));
            Xdotool("mousemove --sync " + std::to_string(menu.x + menu.w / 2) + " " +
                    std::to_string(menu.y + menu.h / 2) + " click 1");
        }
        Click(kMenuButton);
        EXPECT_TRUE(qztest::WaitFor([&] { return !menuShown(); })) << "the menu window stays open";
        Shot("face_menu_closed_" + std::to_string(round), true);
    }
    EXPECT_EQ(m_program.Stop(), 0);
    EXPECT_FALSE(E2EHasSanitizerReport(m_program.Log()));
}

TEST_F(FaceAgainstPeers, ClosedToTheTrayItsMenuShowsItAgain)
{
    ASSERT_NO_FATAL_FAILURE(StartFace(Desktop::TrayHost));
    Click(kClose);
    EXPECT_TRUE(FaceHidden()) << "the face is still shown";
    ChooseFromTrayMenu(TrayEntry::ShowThePhone);
    EXPECT_TRUE(FaceShown()) << "the face did not come back";
    EXPECT_EQ(m_program.Stop(), 0);
}

// Ended as the session ends it while its tray menu is open: the menu goes with the
// program, which un-registers and ends with 0 without waiting for the menu to be closed.
TEST_F(FaceAgainstPeers, EndedWhileItsTrayMenuIsOpenItUnregistersAndEndsWithZero)
{
    ASSERT_NO_FATAL_FAILURE(StartFace(Desktop::TrayHost));
    Click(kClose);
    EXPECT_TRUE(FaceHidden()) << "the face is still shown";
    Window menu;
    ASSERT_NO_FATAL_FAILURE(OpenTrayMenu(&menu));
    EXPECT_EQ(m_program.Stop(), 0) << m_program.Log();
    EXPECT_TRUE(Contains(LastSavedRegister(m_kamailio.Log()), "expires 0"))
        << LastSavedRegister(m_kamailio.Log());
    EXPECT_FALSE(E2EHasSanitizerReport(m_program.Log()));
}

// GNOME shows no tray icons: a face hidden to a tray nobody shows could never come back.
TEST_F(FaceAgainstPeers, ClosedWithoutATrayHostItIsMinimisedAndComesBackFromTheWindowManager)
{
    ASSERT_NO_FATAL_FAILURE(StartFace(Desktop::WindowManagerOnly));
    ASSERT_TRUE(WindowState("Normal")) << "openbox did not manage the face";
    Click(kClose);
    EXPECT_TRUE(WindowState("Iconic")) << "the face was not minimised";
    // As a task bar does when the person picks the phone.
    Xdotool("windowactivate --sync " + m_window);
    EXPECT_TRUE(WindowState("Normal")) << "the face did not come back";
    EXPECT_EQ(m_program.Stop(), 0);
    EXPECT_FALSE(E2EHasSanitizerReport(m_program.Log()));
}

// GNOME shows no tray icon: the face has a title for the task bar and Alt+Tab, and its
// right-click menu holds the Exit, which un-registers and ends the program with 0.
TEST_F(FaceAgainstPeers, WithoutATrayHostTheFaceIsNamedAndItsRightClickMenuExits)
{
    ASSERT_NO_FATAL_FAILURE(StartFace(Desktop::WindowManagerOnly));
    ASSERT_TRUE(WindowState("Normal")) << "openbox did not manage the face";
    for (const char* property : {"WM_NAME", "_NET_WM_NAME"}) {
        const std::string value = QzCommandOutput("xprop -id " + m_window + " " + property + " 2>/dev/null");
        EXPECT_TRUE(Contains(value, "= \"wembrel\"")) << value;
    }
    // Pressed on the face, the menu opens at the pointer; Exit is its last entry.
    const std::vector<Window> before = ShownWindows();
    Click(kMessageText, 3);
    Window menu;
    ASSERT_TRUE(qztest::WaitFor([&] {
        for (const Window& shown : ShownWindows())
            if (shown.id != m_window && shown.h > 32 &&
                std::none_of(before.begin(), before.end(),
                             [&](const Window& b) { return b.id == shown.id; })) {
                menu = shown;
                return true;
            }
        return false;
    })) << "no account menu";
    Shot("face_account_menu_exit", true);
    Xdotool("mousemove --sync " + std::to_string(menu.x + menu.w / 2) + " " +
            std::to_string(menu.y + menu.h - 12) + " click 1");
    EXPECT_EQ(m_program.WaitForExit(kE2EBound), 0) << m_program.Log();
    EXPECT_TRUE(Contains(LastSavedRegister(m_kamailio.Log()), "expires 0"))
        << LastSavedRegister(m_kamailio.Log());
    // The null devices it was given need no sound card.
    EXPECT_FALSE(Contains(m_program.Log(), "no sound card")) << m_program.Log();
    EXPECT_FALSE(E2EHasSanitizerReport(m_program.Log()));
}

// A second start hands over to the running phone and brings its face back, from the tray
// or from the task bar.
TEST_F(FaceAgainstPeers, ASecondStartBringsBackAFaceClosedToTheTray)
{
    ASSERT_NO_FATAL_FAILURE(StartFace(Desktop::TrayHost));
    Click(kClose);
    EXPECT_TRUE(FaceHidden()) << "the face is still shown";
    E2EProcess second;
    ASSERT_TRUE(StartProgram(second, {}, "second.log"));
    EXPECT_EQ(second.WaitForExit(E2EPhoneProgram::kStartBound), 255) << second.Log();
    EXPECT_TRUE(FaceShown()) << "the face did not come back";
    EXPECT_EQ(m_program.Stop(), 0);
}

TEST_F(FaceAgainstPeers, ASecondStartBringsBackAMinimisedFace)
{
    ASSERT_NO_FATAL_FAILURE(StartFace(Desktop::WindowManagerOnly));
    ASSERT_TRUE(WindowState("Normal")) << "openbox did not manage the face";
    Click(kClose);
    EXPECT_TRUE(WindowState("Iconic")) << "the face was not minimised";
    E2EProcess second;
    ASSERT_TRUE(StartProgram(second, {}, "second.log"));
    EXPECT_EQ(second.WaitForExit(E2EPhoneProgram::kStartBound), 255) << second.Log();
    EXPECT_TRUE(WindowState("Normal")) << "the face did not come back";
    EXPECT_EQ(m_program.Stop(), 0);
}

// The provider's message file, fetched from a web server at start: the message shows at
// the bottom right of the desktop and asks its category's question, which a person answers
// No; a click on its text opens its address through the desktop's opener (a stand-in that
// notes its argument) and closes it. F9 shows the trace's window with the REGISTER as it was
// sent, a person copies it from there, and F9 hides it again.
TEST_F(FaceAgainstPeers, AServerMessageShowsAtTheBottomRightAndF9ShowsTheRegisterSentInTheTraceWindow)
{
    LocalHttpServer http;
    const std::string address = "https://example.test/offer?from=message";
    http.SetAnswer("/messages", "200 OK",
                   "MessageID1=e2e-offer\r\n"
                   "MessageText1=\"Free calls this weekend!\\nClick here to read more.\"\r\n"
                   "MessageURL1=" +
                       address +
                       "\r\n"
                       "MessageDisplayInSeconds1=600\r\n"
                       "MessageShowAgainQuestionCategory1=offers\r\n"
                       "MessageShowAgainQuestionTitle1=Offers\r\n"
                       "MessageShowAgainQuestionText1=\"Show offers again?\"\r\n");
    m_phone.SetString("message_window_settings:CheckForMessagesURL", http.Url("/messages").c_str());
    // The trace's window beside the face, not over it.
    m_phone.SetDword("diagnostics_window:x", 320);
    m_phone.SetDword("diagnostics_window:y", 0);
    m_phone.SetDword("diagnostics_window:width", 450);
    m_phone.SetDword("diagnostics_window:height", 570);
    const std::filesystem::path bin = m_phone.Dir() / "bin";
    const std::filesystem::path opened = m_phone.Dir() / "opened.txt";
    std::filesystem::create_directories(bin);
    const std::filesystem::path opener =
        m_phone.Dir().Write("bin/xdg-open", "#!/bin/sh\nprintf '%s' \"$1\" > '" + opened.string() + "'\n");
    std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
    auto read = [](const std::filesystem::path& path) {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    m_environment.push_back("PATH=" + bin.string() + ":" + std::getenv("PATH"));
    ASSERT_NO_FATAL_FAILURE(StartFace(Desktop::WindowManagerOnly));

    Window message;
    auto messageShown = [&] {
        for (const Window& window : ShownWindows())
            if (window.w == kMessageWidth && window.h == kMessageHeight) {
                message = window;
                return true;
            }
        return false;
    };
    {
        SCOPED_TRACE("the message shows at the bottom right and asks its question once");
        ASSERT_TRUE(qztest::WaitFor(messageShown)) << "no message window";
        EXPECT_EQ(message.x + message.w, 800);
        EXPECT_EQ(message.y + message.h, 600);
        std::string question;
        ASSERT_TRUE(qztest::WaitFor([&] {
            question = Xdotool("search --onlyvisible --pid " + std::to_string(m_program.Pid()) +
                               " --all --name '^Offers$'");
            return !question.empty();
        })) << "no question";
        question = question.substr(0, question.find('\n'));
        // Closing the box answers No.
        Xdotool("windowactivate --sync " + question);
        Xdotool("key --delay 60 Escape");
        uint32_t ignored = 7;
        EXPECT_TRUE(qztest::WaitFor([&] {
            return m_phone.GetDword("displayed_message_category_ignore:offers", &ignored) && ignored == 1;
        })) << "the answer was not kept: "
            << ignored;
    }
    {
        SCOPED_TRACE("a click on the text opens its address and closes the message");
        // The answer is written before the X server hears that its box is gone, and the
        // window manager takes the box's frame away later still: a click as soon as the
        // answer is kept could land on the box. A person clicks the text once it shows.
        const int32_t x = message.x + (kMessageArea.left + kMessageArea.right) / 2;
        const int32_t y = message.y + (kMessageArea.top + kMessageArea.bottom) / 2;
        ASSERT_TRUE(qztest::WaitFor([&] { return PointerOver(x, y, message.id); }))
            << "the message's text stays covered";
        Xdotool("click 1");
        EXPECT_TRUE(qztest::WaitFor([&] { return read(opened) == address; })) << "opened: " << read(opened);
        EXPECT_TRUE(qztest::WaitFor([&] { return !messageShown(); })) << "the message stays";
        uint32_t shown = 0;
        EXPECT_TRUE(m_phone.GetDword("displayed_message:e2e-offer", &shown) && shown == 1);
    }
    const std::string findTrace =
        "search --onlyvisible --pid " + std::to_string(m_program.Pid()) + " --all --name '^Diagnostics$'";
    {
        SCOPED_TRACE("F9 shows the trace's window; its text holds the REGISTER the registrar accepted");
        Key("F9");
        std::string trace;
        ASSERT_TRUE(qztest::WaitFor([&] {
            trace = Xdotool(findTrace);
            return !trace.empty();
        })) << "no diagnostics window";
        trace = trace.substr(0, trace.find('\n'));
        // The text is drawn as the window shows, not only after a resize.
        Window shown;
        ASSERT_TRUE(WaitForWindow([&](const Window& w) { return w.id == trace; }, &shown));
        size_t colours = 0;
        EXPECT_TRUE(qztest::WaitFor([&] { return (colours = ColoursShown(shown)) > 2; }))
            << "the trace's window shows " << colours << " colour(s)";
        Shot("face_trace_window", true);
        // The registrar's record of the authorised REGISTER names its call and sequence.
        const std::string log = m_kamailio.Log();
        const size_t line = log.rfind("REGISTER sip:");
        ASSERT_NE(line, std::string::npos) << log;
        const std::string request = log.substr(line, log.find('\n', line) - line);
        ASSERT_TRUE(Contains(request, "authorization alice")) << request;
        const size_t call = request.find(" call ") + 6;
        const size_t cseq = request.find(" cseq ") + 6;
        const std::string callId = request.substr(call, request.find(' ', call) - call);
        const std::string sequence = request.substr(cseq, request.find(' ', cseq) - cseq);
        // A person selects the whole text and copies it.
        Xdotool("windowactivate --sync " + trace);
        Xdotool("windowfocus --sync " + trace);
        std::string copied;
        EXPECT_TRUE(qztest::WaitFor([&] {
            Xdotool("key --delay 60 ctrl+a ctrl+c");
            copied = QzCommandOutput("xclip -o -selection clipboard 2>/dev/null");
            return Contains(copied, "Call-ID: " + callId);
        })) << "copied: "
            << copied;
        EXPECT_TRUE(Contains(copied, "CSeq: " + sequence + " REGISTER")) << copied;
        EXPECT_TRUE(Contains(copied, "Authorization: Digest username=\"alice\"")) << copied;
        EXPECT_FALSE(Contains(copied, "alice-secret")) << copied;
    }
    {
        SCOPED_TRACE("F9 in the trace's window hides it");
        Xdotool("key --delay 60 F9");
        EXPECT_TRUE(qztest::WaitFor([&] { return Xdotool(findTrace).empty(); })) << "the trace still shows";
    }
    EXPECT_EQ(m_program.Stop(), 0);
    EXPECT_FALSE(E2EHasSanitizerReport(m_program.Log()));
}

// The microphone meter follows the microphone while a call is up and is dark while none
// is: after calls it once stood fully lit on an idle face.
class FaceMeterAgainstPeers : public FaceAgainstPeers
{
  protected:
    void MorePeers(E2EKamailio::Options& options) override
    {
        options.users.push_back({"carol", "carol-secret"});
    }
};

TEST_F(FaceMeterAgainstPeers, TheMicrophoneMeterIsDarkOnceNoCallIsUp)
{
    // A tone the microphone hears for longer than the test runs.
    const std::string tone = (m_phone.Dir() / "tone.wav").string();
    ASSERT_EQ(std::system(("sox -n -r 8000 -c 1 -b 16 " + tone + " synth 600 sine 440 vol 0.8").c_str()), 0);
    m_phone.SetString("audio_devices:Input", ("wav:" + tone).c_str());
    E2EBaresip carol(m_dir);
    E2EBaresip::Options options;
    options.registrar = m_kamailio.Port();
    ASSERT_TRUE(carol.Start(options)) << carol.Log();
    ASSERT_NO_FATAL_FAILURE(StartFace(Desktop::WindowManagerOnly));
    // The dark meter is pictured from a face that is drawn and placed: a face only mapped
    // (a loaded machine paints it late) would never look like it again.
    ASSERT_TRUE(Shows(kMessageText, "registered"));
    const QzRect meter = Element(34, 238, 10, 124);
    QzHDC dark = Area(meter);
    ASSERT_NE(dark, nullptr);
    const auto isDark = [&] {
        QzHDC now = Area(meter);
        bool same = now != nullptr;
        for (int32_t y = 0; same && y < meter.bottom - meter.top; ++y)
            for (int32_t x = 0; same && x < meter.right - meter.left; ++x)
                same = QzGetPixel(now, x, y) == QzGetPixel(dark, x, y);
        QzDeleteDC(now);
        return same;
    };
    const auto count = [](const std::string& log, const std::string& text) {
        size_t n = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
            ++n;
        return n;
    };
    for (size_t call = 1; call <= 2; ++call) {
        SCOPED_TRACE("call " + std::to_string(call));
        Type("carol");
        Click(kDial);
        ASSERT_TRUE(qztest::WaitFor([&] { return count(carol.Log(), "Call established") >= call; }))
            << carol.Log();
        EXPECT_TRUE(qztest::WaitFor([&] { return !isDark(); })) << "the meter does not follow the microphone";
        Shot("meter_in_call_" + std::to_string(call));
        Click(kHangup);
        ASSERT_TRUE(qztest::WaitFor([&] {
            return count(m_kamailio.Log(), "NOTICE: <script>: BYE sip:carol") >= call;
        })) << m_kamailio.Log();
        EXPECT_TRUE(qztest::WaitFor(isDark)) << "the meter stays lit with no call up";
        Shot("meter_after_call_" + std::to_string(call));
    }
    QzDeleteDC(dark);
    EXPECT_EQ(m_program.Stop(), 0);
    EXPECT_FALSE(E2EHasSanitizerReport(m_program.Log()));
    carol.Stop();
}

} // namespace
