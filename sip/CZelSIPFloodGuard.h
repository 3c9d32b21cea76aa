#pragma once
// Who may open new calls. Each source of calls has its own count: the address a call came
// from, or, for a call that one of our proxies relays, the caller it names, so one caller's
// storm through the proxy leaves the proxy's other callers alone. A source that opens more
// calls in a second than a caller would is flooding: its calls are refused until it has
// slowed down for a second. The table of sources has a fixed size; the source heard from
// longest ago makes room, flooding ones last.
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

    enum class EVerdict {
        Admit,
        Refuse,
        // Refused, and the source has just begun to flood: what it opened before is
        // part of the storm.
        Trip,
    };

    // A new call from the source at now (ms of the one tick source).
    EVerdict OnNewCall(const std::string& source, uint64_t now);
    bool IsFlooding(const std::string& source) const;
    size_t GetCount() const { return m_sources.size(); }
    void Clear() { m_sources.clear(); }

  private:
    struct TSource {
        // The times of the last attempts, oldest first within the ring.
        std::array<uint64_t, kCallsPerWindow + 1> attempts{};
        uint32_t count = 0; // attempts in the ring, at most its size
        uint32_t next = 0;  // where the next attempt goes
        bool flooding = false;
        uint64_t lastSeen = 0;
    };
    void MakeRoom(uint64_t now);

    std::unordered_map<std::string, TSource> m_sources;
};

// The flood-guard source of a request: "ip:" and the sender's address, or, when the sender
// is a proxy of ours, "caller:" with the proxy's address and a digest of the caller's
// address of record (From), of bounded length whatever the From holds.
std::string ZelFloodSource(const std::string& senderIP, bool fromProxy, const std::string& caller);
