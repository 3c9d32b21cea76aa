#include "QzNet/CQzSocketBuffer.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "QzNet/CQzConnectionServer.h"
#include "QzUtils/CQzErrorStack.h"
#include "QzNet/CQzNetModule.h"
#include "QzUtils/QzUtilsHelpers.h"

namespace
{

constexpr uint32_t kCompactAt = 10240;
constexpr uint32_t kFirstChunk = 500;
constexpr uint32_t kChunkStep = 1024;
constexpr uint32_t kLargestChunk = 20000;

char g_emptyText[1] = {0};

} // namespace

CQzSocketBuffer::CQzSocketBuffer(uint32_t receiveMaximum, uint32_t sendMaximum)
    : m_receiveMaximum(receiveMaximum), m_sendMaximum(sendMaximum)
{
}

CQzSocketBuffer::~CQzSocketBuffer()
{
    QzFree(m_receive.block);
    QzFree(m_send.block);
    m_receive = Area();
    m_send = Area();
}

char* CQzSocketBuffer::GetData()
{
    if (m_receive.block == nullptr)
        return g_emptyText;
    m_receive.block[m_receive.pos + m_receive.fill] = 0;
    return reinterpret_cast<char*>(m_receive.block + m_receive.pos);
}

const uint8_t* CQzSocketBuffer::GetSendData() const
{
    return m_send.block != nullptr ? m_send.block + m_send.pos : nullptr;
}

void CQzSocketBuffer::ConsumeArea(Area& area, uint32_t count)
{
    if (area.block == nullptr)
        return;
    if (count >= area.fill) {
        area.fill = 0;
        area.pos = 0;
        return;
    }
    if (area.pos > kCompactAt || count == 0) {
        std::memmove(area.block, area.block + area.pos + count, area.fill - count);
        area.pos = 0;
    } else {
        area.pos += count;
    }
    area.fill -= count;
    if (static_cast<uint64_t>(area.pos) + area.fill + kCompactAt < area.alloc) {
        const uint32_t alloc = area.pos + area.fill;
        auto* block = static_cast<uint8_t*>(QzReAlloc(area.block, size_t{alloc} + 1));
        if (block != nullptr) {
            area.block = block;
            area.alloc = alloc;
        }
    }
}

void CQzSocketBuffer::Consume(uint32_t count)
{
    ConsumeArea(m_receive, count);
}

void CQzSocketBuffer::ConsumeSent(uint32_t count)
{
    ConsumeArea(m_send, count);
}

void CQzSocketBuffer::Reset()
{
    Consume(m_receive.fill);
    ConsumeSent(m_send.fill);
}

bool CQzSocketBuffer::CanQueue(uint32_t count) const
{
    if (FreeSpace(m_send) >= count)
        return true;
    const uint64_t need = uint64_t{m_send.pos} + m_send.alloc + count;
    return need <= m_receiveMaximum && need <= m_sendMaximum;
}

bool CQzSocketBuffer::MakeRoom(Area& area, uint32_t count, uint32_t maximum)
{
    if (area.block == nullptr) {
        // The cap holds for the first bytes too.
        if (count > maximum)
            return false;
        auto* block = static_cast<uint8_t*>(QzAlloc(size_t{count} + 1));
        if (block == nullptr)
            return false;
        area.block = block;
        area.fill = 0;
        area.pos = 0;
        area.alloc = count;
        return true;
    }
    if (FreeSpace(area) >= count)
        return true;
    ConsumeArea(area, 0);
    const uint64_t need = uint64_t{area.fill} + area.pos + count;
    if (need > maximum)
        return false;
    auto* block = static_cast<uint8_t*>(QzReAlloc(area.block, static_cast<size_t>(need) + 1));
    if (block == nullptr)
        return false;
    area.block = block;
    area.alloc = static_cast<uint32_t>(need);
    return true;
}

void CQzSocketBuffer::TraceRefusal(const char* prefix, const Area& area, uint32_t wanted, bool withValue,
                                   int64_t value)
{
    if (!QzErrorSinkLoaded())
        return;
    std::string text = prefix;
    if (withValue)
        text += std::to_string(value);
    text += " ALLOC=" + std::to_string(area.alloc) + " SEND=" + std::to_string(wanted) +
            " POS=" + std::to_string(area.pos) + " FILL=" + std::to_string(area.fill);
    QzNetTrace(text.c_str());
}

