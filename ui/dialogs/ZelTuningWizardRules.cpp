/*
 * Drives the audio tuning wizard page by page from a table that gives each page's buttons and its
 * Next and Back targets. Next and Back call Leave on the current page and then Show on the target.
 * Show resets the buttons, Cancel and the status line, then starts the page's mixer and audio
 * test. The audio manager's callbacks move a test state that picks the page after the device
 * check, the buttons during calibration and which level feeds the meter. End stops any test that
 * was started and marks the wizard ended, after which every press and callback returns early.
 */
#include "ui/dialogs/ZelTuningWizardRules.h"

#include <string>

#include "app/ZelSettings.h"

namespace
{

// Each page: the buttons it offers when shown, where Next and Back lead (0: nowhere).
struct PageRow {
    uint32_t page;
    uint32_t buttons;
    uint32_t next;
    uint32_t back;
};
// Row searches this table linearly, so a page missing from it makes Show ignore the page and Next
// and Back do nothing.
constexpr PageRow kPages[] = {
    {ZEL_TUNING_INTRO, ZEL_WIZARD_NEXT, ZEL_TUNING_DEVICES, 0},
    // Next stays here while the devices are checked; their answer picks the page.
    {ZEL_TUNING_DEVICES, ZEL_WIZARD_BACK | ZEL_WIZARD_NEXT, 0, ZEL_TUNING_INTRO},
    {ZEL_TUNING_PROBLEM, ZEL_WIZARD_BACK, ZEL_TUNING_SPEAKER, ZEL_TUNING_DEVICES},
    // Back from the speaker skips the problem page.
    {ZEL_TUNING_SPEAKER, ZEL_WIZARD_BACK | ZEL_WIZARD_NEXT, ZEL_TUNING_MICROPHONE, ZEL_TUNING_DEVICES},
    {ZEL_TUNING_MICROPHONE, ZEL_WIZARD_BACK | ZEL_WIZARD_NEXT, ZEL_TUNING_CALIBRATION, ZEL_TUNING_SPEAKER},
    // Next only once calibrated.
    {ZEL_TUNING_CALIBRATION, ZEL_WIZARD_BACK, ZEL_TUNING_BANDWIDTH, ZEL_TUNING_MICROPHONE},
    {ZEL_TUNING_BANDWIDTH, ZEL_WIZARD_BACK | ZEL_WIZARD_NEXT, ZEL_TUNING_CONCLUSION, ZEL_TUNING_CALIBRATION},
    {ZEL_TUNING_CONCLUSION, ZEL_WIZARD_BACK | ZEL_WIZARD_FINISH, 0, ZEL_TUNING_BANDWIDTH},
};

// Returns null for any page not in the table, such as 0 before Start has run.
const PageRow* Row(uint32_t page)
{
    for (const PageRow& row : kPages)
        if (row.page == page)
            return &row;
    return nullptr;
}

// The codec sections in the order their orders are rewritten.
constexpr const char* kCodecSections[] = {"g723", "g729", "gsm", "Speex", "iLBC", "g711u", "g711a"};

} // namespace

void CZelTuningWizardRules::Start()
{
    // Only ended and finished are reset here; m_calibrated survives, so a restarted wizard's
    // calibration page offers Next at once.
    m_ended = m_finished = false;
    Show(ZEL_TUNING_INTRO);
}

void CZelTuningWizardRules::SetStatus(const char* key, bool recording)
{
    m_statusKey = key;
    m_recordingColours = recording;
}

