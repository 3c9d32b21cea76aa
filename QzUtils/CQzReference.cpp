#include "QzUtils/CQzReference.h"

#include "QzUtils/QzUtilsHelpers.h"

namespace
{

int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

} // namespace

HRESULT QzMatchInterfaceText(const char* guidText, const IID& iid)
{
    if (guidText == nullptr)
        return E_NOINTERFACE;
    // The first three fields sit little-endian in memory; the text writes them big-endian.
    static constexpr int kMemoryIndex[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
    const auto* memory = reinterpret_cast<const uint8_t*>(&iid);
    int byteIndex = 0;
    int high = -1;
    for (const char* p = guidText; *p != '\0'; ++p) {
        if (*p == '{' || *p == '}' || *p == '-')
            continue;
        int nibble = HexValue(*p);
        if (nibble < 0 || byteIndex == 16)
            return E_NOINTERFACE;
        if (high < 0) {
            high = nibble;
            continue;
        }
        if (memory[kMemoryIndex[byteIndex]] != static_cast<uint8_t>((high << 4) | nibble))
            return E_NOINTERFACE;
        high = -1;
        ++byteIndex;
    }
    return byteIndex == 16 && high < 0 ? S_OK : E_NOINTERFACE;
}

CQzReference::CQzReference() : m_count(1), m_firstLink{nullptr, nullptr} {}

CQzReference::~CQzReference()
{
    m_count.store(0, std::memory_order_relaxed);
}

HRESULT CQzReference::QueryInterface(const IID& iid, void** out)
{
    if (out == nullptr)
        return E_NOINTERFACE;
    if (iid == IID_IUnknown) {
        *out = static_cast<IQzReference*>(this);
        return S_OK;
    }
    for (QzReferenceLink* link = &m_firstLink; link != nullptr; link = link->next) {
        if (link->helper == nullptr)
            continue;
        HRESULT hr = link->helper->QueryInterface(iid, out);
        if (hr >= 0)
            return hr;
    }
    return E_NOINTERFACE;
}

int32_t CQzReference::AddRef()
{
    return Reference();
}

int32_t CQzReference::Release()
{
    return Unreference();
}

int32_t CQzReference::Reference()
{
    return m_count.fetch_add(1, std::memory_order_relaxed) + 1;
}

int32_t CQzReference::Unreference()
{
    int32_t count = m_count.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (count == 0)
        SelfDelete();
    return count;
}

int32_t CQzReference::SelfDelete()
{
    delete this;
    return 0;
}

void QzLinkHelper(QzReferenceLink* first, QzReferenceLink* link)
{
    if (first == nullptr || link == nullptr)
        return;
    link->next = first->next;
    first->next = link;
}

void CQzReference::LinkReferenceHelper(QzReferenceLink* link)
{
    QzLinkHelper(&m_firstLink, link);
}

void* CQzReference::operator new(size_t size) noexcept
{
    return QzAlloc(size);
}

void CQzReference::operator delete(void* block)
{
    QzFree(block);
}

CQzReferenceHelperBase::CQzReferenceHelperBase(IQzReference* owner, QzReferenceLink* chain, void* face,
                                               const char* guidText)
    : m_owner(owner), m_face(face), m_guidText(guidText), m_link{this, nullptr}
{
    QzLinkHelper(chain, &m_link);
}

HRESULT CQzReferenceHelperBase::QueryInterface(const IID& iid, void** out)
{
    if (out == nullptr)
        return E_NOINTERFACE;
    if (iid == IID_IUnknown) {
        *out = this;
        return S_OK;
    }
    if (QzMatchInterfaceText(m_guidText, iid) == S_OK) {
        *out = m_face;
        return S_OK;
    }
    return E_NOINTERFACE;
}

int32_t CQzReferenceHelperBase::AddRef()
{
    return m_owner == nullptr ? 0 : m_owner->Reference();
}

int32_t CQzReferenceHelperBase::Release()
{
    return m_owner == nullptr ? 0 : m_owner->Unreference();
}
