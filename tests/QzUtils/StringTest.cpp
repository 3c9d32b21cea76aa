#include <gtest/gtest.h>

#include <clocale>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "QzUtils/CQzList.h"
#include "QzUtils/CQzString.h"
#include "tests/QzUtils/CommaLocale.h"
#include "QzUtils/QzUtilsHelpers.h"

namespace
{

std::string Text(const CQzString& s)
{
    return std::string(s.GetString());
}

TEST(StringCopyOnWrite, CopiesShareOneBlockUntilAWrite)
{
    struct Edit {
        const char* name;
        void (*apply)(CQzString&);
        const char* expected;
    } edits[] = {
        {"index", [](CQzString& s) { s[0] = 'X'; }, "Xbcdef"},
        {"upper", [](CQzString& s) { s.MakeUpper(); }, "ABCDEF"},
        {"append", [](CQzString& s) { s += "g"; }, "abcdefg"},
        {"replace char", [](CQzString& s) { s.Replace('a', 'z'); }, "zbcdef"},
        {"replace text", [](CQzString& s) { s.Replace("cd", "CD"); }, "abCDef"},
        {"trim", [](CQzString& s) { s.TrimLeft("ab"); }, "cdef"},
        {"trim right", [](CQzString& s) { s.TrimRight("ef"); }, "abcd"},
        {"buffer",
         [](CQzString& s) {
             s.GetBuffer(6)[1] = 'Y';
             s.ReleaseBuffer();
         },
         "aYcdef"},
        {"format", [](CQzString& s) { s.Format("%d", 7); }, "7"},
        {"assign", [](CQzString& s) { s = "other"; }, "other"},
    };
    // A constant's block is shared the same way, never counted and never freed (kept
    // reachable here, as its owners keep it); so is an arena's while it is current.
    static const CQzString* const kConstant = new CQzString(CQzString::MakeConstant("abcdef"));
    enum { kCounted, kConstantBlock, kArenaBlock };
    CQzStringArena arena;
    for (const int kind : {kCounted, kConstantBlock, kArenaBlock})
        for (const auto& edit : edits) {
            CQzStringArena::CScope scope(arena);
            CQzString original = kind == kConstantBlock ? *kConstant : CQzString("abcdef");
            if (kind == kArenaBlock) {
                ASSERT_TRUE(arena.Assign(original, "abcdef", 6));
            }
            CQzString copy(original);
            CQzString assigned;
            assigned = original;
            ASSERT_EQ(copy.GetPointer(), original.GetPointer()) << edit.name;
            ASSERT_EQ(assigned.GetPointer(), original.GetPointer()) << edit.name;
            edit.apply(copy);
            EXPECT_EQ(Text(copy), edit.expected) << edit.name;
            EXPECT_NE(copy.GetPointer(), original.GetPointer()) << edit.name;
            EXPECT_EQ(Text(original), "abcdef") << edit.name;
            EXPECT_EQ(assigned.GetPointer(), original.GetPointer()) << edit.name;
        }
}

TEST(StringArena, OutsideItsScopeCopiesAndMovesGetTheirOwnBlock)
{
    const char bytes[] = {'a', '\0', 'b', 'c'};
    CQzString copied;
    CQzString assigned;
    CQzString moved;
    CQzString moveAssigned;
    {
        CQzStringArena arena;
        CQzString field;
        CQzString other;
        CQzString wide;
        {
            CQzStringArena::CScope scope(arena);
            ASSERT_TRUE(arena.Assign(field, bytes, 4));
            ASSERT_TRUE(arena.Assign(other, "xyz", 3));
            ASSERT_TRUE(arena.Assign(wide, "w\xe9", 2));
            CQzString shared(field);
            EXPECT_EQ(shared.GetPointer(), field.GetPointer());
            CQzString taken(std::move(shared));
            EXPECT_EQ(taken.GetPointer(), field.GetPointer());
        }
        EXPECT_EQ(CQzStringArena::Current(), nullptr);
        EXPECT_TRUE(arena.Owns(field.GetPointer()));
        copied = field;
        CQzString copy(field);
        assigned = copy;
        moved = CQzString(std::move(other));
        moveAssigned = std::move(copy);
        for (const CQzString* s : {&copied, &assigned, &moveAssigned}) {
            EXPECT_FALSE(arena.Owns(s->GetPointer()));
            EXPECT_EQ(s->GetLength(), 4u);
            EXPECT_EQ(std::memcmp(s->GetString(), bytes, 4), 0);
        }
        EXPECT_FALSE(arena.Owns(moved.GetPointer()));
        // Its UTF-16 form is a block of its own, freed with the arena (LeakSanitizer).
        EXPECT_EQ(std::u16string(wide.GetWide()), u"w\u00e9");
        // The owner's strings go before the arena does.
    }
    // The copies outlive the arena (ASan would see a read of a freed block).
    EXPECT_EQ(std::memcmp(copied.GetString(), bytes, 4), 0);
    EXPECT_EQ(Text(moved), "xyz");
    copied += "d";
    EXPECT_EQ(copied.GetLength(), 5u);
}

TEST(StringArena, GrowsByNewBlocksAndScopesNest)
{
    CQzStringArena arena;
    CQzStringArena inner;
    arena.Reserve(64);
    std::string big(5000, 'b');
    {
        CQzString strings[40];
        CQzString large;
        CQzString nested;
        CQzStringArena::CScope scope(arena);
        for (int i = 0; i < 40; ++i) {
            const std::string text = "field-" + std::to_string(i);
            ASSERT_TRUE(arena.Assign(strings[i], text.data(), static_cast<uint32_t>(text.size())));
        }
        ASSERT_TRUE(arena.Assign(large, big.data(), static_cast<uint32_t>(big.size())));
        EXPECT_GT(arena.GetBlockCount(), 1u);
        EXPECT_LE(arena.GetBlockCount(), 6u) << "blocks of at least 512 bytes, and one for the large string";
        for (int i = 0; i < 40; ++i)
            EXPECT_EQ(Text(strings[i]), "field-" + std::to_string(i));
        EXPECT_EQ(Text(large), big);
        {
            CQzStringArena::CScope innerScope(inner);
            EXPECT_EQ(CQzStringArena::Current(), &inner);
            nested = strings[3]; // another arena's string: copied
            EXPECT_FALSE(arena.Owns(nested.GetPointer()));
        }
        EXPECT_EQ(CQzStringArena::Current(), &arena);
        CQzString empty;
        EXPECT_TRUE(arena.Assign(empty, "", 0));
        EXPECT_EQ(empty.GetPointer(), nullptr);
    }
    arena.Clear();
    EXPECT_EQ(arena.GetBlockCount(), 0u);
}

TEST(StringArena, ObjectsLaidOutBetweenStringsKeepThemIntact)
{
    // An owner's record: a heap string inside, ended by the owner before the arena.
    struct Record {
        double weight = 0.5;
        CQzString name{"a name longer than any small buffer"};
    };
    CQzStringArena arena;
    arena.Reserve(64);
    {
        CQzString before;
        CQzString after;
        CQzStringArena::CScope scope(arena);
        ASSERT_TRUE(arena.Assign(before, "abc", 3));
        std::vector<Record*> records;
        for (int i = 0; i < 20; ++i) {
            void* room = arena.Allocate(sizeof(Record));
            ASSERT_NE(room, nullptr);
            EXPECT_EQ(reinterpret_cast<uintptr_t>(room) % alignof(Record), 0u);
            EXPECT_TRUE(arena.Owns(static_cast<const char*>(room)));
            records.push_back(new (room) Record());
            records.back()->weight = i;
        }
        ASSERT_TRUE(arena.Assign(after, "xyz", 3));
        EXPECT_GT(arena.GetBlockCount(), 1u) << "blocks of 512 bytes hold a few records each";
        for (int i = 0; i < 20; ++i) {
            EXPECT_EQ(records[i]->weight, i);
            EXPECT_EQ(Text(records[i]->name), "a name longer than any small buffer");
        }
        EXPECT_EQ(Text(before), "abc");
        EXPECT_EQ(Text(after), "xyz");
        for (Record* record : records)
            record->~Record();
    }
    EXPECT_EQ(arena.Allocate(0), nullptr);
    CQzString heap("heap");
    EXPECT_FALSE(arena.Owns(heap.GetPointer()));
    arena.Clear();
    EXPECT_EQ(arena.GetBlockCount(), 0u);
}

TEST(StringArena, MadeStringsWideFormsAndListNodesGoWithTheArena)
{
    CQzStringArena arena;
    arena.Reserve(600);
    {
        CQzStringArena::CScope scope(arena);
        const CQzString empty = arena.Make("unused", 0);
        EXPECT_EQ(empty.GetPointer(), nullptr);
        CQzString strings[30];
        for (int i = 0; i < 30; ++i) {
            const std::string text = "made-" + std::to_string(i);
            strings[i] = arena.Make(text.data(), text.size());
        }
        EXPECT_GT(arena.GetBlockCount(), 1u) << "past the reserve: more blocks";
        for (int i = 0; i < 30; ++i) {
            EXPECT_TRUE(arena.Owns(strings[i].GetPointer()));
            EXPECT_EQ(Text(strings[i]), "made-" + std::to_string(i));
        }
        // A UTF-16 form has a heap block of its own: the arena frees it (the leak check
        // of the sanitizer build tells).
        EXPECT_EQ(std::u16string(strings[7].GetWide()), u"made-7");

        // A list whose nodes are laid out in the arena, emptied and filled again.
        CQzList<CQzString> list(2, &arena);
        for (int round = 0; round < 3; ++round) {
            for (int i = 0; i < 5; ++i)
                ASSERT_NE(list.AddTail(strings[i]), nullptr);
            EXPECT_EQ(list.GetCount(), 5u);
            EXPECT_EQ(Text(list.GetTail()), "made-4");
            list.RemoveAll();
        }
        list.AddTail(CQzString("a heap string in an arena node"));
        EXPECT_EQ(Text(list.GetHead()), "a heap string in an arena node");
        list.RemoveAll();
    }
    arena.Clear();
    EXPECT_EQ(arena.GetBlockCount(), 0u);
}

TEST(StringBytes, AssignBytesKeepsZeroBytesAndTheLength)
{
    const char bytes[] = {'a', '\0', 'b', 'c'};
    CQzString s("old");
    ASSERT_TRUE(s.AssignBytes(bytes, 4));
    EXPECT_EQ(s.GetLength(), 4u);
    EXPECT_EQ(std::memcmp(s.GetString(), bytes, 4), 0);
    EXPECT_EQ(s.GetString()[4], '\0');
    CQzString copy;
    copy += s;
    EXPECT_EQ(copy.GetLength(), 4u) << "appending a string copies all its bytes";
    ASSERT_TRUE(s.AssignBytes(nullptr, 0));
    EXPECT_TRUE(s.IsEmpty());
}

TEST(StringCopyOnWrite, ReadsAndSubstringsOfTheWholeStayShared)
{
    CQzString original("abc");
    const CQzString copy(original);
    EXPECT_EQ(copy[1], 'b'); // const read does not unshare
    EXPECT_EQ(copy.GetPointer(), original.GetPointer());
    EXPECT_EQ(original.Mid(0, 10).GetPointer(), original.GetPointer());
    EXPECT_EQ(original.Mid(0, -1).GetPointer(), original.GetPointer());
    EXPECT_EQ(original.Right(3).GetPointer(), original.GetPointer());
    CQzString empty;
    empty += original; // appending to an empty string shares
    EXPECT_EQ(empty.GetPointer(), original.GetPointer());
    // The last holder frees the block; the others keep their text (checked by ASan).
    {
        CQzString temporary(original);
        original = "new";
        EXPECT_EQ(Text(temporary), "abc");
    }
    EXPECT_EQ(Text(copy), "abc");
}

TEST(StringConstruction, FromEveryKind)
{
    GUID guid{0x6870DA88, 0x619D, 0x44C3, {0xA9, 0x87, 0xF8, 0xA6, 0x98, 0x0C, 0x7E, 0xD8}};
    struct Case {
        CQzString value;
        const char* expected;
    } cases[] = {
        {CQzString(nullptr), ""},
        {CQzString(""), ""},
        {CQzString("abc"), "abc"},
        {CQzString('x', 3), "xxx"},
        {CQzString('x', 0), ""},
        {CQzString('x', -2), ""},
        {CQzString('\0', 4), ""},
        {CQzString(int32_t{-2147483647 - 1}), "-2147483648"},
        {CQzString(int32_t{0}), "0"},
        {CQzString(uint32_t{4294967295u}), "4294967295"},
        {CQzString(uint64_t{0}), "0"},
        {CQzString(uint64_t{18446744073709551615ull}), "18446744073709551615"},
        {CQzString(1.5), "1.500000"},
        {CQzString(-0.25), "-0.250000"},
        {CQzString(1e20), "100000000000000000000.000000"},
        {CQzString(guid), "{6870DA88-619D-44C3-A987-F8A6980C7ED8}"},
        {CQzString(GUID_NULL), "{00000000-0000-0000-0000-000000000000}"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Text(c.value), c.expected);
        EXPECT_EQ(c.value.GetLength(), std::strlen(c.expected));
        EXPECT_EQ(c.value.GetPointer() == nullptr, c.expected[0] == '\0') << c.expected;
    }
}

TEST(StringAssignment, NullKeepsEmptyClearsSelfIsHarmless)
{
    CQzString s("keep");
    s = static_cast<const char*>(nullptr);
    EXPECT_EQ(Text(s), "keep");
    s = s;
    EXPECT_EQ(Text(s), "keep");
    s = s.GetString() + 1; // text inside the string itself
    EXPECT_EQ(Text(s), "eep");
    s = 'q';
    EXPECT_EQ(Text(s), "q");
    s = '\0';
    EXPECT_TRUE(s.IsEmpty());
    EXPECT_EQ(s.GetPointer(), nullptr);
    s = int32_t{-5};
    EXPECT_EQ(Text(s), "-5");
    s = "";
    EXPECT_EQ(s.GetPointer(), nullptr);
    EXPECT_STREQ(s.GetString(), "");
}

TEST(StringCapacity, RoundsUpToEightPlusTerminator)
{
    struct Case {
        int32_t length;
        uint32_t capacity;
    } cases[] = {{1, 9}, {8, 9}, {9, 17}, {16, 17}, {17, 25}};
    for (const auto& c : cases) {
        CQzString s('a', c.length);
        EXPECT_EQ(s.GetCapacity(), c.capacity) << c.length;
    }
    CQzString s;
    EXPECT_EQ(s.GetCapacity(), 0u);
}

TEST(StringAppend, KindsSelfAndAliasing)
{
    CQzString s("ab");
    s.Append(s);
    EXPECT_EQ(Text(s), "abab");
    s.Append(s.GetString() + 2); // text inside this string, which may move
    EXPECT_EQ(Text(s), "ababab");
    s = "n=";
    s += int32_t{-3};
    s += ',';
    s += uint32_t{7};
    s += ',';
    s += uint64_t{1} << 40;
    s += ',';
    s += 0.5;
    s += '\0';
    s += static_cast<const char*>(nullptr);
    EXPECT_EQ(Text(s), "n=-3,7,1099511627776,0.500000");

    CQzString a("x");
    EXPECT_EQ(Text(a + "y"), "xy");
    EXPECT_EQ(Text("y" + a), "yx");
    EXPECT_EQ(Text(a + a), "xx");
    EXPECT_EQ(Text(a + 42u), "x42");
    EXPECT_EQ(Text(a + -4), "x-4");
    EXPECT_EQ(Text(a + 'z'), "xz");
    EXPECT_EQ(Text(a), "x");

    CQzString big;
    for (int i = 0; i < 1000; ++i)
        big += "0123456789";
    EXPECT_EQ(big.GetLength(), 10000u);
    EXPECT_EQ(big.Find(0, "9012"), 9);
}

TEST(StringCompare, SignsAndCase)
{
    struct Case {
        const char* a;
        const char* b;
        bool ignoreCase;
        int sign;
    } cases[] = {
        {"abc", "abc", false, 0}, {"abc", "abd", false, -1}, {"abd", "abc", false, 1},
        {"ab", "abc", false, -1}, {"ABC", "abc", false, -1}, {"ABC", "abc", true, 0},
        {"", nullptr, false, 0},  {nullptr, "", false, 0},   {"a", nullptr, false, 1},
        {"\xE9", "e", false, 1},  {"[", "a", true, -1}, // as lower case: '[' < 'a'
    };
    for (const auto& c : cases) {
        CQzString a(c.a);
        int result = a.Compare(c.b, c.ignoreCase);
        EXPECT_EQ((result > 0) - (result < 0), c.sign)
            << (c.a ? c.a : "null") << " / " << (c.b ? c.b : "null");
        EXPECT_EQ(a.Compare(CQzString(c.b), c.ignoreCase), result);
    }
    CQzString x("Abc");
    EXPECT_TRUE(x == "Abc");
    EXPECT_TRUE("Abc" == x);
    EXPECT_TRUE(x != "abc");
    EXPECT_TRUE(x == CQzString("Abc"));
    EXPECT_TRUE(CQzString() == "");
}

TEST(StringSubstrings, MidLeftRight)
{
    const CQzString abc("abc");
    struct Case {
        CQzString value;
        const char* expected;
    } cases[] = {
        {abc.Mid(3, -1), ""},         {abc.Mid(0, 10), "abc"}, {abc.Mid(1, 1), "b"}, {abc.Mid(1, -5), ""},
        {abc.Mid(1, -1), "bc"},       {abc.Mid(-4, 2), "ab"},  {abc.Mid(1, 0), ""},  {abc.Mid(2, 5), "c"},
        {abc.Mid(7, 1), ""},          {abc.Mid(1, 2), "bc"},   {abc.Left(2), "ab"},  {abc.Left(-1), ""},
        {abc.Left(9), "abc"},         {abc.Right(2), "bc"},    {abc.Right(0), ""},   {abc.Right(5), "abc"},
        {CQzString().Mid(0, -1), ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Text(c.value), c.expected);
}

TEST(StringFind, DirectionsStartsAndCase)
{
    const CQzString path("a\\b\\c");
    const CQzString abc("abc");
    struct Case {
        const CQzString* s;
        int32_t start;
        const char* needle;
        bool ignoreCase;
        bool forward;
        int32_t expected;
    } cases[] = {
        {&path, -2, "\\", false, false, 3},  {&path, -2, "\\", false, true, 1},
        {&path, 2, "\\", false, false, 1},   {&path, -1, "\\", false, true, -1},
        {&path, -1, "\\", false, false, -1}, {&abc, 0, "b", false, true, 1},
        {&abc, 0, "B", false, true, -1},     {&abc, 0, "B", true, true, 1},
        {&abc, 2, "b", false, true, -1},     {&abc, 9, "c", false, false, 2},
        {&abc, 0, "abcd", false, true, -1},  {&abc, 0, "", false, true, -1},
        {&abc, 0, nullptr, false, true, -1}, {&abc, 3, "c", false, true, -1},
        {&abc, -2, "abc", false, false, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.s->Find(c.start, c.needle, c.ignoreCase, c.forward), c.expected)
            << c.s->GetString() << " start " << c.start << " needle " << (c.needle ? c.needle : "null");
    EXPECT_EQ(CQzString().Find(0, "a"), -1);
    EXPECT_EQ(abc.Find(0, 'c'), 2);
    EXPECT_EQ(abc.Find(0, '\0'), -1);
    EXPECT_EQ(path.Find('\\', -2, false, false), 3); // needle-first form
    EXPECT_EQ(path.Find("b"), 2);
}

TEST(StringReplace, TextsAndCharacters)
{
    struct Case {
        const char* text;
        const char* oldText;
        const char* newText;
        bool ignoreCase;
        int32_t maxCount;
        const char* expected;
        int32_t replaced;
    } cases[] = {
        {"aaaa", "aa", "b", false, -1, "bb", 2},
        {"aaa", "aa", "b", false, -1, "ba", 1},
        {"abcabc", "b", "XYZ", false, -1, "aXYZcaXYZc", 2},
        {"abcabc", "B", "x", false, -1, "abcabc", 0},
        {"abcabc", "B", "x", true, -1, "axcaxc", 2},
        {"abcabc", "b", "x", false, 1, "axcabc", 1},
        {"abcabc", "b", "x", false, 0, "abcabc", 0},
        {"abcabc", "b", "x", false, -2, "abcabc", 0},
        {"abab", "ab", nullptr, false, -1, "", 2},
        {"abc", "", "x", false, -1, "abc", 0},
        {"", "a", "x", false, -1, "", 0},
    };
    for (const auto& c : cases) {
        CQzString s(c.text);
        EXPECT_EQ(s.Replace(c.oldText, c.newText, c.ignoreCase, c.maxCount), c.replaced) << c.text;
        EXPECT_EQ(Text(s), c.expected) << c.text;
        EXPECT_EQ(s.GetLength(), std::strlen(c.expected));
    }
    CQzString self("a-b");
    EXPECT_EQ(self.Replace("-", self.GetString()), 1); // new text inside the string itself
    EXPECT_EQ(Text(self), "aa-bb");
    CQzString r("a.b.c");
    EXPECT_EQ(r.Remove("."), 2);
    EXPECT_EQ(Text(r), "abc");

    struct CharCase {
        const char* text;
        char oldChar;
        char newChar;
        bool ignoreCase;
        int32_t maxCount;
        const char* expected;
        int32_t replaced;
    } charCases[] = {
        {"a/b/c", '/', '\\', false, -1, "a\\b\\c", 2}, {"aAa", 'a', 'x', true, -1, "xxx", 3},
        {"aAa", 'a', 'x', false, -1, "xAx", 2},        {"aaa", 'a', 'x', false, 2, "xxa", 2},
        {"aaa", 'a', 'a', false, -1, "aaa", 0},        {"aaa", 'a', '\0', false, -1, "aaa", 0},
        {"aaa", 'a', 'b', false, 0, "aaa", 0},
    };
    for (const auto& c : charCases) {
        CQzString s(c.text);
        EXPECT_EQ(s.Replace(c.oldChar, c.newChar, c.ignoreCase, c.maxCount), c.replaced) << c.text;
        EXPECT_EQ(Text(s), c.expected) << c.text;
    }
}

TEST(StringEdit, TrimAndCase)
{
    CQzString s(" \t\nvalue\r\n \t");
    s.TrimLeft();
    s.TrimRight();
    EXPECT_EQ(Text(s), "value\r"); // carriage return is not a blank here
    EXPECT_EQ(s.GetLength(), 6u);
    s = "   ";
    s.Trim();
    EXPECT_EQ(s.GetPointer(), nullptr);
    s = "xXabcXx";
    s.Trim("x", true);
    EXPECT_EQ(Text(s), "abc");
    s = "MiXeD \xC9";
    s.MakeUpper();
    EXPECT_EQ(Text(s), "MIXED \xC9"); // only ASCII letters change
    s.MakeLower();
    EXPECT_EQ(Text(s), "mixed \xC9");
}

TEST(StringIndex, ScratchBeyondTheEnd)
{
    CQzString s("ab");
    s[5] = 'z'; // lands on a scratch character
    EXPECT_EQ(Text(s), "ab");
    s[-3] = 'X'; // negative is 0
    EXPECT_EQ(Text(s), "Xb");
    EXPECT_EQ(s.GetAt(9), '\0');
    CQzString empty;
    empty[0] = 'q';
    EXPECT_TRUE(empty.IsEmpty());
}

TEST(StringWide, Windows1252AndRefreshAfterWrites)
{
    CQzString s("\x80 \xE9");
    const char16_t* wide = s.GetWide();
    EXPECT_EQ(std::u16string(wide), u"\u20AC \u00E9");
    EXPECT_EQ(std::u16string(CQzString("caf\xC3\xA9 \xF0\x9F\x93\x9E").GetWide()), u"caf\u00E9 \U0001F4DE");
    s[0] = 'A';
    EXPECT_EQ(std::u16string(s.GetWide()), u"A \u00E9");
    s += "!";
    EXPECT_EQ(std::u16string(s.GetWide()), u"A \u00E9!");
    EXPECT_EQ(std::u16string(CQzString().GetWide()), u"");
    // Copies share the cached copy until one of them writes.
    CQzString copy(s);
    EXPECT_EQ(copy.GetWide(), s.GetWide());
}

TEST(StringUtf8, Conversion)
{
    struct Case {
        const char* text;
        const char* utf8;
    } cases[] = {
        {"caf\xC3\xA9", "caf\xC3\xA9"}, // UTF-8 stays as it is
        {"\xE2\x82\xAC \xF0\x9F\x93\x9E", "\xE2\x82\xAC \xF0\x9F\x93\x9E"},
        {"caf\xE9 \xC3\xA9", "caf\xC3\xA9 \xC3\xA9"},     // a stray byte is Windows-1252
        {"\xC0\xAF", "\xC3\x80\xC2\xAF"},                 // overlong: not UTF-8
        {"\xED\xA0\x80", "\xC3\xAD\xC2\xA0\xE2\x82\xAC"}, // a surrogate: not UTF-8
        {"\xF0\x9F\x93", "\xC3\xB0\xC5\xB8\xE2\x80\x9C"}, // cut short
        {"\xE9", "\xC3\xA9"},
        {"a\x80z", "a\xE2\x82\xAC"
                   "z"},
        {"plain", "plain"},
        {"\x81", "\xC2\x81"}, // undefined in the code page: its C1 code point
    };
    for (const auto& c : cases) {
        char* bytes = nullptr;
        uint32_t count = 99;
        CQzString(c.text).ToUTF8(&bytes, &count);
        ASSERT_NE(bytes, nullptr);
        EXPECT_EQ(count, std::strlen(c.utf8));
        EXPECT_STREQ(bytes, c.utf8);
        QzFree(bytes);
    }
    char* bytes = reinterpret_cast<char*>(1);
    uint32_t count = 5;
    CQzString().ToUTF8(&bytes, &count);
    EXPECT_EQ(bytes, nullptr);
    EXPECT_EQ(count, 0u);
}

TEST(StringBuffer, GetAndReleaseBuffer)
{
    CQzString s;
    char* buffer = s.GetBuffer(100);
    ASSERT_NE(buffer, nullptr);
    std::strcpy(buffer, "hello");
    s.ReleaseBuffer();
    EXPECT_EQ(Text(s), "hello");
    EXPECT_EQ(s.GetCapacity(), 9u); // trimmed to the text

    buffer = s.GetBuffer(10);
    buffer[7] = 'x'; // past the zero: not counted
    s.ReleaseBuffer(-1);
    EXPECT_EQ(Text(s), "hello");
    s.GetBuffer(10);
    s.ReleaseBuffer(3);
    EXPECT_EQ(Text(s), "hel");
    s.ReleaseBuffer(1000); // beyond the capacity: clamped to the characters
    EXPECT_EQ(Text(s), "hel");

    char* scratch = s.GetBuffer(0);
    ASSERT_NE(scratch, nullptr);
    scratch[0] = 'z';
    EXPECT_EQ(Text(s), "hel");

    s.SetCapacity(40);
    EXPECT_EQ(s.GetCapacity(), 41u);
    EXPECT_EQ(Text(s), "hel");
    s.SetCapacity(-1);
    EXPECT_EQ(s.GetCapacity(), 9u);
    s.SetCapacity(2);
    EXPECT_EQ(Text(s), "he");
    s.SetCapacity(0);
    EXPECT_TRUE(s.IsEmpty());
}

TEST(StringFormat, SizesByTheRuntimeAndRefusesPercentN)
{
    CQzString s;
    EXPECT_TRUE(s.Format("%s", static_cast<const char*>(nullptr)));
    EXPECT_EQ(Text(s), "(null)");
    EXPECT_TRUE(
        s.Format("%*d|%-5s|%05.1f|%%|%c|%llu|%zu|%x", 300, 7, "ab", 2.25, 'q', 1ull << 63, size_t{12}, 255u));
    EXPECT_EQ(s.GetLength(), 300u + std::strlen("|ab   |002.2|%|q|9223372036854775808|12|ff"));
    EXPECT_EQ(Text(s).substr(295), "    7|ab   |002.2|%|q|9223372036854775808|12|ff");
    EXPECT_EQ(s.GetCapacity(), s.GetLength() + 8 - (s.GetLength() % 8 == 0 ? 8 : s.GetLength() % 8) + 1);

    CQzString name("world");
    CQzString empty;
    EXPECT_TRUE(s.Format("hello %s [%s]", name, empty));
    EXPECT_EQ(Text(s), "hello world []");
    EXPECT_TRUE(s.Format(CQzString("%s-%d"), name, 3));
    EXPECT_EQ(Text(s), "world-3");
    EXPECT_TRUE(s.Format("%s+%s", s, s)); // arguments inside the string itself
    EXPECT_EQ(Text(s), "world-3+world-3");

    int written = 0;
    for (const char* bad :
         {"%n", "abc%n", "%5n", "%hhn", "%1$n", "%d %ln", "%Zn", "%-Zn", "%I64n", "%.3Zn", "%wn"}) {
        CQzString kept("kept");
        EXPECT_FALSE(kept.Format(bad, &written)) << bad;
        EXPECT_EQ(Text(kept), "kept") << bad;
    }
    EXPECT_EQ(written, 0);
    EXPECT_TRUE(s.Format("100%% sure"));
    EXPECT_EQ(Text(s), "100% sure");
    EXPECT_TRUE(s.Format(""));
    EXPECT_TRUE(s.IsEmpty());
    EXPECT_FALSE(s.Format(static_cast<const char*>(nullptr)));
}

TEST(StringFormat, DecimalPointWhateverTheProcessLocale)
{
    CommaLocale comma;
    if (!comma.Active())
        GTEST_SKIP() << "localedef could not build a locale with a decimal comma";
    char runtime[16];
    std::snprintf(runtime, sizeof(runtime), "%.1f", 1.5);
    ASSERT_STREQ(runtime, "1,5"); // the process locale really is in force
    CQzString s;
    EXPECT_TRUE(s.Format("%.2f|%'d", 1.5, 1234567));
    EXPECT_EQ(Text(s), "1.50|1234567");
    EXPECT_EQ(Text(CQzString(2.5)), "2.500000");
    CQzString appended("x");
    appended += 0.25;
    EXPECT_EQ(Text(appended), "x0.250000");
}

} // namespace
