/*
 * Builds the phone face from settings and bitmap resources. Tables map each button to its settings
 * section, keys and bitmap ids, and give the same for the four sliders and meters. LoadSkin first
 * tears down any earlier face. It then loads the face pictures, window shape and title, creates
 * every button with its bitmap sets, creates the meters, and finally applies the stored levels and
 * the toggle settings. Bitmap sets are keyed by a set number and a lit flag. m_sets and m_lit
 * remember each button's choice, so SetLit and SetBitmapSet can rebuild the key from either half.
 * Most setters ask the sink to repaint the rectangle that changed.
 */
#include "ui/skin/CZelSkin.h"

#include <algorithm>

#include "app/ZelSettings.h"
#include "ui/skin/ZelSkinHelpers.h"
#include "ui/skin/ZelWindows.h"

namespace
{

constexpr ZelSkinKey kNone{};
constexpr ZelSkinKey Ch(char c)
{
    // Casting through unsigned char keeps a character above 127 from sign-extending into a huge
    // key code.
    return {static_cast<uint32_t>(static_cast<unsigned char>(c)), 0};
}
constexpr ZelSkinKey Vk(uint32_t key, uint32_t modifiers = 0)
{
    return {key, modifiers};
}
constexpr ZelSkinKey Ctrl(uint32_t key)
{
    return {key, ZEL_MOD_CTRL};
}
constexpr uint32_t F(uint32_t n)
{
    // F(n) counts from ZEL_VK_F1, so F(8) is ZEL_VK_F1 + 7.
    return ZEL_VK_F1 + n - 1;
}
constexpr uint32_t kVkMinimize = 134;

struct SetRow {
    uint32_t id;
    uint32_t set;
    uint32_t bitmaps[4]; // normal, pressed, lit, lit pressed; 0 none
};

// The further bitmap sets. The DND button's set 1 shows its table pictures when not lit;
// GSM's set 1 is ours (336, 337).
constexpr SetRow kSets[] = {
    {ZEL_EL_DIAL, 1, {140, 141, 0, 0}},
    {ZEL_EL_DIAL, 2, {144, 139, 0, 0}},
    {ZEL_EL_HANGUP, 1, {142, 143, 0, 0}},
    {ZEL_EL_SECURE, 1, {298, 299, 0, 0}},
    {ZEL_EL_SECURE, 2, {203, 261, 0, 0}},
    {ZEL_EL_DND, 1, {163, 162, 347, 348}},
    {ZEL_EL_AUTO_ANSWER, 1, {204, 205, 341, 342}},
    {ZEL_EL_AUTO_CONFERENCE, 1, {207, 208, 344, 345}},
    {ZEL_EL_G711U, 1, {149, 149, 352, 352}},
    {ZEL_EL_G711A, 1, {159, 159, 349, 349}},
    {ZEL_EL_G723, 1, {152, 152, 355, 355}},
    {ZEL_EL_G729, 1, {377, 377, 380, 380}},
    {ZEL_EL_SPEEX, 1, {214, 214, 370, 370}},
    {ZEL_EL_ILBC, 1, {216, 216, 363, 363}},
    {ZEL_EL_GSM, 1, {336, 336, 337, 337}},
};

constexpr uint32_t kLineSet1Normal[6] = {276, 277, 278, 279, 280, 281};
constexpr uint32_t kLineSet1Pressed[6] = {121, 122, 123, 196, 198, 200};

struct MeterRow {
    uint32_t id;
    const char* area;
    const char* thumb; // knob or triangle
    uint32_t increaseKey;
    uint32_t decreaseKey;
    uint32_t thumbBitmap;
    int32_t minimum;
    int32_t maximum;
    const char* leds; // light sections' prefix; null for a slider
    // Ten segment bitmaps, matched in order to the sections named by the leds prefix plus 1
    // through 10.
    uint32_t ledBitmaps[10];
};

// Order matters here. Rows 0 and 1 are the sliders that FollowStoredLevels drives, and rows 2 and
// 3 are the meters whose positions and visibility LoadSkin and ApplyToggleSettings set by index.
constexpr MeterRow kMeters[4] = {
    {ZEL_EL_MICROPHONE_SLIDER,
     "microphone_area",
     "microphone_knob",
     ZEL_VK_RIGHT,
     ZEL_VK_LEFT,
     272,
     1,
     200,
     nullptr,
     {}},
    {ZEL_EL_SPEAKER_SLIDER, "speaker_area", "speaker_knob", ZEL_VK_UP, ZEL_VK_DOWN, 273, 1, 200, nullptr, {}},
    {ZEL_EL_MICROPHONE_METER,
     "microphone_meter_area",
     "microphone_meter_triangle",
     0,
     0,
     137,
     0,
     7000,
     "microphone_led_",
     {251, 252, 253, 254, 255, 256, 257, 258, 259, 250}},
    {ZEL_EL_SPEAKER_METER,
     "speaker_meter_area",
     "speaker_meter_triangle",
     0,
     0,
     0,
     0,
     7000,
     "speaker_led_",
     {262, 263, 264, 265, 266, 267, 268, 269, 270, 271}},
};

// Indexed by CZelSkin's text-field numbers. LoadSkin reads a colour for every field but no
// rectangle for LastDialed.
constexpr const char* kFieldSections[CZelSkin::TextFieldCount] = {
    "message_text", "digits_text", "timer_text", "caller_id_text", "incoming_caller_id_text",
    "balance_text", "last_dialed",
};

struct CodecButton {
    uint32_t id;
    const char* section;
};
constexpr CodecButton kCodecButtons[] = {
    {ZEL_EL_G711U, "g711u"}, {ZEL_EL_G711A, "g711a"}, {ZEL_EL_G723, "g723"}, {ZEL_EL_G729, "g729"},
    {ZEL_EL_SPEEX, "Speex"}, {ZEL_EL_ILBC, "iLBC"},   {ZEL_EL_GSM, "gsm"},
};

// Splits a section:key name at its first colon, so "settings:TotalLines" reads key TotalLines of
// section settings.
int32_t SettingInt(const char* key, int32_t defaultValue)
{
    const std::string k(key);
    const size_t colon = k.find(':');
    return ZelSkinInt(k.substr(0, colon), k.c_str() + colon + 1, defaultValue);
}

} // namespace

