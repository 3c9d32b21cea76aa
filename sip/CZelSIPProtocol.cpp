/*
 * Runs the SIP side of the phone on the thread that owns it: the peer components are found in one
 * phase, and in the start phase the settings and accounts are read, the UDP listener is requested
 * and a first pass is posted; the stop phase takes all of this apart. Datagrams from the listener
 * or from the relay client go to the dialogs, and outgoing messages are formatted and sent through
 * the connection server or the relay. A pass drives registrations, name look-ups and the line and
 * call timers, and ScheduleTick then picks the next wake-up: a message posted to this thread when
 * it can, else a timer, periodic while anything is busy and one-shot at the next due time
 * otherwise. ZelChooseAccount matches an incoming request to an account through ordered rules.
 */
#include "sip/CZelSIPProtocol.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "QzNet/CQzDns.h"
#include "QzNet/QzHostLookup.h"
#include "QzUtils/CQzEnsure.h"
#include "QzUtils/CQzErrorStack.h"
#include "QzUtils/CQzProxyRegistrar.h"
#include "QzUtils/QzUtilsHelpers.h"
#include "app/ZelFirewallType.h"
#include "app/ZelSettings.h"
#include "app/interfaces/IZelAudioManager.h"
#include "app/interfaces/IZelCodecManager.h"
#include "app/interfaces/IZelHTTPCalls.h"
#include "app/interfaces/IZelLanthor.h"
#include "app/interfaces/IZelPellan.h"
#include "app/interfaces/IZelRTPManager.h"
#include "app/interfaces/IZelSIPUI.h"

namespace
{

// The periodic tick's period while lines, dialogs, host look-ups or registrations need ticks and
// nothing is being looked up.
constexpr uint32_t kSIPTickMs = 250;
// The tick's period while a name is being looked up: its answer is taken soon after it
// arrives, and what waits for it goes on.
constexpr uint32_t kLookUpPollMs = 2;
// Given to Close for connections other than the listener; the listener itself is closed with 0.
constexpr uint32_t kCloseLingerMs = 2000;

uint32_t Setting(const char* key, uint32_t defaultValue)
{
    return GetSettingInt(key, defaultValue);
}

} // namespace

CZelSIPProtocol::CZelSIPProtocol(IZelAppModule& app) : m_app(app)
{
    // Seeds the C random generator from the tick count, so each run gets its own sequence from
    // std::rand.
    std::srand(static_cast<unsigned>(QzGetTickCount64()));
}

// Repeats the parts of the stop phase that have to happen even when Done(QZ_PHASE_STOP) never ran:
// the pending self-post, the look-up watch, the lines, the dialogs and the peer references.
CZelSIPProtocol::~CZelSIPProtocol()
{
    CancelDueTick(); // a component made and ended on one thread without its stop phase
    m_lookUpWatch.Detach();
    DeleteLines();
    m_dialogs.RemoveAll();
    ReleasePeers();
}

void CZelSIPProtocol::DeleteLines()
{
    // The Call-ID index, the lines and the selection are cleared together, so no later look-up by
    // Call-ID finds a line that is gone.
    m_linesByCallId.clear();
    m_lines.Clear();
    m_selectedLine = kZelNoLine;
}

void CZelSIPProtocol::ReleasePeers()
{
    // Releases each peer found in QZ_PHASE_FIND_PEERS; both the destructor and the stop phase call
    // it.
    QzReleasePeer(m_audioManager);
    QzReleasePeer(m_codecManager);
    QzReleasePeer(m_phoneFace);
    QzReleasePeer(m_rtpManager);
    QzReleasePeer(m_relayClient);
    QzReleasePeer(m_pellan);
    QzReleasePeer(m_httpCalls);
}

int32_t CZelSIPProtocol::Init(uint32_t phase)
{
    try {
        // Peers are looked up before the start phase; any of them may be missing, so every use
        // below checks it for null.
        if (phase == QZ_PHASE_FIND_PEERS) {
            m_audioManager = QzFindPeer<IZelAudioManager>(ZEL_REGISTRATION_AUDIO_MANAGER);
            m_codecManager = QzFindPeer<IZelCodecManager>(ZEL_REGISTRATION_CODEC_MANAGER);
            m_phoneFace = QzFindPeer<IZelSIPUI>(ZEL_REGISTRATION_SIP_UI);
            m_rtpManager = QzFindPeer<IZelRTPManager>(ZEL_REGISTRATION_RTP_MANAGER);
            m_relayClient = QzFindPeer<IZelLanthor>(ZEL_REGISTRATION_LANTHOR);
            m_pellan = QzFindPeer<IZelPellan>(ZEL_REGISTRATION_PELLAN);
            m_httpCalls = QzFindPeer<IZelHTTPCalls>(ZEL_REGISTRATION_HTTP_CALLS);
        } else if (phase == QZ_PHASE_START) {
            // Attached before the accounts are read, because ReadAccounts hands this watch to the
            // host look-ups and to every account, and their look-ups may begin as soon as the
            // accounts start.
            m_lookUpWatch.Attach(m_app.GetConnectionServer(), m_proxyIQzConnectionSink.GetFace());
            std::vector<TAccountNotUsed> notLoaded;
            {
                // One burst of reads, ended before anything is sent or bound: the other
                // components' starts (the relay client's NAT type, which the REGISTER
                // waits for) take the settings lock once it ends, not after the look-ups.
                CZelSettingsReads reads(m_app.GetSettings());
                ReadLineCount();
                notLoaded = ReadAccounts();
                LoadSettings();
            }
            if (m_phoneFace != nullptr)
                m_phoneFace->NotifyNATMode(1, 0);
            StartAccounts(notLoaded);
            PostListen();
            // Nothing waits for a first tick: the pass runs now, and again as soon as
            // the listener is up.
            PassSoon();
        }
    } catch (...) {
        // An exception in either phase is reported as fatal, and the base class still sees the
        // phase.
        QZ_REPORT_FATAL();
    }
    return CQzLifeTime::Init(phase);
}

int32_t CZelSIPProtocol::Done(uint32_t phase)
{
    try {
        if (phase == QZ_PHASE_STOP) {
            // Marked first: every handler below checks IsStopping and returns, so callbacks that
            // arrive while the parts are taken apart do nothing, and PassSoon posts no more
            // passes.
            m_stop.BeginStopping();
            CQzTimer* timer = QzGetTimer();
            // Both the tick timer and the listen-retry timer are killed and their ids zeroed, so
            // neither can match a late NotifyTimeEvent.
            for (uint32_t* id : {&m_timerId, &m_retryTimerId}) {
                if (*id != 0 && timer != nullptr)
                    timer->KillTimer(*id);
                *id = 0;
            }
            CancelDueTick();
            DeleteLines();
            m_registrations.Stop();
            m_dialogs.RemoveAll();
            m_hostLookUps.Clear();
            for (CZelProxyInfo& account : m_accounts)
                account.SetNameServers(CQzList<CQzIPAddress>()); // their look-ups end
            // Background host look-ups stop only after every account's name servers have been
            // cleared.
            QzStopBackgroundHostLookUps();
            m_lookUpWatch.Detach();
            ReleasePeers();
        }
    } catch (...) {
        QZ_REPORT_FATAL();
    }
    return CQzLifeTime::Done(phase);
}

