// The SIP component in this process against peers that do not answer as they should: a
// silent peer gets the INVITE again with a doubling interval until the call times out,
// and a peer that answers only 100 stops the resends, keeps the call waiting and, once
// the user hangs up, gets a CANCEL until the call ends by itself. The phone's clock is
// driven by the test.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "platform/time/QzPlatformTime.h"
#include "tests/e2e/support/E2EInProcessPhone.h"
#include "tests/e2e/support/E2ESipSocket.h"
#include "tests/support/QzTextSearch.h"

namespace
{

using namespace std::chrono_literals;

constexpr uint64_t kStepMs = 100;

// The phone's clock stands still from here on and moves only as the test advances it.
struct DrivenClock {
    DrivenClock() { QzPlatformClockDrive(QzGetTickCount64()); }
    ~DrivenClock() { QzPlatformClockRelease(); }
};

// One request the peer received, at the driven time since the call began.
struct Received {
    uint64_t atMs;
    std::string text;
};

// A phone whose account does not register, with the peer socket as its proxy.
class SilentPeer : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        const std::string proxy = "127.0.0.1:" + std::to_string(m_peer.Port());
        m_phone.SetString("general:ProxyServer", proxy.c_str());
        m_phone.SetString("audio_devices:Output", "null");
        m_phone.SetString("audio_devices:Input", "null");
        ASSERT_TRUE(m_phone.Start());
    }
    void TearDown() override
    {
        if (HasFailure())
            for (const std::string& event : m_phone.Face().Events())
                std::printf("%s\n", event.c_str());
    }

    void Call()
    {
        m_phone.Face().Protocol()->RequestCall(1, "sip:silent@example.test", 0, nullptr);
        m_received.clear();
        m_elapsed = 0;
    }
    // Advances the phone's clock by durationMs in steps of stepMs, taking what the peer
    // receives; stops early once done says so.
    void Run(uint64_t durationMs, const std::function<bool()>& done = nullptr, uint64_t stepMs = kStepMs)
    {
        for (uint64_t end = m_elapsed + durationMs; m_elapsed < end;) {
            // The phone's sends after a step come at once; a short wait takes them.
            for (std::string text = m_peer.Receive(m_elapsed == 0 ? 2s : 15ms); !text.empty();
                 text = m_peer.Receive(20ms))
                m_received.push_back({m_elapsed, text});
            if (done && done())
                return;
            QzPlatformClockAdvance(stepMs);
            m_elapsed += stepMs;
        }
    }
    std::vector<uint64_t> TimesOf(const std::string& method) const
    {
        std::vector<uint64_t> times;
        for (const Received& request : m_received)
            if (request.text.rfind(method + " ", 0) == 0)
                times.push_back(request.atMs);
        return times;
    }

    E2ESipSocket m_peer;
    E2EInProcessPhone m_phone;
    std::vector<Received> m_received;
    uint64_t m_elapsed = 0;
};

TEST_F(SilentPeer, TheInviteIsResentWithADoublingIntervalUntilTheCallTimesOut)
{
    DrivenClock clock;
    Call();
    Run(40000, [this] { return AnyEvent(m_phone.Face().Events(), "Call failed: 408"); });
    ASSERT_TRUE(AnyEvent(m_phone.Face().Events(), "Call failed: 408"));
    const uint64_t failedAt = m_elapsed;

    const std::vector<uint64_t> invites = TimesOf("INVITE");
    ASSERT_GE(invites.size(), 3u);
    // The same request each time, with a growing pause between.
    for (const Received& request : m_received)
        EXPECT_EQ(E2EHeaderValue(request.text, "Via"), E2EHeaderValue(m_received.front().text, "Via"));
    for (size_t i = 2; i < invites.size(); ++i)
        EXPECT_GT(invites[i] - invites[i - 1], invites[i - 1] - invites[i - 2]);
    // The call failed some seconds after the last resend (the time-out runs from there),
    // not before it and not much later.
    EXPECT_GT(failedAt, invites.back() + 1000);
    EXPECT_LT(failedAt, invites.back() + 12000);

    // Nothing more goes out for it.
    const size_t sent = m_received.size();
    Run(10000, nullptr, 1000);
    EXPECT_EQ(m_received.size(), sent);
}

TEST_F(SilentPeer, APeerThatAnswersOnly100KeepsTheCallWaitingUntilTheUserHangsUp)
{
    DrivenClock clock;
    Call();
    Run(kStepMs);
    ASSERT_EQ(TimesOf("INVITE").size(), 1u);
    const std::string invite = m_received.front().text;
    m_peer.Send(m_phone.SipPort(), "SIP/2.0 100 Trying\r\nVia: " + E2EHeaderValue(invite, "Via") +
                                       "\r\nFrom: " + E2EHeaderValue(invite, "From") +
                                       "\r\nTo: " + E2EHeaderValue(invite, "To") +
                                       "\r\nCall-ID: " + E2EHeaderValue(invite, "Call-ID") + "\r\nCSeq: " +
                                       E2EHeaderValue(invite, "CSeq") + "\r\nContent-Length: 0\r\n\r\n");
    ASSERT_TRUE(m_phone.Face().WaitUntil(
        [](const std::vector<std::string>& events) { return AnyEvent(events, "SIP/2.0 100 Trying"); },
        kE2EBound));

    // No resend after the provisional answer, and the call waits.
    Run(30000, nullptr, 1000);
    EXPECT_EQ(TimesOf("INVITE").size(), 1u);
    EXPECT_FALSE(AnyEvent(m_phone.Face().Events(), "NotifyLineHungUp 1"));

    // The user gives up: a CANCEL, resent while the peer stays silent, and the call ends.
    m_phone.Face().Protocol()->RequestLineHangup(1);
    Run(20000, [this] { return AnyEvent(m_phone.Face().Events(), "NotifyLineHungUp 1"); });
    EXPECT_TRUE(AnyEvent(m_phone.Face().Events(), "NotifyLineHungUp 1"));
    EXPECT_GE(TimesOf("CANCEL").size(), 1u);
    EXPECT_EQ(TimesOf("INVITE").size(), 1u);
}

} // namespace
