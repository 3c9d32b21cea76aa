/*
 * Client of a relay protocol. Through CZelFramedClient m_link it keeps one TCP connection to a
 * relay server found by CZelFramedServersLookUp, and it runs the login state machine of
 * ZelLanthorLoginNext (version, hello, challenge and reply, ready). Once logged in it rents a SIP
 * port and RTP port pairs from the server and relays packets both ways. One UDP socket serves the
 * NAT discovery in m_discovery and, once the server's redirect port has passed its check and bind
 * tests, carries relayed packets directly. Every timer and connection event arrives through this
 * object's proxies; Reconnect is the common reset path, and keys and the challenge blob are wiped
 * once they are no longer needed.
 */
#include "services/CZelLanthor.h"

#include <cstring>

#include "QzUtils/CQzErrorStack.h"
#include "QzUtils/CQzMD5.h"
#include "QzUtils/CQzNumeric.h"
#include "QzUtils/CQzSHA1.h"
#include "QzUtils/QzDigestText.h"
#include "QzUtils/QzOwnedBlock.h"
#include "QzUtils/QzUtilsHelpers.h"
#include "QzUtils/QzWipe.h"
#include "app/ZelPortFromAddress.h"
#include "app/ZelUIMessages.h"
#include "platform/time/QzPlatformTime.h"

namespace
{

// Period of the main timer; each beat runs discovery, the watchdog, the redirect tests and the
// pings.
constexpr uint32_t kMainTimerMs = 5000;
// The close value given to the connection server for every close made here.
constexpr uint32_t kCloseUnknown = 2000;
// Default of STUN:ForceFirewallType; any other stored value marks the firewall type as forced.
constexpr uint32_t kNotForced = 0xFFFFFFFFu;
// The receive maximum handed to m_link.
constexpr uint32_t kBufferSize = 92160;
// Used when the host has neither SRV records nor a port of its own.
constexpr uint16_t kDefaultRelayPort = 13838;
// The waits before the next connect: after leaving a server, after the server closed,
// and the extra wait a server's Disconnect asks for with its top bit.
constexpr uint32_t kLeftServerBackOffMs = 500;
constexpr uint32_t kClosedBackOffMs = 2000;
constexpr uint32_t kAskedBackOffMs = 5000;
// The wait before the UDP socket binds again: the old one's close runs on the connection
// server's thread first, and a port another program holds is not tried back to back.
constexpr uint32_t kUDPReopenMs = 500;
// Failed binds on one port before the next port is tried.
constexpr uint32_t kUDPReopensPerPort = 10;
// Least spacing of pings on each path; the UDP path takes the larger of this and a third of the
// port open duration.
constexpr uint32_t kPingMs = 30000;
// At most this many tries of each redirect test, each one more than kRedirectSpacingMs after the
// previous.
constexpr uint32_t kRedirectTries = 10;
constexpr uint32_t kRedirectSpacingMs = 1500;
// Reason code of this client's own Disconnect; OnDisconnect treats 200 as an ordinary end.
constexpr uint32_t kDisconnectBye = 200;
// How long port requests wait after one was refused or could not be sent.
constexpr uint32_t kPortRetryMs = 200;
constexpr const char* kSIPRequestID = "{1AF061BE-4D00-4443-8E73-0BA18DF55D3F}";
// For port pairs the first word of this ID is replaced by the line number, and replies are matched
// on the other 12 bytes.
constexpr const char* kRTPRequestID = "{D1050E07-C5AE-4fdd-AC43-9067D113B50A}";
// Every Orsk request is answered with this refusal.
constexpr const char* kOrskRefusal = "Orsk not supported on this server";

GUID RequestID(const char* text)
{
    // Zeroed first, so text that does not parse yields a zero ID.
    GUID id{};
    CQzNumeric(text).GetGuid(id);
    return id;
}

// The lowercase hex MD5 of a new GUID and 48 random bytes: 32 characters nobody can guess.
CQzString FreshRandomText()
{
    // The first 16 bytes take the GUID, the other 48 the random bytes; the seed is wiped once it
    // has been hashed.
    uint8_t seed[16 + 48] = {};
    GUID guid{};
    QzCreateGuid(&guid);
    std::memcpy(seed, &guid, sizeof(guid));
    QzRandomBytes(seed + 16, 48);
    CQzMD5 md5;
    md5.Write(seed, sizeof(seed), nullptr);
    md5.Flush();
    QzWipe(seed, sizeof(seed));
    return md5.GetDigestText();
}

// H(first ":" password) with MD5 (algorithm 1) or SHA-1 (6): the raw digest into out
// (16 or 20 bytes), its length returned.
uint32_t ChallengeDigest(uint32_t algorithm, const void* first, uint32_t firstLength,
                         const CQzString& password, uint8_t out[20])
{
    uint32_t size = 0;
    // Any other algorithm takes the SHA-1 branch; callers check that the algorithm is MD5 or SHA-1
    // first. out must hold 20 bytes in either case.
    if (algorithm == ZEL_LANTHOR_CHALLENGE_MD5) {
        CQzMD5 md5;
        md5.Write(first, firstLength, nullptr);
        md5.Write(":", 1, nullptr);
        md5.Write(password.GetString(), password.GetLength(), nullptr);
        md5.Flush();
        std::memcpy(out, md5.GetDigest(), 16);
        size = 16;
    } else {
        CQzSHA1 sha;
        sha.Write(first, firstLength, nullptr);
        sha.Write(":", 1, nullptr);
        sha.Write(password.GetString(), password.GetLength(), nullptr);
        sha.Flush();
        std::memcpy(out, sha.GetDigest(), 20);
        size = 20;
        // The SHA-1 state is cleared once its digest has been copied out.
        sha.Clear();
    }
    return size;
}

// The session key of a key text: lowercase hex of H(key ":" password).
CQzString SessionKey(uint32_t algorithm, const CQzString& key, const CQzString& password)
{
    // For example, MD5 gives 32 hex characters and SHA-1 gives 40; the raw digest is wiped after
    // conversion.
    uint8_t digest[20] = {};
    uint32_t size = ChallengeDigest(algorithm, key.GetString(), key.GetLength(), password, digest);
    CQzString text = QzDigestToHex(digest, size);
    QzWipe(digest, sizeof(digest));
    return text;
}

// Compares without stopping at the first difference.
bool SameBytes(const uint8_t* a, const uint8_t* b, uint32_t length)
{
    // Every byte is compared, so the time taken does not depend on where a difference lies;
    // callers check that the lengths are equal first.
    uint8_t diff = 0;
    for (uint32_t i = 0; i < length; ++i)
        diff |= static_cast<uint8_t>(a[i] ^ b[i]);
    return diff == 0;
}

void GuidWords(const GUID& guid, uint32_t words[4])
{
    // The 16 bytes of the GUID, in memory order, as the four words the Orsk notification takes.
    std::memcpy(words, &guid, sizeof(GUID));
}

} // namespace

// m_link gets this object's timer and connection proxies, so its events come back on this thread;
// a plain frame is refused after an envelope has been seen.
CZelLanthor::CZelLanthor(IZelAppModule& app)
    : m_app(app),
      m_link(app, *this, m_proxyIQzTimerSink.GetFace(), m_proxyIQzConnectionSink.GetFace(), kBufferSize, true)
{
}

CZelLanthor::~CZelLanthor()
{
    // Keys and the client blob are wiped even when Done never ran.
    ForgetSecrets();
}

