#pragma once
// The framework's lowest layer: heap, clock, random numbers, GUIDs and byte reversal.
#include <atomic>

#include "QzUtils/QzTypes.h"

// Framework heap. Every block is zero-filled; blocks handed between components come
// from here and are freed by their last owner.
void* QzAlloc(size_t size);
void* QzAllocArray(size_t count, size_t elementSize);
void* QzReAlloc(void* block, size_t newSize);
void QzFree(void* block);
size_t QzBlockSize(const void* block);

// Counts the framework-heap blocks a producer has handed out (through Alloc) that
// their receivers have not freed yet, so that the producer can hold back while too
// many are on their way. Blocks are freed with QzFree as ever; each keeps its ledger
// alive, so a ledger may outlive its producer.
class CQzBlockLedger
{
  public:
    // One reference, the caller's; null when the heap refused.
    static CQzBlockLedger* Create();
    void AddRef();
    void Release();

    void* Alloc(size_t size);
    uint64_t GetBlocks() const { return m_blocks.load(std::memory_order_relaxed); }
    uint64_t GetBytes() const { return m_bytes.load(std::memory_order_relaxed); }

    // Called by the heap.
    void Resized(size_t oldSize, size_t newSize);
    void Freed(size_t size);

  private:
    CQzBlockLedger() = default;
    ~CQzBlockLedger() = default;

    std::atomic<uint32_t> m_refs{1};
    std::atomic<uint64_t> m_blocks{0};
    std::atomic<uint64_t> m_bytes{0};
};

template <typename T> void QzFreeAndNull(T** variable)
{
    if (variable == nullptr)
        return;
    QzFree(const_cast<void*>(static_cast<const void*>(*variable)));
    *variable = nullptr;
}

char* QzStrDup(const char* text);
// Narrow text to UTF-16: narrow strings hold UTF-8; a byte that does not start a valid
// UTF-8 sequence is read as Windows-1252, so older text stays readable.
char16_t* QzAnsiToWide(const char* text);
// The code point of the UTF-8 sequence at p and its length in bytes; 0 when no valid
// sequence (shortest form, no surrogate, at most U+10FFFF) starts there.
size_t QzDecodeUtf8(const uint8_t* p, size_t available, uint32_t* codePoint);

// Windows-1252 <-> UTF-16 by a fixed table, independent of the process locale.
char16_t QzAnsiCharToWide(uint8_t c);
// 0 when the character has no Windows-1252 byte.
uint8_t QzWideCharToAnsi(char16_t c);

uint64_t QzGetTickCount64();
uint32_t QzGetOSClass();
int32_t QzInterlockedIncrement(volatile int32_t* counter);
int32_t QzInterlockedDecrement(volatile int32_t* counter);

// False (and the buffer zeroed) when the kernel gave no random bytes; a failure is
// never papered over with a predictable generator.
bool QzRandomBytes(void* buffer, size_t length);
uint32_t QzRandomRange(uint32_t high, uint32_t low);
HRESULT QzCreateGuid(GUID* guid);

void QzReverseCopy(void* destination, const void* source, size_t length);
void QzReverseBytes(void* destination, const void* source, size_t length);

void QzUtilsHelpersInit();
void QzUtilsHelpersExit();
int32_t QzUtilsHelpersUsers();

// Called by QzUtilsHelpersExit when the last user leaves (the error sinks register
// their release here), so this lowest layer depends on nothing above it.
using QzExitHook = void (*)();
void QzSetLastExitHook(QzExitHook hook);
