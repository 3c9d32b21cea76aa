/*
 * Runs one framed client connection at a time over the app's connection server, and finds the
 * servers it may use. ZelReadFrame cuts frames from the receive buffer and opens them with the
 * receive key. CZelFramedClient::ReadFrame adds the envelope lock and the replay check, and
 * ReadFrames hands each frame to the owner before consuming it. Connection and timer callbacks act
 * only when their id matches m_id or the back-off timer. m_generation rises on every close, so a
 * loop that sees it change knows a callback ended the connection. CZelFramedServersLookUp turns a
 * host into an address list, first by a service query and then by a host lookup, driven by Poll or
 * PollOnTimer until Done.
 */
#include "services/CZelFramedClient.h"

#include <arpa/inet.h>

#include "QzNet/CQzConnectionServer.h"
#include "QzNet/CQzDns.h"
#include "QzUtils/CQzTimer.h"
#include "QzUtils/QzUtilsHelpers.h"

namespace
{

// Close value used whenever this client closes a connection itself, its own or a stray one.
constexpr uint32_t kCloseUnknown = 2000;
// Chunk size passed to each ExternalAsyncSend call.
constexpr uint32_t kSendChunk = 30720;
// Send-side capacity given to the socket buffer; droppable messages that do not fit are dropped.
constexpr uint32_t kSendMaximum = 500000;
// IsSilent reports silence after more than 45 seconds without activity.
constexpr uint64_t kWatchdogMs = 45000;
// Service queries try up to six times, 800 ms each, and StartHost gives a host lookup the same
// total: 6 x 800 = 4800 ms.
constexpr uint32_t kSrvTries = 6;
constexpr uint32_t kSrvWaitMs = 800;
// Connection id of the OpenForTest connection; Close and Send keep it away from the connection
// server.
constexpr uint32_t kTestId = 0xFFFFFFF0u;

} // namespace

// Incomplete means the header or body is not all in data yet, so the caller waits for more bytes.
// On Frame, frameLength is the number of bytes to consume.
EZelFrame ZelReadFrame(const uint8_t* data, uint32_t length, const char* keyText, ZelFrame* frame)
{
    uint32_t type = 0, headerLength = 0, bodyLength = 0;
    bool encrypted = false;
    switch (CQzMarshal::ParseHeader(data, length, &type, &headerLength, &bodyLength, &encrypted)) {
    case EQzFrameHeader::Incomplete:
        return EZelFrame::Incomplete;
    case EQzFrameHeader::TooLarge:
        return EZelFrame::TooLarge;
    case EQzFrameHeader::Complete:
        break;
    }
    frame->frameLength = headerLength + bodyLength;
    frame->encrypted = encrypted;
    frame->plain.reset();
    uint8_t* plain = nullptr;
    // OpenFrame's buffer goes into frame->plain even when opening fails, so it is released either
    // way.
    const bool opened = CQzMarshal::OpenFrame(data, frame->frameLength, keyText, &frame->type, &frame->serial,
                                              &plain, &frame->fields, &frame->fieldsLength);
    frame->plain.reset(plain);
    if (!opened)
        return EZelFrame::Bad;
    return EZelFrame::Frame;
}

CZelFramedClient::CZelFramedClient(IZelAppModule& app, IZelFramedClientOwner& owner, IQzTimerSink* timerFace,
                                   IQzConnectionSink* connectionFace, uint32_t receiveMaximum,
                                   bool lockToEnvelope)
    : m_app(app), m_owner(owner), m_timerFace(timerFace), m_connectionFace(connectionFace),
      m_lockToEnvelope(lockToEnvelope)
{
    // receiveMaximum caps the receive buffer, and an arrival larger than the room left makes
    // ExternalAsyncRecv fail.
    m_buffer = new CQzSocketBuffer(receiveMaximum, kSendMaximum);
    m_seen.Init();
}

CZelFramedClient::~CZelFramedClient()
{
    ForgetKeys();
    m_buffer->Release();
}

