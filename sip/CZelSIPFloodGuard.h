#pragma once
// Who may open new calls. Each source of calls has its own count, kept by what the sender
// cannot forge: the address and port a call came from, or, for a call that one of our
// proxies relays, the address the proxy heard its caller from (the proxy's own Via below
// it names that address, with the received and rport the proxy wrote). The From header is
// never counted: anyone can write any name there.
//
// A source that opens more calls in a second than a caller would, or keeps up a pace no
// caller keeps for ten seconds, is flooding: its calls are refused until it has slowed
// down, and its calls that still ring end. A source's host (its address without the port,
// which a sender picks as it likes) has counts of its own, of what its sources' own floods
// did not refuse: a host may hold a few callers, so it may open a few sources' worth of
// calls, but it may bring new sources (new ports) no faster than one source may open
// calls, so a sender on a new port for every call is held as one source is. A host over
// either is flooding: every port of it is refused until it has slowed down, and its calls
// that still ring end.
//
// Calls from many hosts at a pace no one phone gets are a storm (a host counting towards it
// no more than one source may call, so that one host is never one): while it lasts, hosts
// first heard in it are refused, and their calls that got in before the storm showed end.
// A host heard before the storm began keeps its calls, and all such hosts together may
// open as many calls as one source may; beyond that they are refused too, so that hosts
// made known beforehand cannot carry a storm. One source's or one host's flood never
// counts towards a storm, so no call of one host is ever ended or refused for what
// another one host sent.
//
// The tables of sources and of hosts have a fixed size; the one heard from longest ago
// makes room, flooding ones and ones known from before a storm last.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

class CZelSIPFloodGuard
{
  public:
    static constexpr size_t kMaxSources = 256;
    static constexpr size_t kMaxHosts = 256;
    static constexpr uint64_t kWindowMs = 1000;
    // New calls a source may open within kWindowMs; one more and it is flooding.
    static constexpr uint32_t kCallsPerWindow = 10;
    // ...and within kLongWindowMs, so that a pace just under a flood's is one too when it
    // goes on.
    static constexpr uint64_t kLongWindowMs = 10000;
    static constexpr uint32_t kCallsPerLongWindow = 20;
    // New calls a host may open within kWindowMs, and within kLongWindowMs; the new
    // sources it may bring are as many as one source's calls.
    static constexpr uint32_t kHostCallsPerWindow = 3 * kCallsPerWindow;
    static constexpr uint32_t kHostCallsPerLongWindow = 3 * kCallsPerLongWindow;
    // New calls from all hosts together within kWindowMs; one more and it is a storm.
    static constexpr uint32_t kStormCallsPerWindow = 2 * kCallsPerWindow;
    // ...and within kLongWindowMs.
    static constexpr uint32_t kStormCallsPerLongWindow = 2 * kCallsPerLongWindow;

    struct TVerdict {
        bool admit = true;
        // The source has just begun to flood: what it opened before is part of its flood.
        bool floodBegan = false;
        // The source's host has just begun to flood: what any of its sources opened
        // before is part of its flood.
        bool hostFloodBegan = false;
        // A storm of many hosts has just begun: the calls of the sources first heard in
        // it (IsStormSource) are part of it.
        bool stormBegan = false;
    };

    // A new call from the source at now (ms of the one tick source).
    TVerdict OnNewCall(const std::string& source, uint64_t now);
    bool IsFlooding(const std::string& source) const;
    bool IsHostFlooding(const std::string& host) const;
    // A storm of many hosts goes on at now.
    bool InStorm(uint64_t now) const;
    // The source's host was first heard in the storm that goes on (its calls are the
    // storm's).
    bool IsStormSource(const std::string& source, uint64_t now) const;
    size_t GetCount() const { return m_sources.size(); }
    size_t GetHostCount() const { return m_hosts.size(); }
    void Clear();

    // The host of a source: what comes before its last '/' (all of it where none is).
    static std::string HostOf(const std::string& source);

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
        // The ring already holds N attempts within WindowMs of now.
        bool Full(uint64_t now) const { return count == N && now - attempts[next] < WindowMs; }
    };
    // A count of one source, or of one host, or of the known hosts in a storm: its last
    // attempts within a short and a long window.
    template <uint32_t PerWindow, uint32_t PerLongWindow, uint64_t LongWindowMs> struct TBudget {
        TRing<PerWindow + 1> ring;
        TRing<PerLongWindow + 1, LongWindowMs> longRing;
        // Counts the attempt; true when it is beyond either window's.
        bool Over(uint64_t now)
        {
            // The long count takes what the short one let through: a burst that the short
            // count refused is over a second after it ends.
            return ring.Add(now) || longRing.Add(now);
        }
        // Beyond either window's without another attempt.
        bool Full(uint64_t now) const { return ring.Full(now) || longRing.Full(now); }
    };
    struct TEntry {
        bool flooding = false;
        bool counted = false; // a call of it came as far as its host's count
        uint64_t firstSeen = 0;
        uint64_t lastSeen = 0;
    };
    struct TSource : TEntry {
        static constexpr uint64_t kHoldMs = kWindowMs;
        TBudget<kCallsPerWindow, kCallsPerLongWindow, kLongWindowMs> budget;
    };
    // Kept while flooding as long as its long window may still hold it.
    struct THost : TEntry {
        static constexpr uint64_t kHoldMs = kLongWindowMs;
        TBudget<kHostCallsPerWindow, kHostCallsPerLongWindow, kLongWindowMs> budget;
        TBudget<kCallsPerWindow, kCallsPerLongWindow, kLongWindowMs> newSources;
        // Its calls that count towards a storm: as many as one source may open.
        TBudget<kCallsPerWindow, kCallsPerLongWindow, kLongWindowMs> stormShare;
    };
    using TKnownBudget = TBudget<kCallsPerWindow, kCallsPerLongWindow, kLongWindowMs>;

    // The entry of key, made (the table making room first) where there is none.
    template <typename T>
    T& Entry(std::unordered_map<std::string, T>& table, size_t max, const std::string& key, uint64_t now);
    // All hosts together called at more than the long storm limit's pace in the second
    // before now.
    bool StormPaceHolds(uint64_t now) const;
    bool IsStormHost(const TEntry& host, uint64_t now) const;

    std::unordered_map<std::string, TSource> m_sources;
    std::unordered_map<std::string, THost> m_hosts;
    // Every call that its own source's or host's flood did not refuse, within its host's
    // share, to see a storm.
    TRing<kStormCallsPerWindow + 1> m_all;
    TRing<kStormCallsPerLongWindow + 1, kLongWindowMs> m_allLong;
    uint64_t m_stormSince = 0; // the first call of the storm going on; 0: none
    // The calls of hosts known from before the storm going on, since it began.
    TKnownBudget m_known;
};

// The flood-guard source of a request from senderIP:senderPort: its host, '/', and what
// tells the senders of that host apart. A request a proxy of ours relays from a hop below
// it is counted by the hop the proxy heard it from (hopHost and hopPort, taken from the
// proxy's received and rport where it wrote them), its host being hopHost alone; one the
// proxy sent itself by the proxy. Of bounded length whatever the Via holds.
std::string ZelFloodSource(const std::string& senderIP, uint16_t senderPort, bool relayed,
                           const std::string& hopHost, const std::string& hopPort);
