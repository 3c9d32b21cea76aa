// The SIP component in this process, driven by the test phone face, against kamailio and
// sipp: registration through the digest challenge (with and without qop), its refresh
// at half the granted time on the phone's driven clock, and its un-registration when the
// application closes, a wrong password refused with 403, a
// call out through kamailio (407) to a sipp peer that answers, with the codec taken from
// the answer and the BYE on hang-up, a call in from sipp through kamailio that the phone
// answers and the peer ends, busy and CANCEL both ways, hold and resume by re-INVITE
// both ways, calls both ways with baresip registered at the proxy, blind and attended transfer by REFER with
// the peer's sipfrag NOTIFY, a 302 redirect followed through the proxy, a 491 to our hold, a forked INVITE
// answered twice, no RTP from us while the peer holds, a registrar's short Contact expiry, a
// storm through the proxy with a new From on every call that leaves the lines to the next
// caller, and no credentials for a peer reached without the proxy that challenges with the
// account's realm.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/ZelLineState.h"
#include "platform/time/QzPlatformTime.h"
#include "tests/e2e/support/E2EInProcessPhone.h"
#include "tests/e2e/support/E2EPeers.h"
#include "tests/e2e/support/E2ESipSocket.h"
#include "tests/e2e/support/E2EVoice.h"
#include "tests/support/QzTextSearch.h"

namespace
{

using namespace std::chrono_literals;

constexpr uint32_t kPCMA = 8; // the payload number the peer answers with

// True once the line was told the state (account and alert aside).
bool LineWasInState(const std::vector<std::string>& events, uint32_t line, uint32_t state)
{
    const std::string prefix = "NotifyLineState " + std::to_string(line) + " ";
    const std::string middle = " " + std::to_string(state) + " ";
    for (const std::string& event : events)
        if (event.rfind(prefix, 0) == 0 && event.find(middle, prefix.size() - 1) != std::string::npos)
            return true;
    return false;
}

// kamailio with alice's account and a fixed route to "uas", and the phone registering
// there with the password given.
struct Rig {
    E2ETempDir dir;
    E2EKamailio kamailio{dir};
    uint16_t uasPort = E2EFreeUdpPort();
    uint16_t uas2Port = E2EFreeUdpPort();
    E2EInProcessPhone phone;