void CZelFramedClient::SetServers(const CQzList<CQzIPAddress>& servers)
{
    m_servers.RemoveAll();
    for (const CQzIPAddress& server : servers)
        m_servers.AddTail(server);
    // Restarts at index 0, but ConnectNext steps before it picks.
    m_serverIndex = 0;
}

bool CZelFramedClient::ConnectNext()
{
    CQzConnectionServer* server = m_app.GetConnectionServer();
    if (m_stop.IsStopping() || m_servers.IsEmpty() || server == nullptr)
        return false;
    // The index moves before use. With three servers and index 0, the next attempt goes to the
    // second entry; with one server it stays on it. Repeated calls walk round the list.
    m_serverIndex = (m_serverIndex + 1) % m_servers.GetCount();
    CQzIPAddress next;
    uint32_t index = 0;
    for (const CQzIPAddress& entry : m_servers) {
        if (index++ == m_serverIndex) {
            next = entry;
            break;
        }
    }
    if (next.IsNull())
        return false;
    // Any current connection is closed first, raising m_generation, before a new id is taken.
    Close(kCloseUnknown);
    m_id = server->NewConnectionID();
    // Counts as activity, so IsSilent can time out a connect that never completes when
    // pendingCounts is true.
    m_lastActivity = QzGetTickCount64();
    m_serverAddress = next;
    server->Connect(m_id, next, m_connectionFace);
    return true;
}

void CZelFramedClient::Close(uint32_t closeValue)
{
    CancelBackOff();
    // A ReadFrames loop running under a callback sees the new generation and stops at its next
    // check.
    ++m_generation;
    CQzConnectionServer* server = m_app.GetConnectionServer();
    if (m_id != 0 && m_id != kTestId && server != nullptr) {
        // Queued bytes are handed to the connection server before it closes the id.
        m_buffer->CopyPendingSend(server, m_id);
        server->Close(m_id, closeValue);
    }
    m_id = 0;
    m_open = false;
    m_buffer->Reset();
}

bool CZelFramedClient::IsSilent(uint64_t now, bool pendingCounts) const
{
    // Example: activity at 10000 and now 55001 gives 45001 ms, which is over the limit, so the
    // result is true.
    return (m_open || (pendingCounts && m_id != 0)) && now - m_lastActivity > kWatchdogMs;
}

void CZelFramedClient::Shutdown()
{
    CancelBackOff();
    // Once stopping, the callbacks below stop reporting to the owner and BackOff does nothing.
    m_stop.BeginStopping();
}

void CZelFramedClient::BackOff(uint32_t ms)
{
    // Only one back-off timer is kept; a new BackOff replaces the running one.
    CancelBackOff();
    if (m_stop.IsStopping())
        return;
    m_backOffTimer = QzGetTimer()->AddTimer(m_timerFace, ms, false);
    // Without a timer the wait cannot end by itself: it ends now rather than never.
    if (m_backOffTimer == 0)
        m_owner.OnBackOffOver();
}

void CZelFramedClient::CancelBackOff()
{
    if (m_backOffTimer != 0)
        QzGetTimer()->KillTimer(m_backOffTimer);
    m_backOffTimer = 0;
}

void CZelFramedClient::SetSendKey(const CQzString& key)
{
    m_sendKey.Wipe();
    m_sendKey = key;
}

void CZelFramedClient::SetReceiveKey(const CQzString& key)
{
    m_receiveKey.Wipe();
    m_receiveKey = key;
}

void CZelFramedClient::ForgetKeys()
{
    m_sendKey.Wipe();
    m_receiveKey.Wipe();
}

