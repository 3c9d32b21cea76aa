#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>

#include "platform/random/QzPlatformRandom.h"
#include "platform/time/QzPlatformTime.h"

TEST(PlatformRandom, GuidCarriesVersion4AndVariantBits)
{
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        uint8_t g[16];
        ASSERT_TRUE(QzPlatformCreateGuid(g));
        EXPECT_EQ(g[7] & 0xF0, 0x40);
        EXPECT_EQ(g[8] & 0xC0, 0x80);
        seen.emplace(reinterpret_cast<char*>(g), 16);
    }
    EXPECT_EQ(seen.size(), 64u);
}

TEST(PlatformRandom, FillsLargeBuffers)
{
    std::vector<uint8_t> a(70000), b(70000);
    ASSERT_TRUE(QzPlatformRandomBytes(a.data(), a.size()));
    ASSERT_TRUE(QzPlatformRandomBytes(b.data(), b.size()));
    EXPECT_NE(a, b);
    EXPECT_TRUE(QzPlatformRandomBytes(nullptr, 0));
}

// Small requests share a block fetched from the kernel: none may be handed the bytes of
// another, also where a request spans the end of one block and the start of the next.
TEST(PlatformRandom, SmallRequestsNeverGetTheSameBytes)
{
    for (size_t size : {size_t{8}, size_t{13}, size_t{64}}) {
        std::set<std::string> seen;
        for (int i = 0; i < 2000; ++i) {
            std::string bytes(size, '\0');
            ASSERT_TRUE(QzPlatformRandomBytes(bytes.data(), bytes.size()));
            seen.insert(bytes);
        }
        EXPECT_EQ(seen.size(), 2000u) << size << "-byte requests";
    }
}

// The tick counts the machine's monotonic milliseconds: held against the standard
// library's steady clock read around it, whatever the load made of the sleep.
TEST(PlatformTime, TickIsMonotonicAndAdvances)
{
    using std::chrono::steady_clock;
    const auto ms = [](steady_clock::duration d) {
        return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
    };
    const auto outerStart = steady_clock::now();
    const uint64_t a = QzPlatformTickCountMs();
    const auto innerStart = steady_clock::now();
    QzPlatformSleepMs(20);
    const auto innerEnd = steady_clock::now();
    const uint64_t b = QzPlatformTickCountMs();
    const auto outerEnd = steady_clock::now();
    ASSERT_GE(b, a);
    EXPECT_GE(b - a + 1, ms(innerEnd - innerStart));
    EXPECT_LE(b - a, ms(outerEnd - outerStart) + 1);
    EXPECT_GT(b, a) << "the sleep did not move the tick";
}
