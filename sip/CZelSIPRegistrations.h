#pragma once
// The registration cycle of the SIP component: one entry per usable account, the pass
// of every tick that decides which account needs a REGISTER now, the keep-alive
// datagrams to the proxies, the gates that hold registration back (NAT type, port
// discovery, start-up dialogs, relay port), what the phone face is told, the handling
// of REGISTER results, and the un-REGISTER of every account at application close.
// Runs on the SIP thread only, as a part of its component.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "QzUtils/CQzString.h"
#include "app/CZelSTUNRequest.h"
#include "app/ZelSTUNServers.h"
#include "app/interfaces/IZelSIPUI.h"
#include "sip/CZelSIPCommand.h"
#include "sip/CZelSIPHostLookups.h"
#include "sip/IZelSIPRegistrationOwner.h"
#include "sip/ZelSIPRegistrationStates.h"

class CZelSIPRequest;

// The challenge the last granted REGISTER of an entry answered. The next REGISTER carries
// credentials made from it (its nonce, the count one up), so that a refresh or the
// un-REGISTER at close costs one round trip; they go to nobody else than the registrar
// that challenged, for the same Request-URI host and the same credentials.
struct TZelSavedChallenge {
    TZelDigestCredentials credentials;
    uint32_t nonceCount = 0; // the last one sent with the nonce
    CQzIPAddress registrar;  // the address that challenged
    CQzString requestHost;   // of the REGISTER's Request-URI
    CQzString username;
    CQzString secretHash; // of the credentials that answered; never the password itself
};

struct TZelRegistrationInfo {
    uint32_t account = 0;
    // Moved only through Step, by the table of its states.
    EZelRegistrationState state = EZelRegistrationState::NotRegistered;
    uint64_t lastAttempt = 0; // last REGISTER sent or answered; 0 = never
    uint64_t retryDelay = 10000;
    bool failedBefore = false; // since the last success
    bool lastFailed = false;   // the last REGISTER answered (or timed out) was not granted
    bool everRegistered = false;
    EZelAccountRegistration noticeState = ZEL_ACCOUNT_NOT_REGISTERED; // last NotifyRegisterForProxyID value
    CQzString callId;
    uint32_t grantedExpiry = 0; // seconds; 0 = none yet
    uint64_t boundSince = 0;    // when the REGISTER that got the last 2xx was sent
    uint64_t lastKeepAlive = 0;
    uint32_t expiresAsked = 0; // Expires of the REGISTER in flight
    uint32_t minExpires = 0;   // the registrar's Min-Expires, once learnt
    bool raisedThisAttempt = false;
    // While the proxy and outbound proxy are looked up the entry waits for the answers
    // without holding the thread; a proxy without address is looked up again after
    // resolveDelay.
    uint64_t lastResolve = 0;
    uint64_t resolveDelay = 10000;
    std::optional<TZelSavedChallenge> savedChallenge;
};

class CZelSIPRegistrations
{
  public:
    static constexpr uint64_t kFirstRetryMs = 10000;
    static constexpr uint64_t kMaxRetryMs = 60000;
    // How long application close waits for the answers to its un-REGISTERs.
    static constexpr uint64_t kCloseWaitMs = 5000;
    static constexpr uint64_t kMinRefreshMs = 5000;
    // Without any account the phone face is asked for one again after this.
    static constexpr uint64_t kAskAgainMs = 5000;
    // While a proxy look-up runs, how often the pass reads what has arrived for it.
    static constexpr uint64_t kLookUpPollMs = 2;

    explicit CZelSIPRegistrations(IZelSIPRegistrationOwner& owner) : m_owner(owner) {}
    CZelSIPRegistrations(const CZelSIPRegistrations&) = delete;
    CZelSIPRegistrations& operator=(const CZelSIPRegistrations&) = delete;

