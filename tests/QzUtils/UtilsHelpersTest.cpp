#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "QzUtils/QzUtilsHelpers.h"

TEST(Heap, BlocksAreZeroedAligned16AndSized)
{
    for (size_t size : {size_t{0}, size_t{1}, size_t{15}, size_t{16}, size_t{4097}}) {
        auto* p = static_cast<uint8_t*>(QzAlloc(size));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
        EXPECT_EQ(QzBlockSize(p), size);
        for (size_t i = 0; i < size; ++i)
            ASSERT_EQ(p[i], 0);
        QzFree(p);
    }
    EXPECT_EQ(QzAlloc(SIZE_MAX), nullptr);
    EXPECT_EQ(QzAllocArray(SIZE_MAX / 2, 4), nullptr);
}

TEST(Heap, ReAllocKeepsOldBytesAndZeroesGrowth)
{
    auto* p = static_cast<uint8_t*>(QzReAlloc(nullptr, 8));
    ASSERT_NE(p, nullptr);
    std::memset(p, 0xAB, 8);
    p = static_cast<uint8_t*>(QzReAlloc(p, 64));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(QzBlockSize(p), 64u);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(p[i], 0xAB);
    for (int i = 8; i < 64; ++i)
        EXPECT_EQ(p[i], 0);
    // Shrink then grow again: the regrown tail must be zero, not the old 0xAB.
    std::memset(p, 0xCD, 64);
    p = static_cast<uint8_t*>(QzReAlloc(p, 4));
    p = static_cast<uint8_t*>(QzReAlloc(p, 32));
    for (int i = 4; i < 32; ++i)
        EXPECT_EQ(p[i], 0);
    QzFree(p);
}

TEST(Heap, FreeAndNullOfNullAndSet)
{
    QzFree(nullptr);
    char* none = nullptr;
    QzFreeAndNull(&none);
    EXPECT_EQ(none, nullptr);
    char* some = QzStrDup("x");
    QzFreeAndNull(&some);
    EXPECT_EQ(some, nullptr);
}

TEST(Heap, StrDup)
{
    EXPECT_EQ(QzStrDup(nullptr), nullptr);
    char* empty = QzStrDup("");
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(QzBlockSize(empty), 1u);
    EXPECT_EQ(empty[0], '\0');
    QzFree(empty);
    char* s = QzStrDup("sip:alice@example.com");
    EXPECT_STREQ(s, "sip:alice@example.com");
    QzFree(s);
}

TEST(AnsiToWide, Windows1252Table)
{
    EXPECT_EQ(QzAnsiToWide(nullptr), nullptr);
    const char text[] = "A\x80\x81\x8D\x8F\x90\x9D\x9F\xA0\xE9\xFF";
    char16_t* w = QzAnsiToWide(text);
    ASSERT_NE(w, nullptr);
    const char16_t expected[] = {u'A',   0x20AC, 0x0081, 0x008D, 0x008F, 0x0090,
                                 0x009D, 0x0178, 0x00A0, 0x00E9, 0x00FF, 0};
    for (size_t i = 0; i < sizeof(expected) / sizeof(expected[0]); ++i)
        EXPECT_EQ(w[i], expected[i]) << i;
    QzFree(w);
    for (int c = 1; c < 256; ++c)
        EXPECT_EQ(QzWideCharToAnsi(QzAnsiCharToWide(static_cast<uint8_t>(c))), c);
    EXPECT_EQ(QzWideCharToAnsi(0x4E2D), 0);
}

TEST(Clock, TickCount64IsMonotonic)
{
    uint64_t last = QzGetTickCount64();
    EXPECT_GT(last, 0u);
    for (int i = 0; i < 1000; ++i) {
        uint64_t now = QzGetTickCount64();
        ASSERT_GE(now, last);
        last = now;
    }
}

TEST(Interlocked, CountsFromManyThreads)
{
    volatile int32_t counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; ++i) {
                QzInterlockedIncrement(&counter);
                QzInterlockedIncrement(&counter);
                QzInterlockedDecrement(&counter);
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(counter, 40000);
    EXPECT_EQ(QzGetOSClass(), 0u);
}

TEST(Random, RangeStaysInBounds)
{
    std::set<uint32_t> seen;
    for (int i = 0; i < 2000; ++i) {
        uint32_t r = QzRandomRange(6, 1);
        ASSERT_GE(r, 1u);
        ASSERT_LE(r, 5u);
        seen.insert(r);
    }
    EXPECT_EQ(seen.size(), 5u);
    EXPECT_EQ(QzRandomRange(7, 7), 7u);
    EXPECT_LT(QzRandomRange(0xFFFFFFFFu, 0), 0xFFFFFFFFu);
    EXPECT_FALSE(QzRandomBytes(nullptr, 4));
}

TEST(Random, GuidsAreFreshVersion4)
{
    GUID a{}, b{};
    EXPECT_EQ(QzCreateGuid(&a), S_OK);
    EXPECT_EQ(QzCreateGuid(&b), S_OK);
    EXPECT_NE(a, b);
    EXPECT_EQ(a.Data3 >> 12, 4);
    EXPECT_EQ(a.Data4[0] & 0xC0, 0x80);
    EXPECT_EQ(QzCreateGuid(nullptr), E_INVALIDARG);
}

TEST(ReverseBytes, CopiesBackwardsAndIgnoresNull)
{
    const uint8_t src[4] = {1, 2, 3, 4};
    uint8_t dst[4] = {9, 9, 9, 9};
    QzReverseBytes(dst, src, 4);
    EXPECT_EQ(dst[0], 4);
    EXPECT_EQ(dst[3], 1);
    uint8_t untouched[4] = {9, 9, 9, 9};
    QzReverseBytes(untouched, nullptr, 4);
    QzReverseBytes(nullptr, src, 4);
    QzReverseBytes(untouched, src, 0);
    EXPECT_EQ(untouched[0], 9);
    uint32_t host = 0x11223344, wire = 0;
    QzReverseBytes(&wire, &host, 4);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(&wire)[0], 0x11);
}

namespace
{
int g_hookCalls = 0;
}

TEST(HelpersLifetime, LastExitRunsHookOnce)
{
    g_hookCalls = 0;
    QzSetLastExitHook([] { ++g_hookCalls; });
    int32_t before = QzUtilsHelpersUsers();
    QzUtilsHelpersInit();
    QzUtilsHelpersInit();
    QzUtilsHelpersExit();
    EXPECT_EQ(g_hookCalls, 0);
    QzUtilsHelpersExit();
    EXPECT_EQ(QzUtilsHelpersUsers(), before);
    EXPECT_EQ(g_hookCalls, before == 0 ? 1 : 0);
    QzSetLastExitHook(nullptr);
}
