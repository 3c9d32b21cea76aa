// A storm of calls ends when it ends, whatever its shape: one source at thousands a second,
// one just under a flood's pace, a new From on every call through the proxy, one host on a
// new port for every call, or forty senders each at a caller's pace. Its calls are never acknowledged nor
// cancelled; at most a few of them ring, another caller rings in its midst (where the storm comes from fewer
// sources than a storm of many), and a new caller rings within 5 s of its end. Whoever
// forges a caller's From, or calls from its address on another port, neither ends that
// caller's call nor gets it refused. Everything runs on the driven clock.
#include <functional>
#include <string>
#include <vector>

#include "sip/CZelSIPFloodGuard.h"
#include "tests/sip/lines/LineFixture.h"

using namespace linetest;

namespace
{

constexpr uint64_t kStepMs = 250; // the component's tick
constexpr uint64_t kRingsWithinMs = 5000;

std::string Replace(std::string text, const std::string& from, const std::string& to)
{
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

} // namespace

// Where an INVITE comes from: the sender's address, and for one through our proxy
// (127.0.0.1:5070) the hop the proxy heard it from, which its Via below the proxy's names.
struct TFrom {
    std::string sender;
    std::string hop; // empty: not through the proxy
    // The hop wrote its address in its Via and the proxy added neither received nor rport.
    bool sentByOnly = false;
};
constexpr const char* kProxy = "127.0.0.1:5070";

class FloodGuard : public LineFixture
{
  protected:
    // An INVITE of the caller (its From user) with an offer, as from sends it.
    std::string Invite(const std::string& callId, const std::string& caller, const TFrom& from) const
    {
        std::string text = Replace(PeerRequest("INVITE", callId, 1, "", PeerSdp("0 101")), "sip:bob@",
                                   "sip:" + caller + "@");
        if (!from.hop.empty()) {
            const std::string& hop = from.hop;
            const std::string host = hop.substr(0, hop.find(':'));
            const std::string port = hop.substr(hop.find(':') + 1);
            const std::string hopVia =
                from.sentByOnly ? hop + ";" : "192.168.1.20:5060;received=" + host + ";rport=" + port + ";";
            text = Replace(text, "Via: SIP/2.0/UDP 127.0.0.1:5080;",
                           std::string("Via: SIP/2.0/UDP ") + kProxy + ";branch=z9hG4bK-p-" + callId +
                               "\r\nVia: SIP/2.0/UDP " + hopVia);
        }
        return text;
    }
    void Send(const std::string& callId, const std::string& caller, const TFrom& from)
    {
        Deliver(Invite(callId, caller, from), from.sender.c_str());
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
    // Statuses we answered INVITEs with since the last Take.
    uint32_t Answered(const char* status)
    {
        uint32_t count = 0;
        for (const std::string& s : TakeSent())
            count += s == std::string(status) + " INVITE";
        return count;
    }
};
// A storm: calls at a pace from each of a number of senders, for a time.
struct TStorm {
    const char* name;
    int sources;
    int callsPerSecond; // of each source
    uint64_t ms;
    // The sender of source i's call n, and the From user of call n.
    std::function<TFrom(int, int)> from; // of source i at its call n
    std::function<std::string(int)> caller;
    // A caller that is no part of it calls in its midst and rings at once (a storm at a
    // pace under the one-second limit takes every line until the long window shows it).
    bool otherRingsDuringIt;
};

TEST_F(FloodGuard, AStormOfAnyShapeLeavesNoLineTakenAndACallerRingsWithinFiveSecondsOfItsEnd)
{
    const auto host = [](int i) { return "127.0.1." + std::to_string(10 + i) + ":5080"; };
    const auto port = [](int n) { return "127.0.0.9:" + std::to_string(6000 + n); };
    const auto hop = [](int i) { return "198.51.100." + std::to_string(10 + i) + ":5060"; };
    const TStorm storms[] = {
        {"a stranger's storm", 1, 1500, 3300,
         [](int, int) {
             return TFrom{"127.0.0.9:5080", ""};
         },
         [](int) { return std::string("bob"); }, true},
        {"one caller's storm through our proxy", 1, 1500, 3300,
         [](int, int) {
             return TFrom{kProxy, "198.51.100.7:5060"};
         },
         [](int) { return std::string("mallory"); }, true},
        {"a storm through our proxy with a new From on every call", 1, 100, 3000,
         [](int, int) {
             return TFrom{kProxy, "198.51.100.7:5060"};
         },
         [](int n) { return "caller" + std::to_string(n); }, true},
        {"a new From on every call through our proxy, nine a second", 1, 9, 4000,
         [](int, int) {
             return TFrom{kProxy, "198.51.100.7:5060"};
         },
         [](int n) { return "caller" + std::to_string(n); }, false},
        {"forty senders at eight calls a second", 40, 8, 4000,
         [&](int i, int) {
             return TFrom{host(i), ""};
         },
         [](int n) { return "caller" + std::to_string(n); }, false},
        {"forty hops behind our proxy at eight calls a second", 40, 8, 4000,
         [&](int i, int) {
             return TFrom{kProxy, hop(i)};
         },
         [](int n) { return "caller" + std::to_string(n); }, false},
        {"ten senders at two calls a second each", 10, 2, 12000,
         [&](int i, int) {
             return TFrom{host(i), ""};
         },
         [](int n) { return "caller" + std::to_string(n); }, false},
        {"one host on a new port for every call, three a second", 1, 3, 60000,
         [&](int, int n) {
             return TFrom{port(n), ""};
         },
         [](int n) { return "caller" + std::to_string(n); }, true},
        {"one hop behind our proxy that writes a new port in its Via on every call, three a second", 1, 3,
         60000,
         [](int, int n) {
             return TFrom{kProxy, "198.51.100.7:" + std::to_string(6000 + n), true};
         },
         [](int n) { return "caller" + std::to_string(n); }, true},
        {"forty ports of one host at eight calls a second", 40, 8, 4000,
         [&](int i, int) {
             return TFrom{port(i), ""};
         },
         [](int n) { return "caller" + std::to_string(n); }, true},
        {"one sender at nine calls a second", 1, 9, 4000,
         [](int, int) {
             return TFrom{"127.0.0.9:5080", ""};
         },
         [](int n) { return "caller" + std::to_string(n); }, false},
    };
    const TFrom other{"127.0.0.1:5080", ""};
    for (const TStorm& storm : storms) {
        SCOPED_TRACE(storm.name);
        Start();
        const auto callId = [](int n) { return "storm-" + std::to_string(n); };
        int sent = 0;
        std::vector<int> sentBy(static_cast<size_t>(storm.sources), 0);
        for (uint64_t at = 0; at < storm.ms; at += kStepMs) {
            // Each source's calls spread over the step.
            for (int s = 0; s < storm.sources; ++s) {
                const int until =
                    static_cast<int>(storm.callsPerSecond * std::min(at + kStepMs, storm.ms) / 1000);
                for (; sentBy[static_cast<size_t>(s)] < until; ++sentBy[static_cast<size_t>(s)], ++sent)
                    Send(callId(sent), storm.caller(sent), storm.from(s, sentBy[static_cast<size_t>(s)]));
            }
            if (storm.otherRingsDuringIt && at == storm.ms / 2 / kStepMs * kStepMs) {
                Send("other-call", "carol", other);
                EXPECT_LE(TimeUntilRinging("other-call", kStepMs), kStepMs);
            }
            if (at + kStepMs < storm.ms)
                Tick(kStepMs);
        }
        // Once it shows, none of what it got in rings on.
        uint32_t ringing = 0;
        for (int n = 0; n < sent; ++n)
            ringing += Rings(callId(n));
        EXPECT_EQ(ringing, 0u);
        if (storm.otherRingsDuringIt) {
            EXPECT_TRUE(Rings("other-call"));
        }
        TakeSent();

        // A caller from elsewhere, new to the phone, a second after the storm.
        Tick(CZelSIPFloodGuard::kWindowMs);
        Send("after-storm", "dave", TFrom{"127.0.0.1:5082", ""});
        EXPECT_LE(CZelSIPFloodGuard::kWindowMs + TimeUntilRinging("after-storm", kRingsWithinMs),
                  kRingsWithinMs);
        EXPECT_EQ(Answered("503"), 0u);
        TearDownComponent();
    }
}

TEST_F(FloodGuard, NoCallerEndsOrRefusesAnotherCallersCall)
{
    struct Case {
        const char* name;
        TFrom friendFrom;
        TFrom forger; // sends the friend's From, a storm of calls
    };
    const Case cases[] = {
        {"the friend's From forged through our proxy",
         {kProxy, "198.51.100.20:5060"},
         {kProxy, "198.51.100.66:5060"}},
        {"from the friend's address on another port", {"127.0.0.1:5080", ""}, {"127.0.0.1:5090", ""}},
        {"from the friend's address on another port behind our proxy",
         {kProxy, "198.51.100.20:5060"},
         {kProxy, "198.51.100.20:5090"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Start();
        const auto attack = [&](int from, int to) {
            for (int n = from; n < to; ++n) {
                Send("forged-" + std::to_string(n), "friend", c.forger);
                if (n % 20 == 19)
                    Tick(kStepMs);
            }
        };
        attack(0, 100);
        EXPECT_GE(Answered("503"), 80u);
        // The friend calls in the midst of it: not refused, and it rings on however
        // long the forger goes on.
        Send("friend-call", "friend", c.friendFrom);
        EXPECT_LE(TimeUntilRinging("friend-call", kStepMs), kStepMs);
        EXPECT_EQ(Answered("503"), 0u);
        attack(100, 300);
        EXPECT_TRUE(Rings("friend-call"));
        TearDownComponent();
    }
}