bool CQzSocketBuffer::AsyncRecv(CQzSocket& socket, uint32_t wanted, uint32_t* received)
{
    if (received != nullptr)
        *received = 0;
    try {
        if (wanted == 0) {
            if (m_receiveChunk <= kFirstChunk)
                m_receiveChunk = kFirstChunk;
            wanted = m_receiveChunk;
        }
        if (!MakeRoom(m_receive, wanted, m_receiveMaximum)) {
            TraceRefusal("CQzSocketBuffer::AsyncRecv(...) failed - HUGE BUFFER -  SOCKET=", m_receive, wanted,
                         true, socket.GetHandle());
            return false;
        }
        uint32_t count = 0;
        if (!socket.Recv(m_receive.block + m_receive.pos + m_receive.fill, FreeSpace(m_receive), count, 0))
            return false;
        m_receive.fill += count;
        if (received != nullptr)
            *received = count;
        if (m_receive.fill >= m_receiveChunk && m_receiveChunk < kLargestChunk) {
            m_receiveChunk += kChunkStep;
            if (m_receiveChunk > kLargestChunk)
                m_receiveChunk = kLargestChunk;
        }
        return true;
    } catch (...) {
        QZ_REPORT_FATAL();
    }
    return false;
}

bool CQzSocketBuffer::AsyncSend(CQzSocket& socket, const void* data, uint32_t length, uint32_t& sent)
{
    sent = 0;
    try {
        if (data == nullptr)
            length = 0;
        if (m_send.block == nullptr && length == 0)
            return true;
        if (!MakeRoom(m_send, length, m_sendMaximum)) {
            TraceRefusal("CQzSocketBuffer::AsyncSend(...) failed - HUGE BUFFER -  SOCKET=", m_send, length,
                         true, socket.GetHandle());
            return false;
        }
        if (length > 0) {
            std::memcpy(m_send.block + m_send.pos + m_send.fill, data, length);
            m_send.fill += length;
        }
        if (m_send.fill > 0) {
            uint32_t count = 0;
            if (!socket.Send(m_send.block + m_send.pos, m_send.fill, count, 0))
                return false;
            if (count > 0) {
                sent = count;
                ConsumeSent(count);
            }
        }
        return true;
    } catch (...) {
        QZ_REPORT_FATAL();
    }
    return false;
}

bool CQzSocketBuffer::ExternalAsyncRecv(const void* data, uint32_t length)
{
    try {
        if (data == nullptr || length == 0)
            return true;
        if (!MakeRoom(m_receive, length, m_receiveMaximum)) {
            TraceRefusal("CQzSocketBuffer::ExternalAsyncRecv(...) failed - HUGE BUFFER - ", m_receive, length,
                         false, 0);
            return false;
        }
        std::memcpy(m_receive.block + m_receive.pos + m_receive.fill, data, length);
        m_receive.fill += length;
        return true;
    } catch (...) {
        QZ_REPORT_FATAL();
    }
    return false;
}

bool CQzSocketBuffer::ExternalAsyncSend(CQzConnectionServer* server, uint32_t id, const void* data,
                                        uint32_t length, uint32_t limit)
{
    try {
        if (data == nullptr)
            length = 0;
        if (m_send.block == nullptr && length == 0)
            return true;
        if (!MakeRoom(m_send, length, m_sendMaximum)) {
            TraceRefusal("CQzSocketBuffer::ExternalAsyncSend(...) failed - HUGE BUFFER -  ConnectionID=",
                         m_send, length, true, id);
            return false;
        }
        if (length > 0) {
            std::memcpy(m_send.block + m_send.pos + m_send.fill, data, length);
            m_send.fill += length;
            if (server != nullptr)
                server->CheckSendReady(id);
            return true;
        }
        if (m_send.fill == 0)
            return true;
        uint32_t count = m_send.fill < limit ? m_send.fill : limit;
        if (count == 0)
            count = 1;
        auto* chunk = static_cast<uint8_t*>(QzAlloc(count));
        if (chunk == nullptr)
            return false;
        std::memcpy(chunk, m_send.block + m_send.pos, count);
        if (server != nullptr)
            server->Write(id, chunk, count);
        else
            QzFree(chunk);
        ConsumeSent(count);
        if (m_send.fill > 0 && server != nullptr)
            server->CheckSendReady(id);
        return true;
    } catch (...) {
        QZ_REPORT_FATAL();
    }
    return false;
}

bool CQzSocketBuffer::CopyPendingSend(CQzConnectionServer* server, uint32_t id)
{
    try {
        if (m_send.fill == 0)
            return true;
        auto* copy = static_cast<uint8_t*>(QzAlloc(m_send.fill));
        if (copy == nullptr)
            return false;
        std::memcpy(copy, m_send.block + m_send.pos, m_send.fill);
        const uint32_t count = m_send.fill;
        if (server != nullptr)
            server->Write(id, copy, count);
        else
            QzFree(copy);
        ConsumeSent(count);
        return true;
    } catch (...) {
        QZ_REPORT_FATAL();
    }
    return false;
}