int64_t CZelLanthor::GetHeldPortLine(uint16_t port) const
{
    auto it = m_heldPorts.find(port);
    // -1 when the port is not held; both ports of a pair map to the same line.
    return it == m_heldPorts.end() ? -1 : static_cast<int64_t>(it->second);
}

int32_t CZelLanthor::Init(uint32_t phase)
{
    try {
        // Find-peers looks up the SIP, RTP and UI peers; start reads the settings, starts the
        // server look-up, opens the UDP socket and then sets the main timer if a connection needs
        // it.
        if (phase == QZ_PHASE_FIND_PEERS) {
            if (QzErrorSinkLoaded())
                QzErrorSinkNotifyMessage("CZelLanthor protocol thread starting...", nullptr, 0);
            m_sip = QzFindPeer<IZelSIPProtocol>(ZEL_REGISTRATION_SIP_PROTOCOL);
            m_rtp = QzFindPeer<IZelRTPManager>(ZEL_REGISTRATION_RTP_MANAGER);
            m_ui = QzFindPeer<IZelSIPUI>(ZEL_REGISTRATION_SIP_UI);
        } else if (phase == QZ_PHASE_START) {
            LocateServers();
            UpdateMainTimer();
        }
    } catch (...) {
        QZ_REPORT_FATAL();
    }
    return CQzLifeTime::Init(phase);
}

