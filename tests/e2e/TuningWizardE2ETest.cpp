// The audio tuning wizard in the real program on a virtual X server, driven only as a
// person drives it: on its first start the phone asks for the wizard before it registers;
// xdotool presses the wizard's buttons, the screen shows its pages, the level meter moves
// with a tone on the WAV microphone, and once it is finished the phone registers with
// kamailio. The sound devices are the null speaker and the WAV microphone.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/support/E2EPeers.h"
#include "tests/e2e/support/E2EPhoneProgram.h"
#include "tests/support/QzCommandOutput.h"
#include "tests/support/QzPictureCompare.h"
#include "tests/support/QzTextSearch.h"
#include "tests/support/QzXvfb.h"

extern "C" const char* __lsan_default_suppressions();

namespace
{

using namespace std::chrono_literals;

// The wizard's controls as its frame lays them out (ui/dialogs/CZelTuningWizard.cpp).
struct Box {
    int32_t x, y, w, h;
};
constexpr Box kNext = {198, 286, 84, 30};
constexpr Box kFinish = {286, 286, 84, 30};
constexpr Box kCancel = {380, 286, 84, 30};
constexpr Box kCalibrate = {16, 130, 200, 30};
constexpr Box kMeter = {32, 44, 416, 24};
constexpr Box kStatus = {16, 236, 448, 26};
constexpr Box kPage = {0, 0, 480, 230};

std::string Xdotool(const std::string& arguments)
{
    return QzCommandOutput("xdotool " + arguments + " 2>/dev/null");
}

class TuningWizardAgainstPeers : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_FALSE(m_server.Display().empty()) << "Xvfb did not start";
        qztest::UseDisplay(m_server.Display());
        E2EKamailio::Options options;
        options.users = {{"alice", "alice-secret"}};
        ASSERT_TRUE(m_kamailio.Start(options)) << m_kamailio.Log();
        // A tone the microphone hears for longer than the test runs.
        const std::string tone = (m_phone.Dir() / "tone.wav").string();
        ASSERT_EQ(std::system(("sox -n -r 8000 -c 1 -b 16 " + tone + " synth 600 sine 440 vol 0.8").c_str()),
                  0);
        m_phone.SetString("general:ProxyServer", ("127.0.0.1:" + std::to_string(m_kamailio.Port())).c_str());
        m_phone.SetString("general:Password", "alice-secret");
        m_phone.SetDword("general:ShouldRegister", 1);
        m_phone.SetString("audio_devices:Output", "null");
        m_phone.SetString("audio_devices:Input", ("wav:" + tone).c_str());
    }
    void TearDown() override
    {
        if (HasFailure())
            std::printf("--- kamailio\n%s\n--- phone\n%s\n", m_kamailio.Log().c_str(),
                        m_program.Log().c_str());
    }

    bool StartProgram()
    {
        return m_program.Start({WEMBREL_PROGRAM},
                               m_phone.FaceEnvironment(m_server.Display(), __lsan_default_suppressions()),
                               m_phone.Dir() / "wembrel.log");
    }

    // The wizard's window, while it is shown.
    bool FindWizard()
    {
        const std::string ids = Xdotool("search --onlyvisible --name \"Audio Tuning Wizard\"");
        m_window = ids.substr(0, ids.find('\n'));
        if (m_window.empty())
            return false;
        // The client area's corner on the screen (the window manager's frame around it aside).
        std::istringstream info(QzCommandOutput("xwininfo -id " + m_window + " 2>/dev/null"));
        std::string line;
        while (std::getline(info, line)) {
            const size_t colon = line.find(':');
            if (colon == std::string::npos)
                continue;
            if (Contains(line, "Absolute upper-left X"))
                m_x = std::atoi(line.c_str() + colon + 1);
            else if (Contains(line, "Absolute upper-left Y"))
                m_y = std::atoi(line.c_str() + colon + 1);
        }
        return true;
    }

    void Press(const Box& box)
    {
        FindWizard();
        Xdotool("mousemove --window " + m_window + " " + std::to_string(box.x + box.w / 2) + " " +
                std::to_string(box.y + box.h / 2) + " click 1");
        Xdotool("mousemove --sync 700 20");
    }

    // The box's pixels now.
    std::vector<QzCOLORREF> Look(const Box& box)
    {
        qztest::Screen screen;
        std::vector<QzCOLORREF> out;
        // Where the window is now: the window manager may place it anew.
        if (!FindWizard() || !qztest::GrabScreen(m_server.Display(), &screen))
            return out;
        for (int32_t y = m_y + box.y; y < m_y + box.y + box.h && y < screen.height; ++y)
            for (int32_t x = m_x + box.x; x < m_x + box.x + box.w && x < screen.width; ++x)
                if (x >= 0 && y >= 0)
                    out.push_back(screen.At(x, y));
        return out;
    }
    size_t Count(const Box& box, QzCOLORREF colour)
    {
        size_t n = 0;
        for (const QzCOLORREF c : Look(box))
            n += c == colour ? 1 : 0;
        return n;
    }
    // The box as a picture.
    QzHDC Area(const Box& box)
    {
        const std::vector<QzCOLORREF> pixels = Look(box);
        if (pixels.size() != static_cast<size_t>(box.w) * box.h)
            return nullptr;
        QzHDC dc = QzCreateMemoryDC(box.w, box.h);
        for (int32_t y = 0; y < box.h; ++y)
            for (int32_t x = 0; x < box.w; ++x)
                QzFillRect(dc, {x, y, x + 1, y + 1}, pixels[static_cast<size_t>(y) * box.w + x]);
        return dc;
    }
    // Waits (bounded) until the box shows the picture. A picture seen once counts: the
    // microphone test's recording phase passes. When it never shows, the last look is the
    // failure's report. While pictures are written, what shows after the settle time is
    // taken as the picture.
    ::testing::AssertionResult Shows(const Box& box, const std::string& name)
    {
        const std::string picture = "TuningWizardE2E_" + name;
        const char* update = std::getenv("QZ_UPDATE_PICTURES");
        if (update != nullptr && std::string(update) == "1")
            std::this_thread::sleep_for(2s);
        else if (qztest::WaitFor([&] {
                     QzHDC dc = Area(box);
                     const bool same = dc != nullptr && QzPictureShowsYet(dc, picture);
                     QzDeleteDC(dc);
                     return same;
                 }))
            return ::testing::AssertionSuccess();
        QzHDC dc = Area(box);
        if (dc == nullptr)
            return ::testing::AssertionFailure() << "no screen grab";
        ::testing::AssertionResult result = QzPictureMatches(dc, picture);
        QzDeleteDC(dc);
        return result;
    }
    void Shot(const std::string& name)
    {
        if (std::getenv("FACE_E2E_SHOTS") != nullptr)
            QzCommandOutput("xwd -root -silent -display " + m_server.Display() + " -out " + name + ".xwd");
    }

    qztest::Xvfb m_server{"800x600x24"};
    E2ETempDir m_dir;
    E2EKamailio m_kamailio{m_dir};
    E2EPhoneSandbox m_phone;
    E2EProcess m_program;
    std::string m_window;
    int32_t m_x = 0, m_y = 0;
    std::optional<qztest::XvfbClient> m_desktop; // gone first, the program still running

    // A desktop with openbox, the program started on it, until the wizard of a first start
    // shows.
    void StartToTheWizard()
    {
        m_desktop.emplace(m_server.Display(), std::vector<std::string>{"openbox"});
        ASSERT_TRUE(qztest::WaitForWindowManager(m_server.Display())) << "openbox did not start";
        ASSERT_TRUE(StartProgram());
        ASSERT_TRUE(m_program.WaitForText(E2EPhoneProgram::kReady, E2EPhoneProgram::kStartBound))
            << m_program.Log();
        ASSERT_TRUE(qztest::WaitFor([&] { return FindWizard(); })) << "no wizard on the first start";
    }
};

