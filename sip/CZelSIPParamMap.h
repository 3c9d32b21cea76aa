#pragma once
// URL parameters or URL headers: names to values, case-insensitive, kept in insertion
// order (the order in which they are written). Setting an existing name replaces its
// value in place. The first few entries live inside the map itself: a URL carries a
// handful, and reading one then costs no block of its own.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "QzUtils/CQzString.h"

class CZelSIPParamMap
{
  public:
    // A URL holds at most this many parameters (and as many headers): each look-up is
    // a walk over at most this many names, so reading hostile text stays linear.
    static constexpr uint32_t kMaxEntries = 64;

    CZelSIPParamMap() = default;
    CZelSIPParamMap(const CZelSIPParamMap& other);
    CZelSIPParamMap& operator=(const CZelSIPParamMap& other);
    // Takes the entries over; the other map is left empty.
    CZelSIPParamMap(CZelSIPParamMap&& other) noexcept;

    // An empty name does nothing; an empty value removes the name unless keepEmpty.
    // False when a new name would pass kMaxEntries or the heap refused.
    bool Set(const CQzString& name, const CQzString& value, bool keepEmpty = false);
    bool Lookup(const CQzString& name, CQzString& value) const;
    CQzString Get(const CQzString& name) const;
    // Present and, unless allowEmpty, with a non-empty value.
    bool Has(const CQzString& name, bool allowEmpty = false) const;
    bool Remove(const CQzString& name);
    void RemoveAll();
    uint32_t GetCount() const { return m_count; }
    bool IsEmpty() const { return m_count == 0; }

    // Without building a key string: the value of a name given as a literal, or null.
    const CQzString* Find(const char* name) const;
    // Sets name to value unless it is there with a non-empty value: a default. False as Set.
    bool SetDefault(const CQzString& name, const CQzString& value);
    // For a parser: the name as a span of the received text (no zero byte in it, not
    // empty); its string is made only when the name is new. False as Set.
    bool SetSpan(const char* name, size_t length, CQzString&& value);

    // f(name, value) for every entry in order.
    template <class F> void ForEach(F&& f) const
    {
        for (uint32_t i = 0; i < m_count; ++i)
            f(At(i).name, At(i).value);
    }

  private:
    struct TEntry {
        CQzString name;
        CQzString value;
    };
    // A Via's branch, received, rport, transport and the default ttl fit.
    static constexpr uint32_t kInline = 5;

    TEntry& At(uint32_t i) { return i < kInline ? m_inline[i] : (*m_more)[i - kInline]; }
    const TEntry& At(uint32_t i) const { return i < kInline ? m_inline[i] : (*m_more)[i - kInline]; }
    template <size_t... I> CZelSIPParamMap(CZelSIPParamMap&& other, std::index_sequence<I...>) noexcept;
    int32_t IndexOf(const char* name, size_t length) const;
    int32_t IndexOf(const char* name) const;
    bool Append(CQzString&& name, CQzString&& value);

    uint32_t m_count = 0;
    TEntry m_inline[kInline];
    // Entries past the inline ones; one pointer while there are none.
    std::unique_ptr<std::vector<TEntry>> m_more;
};
