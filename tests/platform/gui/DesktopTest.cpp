// The desktop services on a real X server: class windows reach their procedure with
// creation, paint, mouse, key and close messages; template dialogs run modally with their
// controls; message boxes answer; the clipboard keeps text; tool-tips find their tool.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/gui/QzPlatformDialog.h"
#include "platform/gui/QzPlatformMenu.h"
#include "tests/support/QzPictureCompare.h"
#include "tests/support/QzXvfb.h"

namespace
{

using qztest::WaitFor;

struct Seen {
    uint32_t message;
    uintptr_t wParam;
    intptr_t lParam;
    QzHWND window;
};

std::mutex g_lock;
std::vector<Seen> g_seen;
std::atomic<bool> g_boundInCreate{false};
constexpr QzCOLORREF kBlue = QzRGB(0x20, 0x60, 0xc0);

intptr_t RecordingProc(QzHWND window, uint32_t message, uintptr_t wParam, intptr_t lParam)
{
    if (message == QZ_WM_CREATE)
        g_boundInCreate = QzGuiFromHwnd(window) != nullptr;
    if (message == QZ_WM_PAINT) {
        QzFillRect(reinterpret_cast<QzHDC>(wParam), {0, 0, 100, 60}, kBlue);
        return 0;
    }
    {
        std::lock_guard<std::mutex> lock(g_lock);
        g_seen.push_back({message, wParam, lParam, window});
    }
    if (message == QZ_WM_CLOSE)
        return 0; // kept: the test closes it
    return QzMsgDefWindowProc(window, message, wParam, lParam);
}

bool SawMessage(uint32_t message, uintptr_t wParam = ~uintptr_t{0}, intptr_t lParam = -1)
{
    std::lock_guard<std::mutex> lock(g_lock);
    for (const Seen& s : g_seen)
        if (s.message == message && (wParam == ~uintptr_t{0} || s.wParam == wParam) &&
            (lParam == -1 || s.lParam == lParam))
            return true;
    return false;
}

// Whether this window heard the message with these parameters.
bool WindowSaw(QzHWND window, uint32_t message, uintptr_t wParam, intptr_t lParam)
{
    std::lock_guard<std::mutex> lock(g_lock);
    for (const Seen& s : g_seen)
        if (s.window == window && s.message == message && s.wParam == wParam && s.lParam == lParam)
            return true;
    return false;
}

// Runs work on the GUI thread and waits for it.
class GuiThread
{
  public:
    GuiThread()
    {
        m_thread = std::thread([this] {
            if (!QzGuiInit()) {
                m_failed = true;
                return;
            }
            m_hidden = QzMsgCreateWindow("DesktopTestQuit", &QuitProc, nullptr);
            m_ready = true;
            QzGuiRunLoop();
        });
        WaitFor([&] { return m_ready.load() || m_failed.load(); });
    }
    ~GuiThread()
    {
        if (m_hidden != nullptr)
            QzMsgPostMessage(m_hidden, QZ_WM_APP, 0, 0);
        m_thread.join();
    }
    bool Ready() const { return m_ready; }
    // Runs fn there and returns once it has finished (or after 20 s).
    bool Run(std::function<void()> fn)
    {
        struct Job {
            std::function<void()> fn;
            std::atomic<bool> done{false};
        };
        auto* job = new Job{std::move(fn)};
        if (!QzGuiPost(
                [](void* p) {
                    auto* j = static_cast<Job*>(p);
                    j->fn();
                    j->done = true;
                },
                job)) {
            delete job;
            return false;
        }
        const bool finished = WaitFor([&] { return job->done.load(); });
        if (finished)
            delete job;
        return finished;
    }

  private:
    static intptr_t QuitProc(QzHWND window, uint32_t message, uintptr_t wParam, intptr_t lParam)
    {
        if (message == QZ_WM_APP) {
            QzMsgDestroyWindow(window);
            QzMsgPostQuitMessage(0);
            return 0;
        }
        return QzMsgDefWindowProc(window, message, wParam, lParam);
    }

