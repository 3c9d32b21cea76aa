// The flood guard's table of sources stays within its size whatever comes, and what it
// drops to make room is never a source that floods now.
#include <gtest/gtest.h>

#include <string>

#include "sip/CZelSIPFloodGuard.h"

namespace
{

using EVerdict = CZelSIPFloodGuard::EVerdict;

// Floods the source at now: one call more than a window allows.
void Flood(CZelSIPFloodGuard& guard, const std::string& source, uint64_t now)
{
    for (uint32_t i = 0; i <= CZelSIPFloodGuard::kCallsPerWindow; ++i)
        guard.OnNewCall(source, now);
}

} // namespace

TEST(FloodGuardTable, StrangersWithoutEndFillNoMoreThanTheTableAndNeverFreeAFloodingSource)
{
    CZelSIPFloodGuard guard;
    uint64_t now = 1000000;
    Flood(guard, "ip:192.0.2.1", now);
    ASSERT_TRUE(guard.IsFlooding("ip:192.0.2.1"));
    // A stranger a millisecond for 20,000 calls, the flooding source still at it.
    for (int i = 0; i < 20000; ++i) {
        EXPECT_EQ(guard.OnNewCall("ip:stranger-" + std::to_string(i), ++now), EVerdict::Admit);
        if (i % 50 == 0) {
            EXPECT_EQ(guard.OnNewCall("ip:192.0.2.1", now), EVerdict::Refuse);
        }
        ASSERT_LE(guard.GetCount(), CZelSIPFloodGuard::kMaxSources);
    }
    EXPECT_TRUE(guard.IsFlooding("ip:192.0.2.1"));
}

TEST(FloodGuardTable, ASourceFloodsOnTheCallBeyondTheWindowsAndStopsOnceItSlowed)
{
    CZelSIPFloodGuard guard;
    const uint64_t start = 5000000;
    for (uint32_t i = 0; i < CZelSIPFloodGuard::kCallsPerWindow; ++i)
        EXPECT_EQ(guard.OnNewCall("s", start + i), EVerdict::Admit);
    EXPECT_EQ(guard.OnNewCall("s", start + 20), EVerdict::Trip);
    // Refused calls count: at twenty a second the source stays refused.
    uint64_t at = start + 20;
    for (int i = 0; i < 60; ++i)
        EXPECT_EQ(guard.OnNewCall("s", at += 50), EVerdict::Refuse);
    EXPECT_TRUE(guard.IsFlooding("s"));
    // A call a window after its last is a caller's again.
    EXPECT_EQ(guard.OnNewCall("s", at + CZelSIPFloodGuard::kWindowMs), EVerdict::Admit);
    EXPECT_FALSE(guard.IsFlooding("s"));
    // The same pace spread over more than a window is no flood.
    const uint64_t later = at + 10 * CZelSIPFloodGuard::kWindowMs;
    for (uint32_t i = 0; i < 5 * CZelSIPFloodGuard::kCallsPerWindow; ++i)
        EXPECT_EQ(guard.OnNewCall(
                      "t", later + i * (CZelSIPFloodGuard::kWindowMs / CZelSIPFloodGuard::kCallsPerWindow)),
                  EVerdict::Admit);
}

TEST(FloodGuardTable, AProxysCallersAreCountedApartAndBoundedWhateverTheirFrom)
{
    const std::string longFrom(60000, 'x');
    const std::string a = ZelFloodSource("192.0.2.5", true, "mallory@example.test");
    const std::string b = ZelFloodSource("192.0.2.5", true, "carol@example.test");
    EXPECT_NE(a, b);
    EXPECT_EQ(a, ZelFloodSource("192.0.2.5", true, "MALLORY@example.test"));
    EXPECT_EQ(ZelFloodSource("192.0.2.5", false, "mallory@example.test"), "ip:192.0.2.5");
    EXPECT_LT(ZelFloodSource("192.0.2.5", true, longFrom).size(), 64u);
}
