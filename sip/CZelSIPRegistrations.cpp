/*
 * Keeps one registration entry per usable, proxy-enabled account and moves each through the state
 * table of ZelRegistrationStep, acting on the action it returns. Process is the periodic pass: it
 * waits behind the start-up gates (listening, NAT and port discovery, the tuning wizard, custom
 * login, a relay address), then for each entry resolves the proxy, sends keep-alives and a
 * REGISTER when one is due, and names its next wake time through DueAt. OnRegisterResult takes
 * final answers, found by Call-ID, and updates binding time, retry backoff and the saved digest
 * challenge that the next REGISTER reuses. NotifyApplicationClose turns later passes into
 * unregistering, and FinishClose reports the shut-down.
 */
#include "sip/CZelSIPRegistrations.h"

#include <algorithm>

#include "QzUtils/QzUtilsHelpers.h"
#include "app/IZelAppModule.h"
#include "app/ZelFirewallType.h"
#include "app/ZelSTUNServers.h"
#include "app/ZelSettings.h"
#include "app/interfaces/IZelLanthor.h"
#include "app/interfaces/IZelRTPManager.h"
#include "app/interfaces/IZelSIPUI.h"
#include "sip/CZelSIPCall.h"
#include "sip/ZelSIPBuild.h"
#include "sip/ZelSIPDigest.h"

namespace
{

using ERegState = EZelRegistrationState;
using ERegEvent = EZelRegistrationEvent;
using ERegAction = EZelRegistrationAction;

// The Call-ID domain of an account with neither domain nor From host.
constexpr const char* kPlaceholderDomain = "wembrel.invalid";

// Only 2xx counts as granted.
bool IsSuccess(uint32_t status)
{
    return status >= 200 && status <= 299;
}

} // namespace

// The later of half the lifetime and 30 s before its end, never below kMinRefreshMs. A 600000 ms
// lifetime gives max(300000, 570000) = 570000; a 40000 ms one gives max(20000, 10000) = 20000,
// unless kMinRefreshMs is larger.
uint64_t CZelSIPRegistrations::RefreshDelay(uint64_t lifetimeMs)
{
    const uint64_t half = lifetimeMs / 2;
    const uint64_t beforeEnd = lifetimeMs > 30000 ? lifetimeMs - 30000 : 0;
    return std::max({half, beforeEnd, kMinRefreshMs});
}

void CZelSIPRegistrations::Clear()
{
    m_entries.clear();
}

// Drops the entries and cancels the STUN look-up; port discovery and the mapped port are left as
// they are.
void CZelSIPRegistrations::Stop()
{
    Clear();
    m_stunLookUp.Cancel();
}

// Rebuilds every entry, keeping each account's index; accounts that are empty, unusable or
// proxy-disabled get none. beforeSaying runs once all entries exist and before any unresolved
// notice goes out.
void CZelSIPRegistrations::Load(const std::function<void()>& beforeSaying)
{
    Clear();
    m_lastNotice.reset();
    IZelSIPRegistrationOwner& p = m_owner;
    const uint64_t now = QzGetTickCount64();
    // Said once every entry is made.
    std::vector<size_t> unresolved;
    for (uint32_t i = 0; i < p.Accounts().size(); ++i) {
        CZelProxyInfo& account = p.Accounts()[i];
        if (account.IsEmpty() || !account.IsUsable() || !account.GetProxyEnabled())
            continue;
        TZelRegistrationInfo entry;
        entry.account = i;
        entry.lastKeepAlive = now;
        // Direct-dial accounts skip the look-up and stay in their initial state.
        if (!account.GetDirectDialIP()) {
            // Started here, answered while the start-up gates of the pass are passed.
            entry.lastResolve = now;
            Step(entry, ERegEvent::LookUp);
            const EZelLookUp found = LookUpProxies(entry, now);
            // Kept when not found, so that the phone face hears of it and the look-up is
            // tried again.
            if (found != EZelLookUp::Waiting &&
                Step(entry, found == EZelLookUp::Found ? ERegEvent::Found : ERegEvent::NotFound).action ==
                    ERegAction::SayUnresolved)
                unresolved.push_back(m_entries.size());
        }
        m_entries.push_back(entry);
    }
    if (beforeSaying)
        beforeSaying();
    for (const size_t index : unresolved)
        SayUnresolved(m_entries[index]);
}

