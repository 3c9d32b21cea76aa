#pragma once
// The audio tuning wizard's frame: one modal dialog holding the eight pages as a stack
// (only the current page's controls show) over the Back, Next, Finish and Cancel
// buttons. The page rules (ZelTuningWizardRules) decide; this frame shows what they say,
// hands them the person's presses and the audio manager's news, and does the work they
// ask for: the sound tests, the device and connection settings, the mixer.
//
// It lives on the phone face's thread, inside the face's dialog plumbing (dialog id 384).
#include <cstdint>
#include <string>
#include <vector>

#include "app/IZelAppModule.h"
#include "app/interfaces/IZelAudioManager.h"
#include "platform/audio/QzPlatformMixer.h"
#include "platform/gui/QzPlatformDialog.h"
#include "ui/dialogs/ZelTuningMixer.h"
#include "ui/dialogs/ZelTuningWizardRules.h"
#include "ui/skin/ZelWindows.h"

// The frame's controls.
enum ZelTuningControl : uint32_t {
    ZEL_TUNING_BACK = 12323,
    ZEL_TUNING_NEXT = 12324,
    ZEL_TUNING_FINISH = 12325,
    ZEL_TUNING_DIALUP = 1051,
    ZEL_TUNING_BROADBAND = 1052,
    ZEL_TUNING_CALIBRATE = 1061,
    ZEL_TUNING_SPEAKERS = 1063,
    ZEL_TUNING_MICROPHONES = 1064,
    ZEL_TUNING_SPEAKER_MIXER = 1065,
    ZEL_TUNING_MICROPHONE_MIXER = 1066,
    ZEL_TUNING_METER = 1069,
    ZEL_TUNING_SPEAKER_VOLUME = 1070,
    ZEL_TUNING_MICROPHONE_VOLUME = 1071,
    ZEL_TUNING_STATUS = 1072,
};

// The status line's colours, from the skin's sections.
struct ZelTuningColours {
    QzCOLORREF foreground = QzRGB(0, 0, 0);
    QzCOLORREF background = QzRGB(255, 255, 255);
    QzCOLORREF recordingForeground = QzRGB(255, 255, 255);
    QzCOLORREF recordingBackground = QzRGB(255, 0, 0);
    QzCOLORREF shadow = QzRGB(128, 128, 128);
    QzCOLORREF hilite = QzRGB(192, 192, 192);
    static ZelTuningColours FromSettings();
};

// The level meter: pale segments of 10 pixels, green, yellow and red from left to right,
// the first percent of them in full colour.
void ZelPaintLevelMeter(QzHDC dc, uint32_t percent);
// The status text centred on its background in a frame of the 3D colours.
void ZelPaintStatusLine(QzHDC dc, QzHFONT font, const char* text, const ZelTuningColours& colours,
                        bool recording);

class CZelTuningWizard final : private IZelTuningWizardActions
{
  public:
    CZelTuningWizard(IZelAppModule& app, IZelAudioManager* audio);
    ~CZelTuningWizard();
    CZelTuningWizard(const CZelTuningWizard&) = delete;
    CZelTuningWizard& operator=(const CZelTuningWizard&) = delete;

    // Runs the wizard modally over the window through the face's dialog procedure
    // (owner hears dialog 384's messages and hands them to OnDialogMessage); true when
    // it was finished, false when cancelled or it could not be shown.
    bool Run(QzHGUIWND window, IZelWindowOwner* owner);
    bool OnDialogMessage(QzHDLG dialog, uint32_t message, uintptr_t wParam, intptr_t lParam);

    // The audio manager's news.
    void OnAudioState(uint32_t state);
    void OnMicrophoneTestState(uint8_t recording);
    void OnLevels(uint32_t first, uint32_t second);
    void OnCalibrateComplete();

    const CZelTuningWizardRules& Rules() const { return m_rules; }

  private:
    // IZelTuningWizardActions
    void RequestAudioTest(uint32_t mode) override;
    void SaveDevices() override;
    void OpenMixer(bool microphone) override;
    void CloseMixer() override;
    void SaveBandwidth() override;

    void Init();
    void Render();
    void Entered(uint32_t page);
    void FillDevices();
    void ShowVolume();
    void OnVolumeMoved(uint32_t control);
    static void OnMixerChange(void* context, const char* element);
    void Draw(uint32_t control, QzHDC dc);

    IZelAppModule& m_app;
    IZelAudioManager* m_audio;
    CZelTuningWizardRules m_rules{*this};
    QzHDLG m_dialog = nullptr;
    uint32_t m_shownPage = 0;
    std::vector<QzMixerDevice> m_mixers;
    int32_t m_speakerMixer = -1;
    int32_t m_microphoneMixer = -1;
    CZelTuningMixer m_mixer;
    bool m_microphoneMixerOpen = false;
    ZelTuningColours m_colours;
    QzHFONT m_font = nullptr;
};