    std::thread m_thread;
    std::atomic<bool> m_ready{false};
    std::atomic<bool> m_failed{false};
    QzHWND m_hidden = nullptr;
};

// A login dialog: an edit, a password, a check box, a choice and two buttons.
enum : uint32_t { kName = 10, kSecret = 11, kRemember = 12, kCountry = 13 };
const QzControlTemplate kControls[] = {
    {20, QzControlKind::Label, 10, 10, 200, 20, "Name:"},
    {kName, QzControlKind::Edit, 10, 30, 200, 24, ""},
    {kSecret, QzControlKind::Password, 10, 60, 200, 24, ""},
    {kRemember, QzControlKind::CheckBox, 10, 90, 200, 24, "_Remember"},
    {kCountry, QzControlKind::DropList, 10, 120, 200, 28, nullptr},
    {static_cast<uint32_t>(QZ_IDOK), QzControlKind::DefaultButton, 10, 160, 90, 30, "_OK"},
    {static_cast<uint32_t>(QZ_IDCANCEL), QzControlKind::Button, 120, 160, 90, 30, "_Cancel"},
};
const QzDialogTemplate kLogin{223, "Desktop test login", 220, 200, kControls, std::size(kControls)};

struct DialogRun {
    std::vector<uint32_t> commands;
    std::string name, secret, caption;
    bool remember = false;
    int32_t country = -1;
    bool destroyed = false;
};

bool LoginProc(QzHDLG dialog, uint32_t message, uintptr_t wParam, intptr_t lParam)
{
    if (message == QZ_WM_INITDIALOG) {
        auto* run = reinterpret_cast<DialogRun*>(lParam);
        QzGuiSetDialogData(dialog, run);
        QzGuiSetDlgItemText(dialog, kName, "alice");
        QzGuiSetDlgItemText(dialog, kSecret, "s3cret");
        QzGuiDropListAdd(dialog, kCountry, "Norway");
        QzGuiDropListAdd(dialog, kCountry, "Chile");
        QzGuiDropListSelect(dialog, kCountry, 1);
        QzGuiCheckDlgButton(dialog, kRemember, true); // quiet: no command
        EXPECT_FALSE(QzGuiCheckDlgButton(dialog, kName, true)) << "an edit is no check box";
        QzGuiPostDialogCommand(dialog, QZ_IDOK);
        return true;
    }
    auto* run = static_cast<DialogRun*>(QzGuiGetDialogData(dialog));
    if (message == QZ_WM_COMMAND) {
        run->commands.push_back(static_cast<uint32_t>(wParam));
        if (wParam == QZ_IDOK) {
            QzGuiGetDlgItemText(dialog, kName, &run->name);
            QzGuiGetDlgItemText(dialog, kSecret, &run->secret);
            run->remember = QzGuiIsDlgButtonChecked(dialog, kRemember);
            run->country = QzGuiDropListSelection(dialog, kCountry);
            QzGuiGetDialogCaption(dialog, &run->caption);
            QzGuiEndDialog(dialog, QZ_IDOK);
        }
        return true;
    }
    if (message == QZ_WM_DESTROY)
        run->destroyed = true;
    return false;
}

TEST(GuiDesktop, ClassWindowsDialogsMessageBoxesClipboardAndToolTips)
{
    qztest::Xvfb server;
    ASSERT_FALSE(server.Display().empty()) << "Xvfb did not start (is the xvfb package installed?)";
    qztest::UseDisplay(server.Display());
    GuiThread gui;
    ASSERT_TRUE(gui.Ready()) << "GTK did not start on " << server.Display();

    // A class window: created with its parameter, bound to its screen part at once.
    QzHWND window = nullptr;
    int param = 0;
    ASSERT_TRUE(gui.Run([&] {
        EXPECT_EQ(QzGuiRegisterClass({"DesktopTestClass", &RecordingProc, QZ_CS_DBLCLKS, nullptr, nullptr}),
                  0xC000);
        EXPECT_EQ(QzGuiRegisterClass({"desktoptestclass", &RecordingProc, 0, nullptr, nullptr}), 0)
            << "names ignore case";
        EXPECT_EQ(QzGuiCreateClassWindow("NoSuchClass", 0, "", 0, 0, 10, 10, nullptr), nullptr);
        window = QzGuiCreateClassWindow("DesktopTestClass", QZ_WS_EX_APPWINDOW, "desktop test window", 30, 20,
                                        100, 60, &param);
        QzGuiShowWindow(QzGuiFromHwnd(window), true);
    }));
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(g_boundInCreate.load());
    EXPECT_TRUE(SawMessage(QZ_WM_CREATE, 0, reinterpret_cast<intptr_t>(&param)));
    std::string found;
    ASSERT_TRUE(WaitFor([&] {
        found = QzCommandOutput("xdotool search --name 'desktop test window' 2>/dev/null");
        return !found.empty();
    }));
    const std::string id = found.substr(0, found.find('\n'));

    // Mouse and keys arrive as messages with the window's coordinates and virtual keys.
    QzCommandOutput("xdotool mousemove --sync 70 50 click 1 2>/dev/null");
    EXPECT_TRUE(WaitFor([] { return SawMessage(QZ_WM_LBUTTONUP, 0, QzMakePointParam(40, 30)); }));
    EXPECT_TRUE(SawMessage(QZ_WM_LBUTTONDOWN, 0, QzMakePointParam(40, 30)));
    QzCommandOutput("xdotool windowfocus " + id + " key F3 ctrl+b 2>/dev/null");
    // xdotool lets go of Ctrl before B.
    EXPECT_TRUE(WaitFor([] { return SawMessage(QZ_WM_KEYUP, 'B'); }));
    EXPECT_TRUE(SawMessage(QZ_WM_KEYDOWN, 0x72, 0));
    EXPECT_TRUE(SawMessage(QZ_WM_CHAR, 0x02, 2)) << "Ctrl+B types its control character";

    // A template dialog runs modally, its controls keep what is set, a posted press
    // reaches the procedure, and the result comes back.
    DialogRun run;
    int32_t result = 0;
    ASSERT_TRUE(gui.Run([&] {
        result = QzGuiDialogBox(QzGuiFromHwnd(window), kLogin, &LoginProc, reinterpret_cast<intptr_t>(&run));
    }));
    EXPECT_EQ(result, QZ_IDOK);
    EXPECT_EQ(run.commands, std::vector<uint32_t>{static_cast<uint32_t>(QZ_IDOK)});
    EXPECT_EQ(run.name, "alice");
    EXPECT_EQ(run.secret, "s3cret");
    EXPECT_TRUE(run.remember);
    EXPECT_EQ(run.country, 1);
    EXPECT_EQ(run.caption, "Desktop test login");
    EXPECT_TRUE(run.destroyed);

    // A message box: Enter picks the default answer (Yes).
    std::atomic<int32_t> answer{-1};
    std::thread presser([&] {
        std::string box;
        WaitFor([&] {
            box = QzCommandOutput("xdotool search --name 'Desktop test question' 2>/dev/null");
            return !box.empty();
        });
        const std::string boxId = box.substr(0, box.find('\n'));
        WaitFor([&] {
            QzCommandOutput("xdotool windowfocus " + boxId + " key Return 2>/dev/null");
            return answer.load() != -1;
        });
    });
    const bool asked = gui.Run([&] {
        answer = QzGuiMessageBox(QzGuiFromHwnd(window), "Remove it?", "Desktop test question",
                                 QZ_MB_YESNO | QZ_MB_ICONQUESTION);
    });
    presser.join();
    ASSERT_TRUE(asked);
    EXPECT_EQ(answer.load(), QZ_IDYES);

    // Clipboard, window text and tool-tips.
    ASSERT_TRUE(gui.Run([&] {
        EXPECT_TRUE(QzGuiSetClipboardText("sip:bob@example.com"));
        std::string text;
        EXPECT_TRUE(QzGuiGetClipboardText(&text));
        EXPECT_EQ(text, "sip:bob@example.com");
        const std::string long256(256, 'w');
        QzGuiSetWindowTitle(QzGuiFromHwnd(window), long256.c_str());
        EXPECT_EQ(QzGuiGetWindowTextLength(window), 256u);
        char small[8];
        EXPECT_EQ(QzGuiGetWindowText(window, small, sizeof small), 7u);
        EXPECT_STREQ(small, "wwwwwww");

        QzHTOOLTIPS tips = QzGuiCreateToolTips(QzGuiFromHwnd(window));
        EXPECT_TRUE(QzGuiSetToolTip(tips, 1, {0, 0, 50, 30}, "left", true));
        EXPECT_TRUE(QzGuiSetToolTip(tips, 2, {40, 0, 100, 30}, "right", true));
        EXPECT_FALSE(QzGuiSetToolTip(tips, 3, {0, 0, 1, 1}, "unknown", false));
        EXPECT_TRUE(QzGuiSetToolTip(tips, 1, {}, "left, renamed", false));
        EXPECT_TRUE(QzGuiToolTipAt(tips, 10, 10, &text));
        EXPECT_EQ(text, "left, renamed");
        EXPECT_TRUE(QzGuiToolTipAt(tips, 45, 10, &text));
        EXPECT_EQ(text, "right") << "the tool added last is on top";
        EXPECT_FALSE(QzGuiToolTipAt(tips, 10, 40, &text));
        QzGuiRemoveToolTip(tips, 2);
        QzGuiRemoveToolTip(tips, 3);
        EXPECT_TRUE(QzGuiToolTipAt(tips, 45, 10, &text));
        EXPECT_EQ(text, "left, renamed") << "the tool beneath shows once the one on top is taken";
        EXPECT_FALSE(QzGuiToolTipAt(tips, 60, 10, &text));
        QzGuiDestroyToolTips(tips);

        EXPECT_TRUE(QzGuiDestroyClassWindow(window));
        EXPECT_TRUE(QzGuiUnregisterClass("DesktopTestClass"));
        EXPECT_FALSE(QzGuiUnregisterClass("DesktopTestClass"));
    }));
    EXPECT_TRUE(SawMessage(QZ_WM_DESTROY));
}

} // namespace

