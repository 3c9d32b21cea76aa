// The skin loader: the face loaded from the built-in defaults (and its picture), every
// section the loader reads, the code defaults for missing or malformed sections, the
// toggle settings on the buttons, and that every picture the tables name is drawn.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

#include "app/ZelSettings.h"
#include "platform/registry/QzRegistryStore.h"
#include "platform/resources/QzPlatformResources.h"
#include "platform/time/QzPlatformTime.h"
#include "tests/support/QzPictureCompare.h"
#include "ui/skin/CZelSkin.h"

namespace
{

// An owner that ignores everything; the loader tests check the skin's state directly instead of
// its reports.
class NullSink : public IZelUIElementSink
{
  public:
    void InvalidateWindow(QzHGUIWND) override {}
    void InvalidateElement(const CZelRectangle&, QzHGUIWND) override {}
    void OnElementEvent(uint32_t, int32_t) override {}
    QzHCURSOR GetElementCursor() override { return nullptr; }
};

class SkinLoader : public ::testing::Test
{
  protected:
    // Each test gets a fresh temporary directory whose user.db file the WEMBREL_REGISTRY variable
    // names. The registry store is closed after the variable is set, then the settings store gets
    // its registry root and is attached, and the clock is put under test control.
    void SetUp() override
    {
        char pattern[] = "/tmp/qz-skin-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
        setenv("WEMBREL_REGISTRY", (m_dir + "/user.db").c_str(), 1);
        QzRegStoreClose();
        m_store.SetRegistryRoot("SOFTWARE\\Test\\Skin");
        ZelAttachSettings(&m_store);
        QzPlatformClockDrive(50000);
    }
    // Undoes SetUp in reverse: the skin is destroyed while the settings are still attached, the
    // clock is released, and the settings are detached before the registry store is closed, the
    // variable removed and the directory deleted.
    void TearDown() override
    {
        m_skin.DestroySkin();
        QzPlatformClockRelease();
        ZelDetachSettings(&m_store);
        QzRegStoreClose();
        unsetenv("WEMBREL_REGISTRY");
        std::filesystem::remove_all(m_dir);
    }
    void Set(const std::string& key, const std::string& value)
    {
        ASSERT_TRUE(SetSettingString(key.c_str(), value.c_str(), true)) << key;
    }
    // Returns "(none)" when no tool exists for the id, so a missing tool is told apart from a tool
    // with empty text.
    std::string ToolTip(uint32_t id)
    {
        std::string text;
        return QzGuiToolTipText(m_skin.GetToolTips(), id, &text) ? text : "(none)";
    }
    // The DC takes its size from the loaded background rectangle, so LoadSkin must have run first.
    QzHDC Render()
    {
        const CZelRectangle& bg = m_skin.GetBackground();
        QzHDC dc = QzCreateMemoryDC(bg.width, bg.height);
        m_skin.PaintFace(dc);
        return dc;
    }

