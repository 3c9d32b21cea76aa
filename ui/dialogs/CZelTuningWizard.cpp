/*
 * Builds the audio tuning wizard as one dialog whose pages all exist at once, stacked at
 * overlapping positions, and shows only the controls of the page CZelTuningWizardRules reports.
 * Run opens the dialog modally. OnDialogMessage sets m_dialog, hides every page through Init,
 * starts the rules and renders. Each button press goes to the rules, then Render swaps page
 * visibility, calls Entered to load that page's values, enables buttons and may end the dialog.
 * The audio manager's callbacks feed the rules the same way. The rules call back through the
 * actions interface to save settings and open one mixer at a time; droplist positions map to
 * device and m_mixers indices.
 */
#include "ui/dialogs/CZelTuningWizard.h"

#include <algorithm>
#include <iterator>

#include "app/ZelAudioStatus.h"
#include "app/ZelSettings.h"
#include "platform/audio/QzPlatformAudio.h"
#include "platform/gui/QzPlatformOpenUrl.h"

namespace
{

// Dialog size; every control in kControls lies inside it, the widest ending at 16 + 448 = 464.
constexpr int32_t kWidth = 480;
constexpr int32_t kHeight = 330;

// Texts of a page's own labels, ids above the pages' controls.
enum : uint32_t {
    // Each id here differs from every control id in the header, so showing, hiding or setting text
    // by id reaches exactly one control.
    kIntroText = 2385,
    kDevicesText = 2386,
    kProblemText = 2387,
    kProblemAdvice = 3387,
    kSpeakerGroup = 2388,
    kMicrophoneGroup = 2389,
    kCalibrationText = 2390,
    kBandwidthText = 2391,
    kConclusionText = 2392,
    kSpeakersLabel = 3063,
    kMicrophonesLabel = 3064,
    kSpeakerMixerLabel = 3065,
    kMicrophoneMixerLabel = 3066,
};

// Mnemonics as GTK marks them (an underscore before the letter).
constexpr QzControlTemplate kControls[] = {
    {kIntroText, QzControlKind::Label, 16, 16, 448, 80, "Welcome to the Audio Tuning Wizard."},
    {kDevicesText, QzControlKind::Label, 16, 16, 448, 20,
     "Please select the microphone and speakers you would like to use:"},
    {kSpeakersLabel, QzControlKind::Label, 16, 50, 140, 24, "Speakers:"},
    {ZEL_TUNING_SPEAKERS, QzControlKind::DropList, 160, 46, 300, 28, nullptr},
    {kMicrophonesLabel, QzControlKind::Label, 16, 86, 140, 24, "Microphone:"},
    {ZEL_TUNING_MICROPHONES, QzControlKind::DropList, 160, 82, 300, 28, nullptr},
    {kSpeakerMixerLabel, QzControlKind::Label, 16, 122, 140, 24, "Speaker Mixer:"},
    {ZEL_TUNING_SPEAKER_MIXER, QzControlKind::DropList, 160, 118, 300, 28, nullptr},
    {kMicrophoneMixerLabel, QzControlKind::Label, 16, 158, 140, 24, "Microphone Mixer:"},
    {ZEL_TUNING_MICROPHONE_MIXER, QzControlKind::DropList, 160, 154, 300, 28, nullptr},
    {kProblemText, QzControlKind::Label, 16, 16, 448, 20,
     "There is a problem with your speakers or microphone."},
    {kProblemAdvice, QzControlKind::Label, 16, 46, 448, 80,
     "Check that the speakers and the microphone are plugged in and that no other program holds them, "
     "or go back and choose other devices."},
    {kSpeakerGroup, QzControlKind::GroupBox, 16, 16, 448, 90, "Speaker Volume"},
    {ZEL_TUNING_SPEAKER_VOLUME, QzControlKind::Trackbar, 32, 44, 416, 48, nullptr},
    {kMicrophoneGroup, QzControlKind::GroupBox, 16, 16, 448, 130, "Microphone Volume"},
    {ZEL_TUNING_METER, QzControlKind::OwnerDraw, 32, 44, 416, 24, nullptr},
    {ZEL_TUNING_MICROPHONE_VOLUME, QzControlKind::Trackbar, 32, 82, 416, 48, nullptr},
    {kCalibrationText, QzControlKind::Label, 16, 16, 448, 100, ""},
    {ZEL_TUNING_CALIBRATE, QzControlKind::Button, 16, 130, 200, 30, "_Start calibration test"},
    {kBandwidthText, QzControlKind::Label, 16, 16, 448, 20, "What type of internet connection do you have?"},
    {ZEL_TUNING_DIALUP, QzControlKind::RadioButton, 32, 50, 300, 24, "_Dial-up"},
    {ZEL_TUNING_BROADBAND, QzControlKind::RadioButton, 32, 80, 300, 24, "_Cable / DSL / LAN"},
    {kConclusionText, QzControlKind::Label, 16, 16, 448, 100, ""},
    {ZEL_TUNING_STATUS, QzControlKind::OwnerDraw, 16, 236, 448, 26, nullptr},
    {ZEL_TUNING_BACK, QzControlKind::Button, 110, 286, 84, 30, "< _Back"},
    {ZEL_TUNING_NEXT, QzControlKind::DefaultButton, 198, 286, 84, 30, "_Next >"},
    {ZEL_TUNING_FINISH, QzControlKind::Button, 286, 286, 84, 30, "_Finish"},
    {static_cast<uint32_t>(QZ_IDCANCEL), QzControlKind::Button, 380, 286, 84, 30, "Cancel"},
};

// One template holds every page's controls, so the whole wizard is one dialog created once; pages
// exist only as sets of ids to show or hide.
constexpr QzDialogTemplate kTemplate = {
    ZEL_DIALOG_TUNING_PAGE, "Audio Tuning Wizard", kWidth, kHeight, kControls, std::size(kControls)};

// The controls of each page; the status line shows on the pages from 386 to 390.
struct PageControls {
    // Id of the wizard page the rules report through Page().
    uint32_t page;
    // Ids shown together while that page is current; ZEL_TUNING_STATUS appears in several lists,
    // and the navigation buttons in none, so those stay visible throughout.
    std::vector<uint32_t> controls;
};
// Built once, on first call, as a function-local static and then shared by Init and Render; a page
// absent from the list shows only the navigation buttons.
const std::vector<PageControls>& Pages()
{
    static const std::vector<PageControls> pages = {
        {ZEL_TUNING_INTRO, {kIntroText}},
        {ZEL_TUNING_DEVICES,
         {kDevicesText, kSpeakersLabel, ZEL_TUNING_SPEAKERS, kMicrophonesLabel, ZEL_TUNING_MICROPHONES,
          kSpeakerMixerLabel, ZEL_TUNING_SPEAKER_MIXER, kMicrophoneMixerLabel, ZEL_TUNING_MICROPHONE_MIXER,
          ZEL_TUNING_STATUS}},
        {ZEL_TUNING_PROBLEM, {kProblemText, kProblemAdvice, ZEL_TUNING_STATUS}},
        {ZEL_TUNING_SPEAKER, {kSpeakerGroup, ZEL_TUNING_SPEAKER_VOLUME, ZEL_TUNING_STATUS}},
        {ZEL_TUNING_MICROPHONE,
         {kMicrophoneGroup, ZEL_TUNING_METER, ZEL_TUNING_MICROPHONE_VOLUME, ZEL_TUNING_STATUS}},
        {ZEL_TUNING_CALIBRATION, {kCalibrationText, ZEL_TUNING_CALIBRATE, ZEL_TUNING_STATUS}},
        {ZEL_TUNING_BANDWIDTH, {kBandwidthText, ZEL_TUNING_DIALUP, ZEL_TUNING_BROADBAND}},
        {ZEL_TUNING_CONCLUSION, {kConclusionText}},
    };
    return pages;
}

// Reads the key under the "audio_tuning_wizard:" section, so WizardText("ATWizIntro", "") reads
// "audio_tuning_wizard:ATWizIntro" and gives "" when it is unset.
std::string WizardText(const char* key, const char* fallback)
{
    CQzString text;
    GetSettingString(&text, (std::string("audio_tuning_wizard:") + key).c_str(), fallback);
    return text.GetString();
}

// Each channel is read from "<section>:r", ":g" or ":b" and clamped to 255 before the narrowing
// cast; a stored 300 gives 255 instead of wrapping to 44.
QzCOLORREF Colour(const char* section, uint8_t r, uint8_t g, uint8_t b)
{
    const auto part = [&](const char* key, uint8_t fallback) {
        return static_cast<uint8_t>(
            std::min<uint32_t>(GetSettingInt((std::string(section) + ":" + key).c_str(), fallback), 255));
    };
    return QzRGB(part("r", r), part("g", g), part("b", b));
}

// A configured device id as the settings keep it; -1 for the default device.
int32_t ConfiguredDevice(const char* key, const char* overrideKey)
{
    // The 0xFFFFFFFF fallback casts to -1, so an unset key reads as the default device and only
    // then is the override key tried; a stored id such as 2 wins over any override.
    auto id = static_cast<int32_t>(GetSettingInt(key, 0xFFFFFFFFu));
    if (id == -1)
        id = static_cast<int32_t>(GetSettingInt(overrideKey, 0xFFFFFFFFu));
    return id;
}

// The device's name in the device table ("alsa:hw:1", "null", ...); the default device is the first.
std::string DeviceName(QzWaveDirection direction, int32_t id)
{
    const std::vector<std::string> names = QzWaveGetDevices(direction);
    // A negative id, meaning the default, maps to the table's first entry; an id past the table's
    // end gives an empty name.
    const size_t index = id < 0 ? 0 : static_cast<size_t>(id);
    return index < names.size() ? names[index] : std::string();
}

} // namespace