namespace
{

// The test's class window, shown and found by xdotool; its X id as xdotool prints it.
std::string ShowTestWindow(GuiThread& gui, const char* className, const char* title, QzHWND* window)
{
    if (!gui.Run([&] {
            QzGuiRegisterClass({className, &RecordingProc, 0, nullptr, nullptr});
            *window = QzGuiCreateClassWindow(className, QZ_WS_EX_APPWINDOW, title, 10, 10, 100, 60, nullptr);
            QzGuiShowWindow(QzGuiFromHwnd(*window), true);
        }) ||
        *window == nullptr)
        return {};
    std::string found;
    WaitFor([&] {
        found = QzCommandOutput(std::string("xdotool search --name '") + title + "' 2>/dev/null");
        return !found.empty();
    });
    return found.substr(0, found.find('\n'));
}

// The text of the first shown label in a widget's tree.
void FindLabelText(GtkWidget* widget, gpointer p)
{
    auto* text = static_cast<std::string*>(p);
    if (!text->empty() || !gtk_widget_get_visible(widget))
        return;
    if (GTK_IS_LABEL(widget))
        *text = gtk_label_get_text(GTK_LABEL(widget));
    else if (GTK_IS_CONTAINER(widget)) // gtk_container_forall's own call (the program never makes it)
        GTK_CONTAINER_GET_CLASS(widget)->forall(GTK_CONTAINER(widget), TRUE, &FindLabelText, text);
}

// The texts of the tool-tips GTK has on screen now.
std::vector<std::string> ShownToolTips(GuiThread& gui)
{
    std::vector<std::string> texts;
    gui.Run([&] {
        GList* windows = gtk_window_list_toplevels();
        for (GList* item = windows; item != nullptr; item = item->next) {
            auto* window = static_cast<GtkWindow*>(item->data);
            if (gtk_window_get_type_hint(window) != GDK_WINDOW_TYPE_HINT_TOOLTIP ||
                !gtk_widget_get_visible(GTK_WIDGET(window)))
                continue;
            std::string text;
            FindLabelText(GTK_WIDGET(window), &text);
            texts.push_back(text);
        }
        g_list_free(windows);
    });
    return texts;
}

// Asked for a window's tool-tip before the window layer's own answer, it answers nothing
// and, once armed, holds the GUI thread as a machine under load does: longer than the
// toolkit keeps its quick "browse" showing after a tip went (half a second).
gboolean StallOnceOnToolTipQuery(GtkWidget*, gint, gint, gboolean, GtkTooltip*, gpointer armed)
{
    if (static_cast<std::atomic<bool>*>(armed)->exchange(false))
        std::this_thread::sleep_for(std::chrono::seconds(1));
    return FALSE;
}

bool KeyDown(GuiThread& gui, uint32_t virtualKey)
{
    bool down = false;
    gui.Run([&] { down = QzGuiAsyncKeyDown(virtualKey); });
    return down;
}

} // namespace