// Only a taken event changes the state; an ignored one is traced and the state kept, and callers
// still read the returned action.
TZelRegistrationStep CZelSIPRegistrations::Step(TZelRegistrationInfo& entry, EZelRegistrationEvent event)
{
    const TZelRegistrationStep step = ZelRegistrationStep(entry.state, event);
    if (!step.taken) {
        m_owner.Trace(("PROXY#" + std::to_string(entry.account) + ": registration ignores " +
                       ZelRegistrationEventName(event) + " while " + ZelRegistrationStateName(entry.state) +
                       "\r\n\r\n")
                          .c_str());
        return step;
    }
    if (step.next != entry.state)
        m_owner.Trace(("PROXY#" + std::to_string(entry.account) + ": registration " +
                       ZelRegistrationStateName(entry.state) + " -> " + ZelRegistrationStateName(step.next) +
                       " on " + ZelRegistrationEventName(event) + "\r\n\r\n")
                          .c_str());
    entry.state = step.next;
    return step;
}

void CZelSIPRegistrations::SayUnresolved(TZelRegistrationInfo& entry)
{
    IZelSIPRegistrationOwner& p = m_owner;
    p.Trace(("PROXY#" + std::to_string(entry.account) + ": no address for \"" +
             p.Accounts()[entry.account].GetProxyServer().GetString() + "\" (" +
             p.Accounts()[entry.account].GetDomain().GetString() + "), not registered\r\n\r\n")
                .c_str());
    // Also records the state in noticeState, which Process compares against.
    Notice(entry, ZEL_ACCOUNT_NOT_REGISTERED);
}

// The proxy's look-up, and the outbound proxy's when the account may use one (its
// REGISTER goes there): Waiting until both have settled, then the proxy's result.
EZelLookUp CZelSIPRegistrations::LookUpProxies(const TZelRegistrationInfo& entry, uint64_t now)
{
    // Both look-ups fill one throwaway list, as only their states count; with no outbound proxy
    // that side counts as Found, and an outbound NotFound still lets the proxy's result through.
    CZelProxyInfo& account = m_owner.Accounts()[entry.account];
    CQzList<CQzIPAddress> addresses;
    EZelLookUp outbound = EZelLookUp::Found;
    if (account.GetUseOutboundProxy() != 0)
        outbound = account.LookUpOutboundProxyAddresses(addresses, true, now);
    const EZelLookUp proxy = account.LookUpProxyAddresses(addresses, true, now);
    return outbound == EZelLookUp::Waiting ? EZelLookUp::Waiting : proxy;
}

void CZelSIPRegistrations::SettleLookUp(TZelRegistrationInfo& entry, bool found)
{
    // ForgetLookUpWait resets the look-up delay and zeroes lastAttempt, so the same pass starts a
    // registration cycle; LookUpLater doubles the delay up to kMaxRetryMs, a delay of d becoming
    // 2d, then 4d.
    switch (Step(entry, found ? ERegEvent::Found : ERegEvent::NotFound).action) {
    case ERegAction::ForgetLookUpWait:
        entry.resolveDelay = kFirstRetryMs;
        entry.lastAttempt = 0;
        break;
    case ERegAction::SayUnresolved:
        SayUnresolved(entry);
        break;
    case ERegAction::LookUpLater:
        entry.resolveDelay = std::min(entry.resolveDelay * 2, kMaxRetryMs);
        break;
    default:
        break;
    }
}

const TZelRegistrationInfo* CZelSIPRegistrations::GetEntry(uint32_t account) const
{
    // Linear search; an account skipped by Load has no entry and gives nullptr.
    for (const TZelRegistrationInfo& entry : m_entries) {
        if (entry.account == account)
            return &entry;
    }
    return nullptr;
}

TZelRegistrationInfo* CZelSIPRegistrations::Find(const CQzString& callId)
{
    return const_cast<TZelRegistrationInfo*>(std::as_const(*this).Find(callId));
}

