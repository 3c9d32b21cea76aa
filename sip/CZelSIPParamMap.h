#pragma once
// URL parameters or URL headers: names to values, case-insensitive, kept in insertion
// order (the order in which they are written). Setting an existing name replaces its
// value in place. The first few entries live inside the map itself: a URL carries a
// handful, and reading one then costs no block of its own.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "QzUtils/CQzString.h"

class CZelSIPParamMap
{
  public:
    // A URL holds at most this many parameters (and as many headers): each look-up is
    // a walk over at most this many names, so reading hostile text stays linear.
    static constexpr uint32_t kMaxEntries = 64;

    // The inline entries are built only as they are used: an empty map costs no work.
    CZelSIPParamMap() noexcept {}
    CZelSIPParamMap(const CZelSIPParamMap& other);
    CZelSIPParamMap& operator=(const CZelSIPParamMap& other);
    // Takes the entries over; the other map is left empty.
    CZelSIPParamMap(CZelSIPParamMap&& other) noexcept;
    ~CZelSIPParamMap() { DestroyInline(); }

    // An empty name does nothing; an empty value removes the name unless keepEmpty.
    // False when a new name would pass kMaxEntries or the heap refused.
    bool Set(const CQzString& name, const CQzString& value, bool keepEmpty = false);
    bool Lookup(const CQzString& name, CQzString& value) const;
    CQzString Get(const CQzString& name) const;
    // Present and, unless allowEmpty, with a non-empty value.
    bool Has(const CQzString& name, bool allowEmpty = false) const;
    bool Remove(const CQzString& name);
    void RemoveAll()
    {
        DestroyInline();
        m_count = 0;
        m_more.reset();
    }
    uint32_t GetCount() const { return m_count; }
    bool IsEmpty() const { return m_count == 0; }

    // Without building a key string: the value of a name given as a literal, or null.
    // Inline, so that a literal's length is known when compiling.
    const CQzString* Find(const char* name) const { return Find(name, std::strlen(name)); }
    const CQzString* Find(const char* name, size_t length) const
    {
        const int32_t index = IndexOf(name, length);
        return index >= 0 ? &At(static_cast<uint32_t>(index)).value : nullptr;
    }
    // Sets name to value unless it is there with a non-empty value: a default. False as Set.
    bool SetDefault(const CQzString& name, const CQzString& value);
    // For a parser: the name as a span of the received text (no zero byte in it, not
    // empty); its string is made only when the name is new, and is a shared constant
    // for the usual names. False as Set.
    bool SetSpan(const char* name, size_t length, CQzString&& value);
    // The same with the value a span too (no zero byte in it, may be empty): its string
    // is made where it stays.
    bool SetSpan(const char* name, size_t length, const char* value, size_t valueLength);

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
    // Inline: a parser asks for each name it reads, and most names differ in length from
    // all the others. A stored name is never empty.
    int32_t IndexOf(const char* name, size_t length) const
    {
        const uint32_t inlineCount = m_count < kInline ? m_count : kInline;
        for (uint32_t i = 0; i < inlineCount; ++i)
            if (m_inline[i].name.GetLength() == length &&
                SameName(m_inline[i].name.GetPointer(), name, length))
                return static_cast<int32_t>(i);
        return m_count > kInline ? IndexOfMore(name, length) : -1;
    }
    int32_t IndexOfMore(const char* name, size_t length) const;
    // ASCII case-blind equality of two names of this length.
    static bool SameName(const char* stored, const char* name, size_t length);
    int32_t IndexOf(const CQzString& name) const { return IndexOf(name.GetString(), name.GetLength()); }
    // A new entry, its name and value made by the makers; false past kMaxEntries or when
    // the heap refused.
    template <class MakeName, class MakeValue> bool Append(MakeName&& makeName, MakeValue&& makeValue);
    // SetSpan with the value's string made by makeValue().
    template <class F> bool SetSpanWith(const char* name, size_t length, F&& makeValue);
    // Ends the life of the inline entries in use (not the count).
    void DestroyInline()
    {
        for (uint32_t i = 0; i < m_count && i < kInline; ++i)
            m_inline[i].~TEntry();
    }

    uint32_t m_count = 0;
    // Entries [0, min(m_count, kInline)) are alive; the others are raw room.
    union {
        TEntry m_inline[kInline];
    };
    // Entries past the inline ones; one pointer while there are none.
    std::unique_ptr<std::vector<TEntry>> m_more;
};
