#include "media/CZelRTPManager.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "QzUtils/CQzEnsure.h"
#include "QzUtils/CQzErrorStack.h"
#include "QzUtils/QzUtilsHelpers.h"
#include "app/ZelFirewallType.h"
#include "app/ZelLineState.h"
#include "app/ZelMediaKeyState.h"
#include "app/ZelPortFromAddress.h"
#include "app/ZelSTUNServers.h"
#include "media/ZelRTPPacket.h"

namespace
{

constexpr uint32_t kTickMs = 60;
// A packet received or a frame to send that comes this close before the tick takes the
// tick with it: with a frame every 20 ms, one of each three wakes serves the tick too.
constexpr uint32_t kTickSlackMs = 20;
// The tick's id in NotifyTimeEvent (the timer service's ids are never 0).
constexpr uint32_t kTickTimerId = 0;
constexpr uint32_t kReopenDelayMs = 50;
constexpr uint32_t kCloseUnknown = 2000;
// What is held for a line before the peer's address is known: a few hundred ms of voice.
constexpr uint32_t kEarlyPackets = 32;
constexpr uint32_t kEarlyBytes = 32 * 1024;

// RTP leaves in a sending state while the SDP's direction allows it.
template <class TLine> bool Sends(const TLine& line)
{
    return ZelLineSendsVoice(line.state) && line.sendAllowed;
}

} // namespace

CZelRTPManager::TLineInfo::TLineInfo(CZelRTPManager* owner, uint32_t lineId) : manager(owner), line(lineId)
{
    stream = new (std::nothrow) CZelRTTPJitterBuffer(lineId, owner, &owner->m_app);
}

CZelRTPManager::TLineInfo::~TLineInfo()
{
    delete stream;
}

CZelRTPManager::CZelRTPManager(IZelAppModule& app) : m_app(app) {}

CZelRTPManager::~CZelRTPManager()
{
    for (auto* a = m_lines.GetHeadAssoc(); a != nullptr; a = a->GetNext()) {
        FreeEarly(a->value);
        delete a->value;
    }
    m_lines.RemoveAll();
    m_connections.RemoveAll();
}

int32_t CZelRTPManager::Init(uint32_t phase)
{
    try {
        if (phase == QZ_PHASE_FIND_PEERS) {
            m_audio = QzFindPeer<IZelAudioManager>(ZEL_REGISTRATION_AUDIO_MANAGER);
            m_codec = QzFindPeer<IZelCodecManager>(ZEL_REGISTRATION_CODEC_MANAGER);
            m_sip = QzFindPeer<IZelSIPProtocol>(ZEL_REGISTRATION_SIP_PROTOCOL);
            m_ui = QzFindPeer<IZelSIPUI>(ZEL_REGISTRATION_SIP_UI);
            m_lanthor = QzFindPeer<IZelLanthor>(ZEL_REGISTRATION_LANTHOR);
        } else if (phase == QZ_PHASE_START) {
            ReadSettings();
        }
    } catch (...) {
        QZ_REPORT_FATAL();
    }
    return CQzLifeTime::Init(phase);
}

int32_t CZelRTPManager::Done(uint32_t phase)
{
    try {
        if (phase == QZ_PHASE_STOP) {
            m_stop.BeginStopping();
            m_tick.Stop();
            m_eventTick.Stop();
            while (m_lines.GetHeadAssoc() != nullptr)
                DestroyLine(m_lines.GetHeadAssoc()->key);
            m_connections.RemoveAll();
            m_stunLookUp.Cancel();
            QzReleasePeer(m_audio);
            QzReleasePeer(m_codec);
            QzReleasePeer(m_sip);
            QzReleasePeer(m_ui);
            QzReleasePeer(m_lanthor);
        }
    } catch (...) {
        QZ_REPORT_FATAL();
    }
    return CQzLifeTime::Done(phase);
}

void CZelRTPManager::ReadSettings()
{
    CZelSettingsStore& settings = m_app.GetSettings();
    m_obeyReverseMapping = settings.GetInt("settings:ObeyReverseUDPMappingRules", 1) != 0;
    m_sendRTCP = settings.GetInt("settings:SendRTCPMessages", 1) != 0;
    m_encryption = settings.GetInt("orsk:EncryptOrskMessages", 5);
}

