#pragma once
#include <cstdint>

// Monotonic millisecond clock of the machine (the stand-in of the 32-bit tick counter).
uint32_t QzPlatformTickCount32();

// Full 64-bit monotonic milliseconds since an unspecified start.
uint64_t QzPlatformTickCountMs();

// Tests drive the clock: while it is driven, every tick read (the 32- and 64-bit
// counts, and through them the framework's tick count, window timers and timer
// service) returns the driven value, which moves only when the test advances it.
// Advancing wakes every thread that waits on a message queue, so their timers are
// checked against the new time at once.
void QzPlatformClockDrive(uint64_t startMs);
void QzPlatformClockAdvance(uint64_t ms);
void QzPlatformClockRelease();
bool QzPlatformClockIsDriven();

// Called after every advance of a driven clock (the message layer wakes its queues, the
// timer service its threads). Adding a hook twice adds it once; there is room for four.
using QzPlatformClockAdvanceHook = void (*)();
bool QzPlatformClockAddAdvanceHook(QzPlatformClockAdvanceHook hook);

// Sleeps the calling thread.
void QzPlatformSleepMs(uint32_t ms);

// A calendar time (the stand-in of the platform's SYSTEMTIME); the day of the week
// counts from Sunday = 0.
struct SYSTEMTIME {
    uint16_t wYear;
    uint16_t wMonth; // 1 to 12
    uint16_t wDayOfWeek;
    uint16_t wDay;
    uint16_t wHour;
    uint16_t wMinute;
    uint16_t wSecond;
    uint16_t wMilliseconds; // 0 to 999
};

// The current calendar time in UTC, to the millisecond.
void QzPlatformGetSystemTime(SYSTEMTIME* time);
