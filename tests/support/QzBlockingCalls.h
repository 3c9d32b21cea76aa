#pragma once
// For tests and fuzz targets of code that must never block its thread: while a thread is
// armed, the system resolver's look-ups, sleeps and waits with a time-out that it makes
// are counted (they still run). Other threads are not counted. Link
// QzBlockingCalls.cpp into the program: it stands in front of the C library's calls.
#include <cstdint>
#include <string>

struct QzBlockingCallCount {
    uint32_t lookUps = 0; // getaddrinfo, gethostbyname...
    uint32_t sleeps = 0;  // sleep, usleep, nanosleep...
    uint32_t waits = 0;   // poll, select... with a time-out other than 0
    bool Any() const { return lookUps + sleeps + waits != 0; }
    QzBlockingCallCount& operator+=(const QzBlockingCallCount& other)
    {
        lookUps += other.lookUps;
        sleeps += other.sleeps;
        waits += other.waits;
        return *this;
    }
    std::string Text() const
    {
        return std::to_string(lookUps) + " look-ups, " + std::to_string(sleeps) + " sleeps, " +
               std::to_string(waits) + " waits";
    }
};

// Starts counting on the calling thread, from zero.
void QzBlockingCallsArm();
// Stops counting on the calling thread; what was counted since it was armed.
QzBlockingCallCount QzBlockingCallsDisarm();

// While held, the system resolver's look-ups (getaddrinfo) of every thread wait until
// released, as a resolver that hangs would hold them.
void QzBlockingCallsHoldLookUps(bool hold);
// How many look-ups wait in the hold now.
uint32_t QzBlockingCallsHeldLookUps();

// Arms the calling thread for its scope.
class QzBlockingCallScope
{
  public:
    QzBlockingCallScope() { QzBlockingCallsArm(); }
    ~QzBlockingCallScope() { QzBlockingCallsDisarm(); }
    QzBlockingCallScope(const QzBlockingCallScope&) = delete;
    QzBlockingCallScope& operator=(const QzBlockingCallScope&) = delete;
    // What was counted so far.
    QzBlockingCallCount Count() const;
};