const TZelRegistrationInfo* CZelSIPRegistrations::Find(const CQzString& callId) const
{
    // An empty Call-ID matches nothing, so an entry whose Call-ID is not made yet is never found.
    if (callId.IsEmpty())
        return nullptr;
    for (const TZelRegistrationInfo& entry : m_entries) {
        if (entry.callId.Compare(callId) == 0)
            return &entry;
    }
    return nullptr;
}

void CZelSIPRegistrations::Notice(TZelRegistrationInfo& entry, EZelAccountRegistration state)
{
    // noticeState is recorded even without a phone face, so later comparisons stay right.
    entry.noticeState = state;
    if (m_owner.PhoneFace() != nullptr)
        m_owner.PhoneFace()->NotifyRegisterForProxyID(entry.account, state);
}

void CZelSIPRegistrations::SayFailure(const TZelRegistrationInfo& entry, const CZelSIPRequest& request)
{
    // With no reason phrase in the answer, the standard phrase of the status is used. Whether
    // credentials were sent decides, with the status, whether it counts as refused; only a refusal
    // reaches the phone face.
    const uint32_t status = request.Status();
    const CQzString reason =
        request.Reason().IsEmpty() ? CQzString(ZelSIPReasonPhrase(status)) : request.Reason();
    const TZelDigestCredentials credentials = request.Credentials();
    const bool refused =
        ZelRegisterRefusal(status, credentials.useAuthorization || credentials.useProxyAuthorization);
    m_owner.Trace(("PROXY#" + std::to_string(entry.account) +
                   (refused ? ": REGISTER refused: " : ": REGISTER failed: ") + std::to_string(status) + " " +
                   reason.GetString() + "\r\n\r\n")
                      .c_str());
    if (refused && m_owner.PhoneFace() != nullptr)
        m_owner.PhoneFace()->NotifyRegisterRefused(entry.account, status, reason);
}

void CZelSIPRegistrations::OnNATMode(uint32_t mode)
{
    // Any mode change resets the NAT request, STUN look-up, discovery and mapped port; only
    // port-discovery modes start the look-up again.
    m_natRequested = false;
    m_stunLookUp.Cancel();
    m_portDiscovery.Clear();
    m_mappedPort = 0;
    if (!ZelIsPortDiscoveryMode(mode))
        return;
    IZelSIPRegistrationOwner& p = m_owner;
    CQzString primary;
    CQzString secondary;
    ZelReadSTUNServerNames(p.App(), &primary, &secondary);
    const uint64_t now = QzGetTickCount64();
    m_stunLookUp.Start(p.App(), primary, secondary, now);
    StartPortDiscovery(now);
}

// Once the STUN servers' look-up has settled; the registration waits meanwhile, as it
// waits for the discovery itself.
void CZelSIPRegistrations::StartPortDiscovery(uint64_t now)
{
    // Returns until the look-up is Done; its result is copied before Cancel. Process calls this
    // again while the look-up waits.
    if (m_stunLookUp.Poll(now) != CZelSTUNServersLookUp::EState::Done)
        return;
    IZelSIPRegistrationOwner& p = m_owner;
    const CQzList<CQzIPAddress> servers = m_stunLookUp.GetResult();
    m_stunLookUp.Cancel();
    m_portDiscovery.SetConnectionServer(p.App().GetConnectionServer());
    m_portDiscovery.Start(servers);
    if (m_portDiscovery.IsActive())
        p.Trace("Discovering external SIP port on symmetric firewall...\r\n");
}

bool CZelSIPRegistrations::OnPortDiscoveryPacket(const CQzIPAddress& source, const uint8_t* data,
                                                 uint32_t length)
{
    // True only when an active discovery accepted the packet; the mapped port is read then.
    if (!m_portDiscovery.IsActive() || !m_portDiscovery.OnPacketArrived(source, data, length))
        return false;
    m_mappedPort = m_portDiscovery.GetMappedPort();
    m_owner.Trace(
        ("Discovered external SIP port on symmetric firewall: " + std::to_string(m_mappedPort) + "\r\n\r\n")
            .c_str());
    return true;
}

