// The mixer against a control device that ALSA itself loads and serves (no sound card
// is needed): the tests' own ALSA configuration names a control plugin with a small
// codec's elements (tests/platform/mixer/TestMixerCard.cpp). Every value is checked
// through ALSA's control interface, beside our code, and a write through a second
// handle stands for another program moving a volume.
#include <gtest/gtest.h>

#include <alsa/asoundlib.h>
#include <glib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/audio/QzPlatformMixer.h"
#include "ui/dialogs/ZelTuningMixer.h"

namespace
{

// ALSA reads its configuration once the first handle opens: set before any test runs.
class AlsaConfiguration : public ::testing::Environment
{
  public:
    void SetUp() override
    {
        char pattern[] = "/tmp/qz-mixer-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
        const std::string path = m_dir + "/asound.conf";
        std::ofstream(path) << "ctl_type.wembreltest { lib \"" QZ_TEST_MIXER_CARD "\" open "
                               "\"_snd_ctl_wembreltest_open\" }\n"
                               "ctl.!default { type wembreltest }\n"
                               "ctl.testcard { type wembreltest }\n";
        setenv("ALSA_CONFIG_PATH", path.c_str(), 1);
    }
    void TearDown() override
    {
        snd_config_update_free_global();
        std::filesystem::remove_all(m_dir);
    }

  private:
    std::string m_dir;
};
const auto* g_configuration = ::testing::AddGlobalTestEnvironment(new AlsaConfiguration);

// The element's raw values as ALSA's control interface reads them.
std::vector<long> Raw(const char* name)
{
    snd_ctl_t* ctl = nullptr;
    if (snd_ctl_open(&ctl, "testcard", 0) < 0)
        return {};
    snd_ctl_elem_id_t* id = nullptr;
    snd_ctl_elem_id_alloca(&id);
    snd_ctl_elem_id_set_interface(id, SND_CTL_ELEM_IFACE_MIXER);
    snd_ctl_elem_id_set_name(id, name);
    snd_ctl_elem_info_t* info = nullptr;
    snd_ctl_elem_info_alloca(&info);
    snd_ctl_elem_info_set_id(info, id);
    snd_ctl_elem_value_t* value = nullptr;
    snd_ctl_elem_value_alloca(&value);
    snd_ctl_elem_value_set_id(value, id);
    std::vector<long> out;
    if (snd_ctl_elem_info(ctl, info) == 0 && snd_ctl_elem_read(ctl, value) == 0)
        for (unsigned c = 0; c < snd_ctl_elem_info_get_count(info); ++c)
            out.push_back(snd_ctl_elem_info_get_type(info) == SND_CTL_ELEM_TYPE_ENUMERATED
                              ? static_cast<long>(snd_ctl_elem_value_get_enumerated(value, c))
                              : snd_ctl_elem_value_get_integer(value, c));
    snd_ctl_close(ctl);
    return out;
}

// Sets the raw values, as another program would.
void SetRaw(const char* name, const std::vector<long>& values)
{
    snd_ctl_t* ctl = nullptr;
    ASSERT_EQ(snd_ctl_open(&ctl, "testcard", 0), 0);
    snd_ctl_elem_value_t* value = nullptr;
    snd_ctl_elem_value_alloca(&value);
    snd_ctl_elem_value_set_interface(value, SND_CTL_ELEM_IFACE_MIXER);
    snd_ctl_elem_value_set_name(value, name);
    for (size_t c = 0; c < values.size(); ++c)
        if (std::string(name) == "Capture Source")
            snd_ctl_elem_value_set_enumerated(value, static_cast<unsigned>(c),
                                              static_cast<unsigned>(values[c]));
        else
            snd_ctl_elem_value_set_integer(value, static_cast<unsigned>(c), values[c]);
    EXPECT_GE(snd_ctl_elem_write(ctl, value), 0);
    snd_ctl_close(ctl);
}

// Each test starts from the card's own values.
class Mixer : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        SetRaw("Master Playback Volume", {40, 40});
        SetRaw("Master Playback Switch", {0, 0});
        SetRaw("PCM Playback Volume", {200, 100});
        SetRaw("PCM Playback Switch", {0, 1});
        SetRaw("Mic Capture Volume", {3});
        SetRaw("Capture Volume", {10, 10});
        SetRaw("Capture Source", {0});
    }
};

TEST_F(Mixer, LevelIsTheChannelsAverageOverTheRangeAndAWriteSetsEveryChannel)
{
    QzHMIXER mixer = QzMixerOpen("testcard");
    ASSERT_NE(mixer, nullptr);
    uint32_t level = 0;
    ASSERT_TRUE(QzMixerGetLevel(mixer, "Master", QzMixerDirection::Playback, &level));
    EXPECT_EQ(level, 40u * 65535 / 87);
    ASSERT_TRUE(QzMixerGetLevel(mixer, "PCM", QzMixerDirection::Playback, &level));
    EXPECT_EQ(level, (200u * 65535 / 255 + 100u * 65535 / 255) / 2);

    struct Row {
        uint32_t level;
        long raw; // of 0..87
    };
    for (const Row row : {Row{65535, 87}, Row{0, 0}, Row{32768, 44}, Row{100000, 87}}) {
        ASSERT_TRUE(QzMixerSetLevel(mixer, "Master", QzMixerDirection::Playback, row.level));
        EXPECT_EQ(Raw("Master Playback Volume"), (std::vector<long>{row.raw, row.raw})) << row.level;
    }
    // What is written reads back as itself where the range has a step for it.
    ASSERT_TRUE(QzMixerSetLevel(mixer, "Mic", QzMixerDirection::Capture, 65535 * 7 / 31));
    ASSERT_TRUE(QzMixerGetLevel(mixer, "Mic", QzMixerDirection::Capture, &level));
    EXPECT_EQ(level, 65535u * 7 / 31);

    // No such element, or no volume that way.
    EXPECT_FALSE(QzMixerGetLevel(mixer, "Nothing", QzMixerDirection::Playback, &level));
    EXPECT_FALSE(QzMixerGetLevel(mixer, "Master", QzMixerDirection::Capture, &level));
    EXPECT_FALSE(QzMixerSetLevel(mixer, "Mic", QzMixerDirection::Playback, 1));
    EXPECT_FALSE(QzMixerSetSwitch(mixer, "Nothing", QzMixerDirection::Playback, true));
    QzMixerClose(mixer);
    EXPECT_EQ(QzMixerOpen("nosuchcard"), nullptr);
}