TZelRegistrationConditions CZelSIPProtocol::GetRegistrationConditions() const
{
    // A copy of the listener, NAT, keep-alive and closing state that the registrations read to
    // decide whether they may send.
    TZelRegistrationConditions c;
    c.listening = m_listening;
    c.listenId = m_listenId;
    c.natKnown = m_natKnown;
    c.natMode = m_natMode;
    c.tuningWizardShown = m_tuningWizardShown;
    c.customLoginDone = m_customLoginDone;
    c.relaySIPAddress = m_relaySIPAddress;
    c.applicationClosing = m_applicationClosing;
    c.keepAlive = m_keepAlive;
    c.keepAliveMs = m_keepAliveMs;
    c.reregisterMs = m_reregisterMs;
    return c;
}

int32_t CZelSIPProtocol::NotifyApplicationClose()
{
    try {
        // Runs at most once: the closing flag set below makes every later call do nothing.
        if (!m_stop.IsStopping() && !m_applicationClosing) {
            // Every call ends first (BYE, CANCEL or a refusal), so that no peer keeps a
            // dead call; the accounts un-register after.
            for (TLineInfo* line : Lines()) {
                if (!line->released)
                    RequestLineHangup(line->id);
            }
            // From now on a failed listen is not retried, the listener is not reopened on close,
            // and packets arriving on other connections are no longer closed.
            m_applicationClosing = true;
            m_registrations.NotifyApplicationClose();
            PassSoon(); // the un-REGISTERs leave now
        }
    } catch (...) {
        QZ_REPORT_FATAL();
    }
    return 0;
}

void CZelSIPProtocol::RequestApplicationClose()
{
    // Posts NotifyApplicationClose to the protocol's own thread, so the close runs there whatever
    // thread asks for it.
    QzPostWork(m_proxyIZelSIPProtocol.GetWindow(), m_proxyIZelSIPProtocol.GetThreadId(),
               CQzStubCall0<&CZelSIPProtocol::NotifyApplicationClose>::Instance(), static_cast<void*>(this));
}

int32_t CZelSIPProtocol::NotifySettingsChanged()
{
    try {
        if (m_stop.IsStopping())
            return 0;
        const CQzIPAddress local = ReadListenAddress();
        // Records the address just read; the listener is closed only when this address differs
        // from the last one read and from the one in use.
        const bool unchanged = ListenAskedAsBefore(local);
        if (!unchanged && local != m_listenAddress) {
            m_listening = false;
            m_listenRetryCount = 0;
            m_listenAddress = local;
            // Closed with no delay, and the try count restarts, so the new address gets a full set
            // of bind tries.
            if (CQzConnectionServer* server = m_app.GetConnectionServer();
                server != nullptr && m_listenId != 0)
                server->Close(m_listenId, 0);
        }
        m_app.GetPublicAddress(&m_secondAddress);
        LoadAccounts();
    } catch (...) {
        QZ_REPORT_FATAL();
    }
    return 0;
}

int32_t CZelSIPProtocol::RequestAllowSIPRegistration()
{
    if (!m_stop.IsStopping()) {
        // Lets the registrations begin; the posted pass sends anything that is now allowed.
        m_registrations.AllowRegistration();
        PassSoon();
    }
    return 0;
}

int32_t CZelSIPProtocol::NotifyNATMode(uint32_t firewallType)
{
    try {
        // Set before the stop check, so the registration conditions see NAT as known even while
        // stopping.
        m_natKnown = true;
        if (m_stop.IsStopping())
            return 0;
        m_natMode = firewallType;
        if (m_phoneFace != nullptr)
            m_phoneFace->NotifyNATMode(0, firewallType);
        if (m_rtpManager != nullptr)
            m_rtpManager->NotifyNATMode(firewallType);
        CQzIPAddress rtp;
        m_app.GetPublicAddress(&m_secondAddress);
        m_app.GetRTPAddress(&rtp);
        Trace(("SIP: " + std::string(m_listenAddress.ToString(true)) + "\r\n").c_str());
        Trace(("RTP: " + std::string(rtp.ToString(true)) + "\r\n").c_str());
        Trace(("NAT: " + std::string(m_secondAddress.ToString(true)) + "\r\n\r\n").c_str());
        if (m_rtpManager != nullptr)
            m_rtpManager->NotifyUseSorbNAT(0);
        // The registrations learn the mode before Process runs, since the first REGISTER waits for
        // it.
        m_registrations.OnNATMode(firewallType);
        // The first REGISTER waits for this: it leaves now, not after a posted pass.
        m_registrations.Process(QzGetTickCount64());
        ScheduleTick();
    } catch (...) {
        QZ_REPORT_FATAL();
    }
    return 0;
}

int32_t CZelSIPProtocol::NotifyReloadSettings()
{
    try {
        if (m_stop.IsStopping())
            return 0;
        // The next registration pass asks for NAT discovery again.
        m_natKnown = false;
        m_registrations.ForgetNATRequest();
        LoadSettings();
    } catch (...) {
        QZ_REPORT_FATAL();
    }
    return 0;
}

int32_t CZelSIPProtocol::NotifyLanthorReady(uint32_t relayAddress, uint8_t force)
{
    if (m_stop.IsStopping())
        return 0;
    // The relay's address is taken while keeping the SIP port already known; with a port known and
    // no force, nothing more is asked.
    const uint16_t port = m_relaySIPAddress.GetPort();
    m_relaySIPAddress = CQzIPAddress(relayAddress, port);
    if (port != 0 && force == 0)
        return 0;
    // Otherwise the port is dropped to 0, and in relay mode the relay client is asked for a SIP
    // port and the registrations reload; NotifyLanthorSIPPort later sets the port.
    m_relaySIPAddress = CQzIPAddress(relayAddress, 0);
    if (ZelIsRelayMode(m_natMode)) {
        if (m_relayClient != nullptr)
            m_relayClient->NotifyRequestSIPPort();
        m_registrations.Load();
        PassSoon();
    }
    return 0;
}

int32_t CZelSIPProtocol::NotifyLanthorSIPPort(uint16_t port)
{
    if (m_stop.IsStopping())
        return 0;
    m_relaySIPAddress.SetPort(port);
    // A port of 0 means the relay gave none, so it is asked again; a real port is traced and a
    // pass posted so the registrations can use it.
    if (port != 0) {
        Trace(("Lanthor: " + std::string(m_relaySIPAddress.ToString(true)) + "\r\n\r\n").c_str());
        PassSoon();
    } else if (m_relayClient != nullptr)
        m_relayClient->NotifyRequestSIPPort();
    return 0;
}

