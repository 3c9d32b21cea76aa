#pragma once
// The system's string: Windows-1252 bytes, copy-on-write sharing of one framework-heap
// block, a cached UTF-16 copy, and printf-style formatting in the "C" locale.
//
// A string and every copy sharing its block belong to one thread at a time (the count is
// not atomic); text that crosses threads travels as a fresh copy of its characters.
#include <concepts>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "QzUtils/QzTypes.h"

class CQzModuleBase;

// The blank set used for trimming throughout the system (carriage return is not in it).
#define QZ_BLANKS " \n\t\t"

class CQzString
{
  public:
    CQzString() = default;
    CQzString(const char* text);
    CQzString(const CQzString& other) : m_text(other.m_text) { Share(); }
    // Moving takes the block over, except a block of an arena other than this thread's
    // current one, which is copied (see CQzStringArena).
    CQzString(CQzString&& other) noexcept : m_text(other.m_text)
    {
        other.m_text = nullptr;
        TakeOver();
    }
    CQzString(char c, int32_t count);
    explicit CQzString(int32_t value);
    explicit CQzString(uint32_t value);
    explicit CQzString(double value);
    explicit CQzString(const GUID& guid);
    explicit CQzString(uint64_t value);
    // An empty string holds no block: nothing to release, and no call.
    ~CQzString() { Drop(); }

    CQzString& operator=(const CQzString& other)
    {
        if (m_text != other.m_text) {
            Drop();
            m_text = other.m_text;
            Share();
        }
        return *this;
    }
    CQzString& operator=(CQzString&& other) noexcept
    {
        if (this != &other) {
            Drop();
            m_text = other.m_text;
            other.m_text = nullptr;
            TakeOver();
        }
        return *this;
    }
    CQzString& operator=(const char* text); // null leaves the string unchanged
    CQzString& operator=(char c);           // 0 empties
    CQzString& operator=(int32_t value);
    CQzString& operator=(uint32_t value);
    CQzString& operator=(double value);
    CQzString& operator=(const GUID& guid);
    CQzString& operator=(uint64_t value);

    // Appending. A zero character changes nothing.
    CQzString& Append(const CQzString& other);
    CQzString& Append(const char* text);
    CQzString& Append(char c);
    CQzString& Append(int32_t value);
    CQzString& Append(uint32_t value);
    CQzString& Append(uint64_t value);
    CQzString& Append(double value);
    CQzString& operator+=(const CQzString& other) { return Append(other); }
    CQzString& operator+=(const char* text) { return Append(text); }
    CQzString& operator+=(char c) { return Append(c); }
    CQzString& operator+=(int32_t value) { return Append(value); }
    CQzString& operator+=(uint32_t value) { return Append(value); }
    CQzString& operator+=(uint64_t value) { return Append(value); }
    CQzString& operator+=(double value) { return Append(value); }

    // Sign of the byte comparison; ignoring case compares as ASCII lower case. Null and
    // empty both compare as "".
    int32_t Compare(const CQzString& other, bool ignoreCase = false) const;
    int32_t Compare(const char* text, bool ignoreCase = false) const;

    // Access.
    uint32_t GetLength() const { return m_text == nullptr ? 0 : GetHeader()->length; }
    bool IsEmpty() const { return m_text == nullptr || GetLength() == 0; }
    void Empty() { Drop(); }
    // Empties a secret (a password, a key): when this string is the block's only holder
    // its characters are zeroed first; a block shared with others stays intact for them.
    void Wipe();
    const char* GetString() const { return m_text != nullptr ? m_text : ""; } // never null
    operator const char*() const { return GetString(); }
    const char* GetPointer() const { return m_text; } // null when empty
    // The UTF-16 form, cached until the characters change; never null.
    const char16_t* GetWide() const;
    // Reading never unshares; past the end gives 0.
    char GetAt(ptrdiff_t index) const;
    // Writable: unshares. A negative index is taken as 0; an index at or past the end
    // yields a scratch character that belongs to no string.
    template <std::integral I> char& operator[](I index) { return At(static_cast<ptrdiff_t>(index)); }
    template <std::integral I> char operator[](I index) const { return GetAt(static_cast<ptrdiff_t>(index)); }

