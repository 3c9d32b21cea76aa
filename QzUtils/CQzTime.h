#pragma once
// NTP time stamps (RTCP sender reports): seconds since 1900-01-01 00:00:00 UTC, wrapping
// modulo 2^32, and a 32-bit binary fraction of a second.
#include <cstdint>

#include "platform/time/QzPlatformTime.h"

// The current calendar time in UTC (the platform's GetSystemTime).
inline void QzGetSystemTime(SYSTEMTIME* time)
{
    QzPlatformGetSystemTime(time);
}

class CQzTime
{
  public:
    uint32_t seconds = 0;
    uint32_t fraction = 0;

    CQzTime() = default;
    explicit CQzTime(const SYSTEMTIME& time) { FromSystemTime(time); }

    void FromSystemTime(const SYSTEMTIME& time);
    // The 64-bit wire form: seconds in the high word.
    uint64_t ToNtp64() const { return (uint64_t{seconds} << 32) | fraction; }
};