CZelRTPManager::TLineInfo* CZelRTPManager::FindLine(uint32_t line) const
{
    TLineInfo* info = nullptr;
    return m_lines.Lookup(line, info) ? info : nullptr;
}

CZelRTPManager::TLineInfo* CZelRTPManager::FindByConnection(uint32_t id) const
{
    TLineInfo* info = nullptr;
    return id != 0 && m_connections.Lookup(id, info) ? info : nullptr;
}

CZelRTPManager::TLineInfo* CZelRTPManager::GetOrCreateLine(uint32_t line)
{
    TLineInfo* info = FindLine(line);
    if (info != nullptr)
        return info;
    info = new (std::nothrow) TLineInfo(this, line);
    if (info == nullptr)
        return nullptr;
    if (info->stream == nullptr) {
        delete info;
        return nullptr;
    }
    info->stun.SetConnectionServer(Server());
    m_lines.SetAt(line, info);
    UpdateTick();
    return info;
}

void CZelRTPManager::TickOnThread(void* self)
{
    static_cast<CZelRTPManager*>(self)->NotifyTimeEvent(kTickTimerId, QZ_TIMER_DUE);
}

void CZelRTPManager::UpdateTick()
{
    // The tick is a timer of the manager's own thread: no other thread wakes to pass it on.
    if (!m_stop.IsStopping() && !m_lines.IsEmpty())
        m_tick.Start(kTickMs, kTickSlackMs);
    else
        m_tick.Stop();
}

void CZelRTPManager::DestroyLine(uint32_t line)
{
    TLineInfo* info = FindLine(line);
    if (info == nullptr)
        return;
    StopLine(info, false);
    if (info->reopenTimer != 0)
        QzGetTimer()->KillTimer(info->reopenTimer);
    FreeEarly(info);
    m_lines.RemoveKey(line);
    delete info;
    UpdateTick();
}

void CZelRTPManager::ReportReady(TLineInfo* info)
{
    if (m_sip != nullptr)
        m_sip->NotifyRTPReady(info->line, info->localPort,
                              info->publicPort != 0 ? info->publicPort : info->localPort);
}

bool CZelRTPManager::StunServersKnown(uint64_t now)
{
    if (m_stunResolved)
        return true;
    if (!m_stunLookUp.IsWaiting()) {
        CQzString primary;
        CQzString secondary;
        ZelReadSTUNServerNames(m_app, &primary, &secondary);
        m_stunLookUp.Start(m_app, primary, secondary, now);
    }
    if (m_stunLookUp.Poll(now) != CZelSTUNServersLookUp::EState::Done)
        return false;
    m_stunServers = m_stunLookUp.GetResult();
    m_stunLookUp.Cancel();
    m_stunResolved = true;
    return true;
}

// Both ports listen: in the port-discovery modes the public port is asked for first,
// once the STUN servers' addresses are known; otherwise the line is ready now.
void CZelRTPManager::StartPortDiscovery(TLineInfo* info)
{
    info->awaitingStunServers = false;
    if (m_natMode == ZEL_FIREWALL_RELAY_WITH_RTP)
        return;
    if (ZelIsPortDiscoveryMode(m_natMode)) {
        if (!StunServersKnown(QzGetTickCount64())) {
            info->awaitingStunServers = true;
            return;
        }
        info->stun.Start(m_stunServers);
    }
    if (!info->stun.IsActive())
        ReportReady(info);
}

