#include "QzUtils/CQzString.h"
#include "QzUtils/QzWipe.h"

#include <atomic>
#include <cctype>
#include <charconv>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <locale.h>

#include "QzUtils/QzUtilsHelpers.h"

namespace
{

using Header = CQzString::Header;

constexpr uint32_t kMaxLength = CQzString::kMaxLength;

constexpr int32_t kConstantRefs = CQzString::kConstantRefs;
constexpr int32_t kArenaRefs = CQzString::kArenaRefs;

// Counted blocks only: a constant or arena block is never freed by its strings.
bool IsCounted(const CQzString::Header* header)
{
    return header->refs < kArenaRefs;
}

uint32_t CapacityFor(uint32_t n)
{
    return ((n + 7u) & ~7u) + 1u;
}

Header* HeaderOfText(char* text)
{
    return text == nullptr ? nullptr : reinterpret_cast<Header*>(text) - 1;
}

char* TextOfHeader(Header* header)
{
    return reinterpret_cast<char*>(header + 1);
}

// A new unshared block for `length` characters (all zero), or null.
char* NewBlock(uint32_t length)
{
    if (length == 0 || length > kMaxLength)
        return nullptr;
    uint32_t capacity = CapacityFor(length);
    auto* header = static_cast<Header*>(QzAlloc(sizeof(Header) + capacity));
    if (header == nullptr)
        return nullptr;
    header->refs = 1;
    header->capacity = capacity;
    header->length = 0;
    header->wideStale = 1;
    header->wide = nullptr;
    return TextOfHeader(header);
}

char LowerAscii(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

char UpperAscii(char c)
{
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

bool SameChar(char a, char b, bool ignoreCase)
{
    return ignoreCase ? LowerAscii(a) == LowerAscii(b) : a == b;
}

bool SameBytes(const char* a, const char* b, size_t n, bool ignoreCase)
{
    for (size_t i = 0; i < n; ++i) {
        if (!SameChar(a[i], b[i], ignoreCase))
            return false;
    }
    return true;
}

int32_t CompareTexts(const char* a, const char* b, bool ignoreCase)
{
    for (;; ++a, ++b) {
        auto ca = static_cast<unsigned char>(ignoreCase ? LowerAscii(*a) : *a);
        auto cb = static_cast<unsigned char>(ignoreCase ? LowerAscii(*b) : *b);
        if (ca != cb)
            return ca < cb ? -1 : 1;
        if (ca == 0)
            return 0;
    }
}

bool InSet(const char* set, char c, bool ignoreCase)
{
    for (const char* p = set; *p != '\0'; ++p) {
        if (SameChar(*p, c, ignoreCase))
            return true;
    }
    return false;
}

// The process-independent "C" locale for formatting.
locale_t CLocale()
{
    static locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return locale;
}

class CScopedCLocale
{
  public:
    CScopedCLocale() : m_old(CLocale() != nullptr ? uselocale(CLocale()) : nullptr) {}
    ~CScopedCLocale()
    {
        if (m_old != nullptr)
            uselocale(m_old);
    }

  private:
    locale_t m_old;
};

// A format that could write through a pointer argument (%n) is refused.
bool HasWriteConversion(const char* format)
{
    for (const char* p = format; *p != '\0'; ++p) {
        if (*p != '%')
            continue;
        ++p;
        if (*p == '%')
            continue;
        // Whatever stands between the '%' and the conversion (flags, widths, any length
        // modifier the runtime knows or not), a conversion ending in 'n' writes.
        while (*p != '\0' &&
               (!std::isalpha(static_cast<unsigned char>(*p)) || std::strchr("hlLqjztZIw", *p) != nullptr))
            ++p;
        if (*p == 'n')
            return true;
        if (*p == '\0')
            break;
    }
    return false;
}

template <class T> size_t DecimalText(char (&buffer)[32], T value)
{
    auto result = std::to_chars(buffer, buffer + sizeof(buffer), value);
    return static_cast<size_t>(result.ptr - buffer);
}

// The text of "%f": six decimals, a point whatever the locale.
size_t FixedText(char (&buffer)[400], double value)
{
    auto result = std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::fixed, 6);
    if (result.ec != std::errc())
        return 0;
    return static_cast<size_t>(result.ptr - buffer);
}

size_t GuidText(char (&buffer)[40], const GUID& guid)
{
    int n =
        std::snprintf(buffer, sizeof(buffer), "{%08X-%04hX-%04hX-%02hX%02hX-%02hX%02hX%02hX%02hX%02hX%02hX}",
                      static_cast<unsigned>(guid.Data1), guid.Data2, guid.Data3,
                      static_cast<unsigned short>(guid.Data4[0]), static_cast<unsigned short>(guid.Data4[1]),
                      static_cast<unsigned short>(guid.Data4[2]), static_cast<unsigned short>(guid.Data4[3]),
                      static_cast<unsigned short>(guid.Data4[4]), static_cast<unsigned short>(guid.Data4[5]),
                      static_cast<unsigned short>(guid.Data4[6]), static_cast<unsigned short>(guid.Data4[7]));
    return n > 0 ? static_cast<size_t>(n) : 0;
}

} // namespace

// ---- construction and assignment ----

CQzString::CQzString(const char* text)
{
    if (text != nullptr)
        AssignText(text, std::strlen(text));
}

// Trades an arena block for a block of its own (empty when the heap refused).
void CQzString::DetachFromArena()
{
    const char* text = m_text;
    m_text = nullptr;
    AssignBytes(text, HeaderOfText(const_cast<char*>(text))->length);
}

CQzString::CQzString(char c, int32_t count)
{
    if (count < 1 || c == '\0' || static_cast<uint32_t>(count) > kMaxLength)
        return;
    char* text = NewBlock(static_cast<uint32_t>(count));
    if (text == nullptr)
        return;
    std::memset(text, c, static_cast<size_t>(count));
    HeaderOfText(text)->length = static_cast<uint32_t>(count);
    m_text = text;
}

CQzString::CQzString(int32_t value)
{
    *this = value;
}

CQzString::CQzString(uint32_t value)
{
    *this = value;
}

CQzString::CQzString(double value)
{
    *this = value;
}

CQzString::CQzString(const GUID& guid)
{
    *this = guid;
}

CQzString::CQzString(uint64_t value)
{
    *this = value;
}

CQzString& CQzString::operator=(const char* text)
{
    if (text != nullptr)
        AssignText(text, std::strlen(text));
    return *this;
}

CQzString& CQzString::operator=(char c)
{
    if (c == '\0')
        Empty();
    else
        AssignText(&c, 1);
    return *this;
}

CQzString& CQzString::operator=(int32_t value)
{
    char buffer[32];
    AssignText(buffer, DecimalText(buffer, value));
    return *this;
}

CQzString& CQzString::operator=(uint32_t value)
{
    char buffer[32];
    AssignText(buffer, DecimalText(buffer, value));
    return *this;
}

CQzString& CQzString::operator=(uint64_t value)
{
    char buffer[32];
    AssignText(buffer, DecimalText(buffer, value));
    return *this;
}

CQzString& CQzString::operator=(double value)
{
    char buffer[400];
    AssignText(buffer, FixedText(buffer, value));
    return *this;
}

CQzString& CQzString::operator=(const GUID& guid)
{
    char buffer[40];
    AssignText(buffer, GuidText(buffer, guid));
    return *this;
}

// Replaces the characters with a copy of the text (which may lie inside this string).
void CQzString::AssignText(const char* text, size_t length)
{
    if (length == 0) {
        Empty();
        return;
    }
    if (length > kMaxLength)
        return;
    char* copy = NewBlock(static_cast<uint32_t>(length));
    if (copy == nullptr)
        return;
    std::memcpy(copy, text, length);
    HeaderOfText(copy)->length = static_cast<uint32_t>(length);
    Release();
    m_text = copy;
}

// ---- block management ----

void CQzString::Release()
{
    Header* header = GetHeader();
    if (header == nullptr)
        return;
    if (header->refs <= 1) {
        QzFree(header->wide);
        std::memset(header, 0, sizeof(Header));
        QzFree(header);
    } else if (IsCounted(header)) {
        --header->refs;
    }
    m_text = nullptr;
}

void CQzString::Wipe()
{
    Header* header = GetHeader();
    if (header == nullptr)
        return;
    if (header->refs == 1)
        QzWipe(m_text, header->length);
    Release();
}

// Gives this string a block of its own before a write; false when that failed (the
// string must then not be written).
bool CQzString::UnshareForWrite()
{
    Header* header = GetHeader();
    if (header == nullptr)
        return true;
    if (header->refs > 1) {
        auto* copy = static_cast<Header*>(QzAlloc(sizeof(Header) + header->capacity));
        if (copy == nullptr)
            return false;
        copy->refs = 1;
        copy->capacity = header->capacity;
        copy->length = header->length;
        copy->wide = nullptr;
        std::memcpy(TextOfHeader(copy), m_text, header->length + 1u);
        if (IsCounted(header))
            --header->refs;
        header = copy;
        m_text = TextOfHeader(copy);
    }
    header->wideStale = 1;
    return true;
}

bool CQzString::MakeRoom(uint32_t n)
{
    if (n > kMaxLength)
        return false;
    if (!UnshareForWrite())
        return false;
    Header* header = GetHeader();
    if (header == nullptr) {
        if (n == 0)
            return true;
        m_text = NewBlock(n);
        return m_text != nullptr;
    }
    if (header->capacity < n + 1u) {
        uint32_t capacity = CapacityFor(n);
        auto* grown = static_cast<Header*>(QzReAlloc(header, sizeof(Header) + capacity));
        if (grown == nullptr)
            return false;
        grown->capacity = capacity;
        grown->refs = 1;
        m_text = TextOfHeader(grown);
    } else {
        m_text[n] = '\0';
        if (header->length > n)
            header->length = n;
    }
    return true;
}

void CQzString::ReallocToFit(uint32_t n)
{
    if (n > kMaxLength || !UnshareForWrite())
        return;
    if (n == 0) {
        Release();
        return;
    }
    Header* header = GetHeader();
    uint32_t capacity = CapacityFor(n);
    Header* fitted;
    if (header != nullptr && header->capacity == capacity) {
        // Already the fitted size: no new block.
        fitted = header;
    } else if (header == nullptr) {
        char* text = NewBlock(n);
        if (text == nullptr)
            return;
        fitted = HeaderOfText(text);
    } else {
        fitted = static_cast<Header*>(QzReAlloc(header, sizeof(Header) + capacity));
        if (fitted == nullptr)
            return;
        fitted->capacity = capacity;
    }
    m_text = TextOfHeader(fitted);
    m_text[n] = '\0';
    fitted->length = static_cast<uint32_t>(strnlen(m_text, n));
    if (fitted->length == 0)
        Release();
}

// ---- appending ----

void CQzString::AppendText(const char* text, size_t length)
{
    if (length == 0)
        return;
    uint32_t current = GetLength();
    if (length > kMaxLength - current)
        return;
    // The text may lie inside this string's own block, which MakeRoom may move.
    Header* header = GetHeader();
    if (header != nullptr && text >= m_text && text < m_text + header->capacity) {
        CQzString copy;
        copy.AssignText(text, length);
        AppendText(copy.GetString(), copy.GetLength());
        return;
    }
    uint32_t total = current + static_cast<uint32_t>(length);
    if (!MakeRoom(total))
        return;
    std::memcpy(m_text + current, text, length);
    m_text[total] = '\0';
    GetHeader()->length = total;
}

CQzString& CQzString::Append(const CQzString& other)
{
    if (other.IsEmpty())
        return *this;
    if (IsEmpty()) {
        *this = other;
        return *this;
    }
    AppendText(other.m_text, other.GetLength());
    return *this;
}

CQzString& CQzString::Append(const char* text)
{
    if (text != nullptr)
        AppendText(text, std::strlen(text));
    return *this;
}

CQzString& CQzString::Append(char c)
{
    if (c != '\0')
        AppendText(&c, 1);
    return *this;
}

CQzString& CQzString::Append(int32_t value)
{
    char buffer[32];
    AppendText(buffer, DecimalText(buffer, value));
    return *this;
}

CQzString& CQzString::Append(uint32_t value)
{
    char buffer[32];
    AppendText(buffer, DecimalText(buffer, value));
    return *this;
}

CQzString& CQzString::Append(uint64_t value)
{
    char buffer[32];
    AppendText(buffer, DecimalText(buffer, value));
    return *this;
}

CQzString& CQzString::Append(double value)
{
    char buffer[400];
    AppendText(buffer, FixedText(buffer, value));
    return *this;
}

CQzString operator+(const CQzString& a, const CQzString& b)
{
    CQzString result(a);
    result.Append(b);
    return result;
}

CQzString operator+(const CQzString& a, const char* b)
{
    CQzString result(a);
    result.Append(b);
    return result;
}

CQzString operator+(const char* a, const CQzString& b)
{
    CQzString result(a);
    result.Append(b);
    return result;
}

CQzString operator+(const CQzString& a, uint32_t b)
{
    CQzString result(a);
    result.Append(b);
    return result;
}

// ---- comparison and access ----

int32_t CQzString::Compare(const CQzString& other, bool ignoreCase) const
{
    return CompareTexts(GetString(), other.GetString(), ignoreCase);
}

int32_t CQzString::Compare(const char* text, bool ignoreCase) const
{
    return CompareTexts(GetString(), text != nullptr ? text : "", ignoreCase);
}

bool operator==(const CQzString& a, const CQzString& b)
{
    return a.Compare(b) == 0;
}

bool operator==(const CQzString& a, const char* b)
{
    return a.Compare(b) == 0;
}

uint32_t CQzString::GetCapacity() const
{
    Header* header = GetHeader();
    return header == nullptr ? 0 : header->capacity;
}

char CQzString::GetAt(ptrdiff_t index) const
{
    if (index < 0)
        index = 0;
    if (static_cast<size_t>(index) >= GetLength())
        return '\0';
    return m_text[index];
}

char& CQzString::At(ptrdiff_t index)
{
    thread_local char scratch;
    if (index < 0)
        index = 0;
    if (static_cast<size_t>(index) >= GetLength() || !UnshareForWrite()) {
        scratch = '\0';
        return scratch;
    }
    return m_text[index];
}

const char16_t* CQzString::GetWide() const
{
    Header* header = GetHeader();
    if (header == nullptr || header->length == 0)
        return u"";
    if (header->wideStale != 0 || header->wide == nullptr) {
        QzFreeAndNull(&header->wide);
        header->wide = QzAnsiToWide(m_text);
        if (header->wide == nullptr)
            return u"";
        header->wideStale = 0;
        if (header->refs == kArenaRefs)
            CQzStringArena::NoteWideForm();
    }
    return header->wide;
}

// ---- substrings ----

CQzString CQzString::Mid(int32_t start, int32_t count) const
{
    if (start < 0)
        start = 0;
    if (count < -1 || count == 0 || IsEmpty())
        return CQzString();
    if (start == 0 && count == -1)
        return *this;
    uint32_t length = GetLength();
    // count -1 wraps here to start - 1 on purpose.
    if (length <= static_cast<uint32_t>(start) + static_cast<uint32_t>(count)) {
        if (start == 0)
            return *this;
        count = static_cast<int32_t>(length) - start;
    }
    if (static_cast<uint32_t>(start) >= length)
        return CQzString();
    CQzString result;
    if (count == -1 || static_cast<int64_t>(start) + count >= static_cast<int64_t>(length))
        result.AssignText(m_text + start, length - static_cast<uint32_t>(start));
    else
        result.AssignText(m_text + start, static_cast<size_t>(count));
    return result;
}

CQzString CQzString::Left(int32_t count) const
{
    return Mid(0, count < 0 ? 0 : count);
}

CQzString CQzString::Right(int32_t count) const
{
    if (count <= 0)
        return CQzString();
    uint32_t length = GetLength();
    if (static_cast<uint32_t>(count) >= length)
        return *this;
    return Mid(static_cast<int32_t>(length) - count, -1);
}

// ---- in-place edits ----

void CQzString::MakeUpper()
{
    if (IsEmpty() || !UnshareForWrite())
        return;
    for (char* p = m_text; *p != '\0'; ++p)
        *p = UpperAscii(*p);
}

void CQzString::MakeLower()
{
    if (IsEmpty() || !UnshareForWrite())
        return;
    for (char* p = m_text; *p != '\0'; ++p)
        *p = LowerAscii(*p);
}

int32_t CQzString::Replace(char oldChar, char newChar, bool ignoreCase, int32_t maxCount)
{
    if (maxCount == 0 || maxCount < -1 || oldChar == '\0' || newChar == '\0' || oldChar == newChar ||
        IsEmpty())
        return 0;
    int32_t replaced = 0;
    for (uint32_t i = 0; i < GetLength() && (maxCount == -1 || replaced < maxCount); ++i) {
        if (!SameChar(m_text[i], oldChar, ignoreCase))
            continue;
        if (!UnshareForWrite())
            return replaced;
        m_text[i] = newChar;
        ++replaced;
    }
    return replaced;
}

int32_t CQzString::Replace(const char* oldText, const char* newText, bool ignoreCase, int32_t maxCount)
{
    if (maxCount == 0 || maxCount < -1 || oldText == nullptr || *oldText == '\0' || IsEmpty())
        return 0;
    if (newText == nullptr)
        newText = "";
    const size_t oldLength = std::strlen(oldText);
    const size_t newLength = std::strlen(newText);
    const size_t length = GetLength();

    // Count the occurrences first.
    int32_t found = 0;
    for (size_t p = 0; p + oldLength <= length && (maxCount == -1 || found < maxCount);) {
        if (SameBytes(m_text + p, oldText, oldLength, ignoreCase)) {
            ++found;
            p += oldLength;
        } else {
            ++p;
        }
    }
    if (found == 0)
        return 0;
    const uint64_t total =
        length + static_cast<uint64_t>(found) * newLength - static_cast<uint64_t>(found) * oldLength;
    if (total > kMaxLength)
        return 0;
    if (total == 0) {
        Empty();
        return found;
    }
    // Rebuild into a new block; the new text may lie inside this string.
    char* rebuilt = NewBlock(static_cast<uint32_t>(total));
    if (rebuilt == nullptr)
        return 0;
    size_t out = 0;
    int32_t done = 0;
    for (size_t p = 0; p < length;) {
        if (done < found && p + oldLength <= length &&
            SameBytes(m_text + p, oldText, oldLength, ignoreCase)) {
            std::memcpy(rebuilt + out, newText, newLength);
            out += newLength;
            p += oldLength;
            ++done;
        } else {
            rebuilt[out++] = m_text[p++];
        }
    }
    HeaderOfText(rebuilt)->length = static_cast<uint32_t>(out);
    Release();
    m_text = rebuilt;
    return found;
}

int32_t CQzString::Remove(const char* text, bool ignoreCase, int32_t maxCount)
{
    return Replace(text, "", ignoreCase, maxCount);
}

void CQzString::TrimLeft(const char* set, bool ignoreCase)
{
    if (set == nullptr || IsEmpty())
        return;
    uint32_t length = GetLength();
    uint32_t skip = 0;
    while (skip < length && InSet(set, m_text[skip], ignoreCase))
        ++skip;
    if (skip == 0)
        return;
    if (skip == length) {
        Empty();
        return;
    }
    if (!UnshareForWrite())
        return;
    std::memmove(m_text, m_text + skip, length - skip + 1u);
    GetHeader()->length = static_cast<uint32_t>(std::strlen(m_text));
}

void CQzString::TrimRight(const char* set, bool ignoreCase)
{
    if (set == nullptr || IsEmpty())
        return;
    uint32_t keep = GetLength();
    while (keep > 0 && InSet(set, m_text[keep - 1], ignoreCase))
        --keep;
    if (keep == GetLength())
        return;
    if (keep == 0) {
        Empty();
        return;
    }
    if (!UnshareForWrite())
        return;
    m_text[keep] = '\0';
    GetHeader()->length = static_cast<uint32_t>(std::strlen(m_text));
}

// ---- search ----

int32_t CQzString::Find(int32_t start, const char* needle, bool ignoreCase, bool forward) const
{
    const int64_t length = GetLength();
    int64_t p = start;
    if (start == kFindFromEdge)
        p = forward ? 0 : length;
    else if (start < 0)
        return -1;
    if (needle == nullptr || *needle == '\0' || length == 0)
        return -1;
    if (p > length)
        p = length;
    const int64_t needleLength = static_cast<int64_t>(std::strlen(needle));
    if (forward) {
        for (; p + needleLength <= length; ++p) {
            if (SameBytes(m_text + p, needle, static_cast<size_t>(needleLength), ignoreCase))
                return static_cast<int32_t>(p);
        }
        return -1;
    }
    for (;; --p) {
        if (p + needleLength <= length &&
            SameBytes(m_text + p, needle, static_cast<size_t>(needleLength), ignoreCase))
            return static_cast<int32_t>(p);
        if (p == 0)
            return -1;
    }
}

int32_t CQzString::Find(int32_t start, char c, bool ignoreCase, bool forward) const
{
    if (c == '\0')
        return -1;
    const char needle[2] = {c, '\0'};
    return Find(start, needle, ignoreCase, forward);
}

// ---- buffer access ----

char* CQzString::GetBuffer(int32_t n)
{
    thread_local char scratch[1];
    if (n < 1) {
        scratch[0] = '\0';
        return scratch;
    }
    if (!MakeRoom(static_cast<uint32_t>(n)) || m_text == nullptr)
        return nullptr;
    return m_text;
}

CQzString CQzString::MakeConstant(const char* text)
{
    CQzString constant(text);
    Header* header = constant.GetHeader();
    if (header != nullptr) {
        constant.GetWide(); // cached now: later readers only read the block
        header->refs = kConstantRefs;
    }
    return constant;
}

bool CQzString::AssignBytes(const char* bytes, uint32_t length)
{
    Release();
    if (length == 0)
        return true;
    if (bytes == nullptr)
        return false;
    m_text = NewBlock(length);
    if (m_text == nullptr)
        return false;
    std::memcpy(m_text, bytes, length);
    m_text[length] = '\0';
    GetHeader()->length = length;
    return true;
}

void CQzString::ReleaseBuffer(int32_t n)
{
    if (!UnshareForWrite())
        return;
    Header* header = GetHeader();
    if (header == nullptr)
        return;
    uint32_t limit = header->capacity - 1u;
    uint32_t length = n < 0 ? static_cast<uint32_t>(strnlen(m_text, limit)) : static_cast<uint32_t>(n);
    if (length > limit)
        length = limit;
    header->length = length;
    ReallocToFit(length);
}

void CQzString::SetCapacity(int32_t n)
{
    ReallocToFit(n < 0 ? GetLength() : static_cast<uint32_t>(n));
}

// ---- formatting ----

bool CQzString::FormatImpl(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    bool done = FormatV(format, args);
    va_end(args);
    return done;
}

bool CQzString::FormatV(const char* format, va_list args)
{
    if (format == nullptr || HasWriteConversion(format))
        return false;
    CScopedCLocale cLocale;
    va_list sizing;
    va_copy(sizing, args);
    int needed = std::vsnprintf(nullptr, 0, format, sizing);
    va_end(sizing);
    if (needed < 0 || static_cast<uint32_t>(needed) > kMaxLength)
        return false;
    if (needed == 0) {
        Empty();
        return true;
    }
    // Print into a new block: the arguments may point into this string.
    char* text = NewBlock(static_cast<uint32_t>(needed));
    if (text == nullptr)
        return false;
    int printed = std::vsnprintf(text, static_cast<size_t>(needed) + 1u, format, args);
    if (printed != needed) {
        QzFree(HeaderOfText(text));
        return false;
    }
    HeaderOfText(text)->length = static_cast<uint32_t>(printed);
    Release();
    m_text = text;
    return true;
}

// ---- UTF-8 ----

void CQzString::ToUTF8(char** bytes, uint32_t* count) const
{
    if (bytes != nullptr)
        *bytes = nullptr;
    if (count != nullptr)
        *count = 0;
    if (bytes == nullptr || IsEmpty())
        return;
    const uint32_t length = GetLength();
    auto* out = static_cast<uint8_t*>(QzAlloc(4u * static_cast<size_t>(length) + 4u));
    if (out == nullptr)
        return;
    const char16_t* wide = GetWide();
    size_t n = 0;
    for (uint32_t i = 0; i < length && wide[i] != 0; ++i) {
        uint32_t u = wide[i];
        if (u >= 0xD800 && u <= 0xDBFF && wide[i + 1] >= 0xDC00 && wide[i + 1] <= 0xDFFF) {
            u = 0x10000 + ((u - 0xD800) << 10) + (wide[++i] - 0xDC00);
            out[n++] = static_cast<uint8_t>(0xF0 | (u >> 18));
            out[n++] = static_cast<uint8_t>(0x80 | ((u >> 12) & 0x3F));
            out[n++] = static_cast<uint8_t>(0x80 | ((u >> 6) & 0x3F));
            out[n++] = static_cast<uint8_t>(0x80 | (u & 0x3F));
        } else if (u < 0x80) {
            out[n++] = static_cast<uint8_t>(u);
        } else if (u < 0x800) {
            out[n++] = static_cast<uint8_t>(0xC0 | (u >> 6));
            out[n++] = static_cast<uint8_t>(0x80 | (u & 0x3F));
        } else {
            out[n++] = static_cast<uint8_t>(0xE0 | (u >> 12));
            out[n++] = static_cast<uint8_t>(0x80 | ((u >> 6) & 0x3F));
            out[n++] = static_cast<uint8_t>(0x80 | (u & 0x3F));
        }
    }
    *bytes = reinterpret_cast<char*>(out);
    if (count != nullptr)
        *count = static_cast<uint32_t>(n);
}

// ---- arena ----

struct CQzStringArena::Chunk {
    Chunk* next;
    uint32_t size; // bytes for strings after this header
    uint32_t used; // of an older block; the newest one's end is m_next
};

namespace
{

constexpr size_t kArenaMinChunk = 512;
constexpr size_t kArenaAlign = alignof(Header);
constexpr size_t kChunkHeader = (sizeof(void*) + 8 + kArenaAlign - 1) & ~(kArenaAlign - 1);

// UTF-16 forms made of arena strings, ever: rare (a field shown on the face), so an
// arena whose life saw none frees its blocks without looking into them.
std::atomic<uint64_t> g_arenaWideForms{0};

char* ChunkData(void* chunk)
{
    return static_cast<char*>(chunk) + kChunkHeader;
}

} // namespace

void CQzStringArena::Reserve(size_t bytes)
{
    m_nextSize = bytes;
}

CQzStringArena::Chunk* CQzStringArena::AddChunk(size_t entry)
{
    static_assert(sizeof(Chunk) <= kChunkHeader);
    // The first block as large as the owner's estimate; one past it holds what the
    // estimate missed, so it is small.
    size_t size = m_chunks == nullptr && m_nextSize > kArenaMinChunk ? m_nextSize : kArenaMinChunk;
    if (size < entry)
        size = entry;
    if (size > UINT32_MAX - kChunkHeader)
        return nullptr;
    auto* chunk = static_cast<Chunk*>(std::malloc(kChunkHeader + size));
    if (chunk == nullptr)
        return nullptr;
    if (m_chunks == nullptr)
        m_wideFormsAtStart = g_arenaWideForms.load(std::memory_order_acquire);
    else
        m_chunks->used = static_cast<uint32_t>(m_next - m_newestBegin);
    chunk->next = m_chunks;
    chunk->size = static_cast<uint32_t>(size);
    chunk->used = 0;
    m_chunks = chunk;
    m_newestBegin = m_next = ChunkData(chunk);
    m_newestEnd = m_newestBegin + size;
    return chunk;
}

void* CQzStringArena::Allocate(size_t bytes)
{
    static_assert(kArenaAlign >= alignof(void*) && kArenaAlign >= alignof(double));
    if (bytes == 0 || bytes > kMaxLength)
        return nullptr;
    Header* header = NewEntry(bytes, 0);
    return header == nullptr ? nullptr : TextOfHeader(header);
}

void CQzStringArena::NoteWideForm()
{
    g_arenaWideForms.fetch_add(1, std::memory_order_acq_rel);
}

void CQzStringArena::Clear()
{
    if (m_chunks != nullptr)
        m_chunks->used = static_cast<uint32_t>(m_next - m_newestBegin);
    const bool wideForms =
        m_chunks != nullptr && g_arenaWideForms.load(std::memory_order_acquire) != m_wideFormsAtStart;
    while (m_chunks != nullptr) {
        Chunk* chunk = m_chunks;
        m_chunks = chunk->next;
        // A UTF-16 form asked of a string here has its own block.
        char* data = ChunkData(chunk);
        for (uint32_t at = 0; wideForms && at < chunk->used;) {
            auto* header = reinterpret_cast<Header*>(data + at);
            QzFree(header->wide);
            at += static_cast<uint32_t>(EntrySize(header->capacity));
        }
        std::free(chunk);
    }
    m_newestBegin = m_newestEnd = m_next = nullptr;
    m_nextSize = 0;
}

bool CQzStringArena::OwnsInOlderBlock(const char* text) const
{
    if (m_chunks == nullptr)
        return false;
    for (const Chunk* chunk = m_chunks->next; chunk != nullptr; chunk = chunk->next) {
        const char* data = ChunkData(const_cast<Chunk*>(chunk));
        if (text >= data && text < data + chunk->used)
            return true;
    }
    return false;
}

uint32_t CQzStringArena::GetBlockCount() const
{
    uint32_t count = 0;
    for (const Chunk* chunk = m_chunks; chunk != nullptr; chunk = chunk->next)
        ++count;
    return count;
}

CQzStringArena::CScope::CScope(CQzStringArena& arena) : m_previous(t_current)
{
    t_current = &arena;
}

CQzStringArena::CScope::~CScope()
{
    t_current = m_previous;
}