TEST_F(Mixer, AChangeByAnotherProgramReachesTheWatchOnTheLoop)
{
    GMainContext* loop = g_main_context_new();
    g_main_context_push_thread_default(loop);
    QzHMIXER mixer = QzMixerOpen("testcard");
    ASSERT_NE(mixer, nullptr);
    std::vector<std::string> heard;
    ASSERT_TRUE(QzMixerWatch(
        mixer,
        [](void* context, const char* element) {
            static_cast<std::vector<std::string>*>(context)->push_back(element);
        },
        &heard));

    SetRaw("PCM Playback Volume", {255, 255});
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (heard.empty() && std::chrono::steady_clock::now() < bound)
        g_main_context_iteration(loop, TRUE);
    ASSERT_EQ(heard, std::vector<std::string>{"PCM"});
    uint32_t level = 0;
    ASSERT_TRUE(QzMixerGetLevel(mixer, "PCM", QzMixerDirection::Playback, &level));
    EXPECT_EQ(level, 65535u);

    // An ended watch hears nothing more.
    ASSERT_TRUE(QzMixerWatch(mixer, nullptr, nullptr));
    SetRaw("PCM Playback Volume", {0, 0});
    while (g_main_context_iteration(loop, FALSE)) {
    }
    EXPECT_EQ(heard.size(), 1u);
    QzMixerClose(mixer);
    g_main_context_pop_thread_default(loop);
    g_main_context_unref(loop);
}

TEST_F(Mixer, WaveDevicesNameTheirCardsControl)
{
    struct Row {
        const char* device;
        const char* control;
    };
    const Row rows[] = {
        {"alsa:hw:1,0", "hw:1"},
        {"alsa:plughw:2", "hw:2"},
        {"alsa:hw:CARD=3,DEV=0", "hw:3"},
        {"alsa:testcard", "testcard"},
        {"alsa:nosuchcard", "default"},
        {"alsa:default", "default"},
        {"wav:/tmp/x.wav", "default"},
        {"null", "default"},
        {"alsa:hw:CARD=Nosuch", "default"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(QzMixerControlForWaveDevice(row.device), row.control) << row.device;
    const std::vector<QzMixerDevice> devices = QzMixerGetDevices();
    ASSERT_FALSE(devices.empty());
    EXPECT_EQ(devices[0].control, "default");
}

TEST_F(Mixer, SpeakerPageMovesMasterAndPcmTogetherAndTurnsThemOn)
{
    CZelTuningMixer speaker;
    // The chosen mixer does not open: the next one of the list serves.
    ASSERT_TRUE(speaker.Open({{"nosuchcard", "Gone"}, {"testcard", "Test"}}, 0, false));
    EXPECT_EQ(speaker.Control(), "testcard");
    EXPECT_EQ(Raw("Master Playback Switch"), (std::vector<long>{1, 1}));
    EXPECT_EQ(Raw("PCM Playback Switch"), (std::vector<long>{1, 1}));
    EXPECT_TRUE(speaker.Controls("Master"));
    EXPECT_TRUE(speaker.Controls("PCM"));
    EXPECT_FALSE(speaker.Controls("Mic"));
    uint32_t level = 0;
    ASSERT_TRUE(speaker.Level(&level));
    EXPECT_EQ(level, (40u * 65535 / 87 + (200u * 65535 / 255 + 100u * 65535 / 255) / 2) / 2);
    speaker.SetLevel(65535);
    EXPECT_EQ(Raw("Master Playback Volume"), (std::vector<long>{87, 87}));
    EXPECT_EQ(Raw("PCM Playback Volume"), (std::vector<long>{255, 255}));
    speaker.Close();
    EXPECT_FALSE(speaker.Open({{"nosuchcard", "Gone"}}, 0, false));
    EXPECT_FALSE(speaker.HasControls());
}

TEST_F(Mixer, MicrophonePageMovesTheMicrophoneAndMakesItTheCaptureSource)
{
    CZelTuningMixer microphone;
    ASSERT_TRUE(microphone.Open({{"testcard", "Test"}}, 5, true));
    EXPECT_EQ(Raw("Capture Source"), (std::vector<long>{1})) << "the item Mic";
    EXPECT_TRUE(microphone.Controls("Mic"));
    EXPECT_FALSE(microphone.Controls("Capture"));
    microphone.SetLevel(0);
    EXPECT_EQ(Raw("Mic Capture Volume"), (std::vector<long>{0}));
    EXPECT_EQ(Raw("Capture Volume"), (std::vector<long>{10, 10}));
}

} // namespace
