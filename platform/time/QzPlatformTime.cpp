#include "platform/time/QzPlatformTime.h"

#include <ctime>
#include <thread>
#include <chrono>

uint64_t QzPlatformTickCountMs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

uint32_t QzPlatformTickCount32()
{
    return static_cast<uint32_t>(QzPlatformTickCountMs());
}

void QzPlatformSleepMs(uint32_t ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}