TEST(GuiDesktop, KeyPollAndKeyMessagesNameThePhysicalKeyThroughOneTable)
{
    qztest::Xvfb server;
    ASSERT_FALSE(server.Display().empty()) << "Xvfb did not start (is the xvfb package installed?)";
    qztest::UseDisplay(server.Display());
    GuiThread gui;
    ASSERT_TRUE(gui.Ready()) << "GTK did not start on " << server.Display();

    // The keys the element table and the settings name: held down, the poll sees them,
    // whichever window has the focus, and no other key; let go, it sees nothing.
    const struct {
        const char* xKey;
        uint32_t virtualKey;
    } keys[] = {
        {"F1", 0x70},     {"F12", 0x7B},         {"a", 'A'},       {"k", 'K'},          {"7", '7'},
        {"Insert", 0x2D}, {"Return", 0x0D},      {"Escape", 0x1B}, {"BackSpace", 0x08}, {"Tab", 0x09},
        {"KP_5", 0x65},   {"KP_Multiply", 0x6A}, {"KP_Add", 0x6B}, {"Control_L", 0x11}, {"Shift_R", 0x10},
        {"space", 0x20},  {"Delete", 0x2E},
    };
    for (const auto& k : keys) {
        SCOPED_TRACE(k.xKey);
        EXPECT_FALSE(KeyDown(gui, k.virtualKey));
        QzCommandOutput(std::string("xdotool keydown ") + k.xKey + " 2>/dev/null");
        EXPECT_TRUE(WaitFor([&] { return KeyDown(gui, k.virtualKey); }));
        EXPECT_FALSE(KeyDown(gui, k.virtualKey == 0x7A ? 0x7B : 0x7A)) << "only the key held is down";
        QzCommandOutput(std::string("xdotool keyup ") + k.xKey + " 2>/dev/null");
        EXPECT_TRUE(WaitFor([&] { return !KeyDown(gui, k.virtualKey); }));
    }
    EXPECT_FALSE(KeyDown(gui, 0));

    // Key messages name the key, not what Shift makes of it: Shift+1 is key '1' with
    // Shift and the character '!'; Shift+8 is key '8' and '*'.
    QzHWND window = nullptr;
    const std::string id = ShowTestWindow(gui, "KeyTestClass", "key test window", &window);
    ASSERT_FALSE(id.empty());
    QzCommandOutput("xdotool windowfocus --sync " + id +
                    " key shift+1 shift+8 KP_Multiply ctrl+v ctrl+5 alt+x Insert 2>/dev/null");
    EXPECT_TRUE(WaitFor([] { return SawMessage(QZ_WM_KEYUP, 0x2D); }));
    EXPECT_TRUE(SawMessage(QZ_WM_KEYDOWN, '1', 1));
    EXPECT_TRUE(SawMessage(QZ_WM_CHAR, '!', 1));
    EXPECT_TRUE(SawMessage(QZ_WM_KEYDOWN, '8', 1));
    EXPECT_TRUE(SawMessage(QZ_WM_CHAR, '*', 1));
    EXPECT_TRUE(SawMessage(QZ_WM_KEYDOWN, 0x6A, 0));
    EXPECT_TRUE(SawMessage(QZ_WM_CHAR, '*', 0));
    // Ctrl+V pastes: it types its control character, never a 'v' that would be dialled;
    // Ctrl with a digit and Alt with a letter type nothing.
    EXPECT_TRUE(SawMessage(QZ_WM_KEYDOWN, 'V', 2));
    EXPECT_TRUE(SawMessage(QZ_WM_CHAR, 0x16, 2));
    EXPECT_TRUE(SawMessage(QZ_WM_KEYDOWN, '5', 2));
    EXPECT_TRUE(SawMessage(QZ_WM_KEYDOWN, 'X', 4));
    for (uint32_t typed : {'v', '5', 'x'})
        EXPECT_FALSE(SawMessage(QZ_WM_CHAR, typed)) << static_cast<char>(typed);
    gui.Run([&] {
        QzGuiDestroyClassWindow(window);
        QzGuiUnregisterClass("KeyTestClass");
    });
}

