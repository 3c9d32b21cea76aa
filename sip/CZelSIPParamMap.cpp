/*
 * Stores a URL's parameters or headers with the first kInline entries built in place inside a
 * union and any further ones in a heap vector made on first need; m_count spans both parts, so
 * index i is inline below kInline and vector slot i - kInline above it. Each look-up compares the
 * length first and then SameName's case-blind bytes. Set, SetDefault and SetSpan find an index and
 * either overwrite that entry's value or call Append, which runs the maker lambdas only once a
 * slot for the new entry exists. Remove shifts the later entries up and ends the life of whichever
 * slot falls off the end, so the entries stay contiguous in index order.
 */
#include "sip/CZelSIPParamMap.h"

#include <cstring>
#include <new>
#include <utility>

#include "sip/ZelSIPText.h"

bool CZelSIPParamMap::SameName(const char* stored, const char* name, size_t length)
{
    // Nearly always written the same way: two overlapping words first.
    if (length >= 4 && length <= 8) {
        // For lengths 4 to 8, the first four and the last four bytes together cover every byte,
        // overlapping when the length is under 8 (length 6 reads bytes 0–3 and 2–5), so two equal
        // word pairs mean the names are equal byte for byte; memcpy avoids unaligned reads.
        uint32_t a[2];
        uint32_t b[2];
        std::memcpy(&a[0], stored, 4);
        std::memcpy(&b[0], name, 4);
        std::memcpy(&a[1], stored + length - 4, 4);
        std::memcpy(&b[1], name + length - 4, 4);
        if (a[0] == b[0] && a[1] == b[1])
            return true;
    }
    // Reached for other lengths, or when the words differ only by case: each byte must be equal as
    // it is or after ZelLowerAscii, and the first pair that fails both tests ends the comparison.
    for (size_t i = 0; i < length; ++i)
        if (stored[i] != name[i] && ZelLowerAscii(stored[i]) != ZelLowerAscii(name[i]))
            return false;
    return true;
}

// The members start empty (count 0, null vector), so the assignment's RemoveAll destroys nothing
// and Set rebuilds every entry in order.
CZelSIPParamMap::CZelSIPParamMap(const CZelSIPParamMap& other)
{
    *this = other;
}

CZelSIPParamMap::CZelSIPParamMap(CZelSIPParamMap&& other) noexcept
    : m_count(other.m_count), m_more(std::move(other.m_more))
{
    // Only the live inline entries are move-constructed into this map's raw room; the heap entries
    // came over with m_more as a whole.
    for (uint32_t i = 0; i < m_count && i < kInline; ++i)
        new (&m_inline[i]) TEntry{std::move(other.m_inline[i].name), std::move(other.m_inline[i].value)};
    // The moved-from inline strings still need their destructors run, and the count must return to
    // 0, so that the other map is left valid and empty.
    other.RemoveAll();
}

CZelSIPParamMap& CZelSIPParamMap::operator=(const CZelSIPParamMap& other)
{
    if (this == &other)
        return *this;
    RemoveAll();
    // keepEmpty is true so entries with empty values are copied too; the source's names are
    // already distinct, so each Set appends rather than replaces.
    for (uint32_t i = 0; i < other.m_count; ++i)
        Set(other.At(i).name, other.At(i).value, true);
    return *this;
}

int32_t CZelSIPParamMap::IndexOfMore(const char* name, size_t length) const
{
    // Called only when m_count is above kInline; the index returned counts the inline entries too,
    // so At(i) reaches vector slot i - kInline.
    for (uint32_t i = kInline; i < m_count; ++i) {
        const CQzString& stored = (*m_more)[i - kInline].name;
        if (stored.GetLength() == length && SameName(stored.GetPointer(), name, length))
            return static_cast<int32_t>(i);
    }
    return -1;
}

