#pragma once
// Chained hash map whose entries also stand on one ordered list, so iteration follows
// insertion order (unless an entry is moved). Keys: integers, enums, pointers, GUIDs and
// CQzString (optionally case-insensitive). 17 buckets and blocks of 10 entries unless
// the creator says otherwise; an empty map holds no memory. Not locked.
//
//   CQzListMap<CQzString, uint32_t> map(true);          // case-insensitive string keys
//   map.SetValue("Key", 5);                             // insert, or overwrite in place
//   for (auto& entry : map) use(entry.key, entry.value); // in insertion order
//
// SetAt keeps the value of an existing key (it only moves the entry in the order);
// write the value through the returned entry, or use SetValue.
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <new>
#include <type_traits>
#include <utility>

#include "QzUtils/CQzString.h"
#include "QzUtils/QzNodePool.h"

// Hash and equality by key kind.
template <class K> struct CQzMapKeyTraits {
    static_assert(std::is_integral_v<K> || std::is_enum_v<K> || std::is_pointer_v<K>,
                  "map keys are integers, enums, pointers, GUIDs or CQzString");
    static uint64_t Hash(const K& key, bool)
    {
        if constexpr (std::is_pointer_v<K>)
            return reinterpret_cast<uintptr_t>(key);
        else if constexpr (std::is_enum_v<K>)
            return static_cast<uint64_t>(static_cast<std::make_unsigned_t<std::underlying_type_t<K>>>(key));
        else
            return static_cast<uint64_t>(static_cast<std::make_unsigned_t<K>>(key));
    }
    static bool Equal(const K& a, const K& b, bool) { return a == b; }
};

template <> struct CQzMapKeyTraits<GUID> {
    static uint64_t Hash(const GUID& key, bool) { return key.Data1; }
    static bool Equal(const GUID& a, const GUID& b, bool) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }
};

// XOR fold of the first 8 characters (missing ones are 0), upper-cased for
// case-insensitive maps.
uint32_t QzHashStringKey(const char* text, bool ignoreCase);

template <> struct CQzMapKeyTraits<CQzString> {
    static uint64_t Hash(const CQzString& key, bool ignoreCase)
    {
        return QzHashStringKey(key.GetString(), ignoreCase);
    }
    static bool Equal(const CQzString& a, const CQzString& b, bool ignoreCase)
    {
        return a.Compare(b, ignoreCase) == 0;
    }
};

// Traits whose kKeepsHash is true have each entry keep its key's hash: a look-up then
// reads only the keys whose hashes match, not every key in the bucket (for a large map
// whose keys are spread over memory and cost a cache miss each).
template <class T> constexpr bool QzKeepsHash()
{
    if constexpr (requires { T::kKeepsHash; })
        return T::kKeepsHash;
    else
        return false;
}
struct CQzNoKeptHash {
};

