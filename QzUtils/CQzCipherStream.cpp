#include "QzUtils/CQzCipherStream.h"

#include <cstring>

#include "QzUtils/CQzErrorStack.h"

CQzCipherStream::~CQzCipherStream()
{
    // The concrete class flushes in its own destructor; this only drops what is left.
    if (m_stream != nullptr)
        QzReleaseAndNull(&m_stream);
}

void CQzCipherStream::Attach(IQzStream* stream, bool encrypt, QzCipherBlockState* state)
{
    stream->AddRef();
    m_stream = stream;
    m_encrypt = encrypt;
    m_state = state;
}

bool CQzCipherStream::WriteBlock()
{
    uint32_t written = 0;
    while (written < m_state->blockSize) {
        uint32_t done = 0;
        if (!m_stream->Write(m_state->block + written, m_state->blockSize - written, &done) || done == 0) {
            m_state->ended = 1;
            return false;
        }
        written += done;
    }
    return true;
}

bool CQzCipherStream::Write(const void* buffer, uint32_t length, uint32_t* done)
{
    try {
        if (done != nullptr)
            *done = 0;
        if (m_state == nullptr || m_stream == nullptr || !m_encrypt || m_state->ended)
            return false;
        if (buffer == nullptr && length > 0)
            return false;
        const auto* bytes = static_cast<const uint8_t*>(buffer);
        uint32_t taken = 0;
        while (taken < length) {
            uint32_t n = m_state->blockSize - m_state->count;
            if (n > length - taken)
                n = length - taken;
            std::memcpy(m_state->block + m_state->count, bytes + taken, n);
            m_state->count += n;
            taken += n;
            if (m_state->count == m_state->blockSize) {
                CipherBlock(m_state->block);
                m_state->count = 0;
                if (!WriteBlock()) {
                    if (done != nullptr)
                        *done = taken;
                    return false;
                }
            }
        }
        if (done != nullptr)
            *done = length;
        return true;
    } catch (...) {
        QZ_REPORT_FATAL();
        return false;
    }
}

bool CQzCipherStream::Read(void* buffer, uint32_t length, uint32_t* done)
{
    try {
        if (done != nullptr)
            *done = 0;
        if (m_state == nullptr || m_stream == nullptr || m_encrypt || buffer == nullptr)
            return false;
        auto* out = static_cast<uint8_t*>(buffer);
        const uint32_t size = m_state->blockSize;
        uint32_t delivered = 0;
        while (delivered < length) {
            if (m_state->count > 0) {
                // The deciphered bytes still held sit at the end of the block.
                uint32_t n = m_state->count;
                if (n > length - delivered)
                    n = length - delivered;
                std::memcpy(out + delivered, m_state->block + (size - m_state->count), n);
                m_state->count -= n;
                delivered += n;
                continue;
            }
            if (m_state->ended)
                break;
            uint32_t got = 0;
            while (got < size) {
                uint32_t n = 0;
                if (!m_stream->Read(m_state->block + got, size - got, &n)) {
                    m_state->ended = 1;
                    break;
                }
                if (n == 0)
                    break;
                got += n;
            }
            if (got == 0)
                break;
            std::memset(m_state->block + got, 0, size - got);
            CipherBlock(m_state->block);
            m_state->count = size;
        }
        if (done != nullptr)
            *done = delivered;
        return delivered > 0 || !m_state->ended;
    } catch (...) {
        QZ_REPORT_FATAL();
        return false;
    }
}

bool CQzCipherStream::Flush()
{
    bool result = true;
    try {
        if (m_state != nullptr && m_stream != nullptr && m_encrypt && !m_state->ended && m_state->count > 0 &&
            m_state->count < m_state->blockSize) {
            std::memset(m_state->block + m_state->count, 0, m_state->blockSize - m_state->count);
            CipherBlock(m_state->block);
            m_state->count = 0;
            result = WriteBlock();
        }
    } catch (...) {
        QZ_REPORT_FATAL();
        result = false;
    }
    if (m_state != nullptr) {
        m_state = nullptr;
        FreeKeyObject();
    }
    QzReleaseAndNull(&m_stream);
    return result;
}