// Each fallback equals the struct's default, so unset skin keys give the same colours as a
// default-constructed value.
ZelTuningColours ZelTuningColours::FromSettings()
{
    ZelTuningColours c;
    c.foreground = Colour("audio_tuning_wizard_status_forground_colour", 0, 0, 0);
    c.background = Colour("audio_tuning_wizard_status_background_colour", 255, 255, 255);
    c.recordingForeground = Colour("audio_tuning_wizard_status_recording_forground_colour", 255, 255, 255);
    c.recordingBackground = Colour("audio_tuning_wizard_status_recording_background_colour", 255, 0, 0);
    c.shadow = Colour("audio_tuning_wizard_status_3D_shadow", 128, 128, 128);
    c.hilite = Colour("audio_tuning_wizard_status_3D_hilite", 192, 192, 192);
    return c;
}

void ZelPaintLevelMeter(QzHDC dc, uint32_t percent)
{
    int32_t width = 0, height = 0;
    // With no size for the context nothing at all is drawn, neither the frame nor the segments.
    if (!QzGetDCSize(dc, &width, &height))
        return;
    QzFillRect(dc, {0, 0, width, height}, QzRGB(255, 255, 255));
    const QzCOLORREF frame = QzRGB(128, 128, 128);
    QzFillRect(dc, {0, 0, width, 1}, frame);
    QzFillRect(dc, {0, height - 1, width, height}, frame);
    QzFillRect(dc, {0, 0, 1, height}, frame);
    QzFillRect(dc, {width - 1, 0, width, height}, frame);
    // Segment count is the width in 10-pixel steps, rounded down to an even number: a width of 416
    // gives 41, then 40.
    const int32_t n = width / 10 / 2 * 2;
    const int32_t green = n / 2;
    int32_t yellow = n / 4;
    // When yellow and red would be equal, one segment moves from yellow to red: with 40 segments
    // green is 20 and yellow drops from 10 to 9, so red is 11.
    if (yellow == n - green - yellow && yellow > 0)
        --yellow;
    // Percent is capped at 100, so at most every segment lights; with 40 segments and 55 percent,
    // 22 light, meaning all 20 green and 2 yellow.
    const int32_t lit = n * static_cast<int32_t>(std::min<uint32_t>(percent, 100)) / 100;
    for (int32_t i = 0; i < n; ++i) {
        const bool full = i < lit;
        QzCOLORREF colour;
        if (i < green)
            colour = full ? QzRGB(0, 255, 0) : QzRGB(208, 255, 208);
        else if (i < green + yellow)
            colour = full ? QzRGB(255, 240, 0) : QzRGB(255, 255, 208);
        else
            colour = full ? QzRGB(255, 0, 0) : QzRGB(255, 208, 208);
        // Centres the row: at width 416 the 400 pixels of segments start at (416 - 400) / 2 = 8,
        // and each segment fills 8 of its 10 pixels, 3 pixels in from top and bottom.
        const int32_t x = (width - n * 10) / 2 + i * 10;
        QzFillRect(dc, {x + 1, 3, x + 9, height - 3}, colour);
    }
}