int32_t CZelRTPManager::StartRTP(uint32_t line)
{
    try {
        if (m_stop.IsStopping())
            return 0;
        TLineInfo* info = GetOrCreateLine(line);
        if (info == nullptr)
            return 0;
        if (info->rtpId != 0 || info->rtcpId != 0) {
            if (info->rtpListening && info->rtcpListening && m_natMode != ZEL_FIREWALL_RELAY_WITH_RTP &&
                !info->stun.IsActive() && !info->awaitingStunServers)
                ReportReady(info);
            return 0;
        }
        if (m_natMode == ZEL_FIREWALL_RELAY_WITH_RTP) {
            if (!info->relayRequested && m_lanthor != nullptr) {
                info->relayRequested = true;
                m_lanthor->NotifyRequestRTPPorts(line);
            }
            if (info->relayPort != 0)
                return 0;
        }
        CQzIPAddress rtp;
        m_app.GetRTPAddress(&rtp);
        CQzIPAddress rtcp = rtp;
        if (m_useSorbNAT) {
            uint16_t port = ZelPortFromAddress(rtp, 2);
            rtp.SetPort(port);
            rtcp.SetPort(port);
        }
        if (info->localPort == 0)
            info->localPort = rtp.GetPort() != 0 ? rtp.GetPort() : 5000;
        else if (!info->portsConfirmed)
            info->localPort = static_cast<uint16_t>(info->localPort + 2);
        rtp.SetPort(info->localPort);
        rtcp.SetPort(static_cast<uint16_t>(info->localPort + 1));

        CQzConnectionServer* server = Server();
        if (server == nullptr)
            return 0;
        info->rtpId = server->NewConnectionID();
        info->rtcpId = server->NewConnectionID();
        info->rtpListening = false;
        info->rtcpListening = false;
        m_connections.SetAt(info->rtpId, info);
        m_connections.SetAt(info->rtcpId, info);
        IQzConnectionSink* sink = m_proxyIQzConnectionSink.GetFace();
        server->ListenPackets(info->rtpId, rtp, sink);
        server->ListenPackets(info->rtcpId, rtcp, sink);
    } catch (...) {
        QZ_REPORT_FATAL();
    }
    return 0;
}

void CZelRTPManager::StopLine(TLineInfo* info, bool keepPorts)
{
    // Ports kept are reopened at once: the stream goes on after them.
    if (!keepPorts)
        SayGoodbye(info);
    if (m_natMode == ZEL_FIREWALL_RELAY_WITH_RTP && info->relayPort != 0) {
        if (m_lanthor != nullptr)
            m_lanthor->NotifyRequestClosePort(info->relayPort);
        info->relayPort = 0;
    }
    CQzConnectionServer* server = Server();
    for (uint32_t* id : {&info->rtpId, &info->rtcpId}) {
        if (*id != 0) {
            m_connections.RemoveKey(*id);
            if (server != nullptr)
                server->Close(*id, 0);
        }
        *id = 0;
    }
    if (!keepPorts) {
        info->localPort = 0;
        info->publicPort = 0;
    }
    info->rtpListening = false;
    info->rtcpListening = false;
    info->stream->Stop();
    FreeEarly(info);
}

int32_t CZelRTPManager::StopRTP(uint32_t line)
{
    try {
        if (TLineInfo* info = FindLine(line))
            StopLine(info, false);
    } catch (...) {
        QZ_REPORT_FATAL();
    }
    return 0;
}

int32_t CZelRTPManager::SetState(uint32_t line, uint32_t state)
{
    try {
        TLineInfo* info = GetOrCreateLine(line);
        if (info == nullptr || info->state == state)
            return 0;
        info->state = state;
        // The stream runs from the moment our offer is out, as the answerer may send
        // before its answer reaches us, and goes on unbroken into early media and the
        // call; only sending waits for early media and the call.
        if (ZelLineReceivesVoice(state)) {
            if (!info->stream->IsActive()) {
                info->stream->Start();
                info->reportsSent = false;
            }
        } else if (state < LineReleased) {
            // A call that ends says so; a hold only pauses the stream.
            if (!ZelLineHasMedia(state))
                SayGoodbye(info);
            info->stream->Stop();
        }
    } catch (...) {
        QZ_REPORT_FATAL();
    }
    return 0;
}

int32_t CZelRTPManager::NotifyLineHungUp(uint32_t line)
{
    try {
        DestroyLine(line);
    } catch (...) {
        QZ_REPORT_FATAL();
    }
    return 0;
}

int32_t CZelRTPManager::RequestDTMF(uint32_t line, uint32_t tone)
{
    try {
        TLineInfo* info = FindLine(line);
        if (info == nullptr)
            return 0;
        bool busy = false;
        for (auto* a = m_lines.GetHeadAssoc(); a != nullptr && !busy; a = a->GetNext())
            busy = a->value->stream->HasEvents();
        info->stream->SendDTMF(tone);
        // The event's first packet left now: the timer starts with it, so that it comes
        // when the next one is due.
        if (!busy && info->stream->HasEvents() && !m_stop.IsStopping()) {
            m_eventTick.Stop();
            m_eventTick.Start(std::max(1u, info->stream->GetEventPace()), 0);
        }
    } catch (...) {
        QZ_REPORT_FATAL();
    }
    return 0;
}

