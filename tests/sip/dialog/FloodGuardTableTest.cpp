// The flood guard's table of sources stays within its size whatever comes, and what it
// drops to make room is never a source that floods now; a storm of many sources refuses
// only the sources first heard in it.
#include <gtest/gtest.h>

#include <string>

#include "sip/CZelSIPFloodGuard.h"

namespace
{

using Guard = CZelSIPFloodGuard;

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
    EXPECT_TRUE(guard.OnNewCall("ip:friend", now).admit);
    now += 5000;
    // Forty sources at eight calls a second each: no source floods, all of them together do.
    bool began = false;
    uint32_t admitted = 0;
    const uint64_t stormStart = now;
    for (int round = 0; round < 16; ++round, now += 125) {
        for (int s = 0; s < 40; ++s) {
            const Guard::TVerdict v = guard.OnNewCall("ip:bot-" + std::to_string(s), now);
            EXPECT_FALSE(v.floodBegan);
            began = began || v.stormBegan;
            admitted += v.admit;
        }
        if (round == 12) {
            EXPECT_TRUE(guard.InStorm(now));
            EXPECT_TRUE(guard.IsStormSource("ip:bot-3", now));
            EXPECT_FALSE(guard.IsStormSource("ip:friend", now));
            // The known caller calls on; a new one is the storm's.
            EXPECT_TRUE(guard.OnNewCall("ip:friend", now).admit);
            EXPECT_FALSE(guard.OnNewCall("ip:newcomer", now).admit);
        }
    }
    EXPECT_TRUE(began);
    // What got in is what came before the pace showed a storm.
    EXPECT_LE(admitted, Guard::kStormCallsPerWindow);
    EXPECT_GT(now, stormStart);
    // A window after the storm's end anyone calls again.
    now += Guard::kWindowMs;
    EXPECT_FALSE(guard.InStorm(now));
    EXPECT_TRUE(guard.OnNewCall("ip:newcomer", now).admit);
    EXPECT_TRUE(guard.OnNewCall("ip:bot-3", now).admit);
}

TEST(FloodGuardTable, OneSourcesFloodIsNoStormOfMany)
{
    Guard guard;
    uint64_t now = 7000000;
    for (int i = 0; i < 5000; ++i, now += 1)
        guard.OnNewCall("ip:flooder", now);
    EXPECT_TRUE(guard.IsFlooding("ip:flooder"));
    EXPECT_FALSE(guard.InStorm(now));
    EXPECT_TRUE(guard.OnNewCall("ip:carol", now).admit);
}

TEST(FloodGuardTable, SourcesAreWhatTheSenderCannotForgeAndBoundedWhateverTheViaHolds)
{
    const std::string longHop(60000, 'x');
    // A direct caller by address and port: another port of the same address is another source.
    EXPECT_EQ(ZelFloodSource("192.0.2.5", 5060, false, ""), "ip:192.0.2.5:5060");
    EXPECT_NE(ZelFloodSource("192.0.2.5", 5062, false, ""), ZelFloodSource("192.0.2.5", 5060, false, ""));
    // Through the proxy by the hop it heard the call from; without one, by the proxy.
    const std::string a = ZelFloodSource("192.0.2.9", 5060, true, "198.51.100.7:5060");
    const std::string b = ZelFloodSource("192.0.2.9", 5060, true, "198.51.100.8:5060");
    EXPECT_NE(a, b);
    EXPECT_EQ(ZelFloodSource("192.0.2.9", 5060, true, ""), "ip:192.0.2.9:5060");
    EXPECT_LT(ZelFloodSource("192.0.2.9", 5060, true, longHop).size(), 64u);
}
