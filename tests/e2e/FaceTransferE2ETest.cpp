// Transfers from the real program's face on a virtual X server, driven by xdotool as a
// person drives it: a call handed on to a number typed after Ctrl+T (the far end, baresip,
// is referred and calls the third party, a sipp phone), and two calls joined by the
// transfer button (the second party, a sipp phone, is referred to the first with
// Replaces); and two calls joined in a conference and ended together. What happened is
// read from the peers' messages and kamailio's request log.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tests/e2e/support/E2EFaceDesktop.h"
#include "tests/e2e/support/E2EPeers.h"
#include "tests/support/QzTextSearch.h"

namespace
{

using namespace std::chrono_literals;

// The second number the proxy routes to a sipp phone of its own.
constexpr char kSecondNumber[] = "5550200";

// Gives the face tests a second sipp phone behind the proxy, and a reader of the proxy's log that
// the tests use to see which requests passed through it.
class FaceTransferAgainstPeers : public FaceAgainstPeers
{
  protected:
    void MorePeers(E2EKamailio::Options& options) override
    {
        // The proxy gets a user carol, for the baresip peer of the first test, and a fixed route
        // that sends calls for kSecondNumber to m_secondPort, where the second and third tests run
        // their second sipp phone.
        options.users.push_back({"carol", "carol-secret"});
        options.fixedRoutes.push_back({kSecondNumber, m_secondPort});
    }
    // kamailio's log lines of the requests with this method.
    std::string Requests(const std::string& method)
    {
        // Collects the rest of the line of each occurrence of "METHOD sip:" in the log, one per
        // line. If the last match has no newline after it, find gives npos and substr takes
        // everything to the end. For example, "REFER sip:carol@x SIP/2.0\n" yields that line. Each
        // search resumes one character past the last match.
        std::string lines;
        const std::string log = m_kamailio.Log();
        for (size_t at = log.find(method + " sip:"); at != std::string::npos;
             at = log.find(method + " sip:", at + 1))
            lines += log.substr(at, log.find('\n', at) - at) + "\n";
        return lines;
    }