int32_t CZelRTPManager::NotifyEncoded(uint32_t line, uint32_t timestamp, uint32_t payload, uint8_t* data,
                                      uint32_t length, uint8_t marker)
{
    CQzEnsureFreeCalled freeData(data);
    try {
        TLineInfo* info = FindLine(line);
        if (info != nullptr && payload != kZelNoPayload && Sends(*info))
            info->stream->SendPacket(payload, timestamp, data, length, marker);
    } catch (...) {
        QZ_REPORT_FATAL();
    }
    return 0;
}

int32_t CZelRTPManager::NotifyPayloadNumber(uint32_t line, uint32_t sendNumber, uint32_t internalNumber,
                                            uint32_t receiveNumber)
{
    if (TLineInfo* info = FindLine(line))
        info->stream->SetPayloadNumber(sendNumber, internalNumber, receiveNumber);
    return 0;
}

int32_t CZelRTPManager::NotifyPreferredCodecMagicNumber(uint32_t line, uint32_t internalNumber)
{
    if (TLineInfo* info = FindLine(line))
        info->stream->SetPreferredCodec(internalNumber);
    return 0;
}

int32_t CZelRTPManager::NotifyPeerRTPPort(uint32_t line, CQzIPAddress peer)
{
    TLineInfo* info = FindLine(line);
    if (info == nullptr)
        return 0;
    // The same address again keeps the source heard; a new one starts over.
    info->strangerPackets += info->latch.Reset(peer);
    info->peerRTP = peer;
    if (!peer.IsNull())
        info->peerRTCP.Set(peer.GetIP(), static_cast<uint16_t>(peer.GetPort() + 1));
    FollowHeard(info);
    info->peerGiven = true;
    try {
        ReplayEarly(info);
    } catch (...) {
        QZ_REPORT_FATAL();
    }
    return 0;
}

int32_t CZelRTPManager::NotifySendAllowed(uint32_t line, uint8_t allowed)
{
    if (TLineInfo* info = FindLine(line))
        info->sendAllowed = allowed != 0;
    return 0;
}

int32_t CZelRTPManager::SetSecurityKey(uint32_t line, const char* key)
{
    try {
        TLineInfo* info = FindLine(line);
        if (info == nullptr)
            return 0;
        info->stream->SetSecurityKey(key != nullptr ? key : "");
        if (m_audio != nullptr)
            NotifyMediaKeyState(line, key != nullptr && key[0] != 0 ? ZEL_MEDIA_KEY_BOTH_ENGAGED
                                                                    : ZEL_MEDIA_KEY_NEITHER_ENGAGED);
    } catch (...) {
        QZ_REPORT_FATAL();
    }
    return 0;
}

void CZelRTPManager::NotifyMediaKeyState(uint32_t line, uint32_t state)
{
    static const char* const kKeys[ZEL_MEDIA_KEY_STATE_COUNT] = {
        "ui_messages:NeitherPartyEngagedOrsk", "ui_messages:RemotePartyEngagedOrsk",
        "ui_messages:RemotePartyDisengagedOrsk", "ui_messages:BothPartiesEngagedOrsk"};
    if (m_audio != nullptr) {
        m_audio->NotifyOrskAudioMode(line, state);
        m_audio->RequestForceLastWasVoice(line, 1);
    }
    if (state >= ZEL_MEDIA_KEY_STATE_COUNT || m_ui == nullptr)
        return;
    // The face's message ids for the states follow each other in the states' order.
    constexpr uint32_t kFirstMessageId = 10;
    CQzString text;
    m_app.GetSettings().GetString(&text, kKeys[state], "");
    m_ui->NotifyLineMessage(line, kFirstMessageId + state, text.GetString());
}

int32_t CZelRTPManager::NotifyReloadSettings()
{
    try {
        ReadSettings();
    } catch (...) {
        QZ_REPORT_FATAL();
    }
    return 0;
}