void ZelPaintStatusLine(QzHDC dc, QzHFONT font, const char* text, const ZelTuningColours& colours,
                        bool recording)
{
    int32_t width = 0, height = 0;
    if (!QzGetDCSize(dc, &width, &height))
        return;
    QzFillRect(dc, {0, 0, width, height}, recording ? colours.recordingBackground : colours.background);
    // Shadow on the top and left edges and hilite on the bottom and right give the line a sunken
    // frame.
    QzFillRect(dc, {0, 0, width, 1}, colours.shadow);
    QzFillRect(dc, {0, 0, 1, height}, colours.shadow);
    QzFillRect(dc, {0, height - 1, width, height}, colours.hilite);
    QzFillRect(dc, {width - 1, 0, width, height}, colours.hilite);
    // An empty or null text leaves just the coloured box; the text rectangle is inset so it stays
    // clear of the frame.
    if (text != nullptr && *text != '\0')
        QzDrawText(dc, font, text, {2, 1, width - 2, height - 1},
                   recording ? colours.recordingForeground : colours.foreground,
                   QZ_DT_CENTER | QZ_DT_VCENTER | QZ_DT_END_ELLIPSIS);
}

// The audio manager may be null; RequestAudioTest and SaveDevices check it before each use.
CZelTuningWizard::CZelTuningWizard(IZelAppModule& app, IZelAudioManager* audio) : m_app(app), m_audio(audio)
{
}