    // Substrings. Mid(start, -1) runs to the end.
    CQzString Mid(int32_t start, int32_t count = -1) const;
    CQzString Left(int32_t count) const;
    CQzString Right(int32_t count) const;

    // In-place edits; ASCII case rules.
    void MakeUpper();
    void MakeLower();
    // Replacements made; maxCount -1 = all. Texts: non-overlapping, left to right.
    int32_t Replace(char oldChar, char newChar, bool ignoreCase = false, int32_t maxCount = -1);
    int32_t Replace(const char* oldText, const char* newText, bool ignoreCase = false, int32_t maxCount = -1);
    int32_t Remove(const char* text, bool ignoreCase = false, int32_t maxCount = -1);
    void TrimLeft(const char* set = QZ_BLANKS, bool ignoreCase = false);
    void TrimRight(const char* set = QZ_BLANKS, bool ignoreCase = false);
    void Trim(const char* set = QZ_BLANKS, bool ignoreCase = false)
    {
        TrimRight(set, ignoreCase);
        TrimLeft(set, ignoreCase);
    }

    // Index of the match or -1. start -2 is the natural beginning (0 forward, the end
    // backward, so a backward search from -2 finds the last occurrence); any other
    // negative start gives -1.
    static constexpr int32_t kFindFromEdge = -2;
    int32_t Find(int32_t start, const char* needle, bool ignoreCase = false, bool forward = true) const;
    int32_t Find(int32_t start, char c, bool ignoreCase = false, bool forward = true) const;
    int32_t Find(const char* needle, int32_t start = kFindFromEdge, bool ignoreCase = false,
                 bool forward = true) const
    {
        return Find(start, needle, ignoreCase, forward);
    }
    int32_t Find(char c, int32_t start = kFindFromEdge, bool ignoreCase = false, bool forward = true) const
    {
        return Find(start, c, ignoreCase, forward);
    }

    // Room for n characters (n < 1 gives a scratch "" whose writes are lost); finish with
    // ReleaseBuffer (n, or -1 to count up to the first zero).
    char* GetBuffer(int32_t n);
    void ReleaseBuffer(int32_t n = -1);
    // A string whose block is never freed and never written: copies share it from any
    // thread without counting (for the constant texts of parsers). Writing to a copy
    // gives that copy a block of its own.
    static CQzString MakeConstant(const char* text);
    // Exactly these bytes, zero bytes included (a datagram's body may hold them). False
    // when the heap refused; the string is then empty.
    bool AssignBytes(const char* bytes, uint32_t length);
    void SetCapacity(int32_t n);
    uint32_t GetCapacity() const;

    // printf-style formatting in the "C" locale. CQzString arguments are passed as their
    // characters. A format holding %n, or one the runtime rejects, leaves the string
    // unchanged and gives false.
    template <class... Args> bool Format(const char* format, const Args&... args)
    {
        static_assert(((!std::is_class_v<Args> || std::is_same_v<Args, CQzString>)&&...),
                      "only scalars, pointers and CQzString can be formatted");
        return FormatImpl(format, PassArgument(args)...);
    }
    template <class... Args> bool Format(CQzString format, const Args&... args)
    {
        return Format(format.GetString(), args...);
    }
    bool FormatV(const char* format, va_list args);

    // UTF-8 bytes in a new framework-heap block (zero-terminated) and their count; null
    // and 0 for an empty string. The caller frees the block with QzFree.
    void ToUTF8(char** bytes, uint32_t* count) const;

    // Texts of the module and the platform (CQzStringModule.cpp).
    // The string resource id of the module's resource instance (of instance when no
    // module is given), else the module's own text table; the string becomes the text,
    // or empty (and found false) when neither has it. Returns found.
    bool LoadString(CQzModuleBase* module, void* instance, uint32_t id, bool* found = nullptr);
    // The platform's text of a platform error number, line break included, or empty.
    // Returns whether there was one.
    bool FormatSystemError(uint32_t code);

