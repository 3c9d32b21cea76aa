#include "sip/CZelSIPFloodGuard.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <functional>
#include <utility>

CZelSIPFloodGuard::EVerdict CZelSIPFloodGuard::OnNewCall(const std::string& source, uint64_t now)
{
    auto found = m_sources.find(source);
    if (found == m_sources.end()) {
        if (m_sources.size() >= kMaxSources)
            MakeRoom(now);
        found = m_sources.emplace(source, TSource()).first;
    }
    TSource& entry = found->second;
    entry.lastSeen = now;
    constexpr uint32_t ring = kCallsPerWindow + 1;
    entry.attempts[entry.next] = now;
    entry.next = (entry.next + 1) % ring;
    if (entry.count < ring)
        ++entry.count;
    // Refused attempts count too: a storm keeps the source flooding until it slows down.
    const uint64_t oldest = entry.attempts[entry.next];
    const bool over = entry.count == ring && now >= oldest && now - oldest < kWindowMs;
    if (!over) {
        entry.flooding = false;
        return EVerdict::Admit;
    }
    return std::exchange(entry.flooding, true) ? EVerdict::Refuse : EVerdict::Trip;
}

bool CZelSIPFloodGuard::IsFlooding(const std::string& source) const
{
    const auto found = m_sources.find(source);
    return found != m_sources.end() && found->second.flooding;
}

void CZelSIPFloodGuard::MakeRoom(uint64_t now)
{
    // A source still flooding goes last: dropping it would let its storm in again.
    auto rank = [now](const TSource& s) {
        const bool holding = s.flooding && now - s.lastSeen < kWindowMs;
        return std::make_pair(holding ? 1 : 0, s.lastSeen);
    };
    auto victim = m_sources.begin();
    for (auto it = m_sources.begin(); it != m_sources.end(); ++it) {
        if (rank(it->second) < rank(victim->second))
            victim = it;
    }
    if (victim != m_sources.end())
        m_sources.erase(victim);
}

std::string ZelFloodSource(const std::string& senderIP, bool fromProxy, const std::string& caller)
{
    if (!fromProxy)
        return "ip:" + senderIP;
    std::string folded(caller);
    std::transform(folded.begin(), folded.end(), folded.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    char digest[24];
    std::snprintf(digest, sizeof(digest), "%016zx", std::hash<std::string>()(folded));
    return "caller:" + senderIP + ":" + digest;
}
