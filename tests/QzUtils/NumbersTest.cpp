#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "QzUtils/CQzNumberOccurranceTracker.h"
#include "QzUtils/CQzNumeric.h"
#include "QzUtils/CQzTime.h"
#include "tests/QzUtils/CommaLocale.h"

namespace
{

constexpr int32_t kKeep = 12345;

TEST(Numeric, GetLong)
{
    struct Case {
        const char* text;
        bool ok;
        int32_t value;
    } cases[] = {
        {" 5", false, 0},
        {"5 ", true, 5},
        {"5x", false, 0},
        {"-2147483648", true, -2147483647 - 1},
        {"2147483647", true, 2147483647},
        {"2147483648", false, 0},
        {"-2147483649", false, 0},
        {"-0x10", true, -16},
        {"0x", false, 0},
        {"0x7FFFFFFF", true, 2147483647},
        {"0x80000000", false, 0},
        {"+42", true, 42},
        {"-", false, 0},
        {"+", false, 0},
        {"", false, 0},
        {"-x", false, 0},
        {"00000000001", true, 1},
        {"12345678901", false, 0}, // eleven significant digits
        {"0xfF", true, 255},
        {"1 2", false, 0},
        {"7\t\r\n", true, 7},
        {"99999999999", false, 0},
    };
    for (const auto& c : cases) {
        int32_t value = kKeep;
        EXPECT_EQ(CQzNumeric(c.text).GetLong(value), c.ok) << '"' << c.text << '"';
        EXPECT_EQ(value, c.ok ? c.value : kKeep) << '"' << c.text << '"';
    }
}

TEST(Numeric, GetULongAndUShort)
{
    struct Case {
        const char* text;
        bool ok;
        uint32_t value;
    } cases[] = {
        {" 42", true, 42},
        {"+42", false, 0},
        {"-1", false, 0},
        {"", true, 0},
        {"   ", true, 0},
        {"0xFFFFFFFF", true, 4294967295u},
        {"0x100000000", false, 0},
        {"4294967296", false, 0},
        {"4294967295", true, 4294967295u},
        {"00000000001", true, 1},
        {"0x000000001", true, 1},
        {"12 ", true, 12},
        {"12 3", false, 0},
        {"1.5", false, 0},
    };
    for (const auto& c : cases) {
        uint32_t value = kKeep;
        EXPECT_EQ(CQzNumeric(c.text).GetULong(value), c.ok) << '"' << c.text << '"';
        EXPECT_EQ(value, c.ok ? c.value : uint32_t{kKeep}) << '"' << c.text << '"';
    }
    uint16_t port = 7;
    EXPECT_FALSE(CQzNumeric("65536").GetUShort(port));
    EXPECT_EQ(port, 7);
    EXPECT_TRUE(CQzNumeric("65535").GetUShort(port));
    EXPECT_EQ(port, 65535);
}

TEST(Numeric, FlagsAndForcedRadix)
{
    CQzNumeric strict("5 ");
    strict.SetNoTrailingBlanks(true);
    int32_t value = 0;
    EXPECT_FALSE(strict.GetLong(value));
    uint32_t u = 9;
    CQzNumeric blanks("  ");
    blanks.SetNoTrailingBlanks(true);
    EXPECT_FALSE(blanks.GetULong(u));
    EXPECT_EQ(u, 9u);

    CQzNumeric hex("ff");
    hex.SetRadix(16);
    EXPECT_TRUE(hex.GetLong(value));
    EXPECT_EQ(value, 255);
    EXPECT_TRUE(hex.GetULong(u));
    EXPECT_EQ(u, 255u);
    CQzNumeric prefixed("0x10");
    prefixed.SetRadix(16); // a forced radix takes no prefix
    EXPECT_FALSE(prefixed.GetULong(u));
    CQzNumeric decimal("0x10");
    decimal.SetRadix(10);
    EXPECT_FALSE(decimal.GetLong(value));
}

TEST(Numeric, GetInt64NeverWraps)
{
    struct Case {
        const char* text;
        bool ok;
        uint64_t value;
    } cases[] = {
        {"12 34", true, 12},
        {"12a", false, 0},
        {"", true, 0},
        {" 7", true, 0},
        {"18446744073709551615", true, 18446744073709551615ull},
        {"18446744073709551616", false, 0},
        {"99999999999999999999", false, 0},
        {"123456789012", true, 123456789012ull},
        {"-1", false, 0},
    };
    for (const auto& c : cases) {
        uint64_t value = 5;
        EXPECT_EQ(CQzNumeric(c.text).GetInt64(value), c.ok) << c.text;
        EXPECT_EQ(value, c.value) << c.text; // 0 on failure
    }
    CQzNumeric strict("12 ");
    strict.SetNoTrailingBlanks(true);
    uint64_t value = 5;
    EXPECT_FALSE(strict.GetInt64(value));
    EXPECT_EQ(value, 0u);
}

TEST(Numeric, FloatingInTheCLocale)
{
    double d = -1;
    EXPECT_TRUE(CQzNumeric("0.8").GetDouble(d));
    EXPECT_DOUBLE_EQ(d, 0.8);
    EXPECT_TRUE(CQzNumeric("  -2.5e3xyz").GetDouble(d));
    EXPECT_DOUBLE_EQ(d, -2500.0);
    EXPECT_TRUE(CQzNumeric("abc").GetDouble(d));
    EXPECT_DOUBLE_EQ(d, 0.0);
    float f = 0;
    EXPECT_TRUE(CQzNumeric("1.25").GetFloat(f));
    EXPECT_FLOAT_EQ(f, 1.25f);
}

TEST(Numeric, DecimalPointWhateverTheProcessLocale)
{
    CommaLocale comma;
    if (!comma.Active())
        GTEST_SKIP() << "localedef could not build a locale with a decimal comma";
    ASSERT_DOUBLE_EQ(std::strtod("0.8", nullptr), 0.0); // the process locale really is in force
    double d = 0;
    EXPECT_TRUE(CQzNumeric("0.8").GetDouble(d));
    EXPECT_DOUBLE_EQ(d, 0.8);
    int32_t value = 0;
    EXPECT_TRUE(CQzNumeric("-0x10").GetLong(value));
    EXPECT_EQ(value, -16);
}

TEST(Numeric, GetGuid)
{
    const GUID expected{0x6870DA88, 0x619D, 0x44C3, {0xA9, 0x87, 0xF8, 0xA6, 0x98, 0x0C, 0x7E, 0xD8}};
    struct Case {
        const char* text;
        bool ok;
    } cases[] = {
        {"{6870DA88-619D-44c3-A987-F8A6980C7ED8}", true},
        {"6870DA88619D44C3A987F8A6980C7ED8", true},
        {"6870da88-619d-44c3-a987-f8a6980c7ed8", true},
        {"{6870DA88-619D-44c3-A987-F8A6980C7ED", false},
        {"{6870DA88-619D-44c3-A987-F8A6980C7EDX}", false},
        {"{6870DA8G-619D-44c3-A987-F8A6980C7ED8}", false},
        {"", false},
    };
    for (const auto& c : cases) {
        GUID guid{1, 2, 3, {4}};
        EXPECT_EQ(CQzNumeric(c.text).GetGuid(guid), c.ok) << c.text;
        EXPECT_TRUE(guid == (c.ok ? expected : GUID_NULL)) << c.text;
    }
    // What a CQzString writes reads back.
    GUID back{};
    EXPECT_TRUE(CQzNumeric(CQzString(expected)).GetGuid(back));
    EXPECT_TRUE(back == expected);
}

TEST(OccurranceTracker, MarksNumbersIndependently)
{
    CQzNumberOccurranceTracker tracker;
    EXPECT_FALSE(tracker.TestAndSet(1)); // before Init nothing is marked
    EXPECT_FALSE(tracker.TestAndSet(1));
    ASSERT_TRUE(tracker.Init());
    const uint32_t numbers[] = {0, 4095, 4096, 4294967295u, 8, 7};
    for (uint32_t n : numbers)
        EXPECT_FALSE(tracker.TestAndSet(n)) << n;
    for (uint32_t n : numbers) {
        EXPECT_TRUE(tracker.TestAndSet(n)) << n;
        EXPECT_TRUE(tracker.Test(n)) << n;
    }
    for (uint32_t n : {1u, 4094u, 4097u, 4294967294u, 16777216u})
        EXPECT_FALSE(tracker.Test(n)) << n;
    ASSERT_TRUE(tracker.Reset());
    for (uint32_t n : numbers)
        EXPECT_FALSE(tracker.TestAndSet(n)) << n;
    tracker.Free();
    EXPECT_FALSE(tracker.Test(0));
}

SYSTEMTIME Make(int year, int month, int day, int hour, int minute, int second, int ms)
{
    SYSTEMTIME t{};
    t.wYear = static_cast<uint16_t>(year);
    t.wMonth = static_cast<uint16_t>(month);
    t.wDay = static_cast<uint16_t>(day);
    t.wHour = static_cast<uint16_t>(hour);
    t.wMinute = static_cast<uint16_t>(minute);
    t.wSecond = static_cast<uint16_t>(second);
    t.wMilliseconds = static_cast<uint16_t>(ms);
    return t;
}

TEST(NtpTime, KnownStamps)
{
    struct Case {
        SYSTEMTIME time;
        uint32_t seconds;
        uint32_t fraction;
    } cases[] = {
        {Make(1900, 1, 1, 0, 0, 0, 0), 0, 0},
        {Make(1970, 1, 1, 0, 0, 0, 0), 2208988800u, 0},
        {Make(2000, 1, 1, 0, 0, 0, 500), 3155673600u, 2147483648u},
        {Make(2000, 1, 1, 0, 0, 0, 1), 3155673600u, 4294967u},
        {Make(2000, 1, 1, 0, 0, 0, 999), 3155673600u, 4290672329u},
        {Make(2036, 2, 7, 6, 28, 16, 0), 0, 0}, // the first wrap of the seconds
        {Make(2024, 2, 29, 0, 0, 0, 0), 3918153600u, 0},
        {Make(2024, 3, 1, 0, 0, 0, 0), 3918153600u + 86400u, 0},
    };
    for (const auto& c : cases) {
        CQzTime t(c.time);
        EXPECT_EQ(t.seconds, c.seconds) << c.time.wYear << "-" << c.time.wMonth << "-" << c.time.wDay;
        EXPECT_EQ(t.fraction, c.fraction);
    }
    EXPECT_EQ(CQzTime(Make(2000, 1, 1, 0, 0, 0, 500)).ToNtp64(), (uint64_t{3155673600u} << 32) | 2147483648u);
}

TEST(NtpTime, AgreesWithTimegmAcrossTheCalendar)
{
    // Every 13th day from 1901 to 2100, at a varying time of day.
    for (int64_t day = 0; day < 73000; day += 13) {
        const time_t unix = static_cast<time_t>((day - 25202) * 86400 + (day % 86400));
        tm parts{};
        gmtime_r(&unix, &parts);
        SYSTEMTIME t = Make(parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour,
                            parts.tm_min, parts.tm_sec, 0);
        const uint32_t expected = static_cast<uint32_t>(static_cast<int64_t>(unix) + 2208988800ll);
        ASSERT_EQ(CQzTime(t).seconds, expected)
            << parts.tm_year + 1900 << "-" << parts.tm_mon + 1 << "-" << parts.tm_mday;
    }
}

TEST(NtpTime, SystemTimeIsNow)
{
    SYSTEMTIME now{};
    const time_t before = time(nullptr);
    QzGetSystemTime(&now);
    const time_t after = time(nullptr);
    const uint32_t seconds = CQzTime(now).seconds;
    EXPECT_GE(seconds, static_cast<uint32_t>(before + 2208988800ll));
    // time() may read a coarser clock that lags the precise one by a tick.
    EXPECT_LE(seconds, static_cast<uint32_t>(after + 1 + 2208988800ll));
    EXPECT_LT(now.wMilliseconds, 1000);
}

} // namespace