void CZelTuningWizardRules::Show(uint32_t page)
{
    const PageRow* row = Row(page);
    if (row == nullptr)
        return;
    // The table's buttons and an enabled Cancel come first; the page's own steps below may add
    // Next or set a status.
    m_page = page;
    m_buttons = row->buttons;
    m_cancel = true;
    SetStatus("", false);
    switch (page) {
    case ZEL_TUNING_SPEAKER:
        SetStatus("ATWizShouldHearSpeakingText", false);
        // The mixer opens before the test is requested, and Leave closes it again before the next
        // page's Show.
        m_actions.OpenMixer(false);
        m_testStarted = true;
        m_actions.RequestAudioTest(ZEL_AUDIO_TEST_SPEAKER);
        break;
    case ZEL_TUNING_MICROPHONE:
        m_meterPercent = 0;
        m_actions.OpenMixer(true);
        m_testStarted = true;
        m_actions.RequestAudioTest(ZEL_AUDIO_TEST_MICROPHONE);
        break;
    case ZEL_TUNING_CALIBRATION:
        // Calibration offers Next only once calibrated; coming Back from the bandwidth page after
        // calibrating gives Back and Next.
        if (m_calibrated) {
            m_buttons |= ZEL_WIZARD_NEXT;
            SetStatus("ATWizCalibrationCompleteText", false);
        } else {
            SetStatus("ATWizWaitingForCalibrationTestText", false);
        }
        break;
    default:
        break;
    }
}

void CZelTuningWizardRules::Leave()
{
    switch (m_page) {
    case ZEL_TUNING_PROBLEM:
        m_test = ZelTuningTestState::Idle;
        break;
    case ZEL_TUNING_SPEAKER:
        m_actions.CloseMixer();
        break;
    case ZEL_TUNING_MICROPHONE:
        m_actions.CloseMixer();
        m_actions.RequestAudioTest(ZEL_AUDIO_TEST_LEAVE_MICROPHONE);
        m_test = ZelTuningTestState::Idle;
        m_meterPercent = 0;
        break;
    default:
        break;
    }
}

void CZelTuningWizardRules::Next()
{
    if (m_ended || (m_buttons & ZEL_WIZARD_NEXT) == 0)
        return;
    // Next on the device page does not move: it saves the devices and starts the check, with every
    // button and Cancel off until OnAudioState answers.
    if (m_page == ZEL_TUNING_DEVICES) {
        m_actions.SaveDevices();
        m_testStarted = true;
        m_actions.RequestAudioTest(ZEL_AUDIO_TEST_CHECK_DEVICES);
        SetStatus("ATWizCheckingAudioDevicesText", false);
        m_buttons = 0;
        m_cancel = false;
        m_test = ZelTuningTestState::CheckingDevices;
        return;
    }
    // The bandwidth choice is saved before moving to the conclusion page.
    if (m_page == ZEL_TUNING_BANDWIDTH)
        m_actions.SaveBandwidth();
    const PageRow* row = Row(m_page);
    if (row == nullptr || row->next == 0)
        return;
    // Leave runs before Show, so the old page's mixer is closed before the new page opens its own.
    Leave();
    Show(row->next);
}

void CZelTuningWizardRules::Back()
{
    if (m_ended || (m_buttons & ZEL_WIZARD_BACK) == 0)
        return;
    const PageRow* row = Row(m_page);
    if (row == nullptr || row->back == 0)
        return;
    Leave();
    // m_page is still the speaker page here, because Show has not run yet; only this Back also
    // stops the speaker test.
    if (m_page == ZEL_TUNING_SPEAKER)
        m_actions.RequestAudioTest(ZEL_AUDIO_TEST_STOP);
    Show(row->back);
}

void CZelTuningWizardRules::Finish()
{
    if (!m_ended && (m_buttons & ZEL_WIZARD_FINISH) != 0)
        End(true);
}

void CZelTuningWizardRules::Cancel()
{
    if (!m_ended && m_cancel)
        End(false);
}

void CZelTuningWizardRules::End(bool finished)
{
    Leave();
    // A test left running would hold the sound devices open after the wizard.
    if (m_testStarted)
        m_actions.RequestAudioTest(ZEL_AUDIO_TEST_STOP);
    m_testStarted = false;
    m_test = ZelTuningTestState::Idle;
    m_buttons = 0;
    m_ended = true;
    m_finished = finished;
}

void CZelTuningWizardRules::StartCalibration()
{
    // Calibration runs only on its page and not twice. Every button and Cancel stay off until
    // OnCalibrateComplete.
    if (m_ended || !CalibrationButtonEnabled())
        return;
    m_buttons = 0;
    m_cancel = false;
    m_test = ZelTuningTestState::Calibrating;
    SetStatus("ATWizCalibratingDoNotTalkText", true);
    m_testStarted = true;
    m_actions.RequestAudioTest(ZEL_AUDIO_TEST_CALIBRATE);
}