void CZelSIPRegistrations::AskForAccount()
{
    IZelSIPUI* ui = m_owner.PhoneFace();
    if (ui == nullptr)
        return;
    CQzString customServer;
    GetSettingString(&customServer, "custom_login:Server", "");
    CQzString provisioning;
    GetSettingString(&provisioning, "provisioning:ProvisioningURL", "");
    // Custom login comes first, then provisioning, then the settings dialog; both Allow settings
    // default to 1, so only an explicit 0 turns a dialog off.
    if (!customServer.IsEmpty() && GetSettingInt("settings:AllowCustomLoginDialog", 1) != 0 &&
        GetSettingInt("custom_login:BringUpDialogOnStartup", 1) != 0)
        ui->NotifyRequestCustomLoginDialog();
    else if (!provisioning.IsEmpty() && GetSettingInt("settings:AllowProvisioningDialog", 1) != 0)
        ui->NotifyRequestProvisioningDialog();
    else
        ui->NotifyRequestSettingsDialog();
}

void CZelSIPRegistrations::SendKeepAlive(TZelRegistrationInfo& entry, uint64_t now)
{
    IZelSIPRegistrationOwner& p = m_owner;
    const TZelRegistrationConditions c = p.GetRegistrationConditions();
    // Sends only once the interval is strictly passed: last 1000, interval 15000 sends from 16001,
    // matching the wake time Process asks for. In relay modes the time is still advanced but
    // nothing is sent.
    if (!c.keepAlive || entry.lastKeepAlive + c.keepAliveMs >= now)
        return;
    entry.lastKeepAlive = now;
    if (ZelIsRelayMode(c.natMode))
        return;
    CQzList<CQzIPAddress> addresses;
    p.GetOutboundProxyAddresses(entry.account, addresses);
    if (addresses.IsEmpty())
        p.GetProxyAddresses(entry.account, addresses);
    // Outbound proxy addresses take precedence over the proxy's; each address gets its own 2-byte
    // CRLF buffer handed to SendDatagram, and a failed allocation ends the round.
    for (const CQzIPAddress& address : addresses) {
        if (address.IsNull())
            continue;
        auto* bytes = static_cast<uint8_t*>(QzAlloc(2));
        if (bytes == nullptr)
            return;
        bytes[0] = '\r';
        bytes[1] = '\n';
        p.SendDatagram(address, bytes, 2);
    }
}

// A fresh look-up of the proxy when its retry is due; the pass then waits for it.
bool CZelSIPRegistrations::RetryResolve(TZelRegistrationInfo& entry, uint64_t now)
{
    // The look-up's result is not used here; the LookUp step puts the entry back into looking up,
    // so the same pass continues in Process's look-up branch.
    if (now < entry.lastResolve + entry.resolveDelay)
        return false;
    entry.lastResolve = now;
    CQzList<CQzIPAddress> addresses;
    m_owner.Accounts()[entry.account].LookUpProxyAddresses(addresses, false, now);
    Step(entry, ERegEvent::LookUp);
    return true;
}

void CZelSIPRegistrations::TraceProxies(const TZelRegistrationInfo& entry)
{
    IZelSIPRegistrationOwner& p = m_owner;
    const std::string index = std::to_string(entry.account);
    CQzList<CQzIPAddress> proxies;
    p.GetProxyAddresses(entry.account, proxies);
    for (const CQzIPAddress& address : proxies)
        p.Trace(("PROXY#" + index + ": " + address.ToString(true).GetString() + "\r\n\r\n").c_str());
    CQzList<CQzIPAddress> outbound;
    p.Accounts()[entry.account].LookUpOutboundProxyAddresses(outbound, true, QzGetTickCount64());
    for (const CQzIPAddress& address : outbound)
        p.Trace(("OUTBOUND-PROXY#" + index + ": " + address.ToString(true).GetString() + "\r\n\r\n").c_str());
}

void CZelSIPRegistrations::MakeCallId(TZelRegistrationInfo& entry)
{
    // Kept once made, so every REGISTER of an entry shares one Call-ID, which is how
    // OnRegisterResult finds the entry. The domain falls back from the account's to the local
    // contact's host.
    if (!entry.callId.IsEmpty())
        return;
    IZelSIPRegistrationOwner& p = m_owner;
    CQzString domain = p.Accounts()[entry.account].GetDomain();
    if (domain.IsEmpty())
        domain = p.MakeLocalContact(entry.account).m_url.GetHost();
    if (domain.IsEmpty())
        domain = kPlaceholderDomain;
    entry.callId = ZelNewGuidHex();
    entry.callId += "@";
    entry.callId += domain;
}