int32_t CZelLanthor::Done(uint32_t phase)
{
    try {
        if (phase == QZ_PHASE_STOP) {
            // The Disconnect is queued before the link is shut down; the Close inside Reconnect
            // below posts what is still queued. With the stop flag set, Reconnect neither backs
            // off nor connects.
            if (m_state == ELanthorLogin::LoggedIn)
                SendDisconnect();
            m_stop.BeginStopping();
            m_link.Shutdown();
            m_serverLookUp.Cancel();
            for (uint32_t* timer :
                 {&m_mainTimer, &m_discoveryTimer, &m_portTimer, &m_udpReopenTimer, &m_lookUpTimer}) {
                if (*timer != 0)
                    QzGetTimer()->KillTimer(*timer);
                *timer = 0;
            }
            Reconnect();
            ForgetSecrets();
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
    CZelSettingsStore& settings = m_app.GetSettings();
    CQzString host;
    {
        // One session: the settings lock is taken once, not once a read behind every
        // other component's start.
        CZelSettingsReads reads(settings);
        m_discovery.ReloadSettings();
        settings.GetString(&host, "lanthor:LanthorHost", "");
        m_challengeSetting = settings.GetInt("lanthor:ChallengeAlgorithm", ZEL_LANTHOR_CHALLENGE_MD5);
        m_encryptionSetting = settings.GetInt("lanthor:EncryptLanthorMessages", QZ_MARSHAL_PLAIN);
        m_typeForcedSetting = settings.GetInt("STUN:ForceFirewallType", kNotForced) != kNotForced;
        m_autoDetectSetting = settings.GetInt("hosts:AutoDetectNetworkSettings", 1) != 0;
    }
    // Only an idle login, or one without an envelope, takes the setting now; a login under way
    // keeps its envelope until SendHello.
    if (m_state == ELanthorLogin::Idle || m_encryption == 0)
        m_encryption = m_encryptionSetting;
    m_link.SetEnvelope(m_encryption);
    // The relay is used only when the NAT mode says so: no setting turns it on.
    const int32_t useMode = 0;
    // The look-up starts again only the first time or when the host or the mode changes.
    if (!m_located || host.Compare(m_host) != 0 || useMode != m_useMode) {
        m_located = true;
        m_host = host;
        m_useMode = useMode;
        // The old host's servers are not tried again; a connection to one lasts until
        // the new ones are known.
        m_link.SetServers(CQzList<CQzIPAddress>());
        m_serverLookUp.Cancel();
        // No host: the look-up is done at once with an empty list.
        if (m_host.IsEmpty())
            m_serverLookUp.Finish(CQzList<CQzIPAddress>());
        else
            FindServers(m_host, &m_serverLookUp);
        // Polled at once, so a look-up that is already done hands over its servers now.
        PollServerLookUp(QzGetTickCount64());
    }
    CQzIPAddress local;
    m_app.GetIPAddress(&local);
    local.SetPort(ZelPortFromAddress(local, 1));
    // The socket is reopened only when the local IP or port changed.
    if (local.GetIP() != m_localUDP.GetIP() || local.GetPort() != m_localUDP.GetPort()) {
        m_localUDP = local;
        OpenUDPSocket();
    }
}

void CZelLanthor::FindServers(const CQzString& host, CZelFramedServersLookUp* lookUp)
{
    // SRV records of "_lanthor._tcp" first, then the host itself on the default port; the
    // machine's name servers may be asked.
    lookUp->Start(m_app, "_lanthor._tcp", host, kDefaultRelayPort, true, QzGetTickCount64());
}

void CZelLanthor::PollServerLookUp(uint64_t now)
{
    // PollOnTimer keeps m_lookUpTimer running while the answer is awaited; once it returns true
    // the servers are taken.
    if (m_serverLookUp.PollOnTimer(now, m_stop.IsStopping(), m_proxyIQzTimerSink.GetFace(), m_lookUpTimer))
        TakeServers();
}

void CZelLanthor::TakeServers()
{
    m_link.SetServers(m_serverLookUp.GetResult());
    m_serverLookUp.Cancel();
    // With no NAT mode known, the link simply restarts. With one known, clearing m_modeKnown makes
    // the replayed last type count as a change, so the peers hear the mode again and the link
    // reconnects to the new list.
    if (!m_modeKnown) {
        Reconnect();
    } else {
        m_modeKnown = false;
        NotifyNATMode(m_lastType);
    }
}

void CZelLanthor::OpenUDPSocket()
{
    CQzConnectionServer* server = m_app.GetConnectionServer();
    // Without a connection server neither the old socket is closed nor a new one bound.
    if (server == nullptr)
        return;
    if (m_udpReopenTimer != 0)
        QzGetTimer()->KillTimer(m_udpReopenTimer);
    m_udpReopenTimer = 0;
    if (m_udpId != 0) {
        // The old socket closes on the server's thread; the new one binds after a wait.
        server->Close(m_udpId, kCloseUnknown);
        m_udpId = 0;
        // When no wait timer could be set, the bind is tried at once.
        if (WaitToReopenUDP())
            return;
    }
    ListenUDP();
}

bool CZelLanthor::WaitToReopenUDP()
{
    // A port another program holds is tried again after a wait on a timer, not back to
    // back; the port moves on when it keeps failing.
    m_udpListening = false;
    // After eleven reopens in a row with no successful listen (OnListening resets the count), the
    // port moves on by one: P becomes P+1. A port past 65535 wraps to 0, which ListenUDP does not
    // bind.
    if (++m_udpReopens > kUDPReopensPerPort) {
        m_udpReopens = 0;
        m_localUDP.SetPort(static_cast<uint16_t>(m_localUDP.GetPort() + 1));
    }
    if (m_udpReopenTimer != 0)
        QzGetTimer()->KillTimer(m_udpReopenTimer);
    m_udpReopenTimer = 0;
    if (!m_stop.IsStopping())
        m_udpReopenTimer = QzGetTimer()->AddTimer(m_proxyIQzTimerSink.GetFace(), kUDPReopenMs, false);
    // False only when stopping or when the timer service gives no timer.
    return m_udpReopenTimer != 0;
}

void CZelLanthor::ListenUDP()
{
    CQzConnectionServer* server = m_app.GetConnectionServer();
    // Cleared here; only OnListening sets it again, once the bind has been confirmed.
    m_udpListening = false;
    if (m_stop.IsStopping() || m_localUDP.GetPort() == 0 || server == nullptr)
        return;
    m_udpId = server->NewConnectionID();
    // Bound on every local address (IP 0) at the chosen port.
    server->ListenPackets(m_udpId, CQzIPAddress(0, m_localUDP.GetPort()), m_proxyIQzConnectionSink.GetFace());
}

void CZelLanthor::ShowDiagnostic(const char* text)
{
    if (m_ui != nullptr)
        m_ui->NotifyAddDiagnosticInformation(text);
}

void CZelLanthor::ShowFirewallText(uint32_t type)
{
    // A type without a text key shows nothing; otherwise the configured text is followed by a
    // blank line.
    const char* key = ZelFirewallTextKey(type);
    if (key == nullptr)
        return;
    CQzString text;
    m_app.GetSettings().GetString(&text, key, "");
    text += "\r\n\r\n";
    ShowDiagnostic(text.GetString());
}

int32_t CZelLanthor::NotifyDiscoverNAT()
{
    try {
        if (m_stop.IsStopping())
            return 0;
        // Clearing m_modeKnown makes the next NotifyNATMode count as a change, even for the same
        // type.
        m_discovery.Restart();
        m_modeKnown = false;
        // Its first step is due now, not at the timer's first beat. With no STUN server
        // to ask it sends nothing, so it does not wait for the socket: the SIP side's
        // REGISTER waits for this answer.
        const bool needsSocket = m_discovery.IsLookingUpServers() || !m_discovery.GetServers().IsEmpty();
        if (m_udpListening || !needsSocket)
            m_discovery.NotifyTimeEvent(QzGetTickCount64());
    } catch (...) {
        QZ_REPORT_FATAL();
    }
    return 0;
}

int32_t CZelLanthor::NotifyReloadSettings()
{
    try {
        if (!m_stop.IsStopping())
            LocateServers();
    } catch (...) {
        QZ_REPORT_FATAL();
    }
    return 0;
}

int32_t CZelLanthor::NotifyNATMode(uint32_t firewallType)
{
    try {
        // A repeat of the known type changes nothing.
        if (m_stop.IsStopping() || (m_modeKnown && m_mode == firewallType))
            return 0;
        if (m_typeForcedSetting)
            ShowDiagnostic("NAT firewall type discovered is forced.\r\n\r\n");
        m_lastType = firewallType;
        const bool changed = !m_modeKnown || m_mode != firewallType;
        m_mode = firewallType;
        m_modeKnown = true;
        // Without auto-detection, a configured public address replaces the discovered one whenever
        // one is set.
        if (!m_autoDetectSetting) {
            CQzIPAddress configured;
            m_app.GetPublicAddress(&configured);
            if (!configured.IsNull())
                m_external = configured;
        }
        // Published with port 0; the local UDP address stands in when no mapped address is known.
        CQzIPAddress publicAddress = m_external.IsNull() ? m_localUDP : m_external;
        m_app.SetPublicAddress(CQzIPAddress(publicAddress.GetIP(), 0));
        if (m_sip != nullptr)
            m_sip->NotifyNATMode(m_mode);
        ShowFirewallText(firewallType);
        if (m_mode != firewallType)
            ShowFirewallText(m_mode);
        // Outside relay mode the UI hears 0.
        if (!ZelIsRelayMode(m_mode) && m_ui != nullptr)
            m_ui->NotifyLanthor(0);
        // A change drops any session: a Disconnect while logged in, then Reconnect, which connects
        // only in relay mode.
        if (changed) {
            if (m_state == ELanthorLogin::LoggedIn)
                SendDisconnect();
            Reconnect();
        }
    } catch (...) {
        QZ_REPORT_FATAL();
    }
    return 0;
}

void CZelLanthor::NotifyFirewallType(uint32_t type, const CQzIPAddress& mapped)
{
    // Stored first, so NotifyNATMode publishes the address the discovery mapped.
    m_external = mapped;
    NotifyNATMode(type);
}

void CZelLanthor::SetTimer(uint32_t ms)
{
    if (m_discoveryTimer != 0)
        QzGetTimer()->KillTimer(m_discoveryTimer);
    m_discoveryTimer = 0;
    // 0 ends the search: a timer for it would only wake the thread for nothing.
    if (m_stop.IsStopping() || ms == 0)
        return;
    // Capped at 5000 ms: 12000 becomes 5000. The timer is periodic and replaces any timer running
    // before.
    if (ms > 5000)
        ms = 5000;
    m_discoveryTimer = QzGetTimer()->AddTimer(m_proxyIQzTimerSink.GetFace(), ms, true);
}

void CZelLanthor::SendSTUNPacket(const CQzIPAddress& to, uint8_t* data, uint32_t length)
{
    // Owned here, so the datagram is freed when there is no socket; otherwise it is released to
    // WriteTo.
    TQzOwnedBlock<uint8_t> datagram(data);
    CQzConnectionServer* server = m_app.GetConnectionServer();
    if (m_udpId == 0 || server == nullptr)
        return;
    server->WriteTo(m_udpId, to, datagram.release(), length);
}

void CZelLanthor::NotifyPortOpenDuration(uint32_t ms)
{
    if (m_stop.IsStopping())
        return;
    // Kept for the UDP ping pace in RunPings, and passed to the SIP and RTP peers.
    m_portOpenDuration = ms;
    if (m_sip != nullptr)
        m_sip->NotifyKeepAliveDurationOkay(ms);
    if (m_rtp != nullptr)
        m_rtp->NotifyKeepAliveDurationOkay(ms);
}

int32_t CZelLanthor::NotifyRequestSIPPort()
{
    try {
        if (m_stop.IsStopping())
            return 0;
        // Within the hold window the request is only flagged for the port timer; when logged in it
        // is sent; otherwise SIP hears port 0 and further requests wait kPortRetryMs.
        if (PortRequestMustWait()) {
            m_sipPortWaiting = true;
        } else if (m_state == ELanthorLogin::LoggedIn) {
            CZelMarshal_Lanthor_ClientToServer_RequestSinglePort request;
            request.m_tRequestID = RequestID(kSIPRequestID);
            SendMessage(request);
        } else {
            if (m_sip != nullptr)
                m_sip->NotifyLanthorSIPPort(0);
            HoldPortRequests();
        }
    } catch (...) {
        QZ_REPORT_FATAL();
    }
    return 0;
}

int32_t CZelLanthor::NotifyRequestRTPPorts(uint32_t line)
{
    try {
        if (m_stop.IsStopping())
            return 0;
        if (PortRequestMustWait()) {
            // A set, so a line asked for twice in the window runs once.
            m_rtpPortsWaiting.insert(line);
        } else if (m_state == ELanthorLogin::LoggedIn) {
            CZelMarshal_Lanthor_ClientToServer_RequestEvenBasedPortPair request;
            request.m_tRequestID = RequestID(kRTPRequestID);
            // The line number replaces the first word of the ID, and the reply carries it back.
            request.m_tRequestID.Data1 = line;
            SendMessage(request);
        } else {
            if (m_rtp != nullptr)
                m_rtp->NotifyLanthorRTPPorts(line, 0);
            HoldPortRequests();
        }
    } catch (...) {
        QZ_REPORT_FATAL();
    }
    return 0;
}

int32_t CZelLanthor::NotifyRequestClosePort(uint16_t port)
{
    try {
        if (m_stop.IsStopping() || m_state != ELanthorLogin::LoggedIn || port == 0)
            return 0;
        // The SIP port is forgotten; for an RTP pair both port and port+1 are erased.
        if (port == m_sipPort) {
            m_sipPort = 0;
        } else {
            // Whether both were held is read before either goes (erase ends its iterator).
            const bool firstHeld = m_heldPorts.erase(port) != 0;
            const bool secondHeld = m_heldPorts.erase(static_cast<uint16_t>(port + 1)) != 0;
            // The close goes out only when both were held. With 40000/40001 held, closing 40000
            // erases both and sends; closing 40001 erases only 40001 and sends nothing, leaving
            // 40000 held.
            if (!firstHeld || !secondHeld)
                return 0;
        }
        CZelMarshal_Lanthor_ClientToServer_RequestClosePort request;
        request.m_wPort = port;
        SendMessage(request);
    } catch (...) {
        QZ_REPORT_FATAL();
    }
    return 0;
}

int32_t CZelLanthor::NotifySendPacket(uint16_t fromPort, uint32_t toAddress, uint16_t toPort, uint8_t* data,
                                      uint32_t length)
{
    // Owned here, so the packet is freed on every return that does not hand it to the message.
    TQzOwnedBlock<uint8_t> packet(data);
    try {
        // Only a rented source port may send: the SIP port or a held RTP port.
        const bool rented = fromPort != 0 && (fromPort == m_sipPort || m_heldPorts.count(fromPort) != 0);
        if (m_stop.IsStopping() || m_state != ELanthorLogin::LoggedIn || !rented || packet == nullptr)
            return 0;
        CZelMarshal_Lanthor_ClientToServer_RequestSendPacket request;
        request.m_wSendFromPort = fromPort;
        request.m_dwDestinationIP = toAddress;
        request.m_wDestinationPort = toPort;
        request.m_pPacket.Attach(packet.release(), length); // the message frees it
        // Once the redirect check has passed, packets go over UDP to the redirect port; before
        // that, over TCP.
        if (m_checkPassed)
            SendMessageUDP(request);
        else
            SendMessage(request);
    } catch (...) {
        QZ_REPORT_FATAL();
    }
    return 0;
}

int32_t CZelLanthor::RequestEngageOrsk(const char* remoteUserAtHost, uint32_t conversation1,
                                       uint32_t conversation2, uint32_t conversation3, uint32_t conversation4)
{
    try {
        // Every request is refused to SIP at once, with code 1 and an empty key.
        if (!m_stop.IsStopping() && m_sip != nullptr)
            m_sip->NotifyEngagedOrsk(remoteUserAtHost, conversation1, conversation2, conversation3,
                                     conversation4, 1, kOrskRefusal, "");
    } catch (...) {
        QZ_REPORT_FATAL();
    }
    return 0;
}

int32_t CZelLanthor::NotifyTimeEvent(uint32_t timerId, uint32_t reason)
{
    try {
        // The link's back-off timer is handled first; then the one-shot timers, each id cleared
        // before its handler runs.
        if (reason != QZ_TIMER_DUE || m_stop.IsStopping() || m_link.OnTimer(timerId))
            return 0;
        if (timerId != 0 && timerId == m_lookUpTimer) {
            PollServerLookUp(QzGetTickCount64());
            return 0;
        }
        if (timerId != 0 && timerId == m_portTimer) {
            m_portTimer = 0;
            RunWaitingPortRequests();
            return 0;
        }
        if (timerId != 0 && timerId == m_udpReopenTimer) {
            m_udpReopenTimer = 0;
            ListenUDP();
            return 0;
        }
        // The main and discovery beats do nothing until the UDP socket listens.
        if (!m_udpListening)
            return 0;
        const uint64_t now = QzGetTickCount64();
        m_discovery.NotifyTimeEvent(now);
        // A connect still pending counts too: a server that swallows it is left as well.
        if (m_link.IsSilent(now, true)) {
            Reconnect();
            return 0;
        }
        if (m_state == ELanthorLogin::LoggedIn) {
            RunRedirectTests(now);
            RunPings(now);
        }
        UpdateMainTimer();
    } catch (...) {
        QZ_REPORT_FATAL();
    }
    return 0;
}

void CZelLanthor::HoldPortRequests()
{
    // For example, now 10000 holds port requests until 10200.
    m_portRequestsFrom = QzGetTickCount64() + kPortRetryMs;
}

bool CZelLanthor::PortRequestMustWait()
{
    const uint64_t now = QzGetTickCount64();
    if (now >= m_portRequestsFrom)
        return false;
    // A single one-shot timer covers the rest of the window; later requests in the window share
    // it.
    if (m_portTimer == 0)
        m_portTimer = QzGetTimer()->AddTimer(m_proxyIQzTimerSink.GetFace(),
                                             static_cast<uint32_t>(m_portRequestsFrom - now), false);
    return true;
}

void CZelLanthor::RunWaitingPortRequests()
{
    // Copied and cleared before re-running, so a request that is held again is queued afresh
    // rather than lost during the loop.
    const bool sip = m_sipPortWaiting;
    std::set<uint32_t> lines;
    lines.swap(m_rtpPortsWaiting);
    m_sipPortWaiting = false;
    if (sip)
        NotifyRequestSIPPort();
    for (uint32_t line : lines)
        NotifyRequestRTPPorts(line);
}

void CZelLanthor::RunRedirectTests(uint64_t now)
{
    if (m_redirectPort == 0)
        return;
    // Two stages: the check over UDP until a reply carries m_checkGuid, then the bind test over
    // TCP until its UDP reply carries m_bindGuid. After ten unanswered tries a stage stops being
    // sent and packets stay on TCP.
    if (!m_checkPassed) {
        if (m_checkCount < kRedirectTries && now - m_lastTest > kRedirectSpacingMs) {
            CZelMarshal_Lanthor_ClientToServer_RequestTestUDPRedirectPortCheck check;
            check.m_tTestGUID = m_checkGuid;
            SendMessageUDP(check);
            ++m_checkCount;
            m_lastTest = now;
        }
    } else if (!m_bindPassed) {
        if (m_bindCount < kRedirectTries && now - m_lastTest > kRedirectSpacingMs) {
            CZelMarshal_Lanthor_ClientToServer_RequestBindTestUDPRedirectPortReply test;
            test.m_tTestGUID = m_bindGuid;
            SendMessage(test);
            ++m_bindCount;
            m_lastTest = now;
        }
    }
}

void CZelLanthor::RunPings(uint64_t now)
{
    // For example, a port open duration of 120000 gives a pace of 40000 ms; 60000 gives 30000.
    const uint64_t udpPace = std::max<uint64_t>(kPingMs, m_portOpenDuration / 3);
    if (m_redirectPort != 0 && now - m_lastUDPSend >= udpPace) {
        CZelMarshal_Lanthor_Ping ping;
        SendMessageUDP(ping);
    }
    const uint64_t lastTCPSend = m_link.GetLastSend();
    // A TCP ping goes out when nothing has been sent yet or at least 30000 ms after the last send.
    if (m_state == ELanthorLogin::LoggedIn && (lastTCPSend == 0 || now - lastTCPSend >= kPingMs)) {
        CZelMarshal_Lanthor_Ping ping;
        SendMessage(ping);
    }
}

uint32_t CZelLanthor::OnListening(uint32_t id)
{
    // Only its own UDP socket counts; any other listener is closed.
    if (id != 0 && id == m_udpId) {
        m_udpListening = true;
        // A successful bind resets the reopen count that moves the port on.
        m_udpReopens = 0;
        // A discovery asked for before the socket was up takes its first step now.
        if (!m_stop.IsStopping())
            m_discovery.NotifyTimeEvent(QzGetTickCount64());
    } else if (m_app.GetConnectionServer() != nullptr) {
        m_app.GetConnectionServer()->Close(id, kCloseUnknown);
    }
    return 0;
}

uint32_t CZelLanthor::OnConnection(uint32_t id)
{
    try {
        // The link tells whether the id was its own; other ids are ignored here.
        m_link.OnConnection(id);
    } catch (...) {
        QZ_REPORT_FATAL();
    }
    return 0;
}

uint32_t CZelLanthor::OnAccept(uint32_t newId, uint32_t /*listenerId*/, CQzIPAddress /*remote*/,
                               SOCKET /*socket*/)
{
    // This client accepts no incoming connections.
    if (m_app.GetConnectionServer() != nullptr)
        m_app.GetConnectionServer()->Close(newId, kCloseUnknown);
    return 0;
}

uint32_t CZelLanthor::OnDataArrived(uint32_t id, uint8_t* data, uint32_t length)
{
    try {
        // The link frees the data in every case.
        m_link.OnDataArrived(id, data, length);
    } catch (...) {
        QZ_REPORT_FATAL();
    }
    return 0;
}

uint32_t CZelLanthor::OnPacketArrivedFrom(uint32_t id, CQzIPAddress sender, uint8_t* data, uint32_t length)
{
    // Owned here, so the datagram is freed when this call returns, whichever path read it.
    const TQzOwnedBlock<uint8_t> held(data);
    try {
        if (id == 0 || id != m_udpId) {
            if (m_app.GetConnectionServer() != nullptr)
                m_app.GetConnectionServer()->Close(id, kCloseUnknown);
        } else if (m_udpListening && m_discovery.IsOwnPacket(sender)) {
            m_discovery.OnPacketArrived(m_localUDP, data, length);
        } else if (m_udpListening && !m_stop.IsStopping() && m_state == ELanthorLogin::LoggedIn &&
                   m_redirectPort != 0 && sender.GetIP() == m_link.GetServerAddress().GetIP() &&
                   sender.GetPort() == m_redirectPort) {
            ProcessUDPFrame(data, length);
        }
    } catch (...) {
        QZ_REPORT_FATAL();
    }
    return 0;
}

uint32_t CZelLanthor::OnDataSendReady(uint32_t id)
{
    try {
        m_link.OnDataSendReady(id);
    } catch (...) {
        QZ_REPORT_FATAL();
    }
    return 0;
}

uint32_t CZelLanthor::OnClose(uint32_t id)
{
    try {
        // After stopping, closes are ignored.
        if (id == 0 || m_stop.IsStopping())
            return 0;
        if (id == m_udpId) {
            // The server has already let the socket go: only the wait and the new bind.
            m_udpId = 0;
            // Without a wait timer the bind is tried at once.
            if (!WaitToReopenUDP())
                ListenUDP();
        } else {
            m_link.OnClose(id);
        }
    } catch (...) {
        QZ_REPORT_FATAL();
    }
    return 0;
}

uint32_t CZelLanthor::OnAdoptSocket(uint32_t /*id*/, SOCKET /*socket*/)
{
    // No socket is adopted.
    return 0;
}

// ---- Connection and login ----

void CZelLanthor::ForgetSecrets()
{
    m_link.ForgetKeys();
    // The blob's bytes are overwritten before the block is freed.
    if (!m_clientBlob.IsEmpty())
        QzWipe(const_cast<uint8_t*>(m_clientBlob.GetData()), m_clientBlob.GetLength());
    m_clientBlob.Free();
}

void CZelLanthor::UpdateMainTimer()
{
    // Its work is for a relay connection: the watchdog, the redirect tests and pings.
    const bool needed = !m_stop.IsStopping() && (m_link.HasConnection() || m_state != ELanthorLogin::Idle);
    if (needed && m_mainTimer == 0) {
        m_mainTimer = QzGetTimer()->AddTimer(m_proxyIQzTimerSink.GetFace(), kMainTimerMs, true);
    } else if (!needed && m_mainTimer != 0) {
        QzGetTimer()->KillTimer(m_mainTimer);
        m_mainTimer = 0;
    }
}

void CZelLanthor::Reconnect()
{
    const bool hadConnection = m_link.HasConnection();
    // Idle and closed first, so events that follow see no session.
    m_state = ELanthorLogin::Idle;
    m_link.Close(kCloseUnknown);
    EndSession();
    // A server just left is not asked again at once; the wait is a timer, so the thread
    // goes on serving its peers.
    if (hadConnection && !m_stop.IsStopping() && IsRelayMode())
        m_link.BackOff(kLeftServerBackOffMs);
    else
        ConnectNext();
    UpdateMainTimer();
}

void CZelLanthor::ConnectNext()
{
    if (m_stop.IsStopping() || !m_link.HasServers() || !IsRelayMode() ||
        m_app.GetConnectionServer() == nullptr)
        return;
    // SIP hears 1 before each attempt.
    if (m_sip != nullptr)
        m_sip->NotifyLanthor(1);
    m_link.ConnectNext();
}

void CZelLanthor::EndSession()
{
    // SIP's Orsk info is cleared and the keys and blob are wiped.
    if (m_sip != nullptr)
        m_sip->NotifyOrskInfo("");
    ForgetSecrets();
}

void CZelLanthor::OnFramedClosed()
{
    m_state = ELanthorLogin::Idle;
    EndSession();
    // The link has already forgotten the connection; when the wait ends, OnBackOffOver connects to
    // the next server.
    m_link.BackOff(kClosedBackOffMs);
    UpdateMainTimer();
}

void CZelLanthor::OnBackOffOver()
{
    // A connection still there waited for its server's Disconnect: it ends now.
    if (m_link.HasConnection()) {
        Reconnect();
        return;
    }
    ConnectNext();
    UpdateMainTimer();
}

CQzString CZelLanthor::ReadPassword()
{
    CQzString password;
    // Read from the encrypted settings; every caller wipes it after use.
    m_app.GetSettings().ReadEncrypted(&password, "lanthor:LanthorPassword", "");
    return password;
}

void CZelLanthor::OnFramedConnected()
{
    RunLogin(ELanthorLoginEvent::Connected, nullptr);
}

void CZelLanthor::RunLogin(ELanthorLoginEvent event, IQzMarshal* message)
{
    const ZelLanthorLoginStep step = ZelLanthorLoginNext(m_state, event);
    // Set before the action runs, so an action's Reconnect sets Idle again. The casts below rely
    // on the table pairing each action with the event whose message type it reads; Connected, the
    // one event with a null message, leads to SendHello.
    m_state = step.next;
    // Each event comes with its own message, the one its action reads.
    switch (step.action) {
    case ELanthorLoginAction::Reconnect:
        Reconnect();
        break;
    case ELanthorLoginAction::SendHello:
        SendHello();
        break;
    case ELanthorLoginAction::TakeVersion:
        TakeVersion(*static_cast<CZelMarshal_Lanthor_Version*>(message));
        break;
    case ELanthorLoginAction::AnswerChallenge:
        AnswerChallenge(*static_cast<CZelMarshal_Lanthor_ServerToClient_Challenge*>(message));
        break;
    case ELanthorLoginAction::CheckServerAndSendReady:
        CheckServerAndSendReady(*static_cast<CZelMarshal_Lanthor_ChallengeReply*>(message));
        break;
    case ELanthorLoginAction::StartSession:
        StartSession(*static_cast<CZelMarshal_Lanthor_ServerToClient_Ready*>(message));
        break;
    }
}

void CZelLanthor::SendHello()
{
    // Every per-connection value starts again, with fresh GUIDs for the redirect tests.
    m_serverMajor = 0;
    m_serverMinor = 0;
    m_keyServiceSupported = false;
    m_lastUDPSend = 0;
    m_redirectPort = 0;
    m_checkPassed = false;
    m_bindPassed = false;
    m_checkCount = 0;
    m_bindCount = 0;
    m_lastTest = 0;
    QzCreateGuid(&m_checkGuid);
    QzCreateGuid(&m_bindGuid);
    m_encryption = m_encryptionSetting;
    m_link.SetEnvelope(m_encryption);
    ForgetSecrets();
    UpdateMainTimer();
    const uint32_t generation = m_link.GetGeneration();

    CZelMarshal_Lanthor_Version version;
    version.m_byProtocolMajor = kZelLanthorProtocolMajor;
    version.m_byProtocolMinor = kZelLanthorProtocolMinor;
    version.m_wVersionID = kZelLanthorVersionID;
    SendMessage(version);
    // A refused Version reconnects and moves the generation; the Hello then is not sent on the new
    // connection.
    if (generation != m_link.GetGeneration())
        return;

    CQzString user;
    m_app.GetSettings().GetString(&user, "lanthor:LanthorUsername", "");
    CQzString password = ReadPassword();
    uint32_t setting = m_challengeSetting;
    // A setting that is neither MD5 nor SHA-1 falls back to MD5.
    if (setting != ZEL_LANTHOR_CHALLENGE_MD5 && setting != ZEL_LANTHOR_CHALLENGE_SHA1)
        setting = ZEL_LANTHOR_CHALLENGE_MD5;
    const bool credentials = !user.IsEmpty() && !password.IsEmpty();
    password.Wipe();
    // None when the user or password is empty; login-how is then 0.
    m_algorithm = credentials ? setting : ZEL_LANTHOR_CHALLENGE_NONE;

    CQzString blob = FreshRandomText();
    // Kept until the server's challenge reply, which must prove the password over exactly these 32
    // characters.
    m_clientBlob.Assign(blob.GetString(), blob.GetLength());
    blob.Wipe();

    CZelMarshal_Lanthor_ClientToServer_Hello hello;
    hello.m_dwLoginHow = credentials ? 1 : 0;
    hello.m_cUsername = user;
    hello.m_cHost = m_host;
    // The last session ID is offered, so the server may resume that session.
    hello.m_tExistingSessionID = m_sessionId;
    hello.m_dwAlgorithm = m_algorithm;
    hello.m_dwDesiredSessionTimeoutInSeconds = 0;
    hello.m_pChallengeBlob.Assign(m_clientBlob.GetData(), m_clientBlob.GetLength());
    SendMessage(hello);
}

void CZelLanthor::SendMessage(IQzMarshal& message)
{
    // Relayed packets are the only messages dropped rather than queued on a slow link.
    const bool droppable = message.GetMessageID() == ZEL_LANTHOR_REQUEST_SEND_PACKET;
    // Refused restarts the connection; Dropped and NotSent are ignored.
    if (m_link.Send(message, droppable) == CZelFramedClient::ESent::Refused)
        Reconnect();
}

void CZelLanthor::SendMessageUDP(IQzMarshal& message)
{
    CQzConnectionServer* server = m_app.GetConnectionServer();
    if (m_stop.IsStopping() || m_udpId == 0 || server == nullptr)
        return;
    uint32_t length = 0;
    // Framed with the link's serial, envelope and key, then sent to the server's IP at the
    // redirect port.
    TQzOwnedBlock<uint8_t> frame = m_link.MarshalNext(message, &length);
    if (frame == nullptr)
        return;
    server->WriteTo(m_udpId, CQzIPAddress(m_link.GetServerAddress().GetIP(), m_redirectPort), frame.release(),
                    length);
    // Paces the UDP pings in RunPings.
    m_lastUDPSend = QzGetTickCount64();
}

void CZelLanthor::SendDisconnect()
{
    CZelMarshal_Lanthor_Disconnect bye;
    bye.m_dwReason = kDisconnectBye;
    bye.m_cReasonPhrease = "BYE";
    SendMessage(bye);
}

template <class M, class F> bool CZelLanthor::Read(const uint8_t* fields, uint32_t length, F&& handler)
{
    M message;
    const uint8_t* cursor = fields;
    // On failure the handler does not run and OnFrame returns false, which breaks the protocol for
    // the link.
    if (!CQzMarshal::Unmarshal(&message, cursor, length))
        return false;
    handler(message);
    return true;
}

bool CZelLanthor::OnFrame(uint32_t type, const uint8_t* fields, uint32_t length)
{
    // Builds a handler that hands the decoded message to RunLogin with its event.
    const auto login = [this](ELanthorLoginEvent event) {
        return [this, event](auto& m) { RunLogin(event, &m); };
    };
    switch (type) {
    case ZEL_LANTHOR_PING:
        return true;
    case ZEL_LANTHOR_VERSION:
        return Read<CZelMarshal_Lanthor_Version>(fields, length, login(ELanthorLoginEvent::Version));
    case ZEL_LANTHOR_CHALLENGE_REPLY:
        return Read<CZelMarshal_Lanthor_ChallengeReply>(fields, length,
                                                        login(ELanthorLoginEvent::ChallengeReply));
    case ZEL_LANTHOR_DISCONNECT:
        return Read<CZelMarshal_Lanthor_Disconnect>(fields, length, [this](auto& m) { OnDisconnect(m); });
    case ZEL_LANTHOR_CHALLENGE:
        return Read<CZelMarshal_Lanthor_ServerToClient_Challenge>(fields, length,
                                                                  login(ELanthorLoginEvent::Challenge));
    case ZEL_LANTHOR_SERVER_READY:
        return Read<CZelMarshal_Lanthor_ServerToClient_Ready>(fields, length,
                                                              login(ELanthorLoginEvent::Ready));
    case ZEL_LANTHOR_REPLY_PORT_REQUEST:
        return Read<CZelMarshal_Lanthor_ServerToClient_ReplyPortRequest>(
            fields, length, [this](auto& m) { OnReplyPortRequest(m); });
    case ZEL_LANTHOR_PACKET_ARRIVED:
        return Read<CZelMarshal_Lanthor_ServerToClient_NotifyPacketArrived>(
            fields, length, [this](auto& m) { OnPacketArrived(m); });
    case ZEL_LANTHOR_REPLY_REDIRECT_CHECK:
        return Read<CZelMarshal_Lanthor_ServerToClient_ReplyTestUDPRedirectPortCheck>(
            fields, length, [this](auto& m) { OnReplyRedirectCheck(m); });
    case ZEL_LANTHOR_SERVER_SUPPORT:
        return Read<CZelMarshal_Lanthor_ServerToClient_NotifyServerSupport>(fields, length, [this](auto& m) {
            // Bit 0 counts only before login has finished.
            if (m_state != ELanthorLogin::LoggedIn && (m.m_dwSupportFlags & 1) != 0)
                m_keyServiceSupported = true;
        });
    case ZEL_LANTHOR_REPLY_ORSK_KEY:
        return Read<CZelMarshal_Lanthor_ServerToClient_ReplyOrskSecureConversationKey>(
            fields, length, [this](auto& m) { OnReplyOrskKey(m); });
    default: // 305 included: it belongs to the UDP path
        return false;
    }
}

void CZelLanthor::ProcessUDPFrame(const uint8_t* data, uint32_t length)
{
    // Frames are dropped while frames cannot be taken.
    if (!CanTakeFrames())
        return;
    ZelFrame frame;
    // The link's receive key, envelope rule and serial rule apply; anything but a whole frame is
    // dropped without a fault.
    if (m_link.ReadFrame(data, length, &frame) == EZelFrame::Frame)
        DispatchUDP(frame.type, frame.fields, frame.fieldsLength);
}

void CZelLanthor::DispatchUDP(uint32_t type, const uint8_t* fields, uint32_t length)
{
    // Read's result is not looked at: a UDP frame that does not decode is simply lost.
    switch (type) {
    case ZEL_LANTHOR_PACKET_ARRIVED:
        Read<CZelMarshal_Lanthor_ServerToClient_NotifyPacketArrived>(fields, length,
                                                                     [this](auto& m) { OnPacketArrived(m); });
        break;
    case ZEL_LANTHOR_REPLY_BIND_TEST:
        Read<CZelMarshal_Lanthor_ServerToClient_ReplyBindTestUDPRedirectPortReply>(
            fields, length, [this](auto& m) { OnReplyBindTest(m); });
        break;
    default: // pings and everything else: nothing to do
        break;
    }
}

void CZelLanthor::TakeVersion(CZelMarshal_Lanthor_Version& message)
{
    // Stored only; no check follows here.
    m_serverMajor = message.m_byProtocolMajor;
    m_serverMinor = message.m_byProtocolMinor;
}

void CZelLanthor::AnswerChallenge(CZelMarshal_Lanthor_ServerToClient_Challenge& message)
{
    const uint32_t algorithm = message.m_dwAlgorithm;
    CZelMarshal_Lanthor_ChallengeReply reply;
    // No algorithm: an empty reply.
    if (algorithm == ZEL_LANTHOR_CHALLENGE_NONE) {
        SendMessage(reply);
        return;
    }
    if (algorithm != ZEL_LANTHOR_CHALLENGE_MD5 && algorithm != ZEL_LANTHOR_CHALLENGE_SHA1) {
        ShowDiagnostic(
            "Lanthor login failure: Client does not support an alternative algorithm than MD5 or SHA1 "
            "authentication\r\n\r\n");
        Reconnect();
        return;
    }
    // An empty challenge blob ends the connection.
    if (message.m_pChallengeBlob.GetLength() == 0) {
        Reconnect();
        return;
    }
    CQzString password = ReadPassword();
    // The random text goes to the server as session key text; this client's send key is H(key ":"
    // password).
    CQzString key = FreshRandomText();
    uint8_t digest[20] = {};
    const uint32_t size = ChallengeDigest(algorithm, message.m_pChallengeBlob.GetData(),
                                          message.m_pChallengeBlob.GetLength(), password, digest);
    reply.m_pReplyChallengeBlob.Assign(digest, size);
    QzWipe(digest, sizeof(digest));
    reply.m_cSessionEncryptionKey = key;
    const uint32_t generation = m_link.GetGeneration();
    SendMessage(reply);
    QzWipe(const_cast<uint8_t*>(reply.m_pReplyChallengeBlob.GetData()), size);
    reply.m_cSessionEncryptionKey.Wipe();
    // The send key is set only when the reply went out on this same connection; the reply's copies
    // are wiped after sending.
    if (generation == m_link.GetGeneration()) {
        CQzString sendKey = SessionKey(algorithm, key, password);
        m_link.SetSendKey(sendKey);
        sendKey.Wipe();
    }
    key.Wipe();
    password.Wipe();
}

void CZelLanthor::CheckServerAndSendReady(CZelMarshal_Lanthor_ChallengeReply& message)
{
    if (m_algorithm == ZEL_LANTHOR_CHALLENGE_MD5 || m_algorithm == ZEL_LANTHOR_CHALLENGE_SHA1) {
        CQzString password = ReadPassword();
        uint8_t expected[20] = {};
        const uint32_t size = m_clientBlob.IsEmpty()
                                  ? 0
                                  : ChallengeDigest(m_algorithm, m_clientBlob.GetData(),
                                                    m_clientBlob.GetLength(), password, expected);
        // The server's reply must equal H(clientBlob ":" password): 16 bytes for MD5, 20 for
        // SHA-1. No blob, or a length mismatch, fails.
        const bool trusted = size != 0 && message.m_pReplyChallengeBlob.GetLength() == size &&
                             SameBytes(message.m_pReplyChallengeBlob.GetData(), expected, size);
        QzWipe(expected, sizeof(expected));
        if (!trusted) {
            password.Wipe();
            ShowDiagnostic("Lanthor login failure: Client cannot authenticate server as trusted\r\n\r\n");
            Reconnect();
            return;
        }
        // The receive key is H(server key ":" password); without one, frames from the server stay
        // plain.
        if (!message.m_cSessionEncryptionKey.IsEmpty()) {
            CQzString receiveKey = SessionKey(m_algorithm, message.m_cSessionEncryptionKey, password);
            m_link.SetReceiveKey(receiveKey);
            receiveKey.Wipe();
        }
        message.m_cSessionEncryptionKey.Wipe();
        password.Wipe();
    } else if (m_algorithm != ZEL_LANTHOR_CHALLENGE_NONE) {
        ShowDiagnostic(
            "Lanthor login failure: Client did not issue an alternative algorithm than MD5 or SHA1\r\n\r\n");
        Reconnect();
        return;
    }
    CZelMarshal_Lanthor_ClientToServer_Ready ready;
    SendMessage(ready);
}

void CZelLanthor::StartSession(CZelMarshal_Lanthor_ServerToClient_Ready& message)
{
    // Stored before SIP hears the news, so a send from SIP's handler already sees it.
    m_redirectPort = message.m_wServerAssignedUDPRedirectPort;
    const uint32_t generation = m_link.GetGeneration();
    m_sip->NotifyLanthorReady(message.m_dwServerExternalIPAddress, message.m_bStartNewSession ? 1 : 0);
    // SIP's handler may have replaced the connection; the rest then belongs to a session that
    // ended.
    if (generation != m_link.GetGeneration())
        return;
    m_sessionId = message.m_tServerAssignedSessionID;
    // A new session drops every rented port.
    if (message.m_bStartNewSession) {
        m_sipPort = 0;
        m_heldPorts.clear();
    }
    // From here a plain frame is refused on this connection.
    if (m_encryption != 0 && m_link.HasSendKey())
        m_link.RequireEnvelope();
}

void CZelLanthor::OnDisconnect(CZelMarshal_Lanthor_Disconnect& message)
{
    if (m_state != ELanthorLogin::Idle) {
        // The top bit is masked off: 0x80000065 reads as 101, shown nothing, and asks for the long
        // wait.
        const uint32_t reason = message.m_dwReason & 0x7FFFFFFFu;
        CQzString text;
        if (reason == 101 || reason == 200) {
            // an ordinary end: nothing to show
        } else if (reason >= 100 && reason <= 199) {
            text = "Lanthor login failure: ";
        } else {
            text = "Lanthor disconnect failure: ";
        }
        if (!text.IsEmpty()) {
            text += message.m_cReasonPhrease;
            text += "\r\n\r\n";
            ShowDiagnostic(text.GetString());
        }
        // The server asks for a longer wait: nothing more is read from it meanwhile, and
        // the connection ends when the wait is over.
        if ((message.m_dwReason & 0x80000000u) != 0 && !m_stop.IsStopping()) {
            m_link.BackOff(kAskedBackOffMs);
            return;
        }
    }
    Reconnect();
}

void CZelLanthor::OnReplyPortRequest(CZelMarshal_Lanthor_ServerToClient_ReplyPortRequest& message)
{
    // A port reply outside a session ends the connection.
    if (m_state != ELanthorLogin::LoggedIn) {
        Reconnect();
        return;
    }
    const GUID& id = message.m_tOriginalRequestID;
    const uint16_t base = message.m_wPortBase;
    const GUID sipId = RequestID(kSIPRequestID);
    // The SIP reply is matched on the whole ID; a base of 0 is a refusal and holds further
    // requests.
    if (std::memcmp(&id, &sipId, sizeof(GUID)) == 0) {
        m_sip->NotifyLanthorSIPPort(base);
        if (base != 0) {
            m_sip->NotifyLanthor(2);
            m_sipPort = base;
        } else {
            HoldPortRequests();
        }
        return;
    }
    const GUID rtpId = RequestID(kRTPRequestID);
    // RTP replies match on the last 12 bytes; the first word is the line.
    if (std::memcmp(reinterpret_cast<const uint8_t*>(&id) + 4, reinterpret_cast<const uint8_t*>(&rtpId) + 4,
                    12) != 0)
        return;
    const uint32_t line = id.Data1;
    m_rtp->NotifyLanthorRTPPorts(line, base);
    if (base == 0) {
        HoldPortRequests();
        return;
    }
    m_heldPorts[base] = line;
    m_heldPorts[static_cast<uint16_t>(base + 1)] = line;
}

void CZelLanthor::OnPacketArrived(CZelMarshal_Lanthor_ServerToClient_NotifyPacketArrived& message)
{
    if (m_state != ELanthorLogin::LoggedIn) {
        Reconnect();
        return;
    }
    const uint16_t port = message.m_wReceivedOnPort;
    const uint32_t length = message.m_pPacket.GetLength();
    // The SIP port is looked at first; the packet is detached to the peer that takes it.
    if (port != 0 && port == m_sipPort) {
        m_sip->NotifyPacketArrivedFromLanthor(message.m_dwSourceIP, message.m_wSourcePort,
                                              message.m_pPacket.Detach(), length);
        return;
    }
    auto held = m_heldPorts.find(port);
    if (held != m_heldPorts.end())
        m_rtp->NotifyPacketArrivedFromLanthor(port, held->second, message.m_dwSourceIP, message.m_wSourcePort,
                                              message.m_pPacket.Detach(), length);
}

void CZelLanthor::OnReplyRedirectCheck(
    CZelMarshal_Lanthor_ServerToClient_ReplyTestUDPRedirectPortCheck& message)
{
    // Only the first reply carrying this connection's check GUID counts.
    if (m_state != ELanthorLogin::LoggedIn || m_checkPassed ||
        std::memcmp(&message.m_tTestGUID, &m_checkGuid, sizeof(GUID)) != 0)
        return;
    m_checkPassed = true;
    CZelMarshal_Lanthor_ClientToServer_RequestBindRedirectPortUDPToIP bind;
    // The redirect port is bound to the source address and port the server saw.
    bind.m_dwOnlyAllowFromIPAddress = message.m_dwSourceIPAddress;
    bind.m_wOnlyAllowFromPort = message.m_wSourcePort;
    SendMessage(bind);
}

void CZelLanthor::OnReplyBindTest(
    CZelMarshal_Lanthor_ServerToClient_ReplyBindTestUDPRedirectPortReply& message)
{
    // Only after the check has passed, and only once.
    if (m_state != ELanthorLogin::LoggedIn || !m_checkPassed || m_bindPassed ||
        std::memcmp(&message.m_tTestGUID, &m_bindGuid, sizeof(GUID)) != 0)
        return;
    m_bindPassed = true;
    CZelMarshal_Lanthor_ClientToServer_RequestBindUDPRedirectPortPacketForward forward;
    // Asks the server to forward packets over the redirect port.
    SendMessage(forward);
}

void CZelLanthor::OnReplyOrskKey(CZelMarshal_Lanthor_ServerToClient_ReplyOrskSecureConversationKey& message)
{
    if (m_state != ELanthorLogin::LoggedIn)
        return;
    uint32_t words[4] = {};
    // The conversation GUID is passed as four words; the cipher key is wiped after handing over.
    GuidWords(message.m_tConversationSessionGUID, words);
    m_sip->NotifyEngagedOrsk(message.m_cRemoteUserAtHost, words[0], words[1], words[2], words[3],
                             message.m_dwErrorCode, message.m_cErrorReason, message.m_cCipherKey);
    message.m_cCipherKey.Wipe();
}

// ---- For the fuzzer ----

void CZelLanthor::SetPeersForTest(IZelSIPProtocol* sip, IZelRTPManager* rtp, IZelSIPUI* ui)
{
    // Peers set directly, in place of the Init look-up.
    m_sip = sip;
    m_rtp = rtp;
    m_ui = ui;
}

void CZelLanthor::SetSessionForTest(ELanthorLogin state, const char* receiveKey, uint32_t algorithm,
                                    uint16_t redirectPort)
{
    ForgetSecrets();
    m_state = state;
    // The link counts as open unless the state is Idle.
    m_link.OpenForTest(state != ELanthorLogin::Idle);
    UpdateMainTimer();
    m_link.SetReceiveKey(receiveKey);
    m_algorithm = algorithm;
    // A fresh blob exists only when an algorithm is set, so a challenge reply can be checked.
    if (algorithm != ZEL_LANTHOR_CHALLENGE_NONE) {
        CQzString blob = FreshRandomText();
        m_clientBlob.Assign(blob.GetString(), blob.GetLength());
        blob.Wipe();
    }
    m_redirectPort = redirectPort;
}

void CZelLanthor::FeedTCPForTest(const uint8_t* data, uint32_t length)
{
    // Bytes go through the link's framing exactly as received data would.
    m_link.TakeForTest(data, length);
}

void CZelLanthor::FeedUDPForTest(const uint8_t* data, uint32_t length)
{
    // UDP frames are read only in the logged-in state, as OnPacketArrivedFrom requires.
    if (m_state == ELanthorLogin::LoggedIn)
        ProcessUDPFrame(data, length);
}
