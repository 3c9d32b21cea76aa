#include "QzUtils/CQzTime.h"

#include <array>

namespace
{

// Entry i is i * 2^32 / 1000, rounded to the nearest integer.
constexpr std::array<uint32_t, 1000> MakeFractionTable()
{
    std::array<uint32_t, 1000> table{};
    for (uint64_t i = 0; i < 1000; ++i)
        table[i] = static_cast<uint32_t>((i * 4294967296ull + 500) / 1000);
    return table;
}
constexpr std::array<uint32_t, 1000> kFraction = MakeFractionTable();
static_assert(kFraction[1] == 4294967u && kFraction[2] == 8589935u && kFraction[500] == 2147483648u &&
              kFraction[999] == 4290672329u);

// Places 1900-01-01 00:00:00 at second 0 for the day count below.
constexpr uint32_t kEpochOffset = 176409344u;

} // namespace

void CQzTime::FromSystemTime(const SYSTEMTIME& time)
{
    // Years start in March, so the leap day is the last day of the year.
    int64_t m;
    int64_t y;
    if (time.wMonth <= 2) {
        m = int64_t{time.wMonth} + 9;
        y = int64_t{time.wYear} - 1;
    } else {
        m = int64_t{time.wMonth} - 3;
        y = time.wYear;
    }
    const int64_t c = y / 100;
    const int64_t r = y - 100 * c;
    const int64_t days = (146097 * c) / 4 + (1461 * r) / 4 + (153 * m + 2) / 5 + time.wDay;
    const int64_t total = ((days * 24 + time.wHour) * 60 + time.wMinute) * 60 + time.wSecond + kEpochOffset;
    seconds = static_cast<uint32_t>(static_cast<uint64_t>(total));
    fraction = kFraction[time.wMilliseconds < 1000 ? time.wMilliseconds : 999];
}