CZelTuningWizard::~CZelTuningWizard()
{
    // Releases the mixer and the font Run created, in case Run was never allowed to finish its own
    // cleanup.
    m_mixer.Close();
    if (m_font != nullptr)
        QzDeleteFont(m_font);
}

bool CZelTuningWizard::Run(QzHGUIWND window, IZelWindowOwner* owner)
{
    // Colours are read again on every run, so skin changes between runs take effect; the font is
    // created once and kept for later runs.
    m_colours = ZelTuningColours::FromSettings();
    if (m_font == nullptr)
        m_font = QzCreateFont("Arial", 14, 400, false);
    const int32_t result =
        QzGuiDialogBox(window, kTemplate, CommonDialogProc, reinterpret_cast<intptr_t>(owner));
    // Clearing the handle after the modal loop returns makes Render, OnLevels and OnMixerChange do
    // nothing if they are reached after the dialog is gone.
    m_dialog = nullptr;
    m_mixer.Close();
    // Only QZ_IDOK, which Render sends when the rules report Finished, counts as success; cancel
    // and a failed dialog both give false.
    return result == QZ_IDOK;
}

bool CZelTuningWizard::OnDialogMessage(QzHDLG dialog, uint32_t message, uintptr_t wParam, intptr_t lParam)
{
    switch (message) {
    case QZ_WM_INITDIALOG:
        // m_dialog must be set before Init, which uses it; Init hides everything and zeroes
        // m_shownPage, so the first Render treats the rules' starting page as new, provided that
        // page id is not 0.
        m_dialog = dialog;
        Init();
        m_rules.Start();
        Render();
        return true;
    case QZ_WM_DRAWITEM:
        // For owner-drawn controls wParam carries the control id and lParam the device context to
        // paint.
        Draw(static_cast<uint32_t>(wParam), reinterpret_cast<QzHDC>(lParam));
        return true;
    case QZ_WM_COMMAND:
        break;
    default:
        return false;
    }
    // Navigation commands change the rules and fall through to one Render; trackbar moves only
    // write the mixer, and unknown ids are reported as handled without rendering.
    switch (static_cast<uint32_t>(wParam)) {
    case ZEL_TUNING_BACK:
        m_rules.Back();
        break;
    case ZEL_TUNING_NEXT:
        m_rules.Next();
        break;
    case ZEL_TUNING_FINISH:
        m_rules.Finish();
        break;
    case static_cast<uint32_t>(QZ_IDCANCEL):
        m_rules.Cancel();
        break;
    case ZEL_TUNING_CALIBRATE:
        m_rules.StartCalibration();
        break;
    case ZEL_TUNING_SPEAKER_VOLUME:
    case ZEL_TUNING_MICROPHONE_VOLUME:
        OnVolumeMoved(static_cast<uint32_t>(wParam));
        return true;
    default:
        return true;
    }
    Render();
    return true;
}