// clang-format off
const ZelSkinButtonRow g_ZelSkinButtons[ZEL_EL_BUTTON_COUNT] = {
    {"button0", false, false, true, Ch('0'), kNone, {166, 120, 0, 0}},
    {"button1", false, false, true, Ch('1'), kNone, {167, 106, 0, 0}},
    {"button2", false, false, true, Ch('2'), kNone, {168, 107, 0, 0}},
    {"button3", false, false, true, Ch('3'), kNone, {169, 108, 0, 0}},
    {"button4", false, false, true, Ch('4'), kNone, {170, 109, 0, 0}},
    {"button5", false, false, true, Ch('5'), kNone, {171, 110, 0, 0}},
    {"button6", false, false, true, Ch('6'), kNone, {172, 111, 0, 0}},
    {"button7", false, false, true, Ch('7'), kNone, {173, 112, 0, 0}},
    {"button8", false, false, true, Ch('8'), kNone, {174, 113, 0, 0}},
    {"button9", false, false, true, Ch('9'), kNone, {175, 114, 0, 0}},
    {"button_star", false, false, true, Ch('*'), kNone, {165, 128, 0, 0}},
    {"button_hash", false, false, true, Ch('#'), kNone, {176, 104, 0, 0}},
    {"line1", false, true, false, Vk(F(1)), Ctrl('1'), {179, 121, 0, 0}},
    {"line2", false, true, false, Vk(F(2)), Ctrl('2'), {178, 122, 0, 0}},
    {"line3", false, true, false, Vk(F(3)), Ctrl('3'), {177, 123, 0, 0}},
    {"line4", false, true, false, Vk(F(4)), Ctrl('4'), {195, 196, 0, 0}},
    {"line5", false, true, false, Vk(F(5)), Ctrl('5'), {197, 198, 0, 0}},
    {"line6", false, true, false, Vk(F(6)), Ctrl('6'), {199, 200, 0, 0}},
    {"mute", false, true, false, Vk(F(11)), Ctrl('U'), {180, 125, 0, 0}},
    {"transfer", false, false, false, Ctrl('T'), kNone, {182, 105, 0, 0}},
    {"conference", false, true, false, Ctrl('N'), kNone, {181, 161, 0, 0}},
    {"address", false, true, false, Ctrl('B'), kNone, {275, 274, 0, 0}},
    {"menu", false, true, false, Ctrl('M'), kNone, {241, 230, 0, 0}},
    {"dial", false, false, false, Vk(ZEL_VK_RETURN), kNone, {228, 141, 0, 0}},
    {"hangup", false, false, false, Ctrl('H'), kNone, {229, 143, 0, 0}},
    {"call", false, false, false, kNone, kNone, {0, 0, 0, 0}},
    {"question", false, false, false, Ctrl(F(1)), kNone, {190, 160, 0, 0}},
    {"minimize", false, false, false, Vk(kVkMinimize), kNone, {189, 124, 0, 0}},
    {"restore", false, false, false, Ctrl(kVkMinimize), kNone, {0, 0, 0, 0}},
    {"close", false, false, false, kNone, kNone, {188, 116, 0, 0}},
    {"clear", false, false, false, Vk(ZEL_VK_BACK), kNone, {184, 145, 0, 0}},
    {"tab", false, false, false, Vk(ZEL_VK_TAB), kNone, {0, 0, 0, 0}},
    {"settings", false, false, false, Vk(F(8)), Ctrl('8'), {0, 0, 0, 0}},
    {"diganostics_button", false, false, false, Vk(F(9)), Ctrl('9'), {0, 0, 0, 0}},
    {"audio_device", false, false, false, Vk(F(7)), Ctrl('7'), {0, 0, 0, 0}},
    {"hyperlink", true, false, false, kNone, kNone, {185, 186, 0, 0}},
    {"logo", true, false, false, kNone, kNone, {335, 334, 0, 0}},
    {"push_to_talk", false, false, false, Vk(F(12)), Ctrl('K'), {0, 0, 0, 0}},
    {"microphone_button", false, false, false, kNone, kNone, {187, 183, 0, 0}},
    {"dnd_button", false, true, false, Ctrl('D'), kNone, {163, 162, 346, 347}},
    {"secure_button", false, false, false, kNone, kNone, {209, 260, 0, 0}},
    {"auto_answer_button", false, true, false, Ctrl('A'), kNone, {210, 204, 340, 341}},
    {"auto_conference_button", false, true, false, Ctrl('F'), kNone, {206, 207, 343, 344}},
    {"ignore_button", false, false, false, Ctrl('I'), kNone, {194, 192, 361, 362}},
    {"send_to_voice_mail_button", false, false, false, Ctrl('S'), kNone, {193, 191, 368, 369}},
    {"g711u_button", false, true, false, kNone, kNone, {150, 151, 353, 354}},
    {"g711a_button", false, true, false, kNone, kNone, {147, 148, 350, 351}},
    {"g723_button", false, true, false, kNone, kNone, {153, 154, 356, 357}},
    {"g729_button", false, true, false, kNone, kNone, {378, 379, 381, 382}},
    {"speex_button", false, true, false, kNone, kNone, {215, 211, 371, 372}},
    {"ilbc_button", false, true, false, kNone, kNone, {212, 213, 364, 365}},
    {"gsm_button", false, true, false, kNone, kNone, {156, 157, 360, 359}},
    {"keyboard_button", false, true, false, kNone, kNone, {158, 146, 367, 366}},
    {"digits_text", false, false, false, Ctrl('R'), kNone, {0, 0, 0, 0}},
    {"upgrade_client_button", false, false, false, Ctrl('G'), kNone, {0, 0, 0, 0}},
    {"hyperlink_2", true, false, false, kNone, kNone, {0, 0, 0, 0}},
    {"exit", false, false, false, kNone, kNone, {0, 0, 0, 0}},
};
// clang-format on

