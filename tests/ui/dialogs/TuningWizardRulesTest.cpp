// The audio tuning wizard's page rules without a window: the pages a person walks
// through, the buttons each offers, the sound tests asked for on the way, the level meter
// and the codec order the connection type writes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/ZelSettings.h"
#include "platform/registry/QzRegistryStore.h"
#include "ui/dialogs/CZelTuningWizard.h"
#include "ui/dialogs/ZelTuningWizardRules.h"

namespace
{

using Journal = std::vector<std::string>;

// What the rules asked of the frame, as text ("test 2", "mixer speaker", "close mixer").
class Recorder : public IZelTuningWizardActions
{
  public:
    // Each override appends one entry in call order, so the expected journals in the tests check
    // both which actions the rules asked of the frame and the order they asked them in.
    void RequestAudioTest(uint32_t mode) override { m_journal.push_back("test " + std::to_string(mode)); }
    void SaveDevices() override { m_journal.push_back("save devices"); }
    void OpenMixer(bool microphone) override
    {
        m_journal.push_back(microphone ? "mixer microphone" : "mixer speaker");
    }
    void CloseMixer() override { m_journal.push_back("close mixer"); }
    void SaveBandwidth() override { m_journal.push_back("save bandwidth"); }
    // Hands back everything recorded since the last call and leaves the journal empty through the
    // swap. Each step therefore compares only what its own call caused, and the tests also call it
    // just to drop earlier entries.
    Journal Take()
    {
        Journal out;
        out.swap(m_journal);
        return out;
    }

  private:
    Journal m_journal;
};

class TuningWizard : public ::testing::Test
{
  protected:
    // The tests call Start again on the same object to begin a fresh walk. They expect each Start
    // to put the rules back on the intro page with no sound test running.
    void SetUp() override { m_rules.Start(); }
    // From the first page to the speaker page, with devices that work.
    void ToSpeakerPage()
    {
        // The first Next leaves the intro page. The second asks for the device check ("save
        // devices", "test 1") and stays on the devices page. The working-devices answer then moves
        // to the speaker page.
        m_rules.Next();
        m_rules.Next();
        m_rules.OnAudioState(false);
        // Drops the check, mixer and speaker-test entries, so the caller's journal starts empty on
        // the speaker page.
        m_actions.Take();
    }
    void ExpectPage(uint32_t page, uint32_t buttons, bool cancel)
    {
        EXPECT_EQ(m_rules.Page(), page);
        EXPECT_EQ(m_rules.Buttons(), buttons) << "page " << page;
        EXPECT_EQ(m_rules.CancelEnabled(), cancel) << "page " << page;
    }

