// Skin elements: what they report to their owner for mouse, key and clock events, the
// slider mapping, and what they paint (compared with pictures in tests/data/ui).
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "platform/time/QzPlatformTime.h"
#include "tests/support/QzPictureCompare.h"
#include "ui/skin/CZelButton.h"
#include "ui/skin/CZelMeterBar.h"
#include "ui/skin/CZelScrollBar.h"

namespace
{

// One report an element made to its owner; the defaulted equality lets EXPECT_EQ compare whole
// recorded sequences in one check.
struct Event {
    uint32_t id;
    int32_t state;
    bool operator==(const Event&) const = default;
};

// Stands in as the element's owner: it records every OnElementEvent in arrival order, counts both
// kinds of invalidation in one counter, and returns nullptr for each cursor request while counting
// it.
class RecordingSink : public IZelUIElementSink
{
  public:
    void InvalidateWindow(QzHGUIWND) override { ++invalidations; }
    void InvalidateElement(const CZelRectangle&, QzHGUIWND) override { ++invalidations; }
    void OnElementEvent(uint32_t id, int32_t state) override { events.push_back({id, state}); }
    QzHCURSOR GetElementCursor() override
    {
        ++cursorAsks;
        return nullptr;
    }
    // Swaps the recorded events out and leaves the list empty, so each check sees only what was
    // reported since the previous Take.
    std::vector<Event> Take()
    {
        std::vector<Event> out;
        out.swap(events);
        return out;
    }
    std::vector<Event> events;
    // Window and element invalidations share this counter, so a test learns how many repaints were
    // asked for, not which kind.
    int invalidations = 0;
    int cursorAsks = 0;
};

// A w x h bitmap of one colour with a one-pixel frame of another, so a picture shows
// both where and which way round it was copied.
QzHBITMAP Framed(int32_t w, int32_t h, QzCOLORREF fill, QzCOLORREF frame)
{
    // The whole bitmap is filled with the frame colour, then the inner rectangle with the fill
    // colour, leaving only the outermost pixels in the frame colour; the bitmap is taken before
    // the DC is deleted.
    QzHDC dc = QzCreateMemoryDC(w, h);
    QzFillRect(dc, {0, 0, w, h}, frame);
    QzFillRect(dc, {1, 1, w - 1, h - 1}, fill);
    QzHBITMAP bitmap = QzBitmapFromDC(dc);
    QzDeleteDC(dc);
    return bitmap;
}

constexpr QzCOLORREF kGrey = QzRGB(0x30, 0x34, 0x3a);
constexpr QzCOLORREF kUp = QzRGB(0x4a, 0x90, 0xd9);
constexpr QzCOLORREF kDown = QzRGB(0x1d, 0x4e, 0x89);
constexpr QzCOLORREF kFrame = QzRGB(0xf0, 0xf0, 0xf0);
// Key codes as the elements receive them in OnKeyDown and SetKey1/SetKey2; the names give which
// key each one is.
constexpr uint32_t kVkF1 = 0x70;
constexpr uint32_t kVkUp = 38;
constexpr uint32_t kVkDown = 40;

// SetUp puts the platform clock under test control, starting at 10000, so Tick, auto-release and
// blinking read a time that only QzPlatformClockAdvance moves; TearDown hands it back so no later
// test inherits a driven clock.
class ClockTest : public ::testing::Test
{
  protected:
    void SetUp() override { QzPlatformClockDrive(10000); }
    void TearDown() override { QzPlatformClockRelease(); }
    RecordingSink sink;
};

using ButtonTest = ClockTest;

// Every button gets id 7, so each recorded Event carries 7. The rectangle is x, y, width, height,
// so the button covers x 10..29 and y 10..19: (12, 12), (15, 15) and (20, 12) are inside, while
// (2, 2) and (40, 12) are outside.
std::unique_ptr<CZelButton> MakeButton(RecordingSink& sink, CZelButton::Kind kind, CZelButton::KeyMode mode,
                                       bool autoRelease = false)
{
    auto button = std::make_unique<CZelButton>(&sink, nullptr, 7, kind, mode, false, autoRelease, false);
    button->SetRectangle({10, 10, 20, 10});
    return button;
}

// Pressing inside reports {7, 1}. Dragging out while the button is held gives {7, 0} by the time
// the mouse goes up outside; OnMouseUp there returns false, and the button ends up.
TEST_F(ButtonTest, PushDraggedOutReportsDownThenUpAndStaysUpWhenReleasedOutside)
{
    auto button = MakeButton(sink, CZelButton::Push, CZelButton::KeyDownPresses);
    EXPECT_TRUE(button->OnMouseDown({15, 15}));
    button->OnMouseMove({20, 12}); // still inside
    button->OnMouseMove({40, 12}); // out
    EXPECT_FALSE(button->OnMouseUp({40, 12}));
    EXPECT_FALSE(button->IsDown());
    EXPECT_EQ(sink.Take(), (std::vector<Event>{{7, 1}, {7, 0}}));
    // Back inside without a press does nothing.
    button->OnMouseMove({15, 15});
    EXPECT_TRUE(sink.Take().empty());
}

TEST_F(ButtonTest, MouseAndKeySequences)
{
    // One scripted run: the button's kind, key mode and enabled/visible state, the steps to play,
    // the events the sink must hold afterwards, and whether IsDown is expected at the end.
    struct Case {
        const char* name;
        CZelButton::Kind kind;
        CZelButton::KeyMode mode;
        bool enabled;
        bool visible;
        // Steps: 'd' mouse down inside, 'o' mouse down outside, 'u' mouse up, 'k' F1 down,
        // 'K' F1 up, 'x' Ctrl+F1 down (not a key of the button), 'c' character '5',
        // 'n' another key down (ends a character's auto-repeat).
        const char* steps;
        std::vector<Event> events;
        bool downAfter;
    };
    // Traces: "toggle twice" reports {7, 1} on the first click and {7, 0} on the second. "push key
    // repeats once" shows that repeated F1 downs while held add nothing. "held character toggles
    // once" gives one {7, 1} for four '5's, and "character after another key" shows a different
    // key down ('n') re-arms the character, so the third '5' toggles back off.
    const Case cases[] = {
        {"push click",
         CZelButton::Push,
         CZelButton::KeyDownPresses,
         true,
         true,
         "du",
         {{7, 1}, {7, 0}},
         false},
        {"push outside", CZelButton::Push, CZelButton::KeyDownPresses, true, true, "ou", {}, false},
        {"toggle twice",
         CZelButton::Toggle,
         CZelButton::KeyDownPresses,
         true,
         true,
         "dudu",
         {{7, 1}, {7, 0}},
         false},
        {"push key", CZelButton::Push, CZelButton::KeyDownPresses, true, true, "kK", {{7, 1}, {7, 0}}, false},
        {"push key repeats once",
         CZelButton::Push,
         CZelButton::KeyDownPresses,
         true,
         true,
         "kkkK",
         {{7, 1}, {7, 0}},
         false},
        {"modifiers must match", CZelButton::Push, CZelButton::KeyDownPresses, true, true, "x", {}, false},
        {"mouse ignored while key holds",
         CZelButton::Push,
         CZelButton::KeyDownPresses,
         true,
         true,
         "kd",
         {{7, 1}},
         true},
        {"toggle key",
         CZelButton::Toggle,
         CZelButton::KeyDownPresses,
         true,
         true,
         "kKkK",
         {{7, 1}, {7, 0}},
         false},
        {"held character toggles once",
         CZelButton::Toggle,
         CZelButton::CharacterPresses,
         true,
         true,
         "cccc",
         {{7, 1}},
         true},
        {"character after another key",
         CZelButton::Toggle,
         CZelButton::CharacterPresses,
         true,
         true,
         "ccnc",
         {{7, 1}, {7, 0}},
         false},
        {"key mode 1 ignores key down",
         CZelButton::Push,
         CZelButton::CharacterPresses,
         true,
         true,
         "kK",
         {},
         false},
        {"disabled", CZelButton::Push, CZelButton::KeyDownPresses, false, true, "dukc", {}, false},
        {"invisible", CZelButton::Toggle, CZelButton::KeyDownPresses, true, false, "duk", {}, false},
    };
    // Each case builds its own sink and button, so no event or held state carries from one case
    // into the next.
    for (const Case& c : cases) {
        RecordingSink caseSink;
        auto button = MakeButton(caseSink, c.kind, c.mode);
        // Key1 is F1 with no modifiers and Key2 the character '5'; the 'x' step sends F1 with
        // Ctrl, which must not match Key1.
        button->SetKey1(kVkF1, 0);
        button->SetKey2('5', 0);
        button->SetEnabled(c.enabled);
        button->SetVisible(c.visible);
        // Discards anything that SetEnabled or SetVisible reported, so the comparison covers only
        // the scripted steps.
        caseSink.Take();
        for (const char* s = c.steps; *s != '\0'; ++s) {
            switch (*s) {
            case 'd':
                button->OnMouseDown({12, 12});
                break;
            case 'o':
                button->OnMouseDown({2, 2});
                break;
            case 'u':
                button->OnMouseUp({12, 12});
                break;
            case 'k':
                button->OnKeyDown(kVkF1, 0);
                break;
            case 'K':
                button->OnKeyUp(kVkF1, 0);
                break;
            case 'x':
                button->OnKeyDown(kVkF1, ZEL_MOD_CTRL);
                break;
            case 'c':
                button->OnChar('5');
                break;
            case 'n':
                button->OnKeyDown('Q', 0);
                break;
            }
        }
        EXPECT_EQ(caseSink.Take(), c.events) << c.name;
        EXPECT_EQ(button->IsDown(), c.downAfter) << c.name;
    }
}

// The key is bound as Ctrl+T. Releasing some other key is not taken and leaves the button down,
// but releasing T with no modifiers is still taken and releases it, even though the key was bound
// with Ctrl.
TEST_F(ButtonTest, AKeyReleasedAfterItsModifierStillReleasesThePushButton)
{
    auto button = MakeButton(sink, CZelButton::Push, CZelButton::KeyDownPresses);
    button->SetKey1('T', ZEL_MOD_CTRL);
    EXPECT_TRUE(button->OnKeyDown('T', ZEL_MOD_CTRL));
    EXPECT_FALSE(button->OnKeyUp(0x11, 0)) << "another key";
    EXPECT_TRUE(button->IsDown());
    EXPECT_TRUE(button->OnKeyUp('T', 0)) << "Ctrl was let go first";
    EXPECT_FALSE(button->IsDown());
    // Neither the mouse nor the key is locked out afterwards.
    EXPECT_TRUE(button->OnMouseDown({12, 12}));
    EXPECT_TRUE(button->OnMouseUp({12, 12}));
    EXPECT_TRUE(button->OnKeyDown('T', ZEL_MOD_CTRL));
    EXPECT_TRUE(button->OnKeyUp('T', ZEL_MOD_CTRL));
    EXPECT_EQ(sink.Take(), (std::vector<Event>{{7, 1}, {7, 0}, {7, 1}, {7, 0}, {7, 1}, {7, 0}}));
}

// The character press holds the push button down through exactly 100 of clock time after the
// press; the release happens on the first Tick after 101. Nothing releases between ticks, because
// the clock alone does not act on the button.
TEST_F(ButtonTest, CharacterPressOfAPushButtonAutoReleasesAfterATenthOfASecond)
{
    auto button = MakeButton(sink, CZelButton::Push, CZelButton::CharacterPresses, true);
    button->SetKey1('5', 0);
    EXPECT_TRUE(button->OnChar('5'));
    QzPlatformClockAdvance(100);
    button->Tick();
    EXPECT_TRUE(button->IsDown()) << "released at exactly 100 ms";
    QzPlatformClockAdvance(1);
    button->Tick();
    EXPECT_FALSE(button->IsDown());
    EXPECT_EQ(sink.Take(), (std::vector<Event>{{7, 1}, {7, 0}}));
}

// Without auto-release, disabling a key-held push button releases it, so the sink holds the press
// and the release (2 events) and IsDown is false. With auto-release the button stays down and only
// the press (1 event) is recorded.
TEST_F(ButtonTest, DisablingReleasesAPushButtonHeldByKeyUnlessItAutoReleases)
{
    for (const bool autoRelease : {false, true}) {
        RecordingSink caseSink;
        auto button = MakeButton(caseSink, CZelButton::Push, CZelButton::KeyDownPresses, autoRelease);
        button->SetKey1(kVkF1, 0);
        button->OnKeyDown(kVkF1, 0);
        button->SetEnabled(false);
        EXPECT_EQ(button->IsDown(), autoRelease);
        EXPECT_EQ(caseSink.Take().size(), autoRelease ? 1u : 2u);
    }
}

// The second argument decides whether a change is reported. The first call changes state silently,
// the second changes nothing and reports nothing, and only the third (true to false) reports {7,
// 0}.
TEST_F(ButtonTest, SetCheckedReportsOnlyWhenAskedAndOnlyOnAChange)
{
    auto button = MakeButton(sink, CZelButton::Toggle, CZelButton::KeyDownPresses);
    button->SetChecked(true, false);
    button->SetChecked(true, true);
    button->SetChecked(false, true);
    EXPECT_EQ(sink.Take(), (std::vector<Event>{{7, 0}}));
}

TEST_F(ButtonTest, PaintsTheStateBitmapAndBlinksByTheClock)
{
    auto button = MakeButton(sink, CZelButton::Toggle, CZelButton::KeyDownPresses);
    // Bitmap set 1 holds a pair: the first bitmap is painted in the up state and the second in the
    // down state, as the "button_up" and "button_down" pictures show below.
    button->AddBitmaps(Framed(20, 10, kUp, kFrame), Framed(20, 10, kDown, kFrame), 1);
    // A second pair for a cached id is not taken (and not leaked).
    button->AddBitmaps(Framed(20, 10, kGrey, kGrey), Framed(20, 10, kGrey, kGrey), 1);
    button->SetBitmapId(1);
    QzHDC dc = QzCreateMemoryDC(40, 30);
    // Refills the whole DC with grey before each paint, so a picture shows only what the button
    // drew this time, and an id without bitmaps leaves plain grey.
    auto paint = [&]() {
        QzFillRect(dc, {0, 0, 40, 30}, kGrey);
        button->Paint(dc, nullptr);
    };
    paint();
    EXPECT_TRUE(QzPictureMatches(dc, "button_up"));
    button->SetChecked(true, false);
    paint();
    EXPECT_TRUE(QzPictureMatches(dc, "button_down"));
    // Blink interval 500: advancing 501 and calling Tick switches to the on phase, which paints
    // the up bitmap although the button is checked; another 501 switches back to the down bitmap.
    button->SetBlink(true, 500);
    QzPlatformClockAdvance(501);
    button->Tick();
    paint();
    EXPECT_TRUE(QzPictureMatches(dc, "button_up")) << "the on phase of a blink shows the other state";
    QzPlatformClockAdvance(501);
    button->Tick();
    paint();
    EXPECT_TRUE(QzPictureMatches(dc, "button_down"));
    // Id 2 was never given bitmaps; switching to it makes Paint draw nothing over the grey.
    button->SetBitmapId(2);
    paint();
    EXPECT_TRUE(QzPictureMatches(dc, "button_none")) << "an id without bitmaps paints nothing";
    QzDeleteDC(dc);
}

TEST(SliderMapping, MeterSpanOfAHundredPixelsOverZeroToTwoHundred)
{
    struct Case {
        int32_t y;
        int32_t value;
    };
    // Track from y 20, 100 pixels high: the span is 20..120.
    const Case cases[] = {{20, 200}, {120, 0}, {70, 100}, {0, 200}, {500, 0}, {21, 198}, {119, 2}};
    for (const Case& c : cases)
        EXPECT_EQ(ZelSliderValueAtPixel(c.y, 20, 120, 0, 200), c.value) << "y " << c.y;
    const Case pixels[] = {{20, 200}, {120, 0}, {70, 100}, {20, 900}, {120, -5}, {119, 1}};
    for (const Case& c : pixels)
        EXPECT_EQ(ZelSliderPixelOfValue(c.value, 20, 120, 0, 200), c.y) << "value " << c.value;
    // An empty span or range never divides by zero.
    EXPECT_EQ(ZelSliderValueAtPixel(50, 20, 20, 0, 200), 200);
    EXPECT_EQ(ZelSliderPixelOfValue(5, 20, 120, 5, 5), 120);
    // The widest range does not overflow.
    EXPECT_EQ(ZelSliderValueAtPixel(70, 20, 120, INT32_MIN, INT32_MAX), -1);
}

using MeterBarTest = ClockTest;

// A meter with id 100. Its track is x 10, y 20, 12 wide and 100 high, so the thumb's span is y
// 20..120, and the thumb bitmap is 8 x 6, drawn 3 pixels above its position. Ten 6 x 8 segments
// are stacked upward from y 110, 10 pixels apart, each in a different colour so the picture shows
// their order. The Up and Down keys are bound.
std::unique_ptr<CZelMeterBar> MakeMeter(RecordingSink& sink, int32_t minimum, int32_t maximum)
{
    auto meter = std::make_unique<CZelMeterBar>(&sink, nullptr, 100);
    meter->Setup({10, 20, 12, 100}, {4, 0, 8, 6}, 0, -3, Framed(8, 6, kUp, kFrame), minimum, maximum);
    for (int32_t i = 0; i < 10; ++i)
        meter->AddSegment({26, 110 - 10 * i, 6, 8},
                          Framed(6, 8, QzRGB(0x3c, 0xc8 - 10 * i, 0x50 + 15 * i), kGrey));
    meter->SetKey1(true, 0, kVkUp);
    meter->SetKey2(true, 0, kVkDown);
    return meter;
}

// A step is a twentieth of 0..200, i.e. 10. Position 10 puts the thumb at 120 - 100 * 10 / 200 =
// 115. From 195 a step clamps to 200, and from 3 a step down clamps to 0. SetPosition(195, false)
// is not reported, while SetPosition(3, true) reports {100, 3}.
TEST_F(MeterBarTest, KeysStepByATwentiethOfTheRangeWithinIt)
{
    auto meter = MakeMeter(sink, 0, 200);
    EXPECT_EQ(meter->GetPosition(), 0);
    EXPECT_EQ(meter->GetThumb().y, 120);
    EXPECT_TRUE(meter->OnKeyDown(kVkUp, 0));
    EXPECT_EQ(meter->GetPosition(), 10);
    EXPECT_EQ(meter->GetThumb().y, 115);
    meter->SetPosition(195, false);
    meter->OnKeyDown(kVkUp, 0);
    EXPECT_EQ(meter->GetPosition(), 200);
    EXPECT_FALSE(meter->OnChar(kVkUp)) << "a key-down key is not a character";
    meter->SetPosition(3, true);
    meter->OnKeyDown(kVkDown, 0);
    EXPECT_EQ(meter->GetPosition(), 0);
    EXPECT_EQ(sink.Take(), (std::vector<Event>{{100, 10}, {100, 200}, {100, 3}, {100, 0}}));
}

// The grab keeps the offset between the mouse and the thumb. The press at 118 is 2 above the
// thumb's 120, so a move to 68 puts the thumb at 70, i.e. value 100. A move to -40 clamps to 200.
// The press itself reports {100, 0}, and the mouse-up at 68 reports 100 again. A click on the
// track's top pixel (y 20) jumps to 200, and a press outside the meter is not taken.
TEST_F(MeterBarTest, DraggingTheThumbAndClickingTheTrack)
{
    auto meter = MakeMeter(sink, 0, 200);
    // The thumb sits at y 120 drawn 3 pixels higher: 117..122, x 4..11.
    EXPECT_TRUE(meter->OnMouseDown({6, 118}));
    EXPECT_EQ(meter->GetPosition(), 0);
    meter->OnMouseMove({6, 68});
    EXPECT_EQ(meter->GetPosition(), 100);
    meter->OnMouseMove({6, -40});
    EXPECT_EQ(meter->GetPosition(), 200);
    EXPECT_FALSE(meter->OnKeyDown(kVkDown, 0)) << "keys wait while dragging";
    EXPECT_TRUE(meter->OnMouseUp({6, 68}));
    EXPECT_EQ(meter->GetPosition(), 100);
    EXPECT_FALSE(meter->IsDragging());
    EXPECT_TRUE(meter->OnMouseDown({15, 20}));
    EXPECT_EQ(meter->GetPosition(), 200);
    EXPECT_FALSE(meter->OnMouseDown({60, 60}));
    const std::vector<Event> expected{{100, 0}, {100, 100}, {100, 200}, {100, 100}, {100, 200}};
    EXPECT_EQ(sink.Take(), expected);
}

// Over 0..7000 each of the ten segments stands for 700, so 699 lights none, 700 one and 3500 five.
// Levels above the range light all ten and negative levels light none. Levels 3600 and 3700 both
// light five segments, so only the first causes an invalidation.
TEST_F(MeterBarTest, LevelLightsSegmentsAndPaints)
{
    auto meter = MakeMeter(sink, 0, 7000);
    struct Case {
        int32_t level;
        int32_t shown;
    };
    const Case cases[] = {{0, 0}, {699, 0}, {700, 1}, {3500, 5}, {6999, 9}, {7000, 10}, {90000, 10}, {-5, 0}};
    for (const Case& c : cases)
        EXPECT_EQ(meter->ShownSegments(c.level), c.shown) << "level " << c.level;
    sink.invalidations = 0;
    meter->SetLevel(3600);
    meter->SetLevel(3700);
    EXPECT_EQ(sink.invalidations, 1) << "a level that lights the same segments is not redrawn";
    // Position 5250, three quarters of the range, so the "meter_bar" picture shows the thumb part
    // way up the track.
    meter->SetPosition(7000 * 3 / 4, false);
    QzHDC dc = QzCreateMemoryDC(40, 130);
    QzFillRect(dc, {0, 0, 40, 130}, kGrey);
    meter->Paint(dc, nullptr);
    EXPECT_TRUE(QzPictureMatches(dc, "meter_bar"));
    meter->SetVisible(false);
    QzFillRect(dc, {0, 0, 40, 130}, kGrey);
    meter->Paint(dc, nullptr);
    QzHDC empty = QzCreateMemoryDC(40, 130);
    QzFillRect(empty, {0, 0, 40, 130}, kGrey);
    // Pixel (28, 112) lies inside the lowest segment (x 26..31, y 110..117). After
    // SetVisible(false) it must match a DC that only had the grey fill.
    EXPECT_EQ(QzGetPixel(dc, 28, 112), QzGetPixel(empty, 28, 112));
    QzDeleteDC(empty);
    QzDeleteDC(dc);
}

using ScrollBarTest = ClockTest;

// The scroll bar, id 5, starts with the thumb at the top and position 40, the range's maximum. A
// click below the thumb steps to 38 and moves the thumb to 80 * (40 - 38) / 40 = 4. A click above
// steps back to 40, and 'j' steps to 38 again.
TEST_F(ScrollBarTest, StartsAtTheTopAndStepsByClicksAboveAndBelowTheThumb)
{
    CZelScrollBar bar(&sink, nullptr, 5);
    // Track 0..100 with a 20-pixel thumb: the span is 0..80.
    bar.SetGeometry({0, 0, 10, 100}, {0, 0, 10, 20}, Framed(10, 20, kUp, kFrame), 0, 40);
    bar.SetKey1(true, 0, kVkUp);
    bar.SetKey2(true, 1, 'j');
    EXPECT_EQ(bar.GetPos(), 40);
    EXPECT_EQ(bar.GetThumb().y, 0);
    EXPECT_TRUE(bar.OnMouseDown({5, 50})); // below the thumb
    EXPECT_EQ(bar.GetPos(), 38);
    EXPECT_EQ(bar.GetThumb().y, 4);
    EXPECT_TRUE(bar.OnMouseDown({5, 1})); // above the thumb's top
    EXPECT_EQ(bar.GetPos(), 40);
    EXPECT_TRUE(bar.OnChar('j'));
    // Up is handled, stepping back to 40 (the fourth event, {5, 40}), yet OnKeyDown returns false
    // so the key still goes to the owner.
    EXPECT_FALSE(bar.OnKeyDown(kVkUp, 0)) << "the owner still gets the key";
    EXPECT_EQ(bar.GetPos(), 40);
    // Drag the thumb by its middle to the bottom.
    EXPECT_TRUE(bar.OnMouseDown({5, 10}));
    bar.OnMouseMove({5, 200});
    EXPECT_TRUE(bar.OnMouseUp({5, 200}));
    EXPECT_EQ(bar.GetPos(), 0);
    EXPECT_EQ(bar.GetThumb().y, 80);
    const std::vector<Event> expected{{5, 38}, {5, 40}, {5, 38}, {5, 40}, {5, 0}, {5, 0}};
    EXPECT_EQ(sink.Take(), expected);
    bar.SetPos(20, false);
    QzHDC dc = QzCreateMemoryDC(10, 100);
    QzFillRect(dc, {0, 0, 10, 100}, kGrey);
    bar.Paint(dc, nullptr);
    EXPECT_TRUE(QzPictureMatches(dc, "scroll_bar"));
    QzDeleteDC(dc);
}

// A rectangle that lies wholly off the left or top edge is moved to 0. One that still shows three
// pixels on the left stays where it is. One hanging over the right or bottom edge is pulled fully
// inside: 1024 - 247 = 777 and 768 - 400 = 368.
TEST(Rectangle, KeepOnDesktop)
{
    struct Case {
        CZelRectangle before;
        CZelRectangle after;
    };
    const QzRect desktop{0, 0, 1024, 768};
    const Case cases[] = {
        {{-500, 10, 247, 400}, {0, 10, 247, 400}},    // off the left edge
        {{-244, 10, 247, 400}, {-244, 10, 247, 400}}, // three pixels still show
        {{900, 10, 247, 400}, {777, 10, 247, 400}},   // hangs over the right edge
        {{10, 500, 247, 400}, {10, 368, 247, 400}},   // hangs over the bottom
        {{10, -600, 247, 400}, {10, 0, 247, 400}},    // above the top
        {{100, 100, 247, 400}, {100, 100, 247, 400}},
    };
    for (const Case& c : cases) {
        CZelRectangle r = c.before;
        r.KeepOnDesktop(desktop);
        EXPECT_EQ(r, c.after) << c.before.x << "," << c.before.y;
    }
    // x + width would pass INT32_MAX here, yet a point 4 pixels inside still counts as contained;
    // the right edge itself (x 10 for a width of 10 at 0) is outside.
    const CZelRectangle r{INT32_MAX - 5, 0, 10, 10};
    EXPECT_TRUE(r.Contains(INT32_MAX - 1, 5)) << "the right edge does not wrap";
    EXPECT_FALSE(CZelRectangle(0, 0, 10, 10).Contains(10, 5));
}

} // namespace
