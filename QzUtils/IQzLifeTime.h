#pragma once
// The life-time interface of every component: the registrar broadcasts its phases.
#include "QzUtils/IQzReference.h"

// The phases the registrar broadcasts: 0 to 3 arrive as Init, 4 to 7 as Done, any other
// as Custom.
enum EQzLifePhase : uint32_t {
    QZ_PHASE_FIND_PEERS = 1, // each component finds the others
    QZ_PHASE_START = 2,      // settings, sockets, timers, windows
    QZ_PHASE_LAST_INIT = 3,
    QZ_PHASE_STOP = 5,    // work ends; sockets, devices and windows freed, peers released
    QZ_PHASE_RELEASE = 6, // what is left goes
    QZ_PHASE_LAST_DONE = 7,
};

struct IQzLifeTime : IQzReference {
    QZ_DECLARE_IID("{6870DA88-619D-44c3-A987-F8A6980C7ED8}");
    virtual int32_t Init(uint32_t phase) = 0;
    virtual int32_t Done(uint32_t phase) = 0;
    virtual int32_t Custom(uint32_t phase) = 0;
};
