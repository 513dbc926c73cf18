#include "foundation/hash_map.h"
#include "support/test_allocator.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace ironfern {
namespace {

// u32 keys hashed as themselves make buckets easy to aim at: with 19 buckets, key b + 19 k lands in bucket b.
using PlainMap = HashMap<u32, u32, U32PlainKeyHash>;
using TextMap = HashMap<DynamicString, DynamicString>;

class HashMapTest : public ::testing::Test {
protected:
    test::TestAllocator allocator{"hash map test"};
};

template <class Map> std::vector<std::pair<u32, decltype(Map::Entry::key)>> slots_and_keys(const Map &map)
{
    std::vector<std::pair<u32, decltype(Map::Entry::key)>> out;
    for (auto it = map.begin(); it != map.end(); ++it)
        out.push_back({it.slot(), it->key});
    return out;
}

TEST_F(HashMapTest, CellarSizeFollowsBucketCount)
{
    struct Case {
        u32 buckets;
        u32 cellar;
    };
    const Case cases[] = {
        {19, 8},  // first growth
        {39, 15}, // second growth
        {16, 6},  // a map built for 16 buckets (config objects)
        {79, 30}, // third growth: 29.23 + 1 truncated
        {0, 1},   // the formula alone; a map built for 0 buckets gets no cellar
    };
    for (const Case &c : cases)
        EXPECT_EQ(hash_map_cellar_size(c.buckets), c.cellar) << c.buckets;

    HashMap<u64, u32> sized(16, hash_map_cellar_size(16), allocator);
    EXPECT_EQ(sized.slot_count(), 22u);
    EXPECT_EQ(sized.spare(), 6u);
    EXPECT_FALSE(sized.is_full());
}

TEST_F(HashMapTest, GrowthGoesTo19Plus8Then39Plus15)
{
    PlainMap map(allocator);
    EXPECT_EQ(map.slot_count(), 0u);
    EXPECT_TRUE(map.is_full());
    EXPECT_EQ(map.find(7), PlainMap::END);

    map.get_or_insert(3) = 30;
    EXPECT_EQ(map.bucket_count(), 19u);
    EXPECT_EQ(map.slot_count(), 27u);
    EXPECT_EQ(allocator.live_blocks(), 1u);

    // Eight more keys of bucket 3 use up the cellar; the map is full but has not rehashed.
    for (u32 k = 1; k <= 8; ++k)
        map.get_or_insert(3 + 19 * k) = k;
    EXPECT_EQ(map.bucket_count(), 19u);
    EXPECT_EQ(map.spare(), 0u);
    EXPECT_TRUE(map.is_full());
    // A key already present is found without growing a full map.
    EXPECT_EQ(map.get_or_insert(3), 30u);
    EXPECT_EQ(map.bucket_count(), 19u);

    map.get_or_insert(100);
    EXPECT_EQ(map.bucket_count(), 39u);
    EXPECT_EQ(map.slot_count(), 54u);
    EXPECT_EQ(map.size(), 10u);
    for (u32 k = 1; k <= 8; ++k)
        EXPECT_EQ(map.value(map.find(3 + 19 * k)), k);
    EXPECT_EQ(allocator.live_blocks(), 1u);
}

TEST_F(HashMapTest, CollisionsTakeCellarSlotsInOrderAndReuseFreedOnesFirst)
{
    PlainMap map(19, 8, allocator);
    EXPECT_EQ(map.find_or_insert(3), 3u);
    EXPECT_EQ(map.find_or_insert(22), 19u) << "the first collision takes the first cellar slot";
    EXPECT_EQ(map.find_or_insert(41), 20u);
    EXPECT_EQ(map.find_or_insert(60), 21u);
    EXPECT_EQ(map.find_or_insert(22), 19u) << "present keys keep their slot";
    EXPECT_EQ(map.spare(), 5u);

    // Freed cellar slots come back last-freed first, before any spare slot.
    map.remove(41);
    map.remove(22);
    EXPECT_EQ(map.spare(), 5u) << "the free list is not counted in spare";
    EXPECT_EQ(map.find_or_insert(79), 19u);
    EXPECT_EQ(map.find_or_insert(98), 20u);
    EXPECT_EQ(map.find_or_insert(117), 22u);
    EXPECT_EQ(map.spare(), 4u);
    EXPECT_EQ(map.find(60), 21u);
}

TEST_F(HashMapTest, FullnessCountsTheFreeList)
{
    PlainMap map(19, 8, allocator);
    for (u32 k = 0; k <= 8; ++k)
        map.find_or_insert(5 + 19 * k);
    EXPECT_TRUE(map.is_full());

    map.remove(5 + 19 * 4);
    EXPECT_EQ(map.spare(), 0u);
    EXPECT_FALSE(map.is_full()) << "a freed cellar slot is room for the next key";
    EXPECT_EQ(map.find_or_insert(5 + 19 * 20), 22u);
    EXPECT_TRUE(map.is_full());

    // Draining returns freed slots to the empty state without giving them back to spare.
    map.remove(5 + 19 * 2);
    EXPECT_FALSE(map.slot_in_use(20));
    map.drain_free_list();
    EXPECT_TRUE(map.is_full());
    EXPECT_EQ(map.spare(), 0u);
    map.get_or_insert(5 + 19 * 30) = 1;
    EXPECT_EQ(map.bucket_count(), 39u);
    EXPECT_EQ(map.size(), 9u);
}

TEST_F(HashMapTest, IterationIsInSlotOrder)
{
    PlainMap map(allocator);
    map.get_or_insert(5) = 50;   // bucket 5
    map.get_or_insert(2) = 20;   // bucket 2
    map.get_or_insert(21) = 210; // bucket 2 again: cellar slot 19
    using P = std::pair<u32, u32>;
    EXPECT_EQ(slots_and_keys(map), (std::vector<P>{{2, 2}, {5, 5}, {19, 21}}));

    std::vector<u32> values;
    for (const auto &e : map)
        values.push_back(e.value);
    EXPECT_EQ(values, (std::vector<u32>{20, 50, 210}));
}

TEST_F(HashMapTest, RemovingAChainHeadMovesTheNextEntryIntoTheBucket)
{
    TextMap map(19, 8, allocator);
    // Two texts of one bucket, found by hashing candidates the way text keys are bucketed.
    std::vector<std::string> same_bucket;
    u32 target = murmur_hash_32("head", 4, 0) % 19;
    for (int i = 0; same_bucket.size() < 2; ++i) {
        std::string text = "name_" + std::to_string(i);
        if (murmur_hash_32(text.data(), i32(text.size()), 0) % 19 == target)
            same_bucket.push_back(text);
    }
    u32 head = map.find_or_insert(same_bucket[0].c_str());
    map.value(head).assign("first");
    u32 second = map.find_or_insert(same_bucket[1].c_str());
    map.value(second).assign("second");
    EXPECT_EQ(head, target);
    EXPECT_EQ(second, 19u);

    map.remove(same_bucket[0].c_str());
    EXPECT_EQ(map.find(same_bucket[0].c_str()), TextMap::END);
    EXPECT_EQ(map.find(same_bucket[1].c_str()), target);
    EXPECT_STREQ(map.value(target).c_str(), "second");
    EXPECT_FALSE(map.slot_in_use(19));
    EXPECT_EQ(map.size(), 1u);

    // The last of a chain leaves its bucket empty.
    map.remove(same_bucket[1].c_str());
    EXPECT_FALSE(map.slot_in_use(target));
    EXPECT_EQ(map.size(), 0u);
    map.remove("never there");
}

TEST_F(HashMapTest, RemovingInsideAChainRelinksIt)
{
    PlainMap map(19, 8, allocator);
    for (u32 k = 0; k < 4; ++k)
        map.value(map.find_or_insert(7 + 19 * k)) = k;
    map.remove(7 + 19 * 2); // middle
    map.remove(7 + 19 * 3); // tail
    map.remove(7 + 19 * 9); // absent, same bucket
    EXPECT_EQ(map.size(), 2u);
    EXPECT_EQ(map.find(7), 7u);
    EXPECT_EQ(map.find(7 + 19), 19u);
    EXPECT_FALSE(map.has(7 + 19 * 2));
    EXPECT_FALSE(map.has(7 + 19 * 3));
}

TEST_F(HashMapTest, TextKeysAreLookedUpWithTexts)
{
    TextMap map(allocator);
    EXPECT_EQ(map.find("anything"), TextMap::END);
    map.get_or_insert("lua").assign("script");
    map.get_or_insert("").assign("empty");
    map.get_or_insert("package").assign("bundle");

    EXPECT_EQ(map.find("lua"), murmur_hash_32("lua", 3, 0) % 19);
    EXPECT_STREQ(map.value(map.find("lua")).c_str(), "script");
    EXPECT_STREQ(map.value(map.find("")).c_str(), "empty");
    EXPECT_STREQ(map.value(map.find(nullptr)).c_str(), "empty") << "null reads as the empty text";
    EXPECT_FALSE(map.has("lu"));
    EXPECT_FALSE(map.has("luaa"));
    // The key is a copy: changing the caller's buffer does not change the map.
    char buffer[] = "flow";
    map.get_or_insert(buffer).assign("graph");
    buffer[0] = 'g';
    EXPECT_TRUE(map.has("flow"));
    EXPECT_FALSE(map.has("glow"));
    EXPECT_EQ(map.size(), 4u);
}

TEST_F(HashMapTest, CopyAssignmentKeepsSlotsAndCopiesDeeply)
{
    test::TestAllocator other_allocator("copy target");
    TextMap source(allocator);
    for (int i = 0; i < 40; ++i) {
        std::string key = "key_" + std::to_string(i);
        source.get_or_insert(key.c_str()).assign(("value_" + std::to_string(i)).c_str());
    }
    for (int i = 0; i < 40; i += 3)
        source.remove(("key_" + std::to_string(i)).c_str());

    TextMap target(other_allocator);
    target.get_or_insert("stale").assign("old");
    target = source;
    target = target; // self-assignment keeps everything

    EXPECT_EQ(target.size(), source.size());
    EXPECT_EQ(target.bucket_count(), source.bucket_count());
    EXPECT_EQ(target.spare(), source.spare());
    std::vector<std::pair<u32, std::string>> a, b;
    for (auto it = source.begin(); it != source.end(); ++it)
        a.push_back({it.slot(), std::string(it->key.c_str()) + "=" + it->value.c_str()});
    for (auto it = target.begin(); it != target.end(); ++it)
        b.push_back({it.slot(), std::string(it->key.c_str()) + "=" + it->value.c_str()});
    EXPECT_EQ(a, b);
    EXPECT_FALSE(target.has("stale"));

    // Same free list: the next colliding insertion lands in the same slot in both.
    u32 in_source = source.find_or_insert("key_0");
    u32 in_target = target.find_or_insert("key_0");
    EXPECT_EQ(in_source, in_target);

    // Deep: the copy's texts live in its own allocator and survive changes to the source.
    source.value(source.find("key_1")).assign("changed");
    source.clear();
    EXPECT_STREQ(target.value(target.find("key_1")).c_str(), "value_1");
    EXPECT_EQ(&target.value(target.find("key_1")).allocator(), &other_allocator);
}

TEST_F(HashMapTest, SwapTakesAllocatorsAlong)
{
    test::TestAllocator other_allocator("swap partner");
    {
        TextMap a(allocator);
        TextMap b(other_allocator);
        a.get_or_insert("in a").assign("1");
        b.get_or_insert("in b").assign("2");
        b.get_or_insert("also in b").assign("3");
        a.swap(b);
        EXPECT_EQ(&a.allocator(), &other_allocator);
        EXPECT_EQ(&b.allocator(), &allocator);
        EXPECT_TRUE(a.has("in b"));
        EXPECT_TRUE(b.has("in a"));
        EXPECT_EQ(a.size(), 2u);
        // Growing after the swap allocates from the allocator that owns the block.
        for (int i = 0; i < 50; ++i)
            a.get_or_insert(("more_" + std::to_string(i)).c_str());
    }
    // Each allocator got back exactly its own blocks (the test allocators check this when destroyed).
    EXPECT_EQ(allocator.live_blocks(), 0u);
    EXPECT_EQ(other_allocator.live_blocks(), 0u);
    EXPECT_EQ(allocator.bytes(), 0u);
    EXPECT_EQ(other_allocator.bytes(), 0u);
}

TEST_F(HashMapTest, ClearDestroysEntriesAndKeepsTheBlock)
{
    TextMap map(allocator);
    for (int i = 0; i < 30; ++i)
        map.get_or_insert(("k" + std::to_string(i)).c_str()).assign("a value longer than ten");
    map.remove("k3");
    u32 slots = map.slot_count();
    map.clear();
    EXPECT_EQ(allocator.live_blocks(), 1u) << "only the slot block remains";
    EXPECT_EQ(map.size(), 0u);
    EXPECT_EQ(map.slot_count(), slots);
    EXPECT_EQ(map.spare(), slots - map.bucket_count());
    EXPECT_FALSE(map.is_full());
    EXPECT_EQ(map.begin(), map.end());
    map.get_or_insert("again").assign("x");
    EXPECT_EQ(map.size(), 1u);
}

TEST_F(HashMapTest, KeyTreatments)
{
    // Expected hashes computed independently from the published constants.
    struct Case {
        const char *what;
        u32 hash;
        u32 expected;
    };
    const Case cases[] = {
        {"identifier: upper half", IdKeyHash::hash(0xa14e8dfa2cd117e2ull), 0xa14e8dfau},
        {"IdString64: upper half", IdKeyHash::hash(IdString64("lua")), 0xa14e8dfau},
        {"text: MurmurHash2 seed 0", TextKeyHash::hash("lua"), 0xd96e7c37u},
        {"text: empty", TextKeyHash::hash(""), 0u},
        {"u32 mixed", U32KeyHash::hash(1), 0x9a2792e6u},
        {"u32 mixed", U32KeyHash::hash(0xdeadbeefu), 0xa909423bu},
        {"u32 plain", U32PlainKeyHash::hash(0xdeadbeefu), 0xdeadbeefu},
        {"u64 mixed", U64KeyHash::hash(1), 0xa7b2f00cu},
        {"u64 mixed", U64KeyHash::hash(0x123456789abcdef0ull), 0xa15de598u},
        {"u64 set: MurmurHash2 of 8 bytes", U64MurmurKeyHash::hash(0x123456789abcdef0ull), 0x1e6e1a96u},
        {"u64 low half", U64LowKeyHash::hash(0x123456789abcdef0ull), 0x9abcdef0u},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.hash, c.expected) << c.what;

    // Identifier keys that differ only in their low half share a chain.
    HashMap<u64, u32> ids(allocator);
    ids.get_or_insert(0x0000000500000001ull) = 1;
    ids.get_or_insert(0x0000000500000002ull) = 2;
    EXPECT_EQ(ids.find(0x0000000500000001ull), 5u);
    EXPECT_EQ(ids.find(0x0000000500000002ull), 19u);
}

TEST_F(HashMapTest, TenThousandIdentifiersSharingTheirUpperHalf)
{
    // All land in one bucket. The cellar must grow with them; nothing may be written past the block (ASan and the
    // test allocator's guard bytes watch for that).
    const u64 upper = 0xabcd1234ull << 32;
    HashMap<u64, u64> map(allocator);
    for (u64 i = 0; i < 10000; ++i)
        map.get_or_insert(upper | i) = i * 3;
    EXPECT_EQ(map.size(), 10000u);
    for (u64 i = 0; i < 10000; ++i) {
        u32 slot = map.find(upper | i);
        ASSERT_NE(slot, map.END) << i;
        EXPECT_EQ(map.value(slot), i * 3);
    }
    EXPECT_FALSE(map.has(upper | 10000));
    for (u64 i = 0; i < 10000; i += 2)
        map.remove(upper | i);
    EXPECT_EQ(map.size(), 5000u);
    for (u64 i = 1; i < 10000; i += 2)
        ASSERT_TRUE(map.has(upper | i)) << i;
    EXPECT_EQ(allocator.live_blocks(), 1u);
}

TEST_F(HashMapTest, GrowthWhereSpreadKeysMeetInOneBucket)
{
    // Upper halves i x 39 fill all 19 buckets and the 8 cellar slots, then all meet in bucket 0 of 39: a rehash
    // to 39 + 15 slots would need 26 cellar slots.
    HashMap<u64, u64> map(allocator);
    for (u64 i = 0; i < 27; ++i)
        map.get_or_insert(i * 39 << 32) = i;
    ASSERT_EQ(map.bucket_count(), 19u);
    ASSERT_TRUE(map.is_full());
    map.get_or_insert(27 * 39ull << 32) = 27;
    EXPECT_GT(map.bucket_count(), 39u);
    for (u64 i = 0; i <= 27; ++i)
        EXPECT_EQ(map.value(map.find(i * 39 << 32)), i);
}

TEST_F(HashMapTest, RehashToTooFewBucketsGrowsUntilEntriesFit)
{
    struct Case {
        const char *what;
        u32 keys;
        u32 stride; // keys are k * stride
        u32 asked;  // bucket count passed to rehash
    };
    const Case cases[] = {
        {"one shared bucket", 50, 19 * 39 * 79, 19}, // bucket 0 for 19, 39 and 79 buckets alike
        {"more keys than slots", 100, 1, 19},        // 19 + 8 slots cannot hold 100 keys
        {"no buckets", 10, 1, 0},                    // modulo 0 must never happen
        {"one bucket", 3, 1, 1},                     // 1 + 1 slots
    };
    for (const Case &c : cases) {
        PlainMap map(allocator);
        for (u32 k = 0; k < c.keys; ++k)
            map.get_or_insert(k * c.stride) = k;
        map.rehash(c.asked);
        EXPECT_EQ(map.size(), c.keys) << c.what;
        for (u32 k = 0; k < c.keys; ++k)
            ASSERT_EQ(map.value(map.find(k * c.stride)), k) << c.what << " key " << k;
        map.get_or_insert(0xfffffff0u) = 1;
        EXPECT_TRUE(map.has(0xfffffff0u)) << c.what;
    }
    // The figures of an ordinary rehash are untouched.
    PlainMap map(allocator);
    map.get_or_insert(1);
    map.rehash(39);
    EXPECT_EQ(map.slot_count(), 54u);
    map.rehash(0);
    EXPECT_EQ(map.bucket_count(), 1u) << "0 buckets cannot hold an entry; 2 x 0 + 1 can";
}

TEST_F(HashMapTest, FindOrInsertOnAFullMapGrowsInsteadOfOverrunning)
{
    PlainMap map(19, 8, allocator);
    for (u32 k = 0; k <= 8; ++k)
        map.value(map.find_or_insert(4 + 19 * k)) = k;
    ASSERT_TRUE(map.is_full());
    u32 slot = map.find_or_insert(4 + 19 * 9);
    map.value(slot) = 9;
    EXPECT_EQ(map.bucket_count(), 39u);
    for (u32 k = 0; k <= 9; ++k)
        EXPECT_EQ(map.value(map.find(4 + 19 * k)), k);

    PlainMap empty(allocator);
    empty.value(empty.find_or_insert(12)) = 5;
    EXPECT_EQ(empty.value(empty.find(12)), 5u);
}

TEST_F(HashMapTest, HashSetOfU64)
{
    HashSet<u64> set(allocator);
    for (u64 k = 0; k < 100; ++k)
        set.insert(k << 32); // would be one chain under identifier hashing
    set.insert(5ull << 32);
    EXPECT_EQ(set.size(), 100u);
    // Under identifier hashing these would form one chain needing a cellar of 99 slots (319 buckets).
    EXPECT_LE(set.bucket_count(), 159u) << "spread by MurmurHash2";
    EXPECT_TRUE(set.has(99ull << 32));
    EXPECT_FALSE(set.has(100ull << 32));
    EXPECT_EQ(sizeof(HashSet<u64>::Entry), 8u);
}

void insert_with_refusing_allocator()
{
    test::TestAllocator refusing("refusing");
    refusing.fail_all();
    HashMap<u64, u32> map(refusing);
    map.get_or_insert(1) = 1;
}

TEST_F(HashMapTest, RefusedAllocationEndsTheProcess)
{
    EXPECT_EXIT(insert_with_refusing_allocator(), ::testing::ExitedWithCode(1), "refusing");
}

} // namespace
} // namespace ironfern