void CZelSIPRegistrations::SendRegister(TZelRegistrationInfo& entry, uint64_t now, uint32_t expires)
{
    IZelSIPRegistrationOwner& p = m_owner;
    // Recorded before the dialog opens, so a failed OpenDialog still counts as an attempt and
    // waits its retry delay.
    entry.lastAttempt = now;
    entry.expiresAsked = expires;
    CZelSIPCall* dialog = p.OpenDialog(entry.account, entry.callId);
    if (dialog == nullptr)
        return;
    dialog->EnsureLocalTag();
    CZelSIPCommand command;
    command.m_kind = SIPCommandRegister;
    command.m_expires = expires;
    ReuseChallenge(entry, command);
    Step(entry, expires == 0 ? ERegEvent::Unregister : ERegEvent::Register);
    dialog->ExecuteCommand(command);
}

void CZelSIPRegistrations::ReuseChallenge(TZelRegistrationInfo& entry, CZelSIPCommand& command)
{
    if (!entry.savedChallenge)
        return;
    TZelSavedChallenge& saved = *entry.savedChallenge;
    const CZelProxyInfo& account = m_owner.Accounts()[entry.account];
    const CQzString username = account.GetAuthorizationUsername();
    // A saved challenge is reused only while its nonce count can still grow and the username, the
    // hash of username, realm and password, and the request host all match; otherwise it is
    // dropped and the REGISTER goes without credentials.
    const bool fits =
        saved.nonceCount < UINT32_MAX && saved.username.Compare(username) == 0 &&
        saved.secretHash.Compare(
            ZelDigestSecretHash(username, saved.credentials.plain.realm, account.GetPassword())) == 0 &&
        saved.requestHost.Compare(m_owner.MakeLocalContact(entry.account).m_url.GetHost(), true) == 0;
    if (!fits) {
        entry.savedChallenge.reset();
        return;
    }
    command.SetCredentials(saved.credentials);
    command.m_savedChallengeFrom = saved.registrar;
    command.m_nonceCount = ++saved.nonceCount;
}

void CZelSIPRegistrations::SaveChallenge(TZelRegistrationInfo& entry, const CZelSIPRequest& request,
                                         bool taken)
{
    const TZelDigestCredentials credentials = request.Credentials();
    // Kept only for a taken answer to a REGISTER that sent Authorization or Proxy-Authorization to
    // a known address; otherwise cleared.
    if (!taken || (!credentials.useAuthorization && !credentials.useProxyAuthorization) ||
        request.SentTo().IsNull()) {
        entry.savedChallenge.reset();
        return;
    }
    const CZelProxyInfo& account = m_owner.Accounts()[entry.account];
    TZelSavedChallenge saved;
    saved.credentials = credentials;
    saved.nonceCount = request.NonceCount();
    saved.registrar = request.SentTo();
    saved.requestHost = request.To().m_url.GetHost();
    saved.username = account.GetAuthorizationUsername();
    saved.secretHash = ZelDigestSecretHash(saved.username, credentials.plain.realm, account.GetPassword());
    entry.savedChallenge = saved;
}

