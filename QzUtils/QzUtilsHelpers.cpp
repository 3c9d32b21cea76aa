#include "QzUtils/QzUtilsHelpers.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "platform/random/QzPlatformRandom.h"
#include "platform/time/QzPlatformTime.h"

namespace
{

// Block header: the caller's size and the ledger that counts the block (or null),
// 16 bytes so the caller's pointer keeps the platform's strictest alignment.
struct alignas(16) BlockHeader {
    size_t size;
    CQzBlockLedger* ledger;
};
static_assert(sizeof(BlockHeader) == 16, "heap header must keep 16-byte alignment");

BlockHeader* HeaderOf(const void* block)
{
    return const_cast<BlockHeader*>(static_cast<const BlockHeader*>(block) - 1);
}

std::atomic<int32_t> g_helperUsers{0};
std::atomic<QzExitHook> g_exitHook{nullptr};

// Windows-1252 bytes 0x80 to 0x9F; the five undefined ones keep their C1 code point.
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

} // namespace

void* QzAlloc(size_t size)
{
    if (size > SIZE_MAX - sizeof(BlockHeader))
        return nullptr;
    void* raw = std::calloc(1, sizeof(BlockHeader) + size);
    if (raw == nullptr)
        return nullptr;
    auto* header = static_cast<BlockHeader*>(raw);
    header->size = size;
    return header + 1;
}

void* QzAllocArray(size_t count, size_t elementSize)
{
    if (elementSize != 0 && count > SIZE_MAX / elementSize)
        return nullptr;
    return QzAlloc(count * elementSize);
}

void* QzReAlloc(void* block, size_t newSize)
{
    if (block == nullptr)
        return QzAlloc(newSize);
    if (newSize > SIZE_MAX - sizeof(BlockHeader))
        return nullptr;
    BlockHeader* header = HeaderOf(block);
    size_t oldSize = header->size;
    void* raw = std::realloc(header, sizeof(BlockHeader) + newSize);
    if (raw == nullptr)
        return nullptr;
    header = static_cast<BlockHeader*>(raw);
    header->size = newSize;
    if (header->ledger != nullptr)
        header->ledger->Resized(oldSize, newSize);
    if (newSize > oldSize)
        std::memset(reinterpret_cast<uint8_t*>(header + 1) + oldSize, 0, newSize - oldSize);
    return header + 1;
}

void QzFree(void* block)
{
    if (block == nullptr)
        return;
    BlockHeader* header = HeaderOf(block);
    if (header->ledger != nullptr)
        header->ledger->Freed(header->size);
    std::free(header);
}

CQzBlockLedger* CQzBlockLedger::Create()
{
    return new (std::nothrow) CQzBlockLedger();
}

void CQzBlockLedger::AddRef()
{
    m_refs.fetch_add(1, std::memory_order_relaxed);
}

void CQzBlockLedger::Release()
{
    if (m_refs.fetch_sub(1, std::memory_order_acq_rel) == 1)
        delete this;
}

void* CQzBlockLedger::Alloc(size_t size)
{
    void* block = QzAlloc(size);
    if (block == nullptr)
        return nullptr;
    AddRef();
    m_blocks.fetch_add(1, std::memory_order_relaxed);
    m_bytes.fetch_add(size, std::memory_order_relaxed);
    HeaderOf(block)->ledger = this;
    return block;
}

void CQzBlockLedger::Resized(size_t oldSize, size_t newSize)
{
    m_bytes.fetch_add(newSize, std::memory_order_relaxed);
    m_bytes.fetch_sub(oldSize, std::memory_order_relaxed);
}

void CQzBlockLedger::Freed(size_t size)
{
    m_bytes.fetch_sub(size, std::memory_order_relaxed);
    m_blocks.fetch_sub(1, std::memory_order_relaxed);
    Release();
}

size_t QzBlockSize(const void* block)
{
    return block == nullptr ? 0 : HeaderOf(block)->size;
}

char* QzStrDup(const char* text)
{
    if (text == nullptr)
        return nullptr;
    size_t length = std::strlen(text);
    auto* copy = static_cast<char*>(QzAlloc(length + 1));
    if (copy != nullptr)
        std::memcpy(copy, text, length + 1);
    return copy;
}

char16_t QzAnsiCharToWide(uint8_t c)
{
    if (c >= 0x80 && c <= 0x9F)
        return kCp1252High[c - 0x80];
    return static_cast<char16_t>(c);
}

uint8_t QzWideCharToAnsi(char16_t c)
{
    if (c < 0x80 || (c >= 0xA0 && c <= 0xFF))
        return static_cast<uint8_t>(c);
    for (int i = 0; i < 32; ++i) {
        if (kCp1252High[i] == c)
            return static_cast<uint8_t>(0x80 + i);
    }
    return 0;
}