TQzOwnedBlock<uint8_t> CZelFramedClient::MarshalNext(IQzMarshal& message, uint32_t* length)
{
    // Frames go in the envelope only when one is chosen and a send key is set; otherwise they are
    // plain.
    const uint32_t algorithm = (m_envelope != 0 && !m_sendKey.IsEmpty()) ? m_envelope : QZ_MARSHAL_PLAIN;
    // The serial rises before each frame. OnConnection sets 1, so the first frame sent carries 2.
    ++m_serial;
    uint8_t* frame = nullptr;
    const bool made =
        CQzMarshal::MarshalMessage(&message, &frame, length, m_serial, algorithm, m_sendKey.GetString());
    TQzOwnedBlock<uint8_t> owned(frame);
    // A failed marshal yields null, and any partly made frame is freed.
    if (!made)
        owned.reset();
    return owned;
}

CZelFramedClient::ESent CZelFramedClient::Send(IQzMarshal& message, bool droppable)
{
    if (m_stop.IsStopping() || !m_open)
        return ESent::NotSent;
    uint32_t length = 0;
    const TQzOwnedBlock<uint8_t> frame = MarshalNext(message, &length);
    if (frame == nullptr)
        return ESent::NotSent;
    // Only droppable messages are turned away for lack of room. Others go to ExternalAsyncSend,
    // which may refuse them.
    if (droppable && !m_buffer->CanQueue(length))
        return ESent::Dropped;
    CQzConnectionServer* server = m_id == kTestId ? nullptr : m_app.GetConnectionServer();
    const bool queued = m_buffer->ExternalAsyncSend(server, m_id, frame.get(), length, kSendChunk);
    // Set even when the send is refused.
    m_lastSend = QzGetTickCount64();
    return queued ? ESent::Queued : ESent::Refused;
}

EZelFrame CZelFramedClient::ReadFrame(const uint8_t* data, uint32_t length, ZelFrame* frame)
{
    const EZelFrame found = ZelReadFrame(data, length, m_receiveKey.GetString(), frame);
    if (found != EZelFrame::Frame)
        return found;
    // Under the lock, the first encrypted frame on a connection makes every later plain frame Bad.
    // Plain frames before it are accepted.
    if (m_lockToEnvelope) {
        if (frame->encrypted)
            m_envelopeOnly = true;
        else if (m_envelopeOnly)
            return EZelFrame::Bad;
    }
    // A serial seen before on this connection is a replay.
    return m_seen.TestAndSet(frame->serial) ? EZelFrame::Bad : EZelFrame::Frame;
}

void CZelFramedClient::ReadFrames()
{
    // Snapshot compared after each owner call, since OnFrame may close or replace the connection.
    const uint32_t generation = m_generation;
    // Reading pauses during a back-off and stops once the connection is closed, stopped or
    // replaced.
    while (m_open && !m_stop.IsStopping() && m_backOffTimer == 0 && generation == m_generation) {
        // The owner can hold frames back; they stay unconsumed in the buffer until ReadFrames runs
        // again.
        if (!m_owner.CanTakeFrames())
            return;
        ZelFrame frame;
        const EZelFrame found =
            ReadFrame(reinterpret_cast<const uint8_t*>(m_buffer->GetData()), m_buffer->GetSize(), &frame);
        if (found == EZelFrame::Incomplete)
            return;
        // TooLarge and Bad both report OnFramedFault and stop reading.
        if (found != EZelFrame::Frame) {
            m_owner.OnFramedFault();
            return;
        }
        // The frame's bytes are consumed only after it ran: a handler that ends the
        // connection empties the buffer.
        if (!m_owner.OnFrame(frame.type, frame.fields, frame.fieldsLength)) {
            // No fault is reported when the handler itself ended the connection or shutdown began.
            if (generation == m_generation && !m_stop.IsStopping())
                m_owner.OnFramedFault();
            return;
        }
        if (generation != m_generation || !m_open)
            return;
        m_buffer->Consume(frame.frameLength);
    }
}

bool CZelFramedClient::OnConnection(uint32_t id)
{
    // Accepts only the id ConnectNext asked for, and only once; any other id, or a second report,
    // is closed.
    if (m_stop.IsStopping() || id == 0 || id != m_id || m_open) {
        CloseOther(id);
        return false;
    }
    m_open = true;
    m_lastActivity = QzGetTickCount64();
    m_lastSend = 0;
    // Serial numbering, the envelope lock and the replay set start fresh for each connection.
    m_serial = 1;
    m_envelopeOnly = false;
    m_seen.Reset();
    m_owner.OnFramedConnected();
    return true;
}