int32_t ZelSkinInt(const std::string& section, const char* key, int32_t defaultValue)
{
    // Settings are addressed as section:key, for example button0:x.
    return GetSettingCheckedInt((section + ":" + key).c_str(), defaultValue);
}

CZelRectangle ZelSkinRect(const std::string& section)
{
    // A missing coordinate or size reads as 0, so an absent section gives an empty rectangle at
    // the origin.
    CZelRectangle rect(ZelSkinInt(section, "x", 0), ZelSkinInt(section, "y", 0),
                       ZelSkinInt(section, "width", 0), ZelSkinInt(section, "height", 0));
    // A negative size is no size: such an element covers nothing.
    if (rect.width < 0 || rect.height < 0)
        rect.width = rect.height = 0;
    return rect;
}

QzCOLORREF ZelSkinColour(const std::string& section)
{
    auto part = [&](const char* key) {
        // A missing channel reads as -1, and -1 & 0xFF is 255, so an absent colour comes out
        // white. Other values keep only their low byte, so 300 becomes 44.
        const int32_t v = ZelSkinInt(section, key, -1);
        return static_cast<uint8_t>(v & 0xFF);
    };
    return QzRGB(part("r"), part("g"), part("b"));
}

CZelSkin::CZelSkin(IZelUIElementSink* sink) : m_sink(sink) {}

