#pragma once
// Remembers which 32-bit numbers were seen, one bit per number, in a three-level bitmap
// allocated where numbers cluster (root by bits 31..24, middle tables by bits 23..12,
// 512-byte leaves by bits 11..0). Used to drop repeated frame serial numbers.
#include <cstdint>

class CQzNumberOccurranceTracker
{
  public:
    CQzNumberOccurranceTracker() = default;
    CQzNumberOccurranceTracker(const CQzNumberOccurranceTracker&) = delete;
    CQzNumberOccurranceTracker& operator=(const CQzNumberOccurranceTracker&) = delete;
    ~CQzNumberOccurranceTracker() { Free(); }

    // Allocates the root; false when the heap refused (nothing is then marked).
    bool Init();
    void Free();
    // Forgets every number.
    bool Reset();
    // Whether the number was marked before; marks it. Allocation failures are silent:
    // the number stays unmarked.
    bool TestAndSet(uint32_t number);
    bool Test(uint32_t number) const;

  private:
    uint8_t*** m_root = nullptr;
};