int32_t CZelRTPManager::NotifyNATMode(uint32_t firewallType)
{
    try {
        bool toRelay =
            firewallType == ZEL_FIREWALL_RELAY_WITH_RTP && m_natMode != ZEL_FIREWALL_RELAY_WITH_RTP;
        if (ZelIsPortDiscoveryMode(firewallType) && !ZelIsPortDiscoveryMode(m_natMode)) {
            m_stunResolved = false;
            m_stunLookUp.Cancel();
        }
        m_natMode = firewallType;
        if (toRelay) {
            for (auto* a = m_lines.GetHeadAssoc(); a != nullptr; a = a->GetNext())
                StopLine(a->value, true);
        }
    } catch (...) {
        QZ_REPORT_FATAL();
    }
    return 0;
}

int32_t CZelRTPManager::NotifyUseSorbNAT(uint8_t use)
{
    m_useSorbNAT = use != 0;
    return 0;
}

int32_t CZelRTPManager::NotifyLanthorRTPPorts(uint32_t line, uint16_t portBase)
{
    try {
        TLineInfo* info = FindLine(line);
        if (info == nullptr) {
            if (m_lanthor != nullptr)
                m_lanthor->NotifyRequestClosePort(portBase);
            return 0;
        }
        if (info->relayPort != 0 && info->relayPort != portBase && m_lanthor != nullptr)
            m_lanthor->NotifyRequestClosePort(info->relayPort);
        info->relayPort = portBase;
        info->stun.Clear();
        info->stun.SetConnectionServer(Server());
        if (m_sip != nullptr)
            m_sip->NotifyRTPReady(line, portBase, portBase);
    } catch (...) {
        QZ_REPORT_FATAL();
    }
    return 0;
}

int32_t CZelRTPManager::NotifyPacketArrivedFromLanthor(uint16_t relayPort, uint32_t line,
                                                       uint32_t sourceAddress, uint16_t sourcePort,
                                                       uint8_t* data, uint32_t length)
{
    CQzEnsureFreeCalled freeData(data);
    try {
        // The relay names where each datagram came from: the peer's IP counts here too.
        TLineInfo* info = FindLine(line);
        if (m_natMode == ZEL_FIREWALL_RELAY_WITH_RTP && info != nullptr && info->relayPort != 0 &&
            data != nullptr && (relayPort == info->relayPort || relayPort == info->relayPort + 1))
            ReceiveMedia(info, relayPort != info->relayPort, CQzIPAddress(sourceAddress, sourcePort), data,
                         length);
    } catch (...) {
        QZ_REPORT_FATAL();
    }
    return 0;
}

int32_t CZelRTPManager::NotifyKeepAliveDurationOkay(uint32_t milliseconds)
{
    uint32_t floor =
        m_app.GetSettings().GetInt("settings:SendRTPKeepAliveMessagesFrequencyInMilliseconds", 10000);
    uint32_t interval = std::max(milliseconds / 3, floor);
    for (auto* a = m_lines.GetHeadAssoc(); a != nullptr; a = a->GetNext())
        a->value->stream->SetKeepAliveInterval(interval);
    return 0;
}

int32_t CZelRTPManager::NotifyTimeEvent(uint32_t timerId, uint32_t reason)
{
    try {
        if (reason != QZ_TIMER_DUE || m_stop.IsStopping())
            return 0;
        uint64_t now = QzGetTickCount64();
        if (timerId == kTickTimerId) {
            Tick(now);
            return 0;
        }
        for (auto* a = m_lines.GetHeadAssoc(); a != nullptr; a = a->GetNext()) {
            if (a->value->reopenTimer == timerId) {
                a->value->reopenTimer = 0;
                ReopenLine(a->value);
                break;
            }
        }
    } catch (...) {
        QZ_REPORT_FATAL();
    }
    return 0;
}

void CZelRTPManager::Tick(uint64_t now)
{
    for (auto* a = m_lines.GetHeadAssoc(); a != nullptr; a = a->GetNext()) {
        TLineInfo* info = a->value;
        if (info->awaitingStunServers && info->rtpListening && info->rtcpListening && StunServersKnown(now))
            StartPortDiscovery(info);
        info->stream->PaceEvents(now);
        info->stream->OnTick(now);
        info->stun.NotifyTimeEvent(now, info->rtpId);
        if (m_natMode != ZEL_FIREWALL_RELAY_WITH_RTP &&
            (info->stun.IsFinished() || info->stun.GetMappedPort() != 0)) {
            if (info->stun.GetMappedPort() != 0)
                info->publicPort = info->stun.GetMappedPort();
            ReportReady(info);
            info->stun.Clear();
        }
    }
}

