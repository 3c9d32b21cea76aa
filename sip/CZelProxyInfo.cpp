/*
 * Holds one SIP account's settings (credentials, display name, domain, proxy and outbound proxy
 * hosts, voice mail and forward URLs, and tri-state policy flags) and finds the proxy addresses
 * they lead to. Setters pass their text through the free cleaning helpers, which put back the
 * previous value when they refuse a text, and set m_changed only when what is stored differs.
 * Addresses are found either at once by Resolve, which blocks, or step by step by LookUp, whose
 * TLookUp state lives between calls and is advanced by PollLookUps at the time GetLookUpDue gives.
 * Both kinds cache what they found and remember a failure until failedUntil. Changing the domain,
 * a proxy host or the name servers drops cached addresses, failure marks and running look-ups. The
 * identity contact and the Via URL are built from these settings and the NAT type.
 */
#include "sip/CZelProxyInfo.h"

#include "QzNet/CQzDns.h"
#include "QzUtils/QzUtilsHelpers.h"
#include "app/ZelFirewallType.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace
{

bool IsAsciiLetterOrDigit(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// True when every character is an ASCII letter, an ASCII digit or one of extra. The zero test is
// needed because strchr finds the terminator of extra for '\0', so an embedded zero would
// otherwise pass.
bool AllCharactersIn(const CQzString& text, const char* extra)
{
    for (uint32_t i = 0; i < text.GetLength(); ++i) {
        char c = text.GetAt(i);
        if (!IsAsciiLetterOrDigit(c) && (c == '\0' || std::strchr(extra, c) == nullptr))
            return false;
    }
    return true;
}

// The refused text becomes the fallback's characters, or is emptied when the fallback is empty;
// false tells the caller the text was not taken.
bool Refuse(CQzString& text, const CQzString& fallback)
{
    text = CQzString(fallback.GetString());
    if (fallback.IsEmpty())
        text.Empty();
    return false;
}

bool StartsWithSipNoCase(const CQzString& text)
{
    // Left(4) of a shorter text is shorter than "sip:", so a text such as "sip" does not match.
    return text.Left(4).Compare("sip:", true) == 0;
}

} // namespace

// Spaces go from anywhere, not just the ends: "12 34#" becomes "1234#". Any other character
// outside the set refuses the whole text.
bool CleanDialString(CQzString& text, const CQzString& fallback)
{
    text.Remove(" ");
    text.Trim();
    if (!AllCharactersIn(text, "!#$%&()*+,-.;=?@[]^_`{|}~"))
        return Refuse(text, fallback);
    return true;
}

// Pairs of spaces are each made one before the trim; the set allows letters, digits, space and # '
// * , - . only.
bool FilterDisplayName(CQzString& text, const CQzString& fallback)
{
    text.Replace("  ", " ");
    text.Trim();
    if (!AllCharactersIn(text, " #'*,-."))
        return Refuse(text, fallback);
    return true;
}

// An empty text, after spaces go, is accepted as empty. keepPort decides whether a ":port"
// survives: "pbx.example:5080" stays so with it and becomes "pbx.example" without it.
bool NormalizeHostPort(CQzString& text, const CQzString& fallback, bool keepPort)
{
    text.Remove(" ");
    text.Trim();
    if (text.IsEmpty())
        return true;
    // The host's characters; whether they make a host is the URL parser's rule.
    const char* start = text.GetString();
    const char* p = start;
    // The host ends at the first character that cannot belong to a name or dotted address, usually
    // ':' or the end.
    while (IsAsciiLetterOrDigit(*p) || *p == '_' || *p == '.' || *p == '-')
        ++p;
    std::string span(start, p);
    CZelSIPURL url;
    // The span is a host only when the URL parser takes all of it as the host; a shorter host
    // means the parser stopped inside it.
    if (url.ParseAfterScheme(span.c_str(), nullptr) == nullptr || url.GetHost().GetLength() != span.size())
        return Refuse(text, fallback);
    CQzString host = text.Left(static_cast<int32_t>(p - start));
    // A text that starts with ':' leaves no host and is refused.
    if (host.IsEmpty())
        return Refuse(text, fallback);
    CQzString port;
    // Every character after the colon must be a digit; "host:" gives an empty port and so keeps
    // the host alone.
    if (*p == ':') {
        const char* digits = ++p;
        for (; *p != '\0'; ++p) {
            if (*p < '0' || *p > '9')
                return Refuse(text, fallback);
        }
        port = digits;
    }
    if (keepPort && !port.IsEmpty())
        host += ":" + port;
    text = host;
    return true;
}

CZelProxyInfo::CZelProxyInfo()
{
    Reset();
}

// Reset first drops any running look-up, which CopyFrom does not copy, so a copy never shares or
// continues the other's queries.
CZelProxyInfo::CZelProxyInfo(const CZelProxyInfo& other)
{
    Reset();
    CopyFrom(other);
}

CZelProxyInfo& CZelProxyInfo::operator=(const CZelProxyInfo& other)
{
    if (this != &other) {
        Reset();
        CopyFrom(other);
    }
    return *this;
}

CZelProxyInfo::~CZelProxyInfo()
{
    Reset();
}

void CZelProxyInfo::Reset()
{
    m_proxyEnabled = true;
    m_username.Empty();
    m_authorizationUsername.Empty();
    m_displayName.Empty();
    m_password.Empty();
    m_domain.Empty();
    m_proxyAddresses.RemoveAll();
    m_proxyServer.Empty();
    m_outboundAddresses.RemoveAll();
    m_outboundProxy.Empty();
    ForgetFailedLookUps();
    m_voiceMail.Reset();
    m_forwardTo.Reset();
    m_useVoiceMail = 1;
    m_dialPrefix.Empty();
    m_sendInternalIP = -1;
    m_shouldRegister = -1;
    m_useOutboundProxy = -1;
    m_directDialIP = 0;
    m_changed = 0;
}

void CZelProxyInfo::CopyFrom(const CZelProxyInfo& other)
{
    m_proxyEnabled = other.m_proxyEnabled;
    m_accountId = other.m_accountId;
    m_updateUrl = other.m_updateUrl;
    m_providerWebUrl = other.m_providerWebUrl;
    m_username = other.m_username;
    m_authorizationUsername = other.m_authorizationUsername;
    m_displayName = other.m_displayName;
    m_password = other.m_password;
    m_domain = other.m_domain;
    m_proxyAddresses = other.m_proxyAddresses;
    m_proxyServer = other.m_proxyServer;
    m_outboundAddresses = other.m_outboundAddresses;
    m_outboundProxy = other.m_outboundProxy;
    m_proxyFailedUntil = other.m_proxyFailedUntil;
    m_outboundFailedUntil = other.m_outboundFailedUntil;
    m_voiceMail = other.m_voiceMail;
    m_forwardTo = other.m_forwardTo;
    m_useVoiceMail = other.m_useVoiceMail;
    m_dialPrefix = other.m_dialPrefix;
    m_furtherUsernames = other.m_furtherUsernames;
    m_sendInternalIP = other.m_sendInternalIP;
    m_shouldRegister = other.m_shouldRegister;
    m_useOutboundProxy = other.m_useOutboundProxy;
    m_directDialIP = other.m_directDialIP;
    m_changed = other.m_changed;
    m_nameServers = other.m_nameServers;
}

bool CZelProxyInfo::IsEmpty() const
{
    // The policy flags, the cached addresses and the further user names do not count: an account
    // with only defaults and flags is empty.
    return m_accountId.IsEmpty() && m_updateUrl.IsEmpty() && m_providerWebUrl.IsEmpty() &&
           m_username.IsEmpty() && m_authorizationUsername.IsEmpty() && m_displayName.IsEmpty() &&
           m_password.IsEmpty() && m_domain.IsEmpty() && m_proxyServer.IsEmpty() &&
           m_outboundProxy.IsEmpty() && m_dialPrefix.IsEmpty() && m_voiceMail.IsEmpty() &&
           m_forwardTo.IsEmpty();
}

bool CZelProxyInfo::IsUsable() const
{
    // A direct-dial account needs no domain or user name; any other needs both, and every account
    // needs a display name.
    return !m_displayName.IsEmpty() &&
           (m_directDialIP != 0 || (!m_domain.IsEmpty() && !m_username.IsEmpty()));
}

const char* CZelProxyInfo::WhyNotUsable() const
{
    // The checks run in the same order as IsUsable, so null is returned exactly when IsUsable is
    // true.
    if (m_displayName.IsEmpty())
        return "it has no display name";
    if (m_directDialIP != 0)
        return nullptr;
    if (m_username.IsEmpty())
        return "it has no user name";
    if (m_domain.IsEmpty())
        return "it has no domain";
    return nullptr;
}

bool CZelProxyInfo::SetText(CQzString& member, const CQzString& value)
{
    // Any difference marks the account changed; the result is always true, so callers that return
    // it report acceptance of the value only.
    if (member.Compare(value) != 0) {
        member = CQzString(value.GetString());
        if (value.IsEmpty())
            member.Empty();
        m_changed = 1;
    }
    return true;
}

void CZelProxyInfo::SetProxyEnabled(bool enabled)
{
    if (m_proxyEnabled != enabled)
        m_changed = 1;
    m_proxyEnabled = enabled;
}

bool CZelProxyInfo::SetAccountID(const CQzString& text)
{
    return SetText(m_accountId, text);
}

bool CZelProxyInfo::SetUpdateURL(const CQzString& text)
{
    return SetText(m_updateUrl, text);
}

bool CZelProxyInfo::SetProviderWebURL(const CQzString& text)
{
    return SetText(m_providerWebUrl, text);
}

// Splits a comma list into the main user name and further ones. For "alice,bob,,bob,alice" the
// main name is alice and the further list is just bob: empty entries, repeats and the main name
// are dropped.
bool CZelProxyInfo::SetUsernameList(const CQzString& text)
{
    std::vector<CQzString> entries;
    CQzString rest(text.GetString());
    for (;;) {
        int32_t comma = rest.Find(',');
        if (comma < 0) {
            entries.push_back(rest);
            break;
        }
        entries.push_back(rest.Left(comma));
        rest = rest.Mid(comma + 1);
    }
    std::vector<CQzString> current(m_furtherUsernames.begin(), m_furtherUsernames.end());
    // The split always yields at least one entry, so entries[0] exists even for an empty text.
    CQzString first = entries[0];
    first.Trim();
    CleanDialString(first, m_username);
    // An empty or refused first name with no previous user name leaves the account untouched and
    // returns false.
    if (first.IsEmpty())
        return false;
    CQzList<CQzString> further;
    for (size_t i = 1; i < entries.size(); ++i) {
        CQzString name = entries[i];
        name.Trim();
        // A refused further name falls back to the name that held the same position before, or to
        // nothing when the old list was shorter.
        CleanDialString(name, i - 1 < current.size() ? current[i - 1] : CQzString());
        if (name.IsEmpty() || name.Compare(first, true) == 0)
            continue;
        bool repeated = false;
        for (const CQzString& earlier : further)
            repeated = repeated || earlier.Compare(name, true) == 0;
        if (!repeated)
            further.AddTail(name);
    }
    CQzString before = GetUsernameList();
    m_username = first;
    m_furtherUsernames = further;
    // m_changed compares the joined lists, so a reordering of further names counts as a change
    // while an identical result does not.
    if (GetUsernameList().Compare(before) != 0)
        m_changed = 1;
    return true;
}

CQzString CZelProxyInfo::GetUsernameList() const
{
    CQzString list(m_username.GetString());
    for (const CQzString& name : m_furtherUsernames)
        list += "," + name;
    return list;
}

CQzString CZelProxyInfo::GetAuthorizationUsername() const
{
    return m_authorizationUsername.IsEmpty() ? m_username : m_authorizationUsername;
}

// A text that trims to empty is stored empty and accepted; a refused one keeps the member's own
// value and returns false.
bool CZelProxyInfo::SetTrimmedDialText(CQzString& member, const CQzString& text)
{
    CQzString value(text.GetString());
    value.Trim();
    bool accepted = true;
    if (!value.IsEmpty())
        accepted = CleanDialString(value, member);
    SetText(member, value);
    return accepted;
}

// Credentials are kept as typed: spaces and any printable character may belong to
// them. Only line breaks go, which no header value may carry.
bool CZelProxyInfo::SetCredentialText(CQzString& member, const CQzString& text)
{
    CQzString value(text.GetString());
    value.Remove("\r");
    value.Remove("\n");
    return SetText(member, value);
}

bool CZelProxyInfo::SetAuthorizationUsername(const CQzString& text)
{
    return SetCredentialText(m_authorizationUsername, text);
}

bool CZelProxyInfo::SetPassword(const CQzString& text)
{
    return SetCredentialText(m_password, text);
}

bool CZelProxyInfo::SetDialPrefix(const CQzString& text)
{
    return SetTrimmedDialText(m_dialPrefix, text);
}

bool CZelProxyInfo::SetDisplayName(const CQzString& text)
{
    // An empty text clears the name without filtering.
    if (text.IsEmpty())
        return SetText(m_displayName, text);
    CQzString value(text.GetString());
    FilterDisplayName(value, m_displayName);
    SetText(m_displayName, value);
    // The result tells whether a name is stored afterwards, not whether this text was taken.
    return !value.IsEmpty();
}

bool CZelProxyInfo::SetHostText(CQzString& member, CQzList<CQzIPAddress>& addresses, const CQzString& text)
{
    CQzString value(text.GetString());
    // Only the domain is stored without a port; proxy hosts keep theirs.
    const bool accepted = NormalizeHostPort(value, member, &member != &m_domain);
    // The domain feeds both look-ups through its SRV records, so changing it also drops the
    // outbound addresses; the running look-ups and failure marks go for either kind of change.
    if (member.Compare(value) != 0) {
        addresses.RemoveAll();
        if (&member == &m_domain)
            m_outboundAddresses.RemoveAll();
        ForgetFailedLookUps();
    }
    SetText(member, value);
    // An empty proxy or outbound host counts as refused, while an empty domain is accepted.
    return accepted && (&member == &m_domain || !value.IsEmpty());
}

bool CZelProxyInfo::SetDomain(const CQzString& text)
{
    return SetHostText(m_domain, m_proxyAddresses, text);
}

bool CZelProxyInfo::SetProxyServer(const CQzString& text)
{
    return SetHostText(m_proxyServer, m_proxyAddresses, text);
}

bool CZelProxyInfo::SetOutboundSIPProxy(const CQzString& text)
{
    return SetHostText(m_outboundProxy, m_outboundAddresses, text);
}

bool CZelProxyInfo::SetURL(CZelSIPURL& member, const CQzString& text)
{
    CQzString value(text.GetString());
    value.Trim();
    CQzString before = member.ToString();
    if (value.IsEmpty()) {
        member.Reset();
    } else {
        // "pbx.example" is read as "sip:pbx.example"; a text that starts "sip:" in any case is
        // used as it is.
        if (!StartsWithSipNoCase(value))
            value = "sip:" + value;
        CZelSIPURL url;
        url.Parse(value);
        // A text the parser cannot read returns false and leaves the stored URL as it was.
        if (url.IsEmpty())
            return false;
        member = url;
    }
    if (member.ToString().Compare(before) != 0)
        m_changed = 1;
    return true;
}

bool CZelProxyInfo::SetVoiceMailServer(const CQzString& text)
{
    return SetURL(m_voiceMail, text);
}

bool CZelProxyInfo::SetForwardTo(const CQzString& text)
{
    return SetURL(m_forwardTo, text);
}

void CZelProxyInfo::SetUseVoiceMail(bool use)
{
    // m_useVoiceMail chooses between voice mail and forwarding, so IsVoiceMailActive and
    // IsForwardToActive are never both true.
    if ((m_useVoiceMail != 0) != use)
        m_changed = 1;
    m_useVoiceMail = use ? 1 : 0;
}

void CZelProxyInfo::SetSendInternalIP(int32_t value)
{
    // The tri-state flags start at -1 after Reset: 1 forces the behaviour on, 0 forces it off, any
    // other value lets the NAT type and peer decide.
    if (m_sendInternalIP != value)
        m_changed = 1;
    m_sendInternalIP = value;
}

void CZelProxyInfo::SetShouldRegister(int32_t value)
{
    if (m_shouldRegister != value)
        m_changed = 1;
    m_shouldRegister = value;
}

void CZelProxyInfo::SetUseOutboundProxy(int32_t value)
{
    if (m_useOutboundProxy != value)
        m_changed = 1;
    m_useOutboundProxy = value;
}

void CZelProxyInfo::SetDirectDialIP(bool direct)
{
    if ((m_directDialIP != 0) != direct)
        m_changed = 1;
    m_directDialIP = direct ? 1 : 0;
}

bool CZelProxyInfo::IsVoiceMailActive() const
{
    return m_useVoiceMail != 0 && !m_voiceMail.IsEmpty();
}

bool CZelProxyInfo::IsForwardToActive() const
{
    return m_useVoiceMail == 0 && !m_forwardTo.IsEmpty();
}

bool CZelProxyInfo::ShouldRegister() const
{
    // A direct-dial account never registers; the default -1 counts as registering.
    return m_directDialIP == 0 && m_shouldRegister != 0;
}

namespace
{

// NAT types where the peer sees our public mapping as it is: our internal address
// would mislead it.
bool IsOpenOrMappedNat(uint32_t natType)
{
    switch (natType) {
    case ZEL_FIREWALL_OPEN_IP:
    case ZEL_FIREWALL_FULL_CONE:
    case ZEL_FIREWALL_RESTRICTED_FIREWALL:
    case ZEL_FIREWALL_SYMMETRIC_FIREWALL:
    case ZEL_FIREWALL_RELAY_WITHOUT_RTP:
    case ZEL_FIREWALL_RELAY_WITH_RTP:
    case ZEL_FIREWALL_SINGLE_PORT_SYMMETRIC_NAT:
    case ZEL_FIREWALL_SINGLE_PORT_SYMMETRIC_FIREWALL:
        return true;
    default:
        return false;
    }
}

// The port used when a host text has none, and the one left out of the identity URL.
constexpr uint16_t kSipPort = 5060;

} // namespace

namespace
{

// "host[:port]" split; a port out of range keeps the default.
CQzString SplitHostPort(const CQzString& hostPort, uint16_t defaultPort, uint16_t& port)
{
    // Only the first ':' splits: "pbx:5080" gives "pbx" and 5080, while "pbx:0", "pbx:70000" or
    // "pbx:x" give "pbx" and the default.
    CQzString host(hostPort.GetString());
    port = defaultPort;
    const int32_t colon = host.Find(':');
    if (colon >= 0) {
        const unsigned long given = std::strtoul(host.Mid(colon + 1).GetString(), nullptr, 10);
        if (given != 0 && given <= 65535)
            port = static_cast<uint16_t>(given);
        host = host.Left(colon);
    }
    return host;
}

} // namespace

// Blocks the calling thread until the look-up ends; out receives the addresses with the port from
// hostPort or defaultPort.
void ZelResolveHost(const CQzString& hostPort, uint16_t defaultPort, const CQzList<CQzIPAddress>& nameServers,
                    CQzList<CQzIPAddress>& out)
{
    uint16_t port = defaultPort;
    const CQzString host = SplitHostPort(hostPort, defaultPort, port);
    // A dotted address needs no look-up; a name goes to our name servers when there are any.
    if (inet_addr(host) != INADDR_NONE || nameServers.IsEmpty())
        CQzDns::GetHostByName(host, out, port, false);
    else
        CQzDns::LookupA(host, nameServers, port, out, kZelLookupTries, kZelLookupTryMs);
}

bool CZelProxyInfo::ShouldSendInternalIP(uint32_t natType, const CQzIPAddress& peer)
{
    if (m_sendInternalIP == 1)
        return true;
    if (m_sendInternalIP == 0)
        return false;
    // A private peer sits on our side of the NAT, and an unknown NAT type gives no reason to hide
    // the internal address.
    if (peer.IsPrivate() || natType >= ZEL_FIREWALL_TYPE_COUNT)
        return true;
    if (IsOpenOrMappedNat(natType))
        return false;
    // Never waits: while the outbound proxy is being looked up, there is none yet.
    CQzList<CQzIPAddress> outbound;
    LookUpOutboundProxyAddresses(outbound, true, QzGetTickCount64());
    // With outbound proxy addresses at hand, the internal address is sent.
    return !outbound.IsEmpty();
}

bool CZelProxyInfo::ShouldUseOutboundProxy(uint32_t natType)
{
    // A forced 1 still needs outbound proxy addresses; without them no outbound proxy is used.
    if (m_useOutboundProxy == 0)
        return false;
    CQzList<CQzIPAddress> outbound;
    LookUpOutboundProxyAddresses(outbound, true, QzGetTickCount64());
    if (outbound.IsEmpty())
        return false;
    if (m_useOutboundProxy == 1)
        return true;
    // In automatic mode the outbound proxy is used only behind NAT types that do not show our
    // public mapping plainly.
    return !IsOpenOrMappedNat(natType);
}

void CZelProxyInfo::SetNameServers(const CQzList<CQzIPAddress>& servers)
{
    m_nameServers = servers;
    // Other name servers may answer differently, so earlier failures and running queries no longer
    // count.
    ForgetFailedLookUps();
}

void CZelProxyInfo::ForgetFailedLookUps()
{
    m_proxyFailedUntil = 0;
    m_outboundFailedUntil = 0;
    // Freeing the TLookUp drops its query; the next look-up starts again from the proxy text's
    // host.
    m_proxyLookUp.reset();
    m_outboundLookUp.reset();
}

// Blocking counterpart of LookUp with the same steps and cache. With useCached, a cached list is
// returned as it is and a failure at tick T keeps the answer empty until T plus
// kZelFailedLookupLifeMs without asking.
void CZelProxyInfo::Resolve(const CQzString& server, const char* service, CQzList<CQzIPAddress>& addresses,
                            uint64_t& failedUntil, CQzList<CQzIPAddress>& out, bool useCached)
{
    out.RemoveAll();
    if (useCached) {
        out = addresses;
        // Nothing found a moment ago: asking again would hold the SIP thread for the
        // same answer (an account without an outbound proxy asks before every keep-alive).
        if (!out.IsEmpty() || (failedUntil != 0 && QzGetTickCount64() < failedUntil))
            return;
    }
    // Without the cache, or when it holds nothing usable, the list and failure mark start afresh.
    failedUntil = 0;
    addresses.RemoveAll();
    if (!server.IsEmpty())
        ZelResolveHost(server, kSipPort, m_nameServers, addresses);
    if (addresses.IsEmpty() && !m_domain.IsEmpty()) {
        CQzDns::LookupSRV(service, m_domain, m_nameServers, addresses, kZelLookupTries, kZelLookupTryMs);
        // A domain without SRV records is its own proxy (but never its own outbound proxy).
        if (addresses.IsEmpty() && &addresses == &m_proxyAddresses && !m_nameServers.IsEmpty())
            CQzDns::LookupA(m_domain, m_nameServers, kSipPort, addresses, kZelLookupTries, kZelLookupTryMs);
    }
    // A failure is remembered only when there was something to ask; with neither host nor domain
    // each call answers empty at once.
    if (addresses.IsEmpty() && (!server.IsEmpty() || !m_domain.IsEmpty()))
        failedUntil = QzGetTickCount64() + kZelFailedLookupLifeMs;
    out = addresses;
}

// The steps of a look-up, each tried when the one before found nothing: the proxy text's
// host, the domain's SRV records, the domain's own addresses (the proxy only).
enum class EZelProxyLookUpStep { ServerHost, Service, DomainHost, Done };

struct CZelProxyInfo::TLookUp {
    EZelProxyLookUpStep step = EZelProxyLookUpStep::ServerHost;
    bool asking = false; // the query runs or has its answer
    CQzDnsQuery query;
    CQzList<CQzIPAddress> found; // of a step that needed no query
};

// Starts lookUp's step; false when the step has nothing to ask (then found may hold its
// answer already).
bool CZelProxyInfo::StartStep(TLookUp& lookUp, const CQzString& server, const char* service, uint64_t now)
{
    // found belongs to the current step only, so an address of an earlier step cannot be mistaken
    // for this one's.
    lookUp.found.RemoveAll();
    switch (lookUp.step) {
    case EZelProxyLookUpStep::ServerHost: {
        if (server.IsEmpty())
            return false;
        uint16_t port = kSipPort;
        const CQzString host = SplitHostPort(server, kSipPort, port);
        in_addr dotted{};
        // A dotted IPv4 host is answered at once without a query; ntohl turns the network-order
        // address into the order CQzIPAddress is given.
        if (inet_pton(AF_INET, host.GetString(), &dotted) == 1) {
            const CQzIPAddress address(ntohl(dotted.s_addr), port);
            if (!address.IsNull())
                lookUp.found.AddTail(address);
            return false;
        }
        // Without name servers of our own, the system resolver answers on its worker.
        if (m_nameServers.IsEmpty())
            return lookUp.query.StartSystem(host, port, kZelLookupTries * kZelLookupTryMs, now) !=
                   CQzDnsQuery::Failed;
        return lookUp.query.Start(host, m_nameServers, port, kZelLookupTries, kZelLookupTryMs, now) !=
               CQzDnsQuery::Failed;
    }
    case EZelProxyLookUpStep::Service:
        // The SRV step and the domain step have nothing to ask without a domain.
        return !m_domain.IsEmpty() &&
               lookUp.query.StartService(service, m_domain, m_nameServers, kZelLookupTries, kZelLookupTryMs,
                                         now) != CQzDnsQuery::Failed;
    case EZelProxyLookUpStep::DomainHost:
        return !m_domain.IsEmpty() && lookUp.query.Start(m_domain, m_nameServers, kSipPort, kZelLookupTries,
                                                         kZelLookupTryMs, now) != CQzDnsQuery::Failed;
    case EZelProxyLookUpStep::Done:
        break;
    }
    return false;
}

EZelLookUp CZelProxyInfo::LookUp(const CQzString& server, const char* service,
                                 CQzList<CQzIPAddress>& addresses, uint64_t& failedUntil,
                                 std::unique_ptr<TLookUp>& running, CQzList<CQzIPAddress>& out,
                                 bool useCached, uint64_t now)
{
    out.RemoveAll();
    if (running == nullptr) {
        // The cache is used only when no look-up is running; a running one is carried on whatever
        // useCached says.
        if (useCached && !addresses.IsEmpty()) {
            out = addresses;
            return EZelLookUp::Found;
        }
        if (useCached && failedUntil != 0 && now < failedUntil)
            return EZelLookUp::Failed;
        failedUntil = 0;
        addresses.RemoveAll();
        running = std::make_unique<TLookUp>();
        running->query.SetWatch(m_lookUpWatch);
        running->asking = StartStep(*running, server, service, now);
    }
    // The list passed in tells which look-up this is, and with it whether the domain's own
    // addresses may serve.
    const bool proxy = &addresses == &m_proxyAddresses;
    for (;;) {
        TLookUp& lookUp = *running;
        if (!lookUp.found.IsEmpty()) {
            addresses = lookUp.found;
            break;
        }
        if (lookUp.asking) {
            const CQzDnsQuery::EState state = lookUp.query.Poll(now);
            if (state == CQzDnsQuery::Waiting)
                return EZelLookUp::Waiting;
            // A query that ends with no addresses counts like a failed one: the next step is
            // tried.
            if (state == CQzDnsQuery::Found && !lookUp.query.GetResult().IsEmpty()) {
                addresses = lookUp.query.GetResult();
                break;
            }
        }
        // At Done, StartStep has cleared found and set asking false, so the loop ends here with
        // nothing found.
        if (lookUp.step == EZelProxyLookUpStep::Done)
            break;
        // Nothing at this step: the next one. A domain without SRV records is its own
        // proxy, but never its own outbound proxy.
        if (lookUp.step == EZelProxyLookUpStep::ServerHost)
            lookUp.step = EZelProxyLookUpStep::Service;
        else if (lookUp.step == EZelProxyLookUpStep::Service && proxy)
            lookUp.step = EZelProxyLookUpStep::DomainHost;
        else
            lookUp.step = EZelProxyLookUpStep::Done;
        lookUp.asking = StartStep(lookUp, server, service, now);
    }
    // The look-up is finished either way, so the next call starts afresh or reads the cache.
    running.reset();
    if (addresses.IsEmpty() && (!server.IsEmpty() || !m_domain.IsEmpty()))
        failedUntil = now + kZelFailedLookupLifeMs;
    out = addresses;
    return out.IsEmpty() ? EZelLookUp::Failed : EZelLookUp::Found;
}

uint64_t CZelProxyInfo::GetLookUpDue() const
{
    // UINT64_MAX means no look-up runs; a running one that asks nothing is due at 0, because its
    // next step must start now.
    uint64_t due = UINT64_MAX;
    for (const TLookUp* lookUp : {m_proxyLookUp.get(), m_outboundLookUp.get()}) {
        if (lookUp != nullptr)
            due = std::min(due, lookUp->asking ? lookUp->query.GetPollDue() : 0);
    }
    return due;
}

void CZelProxyInfo::PollLookUps(uint64_t now)
{
    // The results land in the member lists and failure marks; the list filled here is not needed.
    CQzList<CQzIPAddress> found;
    if (m_proxyLookUp != nullptr)
        LookUpProxyAddresses(found, true, now);
    if (m_outboundLookUp != nullptr)
        LookUpOutboundProxyAddresses(found, true, now);
}

EZelLookUp CZelProxyInfo::LookUpProxyAddresses(CQzList<CQzIPAddress>& out, bool useCached, uint64_t now)
{
    return LookUp(m_proxyServer, "_sip._udp", m_proxyAddresses, m_proxyFailedUntil, m_proxyLookUp, out,
                  useCached, now);
}

EZelLookUp CZelProxyInfo::LookUpOutboundProxyAddresses(CQzList<CQzIPAddress>& out, bool useCached,
                                                       uint64_t now)
{
    return LookUp(m_outboundProxy, "_outboundsip._udp.", m_outboundAddresses, m_outboundFailedUntil,
                  m_outboundLookUp, out, useCached, now);
}

void CZelProxyInfo::ResolveProxyAddresses(CQzList<CQzIPAddress>& out, bool useCached)
{
    Resolve(m_proxyServer, "_sip._udp", m_proxyAddresses, m_proxyFailedUntil, out, useCached);
}

void CZelProxyInfo::ResolveOutboundProxyAddresses(CQzList<CQzIPAddress>& out, bool useCached)
{
    Resolve(m_outboundProxy, "_outboundsip._udp.", m_outboundAddresses, m_outboundFailedUntil, out,
            useCached);
}

// An unusable account gets a contact with no name and an empty URL.
CZelContact CZelProxyInfo::BuildIdentity(uint32_t natType, const CQzIPAddress& first,
                                         const CQzIPAddress& second)
{
    CZelContact contact;
    if (!IsUsable())
        return contact;
    // In relay mode the first address carries our port, else the second does.
    const uint16_t port = ZelIsRelayMode(natType) ? first.GetPort() : second.GetPort();
    CZelSIPURL url;
    url.SetField(CZelSIPURL::FieldUser, m_username);
    CQzString host = m_domain;
    if (host.IsEmpty())
        host = first.IsNull() ? second.ToString(false) : first.ToString(false);
    url.SetField(CZelSIPURL::FieldHost, host);
    // The port is written only when it differs from 5060 and is set: a second address with port
    // 5062 outside relay mode gives "user@domain:5062".
    if (port != kSipPort && port != 0) {
        CQzString text;
        text = static_cast<uint32_t>(port);
        url.SetField(CZelSIPURL::FieldPort, text);
    }
    contact.m_displayName = m_displayName;
    contact.m_url = url;
    return contact;
}

CZelSIPURL CZelProxyInfo::BuildViaURL(uint32_t natType, const CQzIPAddress& first, const CQzIPAddress& second,
                                      const CQzIPAddress& third, bool rport, const CQzIPAddress& peer,
                                      uint16_t portOverride)
{
    CZelSIPURL url;
    url.SetField(CZelSIPURL::FieldUser, m_username);
    CQzIPAddress address;
    if (ZelIsRelayMode(natType)) {
        address = first;
    } else if (ShouldSendInternalIP(natType, peer)) {
        address = third;
    } else {
        address.Set(second.GetIP(), 0);
        address.SetPort(portOverride != 0 ? portOverride : third.GetPort());
    }
    url.SetField(CZelSIPURL::FieldHost, address.ToString(false));
    CQzString port;
    port = static_cast<uint32_t>(address.GetPort());
    url.SetField(CZelSIPURL::FieldPort, port);
    url.SetExplicitPort(true); // 5060 too: a peer answers where the Via says
    // rport is added as a parameter with no value.
    if (rport)
        url.Parameters().Set("rport", "", true);
    return url;
}
