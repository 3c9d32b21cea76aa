// The phone face on a real X server (Xvfb, started here): the main window made through
// the window plumbing on its own GTK thread loads the default skin, takes its shape and
// size, shows the face picture on screen, takes a click on a button, hears messages
// posted from another thread; dialogs reach their owner and are cancelled; closing frees
// the skin and the owner's references.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/ZelSettings.h"
#include "platform/registry/QzRegistryStore.h"
#include "tests/support/QzXvfb.h"
#include "ui/skin/CZelSkin.h"
#include "ui/skin/ZelWindows.h"

namespace
{

using qztest::WaitFor;

constexpr uint32_t kMsgPing = QZ_WM_APP + 1;
constexpr uint32_t kMsgDialog = QZ_WM_APP + 2;
constexpr const char* kTitle = "wembrel face test";

const QzControlTemplate kTipControls[] = {
    {30, QzControlKind::Label, 10, 10, 200, 40, "A tip"},
    {static_cast<uint32_t>(QZ_IDOK), QzControlKind::DefaultButton, 10, 60, 90, 30, "_OK"},
};
const QzDialogTemplate kTip{ZEL_DIALOG_RUN_MINIMIZED, "Tip", 220, 100, kTipControls, std::size(kTipControls)};
const QzDialogTemplate kUnknown{999, "Other", 220, 100, kTipControls, std::size(kTipControls)};

// The phone component's part in this test: owns the skin, paints the face, routes the
// mouse to the buttons, and runs dialogs.
class Face : public IZelWindowOwner, public IZelUIElementSink
{
  public:
    int32_t AddRef() override { return ++refs; }
    int32_t Release() override { return --refs; }
    intptr_t OnWindowMessage(uint32_t kind, const ZelWindowMessage& m, bool& handled) override
    {
        EXPECT_EQ(kind, ZEL_WINDOW_MAIN);
        switch (m.message) {
        case QZ_WM_CREATE:
            window = QzGuiFromHwnd(m.window);
            loaded = skin.LoadSkin(window);
            return 0;
        case QZ_WM_PAINT:
            skin.PaintFace(reinterpret_cast<QzHDC>(m.wParam));
            return 0;
        case QZ_WM_LBUTTONDOWN:
        case QZ_WM_LBUTTONUP:
            for (uint32_t id = 0; id < ZEL_EL_BUTTON_COUNT; ++id) {
                const ZelPoint point{QzPointParamX(m.lParam), QzPointParamY(m.lParam)};
                CZelButton* button = skin.Button(id);
                if (m.message == QZ_WM_LBUTTONDOWN ? button->OnMouseDown(point) : button->OnMouseUp(point))
                    break;
            }
            return 0;
        case kMsgPing:
            pingThread = QzMsgCurrentThreadId();
            return 0;
        case kMsgDialog:
            QzGuiPost([](void*) { CancelOpenDialog(); },
                      nullptr); // the unknown one's owner never hears of it
            unknownResult =
                QzGuiDialogBox(window, kUnknown, &CommonDialogProc, reinterpret_cast<intptr_t>(this));
            tipResult = QzGuiDialogBox(window, kTip, &CommonDialogProc, reinterpret_cast<intptr_t>(this));
            openAfter = GetOpenDialog() != nullptr;
            return 0;
        case QZ_WM_DESTROY:
            skin.DestroySkin();
            destroyed = true;
            return 0;
        default:
            handled = false;
            return 0;
        }
    }
    bool OnDialogMessage(uint32_t dialogId, QzHDLG dialog, uint32_t message, uintptr_t, intptr_t) override
    {
        dialogMessages.push_back({dialogId, message});
        if (message == QZ_WM_INITDIALOG) {
            EXPECT_EQ(GetOpenDialog(), dialog);
            // Cancelled from the loop, as when the phone goes headless.
            QzGuiPost([](void*) { CancelOpenDialog(); }, nullptr);
        }
        return true;
    }

    void InvalidateWindow(QzHGUIWND w) override { QzGuiInvalidate(w != nullptr ? w : window); }
    void InvalidateElement(const CZelRectangle&, QzHGUIWND w) override { InvalidateWindow(w); }
    void OnElementEvent(uint32_t elementId, int32_t state) override
    {
        events.push_back({elementId, state});
        ++eventCount;
    }
    QzHCURSOR GetElementCursor() override { return nullptr; }

