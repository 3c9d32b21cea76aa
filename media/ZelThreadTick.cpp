#include "media/ZelThreadTick.h"

namespace
{

constexpr uintptr_t kTimerId = 1;

} // namespace

CZelThreadTick::CZelThreadTick(const char* name, Handler handler, void* context)
    : m_name(name), m_handler(handler), m_context(context)
{
}

CZelThreadTick::~CZelThreadTick()
{
    // Off the owner's thread the window cannot go; it then calls nobody.
    if (m_window != nullptr && !QzMsgDestroyWindow(m_window))
        QzMsgSetWindowData(m_window, nullptr);
}

intptr_t CZelThreadTick::WindowProc(QzHWND window, uint32_t message, uintptr_t wParam, intptr_t lParam)
{
    if (message == QZ_WM_TIMER && wParam == kTimerId) {
        if (auto* self = static_cast<CZelThreadTick*>(QzMsgGetWindowData(window)))
            self->m_handler(self->m_context);
        return 0;
    }
    return QzMsgDefWindowProc(window, message, wParam, lParam);
}

bool CZelThreadTick::Start(uint32_t intervalMs, uint32_t slackMs)
{
    if (m_window == nullptr)
        m_window = QzMsgCreateWindow(m_name, &CZelThreadTick::WindowProc, this);
    if (m_window != nullptr && !m_running)
        m_running = QzMsgSetTimerSlack(m_window, kTimerId, intervalMs, slackMs) != 0;
    return m_running;
}

void CZelThreadTick::Stop()
{
    if (m_window != nullptr) {
        QzMsgDestroyWindow(m_window); // its timer goes with it
        m_window = nullptr;
    }
    m_running = false;
}
