#pragma once
// The phone face's skin: the fixed element table (ids, names, keys, bitmaps), loading the
// elements from the skin sections of the settings onto the main window, the toggle
// settings shown on the buttons, and the tear-down. The phone component owns one and
// runs it on its thread; a null window loads everything off-screen (tests, pictures).
#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/gui/QzPlatformDesktop.h"
#include "ui/skin/CZelButton.h"
#include "ui/skin/CZelMeterBar.h"

// Element ids: the buttons 0..56 index the table; sliders and meters follow.
enum ZelElementId : uint32_t {
    ZEL_EL_BUTTON0 = 0,
    ZEL_EL_BUTTON_STAR = 10,
    ZEL_EL_BUTTON_HASH = 11,
    ZEL_EL_LINE1 = 12,
    ZEL_EL_LINE6 = 17,
    ZEL_EL_MUTE = 18,
    ZEL_EL_TRANSFER = 19,
    ZEL_EL_CONFERENCE = 20,
    ZEL_EL_ADDRESS = 21,
    ZEL_EL_MENU = 22,
    ZEL_EL_DIAL = 23,
    ZEL_EL_HANGUP = 24,
    ZEL_EL_CALL = 25,
    ZEL_EL_QUESTION = 26,
    ZEL_EL_MINIMIZE = 27,
    ZEL_EL_RESTORE = 28,
    ZEL_EL_CLOSE = 29,
    ZEL_EL_CLEAR = 30,
    ZEL_EL_TAB = 31,
    ZEL_EL_SETTINGS = 32,
    ZEL_EL_DIAGNOSTICS = 33,
    ZEL_EL_AUDIO_DEVICE = 34,
    ZEL_EL_HYPERLINK = 35,
    ZEL_EL_LOGO = 36,
    ZEL_EL_PUSH_TO_TALK = 37,
    ZEL_EL_MICROPHONE_BUTTON = 38,
    ZEL_EL_DND = 39,
    ZEL_EL_SECURE = 40,
    ZEL_EL_AUTO_ANSWER = 41,
    ZEL_EL_AUTO_CONFERENCE = 42,
    ZEL_EL_IGNORE = 43,
    ZEL_EL_VOICE_MAIL = 44,
    ZEL_EL_G711U = 45,
    ZEL_EL_G711A = 46,
    ZEL_EL_G723 = 47,
    ZEL_EL_G729 = 48,
    ZEL_EL_SPEEX = 49,
    ZEL_EL_ILBC = 50,
    ZEL_EL_GSM = 51,
    ZEL_EL_KEYBOARD = 52,
    ZEL_EL_DIGITS_TEXT = 53,
    ZEL_EL_UPGRADE = 54,
    ZEL_EL_HYPERLINK_2 = 55,
    ZEL_EL_EXIT = 56,
    ZEL_EL_BUTTON_COUNT = 57,
    ZEL_EL_MICROPHONE_SLIDER = 100,
    ZEL_EL_SPEAKER_SLIDER = 101,
    ZEL_EL_MICROPHONE_METER = 102,
    ZEL_EL_SPEAKER_METER = 103,
};

// Virtual keys the table names.
constexpr uint32_t ZEL_VK_BACK = 0x08;
constexpr uint32_t ZEL_VK_TAB = 0x09;
constexpr uint32_t ZEL_VK_RETURN = 0x0D;
constexpr uint32_t ZEL_VK_LEFT = 37;
constexpr uint32_t ZEL_VK_UP = 38;
constexpr uint32_t ZEL_VK_RIGHT = 39;
constexpr uint32_t ZEL_VK_DOWN = 40;
constexpr uint32_t ZEL_VK_F1 = 0x70;

struct ZelSkinKey {
    uint32_t virtualKey = 0; // 0: none
    uint32_t modifiers = 0;  // ZEL_MOD_*
};

struct ZelSkinButtonRow {
    const char* name; // also the skin section
    bool link;
    bool toggle;
    bool charKey; // key 1 is a typed character
    ZelSkinKey key1;
    ZelSkinKey key2;
    uint32_t bitmaps[4]; // normal, pressed, lit, lit pressed; 0 none
};
extern const ZelSkinButtonRow g_ZelSkinButtons[ZEL_EL_BUTTON_COUNT];

// The bitmap id under which a button caches a set's pair (lit: the lit pair).
constexpr uint32_t ZelSkinBitmapKey(uint32_t set, bool lit)
{
    return set * 2 + (lit ? 1 : 0);
}

// A skin number as the settings give it (a registry number over the defaults' text), but
// text that is no number gives the default: malformed text never reaches the layout.
int32_t ZelSkinInt(const std::string& section, const char* key, int32_t defaultValue);
CZelRectangle ZelSkinRect(const std::string& section);
// Red in the low byte; each part missing or malformed gives 255.
QzCOLORREF ZelSkinColour(const std::string& section);

class CZelSkin
{
  public:
    // The text fields of the face; last_dialed has a colour only.
    enum TextField : uint32_t {
        MessageText,
        DigitsText,
        TimerText,
        CallerIdText,
        IncomingCallerIdText,
        BalanceText,
        LastDialed,
        TextFieldCount
    };

