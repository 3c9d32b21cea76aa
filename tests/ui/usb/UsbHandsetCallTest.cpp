// The program `wembrel -headless` with the test handset plug-in listed, against kamailio
// and sipp: the handset picked up and a number keyed in places the call once the last
// key is 4 s old, and a call coming in rings the handset and is answered by picking it
// up; the handset put down hangs up.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/support/E2EPeers.h"
#include "tests/e2e/support/E2EPhoneProgram.h"
#include "tests/e2e/support/E2ESipSocket.h"
#include "tests/support/QzTextSearch.h"

namespace
{

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Kamailio routes this number to bob's port, and the first test keys it in digit by digit.
const char kNumber[] = "5551234";

class UsbHandsetCall : public ::testing::Test
{
  protected:
    // Alice is registered through kamailio with null sound devices and the tuning wizard marked as
    // shown. The plug-in is listed under the name "Desk handset", and a FIFO is created for the
    // orders the plug-in reads.
    void SetUp() override
    {
        E2EKamailio::Options options;
        options.users = {{"alice", "alice-secret"}};
        options.fixedRoutes = {{kNumber, m_bobPort}};
        ASSERT_TRUE(m_kamailio.Start(options)) << m_kamailio.Log();
        const std::string proxy = "127.0.0.1:" + std::to_string(m_kamailio.Port());
        m_phone.SetString("general:ProxyServer", proxy.c_str());
        m_phone.SetString("general:Password", "alice-secret");
        m_phone.SetDword("general:ShouldRegister", 1);
        m_phone.SetDword("audio_tuning_wizard:ShownAudioTuningWizardOnce", 1);
        m_phone.SetString("audio_devices:Output", "null");
        m_phone.SetString("audio_devices:Input", "null");

        const fs::path plugin = m_dir / "desk-handset.so";
        fs::copy_file(QZ_TEST_USB_PHONE, plugin);
        // Group and others get no write permission on the plug-in, because the host refuses
        // plug-ins that anyone other than root or the user may write.
        fs::permissions(plugin, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
        std::ofstream(m_dir / "usb-phones.list") << "Desk handset=" << plugin.string() << "\n";
        // The list file too is writable only by its owner; the host loads nothing from a list that
        // others may write.
        fs::permissions(m_dir / "usb-phones.list", fs::perms::owner_read | fs::perms::owner_write);
        ASSERT_EQ(mkfifo((m_dir / "orders").c_str(), 0600), 0);
    }
    void TearDown() override
    {
        // The logs are printed only when the test has failed.
        if (HasFailure())
            std::printf("--- kamailio\n%s\n--- phone\n%s\n--- handset (without its polls)\n%s\n",
                        m_kamailio.Log().c_str(), m_phone.Log().c_str(), JournalWithoutPolls().c_str());
    }

    // Tells the program where the handset list is. It also tells the plug-in where to read its
    // orders and where to append its journal.
    std::vector<std::string> Environment()
    {
        return {"WEMBREL_USB_PHONES=" + (m_dir / "usb-phones.list").string(),
                "TEST_USB_PHONE_FIFO=" + (m_dir / "orders").string(),
                "TEST_USB_PHONE_JOURNAL=" + (m_dir / "handset.log").string()};
    }
    std::string Journal()
    {
        std::ifstream in(m_dir / "handset.log");
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // Poll and HandleWindowMessage are noted on every tick, and would otherwise bury the few lines
    // that matter.
    std::string JournalWithoutPolls()
    {
        std::istringstream in(Journal());
        std::string out;
        for (std::string line; std::getline(in, line);) {
            if (line != "Poll" && line.rfind("HandleWindowMessage", 0) != 0)
                out += line + "\n";
        }
        return out;
    }
    // Waits (real time: only the program's threads are waited for) for a line of the
    // handset's journal.
    bool WaitForJournal(const std::string& line, std::chrono::seconds limit)
    {
        // Rereads the whole file every 50 ms until the line appears or the limit passes.
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (Contains(Journal(), line + "\n"))
                return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }
    void Order(const std::string& order)
    {
        // Without a reader (the handset not started) the open fails instead of waiting.
        const int fifo = open((m_dir / "orders").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(fifo, 0) << "the handset reads no orders";
        const std::string line = order + "\n";
        // Counts as written only when the whole line went out in one write.
        const bool written = write(fifo, line.data(), line.size()) == static_cast<ssize_t>(line.size());
        close(fifo);
        ASSERT_TRUE(written) << order;
        // The plug-in notes the order only after the host has handled it, so orders sent one after
        // another reach the host in order.
        ASSERT_TRUE(WaitForJournal("order " + order, 10s)) << order;
    }

    E2ETempDir m_dir;
    // Picked before kamailio starts, because SetUp gives kamailio a fixed route from kNumber to
    // this port. Members are built in declaration order, so m_dir exists before m_kamailio uses
    // it.
    uint16_t m_bobPort = E2EFreeUdpPort();
    E2EKamailio m_kamailio{m_dir};
    E2EPhoneProgram m_phone;
};

TEST_F(UsbHandsetCall, OffHookAndDigitsCallThroughKamailioAndOnHookHangsUp)
{
    E2ESipp bob(m_dir, "bob");
    ASSERT_TRUE(bob.Start(QZ_USB_SCENARIO_DIR "/uas_until_bye.xml",
                          "127.0.0.1:" + std::to_string(m_kamailio.Port()), {"-m", "1", "-timeout", "60s"},
                          m_bobPort, true));
    ASSERT_TRUE(m_phone.Start({}, Environment()));
    ASSERT_TRUE(m_kamailio.Process().WaitForText("REGISTER of sip:alice@example.test", 15s));
    // Waiting for "Start path host" ensures the FIFO reader is running before Order opens the FIFO
    // without blocking.
    ASSERT_TRUE(WaitForJournal("Start path host", 15s));

    Order("offhook");
    // No dial key follows the digits. The INVITE below comes from the dial that fires once the
    // last key is 4 s old, and the 30 s limit leaves room for it.
    for (const char* digit : {"5", "5", "5", "1", "2", "3", "4"})
        Order(std::string("key ") + digit);
    EXPECT_TRUE(bob.WaitForMessage(std::string("INVITE sip:") + kNumber + "@example.test", 30s)) << bob.Log();
    EXPECT_TRUE(bob.WaitForMessage("ACK sip:", 20s)) << bob.Log();

    Order("onhook");
    EXPECT_TRUE(bob.WaitForMessage("BYE sip:", 20s)) << bob.Log();
    EXPECT_EQ(m_phone.Stop(), 0);
    bob.Stop();
    // Shutdown stops the plug-in before releasing it.
    EXPECT_TRUE(Contains(Journal(), "Stop\nRelease\n")) << Journal();
    EXPECT_FALSE(E2EHasSanitizerReport(m_phone.Log()));
}

TEST_F(UsbHandsetCall, AnIncomingCallRingsTheHandsetAndPickingUpAnswersIt)
{
    ASSERT_TRUE(m_phone.Start({}, Environment()));
    ASSERT_TRUE(m_kamailio.Process().WaitForText("REGISTER of sip:alice@example.test", 15s));
    ASSERT_TRUE(WaitForJournal("Start path host", 15s));

    E2ESipp carol(m_dir, "carol");
    // Carol calls alice through kamailio. The plug-in's "SetRinging 1" shows that the incoming
    // call reached the handset.
    ASSERT_TRUE(carol.Start(
        QZ_USB_SCENARIO_DIR "/uac_until_bye.xml", "127.0.0.1:" + std::to_string(m_kamailio.Port()),
        {"-s", "alice", "-key", "domain", "example.test", "-m", "1", "-timeout", "60s"}, 0, true));
    EXPECT_TRUE(WaitForJournal("SetRinging 1", 20s));
    Order("offhook");
    // sipp acknowledges the phone's 200.
    EXPECT_TRUE(carol.WaitForMessage("ACK sip:", 20s)) << carol.Log();
    // Picking up answers the call and also stops the handset ringing.
    EXPECT_TRUE(WaitForJournal("SetRinging 0", 20s));

    Order("onhook");
    EXPECT_TRUE(carol.WaitForMessage("BYE sip:", 20s)) << carol.Log();
    EXPECT_EQ(m_phone.Stop(), 0);
    carol.Stop();
    EXPECT_FALSE(E2EHasSanitizerReport(m_phone.Log()));
}

} // namespace
