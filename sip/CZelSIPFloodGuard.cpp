#include "sip/CZelSIPFloodGuard.h"

#include <algorithm>
#include <cctype>
#include <tuple>
#include <utility>

#include "QzUtils/QzDigestCore.h"
#include "QzUtils/QzDigestText.h"

CZelSIPFloodGuard::TVerdict CZelSIPFloodGuard::OnNewCall(const std::string& key, uint64_t now)
{
    TVerdict verdict;
    // Refused attempts count too: a flood keeps its source flooding until it slows down.
    TSource& source = Entry(m_sources, kMaxSources, key, now);
    source.lastSeen = now;
    if (source.budget.Over(now)) {
        verdict.admit = false;
        verdict.floodBegan = !std::exchange(source.flooding, true);
        return verdict;
    }
    source.flooding = false;

    // What a source's own flood refuses is not counted for its host: a sender flooding from
    // one port of a caller's address never gets that caller refused. A sender that changes
    // ports floods the host.
    const bool newSource = !std::exchange(source.counted, true);
    THost& host = Entry(m_hosts, kMaxHosts, HostOf(key), now);
    host.lastSeen = now;
    // Both counts take every attempt. Once over on new sources, every port of the host is
    // refused until that count is no longer full.
    const bool overCalls = host.budget.Over(now);
    const bool overPorts = newSource ? host.newSources.Over(now) : host.newSources.Full(now);
    if (overCalls || overPorts) {
        verdict.admit = false;
        verdict.hostFloodBegan = !std::exchange(host.flooding, true);
        return verdict;
    }
    host.flooding = false;

    // Nor is what a host's flood refuses counted again here, and a host counts towards a
    // storm no more than one source may call: one host is no storm of many, and a caller
    // beside it is never taken for one. A storm lasts while the pace of all stays above
    // the long limit's; once over, it must build up anew to begin again.
    if (m_stormSince != 0 && !StormPaceHolds(now)) {
        m_stormSince = 0;
        m_all = TRing<kStormCallsPerWindow + 1>();
        m_allLong = TRing<kStormCallsPerLongWindow + 1, kLongWindowMs>();
    }
    const bool counts = !host.stormShare.Over(now);
    const bool fastStorm = counts && m_all.Add(now);
    const bool longStorm = counts && m_allLong.Add(now);
    if (m_stormSince == 0 && (fastStorm || longStorm)) {
        m_stormSince = fastStorm ? m_all.Oldest() : m_allLong.Oldest();
        m_known = TKnownBudget();
        verdict.stormBegan = true;
    }
    if (m_stormSince == 0)
        return verdict;
    // In a storm the hosts known from before it share one source's budget: made known
    // beforehand, many hosts would carry it.
    verdict.admit = !IsStormHost(host, now) && !m_known.Over(now);
    return verdict;
}

void CZelSIPFloodGuard::Clear()
{
    m_sources.clear();
    m_hosts.clear();
    m_all = TRing<kStormCallsPerWindow + 1>();
    m_allLong = TRing<kStormCallsPerLongWindow + 1, kLongWindowMs>();
    m_stormSince = 0;
    m_known = TKnownBudget();
}

bool CZelSIPFloodGuard::IsFlooding(const std::string& source) const
{
    const auto found = m_sources.find(source);
    return found != m_sources.end() && found->second.flooding;
}

bool CZelSIPFloodGuard::IsHostFlooding(const std::string& host) const
{
    const auto found = m_hosts.find(host);
    return found != m_hosts.end() && found->second.flooding;
}

bool CZelSIPFloodGuard::StormPaceHolds(uint64_t now) const
{
    uint32_t recent = 0;
    for (uint32_t i = 0; i < m_all.count; ++i)
        recent += now - m_all.attempts[i] < kWindowMs;
    return recent > kStormCallsPerLongWindow * kWindowMs / kLongWindowMs;
}

bool CZelSIPFloodGuard::InStorm(uint64_t now) const
{
    return m_stormSince != 0 && StormPaceHolds(now);
}

bool CZelSIPFloodGuard::IsStormHost(const TEntry& host, uint64_t now) const
{
    return InStorm(now) && host.firstSeen >= m_stormSince;
}

bool CZelSIPFloodGuard::IsStormSource(const std::string& source, uint64_t now) const
{
    const auto found = m_hosts.find(HostOf(source));
    return found != m_hosts.end() && IsStormHost(found->second, now);
}

template <typename T>
T& CZelSIPFloodGuard::Entry(std::unordered_map<std::string, T>& table, size_t max, const std::string& key,
                            uint64_t now)
{
    const auto found = table.find(key);
    if (found != table.end())
        return found->second;
    if (table.size() >= max) {
        // One still flooding goes last: dropped, its flood would be let in again; one known
        // from before a storm next: dropped, it would come back as the storm's.
        const bool storm = InStorm(now);
        auto rank = [this, now, storm](const TEntry& e) {
            const bool holding = e.flooding && now - e.lastSeen < T::kHoldMs;
            const bool known = storm && e.firstSeen < m_stormSince;
            return std::make_tuple(holding ? 1 : 0, known ? 1 : 0, e.lastSeen);
        };
        auto victim = table.begin();
        for (auto it = table.begin(); it != table.end(); ++it) {
            if (rank(it->second) < rank(victim->second))
                victim = it;
        }
        table.erase(victim);
    }
    T fresh;
    fresh.firstSeen = now;
    fresh.lastSeen = now;
    return table.emplace(key, fresh).first->second;
}

std::string CZelSIPFloodGuard::HostOf(const std::string& source)
{
    const size_t slash = source.rfind('/');
    return slash == std::string::npos ? source : source.substr(0, slash);
}

namespace
{

// Of fixed length whatever the text, and no sender can write a text whose digest is
// another's.
std::string Digest(const std::string& text)
{
    std::string folded(text);
    std::transform(folded.begin(), folded.end(), folded.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    uint8_t digest[QZ_MD5_DIGEST_SIZE];
    QzMd5(folded.data(), folded.size(), digest);
    return QzDigestToHex(digest, QZ_MD5_DIGEST_SIZE).GetString();
}

} // namespace

std::string ZelFloodSource(const std::string& senderIP, uint16_t senderPort, bool relayed,
                           const std::string& hopHost, const std::string& hopPort)
{
    if (!relayed)
        return "ip:" + senderIP + "/" + std::to_string(senderPort);
    return "hop:" + senderIP + ":" + std::to_string(senderPort) + ":" + Digest(hopHost) + "/" +
           Digest(hopPort);
}
