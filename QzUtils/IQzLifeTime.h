#pragma once
// The life-time interface of every component: the registrar broadcasts its phases.
#include "QzUtils/IQzReference.h"

// Phases 0 to 3 arrive as Init, 4 to 7 as Done, any other as Custom. The application
// uses 1 (find peers) and 2 (settings, sockets, timers, windows) at start-up, 5 and 6 at
// shut-down.
struct IQzLifeTime : IQzReference {
    QZ_DECLARE_IID("{6870DA88-619D-44c3-A987-F8A6980C7ED8}");
    virtual int32_t Init(uint32_t phase) = 0;
    virtual int32_t Done(uint32_t phase) = 0;
    virtual int32_t Custom(uint32_t phase) = 0;
};
