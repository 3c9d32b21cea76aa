// The program `wembrel -headless` against kamailio: it registers with its configured
// account, answering the digest challenge - from a fresh profile too - and on SIGTERM
// un-registers and ends with 0, hanging up a call first; a second start hands its dial
// target over and the running phone calls it through kamailio.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/support/E2ENamespace.h"
#include "tests/e2e/support/E2EPeers.h"
#include "tests/e2e/support/E2EPhoneProgram.h"
#include "tests/e2e/support/E2ESipSocket.h"
#include "tests/support/QzTextSearch.h"

namespace
{

using namespace std::chrono_literals;

// kamailio's line for the last REGISTER it saved a binding for.
std::string LastSavedRegister(const std::string& log)
{
    const size_t last = log.rfind("REGISTER of sip:alice@example.test");
    if (last == std::string::npos)
        return "";
    return log.substr(last, log.find('\n', last) - last);
}

// kamailio's lines for the un-REGISTERs it received (every request is logged as it comes).
std::vector<std::string> UnregistersReceived(const std::string& log)
{
    std::vector<std::string> lines;
    for (size_t at = log.find("REGISTER sip:"); at != std::string::npos;
         at = log.find("REGISTER sip:", at + 1)) {
        const std::string line = log.substr(at, log.find('\n', at) - at);
        if (Contains(line, " expires 0 "))
            lines.push_back(line);
    }
    return lines;
}

class ProgramAgainstPeers : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        E2EKamailio::Options options;
        options.users = {{"alice", "alice-secret"}};
        options.fixedRoutes = {{"bob", m_bobPort}};
        ASSERT_TRUE(m_kamailio.Start(options)) << m_kamailio.Log();
        const std::string proxy = "127.0.0.1:" + std::to_string(m_kamailio.Port());
        m_phone.SetString("general:ProxyServer", proxy.c_str());
        m_phone.SetString("general:Password", "alice-secret");
        m_phone.SetDword("general:ShouldRegister", 1);
    }
    void TearDown() override
    {
        if (HasFailure())
            std::printf("--- kamailio\n%s\n--- phone\n%s\n", m_kamailio.Log().c_str(), m_phone.Log().c_str());
    }

    E2ETempDir m_dir;
    // bob answers one call through kamailio; the phone runs, without sound devices, and
    // has registered.
    void StartRegisteredWithBobAnswering(E2ESipp& bob)
    {
        ASSERT_TRUE(bob.Start("uas_answer.xml", "127.0.0.1:" + std::to_string(m_kamailio.Port()),
                              {"-m", "1", "-timeout", kE2ESippTimeout}, m_bobPort, true));
        m_phone.SetDword("audio_tuning_wizard:ShownAudioTuningWizardOnce", 1);
        m_phone.SetString("audio_devices:Output", "null");
        m_phone.SetString("audio_devices:Input", "null");
        ASSERT_TRUE(m_phone.Start());
        ASSERT_TRUE(m_kamailio.Process().WaitForText("REGISTER of sip:alice@example.test", kE2EBound));
    }

    uint16_t m_bobPort = E2EFreeUdpPort();
    E2EKamailio m_kamailio{m_dir};
    E2EPhoneProgram m_phone;
};

TEST_F(ProgramAgainstPeers, RegistersAtStartAndUnregistersOnSigterm)
{
    m_phone.SetDword("audio_tuning_wizard:ShownAudioTuningWizardOnce", 1);
    ASSERT_TRUE(m_phone.Start());
    ASSERT_TRUE(m_kamailio.Process().WaitForText("REGISTER of sip:alice@example.test", kE2EBound));
    // The registration went through kamailio's challenge.
    EXPECT_TRUE(Contains(m_kamailio.Log(), "authorization alice"));
    EXPECT_FALSE(Contains(LastSavedRegister(m_kamailio.Log()), "expires 0"));
    EXPECT_EQ(m_phone.Stop(), 0);
    // The binding is gone before the program ended.
    EXPECT_TRUE(Contains(LastSavedRegister(m_kamailio.Log()), "expires 0"))
        << LastSavedRegister(m_kamailio.Log());
    // In one round trip: the un-REGISTER carried the credentials of the registration's
    // challenge, so kamailio did not challenge it.
    const std::vector<std::string> unregisters = UnregistersReceived(m_kamailio.Log());
    ASSERT_EQ(unregisters.size(), 1u) << m_kamailio.Log();
    EXPECT_TRUE(Contains(unregisters[0], "authorization alice")) << unregisters[0];
    EXPECT_FALSE(E2EHasSanitizerReport(m_phone.Log()));
}

// A fresh profile has never seen the audio tuning wizard, which registration waits for;
// without a display the phone face takes it as done.
TEST_F(ProgramAgainstPeers, AFreshProfileRegistersWithoutADisplay)
{
    ASSERT_TRUE(m_phone.Start());
    EXPECT_TRUE(m_kamailio.Process().WaitForText("REGISTER of sip:alice@example.test", kE2EBound));
    EXPECT_EQ(m_phone.Stop(), 0);
    EXPECT_FALSE(E2EHasSanitizerReport(m_phone.Log()));
}

