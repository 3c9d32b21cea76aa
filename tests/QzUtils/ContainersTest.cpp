#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "QzUtils/CQzEnsure.h"
#include "QzUtils/CQzList.h"
#include "QzUtils/CQzListMap.h"
#include "QzUtils/CQzReference.h"

namespace
{

template <class Map>
std::vector<typename std::remove_cvref_t<decltype(std::declval<Map>().begin()->key)>>
KeysInOrder(const Map& map)
{
    std::vector<std::remove_cvref_t<decltype(map.begin()->key)>> keys;
    for (const auto& entry : map)
        keys.push_back(entry.key);
    // The order list walked backwards agrees.
    size_t back = keys.size();
    for (auto* e = map.GetTailAssoc(); e != nullptr; e = e->GetPrev())
        EXPECT_EQ(e->key, keys[--back]);
    EXPECT_EQ(back, 0u);
    return keys;
}

TEST(List, AddIterateRemoveAndEmptyFreesEverything)
{
    CQzList<CQzString> list;
    for (const char* text : {"one", "two", "three"})
        ASSERT_NE(list.AddTail(CQzString(text)), nullptr);
    list.AddHead(CQzString("zero"));
    EXPECT_EQ(list.GetCount(), 4u);
    std::vector<std::string> seen;
    for (auto pos = list.GetHeadPosition(); pos != nullptr;)
        seen.emplace_back(list.GetNext(pos).GetString());
    EXPECT_EQ(seen, (std::vector<std::string>{"zero", "one", "two", "three"}));

    auto two = list.Find(CQzString("two"));
    ASSERT_NE(two, nullptr);
    list.InsertAfter(two, CQzString("two+"));
    list.RemoveAt(two);
    seen.clear();
    for (const auto& s : list)
        seen.emplace_back(s.GetString());
    EXPECT_EQ(seen, (std::vector<std::string>{"zero", "one", "two+", "three"}));

    EXPECT_EQ(std::string(list.RemoveHead().GetString()), "zero");
    EXPECT_EQ(std::string(list.RemoveTail().GetString()), "three");
    list.RemoveAt(list.GetHeadPosition());
    list.RemoveAt(list.GetHeadPosition());
    EXPECT_TRUE(list.IsEmpty());
    EXPECT_EQ(list.GetHeadPosition(), nullptr);
    EXPECT_TRUE(list.RemoveHead().IsEmpty()); // default on an empty list
}

TEST(List, NodesComeFromBlocksInOrderAndAreRecycled)
{
    CQzList<uint32_t> list(10);
    std::vector<uintptr_t> addresses;
    for (uint32_t i = 0; i < 10; ++i)
        addresses.push_back(reinterpret_cast<uintptr_t>(list.AddTail(i)));
    for (size_t i = 1; i < addresses.size(); ++i) // one block, handed out first to last
        EXPECT_EQ(addresses[i] - addresses[i - 1], sizeof(CQzList<uint32_t>::Node));
    auto pos = list.GetHeadPosition();
    list.GetNext(pos);
    auto second = pos;
    list.RemoveAt(second);
    EXPECT_EQ(list.AddTail(99u), second); // the freed node is reused
    list.AddTail(100u);                   // a second block
    EXPECT_EQ(list.GetCount(), 11u);
}

TEST(List, CopyAndAssignKeepOrder)
{
    CQzList<int> a(3);
    for (int i = 0; i < 7; ++i)
        a.AddTail(i);
    CQzList<int> b(a);
    CQzList<int> c;
    c.AddTail(42);
    c = a;
    a.RemoveAll();
    std::vector<int> fromB(b.begin(), b.end());
    std::vector<int> fromC;
    for (int v : c)
        fromC.push_back(v);
    EXPECT_EQ(fromB, (std::vector<int>{0, 1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(fromC, fromB);
}

TEST(ListMap, IterationFollowsInsertionOrder)
{
    CQzListMap<uint32_t, int> map;
    for (uint32_t key : {3u, 1u, 2u, 40u, 23u, 6u})
        map.SetAt(key, static_cast<int>(key) * 10);
    EXPECT_EQ(KeysInOrder(map), (std::vector<uint32_t>{3, 1, 2, 40, 23, 6}));
    // An existing key with no position moves to the tail and keeps its value.
    auto* entry = map.SetAt(1, 999);
    EXPECT_EQ(entry->value, 10);
    EXPECT_EQ(KeysInOrder(map), (std::vector<uint32_t>{3, 2, 40, 23, 6, 1}));
    // SetValue overwrites in place.
    map.SetValue(2, 7);
    map.SetValue(77, 8);
    EXPECT_EQ(KeysInOrder(map), (std::vector<uint32_t>{3, 2, 40, 23, 6, 1, 77}));
    int value = 0;
    EXPECT_TRUE(map.Lookup(2, value));
    EXPECT_EQ(value, 7);
    EXPECT_TRUE(map.RemoveKey(40));
    EXPECT_FALSE(map.RemoveKey(40));
    EXPECT_TRUE(map.RemoveKey(3));  // the head
    EXPECT_TRUE(map.RemoveKey(77)); // the tail
    EXPECT_EQ(KeysInOrder(map), (std::vector<uint32_t>{2, 23, 6, 1}));
    EXPECT_EQ(map.GetCount(), 4u);
}

TEST(ListMap, PlacingByPosition)
{
    CQzListMap<uint32_t, int> map;
    auto* a = map.SetAt(1, 0);
    auto* b = map.SetAt(2, 0);
    auto* c = map.SetAt(3, 0);
    struct Case {
        uint32_t key;
        decltype(a) position;
        bool before;
        std::vector<uint32_t> order;
    } cases[] = {
        {10, nullptr, true, {10, 1, 2, 3}},        // no position, before: the head
        {11, a, true, {10, 11, 1, 2, 3}},          // before a
        {12, a, false, {10, 11, 1, 12, 2, 3}},     // after a
        {13, c, false, {10, 11, 1, 12, 2, 3, 13}}, // after the tail
        {14, b, true, {10, 11, 1, 12, 14, 2, 3, 13}},
    };
    for (const auto& k : cases) {
        map.SetAt(k.key, 0, k.position, k.before);
        EXPECT_EQ(KeysInOrder(map), k.order) << k.key;
    }
    // Moving an existing key to the head; naming itself as position changes nothing.
    map.SetAt(3, 0, nullptr, true);
    EXPECT_EQ(KeysInOrder(map).front(), 3u);
    map.SetAt(3, 0, map.GetAssocAt(3), false);
    EXPECT_EQ(KeysInOrder(map).front(), 3u);
    map.MoveAssoc(map.GetAssocAt(3), b, false);
    EXPECT_EQ(KeysInOrder(map), (std::vector<uint32_t>{10, 11, 1, 12, 14, 2, 3, 13}));
}

TEST(ListMap, IntegerKeysShareChainsByModulo)
{
    CQzListMap<uint32_t, int> map;
    uint32_t b5 = 0, b22 = 0;
    map.SetAt(5, 50);
    map.SetAt(22, 220);
    map.GetAssocAt(5, &b5);
    map.GetAssocAt(22, &b22);
    EXPECT_EQ(b5, 5u);
    EXPECT_EQ(b22, 5u);
    EXPECT_EQ(map.GetAssocAt(5)->value, 50);
    EXPECT_EQ(map.GetAssocAt(22)->value, 220);
    EXPECT_TRUE(map.RemoveKey(22));
    EXPECT_EQ(map.GetAssocAt(5)->value, 50);

    CQzListMap<int32_t, int> negative;
    negative.SetAt(-1, 1);
    EXPECT_EQ(negative.BucketOf(-1), 4294967295u % 17);
    EXPECT_TRUE(negative.Contains(-1));
}

TEST(ListMap, EmptyMapHoldsNoBucketsAndReallocates)
{
    CQzListMap<uint32_t, int> map;
    EXPECT_FALSE(map.HasBuckets());
    EXPECT_EQ(map.GetAssocAt(1), nullptr); // lookup before any insertion
    map.SetAt(1, 1);
    EXPECT_TRUE(map.HasBuckets());
    map.RemoveKey(1);
    EXPECT_FALSE(map.HasBuckets());
    map.SetAt(2, 2);
    EXPECT_TRUE(map.HasBuckets());
    EXPECT_EQ(map.GetHeadAssoc()->key, 2u);
}

TEST(ListMap, StringKeysHashAndCase)
{
    EXPECT_EQ(QzHashStringKey("Alpha", false), uint32_t('A' ^ 'l') + 256u * ('p' ^ 'h') + 65536u * 'a');
    EXPECT_EQ(QzHashStringKey("", false), 0u);

    CQzListMap<CQzString, int> sensitive;
    EXPECT_NE(sensitive.BucketOf("Alpha"), sensitive.BucketOf("alpha"));
    sensitive.SetAt("Alpha", 1);
    sensitive.SetAt("alpha", 2);
    EXPECT_EQ(sensitive.GetCount(), 2u);

    CQzListMap<CQzString, int> insensitive(true);
    EXPECT_TRUE(insensitive.IsCaseInsensitive());
    EXPECT_EQ(insensitive.BucketOf("Alpha"), insensitive.BucketOf("aLPHA"));
    insensitive.SetAt("Alpha", 1);
    auto* entry = insensitive.SetAt("alpha", 2);
    EXPECT_EQ(insensitive.GetCount(), 1u);
    EXPECT_EQ(entry->value, 1);
    EXPECT_STREQ(entry->key.GetString(), "Alpha");
    int value = 0;
    EXPECT_TRUE(insensitive.Lookup("ALPHA", value));

    // Longer keys with the same first 8 characters share a bucket, told apart in full.
    CQzListMap<CQzString, int> longKeys;
    longKeys.SetAt("settings:One", 1);
    longKeys.SetAt("settings:Two", 2);
    EXPECT_EQ(longKeys.BucketOf("settings:One"), longKeys.BucketOf("settings:Two"));
    EXPECT_EQ(longKeys.GetAssocAt("settings:Two")->value, 2);
    EXPECT_EQ(longKeys.GetAssocAt("settings:Three"), nullptr);

    CQzListMap<CQzString, CQzString> copy(insensitive.IsCaseInsensitive(), 5, 2);
    copy.SetAt("k", CQzString("v"));
    CQzListMap<CQzString, CQzString> other(copy);
    EXPECT_TRUE(other.IsCaseInsensitive());
    EXPECT_EQ(other.GetBucketCount(), 5u);
    EXPECT_STREQ(other.GetAssocAt("K")->value.GetString(), "v");
}

TEST(ListMap, GuidAndPointerKeys)
{
    GUID a{0x12345678, 1, 2, {1, 2, 3, 4, 5, 6, 7, 8}};
    GUID b = a;
    b.Data4[7] = 9; // same first field: same bucket, different key
    CQzListMap<GUID, int> map;
    EXPECT_EQ(map.BucketOf(a), 0x12345678u % 17);
    map.SetAt(a, 1);
    map.SetAt(b, 2);
    EXPECT_EQ(map.GetCount(), 2u);
    EXPECT_EQ(map.GetAssocAt(b)->value, 2);

    int x = 0, y = 0;
    CQzListMap<int*, int> pointers;
    pointers.SetAt(&x, 1);
    pointers.SetAt(&y, 2);
    EXPECT_EQ(pointers.GetAssocAt(&y)->value, 2);
}

TEST(ListMap, RemoveWhileIteratingAndManyEntries)
{
    CQzListMap<uint32_t, CQzString> map(5003, 10);
    for (uint32_t i = 0; i < 2000; ++i)
        map.SetAt(i * 7, CQzString(i));
    EXPECT_EQ(map.GetCount(), 2000u);
    for (auto* e = map.GetHeadAssoc(); e != nullptr;) {
        auto* next = e->GetNext();
        if (e->key % 2 == 0)
            map.RemoveAssoc(e);
        e = next;
    }
    EXPECT_EQ(map.GetCount(), 1000u);
    uint32_t expected = 7;
    for (const auto& entry : map) {
        EXPECT_EQ(entry.key, expected);
        expected += 14;
    }
    map.RemoveAll();
    EXPECT_TRUE(map.IsEmpty());
    EXPECT_FALSE(map.HasBuckets());
}

TEST(ListMap, NewBucketCountKeepsEntriesAndOrder)
{
    CQzListMap<uint32_t, uint32_t> map;
    for (uint32_t k = 0; k < 100; ++k)
        map.SetAt(k * 7, k);
    ASSERT_TRUE(map.InitHashTable(101));
    EXPECT_EQ(map.GetBucketCount(), 101u);
    uint32_t expected = 0;
    for (const auto& entry : map)
        EXPECT_EQ(entry.value, expected++);
    for (uint32_t k = 0; k < 100; ++k) {
        uint32_t v = 0;
        ASSERT_TRUE(map.Lookup(k * 7, v)) << k;
        EXPECT_EQ(v, k);
        EXPECT_EQ(map.BucketOf(k * 7), k * 7 % 101);
    }
    EXPECT_TRUE(map.RemoveKey(14));
    EXPECT_FALSE(map.Contains(14));
    EXPECT_EQ(map.GetCount(), 99u);
    // An empty map only takes the new count.
    CQzListMap<uint32_t, uint32_t> empty;
    ASSERT_TRUE(empty.InitHashTable(5));
    EXPECT_FALSE(empty.HasBuckets());
    empty.SetAt(12, 1);
    EXPECT_EQ(empty.BucketOf(12), 2u);
}

namespace
{

// Keys 2k and 2k+1 share a hash; every key shares the one bucket of the map below.
int g_keptHashCompares = 0;
struct PairedHashTraits {
    static constexpr bool kKeepsHash = true;
    static uint64_t Hash(uint32_t key, bool) { return key / 2; }
    static bool Equal(uint32_t a, uint32_t b, bool)
    {
        ++g_keptHashCompares;
        return a == b;
    }
};

} // namespace

TEST(ListMap, KeptHashesSkipOtherKeysAndFollowTheEntries)
{
    CQzListMap<uint32_t, uint32_t, const uint32_t&, PairedHashTraits> map(1, 4);
    for (uint32_t k = 0; k < 40; ++k)
        map.SetAt(k, k * 10);
    // A look-up compares only the keys whose hashes match: at most the key's pair.
    struct Case {
        uint32_t key;
        bool found;
    } cases[] = {{0, true}, {7, true}, {39, true}, {40, false}, {41, false}, {1000, false}};
    for (const Case& c : cases) {
        g_keptHashCompares = 0;
        EXPECT_EQ(map.Contains(c.key), c.found) << c.key;
        EXPECT_LE(g_keptHashCompares, 2) << c.key;
    }
    // New buckets, removals and an insert with its hash given go by the kept hashes.
    ASSERT_TRUE(map.InitHashTable(7));
    EXPECT_TRUE(map.RemoveKey(12));
    map.RemoveAssoc(map.GetAssocAt(13));
    map.SetValue(50, 500, map.HashOf(50));
    map.SetValue(7, 71, map.HashOf(7));
    EXPECT_EQ(map.GetCount(), 39u);
    for (uint32_t k = 0; k < 40; ++k) {
        uint32_t value = 0;
        EXPECT_EQ(map.Lookup(k, value), k != 12 && k != 13) << k;
        if (k != 12 && k != 13) {
            EXPECT_EQ(value, k == 7 ? 71u : k * 10) << k;
        }
    }
    EXPECT_EQ(map.GetAssocAt(50)->value, 500u);
    EXPECT_EQ(map.GetTailAssoc()->key, 50u);
    EXPECT_EQ(map.GetHeadAssoc()->key, 0u);
}

TEST(ListMap2, SeparateArgumentType)
{
    struct Buffer {
        int samples[4];
    };
    CQzListMap2<uint32_t, Buffer, const Buffer&> map;
    map.SetAt(1, Buffer{{1, 2, 3, 4}});
    Buffer out{};
    EXPECT_TRUE(map.Lookup(1, out));
    EXPECT_EQ(out.samples[3], 4);
}

int g_deleted = 0;
struct Tracked {
    virtual ~Tracked() { ++g_deleted; }
};

TEST(Guards, ReleaseWhatTheyWatchUnlessNulled)
{
    g_deleted = 0;
    Tracked* object = new Tracked;
    {
        CQzEnsureDeleteCalled<Tracked*> guard(object);
    }
    EXPECT_EQ(g_deleted, 1);
    EXPECT_EQ(object, nullptr);

    Tracked* kept = new Tracked;
    {
        CQzEnsureDeleteCalled<Tracked*> guard(kept);
        Tracked* handedOn = kept;
        kept = nullptr; // ownership passed on: nothing released
        delete handedOn;
    }
    EXPECT_EQ(g_deleted, 2);

    auto* array = static_cast<uint16_t*>(QzAllocArray(32, sizeof(uint16_t)));
    {
        CQzEnsureArrayDeleteCalled<uint16_t*> guard(array);
        array[31] = 5;
    }
    EXPECT_EQ(array, nullptr);

    char* block = QzStrDup("text");
    const char* constBlock = QzStrDup("more");
    {
        CQzEnsureFreeCalled guard(block);
        CQzEnsureFreeCalled guard2(constBlock);
    }
    EXPECT_EQ(block, nullptr);
    EXPECT_EQ(constBlock, nullptr);
    // ASan reports a leak or double free if any guard misbehaves.
}

} // namespace
