#pragma once
// The one implementation of reference counting and interface lookup.
//
// A counted class derives from CQzReference (directly, or behind an interface that is
// its first base) and answers QueryInterface for each interface it implements through a
// reference-helper member:
//
//   class CQzFoo : public IQzFoo, public CQzReference {
//   public:
//       QZ_FORWARD_REFERENCE();   // IQzFoo's six counting operations -> CQzReference
//       ... IQzFoo's own operations ...
//   private:
//       QZ_REFERENCE_HELPER(CQzFoo, IQzFoo);
//   };
//
// There is one count per object, whatever face is used. Objects are born with count 1
// (the creator's), are allocated from the framework heap by `new`, and are destroyed by
// the Release that takes the count to 0, on the calling thread.
#include <atomic>
#include <cstddef>

#include "QzUtils/IQzReference.h"

class CQzReferenceHelperBase;

// One link of an object's helper chain.
struct QzReferenceLink {
    CQzReferenceHelperBase* helper;
    QzReferenceLink* next;
};

// Links a helper directly behind the first link of a chain, so the helper linked last
// is asked first.
void QzLinkHelper(QzReferenceLink* first, QzReferenceLink* link);

// Compares a registry-style GUID text with an IID in memory: S_OK on a match, else
// E_NOINTERFACE. "{", "}" and "-" are skipped; any other non-hexadecimal character, a
// text with fewer or more than 16 bytes, or a differing byte fails.
HRESULT QzMatchInterfaceText(const char* guidText, const IID& iid);

class CQzReference : public IQzReference
{
  public:
    CQzReference();
    CQzReference(const CQzReference&) = delete;
    CQzReference& operator=(const CQzReference&) = delete;

    HRESULT QueryInterface(const IID& iid, void** out) override;
    int32_t AddRef() override;
    int32_t Release() override;
    int32_t Reference() override;
    int32_t Unreference() override;
    int32_t SelfDelete() override;
    virtual ~CQzReference();

    // The current count (for diagnostics and tests; racy by nature).
    int32_t GetReferenceCount() const { return m_count.load(std::memory_order_relaxed); }

    // Links a helper directly behind the first link, so the helper linked last is asked
    // first. Called by helper constructors.
    void LinkReferenceHelper(QzReferenceLink* link);
    QzReferenceLink* GetHelperChain() { return &m_firstLink; }

    // Framework objects live on the framework heap; `new` gives null when it refuses.
    static void* operator new(size_t size) noexcept;
    static void operator delete(void* block);

  private:
    std::atomic<int32_t> m_count;
    QzReferenceLink m_firstLink;
};

// The IUnknown-shaped helper that answers for one interface of its owner.
class CQzReferenceHelperBase
{
  public:
    CQzReferenceHelperBase(const CQzReferenceHelperBase&) = delete;
    CQzReferenceHelperBase& operator=(const CQzReferenceHelperBase&) = delete;

    // S_OK and the helper itself for IUnknown, S_OK and the owner's face for the helper's
    // own interface, else E_NOINTERFACE (also for a null out).
    virtual HRESULT QueryInterface(const IID& iid, void** out);
    virtual int32_t AddRef();
    virtual int32_t Release();

  protected:
    // The owner counts for the helper; the helper joins the owner's chain.
    CQzReferenceHelperBase(IQzReference* owner, QzReferenceLink* chain, void* face, const char* guidText);
    ~CQzReferenceHelperBase() = default;

  private:
    IQzReference* m_owner;
    void* m_face;
    const char* m_guidText;
    QzReferenceLink m_link;
};

// Helper for interface I (which declares QZ_DECLARE_IID) of an owner of class Owner.
template <class I> class CQzReferenceHelper final : public CQzReferenceHelperBase
{
  public:
    template <class Owner>
    explicit CQzReferenceHelper(Owner* owner)
        : CQzReferenceHelperBase(static_cast<CQzReference*>(owner),
                                 static_cast<CQzReference*>(owner)->GetHelperChain(),
                                 static_cast<void*>(static_cast<I*>(owner)), I::QzIIDText)
    {
    }
};

// A member helper for interface I of class Owner, named like _IFoo_ReferenceHelper.
#define QZ_REFERENCE_HELPER(Owner, I)                                                                        \
    CQzReferenceHelper<I> m_##I##_ReferenceHelper                                                            \
    {                                                                                                        \
        static_cast<Owner*>(this)                                                                            \
    }

// In a class whose first base is an interface and whose CQzReference lies behind it:
// the interface's six counting operations run on the one CQzReference part.
#define QZ_FORWARD_REFERENCE()                                                                               \
    HRESULT QueryInterface(const IID& iid, void** out) override                                              \
    {                                                                                                        \
        return CQzReference::QueryInterface(iid, out);                                                       \
    }                                                                                                        \
    int32_t AddRef() override                                                                                \
    {                                                                                                        \
        return CQzReference::AddRef();                                                                       \
    }                                                                                                        \
    int32_t Release() override                                                                               \
    {                                                                                                        \
        return CQzReference::Release();                                                                      \
    }                                                                                                        \
    int32_t Reference() override                                                                             \
    {                                                                                                        \
        return CQzReference::Reference();                                                                    \
    }                                                                                                        \
    int32_t Unreference() override                                                                           \
    {                                                                                                        \
        return CQzReference::Unreference();                                                                  \
    }                                                                                                        \
    int32_t SelfDelete() override                                                                            \
    {                                                                                                        \
        return CQzReference::SelfDelete();                                                                   \
    }

// Null-safe counting for holders.
inline int32_t QzAddRef(IQzReference* object)
{
    return object == nullptr ? 0 : object->AddRef();
}
template <class T> inline void QzReleaseAndNull(T** object)
{
    if (object != nullptr && *object != nullptr) {
        T* held = *object;
        *object = nullptr;
        held->Release();
    }
}
