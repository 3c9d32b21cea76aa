#pragma once
// One SIP account: identity, registrar or proxy, outbound proxy, voice-mail and
// forwarding targets, and the tri-state policies. Setters check and normalise their
// text; a refused text keeps the value before it.
#include <cstdint>
#include <memory>

#include "QzNet/CQzIPAddress.h"
#include "QzUtils/CQzList.h"
#include "QzUtils/CQzString.h"
#include "sip/CZelContact.h"
#include "sip/CZelSIPHostLookups.h"
#include "sip/CZelSIPURL.h"

// Text cleaners: each changes text in place, or puts fallback there when it refuses
// the text (then false).
bool CleanDialString(CQzString& text, const CQzString& fallback);
bool FilterDisplayName(CQzString& text, const CQzString& fallback);
bool NormalizeHostPort(CQzString& text, const CQzString& fallback, bool keepPort);

// Name look-ups of a proxy: tries per look-up and the wait of each try. A proxy takes at
// most three look-ups (its host, the domain's SRV records, the domain's addresses), so it
// never holds the SIP thread longer than six tries.
constexpr uint32_t kZelLookupTries = 2;
constexpr uint32_t kZelLookupTryMs = 800;
// How long a proxy that resolved to nothing stays unresolved before it is asked again
// (name servers silent or failing, no such name, no records): longer than the
// keep-alive and registration passes that ask for it, short enough that a name server
// back in service is used within half a minute.
constexpr uint64_t kZelFailedLookupLifeMs = 30000;

// host[:port] made addresses: a dotted address as it stands, a host name through the
// name servers (the system resolver when there are none).
void ZelResolveHost(const CQzString& hostPort, uint16_t defaultPort, const CQzList<CQzIPAddress>& nameServers,
                    CQzList<CQzIPAddress>& out);

class CZelProxyInfo
{
  public:
    CZelProxyInfo();
    CZelProxyInfo(const CZelProxyInfo& other);
    CZelProxyInfo& operator=(const CZelProxyInfo& other);
    virtual ~CZelProxyInfo();

    // Back to the reset values; the account id, the two URLs of the provider and the
    // further user names stay.
    void Reset();
    void CopyFrom(const CZelProxyInfo& other);
    bool IsEmpty() const;
    bool IsUsable() const;
    // Why the account cannot be used, for the user; null when it can.
    const char* WhyNotUsable() const;

    bool GetProxyEnabled() const { return m_proxyEnabled; }
    void SetProxyEnabled(bool enabled);

    CQzString GetAccountID() const { return m_accountId; }
    bool SetAccountID(const CQzString& text);
    CQzString GetUpdateURL() const { return m_updateUrl; }
    bool SetUpdateURL(const CQzString& text);
    CQzString GetProviderWebURL() const { return m_providerWebUrl; }
    bool SetProviderWebURL(const CQzString& text);

    // "general:Username" holds the user name and the further names, joined by ",".
    bool SetUsernameList(const CQzString& text);
    CQzString GetUsernameList() const;
    CQzString GetUsername() const { return m_username; }
    const CQzList<CQzString>& GetFurtherUsernames() const { return m_furtherUsernames; }

    CQzString GetAuthorizationUsername() const;
    CQzString GetStoredAuthorizationUsername() const { return m_authorizationUsername; }
    bool SetAuthorizationUsername(const CQzString& text);
    // The password is kept for digest answers only; it is never logged or shown.
    CQzString GetPassword() const { return m_password; }
    bool SetPassword(const CQzString& text);
    CQzString GetDisplayName() const { return m_displayName; }
    bool SetDisplayName(const CQzString& text);
    CQzString GetDomain() const { return m_domain; }
    bool SetDomain(const CQzString& text);
    CQzString GetProxyServer() const { return m_proxyServer; }
    bool SetProxyServer(const CQzString& text);
    CQzString GetOutboundSIPProxy() const { return m_outboundProxy; }
    bool SetOutboundSIPProxy(const CQzString& text);
    CZelSIPURL GetVoiceMailServer() const { return m_voiceMail; }
    bool SetVoiceMailServer(const CQzString& text);
    CZelSIPURL GetForwardTo() const { return m_forwardTo; }
    bool SetForwardTo(const CQzString& text);
    CQzString GetDialPrefix() const { return m_dialPrefix; }
    bool SetDialPrefix(const CQzString& text);

    bool GetUseVoiceMail() const { return m_useVoiceMail != 0; }
    void SetUseVoiceMail(bool use);
    // -1 automatic, 0 no, 1 yes (should-register: any other value is yes).
    int32_t GetSendInternalIP() const { return m_sendInternalIP; }
    void SetSendInternalIP(int32_t value);
    int32_t GetShouldRegister() const { return m_shouldRegister; }
    void SetShouldRegister(int32_t value);
    int32_t GetUseOutboundProxy() const { return m_useOutboundProxy; }
    void SetUseOutboundProxy(int32_t value);
    bool GetDirectDialIP() const { return m_directDialIP != 0; }
    void SetDirectDialIP(bool direct);

    bool IsVoiceMailActive() const;
    bool IsForwardToActive() const;
    bool ShouldRegister() const;

    bool IsChanged() const { return m_changed != 0; }
    void SetChanged(bool changed) { m_changed = changed ? 1 : 0; }

    // Whether our own (internal) address goes into what a peer sees, and whether requests
    // go through the outbound proxy, under a NAT type (the number NAT discovery reports).
    bool ShouldSendInternalIP(uint32_t natType, const CQzIPAddress& peer);
    bool ShouldUseOutboundProxy(uint32_t natType);

