#include "sip/CZelSIPFloodGuard.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <functional>
#include <tuple>
#include <utility>

CZelSIPFloodGuard::TVerdict CZelSIPFloodGuard::OnNewCall(const std::string& source, uint64_t now)
{
    auto found = m_sources.find(source);
    if (found == m_sources.end()) {
        if (m_sources.size() >= kMaxSources)
            MakeRoom(now);
        TSource fresh;
        fresh.firstSeen = now;
        found = m_sources.emplace(source, fresh).first;
    }
    TSource& entry = found->second;
    entry.lastSeen = now;
    TVerdict verdict;
    // Refused attempts count too: a flood keeps the source flooding until it slows down.
    // The long count takes what the short one let through: a burst that the short count
    // refused is over a second after it ends.
    const bool fast = entry.ring.Add(now);
    if (fast || entry.longRing.Add(now)) {
        verdict.admit = false;
        verdict.floodBegan = !std::exchange(entry.flooding, true);
        return verdict;
    }
    entry.flooding = false;

    // What a source's own flood refuses is not counted again here: one flooding source
    // is no storm of many. A storm lasts while the pace of all stays above the long
    // limit's; once over, it must build up anew to begin again.
    if (m_stormSince != 0 && !StormPaceHolds(now)) {
        m_stormSince = 0;
        m_all = TRing<kStormCallsPerWindow + 1>();
        m_allLong = TRing<kStormCallsPerLongWindow + 1, kLongWindowMs>();
    }
    const bool fastStorm = m_all.Add(now);
    const bool longStorm = m_allLong.Add(now);
    if (m_stormSince == 0 && (fastStorm || longStorm)) {
        m_stormSince = fastStorm ? m_all.Oldest() : m_allLong.Oldest();
        verdict.stormBegan = true;
    }
    verdict.admit = !IsStormSource(entry, now);
    return verdict;
}

bool CZelSIPFloodGuard::IsFlooding(const std::string& source) const
{
    const auto found = m_sources.find(source);
    return found != m_sources.end() && found->second.flooding;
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

bool CZelSIPFloodGuard::IsStormSource(const TSource& source, uint64_t now) const
{
    return InStorm(now) && source.firstSeen >= m_stormSince;
}

bool CZelSIPFloodGuard::IsStormSource(const std::string& source, uint64_t now) const
{
    const auto found = m_sources.find(source);
    return found != m_sources.end() && IsStormSource(found->second, now);
}

void CZelSIPFloodGuard::MakeRoom(uint64_t now)
{
    // A source still flooding goes last: dropping it would let its storm in again; a
    // source known from before a storm next: dropped, it would come back as the storm's.
    auto rank = [this, now](const TSource& s) {
        const bool holding = s.flooding && now - s.lastSeen < kWindowMs;
        const bool known = InStorm(now) && !IsStormSource(s, now);
        return std::make_tuple(holding ? 1 : 0, known ? 1 : 0, s.lastSeen);
    };
    auto victim = m_sources.begin();
    for (auto it = m_sources.begin(); it != m_sources.end(); ++it) {
        if (rank(it->second) < rank(victim->second))
            victim = it;
    }
    if (victim != m_sources.end())
        m_sources.erase(victim);
}

namespace
{

std::string Digest(const std::string& text)
{
    std::string folded(text);
    std::transform(folded.begin(), folded.end(), folded.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    char digest[24];
    std::snprintf(digest, sizeof(digest), "%016zx", std::hash<std::string>()(folded));
    return digest;
}

} // namespace

std::string ZelFloodSource(const std::string& senderIP, uint16_t senderPort, bool fromProxy,
                           const std::string& previousHop)
{
    const std::string sender = senderIP + ":" + std::to_string(senderPort);
    if (!fromProxy || previousHop.empty())
        return "ip:" + sender;
    return "hop:" + sender + ":" + Digest(previousHop);
}
