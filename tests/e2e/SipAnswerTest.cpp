// The real program, headless, answers SIP on its configured port: an OPTIONS from a
// scripted peer on 127.0.0.1 gets 200 with the Allow list, a stranger's OPTIONS and a
// malformed datagram get nothing and change nothing, nor does a call for nobody.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tests/e2e/support/E2EPhoneProgram.h"
#include "tests/e2e/support/E2ESipSocket.h"

namespace
{

using namespace std::chrono_literals;

TEST(SipAnswer, OptionsOnTheConfiguredPortGets200WithTheAllowList)
{
    E2EPhoneProgram phone;
    ASSERT_TRUE(phone.Start()) << phone.Log();
    const uint16_t port = phone.SipPort();

    E2ESipSocket peer;
    // The listener is posted at start-up; the first answer may take a moment.
    std::string answer;
    for (int i = 0; i < 50 && answer.empty(); ++i) {
        peer.Send(port, E2EOptions("alice", port, peer.Port(), "first-" + std::to_string(i)));
        answer = peer.Receive(200ms);
    }
    ASSERT_FALSE(answer.empty()) << phone.Log();
    EXPECT_EQ(answer.rfind("SIP/2.0 200 ", 0), 0u) << answer;
    EXPECT_EQ(E2EHeaderValue(answer, "Allow"), "INVITE,ACK,BYE,CANCEL,OPTIONS,NOTIFY") << answer;
    EXPECT_EQ(E2EHeaderValue(answer, "CSeq"), "7 OPTIONS") << answer;
    EXPECT_NE(E2EHeaderValue(answer, "Via").find("branch=z9hG4bK-first-"), std::string::npos) << answer;

    // Garbage and a request for nobody we know: no answer, and the next OPTIONS is
    // answered as before.
    peer.Send(port, std::string("\x00\xff garbage\r\n\r\n", 15));
    peer.Send(port, "OPTIONS sip:alice SIP/2.0\r\nVia: broken\r\n\r\n");
    peer.Send(port, E2EOptions("mallory", port, peer.Port(), "stranger"));
    EXPECT_EQ(peer.Receive(500ms), "");
    // A call for nobody we know gets nothing either: the next answer is the OPTIONS's.
    std::string invite = E2EOptions("mallory", port, peer.Port(), "call-for-nobody");
    invite.replace(0, 7, "INVITE");
    invite.replace(invite.find("7 OPTIONS"), 9, "7 INVITE");
    peer.Send(port, invite);

    peer.Send(port, E2EOptions("alice", port, peer.Port(), "second"));
    answer = peer.Receive(kE2EBound);
    EXPECT_EQ(answer.rfind("SIP/2.0 200 ", 0), 0u) << answer;
    EXPECT_EQ(E2EHeaderValue(answer, "Call-ID"), "second") << answer;

    EXPECT_EQ(phone.Stop(), 0) << phone.Log();
    EXPECT_FALSE(E2EHasSanitizerReport(phone.Log())) << phone.Log();
}

} // namespace