CZelSkin::~CZelSkin()
{
    DestroySkin();
}

bool CZelSkin::LoadSkin(QzHGUIWND window)
{
    // Tearing down first lets LoadSkin run again without leaking the previous face's buttons,
    // bitmaps, region or tray icon.
    DestroySkin();
    m_window = window;
    m_toolTips = QzGuiCreateToolTips(window);
    m_trayPicture = ZelLoadResourceBitmap("ICON", 129);
    m_face = ZelLoadResourceBitmap("BITMAP", 115);
    m_faceAlternative = ZelLoadResourceBitmap("BITMAP", 338);
    m_shape = ZelLoadResourceBitmap("BITMAP", 201);
    m_background = ZelSkinRect("background");
    m_backgroundAlternative = ZelSkinRect("background_alternative");
    // Task bars and Alt+Tab name the face by its title: never an empty one.
    CQzString title;
    GetSettingString(&title, "general:WindowTitle", "");
    QzGuiSetWindowTitle(window, title.IsEmpty() ? kZelProductTitle : title.GetString());

    m_transparent = ZelSkinColour("background");
    // The region is built from the shape bitmap together with the background colour read just
    // above.
    m_region = CreateRegionFromBitmap(m_shape, m_transparent);
    // With a null window every element is still built. Only the shaping, moving and tray icon need
    // a real window.
    if (window != nullptr) {
        if (m_region != nullptr)
            QzGuiSetWindowShape(window, m_region);
        if (!m_background.IsEmpty())
            QzGuiMoveWindow(window, m_background.x, m_background.y, m_background.width, m_background.height);
    }

    m_dragRect = ZelSkinRect("drag_window");
    for (uint32_t f = 0; f < TextFieldCount; ++f) {
        if (f != LastDialed)
            m_fieldRects[f] = ZelSkinRect(kFieldSections[f]);
        m_fieldColours[f] = ZelSkinColour(kFieldSections[f]);
    }

    // Buttons must exist before the line sets and bitmap sets below, because AddPair gives its
    // bitmaps to m_buttons[id].
    for (uint32_t id = 0; id < ZEL_EL_BUTTON_COUNT; ++id)
        if (!LoadButton(id))
            return false;
    // A TotalLines of 4 hides line5 and line6. A value of 6 or more hides none.
    const int32_t lines = SettingInt("settings:TotalLines", 6);
    for (uint32_t i = 0; i < 6; ++i) {
        const uint32_t id = ZEL_EL_LINE1 + i;
        if (static_cast<int32_t>(i) >= lines)
            SetVisible(id, false);
        AddPair(id, ZelSkinBitmapKey(1, false), kLineSet1Normal[i], kLineSet1Pressed[i]);
    }
    LoadBitmapSets();

    for (uint32_t i = 0; i < 4; ++i)
        if (!LoadMeter(i))
            return false;
    // -1 matches no stored level unless a setting is itself -1, so FollowStoredLevels applies both
    // sliders' levels now, without notifying.
    m_storedLevels = {-1, -1};
    FollowStoredLevels(false);
    // This sets the meters' value, which is their thumb. The lit segments follow SetLevel
    // separately.
    m_meters[2]->SetPosition(SettingInt("settings:SilenceDetectionLevel", 75), false);
    m_meters[3]->SetPosition(SettingInt("settings:SpeakerSilenceDetectionLevel", 75), false);

    if (window != nullptr)
        m_trayIcon = QzGuiAddTrayIcon(m_trayPicture, "Tolvane Kestrun", m_trayProc, m_trayContext);
    // m_loaded must be set before these two calls, which do nothing while it is false.
    m_loaded = true;
    ApplyToggleSettings();
    UpdateDialButtons();
    // A missing face bitmap fails the load even though every element has been built.
    return m_face != nullptr;
}