void CZelTuningWizard::Init()
{
    // The calibration and conclusion labels have empty text in the template, so their wording
    // comes only from these settings.
    QzGuiSetDialogCaption(m_dialog, WizardText("ATWizCaption", "Audio Tuning Wizard").c_str());
    QzGuiSetDlgItemText(m_dialog, kIntroText, WizardText("ATWizIntro", "").c_str());
    QzGuiSetDlgItemText(m_dialog, kCalibrationText, WizardText("ATWizMicrophoneCalibrationText", "").c_str());
    QzGuiSetDlgItemText(m_dialog, kConclusionText, WizardText("ATWizConclusion", "").c_str());
    // Hides every page's controls, shared ones more than once, so nothing shows until Render
    // reveals the first page.
    for (const PageControls& page : Pages())
        for (const uint32_t control : page.controls)
            QzGuiShowDlgItem(m_dialog, control, false);
    m_shownPage = 0;
    FillDevices();
}

// The wave droplists get a default entry before the devices, so droplist position is device index
// + 1; Entered and SaveDevices both rely on that offset.
void CZelTuningWizard::FillDevices()
{
    const struct {
        uint32_t combo;
        QzWaveDirection direction;
    } lists[] = {{ZEL_TUNING_SPEAKERS, QzWaveDirection::Output},
                 {ZEL_TUNING_MICROPHONES, QzWaveDirection::Input}};
    for (const auto& list : lists) {
        const uint32_t count =
            list.direction == QzWaveDirection::Output ? QzWaveOutGetNumDevs() : QzWaveInGetNumDevs();
        const auto name = [&](uint32_t i) {
            return list.direction == QzWaveDirection::Output ? QzWaveOutGetName(i) : QzWaveInGetName(i);
        };
        // The default is the table's first device: a person reads which one it is.
        QzGuiDropListAdd(m_dialog, list.combo, ZelDefaultDeviceLabel(count > 0 ? name(0) : "").c_str());
        for (uint32_t i = 0; i < count; ++i)
            QzGuiDropListAdd(m_dialog, list.combo, name(i).c_str());
    }
    // Both mixer droplists list m_mixers in order, so a droplist position is also an index into
    // m_mixers, which OpenMixer hands to the mixer.
    m_mixers = QzMixerGetDevices();
    for (const uint32_t combo : {ZEL_TUNING_SPEAKER_MIXER, ZEL_TUNING_MICROPHONE_MIXER})
        for (const QzMixerDevice& mixer : m_mixers)
            QzGuiDropListAdd(m_dialog, combo, mixer.name.c_str());
}

