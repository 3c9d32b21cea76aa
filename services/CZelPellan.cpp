/*
 * Runs the announcement client's connection side: it reads the host setting, looks up that host's
 * servers and drives the framed link through a login of Version and Hello, then Ready, then a
 * play-list request, with progress kept in m_state. Connection events pass straight to m_link,
 * which calls back OnFramedConnected, OnFrame, OnFramedClosed and the back-off hooks. A repeating
 * timer, alive while a connection or a wait exists, catches a silent server, ends the wait after a
 * close and, once ready, asks for file data and pings. Reconnect both closes the link and, when
 * nothing holds it back, starts the next server's connection.
 */
#include "services/CZelPellan.h"

#include <cstring>

#include "QzUtils/CQzErrorStack.h"
#include "QzUtils/QzUtilsHelpers.h"
#include "services/ZelPellanMessages.h"

namespace
{

constexpr uint32_t kTimerMs = 1900;
constexpr uint32_t kCloseOwn = 5000;
constexpr uint32_t kBufferLimit = 500000;
// After a close no new connection starts for an hour (3,600,000 ms), unless a finished server
// look-up clears m_disconnectTime first.
constexpr uint64_t kReconnectWaitMs = 3600000;
// A ping goes out only when nothing was sent for 30 seconds.
constexpr uint64_t kPingAfterMs = 30000;
// How long the link backs off when a server's Disconnect carries the pause flag.
constexpr uint32_t kPauseMs = 5000;
constexpr uint16_t kDefaultPort = 13840;
// The top bit of a Disconnect reason asks for a pause; the other bits are the reason code, e.g.
// 0x800000C8 means pause with reason 200.
constexpr uint32_t kReasonPauseFlag = 0x80000000u;

} // namespace

// The link gets this object's timer and connection proxies, so its timers and socket events come
// back through NotifyTimeEvent and the IQzConnectionSink methods.
CZelPellan::CZelPellan(IZelAppModule& app)
    : m_app(app), m_link(app, *this, m_proxyIQzTimerSink.GetFace(), m_proxyIQzConnectionSink.GetFace(),
                         kBufferLimit, false)
{
}

CZelPellan::~CZelPellan()
{
    DestroyPlayList();
}

int32_t CZelPellan::Init(uint32_t phase)
{
    try {
        // Both peers must be found before frames are taken, since CanTakeFrames needs the audio
        // manager and the UI.
        if (phase == QZ_PHASE_FIND_PEERS) {
            if (QzErrorSinkLoaded())
                QzErrorSinkNotifyMessage("CZelPellan protocol thread starting...", nullptr, 0);
            m_audio = QzFindPeer<IZelAudioManager>(ZEL_REGISTRATION_AUDIO_MANAGER);
            m_ui = QzFindPeer<IZelSIPUI>(ZEL_REGISTRATION_SIP_UI);
        } else if (phase == QZ_PHASE_START) {
            LocateServers();
        }
    } catch (...) {
        QZ_REPORT_FATAL();
    }
    return CQzLifeTime::Init(phase);
}

int32_t CZelPellan::Done(uint32_t phase)
{
    try {
        if (phase == QZ_PHASE_STOP) {
            // The report and goodbye must go before BeginStopping, because SendMessage drops every
            // message once stopping.
            if (m_state == PELLAN_READY) {
                SendReportPlayedFile();
                SendDisconnect();
            }
            m_stop.BeginStopping();
            m_link.Shutdown();
            m_serverLookUp.Cancel();
            for (uint32_t* timer : {&m_timerId, &m_lookUpTimer}) {
                if (*timer != 0)
                    QzGetTimer()->KillTimer(*timer);
                *timer = 0;
            }
            // With the stop flag set, Reconnect only closes the link and sets the state to idle;
            // it neither sends nor connects again.
            Reconnect();
            DestroyPlayList();
            QzReleasePeer(m_audio);
            QzReleasePeer(m_ui);
        }
    } catch (...) {
        QZ_REPORT_FATAL();
    }
    return CQzLifeTime::Done(phase);
}

void CZelPellan::LocateServers()
{
    CZelSettingsStore& settings = m_app.GetSettings();
    const bool enabled = settings.GetInt("pellan:UsePellan", 1) != 0;
    CQzString host;
    settings.GetString(&host, "pellan:PellanHost", "");
    // Servers are looked up again only the first time, or when the host or the enabled setting
    // changed; the cache scan runs on every call.
    if (!m_located || host.Compare(m_host, true) != 0 || enabled != m_enabled) {
        m_located = true;
        m_host = host;
        m_enabled = enabled;
        // The old host's servers are not tried again; a connection to one lasts until
        // the new ones are known.
        m_link.SetServers(CQzList<CQzIPAddress>());
        m_serverLookUp.Start(m_app, "_pellan._tcp", host, kDefaultPort, false, QzGetTickCount64());
        // Polled at once, so a result that is ready now is taken without waiting for the look-up
        // timer.
        PollServerLookUp(QzGetTickCount64());
    }
    ScanCache(false);
}