void CZelSkin::ShowTrayIcon(bool shown)
{
    // The icon is added only if it is not already there, and only with a window and a picture to
    // show.
    if (shown && m_trayIcon == nullptr && m_window != nullptr && m_trayPicture != nullptr)
        m_trayIcon = QzGuiAddTrayIcon(m_trayPicture, "Tolvane Kestrun", m_trayProc, m_trayContext);
    else if (!shown && m_trayIcon != nullptr) {
        QzGuiRemoveTrayIcon(m_trayIcon);
        m_trayIcon = nullptr;
    }
}

bool CZelSkin::LoadButton(uint32_t id)
{
    const ZelSkinButtonRow& row = g_ZelSkinButtons[id];
    const std::string section = row.name;
    // The button's flag comes from ShowWhenMenuActive, which counts as set unless configured 0.
    // autoRelease is passed as false for every button.
    auto button =
        std::make_unique<CZelButton>(m_sink, m_window, id, row.toggle ? CZelButton::Toggle : CZelButton::Push,
                                     row.charKey ? CZelButton::CharacterPresses : CZelButton::KeyDownPresses,
                                     row.link, false, ZelSkinInt(section, "ShowWhenMenuActive", 1) != 0);
    button->SetRectangle(ZelSkinRect(section));
    // A zero virtual key means no key, so kNone entries get no keyboard binding.
    if (row.key1.virtualKey != 0)
        button->SetKey1(row.key1.virtualKey, row.key1.modifiers);
    if (row.key2.virtualKey != 0)
        button->SetKey2(row.key2.virtualKey, row.key2.modifiers);
    m_buttons[id] = std::move(button);
    AddPair(id, ZelSkinBitmapKey(0, false), row.bitmaps[0], row.bitmaps[1]);
    // The lit pair is added only when the row names at least one lit bitmap.
    if (row.bitmaps[2] != 0 || row.bitmaps[3] != 0)
        AddPair(id, ZelSkinBitmapKey(0, true), row.bitmaps[2], row.bitmaps[3]);
    m_buttons[id]->SetBitmapId(ZelSkinBitmapKey(0, false));
    // A hidden button also gets no tooltip.
    if (ZelSkinInt(section, "Hide", 0) != 0)
        m_buttons[id]->SetVisible(false);
    else
        SetElementToolTip(id, true, nullptr);
    return true;
}

void CZelSkin::AddPair(uint32_t id, uint32_t key, uint32_t up, uint32_t down)
{
    const std::string section = g_ZelSkinButtons[id].name;
    // Setting PaintNormalState or PaintPressedState to 0 leaves that picture null instead of
    // loading it.
    QzHBITMAP upPicture =
        ZelSkinInt(section, "PaintNormalState", 1) != 0 ? ZelLoadResourceBitmap("BITMAP", up) : nullptr;
    QzHBITMAP downPicture =
        ZelSkinInt(section, "PaintPressedState", 1) != 0 ? ZelLoadResourceBitmap("BITMAP", down) : nullptr;
    // With neither picture there is nothing to hand over, so no entry is cached under the key.
    if (upPicture == nullptr && downPicture == nullptr)
        return;
    // AddBitmaps takes ownership. If the key is already cached, the new pair is freed and the old
    // one kept.
    m_buttons[id]->AddBitmaps(upPicture, downPicture, key);
}

void CZelSkin::LoadBitmapSets()
{
    // This runs after LoadButton has filled m_buttons, because AddPair writes into each row's
    // button.
    for (const SetRow& row : kSets) {
        AddPair(row.id, ZelSkinBitmapKey(row.set, false), row.bitmaps[0], row.bitmaps[1]);
        if (row.bitmaps[2] != 0 || row.bitmaps[3] != 0)
            AddPair(row.id, ZelSkinBitmapKey(row.set, true), row.bitmaps[2], row.bitmaps[3]);
    }
}

