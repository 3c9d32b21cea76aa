// The flood guard's tables of sources and hosts stay within their size whatever comes, and
// what they drop to make room is never one that floods now; a host gets around its budget
// neither by ports nor by making them known first; a storm of many hosts refuses the hosts
// first heard in it and holds those heard before it to one source's budget.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "sip/CZelSIPFloodGuard.h"

namespace
{

using Guard = CZelSIPFloodGuard;

// Source n of host h (a direct sender's address and port).
std::string Port(const std::string& host, int n)
{
    return ZelFloodSource(host, static_cast<uint16_t>(20000 + n), false, "", "");
}

// Floods the source at now: one call more than a window allows.
void Flood(Guard& guard, const std::string& source, uint64_t now)
{
    for (uint32_t i = 0; i <= Guard::kCallsPerWindow; ++i)
        guard.OnNewCall(source, now);
}

} // namespace

TEST(FloodGuardTable, StrangersWithoutEndFillNoMoreThanTheTableAndNeverFreeAFloodingSource)
{
    Guard guard;
    uint64_t now = 1000000;
    Flood(guard, "ip:192.0.2.1:5060", now);
    ASSERT_TRUE(guard.IsFlooding("ip:192.0.2.1:5060"));
    // The calls it got in before it flooded are a window old when the strangers begin.
    for (const uint64_t begin = now; now - begin < Guard::kWindowMs;)
        EXPECT_FALSE(guard.OnNewCall("ip:192.0.2.1:5060", now += 60).admit);
    // A stranger every 300 ms (below a storm's pace) for 20,000 calls, the flooding source
    // still at it, at one call every 60 ms.
    for (int i = 0; i < 20000; ++i) {
        for (int n = 0; n < 5; ++n)
            EXPECT_FALSE(guard.OnNewCall("ip:192.0.2.1:5060", now += 60).admit);
        EXPECT_TRUE(guard.OnNewCall("ip:stranger-" + std::to_string(i), now).admit);
        ASSERT_LE(guard.GetCount(), Guard::kMaxSources);
    }
    EXPECT_TRUE(guard.IsFlooding("ip:192.0.2.1:5060"));
}

