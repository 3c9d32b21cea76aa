// The SIP component in this process with the test phone face: the face is told every
// message sent and received for its diagnostics as it was, digest answers included.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tests/e2e/support/E2EInProcessPhone.h"
#include "tests/e2e/support/E2ESipSocket.h"
#include "tests/support/QzTextSearch.h"

namespace
{

using namespace std::chrono_literals;

TEST(InProcess, ThePhoneFaceSeesEachMessageAsItCameDigestAnswerIncluded)
{
    E2EInProcessPhone phone;
    ASSERT_TRUE(phone.Start());
    const uint16_t port = phone.SipPort();
    E2ESipSocket peer;
    std::string options = E2EOptions("alice", port, peer.Port(), "traced-call");
    const std::string answer = "0123456789abcdef0123456789abcdef";
    options.insert(options.find("Max-Forwards"),
                   "Authorization: Digest username=\"bob\", realm=\"example.test\", "
                   "nonce=\"n1\", uri=\"sip:alice@127.0.0.1\", response=\"" +
                       answer + "\"\r\n");
    peer.Send(port, options);
    EXPECT_EQ(E2EStatusCode(peer.ReceiveFor("traced-call", kE2EBound)), 200);

    // What came in and what went out, in that order.
    ASSERT_TRUE(phone.Face().WaitUntil(
        [](const std::vector<std::string>& events) {
            bool received = false;
            for (const std::string& event : events) {
                received =
                    received || (Contains(event, "OPTIONS sip:alice@") && Contains(event, "traced-call"));
                if (received && Contains(event, "SIP/2.0 200") && Contains(event, "traced-call"))
                    return true;
            }
            return false;
        },
        kE2EBound));
    bool traced = false;
    for (const std::string& event : phone.Face().Events())
        traced = traced || Contains(event, "response=\"" + answer + "\"");
    EXPECT_TRUE(traced) << "the request's digest answer is not in the trace";
    EXPECT_EQ(phone.Stop(), 0);
}

} // namespace
