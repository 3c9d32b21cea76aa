#include "services/CZelLanthor.h"

#include "QzUtils/CQzErrorStack.h"
#include "QzUtils/QzUtilsHelpers.h"
#include "app/ZelPortFromAddress.h"

namespace
{

constexpr uint32_t kMainTimerMs = 5000;
constexpr uint32_t kCloseUnknown = 2000;
constexpr uint32_t kNotForced = 0xFFFFFFFFu;

const char* const kFirewallTexts[] = {
    "ui_messages:FirewallOpenIP",
    "ui_messages:FirewallFullConeNAT",
    "ui_messages:FirewallRestrictedConeNAT",
    "ui_messages:FirewallPortRestrictedConeNAT",
    "ui_messages:FirewallSymmetricNAT",
    "ui_messages:FirewallRestrictedFirewall",
    "ui_messages:FirewallSymmetricFirewall",
    "ui_messages:FirewallBlockedNAT",
    "ui_messages:FirewallLanthorWithoutRTP",
    "ui_messages:FirewallLanthorWithRTP",
    "ui_messages:FirewallSingleMappedPortSymmetricNAT",
    "ui_messages:FirewallPortRestrictedSingleMappedPortSymmetricNAT",
    "ui_messages:FirewallSingleMappedPortSymmetricFirewall",
    "ui_messages:FirewallPortRestrictedSingleMappedPortSymmetricFirewall",
    "ui_messages:FirewallNotDiscoveredNAT",
};

} // namespace

CZelLanthor::CZelLanthor(IZelAppModule& app) : m_app(app) {}

CZelLanthor::~CZelLanthor() = default;

int32_t CZelLanthor::Init(uint32_t phase)
{
    try {
        if (phase == 1) {
            m_sip = QzFindPeer<IZelSIPProtocol>(ZEL_REGISTRATION_SIP_PROTOCOL);
            m_rtp = QzFindPeer<IZelRTPManager>(ZEL_REGISTRATION_RTP_MANAGER);
            m_ui = QzFindPeer<IZelSIPUI>(ZEL_REGISTRATION_SIP_UI);
        } else if (phase == 2) {
            LocateServers();
            m_mainTimer = QzGetTimer()->AddTimer(m_proxyIQzTimerSink.GetFace(), kMainTimerMs, true);
        }
    } catch (...) {
        QZ_REPORT_FATAL();
    }
    return CQzLifeTime::Init(phase);
}

int32_t CZelLanthor::Done(uint32_t phase)
{
    try {
        if (phase == 5) {
            m_closing = true;
            for (uint32_t* timer : {&m_mainTimer, &m_discoveryTimer}) {
                if (*timer != 0)
                    QzGetTimer()->KillTimer(*timer);
                *timer = 0;
            }
            if (m_udpId != 0 && m_app.GetConnectionServer() != nullptr)
                m_app.GetConnectionServer()->Close(m_udpId, kCloseUnknown);
            m_udpId = 0;
            m_udpListening = false;
            QzReleasePeer(m_sip);
            QzReleasePeer(m_rtp);
            QzReleasePeer(m_ui);
        }
    } catch (...) {
        QZ_REPORT_FATAL();
    }
    return CQzLifeTime::Done(phase);
}

void CZelLanthor::LocateServers()
{
    m_discovery.ReloadSettings();
    CQzIPAddress local;
    m_app.GetIPAddress(&local);
    local.SetPort(ZelPortFromAddress(local, 1));
    if (local.GetIP() != m_localUDP.GetIP() || local.GetPort() != m_localUDP.GetPort()) {
        m_localUDP = local;
        OpenUDPSocket();
    }
}

