#include "QzUtils/CQzMD5.h"

#include <cstring>

#include "QzUtils/QzDigestText.h"
#include "QzUtils/CQzErrorStack.h"

CQzMD5::CQzMD5()
{
    Reset();
}

CQzMD5::~CQzMD5()
{
    std::memset(&m_context, 0, sizeof m_context);
    std::memset(m_digest, 0, sizeof m_digest);
}

void CQzMD5::Reset()
{
    std::memset(&m_context, 0, sizeof m_context);
    std::memset(m_digest, 0, sizeof m_digest);
    QzMd5Init(&m_context);
}

bool CQzMD5::Read(void*, uint32_t, uint32_t* done)
{
    if (done != nullptr)
        *done = 0;
    return false;
}

bool CQzMD5::Write(const void* buffer, uint32_t length, uint32_t* done)
{
    try {
        if (done != nullptr)
            *done = 0;
        if (length == 0)
            return true;
        if (buffer == nullptr)
            return false;
        QzMd5Update(&m_context, buffer, length);
        if (done != nullptr)
            *done = length;
        return true;
    } catch (...) {
        QZ_REPORT_FATAL();
        return false;
    }
}

bool CQzMD5::Flush()
{
    try {
        QzMd5Final(&m_context, m_digest);
        return true;
    } catch (...) {
        QZ_REPORT_FATAL();
        return false;
    }
}

CQzString CQzMD5::GetDigestText() const
{
    return QzDigestToHex(m_digest, QZ_MD5_DIGEST_SIZE);
}
