#include "QzUtils/CQzEvent.h"

#include <new>

#include "platform/time/QzPlatformTime.h"

CQzEvent::~CQzEvent()
{
    Close();
}

bool CQzEvent::Create()
{
    if (m_event == nullptr)
        m_event = new (std::nothrow) QzSyncEvent(true, false);
    return m_event != nullptr;
}

int32_t CQzEvent::Wait(uint32_t timeoutMs)
{
    if (m_event == nullptr)
        return -1;
    const int32_t result = timeoutMs == QZ_INFINITE
                               ? m_event->Wait(QZ_INFINITE)
                               : m_event->WaitUntilTick(QzPlatformTickCountMs() + timeoutMs);
    return result == QZ_WAIT_SIGNALLED ? 0 : 1;
}

bool CQzEvent::Set()
{
    if (m_event == nullptr)
        return false;
    m_event->Set();
    return true;
}

bool CQzEvent::Reset()
{
    if (m_event == nullptr)
        return false;
    m_event->Reset();
    return true;
}

void CQzEvent::Close()
{
    delete m_event;
    m_event = nullptr;
}