void CZelLanthor::OpenUDPSocket()
{
    CQzConnectionServer* server = m_app.GetConnectionServer();
    if (server == nullptr)
        return;
    if (m_udpId != 0) {
        // The old socket closes on the server's thread; the port moves on when it keeps
        // failing.
        server->Close(m_udpId, kCloseUnknown);
        m_udpId = 0;
        if (++m_udpReopens > 10) {
            m_udpReopens = 0;
            m_localUDP.SetPort(static_cast<uint16_t>(m_localUDP.GetPort() + 1));
        }
    }
    m_udpListening = false;
    if (m_closing || m_localUDP.GetPort() == 0)
        return;
    m_udpId = server->NewConnectionID();
    server->ListenPackets(m_udpId, CQzIPAddress(0, m_localUDP.GetPort()), m_proxyIQzConnectionSink.GetFace());
}

void CZelLanthor::ShowDiagnostic(const char* text)
{
    if (m_ui != nullptr)
        m_ui->NotifyAddDiagnosticInformation(text);
}

void CZelLanthor::ShowFirewallText(uint32_t type)
{
    if (type >= sizeof(kFirewallTexts) / sizeof(kFirewallTexts[0]))
        return;
    CQzString text;
    m_app.GetSettings().GetString(&text, kFirewallTexts[type], "");
    text += "\r\n\r\n";
    ShowDiagnostic(text.GetString());
}

int32_t CZelLanthor::NotifyDiscoverNAT()
{
    try {
        m_discovery.Restart();
        m_modeKnown = false;
    } catch (...) {
        QZ_REPORT_FATAL();
    }
    return 0;
}

int32_t CZelLanthor::NotifyReloadSettings()
{
    try {
        LocateServers();
    } catch (...) {
        QZ_REPORT_FATAL();
    }
    return 0;
}

int32_t CZelLanthor::NotifyNATMode(uint32_t firewallType)
{
    try {
        if (m_modeKnown && m_mode == firewallType)
            return 0;
        if (m_app.GetSettings().GetInt("STUN:ForceFirewallType", kNotForced) != kNotForced)
            ShowDiagnostic("NAT firewall type discovered is forced.\r\n\r\n");
        m_lastType = firewallType;
        m_mode = firewallType;
        m_modeKnown = true;
        if (m_app.GetSettings().GetInt("hosts:AutoDetectNetworkSettings", 1) == 0) {
            CQzIPAddress configured;
            m_app.GetPublicAddress(&configured);
            if (!configured.IsNull())
                m_external = configured;
        }
        CQzIPAddress publicAddress = m_external.IsNull() ? m_localUDP : m_external;
        m_app.SetPublicAddress(CQzIPAddress(publicAddress.GetIP(), 0));
        if (m_sip != nullptr)
            m_sip->NotifyNATMode(m_mode);
        ShowFirewallText(firewallType);
        if (m_mode != firewallType)
            ShowFirewallText(m_mode);
        if (m_mode != 8 && m_mode != 9 && m_ui != nullptr)
            m_ui->NotifyLanthor(0);
    } catch (...) {
        QZ_REPORT_FATAL();
    }
    return 0;
}

void CZelLanthor::NotifyFirewallType(uint32_t type, const CQzIPAddress& mapped)
{
    m_external = mapped;
    NotifyNATMode(type);
}

void CZelLanthor::SetTimer(uint32_t ms)
{
    if (m_discoveryTimer != 0)
        QzGetTimer()->KillTimer(m_discoveryTimer);
    m_discoveryTimer = 0;
    if (m_closing)
        return;
    if (ms == 0 || ms > 5000)
        ms = 5000;
    m_discoveryTimer = QzGetTimer()->AddTimer(m_proxyIQzTimerSink.GetFace(), ms, true);
}

void CZelLanthor::SendSTUNPacket(const CQzIPAddress& to, uint8_t* data, uint32_t length)
{
    CQzConnectionServer* server = m_app.GetConnectionServer();
    if (m_udpId == 0 || server == nullptr) {
        QzFree(data);
        return;
    }
    server->WriteTo(m_udpId, to, data, length);
}

