#pragma once
// Receiver of timer events. Components hand the timer service their own proxy of this
// interface, so each event runs on the component's thread.
#include "QzUtils/IQzReference.h"

// Reasons of NotifyTimeEvent. After KILLED or REMOVED the id is dead and the service has
// released the sink.
constexpr uint32_t QZ_TIMER_DUE = 0;     // the timer is due
constexpr uint32_t QZ_TIMER_KILLED = 1;  // KillTimer removed it
constexpr uint32_t QZ_TIMER_REMOVED = 2; // a one-shot timer after its event, or the service ended

struct IQzTimerSink : IQzReference {
    QZ_DECLARE_IID("{0748D919-D117-4e0b-9835-04F37942A5E5}");
    virtual int32_t NotifyTimeEvent(uint32_t timerId, uint32_t reason) = 0;
};
