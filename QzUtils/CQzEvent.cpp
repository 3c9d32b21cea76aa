#include "QzUtils/CQzEvent.h"

#include <new>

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
    return m_event->Wait(timeoutMs) == QZ_WAIT_SIGNALLED ? 0 : 1;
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
