#include "app/CZelSTUNRequest.h"

#include <cstring>

#include "QzNet/CQzConnectionServer.h"
#include "QzUtils/QzOwnedBlock.h"
#include "QzUtils/QzUtilsHelpers.h"
#include "app/ZelSettings.h"

CZelSTUNRequest::CZelSTUNRequest()
{
    Reset();
}

void CZelSTUNRequest::Reset()
{
    m_active = false;
    m_finished = false;
    m_mappedPort = 0;
    m_mappedAddress.Clear();
    m_sendCount = 0;
    m_servers.RemoveAll();
    m_asked.RemoveAll();
    std::memset(m_transactionId, 0, sizeof(m_transactionId));
    m_resendInterval = 200;
    m_tries = 5;
    m_lastSend = 0;
    m_dropped = 0;
}

void CZelSTUNRequest::Start(const CQzList<CQzIPAddress>& servers)
{
    Clear();
    for (const CQzIPAddress& server : servers) {
        CQzIPAddress copy;
        copy.CopyDetached(server);
        m_servers.AddTail(copy);
    }
    if (m_servers.IsEmpty()) {
        Clear();
        return;
    }
    m_active = true;
    GUID id{};
    QzCreateGuid(&id);
    std::memcpy(m_transactionId, &id, sizeof(m_transactionId));
    m_resendInterval = GetSettingInt("STUN:ResendSTUNMessagesFrequencyInMilliseconds", 200);
    m_tries = GetSettingInt("STUN:MaxSTUNMessageRetries", 5);
}

void CZelSTUNRequest::NotifyTimeEvent(uint64_t now, uint32_t connectionId)
{
    if (!m_active || connectionId == 0 || now < m_lastSend + m_resendInterval)
        return;
    uint32_t count = m_servers.GetCount();
    if (uint64_t{m_sendCount} >= uint64_t{m_tries} * count) {
        Clear();
        m_finished = true;
        return;
    }
    auto pos = m_servers.GetHeadPosition();
    for (uint32_t i = m_sendCount % count; i > 0; --i)
        m_servers.GetNext(pos);
    const CQzIPAddress& server = m_servers.GetAt(pos);
    if (!server.IsNull() && server.GetPort() != 0) {
        CZelSTUNMessage request;
        request.type = ZEL_STUN_BINDING_REQUEST;
        std::memcpy(request.transactionId, m_transactionId, sizeof(m_transactionId));
        uint8_t* encoded = nullptr;
        uint32_t length = 0;
        request.Encode(&encoded, &length);
        TQzOwnedBlock<uint8_t> datagram(encoded);
        if (datagram == nullptr)
            return;
        // Its owner gives it the module's connection server.
        CQzConnectionServer* connectionServer = m_connectionServer;
        if (connectionServer == nullptr)
            return;
        m_lastSend = now;
        if (!WasAsked(server)) {
            CQzIPAddress copy;
            copy.CopyDetached(server);
            m_asked.AddTail(copy);
        }
        connectionServer->WriteTo(connectionId, server, datagram.release(), length);
    }
    ++m_sendCount;
}

bool CZelSTUNRequest::WasAsked(const CQzIPAddress& source) const
{
    for (const CQzIPAddress& asked : m_asked) {
        if (asked == source)
            return true;
    }
    return false;
}

bool CZelSTUNRequest::OnPacketArrived(const CQzIPAddress& source, const uint8_t* data, uint32_t length)
{
    if (!m_active)
        return false;
    // Only the servers we sent to answer, with the id we sent, from the port we sent to.
    if (!WasAsked(source)) {
        ++m_dropped;
        return false;
    }
    CZelSTUNMessage answer;
    uint32_t consumed = 0;
    if (!answer.Parse(data, length, &consumed) || !answer.IsValidResponse() || answer.IsErrorResponse() ||
        !answer.HasTransactionId(m_transactionId) || answer.type != ZEL_STUN_BINDING_RESPONSE ||
        answer.mappedAddress.GetPort() == 0 || answer.changedAddress.GetPort() == 0) {
        ++m_dropped;
        return false;
    }
    m_mappedPort = answer.mappedAddress.GetPort();
    m_mappedAddress = answer.mappedAddress;
    m_active = false;
    return true;
}