constexpr QzCOLORREF kLitGreen = QzRGB(0, 255, 0);
constexpr QzCOLORREF kRecording = QzRGB(255, 0, 0);

TEST_F(TuningWizardAgainstPeers, APersonWalksTheWizardFromFirstToLastPageThenThePhoneRegisters)
{
    ASSERT_NO_FATAL_FAILURE(StartToTheWizard());
    // Registration waits for the wizard.
    EXPECT_FALSE(Contains(m_kamailio.Log(), "REGISTER of sip:alice@example.test"));
    EXPECT_TRUE(Shows(kPage, "intro"));
    {
        SCOPED_TRACE("the devices, then Next checks them: they work, the speaker page");
        Press(kNext);
        EXPECT_TRUE(Shows(kPage, "devices"));
        Press(kNext);
        EXPECT_TRUE(Shows(kStatus, "speaker"));
    }
    {
        SCOPED_TRACE(
            "the microphone page records the tone: the status in the recording colours, the meter lit");
        Press(kNext);
        EXPECT_TRUE(Shows(kStatus, "recording"));
        EXPECT_TRUE(qztest::WaitFor([&] { return Count(kMeter, kLitGreen) > 0; }))
            << "the meter stands still";
        Shot("wizard_microphone");
    }
    {
        SCOPED_TRACE("calibration, whose end enables Next");
        Press(kNext);
        EXPECT_TRUE(Shows(kStatus, "waiting"));
        Press(kCalibrate);
        // The measurement takes 310 frames of the audio manager's 20 ms tick.
        const auto calibrating = [&] { return Count(kStatus, kRecording) > 0; };
        EXPECT_TRUE(qztest::WaitFor(calibrating)) << "no calibration";
        const auto bound = std::chrono::steady_clock::now() + 120s;
        while (calibrating() && std::chrono::steady_clock::now() < bound)
            std::this_thread::sleep_for(100ms);
        EXPECT_TRUE(Shows(kStatus, "calibrated"));
    }
    {
        SCOPED_TRACE("connection type, conclusion, finish");
        Press(kNext);
        EXPECT_TRUE(Shows(kPage, "bandwidth"));
        Press(kNext);
        EXPECT_TRUE(Shows(kPage, "conclusion"));
        Press(kFinish);
        EXPECT_TRUE(qztest::WaitFor([&] { return !FindWizard(); })) << "the wizard stayed";
    }
    EXPECT_TRUE(m_kamailio.Process().WaitForText("REGISTER of sip:alice@example.test", kE2EBound));
}

