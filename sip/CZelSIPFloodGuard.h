#pragma once
// Who may open new calls. Each source of calls has its own count, kept by what the sender
// cannot forge: the address and port a call came from, or, for a call that one of our
// proxies relays, the address the proxy heard its caller from (the proxy's own Via below
// it names that address, with the received and rport the proxy wrote). The From header is
// never counted: anyone can write any name there.
//
// A source that opens more calls in a second than a caller would, or keeps up a pace no
// caller keeps for ten seconds, is flooding: its calls are refused until it has slowed
// down, and its calls that still ring end. Calls from many sources at a pace no one phone
// gets are a storm: while it lasts, sources first heard in it are refused, and their calls
// that got in before the storm showed end; a source heard before the storm began keeps
// its calls and may call on. A single source's flood never counts towards a storm, so no
// call of one source is ever ended or refused for what another one source sent.
//
// The table of sources has a fixed size; the source heard from longest ago makes room,
// flooding ones and ones known from before a storm last.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

class CZelSIPFloodGuard
{
  public:
    static constexpr size_t kMaxSources = 256;
    static constexpr uint64_t kWindowMs = 1000;
    // New calls a source may open within kWindowMs; one more and it is flooding.
    static constexpr uint32_t kCallsPerWindow = 10;
    // ...and within kLongWindowMs, so that a pace just under a flood's is one too when it
    // goes on.
    static constexpr uint64_t kLongWindowMs = 10000;
    static constexpr uint32_t kCallsPerLongWindow = 20;
    // New calls from all sources together within kWindowMs; one more and it is a storm.
    static constexpr uint32_t kStormCallsPerWindow = 2 * kCallsPerWindow;
    // ...and within kLongWindowMs.
    static constexpr uint32_t kStormCallsPerLongWindow = 2 * kCallsPerLongWindow;

    struct TVerdict {
        bool admit = true;
        // The source has just begun to flood: what it opened before is part of its flood.
        bool floodBegan = false;
        // A storm of many sources has just begun: the calls of the sources first heard in
        // it (IsStormSource) are part of it.
        bool stormBegan = false;
    };

    // A new call from the source at now (ms of the one tick source).
    TVerdict OnNewCall(const std::string& source, uint64_t now);
    bool IsFlooding(const std::string& source) const;
    // A storm of many sources goes on at now.
    bool InStorm(uint64_t now) const;
    // The source was first heard in the storm that goes on (its calls are the storm's).
    bool IsStormSource(const std::string& source, uint64_t now) const;
    size_t GetCount() const { return m_sources.size(); }
    void Clear()
    {
        m_sources.clear();
        m_all = TRing<kStormCallsPerWindow + 1>();
        m_allLong = TRing<kStormCallsPerLongWindow + 1, kLongWindowMs>();
        m_stormSince = 0;
    }

  private:
    // The times of the last attempts, oldest first from next.
    template <size_t N, uint64_t WindowMs = kWindowMs> struct TRing {
        std::array<uint64_t, N> attempts{};
        uint32_t count = 0; // attempts in the ring, at most N
        uint32_t next = 0;  // where the next attempt goes
        // Puts the attempt in; true when the ring now holds N attempts within WindowMs.
        bool Add(uint64_t now)
        {
            attempts[next] = now;
            next = static_cast<uint32_t>((next + 1) % N);
            if (count < N)
                ++count;
            const uint64_t oldest = attempts[next];
            return count == N && now >= oldest && now - oldest < WindowMs;
        }
        uint64_t Oldest() const { return count == N ? attempts[next] : attempts[0]; }
        uint64_t Newest() const { return attempts[(next + N - 1) % N]; }
    };
    struct TSource {
        TRing<kCallsPerWindow + 1> ring;
        TRing<kCallsPerLongWindow + 1, kLongWindowMs> longRing;
        bool flooding = false;
        uint64_t firstSeen = 0;
        uint64_t lastSeen = 0;
    };
    void MakeRoom(uint64_t now);
    // All sources together called at more than the long storm limit's pace in the
    // second before now.
    bool StormPaceHolds(uint64_t now) const;
    bool IsStormSource(const TSource& source, uint64_t now) const;

    std::unordered_map<std::string, TSource> m_sources;
    // Every call that its own source's flood did not refuse, to see a storm of many.
    TRing<kStormCallsPerWindow + 1> m_all;
    TRing<kStormCallsPerLongWindow + 1, kLongWindowMs> m_allLong;
    uint64_t m_stormSince = 0; // the first call of the storm going on; 0: none
};

// The flood-guard source of a request from senderIP:senderPort. A request a proxy of ours
// relays is counted by the hop the proxy heard it from (previousHop "host:port", taken from
// the proxy's received and rport where it wrote them); one the proxy sent itself (no Via
// below its own) by the proxy. Of bounded length whatever the Via holds.
std::string ZelFloodSource(const std::string& senderIP, uint16_t senderPort, bool fromProxy,
                           const std::string& previousHop);