// Runs only when Render finds a different page, loading that page's current values into its
// controls.
void CZelTuningWizard::Entered(uint32_t page)
{
    if (page == ZEL_TUNING_DEVICES) {
        const int32_t speaker =
            ConfiguredDevice("settings:SpeakerAudioDeviceID", "settings:SpeakerTemporyAudioDeviceIDOverride");
        const int32_t microphone = ConfiguredDevice("settings:MicrophoneAudioDeviceID",
                                                    "settings:MicrophoneTemporyAudioDeviceIDOverride");
        // A default or out-of-range configured id selects entry 0; a stored speaker id of 2 with
        // four output devices selects entry 3.
        QzGuiDropListSelect(
            m_dialog, ZEL_TUNING_SPEAKERS,
            speaker >= 0 && static_cast<uint32_t>(speaker) < QzWaveOutGetNumDevs() ? speaker + 1 : 0);
        QzGuiDropListSelect(
            m_dialog, ZEL_TUNING_MICROPHONES,
            microphone >= 0 && static_cast<uint32_t>(microphone) < QzWaveInGetNumDevs() ? microphone + 1 : 0);
        // Without a choice, the mixer of the card each device plays through.
        const auto cardOf = [&](QzWaveDirection direction, int32_t device) {
            const std::string control = QzMixerControlForWaveDevice(DeviceName(direction, device));
            for (size_t i = 0; i < m_mixers.size(); ++i)
                if (m_mixers[i].control == control)
                    return static_cast<int32_t>(i);
            return m_mixers.empty() ? -1 : 0;
        };
        // A mixer chosen earlier and saved by SaveDevices wins over the card guess.
        QzGuiDropListSelect(m_dialog, ZEL_TUNING_SPEAKER_MIXER,
                            m_speakerMixer >= 0 ? m_speakerMixer : cardOf(QzWaveDirection::Output, speaker));
        QzGuiDropListSelect(m_dialog, ZEL_TUNING_MICROPHONE_MIXER,
                            m_microphoneMixer >= 0 ? m_microphoneMixer
                                                   : cardOf(QzWaveDirection::Input, microphone));
    } else if (page == ZEL_TUNING_SPEAKER || page == ZEL_TUNING_MICROPHONE) {
        ShowVolume();
    } else if (page == ZEL_TUNING_BANDWIDTH) {
        // Only the value 20 means broadband, matching the 0 or 20 that SaveBandwidth stores; any
        // other value checks dial-up.
        const bool broadband = GetSettingInt("settings:Bandwidth", 0) == 20;
        QzGuiCheckDlgButton(m_dialog, ZEL_TUNING_BROADBAND, broadband);
        QzGuiCheckDlgButton(m_dialog, ZEL_TUNING_DIALUP, !broadband);
    }
}