void CZelTuningWizardRules::OnAudioState(bool problem)
{
    if (m_ended)
        return;
    // The device check's answer re-enables Cancel and picks the page. Later, on the problem page,
    // an all-clear adds Next to the table's Back without changing page; Next then leads to the
    // speaker page.
    if (m_test == ZelTuningTestState::CheckingDevices) {
        m_cancel = true;
        m_test = problem ? ZelTuningTestState::DeviceProblem : ZelTuningTestState::Idle;
        Show(problem ? ZEL_TUNING_PROBLEM : ZEL_TUNING_SPEAKER);
    } else if (m_test == ZelTuningTestState::DeviceProblem && !problem) {
        m_test = ZelTuningTestState::Idle;
        m_buttons = ZEL_WIZARD_BACK | ZEL_WIZARD_NEXT;
        SetStatus("ATWizCorrectedDeviceProblem", true);
    }
}

void CZelTuningWizardRules::OnMicrophoneTestState(bool recording)
{
    if (m_ended || m_page != ZEL_TUNING_MICROPHONE)
        return;
    m_test = recording ? ZelTuningTestState::Recording : ZelTuningTestState::PlayingBack;
    if (recording)
        SetStatus("ATWizYourVoiceBeingRecordedText", true);
    else
        SetStatus("ATWizYourVoicePlayingBackText", false);
}

void CZelTuningWizardRules::OnLevels(uint32_t first, uint32_t second)
{
    if (m_ended || m_page != ZEL_TUNING_MICROPHONE)
        return;
    uint32_t level = 0;
    // The second level feeds the meter while recording and the first during playback. Any other
    // state gives 0, so the meter drops to empty.
    if (m_test == ZelTuningTestState::Recording)
        level = second;
    else if (m_test == ZelTuningTestState::PlayingBack)
        level = first;
    m_meterPercent = LevelToPercent(level);
}

void CZelTuningWizardRules::OnCalibrateComplete()
{
    if (m_ended || m_test != ZelTuningTestState::Calibrating)
        return;
    m_test = ZelTuningTestState::Idle;
    m_calibrated = true;
    SetStatus("ATWizCalibrationCompleteText", false);
    m_buttons = ZEL_WIZARD_BACK | ZEL_WIZARD_NEXT;
    m_cancel = true;
}

uint32_t CZelTuningWizardRules::LevelToPercent(uint32_t level)
{
    // The level travels as 32 bits; a negative one reads as a large number.
    if (level > 3000)
        level = 3000;
    // For example, 1500 gives 50, and 3000 or more gives 100, as does 0xFFFFFFFF.
    return level / 30;
}

uint32_t CZelTuningWizardRules::LevelToPosition(uint32_t level)
{
    // Integer division truncates: 32768 gives 3276800 / 65535 = 50. Levels up to 65535 times 100
    // fit in 32 bits.
    return level > 65535 ? 100 : level * 100 / 65535;
}

uint32_t CZelTuningWizardRules::PositionToLevel(uint32_t position)
{
    // 50 gives 3276750 / 100 = 32767, which LevelToPosition turns back into 49, because both
    // directions truncate.
    return position > 100 ? 65535 : position * 65535 / 100;
}

void ZelApplyBandwidth(uint32_t value)
{
    // Only 0 and 20 select an order key. Any other value skips the loop but is still stored as the
    // bandwidth.
    const char* source = value == 0 ? "LowBandwidthOrder" : value == 20 ? "HighBandwidthOrder" : nullptr;
    if (source != nullptr)
        for (const char* section : kCodecSections) {
            const std::string from = std::string(section) + ":" + source;
            const std::string to = std::string(section) + ":Order";
            // Each section's order key is read with 0 as the default passed, then written to that
            // section's Order key.
            SetSettingInt(to.c_str(), GetSettingInt(from.c_str(), 0), false);
        }
    SetSettingInt("settings:Bandwidth", value, false);
}

std::string ZelDefaultDeviceLabel(const std::string& firstDevice)
{
    // For example, an empty name gives "(default)", and "Speakers" gives "(default): Speakers".
    return firstDevice.empty() ? "(default)" : "(default): " + firstDevice;
}