int32_t CZelSIPProtocol::NotifyPacketArrivedFromLanthor(uint32_t sourceAddress, uint16_t sourcePort,
                                                        uint8_t* data, uint32_t length)
{
    // The datagram's buffer is ours and is freed when this returns, whether it was parsed, dropped
    // or threw.
    CQzEnsureFreeCalled freeData(data);
    try {
        if (!m_stop.IsStopping() && data != nullptr && length != 0)
            OnSIPDatagram(CQzIPAddress(sourceAddress, sourcePort), data, length);
    } catch (...) {
        QZ_REPORT_FATAL();
    }
    return 0;
}

int32_t CZelSIPProtocol::NotifyOrskInfo(const char* /*info*/)
{
    return 0;
}

int32_t CZelSIPProtocol::NotifyEngagedOrsk(const char* /*remoteUserAtHost*/, uint32_t /*conversation1*/,
                                           uint32_t /*conversation2*/, uint32_t /*conversation3*/,
                                           uint32_t /*conversation4*/, uint32_t /*errorCode*/,
                                           const char* /*errorReason*/, const char* /*key*/)
{
    return 0;
}

int32_t CZelSIPProtocol::NotifyTimeEvent(uint32_t timerId, uint32_t reason)
{
    try {
        if (m_stop.IsStopping())
            return 0;
        // The retry timer's event is handled on its own and never starts a pass.
        if (timerId != 0 && timerId == m_retryTimerId) {
            // The pause after a failed listen is over (a one-shot timer: it is gone now).
            m_retryTimerId = 0;
            if (reason == QZ_TIMER_DUE && !m_applicationClosing && !m_listening) {
                Trace(("Attempting SIP protocol listen on: " + std::string(BindAddress().ToString(true)) +
                       "\r\n\r\n")
                          .c_str());
                PostListen();
            }
            return 0;
        }
        // Any reason other than QZ_TIMER_DUE leaves the tick alone.
        if (reason != QZ_TIMER_DUE)
            return 0;
        if (timerId != 0 && timerId == m_timerId && !m_tickPeriodic)
            m_timerId = 0; // a one-shot tick is gone once it fired
        RunPass();
    } catch (...) {
        QZ_REPORT_FATAL();
    }
    return 0;
}

void CZelSIPProtocol::RunPass()
{
    // Registrations run first, then host look-ups, account look-ups and the line and call timers;
    // ScheduleTick comes last so the next wake-up reflects what this pass changed.
    m_registrations.Process(QzGetTickCount64());
    m_hostLookUps.Process(QzGetTickCount64());
    for (CZelProxyInfo& account : m_accounts)
        account.PollLookUps(QzGetTickCount64());
    ProcessLineTimers();
    ProcessCallTimers();
    ScheduleTick();
}

uint32_t CZelSIPProtocol::OnReadable(uint32_t id)
{
    try {
        // Only sockets the look-up watch owns are of interest here.
        if (m_stop.IsStopping() || !m_lookUpWatch.Owns(id))
            return 0;
        // A look-up's answer came: what waits for it goes on now, not at the next poll.
        RunPass();
        // Rearmed after the pass, so a socket is watched again only once its answer was taken.
        m_lookUpWatch.Rearm(id);
    } catch (...) {
        QZ_REPORT_FATAL();
    }
    return 0;
}

uint32_t CZelSIPProtocol::OnListening(uint32_t id)
{
    try {
        if (m_stop.IsStopping())
            return 0;
        // A listen that is not the current one (an older PostListen) is closed rather than used.
        if (id == m_listenId) {
            m_listening = true;
            m_listenRetryCount = 0;
            Trace(("Established SIP protocol listen on: " + std::string(m_boundAddress.ToString(true)) +
                   "\r\n\r\n")
                      .c_str());
            // Said before the pass, so the user hears about a moved port before any REGISTER names
            // it.
            SayMovedPort();
            PassSoon();
        } else if (CQzConnectionServer* server = m_app.GetConnectionServer()) {
            server->Close(id, kCloseLingerMs);
        }
    } catch (...) {
        QZ_REPORT_FATAL();
    }
    return 0;
}

uint32_t CZelSIPProtocol::OnConnection(uint32_t /*id*/)
{
    return 0;
}

uint32_t CZelSIPProtocol::OnAccept(uint32_t /*newId*/, uint32_t /*listenerId*/, CQzIPAddress /*remote*/,
                                   SOCKET /*socket*/)
{
    return 0;
}

uint32_t CZelSIPProtocol::OnDataArrived(uint32_t /*id*/, uint8_t* data, uint32_t /*length*/)
{
    // Stream data is not used; the buffer is only freed.
    CQzEnsureFreeCalled freeData(data);
    return 0;
}

uint32_t CZelSIPProtocol::OnPacketArrivedFrom(uint32_t id, CQzIPAddress sender, uint8_t* data,
                                              uint32_t length)
{
    CQzEnsureFreeCalled freeData(data);
    try {
        if (!m_stop.IsStopping() && data != nullptr && length != 0) {
            // In relay mode listener datagrams are not parsed as SIP; SIP arrives through
            // NotifyPacketArrivedFromLanthor instead, but port discovery still sees them.
            if (id == m_listenId) {
                // The port discovery's answer still reaches the parser, which drops it.
                if (m_registrations.OnPortDiscoveryPacket(sender, data, length))
                    PassSoon();
                if (!ZelIsRelayMode(m_natMode))
                    OnSIPDatagram(sender, data, length);
            } else if (!m_applicationClosing) {
                if (CQzConnectionServer* server = m_app.GetConnectionServer())
                    server->Close(id, kCloseLingerMs);
            }
        }
    } catch (...) {
        QZ_REPORT_FATAL();
    }
    return 0;
}

uint32_t CZelSIPProtocol::OnPacketArrivedAt(uint32_t id, CQzIPAddress sender, CQzIPAddress local,
                                            uint8_t* data, uint32_t length)
{
    // Handled at once: what it makes us answer knows where it came to until it returns.
    m_arrival = local.IsNull() ? CQzIPAddress() : CQzIPAddress(local.GetIP(), 0);
    const uint32_t result = OnPacketArrivedFrom(id, sender, data, length);
    m_arrival.Clear();
    return result;
}

uint32_t CZelSIPProtocol::OnDataSendReady(uint32_t /*id*/)
{
    return 0;
}