size_t QzDecodeUtf8(const uint8_t* p, size_t available, uint32_t* codePoint)
{
    if (available == 0 || p[0] < 0xC2 || p[0] > 0xF4)
        return p != nullptr && available != 0 && p[0] < 0x80 ? (*codePoint = p[0], 1) : 0;
    size_t length = p[0] < 0xE0 ? 2 : p[0] < 0xF0 ? 3 : 4;
    if (available < length)
        return 0;
    uint32_t value = p[0] & (0x7F >> length);
    for (size_t i = 1; i < length; ++i) {
        if ((p[i] & 0xC0) != 0x80)
            return 0;
        value = value << 6 | (p[i] & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    static const uint32_t kSmallest[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (value < kSmallest[length] || (value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF)
        return 0;
    *codePoint = value;
    return length;
}

char16_t* QzAnsiToWide(const char* text)
{
    if (text == nullptr)
        return nullptr;
    size_t n = std::strlen(text);
    // Never more UTF-16 units than bytes.
    auto* wide = static_cast<char16_t*>(QzAlloc(2 * (n + 1) + 4));
    if (wide == nullptr)
        return nullptr;
    const auto* bytes = reinterpret_cast<const uint8_t*>(text);
    size_t out = 0;
    for (size_t i = 0; i < n;) {
        uint32_t codePoint = 0;
        size_t used = QzDecodeUtf8(bytes + i, n - i, &codePoint);
        if (used == 0) {
            wide[out++] = QzAnsiCharToWide(bytes[i]);
            ++i;
            continue;
        }
        i += used;
        if (codePoint >= 0x10000) {
            codePoint -= 0x10000;
            wide[out++] = static_cast<char16_t>(0xD800 | (codePoint >> 10));
            wide[out++] = static_cast<char16_t>(0xDC00 | (codePoint & 0x3FF));
        } else {
            wide[out++] = static_cast<char16_t>(codePoint);
        }
    }
    return wide;
}

uint64_t QzGetTickCount64()
{
    // The machine's clock is already 64-bit and monotonic; no wrap to repair.
    return QzPlatformTickCountMs();
}

uint32_t QzGetOSClass()
{
    // Not one of the old Windows families: counters use real atomic operations.
    return 0;
}

int32_t QzInterlockedIncrement(volatile int32_t* counter)
{
    return std::atomic_ref<int32_t>(*const_cast<int32_t*>(counter)).fetch_add(1) + 1;
}

int32_t QzInterlockedDecrement(volatile int32_t* counter)
{
    return std::atomic_ref<int32_t>(*const_cast<int32_t*>(counter)).fetch_sub(1) - 1;
}

bool QzRandomBytes(void* buffer, size_t length)
{
    if (buffer == nullptr)
        return false;
    if (QzPlatformRandomBytes(buffer, length))
        return true;
    std::memset(buffer, 0, length);
    std::fputs("QzRandomBytes: the kernel's random source failed\n", stderr);
    return false;
}

uint32_t QzRandomRange(uint32_t high, uint32_t low)
{
    uint32_t r = 0;
    QzRandomBytes(&r, sizeof(r));
    uint32_t divisor = high - low;
    if (divisor == 0)
        divisor = 1;
    return r % divisor + low;
}

HRESULT QzCreateGuid(GUID* guid)
{
    if (guid == nullptr)
        return E_INVALIDARG;
    uint8_t bytes[16];
    if (!QzPlatformCreateGuid(bytes))
        return E_FAIL;
    std::memcpy(guid, bytes, sizeof(bytes));
    return S_OK;
}

void QzReverseCopy(void* destination, const void* source, size_t length)
{
    auto* d = static_cast<uint8_t*>(destination);
    const auto* s = static_cast<const uint8_t*>(source);
    for (size_t i = 0; i < length; ++i)
        d[i] = s[length - 1 - i];
}

void QzReverseBytes(void* destination, const void* source, size_t length)
{
    if (destination != nullptr && source != nullptr)
        QzReverseCopy(destination, source, length);
}

void QzUtilsHelpersInit()
{
    g_helperUsers.fetch_add(1);
}

void QzUtilsHelpersExit()
{
    if (g_helperUsers.fetch_sub(1) == 1) {
        QzExitHook hook = g_exitHook.load();
        if (hook != nullptr)
            hook();
    }
}

int32_t QzUtilsHelpersUsers()
{
    return g_helperUsers.load();
}

void QzSetLastExitHook(QzExitHook hook)
{
    g_exitHook.store(hook);
}