uint32_t CZelRTPManager::SendRTP(uint32_t line, uint8_t* data, uint32_t length)
{
    CQzEnsureFreeCalled freeData(data);
    TLineInfo* info = m_stop.IsStopping() ? nullptr : FindLine(line);
    if (info == nullptr || !Sends(*info))
        return 0;
    Transmit(info, false, std::exchange(data, nullptr), length);
    return 0;
}

uint32_t CZelRTPManager::SendRTCP(uint32_t line, uint8_t* data, uint32_t length)
{
    CQzEnsureFreeCalled freeData(data);
    TLineInfo* info = m_stop.IsStopping() ? nullptr : FindLine(line);
    if (info == nullptr || !m_sendRTCP || !ZelLineInCall(info->state))
        return 0;
    info->reportsSent = info->reportsSent || info->stream->IsActive();
    Transmit(info, true, std::exchange(data, nullptr), length);
    return 0;
}

void CZelRTPManager::Transmit(TLineInfo* info, bool rtcp, uint8_t* data, uint32_t length)
{
    CQzEnsureFreeCalled freeData(data);
    const CQzIPAddress& peer = rtcp ? info->peerRTCP : info->peerRTP;
    uint32_t id = rtcp ? info->rtcpId : info->rtpId;
    if (peer.IsNull())
        return;
    if (m_natMode == ZEL_FIREWALL_RELAY_WITH_RTP) {
        if (info->relayPort != 0 && m_lanthor != nullptr) {
            uint16_t port = static_cast<uint16_t>(info->relayPort + (rtcp ? 1 : 0));
            m_lanthor->NotifySendPacket(port, peer.GetIP(), peer.GetPort(), std::exchange(data, nullptr),
                                        length);
        }
        return;
    }
    CQzConnectionServer* server = Server();
    if (id != 0 && server != nullptr)
        server->WriteTo(id, peer, std::exchange(data, nullptr), length);
}

void CZelRTPManager::EventTickOnThread(void* self)
{
    auto* manager = static_cast<CZelRTPManager*>(self);
    try {
        if (!manager->m_stop.IsStopping())
            manager->PaceEvents(QzGetTickCount64());
    } catch (...) {
        QZ_REPORT_FATAL();
    }
}

void CZelRTPManager::PaceEvents(uint64_t now)
{
    bool busy = false;
    for (auto* a = m_lines.GetHeadAssoc(); a != nullptr; a = a->GetNext()) {
        a->value->stream->PaceEvents(now);
        busy = busy || a->value->stream->HasEvents();
    }
    if (!busy)
        m_eventTick.Stop();
}

uint32_t CZelRTPManager::OnListening(uint32_t id)
{
    try {
        TLineInfo* info = FindByConnection(id);
        if (info == nullptr) {
            if (CQzConnectionServer* server = Server())
                server->Close(id, kCloseUnknown);
            return 0;
        }
        if (id == info->rtpId)
            info->rtpListening = true;
        else
            info->rtcpListening = true;
        if (!(info->rtpListening && info->rtcpListening))
            return 0;
        info->portsConfirmed = true;
        uint32_t previous = info->state;
        info->state = LineFree;
        SetState(info->line, previous);
        info->stun.Clear();
        info->stun.SetConnectionServer(Server());
        StartPortDiscovery(info);
    } catch (...) {
        QZ_REPORT_FATAL();
    }
    return 0;
}

uint32_t CZelRTPManager::OnClose(uint32_t id)
{
    try {
        if (m_stop.IsStopping())
            return 0;
        TLineInfo* info = FindByConnection(id);
        if (info == nullptr)
            return 0;
        if (id == info->rtpId)
            info->rtpId = 0;
        else
            info->rtcpId = 0;
        m_connections.RemoveKey(id);
        info->stun.Clear();
        info->stun.SetConnectionServer(Server());
        if (ZelLineHasMedia(info->state) && info->reopenTimer == 0)
            info->reopenTimer = QzGetTimer()->AddTimer(m_proxyIQzTimerSink.GetFace(), kReopenDelayMs, false);
    } catch (...) {
        QZ_REPORT_FATAL();
    }
    return 0;
}

