#include "sip/CZelSIPParamMap.h"

#include <cstring>
#include <new>

#include "sip/ZelSIPText.h"

namespace
{

inline char LowerAscii(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
}

// A stored name against a span, ASCII case-blind: the stored name is zero-terminated
// and never holds a zero byte, so no length needs asking.
inline bool NameEquals(const CQzString& stored, const char* name, size_t length)
{
    const char* text = stored.GetString();
    for (size_t i = 0; i < length; ++i)
        if (text[i] == 0 || LowerAscii(text[i]) != LowerAscii(name[i]))
            return false;
    return text[length] == 0;
}

} // namespace

CZelSIPParamMap::CZelSIPParamMap(const CZelSIPParamMap& other)
{
    *this = other;
}

// Each inline entry is built by moving its string pointers, not assigned.
template <size_t... I>
CZelSIPParamMap::CZelSIPParamMap(CZelSIPParamMap&& other, std::index_sequence<I...>) noexcept
    : m_count(other.m_count), m_inline{std::move(other.m_inline[I])...}, m_more(std::move(other.m_more))
{
    other.m_more.reset();
    other.m_count = 0;
}

CZelSIPParamMap::CZelSIPParamMap(CZelSIPParamMap&& other) noexcept
    : CZelSIPParamMap(std::move(other), std::make_index_sequence<kInline>())
{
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

int32_t CZelSIPParamMap::IndexOf(const char* name, size_t length) const
{
    for (uint32_t i = 0; i < m_count; ++i)
        if (NameEquals(At(i).name, name, length))
            return static_cast<int32_t>(i);
    return -1;
}

int32_t CZelSIPParamMap::IndexOf(const char* name) const
{
    return IndexOf(name, std::strlen(name));
}

bool CZelSIPParamMap::Append(CQzString&& name, CQzString&& value)
{
    if (m_count >= kMaxEntries)
        return false;
    if (m_count >= kInline) {
        try {
            if (m_more == nullptr)
                m_more = std::make_unique<std::vector<TEntry>>();
            m_more->push_back(TEntry());
        } catch (const std::bad_alloc&) {
            return false;
        }
    }
    TEntry& entry = At(m_count);
    entry.name = std::move(name);
    entry.value = std::move(value);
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
    const int32_t index = IndexOf(name.GetString());
    if (index >= 0) {
        At(static_cast<uint32_t>(index)).value = value;
        return true;
    }
    return Append(CQzString(name), CQzString(value));
}

bool CZelSIPParamMap::SetDefault(const CQzString& name, const CQzString& value)
{
    const int32_t index = IndexOf(name.GetString());
    if (index < 0)
        return Append(CQzString(name), CQzString(value));
    CQzString& current = At(static_cast<uint32_t>(index)).value;
    if (current.IsEmpty())
        current = value;
    return true;
}

bool CZelSIPParamMap::SetSpan(const char* name, size_t length, CQzString&& value)
{
    const int32_t index = IndexOf(name, length);
    if (index >= 0) {
        At(static_cast<uint32_t>(index)).value = std::move(value);
        return true;
    }
    if (m_count >= kMaxEntries)
        return false;
    return Append(ZelSpanToString(name, length), std::move(value));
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
    if (m_count >= kInline) {
        m_more->pop_back();
    } else {
        At(m_count).name.Empty();
        At(m_count).value.Empty();
    }
    return true;
}

void CZelSIPParamMap::RemoveAll()
{
    for (uint32_t i = 0; i < m_count && i < kInline; ++i) {
        m_inline[i].name.Empty();
        m_inline[i].value.Empty();
    }
    m_more.reset();
    m_count = 0;
}

const CQzString* CZelSIPParamMap::Find(const char* name) const
{
    const int32_t index = IndexOf(name);
    return index >= 0 ? &At(static_cast<uint32_t>(index)).value : nullptr;
}