TEST(GuiDesktop, TrayIconSaysWhetherAHostShowsItAndAWindowIconifies)
{
    qztest::Xvfb server("640x480x24");
    ASSERT_FALSE(server.Display().empty()) << "Xvfb did not start (is the xvfb package installed?)";
    qztest::UseDisplay(server.Display());
    GuiThread gui;
    ASSERT_TRUE(gui.Ready()) << "GTK did not start on " << server.Display();

    QzHBITMAP picture = QzCreateBitmap(16, 16, 1, 32, nullptr);
    ASSERT_NE(picture, nullptr);
    QzHTRAYICON icon = nullptr;
    ASSERT_TRUE(gui.Run([&] { icon = QzGuiAddTrayIcon(picture, "tray test", nullptr, nullptr); }));
    ASSERT_NE(icon, nullptr);
    bool embedded = true;
    gui.Run([&] { embedded = QzGuiTrayIconEmbedded(icon); });
    EXPECT_FALSE(embedded) << "no tray host runs yet";

    {
        // A tray host comes: it takes the icon in.
        qztest::XvfbClient host(server.Display(), {"trayer", "--edge", "top", "--SetDockType", "false",
                                                   "--transparent", "false", "--widthtype", "request"});
        EXPECT_TRUE(WaitFor([&] {
            gui.Run([&] { embedded = QzGuiTrayIconEmbedded(icon); });
            return embedded;
        })) << "trayer did not embed the icon";
    }
    // The host is gone: nothing shows the icon any more.
    EXPECT_TRUE(WaitFor([&] {
        gui.Run([&] { embedded = QzGuiTrayIconEmbedded(icon); });
        return !embedded;
    }));
    EXPECT_FALSE(QzGuiTrayIconEmbedded(nullptr));
    gui.Run([&] { QzGuiRemoveTrayIcon(icon); });
    QzDeleteBitmap(picture);

    // Iconified under a window manager, the window is in the iconic state the manager
    // keeps on it.
    qztest::XvfbClient manager(server.Display(), {"openbox"});
    ASSERT_TRUE(qztest::WaitForWindowManager(server.Display())) << "openbox did not start";
    QzHWND window = nullptr;
    const std::string id = ShowTestWindow(gui, "IconifyTestClass", "iconify test window", &window);
    ASSERT_FALSE(id.empty());
    EXPECT_TRUE(WaitFor([&] {
        return QzCommandOutput("xprop -id " + id + " WM_STATE 2>/dev/null").find("Normal") !=
               std::string::npos;
    })) << "openbox did not manage the window";
    gui.Run([&] { QzGuiIconifyWindow(QzGuiFromHwnd(window)); });
    EXPECT_TRUE(WaitFor([&] {
        return QzCommandOutput("xprop -id " + id + " WM_STATE 2>/dev/null").find("Iconic") !=
               std::string::npos;
    }));
    // Hidden and shown again, it is back from the task bar.
    gui.Run([&] {
        QzGuiShowWindow(QzGuiFromHwnd(window), false);
        QzGuiShowWindow(QzGuiFromHwnd(window), true);
    });
    EXPECT_TRUE(WaitFor([&] {
        return QzCommandOutput("xprop -id " + id + " WM_STATE 2>/dev/null").find("Normal") !=
               std::string::npos;
    })) << "the window came back iconified";
    gui.Run([&] {
        QzGuiDestroyClassWindow(window);
        QzGuiUnregisterClass("IconifyTestClass");
    });
}

