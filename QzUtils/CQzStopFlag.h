#pragma once
// "This component is stopping": set once, where its stop phase begins, and read by its
// thread, its callbacks and any thread that reaches it to refuse new work. It is never
// cleared; a component that stops is not started again.
#include <atomic>

class CQzStopFlag
{
  public:
    CQzStopFlag() = default;
    CQzStopFlag(const CQzStopFlag&) = delete;
    CQzStopFlag& operator=(const CQzStopFlag&) = delete;

    // Release and acquire: a thread that sees the stop also sees what was done before it began.
    void BeginStopping() { m_stopping.store(true, std::memory_order_release); }
    bool IsStopping() const { return m_stopping.load(std::memory_order_acquire); }

  private:
    std::atomic<bool> m_stopping{false};
};