    // A free UDP port, picked when the fixture is built and shared by MorePeers' route and the
    // sipp phone started on it.
    uint16_t m_secondPort = E2EFreeUdpPort();
};

TEST_F(FaceTransferAgainstPeers, ABlindTransferTypedAfterCtrlTMovesTheFarEndToTheThirdParty)
{
    // Typed letters stay letters: the far end is called by name.
    m_phone.SetDword("settings:DefaultLettersToDigitMode", 0);
    // carol is a baresip that registers at the proxy under its port. The test expects her to
    // answer the face's call by herself.
    E2EBaresip carol(m_dir);
    E2EBaresip::Options options;
    options.registrar = m_kamailio.Port();
    ASSERT_TRUE(carol.Start(options)) << carol.Log();
    E2ESipp bob(m_dir, "bob");
    // bob is a sipp answerer for one call ("-m", "1") on m_bobPort. The test expects carol's call
    // to kNumber to reach him once she is referred.
    ASSERT_TRUE(bob.Start("uas_answer.xml", "127.0.0.1:" + std::to_string(m_kamailio.Port()),
                          {"-m", "1", "-timeout", kE2ESippTimeout}, m_bobPort, true));
    ASSERT_NO_FATAL_FAILURE(StartFace(Desktop::TrayHost));
    {
        SCOPED_TRACE("the face calls carol, who answers by herself");
        Type("carol");
        Click(kDial);
        // WaitFor polls the condition until it holds or gives up. Only an established call offers
        // transfer.
        ASSERT_TRUE(qztest::WaitFor([&] { return Contains(carol.Log(), "Call established"); }))
            << carol.Log();
        EXPECT_TRUE(Shows(kTransfer, "transfer_button")) << "no transfer on a call that is up";
    }
    {
        SCOPED_TRACE("Ctrl+T asks for the target, which is typed in its place");
        Key("ctrl+t");
        EXPECT_TRUE(Shows(kMessageText, "transfer_prompt"));
        Type(kNumber);
        // The typed number has to land in the digits field, not be taken as another command,
        // before the transfer button sends it.
        EXPECT_TRUE(Shows(kDigitsText, "dialled"));
        Shot("transfer1_target");
    }
    {
        SCOPED_TRACE("the transfer button refers carol to the number, and she calls it");
        Click(kTransfer);
        // The REFER travels through the proxy, so its log shows that carol, not the third party,
        // was referred.
        EXPECT_TRUE(qztest::WaitFor([&] { return Contains(Requests("REFER"), "REFER sip:carol"); }))
            << m_kamailio.Log();
        EXPECT_TRUE(bob.WaitForMessage(std::string("INVITE sip:") + kNumber + "@example.test", kE2EBound))
            << bob.Log() << carol.Log();
        // The From header shows carol placed bob's call, so the far end moved rather than the face
        // calling bob itself.
        EXPECT_TRUE(Contains(bob.Messages(), "From: <sip:carol@example.test>")) << bob.Messages();
        EXPECT_TRUE(bob.WaitForMessage("ACK sip:", kE2EBound)) << bob.Log();
        Shot("transfer2_sent");
    }
    {
        SCOPED_TRACE("told that the transfer succeeded, the face ends its own call");
        // The face's BYE to carol, seen in the proxy's log, is the sign that it heard the transfer
        // succeed.
        EXPECT_TRUE(qztest::WaitFor([&] { return Contains(Requests("BYE"), "BYE sip:carol"); }))
            << m_kamailio.Log();
        EXPECT_TRUE(Shows(kTransfer, "transfer_hidden")) << "transfer stays offered without a call";
    }
    // The program has to exit with 0 and leave no sanitizer report. The peers are stopped after
    // it, so they are still there while it ends its calls.
    EXPECT_EQ(m_program.Stop(), 0);
    EXPECT_FALSE(E2EHasSanitizerReport(m_program.Log()));
    carol.Stop();
    bob.Stop();
}

TEST_F(FaceTransferAgainstPeers, WithASecondCallUpTheTransferButtonJoinsTheTwoCallsWithReplaces)
{
    const std::string proxy = "127.0.0.1:" + std::to_string(m_kamailio.Port());
    E2ESipp first(m_dir, "first");
    E2ESipp second(m_dir, "second");
    ASSERT_TRUE(
        first.Start("uas_held.xml", proxy, {"-m", "1", "-timeout", kE2ESippTimeout}, m_bobPort, true));
    ASSERT_TRUE(
        second.Start("uas_refer.xml", proxy, {"-m", "1", "-timeout", kE2ESippTimeout}, m_secondPort, true));
    ASSERT_NO_FATAL_FAILURE(StartFace(Desktop::TrayHost));
    {
        SCOPED_TRACE("the first call is placed and answered");
        Type(kNumber);
        Click(kDial);
        ASSERT_TRUE(first.WaitForMessage("ACK sip:", kE2EBound)) << first.Log();
    }
    {
        SCOPED_TRACE("the second line holds the first call and places the second");
        Click(kLine2);
        ASSERT_TRUE(first.WaitForMessage("c=IN IP4 0.0.0.0", kE2EBound)) << first.Log();
        Type(kSecondNumber);
        Click(kDial);
        ASSERT_TRUE(second.WaitForMessage("ACK sip:", kE2EBound)) << second.Log();
        EXPECT_TRUE(Shows(kTransfer, "transfer_button"));
        Shot("transfer3_two_calls");
    }
    {
        SCOPED_TRACE("the transfer button refers the second party to the first, replacing the first call");
        Click(kTransfer);
        // second's scenario exits with 0 only after it has seen the REFER through. Its messages
        // are read after that exit.
        EXPECT_EQ(second.WaitForExit(kE2EBound), 0) << second.Log();
        const std::string messages = second.Messages();
        const size_t referTo = messages.find("Refer-To: ");
        ASSERT_NE(referTo, std::string::npos) << messages;
        // The header is cut at the newline, so it may keep a trailing carriage return.
        const std::string header = messages.substr(referTo, messages.find('\n', referTo) - referTo);
        // The second party is sent to the first call's address, replacing that call.
        EXPECT_TRUE(Contains(header, std::string("<sip:") + kNumber + "@example.test")) << header;
        const std::string firstMessages = first.Messages();
        const size_t callId = firstMessages.find("Call-ID: ");
        ASSERT_NE(callId, std::string::npos) << firstMessages;
        // 9 is the length of "Call-ID: ". The id runs up to the first CR or LF.
        const size_t idStart = callId + 9;
        const std::string id =
            firstMessages.substr(idStart, firstMessages.find_first_of("\r\n", idStart) - idStart);
        // If "?Replaces=" is missing, find gives npos, min clamps it to the size, and replaces is
        // empty, so the check below fails.
        std::string replaces = header.substr(std::min(header.size(), header.find("?Replaces=")));
        // Decodes each %XX escape into its character, for example "%3B" into ';' and "%40" into
        // '@'. at + 2 < size makes sure both hex digits exist. The next search starts past the
        // decoded character, so a '%' decoded from "%25" is not decoded again.
        for (size_t at = replaces.find('%'); at != std::string::npos && at + 2 < replaces.size();
             at = replaces.find('%', at + 1))
            replaces.replace(at, 3, 1, static_cast<char>(std::stoi(replaces.substr(at + 1, 2), nullptr, 16)));
        // The Replaces value has to name first's Call-ID with a to-tag, so that second joins the
        // existing call to first.
        EXPECT_TRUE(Contains(replaces, "?Replaces=" + id + ";to-tag=")) << replaces << " " << id;
        // The REFER goes to second's contact user "uas".
        EXPECT_TRUE(Contains(Requests("REFER"), "REFER sip:uas@")) << m_kamailio.Log();
    }
    {
        SCOPED_TRACE("told that the transfer succeeded, the face ends both calls");
        // first's single call ends, and its scenario exits with 0, only once the face hangs up its
        // side.
        EXPECT_EQ(first.WaitForExit(kE2EBound), 0) << first.Log();
    }
    EXPECT_EQ(m_program.Stop(), 0);
    EXPECT_FALSE(E2EHasSanitizerReport(m_program.Log()));
}

// Two calls joined by the conference button: the face shows the conference (its lines lit,
// connected); a third call that rings meanwhile, which the display names, hang-up refuses
// busy; the next hang-up ends both calls of the conference.
TEST_F(FaceTransferAgainstPeers, AConferenceShowsOnTheFaceAndHangUpEndsEveryCallOfIt)
{
    const std::string proxy = "127.0.0.1:" + std::to_string(m_kamailio.Port());
    E2ESipp first(m_dir, "first");
    E2ESipp second(m_dir, "second");
    ASSERT_TRUE(
        first.Start("uas_hold.xml", proxy, {"-m", "1", "-timeout", kE2ESippTimeout}, m_bobPort, true));
    ASSERT_TRUE(
        second.Start("uas_answer.xml", proxy, {"-m", "1", "-timeout", kE2ESippTimeout}, m_secondPort, true));
    // This test runs the face under WindowManagerOnly, where the two transfer tests use TrayHost.
    ASSERT_NO_FATAL_FAILURE(StartFace(Desktop::WindowManagerOnly));
    {
        SCOPED_TRACE("a call, held by choosing the second line, and a second call");
        Type(kNumber);
        Click(kDial);
        ASSERT_TRUE(first.WaitForMessage("ACK sip:", kE2EBound)) << first.Log();
        Click(kLine2);
        ASSERT_TRUE(first.WaitForMessage("c=IN IP4 0.0.0.0", kE2EBound)) << first.Log();
        Type(kSecondNumber);
        Click(kDial);
        ASSERT_TRUE(second.WaitForMessage("ACK sip:", kE2EBound)) << second.Log();
    }
    {
        SCOPED_TRACE("the conference button joins them: the held call resumes, the face shows both");
        Click(kConference);
        // The third INVITE first sees, after the call and the hold, is the re-INVITE that takes
        // the call off hold to join the conference.
        ASSERT_TRUE(first.WaitForMessage("INVITE sip:", kE2EBound, 3)) << first.Log();
        EXPECT_TRUE(Shows(kMessageText, "conference_connected"));
        EXPECT_TRUE(Shows(kLines, "conference_lines"));
        Shot("conference_joined");
    }
    {
        SCOPED_TRACE("a third call rings: hang-up refuses it busy, the conference stays");
        E2ESipp dave(m_dir, "dave");
        // dave calls alice through the proxy with a display name for the face to show. Port 0 is
        // passed where the other phones get a fixed port.
        ASSERT_TRUE(dave.Start("face_caller_refused.xml", proxy,
                               {"-s", "alice", "-key", "domain", "example.test", "-key", "caller",
                                "Dora Caller", "-key", "user", "dave", "-m", "1", "-timeout", "300s"},
                               0, true));
        EXPECT_TRUE(dave.WaitForMessage("SIP/2.0 180", kE2EBound)) << dave.Log();
        EXPECT_TRUE(Shows(kIncomingCallerText, "incoming_line3"));
        Shot("conference_call_waiting");
        Click(kHangup);
        // 486 is Busy Here: the hang-up refused the waiting call instead of ending the conference.
        EXPECT_TRUE(dave.WaitForMessage("SIP/2.0 486", kE2EBound)) << dave.Log();
        EXPECT_EQ(dave.WaitForExit(kE2EBound), 0) << dave.Log();
        EXPECT_TRUE(Shows(kLines, "conference_lines")) << "the conference did not stay";
        // A zero wait checks only what first has already received, with no waiting for a BYE to
        // arrive.
        EXPECT_FALSE(first.WaitForMessage("BYE sip:", 0s)) << first.Log();
    }
    {
        SCOPED_TRACE("hang-up ends both calls");
        Click(kHangup);
        EXPECT_EQ(first.WaitForExit(kE2EBound), 0) << first.Log();
        EXPECT_EQ(second.WaitForExit(kE2EBound), 0) << second.Log();
        // With both calls gone, the face is back to showing that it is registered.
        EXPECT_TRUE(Shows(kMessageText, "registered"));
    }
    EXPECT_EQ(m_program.Stop(), 0);
    EXPECT_FALSE(E2EHasSanitizerReport(m_program.Log()));
}

} // namespace