uint32_t CZelSIPProtocol::OnClose(uint32_t id)
{
    try {
        // A closed look-up socket is only forgotten; it never affects the listener.
        if (m_lookUpWatch.Owns(id)) {
            m_lookUpWatch.Forget(id);
            return 0;
        }
        if (m_stop.IsStopping() || m_applicationClosing || id != m_listenId)
            return 0;
        // Reads and clears the flag set by OnBindRefused in one step, so the immediate relisten
        // happens once per refusal.
        if (std::exchange(m_listenAgainNow, false)) {
            // The configured address is not this machine's: every address is listened on
            // at once, on the same port.
            m_listening = false;
            PostListen();
            return 0;
        }
        // A port that cannot be bound is tried a few times, then the next one.
        if (++m_listenRetryCount >= kListenTriesPerPort) {
            // After kListenTriesPerPort closes on one port the port goes up by one, e.g. 5060 to
            // 5061, and the count restarts.
            m_listenAddress.SetPort(static_cast<uint16_t>(m_listenAddress.GetPort() + 1));
            m_listenRetryCount = 0;
        }
        m_listening = false;
        m_listenId = 0;
        if (CQzTimer* timer = QzGetTimer()) {
            if (m_retryTimerId != 0)
                timer->KillTimer(m_retryTimerId);
            // A one-shot timer; NotifyTimeEvent calls PostListen when it fires, unless listening
            // already or closing.
            m_retryTimerId = timer->AddTimer(m_proxyIQzTimerSink.GetFace(), kListenRetryMs, false);
        }
    } catch (...) {
        QZ_REPORT_FATAL();
    }
    return 0;
}

uint32_t CZelSIPProtocol::OnAdoptSocket(uint32_t /*id*/, SOCKET /*socket*/)
{
    return 0;
}

uint32_t CZelSIPProtocol::OnBindRefused(uint32_t id, CQzIPAddress local, int32_t error)
{
    try {
        if (m_stop.IsStopping() || id != m_listenId)
            return 0;
        std::string text = "SIP protocol listen on: " + std::string(local.ToString(true)) + " failed: ";
        // An address not owned by this machine switches to binding every address and asks OnClose
        // to listen again at once instead of waiting for the retry timer.
        if (error == WSAEADDRNOTAVAIL && !local.IsNull()) {
            text += "the address is not one of this machine's; listening on all addresses instead";
            m_bindAll = true;
            m_listenAgainNow = true;
        } else if (error == WSAEADDRINUSE) {
            text += "the port is taken by another socket";
        } else {
            // Other errors are only traced; the retry path in OnClose handles them.
            text += "socket error " + std::to_string(error);
        }
        Trace((text + "\r\n\r\n").c_str());
    } catch (...) {
        QZ_REPORT_FATAL();
    }
    return 0;
}

void CZelSIPProtocol::SayMovedPort()
{
    // Calls to the configured port go nowhere: whoever runs the phone must know.
    CQzIPAddress asked;
    // The configured address is preferred; without one, the machine's own address gives the port
    // the user expects.
    m_app.GetConfiguredIPAddress(&asked);
    if (asked.IsNull())
        m_app.GetIPAddress(&asked);
    const uint16_t configured = asked.GetPort();
    const uint16_t bound = m_boundAddress.GetPort();
    // m_movedPortSaid keeps each message to one per bound port: configured 5060 and bound 5061
    // prints once, and a later move to 5062 prints again.
    if (configured == 0 || bound == configured || bound == m_movedPortSaid)
        return;
    m_movedPortSaid = bound;
    std::fprintf(stderr, "wembrel: SIP port %u is taken: listening on port %u\n", configured, bound);
}

CQzIPAddress CZelSIPProtocol::ReadListenAddress()
{
    CQzIPAddress configured;
    m_app.GetConfiguredIPAddress(&configured);
    // A new configured address clears m_bindAll, so it is first tried on its own again.
    if (configured != m_configuredAddress) {
        m_configuredAddress = configured;
        m_bindAll = false;
    }
    if (!configured.IsNull())
        return configured;
    CQzIPAddress local;
    m_app.GetIPAddress(&local);
    return local;
}

bool CZelSIPProtocol::ListenAskedAsBefore(const CQzIPAddress& local)
{
    // The first call always reports a change, because m_listenRead starts false.
    const bool unchanged = m_listenRead && local == m_listenAsked;
    m_listenRead = true;
    m_listenAsked = local;
    return unchanged;
}

CQzIPAddress CZelSIPProtocol::BindAddress() const
{
    // The address the user or provider gave, else every address.
    CQzIPAddress bind;
    if (!m_configuredAddress.IsNull() && !m_bindAll)
        bind.Set(m_configuredAddress.GetIP(), 0);
    bind.SetPort(m_listenAddress.GetPort());
    return bind;
}

void CZelSIPProtocol::PostListen()
{
    CQzConnectionServer* server = m_app.GetConnectionServer();
    if (server == nullptr)
        return;
    // Each listen takes a fresh id, so events for earlier ids no longer equal m_listenId and are
    // ignored or closed.
    m_listenId = server->NewConnectionID();
    m_boundAddress = BindAddress();
    server->ListenPackets(m_listenId, m_boundAddress, m_proxyIQzConnectionSink.GetFace());
}

void CZelSIPProtocol::PassSoon()
{
    if (m_stop.IsStopping() || m_passPosted)
        return;
    // Many requests before the post runs give one pass; the flag is cleared only when it runs.
    m_passPosted = true;
    QzPostWork(m_proxyIZelSIPProtocol.GetWindow(), m_proxyIZelSIPProtocol.GetThreadId(),
               CQzStubCall0<&CZelSIPProtocol::RunPassNow>::Instance(), static_cast<void*>(this));
}

int32_t CZelSIPProtocol::RunPassNow()
{
    try {
        // Cleared first, so work done during this pass can post another one.
        m_passPosted = false;
        if (m_stop.IsStopping())
            return 0;
        // Only the registrations run here, not a full pass; ScheduleTick decides when the rest
        // comes.
        m_registrations.Process(QzGetTickCount64());
        ScheduleTick();
    } catch (...) {
        QZ_REPORT_FATAL();
    }
    return 0;
}

int32_t CZelSIPProtocol::RunDueTick()
{
    // The tick being run becomes the last one, and PostDueTick measures the next periodic due time
    // from it.
    m_lastTickAt = m_dueTickAt;
    m_lastTickPeriodMs = m_dueTickPeriodMs;
    m_dueTickAt = UINT64_MAX;
    // The same pass as a tick of the timer service, which has no id for it.
    return NotifyTimeEvent(0, QZ_TIMER_DUE);
}

void CZelSIPProtocol::CancelDueTick()
{
    if (m_dueTickAt == UINT64_MAX)
        return;
    // The post is cancelled only when one is pending; m_dueTickAt at UINT64_MAX means none.
    QzMsgCancelSelfPost(reinterpret_cast<uintptr_t>(this));
    m_dueTickAt = UINT64_MAX;
}

