#include "platform/time/QzPlatformTime.h"

#include <atomic>
#include <chrono>
#include <ctime>
#include <thread>

namespace
{

std::atomic<bool> g_driven{false};
std::atomic<uint64_t> g_drivenMs{0};
constexpr size_t kMaxAdvanceHooks = 4;
std::atomic<QzPlatformClockAdvanceHook> g_advanceHooks[kMaxAdvanceHooks]{};

void NotifyAdvance()
{
    for (auto& slot : g_advanceHooks) {
        if (QzPlatformClockAdvanceHook hook = slot.load())
            hook();
    }
}

} // namespace

void QzPlatformClockDrive(uint64_t startMs)
{
    g_drivenMs.store(startMs);
    g_driven.store(true);
    NotifyAdvance();
}

void QzPlatformClockAdvance(uint64_t ms)
{
    g_drivenMs.fetch_add(ms);
    NotifyAdvance();
}

void QzPlatformClockRelease()
{
    g_driven.store(false);
    NotifyAdvance();
}

bool QzPlatformClockIsDriven()
{
    return g_driven.load();
}

bool QzPlatformClockAddAdvanceHook(QzPlatformClockAdvanceHook hook)
{
    for (auto& slot : g_advanceHooks) {
        QzPlatformClockAdvanceHook expected = nullptr;
        if (slot.load() == hook || slot.compare_exchange_strong(expected, hook) || expected == hook)
            return true;
    }
    return false;
}

uint64_t QzPlatformTickCountMs()
{
    if (g_driven.load())
        return g_drivenMs.load();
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

void QzPlatformGetSystemTime(SYSTEMTIME* time)
{
    if (time == nullptr)
        return;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm parts{};
    gmtime_r(&now.tv_sec, &parts);
    time->wYear = static_cast<uint16_t>(parts.tm_year + 1900);
    time->wMonth = static_cast<uint16_t>(parts.tm_mon + 1);
    time->wDayOfWeek = static_cast<uint16_t>(parts.tm_wday);
    time->wDay = static_cast<uint16_t>(parts.tm_mday);
    time->wHour = static_cast<uint16_t>(parts.tm_hour);
    time->wMinute = static_cast<uint16_t>(parts.tm_min);
    time->wSecond = static_cast<uint16_t>(parts.tm_sec > 59 ? 59 : parts.tm_sec); // no leap second
    time->wMilliseconds = static_cast<uint16_t>(now.tv_nsec / 1000000);
}
