// The window layer on a real X server (Xvfb, started here): a shaped window opened on its
// own GTK thread shows the picture its owner paints, only inside its shape; work posted
// from another thread runs on the GTK thread; closing frees everything.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <unistd.h>
#include <utility>

#include "platform/gui/QzPlatformGtk.h"
#include "platform/msg/QzPlatformMsg.h"
#include "tests/support/QzXvfb.h"

namespace
{

using qztest::GrabScreen;
using qztest::Screen;
using qztest::UseDisplay;
using qztest::WaitFor;
using qztest::Xvfb;

constexpr int32_t kX = 40, kY = 30, kW = 120, kH = 80;
constexpr QzCOLORREF kKey = QzRGB(255, 0, 255);
constexpr QzCOLORREF kFace = QzRGB(0x2a, 0x6f, 0xb8);
constexpr QzCOLORREF kBand = QzRGB(0xf2, 0xc1, 0x4e);
constexpr uint32_t kMsgPing = QZ_WM_APP + 1;
constexpr uint32_t kMsgClose = QZ_WM_APP + 2;

// The shape: the rectangle less a 20-pixel square at each of the left corners.
bool InShape(int32_t x, int32_t y)
{
    return !(x < 20 && (y < 20 || y >= kH - 20));
}

// What the owner paints: the face with a band across its middle; the cut corners are
// painted in the key colour, which must never reach the screen.
void Paint(void*, QzHDC dc)
{
    QzFillRect(dc, {0, 0, kW, kH}, kFace);
    QzFillRect(dc, {0, 30, kW, 50}, kBand);
    QzFillRect(dc, {0, 0, 20, 20}, kKey);
    QzFillRect(dc, {0, kH - 20, 20, kH}, kKey);
}

QzHRGN ShapeRegion()
{
    QzHDC dc = QzCreateMemoryDC(kW, kH);
    Paint(nullptr, dc);
    QzHBITMAP bitmap = QzBitmapFromDC(dc);
    QzHRGN region = QzCreateRegionFromColourKey(bitmap, kKey);
    QzDeleteBitmap(bitmap);
    QzDeleteDC(dc);
    return region;
}

struct GuiThreadState {
    std::atomic<bool> ready{false};
    std::atomic<bool> failed{false};
    std::atomic<bool> initialised{false};
    std::atomic<bool> postedEarly{false};
    std::atomic<uint32_t> earlyRanOn{0};
    std::atomic<uint32_t> threadId{0};
    std::atomic<QzHWND> hidden{nullptr};
    std::atomic<uint64_t> xid{0};
    std::atomic<uint32_t> postedRanOn{0};
    std::atomic<uint32_t> pingsSeen{0};
    QzHGUIWND window = nullptr;
};

GuiThreadState* g_state = nullptr;

intptr_t HiddenProc(QzHWND window, uint32_t message, uintptr_t wParam, intptr_t lParam)
{
    if (message == kMsgPing) {
        g_state->pingsSeen.fetch_add(1);
        return 0;
    }
    if (message == kMsgClose) {
        QzGuiDestroyWindow(g_state->window);
        g_state->window = nullptr;
        QzMsgDestroyWindow(window);
        QzMsgPostQuitMessage(7);
        return 0;
    }
    return QzMsgDefWindowProc(window, message, wParam, lParam);
}

void GuiThread(GuiThreadState* state, int32_t* exitCode)
{
    if (!QzGuiInit()) {
        state->failed = true;
        return;
    }
    state->threadId = QzMsgCurrentThreadId();
    // Work posted after GTK started but before its loop runs must wait for the loop.
    state->initialised = true;
    while (!state->postedEarly.load())
        std::this_thread::yield();
    state->hidden = QzMsgCreateWindow("WindowTestHidden", &HiddenProc, nullptr);
    state->window = QzGuiCreateWindow(kX, kY, kW, kH, "wembrel window test", &Paint, nullptr);
    QzHRGN shape = ShapeRegion();
    QzGuiSetWindowShape(state->window, shape);
    QzDeleteRgn(shape);
    QzGuiShowWindow(state->window, true);
    state->xid = QzGuiGetXid(state->window);
    state->ready = true;
    *exitCode = QzGuiRunLoop();
}

TEST(GuiWindow, ShapedWindowOnItsOwnThreadShowsItsPictureOnlyInsideItsShape)
{
    Xvfb server;
    ASSERT_FALSE(server.Display().empty()) << "Xvfb did not start (is the xvfb package installed?)";
    UseDisplay(server.Display());

    GuiThreadState state;
    g_state = &state;
    int32_t exitCode = -1;
    std::thread gui(GuiThread, &state, &exitCode);
    // A failed check still closes the window and ends the thread.
    struct Closer {
        std::thread& gui;
        GuiThreadState& state;
        ~Closer()
        {
            if (!gui.joinable())
                return;
            state.postedEarly = true;
            if (state.hidden.load() != nullptr)
                QzMsgPostMessage(state.hidden.load(), kMsgClose, 0, 0);
            gui.join();
        }
    } closer{gui, state};
    ASSERT_TRUE(WaitFor([&] { return state.initialised.load() || state.failed.load(); }));
    const bool earlyPosted = QzGuiPost(
        [](void* p) { static_cast<GuiThreadState*>(p)->earlyRanOn = QzMsgCurrentThreadId(); }, &state);
    state.postedEarly = true;
    ASSERT_TRUE(WaitFor([&] { return state.ready.load() || state.failed.load(); }));
    ASSERT_FALSE(state.failed.load()) << "GTK did not start on " << server.Display();
    EXPECT_FALSE(QzGuiIsGuiThread()) << "GTK belongs to the window thread only";
    EXPECT_FALSE(QzGuiInit()) << "a second thread cannot take GTK";

    // Work and messages posted from this thread run on the GTK thread.
    ASSERT_TRUE(QzGuiPost(
        [](void* p) { static_cast<GuiThreadState*>(p)->postedRanOn = QzMsgCurrentThreadId(); }, &state));
    ASSERT_TRUE(QzMsgPostMessage(state.hidden.load(), kMsgPing, 0, 0));
    ASSERT_TRUE(WaitFor([&] { return state.postedRanOn.load() != 0 && state.pingsSeen.load() == 1; }));
    EXPECT_EQ(state.postedRanOn.load(), state.threadId.load());
    EXPECT_TRUE(earlyPosted);
    ASSERT_TRUE(WaitFor([&] { return state.earlyRanOn.load() != 0; }));
    EXPECT_EQ(state.earlyRanOn.load(), state.threadId.load()) << "work posted before the loop ran elsewhere";

    // xdotool finds the window by its title, with our X id.
    std::string found;
    ASSERT_TRUE(WaitFor([&] {
        found = QzCommandOutput("xdotool search --name 'wembrel window test' 2>/dev/null");
        return !found.empty();
    }));
    EXPECT_EQ(std::strtoull(found.c_str(), nullptr, 10), state.xid.load());

    // The screen shows the face and the band inside the shape, the black root in the
    // cut corners, and never the key colour.
    struct Probe {
        int32_t x, y;
        QzCOLORREF colour;
    };
    const Probe probes[] = {
        {kX + 60, kY + 10, kFace},     {kX + 60, kY + 40, kBand}, {kX + 5, kY + 40, kBand},
        {kX + 5, kY + 5, 0},           {kX + 5, kY + kH - 5, 0},  {kX + kW - 3, kY + 3, kFace},
        {kX + 25, kY + kH - 5, kFace}, {kX + kW + 5, kY + 10, 0}, {kX - 3, kY + 40, 0},
    };
    Screen screen;
    bool matched = WaitFor([&] {
        if (!GrabScreen(server.Display(), &screen))
            return false;
        for (const Probe& p : probes)
            if (screen.At(p.x, p.y) != p.colour)
                return false;
        return true;
    });
    ASSERT_FALSE(screen.pixels.empty()) << "xwd gave no picture";
    if (!matched) {
        for (const Probe& p : probes)
            EXPECT_EQ(screen.At(p.x, p.y), p.colour) << "at " << p.x << "," << p.y;
    }
    int keyed = 0;
    int outsideShapeLit = 0;
    for (int32_t y = 0; y < kH; ++y)
        for (int32_t x = 0; x < kW; ++x) {
            const QzCOLORREF c = screen.At(kX + x, kY + y);
            keyed += c == kKey;
            outsideShapeLit += !InShape(x, y) && c != 0;
        }
    EXPECT_EQ(keyed, 0) << "the key colour reached the screen";
    EXPECT_EQ(outsideShapeLit, 0) << "pixels outside the shape were drawn";

    // Closing: the window goes from the screen, the loop ends with the exit code.
    ASSERT_TRUE(QzMsgPostMessage(state.hidden.load(), kMsgClose, 0, 0));
    gui.join();
    EXPECT_EQ(exitCode, 7);
    EXPECT_FALSE(QzGuiPost([](void*) {}, nullptr)) << "no posts after the loop ended";
    EXPECT_TRUE(WaitFor(
        [&] { return QzCommandOutput("xdotool search --name 'wembrel window test' 2>/dev/null").empty(); }));
    g_state = nullptr;
}

} // namespace

