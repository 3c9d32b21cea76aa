#include "QzUtils/CQzNumberOccurranceTracker.h"

#include "QzUtils/QzUtilsHelpers.h"

namespace
{
constexpr uint32_t kRootEntries = 256;
constexpr uint32_t kMiddleEntries = 4096;
constexpr uint32_t kLeafBytes = 512;
} // namespace

bool CQzNumberOccurranceTracker::Init()
{
    if (m_root == nullptr)
        m_root = static_cast<uint8_t***>(QzAllocArray(kRootEntries, sizeof(uint8_t**)));
    return m_root != nullptr;
}

void CQzNumberOccurranceTracker::Free()
{
    if (m_root == nullptr)
        return;
    for (uint32_t i = 0; i < kRootEntries; ++i) {
        uint8_t** middle = m_root[i];
        if (middle == nullptr)
            continue;
        for (uint32_t j = 0; j < kMiddleEntries; ++j)
            QzFree(middle[j]);
        QzFree(middle);
    }
    QzFreeAndNull(&m_root);
}

bool CQzNumberOccurranceTracker::Reset()
{
    Free();
    return Init();
}

bool CQzNumberOccurranceTracker::Test(uint32_t number) const
{
    if (m_root == nullptr)
        return false;
    uint8_t** middle = m_root[number >> 24];
    if (middle == nullptr)
        return false;
    uint8_t* leaf = middle[(number >> 12) & 0xFFF];
    if (leaf == nullptr)
        return false;
    return (leaf[(number >> 3) & 0x1FF] >> (number & 7)) & 1;
}

bool CQzNumberOccurranceTracker::TestAndSet(uint32_t number)
{
    const bool seen = Test(number);
    if (seen || m_root == nullptr)
        return seen;
    uint8_t**& middle = m_root[number >> 24];
    if (middle == nullptr) {
        middle = static_cast<uint8_t**>(QzAllocArray(kMiddleEntries, sizeof(uint8_t*)));
        if (middle == nullptr)
            return false;
    }
    uint8_t*& leaf = middle[(number >> 12) & 0xFFF];
    if (leaf == nullptr) {
        leaf = static_cast<uint8_t*>(QzAlloc(kLeafBytes));
        if (leaf == nullptr)
            return false;
    }
    leaf[(number >> 3) & 0x1FF] = static_cast<uint8_t>(leaf[(number >> 3) & 0x1FF] | (1u << (number & 7)));
    return false;
}