// The keyboard passing between windows: each window hears that it came or went, and
// whether from (or to) a window of this program or of another; minimised and restored by
// the window manager, a window hears it.
TEST(GuiDesktop, AWindowHearsTheKeyboardComeAndGoAndWhoseWindowHadIt)
{
    qztest::Xvfb server("640x480x24");
    ASSERT_FALSE(server.Display().empty()) << "Xvfb did not start (is the xvfb package installed?)";
    qztest::UseDisplay(server.Display());
    qztest::XvfbClient manager(server.Display(), {"openbox"});
    ASSERT_TRUE(qztest::WaitForWindowManager(server.Display())) << "openbox did not start";
    GuiThread gui;
    ASSERT_TRUE(gui.Ready()) << "GTK did not start on " << server.Display();
    qztest::XvfbClient other(server.Display(), {"xlogo"});
    std::string foreign;
    ASSERT_TRUE(WaitFor([&] {
        foreign = QzCommandOutput("xdotool search --onlyvisible --class xlogo 2>/dev/null");
        return !foreign.empty();
    })) << "no window of another program";
    foreign = foreign.substr(0, foreign.find('\n'));
    QzHWND first = nullptr, second = nullptr;
    const std::string a = ShowTestWindow(gui, "FocusTestClass", "focus test first", &first);
    const std::string b = ShowTestWindow(gui, "FocusTestClass", "focus test second", &second);
    ASSERT_FALSE(a.empty());
    ASSERT_FALSE(b.empty());
    const auto activate = [](const std::string& id) {
        QzCommandOutput("xdotool windowactivate --sync " + id + " 2>/dev/null");
    };
    activate(foreign);
    ASSERT_TRUE(WaitFor(
        [&] { return WindowSaw(second, QZ_WM_KILLFOCUS, 0, 0) || WindowSaw(first, QZ_WM_KILLFOCUS, 0, 0); }));
    {
        std::lock_guard<std::mutex> lock(g_lock);
        g_seen.clear();
    }
    // Who hears what as the keyboard goes to a window: the one losing it and the one taking it.
    struct Heard {
        QzHWND window;
        uintptr_t state;
        intptr_t ours;
    };
    struct Step {
        const char* what;
        const std::string& to;
        std::vector<Heard> heard;
    } steps[] = {
        {"from another program", a, {{first, QZ_WA_ACTIVE, 0}}},
        {"between windows of ours", b, {{first, QZ_WA_INACTIVE, 1}, {second, QZ_WA_ACTIVE, 1}}},
        {"to another program", foreign, {{second, QZ_WA_INACTIVE, 0}}},
        {"back from another program", a, {{first, QZ_WA_ACTIVE, 0}}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        {
            std::lock_guard<std::mutex> lock(g_lock);
            g_seen.clear();
        }
        activate(step.to);
        for (const Heard& heard : step.heard) {
            EXPECT_TRUE(WaitFor([&] {
                return WindowSaw(heard.window, QZ_WM_ACTIVATE, heard.state, heard.ours);
            })) << (heard.state == QZ_WA_ACTIVE ? "taking" : "losing");
            const uint32_t focus = heard.state == QZ_WA_ACTIVE ? QZ_WM_SETFOCUS : QZ_WM_KILLFOCUS;
            EXPECT_TRUE(WaitFor([&] { return WindowSaw(heard.window, focus, 0, 0); }));
        }
    }
    QzCommandOutput("xdotool windowminimize --sync " + a + " 2>/dev/null");
    EXPECT_TRUE(
        WaitFor([&] { return WindowSaw(first, QZ_WM_SIZE, QZ_SIZE_MINIMIZED, QzMakePointParam(100, 60)); }));
    activate(a);
    EXPECT_TRUE(
        WaitFor([&] { return WindowSaw(first, QZ_WM_SIZE, QZ_SIZE_RESTORED, QzMakePointParam(100, 60)); }));
    gui.Run([&] {
        QzGuiDestroyClassWindow(first);
        QzGuiDestroyClassWindow(second);
        QzGuiUnregisterClass("FocusTestClass");
    });
}

// A window of ours that another client destroys (a tray host quitting takes the icon's
// window down with its own) turns GDK's next request on it into an X error that no trap
// covers; GDK's own handler ends the program on such an error.
TEST(GuiDesktop, AnXErrorOnAWindowAnotherClientDestroyedLeavesTheProgramRunning)
{
    qztest::Xvfb server("640x480x24");
    ASSERT_FALSE(server.Display().empty()) << "Xvfb did not start (is the xvfb package installed?)";
    qztest::UseDisplay(server.Display());
    GuiThread gui;
    ASSERT_TRUE(gui.Ready()) << "GTK did not start on " << server.Display();

    // A window the other client made and destroyed: its id names no window any more.
    Display* other = XOpenDisplay(server.Display().c_str());
    ASSERT_NE(other, nullptr);
    const Window gone = XCreateSimpleWindow(other, DefaultRootWindow(other), 0, 0, 10, 10, 0, 0, 0);
    XDestroyWindow(other, gone);
    XSync(other, False);
    XCloseDisplay(other);

    bool after = false;
    ASSERT_TRUE(gui.Run([&] {
        Display* display = gdk_x11_display_get_xdisplay(gdk_display_get_default());
        const unsigned char title[] = "x";
        XChangeProperty(display, gone, XA_WM_NAME, XA_STRING, 8, PropModeReplace, title, 1);
        XSync(display, False);
        after = true;
    }));
    EXPECT_TRUE(after);
    // The GUI thread still serves.
    QzHWND window = nullptr;
    EXPECT_FALSE(ShowTestWindow(gui, "AfterErrorClass", "after the error", &window).empty());
    gui.Run([&] {
        QzGuiDestroyClassWindow(window);
        QzGuiUnregisterClass("AfterErrorClass");
    });
}

// A popup menu opens where the pointer is (not as a framed window in the middle of the
// screen), shows its entries with the checked one marked, and answers the entry a click or
// the keyboard takes; dismissed, it answers 0.
TEST(GuiDesktop, APopupMenuOpensAtThePointerAndAnswersTheEntryTaken)
{
    qztest::Xvfb server("640x480x24");
    ASSERT_FALSE(server.Display().empty()) << "Xvfb did not start (is the xvfb package installed?)";
    qztest::UseDisplay(server.Display());
    GuiThread gui;
    ASSERT_TRUE(gui.Ready()) << "GTK did not start on " << server.Display();
    const QzMenuEntry entries[] = {{11, "&Show the phone", false},
                                   {22, "Proxy (default) - example.test: Registered", true},
                                   {33, "E&xit", false}};
    constexpr int kEntries = 3;

    struct Case {
        const char* what;
        std::string action; // xdotool's, with ENTRY standing for the middle of the entry clicked
        int entry;          // clicked, -1 for none
        uint32_t answer;
    };
    const Case cases[] = {
        {"a click on the last entry", "click 1", 2, 33},
        {"a click on the checked entry", "click 1", 1, 22},
        {"the key letter", "key x", -1, 33},
        {"the arrow keys and Enter", "key Down Down Return", -1, 22},
        {"Escape", "key Escape", -1, 0},
        {"a click beside the menu", "mousemove 600 440 click 1", -1, 0},
    };
    bool pictured = false;
    int32_t x = 40, y = 30;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new place each time: a move to where the pointer is already waits in vain.
        x += 8;
        y += 4;
        QzCommandOutput("xdotool mousemove --sync " + std::to_string(x) + " " + std::to_string(y) +
                        " 2>/dev/null");
        struct Job {
            const QzMenuEntry* entries;
            std::atomic<uint32_t> answer{99};
            std::atomic<bool> done{false};
        };
        auto job = std::make_unique<Job>();
        job->entries = entries;
        ASSERT_TRUE(QzGuiPost(
            [](void* p) {
                auto* j = static_cast<Job*>(p);
                j->answer = QzGuiTrackPopupMenu(nullptr, "Popup test", j->entries, kEntries);
                j->done = true;
            },
            job.get()));
        qztest::ShownWindow menu;
        ASSERT_TRUE(WaitFor([&] { return qztest::FindShownWindow("Popup test", &menu); })) << "no menu shows";
        EXPECT_LE(std::abs(menu.x - x), 2) << "not at the pointer but at " << menu.x << "," << menu.y;
        EXPECT_LE(std::abs(menu.y - y), 2) << "not at the pointer but at " << menu.x << "," << menu.y;
        if (!pictured) {
            pictured = true;
            QzHDC dc = qztest::GrabScreenPart(server.Display(), menu.x, menu.y, menu.w, menu.h);
            ASSERT_NE(dc, nullptr);
            EXPECT_TRUE(QzPictureMatches(dc, "popup_menu"));
            QzDeleteDC(dc);
        }
        std::string action = c.action;
        if (c.entry >= 0)
            action = "mousemove --sync " + std::to_string(menu.x + menu.w / 2) + " " +
                     std::to_string(menu.y + menu.h * (2 * c.entry + 1) / (2 * kEntries)) + " " + action;
        QzCommandOutput("xdotool " + action + " 2>/dev/null");
        ASSERT_TRUE(WaitFor([&] { return job->done.load(); })) << "the menu did not end";
        EXPECT_EQ(job->answer.load(), c.answer);
        EXPECT_TRUE(WaitFor([&] { return !qztest::FindShownWindow("Popup test", &menu); }))
            << "the menu stays";
    }
    {
        SCOPED_TRACE("closed by the program (an exit), unchosen");
        ASSERT_TRUE(gui.Run([] { QzGuiCancelPopupMenu(); })) << "none open: nothing happens";
        std::atomic<uint32_t> answer{99};
        ASSERT_TRUE(QzGuiPost(
            [](void* p) {
                static constexpr QzMenuEntry kOne[] = {{7, "One", false}};
                *static_cast<std::atomic<uint32_t>*>(p) = QzGuiTrackPopupMenu(nullptr, "Popup test", kOne, 1);
            },
            &answer));
        qztest::ShownWindow menu;
        ASSERT_TRUE(WaitFor([&] { return qztest::FindShownWindow("Popup test", &menu); })) << "no menu shows";
        ASSERT_TRUE(gui.Run([] { QzGuiCancelPopupMenu(); }));
        EXPECT_TRUE(WaitFor([&] { return answer.load() != 99; }));
        EXPECT_EQ(answer.load(), 0u);
        EXPECT_TRUE(WaitFor([&] { return !qztest::FindShownWindow("Popup test", &menu); }))
            << "the menu stays";
    }
}

