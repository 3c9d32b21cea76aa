#include "sip/CZelSIPParamMap.h"

bool CZelSIPParamMap::Set(const CQzString& name, const CQzString& value, bool keepEmpty)
{
    if (name.IsEmpty())
        return true;
    if (value.IsEmpty() && !keepEmpty) {
        m_map.RemoveKey(name);
        return true;
    }
    if (auto* entry = m_map.GetAssocAt(name)) {
        entry->value = value;
        return true;
    }
    if (m_map.GetCount() >= kMaxEntries)
        return false;
    return m_map.SetAt(name, value) != nullptr;
}

bool CZelSIPParamMap::Lookup(const CQzString& name, CQzString& value) const
{
    return m_map.Lookup(name, value);
}

CQzString CZelSIPParamMap::Get(const CQzString& name) const
{
    auto* entry = m_map.GetAssocAt(name);
    return entry != nullptr ? entry->value : CQzString();
}

bool CZelSIPParamMap::Has(const CQzString& name, bool allowEmpty) const
{
    auto* entry = m_map.GetAssocAt(name);
    return entry != nullptr && (allowEmpty || !entry->value.IsEmpty());
}

const CQzString* CZelSIPParamMap::Find(const char* name) const
{
    for (const auto& entry : m_map)
        if (entry.key.Compare(name, true) == 0)
            return &entry.value;
    return nullptr;
}