    explicit CZelSkin(IZelUIElementSink* sink);
    ~CZelSkin();
    CZelSkin(const CZelSkin&) = delete;
    CZelSkin& operator=(const CZelSkin&) = delete;

    // Who hears the tray icon's clicks; set before LoadSkin.
    void SetTrayHandler(QzTrayProc proc, void* context)
    {
        m_trayProc = proc;
        m_trayContext = context;
    }
    // On the main window's creation; window null: off-screen. False when a picture the
    // face cannot do without is missing or an element could not be made.
    bool LoadSkin(QzHGUIWND window);
    void ApplyToggleSettings();
    // The microphone and speaker sliders moved to their stored levels where these changed
    // since they were last read; with tell, each move is an element event (the audio hears it).
    void FollowStoredLevels(bool tell);
    void DestroySkin();
    void SetElementToolTip(uint32_t elementId, bool add, const char* extra);

    // The face bitmap (the alternative one over its rectangle when that colour is on),
    // then every element.
    void PaintFace(QzHDC dc) const;

    // The button's bitmap set (0 table, 1, 2) and lit pair.
    void SetBitmapSet(uint32_t elementId, uint32_t set);
    void SetLit(uint32_t elementId, bool lit);
    bool IsLit(uint32_t elementId) const { return elementId < ZEL_EL_BUTTON_COUNT && m_lit[elementId]; }
    // A call option's switch (DND, auto-answer, auto conference) as it shows its state:
    // while on it is checked, blinks with the period given, and shows its lit set 1.
    void ShowSwitch(uint32_t elementId, bool on, uint64_t blinkMs);
    uint32_t GetBitmapSet(uint32_t elementId) const;
    // Dial and hang-up as with no current line: dial set 0 active, hang-up set 1 inactive.
    void UpdateDialButtons();

    bool IsLoaded() const { return m_loaded; }
    CZelButton* Button(uint32_t elementId) const;
    // 100..103.
    CZelMeterBar* Meter(uint32_t elementId) const;
    const CZelRectangle& GetBackground() const { return m_background; }
    // The face dragged to another place on the desktop (its size stays).
    void MoveBackground(int32_t x, int32_t y)
    {
        m_background.x = x;
        m_background.y = y;
    }
    const CZelRectangle& GetBackgroundAlternative() const { return m_backgroundAlternative; }
    const CZelRectangle& GetDragRect() const { return m_dragRect; }
    const CZelRectangle& GetFieldRect(TextField field) const { return m_fieldRects[field]; }
    QzCOLORREF GetFieldColour(TextField field) const { return m_fieldColours[field]; }
    QzCOLORREF GetTransparentColour() const { return m_transparent; }
    QzHRGN GetRegion() const { return m_region; }
    QzHTOOLTIPS GetToolTips() const { return m_toolTips; }
    QzHBITMAP GetTrayPicture() const { return m_trayPicture; }
    QzHTRAYICON GetTrayIcon() const { return m_trayIcon; }
    // The tray icon added (once) or removed; nothing without a window.
    void ShowTrayIcon(bool shown);

  private:
    bool LoadButton(uint32_t id);
    void LoadBitmapSets();
    bool LoadMeter(uint32_t index);
    void AddPair(uint32_t id, uint32_t key, uint32_t up, uint32_t down);
    void SetVisible(uint32_t id, bool visible);
    // Hidden for good by a setting: its tool-tip goes too.
    void HideWithItsTip(uint32_t id);
    CZelRectangle ElementRect(uint32_t elementId) const;

    IZelUIElementSink* m_sink;
    QzHGUIWND m_window = nullptr;
    bool m_loaded = false;
    QzHTOOLTIPS m_toolTips = nullptr;
    QzHBITMAP m_trayPicture = nullptr;
    QzHTRAYICON m_trayIcon = nullptr;
    QzTrayProc m_trayProc = nullptr;
    void* m_trayContext = nullptr;
    QzHBITMAP m_face = nullptr;
    QzHBITMAP m_faceAlternative = nullptr;
    QzHBITMAP m_shape = nullptr;
    QzHRGN m_region = nullptr;
    bool m_alternativeColour = false;
    QzCOLORREF m_transparent = 0;
    CZelRectangle m_background;
    CZelRectangle m_backgroundAlternative;
    CZelRectangle m_dragRect;
    std::array<CZelRectangle, TextFieldCount> m_fieldRects{};
    std::array<QzCOLORREF, TextFieldCount> m_fieldColours{};
    std::array<std::unique_ptr<CZelButton>, ZEL_EL_BUTTON_COUNT> m_buttons;
    std::array<uint32_t, ZEL_EL_BUTTON_COUNT> m_sets{};
    std::array<bool, ZEL_EL_BUTTON_COUNT> m_lit{};
    std::array<std::unique_ptr<CZelMeterBar>, 4> m_meters; // two sliders, two meters
    std::array<int32_t, 2> m_storedLevels{-1, -1};         // the sliders' levels as last read
};
