#pragma once
// Doubly linked list whose nodes come from framework-heap blocks (ten nodes at a time
// unless the creator says otherwise). A position is a node handle; null is the end.
// Not locked: the owner guards it.
//
//   for (auto pos = list.GetHeadPosition(); pos != nullptr;) { T& v = list.GetNext(pos); ... }
//   for (T& v : list) { ... }
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <new>
#include <type_traits>
#include <utility>

#include "QzUtils/QzNodePool.h"

template <class T> class CQzList
{
  public:
    struct Node {
        Node* next;
        Node* prev;
        T value;
    };
    using Position = Node*;

    explicit CQzList(uint32_t blockSize = 10) : m_pool(blockSize) {}
    // Nodes laid out in an arena that outlives the list (see CQzNodePool::SetArena).
    CQzList(uint32_t blockSize, CQzStringArena* arena) : m_pool(blockSize) { m_pool.SetArena(arena); }
    CQzList(const CQzList& other) : m_pool(other.m_pool.GetBlockSize()) { CopyFrom(other); }
    CQzList& operator=(const CQzList& other)
    {
        if (this != &other) {
            RemoveAll();
            m_pool.SetBlockSize(other.m_pool.GetBlockSize());
            CopyFrom(other);
        }
        return *this;
    }
    virtual ~CQzList() { RemoveAll(); }

    uint32_t GetCount() const { return m_count; }
    bool IsEmpty() const { return m_count == 0; }

    // The new node, or null when the heap refused.
    Position AddTail(const T& value) { return Link(NewNode(value), m_tail, false); }
    Position AddTail(T&& value) { return Link(NewNode(std::move(value)), m_tail, false); }
    // A value made in place at the tail from these constructor arguments.
    template <class... U> Position EmplaceTail(U&&... arguments)
    {
        return Link(NewNode(std::forward<U>(arguments)...), m_tail, false);
    }
    Position AddHead(const T& value) { return Link(NewNode(value), m_head, true); }
    Position AddHead(T&& value) { return Link(NewNode(std::move(value)), m_head, true); }
    Position InsertBefore(Position position, const T& value) { return Link(NewNode(value), position, true); }
    Position InsertAfter(Position position, const T& value) { return Link(NewNode(value), position, false); }

    Position GetHeadPosition() const { return m_head; }
    Position GetTailPosition() const { return m_tail; }
    // The value at the position; the position moves to the next (previous) node.
    T& GetNext(Position& position)
    {
        Node* node = position;
        position = node->next;
        return node->value;
    }
    const T& GetNext(Position& position) const
    {
        Node* node = position;
        position = node->next;
        return node->value;
    }
    T& GetPrev(Position& position)
    {
        Node* node = position;
        position = node->prev;
        return node->value;
    }
    T& GetAt(Position position) { return position->value; }
    const T& GetAt(Position position) const { return position->value; }
    // Only on a list that is not empty.
    T& GetHead() { return m_head->value; }
    T& GetTail() { return m_tail->value; }

    // Removes the node; an emptied list frees all its memory.
    void RemoveAt(Position position)
    {
        if (position == nullptr)
            return;
        Unlink(position);
        DestroyNode(position);
    }
    // The head's value, removed; a default value on an empty list.
    T RemoveHead()
    {
        if (m_head == nullptr)
            return T();
        T value(std::move(m_head->value));
        RemoveAt(m_head);
        return value;
    }
    T RemoveTail()
    {
        if (m_tail == nullptr)
            return T();
        T value(std::move(m_tail->value));
        RemoveAt(m_tail);
        return value;
    }
    // The first node holding the value, from `after` (exclusive) or the head.
    Position Find(const T& value, Position after = nullptr) const
    {
        for (Node* node = after != nullptr ? after->next : m_head; node != nullptr; node = node->next) {
            if (node->value == value)
                return node;
        }
        return nullptr;
    }

    void RemoveAll()
    {
        Node* node = m_head;
        while (node != nullptr) {
            Node* next = node->next;
            node->~Node();
            node = next;
        }
        m_head = m_tail = nullptr;
        m_count = 0;
        m_pool.FreeAll();
    }

    template <class N, class V> class Iterator
    {
      public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = std::remove_const_t<V>;
        using difference_type = std::ptrdiff_t;
        using pointer = V*;
        using reference = V&;
        Iterator() = default;
        explicit Iterator(N* node) : m_node(node) {}
        V& operator*() const { return m_node->value; }
        V* operator->() const { return &m_node->value; }
        Iterator& operator++()
        {
            m_node = m_node->next;
            return *this;
        }
        Iterator operator++(int)
        {
            Iterator old = *this;
            m_node = m_node->next;
            return old;
        }
        bool operator==(const Iterator& other) const { return m_node == other.m_node; }

      private:
        N* m_node = nullptr;
    };
    Iterator<Node, T> begin() { return Iterator<Node, T>(m_head); }
    Iterator<Node, T> end() { return Iterator<Node, T>(nullptr); }
    Iterator<const Node, const T> begin() const { return Iterator<const Node, const T>(m_head); }
    Iterator<const Node, const T> end() const { return Iterator<const Node, const T>(nullptr); }

  private:
    // The value is made from the arguments right in the node.
    template <class... U> Node* NewNode(U&&... arguments)
    {
        void* raw = m_pool.Take();
        if (raw == nullptr)
            return nullptr;
        Node* node;
        try {
            node = new (raw) Node{nullptr, nullptr, T(std::forward<U>(arguments)...)};
        } catch (...) {
            m_pool.Give(raw);
            throw;
        }
        ++m_count;
        return node;
    }

    void DestroyNode(Node* node)
    {
        node->~Node();
        m_pool.Give(node);
        if (--m_count == 0)
            RemoveAll();
    }

    // Links before or after `position` (null: at the head or tail).
    Node* Link(Node* node, Node* position, bool before)
    {
        if (node == nullptr)
            return nullptr;
        if (position == nullptr)
            position = before ? m_head : m_tail;
        if (position == nullptr) {
            node->next = node->prev = nullptr;
            m_head = m_tail = node;
        } else if (before) {
            node->next = position;
            node->prev = position->prev;
            if (position->prev != nullptr)
                position->prev->next = node;
            else
                m_head = node;
            position->prev = node;
        } else {
            node->prev = position;
            node->next = position->next;
            if (position->next != nullptr)
                position->next->prev = node;
            else
                m_tail = node;
            position->next = node;
        }
        return node;
    }

    void Unlink(Node* node)
    {
        if (node->prev != nullptr)
            node->prev->next = node->next;
        else
            m_head = node->next;
        if (node->next != nullptr)
            node->next->prev = node->prev;
        else
            m_tail = node->prev;
    }

    void CopyFrom(const CQzList& other)
    {
        for (const Node* node = other.m_head; node != nullptr; node = node->next)
            AddTail(node->value);
    }

    Node* m_head = nullptr;
    Node* m_tail = nullptr;
    uint32_t m_count = 0;
    CQzNodePool<Node> m_pool;
};