void CZelLanthor::NotifyPortOpenDuration(uint32_t ms)
{
    if (m_closing)
        return;
    m_portOpenDuration = ms;
    if (m_sip != nullptr)
        m_sip->NotifyKeepAliveDurationOkay(ms);
    if (m_rtp != nullptr)
        m_rtp->NotifyKeepAliveDurationOkay(ms);
}

int32_t CZelLanthor::NotifyRequestSIPPort()
{
    return 0;
}

int32_t CZelLanthor::NotifyRequestRTPPorts(uint32_t /*line*/)
{
    return 0;
}

int32_t CZelLanthor::NotifyRequestClosePort(uint16_t /*port*/)
{
    return 0;
}

int32_t CZelLanthor::NotifySendPacket(uint16_t /*fromPort*/, uint32_t /*toAddress*/, uint16_t /*toPort*/,
                                      uint8_t* data, uint32_t /*length*/)
{
    QzFree(data);
    return 0;
}

int32_t CZelLanthor::RequestEngageOrsk(const char* /*remoteUserAtHost*/, uint32_t /*conversation1*/,
                                       uint32_t /*conversation2*/, uint32_t /*conversation3*/,
                                       uint32_t /*conversation4*/)
{
    return 0;
}

int32_t CZelLanthor::NotifyTimeEvent(uint32_t /*timerId*/, uint32_t reason)
{
    try {
        if (reason != QZ_TIMER_DUE || m_closing || !m_udpListening)
            return 0;
        m_discovery.NotifyTimeEvent(QzGetTickCount64());
    } catch (...) {
        QZ_REPORT_FATAL();
    }
    return 0;
}

uint32_t CZelLanthor::OnListening(uint32_t id)
{
    if (id != 0 && id == m_udpId) {
        m_udpListening = true;
        m_udpReopens = 0;
    } else if (m_app.GetConnectionServer() != nullptr) {
        m_app.GetConnectionServer()->Close(id, kCloseUnknown);
    }
    return 0;
}

uint32_t CZelLanthor::OnConnection(uint32_t /*id*/)
{
    return 0;
}

uint32_t CZelLanthor::OnAccept(uint32_t /*newId*/, uint32_t /*listenerId*/, CQzIPAddress /*remote*/,
                               SOCKET /*socket*/)
{
    return 0;
}

uint32_t CZelLanthor::OnDataArrived(uint32_t /*id*/, uint8_t* data, uint32_t /*length*/)
{
    QzFree(data);
    return 0;
}

uint32_t CZelLanthor::OnPacketArrivedFrom(uint32_t id, CQzIPAddress sender, uint8_t* data, uint32_t length)
{
    try {
        if (id == 0 || id != m_udpId) {
            if (m_app.GetConnectionServer() != nullptr)
                m_app.GetConnectionServer()->Close(id, kCloseUnknown);
        } else if (m_udpListening && m_discovery.IsOwnPacket(sender)) {
            m_discovery.OnPacketArrived(m_localUDP, data, length);
        }
    } catch (...) {
        QZ_REPORT_FATAL();
    }
    QzFree(data);
    return 0;
}

uint32_t CZelLanthor::OnDataSendReady(uint32_t /*id*/)
{
    return 0;
}

uint32_t CZelLanthor::OnClose(uint32_t id)
{
    try {
        if (id != 0 && id == m_udpId && !m_closing) {
            m_udpId = 0;
            if (++m_udpReopens > 10) {
                m_udpReopens = 0;
                m_localUDP.SetPort(static_cast<uint16_t>(m_localUDP.GetPort() + 1));
            }
            OpenUDPSocket();
        }
    } catch (...) {
        QZ_REPORT_FATAL();
    }
    return 0;
}

uint32_t CZelLanthor::OnAdoptSocket(uint32_t /*id*/, SOCKET /*socket*/)
{
    return 0;
}