    struct Pair {
        uint32_t a;
        int64_t b;
        bool operator==(const Pair&) const = default;
    };
    CZelSkin skin{this};
    QzHGUIWND window = nullptr;
    std::atomic<int32_t> refs{1};
    std::atomic<bool> loaded{false};
    std::atomic<bool> destroyed{false};
    std::atomic<uint32_t> pingThread{0};
    std::atomic<int32_t> tipResult{0};
    std::atomic<int32_t> unknownResult{0};
    std::atomic<bool> openAfter{true};
    std::vector<Pair> dialogMessages; // GUI thread until it ends
    std::vector<Pair> events;
    std::atomic<int> eventCount{0};
};

struct GuiState {
    std::atomic<bool> ready{false};
    std::atomic<bool> failed{false};
    std::atomic<QzHWND> main{nullptr};
    std::atomic<uint32_t> threadId{0};
    std::string title;
};

TEST(FaceWindow, DefaultFaceOnScreenInItsShape)
{
    char pattern[] = "/tmp/qz-face-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    setenv("WEMBREL_REGISTRY", (dir + "/user.db").c_str(), 1);
    QzRegStoreClose();
    CZelSettingsStore store;
    store.SetRegistryRoot("SOFTWARE\\Test\\Face");
    store.LoadDefaults(true);
    ZelAttachSettings(&store);
    ASSERT_TRUE(SetSettingString("general:WindowTitle", kTitle, true));
    ASSERT_TRUE(SetSettingString("background:x", "20", true));
    ASSERT_TRUE(SetSettingString("background:y", "10", true));

    qztest::Xvfb server("400x480x24");
    ASSERT_FALSE(server.Display().empty()) << "Xvfb did not start (is the xvfb package installed?)";
    qztest::UseDisplay(server.Display());

    Face face;
    GuiState state;
    std::thread gui([&] {
        if (!QzGuiInit()) {
            state.failed = true;
            return;
        }
        state.threadId = QzMsgCurrentThreadId();
        QzHWND main = nullptr;
        if (RegisterWindowClasses(kZelMainWindowClass) == 0 || !CreateMainWindow(&face, true, false, &main)) {
            state.failed = true;
            return;
        }
        GetWindowTextString(main, &state.title);
        state.main = main;
        state.ready = true;
        QzGuiRunLoop();
        UnregisterWindowClass(kZelMainWindowClass);
    });
    struct Closer {
        std::thread& gui;
        GuiState& state;
        ~Closer()
        {
            if (state.main.load() != nullptr)
                QzMsgPostMessage(state.main.load(), QZ_WM_CLOSE, 0, 0);
            // The loop ends once the window has gone.
            WaitFor([&] { return !QzMsgIsWindow(state.main.load()); });
            QzMsgPostThreadMessage(state.threadId.load(), QZ_WM_QUIT, 0, 0);
            gui.join();
        }
    } closer{gui, state};
    ASSERT_TRUE(WaitFor([&] { return state.ready.load() || state.failed.load(); }));
    ASSERT_FALSE(state.failed.load()) << "no main window on " << server.Display();
    EXPECT_TRUE(face.loaded.load());
    EXPECT_EQ(state.title, kTitle);
    EXPECT_EQ(face.refs.load(), 2) << "the window holds its owner";
    EXPECT_NE(face.skin.GetTrayIcon(), nullptr) << "a face on screen has its tray icon";

    // The picture the face paints off-screen, on the GTK thread that owns the skin, with
    // the dial button's place for the click below.
    struct Painted {
        Face* face;
        CZelRectangle bg;
        QzHDC picture = nullptr;
        QzHRGN shape = nullptr;
        CZelRectangle dial;
        std::atomic<bool> done{false};
    } painted{&face, {}, nullptr, nullptr, {}};
    ASSERT_TRUE(QzGuiPost(
        [](void* data) {
            auto* p = static_cast<Painted*>(data);
            p->bg = p->face->skin.GetBackground();
            p->picture = QzCreateMemoryDC(p->bg.width, p->bg.height);
            p->face->skin.PaintFace(p->picture);
            p->shape = QzCopyRgn(p->face->skin.GetRegion());
            p->dial = p->face->skin.Button(ZEL_EL_DIAL)->GetRectangle();
            p->done = true;
        },
        &painted));
    ASSERT_TRUE(WaitFor([&] { return painted.done.load(); }));
    const CZelRectangle& bg = painted.bg;
    QzHDC expected = painted.picture;
    QzHRGN shape = painted.shape;

    std::string found;
    ASSERT_TRUE(WaitFor([&] {
        found = QzCommandOutput(std::string("xdotool search --name '") + kTitle + "' 2>/dev/null");
        return !found.empty();
    }));
    // On screen at the skin's place: the face inside the shape, the root outside.
    qztest::Screen screen;
    int differing = 0;
    std::string where;
    const bool matched = WaitFor([&] {
        if (!qztest::GrabScreen(server.Display(), &screen))
            return false;
        differing = 0;
        where.clear();
        for (int32_t y = 0; y < bg.height; ++y)
            for (int32_t x = 0; x < bg.width; ++x) {
                const QzCOLORREF want = QzPtInRegion(shape, x, y) ? QzGetPixel(expected, x, y) & 0xFFFFFF : 0;
                if (screen.At(bg.x + x, bg.y + y) != want) {
                    if (++differing <= 3)
                        where += " (" + std::to_string(x) + "," + std::to_string(y) + ")";
                }
            }
        return differing == 0;
    });
    EXPECT_TRUE(matched) << differing << " pixels differ from the face picture, e.g." << where;
    QzDeleteRgn(shape);
    QzDeleteDC(expected);

    // A click on the dial button reaches it through the window's procedure.
    const CZelRectangle dial = painted.dial;
    QzCommandOutput("xdotool mousemove --sync " + std::to_string(bg.x + dial.x + 5) + " " +
                    std::to_string(bg.y + dial.y + 5) + " click 1 2>/dev/null");
    ASSERT_TRUE(WaitFor(
        [&] { return state.main.load() != nullptr && QzMsgPostMessage(state.main, kMsgPing, 0, 0); }));
    ASSERT_TRUE(WaitFor([&] { return face.pingThread.load() != 0; }));
    EXPECT_EQ(face.pingThread.load(), state.threadId.load()) << "posted work runs on the GTK thread";
    ASSERT_TRUE(WaitFor([&] { return face.eventCount.load() >= 2; }));
    EXPECT_EQ(face.events, (std::vector<Face::Pair>{{ZEL_EL_DIAL, 1}, {ZEL_EL_DIAL, 0}}));

    // A phone-face dialog reaches its owner by its id and is cancelled; another id does not.
    ASSERT_TRUE(QzMsgPostMessage(state.main, kMsgDialog, 0, 0));
    ASSERT_TRUE(WaitFor([&] { return face.tipResult.load() != 0; }));
    EXPECT_EQ(face.tipResult.load(), QZ_IDCANCEL);
    EXPECT_EQ(face.unknownResult.load(), QZ_IDCANCEL) << "cancelled through the tracker all the same";
    EXPECT_FALSE(face.openAfter.load());
    EXPECT_EQ(face.dialogMessages, (std::vector<Face::Pair>{{ZEL_DIALOG_RUN_MINIMIZED, QZ_WM_INITDIALOG},
                                                            {ZEL_DIALOG_RUN_MINIMIZED, QZ_WM_DESTROY}}));

    // Closing: the window goes, the skin is freed, the owner is released.
    ASSERT_TRUE(QzMsgPostMessage(state.main, QZ_WM_CLOSE, 0, 0));
    ASSERT_TRUE(WaitFor([&] { return face.destroyed.load(); }));
    EXPECT_EQ(face.refs.load(), 1);
    EXPECT_FALSE(face.skin.IsLoaded());
    EXPECT_TRUE(WaitFor([&] {
        return QzCommandOutput(std::string("xdotool search --name '") + kTitle + "' 2>/dev/null").empty();
    }));

    ZelDetachSettings(&store);
    QzRegStoreClose();
    unsetenv("WEMBREL_REGISTRY");
    std::filesystem::remove_all(dir);
}

} // namespace