    // The block header in front of the characters.
    struct Header {
        int32_t refs;       // strings sharing the block
        uint32_t capacity;  // bytes for characters, terminator included
        uint32_t length;    // characters in use
        uint32_t wideStale; // nonzero when `wide` does not match the characters
        char16_t* wide;     // cached UTF-16 form, or null
    };
    // The share count of a constant block: never counted, never reaches 1.
    static constexpr int32_t kConstantRefs = INT32_MAX;
    // The mark of a block inside an arena: never counted, freed with its arena.
    static constexpr int32_t kArenaRefs = INT32_MAX - 1;
    // Longest text a string holds; keeps every size computation inside 32 bits.
    static constexpr uint32_t kMaxLength = 0x7FFFFF00u;

  private:
    friend class CQzStringArena;
    Header* GetHeader() const { return m_text == nullptr ? nullptr : reinterpret_cast<Header*>(m_text) - 1; }
    // After m_text was copied from another string: counts the new holder.
    void Share()
    {
        if (m_text == nullptr)
            return;
        Header* header = GetHeader();
        if (header->refs < kArenaRefs)
            ++header->refs;
        else if (header->refs == kArenaRefs)
            ShareUncounted();
    }
    // After m_text was taken from another string.
    void TakeOver()
    {
        if (m_text != nullptr && GetHeader()->refs == kArenaRefs)
            ShareUncounted();
    }
    // An arena block is shared only while its arena is the thread's current one.
    inline void ShareUncounted();
    // Lets go of the block; only a counted one needs the call.
    void Drop()
    {
        if (m_text == nullptr)
            return;
        if (GetHeader()->refs < kArenaRefs)
            Release();
        else
            m_text = nullptr;
    }
    void DetachFromArena();
    char& At(ptrdiff_t index);
    void Release();
    bool UnshareForWrite();
    bool MakeRoom(uint32_t n);
    void ReallocToFit(uint32_t n);
    void AssignText(const char* text, size_t length);
    void AppendText(const char* text, size_t length);
    bool FormatImpl(const char* format, ...);

    template <class T> static auto PassArgument(const T& value)
    {
        if constexpr (std::is_same_v<T, CQzString>)
            return value.GetString();
        else
            return value;
    }

    char* m_text = nullptr;
};

CQzString operator+(const CQzString& a, const CQzString& b);
CQzString operator+(const CQzString& a, const char* b);
CQzString operator+(const char* a, const CQzString& b);
CQzString operator+(const CQzString& a, uint32_t b);
inline CQzString operator+(const CQzString& a, int32_t b)
{
    CQzString result(a);
    result.Append(b);
    return result;
}
inline CQzString operator+(const CQzString& a, char b)
{
    CQzString result(a);
    result.Append(b);
    return result;
}

bool operator==(const CQzString& a, const CQzString& b);
bool operator==(const CQzString& a, const char* b);

static_assert(sizeof(CQzString) == sizeof(char*), "a CQzString is exactly one pointer");

// Strings laid out in a few large blocks that are freed together: the fields of one
// parsed message. Such a string is never counted. While the arena is the current one of
// its thread (a CQzStringArena::CScope is open, as during a parse) copies and moves of
// its strings share the block; anywhere else a copy or a move makes an ordinary block,
// so nothing that leaves the owner outlives the arena. Writing to one detaches it like
// any shared string. The owner clears the arena only after every string in it is gone.
class CQzStringArena
{
  public:
    CQzStringArena() = default;
    CQzStringArena(const CQzStringArena&) = delete;
    CQzStringArena& operator=(const CQzStringArena&) = delete;
    ~CQzStringArena() { Clear(); }

