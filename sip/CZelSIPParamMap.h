#pragma once
// URL parameters or URL headers: names to values, case-insensitive, kept in insertion
// order (the order in which they are written). Setting an existing name replaces its
// value in place.
#include <cstdint>

#include "QzUtils/CQzListMap.h"
#include "QzUtils/CQzString.h"

class CZelSIPParamMap
{
  public:
    // A URL holds at most this many parameters (and as many headers): lookups in one
    // bucket chain then stay short, so reading hostile text stays linear.
    static constexpr uint32_t kMaxEntries = 64;

    CZelSIPParamMap() : m_map(true, 17, 10) {}

    // An empty name does nothing; an empty value removes the name unless keepEmpty.
    // False when a new name would pass kMaxEntries or the heap refused.
    bool Set(const CQzString& name, const CQzString& value, bool keepEmpty = false);
    bool Lookup(const CQzString& name, CQzString& value) const;
    CQzString Get(const CQzString& name) const;
    // Present and, unless allowEmpty, with a non-empty value.
    bool Has(const CQzString& name, bool allowEmpty = false) const;
    bool Remove(const CQzString& name) { return m_map.RemoveKey(name); }
    void RemoveAll() { m_map.RemoveAll(); }
    uint32_t GetCount() const { return m_map.GetCount(); }
    bool IsEmpty() const { return m_map.IsEmpty(); }

    // Without building a key string: the value of a name given as a literal, or null.
    const CQzString* Find(const char* name) const;

    // f(name, value) for every entry in order.
    template <class F> void ForEach(F&& f) const
    {
        for (const auto& entry : m_map)
            f(entry.key, entry.value);
    }

  private:
    CQzListMap<CQzString, CQzString> m_map;
};