// Does nothing before the dialog exists or after Run has cleared it.
void CZelTuningWizard::Render()
{
    if (m_dialog == nullptr)
        return;
    const uint32_t page = m_rules.Page();
    if (page != m_shownPage) {
        // Hiding the old page before showing the new one matters: the status line belongs to both,
        // and the reverse order would leave it hidden.
        for (const PageControls& p : Pages())
            if (p.page == m_shownPage)
                for (const uint32_t control : p.controls)
                    QzGuiShowDlgItem(m_dialog, control, false);
        for (const PageControls& p : Pages())
            if (p.page == page)
                for (const uint32_t control : p.controls)
                    QzGuiShowDlgItem(m_dialog, control, true);
        m_shownPage = page;
        Entered(page);
    }
    // Button states and the end of the dialog come wholly from the rules; the status line and
    // meter are repainted every time because their contents also come from the rules.
    const uint32_t buttons = m_rules.Buttons();
    QzGuiEnableDlgItem(m_dialog, ZEL_TUNING_BACK, (buttons & ZEL_WIZARD_BACK) != 0);
    QzGuiEnableDlgItem(m_dialog, ZEL_TUNING_NEXT, (buttons & ZEL_WIZARD_NEXT) != 0);
    QzGuiEnableDlgItem(m_dialog, ZEL_TUNING_FINISH, (buttons & ZEL_WIZARD_FINISH) != 0);
    QzGuiEnableDlgItem(m_dialog, static_cast<uint32_t>(QZ_IDCANCEL), m_rules.CancelEnabled());
    QzGuiEnableDlgItem(m_dialog, ZEL_TUNING_CALIBRATE, m_rules.CalibrationButtonEnabled());
    QzGuiRedrawDlgItem(m_dialog, ZEL_TUNING_STATUS);
    QzGuiRedrawDlgItem(m_dialog, ZEL_TUNING_METER);
    if (m_rules.Ended())
        QzGuiEndDialog(m_dialog, m_rules.Finished() ? QZ_IDOK : QZ_IDCANCEL);
}

void CZelTuningWizard::Draw(uint32_t control, QzHDC dc)
{
    if (control == ZEL_TUNING_METER) {
        ZelPaintLevelMeter(dc, m_rules.MeterPercent());
    } else if (control == ZEL_TUNING_STATUS) {
        // The rules give a settings key, not text; an empty key paints a blank status line.
        const std::string text =
            m_rules.StatusKey().IsEmpty() ? std::string() : WizardText(m_rules.StatusKey().GetString(), "");
        ZelPaintStatusLine(dc, m_font, text.c_str(), m_colours, m_rules.RecordingColours());
    }
}

void CZelTuningWizard::ShowVolume()
{
    // The trackbar is chosen by the current page, not by which mixer is open.
    const bool microphone = m_rules.Page() == ZEL_TUNING_MICROPHONE;
    uint32_t level = 0;
    // When the mixer gives no level, the app's own level, capped at 200, is scaled to 0..65535:
    // 100 becomes 100 * 65535 / 200 = 32767.
    if (!m_mixer.Level(&level)) {
        // Without a mixer control the trackbar shows the phone's own level (0..200).
        uint32_t mic = 0, speaker = 0, silence = 0, speakerSilence = 0;
        m_app.GetLevels(&mic, &speaker, &silence, &speakerSilence);
        level = std::min<uint32_t>(microphone ? mic : speaker, 200) * 65535 / 200;
    }
    QzGuiSetTrackbarPos(m_dialog, microphone ? ZEL_TUNING_MICROPHONE_VOLUME : ZEL_TUNING_SPEAKER_VOLUME,
                        static_cast<int32_t>(CZelTuningWizardRules::LevelToPosition(level)));
}

void CZelTuningWizard::OnVolumeMoved(uint32_t control)
{
    const bool microphone = control == ZEL_TUNING_MICROPHONE_VOLUME;
    // A move is ignored unless it is on the trackbar for the open mixer's direction and that mixer
    // has controls; a negative position is ignored too.
    if (microphone != m_microphoneMixerOpen || !m_mixer.HasControls())
        return;
    const int32_t position = QzGuiGetTrackbarPos(m_dialog, control);
    if (position >= 0)
        m_mixer.SetLevel(CZelTuningWizardRules::PositionToLevel(static_cast<uint32_t>(position)));
}