TEST(FloodGuardTable, ASprayOfNewPortsOrHostsFillsNoMoreThanTheTablesAndNeverFreesAFloodingHost)
{
    struct Case {
        const char* name;
        std::function<std::string(int)> stranger; // the source of the i-th
        bool strangersAdmitted;
    };
    const Case cases[] = {
        {"a new host every time",
         [](int i) {
             return Port("10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
                             std::to_string(i % 256),
                         0);
         },
         true},
        {"a new port of one host every time", [](int i) { return Port("192.0.2.77", i); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Guard guard;
        uint64_t now = 1000000;
        // A host flooding on ports of its own, one call each.
        int flooderPort = 0;
        for (uint32_t i = 0; i <= Guard::kHostCallsPerWindow; ++i)
            guard.OnNewCall(Port("192.0.2.1", flooderPort++), now);
        ASSERT_TRUE(guard.IsHostFlooding(Guard::HostOf(Port("192.0.2.1", 0))));
        // A stranger every 300 ms (below a storm's pace), the flooding host still at it.
        for (int i = 0; i < 4 * static_cast<int>(Guard::kMaxHosts + Guard::kMaxSources); ++i) {
            for (int n = 0; n < 5; ++n)
                EXPECT_FALSE(guard.OnNewCall(Port("192.0.2.1", flooderPort++), now += 60).admit);
            const bool admitted = guard.OnNewCall(c.stranger(i), now).admit;
            if (c.strangersAdmitted) {
                EXPECT_TRUE(admitted);
            }
            ASSERT_LE(guard.GetCount(), Guard::kMaxSources);
            ASSERT_LE(guard.GetHostCount(), Guard::kMaxHosts);
        }
        EXPECT_TRUE(guard.IsHostFlooding(Guard::HostOf(Port("192.0.2.1", 0))));
        EXPECT_FALSE(guard.InStorm(now));
    }
}

TEST(FloodGuardTable, OneHostGetsAroundItsBudgetNeitherByPortsNorByMakingThemKnownFirst)
{
    struct Case {
        const char* name;
        int senders;  // each made known by one call at a caller's pace first; 0: none
        int rounds;   // then every sender calls once a round
        int perRound; // senders calling in a round
        uint64_t roundMs;
        std::function<std::string(int round, int sender)> source;
        uint32_t maxAdmitted; // of the rounds' calls
        bool storm;
    };
    const auto host = [](int i) { return "10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256); };
    const Case cases[] = {
        {"one host, one port, three calls a second for a minute", 0, 180, 1, 333,
         [](int, int) { return Port("203.0.113.5", 0); }, Guard::kCallsPerLongWindow, false},
        {"one host, a new port for every call, three a second for a minute", 0, 180, 1, 333,
         [](int round, int) { return Port("203.0.113.5", round); }, Guard::kCallsPerLongWindow, false},
        {"through our proxy, a new port in the hop's Via for every call, three a second for a minute", 0, 180,
         1, 333,
         [](int round, int) {
             return ZelFloodSource("192.0.2.9", 5060, true, "203.0.113.5", std::to_string(20000 + round));
         },
         Guard::kCallsPerLongWindow, false},
        {"200 ports of one host made known by a slow call each, then each at two calls a second for 10 s",
         200, 20, 200, 500, [](int, int sender) { return Port("203.0.113.5", sender); },
         Guard::kHostCallsPerWindow, false},
        {"200 hosts made known by a slow call each, then each at two calls a second for 10 s", 200, 20, 200,
         500, [&](int, int sender) { return Port(host(sender), 0); },
         Guard::kStormCallsPerWindow + Guard::kCallsPerLongWindow, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Guard guard;
        uint64_t now = 1000000;
        for (int s = 0; s < c.senders; ++s, now += 333)
            guard.OnNewCall(c.source(0, s), now);
        now += 20000;
        uint32_t admitted = 0;
        bool storm = false;
        for (int round = 0; round < c.rounds; ++round, now += c.roundMs) {
            for (int s = 0; s < c.perRound; ++s) {
                const Guard::TVerdict v = guard.OnNewCall(c.source(round, s), now);
                admitted += v.admit;
                storm = storm || v.stormBegan;
            }
        }
        EXPECT_LE(admitted, c.maxAdmitted);
        EXPECT_EQ(storm, c.storm);
        // A caller of another host, new to the phone, a window after it.
        now += Guard::kWindowMs;
        EXPECT_TRUE(guard.OnNewCall(Port("198.51.100.1", 0), now).admit);
    }
}

TEST(FloodGuardTable, AHostFloodingOnNewPortsHasAllItsPortsRefusedUntilItSlowsAndNoOtherHost)
{
    Guard guard;
    uint64_t now = 3000000;
    EXPECT_TRUE(guard.OnNewCall(Port("192.0.2.1", 0), now).admit);
    EXPECT_TRUE(guard.OnNewCall(Port("192.0.2.2", 0), now).admit);
    now += Guard::kLongWindowMs;
    // One port a call more than one source may open in a window: the host floods.
    Guard::TVerdict v;
    for (uint32_t n = 1; n <= Guard::kCallsPerWindow + 1; ++n)
        v = guard.OnNewCall(Port("192.0.2.1", static_cast<int>(n)), now += 10);
    EXPECT_FALSE(v.admit);
    EXPECT_TRUE(v.hostFloodBegan);
    EXPECT_FALSE(v.floodBegan);
    // Its port known from before is refused too; another host's is not.
    EXPECT_FALSE(guard.OnNewCall(Port("192.0.2.1", 0), now += 10).admit);
    EXPECT_TRUE(guard.OnNewCall(Port("192.0.2.2", 0), now).admit);
    // Quiet for a long window, it calls again.
    now += Guard::kLongWindowMs;
    EXPECT_TRUE(guard.OnNewCall(Port("192.0.2.1", 0), now).admit);
    EXPECT_FALSE(guard.IsHostFlooding(Guard::HostOf(Port("192.0.2.1", 0))));
}

TEST(FloodGuardTable, ASourceFloodsOnTheCallBeyondTheWindowsAndStopsOnceItSlowed)
{
    Guard guard;
    const uint64_t start = 5000000;
    for (uint32_t i = 0; i < Guard::kCallsPerWindow; ++i)
        EXPECT_TRUE(guard.OnNewCall("s", start + i).admit);
    const Guard::TVerdict trip = guard.OnNewCall("s", start + 20);
    EXPECT_FALSE(trip.admit);
    EXPECT_TRUE(trip.floodBegan);
    // Refused calls count: at twenty a second the source stays refused.
    uint64_t at = start + 20;
    for (int i = 0; i < 60; ++i) {
        const Guard::TVerdict v = guard.OnNewCall("s", at += 50);
        EXPECT_FALSE(v.admit);
        EXPECT_FALSE(v.floodBegan);
    }
    EXPECT_TRUE(guard.IsFlooding("s"));
    // A call a window after its last is a caller's again.
    EXPECT_TRUE(guard.OnNewCall("s", at + Guard::kWindowMs).admit);
    EXPECT_FALSE(guard.IsFlooding("s"));
    // A pace just under the short window's floods once the long window shows it; the
    // long window's pace is no flood however long it goes on.
    const uint64_t later = at + 10 * Guard::kWindowMs;
    const uint64_t shortPace = Guard::kWindowMs / Guard::kCallsPerWindow + 1;
    for (uint32_t i = 0; i < Guard::kCallsPerLongWindow; ++i)
        EXPECT_TRUE(guard.OnNewCall("t", later + i * shortPace).admit);
    EXPECT_TRUE(guard.OnNewCall("t", later + Guard::kCallsPerLongWindow * shortPace).floodBegan);
    const uint64_t longPace = Guard::kLongWindowMs / Guard::kCallsPerLongWindow;
    const uint64_t quiet = later + 2 * Guard::kLongWindowMs;
    for (uint32_t i = 0; i < 5 * Guard::kCallsPerLongWindow; ++i)
        EXPECT_TRUE(guard.OnNewCall("u", quiet + i * longPace).admit);
}

TEST(FloodGuardTable, AStormOfManySourcesRefusesOnlyThoseFirstHeardInItUntilItsPaceFalls)
{
    Guard guard;
    uint64_t now = 9000000;
    // A caller known from before the storm.
    EXPECT_TRUE(guard.OnNewCall(Port("192.0.2.1", 0), now).admit);
    now += 5000;
    // Forty sources at eight calls a second each: no source floods, all of them together do.
    bool began = false;
    uint32_t admitted = 0;
    const uint64_t stormStart = now;
    for (int round = 0; round < 16; ++round, now += 125) {
        for (int s = 0; s < 40; ++s) {
            const Guard::TVerdict v = guard.OnNewCall(Port("10.0.0." + std::to_string(s), 0), now);
            EXPECT_FALSE(v.floodBegan);
            began = began || v.stormBegan;
            admitted += v.admit;
        }
        if (round == 12) {
            EXPECT_TRUE(guard.InStorm(now));
            EXPECT_TRUE(guard.IsStormSource(Port("10.0.0.3", 0), now));
            EXPECT_FALSE(guard.IsStormSource(Port("192.0.2.1", 0), now));
            // The known caller calls on, from its port or another; a new host is the
            // storm's, and so is a new port of the storm's hosts.
            EXPECT_TRUE(guard.OnNewCall(Port("192.0.2.1", 0), now).admit);
            EXPECT_TRUE(guard.OnNewCall(Port("192.0.2.1", 1), now).admit);
            EXPECT_FALSE(guard.OnNewCall(Port("192.0.2.2", 0), now).admit);
            EXPECT_FALSE(guard.OnNewCall(Port("10.0.0.3", 1), now).admit);
        }
    }
    EXPECT_TRUE(began);
    // What got in is what came before the pace showed a storm.
    EXPECT_LE(admitted, Guard::kStormCallsPerWindow);
    EXPECT_GT(now, stormStart);
    // A window after the storm's end anyone calls again.
    now += Guard::kWindowMs;
    EXPECT_FALSE(guard.InStorm(now));
    EXPECT_TRUE(guard.OnNewCall(Port("192.0.2.2", 0), now).admit);
    EXPECT_TRUE(guard.OnNewCall(Port("10.0.0.3", 0), now).admit);
}

TEST(FloodGuardTable, OneSourcesOrOneHostsFloodIsNoStormOfMany)
{
    struct Case {
        const char* name;
        std::function<std::string(int)> source; // of call n
        uint64_t stepMs;                        // between calls
    };
    const Case cases[] = {
        {"one source", [](int) { return Port("192.0.2.66", 0); }, 1},
        {"one host on a new port for every call", [](int n) { return Port("192.0.2.66", n); }, 1},
        {"one host on forty ports", [](int n) { return Port("192.0.2.66", n % 40); }, 1},
        {"one host on three ports known before, each just under a source's pace",
         [](int n) { return Port("192.0.2.66", n % 3); }, 37},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Guard guard;
        uint64_t now = 7000000;
        EXPECT_TRUE(guard.OnNewCall(Port("192.0.2.1", 0), now).admit);
        for (int n = 0; n < 3; ++n)
            guard.OnNewCall(c.source(n), now += 1000);
        now += Guard::kLongWindowMs;
        for (int i = 0; i < 5000; ++i, now += c.stepMs) {
            EXPECT_FALSE(guard.OnNewCall(c.source(i), now).stormBegan);
            // A caller beside it is never taken for part of it.
            if (i % 1000 == 25) {
                EXPECT_TRUE(guard.OnNewCall(Port("192.0.2." + std::to_string(100 + i / 1000), 0), now).admit);
            }
        }
        EXPECT_FALSE(guard.InStorm(now));
        EXPECT_TRUE(guard.OnNewCall(Port("192.0.2.3", 0), now).admit);
    }
}

TEST(FloodGuardTable, SourcesAreWhatTheSenderCannotForgeAndBoundedWhateverTheViaHolds)
{
    const std::string longHop(60000, 'x');
    // A direct caller by address and port: another port of the same address is another
    // source of the same host.
    const std::string direct = ZelFloodSource("192.0.2.5", 5060, false, "", "");
    const std::string otherPort = ZelFloodSource("192.0.2.5", 5062, false, "", "");
    EXPECT_NE(otherPort, direct);
    EXPECT_EQ(Guard::HostOf(otherPort), Guard::HostOf(direct));
    EXPECT_NE(Guard::HostOf(ZelFloodSource("192.0.2.6", 5060, false, "", "")), Guard::HostOf(direct));
    // Through the proxy by the hop it heard the call from, its host by the hop's address
    // alone; a request the proxy sent itself by the proxy.
    const std::string a = ZelFloodSource("192.0.2.9", 5060, true, "198.51.100.7", "5060");
    const std::string aOtherPort = ZelFloodSource("192.0.2.9", 5060, true, "198.51.100.7", "5070");
    const std::string b = ZelFloodSource("192.0.2.9", 5060, true, "198.51.100.8", "5060");
    EXPECT_NE(a, aOtherPort);
    EXPECT_EQ(Guard::HostOf(a), Guard::HostOf(aOtherPort));
    EXPECT_NE(Guard::HostOf(a), Guard::HostOf(b));
    EXPECT_NE(Guard::HostOf(a), Guard::HostOf(ZelFloodSource("192.0.2.9", 5060, false, "", "")));
    EXPECT_EQ(ZelFloodSource("192.0.2.9", 5060, false, "", ""), "ip:192.0.2.9/5060");
    // Whatever the Via holds, the key is short and its host part the one of that hop.
    const std::string longOne = ZelFloodSource("192.0.2.9", 5060, true, longHop, longHop);
    EXPECT_LT(longOne.size(), 128u);
    EXPECT_EQ(Guard::HostOf(ZelFloodSource("192.0.2.9", 5060, true, longHop, "/5060")),
              Guard::HostOf(longOne));
}
