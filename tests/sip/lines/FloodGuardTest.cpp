// A storm of calls ends when it ends. 5,000 INVITEs in 3.3 s from one source, each with a
// Call-ID of its own, never acknowledged nor cancelled: the storm is refused, and the calls
// it got in before the phone saw a storm end, so no line stays taken by it. Another caller's
// call rings while the storm goes on, and the storm's own source, calling a second after its
// storm, rings within 5 s of the storm's end. Everything runs on the driven clock.
#include <string>

#include "sip/CZelSIPFloodGuard.h"
#include "tests/sip/lines/LineFixture.h"

using namespace linetest;

namespace
{

constexpr int kStormInvites = 5000;
constexpr uint64_t kStormMs = 3300;
constexpr uint64_t kStepMs = 250; // the component's tick
constexpr uint64_t kRingsWithinMs = 5000;

std::string Replace(std::string text, const std::string& from, const std::string& to)
{
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

} // namespace

class FloodGuard : public LineFixture
{
  protected:
    // An INVITE of the caller (its From user) with an offer.
    std::string Invite(const std::string& callId, const std::string& caller) const
    {
        return Replace(PeerRequest("INVITE", callId, 1, "", PeerSdp("0 101")), "sip:bob@",
                       "sip:" + caller + "@");
    }
    bool Rings(const std::string& callId) const
    {
        const CZelSIPProtocol::TLineInfo* line = m_sip->FindLineByCallId(CQzString(callId.c_str()));
        return line != nullptr && StateOf(line->id) == LineRinging;
    }
    // The driven clock goes on in ticks until the call rings; the time it took, or the limit
    // and more when it never did.
    uint64_t TimeUntilRinging(const std::string& callId, uint64_t limit)
    {
        uint64_t waited = 0;
        for (; !Rings(callId) && waited <= limit; waited += kStepMs)
            Tick(kStepMs);
        return waited;
    }
};

TEST_F(FloodGuard, AStormIsRefusedAndACallAfterItRingsWithinFiveSecondsOfItsEnd)
{
    struct Case {
        const char* name;
        const char* stormFrom; // the storm's sender
        const char* stormCaller;
        const char* otherFrom; // a caller that is not the storm, calling during it
        const char* otherCaller;
    };
    const Case cases[] = {
        {"a stranger's storm", "127.0.0.9:5080", "bob", "127.0.0.1:5080", "carol"},
        {"one caller's storm through our proxy", "127.0.0.1:5070", "mallory", "127.0.0.1:5070", "carol"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Start();
        const auto storm = [&](int i) { return "storm-" + std::to_string(i); };
        int sent = 0;
        for (uint64_t at = 0; at < kStormMs; at += kStepMs) {
            const int until = static_cast<int>(kStormInvites * std::min(at + kStepMs, kStormMs) / kStormMs);
            for (; sent < until; ++sent)
                Deliver(Invite(storm(sent), c.stormCaller), c.stormFrom);
            if (at == kStormMs / 2 / kStepMs * kStepMs) {
                // Another caller in the storm's midst rings at once.
                Deliver(Invite("other-call", c.otherCaller), c.otherFrom);
                EXPECT_LE(TimeUntilRinging("other-call", kStepMs), kStepMs);
            }
            if (at + kStepMs < kStormMs)
                Tick(kStepMs);
        }
        // The storm is refused: what it got in is a few calls, none of which still rings.
        uint32_t kept = 0;
        uint32_t ringing = 0;
        for (int i = 0; i < kStormInvites; ++i) {
            if (m_sip->Dialogs().Find(CQzString(storm(i).c_str())) != nullptr)
                ++kept;
            ringing += m_sip->FindLineByCallId(CQzString(storm(i).c_str())) != nullptr &&
                       !m_sip->FindLineByCallId(CQzString(storm(i).c_str()))->released;
        }
        EXPECT_LE(kept, CZelSIPFloodGuard::kCallsPerWindow);
        EXPECT_EQ(ringing, 0u);
        EXPECT_TRUE(Rings("other-call"));
        uint32_t refused = 0;
        for (const std::string& s : TakeSent())
            refused += s == "503 INVITE";
        EXPECT_GE(refused, static_cast<uint32_t>(kStormInvites) - CZelSIPFloodGuard::kCallsPerWindow);

        // The storm's source calls again a second after its storm and rings in time.
        Tick(CZelSIPFloodGuard::kWindowMs);
        Deliver(Invite("after-storm", c.stormCaller), c.stormFrom);
        EXPECT_LE(CZelSIPFloodGuard::kWindowMs + TimeUntilRinging("after-storm", kRingsWithinMs),
                  kRingsWithinMs);
        TearDownComponent();
    }
}