// Whether the program can show its face, asked before GTK belongs to any thread: an X
// server where GDK_BACKEND lets GDK use X11, a Wayland socket where it lets GDK use that.
TEST(GuiWindow, DisplayAvailableFollowsTheServersAndTheBackEndsAllowed)
{
    Xvfb server;
    ASSERT_FALSE(server.Display().empty()) << "Xvfb did not start (is the xvfb package installed?)";
    char folder[] = "/tmp/wembrel-display-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string socket = std::string(folder) + "/wayland-test";
    FILE* file = std::fopen(socket.c_str(), "w"); // stands for the compositor's socket
    ASSERT_NE(file, nullptr);
    std::fclose(file);
    setenv("XDG_RUNTIME_DIR", folder, 1);

    const struct {
        const char* display; // null: unset
        const char* wayland; // WAYLAND_DISPLAY; null: unset
        const char* backend; // GDK_BACKEND; null: unset
        bool available;
    } cases[] = {
        {"X", nullptr, nullptr, true},
        {"X", nullptr, "x11", true},
        {"X", nullptr, "*", true},
        {"X", nullptr, "wayland,x11", true},
        {":9999", nullptr, nullptr, false}, // no server there
        {nullptr, nullptr, "x11", false},
        {"X", nullptr, "wayland", false}, // X11 not allowed, no compositor
        {nullptr, "wayland-test", nullptr, true},
        {nullptr, "wayland-test", "x11", false},
        {":9999", "wayland-test", "x11,wayland", true},
        {nullptr, "wayland-none", "wayland", false},
        {nullptr, nullptr, "broadway", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.display ? c.display : "-") + " " + (c.wayland ? c.wayland : "-") + " " +
                     (c.backend ? c.backend : "-"));
        const std::string display = c.display != nullptr && std::string(c.display) == "X" ? server.Display()
                                    : c.display != nullptr                                ? c.display
                                                                                          : "";
        for (const auto& [name, value] : {std::pair<const char*, const char*>{"DISPLAY", c.display},
                                          {"WAYLAND_DISPLAY", c.wayland},
                                          {"GDK_BACKEND", c.backend}}) {
            if (value == nullptr)
                unsetenv(name);
            else
                setenv(name, std::string(name) == "DISPLAY" ? display.c_str() : value, 1);
        }
        EXPECT_EQ(QzGuiDisplayAvailable(), c.available);
    }
    std::remove(socket.c_str());
    rmdir(folder);
}