void CZelSIPRegistrations::Process(uint64_t now)
{
    IZelSIPRegistrationOwner& p = m_owner;
    const TZelRegistrationConditions c = p.GetRegistrationConditions();
    const bool closing = c.applicationClosing;
    bool allDone = true;
    bool refreshing = false;
    bool pending = false;
    bool allRegistered = true;
    // Reset each pass; the DueAt calls below name when the next pass is wanted.
    m_nextDue = UINT64_MAX;

    // Every early return passes allDone as true, so while closing only ending calls or the wait
    // time hold back the shut-down report.
    if (!c.listening)
        return FinishClose(allDone, now);
    if (m_stunLookUp.IsWaiting())
        StartPortDiscovery(now);
    if (m_portDiscovery.IsActive()) {
        m_portDiscovery.NotifyTimeEvent(now, c.listenId);
        // A discovery ended by its timer keeps whatever port it found when no packet set one.
        if (!m_portDiscovery.IsActive() && m_mappedPort == 0)
            m_mappedPort = m_portDiscovery.GetMappedPort();
    }
    if (!m_allow)
        return FinishClose(allDone, now);
    if (!c.natKnown) {
        // Asked for once; OnNATMode clears the flag.
        if (!m_natRequested && p.RelayClient() != nullptr) {
            p.RelayClient()->NotifyDiscoverNAT();
            m_natRequested = true;
        }
        return FinishClose(allDone, now);
    }
    if (m_portDiscovery.IsActive() || m_stunLookUp.IsWaiting())
        return FinishClose(allDone, now);
    if (!c.tuningWizardShown) {
        if (!m_wizardRequested && p.PhoneFace() != nullptr) {
            p.PhoneFace()->NotifyRequestAudioTuningWizard();
            m_wizardRequested = true;
        }
        return FinishClose(allDone, now);
    }
    if (!c.customLoginDone) {
        if (!m_customLoginRequested && p.PhoneFace() != nullptr) {
            p.PhoneFace()->NotifyRequestCustomLoginDialog();
            m_customLoginRequested = true;
        }
        return FinishClose(allDone, now);
    }
    // Relay modes wait for a relay address with both IP and port.
    if (ZelIsRelayMode(c.natMode) && (c.relaySIPAddress.GetIP() == 0 || c.relaySIPAddress.GetPort() == 0))
        return FinishClose(allDone, now);
    if (m_entries.empty()) {
        if (!closing) {
            AskForAccount();
            // The face passes over a second request within this time anyway.
            DueAt(now + kAskAgainMs);
        }
        return FinishClose(allDone, now);
    }

    const uint64_t reregisterMs = c.reregisterMs;
    for (TZelRegistrationInfo& entry : m_entries) {
        const CZelProxyInfo& account = p.Accounts()[entry.account];
        if (!account.ShouldRegister())
            continue;
        // An unresolved entry waits out resolveDelay since its last look-up; when due, it falls
        // through into the look-up branch in the same pass.
        if (entry.state == ERegState::Unresolved) {
            if (closing)
                continue;
            pending = true;
            allRegistered = false;
            if (!RetryResolve(entry, now)) {
                DueAt(entry.lastResolve + entry.resolveDelay);
                continue;
            }
        }
        if (ZelRegistrationLookingUp(entry.state)) {
            if (closing)
                continue;
            pending = true;
            allRegistered = false;
            const EZelLookUp found = LookUpProxies(entry, now);
            if (found == EZelLookUp::Waiting) {
                // Answers to watched look-ups wake the thread: only a try's end is due.
                const uint64_t due = account.GetLookUpDue();
                // A due of 0 or UINT64_MAX is treated as unknown, and the pass polls after
                // kLookUpPollMs instead.
                DueAt(due != 0 && due != UINT64_MAX ? due : now + kLookUpPollMs);
                continue;
            }
            SettleLookUp(entry, found == EZelLookUp::Found);
            // Still unresolved waits; any other outcome goes on to register in this pass.
            if (entry.state == ERegState::Unresolved) {
                DueAt(entry.lastResolve + entry.resolveDelay);
                continue;
            }
        }
        SendKeepAlive(entry, now);
        if (c.keepAlive)
            DueAt(entry.lastKeepAlive + c.keepAliveMs + 1);
        // The registrar's granted seconds, else reregisterMs: 600 granted gives 600000 ms and,
        // through RefreshDelay, a refresh 570000 ms after binding.
        const uint64_t lifetimeMs =
            entry.grantedExpiry != 0 ? static_cast<uint64_t>(entry.grantedExpiry) * 1000 : reregisterMs;
        if (ZelRegistrationInFlight(entry.state)) {
            allDone = false;
            // In flight keeps the close from finishing; it counts as pending unless it is a
            // refresh sent while the binding still holds.
            if (closing || entry.state != ERegState::Registering || !BindingHolds(entry, lifetimeMs, now))
                pending = true;
            continue;
        }
        const bool registered = entry.state == ERegState::Registered;
        // Registered entries expire when the refresh delay since binding has passed; others when a
        // lifetime has passed since the last try, so a try at 10000 with lifetime 60000 expires
        // after 70000.
        const bool expired = registered ? now >= entry.boundSince + RefreshDelay(lifetimeMs)
                                        : entry.lastAttempt + lifetimeMs < now;
        // A new cycle: backoff and failure history reset, a Registered entry steps to RefreshDue,
        // and the Call-ID is made if missing.
        if (entry.lastAttempt == 0 || expired) {
            if (entry.lastAttempt == 0 && !closing)
                TraceProxies(entry);
            entry.retryDelay = kFirstRetryMs;
            entry.failedBefore = false;
            if (registered)
                Step(entry, ERegEvent::RefreshDue);
            MakeCallId(entry);
        }
        if (closing) {
            // While closing, an expires-0 REGISTER goes only to entries ever bound whose
            // lastAttempt is 0; NotifyApplicationClose zeroes it and sending sets it, so it is not
            // sent again.
            if (!entry.everRegistered || entry.lastAttempt != 0 || entry.state == ERegState::Registered)
                continue;
        } else if (entry.state == ERegState::Registered) {
            DueAt(entry.boundSince + RefreshDelay(lifetimeMs));
            continue;
        }
        allDone = false;
        // A refresh while the binding holds leaves the account shown registered; one after
        // it lapsed (the program did not run meanwhile) is a login under way. Only a try
        // after one that failed is a retry: said as the login timed out (or refused).
        if (closing || !BindingHolds(entry, lifetimeMs, now)) {
            if (entry.noticeState == ZEL_ACCOUNT_REGISTERED)
                Notice(entry, ZEL_ACCOUNT_NOT_REGISTERED);
            pending = true;
            allRegistered = false;
        }
        if (entry.lastAttempt != 0 && now < entry.lastAttempt + entry.retryDelay) {
            DueAt(entry.lastAttempt + entry.retryDelay);
            if (!closing)
                DueAt(entry.lastAttempt + lifetimeMs + 1); // the retry delay starts afresh then
            continue;
        }
        // The last try failed, so this one is shown as retrying, both per account and overall.
        if (entry.lastFailed && !closing) {
            refreshing = true;
            if (entry.noticeState != ZEL_ACCOUNT_RETRYING)
                Notice(entry, ZEL_ACCOUNT_RETRYING);
        }
        // Lets one 423 per attempt raise the asked expiry.
        entry.raisedThisAttempt = false;
        // Seconds from reregisterMs, raised to any minimum a 423 taught: 3600000 ms asks 3600, or
        // 7200 after a 423 naming 7200; closing asks 0.
        const uint32_t asked = static_cast<uint32_t>(reregisterMs / 1000);
        SendRegister(entry, now, closing ? 0 : std::max(asked, entry.minExpires));
    }
    NotifyOverall(refreshing, pending, allRegistered);
    FinishClose(allDone, now);
}