// A is the type through which values are passed in (CQzListMap2 names it); T gives
// the hash and the equality of keys.
template <class K, class V, class A = const V&, class T = CQzMapKeyTraits<K>> class CQzListMap
{
    static constexpr bool kKeepsHash = QzKeepsHash<T>();

  public:
    struct CAssoc {
        CAssoc* chainNext;
        K key;
        V value;
        CAssoc* orderPrev;
        CAssoc* orderNext;
        [[no_unique_address]] std::conditional_t<kKeepsHash, uint64_t, CQzNoKeptHash> hash{};
        CAssoc* GetNext() const { return orderNext; } // in the map's order
        CAssoc* GetPrev() const { return orderPrev; }
    };

    explicit CQzListMap(uint32_t bucketCount = 17, uint32_t blockSize = 10)
        : m_bucketCount(bucketCount == 0 ? 1 : bucketCount), m_pool(blockSize)
    {
    }
    // String keys only: (case-insensitive, bucket count, block size).
    template <class B>
    requires(std::same_as<B, bool>&& std::same_as<K, CQzString>) explicit CQzListMap(
        B caseInsensitive, uint32_t bucketCount = 17, uint32_t blockSize = 10)
        : m_bucketCount(bucketCount == 0 ? 1 : bucketCount), m_pool(blockSize),
          m_caseInsensitive(caseInsensitive)
    {
    }
    CQzListMap(const CQzListMap& other)
        : m_bucketCount(other.m_bucketCount), m_pool(other.m_pool.GetBlockSize()),
          m_caseInsensitive(other.m_caseInsensitive)
    {
        CopyFrom(other);
    }
    CQzListMap& operator=(const CQzListMap& other)
    {
        if (this != &other) {
            RemoveAll();
            m_bucketCount = other.m_bucketCount;
            m_pool.SetBlockSize(other.m_pool.GetBlockSize());
            m_caseInsensitive = other.m_caseInsensitive;
            CopyFrom(other);
        }
        return *this;
    }
    virtual ~CQzListMap() { RemoveAll(); }

    // Entries made from now on are laid out in this arena (null: the heap), which must
    // outlive them (see CQzNodePool::SetArena).
    void SetEntryArena(CQzStringArena* arena) { m_pool.SetArena(arena); }

    uint32_t GetCount() const { return m_count; }
    bool IsEmpty() const { return m_count == 0; }
    uint32_t GetBucketCount() const { return m_bucketCount; }
    bool IsCaseInsensitive() const { return m_caseInsensitive; }
    bool HasBuckets() const { return m_buckets != nullptr; }

    uint32_t BucketOf(const K& key) const { return BucketOfHash(T::Hash(key, m_caseInsensitive)); }

    // Spreads the entries over a new number of buckets (their order stays). For a map
    // about to take many more entries than its buckets suit. False when the heap refused.
    bool InitHashTable(uint32_t bucketCount)
    {
        if (bucketCount == 0 || bucketCount == m_bucketCount)
            return true;
        if (m_buckets != nullptr) {
            auto** buckets = static_cast<CAssoc**>(QzAllocArray(bucketCount, sizeof(CAssoc*)));
            if (buckets == nullptr)
                return false;
            QzFree(m_buckets);
            m_buckets = buckets;
        }
        m_bucketCount = bucketCount;
        if (m_buckets != nullptr) {
            for (CAssoc* entry = m_orderHead; entry != nullptr; entry = entry->orderNext) {
                CAssoc** head = &m_buckets[BucketOfEntry(entry)];
                entry->chainNext = *head;
                *head = entry;
            }
        }
        return true;
    }

    // The entry of a key, or null; the key's bucket in *bucket when asked.
    CAssoc* GetAssocAt(const K& key, uint32_t* bucket = nullptr) const
    {
        uint64_t hash = 0;
        return Find(key, &hash, bucket);
    }
    bool Lookup(const K& key, V& value) const
    {
        CAssoc* entry = GetAssocAt(key);
        if (entry == nullptr)
            return false;
        value = entry->value;
        return true;
    }
    bool Contains(const K& key) const { return GetAssocAt(key) != nullptr; }

    // Inserts the key at (position, before) in the order: no position and before false
    // appends at the tail. An existing key keeps its value and is moved there instead
    // (unless it is the position itself). Null when the heap refused.
    CAssoc* SetAt(const K& key, A value, CAssoc* position = nullptr, bool before = false)
    {
        uint64_t hash = 0;
        uint32_t bucket = 0;
        CAssoc* entry = Find(key, &hash, &bucket);
        if (entry != nullptr) {
            MoveAssoc(entry, position, before);
            return entry;
        }
        return Insert(key, value, hash, bucket, position, before);
    }

    // Inserts at the tail, or overwrites the value of an existing key in its place.
    CAssoc* SetValue(const K& key, A value) { return SetValue(key, value, HashOf(key)); }

    // For a caller putting many keys in at once, so that the look-ups of several keys
    // wait for memory together instead of one after the other: a key's hash, then the
    // fetch of its bucket started, then of the bucket's first entry, then SetValue with
    // the hash given (which must be the key's HashOf, taken since the last
    // InitHashTable).
    uint64_t HashOf(const K& key) const { return T::Hash(key, m_caseInsensitive); }
    void PrefetchBucket(uint64_t hash) const
    {
        if (m_buckets != nullptr)
            __builtin_prefetch(&m_buckets[BucketOfHash(hash)]);
    }
    void PrefetchChain(uint64_t hash) const
    {
        if (m_buckets != nullptr)
            __builtin_prefetch(m_buckets[BucketOfHash(hash)]);
    }
    CAssoc* SetValue(const K& key, A value, uint64_t hash)
    {
        uint32_t bucket = 0;
        CAssoc* entry = FindHashed(key, hash, &bucket);
        if (entry != nullptr) {
            entry->value = value;
            return entry;
        }
        return Insert(key, value, hash, bucket, nullptr, false);
    }

  private:
    uint32_t BucketOfHash(uint64_t hash) const { return static_cast<uint32_t>(hash % m_bucketCount); }
    uint32_t BucketOfEntry(const CAssoc* entry) const
    {
        if constexpr (kKeepsHash)
            return BucketOfHash(entry->hash);
        else
            return BucketOf(entry->key);
    }

    // The entry of a key, or null; its hash and bucket in *hash and *bucket when asked.
    CAssoc* Find(const K& key, uint64_t* hash, uint32_t* bucket) const
    {
        *hash = T::Hash(key, m_caseInsensitive);
        return FindHashed(key, *hash, bucket);
    }
    CAssoc* FindHashed(const K& key, uint64_t hash, uint32_t* bucket) const
    {
        uint32_t index = BucketOfHash(hash);
        if (bucket != nullptr)
            *bucket = index;
        if (m_buckets == nullptr)
            return nullptr;
        for (CAssoc* entry = m_buckets[index]; entry != nullptr; entry = entry->chainNext) {
            if constexpr (kKeepsHash) {
                if (entry->hash != hash)
                    continue;
            }
            if (T::Equal(entry->key, key, m_caseInsensitive))
                return entry;
        }
        return nullptr;
    }

    // A new entry for a key the map does not hold, into the bucket Find gave.
    CAssoc* Insert(const K& key, A value, uint64_t hash, uint32_t bucket, CAssoc* position, bool before)
    {
        CAssoc* entry = nullptr;
        if (m_buckets == nullptr) {
            m_buckets = static_cast<CAssoc**>(QzAllocArray(m_bucketCount, sizeof(CAssoc*)));
            if (m_buckets == nullptr)
                return nullptr;
        }
        void* raw = m_pool.Take();
        if (raw == nullptr) {
            if (m_count == 0)
                RemoveAll();
            return nullptr;
        }
        try {
            entry = new (raw) CAssoc{nullptr, key, value, nullptr, nullptr};
        } catch (...) {
            m_pool.Give(raw);
            if (m_count == 0)
                RemoveAll();
            throw;
        }
        if constexpr (kKeepsHash)
            entry->hash = hash;
        ++m_count;
        entry->chainNext = m_buckets[bucket];
        m_buckets[bucket] = entry;
        LinkOrder(entry, position, before);
        return entry;
    }

  public:
    bool RemoveKey(const K& key)
    {
        CAssoc* entry = GetAssocAt(key);
        if (entry == nullptr)
            return false;
        RemoveAssoc(entry);
        return true;
    }

    // Removes an entry of this map (e.g. while iterating: take GetNext first).
    void RemoveAssoc(CAssoc* entry)
    {
        if (entry == nullptr || m_buckets == nullptr)
            return;
        CAssoc** link = &m_buckets[BucketOfEntry(entry)];
        while (*link != nullptr && *link != entry)
            link = &(*link)->chainNext;
        if (*link == nullptr)
            return; // not ours
        *link = entry->chainNext;
        UnlinkOrder(entry);
        entry->~CAssoc();
        m_pool.Give(entry);
        if (--m_count == 0)
            RemoveAll();
    }

    // Moves an entry to (position, before) in the order; nothing when position is the
    // entry itself.
    void MoveAssoc(CAssoc* entry, CAssoc* position, bool before)
    {
        if (entry == nullptr || entry == position)
            return;
        UnlinkOrder(entry);
        LinkOrder(entry, position, before);
    }

    CAssoc* GetHeadAssoc() const { return m_orderHead; }
    CAssoc* GetTailAssoc() const { return m_orderTail; }

    void RemoveAll()
    {
        CAssoc* entry = m_orderHead;
        while (entry != nullptr) {
            CAssoc* next = entry->orderNext;
            entry->~CAssoc();
            entry = next;
        }
        QzFreeAndNull(&m_buckets);
        m_count = 0;
        m_orderHead = m_orderTail = nullptr;
        m_pool.FreeAll();
    }

    template <class E> class Iterator
    {
      public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = std::remove_const_t<E>;
        using difference_type = std::ptrdiff_t;
        using pointer = E*;
        using reference = E&;
        Iterator() = default;
        explicit Iterator(E* entry) : m_entry(entry) {}
        E& operator*() const { return *m_entry; }
        E* operator->() const { return m_entry; }
        Iterator& operator++()
        {
            m_entry = m_entry->orderNext;
            return *this;
        }
        Iterator operator++(int)
        {
            Iterator old = *this;
            m_entry = m_entry->orderNext;
            return old;
        }
        bool operator==(const Iterator& other) const { return m_entry == other.m_entry; }

      private:
        E* m_entry = nullptr;
    };
    Iterator<CAssoc> begin() { return Iterator<CAssoc>(m_orderHead); }
    Iterator<CAssoc> end() { return Iterator<CAssoc>(nullptr); }
    Iterator<const CAssoc> begin() const { return Iterator<const CAssoc>(m_orderHead); }
    Iterator<const CAssoc> end() const { return Iterator<const CAssoc>(nullptr); }

  private:
    void LinkOrder(CAssoc* entry, CAssoc* position, bool before)
    {
        entry->orderPrev = entry->orderNext = nullptr;
        if (m_orderHead == nullptr) {
            m_orderHead = m_orderTail = entry;
        } else if (position == nullptr) {
            if (before)
                LinkBefore(entry, m_orderHead);
            else
                LinkAfter(entry, m_orderTail);
        } else if (position == m_orderHead && before) {
            LinkBefore(entry, m_orderHead);
        } else if (position != m_orderTail && !before) {
            LinkAfter(entry, position);
        } else if (before || position != m_orderTail) {
            LinkBefore(entry, position);
        } else {
            LinkAfter(entry, m_orderTail);
        }
    }

    void LinkBefore(CAssoc* entry, CAssoc* position)
    {
        entry->orderNext = position;
        entry->orderPrev = position->orderPrev;
        if (position->orderPrev != nullptr)
            position->orderPrev->orderNext = entry;
        else
            m_orderHead = entry;
        position->orderPrev = entry;
    }

    void LinkAfter(CAssoc* entry, CAssoc* position)
    {
        entry->orderPrev = position;
        entry->orderNext = position->orderNext;
        if (position->orderNext != nullptr)
            position->orderNext->orderPrev = entry;
        else
            m_orderTail = entry;
        position->orderNext = entry;
    }

    void UnlinkOrder(CAssoc* entry)
    {
        if (entry->orderPrev != nullptr)
            entry->orderPrev->orderNext = entry->orderNext;
        else if (m_orderHead == entry)
            m_orderHead = entry->orderNext;
        if (entry->orderNext != nullptr)
            entry->orderNext->orderPrev = entry->orderPrev;
        else if (m_orderTail == entry)
            m_orderTail = entry->orderPrev;
        entry->orderPrev = entry->orderNext = nullptr;
    }

    void CopyFrom(const CQzListMap& other)
    {
        for (const CAssoc* entry = other.m_orderHead; entry != nullptr; entry = entry->orderNext)
            SetAt(entry->key, entry->value);
    }

    CAssoc** m_buckets = nullptr;
    uint32_t m_bucketCount;
    uint32_t m_count = 0;
    CQzNodePool<CAssoc> m_pool;
    bool m_caseInsensitive = false;
    CAssoc* m_orderHead = nullptr;
    CAssoc* m_orderTail = nullptr;
};

// The same map with a separate type A for passing values in.
template <class K, class V, class A> using CQzListMap2 = CQzListMap<K, V, A>;
