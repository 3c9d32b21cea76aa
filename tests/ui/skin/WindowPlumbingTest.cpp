// The phone face's window procedure over message windows (no display needed): the owner
// found from the creation parameter and held for the window's life, dispatch by kind,
// the default procedure for what the owner leaves; and the bitmap-info header.
#include <gtest/gtest.h>

#include <vector>

#include "ui/skin/ZelWindows.h"

namespace
{

// The owner answers kMsgHandled itself with 42. For kMsgLeft it clears handled, so the window
// procedure passes the message on to the default procedure.
constexpr uint32_t kMsgHandled = QZ_WM_APP + 1;
constexpr uint32_t kMsgLeft = QZ_WM_APP + 2;

// Starts with one reference, the test's own. It records every (kind, message) pair it is given, in
// order, so a test can compare the whole sequence a window produced.
class Owner : public IZelWindowOwner
{
  public:
    int32_t AddRef() override { return ++refs; }
    int32_t Release() override { return --refs; }
    // Returns 42 for kMsgHandled. For kMsgLeft and close it clears handled and returns 7. The test
    // then expects 0 for kMsgLeft, which shows that a value returned with handled cleared is
    // dropped in favour of the default procedure's answer. Any other message returns 7 with
    // handled left as the procedure set it.
    intptr_t OnWindowMessage(uint32_t kind, const ZelWindowMessage& message, bool& handled) override
    {
        seen.push_back({kind, message.message});
        if (message.message == kMsgHandled)
            return 42;
        if (message.message == kMsgLeft || message.message == QZ_WM_CLOSE)
            handled = false;
        return 7;
    }
    bool OnDialogMessage(uint32_t, QzHDLG, uint32_t, uintptr_t, intptr_t) override { return false; }

