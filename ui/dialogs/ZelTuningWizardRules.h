#pragma once
// The audio tuning wizard's page rules, apart from any window: which page shows, which of
// Back, Next, Finish and Cancel a person may press there, the status line, the level
// meter, and what the sound test is asked to do on the way. The frame (CZelTuningWizard)
// draws what these say and hands them the person's presses and the audio manager's news.
#include <cstdint>
#include <string>

#include "QzUtils/CQzString.h"
#include "app/interfaces/IZelAudioManager.h"

enum ZelTuningPage : uint32_t {
    ZEL_TUNING_INTRO = 385,
    ZEL_TUNING_DEVICES = 386,
    ZEL_TUNING_PROBLEM = 387,
    ZEL_TUNING_SPEAKER = 388,
    ZEL_TUNING_MICROPHONE = 389,
    ZEL_TUNING_CALIBRATION = 390,
    ZEL_TUNING_BANDWIDTH = 391,
    ZEL_TUNING_CONCLUSION = 392,
};

enum class ZelTuningTestState { Idle, CheckingDevices, DeviceProblem, Recording, PlayingBack, Calibrating };

// The frame's buttons, as a mask.
constexpr uint32_t ZEL_WIZARD_BACK = 1;
constexpr uint32_t ZEL_WIZARD_NEXT = 2;
constexpr uint32_t ZEL_WIZARD_FINISH = 4;

// What the rules ask of the world around them.
class IZelTuningWizardActions
{
  public:
    virtual void RequestAudioTest(uint32_t mode) = 0;
    // The devices chosen on the device page become the settings; the audio manager reloads them.
    virtual void SaveDevices() = 0;
    // The mixer of the speaker page, or of the microphone page; one open at a time.
    virtual void OpenMixer(bool microphone) = 0;
    virtual void CloseMixer() = 0;
    // The connection type chosen on its page becomes the settings.
    virtual void SaveBandwidth() = 0;

  protected:
    ~IZelTuningWizardActions() = default;
};

class CZelTuningWizardRules
{
  public:
    explicit CZelTuningWizardRules(IZelTuningWizardActions& actions) : m_actions(actions) {}

    // Shows the first page.
    void Start();
    // The person's presses; a button that is not enabled does nothing.
    void Next();
    void Back();
    void Finish();
    void Cancel();
    void StartCalibration();

    // The audio manager's news.
    void OnAudioState(bool problem);
    void OnMicrophoneTestState(bool recording);
    void OnLevels(uint32_t first, uint32_t second);
    void OnCalibrateComplete();

    uint32_t Page() const { return m_page; }
    uint32_t Buttons() const { return m_buttons; }
    bool CancelEnabled() const { return m_cancel; }
    bool CalibrationButtonEnabled() const
    {
        return m_page == ZEL_TUNING_CALIBRATION && m_test != ZelTuningTestState::Calibrating;
    }
    // The status line's text as a key of section "audio_tuning_wizard" (empty: none), and
    // whether it shows in the recording colours.
    const CQzString& StatusKey() const { return m_statusKey; }
    bool RecordingColours() const { return m_recordingColours; }
    uint32_t MeterPercent() const { return m_meterPercent; }
    ZelTuningTestState TestState() const { return m_test; }
    bool Calibrated() const { return m_calibrated; }
    bool Ended() const { return m_ended; }
    bool Finished() const { return m_finished; }

    // The meter's level: at most 3000 (a negative level counts as 3000), as a percentage.
    static uint32_t LevelToPercent(uint32_t level);
    // Trackbar positions 0..100 against mixer levels 0..65535.
    static uint32_t LevelToPosition(uint32_t level);
    static uint32_t PositionToLevel(uint32_t position);

  private:
    void Show(uint32_t page);
    void Leave();
    void End(bool finished);
    void SetStatus(const char* key, bool recording);

    IZelTuningWizardActions& m_actions;
    uint32_t m_page = 0;
    uint32_t m_buttons = 0;
    bool m_cancel = true;
    CQzString m_statusKey;
    bool m_recordingColours = false;
    uint32_t m_meterPercent = 0;
    ZelTuningTestState m_test = ZelTuningTestState::Idle;
    bool m_calibrated = false;
    bool m_testStarted = false;
    bool m_ended = false;
    bool m_finished = false;
};

// The connection type's codec order: 0 (dial-up) copies each codec's "LowBandwidthOrder"
// into its "Order", 20 its "HighBandwidthOrder", another value changes no order; then
// "settings:Bandwidth" takes the value.
void ZelApplyBandwidth(uint32_t value);

// The device list's first entry, the default device, named by what it is (the device the
// table gives first: a WAV file, the silent device, the sound card); "(default)" alone when
// there is none.
std::string ZelDefaultDeviceLabel(const std::string& firstDevice);