bool CZelSIPProtocol::PostDueTick(bool periodic, uint32_t periodMs, uint64_t due)
{
    const uint64_t now = QzGetTickCount64();
    if (periodic) {
        // A periodic tick with the same period already pending is left as it is.
        if (m_dueTickAt != UINT64_MAX && m_dueTickPeriodMs == periodMs)
            return true;
        // A tick that keeps running keeps its phase when it can.
        due = m_lastTickPeriodMs == periodMs && m_lastTickAt != UINT64_MAX ? m_lastTickAt + periodMs : 0;
        if (due <= now || due > now + periodMs)
            due = now + periodMs;
    } else if (due == UINT64_MAX) {
        CancelDueTick(); // nothing is due until something happens
        return true;
    } else if (m_dueTickAt == due && m_dueTickPeriodMs == 0) {
        return true;
    }
    // A failed post returns false before any state changes, and ScheduleTick falls back to the
    // timer service.
    if (!QzMsgPostSelfAt(reinterpret_cast<uintptr_t>(this), due, QzGetWorkMessage(),
                         reinterpret_cast<uintptr_t>(CQzStubCall0<&CZelSIPProtocol::RunDueTick>::Instance()),
                         reinterpret_cast<intptr_t>(this)))
        return false;
    m_dueTickAt = due;
    m_dueTickPeriodMs = periodic ? periodMs : 0;
    return true;
}

void CZelSIPProtocol::ScheduleTick()
{
    CQzTimer* timer = QzGetTimer();
    if (m_stop.IsStopping() || timer == nullptr)
        return;
    // An account's look-up whose answers wake this thread needs a pass only when its try
    // is over; one found by polling alone is polled, and so is every look-up while the
    // tick runs anyway.
    uint64_t lookUpDue = UINT64_MAX;
    for (const CZelProxyInfo& account : m_accounts)
        lookUpDue = std::min(lookUpDue, account.GetLookUpDue());
    // Ticking work makes the tick periodic at 250 ms; look-ups in flight make it periodic at 2 ms.
    const bool ticking = !m_lines.IsEmpty() || m_dialogs.NeedTicks() || m_hostLookUps.GetCount() != 0 ||
                         m_registrations.NeedsTicks();
    const bool lookingUp = m_hostLookUps.IsWaiting() || m_registrations.IsLookingUp() || lookUpDue == 0 ||
                           (ticking && lookUpDue != UINT64_MAX);
    const bool busy = lookingUp || ticking;
    const uint32_t period = lookingUp ? kLookUpPollMs : kSIPTickMs;
    // When nothing is busy, one wake-up at the earlier of the next registration due time and the
    // accounts' look-up due time; UINT64_MAX from both means none.
    const uint64_t due = busy ? 0 : std::min(m_registrations.NextDue(), lookUpDue);
    // On this thread the tick is its own post; the timer service serves only a caller on
    // another thread.
    if (QzMsgCurrentThreadId() == m_proxyIZelSIPProtocol.GetThreadId() && PostDueTick(busy, period, due)) {
        if (m_timerId != 0)
            timer->KillTimer(m_timerId);
        m_timerId = 0;
        return;
    }
    CancelDueTick();
    // An existing timer of the same kind (same period, or the same due time) is kept rather than
    // replaced.
    if (m_timerId != 0 &&
        (busy ? m_tickPeriodic && m_tickPeriodMs == period : !m_tickPeriodic && m_tickDue == due))
        return;
    if (m_timerId != 0)
        timer->KillTimer(m_timerId);
    m_timerId = 0;
    m_tickPeriodic = busy;
    if (busy) {
        m_tickPeriodMs = period;
        m_timerId = timer->AddTimer(m_proxyIQzTimerSink.GetFace(), period, true);
        return;
    }
    if (due == UINT64_MAX)
        return; // nothing is due until something happens
    const uint64_t now = QzGetTickCount64();
    m_tickDue = due;
    // A due time already past fires as soon as possible, with a delay of 0.
    m_timerId = timer->AddTimer(m_proxyIQzTimerSink.GetFace(), due > now ? due - now : 0, false);
}

void CZelSIPProtocol::Trace(const char* text)
{
    if (m_phoneFace != nullptr)
        m_phoneFace->NotifyAddDiagnosticInformation(text);
}

void CZelSIPProtocol::LoadLineCount()
{
    ReadLineCount();
    if (m_phoneFace != nullptr)
        m_phoneFace->NotifyNATMode(1, 0);
    LoadAccounts();
}

void CZelSIPProtocol::ReadLineCount()
{
    // The totals are clamped: a hidden-lines total of 0 becomes 1, and a visible count of 10 with
    // a total of 8 becomes 8 and then 6.
    m_totalLines = std::max<uint32_t>(Setting("settings:TotalLinesIncludingHidden", 6), 1);
    // Hidden line ids never start below the total, so they stay clear of the configured lines.
    m_nextHiddenLineId = std::max(m_nextHiddenLineId, m_totalLines);
    m_visibleLines = std::min(Setting("settings:TotalLines", 6), m_totalLines);
    m_visibleLines = std::min<uint32_t>(std::max<uint32_t>(m_visibleLines, 1), 6);
    m_tuningWizardShown = Setting("audio_tuning_wizard:ShownAudioTuningWizardOnce", 0) != 0;
}

void CZelSIPProtocol::LoadAccounts()
{
    StartAccounts(ReadAccounts());
}

std::vector<CZelSIPProtocol::TAccountNotUsed> CZelSIPProtocol::ReadAccounts()
{
    // Every slot starts empty, so an account removed from the settings disappears here.
    m_accounts.assign(kMaxAccounts, CZelProxyInfo());
    CQzList<CQzIPAddress> nameServers;
    m_app.GetDNSServers(&nameServers);
    m_hostLookUps.SetNameServers(nameServers);
    m_hostLookUps.SetWatch(&m_lookUpWatch);
    std::vector<TAccountNotUsed> notLoaded;
    for (uint32_t i = 0; i < kMaxAccounts; ++i) {
        // Each slot is read without the checks first: an empty one (most of them) is read
        // once, and what a refused one holds is kept to tell the user why.
        TAccountNotUsed slot;
        slot.index = i;
        CZelProxyInfo account;
        // The strict load runs only after the loose one succeeds; the loose copy stays in the slot
        // record so the refusal can be explained.
        if (m_app.LoadProxyInfo(i, &slot.loose, false) && m_app.LoadProxyInfo(i, &account, true)) {
            account.SetNameServers(nameServers);
            m_accounts[i] = account;
            m_accounts[i].SetLookUpWatch(&m_lookUpWatch);
            // A loaded account clears its remembered message, so a later refusal is said again.
            m_accountNotUsedSaid[i].clear();
        } else {
            notLoaded.push_back(slot);
        }
    }
    return notLoaded;
}

void CZelSIPProtocol::StartAccounts(const std::vector<TAccountNotUsed>& notLoaded)
{
    // What is said of the slots not used comes before what the registrations say.
    m_registrations.Load([&] {
        for (const TAccountNotUsed& slot : notLoaded)
            SayAccountNotUsed(slot);
    });
    PassSoon();
}