// A window takes its pointer moves and presses itself, as the face does. A tool-tip shown
// there stayed on screen while the pointer went on to another button (whose tip never
// showed) or pressed: it goes as the pointer leaves its tool or presses, and the tool the
// pointer rests on shows its own.
TEST(GuiDesktop, AToolTipGoesWhenThePointerLeavesItsToolOrPressesAndTheNextToolShowsItsOwn)
{
    qztest::Xvfb server("640x480x24");
    ASSERT_FALSE(server.Display().empty()) << "Xvfb did not start (is the xvfb package installed?)";
    qztest::UseDisplay(server.Display());
    GuiThread gui;
    ASSERT_TRUE(gui.Ready()) << "GTK did not start on " << server.Display();
    QzCommandOutput("xdotool mousemove --sync 400 300 2>/dev/null");
    QzHWND window = nullptr;
    ASSERT_FALSE(ShowTestWindow(gui, "ToolTipTestClass", "tool tip test window", &window).empty());
    QzHTOOLTIPS tips = nullptr;
    std::atomic<bool> stall{false};
    ASSERT_TRUE(gui.Run([&] {
        GList* windows = gtk_window_list_toplevels();
        for (GList* item = windows; item != nullptr; item = item->next) {
            const char* title = gtk_window_get_title(GTK_WINDOW(item->data));
            if (title != nullptr && std::string(title) == "tool tip test window")
                g_signal_connect(item->data, "query-tooltip", G_CALLBACK(StallOnceOnToolTipQuery), &stall);
        }
        g_list_free(windows);
        tips = QzGuiCreateToolTips(QzGuiFromHwnd(window));
        QzGuiSetToolTip(tips, 1, {0, 0, 40, 60}, "left tool", true);
        QzGuiSetToolTip(tips, 2, {60, 0, 100, 60}, "right tool", true);
    }));
    qztest::ShownWindow shown;
    ASSERT_TRUE(WaitFor([&] { return qztest::FindShownWindow("tool tip test window", &shown); }));
    auto at = [&](int32_t x, int32_t y) {
        return "mousemove --sync " + std::to_string(shown.x + x) + " " + std::to_string(shown.y + y);
    };

    const struct {
        const char* what;
        std::string action; // xdotool's
        std::vector<std::string> tips;
        bool stalled = false; // the GUI thread held as the move's tip is asked for
    } steps[] = {
        {"resting on a tool shows its tip", at(20, 30), {"left tool"}},
        {"moved onto another tool: the first tip goes, the other's shows", at(80, 30), {"right tool"}},
        {"a press hides the tip", "click 1", {}},
        {"moved again on that tool, its tip comes back", at(81, 30), {"right tool"}},
        {"pressed again", "click 1", {}},
        // The toolkit's quick showing ends while the tip waits for its pause: the tip is
        // asked for again, not left out until the pointer moves.
        {"moved on that tool while the machine stalls, its tip still comes back",
         at(82, 30),
         {"right tool"},
         true},
        {"moved where no tool is, the tip goes", at(50, 30), {}},
        {"moved back onto the first tool, its tip shows", at(20, 31), {"left tool"}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        stall = step.stalled;
        QzCommandOutput("xdotool " + step.action + " 2>/dev/null");
        std::vector<std::string> seen;
        const bool reached = WaitFor([&] {
            seen = ShownToolTips(gui);
            return seen == step.tips;
        });
        EXPECT_TRUE(reached) << "shown: " << ::testing::PrintToString(seen);
        if (!reached)
            break; // the steps after build on this one
    }
    gui.Run([&] {
        QzGuiDestroyToolTips(tips);
        QzGuiDestroyClassWindow(window);
        QzGuiUnregisterClass("ToolTipTestClass");
    });
}

// A window call from another thread while GTK runs is the caller's fault: it stops the
// program where assertions are on, and in the optimised build it is refused and said.
TEST(GuiDesktop, AWindowCallOffTheGuiThreadIsCaught)
{
    // The forked child dies on its first step, before it could touch what the GUI thread holds.
    GTEST_FLAG_SET(death_test_style, "fast");
    qztest::Xvfb server("640x480x24");
    ASSERT_FALSE(server.Display().empty()) << "Xvfb did not start (is the xvfb package installed?)";
    qztest::UseDisplay(server.Display());
    GuiThread gui;
    ASSERT_TRUE(gui.Ready()) << "GTK did not start on " << server.Display();

    const QzMenuEntry entry{1, "Only", false};
    const struct {
        const char* name;
        std::function<bool()> refused; // the call made here, off the GUI thread
    } calls[] = {
        {"message box", [] { return QzGuiMessageBox(nullptr, "off the GUI thread", "x", QZ_MB_OK) == 0; }},
        {"key poll", [] { return !QzGuiAsyncKeyDown(0x7B); }},
        {"clipboard", [] { return !QzGuiSetClipboardText("x"); }},
        {"popup menu", [&] { return QzGuiTrackPopupMenu(nullptr, "Popup test", &entry, 1) == 0; }},
    };
    for (const auto& call : calls) {
        SCOPED_TRACE(call.name);
#ifdef NDEBUG
        EXPECT_TRUE(call.refused());
#else
        EXPECT_DEATH(call.refused(), "called off the GUI thread");
#endif
    }
}

TEST(GuiDesktop, MenuTextsMarkTheirKeyLetterAsTheToolkitReadsIt)
{
    const struct {
        const char* text;
        const char* shown;
    } cases[] = {
        {"E&xit", "E_xit"},
        {"&Show the phone", "_Show the phone"},
        {"Tom && Jerry", "Tom & Jerry"},
        {"proxy_1 - a.test", "proxy__1 - a.test"},
        {"trailing &", "trailing _"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(QzGuiMenuMnemonicText(c.text), c.shown) << c.text;
}