bool CZelFramedClient::OnDataArrived(uint32_t id, uint8_t* data, uint32_t length)
{
    // The data block is owned here and freed on return, whatever path is taken.
    const TQzOwnedBlock<uint8_t> held(data);
    const bool ours = id != 0 && id == m_id;
    if (ours && m_open && !m_stop.IsStopping()) {
        m_lastActivity = QzGetTickCount64();
        // More than any frame can take, unread: the peer is not speaking frames.
        if (!m_buffer->ExternalAsyncRecv(data, length))
            m_owner.OnFramedFault();
        else
            ReadFrames();
    } else if (!ours && !m_stop.IsStopping()) {
        // Data on a foreign id closes that connection. Data for our id while not open is dropped.
        CloseOther(id);
    }
    // Tells the caller whether the id belongs to this client.
    return ours;
}

bool CZelFramedClient::OnDataSendReady(uint32_t id)
{
    if (id == 0 || id != m_id || m_stop.IsStopping())
        return false;
    if (m_open) {
        m_lastSend = QzGetTickCount64();
        // Continues sending queued bytes in kSendChunk pieces. A refusal, or a ready signal while
        // not open, reports OnFramedFault.
        if (m_buffer->ExternalAsyncSend(m_app.GetConnectionServer(), m_id, nullptr, 0, kSendChunk))
            return true;
    }
    m_owner.OnFramedFault();
    return true;
}

bool CZelFramedClient::OnClose(uint32_t id)
{
    // The connection is already gone, so unlike Close nothing is sent to the server. State is
    // reset the same way and the owner is told.
    if (id == 0 || id != m_id || m_stop.IsStopping())
        return false;
    CancelBackOff();
    ++m_generation;
    m_id = 0;
    m_open = false;
    m_buffer->Reset();
    m_owner.OnFramedClosed();
    return true;
}

bool CZelFramedClient::OnTimer(uint32_t timerId)
{
    // Only the back-off timer is claimed; other timer ids are left to the caller.
    if (timerId == 0 || timerId != m_backOffTimer)
        return false;
    // Cleared before the owner runs, so OnBackOffOver may start a new back-off.
    m_backOffTimer = 0;
    if (!m_stop.IsStopping())
        m_owner.OnBackOffOver();
    return true;
}

void CZelFramedClient::CloseOther(uint32_t id)
{
    if (id != 0 && m_app.GetConnectionServer() != nullptr)
        m_app.GetConnectionServer()->Close(id, kCloseUnknown);
}

void CZelFramedClient::OpenForTest(bool open)
{
    // Any real connection is closed first; with open false the client stays closed.
    Close(kCloseUnknown);
    if (!open)
        return;
    m_id = kTestId;
    m_open = true;
    m_serial = 1;
    m_envelopeOnly = false;
    m_seen.Reset();
}

bool CZelFramedClient::TakeForTest(const uint8_t* data, uint32_t length)
{
    // Fails when not open, or when the bytes exceed the receive room.
    if (!m_open || !m_buffer->ExternalAsyncRecv(data, length))
        return false;
    ReadFrames();
    return true;
}

const uint8_t* CZelFramedClient::GetQueuedForTest(uint32_t* size) const
{
    *size = m_buffer->GetSendSize();
    return m_buffer->GetSendData();
}

// ---- CZelFramedServersLookUp ----