    std::string m_dir;
    CZelSettingsStore m_store;
    NullSink m_sink;
    // Declared after m_sink, so the sink exists when the skin is constructed with it and is
    // destroyed after the skin.
    CZelSkin m_skin{&m_sink};
};

TEST_F(SkinLoader, DefaultFaceMatchesItsPicture)
{
    // LoadDefaults(true) fills the store with the built-in defaults, and LoadSkin(nullptr) builds
    // the face from them.
    m_store.LoadDefaults(true);
    ASSERT_TRUE(m_skin.LoadSkin(nullptr));
    EXPECT_EQ(m_skin.GetBackground(), CZelRectangle(0, 0, 270, 432));
    EXPECT_EQ(m_skin.GetTransparentColour(), QzRGB(255, 0, 255));
    // The shape cuts the rounded corners and nothing inside.
    ASSERT_NE(m_skin.GetRegion(), nullptr);
    EXPECT_FALSE(QzPtInRegion(m_skin.GetRegion(), 0, 0));
    EXPECT_FALSE(QzPtInRegion(m_skin.GetRegion(), 269, 431));
    EXPECT_TRUE(QzPtInRegion(m_skin.GetRegion(), 14, 0));
    EXPECT_TRUE(QzPtInRegion(m_skin.GetRegion(), 135, 216));

    // Levels are set before rendering so that the picture shows lit LEDs on both meters.
    m_skin.Meter(ZEL_EL_MICROPHONE_METER)->SetLevel(3500);
    m_skin.Meter(ZEL_EL_SPEAKER_METER)->SetLevel(7000);
    QzHDC dc = Render();
    EXPECT_TRUE(QzPictureMatches(dc, "face"));
    QzDeleteDC(dc);

    // A call on line 2 in G.711 u-law, the alternative colour on.
    m_skin.Button(ZEL_EL_LINE1 + 1)->SetChecked(true, false);
    m_skin.SetBitmapSet(ZEL_EL_LINE1 + 1, 1);
    m_skin.SetBitmapSet(ZEL_EL_G711U, 1);
    m_skin.SetBitmapSet(ZEL_EL_HANGUP, 0);
    Set("settings:UseAlternativeColour", "1");
    m_skin.ApplyToggleSettings();
    m_skin.SetBitmapSet(ZEL_EL_HANGUP, 0);
    dc = Render();
    EXPECT_TRUE(QzPictureMatches(dc, "face_in_call"));
    QzDeleteDC(dc);
}

// Every section gets a rectangle no other shares: x 1000 + n, y n, width 10 + n and height 7,
// where n is its place in the list. The button rows come first, then the named areas, then
// led_1..led_10 for each side.
TEST_F(SkinLoader, EverySectionIsReadFromItsOwnName)
{
    // Each section gets a rectangle no other has: x = 1000 + n.
    std::vector<std::string> sections;
    for (const ZelSkinButtonRow& row : g_ZelSkinButtons)
        sections.push_back(row.name);
    for (const char* s :
         {"microphone_area", "speaker_area", "microphone_meter_area", "speaker_meter_area", "microphone_knob",
          "speaker_knob", "microphone_meter_triangle", "speaker_meter_triangle", "background",
          "background_alternative", "drag_window", "message_text", "timer_text", "caller_id_text",
          "incoming_caller_id_text", "balance_text"})
        sections.push_back(s);
    for (const char* side : {"microphone", "speaker"})
        for (int n = 1; n <= 10; ++n)
            sections.push_back(std::string(side) + "_led_" + std::to_string(n));
    for (size_t n = 0; n < sections.size(); ++n) {
        if (sections[n] == "digits_text")
            continue; // the button of that name reads the field's section
        Set(sections[n] + ":x", std::to_string(1000 + n));
        Set(sections[n] + ":y", std::to_string(n));
        Set(sections[n] + ":width", std::to_string(10 + n));
        Set(sections[n] + ":height", "7");
    }
    // y is not set, so the digits rectangle is expected at y 0.
    Set("digits_text:x", "999");
    Set("digits_text:width", "5");
    Set("digits_text:height", "5");
    // Each text section gets red n + 1, green 2 and blue 3, so every field's colour is distinct
    // and tied to its name.
    const char* colours[] = {
        "message_text", "digits_text", "timer_text", "caller_id_text", "incoming_caller_id_text",
        "balance_text", "last_dialed"};
    for (size_t n = 0; n < std::size(colours); ++n) {
        Set(std::string(colours[n]) + ":r", std::to_string(n + 1));
        Set(std::string(colours[n]) + ":g", "2");
        Set(std::string(colours[n]) + ":b", "3");
    }
    m_skin.LoadSkin(nullptr);

    // Returns the rectangle written for a section, or an empty rectangle for a name that was never
    // set.
    auto expected = [&](const std::string& section) {
        if (section == "digits_text")
            return CZelRectangle(999, 0, 5, 5);
        for (size_t n = 0; n < sections.size(); ++n)
            if (sections[n] == section)
                return CZelRectangle(static_cast<int32_t>(1000 + n), static_cast<int32_t>(n),
                                     static_cast<int32_t>(10 + n), 7);
        return CZelRectangle();
    };
    for (uint32_t id = 0; id < ZEL_EL_BUTTON_COUNT; ++id)
        EXPECT_EQ(m_skin.Button(id)->GetRectangle(), expected(g_ZelSkinButtons[id].name))
            << g_ZelSkinButtons[id].name;
    struct MeterSections {
        uint32_t id;
        const char* area;
        const char* thumb;
        const char* leds;
    };
    // The sliders have no LED sections and each meter has ten, which SegmentCount must reflect.
    const MeterSections meters[] = {
        {ZEL_EL_MICROPHONE_SLIDER, "microphone_area", "microphone_knob", nullptr},
        {ZEL_EL_SPEAKER_SLIDER, "speaker_area", "speaker_knob", nullptr},
        {ZEL_EL_MICROPHONE_METER, "microphone_meter_area", "microphone_meter_triangle", "microphone_led_"},
        {ZEL_EL_SPEAKER_METER, "speaker_meter_area", "speaker_meter_triangle", "speaker_led_"},
    };
    for (const MeterSections& m : meters) {
        CZelMeterBar* meter = m_skin.Meter(m.id);
        EXPECT_EQ(meter->GetTrack(), expected(m.area)) << m.area;
        // Only the thumb's x and width come from its section; its y is placed by the position.
        EXPECT_EQ(meter->GetThumb().x, expected(m.thumb).x) << m.thumb;
        EXPECT_EQ(meter->GetThumb().width, expected(m.thumb).width) << m.thumb;
        ASSERT_EQ(meter->SegmentCount(), m.leds != nullptr ? 10u : 0u);
        for (size_t n = 0; n < meter->SegmentCount(); ++n)
            EXPECT_EQ(meter->GetSegment(n), expected(m.leds + std::to_string(n + 1))) << m.leds << n + 1;
    }
    EXPECT_EQ(m_skin.GetBackground(), expected("background"));
    EXPECT_EQ(m_skin.GetBackgroundAlternative(), expected("background_alternative"));
    EXPECT_EQ(m_skin.GetDragRect(), expected("drag_window"));
    const CZelSkin::TextField fields[] = {
        CZelSkin::MessageText,          CZelSkin::DigitsText,  CZelSkin::TimerText, CZelSkin::CallerIdText,
        CZelSkin::IncomingCallerIdText, CZelSkin::BalanceText, CZelSkin::LastDialed};
    for (size_t n = 0; n < std::size(fields); ++n) {
        // LastDialed is checked for its colour only; its rectangle is not compared.
        if (fields[n] != CZelSkin::LastDialed) {
            EXPECT_EQ(m_skin.GetFieldRect(fields[n]), expected(colours[n])) << colours[n];
        }
        EXPECT_EQ(m_skin.GetFieldColour(fields[n]), QzRGB(static_cast<uint8_t>(n + 1), 2, 3)) << colours[n];
    }
}

TEST_F(SkinLoader, MissingOrMalformedSectionsGiveTheCodeDefaults)
{
    // "yes" is no number, so the default of 1 applies and button1 still paints its normal state.
    Set("button1:PaintNormalState", "yes"); // no number: the default, 1, paints
    Set("button2:PaintNormalState", "0");
    Set("microphone_meter_area:MaxValue", "lots");
    Set("speaker_meter_area:MaxValue", "0");
    // A maximum of "lots" or 0, or a minimum above the maximum, leaves the meters with the table's
    // range of 0..7000.
    Set("speaker_meter_area:MinValue", "9000"); // above the maximum: the table's range
    Set("line1:width", "-40");
    Set("line1:height", "12");
    Set("mute:x", "12px");
    Set("background:r", "red");
    Set("background:g", "0");
    Set("background:b", "0");
    Set("microphone_meter_triangle:OffsetX", "?");
    Set("menu:ShowWhenMenuActive", "no");
    Set("settings:MicrophoneLevel", "loud");
    Set("line2:x", "16");
    ASSERT_TRUE(SetSettingInt("line2:x", 77, false)) << "a registry number over the defaults' text";
    m_skin.LoadSkin(nullptr);
    ASSERT_TRUE(m_skin.IsLoaded());

    EXPECT_EQ(m_skin.Button(ZEL_EL_LINE1)->GetRectangle(), CZelRectangle()) << "negative size: empty";
    EXPECT_EQ(m_skin.Button(ZEL_EL_MUTE)->GetRectangle(), CZelRectangle());
    EXPECT_EQ(m_skin.Button(ZEL_EL_LINE1 + 1)->GetRectangle().x, 77);
    EXPECT_EQ(m_skin.Button(ZEL_EL_MUTE + 1)->GetRectangle(), CZelRectangle()) << "a missing section";
    // The malformed red falls back to 255 while green and blue keep their 0.
    EXPECT_EQ(m_skin.GetTransparentColour(), QzRGB(255, 0, 0));
    EXPECT_EQ(m_skin.GetFieldColour(CZelSkin::MessageText), QzRGB(255, 255, 255));
    EXPECT_TRUE(m_skin.Button(ZEL_EL_MENU)->GetFlag());
    for (uint32_t id : {ZEL_EL_MICROPHONE_METER, ZEL_EL_SPEAKER_METER}) {
        EXPECT_EQ(m_skin.Meter(id)->GetMinimum(), 0) << id;
        EXPECT_EQ(m_skin.Meter(id)->GetMaximum(), 7000) << id;
    }
    // "loud" is no number, so the microphone slider keeps the code default of 100 within its
    // 1..200 range.
    EXPECT_EQ(m_skin.Meter(ZEL_EL_MICROPHONE_SLIDER)->GetMinimum(), 1);
    EXPECT_EQ(m_skin.Meter(ZEL_EL_MICROPHONE_SLIDER)->GetMaximum(), 200);
    EXPECT_EQ(m_skin.Meter(ZEL_EL_MICROPHONE_SLIDER)->GetPosition(), 100);
    EXPECT_EQ(m_skin.Meter(ZEL_EL_SPEAKER_METER)->GetPosition(), 75);

    // Paint normal state: button1's picture is there, button2's is not.
    auto painted = [&](uint32_t id) {
        QzHDC dc = QzCreateMemoryDC(4, 4);
        m_skin.Button(id)->SetRectangle({0, 0, 4, 4});
        m_skin.Button(id)->Paint(dc, nullptr);
        const bool drawn = QzGetPixel(dc, 2, 2) != 0;
        QzDeleteDC(dc);
        return drawn;
    };
    EXPECT_TRUE(painted(1));
    EXPECT_FALSE(painted(2));
    EXPECT_TRUE(painted(3));
}

TEST_F(SkinLoader, HiddenButtonsLinesAndToolTips)
{
    m_store.LoadDefaults(true);
    Set("ignore_button:Hide", "1");
    Set("settings:TotalLines", "2");
    Set("g723_button:ToolTip", "never shown");
    Set("digits_text:ToolTip", "");
    m_skin.LoadSkin(nullptr);

    EXPECT_FALSE(m_skin.Button(ZEL_EL_BUTTON0 + 43)->IsVisible());
    EXPECT_EQ(ToolTip(43), "(none)") << "a hidden button gets no tool-tip";
    EXPECT_TRUE(m_skin.Button(ZEL_EL_LINE1)->IsVisible());
    EXPECT_TRUE(m_skin.Button(ZEL_EL_LINE1 + 1)->IsVisible());
    for (uint32_t id = ZEL_EL_LINE1 + 2; id <= ZEL_EL_LINE6; ++id)
        EXPECT_FALSE(m_skin.Button(id)->IsVisible()) << "line " << id - ZEL_EL_LINE1 + 1;
    EXPECT_EQ(ToolTip(ZEL_EL_G723), "(none)");
    EXPECT_EQ(ToolTip(ZEL_EL_G729), "(none)");
    EXPECT_EQ(ToolTip(ZEL_EL_DIAL), "Dial (Enter)");
    EXPECT_EQ(ToolTip(ZEL_EL_MICROPHONE_SLIDER), "Microphone volume");
    // Empty tool-tip text gives no tool, and an element with no rectangle gets none either.
    EXPECT_EQ(ToolTip(ZEL_EL_BUTTON0 + 53), "(none)") << "no text, no tool";
    EXPECT_EQ(ToolTip(ZEL_EL_CALL), "(none)") << "no rectangle, no tool";
    // The tool sits over the element; its text can gain an extra part.
    std::string text;
    const CZelRectangle dial = m_skin.Button(ZEL_EL_DIAL)->GetRectangle();
    ASSERT_TRUE(QzGuiToolTipAt(m_skin.GetToolTips(), dial.x + 1, dial.y + 1, &text));
    EXPECT_EQ(text, "Dial (Enter)");
    m_skin.SetElementToolTip(ZEL_EL_DIAL, false, " 555 1234");
    EXPECT_EQ(ToolTip(ZEL_EL_DIAL), "Dial (Enter) 555 1234");
}

TEST_F(SkinLoader, ToggleSettingsShowOnTheButtons)
{
    m_store.LoadDefaults(true);
    m_skin.LoadSkin(nullptr);
    // The defaults: nothing on; conference allowed; transfer always hidden and inactive.
    EXPECT_FALSE(m_skin.Button(ZEL_EL_DND)->IsDown());
    EXPECT_FALSE(m_skin.Button(ZEL_EL_DND)->IsVisible());
    EXPECT_FALSE(m_skin.Button(ZEL_EL_SECURE)->IsVisible());
    EXPECT_FALSE(m_skin.Button(ZEL_EL_AUTO_ANSWER)->IsVisible());
    EXPECT_TRUE(m_skin.Button(ZEL_EL_AUTO_CONFERENCE)->IsVisible());
    EXPECT_TRUE(m_skin.Button(ZEL_EL_CONFERENCE)->IsVisible());
    EXPECT_FALSE(m_skin.Button(ZEL_EL_TRANSFER)->IsVisible());
    EXPECT_FALSE(m_skin.Button(ZEL_EL_TRANSFER)->IsEnabled());
    EXPECT_TRUE(m_skin.Button(ZEL_EL_G711U)->IsDown());
    EXPECT_FALSE(m_skin.Button(ZEL_EL_G723)->IsDown());
    EXPECT_FALSE(m_skin.Button(ZEL_EL_G729)->IsDown()) << "a codec without a section is off";
    EXPECT_FALSE(m_skin.Meter(ZEL_EL_MICROPHONE_METER)->IsThumbVisible()) << "the INI hides the triangle";
    EXPECT_EQ(m_skin.GetBitmapSet(ZEL_EL_DIAL), 0u);
    EXPECT_TRUE(m_skin.Button(ZEL_EL_DIAL)->IsEnabled());
    EXPECT_EQ(m_skin.GetBitmapSet(ZEL_EL_HANGUP), 1u);
    EXPECT_FALSE(m_skin.Button(ZEL_EL_HANGUP)->IsEnabled());
    // F12 presses push-to-talk by default.
    EXPECT_TRUE(m_skin.Button(ZEL_EL_PUSH_TO_TALK)->OnKeyDown(123, 0));
    m_skin.Button(ZEL_EL_PUSH_TO_TALK)->OnKeyUp(123, 0);

    // The tool-tip check below shows that hidden buttons lose their tips. Each setting maps to a
    // visible change: auto conference goes down and blinks every 250, conferencing turned off
    // hides both conference buttons, the speaker meter is hidden, the microphone triangle is
    // shown, the codec buttons follow their Enabled keys, and push-to-talk moves from key 123 to
    // key 32.
    Set("settings:AutoConferenceEnabled", "1");
    Set("settings:AutoConferenceFlashingRateInMilliseconds", "250");
    Set("settings:AllowConferencing", "0");
    Set("settings:ShowSpeakerAudioMeter", "0");
    Set("settings:ShowMicrophoneTriangle", "1");
    Set("settings:PushToTalkVirtualScanCode", "32");
    Set("g711u:Enabled", "0");
    Set("g723:Enabled", "1");
    m_skin.ApplyToggleSettings();
    CZelButton* autoConference = m_skin.Button(ZEL_EL_AUTO_CONFERENCE);
    EXPECT_TRUE(autoConference->IsDown());
    EXPECT_TRUE(autoConference->IsBlinking());
    EXPECT_EQ(autoConference->GetBlinkInterval(), 250u);
    EXPECT_EQ(autoConference->GetBitmapId(), ZelSkinBitmapKey(1, true)) << "its lit set 1 while on";
    EXPECT_FALSE(m_skin.Button(ZEL_EL_CONFERENCE)->IsVisible());
    EXPECT_FALSE(m_skin.Button(ZEL_EL_CONFERENCE)->IsEnabled());
    EXPECT_FALSE(autoConference->IsVisible()) << "auto conference offered where conferencing is not allowed";
    // A button the face does not show offers no tip over its empty place (nor its key).
    for (const uint32_t hidden : {ZEL_EL_DND, ZEL_EL_AUTO_ANSWER, ZEL_EL_AUTO_CONFERENCE, ZEL_EL_CONFERENCE})
        EXPECT_EQ(ToolTip(hidden), "(none)") << hidden;
    EXPECT_FALSE(m_skin.Meter(ZEL_EL_SPEAKER_METER)->IsVisible());
    EXPECT_TRUE(m_skin.Meter(ZEL_EL_MICROPHONE_METER)->IsThumbVisible());
    EXPECT_FALSE(m_skin.Button(ZEL_EL_G711U)->IsDown());
    EXPECT_TRUE(m_skin.Button(ZEL_EL_G723)->IsDown());
    EXPECT_FALSE(m_skin.Button(ZEL_EL_PUSH_TO_TALK)->OnKeyDown(123, 0));
    EXPECT_TRUE(m_skin.Button(ZEL_EL_PUSH_TO_TALK)->OnKeyDown(32, 0));

    // Turning AllowAutoConference off keeps the auto-conference button hidden.
    Set("settings:AllowAutoConference", "0");
    m_skin.ApplyToggleSettings();
    EXPECT_FALSE(autoConference->IsVisible());
}

TEST_F(SkinLoader, KeysOfTheTableReachTheirButtons)
{
    m_store.LoadDefaults(true);
    m_skin.LoadSkin(nullptr);
    struct Case {
        uint32_t id;
        bool character;
        uint32_t key;
        uint32_t modifiers;
    };
    // Each case pairs a button with the input its table row binds: characters go through OnChar,
    // other keys through OnKeyDown with the given modifiers.
    const Case cases[] = {
        {5, true, '5', 0},
        {ZEL_EL_BUTTON_HASH, true, '#', 0},
        {ZEL_EL_LINE1 + 2, false, ZEL_VK_F1 + 2, 0},
        {ZEL_EL_LINE1 + 1, false, '2', ZEL_MOD_CTRL},
        {ZEL_EL_MUTE, false, 'U', ZEL_MOD_CTRL},
        {ZEL_EL_DIAL, false, ZEL_VK_RETURN, 0},
        {30, false, ZEL_VK_BACK, 0},
        {27, false, 134, 0},
        {ZEL_EL_RESTORE, false, 134, ZEL_MOD_CTRL},
    };
    for (const Case& c : cases) {
        CZelButton* button = m_skin.Button(c.id);
        const bool taken = c.character ? button->OnChar(c.key) : button->OnKeyDown(c.key, c.modifiers);
        EXPECT_TRUE(taken) << g_ZelSkinButtons[c.id].name;
        // Key-bound buttons get their key-up, so none stays held down after its case.
        if (!c.character)
            button->OnKeyUp(c.key, c.modifiers);
    }
}

// Every picture the skin, the menu and the message window name is drawn.
TEST(SkinArtwork, EveryNamedPictureExists)
{
    // A set, so an id that several lists name is checked once.
    std::set<uint32_t> bitmaps = {115, 338, 201, 137, 272, 273, 276, 277, 278, 279, 280, 281};
    for (const ZelSkinButtonRow& row : g_ZelSkinButtons)
        for (uint32_t id : row.bitmaps)
            if (id != 0)
                bitmaps.insert(id);
    for (uint32_t id : {140, 141, 144, 139, 142, 143, 298, 299, 203, 261, 347, 348, 204, 205, 341, 342, 207,
                        208, 344, 345, 149, 352, 159, 349, 152, 355, 377, 380, 214, 370, 216, 363, 336, 337})
        bitmaps.insert(id);
    for (uint32_t id = 250; id <= 271; ++id)
        bitmaps.insert(id);
    // Menu window: frames, buttons, commands, icons, scroll arrows; message window.
    for (uint32_t id : {237, 240, 339, 234, 232, 236, 235, 239, 238, 312, 313, 306, 307, 320, 321, 319, 318,
                        314, 315, 308, 309, 287, 288, 300, 301, 282, 283, 322, 323, 302, 303, 285, 286, 304,
                        305, 289, 290, 291, 292, 328, 330, 332, 225, 224, 243, 242, 245, 244, 248, 247})
        bitmaps.insert(id);
    for (uint32_t id : bitmaps) {
        const uint8_t* data = nullptr;
        size_t size = 0;
        // Each id must be present as a BITMAP resource and decode as PNG to a non-null picture.
        ASSERT_TRUE(QzPlatformFindResource("BITMAP", id, &data, &size)) << "bitmap " << id;
        QzHBITMAP picture = QzLoadBitmapPng(data, size);
        EXPECT_NE(picture, nullptr) << "bitmap " << id;
        QzDeleteBitmap(picture);
    }
    // Icons and the cursor are only looked up, not decoded.
    for (auto [type, id] : {std::pair{"ICON", 101u}, {"ICON", 129u}, {"CURSOR", 226u}}) {
        const uint8_t* data = nullptr;
        size_t size = 0;
        EXPECT_TRUE(QzPlatformFindResource(type, id, &data, &size)) << type << " " << id;
    }
}

} // namespace