void CZelRTPManager::ReopenLine(TLineInfo* info)
{
    // A closed socket is reopened while the line has media: the two states that open the
    // ports move on to the next pair, the others reopen the same one.
    if (m_stop.IsStopping() || !ZelLineHasMedia(info->state))
        return;
    StopLine(info, true);
    if (!ZelLineMediaStart(info->state) && !info->portsConfirmed)
        info->localPort = static_cast<uint16_t>(info->localPort - std::min<uint16_t>(info->localPort, 2));
    StartRTP(info->line);
}

uint32_t CZelRTPManager::OnPacketArrivedFrom(uint32_t id, CQzIPAddress sender, uint8_t* data, uint32_t length)
{
    CQzEnsureFreeCalled freeData(data);
    try {
        if (m_natMode == ZEL_FIREWALL_RELAY_WITH_RTP || m_stop.IsStopping())
            return 0;
        TLineInfo* info = FindByConnection(id);
        if (info == nullptr) {
            if (CQzConnectionServer* server = Server())
                server->Close(id, kCloseUnknown);
        } else if (info->stun.OnPacketArrived(sender, data, length)) {
            // the awaited STUN answer
        } else if (id == info->rtpId || id == info->rtcpId) {
            ReceiveMedia(info, id == info->rtcpId, sender, data, length);
        }
    } catch (...) {
        QZ_REPORT_FATAL();
    }
    return 0;
}

void CZelRTPManager::ReceiveMedia(TLineInfo* info, bool rtcp, const CQzIPAddress& sender, uint8_t* data,
                                  uint32_t length)
{
    if (!info->peerGiven) {
        if (!rtcp)
            HoldEarly(info, sender, data, length);
        return;
    }
    // An SDP without an address (a hold) takes media from no one.
    const CQzIPAddress& sdp = info->latch.GetSdp();
    const CQzIPAddress& heard = info->latch.GetHeard();
    if (sdp.GetIP() == 0) {
        ++info->strangerPackets;
        return;
    }
    const bool known = sender.GetIP() == sdp.GetIP() || sender.GetIP() == heard.GetIP();
    if (rtcp) {
        // The peer's reports come from the address its voice comes from, or its SDP's.
        if (!known) {
            ++info->strangerPackets;
            return;
        }
        const uint32_t dropped = info->stream->GetCounters().dropped;
        info->stream->ReceiveRTCP(data, length);
        if (m_obeyReverseMapping && m_natMode != ZEL_FIREWALL_RELAY_WITH_RTP && sender.GetPort() != 0 &&
            sender.GetIP() == info->peerRTCP.GetIP() && info->stream->GetCounters().dropped == dropped)
            info->peerRTCP.SetPort(sender.GetPort());
        return;
    }
    ZelRTPHeader header;
    if (!ZelParseRTP(data, length, &header) || !info->stream->ReceivesPayload(header.payloadType)) {
        // The stream counts what the peer's addresses send it that it cannot take.
        if (known)
            info->stream->ReceivePacket(data, length);
        else
            ++info->strangerPackets;
        return;
    }
    ReceiveRTP(info, sender, header, data, length);
}

void CZelRTPManager::ReceiveRTP(TLineInfo* info, const CQzIPAddress& sender, const ZelRTPHeader& header,
                                uint8_t* data, uint32_t length)
{
    // Through the relay our media goes only where the SDP says: no other source is taken.
    const CZelRTPLatch::EVerdict verdict =
        info->latch.OnPacket(sender, header.ssrc, header.sequence, data, length, QzGetTickCount64(),
                             m_natMode != ZEL_FIREWALL_RELAY_WITH_RTP);
    info->strangerPackets += info->latch.TakeDroppedCount();
    switch (verdict) {
    case CZelRTPLatch::EVerdict::Hold:
        return;
    case CZelRTPLatch::EVerdict::Drop:
        ++info->strangerPackets;
        return;
    case CZelRTPLatch::EVerdict::Play:
        FollowHeard(info);
        info->stream->ReceivePacket(data, length);
        return;
    case CZelRTPLatch::EVerdict::Latch:
        break;
    }
    FollowHeard(info);
    while (info->latch.GetLatchedHeldCount() != 0) {
        CZelRTPLatch::THeld held = info->latch.TakeHeld();
        info->stream->ReceivePacket(held.data.get(), held.length);
    }
    info->stream->ReceivePacket(data, length);
}

