#include "QzUtils/CQzMemoryStream.h"

#include <cstring>

#include "QzUtils/CQzErrorStack.h"
#include "QzUtils/QzUtilsHelpers.h"

namespace
{
const uint8_t g_emptyBuffer[1] = {0};
}

CQzMemoryStream::CQzMemoryStream(uint32_t granularity) : m_granularity(granularity == 0 ? 1 : granularity) {}

CQzMemoryStream::~CQzMemoryStream()
{
    Free();
}

const uint8_t* CQzMemoryStream::GetBuffer() const
{
    return m_buffer != nullptr ? m_buffer : g_emptyBuffer;
}

void CQzMemoryStream::Free()
{
    QzFreeAndNull(&m_buffer);
    m_capacity = 0;
    m_size = 0;
    m_readPosition = 0;
}

bool CQzMemoryStream::Reserve(uint32_t bytes)
{
    try {
        uint64_t rounded = (uint64_t(bytes) + m_granularity - 1) / m_granularity * m_granularity;
        if (rounded > UINT32_MAX)
            return false;
        if (m_buffer != nullptr) {
            if (rounded <= m_capacity)
                return true;
            auto* grown = static_cast<uint8_t*>(QzReAlloc(m_buffer, size_t(rounded)));
            if (grown == nullptr)
                return false; // the old buffer and its bytes stay
            m_buffer = grown;
        } else {
            if (rounded == 0)
                return true;
            m_buffer = static_cast<uint8_t*>(QzAlloc(size_t(rounded)));
            if (m_buffer == nullptr)
                return false;
        }
        m_capacity = uint32_t(rounded);
        return true;
    } catch (...) {
        QZ_REPORT_FATAL();
        return false;
    }
}

bool CQzMemoryStream::Write(const void* buffer, uint32_t length, uint32_t* done)
{
    try {
        if (done != nullptr)
            *done = 0;
        if (buffer == nullptr)
            return false;
        if (length == 0)
            return true;
        if (length > UINT32_MAX - m_size)
            return false;
        if (!Reserve(m_size + length) || m_buffer == nullptr || m_capacity - m_size < length)
            return false;
        std::memcpy(m_buffer + m_size, buffer, length);
        m_size += length;
        if (done != nullptr)
            *done = length;
        return true;
    } catch (...) {
        QZ_REPORT_FATAL();
        return false;
    }
}

bool CQzMemoryStream::Read(void* buffer, uint32_t length, uint32_t* done)
{
    try {
        if (done != nullptr)
            *done = 0;
        if (buffer == nullptr)
            return false;
        if (m_buffer != nullptr && length > 0 && m_readPosition < m_size) {
            uint32_t n = m_size - m_readPosition;
            if (n > length)
                n = length;
            std::memcpy(buffer, m_buffer + m_readPosition, n);
            m_readPosition += n;
            if (done != nullptr)
                *done = n;
        }
        return true;
    } catch (...) {
        QZ_REPORT_FATAL();
        return false;
    }
}

bool CQzMemoryStream::Flush()
{
    return true;
}
