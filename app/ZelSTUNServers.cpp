/*
 * Resolves the primary and secondary STUN names into addresses without blocking the caller. Start
 * drops any look-up under way, reads the name servers, puts the relay host in place of an empty
 * primary and begins both names. Poll then drives their queries until both have settled. Each name
 * steps from Service (the SRV records through the name servers) to Host (the system resolver) to
 * Settled; a text of digits and dots skips both steps and is parsed in place. When both names have
 * settled, the result holds the primary's addresses and then the secondary's.
 */
#include "app/ZelSTUNServers.h"

#include <arpa/inet.h>

#include "QzNet/CQzDns.h"
#include "app/IZelAppModule.h"

namespace
{

constexpr uint32_t kTries = 6;
constexpr uint32_t kTryMs = 800;

// True when every character is a digit or a dot, so an empty host also counts as dotted and then
// finds nothing.
bool IsDotted(const CQzString& host)
{
    bool dotted = true;
    for (const char* c = host.GetString(); *c != 0; ++c)
        dotted = dotted && ((*c >= '0' && *c <= '9') || *c == '.');
    return dotted;
}

} // namespace

void ZelReadSTUNServerNames(IZelAppModule& app, CQzString* primary, CQzString* secondary)
{
    app.GetSettings().GetString(primary, "STUN:PrimarySTUNServer", "");
    app.GetSettings().GetString(secondary, "STUN:SecondarySTUNServer", "");
}

void CZelSTUNServersLookUp::Start(IZelAppModule& app, const CQzString& primary, const CQzString& secondary,
                                  uint64_t now)
{
    // Clears both names' queries and found lists, so addresses from an earlier run cannot reach
    // the new result.
    Cancel();
    m_state = EState::Waiting;
    app.GetDNSServers(&m_nameServers);
    CQzString first = primary;
    // Only the primary falls back to the relay host; an empty secondary stays empty and settles
    // with nothing.
    if (first.IsEmpty())
        app.GetSettings().GetString(&first, "lanthor:LanthorHost", "");
    Begin(m_names[0], first, now);
    Begin(m_names[1], secondary, now);
    // Polled at once, so a start where both names settled in Begin (empty or dotted) is Done
    // before Start returns.
    Poll(now);
}

void CZelSTUNServersLookUp::Begin(TName& name, const CQzString& text, uint64_t now)
{
    name.found.RemoveAll();
    // Settled from the outset, so an empty text leaves the name settled with no addresses and Poll
    // never waits on it.
    name.step = EStep::Settled;
    if (text.IsEmpty())
        return;
    CQzIPAddress parsed;
    parsed.Parse(text.GetString(), kZelSTUNDefaultPort);
    name.host = parsed.GetHostName();
    name.port = parsed.GetPort();
    if (IsDotted(name.host)) {
        // Nothing to ask: a text that is no address is dropped rather than handed to
        // the system resolver on this thread.
        in_addr number{};
        CQzList<CQzIPAddress> found;
        if (inet_pton(AF_INET, name.host.GetString(), &number) == 1)
            found.AddTail(CQzIPAddress(ntohl(number.s_addr), name.port));
        Take(name, found);
        return;
    }
    // With name servers known, the SRV records go first (6 tries of 800 ms); without any, the host
    // goes straight to the system resolver.
    if (!m_nameServers.IsEmpty()) {
        name.step = EStep::Service;
        Advance(name,
                name.query.emplace().StartService("_stun._udp", name.host.GetString(), m_nameServers, kTries,
                                                  kTryMs, now),
                now);
        return;
    }
    name.step = EStep::Host;
    // The system look-up gets the whole try budget as one time-out: 6 x 800 = 4800 ms.
    Advance(name, name.query.emplace().StartSystem(name.host.GetString(), name.port, kTries * kTryMs, now),
            now);
}

// A query that settled moves its name on: a service without addresses falls back to
// the host itself.
void CZelSTUNServersLookUp::Advance(TName& name, CQzDnsQuery::EState state, uint64_t now)
{
    // A query that is still waiting leaves the step as it is; Poll comes back to it on a later
    // tick.
    if (state == CQzDnsQuery::Waiting)
        return;
    // Found still counts as empty when every address was null, because Take filters them; such a
    // service then falls back to the host as on failure.
    if (state == CQzDnsQuery::Found) {
        Take(name, name.query->GetResult());
        if (!name.found.IsEmpty()) {
            name.step = EStep::Settled;
            return;
        }
    }
    if (name.step == EStep::Service) {
        name.step = EStep::Host;
        // The same optional query object is restarted as a system look-up. This recursion goes at
        // most one level deep, because the step is now Host.
        Advance(name, name.query->StartSystem(name.host.GetString(), name.port, kTries * kTryMs, now), now);
        return;
    }
    name.step = EStep::Settled;
}

void CZelSTUNServersLookUp::Take(TName& name, const CQzList<CQzIPAddress>& addresses)
{
    // Replaces, not appends: the list holds only the last query's non-null addresses.
    name.found.RemoveAll();
    for (auto pos = addresses.GetHeadPosition(); pos != nullptr;) {
        const CQzIPAddress& address = addresses.GetNext(pos);
        if (!address.IsNull())
            name.found.AddTail(address);
    }
}

CZelSTUNServersLookUp::EState CZelSTUNServersLookUp::Poll(uint64_t now)
{
    // Idle and Done are returned without polling; only Start moves the state back to Waiting.
    if (m_state != EState::Waiting)
        return m_state;
    bool settled = true;
    for (TName& name : m_names) {
        if (name.step != EStep::Settled)
            Advance(name, name.query->Poll(now), now);
        settled = settled && name.step == EStep::Settled;
    }
    if (!settled)
        return m_state;
    // Built only once every name has settled; duplicates between the two names are kept.
    m_result.RemoveAll();
    for (const TName& name : m_names) {
        for (auto pos = name.found.GetHeadPosition(); pos != nullptr;)
            m_result.AddTail(name.found.GetNext(pos));
    }
    m_state = EState::Done;
    return m_state;
}

void CZelSTUNServersLookUp::Cancel()
{
    for (TName& name : m_names) {
        name.query.reset();
        name.step = EStep::Settled;
        name.found.RemoveAll();
    }
    m_result.RemoveAll();
    m_state = EState::Idle;
}