void CZelFramedServersLookUp::Start(IZelAppModule& app, const char* service, const CQzString& host,
                                    uint16_t defaultPort, bool machineNameServers, uint64_t now)
{
    // Drops any earlier query and result; an empty host ends at once with no servers.
    Cancel();
    if (host.IsEmpty()) {
        m_state = EState::Done;
        return;
    }
    m_state = EState::Waiting;
    m_host = host;
    m_defaultPort = defaultPort;
    CQzList<CQzIPAddress> nameServers;
    app.GetDNSServers(&nameServers);
    // The machine's name servers are used only when the app gives none and machineNameServers
    // allows it. With none at all, the service step is skipped.
    if (nameServers.IsEmpty() && machineNameServers)
        CQzDns::GetNameServers(nameServers);
    if (nameServers.IsEmpty()) {
        StartHost(now);
        return;
    }
    // A host with a port or a dotted address fails here at once and is taken as it is.
    m_step = EStep::Service;
    Advance(
        m_query.emplace().StartService(service, host.GetString(), nameServers, kSrvTries, kSrvWaitMs, now),
        now);
}

void CZelFramedServersLookUp::StartHost(uint64_t now)
{
    m_step = EStep::Host;
    CQzIPAddress parsed;
    parsed.Parse(m_host.GetString(), m_defaultPort);
    const CQzString name = parsed.GetHostName();
    // A host that names no port, or port 0, takes m_defaultPort.
    const uint16_t port = parsed.GetPort() != 0 ? parsed.GetPort() : m_defaultPort;
    in_addr number{};
    // Only a dotted IPv4 literal takes this path. The address is turned to host byte order for
    // CQzIPAddress.
    if (inet_pton(AF_INET, name.GetString(), &number) == 1) {
        // Nothing to ask.
        m_query.reset();
        m_result.RemoveAll();
        m_result.AddTail(CQzIPAddress(ntohl(number.s_addr), port));
        m_state = EState::Done;
        return;
    }
    Advance(m_query.emplace().StartSystem(name.GetString(), port, kSrvTries * kSrvWaitMs, now), now);
}

void CZelFramedServersLookUp::Advance(CQzDnsQuery::EState state, uint64_t now)
{
    // While the query waits, the state and the query are left as they are.
    if (state == CQzDnsQuery::Waiting)
        return;
    m_result.RemoveAll();
    if (state == CQzDnsQuery::Found) {
        for (auto pos = m_query->GetResult().GetHeadPosition(); pos != nullptr;) {
            const CQzIPAddress& address = m_query->GetResult().GetNext(pos);
            if (!address.IsNull())
                m_result.AddTail(address);
        }
    }
    // A service step with no usable address, failed or empty, falls back to a host lookup. An
    // empty host lookup ends Done with an empty list.
    if (m_result.IsEmpty() && m_step == EStep::Service) {
        StartHost(now);
        return;
    }
    m_query.reset();
    m_state = EState::Done;
}

void CZelFramedServersLookUp::Finish(const CQzList<CQzIPAddress>& servers)
{
    // Replaces any lookup underway with the given list.
    Cancel();
    for (const CQzIPAddress& server : servers)
        m_result.AddTail(server);
    m_state = EState::Done;
}

CZelFramedServersLookUp::EState CZelFramedServersLookUp::Poll(uint64_t now)
{
    if (m_state == EState::Waiting && m_query.has_value())
        Advance(m_query->Poll(now), now);
    return m_state;
}

bool CZelFramedServersLookUp::PollOnTimer(uint64_t now, bool closing, IQzTimerSink* sink, uint32_t& timer)
{
    // Short: the answer of a name server on the network, read soon after it comes.
    constexpr uint32_t kPollMs = 20;
    const bool done = Poll(now) == EState::Done;
    const bool waiting = IsWaiting() && !closing;
    // The repeating 20 ms timer runs only while waiting and not closing. timer holds its id
    // between calls and is 0 when none runs.
    if (waiting && timer == 0) {
        timer = QzGetTimer()->AddTimer(sink, kPollMs, true);
    } else if (!waiting && timer != 0) {
        QzGetTimer()->KillTimer(timer);
        timer = 0;
    }
    // True once Done, even while closing.
    return done;
}

void CZelFramedServersLookUp::Cancel()
{
    m_query.reset();
    m_result.RemoveAll();
    m_state = EState::Idle;
}
