#pragma once
// The framework's event object: manual-reset, unnamed.
#include "QzUtils/CQzReference.h"
#include "platform/sync/QzPlatformSync.h"

class CQzEvent : public CQzReference
{
  public:
    CQzEvent() = default;
    ~CQzEvent() override;

    // Creates the event (manual-reset, not signalled); true when it exists afterwards.
    bool Create();
    // 0 signalled, 1 time-out, -1 no event. QZ_INFINITE waits without limit; a time-out
    // is measured on the tick source, so a driven clock's advance ends it.
    int32_t Wait(uint32_t timeoutMs);
    bool Set();
    bool Reset();
    void Close();
    bool IsCreated() const { return m_event != nullptr; }

  private:
    QzSyncEvent* m_event = nullptr;
};