void CZelSIPProtocol::SayAccountNotUsed(const TAccountNotUsed& slot)
{
    const uint32_t index = slot.index;
    const CZelProxyInfo& loose = slot.loose;
    // An empty slot is normal and is not reported; its memory is cleared.
    if (loose.IsEmpty()) {
        m_accountNotUsedSaid[index].clear();
        return;
    }
    const char* why = loose.WhyNotUsable();
    if (why == nullptr)
        why = "a value in its settings was refused";
    // The text reads as "account 2 (user@domain) is not used: " plus the reason, with the part in
    // brackets only when a user name is set.
    std::string text = "account " + std::to_string(index + 1);
    if (!loose.GetUsername().IsEmpty())
        text += std::string(" (") + loose.GetUsername().GetString() +
                (loose.GetDomain().IsEmpty() ? "" : std::string("@") + loose.GetDomain().GetString()) + ")";
    text += std::string(" is not used: ") + why;
    // The same message for the same slot is not repeated on every reload.
    if (text == m_accountNotUsedSaid[index])
        return;
    m_accountNotUsedSaid[index] = text;
    std::fprintf(stderr, "wembrel: %s\n", text.c_str());
    Trace(text.c_str());
}

void CZelSIPProtocol::LoadSettings()
{
    CZelSettingsReads reads(m_app.GetSettings());
    const CQzIPAddress local = ReadListenAddress();
    const bool unchanged = ListenAskedAsBefore(local);
    // Only a known listen address that now differs counts as a move; the first read only stores
    // the address.
    if (!unchanged && !m_listenAddress.IsNull() && local != m_listenAddress) {
        m_natKnown = false;
        m_registrations.ForgetNATRequest();
        // The UI is told only when the IP changes, not for a port alone.
        if (local.GetIP() != m_listenAddress.GetIP() && m_phoneFace != nullptr)
            m_phoneFace->NotifyNATMode(1, 0);
        m_listening = false; // nothing names the new address before it listens
        m_listenRetryCount = 0;
        m_listenAddress = local;
        if (CQzConnectionServer* server = m_app.GetConnectionServer(); server != nullptr && m_listenId != 0)
            server->Close(m_listenId, 0);
        // Accounts are read again after the move, once m_listenAddress holds the new address.
        LoadAccounts();
    } else if (!unchanged) {
        m_listenAddress = local;
    }
    m_app.GetPublicAddress(&m_secondAddress);

    CZelCodecTable& table = m_app.GetCodecTable();
    const uint32_t codecs = table.GetNumberOfCodecs();
    m_codecAllowed.assign(codecs, 0);
    m_codecOrder.assign(codecs, 0);
    for (uint32_t i = 0; i < codecs; ++i) {
        const uint32_t magic = table.GetCodecMagicNumber(i);
        // G.723 and G.729 are never offered.
        m_codecAllowed[i] = (magic == 4 || magic == 18) ? 0 : (table.GetCodecEnabled(i) ? 1 : 0);
        m_codecOrder[i] = table.GetCodecOrder(i);
    }

    // Seconds become milliseconds: the default of 3600 gives 3600000 ms.
    m_reregisterMs = static_cast<uint64_t>(Setting("settings:ReregisterProxyInSeconds", 3600)) * 1000;
    const uint32_t rings = Setting("settings:RingsUntilForwardToVoiceMail", 0);
    // A ring count wins when set: 3 rings give 18000 ms; otherwise the milliseconds setting, 15000
    // by default.
    m_voiceMailDelayMs = rings != 0 ? static_cast<uint64_t>(rings) * 6000
                                    : Setting("settings:MillisecondsUntilForwardToVoiceMail", 15000);
    m_ringLimitMs = Setting("settings:MillisecondsUntilStopRingingWhenNoVoiceMail", 90000);
    m_callSettings.timeOutMs = Setting("settings:ShouldTimeOutSIPMessagesAfter", 4000);
    m_callSettings.byeTimeOutMs = Setting("settings:ShouldTimeOutByeSIPMessagesAfter", 2000);
    m_callSettings.resendMs = Setting("settings:ShouldResendSIPMessagesAfter", 900);
    // Auto-conferencing needs conferencing allowed as well as its own switch.
    m_autoConference =
        Setting("settings:AllowConferencing", 1) != 0 && Setting("settings:AutoConferenceEnabled", 0) != 0;
    m_autoConferenceSecure = Setting("settings:AllowConferencing", 1) != 0 &&
                             Setting("settings:AutoConferenceSecureLines", 0) != 0;
    m_autoAnswerDelayMs = Setting("settings:MillisecondsUntilAutoAnswer", 6000);
    m_callSettings.compact = Setting("settings:UseCompactSIPMessages", 0) != 0;
    m_basicSDP = Setting("settings:UseBasicSDPMessages", 0) != 0;
    m_dtmfInBand = Setting("settings:DTMFForceSendInBand", 0) != 0;
    m_callSettings.rport = Setting("settings:SIPMessagesUseRPort", 0) != 0;
    m_useRemotePreferredCodec = Setting("codecs:SDPUseRemotePreferredCodecAsLocalPreferredCode", 1) != 0;
    m_callSettings.obeyReverseUDP = Setting("settings:ObeyReverseUDPForDirectDialSIP", 1) != 0;
    m_keepAlive = Setting("settings:SendUDPKeepAliveMessagesToProxy", 0) != 0;
    m_keepAliveMs = Setting("settings:FrequencySendUDPKeepAliveMessagesToProxy", 1000);
    m_callSettings.maxDialogs = Setting("settings:MaxSIPDialogs", 256);
    // Auto-answer and do-not-disturb are reset to off on every load.
    m_autoAnswer = false;
    m_doNotDisturb = false;
    // Read until a server is found; without a server, or with the startup dialog turned off, the
    // custom login counts as done.
    if (!m_customLoginServerSet) {
        CQzString server;
        GetSettingString(&server, "custom_login:Server", "");
        m_customLoginServerSet = !server.IsEmpty();
        m_customLoginDone =
            !(m_customLoginServerSet && Setting("custom_login:BringUpDialogOnStartup", 1) != 0);
    }
}

bool CZelSIPProtocol::GetRegistrationInfo(uint32_t accountId, CZelProxyInfo& info)
{
    // Out of range and empty slots both report no account.
    if (accountId >= m_accounts.size() || m_accounts[accountId].IsEmpty())
        return false;
    info = m_accounts[accountId];
    return true;
}

uint32_t CZelSIPProtocol::FindAccountForRequest(const CZelSIPMessage& request, const CQzIPAddress& from)
{
    return ZelChooseAccount(request, from, m_accounts);
}

uint32_t CZelSIPProtocol::DirectDialAccount()
{
    for (size_t i = 0; i < m_accounts.size(); ++i) {
        // The first non-empty account set for direct dialing, in slot order.
        if (!m_accounts[i].IsEmpty() && m_accounts[i].GetDirectDialIP())
            return static_cast<uint32_t>(i);
    }
    return kZelNoAccount;
}

