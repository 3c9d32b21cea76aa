#pragma once
// A component's periodic tick as a timer of its own thread's queue, with slack: a posted
// call (a packet, a frame) that the thread takes shortly before the tick is due takes the
// tick along, so one wake serves both and no timer thread wakes to pass the tick on. The
// tick then keeps to the arrival of that work.
//
// Start, Stop and the destructor run on the owner's thread (the queue's timers are its own).
#include <cstdint>

#include "platform/msg/QzPlatformMsg.h"

class CZelThreadTick
{
  public:
    using Handler = void (*)(void* context);

    // name: the hidden window's class, for diagnostics.
    CZelThreadTick(const char* name, Handler handler, void* context);
    ~CZelThreadTick();
    CZelThreadTick(const CZelThreadTick&) = delete;
    CZelThreadTick& operator=(const CZelThreadTick&) = delete;

    // Runs the tick every intervalMs, up to slackMs early in a wake that took posted work;
    // a running tick stays as it is. False when the queue could not give a timer.
    bool Start(uint32_t intervalMs, uint32_t slackMs);
    void Stop();
    bool IsRunning() const { return m_running; }

  private:
    static intptr_t WindowProc(QzHWND window, uint32_t message, uintptr_t wParam, intptr_t lParam);

    const char* m_name;
    Handler m_handler;
    void* m_context;
    QzHWND m_window = nullptr;
    bool m_running = false;
};