    // Rebuilds every entry from the component's accounts; timings are forgotten. The
    // look-ups start first; beforeSaying runs once they are asked, before anything is said.
    void Load(const std::function<void()>& beforeSaying = {});
    void Clear();
    // The component stops: the entries go and the STUN servers' look-up ends.
    void Stop();
    // The registration pass of the tick.
    void Process(uint64_t now);
    // When the last pass found something to do next (a refresh, a retry, a keep-alive,
    // a look-up, the close's limit); UINT64_MAX when only an event can bring work.
    uint64_t NextDue() const { return m_nextDue; }
    // Work that needs every tick: the port discovery's resends.
    bool NeedsTicks() const { return m_portDiscovery.IsActive() || IsLookingUp(); }
    // The port discovery waits for its STUN servers' addresses.
    bool IsLookingUp() const { return m_stunLookUp.IsWaiting(); }
    // A REGISTER transaction of ours changed.
    void OnRegisterResult(CZelSIPRequest& request);
    void NotifyApplicationClose();
    void AllowRegistration() { m_allow = true; }
    // A NAT mode arrived: ends any port discovery and, in modes 10 to 13, looks the STUN
    // servers up; the discovery starts from Process once they have settled.
    void OnNATMode(uint32_t mode);
    void ForgetNATRequest() { m_natRequested = false; }
    void OnCustomLoginDone() { m_customLoginRequested = false; }
    // True when the datagram was the port discovery's answer.
    bool OnPortDiscoveryPacket(const CQzIPAddress& source, const uint8_t* data, uint32_t length);
    // Our public SIP port as STUN found it in modes 10 to 13; 0 = none.
    uint16_t GetMappedPort() const { return m_mappedPort; }

    bool HoldsCallID(const CQzString& callId) const { return Find(callId) != nullptr; }
    const TZelRegistrationInfo* GetEntry(uint32_t account) const;

    // When a binding granted for lifetimeMs is refreshed, counted from the REGISTER's
    // send: half of it, or 30 s before its end when that is later, never before 5 s.
    static uint64_t RefreshDelay(uint64_t lifetimeMs);

  private:
    TZelRegistrationInfo* Find(const CQzString& callId);
    const TZelRegistrationInfo* Find(const CQzString& callId) const;
    void AskForAccount();
    void SendKeepAlive(TZelRegistrationInfo& entry, uint64_t now);
    bool RetryResolve(TZelRegistrationInfo& entry, uint64_t now);
    EZelLookUp LookUpProxies(const TZelRegistrationInfo& entry, uint64_t now);
    // The entry moves on by the table; an event its state does not take is traced and
    // changes nothing (not taken).
    TZelRegistrationStep Step(TZelRegistrationInfo& entry, EZelRegistrationEvent event);
    void SettleLookUp(TZelRegistrationInfo& entry, bool found);
    void SayUnresolved(TZelRegistrationInfo& entry);
    void TraceProxies(const TZelRegistrationInfo& entry);
    void MakeCallId(TZelRegistrationInfo& entry);
    void SendRegister(TZelRegistrationInfo& entry, uint64_t now, uint32_t expires);
    // Credentials from the entry's saved challenge while it still fits the account; the
    // challenge is forgotten when it does not.
    void ReuseChallenge(TZelRegistrationInfo& entry, CZelSIPCommand& command);
    // Kept from a REGISTER whose credentials were taken, forgotten after any other answer.
    void SaveChallenge(TZelRegistrationInfo& entry, const CZelSIPRequest& request, bool taken);
    void Notice(TZelRegistrationInfo& entry, EZelAccountRegistration state);
    // A failed REGISTER goes to the trace; a refusal also to the phone face.
    void SayFailure(const TZelRegistrationInfo& entry, const CZelSIPRequest& request);
    void NotifyOverall(bool refreshing, bool pending, bool allRegistered);
    void FinishClose(bool allDone, uint64_t now);
    void DueAt(uint64_t at) { m_nextDue = std::min(m_nextDue, at); }
    // The binding last granted still holds at now and nothing failed since: its refresh
    // is no news for the phone face.
    static bool BindingHolds(const TZelRegistrationInfo& entry, uint64_t lifetimeMs, uint64_t now)
    {
        return entry.everRegistered && !entry.lastFailed && now < entry.boundSince + lifetimeMs;
    }

    IZelSIPRegistrationOwner& m_owner;
    std::vector<TZelRegistrationInfo> m_entries;    // by account index, ascending
    std::optional<EZelRegisterNotice> m_lastNotice; // last NotifyRegister value
    bool m_allow = true;
    bool m_natRequested = false;
    bool m_wizardRequested = false;
    bool m_customLoginRequested = false;
    bool m_closeStarted = false;
    uint64_t m_closeStart = 0;
    bool m_shutdownReported = false;
    void StartPortDiscovery(uint64_t now);

    CZelSTUNServersLookUp m_stunLookUp;
    CZelSTUNRequest m_portDiscovery;
    uint16_t m_mappedPort = 0;
    uint64_t m_nextDue = UINT64_MAX;
};