// Each string is made straight into its entry by its maker.
template <class MakeName, class MakeValue>
bool CZelSIPParamMap::Append(MakeName&& makeName, MakeValue&& makeValue)
{
    // While inline room is free, the entry is placement-built there with no limit check, since
    // kInline is below kMaxEntries.
    if (m_count < kInline) {
        new (&m_inline[m_count]) TEntry{makeName(), makeValue()};
    } else {
        if (m_count >= kMaxEntries)
            return false;
        // bad_alloc while making the vector or growing it returns false before m_count changes, so
        // the map keeps its earlier entries.
        try {
            if (m_more == nullptr)
                m_more = std::make_unique<std::vector<TEntry>>();
            m_more->push_back(TEntry{makeName(), makeValue()});
        } catch (const std::bad_alloc&) {
            return false;
        }
    }
    // The count rises only once the entry exists, so DestroyInline and At never reach a slot that
    // was not built.
    ++m_count;
    return true;
}

bool CZelSIPParamMap::Set(const CQzString& name, const CQzString& value, bool keepEmpty)
{
    if (name.IsEmpty())
        return true;
    if (value.IsEmpty() && !keepEmpty) {
        Remove(name);
        return true;
    }
    const int32_t index = IndexOf(name);
    if (index >= 0) {
        // An existing name keeps its stored spelling and its place; only the value is replaced.
        At(static_cast<uint32_t>(index)).value = value;
        return true;
    }
    return Append([&] { return name; }, [&] { return value; });
}

bool CZelSIPParamMap::SetDefault(const CQzString& name, const CQzString& value)
{
    // Unlike Set, no empty name or empty value is filtered here: a missing name is appended even
    // with an empty value.
    const int32_t index = IndexOf(name);
    if (index < 0)
        return Append([&] { return name; }, [&] { return value; });
    CQzString& current = At(static_cast<uint32_t>(index)).value;
    if (current.IsEmpty())
        current = value;
    return true;
}

template <class F> bool CZelSIPParamMap::SetSpanWith(const char* name, size_t length, F&& makeValue)
{
    const int32_t index = IndexOf(name, length);
    if (index >= 0) {
        At(static_cast<uint32_t>(index)).value = makeValue();
        return true;
    }
    // Most names are a handful of known ones: shared, not copied.
    return Append(
        [=] {
            // Runs only when the name is new; a known name takes a copy of the shared constant
            // string, any other one is built from the span.
            const CQzString* constant = ZelSIPConstantText(name, length);
            return constant != nullptr ? CQzString(*constant) : ZelPlainSpanToString(name, length);
        },
        makeValue);
}

bool CZelSIPParamMap::SetSpan(const char* name, size_t length, CQzString&& value)
{
    // The value is moved out only when the maker runs, exactly once, into either the existing
    // entry or the new one.
    return SetSpanWith(name, length, [&value] { return std::move(value); });
}

bool CZelSIPParamMap::SetSpan(const char* name, size_t length, const char* value, size_t valueLength)
{
    return SetSpanWith(name, length, [=] { return ZelPlainSpanToString(value, valueLength); });
}

bool CZelSIPParamMap::Lookup(const CQzString& name, CQzString& value) const
{
    const int32_t index = IndexOf(name);
    if (index < 0)
        return false;
    value = At(static_cast<uint32_t>(index)).value;
    return true;
}

CQzString CZelSIPParamMap::Get(const CQzString& name) const
{
    const int32_t index = IndexOf(name);
    return index >= 0 ? At(static_cast<uint32_t>(index)).value : CQzString();
}

bool CZelSIPParamMap::Has(const CQzString& name, bool allowEmpty) const
{
    const int32_t index = IndexOf(name);
    return index >= 0 && (allowEmpty || !At(static_cast<uint32_t>(index)).value.IsEmpty());
}

bool CZelSIPParamMap::Remove(const CQzString& name)
{
    const int32_t index = IndexOf(name);
    if (index < 0)
        return false;
    // The later entries move up one place, keeping their order.
    for (uint32_t i = static_cast<uint32_t>(index); i + 1 < m_count; ++i)
        At(i) = std::move(At(i + 1));
    --m_count;
    // After the decrement m_count indexes the vacated last slot: at or past kInline it is the
    // vector's last element, else an inline entry. With 6 entries, removing any of them leaves
    // m_count at 5 and pops vector slot 0.
    if (m_count >= kInline)
        m_more->pop_back();
    else
        m_inline[m_count].~TEntry();
    return true;
}
