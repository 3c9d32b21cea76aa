#pragma once
// Objects of one kind owned under a key each, visited in the order they came: the timer
// passes of dialogs and lines rely on that order. An object that is given a new key goes
// last, as if it came anew. Lookups go through a hash of the keys. Not locked.
#include <cstddef>
#include <list>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

template <class K, class T> class CZelOrderedOwner
{
  public:
    using TItems = std::list<std::unique_ptr<T>>;

    CZelOrderedOwner() = default;
    CZelOrderedOwner(const CZelOrderedOwner&) = delete;
    CZelOrderedOwner& operator=(const CZelOrderedOwner&) = delete;

    T* Find(const K& key) const
    {
        const auto found = m_byKey.find(key);
        return found == m_byKey.end() ? nullptr : found->second->get();
    }
    // Takes the object and puts it last; a key already held keeps its object and the one
    // offered is freed (null is returned then).
    T* Add(const K& key, std::unique_ptr<T> item)
    {
        if (item == nullptr || m_byKey.count(key) != 0)
            return nullptr;
        m_items.push_back(std::move(item));
        m_byKey.emplace(key, std::prev(m_items.end()));
        return m_items.back().get();
    }
    // The object of a key goes last under a new key that no other holds.
    bool Rekey(const K& key, const K& newKey)
    {
        const auto found = m_byKey.find(key);
        if (found == m_byKey.end() || m_byKey.count(newKey) != 0)
            return false;
        const auto position = found->second;
        m_byKey.erase(found);
        m_items.splice(m_items.end(), m_items, position);
        m_byKey.emplace(newKey, position);
        return true;
    }
    // The object leaves the container; the caller frees it (or not) once nothing of the
    // container refers to it.
    std::unique_ptr<T> Take(const K& key)
    {
        const auto found = m_byKey.find(key);
        if (found == m_byKey.end())
            return nullptr;
        std::unique_ptr<T> item = std::move(*found->second);
        m_items.erase(found->second);
        m_byKey.erase(found);
        return item;
    }
    // Every object is freed, in order; the container is empty before the first goes.
    void Clear()
    {
        TItems items;
        items.swap(m_items);
        m_byKey.clear();
        items.clear();
    }

    size_t Count() const { return m_items.size(); }
    bool IsEmpty() const { return m_items.empty(); }
    // The objects in order, to observe while a pass may add or remove some.
    std::vector<T*> Snapshot() const
    {
        std::vector<T*> out;
        out.reserve(m_items.size());
        for (const std::unique_ptr<T>& item : m_items)
            out.push_back(item.get());
        return out;
    }
    typename TItems::const_iterator begin() const { return m_items.begin(); }
    typename TItems::const_iterator end() const { return m_items.end(); }

  private:
    TItems m_items;
    std::unordered_map<K, typename TItems::iterator> m_byKey;
};