    // The proxy's addresses: the cached list when asked and not empty; else the proxy
    // server text (a dotted address, or a host name looked up); else the domain's
    // "_sip._udp" SRV records, and when it has none its own address records (port
    // 5060). Host names go to the name servers given (the system resolver without
    // them). Each look-up is bounded by its tries and time-out, and holds the calling
    // thread: never called on a component's thread. When asked to use the
    // cache, a look-up that found nothing is not repeated for kZelFailedLookupLifeMs;
    // a change of the texts or name servers it depends on forgets it.
    void ResolveProxyAddresses(CQzList<CQzIPAddress>& out, bool useCached);
    // The same with the outbound proxy text and the "_outboundsip._udp." service, without
    // the domain's address records.
    void ResolveOutboundProxyAddresses(CQzList<CQzIPAddress>& out, bool useCached);
    // The same without ever holding the thread: Found with the addresses, Failed when
    // nothing was found, Waiting while the look-up runs (started here; called again with
    // a later now, it goes on where it stands and reads what has arrived). Without name
    // servers a host name goes to the system resolver on its worker thread, bounded by
    // the same tries and time-outs on the clock given.
    EZelLookUp LookUpProxyAddresses(CQzList<CQzIPAddress>& out, bool useCached, uint64_t now);
    EZelLookUp LookUpOutboundProxyAddresses(CQzList<CQzIPAddress>& out, bool useCached, uint64_t now);
    // Whether a look-up is under way: the caller polls it again soon.
    bool IsLookingUp() const { return m_proxyLookUp != nullptr || m_outboundLookUp != nullptr; }
    // When PollLookUps must run though no answer woke the thread (CQzDnsQuery::GetPollDue
    // of the look-ups that wait).
    uint64_t GetLookUpDue() const;
    // Reads what has arrived for the look-ups under way (starts none).
    void PollLookUps(uint64_t now);
    void SetNameServers(const CQzList<CQzIPAddress>& servers);
    // Told of the sockets of the look-ups started from now on (null: none); it must
    // outlive them. Not copied: it serves the thread that set it.
    void SetLookUpWatch(IQzDnsWatch* watch) { m_lookUpWatch = watch; }

    // Our address of record: user at the domain (or at an address when there is none).
    CZelContact BuildIdentity(uint32_t natType, const CQzIPAddress& first, const CQzIPAddress& second);
    // Our SIP URL for Via and Contact as seen from the peer.
    CZelSIPURL BuildViaURL(uint32_t natType, const CQzIPAddress& first, const CQzIPAddress& second,
                           const CQzIPAddress& third, bool rport, const CQzIPAddress& peer,
                           uint16_t portOverride);

    const CQzList<CQzIPAddress>& GetProxyAddresses() const { return m_proxyAddresses; }
    const CQzList<CQzIPAddress>& GetOutboundProxyAddresses() const { return m_outboundAddresses; }

  private:
    bool SetText(CQzString& member, const CQzString& value);
    bool SetTrimmedDialText(CQzString& member, const CQzString& text);
    bool SetCredentialText(CQzString& member, const CQzString& text);
    bool SetHostText(CQzString& member, CQzList<CQzIPAddress>& addresses, const CQzString& text);
    bool SetURL(CZelSIPURL& member, const CQzString& text);
    struct TLookUp;
    void Resolve(const CQzString& server, const char* service, CQzList<CQzIPAddress>& addresses,
                 uint64_t& failedUntil, CQzList<CQzIPAddress>& out, bool useCached);
    EZelLookUp LookUp(const CQzString& server, const char* service, CQzList<CQzIPAddress>& addresses,
                      uint64_t& failedUntil, std::unique_ptr<TLookUp>& running, CQzList<CQzIPAddress>& out,
                      bool useCached, uint64_t now);
    bool StartStep(TLookUp& lookUp, const CQzString& server, const char* service, uint64_t now);
    void ForgetFailedLookUps();

    bool m_proxyEnabled = true;
    CQzString m_accountId;
    CQzString m_updateUrl;
    CQzString m_providerWebUrl;
    CQzString m_username;
    CQzString m_authorizationUsername;
    CQzString m_displayName;
    CQzString m_password;
    CQzString m_domain;
    CQzList<CQzIPAddress> m_proxyAddresses;
    // Until this tick an empty look-up stands (0: none remembered).
    uint64_t m_proxyFailedUntil = 0;
    CQzString m_proxyServer;
    CQzList<CQzIPAddress> m_outboundAddresses;
    uint64_t m_outboundFailedUntil = 0;
    CQzString m_outboundProxy;
    CZelSIPURL m_voiceMail;
    CZelSIPURL m_forwardTo;
    uint8_t m_useVoiceMail = 1;
    CQzString m_dialPrefix;
    CQzList<CQzString> m_furtherUsernames;
    int32_t m_sendInternalIP = -1;
    int32_t m_shouldRegister = -1;
    int32_t m_useOutboundProxy = -1;
    uint8_t m_directDialIP = 0;
    uint8_t m_changed = 0;
    // Where host names are looked up; not part of the account's settings.
    CQzList<CQzIPAddress> m_nameServers;
    IQzDnsWatch* m_lookUpWatch = nullptr;
    // Look-ups under way (never copied: a copy starts its own).
    std::unique_ptr<TLookUp> m_proxyLookUp;
    std::unique_ptr<TLookUp> m_outboundLookUp;
};
