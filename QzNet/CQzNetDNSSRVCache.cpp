#include "QzNet/CQzNetDNSSRVCache.h"

#include "QzUtils/CQzErrorStack.h"
#include "QzUtils/QzUtilsHelpers.h"

namespace
{

// Copies addresses so that no host-name text is shared between the cache and a
// caller: the strings' counts are not interlocked and the callers are on other threads.
void CopyAddresses(const CQzList<CQzIPAddress>& from, CQzList<CQzIPAddress>& to)
{
    to.RemoveAll();
    for (const CQzIPAddress& address : from) {
        CQzIPAddress copy;
        copy.CopyDetached(address);
        to.AddTail(copy);
    }
}

} // namespace

CQzNetDNSSRVCache::CQzNetDNSSRVCache() : m_entries(true, 17, 10) {}

CQzNetDNSSRVCache& CQzNetDNSSRVCache::Instance()
{
    static CQzNetDNSSRVCache cache;
    return cache;
}

bool CQzNetDNSSRVCache::Lookup(const char* name, CQzList<CQzIPAddress>& result)
{
    try {
        if (name == nullptr)
            return false;
        // The key is made and dropped under the lock: the map keeps a copy sharing its text.
        CQzSafeLock hold(this);
        const CQzString key(name);
        auto* entry = m_entries.GetAssocAt(key);
        if (entry == nullptr || QzGetTickCount64() > entry->value.expiry)
            return false;
        CopyAddresses(entry->value.addresses, result);
        return true;
    } catch (...) {
        QZ_REPORT_FATAL();
        return false;
    }
}

void CQzNetDNSSRVCache::Store(const char* name, uint64_t expiry, const CQzList<CQzIPAddress>& addresses)
{
    try {
        if (name == nullptr)
            return;
        // The key is made and dropped under the lock: the map keeps a copy sharing its text.
        CQzSafeLock hold(this);
        const CQzString key(name);
        if (expiry == 0) {
            m_entries.RemoveKey(key);
            return;
        }
        auto* entry = m_entries.GetAssocAt(key);
        if (entry == nullptr) {
            const STQzDNSSRVEntry empty;
            entry = m_entries.SetAt(key, empty);
        }
        if (entry == nullptr)
            return;
        entry->value.expiry = expiry;
        CopyAddresses(addresses, entry->value.addresses);
    } catch (...) {
        QZ_REPORT_FATAL();
    }
}

void CQzNetDNSSRVCache::Clear()
{
    try {
        CQzSafeLock hold(this);
        m_entries.RemoveAll();
    } catch (...) {
        QZ_REPORT_FATAL();
    }
}