    struct Seen {
        uint32_t kind;
        uint32_t message;
        bool operator==(const Seen&) const = default;
    };
    // Starts at 1, so the window's own AddRef shows as 2 and its Release on destruction brings it
    // back to 1.
    int32_t refs = 1;
    std::vector<Seen> seen;
};

TEST(WindowPlumbing, OwnerIsHeldForTheWindowsLifeAndHearsItsKind)
{
    ASSERT_TRUE(QzMsgEnsureQueue());
    struct Case {
        QzWndProc proc;
        uint32_t kind;
    };
    const Case cases[] = {{&ZelMainWindowProc, ZEL_WINDOW_MAIN},
                          {&ZelMessageWindowProc, ZEL_WINDOW_MESSAGE},
                          {&ZelMenuWindowProc, ZEL_WINDOW_MENU},
                          {&ZelDiagnosticsWindowProc, ZEL_WINDOW_DIAGNOSTICS}};
    for (const Case& c : cases) {
        Owner owner;
        // The owner goes in as the creation parameter, which is where the window procedure finds
        // it when the window is created.
        QzHWND window = QzMsgCreateWindow("PlumbingTest", c.proc, &owner);
        ASSERT_NE(window, nullptr);
        EXPECT_EQ(owner.refs, 2) << "the window holds the owner";
        EXPECT_EQ(QzMsgSendMessage(window, kMsgHandled, 0, 0), 42);
        // The owner returned 7 here but cleared handled, so this 0 is the default procedure's
        // answer.
        EXPECT_EQ(QzMsgSendMessage(window, kMsgLeft, 0, 0), 0) << "the default procedure answers";
        // Close is left to the default, which destroys the window.
        QzMsgSendMessage(window, QZ_WM_CLOSE, 0, 0);
        EXPECT_FALSE(QzMsgIsWindow(window));
        EXPECT_EQ(owner.refs, 1) << "released on destruction";
        // Create is the first message the owner hears and destroy the last. Every entry carries
        // the kind that belongs to the procedure under test.
        const std::vector<Owner::Seen> expected = {{c.kind, QZ_WM_CREATE},
                                                   {c.kind, kMsgHandled},
                                                   {c.kind, kMsgLeft},
                                                   {c.kind, QZ_WM_CLOSE},
                                                   {c.kind, QZ_WM_DESTROY}};
        EXPECT_EQ(owner.seen, expected) << "kind " << c.kind;
    }
}

TEST(WindowPlumbing, WindowWithoutOwnerGetsTheDefaultProcedure)
{
    ASSERT_TRUE(QzMsgEnsureQueue());
    // With no owner, even kMsgHandled reaches only the default procedure, which answers 0.
    QzHWND window = QzMsgCreateWindow("PlumbingTest", &ZelMainWindowProc, nullptr);
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(QzMsgSendMessage(window, kMsgHandled, 0, 0), 0);
    QzMsgSendMessage(window, QZ_WM_CLOSE, 0, 0);
    EXPECT_FALSE(QzMsgIsWindow(window));
}

TEST(WindowPlumbing, HeadlessMainWindowNeedsNoDisplay)
{
    ASSERT_TRUE(QzMsgEnsureQueue());
    // The headless class has to be registered before CreateMainWindow can make a window of it; a
    // nonzero result means the registration succeeded.
    EXPECT_NE(RegisterWindowClasses(kZelHeadlessWindowClass), 0);
    Owner owner;
    QzHWND window = nullptr;
    // With these flags the window is created from the headless class, as the class-name check
    // below confirms.
    ASSERT_TRUE(CreateMainWindow(&owner, false, true, &window));
    char name[64] = {};
    ASSERT_TRUE(QzMsgGetClassName(window, name, sizeof name));
    EXPECT_STREQ(name, kZelHeadlessWindowClass);
    EXPECT_EQ(owner.seen.front(), (Owner::Seen{ZEL_WINDOW_MAIN, QZ_WM_CREATE}));
    // Seeded with "stale", so the empty result proves that GetWindowTextString overwrote the
    // string.
    std::string text = "stale";
    GetWindowTextString(window, &text);
    EXPECT_EQ(text, "") << "a window without a title";
    QzMsgDestroyWindow(window);
    // Destroying the window gives back the reference it held, leaving only the test's own.
    EXPECT_EQ(owner.refs, 1);
    // Without GTK on this thread, no window reaches a screen.
    EXPECT_FALSE(CreateMainWindow(&owner, true, false, &window));
    EXPECT_EQ(window, nullptr);
    UnregisterWindowClass(kZelHeadlessWindowClass);
}

TEST(WindowPlumbing, BitmapInfoHeader)
{
    // Reads a little-endian unsigned field of 1 to 4 bytes starting at offset at.
    auto field = [](const std::vector<uint8_t>& info, size_t at, size_t bytes) {
        uint32_t v = 0;
        for (size_t i = 0; i < bytes; ++i)
            v |= static_cast<uint32_t>(info[at + i]) << (8 * i);
        return v;
    };
    struct Case {
        int32_t width, height;
        uint32_t planes, bits;
        uint32_t count;     // bits per pixel written
        uint32_t colours;   // colour entries after the header
        uint32_t imageSize; // (count * width + 31) / 32 * 4 * height
    };
    // The bit count is rounded up to 1, 4, 8, 16, 24 or 32 after multiplying planes by bits; 2
    // planes of 8 bits gives 16. Up to 16 bits there are 2^count colour entries, and above that
    // none. Worked image size: 10 pixels at 24 bits gives (240+31)/32 = 8 words = 32 bytes per
    // row, times 3 rows = 96. At width 7 and height -2: (168+31)/32 = 6 words = 24 bytes per row,
    // times 2 rows = 48, so only the height's magnitude counts.
    const Case cases[] = {
        {10, 3, 1, 1, 1, 2, 12},       {10, 3, 1, 3, 4, 16, 24},  {10, 3, 1, 5, 8, 256, 36},
        {10, 3, 1, 15, 16, 65536, 60}, {10, 3, 1, 24, 24, 0, 96}, {10, 3, 1, 32, 32, 0, 120},
        {10, 3, 2, 8, 16, 65536, 60},  {7, -2, 1, 24, 24, 0, 48}, {1, 1, 3, 8, 24, 0, 4},
    };
    for (const Case& c : cases) {
        const std::vector<uint8_t> info = BitmapInfoFor(c.width, c.height, c.planes, c.bits);
        // A 40-byte header plus 4 bytes per colour entry; for example 8 bits gives 40 + 256*4 =
        // 1064 bytes.
        ASSERT_EQ(info.size(), 40u + c.colours * 4) << c.planes << "x" << c.bits;
        EXPECT_EQ(field(info, 0, 4), 40u);
        EXPECT_EQ(static_cast<int32_t>(field(info, 4, 4)), c.width);
        EXPECT_EQ(static_cast<int32_t>(field(info, 8, 4)), c.height);
        EXPECT_EQ(field(info, 12, 2), c.planes);
        EXPECT_EQ(field(info, 14, 2), c.count) << c.planes << "x" << c.bits;
        // The field at offset 16 must be zero.
        EXPECT_EQ(field(info, 16, 4), 0u);
        EXPECT_EQ(field(info, 20, 4), c.imageSize) << c.planes << "x" << c.bits;
        EXPECT_EQ(field(info, 32, 4), c.colours);
    }
    // A zero width yields an empty vector, and so does a bit count above 32.
    EXPECT_TRUE(BitmapInfoFor(0, 3, 1, 8).empty());
    EXPECT_TRUE(BitmapInfoFor(3, 3, 1, 40).empty());
}

} // namespace