bool CZelSkin::LoadMeter(uint32_t index)
{
    const MeterRow& row = kMeters[index];
    auto meter = std::make_unique<CZelMeterBar>(m_sink, m_window, row.id);
    int32_t minimum = row.minimum;
    int32_t maximum = row.maximum;
    int32_t offsetX = 0;
    int32_t offsetY = 0;
    // Only the meters, the rows with a segment prefix, read a configured range and thumb offsets.
    // The sliders keep their table range and an unshifted thumb.
    if (row.leds != nullptr) {
        // A configured 0 (or nothing, or text that is no number) keeps the table's range.
        const int32_t configuredMin = ZelSkinInt(row.area, "MinValue", 0);
        const int32_t configuredMax = ZelSkinInt(row.area, "MaxValue", 0);
        minimum = configuredMin != 0 ? configuredMin : row.minimum;
        maximum = configuredMax != 0 ? configuredMax : row.maximum;
        // Mixing a configured bound with a table bound can invert the range. For example, MinValue
        // 8000 with no MaxValue gives 8000..7000, which falls back to 0..7000.
        if (maximum <= minimum) {
            minimum = row.minimum;
            maximum = row.maximum;
        }
        offsetX = ZelSkinInt(row.thumb, "OffsetX", 0);
        offsetY = ZelSkinInt(row.thumb, "OffsetY", 0);
    }
    meter->Setup(ZelSkinRect(row.area), ZelSkinRect(row.thumb), offsetX, offsetY,
                 ZelLoadResourceBitmap("BITMAP", row.thumbBitmap), minimum, maximum);
    // Only the sliders have keys, and the decrease key is bound whenever the increase key is.
    if (row.increaseKey != 0) {
        meter->SetKey1(true, CZelSlider::kKeyDownSteps, row.increaseKey);
        meter->SetKey2(true, CZelSlider::kKeyDownSteps, row.decreaseKey);
    }
    // Segment n reads section prefix plus n+1, so the microphone meter's first segment is
    // microphone_led_1.
    if (row.leds != nullptr)
        for (uint32_t n = 0; n < 10; ++n)
            meter->AddSegment(ZelSkinRect(row.leds + std::to_string(n + 1)),
                              ZelLoadResourceBitmap("BITMAP", row.ledBitmaps[n]));
    m_meters[index] = std::move(meter);
    // The tooltip text comes from the meter's area section, if that section has any.
    SetElementToolTip(row.id, true, nullptr);
    return true;
}

void CZelSkin::FollowStoredLevels(bool tell)
{
    static constexpr const char* kKeys[] = {"settings:MicrophoneLevel", "settings:SpeakerLevel"};
    // Only indexes 0 and 1, the two sliders, follow stored levels.
    for (uint32_t i = 0; i < m_storedLevels.size(); ++i) {
        const int32_t level = SettingInt(kKeys[i], 100);
        // The positions are stored at the exit: a slider moved since keeps its place unless
        // another writer (the menu) changed the level.
        if (level == m_storedLevels[i] || m_meters[i] == nullptr)
            continue;
        // Remembering the applied level lets a later call skip a slider whose stored level is
        // unchanged.
        m_storedLevels[i] = level;
        m_meters[i]->SetPosition(level, tell);
    }
}