void CZelSIPRegistrations::NotifyOverall(bool refreshing, bool pending, bool allRegistered)
{
    // Retrying outranks pending, which outranks all registered, and each notice goes out only on
    // change; under way follows only a start or all registered, so a retrying notice stays until
    // all are registered.
    std::optional<EZelRegisterNotice> send;
    if (refreshing) {
        if (m_lastNotice != ZEL_REGISTER_RETRYING)
            send = ZEL_REGISTER_RETRYING;
    } else if (pending) {
        if (m_lastNotice == ZEL_REGISTER_ALL_REGISTERED || !m_lastNotice)
            send = ZEL_REGISTER_UNDER_WAY;
    } else if (allRegistered) {
        if (m_lastNotice != ZEL_REGISTER_ALL_REGISTERED)
            send = ZEL_REGISTER_ALL_REGISTERED;
    }
    if (!send)
        return;
    m_lastNotice = send;
    if (m_owner.PhoneFace() != nullptr)
        m_owner.PhoneFace()->NotifyRegister(*send);
}

void CZelSIPRegistrations::FinishClose(bool allDone, uint64_t now)
{
    IZelSIPRegistrationOwner& p = m_owner;
    const TZelRegistrationConditions c = p.GetRegistrationConditions();
    // Reported once per close; it waits for open REGISTERs and ending calls, but only until
    // m_closeStart plus kCloseWaitMs.
    if (!c.applicationClosing || m_shutdownReported)
        return;
    // A registrar or peer that does not answer holds the shut-down for kCloseWaitMs at most.
    if ((!allDone || p.HasCallsEnding()) && now < m_closeStart + kCloseWaitMs) {
        DueAt(m_closeStart + kCloseWaitMs);
        return;
    }
    m_shutdownReported = true;
    // Relay modes tell the RTP manager and relay client NAT mode 0 before the face hears of the
    // shut-down.
    if (ZelIsRelayMode(c.natMode)) {
        if (p.RTPManager() != nullptr)
            p.RTPManager()->NotifyNATMode(0);
        if (p.RelayClient() != nullptr)
            p.RelayClient()->NotifyNATMode(0);
    }
    if (p.PhoneFace() != nullptr)
        p.PhoneFace()->NotifyProtocolShutdownOk();
}

