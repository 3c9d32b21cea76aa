#pragma once
// Learns the public port a NAT gives one of our UDP sockets: Binding Requests from that
// socket to the STUN servers in turn, resent on a fixed interval, until an answer with
// our transaction id comes back from a server we asked. A plain member of its owner: it
// runs on the owner's thread, sends through the connection server from the owner's
// socket, is stepped by the owner's tick and handed the owner's datagrams; it never
// blocks.
#include <cstdint>

#include "QzNet/CQzIPAddress.h"
#include "QzUtils/CQzList.h"
#include "app/CZelSTUNMessage.h"

class CQzConnectionServer;

class CZelSTUNRequest
{
  public:
    CZelSTUNRequest();

    // Every field 0 or false, no servers, the default resend interval and tries (the
    // connection server set stays).
    void Reset();
    void Clear() { Reset(); }
    // Begins a request to the resolved STUN servers (the owner takes them from the NAT
    // discovery's resolution of the module's list). Without a usable server nothing starts.
    void Start(const CQzList<CQzIPAddress>& servers);
    // The resend step, at every tick of the owner, with the socket to send from.
    void NotifyTimeEvent(uint64_t now, uint32_t connectionId);
    // True when the datagram was the awaited answer and has been used up. The owner
    // passes every datagram of its socket here first.
    bool OnPacketArrived(const CQzIPAddress& source, const uint8_t* data, uint32_t length);

    // The connection server to send through (the owner gives it the module's); none: nothing is sent.
    void SetConnectionServer(CQzConnectionServer* server) { m_connectionServer = server; }

    bool IsActive() const { return m_active; }
    bool IsFinished() const { return m_finished; }
    uint16_t GetMappedPort() const { return m_mappedPort; }
    const CQzIPAddress& GetMappedAddress() const { return m_mappedAddress; }
    uint32_t GetSendCount() const { return m_sendCount; }
    // Datagrams offered while active that were not the answer (strangers, malformed,
    // other transactions).
    uint32_t GetDroppedCount() const { return m_dropped; }
    const uint8_t* GetTransactionId() const { return m_transactionId; }

  private:
    bool WasAsked(const CQzIPAddress& source) const;

    bool m_active = false;
    bool m_finished = false;
    uint16_t m_mappedPort = 0;
    CQzIPAddress m_mappedAddress;
    uint32_t m_sendCount = 0;
    CQzList<CQzIPAddress> m_servers;
    CQzList<CQzIPAddress> m_asked; // servers a request went to
    uint8_t m_transactionId[ZEL_STUN_TRANSACTION_ID_SIZE] = {};
    uint32_t m_resendInterval = 200;
    uint32_t m_tries = 5;
    uint64_t m_lastSend = 0;
    uint32_t m_dropped = 0;
    CQzConnectionServer* m_connectionServer = nullptr;
};