// On the first page Cancel closes the wizard and no setting changes: the phone goes on to
// register. Opened again from the face (F7), Escape closes it as Cancel does.
TEST_F(TuningWizardAgainstPeers, CancelOnTheFirstPageClosesItChangingNothingAndEscapeDoesTheSame)
{
    ASSERT_NO_FATAL_FAILURE(StartToTheWizard());
    EXPECT_TRUE(Shows(kPage, "intro"));
    Press(kCancel);
    EXPECT_TRUE(qztest::WaitFor([&] { return !FindWizard(); })) << "Cancel left the wizard open";
    EXPECT_TRUE(m_kamailio.Process().WaitForText("REGISTER of sip:alice@example.test", kE2EBound));
    for (const char* key : {"settings:SpeakerAudioDeviceID", "settings:MicrophoneAudioDeviceID"}) {
        uint32_t value = 0;
        EXPECT_FALSE(m_phone.GetDword(key, &value)) << key << " written: " << value;
    }

    // The face: the program's window of the skin's size.
    std::string face;
    ASSERT_TRUE(qztest::WaitFor([&] {
        std::istringstream ids(Xdotool("search --onlyvisible --pid " + std::to_string(m_program.Pid())));
        for (std::string id; std::getline(ids, id);)
            if (Contains(Xdotool("getwindowgeometry " + id), "Geometry: 270x432"))
                face = id;
        return !face.empty();
    })) << "no face";
    Xdotool("windowactivate --sync " + face + " key --delay 60 F7");
    ASSERT_TRUE(qztest::WaitFor([&] { return FindWizard(); })) << "F7 did not open the wizard";
    Xdotool("windowactivate --sync " + m_window + " key --delay 60 Escape");
    EXPECT_TRUE(qztest::WaitFor([&] { return !FindWizard(); })) << "Escape left the wizard open";
    EXPECT_EQ(m_program.Stop(), 0);
}

} // namespace