    bool Start(bool qop, const char* password = "alice-secret")
    {
        E2EKamailio::Options options;
        options.users = {{"alice", "alice-secret"}, {"carol", "carol-secret"}};
        options.qop = qop;
        options.fixedRoutes = {{"uas", uasPort}, {"uas2", uas2Port}};
        if (!kamailio.Start(options))
            return false;
        const std::string proxy = "127.0.0.1:" + std::to_string(kamailio.Port());
        phone.SetString("general:ProxyServer", proxy.c_str());
        phone.SetString("general:Password", password);
        phone.SetDword("general:ShouldRegister", 1);
        // The audio tuning wizard has been seen: it would hold registration back.
        phone.SetDword("audio_tuning_wizard:ShownAudioTuningWizardOnce", 1);
        phone.SetString("audio_devices:Output", "null");
        phone.SetString("audio_devices:Input", "null");
        return phone.Start();
    }
    // What each side saw, for a failure's message.
    std::string Story()
    {
        std::string text = "--- kamailio\n" + kamailio.Log() + "--- phone face\n";
        if (phone.Started())
            for (const std::string& event : phone.Face().Events())
                text += event + "\n";
        return text;
    }
};

TEST(Scenario, RegistersThroughTheChallengeAndUnregistersWhenTheApplicationCloses)
{
    for (bool qop : {true, false}) {
        SCOPED_TRACE(qop ? "qop" : "no qop");
        Rig rig;
        ASSERT_TRUE(rig.Start(qop)) << rig.Story();
        EXPECT_TRUE(rig.kamailio.Process().WaitForText("REGISTER of sip:alice@example.test", kE2EBound))
            << rig.Story();
        EXPECT_NE(rig.phone.Face().WaitFor("NotifyRegisterForProxyID 0 1", kE2EBound), "") << rig.Story();

        // What the phone face does when the user leaves.
        rig.phone.Face().Protocol()->NotifyApplicationClose();
        EXPECT_NE(rig.phone.Face().WaitFor("NotifyProtocolShutdownOk", kE2EBound), "") << rig.Story();
        const std::string log = rig.kamailio.Log();
        const size_t last = log.rfind("REGISTER sip:example.test");
        ASSERT_NE(last, std::string::npos) << rig.Story();
        const std::string line = log.substr(last, log.find('\n', last) - last);
        EXPECT_TRUE(Contains(line, "expires 0")) << line;
        // One un-REGISTER, with the credentials of the registration's challenge: kamailio
        // logs every request as it comes, and did not challenge this one.
        size_t unregisters = 0;
        for (size_t at = log.find("REGISTER sip:"); at != std::string::npos;
             at = log.find("REGISTER sip:", at + 1)) {
            const std::string request = log.substr(at, log.find('\n', at) - at);
            if (Contains(request, " expires 0 ")) {
                ++unregisters;
                EXPECT_TRUE(Contains(request, "authorization alice")) << request;
            }
        }
        EXPECT_EQ(unregisters, 1u) << rig.Story();
        EXPECT_EQ(rig.phone.Stop(), 0);
    }
}

size_t CountOf(const std::string& text, const std::string& part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

TEST(Scenario, TheRegistrationIsRefreshedAtHalfTheGrantedTime)
{
    Rig rig;
    // Asked for 60 s, which kamailio grants: the refresh is due after 30 s.
    rig.phone.SetDword("settings:ReregisterProxyInSeconds", 60);
    ASSERT_TRUE(rig.Start(true)) << rig.Story();
    ASSERT_NE(rig.phone.Face().WaitFor("NotifyRegisterForProxyID 0 1", kE2EBound), "") << rig.Story();
    const std::string saved = "REGISTER of sip:alice@example.test";
    ASSERT_TRUE(rig.kamailio.Process().WaitForText(saved, kE2EBound)) << rig.Story();
    const size_t first = CountOf(rig.kamailio.Log(), saved);
    EXPECT_TRUE(Contains(rig.kamailio.Log(), "expires 60")) << rig.Story();

    // From here the phone's time moves only as the test advances it.
    QzPlatformClockDrive(QzGetTickCount64());
    uint64_t elapsedMs = 0;
    bool refreshed = false;
    while (elapsedMs < 32000 && !refreshed) {
        QzPlatformClockAdvance(1000);
        elapsedMs += 1000;
        // What the phone sends after a step reaches kamailio within moments; around the
        // due time the test waits long enough for a loaded machine to catch up, so a
        // refresh is put down to the step that caused it.
        const auto until = std::chrono::steady_clock::now() + (elapsedMs >= 29000 ? 3000ms : 100ms);
        while (!refreshed && std::chrono::steady_clock::now() < until) {
            refreshed = CountOf(rig.kamailio.Log(), saved) > first;
            if (!refreshed)
                std::this_thread::sleep_for(5ms);
        }
    }
    QzPlatformClockRelease();
    EXPECT_TRUE(refreshed) << rig.Story();
    // Not before half the time, and no later than a second after it.
    EXPECT_GE(elapsedMs, 30000u) << rig.Story();
    EXPECT_LE(elapsedMs, 31000u) << rig.Story();
    EXPECT_EQ(rig.phone.Stop(), 0);
}

TEST(Scenario, AWrongPasswordIsRefusedWith403AndNeverCountsAsRegistered)
{
    Rig rig;
    ASSERT_TRUE(rig.Start(true, "not-her-password")) << rig.Story();
    EXPECT_TRUE(rig.phone.Face().WaitUntil(
        [](const std::vector<std::string>& events) { return AnyEvent(events, "SIP/2.0 403"); }, kE2EBound))
        << rig.Story();
    EXPECT_FALSE(AnyEvent(rig.phone.Face().Events(), "NotifyRegisterForProxyID 0 1")) << rig.Story();
    EXPECT_FALSE(Contains(rig.kamailio.Log(), "REGISTER of sip:alice@example.test")) << rig.Story();
    EXPECT_EQ(rig.phone.Stop(), 0);
}

TEST(Scenario, ACallOutThroughTheProxyIsAnsweredAcknowledgedAndHungUp)
{
    Rig rig;
    E2ESipp uas(rig.dir, "uas");
    ASSERT_TRUE(uas.Start("uas_answer.xml", "127.0.0.1:" + std::to_string(rig.kamailio.Port()),
                          {"-m", "1", "-timeout", kE2ESippTimeout}, rig.uasPort, true));
    ASSERT_TRUE(rig.Start(true)) << rig.Story();
    ASSERT_NE(rig.phone.Face().WaitFor("NotifyRegisterForProxyID 0 1", kE2EBound), "") << rig.Story();

    // The call goes on the selected line, as the phone face places it: the phone holds
    // any connected line that is not selected.
    rig.phone.Face().Protocol()->RequestLineSelect(1);
    rig.phone.Face().Protocol()->RequestCall(1, "sip:uas@example.test", 0, nullptr);
    // kamailio asks the caller to authenticate; the INVITE that follows carries the answer.
    EXPECT_TRUE(rig.phone.Face().WaitUntil(
        [](const std::vector<std::string>& events) { return AnyEvent(events, "SIP/2.0 407"); }, kE2EBound))
        << rig.Story();
    ASSERT_TRUE(uas.WaitForMessage("ACK sip:", kE2EBound)) << uas.Log() << rig.Story();
    EXPECT_NE(rig.phone.Face().WaitFor("NotifyUsingCodec 1 " + std::to_string(kPCMA), kE2EBound), "")
        << rig.Story();
    // The ACK and the BYE follow the route kamailio recorded.
    const std::string messages = uas.Messages();
    const size_t ack = messages.find("ACK sip:");
    ASSERT_NE(ack, std::string::npos);
    EXPECT_TRUE(Contains(messages.substr(ack, 600),
                         "Via: SIP/2.0/UDP 127.0.0.1:" + std::to_string(rig.kamailio.Port())))
        << messages;

    rig.phone.Face().Protocol()->RequestLineHangup(1);
    EXPECT_EQ(uas.WaitForExit(kE2EBound), 0) << uas.Log() << rig.Story();
    EXPECT_EQ(rig.phone.Stop(), 0);
}

// A peer the phone reached without the proxy challenges the phone's BYE with the realm the
// account's registrar challenged it with: it gets no credentials (a digest response can be
// broken offline). Anything sent on the challenge would reach the peer before the answer
// to its OPTIONS that follows.
TEST(Scenario, APeerThatChallengesWithTheRegistrarsRealmGetsNoCredentials)
{
    Rig rig;
    rig.phone.SetDword("settings:MillisecondsUntilAutoAnswer", 0);
    ASSERT_TRUE(rig.Start(true)) << rig.Story();
    ASSERT_NE(rig.phone.Face().WaitFor("NotifyRegisterForProxyID 0 1", kE2EBound), "") << rig.Story();
    ASSERT_TRUE(Contains(rig.kamailio.Log(), "REGISTER of sip:alice@example.test")) << rig.Story();
    rig.phone.Face().Protocol()->RequestAutoAnswer(1);

    E2ESipp peer(rig.dir, "peer");
    ASSERT_TRUE(peer.Start("uac_challenges_bye.xml", "127.0.0.1:" + std::to_string(rig.phone.SipPort()),
                           {"-s", "alice", "-key", "domain", "example.test", "-key", "realm", "example.test",
                            "-m", "1", "-timeout", kE2ESippTimeout},
                           0, true));
    ASSERT_TRUE(peer.WaitForMessage("ACK sip:", kE2EBound)) << peer.Log() << rig.Story();
    rig.phone.Face().Protocol()->RequestLineHangup(1);
    EXPECT_EQ(peer.WaitForExit(kE2EBound), 0) << peer.Log() << peer.Messages() << rig.Story();
    EXPECT_FALSE(Contains(peer.Messages(), "Authorization:")) << peer.Messages();
    EXPECT_EQ(rig.phone.Stop(), 0);
}

TEST(Scenario, ACallInThroughTheProxyRingsIsAnsweredAndEndsWithThePeersBye)
{
    Rig rig;
    // The phone answers by itself at once.
    rig.phone.SetDword("settings:MillisecondsUntilAutoAnswer", 0);
    ASSERT_TRUE(rig.Start(true)) << rig.Story();
    ASSERT_NE(rig.phone.Face().WaitFor("NotifyRegisterForProxyID 0 1", kE2EBound), "") << rig.Story();
    rig.phone.Face().Protocol()->RequestAutoAnswer(1);

    E2ESipp uac(rig.dir, "uac");
    ASSERT_TRUE(uac.Start(
        "call_uac.xml", "127.0.0.1:" + std::to_string(rig.kamailio.Port()),
        {"-s", "alice", "-key", "domain", "example.test", "-m", "1", "-timeout", kE2ESippTimeout}, 0, true));
    EXPECT_EQ(uac.WaitForExit(kE2EBound), 0) << uac.Log() << rig.Story();
    EXPECT_NE(rig.phone.Face().WaitFor("NotifyLineCallerID", kE2EBound), "") << rig.Story();
    EXPECT_NE(rig.phone.Face().WaitFor("NotifyLineHungUp", kE2EBound), "") << rig.Story();
    EXPECT_EQ(rig.phone.Stop(), 0);
}

// Busy both ways: the peer refuses the phone's call with 486, and the phone, set to do
// not disturb, refuses the peer's.
TEST(Scenario, BusyBothWays)
{
    {
        SCOPED_TRACE("the peer is busy");
        Rig rig;
        E2ESipp uas(rig.dir, "uas");
        ASSERT_TRUE(uas.Start("uas_busy.xml", "127.0.0.1:" + std::to_string(rig.kamailio.Port()),
                              {"-m", "1", "-timeout", kE2ESippTimeout}, rig.uasPort, true));
        ASSERT_TRUE(rig.Start(true)) << rig.Story();
        ASSERT_NE(rig.phone.Face().WaitFor("NotifyRegisterForProxyID 0 1", kE2EBound), "") << rig.Story();
        rig.phone.Face().Protocol()->RequestLineSelect(1);
        rig.phone.Face().Protocol()->RequestCall(1, "sip:uas@example.test", 0, nullptr);
        EXPECT_EQ(uas.WaitForExit(kE2EBound), 0) << uas.Log() << rig.Story();
        // The user is told why.
        EXPECT_TRUE(Contains(rig.phone.Face().WaitFor("NotifyLineMessage 1", kE2EBound), "486"))
            << rig.Story();
        EXPECT_EQ(rig.phone.Stop(), 0);
    }
    {
        SCOPED_TRACE("the phone is busy");
        Rig rig;
        ASSERT_TRUE(rig.Start(true)) << rig.Story();
        ASSERT_NE(rig.phone.Face().WaitFor("NotifyRegisterForProxyID 0 1", kE2EBound), "") << rig.Story();
        rig.phone.Face().Protocol()->RequestDND(1);
        E2ESipp uac(rig.dir, "uac");
        ASSERT_TRUE(uac.Start(
            "uac_busy.xml", "127.0.0.1:" + std::to_string(rig.kamailio.Port()),
            {"-s", "alice", "-key", "domain", "example.test", "-m", "1", "-timeout", kE2ESippTimeout}, 0,
            true));
        EXPECT_EQ(uac.WaitForExit(kE2EBound), 0) << uac.Log() << rig.Story();
        EXPECT_EQ(rig.phone.Stop(), 0);
    }
}

// CANCEL both ways: the phone gives up its ringing call, and the peer gives up its call
// to the ringing phone; each time 200 to the CANCEL, 487 to the INVITE and its ACK.
TEST(Scenario, CancelBothWays)
{
    {
        SCOPED_TRACE("the phone cancels");
        Rig rig;
        E2ESipp uas(rig.dir, "uas");
        ASSERT_TRUE(uas.Start("uas_ring_cancel.xml", "127.0.0.1:" + std::to_string(rig.kamailio.Port()),
                              {"-m", "1", "-timeout", kE2ESippTimeout}, rig.uasPort, true));
        ASSERT_TRUE(rig.Start(true)) << rig.Story();
        ASSERT_NE(rig.phone.Face().WaitFor("NotifyRegisterForProxyID 0 1", kE2EBound), "") << rig.Story();
        rig.phone.Face().Protocol()->RequestLineSelect(1);
        rig.phone.Face().Protocol()->RequestCall(1, "sip:uas@example.test", 0, nullptr);
        ASSERT_TRUE(rig.phone.Face().WaitUntil(
            [](const std::vector<std::string>& events) { return AnyEvent(events, "SIP/2.0 180"); },
            kE2EBound))
            << uas.Log() << rig.Story();
        rig.phone.Face().Protocol()->RequestLineHangup(1);
        EXPECT_EQ(uas.WaitForExit(kE2EBound), 0) << uas.Log() << rig.Story();
        EXPECT_EQ(rig.phone.Stop(), 0);
    }
    {
        SCOPED_TRACE("the peer cancels");
        Rig rig;
        ASSERT_TRUE(rig.Start(true)) << rig.Story();
        ASSERT_NE(rig.phone.Face().WaitFor("NotifyRegisterForProxyID 0 1", kE2EBound), "") << rig.Story();
        E2ESipp uac(rig.dir, "uac");
        ASSERT_TRUE(uac.Start(
            "uac_cancel.xml", "127.0.0.1:" + std::to_string(rig.kamailio.Port()),
            {"-s", "alice", "-key", "domain", "example.test", "-m", "1", "-timeout", kE2ESippTimeout}, 0,
            true));
        EXPECT_EQ(uac.WaitForExit(kE2EBound), 0) << uac.Log() << rig.Story();
        EXPECT_NE(rig.phone.Face().WaitFor("NotifyLineHungUp", kE2EBound), "") << rig.Story();
        EXPECT_EQ(rig.phone.Stop(), 0);
    }
}

// A storm relayed by the proxy with a new From on every INVITE: the phone counts it by
// the hop the proxy heard it from, not by the From, so the storm's calls stop ringing
// once it shows and the next caller's call rings as soon as the storm is over.
TEST(Scenario, AStormThroughTheProxyWithANewFromOnEveryCallLeavesTheLinesToTheNextCaller)
{
    Rig rig;
    ASSERT_TRUE(rig.Start(true)) << rig.Story();
    ASSERT_NE(rig.phone.Face().WaitFor("NotifyRegisterForProxyID 0 1", kE2EBound), "") << rig.Story();
    const std::string proxy = "127.0.0.1:" + std::to_string(rig.kamailio.Port());
    E2ESipp storm(rig.dir, "storm");
    ASSERT_TRUE(storm.Start("storm_invite.xml", proxy,
                            {"-s", "alice", "-key", "domain", "example.test", "-r", "40", "-m", "120",
                             "-timeout", kE2ESippTimeout},
                            0, true));
    EXPECT_EQ(storm.WaitForExit(kE2EBound), 0) << storm.Log() << rig.Story();
    // The next caller rings (the scenario fails on a 486 or 503), gives up and is done.
    E2ESipp caller(rig.dir, "caller");
    ASSERT_TRUE(caller.Start(
        "uac_cancel.xml", proxy,
        {"-s", "alice", "-key", "domain", "example.test", "-m", "1", "-timeout", kE2ESippTimeout}, 0, true));
    EXPECT_EQ(caller.WaitForExit(kE2EBound), 0) << caller.Log() << rig.Story();
    EXPECT_EQ(rig.phone.Stop(), 0);
}

// Hold and resume both ways. The phone holds its call to the peer by selecting another
// line (a re-INVITE whose offer has no address) and resumes it by selecting it again; the
// peer holds its call to the phone with a send-only offer, which the phone answers
// receive-only, and resumes it.
TEST(Scenario, HoldAndResumeByReinviteBothWays)
{
    {
        SCOPED_TRACE("the phone holds");
        Rig rig;
        E2ESipp uas(rig.dir, "uas");
        ASSERT_TRUE(uas.Start("uas_hold.xml", "127.0.0.1:" + std::to_string(rig.kamailio.Port()),
                              {"-m", "1", "-timeout", kE2ESippTimeout}, rig.uasPort, true));
        ASSERT_TRUE(rig.Start(true)) << rig.Story();
        ASSERT_NE(rig.phone.Face().WaitFor("NotifyRegisterForProxyID 0 1", kE2EBound), "") << rig.Story();
        rig.phone.Face().Protocol()->RequestLineSelect(1);
        rig.phone.Face().Protocol()->RequestCall(1, "sip:uas@example.test", 0, nullptr);
        ASSERT_TRUE(uas.WaitForMessage("ACK sip:", kE2EBound)) << uas.Log() << rig.Story();

        rig.phone.Face().Protocol()->RequestLineSelect(2);
        ASSERT_TRUE(rig.phone.Face().WaitUntil(
            [](const std::vector<std::string>& events) { return LineWasInState(events, 1, LineOnHold); },
            kE2EBound))
            << uas.Log() << rig.Story();
        // The hold's ACK and the resume's INVITE may pass each other in the proxy's two
        // processes likewise: resume once the peer has the second ACK.
        ASSERT_TRUE(uas.WaitForMessage("ACK sip:", 10s, 2)) << uas.Log() << rig.Story();
        rig.phone.Face().Protocol()->RequestLineSelect(1);
        ASSERT_TRUE(rig.phone.Face().WaitUntil(
            [](const std::vector<std::string>& events) { return LineWasInState(events, 1, LineResuming); },
            kE2EBound))
            << uas.Log() << rig.Story();
        // Connected again once the peer took the resume.
        ASSERT_TRUE(rig.phone.Face().WaitUntil(
            [](const std::vector<std::string>& events) {
                for (auto event = events.rbegin(); event != events.rend(); ++event)
                    if (event->rfind("NotifyLineState 1 ", 0) == 0)
                        return Contains(*event, " " + std::to_string(LineConnected) + " ");
                return false;
            },
            kE2EBound))
            << uas.Log() << rig.Story();
        // The ACK of the resume and the BYE may pass each other in the proxy's two
        // processes: hang up once the peer has the third ACK.
        ASSERT_TRUE(uas.WaitForMessage("ACK sip:", 10s, 3)) << uas.Log() << rig.Story();
        rig.phone.Face().Protocol()->RequestLineHangup(1);
        EXPECT_EQ(uas.WaitForExit(kE2EBound), 0) << uas.Log() << rig.Story();
        EXPECT_EQ(rig.phone.Stop(), 0);
    }
    {
        SCOPED_TRACE("the peer holds");
        Rig rig;
        rig.phone.SetDword("settings:MillisecondsUntilAutoAnswer", 0);
        ASSERT_TRUE(rig.Start(true)) << rig.Story();
        ASSERT_NE(rig.phone.Face().WaitFor("NotifyRegisterForProxyID 0 1", kE2EBound), "") << rig.Story();
        rig.phone.Face().Protocol()->RequestAutoAnswer(1);
        E2ESipp uac(rig.dir, "uac");
        ASSERT_TRUE(uac.Start(
            "uac_hold.xml", "127.0.0.1:" + std::to_string(rig.kamailio.Port()),
            {"-s", "alice", "-key", "domain", "example.test", "-m", "1", "-timeout", kE2ESippTimeout}, 0,
            true));
        EXPECT_EQ(uac.WaitForExit(kE2EBound), 0) << uac.Log() << rig.Story();
        EXPECT_NE(rig.phone.Face().WaitFor("NotifyLineHungUp", kE2EBound), "") << rig.Story();
        // Held by the peer, the phone's own line never went on hold.
        EXPECT_FALSE(LineWasInState(rig.phone.Face().Events(), 1, LineOnHold)) << rig.Story();
        EXPECT_EQ(rig.phone.Stop(), 0);
    }
}

// A 302 from the peer sends the call, through the proxy again, to the contact it names,
// which answers.
TEST(Scenario, ARedirectIsFollowedThroughTheProxy)
{
    Rig rig;
    E2ESipp redirecting(rig.dir, "uas");
    E2ESipp answering(rig.dir, "uas2");
    ASSERT_TRUE(rig.Start(true)) << rig.Story();
    ASSERT_TRUE(
        redirecting.Start("uas_redirect.xml", "127.0.0.1:" + std::to_string(rig.kamailio.Port()),
                          {"-key", "redirect", "uas2@example.test", "-m", "1", "-timeout", kE2ESippTimeout},
                          rig.uasPort, true));
    ASSERT_TRUE(answering.Start("uas_answer.xml", "127.0.0.1:" + std::to_string(rig.kamailio.Port()),
                                {"-m", "1", "-timeout", kE2ESippTimeout}, rig.uas2Port, true));
    ASSERT_NE(rig.phone.Face().WaitFor("NotifyRegisterForProxyID 0 1", kE2EBound), "") << rig.Story();

    rig.phone.Face().Protocol()->RequestLineSelect(1);
    rig.phone.Face().Protocol()->RequestCall(1, "sip:uas@example.test", 0, nullptr);
    EXPECT_EQ(redirecting.WaitForExit(kE2EBound), 0) << redirecting.Log() << rig.Story();
    ASSERT_TRUE(answering.WaitForMessage("ACK sip:", kE2EBound)) << answering.Log() << rig.Story();
    EXPECT_TRUE(Contains(answering.Messages(), "INVITE sip:uas2@example.test")) << answering.Messages();
    rig.phone.Face().Protocol()->RequestLineHangup(1);
    EXPECT_EQ(answering.WaitForExit(kE2EBound), 0) << answering.Log() << rig.Story();
    EXPECT_EQ(rig.phone.Stop(), 0);
}

// Blind transfer: the phone refers its peer to a third party; the peer accepts (202),
// reports the transfer's success in a sipfrag NOTIFY, and the phone ends its call.
TEST(Scenario, ABlindTransferRefersThePeerAndEndsTheCallOnItsSuccess)
{
    Rig rig;
    E2ESipp uas(rig.dir, "uas");
    ASSERT_TRUE(rig.Start(true)) << rig.Story();
    ASSERT_TRUE(uas.Start("uas_refer.xml", "127.0.0.1:" + std::to_string(rig.kamailio.Port()),
                          {"-m", "1", "-timeout", kE2ESippTimeout}, rig.uasPort, true));
    ASSERT_NE(rig.phone.Face().WaitFor("NotifyRegisterForProxyID 0 1", kE2EBound), "") << rig.Story();
    rig.phone.Face().Protocol()->RequestLineSelect(1);
    rig.phone.Face().Protocol()->RequestCall(1, "sip:uas@example.test", 0, nullptr);
    ASSERT_TRUE(uas.WaitForMessage("ACK sip:", kE2EBound)) << uas.Log() << rig.Story();

    rig.phone.Face().Protocol()->RequestTransfer(1, "sip:carol@example.test");
    EXPECT_EQ(uas.WaitForExit(kE2EBound), 0) << uas.Log() << rig.Story();
    EXPECT_TRUE(Contains(uas.Messages(), "Refer-To: <sip:carol@example.test")) << uas.Messages();
    // The status is shown before the call ends; the face may hear both after the peer is gone.
    EXPECT_NE(rig.phone.Face().WaitFor("NotifyLineHungUp 1", kE2EBound), "") << rig.Story();
    EXPECT_TRUE(AnyEvent(rig.phone.Face().Events(), "Call transfer status: OK")) << rig.Story();
    EXPECT_EQ(rig.phone.Stop(), 0);
}

// Attended transfer: the first call is held while the phone calls a second party, which
// it then refers to the first with Replaces; on the sipfrag 200 both calls end.
TEST(Scenario, AnAttendedTransferRefersTheSecondPartyToTheFirstWithReplaces)
{
    Rig rig;
    E2ESipp first(rig.dir, "uas");
    E2ESipp second(rig.dir, "uas2");
    ASSERT_TRUE(rig.Start(true)) << rig.Story();
    ASSERT_TRUE(first.Start("uas_held.xml", "127.0.0.1:" + std::to_string(rig.kamailio.Port()),
                            {"-m", "1", "-timeout", kE2ESippTimeout}, rig.uasPort, true));
    ASSERT_TRUE(second.Start("uas_refer.xml", "127.0.0.1:" + std::to_string(rig.kamailio.Port()),
                             {"-m", "1", "-timeout", kE2ESippTimeout}, rig.uas2Port, true));
    ASSERT_NE(rig.phone.Face().WaitFor("NotifyRegisterForProxyID 0 1", kE2EBound), "") << rig.Story();
    rig.phone.Face().Protocol()->RequestLineSelect(1);
    rig.phone.Face().Protocol()->RequestCall(1, "sip:uas@example.test", 0, nullptr);
    ASSERT_TRUE(first.WaitForMessage("ACK sip:", kE2EBound)) << first.Log() << rig.Story();
    rig.phone.Face().Protocol()->RequestLineSelect(2);
    ASSERT_TRUE(rig.phone.Face().WaitUntil(
        [](const std::vector<std::string>& events) { return LineWasInState(events, 1, LineOnHold); },
        kE2EBound))
        << first.Log() << rig.Story();
    rig.phone.Face().Protocol()->RequestCall(2, "sip:uas2@example.test", 0, nullptr);
    ASSERT_TRUE(second.WaitForMessage("ACK sip:", kE2EBound)) << second.Log() << rig.Story();

    rig.phone.Face().Protocol()->RequestMonitoredTransfer(1, 2);
    EXPECT_EQ(second.WaitForExit(kE2EBound), 0) << second.Log() << rig.Story();
    EXPECT_EQ(first.WaitForExit(kE2EBound), 0) << first.Log() << rig.Story();
    const std::string messages = second.Messages();
    const size_t referTo = messages.find("Refer-To: ");
    ASSERT_NE(referTo, std::string::npos) << messages;
    const std::string header = messages.substr(referTo, messages.find('\n', referTo) - referTo);
    EXPECT_TRUE(Contains(header, "sip:uas@") && Contains(header, "Replaces")) << header;
    EXPECT_EQ(rig.phone.Stop(), 0);
}

// Calls both ways through kamailio with baresip registered there as carol: each side
// answers the proxy's challenge, the call comes up and the phone's hang-up ends it.
TEST(Scenario, CallsBothWaysWithBaresipThroughTheProxy)
{
    for (bool phoneCalls : {true, false}) {
        SCOPED_TRACE(phoneCalls ? "the phone calls" : "baresip calls");
        Rig rig;
        rig.phone.SetDword("settings:MillisecondsUntilAutoAnswer", 0);
        ASSERT_TRUE(rig.Start(true)) << rig.Story();
        ASSERT_NE(rig.phone.Face().WaitFor("NotifyRegisterForProxyID 0 1", kE2EBound), "") << rig.Story();
        E2EBaresip baresip(rig.dir);
        E2EBaresip::Options options;
        options.registrar = rig.kamailio.Port();
        if (!phoneCalls) {
            rig.phone.Face().Protocol()->RequestAutoAnswer(1);
            options.dial = "sip:alice@example.test";
        }
        ASSERT_TRUE(baresip.Start(options)) << baresip.Log() << rig.Story();
        if (phoneCalls) {
            rig.phone.Face().Protocol()->RequestLineSelect(1);
            rig.phone.Face().Protocol()->RequestCall(1, "sip:carol@example.test", 0, nullptr);
        }
        ASSERT_TRUE(rig.phone.Face().WaitUntil(
            [](const std::vector<std::string>& events) { return LineWasInState(events, 1, LineConnected); },
            kE2EBound))
            << baresip.Log() << rig.Story();
        if (phoneCalls)
            EXPECT_TRUE(AnyEvent(rig.phone.Face().Events(), "SIP/2.0 407")) << rig.Story();
        else
            EXPECT_NE(rig.phone.Face().WaitFor("NotifyLineCallerID 1", 1s), "") << rig.Story();
        rig.phone.Face().Protocol()->RequestLineHangup(1);
        EXPECT_NE(rig.phone.Face().WaitFor("NotifyLineHungUp 1", kE2EBound), "")
            << baresip.Log() << rig.Story();
        baresip.Stop();
        EXPECT_EQ(rig.phone.Stop(), 0);
    }
}

} // namespace

// A peer whose own re-INVITE is pending refuses our hold with 491: the call stays up
// and the hold goes through on the retry after the random wait.
TEST(Scenario, A491ToOurHoldKeepsTheCallAndTheRetryHolds)
{
    Rig rig;
    E2ESipp uas(rig.dir, "uas");
    ASSERT_TRUE(uas.Start("uas_hold491.xml", "127.0.0.1:" + std::to_string(rig.kamailio.Port()),
                          {"-m", "1", "-timeout", kE2ESippTimeout}, rig.uasPort, true));
    ASSERT_TRUE(rig.Start(true)) << rig.Story();
    ASSERT_NE(rig.phone.Face().WaitFor("NotifyRegisterForProxyID 0 1", kE2EBound), "") << rig.Story();
    rig.phone.Face().Protocol()->RequestLineSelect(1);
    rig.phone.Face().Protocol()->RequestCall(1, "sip:uas@example.test", 0, nullptr);
    ASSERT_TRUE(uas.WaitForMessage("ACK sip:", kE2EBound)) << uas.Log() << rig.Story();
    rig.phone.Face().Protocol()->RequestLineSelect(2);
    ASSERT_TRUE(rig.phone.Face().WaitUntil(
        [](const std::vector<std::string>& events) { return LineWasInState(events, 1, LineOnHold); },
        kE2EBound))
        << uas.Log() << rig.Story();
    EXPECT_FALSE(LineWasInState(rig.phone.Face().Events(), 1, 21)) << rig.Story(); // never reorder
    ASSERT_TRUE(uas.WaitForMessage("ACK sip:", 10s, 3)) << uas.Log() << rig.Story();
    rig.phone.Face().Protocol()->RequestLineHangup(1);
    EXPECT_EQ(uas.WaitForExit(kE2EBound), 0) << uas.Log() << rig.Story();
    EXPECT_EQ(rig.phone.Stop(), 0);
}

// Our INVITE reaches two phones through the proxy and both answer: each 200 gets its
// own ACK, the second fork alone a BYE at once, and the call goes on with the first.
TEST(Scenario, AForkedInviteAnsweredTwiceIsAcknowledgedTwiceAndTheSecondForkEnded)
{
    Rig rig;
    E2ESipp uas(rig.dir, "uas");
    ASSERT_TRUE(uas.Start("uas_fork.xml", "127.0.0.1:" + std::to_string(rig.kamailio.Port()),
                          {"-m", "1", "-timeout", kE2ESippTimeout}, rig.uasPort, true));
    ASSERT_TRUE(rig.Start(true)) << rig.Story();
    ASSERT_NE(rig.phone.Face().WaitFor("NotifyRegisterForProxyID 0 1", kE2EBound), "") << rig.Story();
    rig.phone.Face().Protocol()->RequestLineSelect(1);
    rig.phone.Face().Protocol()->RequestCall(1, "sip:uas@example.test", 0, nullptr);
    ASSERT_TRUE(uas.WaitForMessage("BYE sip:", kE2EBound)) << uas.Log() << rig.Story();
    ASSERT_TRUE(uas.WaitForMessage("SIP/2.0 200 OK", 10s, 3)) << uas.Log() << rig.Story();
    EXPECT_TRUE(LineWasInState(rig.phone.Face().Events(), 1, LineConnected)) << rig.Story();
    EXPECT_FALSE(AnyEvent(rig.phone.Face().Events(), "NotifyLineHungUp 1")) << rig.Story();
    rig.phone.Face().Protocol()->RequestLineHangup(1);
    EXPECT_EQ(uas.WaitForExit(kE2EBound), 0) << uas.Log() << rig.Story();
    EXPECT_EQ(rig.phone.Stop(), 0);
}

// Put on hold by the peer with a send-only offer, the phone sends no RTP until the
// peer takes it off hold; counted on the wire at the address the peer's SDP gives.
TEST(Scenario, HeldByThePeerThePhoneSendsNoRtpUntilResumed)
{
    E2ETempDir dir;
    const std::string says = (dir.Path() / "phone-says.wav").string();
    ASSERT_TRUE(E2EWriteTone(says, 440, 30));
    E2EInProcessPhone phone;
    E2EVoiceSettings(phone, "g711u", says, (dir.Path() / "phone-heard.wav").string());
    ASSERT_TRUE(phone.Start());
    phone.Face().Protocol()->RequestAutoAnswer(1);

    // The peer's media port: every RTP datagram that reaches it, with its arrival time.
    E2ESipSocket media;
    std::mutex lock;
    std::vector<std::chrono::steady_clock::time_point> arrivals;
    std::atomic<bool> stop{false};
    std::thread counter([&] {
        while (!stop) {
            const std::string datagram = media.Receive(50ms);
            if (datagram.size() >= 12 && (static_cast<uint8_t>(datagram[0]) & 0xC0) == 0x80) {
                std::lock_guard<std::mutex> hold(lock);
                arrivals.push_back(std::chrono::steady_clock::now());
            }
        }
    });
    auto count = [&](std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
        std::lock_guard<std::mutex> hold(lock);
        return std::count_if(arrivals.begin(), arrivals.end(),
                             [&](auto at) { return at >= from && at < to; });
    };
    const auto start = std::chrono::steady_clock::now();
    E2ESipp uac(dir, "uac");
    ASSERT_TRUE(uac.Start("uac_held_rtp.xml", "127.0.0.1:" + std::to_string(phone.SipPort()),
                          {"-s", "alice", "-key", "domain", "example.test", "-key", "rtp_port",
                           std::to_string(media.Port()), "-m", "1", "-timeout", kE2ESippTimeout},
                          0, true));
    // Held once the peer has our receive-only answer; packets in flight then are let pass.
    const bool held = uac.WaitForMessage("a=recvonly", kE2EBound);
    const auto heldAt = std::chrono::steady_clock::now();
    const bool resumed = held && uac.WaitForMessage("a=sendrecv", kE2EBound);
    const auto resumedAt = std::chrono::steady_clock::now();
    const int exit = uac.WaitForExit(kE2EBound);
    stop = true;
    counter.join();
    std::string story = "--- phone face\n";
    for (const std::string& event : phone.Face().Events())
        story += event + "\n";
    ASSERT_TRUE(held && resumed) << uac.Log() << story;
    EXPECT_EQ(exit, 0) << uac.Log();
    EXPECT_GT(count(start, heldAt), 0) << "the phone sent nothing before the hold";
    const auto quietFrom = heldAt + 300ms;
    const auto quietTo = std::min(heldAt + 2000ms, resumedAt);
    EXPECT_EQ(count(quietFrom, quietTo), 0) << "RTP while held";
    EXPECT_GT(count(resumedAt, std::chrono::steady_clock::now()), 0) << "nothing after the resume";
    EXPECT_EQ(phone.Stop(), 0);
}

// A registrar that grants our Contact 40 s while its Expires header says 3600: the
// binding is refreshed before the 40 s run out (at half), not after an hour, and not
// at the 20 s another device's binding was given.
TEST(Scenario, ARegistrarsShorterContactExpiryGovernsTheRefresh)
{
    E2ETempDir dir;
    const uint16_t registrarPort = E2EFreeUdpPort();
    E2ESipp registrar(dir, "registrar");
    ASSERT_TRUE(registrar.Start("registrar_short_contact.xml", "127.0.0.1:5060",
                                {"-m", "1", "-timeout", kE2ESippTimeout}, registrarPort, true));
    E2EInProcessPhone phone;
    phone.SetString("general:ProxyServer", ("127.0.0.1:" + std::to_string(registrarPort)).c_str());
    phone.SetDword("general:ShouldRegister", 1);
    phone.SetDword("settings:ReregisterProxyInSeconds", 3600);
    phone.SetDword("audio_tuning_wizard:ShownAudioTuningWizardOnce", 1);
    phone.SetString("audio_devices:Output", "null");
    phone.SetString("audio_devices:Input", "null");
    ASSERT_TRUE(phone.Start());
    ASSERT_NE(phone.Face().WaitFor("NotifyRegisterForProxyID 0 1", kE2EBound), "") << registrar.Log();

    QzPlatformClockDrive(QzGetTickCount64());
    uint64_t elapsedMs = 0;
    bool refreshed = false;
    while (elapsedMs < 45000 && !refreshed) {
        QzPlatformClockAdvance(1000);
        elapsedMs += 1000;
        refreshed = registrar.WaitForMessage("REGISTER sip:", elapsedMs >= 17000 ? 3000ms : 100ms, 2);
    }
    QzPlatformClockRelease();
    EXPECT_TRUE(refreshed) << registrar.Log();
    EXPECT_GE(elapsedMs, 18000u) << registrar.Log();
    EXPECT_LE(elapsedMs, 21000u) << registrar.Log();
    EXPECT_EQ(registrar.WaitForExit(kE2EBound), 0) << registrar.Log();
    EXPECT_EQ(phone.Stop(), 0);
}