// Static so it can be registered in OpenMixer with this object as context; it refreshes the
// trackbar only when the changed element is one of the open mixer's controls.
void CZelTuningWizard::OnMixerChange(void* context, const char* element)
{
    auto* self = static_cast<CZelTuningWizard*>(context);
    if (self->m_dialog != nullptr && self->m_mixer.Controls(element))
        self->ShowVolume();
}

void CZelTuningWizard::RequestAudioTest(uint32_t mode)
{
    if (m_audio != nullptr)
        m_audio->RequestAudioTest(mode);
}

void CZelTuningWizard::SaveDevices()
{
    const int32_t speaker = QzGuiDropListSelection(m_dialog, ZEL_TUNING_SPEAKERS);
    const int32_t microphone = QzGuiDropListSelection(m_dialog, ZEL_TUNING_MICROPHONES);
    // Entry 0 (default) or no selection stores -1, which the cast turns into 0xFFFFFFFF, read back
    // by ConfiguredDevice as -1; entry 3 stores device 2.
    SetSettingInt("settings:SpeakerAudioDeviceID", static_cast<uint32_t>(speaker > 0 ? speaker - 1 : -1),
                  false);
    SetSettingInt("settings:MicrophoneAudioDeviceID",
                  static_cast<uint32_t>(microphone > 0 ? microphone - 1 : -1), false);
    // Mixer choices live only in members, not settings, so they last for this wizard object and
    // Entered prefers them when the devices page is shown again.
    m_speakerMixer = QzGuiDropListSelection(m_dialog, ZEL_TUNING_SPEAKER_MIXER);
    m_microphoneMixer = QzGuiDropListSelection(m_dialog, ZEL_TUNING_MICROPHONE_MIXER);
    if (m_audio != nullptr)
        m_audio->NotifyReloadSettings();
}

void CZelTuningWizard::OpenMixer(bool microphone)
{
    // Opens the mixer chosen for the direction and records the direction so OnVolumeMoved can tell
    // which trackbar may drive it.
    m_mixer.Open(m_mixers, microphone ? m_microphoneMixer : m_speakerMixer, microphone);
    m_microphoneMixerOpen = microphone;
    m_mixer.Watch(OnMixerChange, this);
}

void CZelTuningWizard::CloseMixer()
{
    m_mixer.Close();
}

void CZelTuningWizard::SaveBandwidth()
{
    // Any state other than dial-up checked stores 20, the value Entered reads as broadband.
    const uint32_t value = QzGuiIsDlgButtonChecked(m_dialog, ZEL_TUNING_DIALUP) ? 0 : 20;
    ZelApplyBandwidth(value);
    // The page opened afterwards is chosen by connection type and skipped when its setting is
    // empty.
    const std::string url = WizardText(value < 20 ? "ATWizDialupURL" : "ATWizBroadbandURL", "");
    if (!url.empty())
        QzPlatformOpenUrl(url.c_str());
}

void CZelTuningWizard::OnAudioState(uint32_t state)
{
    // The rules get only whether audio is failing: every state other than ZEL_AUDIO_WORKING counts
    // as a problem.
    m_rules.OnAudioState(state != ZEL_AUDIO_WORKING);
    Render();
}

void CZelTuningWizard::OnMicrophoneTestState(uint8_t recording)
{
    m_rules.OnMicrophoneTestState(recording != 0);
    Render();
}

void CZelTuningWizard::OnLevels(uint32_t first, uint32_t second)
{
    const uint32_t before = m_rules.MeterPercent();
    m_rules.OnLevels(first, second);
    // Repaints the meter only when the shown percent changes, not on every level report, and never
    // re-renders the page.
    if (m_rules.MeterPercent() != before && m_dialog != nullptr)
        QzGuiRedrawDlgItem(m_dialog, ZEL_TUNING_METER);
}

void CZelTuningWizard::OnCalibrateComplete()
{
    m_rules.OnCalibrateComplete();
    Render();
}