void CZelPellan::PollServerLookUp(uint64_t now)
{
    // Returns while the look-up still waits; once it is done, its servers replace the old ones.
    if (!m_serverLookUp.PollOnTimer(now, m_stop.IsStopping(), m_proxyIQzTimerSink.GetFace(), m_lookUpTimer))
        return;
    m_link.SetServers(m_serverLookUp.GetResult());
    m_serverLookUp.Cancel();
    // Clearing the wait lets the Reconnect below connect at once, even within the hour after a
    // close.
    m_disconnectTime = 0;
    Reconnect();
}

void CZelPellan::UpdateTimer()
{
    // Its work is for a connection, or the wait before the next one.
    const bool needed =
        !m_stop.IsStopping() && (m_link.HasConnection() || m_state != PELLAN_IDLE || m_disconnectTime != 0);
    if (needed && m_timerId == 0) {
        m_timerId = QzGetTimer()->AddTimer(m_proxyIQzTimerSink.GetFace(), kTimerMs, true);
    } else if (!needed && m_timerId != 0) {
        QzGetTimer()->KillTimer(m_timerId);
        m_timerId = 0;
    }
}

void CZelPellan::Reconnect()
{
    // UpdateTimer runs on every return path through this guard's destructor.
    struct TimerUpdate {
        CZelPellan* self;
        ~TimerUpdate() { self->UpdateTimer(); }
    } timerUpdate{this};
    if (m_link.HasConnection()) {
        // false keeps a refused goodbye from calling Reconnect again from inside Reconnect.
        SendDisconnect(false);
        m_link.Close(kCloseOwn);
        m_state = PELLAN_IDLE;
        // Stamping the time means the next connection waits for the timer's hour check instead of
        // starting here.
        m_disconnectTime = QzGetTickCount64();
        return;
    }
    m_state = PELLAN_IDLE;
    m_link.Close(kCloseOwn);
    // Connects only when enabled, not stopping and no wait after a close is pending.
    if (m_enabled && !m_stop.IsStopping() && m_disconnectTime == 0)
        m_link.ConnectNext();
}

void CZelPellan::SendMessage(CQzMarshalMessage& message, bool reconnectWhenRefused)
{
    // Messages are dropped while idle, so a caller must leave the idle state before sending.
    if (m_stop.IsStopping() || m_state == PELLAN_IDLE)
        return;
    if (m_link.Send(message) == CZelFramedClient::ESent::Refused && reconnectWhenRefused)
        Reconnect();
}

void CZelPellan::SendDisconnect(bool reconnectWhenRefused)
{
    CZelMarshal_Pellan_Disconnect bye;
    bye.m_dwReason = 200;
    bye.m_cReasonPhrease = "BYE";
    SendMessage(bye, reconnectWhenRefused);
}

void CZelPellan::ShowDiagnostic(const CQzString& text)
{
    if (m_ui != nullptr)
        m_ui->NotifyAddDiagnosticInformation(text.GetString());
}

int32_t CZelPellan::NotifyReloadSettings()
{
    try {
        LocateServers();
    } catch (...) {
        QZ_REPORT_FATAL();
    }
    return 0;
}

int32_t CZelPellan::NotifyKeepAliveDurationOkay(uint32_t /*milliseconds*/)
{
    return 0;
}

int32_t CZelPellan::NotifyLinesActive(uint32_t lineRecords)
{
    m_linesActive = lineRecords;
    return 0;
}

