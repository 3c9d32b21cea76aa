#pragma once
// The process-wide cache of SRV look-ups: the full query name (case-insensitive) to
// its addresses and the tick at which they expire. Entries are replaced by later
// answers, never purged by time.
#include <cstdint>

#include "QzNet/CQzIPAddress.h"
#include "QzUtils/CQzList.h"
#include "QzUtils/CQzListMap.h"
#include "QzUtils/CQzLock.h"
#include "QzUtils/CQzString.h"

struct STQzDNSSRVEntry {
    uint64_t expiry = 0; // QzGetTickCount64 value
    CQzList<CQzIPAddress> addresses;
};

class CQzNetDNSSRVCache : public CQzLock
{
  public:
    CQzNetDNSSRVCache();

    // The one cache of the process.
    static CQzNetDNSSRVCache& Instance();

    // A hit when the name has an entry that has not expired: result is emptied and
    // receives a copy of the cached addresses (possibly none).
    bool Lookup(const char* name, CQzList<CQzIPAddress>& result);
    // Replaces or makes the entry; an expiry of 0 removes it.
    void Store(const char* name, uint64_t expiry, const CQzList<CQzIPAddress>& addresses);
    // Forgets every entry (a test's start: the cache outlives the tests of one process).
    void Clear();

  private:
    CQzListMap<CQzString, STQzDNSSRVEntry> m_entries;
};