EZelLookUp CZelSIPProtocol::GetOutboundProxyAddresses(uint32_t accountId, CQzList<CQzIPAddress>& list)
{
    if (accountId >= m_accounts.size() || m_accounts[accountId].GetUseOutboundProxy() == 0)
        return EZelLookUp::Failed;
    CZelProxyInfo& account = m_accounts[accountId];
    CQzList<CQzIPAddress> found;
    // While the look-up runs it is not known yet whether the outbound proxy is used:
    // the caller waits rather than go past it.
    const EZelLookUp state = account.LookUpOutboundProxyAddresses(found, true, QzGetTickCount64());
    if (state == EZelLookUp::Waiting) {
        ScheduleTick();
        return state;
    }
    // Once the look-up has settled, the NAT mode decides whether the outbound proxy is used at
    // all.
    if (!account.ShouldUseOutboundProxy(m_natMode))
        return EZelLookUp::Failed;
    for (const CQzIPAddress& address : found)
        list.AddTail(address);
    return state;
}

EZelLookUp CZelSIPProtocol::GetProxyAddresses(uint32_t accountId, CQzList<CQzIPAddress>& list)
{
    if (accountId >= m_accounts.size())
        return EZelLookUp::Failed;
    CQzList<CQzIPAddress> found;
    const EZelLookUp state = m_accounts[accountId].LookUpProxyAddresses(found, true, QzGetTickCount64());
    // The found addresses are still appended, whatever the state.
    if (state == EZelLookUp::Waiting)
        ScheduleTick(); // polled until it settles
    for (const CQzIPAddress& address : found)
        list.AddTail(address);
    return state;
}

CQzString CZelSIPProtocol::GetGlobalOutboundProxy()
{
    CQzString text;
    GetSettingString(&text, "hosts:OutBoundSIPProxy", "");
    // Surrounding spaces are trimmed, so a setting of only spaces reads as empty.
    text.Trim();
    return text;
}

EZelLookUp CZelSIPProtocol::LookUpService(const CQzString& service, const CQzString& host,
                                          uint16_t defaultPort, CQzList<CQzIPAddress>& list)
{
    const EZelLookUp result =
        m_hostLookUps.LookUpService(service, host, defaultPort, QzGetTickCount64(), list);
    // Scheduled after every call, so a look-up still waiting is polled.
    ScheduleTick(); // the tick takes its answer
    return result;
}

EZelLookUp CZelSIPProtocol::LookUpHost(const CQzString& host, uint16_t port, CQzIPAddress& address)
{
    const EZelLookUp result = m_hostLookUps.LookUp(host, port, QzGetTickCount64(), address);
    ScheduleTick(); // the tick takes its answer
    return result;
}

CZelContact CZelSIPProtocol::MakeLocalContact(uint32_t accountId)
{
    // An unknown account id falls back to slot 0.
    if (accountId >= m_accounts.size())
        accountId = 0;
    return m_accounts[accountId].BuildIdentity(m_natMode, m_relaySIPAddress, m_listenAddress);
}

CZelSIPURL CZelSIPProtocol::MakeLocalURL(uint32_t accountId, bool rport, const CQzIPAddress& destination)
{
    if (accountId >= m_accounts.size())
        accountId = 0;
    CQzIPAddress local = m_listenAddress;
    if (local.IsNull()) {
        // Listening on every interface: the address a peer reaches us at.
        CQzDns::GetLocalPrivateAddress(local, m_listenAddress.GetPort());
    }
    // Without a public address the local one stands in as the second address.
    CQzIPAddress second = m_secondAddress.IsNull() ? local : m_secondAddress;
    return m_accounts[accountId].BuildViaURL(m_natMode, m_relaySIPAddress, second, local, rport, destination,
                                             m_registrations.GetMappedPort());
}

CZelSIPURL CZelSIPProtocol::MakeAnswerURL(uint32_t accountId, const CQzIPAddress& destination,
                                          const CQzIPAddress& arrival)
{
    // With no arrival address, or an unknown account, the plain local URL is used, without rport.
    if (arrival.IsNull() || accountId >= m_accounts.size())
        return MakeLocalURL(accountId, false, destination);
    // The address the request came to, with our port, stands for our own.
    const CQzIPAddress local(arrival.GetIP(), m_listenAddress.GetPort());
    const CQzIPAddress second = m_secondAddress.IsNull() ? local : m_secondAddress;
    return m_accounts[accountId].BuildViaURL(m_natMode, m_relaySIPAddress, second, local, false, destination,
                                             m_registrations.GetMappedPort());
}

void CZelSIPProtocol::SendMessageFrom(const CQzIPAddress& source, const CQzIPAddress& destination,
                                      const CZelSIPMessage& message)
{
    // Every message goes through SendMessage; the source rides along for its datagram.
    m_sendFrom = source;
    SendMessage(destination, message);
    // Cleared again so the next message carries no source.
    m_sendFrom.Clear();
}

void CZelSIPProtocol::SendMessage(const CQzIPAddress& destination, const CZelSIPMessage& message)
{
    // Read and cleared in one step: only a send through SendMessageFrom carries a source; a direct
    // SendMessage call sends from none.
    const CQzIPAddress source = std::exchange(m_sendFrom, CQzIPAddress());
    CZelSIPMessage copy(message);
    // A copy, so that the compact setting never changes the caller's message.
    copy.m_compact = m_callSettings.compact;
    uint8_t* bytes = nullptr;
    // The buffer is freed here unless handed to SendDatagramFrom; a message that fails to format
    // is still traced, then freed.
    CQzEnsureFreeCalled freeBytes(bytes);
    uint32_t length = 0;
    const bool formatted = copy.Format(&bytes, &length);
    Trace(("\r\nSEND >> " + std::string(destination.ToString(true)) + "\r\n").c_str());
    if (bytes != nullptr && length != 0)
        Trace(std::string(reinterpret_cast<const char*>(bytes), length).c_str());
    if (formatted)
        SendDatagramFrom(source, destination, std::exchange(bytes, nullptr), length);
}

void CZelSIPProtocol::SendDatagram(const CQzIPAddress& destination, uint8_t* bytes, uint32_t length)
{
    SendDatagramFrom(CQzIPAddress(), destination, bytes, length);
}

void CZelSIPProtocol::SendDatagramFrom(const CQzIPAddress& source, const CQzIPAddress& destination,
                                       uint8_t* bytes, uint32_t length)
{
    // From here the buffer is this function's: freed on every early return, or handed to the relay
    // client or the connection server.
    CQzEnsureFreeCalled freeBytes(bytes);
    CQzConnectionServer* server = m_app.GetConnectionServer();
    // Nothing is sent before the listener has an id.
    if (bytes == nullptr || length == 0 || m_listenId == 0 || destination.IsNull() || server == nullptr)
        return;
    CQzIPAddress target = destination;
    // A destination with no port goes to 5060, the standard SIP port.
    if (target.GetPort() == 0)
        target.SetPort(5060);
    if (ZelIsRelayMode(m_natMode) && m_relayClient != nullptr) {
        // In relay mode the datagram leaves through the relay client from the relay's SIP port,
        // never through the listener.
        m_relayClient->NotifySendPacket(m_relaySIPAddress.GetPort(), target.GetIP(), target.GetPort(),
                                        std::exchange(bytes, nullptr), length);
        return;
    }
    server->WriteTo(m_listenId, target, std::exchange(bytes, nullptr), length, source);
}