int32_t CZelPellan::NotifyTimeEvent(uint32_t timerId, uint32_t reason)
{
    try {
        // The link's own timers are consumed first; only the tick and the look-up timer reach the
        // steps below.
        if (reason != QZ_TIMER_DUE || m_stop.IsStopping() || m_link.OnTimer(timerId))
            return 0;
        const uint64_t now = QzGetTickCount64();
        if (timerId != 0 && timerId == m_lookUpTimer) {
            PollServerLookUp(now);
            return 0;
        }
        // A silent server ends the session.
        if (m_state != PELLAN_IDLE && m_link.IsSilent(now, false)) {
            Reconnect();
            return 0;
        }
        if (m_disconnectTime != 0 && now - m_disconnectTime > kReconnectWaitMs) {
            m_disconnectTime = 0;
            Reconnect();
        }
        if (m_state != PELLAN_READY) {
            UpdateTimer();
            return 0;
        }
        RequestNextFileData();
        const uint64_t lastSent = m_link.GetLastSend();
        // RequestNextFileData may end the session, so the state is checked again. E.g. last send
        // at 10,000 and now 35,000 gives 25,000, under 30,000, so no ping; a zero last send always
        // pings.
        if (m_state != PELLAN_READY || (lastSent != 0 && now - lastSent < kPingAfterMs))
            return 0;
        CZelMarshal_Pellan_Ping ping;
        SendMessage(ping);
    } catch (...) {
        QZ_REPORT_FATAL();
    }
    return 0;
}

uint32_t CZelPellan::OnListening(uint32_t /*id*/)
{
    return 0;
}

uint32_t CZelPellan::OnConnection(uint32_t id)
{
    try {
        m_link.OnConnection(id);
    } catch (...) {
        QZ_REPORT_FATAL();
    }
    return 0;
}

void CZelPellan::OnFramedConnected()
{
    // The state is set first, since SendMessage drops messages while idle.
    m_state = PELLAN_OPENED;
    m_playListComplete = false;
    // Requests sent on an older connection get no answer here, so each entry may ask again.
    for (auto& item : m_playList)
        item.value->requestOutstanding = false;

    CZelMarshal_Pellan_Version version;
    version.m_byProtocolMajor = 1;
    version.m_byProtocolMinor = 0;
    version.m_wVersionID = 1101;
    SendMessage(version);

    CZelMarshal_Pellan_ClientToServer_Hello hello;
    hello.m_dwLoginHow = 0;
    // The host is read fresh from the settings, not taken from m_host.
    m_app.GetSettings().GetString(&hello.m_cHost, "pellan:PellanHost", "");
    SendMessage(hello);
}

uint32_t CZelPellan::OnAccept(uint32_t /*newId*/, uint32_t /*listenerId*/, CQzIPAddress /*remote*/,
                              SOCKET /*socket*/)
{
    return 0;
}

uint32_t CZelPellan::OnDataArrived(uint32_t id, uint8_t* data, uint32_t length)
{
    try {
        m_link.OnDataArrived(id, data, length);
    } catch (...) {
        QZ_REPORT_FATAL();
    }
    return 0;
}