    // Declared before m_rules, so the recorder is constructed before the rules that keep a
    // reference to it; swapping the two fields would hand the rules an unconstructed object.
    Recorder m_actions;
    CZelTuningWizardRules m_rules{m_actions};
};

// The mask expected on every ordinary middle page.
constexpr uint32_t kBackNext = ZEL_WIZARD_BACK | ZEL_WIZARD_NEXT;

// The device lists' default entry says which device it is: with WAV files set, it read
// "(default)" as if the sound card were used.
TEST(TuningWizardDevices, TheDefaultEntryNamesTheDeviceItStandsFor)
{
    EXPECT_EQ(ZelDefaultDeviceLabel("WAV file mic.wav"), "(default): WAV file mic.wav");
    EXPECT_EQ(ZelDefaultDeviceLabel("Silence (null device)"), "(default): Silence (null device)");
    // An empty device name gives the bare label, with no colon or space after it.
    EXPECT_EQ(ZelDefaultDeviceLabel(""), "(default)");
}

TEST_F(TuningWizard, EachStepShowsItsPageButtonsStatusAndSoundTest)
{
    // what labels failures through SCOPED_TRACE and act is applied to the rules. The rest is the
    // state expected right after act: page, button mask, whether Cancel is enabled, status string
    // key ("" for none), the recording colours, and only the actions that step asked for.
    struct Step {
        const char* what;
        std::function<void(CZelTuningWizardRules&)> act;
        uint32_t page;
        uint32_t buttons;
        bool cancel;
        const char* status;
        bool recording;
        Journal asked;
    };
    // The steps run in order on one rules object, each from the state the step before left. While
    // the device check runs, the page offers no buttons and refuses Cancel. On the calibration
    // page, Next does nothing until OnCalibrateComplete.
    const std::vector<Step> steps = {
        {"start", [](auto&) {}, ZEL_TUNING_INTRO, ZEL_WIZARD_NEXT, true, "", false, {}},
        {"next", [](auto& r) { r.Next(); }, ZEL_TUNING_DEVICES, kBackNext, true, "", false, {}},
        {"next checks the devices and stays",
         [](auto& r) { r.Next(); },
         ZEL_TUNING_DEVICES,
         0,
         false,
         "ATWizCheckingAudioDevicesText",
         false,
         {"save devices", "test 1"}},
        {"devices work",
         [](auto& r) { r.OnAudioState(false); },
         ZEL_TUNING_SPEAKER,
         kBackNext,
         true,
         "ATWizShouldHearSpeakingText",
         false,
         {"mixer speaker", "test 2"}},
        {"next",
         [](auto& r) { r.Next(); },
         ZEL_TUNING_MICROPHONE,
         kBackNext,
         true,
         "",
         false,
         {"close mixer", "mixer microphone", "test 3"}},
        {"recording",
         [](auto& r) { r.OnMicrophoneTestState(1); },
         ZEL_TUNING_MICROPHONE,
         kBackNext,
         true,
         "ATWizYourVoiceBeingRecordedText",
         true,
         {}},
        {"playing back",
         [](auto& r) { r.OnMicrophoneTestState(0); },
         ZEL_TUNING_MICROPHONE,
         kBackNext,
         true,
         "ATWizYourVoicePlayingBackText",
         false,
         {}},
        {"next",
         [](auto& r) { r.Next(); },
         ZEL_TUNING_CALIBRATION,
         ZEL_WIZARD_BACK,
         true,
         "ATWizWaitingForCalibrationTestText",
         false,
         {"close mixer", "test 4"}},
        {"next before calibrating does nothing",
         [](auto& r) { r.Next(); },
         ZEL_TUNING_CALIBRATION,
         ZEL_WIZARD_BACK,
         true,
         "ATWizWaitingForCalibrationTestText",
         false,
         {}},
        {"calibrating",
         [](auto& r) { r.StartCalibration(); },
         ZEL_TUNING_CALIBRATION,
         0,
         false,
         "ATWizCalibratingDoNotTalkText",
         true,
         {"test 5"}},
        {"cancel while calibrating does nothing",
         [](auto& r) { r.Cancel(); },
         ZEL_TUNING_CALIBRATION,
         0,
         false,
         "ATWizCalibratingDoNotTalkText",
         true,
         {}},
        {"calibrated",
         [](auto& r) { r.OnCalibrateComplete(); },
         ZEL_TUNING_CALIBRATION,
         kBackNext,
         true,
         "ATWizCalibrationCompleteText",
         false,
         {}},
        {"next", [](auto& r) { r.Next(); }, ZEL_TUNING_BANDWIDTH, kBackNext, true, "", false, {}},
        {"next saves the connection type",
         [](auto& r) { r.Next(); },
         ZEL_TUNING_CONCLUSION,
         ZEL_WIZARD_BACK | ZEL_WIZARD_FINISH,
         true,
         "",
         false,
         {"save bandwidth"}},
        {"back", [](auto& r) { r.Back(); }, ZEL_TUNING_BANDWIDTH, kBackNext, true, "", false, {}},
        {"back to a calibration done once",
         [](auto& r) { r.Back(); },
         ZEL_TUNING_CALIBRATION,
         kBackNext,
         true,
         "ATWizCalibrationCompleteText",
         false,
         {}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.act(m_rules);
        ExpectPage(step.page, step.buttons, step.cancel);
        // StatusKey's text is compared as a C string, so a page without a status must give an
        // empty string rather than null.
        EXPECT_STREQ(m_rules.StatusKey().GetString(), step.status);
        EXPECT_EQ(m_rules.RecordingColours(), step.recording);
        EXPECT_EQ(m_actions.Take(), step.asked);
    }
    // From the calibration page left by the last step, one Next reaches the bandwidth page and the
    // next reaches the conclusion, saving the bandwidth a second time. Finish then adds the stop
    // of the sound test.
    m_rules.Next();
    m_rules.Next();
    m_rules.Finish();
    EXPECT_TRUE(m_rules.Ended());
    EXPECT_TRUE(m_rules.Finished());
    // The devices were left in the microphone test's idle mode: the end stops the test.
    EXPECT_EQ(m_actions.Take(), (Journal{"save bandwidth", "test 0"}));
}

TEST_F(TuningWizard, BackLeadsToTheEarlierPageAndFromTheSpeakerSkipsTheProblemPage)
{
    struct Row {
        uint32_t from;
        uint32_t to;
        Journal asked;
    };
    // Each row names the page Back is pressed on, the page expected after it, and the actions
    // asked. Back from the speaker page goes straight to the devices page and stops the test with
    // mode 0.
    const Row rows[] = {
        {ZEL_TUNING_SPEAKER, ZEL_TUNING_DEVICES, {"close mixer", "test 0"}},
        {ZEL_TUNING_MICROPHONE, ZEL_TUNING_SPEAKER, {"close mixer", "test 4", "mixer speaker", "test 2"}},
        {ZEL_TUNING_CALIBRATION, ZEL_TUNING_MICROPHONE, {"mixer microphone", "test 3"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.from);
        m_rules.Start();
        ToSpeakerPage();
        // This loop ends only because every row's page is reached by Next before the calibration
        // page's stop. Next there does not move until calibration completes, so a later page here
        // would loop forever.
        while (m_rules.Page() != row.from)
            m_rules.Next();
        m_actions.Take();
        m_rules.Back();
        EXPECT_EQ(m_rules.Page(), row.to);
        EXPECT_EQ(m_actions.Take(), row.asked);
    }
    // After the last row the wizard is on the microphone page. Two Backs pass the speaker page to
    // reach the devices page.
    m_rules.Back();
    m_rules.Back();
    EXPECT_EQ(m_rules.Page(), ZEL_TUNING_DEVICES);
    m_rules.Back();
    ExpectPage(ZEL_TUNING_INTRO, ZEL_WIZARD_NEXT, true);
    // Back on the intro page leaves it where it is.
    m_rules.Back();
    EXPECT_EQ(m_rules.Page(), ZEL_TUNING_INTRO);
}

TEST_F(TuningWizard, DeviceProblemHoldsOnTheProblemPageUntilTheDevicesWork)
{
    m_rules.Next();
    m_rules.Next();
    // A failing device check moves to the problem page, where only Back is offered.
    m_rules.OnAudioState(true);
    ExpectPage(ZEL_TUNING_PROBLEM, ZEL_WIZARD_BACK, true);
    EXPECT_EQ(m_rules.TestState(), ZelTuningTestState::DeviceProblem);
    // Neither Next nor a second failing answer leaves the problem page, and no status shows yet.
    m_rules.Next();
    m_rules.OnAudioState(true);
    ExpectPage(ZEL_TUNING_PROBLEM, ZEL_WIZARD_BACK, true);
    EXPECT_STREQ(m_rules.StatusKey().GetString(), "");

    // A working answer on the problem page keeps the wizard there but offers Next, shows the
    // corrected status and turns on the recording colours.
    m_rules.OnAudioState(false);
    ExpectPage(ZEL_TUNING_PROBLEM, kBackNext, true);
    EXPECT_STREQ(m_rules.StatusKey().GetString(), "ATWizCorrectedDeviceProblem");
    EXPECT_TRUE(m_rules.RecordingColours());
    m_actions.Take();
    m_rules.Next();
    EXPECT_EQ(m_rules.Page(), ZEL_TUNING_SPEAKER);
    EXPECT_EQ(m_actions.Take(), (Journal{"mixer speaker", "test 2"}));
    // A late answer of the device check moves nothing.
    m_rules.OnAudioState(true);
    EXPECT_EQ(m_rules.Page(), ZEL_TUNING_SPEAKER);

    // Leaving the problem page by Back forgets the problem: a later answer is ignored.
    m_rules.Start();
    m_rules.Next();
    m_rules.Next();
    m_rules.OnAudioState(true);
    m_rules.Back();
    EXPECT_EQ(m_rules.Page(), ZEL_TUNING_DEVICES);
    EXPECT_EQ(m_rules.TestState(), ZelTuningTestState::Idle);
    // On the devices page after Back, the late answer changes neither page nor buttons.
    m_rules.OnAudioState(false);
    ExpectPage(ZEL_TUNING_DEVICES, kBackNext, true);
}

TEST_F(TuningWizard, CancelIsRefusedWhileDevicesAreCheckedAndEndsTheTestOtherwise)
{
    m_rules.Next();
    m_rules.Next();
    // Refused while the device check runs: the wizard is not ended.
    m_rules.Cancel();
    EXPECT_FALSE(m_rules.Ended());
    m_rules.OnAudioState(false);
    m_rules.Next();
    m_actions.Take();
    // Cancelled from the microphone page, the journal shows the same close mixer and test 4 as
    // leaving that page forward, then test 0 to stop the test.
    m_rules.Cancel();
    EXPECT_TRUE(m_rules.Ended());
    EXPECT_FALSE(m_rules.Finished());
    EXPECT_EQ(m_actions.Take(), (Journal{"close mixer", "test 4", "test 0"}));
    // Nothing moves an ended wizard.
    m_rules.Next();
    m_rules.Back();
    m_rules.OnLevels(3000, 3000);
    EXPECT_EQ(m_actions.Take(), Journal{});

    // Cancelled before any sound test: nothing to stop.
    m_rules.Start();
    m_rules.Cancel();
    EXPECT_TRUE(m_rules.Ended());
    EXPECT_EQ(m_actions.Take(), Journal{});
}

TEST_F(TuningWizard, MeterShowsTheRecordedLevelWhileRecordingAndThePlayedOneWhilePlayingBack)
{
    struct Row {
        int recording; // 1 recording, 0 playing back, -1 neither
        uint32_t first, second;
        uint32_t percent;
    };
    // Recording reads the second level and playing back the first, scaled so that 3000 is 100
    // percent, rounded down and capped. For example, 1500 recorded gives 50 and 2400 played gives
    // 80, 2999 gives 99, 29 gives 0, and 0x80000000 or 0xFFFFFFFF still give 100.
    const Row rows[] = {
        {1, 2400, 1500, 50}, {0, 2400, 1500, 80},      {-1, 2400, 1500, 0},
        {1, 0, 3000, 100},   {1, 0, 3001, 100},        {1, 0, 2999, 99},
        {1, 0, 29, 0},       {0, 0xFFFFFFFFu, 0, 100}, {1, 0, 0x80000000u, 100},
    };
    ToSpeakerPage();
    // Levels reported on the speaker page leave the meter at 0.
    m_rules.OnLevels(3000, 3000);
    EXPECT_EQ(m_rules.MeterPercent(), 0u) << "only the microphone page has a meter";
    m_rules.Next();
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::Message() << row.recording << " " << row.first << " " << row.second);
        if (row.recording >= 0)
            m_rules.OnMicrophoneTestState(row.recording == 1);
        else {
            // Leaving the microphone page and coming back clears the recording or playing state,
            // so the meter reads 0 whatever the levels.
            m_rules.Back();
            m_rules.Next();
        }
        m_rules.OnLevels(row.first, row.second);
        EXPECT_EQ(m_rules.MeterPercent(), row.percent);
    }
}

TEST(TuningWizardLevels, TrackbarPositionsAndMixerLevelsConvertBothWays)
{
    struct Row {
        uint32_t level, position;
    };
    // Levels map onto 0..100 rounded down, and anything above 65535 counts as 100. 32767 gives
    // 32767*100/65535 = 49.99, so 49; 655 gives 0.9995, so 0; 656 gives 1.
    for (const Row row : {Row{0, 0}, Row{65535, 100}, Row{65536, 100}, Row{0xFFFFFFFFu, 100}, Row{32767, 49},
                          Row{655, 0}, Row{656, 1}})
        EXPECT_EQ(CZelTuningWizardRules::LevelToPosition(row.level), row.position) << row.level;
    // Positions map back rounded down, and anything above 100 counts as 100. 50 gives 32767.5, so
    // 32767; 1 gives 655.35, so 655. A round trip through both is therefore not exact.
    for (const Row row :
         {Row{0, 0}, Row{65535, 100}, Row{65535, 101}, Row{65535, 1000}, Row{32767, 50}, Row{655, 1}})
        EXPECT_EQ(CZelTuningWizardRules::PositionToLevel(row.position), row.level) << row.position;
}

TEST(TuningWizardMeter, SegmentsRunGreenYellowRedAndTheLevelLightsTheFirstOnes)
{
    constexpr QzCOLORREF kGreen = QzRGB(0, 255, 0), kPaleGreen = QzRGB(208, 255, 208);
    constexpr QzCOLORREF kYellow = QzRGB(255, 240, 0), kPaleYellow = QzRGB(255, 255, 208);
    constexpr QzCOLORREF kRed = QzRGB(255, 0, 0), kPaleRed = QzRGB(255, 208, 208);
    struct Row {
        int32_t width;
        uint32_t percent;
        std::string segments; // g/y/r lit, G/Y/R pale, one letter a segment
    };
    const Row rows[] = {
        // 40 segments: 20 green, and yellow gives one to red where the two would be equal.
        {416, 0, "GGGGGGGGGGGGGGGGGGGGYYYYYYYYYRRRRRRRRRRR"},
        {416, 50, "ggggggggggggggggggggYYYYYYYYYRRRRRRRRRRR"},
        {416, 75, "ggggggggggggggggggggyyyyyyyyyrRRRRRRRRRR"},
        {416, 100, "ggggggggggggggggggggyyyyyyyyyrrrrrrrrrrr"},
        // 12 segments (a width of 13 tens rounds down to an even count): 6, 3, 3 -> 6, 2, 4.
        {130, 34, "ggggGGYYRRRR"},
        {19, 100, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::Message() << row.width << " " << row.percent);
        QzHDC dc = QzCreateMemoryDC(row.width, 24);
        ZelPaintLevelMeter(dc, row.percent);
        const int32_t n = static_cast<int32_t>(row.segments.size());
        // The segment count is width/10 made even. 416 gives 41, then 40; 130 gives 13, then 12;
        // 19 gives 1, then 0.
        ASSERT_EQ(n, row.width / 10 / 2 * 2);
        std::string seen;
        for (int32_t i = 0; i < n; ++i) {
            // Samples each segment's middle, assuming the segments are 10 pixels wide, centred in
            // the width, and read at half the 24-pixel height. For 416, the block starts at
            // (416-400)/2 = 8, so segment i is read at x = 8 + 10i + 5.
            const QzCOLORREF c = QzGetPixel(dc, (row.width - n * 10) / 2 + i * 10 + 5, 12);
            seen += c == kGreen        ? 'g'
                    : c == kPaleGreen  ? 'G'
                    : c == kYellow     ? 'y'
                    : c == kPaleYellow ? 'Y'
                    : c == kRed        ? 'r'
                    : c == kPaleRed    ? 'R'
                                       : '?';
        }
        EXPECT_EQ(seen, row.segments);
        QzDeleteDC(dc);
    }
}

// The connection type's codec order against the settings with their built-in defaults.
class TuningWizardBandwidth : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/qz-tuning-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
        // Points the registry store at a file inside the temporary directory, so the settings
        // written by the test never reach the user's own.
        setenv("WEMBREL_REGISTRY", (m_dir + "/user.db").c_str(), 1);
        QzRegStoreClose();
        m_store.SetRegistryRoot("SOFTWARE\\Test\\Tuning");
        m_store.LoadDefaults(true);
        // From here GetSettingInt reads this store. TearDown detaches it before the directory is
        // removed.
        ZelAttachSettings(&m_store);
    }
    void TearDown() override
    {
        ZelDetachSettings(&m_store);
        QzRegStoreClose();
        unsetenv("WEMBREL_REGISTRY");
        std::filesystem::remove_all(m_dir);
    }
    static std::vector<uint32_t> Orders()
    {
        std::vector<uint32_t> out;
        for (const char* codec : {"g711u", "g711a", "gsm", "g723", "g729", "iLBC", "Speex"})
            out.push_back(GetSettingInt((std::string(codec) + ":Order").c_str(), 99));
        return out;
    }

    std::string m_dir;
    CZelSettingsStore m_store;
};

TEST_F(TuningWizardBandwidth, DialUpPutsTheLowRateCodecsFirstAndBroadbandPutsULawFirst)
{
    struct Row {
        uint32_t bandwidth;
        std::vector<uint32_t> orders; // g711u g711a gsm g723 g729 iLBC Speex
    };
    // Rows run in order on one store. The last row's unchanged order is the dial-up order written
    // by the third row, while the Bandwidth setting itself is written for every value, 10
    // included.
    const Row rows[] = {
        {0, {5, 6, 2, 1, 1, 4, 3}},
        {20, {1, 2, 3, 4, 4, 5, 6}},
        {0, {5, 6, 2, 1, 1, 4, 3}},
        {10, {5, 6, 2, 1, 1, 4, 3}}, // another value leaves the order as it is
    };
    for (const Row& row : rows) {
        ZelApplyBandwidth(row.bandwidth);
        EXPECT_EQ(Orders(), row.orders) << row.bandwidth;
        EXPECT_EQ(GetSettingInt("settings:Bandwidth", 99), row.bandwidth);
    }
}

} // namespace
