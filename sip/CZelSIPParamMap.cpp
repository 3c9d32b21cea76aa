#include "sip/CZelSIPParamMap.h"

#include <new>

CZelSIPParamMap::CZelSIPParamMap(const CZelSIPParamMap& other)
{
    *this = other;
}

CZelSIPParamMap::CZelSIPParamMap(CZelSIPParamMap&& other) noexcept
    : m_count(other.m_count), m_more(std::move(other.m_more))
{
    for (uint32_t i = 0; i < kInline; ++i)
        m_inline[i] = std::move(other.m_inline[i]);
    other.m_more.clear();
    other.m_count = 0;
}

CZelSIPParamMap& CZelSIPParamMap::operator=(const CZelSIPParamMap& other)
{
    if (this == &other)
        return *this;
    RemoveAll();
    for (uint32_t i = 0; i < other.m_count; ++i)
        Set(other.At(i).name, other.At(i).value, true);
    return *this;
}

int32_t CZelSIPParamMap::IndexOf(const char* name) const
{
    for (uint32_t i = 0; i < m_count; ++i)
        if (At(i).name.Compare(name, true) == 0)
            return static_cast<int32_t>(i);
    return -1;
}

bool CZelSIPParamMap::Set(const CQzString& name, const CQzString& value, bool keepEmpty)
{
    if (name.IsEmpty())
        return true;
    if (value.IsEmpty() && !keepEmpty) {
        Remove(name);
        return true;
    }
    const int32_t index = IndexOf(name.GetString());
    if (index >= 0) {
        At(static_cast<uint32_t>(index)).value = value;
        return true;
    }
    if (m_count >= kMaxEntries)
        return false;
    if (m_count >= kInline) {
        try {
            m_more.push_back(TEntry());
        } catch (const std::bad_alloc&) {
            return false;
        }
    }
    TEntry& entry = At(m_count);
    entry.name = name;
    entry.value = value;
    ++m_count;
    return true;
}

bool CZelSIPParamMap::Lookup(const CQzString& name, CQzString& value) const
{
    const int32_t index = IndexOf(name.GetString());
    if (index < 0)
        return false;
    value = At(static_cast<uint32_t>(index)).value;
    return true;
}

CQzString CZelSIPParamMap::Get(const CQzString& name) const
{
    const int32_t index = IndexOf(name.GetString());
    return index >= 0 ? At(static_cast<uint32_t>(index)).value : CQzString();
}

bool CZelSIPParamMap::Has(const CQzString& name, bool allowEmpty) const
{
    const int32_t index = IndexOf(name.GetString());
    return index >= 0 && (allowEmpty || !At(static_cast<uint32_t>(index)).value.IsEmpty());
}

bool CZelSIPParamMap::Remove(const CQzString& name)
{
    const int32_t index = IndexOf(name.GetString());
    if (index < 0)
        return false;
    // The later entries move up one place, keeping their order.
    for (uint32_t i = static_cast<uint32_t>(index); i + 1 < m_count; ++i)
        At(i) = std::move(At(i + 1));
    --m_count;
    if (m_count >= kInline)
        m_more.pop_back();
    else
        At(m_count) = TEntry();
    return true;
}

void CZelSIPParamMap::RemoveAll()
{
    for (uint32_t i = 0; i < m_count && i < kInline; ++i)
        m_inline[i] = TEntry();
    m_more.clear();
    m_count = 0;
}

const CQzString* CZelSIPParamMap::Find(const char* name) const
{
    const int32_t index = IndexOf(name);
    return index >= 0 ? &At(static_cast<uint32_t>(index)).value : nullptr;
}