bool CZelPellan::OnFrame(uint32_t type, const uint8_t* fields, uint32_t length)
{
    // Each case returns false when the fields do not unmarshal or the frame comes in the wrong
    // state; Ping and Disconnect are accepted in any state.
    const uint8_t* cursor = fields;
    switch (type) {
    case ZEL_PELLAN_PING: {
        CZelMarshal_Pellan_Ping ping;
        return CQzMarshal::Unmarshal(&ping, cursor, length);
    }
    case ZEL_PELLAN_VERSION: {
        CZelMarshal_Pellan_Version version;
        if (!CQzMarshal::Unmarshal(&version, cursor, length) || m_state != PELLAN_OPENED)
            return false;
        m_state = PELLAN_VERSION;
        CZelMarshal_Pellan_ClientToServer_Ready ready;
        SendMessage(ready);
        return true;
    }
    case ZEL_PELLAN_SERVER_READY: {
        CZelMarshal_Pellan_ServerToClient_Ready ready;
        if (!CQzMarshal::Unmarshal(&ready, cursor, length) || m_state != PELLAN_VERSION)
            return false;
        m_state = PELLAN_READY;
        CZelMarshal_Pellan_ClientToServer_RequestPlayList request;
        SendMessage(request);
        return true;
    }
    case ZEL_PELLAN_DISCONNECT: {
        CZelMarshal_Pellan_Disconnect bye;
        if (!CQzMarshal::Unmarshal(&bye, cursor, length))
            return false;
        OnServerDisconnect(bye.m_dwReason, bye.m_cReasonPhrease);
        return true;
    }
    case ZEL_PELLAN_PLAY_LIST_BEGIN: {
        CZelMarshal_Pellan_ServerToClient_NotifyPlayListBegin begin;
        if (!CQzMarshal::Unmarshal(&begin, cursor, length) || m_state != PELLAN_READY)
            return false;
        // Order: begin ad every N calls, end ad every N calls, during ad after N seconds, then
        // during ad every N seconds.
        const uint32_t rules[4] = {begin.m_dwPlayBeginAdEveryNCalls, begin.m_dwPlayEndAdEveryNCalls,
                                   begin.m_dwPlayDuringAdAfterNSecondsIntoCall,
                                   begin.m_dwPlayDuringAdEveryNSecondsAfterFirstPlay};
        OnPlayListBegin(rules);
        return true;
    }
    case ZEL_PELLAN_PLAY_LIST_ENTRY: {
        CZelMarshal_Pellan_ServerToClient_NotifyPlayListEntry m;
        if (!CQzMarshal::Unmarshal(&m, cursor, length) || m_state != PELLAN_READY)
            return false;
        // Plays remaining go in begin, during, end order, which differs from the rules' order
        // above.
        auto* entry = new STPlayListEntry;
        entry->groupId = m.m_tFileGroupID;
        entry->fileId = m.m_tFileID;
        entry->friendlyName = m.m_cFriendlyName;
        entry->fileType = m.m_dwFileType;
        entry->fileFormat = m.m_dwFileFormat;
        entry->fileSize = m.m_dwFileSizeInBytes;
        entry->weight = m.m_dwWeight;
        entry->remaining[0] = m.m_dwPlaysRemainingBegin;
        entry->remaining[1] = m.m_dwPlaysRemainingDuring;
        entry->remaining[2] = m.m_dwPlaysRemainingEnd;
        entry->messageText = m.m_cMessageText;
        entry->messageURL = m.m_cMessageURL;
        entry->messageDisplayTime = m.m_dwMessageDisplayTimeInSeconds;
        entry->messageFlags = m.m_dwMessageFlags;
        OnPlayListEntry(entry);
        return true;
    }
    case ZEL_PELLAN_PLAY_LIST_END: {
        CZelMarshal_Pellan_ServerToClient_NotifyPlayListEnd end;
        if (!CQzMarshal::Unmarshal(&end, cursor, length) || m_state != PELLAN_READY)
            return false;
        OnPlayListEnd();
        return true;
    }
    case ZEL_PELLAN_VOX_FILE_DATA: {
        CZelMarshal_Pellan_ServerToClient_NotifyVOXFileData data;
        if (!CQzMarshal::Unmarshal(&data, cursor, length) || m_state != PELLAN_READY)
            return false;
        OnNotifyVOXFileData(data.m_tRequestID, data.m_dwReadStatus, data.m_pBlob.GetData(),
                            data.m_pBlob.GetLength());
        return true;
    }
    default:
        return false;
    }
}

void CZelPellan::OnServerDisconnect(uint32_t reason, const CQzString& phrase)
{
    if (m_state != PELLAN_IDLE) {
        // E.g. 0x80000065 gives 101: no diagnostic, then a 5-second pause; 150 shows a login
        // failure, 300 a disconnect failure.
        const uint32_t r = reason & ~kReasonPauseFlag;
        if (r != 101 && r != 200) {
            CQzString text = r >= 100 && r <= 199 ? "Pellan login failure: " : "Pellan disconnect failure: ";
            text += phrase;
            text += "\r\n\r\n";
            ShowDiagnostic(text);
        }
        // This path returns without Reconnect; OnBackOffOver reconnects once the pause is over.
        if ((reason & kReasonPauseFlag) != 0 && !m_stop.IsStopping()) {
            // The connection closes after the pause; the thread keeps serving its peers
            // meanwhile and reads nothing more from this server.
            m_link.BackOff(kPauseMs);
            return;
        }
    }
    Reconnect();
}

uint32_t CZelPellan::OnPacketArrivedFrom(uint32_t /*id*/, CQzIPAddress /*sender*/, uint8_t* data,
                                         uint32_t /*length*/)
{
    // The block is taken over only so that it is freed.
    const TQzOwnedBlock<uint8_t> unused(data); // nothing comes by datagram
    return 0;
}

uint32_t CZelPellan::OnDataSendReady(uint32_t id)
{
    try {
        m_link.OnDataSendReady(id);
    } catch (...) {
        QZ_REPORT_FATAL();
    }
    return 0;
}

uint32_t CZelPellan::OnClose(uint32_t id)
{
    try {
        m_link.OnClose(id);
    } catch (...) {
        QZ_REPORT_FATAL();
    }
    return 0;
}

void CZelPellan::OnFramedClosed()
{
    // Stamping the time before Reconnect keeps it from connecting at once; the next try waits for
    // the hour or a new server look-up.
    m_disconnectTime = QzGetTickCount64();
    Reconnect();
}

uint32_t CZelPellan::OnAdoptSocket(uint32_t /*id*/, SOCKET /*socket*/)
{
    return 0;
}