    // Size of the first block, for an owner that knows about how much will be laid out
    // (each string takes its length and about 32 bytes); later blocks are small.
    void Reserve(size_t bytes);
    // Exactly these bytes (zero bytes included) laid out here; false when the heap
    // refused (the string is then empty). Inline, as a parser makes a string for nearly
    // every field.
    bool Assign(CQzString& string, const char* bytes, size_t length)
    {
        string.Empty();
        if (length == 0)
            return true;
        string.m_text = bytes != nullptr ? NewText(bytes, length) : nullptr;
        return string.m_text != nullptr;
    }
    // The bytes of first, the character between and the bytes of second as one string
    // laid out here; false when the heap refused or it would be too long (the string
    // is then empty).
    bool AssignJoined(CQzString& string, const char* first, size_t firstLength, char between,
                      const char* second, size_t secondLength)
    {
        string.Empty();
        if (firstLength >= CQzString::kMaxLength || secondLength >= CQzString::kMaxLength - firstLength)
            return false;
        const size_t length = firstLength + 1 + secondLength;
        CQzString::Header* header = NewEntry(length + 1, length);
        if (header == nullptr)
            return false;
        char* text = reinterpret_cast<char*>(header + 1);
        if (firstLength != 0)
            std::memcpy(text, first, firstLength);
        text[firstLength] = between;
        if (secondLength != 0)
            std::memcpy(text + firstLength + 1, second, secondLength);
        text[length] = '\0';
        string.m_text = text;
        return true;
    }
    // The same as a new string: empty for no bytes or when the heap refused.
    CQzString Make(const char* bytes, size_t length)
    {
        CQzString string;
        if (length != 0)
            string.m_text = NewText(bytes, length);
        return string;
    }
    // Room for an object (aligned as a pointer) laid out with the strings and freed
    // with them: the owner ends the object's life before Clear. Null when the heap
    // refused. Owns tells such an object from one on the heap.
    void* Allocate(size_t bytes);
    // Frees every block.
    void Clear();
    // For a string of any arena that has just made its UTF-16 form.
    static void NoteWideForm();
    bool Owns(const char* text) const
    {
        return (text >= m_newestBegin && text < m_next) || OwnsInOlderBlock(text);
    }
    // Blocks held, for tests and measurements.
    uint32_t GetBlockCount() const;

    // This thread's current arena, or null.
    static CQzStringArena* Current() { return t_current; }
    // Makes an arena the thread's current one for its life time.
    class CScope
    {
      public:
        explicit CScope(CQzStringArena& arena);
        ~CScope();
        CScope(const CScope&) = delete;
        CScope& operator=(const CScope&) = delete;

      private:
        CQzStringArena* m_previous;
    };

  private:
    struct Chunk;
    static constexpr size_t kAlign = alignof(CQzString::Header);
    // An entry: a string's header and its characters, aligned for the next header.
    static constexpr size_t EntrySize(size_t capacity)
    {
        return (sizeof(CQzString::Header) + capacity + kAlign - 1) & ~(kAlign - 1);
    }
    bool OwnsInOlderBlock(const char* text) const;
    // A new entry of this capacity, its header filled in as an arena string's; null
    // when the heap refused.
    CQzString::Header* NewEntry(size_t capacity, size_t length)
    {
        const size_t entry = EntrySize(capacity);
        if (static_cast<size_t>(m_newestEnd - m_next) < entry && AddChunk(entry) == nullptr)
            return nullptr;
        auto* header = reinterpret_cast<CQzString::Header*>(m_next);
        m_next += entry;
        header->refs = CQzString::kArenaRefs;
        header->capacity = static_cast<uint32_t>(capacity);
        header->length = static_cast<uint32_t>(length);
        header->wideStale = 1;
        header->wide = nullptr;
        return header;
    }
    // The characters of a new string of 1 to kMaxLength bytes, terminated; null when
    // the length is out of range or the heap refused.
    char* NewText(const char* bytes, size_t length)
    {
        if (length - 1 >= CQzString::kMaxLength)
            return nullptr;
        CQzString::Header* header = NewEntry(length + 1, length);
        if (header == nullptr)
            return nullptr;
        char* text = reinterpret_cast<char*>(header + 1);
        std::memcpy(text, bytes, length);
        text[length] = '\0';
        return text;
    }
    // A new newest block with room for an entry of this size, or null.
    Chunk* AddChunk(size_t entry);

    static inline thread_local CQzStringArena* t_current = nullptr;
    Chunk* m_chunks = nullptr;           // newest first
    const char* m_newestBegin = nullptr; // the room of the newest block ...
    char* m_next = nullptr;              // ... its first free byte ...
    const char* m_newestEnd = nullptr;   // ... and its end
    size_t m_nextSize = 0;
    // The count of UTF-16 forms made of arena strings when the first block was taken:
    // Clear looks for forms to free only when it has moved.
    uint64_t m_wideFormsAtStart = 0;
};

inline void CQzString::ShareUncounted()
{
    const CQzStringArena* current = CQzStringArena::Current();
    if (current == nullptr || !current->Owns(m_text))
        DetachFromArena();
}