void CZelSIPRegistrations::NotifyApplicationClose()
{
    // Once per close; zeroing lastAttempt lets the next pass send each unregister, and clearing
    // the overall notice makes the next pass report afresh.
    if (m_closeStarted)
        return;
    m_closeStarted = true;
    m_closeStart = QzGetTickCount64();
    for (TZelRegistrationInfo& entry : m_entries) {
        entry.lastAttempt = 0;
        entry.retryDelay = kFirstRetryMs;
        Step(entry, ERegEvent::Close);
    }
    m_lastNotice.reset();
}

void CZelSIPRegistrations::OnRegisterResult(CZelSIPRequest& request)
{
    // Only final answers to our own REGISTERs, matched to an entry by Call-ID.
    if (!request.IsClient() || !request.IsFinal())
        return;
    TZelRegistrationInfo* entry = Find(request.Dialog().CallId());
    if (entry == nullptr)
        return;
    IZelSIPRegistrationOwner& p = m_owner;
    const TZelRegistrationConditions c = p.GetRegistrationConditions();
    const uint64_t now = QzGetTickCount64();
    const bool closing = c.applicationClosing;
    const bool success = IsSuccess(request.Status());
    // Read before the step moves the state on.
    const bool unregister = entry->state == ERegState::Unregistering;
    const TZelRegistrationStep step = Step(*entry, success ? ERegEvent::Granted : ERegEvent::Refused);
    if (!step.taken)
        return; // an answer to a REGISTER no longer open changes nothing
    // A 423 took the credentials too; only the expiry was refused.
    SaveChallenge(*entry, request, success || request.Status() == 423);
    // A retry is made only when the registrar's minimum exceeds what was asked; minExpires then
    // also raises later REGISTERs.
    if (request.Status() == 423 && !unregister && !entry->raisedThisAttempt &&
        request.MinExpires() > entry->expiresAsked) {
        // Interval too brief: asked again at once with the registrar's minimum.
        entry->raisedThisAttempt = true;
        entry->minExpires = request.MinExpires();
        SendRegister(*entry, now, request.MinExpires());
        return;
    }
    entry->lastAttempt = now;
    entry->lastFailed = !success;
    if (success) {
        entry->retryDelay = kFirstRetryMs;
        entry->failedBefore = false;
        if (step.action != ERegAction::Bind)
            return; // the binding is gone
        // Taken from the answered command's m_expires only when nonzero; otherwise the earlier
        // value or reregisterMs applies.
        if (request.Command().m_expires != 0)
            entry->grantedExpiry = request.Command().m_expires;
        // The refresh is counted from when the REGISTER first left, not from when it was answered.
        entry->boundSince = request.FirstSend() != 0 ? request.FirstSend() : now;
        entry->everRegistered = true;
        if (closing) {
            // Bound while closing: this binding is removed by the next pass.
            entry->lastAttempt = 0;
            Step(*entry, ERegEvent::Close);
            return;
        }
        if (entry->noticeState != ZEL_ACCOUNT_REGISTERED)
            Notice(*entry, ZEL_ACCOUNT_REGISTERED);
        return;
    }
    // A failure while closing is not retried.
    if (closing)
        return;
    if (!unregister)
        SayFailure(*entry, request);
    // The first failure waits the first delay; each further one doubles it.
    if (entry->failedBefore)
        entry->retryDelay = std::min(entry->retryDelay * 2, kMaxRetryMs);
    entry->failedBefore = true;
}
