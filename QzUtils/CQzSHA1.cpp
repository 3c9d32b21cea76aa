#include "QzUtils/CQzSHA1.h"

#include <cstring>

#include "QzUtils/QzDigestText.h"
#include "QzUtils/CQzErrorStack.h"

CQzSHA1::CQzSHA1()
{
    Reset();
}

CQzSHA1::~CQzSHA1()
{
    Clear();
}

void CQzSHA1::Reset()
{
    Clear();
    QzSha1Reset(&m_context);
}

void CQzSHA1::Clear()
{
    std::memset(&m_context, 0, sizeof m_context);
    std::memset(m_digest, 0, sizeof m_digest);
}

bool CQzSHA1::Read(void*, uint32_t, uint32_t* done)
{
    if (done != nullptr)
        *done = 0;
    return false;
}

bool CQzSHA1::Write(const void* buffer, uint32_t length, uint32_t* done)
{
    try {
        if (done != nullptr)
            *done = 0;
        if (buffer == nullptr || length == 0)
            return false;
        if (QzSha1Input(&m_context, buffer, length) != QZ_SHA1_SUCCESS)
            return false;
        if (done != nullptr)
            *done = length;
        return true;
    } catch (...) {
        QZ_REPORT_FATAL();
        return false;
    }
}

bool CQzSHA1::Flush()
{
    try {
        uint32_t result = QzSha1Result(&m_context, m_digest);
        std::memset(&m_context, 0, sizeof m_context);
        return result == QZ_SHA1_SUCCESS;
    } catch (...) {
        QZ_REPORT_FATAL();
        return false;
    }
}

CQzString CQzSHA1::ToHexString() const
{
    return QzDigestToHex(m_digest, QZ_SHA1_DIGEST_SIZE);
}