void CZelSkin::ApplyToggleSettings()
{
    // Until LoadSkin finishes there are no elements to update.
    if (!m_loaded)
        return;
    m_alternativeColour = SettingInt("settings:UseAlternativeColour", 0) != 0;
    struct Toggle {
        uint32_t id;
        const char* enabled;
        const char* rate;
    };
    const Toggle toggles[] = {
        {ZEL_EL_DND, "settings:DNDEnabled", "settings:DNDFlashingRateInMilliseconds"},
        {ZEL_EL_AUTO_ANSWER, "settings:AutoAnswerEnabled", "settings:AutoAnswerFlashingRateInMilliseconds"},
        {ZEL_EL_AUTO_CONFERENCE, "settings:AutoConferenceEnabled",
         "settings:AutoConferenceFlashingRateInMilliseconds"},
    };
    // A negative flashing rate is clamped to 0 before the unsigned cast, so -5 gives 0 rather than
    // a huge interval.
    for (const Toggle& t : toggles)
        ShowSwitch(t.id, SettingInt(t.enabled, 0) != 0,
                   static_cast<uint64_t>(std::max(SettingInt(t.rate, 1000), 0)));
    // Codec buttons are checked and lit with notify false, so applying settings raises no
    // notification.
    for (const CodecButton& c : kCodecButtons) {
        const bool on = SettingInt((std::string(c.section) + ":Enabled").c_str(), 0) != 0;
        m_buttons[c.id]->SetChecked(on, false);
        SetLit(c.id, on);
    }
    // The push-to-talk key is rebound on every call, with no modifiers.
    m_buttons[ZEL_EL_PUSH_TO_TALK]->SetKey1(
        static_cast<uint32_t>(SettingInt("settings:PushToTalkVirtualScanCode", 123)), 0);
    // Not on this face: no tip over their empty place offers their keys either.
    HideWithItsTip(ZEL_EL_DND);
    HideWithItsTip(ZEL_EL_SECURE);
    HideWithItsTip(ZEL_EL_AUTO_ANSWER);
    // Without conferencing there is nothing for the automatic switch to join.
    if (SettingInt("settings:AllowAutoConference", 1) == 0 ||
        SettingInt("settings:AllowConferencing", 1) == 0)
        HideWithItsTip(ZEL_EL_AUTO_CONFERENCE);
    if (SettingInt("settings:AllowConferencing", 1) == 0) {
        HideWithItsTip(ZEL_EL_CONFERENCE);
        m_buttons[ZEL_EL_CONFERENCE]->SetEnabled(false);
    }
    // The transfer button is always hidden and disabled on this face, whatever the settings say.
    SetVisible(ZEL_EL_TRANSFER, false);
    m_buttons[ZEL_EL_TRANSFER]->SetEnabled(false);
    // Index 2 is the microphone meter and index 3 the speaker meter, following kMeters. Only the
    // microphone meter's triangle can be hidden.
    m_meters[2]->SetVisible(SettingInt("settings:ShowMicrophoneAudioMeter", 1) != 0);
    m_meters[3]->SetVisible(SettingInt("settings:ShowSpeakerAudioMeter", 1) != 0);
    m_meters[2]->SetThumbVisible(SettingInt("settings:ShowMicrophoneTriangle", 1) != 0);
    UpdateDialButtons();
    // The whole window is repainted, since many elements may have changed.
    if (m_sink != nullptr)
        m_sink->InvalidateWindow(m_window);
}

void CZelSkin::UpdateDialButtons()
{
    if (!m_loaded)
        return;
    // These states are fixed: dial shows set 0 and is enabled, while hangup shows set 1 and is
    // disabled.
    SetBitmapSet(ZEL_EL_DIAL, 0);
    m_buttons[ZEL_EL_DIAL]->SetEnabled(true);
    SetBitmapSet(ZEL_EL_HANGUP, 1);
    m_buttons[ZEL_EL_HANGUP]->SetEnabled(false);
}

void CZelSkin::SetVisible(uint32_t id, bool visible)
{
    CZelButton* button = m_buttons[id].get();
    // A null button or an unchanged visibility skips the repaint.
    if (button == nullptr || button->IsVisible() == visible)
        return;
    button->SetVisible(visible);
    if (m_sink != nullptr)
        m_sink->InvalidateElement(button->GetRectangle(), m_window);
}

void CZelSkin::HideWithItsTip(uint32_t id)
{
    SetVisible(id, false);
    QzGuiRemoveToolTip(m_toolTips, id);
}

void CZelSkin::SetBitmapSet(uint32_t elementId, uint32_t set)
{
    // Out-of-range or unbuilt ids are ignored, so meters never get a set.
    if (elementId >= ZEL_EL_BUTTON_COUNT || m_buttons[elementId] == nullptr)
        return;
    m_sets[elementId] = set;
    // The key combines the set with the remembered lit flag, so SetLit and SetBitmapSet can be
    // called in either order.
    m_buttons[elementId]->SetBitmapId(ZelSkinBitmapKey(set, m_lit[elementId]));
    if (m_sink != nullptr)
        m_sink->InvalidateElement(m_buttons[elementId]->GetRectangle(), m_window);
}

void CZelSkin::SetLit(uint32_t elementId, bool lit)
{
    if (elementId >= ZEL_EL_BUTTON_COUNT)
        return;
    m_lit[elementId] = lit;
    // Re-applying the current set makes the new lit flag take effect and repaints the button.
    SetBitmapSet(elementId, m_sets[elementId]);
}

void CZelSkin::ShowSwitch(uint32_t elementId, bool on, uint64_t blinkMs)
{
    CZelButton* button = Button(elementId);
    if (button == nullptr)
        return;
    button->SetChecked(on, false);
    button->SetBlink(on, blinkMs);
    // m_lit is written directly, so the single SetBitmapSet below picks the lit key of set 1, or
    // the unlit key of set 0 when off.
    m_lit[elementId] = on;
    SetBitmapSet(elementId, on ? 1 : 0);
}