void CZelRTPManager::FollowHeard(TLineInfo* info)
{
    // Through the relay the peer stays as its SDP names it.
    const CQzIPAddress& heard = info->latch.GetHeard();
    if (!m_obeyReverseMapping || m_natMode == ZEL_FIREWALL_RELAY_WITH_RTP || heard.GetPort() == 0 ||
        (heard.GetIP() == info->peerRTP.GetIP() && heard.GetPort() == info->peerRTP.GetPort()))
        return;
    if (m_audio != nullptr)
        m_audio->RequestForceLastWasVoice(info->line, 1);
    // Its reports are looked for one port above, until they come from elsewhere.
    info->peerRTP.Set(heard.GetIP(), heard.GetPort());
    info->peerRTCP.Set(heard.GetIP(), static_cast<uint16_t>(heard.GetPort() + 1));
}

void CZelRTPManager::SayGoodbye(TLineInfo* info)
{
    // A stream paused by a hold leaves under the SSRC its reports named.
    if (!info->reportsSent)
        return;
    info->reportsSent = false;
    if (!m_sendRTCP)
        return;
    uint32_t length = 0;
    if (uint8_t* packet = info->stream->BuildGoodbye(&length))
        Transmit(info, true, packet, length);
}

void CZelRTPManager::HoldEarly(TLineInfo* info, const CQzIPAddress& sender, uint8_t* data, uint32_t length)
{
    if (length == 0 || length > kEarlyBytes) {
        ++info->strangerPackets;
        return;
    }
    // The newest are kept: the peer's first packets come last when others came first.
    while (!info->early.IsEmpty() &&
           (info->early.GetCount() >= kEarlyPackets || info->earlyBytes + length > kEarlyBytes)) {
        info->earlyBytes -= info->early.GetAt(info->early.GetHeadPosition()).length;
        info->early.RemoveHead();
        ++info->strangerPackets;
    }
    TEarlyPacket packet;
    packet.sender = sender;
    packet.data.reset(static_cast<uint8_t*>(QzAlloc(length)));
    if (packet.data == nullptr)
        return;
    std::memcpy(packet.data.get(), data, length);
    packet.length = length;
    if (info->early.AddTail(std::move(packet)) != nullptr)
        info->earlyBytes += length;
}

void CZelRTPManager::ReplayEarly(TLineInfo* info)
{
    while (!info->early.IsEmpty()) {
        TEarlyPacket packet = info->early.RemoveHead();
        info->earlyBytes -= packet.length;
        ReceiveMedia(info, false, packet.sender, packet.data.get(), packet.length);
    }
}

void CZelRTPManager::FreeEarly(TLineInfo* info)
{
    info->early.RemoveAll();
    info->earlyBytes = 0;
}

uint32_t CZelRTPManager::OnPayloadReceived(uint32_t line, uint32_t internalNumber, uint32_t timestamp,
                                           uint8_t* data, uint32_t length)
{
    CQzEnsureFreeCalled freeData(data);
    TLineInfo* info = m_stop.IsStopping() ? nullptr : FindLine(line);
    if (info == nullptr || !ZelLineReceivesVoice(info->state) || m_codec == nullptr)
        return 0;
    m_codec->Decode(line, internalNumber, timestamp, std::exchange(data, nullptr), length);
    return 0;
}

uint32_t CZelRTPManager::OnConnection(uint32_t /*id*/)
{
    return 0;
}

uint32_t CZelRTPManager::OnAccept(uint32_t /*newId*/, uint32_t /*listenerId*/, CQzIPAddress /*remote*/,
                                  SOCKET /*socket*/)
{
    return 0;
}

uint32_t CZelRTPManager::OnDataArrived(uint32_t /*id*/, uint8_t* data, uint32_t /*length*/)
{
    CQzEnsureFreeCalled freeData(data);
    return 0;
}

uint32_t CZelRTPManager::OnDataSendReady(uint32_t /*id*/)
{
    return 0;
}

uint32_t CZelRTPManager::OnAdoptSocket(uint32_t /*id*/, SOCKET /*socket*/)
{
    return 0;
}
