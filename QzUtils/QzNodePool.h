#pragma once
// Node pool shared by the list and the map: nodes come from framework-heap blocks of a
// fixed number of nodes, or from a string arena's, and are recycled through a free list.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "QzUtils/CQzString.h"
#include "QzUtils/QzUtilsHelpers.h"

template <class Node> class CQzNodePool
{
  public:
    explicit CQzNodePool(uint32_t blockSize) : m_blockSize(blockSize == 0 ? 1 : blockSize) {}
    CQzNodePool(const CQzNodePool&) = delete;
    CQzNodePool& operator=(const CQzNodePool&) = delete;
    ~CQzNodePool() { FreeAll(); }

    uint32_t GetBlockSize() const { return m_blockSize; }
    // Later blocks come from this arena (null: the heap), which must outlive them: its
    // owner frees every node before it clears the arena. Blocks of an arena are left to
    // it, so a pool emptied and filled again takes new ones there.
    void SetArena(CQzStringArena* arena) { m_arena = arena; }
    void SetBlockSize(uint32_t blockSize) { m_blockSize = blockSize == 0 ? 1 : blockSize; }

    // Raw zeroed storage for one node, or null when the heap refuses.
    void* Take()
    {
        if (m_free == nullptr && !Grow())
            return nullptr;
        FreeNode* node = m_free;
        m_free = node->next;
        std::memset(static_cast<void*>(node), 0, sizeof(Node));
        return node;
    }

    // Storage back on the free list (the node is already destroyed).
    void Give(void* node)
    {
        auto* free = static_cast<FreeNode*>(node);
        free->next = m_free;
        m_free = free;
    }

    // Frees every block; every node must have been destroyed.
    void FreeAll()
    {
        while (m_blocks != nullptr) {
            Block* next = m_blocks->next;
            if (!m_blocks->inArena)
                QzFree(m_blocks);
            m_blocks = next;
        }
        m_free = nullptr;
    }

  private:
    struct FreeNode {
        FreeNode* next;
    };
    struct Block {
        Block* next;
        bool inArena;
    };
    static_assert(sizeof(Node) >= sizeof(FreeNode), "a node holds a free-list link");
    static constexpr size_t kNodeAlign = alignof(Node) > alignof(FreeNode) ? alignof(Node)
                                                                           : alignof(FreeNode);
    static_assert(kNodeAlign <= 16, "the framework heap aligns to 16 bytes");
    static constexpr size_t kNodesOffset = (sizeof(Block) + kNodeAlign - 1) / kNodeAlign * kNodeAlign;

    bool Grow()
    {
        if (m_blockSize > (SIZE_MAX - kNodesOffset) / sizeof(Node))
            return false;
        const size_t size = kNodesOffset + size_t{m_blockSize} * sizeof(Node);
        // An arena aligns as a pointer.
        const bool inArena = m_arena != nullptr && kNodeAlign <= alignof(void*);
        auto* block = static_cast<Block*>(inArena ? m_arena->Allocate(size) : QzAlloc(size));
        if (block == nullptr)
            return false;
        block->inArena = inArena;
        block->next = m_blocks;
        m_blocks = block;
        // Push from the last node to the first, so the block's first node goes out first.
        auto* nodes = reinterpret_cast<uint8_t*>(block) + kNodesOffset;
        for (uint32_t i = m_blockSize; i-- > 0;) {
            auto* node = reinterpret_cast<FreeNode*>(nodes + size_t{i} * sizeof(Node));
            node->next = m_free;
            m_free = node;
        }
        return true;
    }

    FreeNode* m_free = nullptr;
    Block* m_blocks = nullptr;
    CQzStringArena* m_arena = nullptr;
    uint32_t m_blockSize;
};
