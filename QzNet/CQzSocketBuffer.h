#pragma once
// The not yet consumed bytes of one TCP connection: a receive area (read, not yet taken)
// and a send area (handed over, not yet sent). Both grow in steps, compact once enough
// lies consumed at the front, shrink when far more is allocated than used, and refuse
// data beyond their maximum.
#include <cstdint>

#include "QzUtils/CQzReference.h"
#include "QzNet/CQzSocket.h"

class CQzConnectionServer;

class CQzSocketBuffer : public CQzReference
{
  public:
    CQzSocketBuffer(uint32_t receiveMaximum, uint32_t sendMaximum);
    ~CQzSocketBuffer() override;

    CQzSocketBuffer(const CQzSocketBuffer&) = delete;
    CQzSocketBuffer& operator=(const CQzSocketBuffer&) = delete;

    // The unread bytes, with a 0 written behind them; "" when nothing was ever held.
    char* GetData();
    uint32_t GetSize() const { return m_receive.fill; }
    void Consume(uint32_t count);
    void ConsumeSent(uint32_t count);
    void Reset();
    bool IsSendEmpty() const { return m_send.fill == 0; }
    uint32_t GetSendSize() const { return m_send.fill; }
    const uint8_t* GetSendData() const;
    bool CanQueue(uint32_t count) const;

    // Served side (the connection server's thread). wanted 0 uses the growing receive
    // chunk. received (when given) tells how many bytes the read brought: 0 means the
    // peer has closed.
    bool AsyncRecv(CQzSocket& socket, uint32_t wanted, uint32_t* received = nullptr);
    // Appends data (may be null) and sends what the socket accepts.
    bool AsyncSend(CQzSocket& socket, const void* data, uint32_t length, uint32_t& sent);

    // Component side: arrived bytes are appended here, outgoing bytes queued and fed to
    // the server one chunk of at most limit bytes per call without data.
    bool ExternalAsyncRecv(const void* data, uint32_t length);
    bool ExternalAsyncSend(CQzConnectionServer* server, uint32_t id, const void* data, uint32_t length,
                           uint32_t limit);
    // Posts every queued byte as one write (before a close).
    bool CopyPendingSend(CQzConnectionServer* server, uint32_t id);

  private:
    struct Area {
        uint8_t* block = nullptr; // alloc + 1 bytes
        uint32_t fill = 0;
        uint32_t alloc = 0;
        uint32_t pos = 0;
    };

    static void ConsumeArea(Area& area, uint32_t count);
    // False when the room would pass maximum (or memory ran out); nothing changes then.
    static bool MakeRoom(Area& area, uint32_t count, uint32_t maximum);
    static uint32_t FreeSpace(const Area& area) { return area.alloc - area.fill - area.pos; }
    void TraceRefusal(const char* prefix, const Area& area, uint32_t wanted, bool withValue, int64_t value);

    Area m_receive;
    Area m_send;
    uint32_t m_receiveMaximum;
    uint32_t m_sendMaximum;
    uint32_t m_receiveChunk = 0;
};