// On a fresh profile (no port set: 5060) another program holds the SIP port: the phone
// listens on the next one, says so on standard error, and names that port to the
// registrar in Via and Contact, so that calls to it arrive.
TEST_F(ProgramAgainstPeers, APortTakenByAnotherProgramIsLeftAndTheNextOneRegistered)
{
    if (!E2EInPrivateNetwork())
        GTEST_SKIP() << "port 5060 is the machine's here";
    m_phone.SetDword("hosts:ListenSIPPort", 0); // as a fresh profile has it
    E2ESipSocket holder(0, 5060);               // every address, as the phone binds
    ASSERT_EQ(holder.Port(), 5060);
    ASSERT_TRUE(m_phone.Start());
    const std::string at = "127.0.0.1:5061";
    ASSERT_TRUE(m_kamailio.Process().WaitForText("REGISTER of sip:alice@example.test", kE2EBound));
    const std::string saved = LastSavedRegister(m_kamailio.Log());
    EXPECT_TRUE(Contains(saved, "from " + at + " contact Alice <sip:alice@" + at + ">")) << saved;
    EXPECT_TRUE(Contains(m_kamailio.Log(), "via SIP/2.0/UDP " + at + ";")) << m_kamailio.Log();
    EXPECT_TRUE(Contains(m_phone.Log(), "wembrel: SIP port 5060 is taken: listening on port 5061\n"))
        << m_phone.Log();
    EXPECT_EQ(m_phone.Stop(), 0);
    EXPECT_FALSE(E2EHasSanitizerReport(m_phone.Log()));
}

// Nobody sees a headless phone's status: a registrar that refuses its password is named on
// standard error once, with its reason, though the phone keeps trying.
TEST_F(ProgramAgainstPeers, HeadlessAWrongPasswordIsSaidOnceOnStandardError)
{
    m_phone.SetString("general:Password", "not-alice-secret");
    m_phone.SetDword("audio_tuning_wizard:ShownAudioTuningWizardOnce", 1);
    m_phone.SetDword("settings:ReregisterProxyInSeconds", 60);
    ASSERT_TRUE(m_phone.Start());
    const std::string said = "wembrel: Login refused: 403 Forbidden\n";
    ASSERT_TRUE(m_phone.Process().WaitForText(said, kE2EBound)) << m_phone.Log();
    // The retry 10 s later is refused again, and not said again.
    auto answered = [&] {
        const std::string log = m_kamailio.Log();
        size_t count = 0;
        for (size_t at = log.find("authorization alice"); at != std::string::npos;
             at = log.find("authorization alice", at + 1))
            ++count;
        return count;
    };
    const auto limit = std::chrono::steady_clock::now() + 60s;
    while (answered() < 2 && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(50ms);
    ASSERT_GE(answered(), 2u) << m_kamailio.Log();
    EXPECT_EQ(m_phone.Stop(), 0);
    const std::string log = m_phone.Log();
    const size_t first = log.find(said);
    ASSERT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find(said, first + 1), std::string::npos) << log;
    EXPECT_FALSE(Contains(log, "Login timed out")) << log;
    EXPECT_FALSE(E2EHasSanitizerReport(log));
}

TEST_F(ProgramAgainstPeers, ASecondStartHandsItsTargetOverAndTheRunningPhoneCallsIt)
{
    E2ESipp bob(m_dir, "bob");
    ASSERT_NO_FATAL_FAILURE(StartRegisteredWithBobAnswering(bob));

    // A second instance ends with -1 once it handed over.
    EXPECT_EQ(m_phone.StartSecond("sip:bob@example.test"), 255);
    EXPECT_TRUE(bob.WaitForMessage("INVITE sip:bob@example.test", kE2EBound)) << bob.Log();
    EXPECT_TRUE(bob.WaitForMessage("ACK sip:", kE2EBound)) << bob.Log();
    EXPECT_EQ(m_phone.Stop(), 0);
    bob.Stop();
    EXPECT_FALSE(E2EHasSanitizerReport(m_phone.Log()));
}

// SIGTERM in a call: the peer is told with a BYE (no dead call stays there), and the
// binding is removed after, before the program ends.
TEST_F(ProgramAgainstPeers, SigtermDuringACallHangsItUpThenUnregisters)
{
    E2ESipp bob(m_dir, "bob");
    ASSERT_NO_FATAL_FAILURE(StartRegisteredWithBobAnswering(bob));
    EXPECT_EQ(m_phone.StartSecond("sip:bob@example.test"), 255);
    ASSERT_TRUE(bob.WaitForMessage("ACK sip:", kE2EBound)) << bob.Log();

    EXPECT_EQ(m_phone.Stop(), 0);
    // The BYE was answered, so the scenario ends as a call that was hung up.
    EXPECT_EQ(bob.WaitForExit(kE2EBound), 0) << bob.Log() << bob.Messages();
    EXPECT_TRUE(Contains(bob.Messages(), "BYE sip:")) << bob.Messages();
    EXPECT_TRUE(Contains(LastSavedRegister(m_kamailio.Log()), "expires 0"))
        << LastSavedRegister(m_kamailio.Log());
    EXPECT_FALSE(E2EHasSanitizerReport(m_phone.Log()));
}

} // namespace