void CZelSIPProtocol::OnSIPDatagram(const CQzIPAddress& source, const uint8_t* bytes, uint32_t length)
{
    Trace(("\r\nRECEIVE << " + std::string(source.ToString(true)) + "\r\n").c_str());
    // Traced with its length, since the datagram is not zero-terminated.
    Trace(std::string(reinterpret_cast<const char*>(bytes), length).c_str());
    m_dialogs.OnDatagram(source, bytes, length);
    // Scheduled after the dialogs, as an incoming request may have started a dialog.
    ScheduleTick(); // a request may have started a dialog
}

namespace
{

bool SameText(const CQzString& a, const CQzString& b)
{
    return a.Compare(b, true) == 0;
}

// Whether the user is one of the account's user names (each compared whole).
bool NamesUser(const CZelProxyInfo& account, const CQzString& user)
{
    if (user.IsEmpty())
        return false;
    if (SameText(account.GetUsername(), user))
        return true;
    for (const CQzString& name : account.GetFurtherUsernames()) {
        if (SameText(name, user))
            return true;
    }
    return false;
}

bool IsAuthUser(const CZelProxyInfo& account, const CQzString& user)
{
    return !user.IsEmpty() && SameText(account.GetAuthorizationUsername(), user);
}

// Only the addresses resolved already count: a stranger's datagram never starts a name
// look-up on the SIP thread.
bool FromProxy(const CZelProxyInfo& account, const CQzIPAddress& source)
{
    if (source.IsNull())
        return false;
    for (const CQzList<CQzIPAddress>* list :
         {&account.GetProxyAddresses(), &account.GetOutboundProxyAddresses()}) {
        for (const CQzIPAddress& address : *list) {
            if (address.GetIP() == source.GetIP())
                return true;
        }
    }
    return false;
}

CQzString ProxyHost(const CZelProxyInfo& account)
{
    // The host is the part before the first colon: "proxy.example.net:5070" gives
    // "proxy.example.net".
    CQzString host = account.GetProxyServer();
    const int32_t colon = host.Find(':');
    return colon >= 0 ? host.Left(colon) : host;
}

} // namespace

uint32_t ZelChooseAccount(const CZelSIPMessage& request, const CQzIPAddress& source,
                          std::vector<CZelProxyInfo>& accounts)
{
    const CZelSIPURL empty;
    const CZelSIPURL& to = request.To() != nullptr ? request.To()->m_url : empty;
    const CZelSIPURL& uri = request.m_requestURI;
    // -1 means not checked yet; each account's proxy test runs at most once per request.
    std::vector<int8_t> fromProxy(accounts.size(), -1);
    // Whether the request came from the account's proxy, looked up once per account.
    auto comesFromProxy = [&](size_t i) {
        if (fromProxy[i] < 0)
            fromProxy[i] = (!accounts[i].GetDirectDialIP() && FromProxy(accounts[i], source)) ? 1 : 0;
        return fromProxy[i] == 1;
    };
    // An empty user part names nobody: it is taken only from the account's own proxy.
    auto userCheck = [&](size_t i, const CZelSIPURL& url) {
        return url.GetUser().IsEmpty() ? comesFromProxy(i) : NamesUser(accounts[i], url.GetUser());
    };
    auto authCheck = [&](size_t i, const CZelSIPURL& url) {
        return url.GetUser().IsEmpty() ? comesFromProxy(i) : IsAuthUser(accounts[i], url.GetUser());
    };
    // Rules 0 to 8 test the To header, 9 to 12 the request URI, and 13 only where the request came
    // from.
    for (int rule = 0; rule < 14; ++rule) {
        for (size_t i = 0; i < accounts.size(); ++i) {
            CZelProxyInfo& a = accounts[i];
            if (a.IsEmpty())
                continue;
            const CQzString domain = a.GetDomain();
            const bool direct = a.GetDirectDialIP();
            bool match = false;
            switch (rule) {
            case 0:
                match = !domain.IsEmpty() && SameText(domain, to.GetHost()) && userCheck(i, to);
                break;
            case 1:
                match = !domain.IsEmpty() && SameText(domain, to.GetHost()) && authCheck(i, to);
                break;
            case 2:
                match = !ProxyHost(a).IsEmpty() && SameText(ProxyHost(a), to.GetHost()) && userCheck(i, to);
                break;
            case 3:
                match = !ProxyHost(a).IsEmpty() && SameText(ProxyHost(a), to.GetHost()) && authCheck(i, to);
                break;
            case 4:
                match = userCheck(i, to);
                break;
            case 5:
                match = authCheck(i, to);
                break;
            case 6:
                match = direct && userCheck(i, to);
                break;
            case 7:
                match = direct && authCheck(i, to);
                break;
            case 8:
                // Calls addressed to this machine by its address name no user.
                match = direct && to.GetUser().IsEmpty() && uri.GetUser().IsEmpty();
                break;
            case 9:
                match = !domain.IsEmpty() && SameText(domain, uri.GetHost()) && userCheck(i, uri);
                break;
            case 10:
                match = !domain.IsEmpty() && SameText(domain, uri.GetHost()) && authCheck(i, uri);
                break;
            case 11:
                match = userCheck(i, uri);
                break;
            case 12:
                match = authCheck(i, uri);
                break;
            case 13:
                // The last resort: any account that is not direct-dial and whose proxy sent the
                // request.
                match = !direct && comesFromProxy(i);
                break;
            }
            if (match)
                return static_cast<uint32_t>(i);
        }
    }
    return kZelNoAccount;
}

uint32_t CZelSIPProtocol::NextNonceCount(const CQzString& nonce)
{
    // A few nonces are remembered; one forgotten starts again at 1, as a new one would.
    constexpr size_t kRemembered = 16;
    // The list is kept in order of use: a nonce seen again gets its count raised and moves to the
    // end, so the front holds the one unused longest.
    const std::string key = nonce.GetString();
    for (auto it = m_nonceCounts.begin(); it != m_nonceCounts.end(); ++it) {
        if (it->first == key) {
            auto entry = *it;
            ++entry.second;
            m_nonceCounts.erase(it);
            m_nonceCounts.push_back(entry);
            return entry.second;
        }
    }
    // At 16 nonces the oldest one is dropped, so a new nonce and a dropped one both start at 1.
    if (m_nonceCounts.size() >= kRemembered)
        m_nonceCounts.erase(m_nonceCounts.begin());
    m_nonceCounts.emplace_back(key, 1);
    return 1;
}