uint32_t CZelSkin::GetBitmapSet(uint32_t elementId) const
{
    return elementId < ZEL_EL_BUTTON_COUNT ? m_sets[elementId] : 0;
}

CZelButton* CZelSkin::Button(uint32_t elementId) const
{
    return elementId < ZEL_EL_BUTTON_COUNT ? m_buttons[elementId].get() : nullptr;
}

CZelMeterBar* CZelSkin::Meter(uint32_t elementId) const
{
    // The four meter ids map onto m_meters by subtraction, which needs them to run contiguously
    // from ZEL_EL_MICROPHONE_SLIDER.
    if (elementId < ZEL_EL_MICROPHONE_SLIDER || elementId > ZEL_EL_SPEAKER_METER)
        return nullptr;
    return m_meters[elementId - ZEL_EL_MICROPHONE_SLIDER].get();
}

CZelRectangle CZelSkin::ElementRect(uint32_t elementId) const
{
    if (const CZelButton* button = Button(elementId))
        return button->GetRectangle();
    // A meter's tooltip area is its track rectangle.
    if (const CZelMeterBar* meter = Meter(elementId))
        return meter->GetTrack();
    return {};
}

void CZelSkin::SetElementToolTip(uint32_t elementId, bool add, const char* extra)
{
    // G723 and G729 never get a tooltip.
    if (elementId == ZEL_EL_G723 || elementId == ZEL_EL_G729 || m_toolTips == nullptr)
        return;
    const char* section = nullptr;
    if (elementId < ZEL_EL_BUTTON_COUNT)
        section = g_ZelSkinButtons[elementId].name;
    else if (elementId >= ZEL_EL_MICROPHONE_SLIDER && elementId <= ZEL_EL_SPEAKER_METER)
        section = kMeters[elementId - ZEL_EL_MICROPHONE_SLIDER].area;
    if (section == nullptr)
        return;
    CQzString text;
    GetSettingString(&text, (std::string(section) + ":ToolTip").c_str(), "");
    std::string tip = text.GetString();
    if (extra != nullptr)
        tip += extra;
    const CZelRectangle rect = ElementRect(elementId);
    // When the ToolTip text plus extra is empty, or the element covers nothing, no tooltip is set.
    if (tip.empty() || rect.IsEmpty())
        return;
    QzGuiSetToolTip(m_toolTips, elementId, rect.GetBounds(), tip.c_str(), add);
}

void CZelSkin::PaintFace(QzHDC dc) const
{
    if (!m_loaded)
        return;
    // The face is copied at the window's origin, cropped to the background size.
    QzBitBlt(dc, 0, 0, m_background.width, m_background.height, m_face, 0, 0);
    // The alternative colour replaces only the background_alternative rectangle, copied from the
    // same place in the alternate bitmap.
    if (m_alternativeColour) {
        const CZelRectangle& r = m_backgroundAlternative;
        QzBitBlt(dc, r.x, r.y, r.width, r.height, m_faceAlternative, r.x, r.y);
    }
    // Buttons and then meters are drawn over the face, with no memory DC.
    for (const auto& button : m_buttons)
        button->Paint(dc, nullptr);
    for (const auto& meter : m_meters)
        meter->Paint(dc, nullptr);
}

void CZelSkin::DestroySkin()
{
    // The tray icon goes first, before the picture it shows is deleted below.
    QzGuiRemoveTrayIcon(m_trayIcon);
    m_trayIcon = nullptr;
    // Resetting a button frees the bitmaps it owns, and a meter's destructor frees its own through
    // FreeBitmaps.
    for (auto& button : m_buttons)
        button.reset();
    for (auto& meter : m_meters)
        meter.reset();
    // Set and lit memory go back to set 0, unlit, matching the fresh buttons of the next load.
    m_sets.fill(0);
    m_lit.fill(false);
    QzDeleteRgn(m_region);
    m_region = nullptr;
    for (QzHBITMAP* picture : {&m_face, &m_faceAlternative, &m_shape, &m_trayPicture}) {
        QzDeleteBitmap(*picture);
        *picture = nullptr;
    }
    QzGuiDestroyToolTips(m_toolTips);
    m_toolTips = nullptr;
    m_window = nullptr;
    // With m_loaded false, PaintFace, ApplyToggleSettings and UpdateDialButtons do nothing until
    // the next LoadSkin.
    m_loaded = false;
}
