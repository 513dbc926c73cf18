#include "foundation/log.h"
#include "foundation/property_blob.h"
#include "support/test_allocator.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ironfern {
namespace property_blob_test {

constexpr u32 END = PropertyBlob::END;

// Keys are plain u32 values to the blob; names make the tests readable.
constexpr u32 key(const char *name)
{
    u32 k = 0;
    for (; *name; ++name)
        k = k * 131 + u32(u8(*name));
    return k;
}

u32 word_at(const PropertyBlob &blob, u32 offset)
{
    u32 value;
    std::memcpy(&value, blob.bytes() + offset, 4);
    return value;
}

std::vector<u32> keys_of(const PropertyBlob &blob, u32 head)
{
    test::TestAllocator scratch("keys");
    Array<u32> keys(scratch);
    blob.collect_keys(head, keys);
    return std::vector<u32>(keys.begin(), keys.end());
}

u32 u32_value(const PropertyBlob &blob, u32 head, u32 key)
{
    u32 r = blob.find(head, key);
    if (r == END)
        return END;
    u32 value;
    std::memcpy(&value, blob.record_value(r), 4);
    return value;
}

void set_u32(PropertyBlob &blob, u32 head, u32 key, u32 value, u32 type = 2)
{
    ASSERT_TRUE(blob.set(head, key, type, 4, &value));
}

// Records logged errors so that refusals can be checked by category and kept off the test output.
class PropertyBlobTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        set_log_sink(
            [](LogLevel level, const char *category, const char *text, void *user) {
                if (level == LogLevel::Error)
                    static_cast<PropertyBlobTest *>(user)->errors.push_back(std::string(category) + ": " + text);
            },
            this);
    }
    void TearDown() override { set_log_sink(nullptr, nullptr); }

    bool logged_blob_error() const
    {
        for (const std::string &e : errors) {
            if (e.rfind("PropertyBlob: ", 0) == 0)
                return true;
        }
        return false;
    }

    test::TestAllocator allocator{"blob"};
    std::vector<std::string> errors;
};

TEST_F(PropertyBlobTest, NewBlobHasAnEmptyRootAndTheFirstRecordAtEight)
{
    PropertyBlob blob(allocator);
    ASSERT_EQ(blob.size(), 8u);
    EXPECT_EQ(word_at(blob, 0), END);
    EXPECT_EQ(word_at(blob, 4), 0u);
    EXPECT_EQ(blob.free_head(), END);
    EXPECT_TRUE(keys_of(blob, PropertyBlob::ROOT).empty());

    set_u32(blob, PropertyBlob::ROOT, 0x1234, 77, 9);
    EXPECT_EQ(word_at(blob, 0), 8u);
    // key, next, type, rounded size, value
    EXPECT_EQ(word_at(blob, 8), 0x1234u);
    EXPECT_EQ(word_at(blob, 12), END);
    EXPECT_EQ(word_at(blob, 16), 9u);
    EXPECT_EQ(word_at(blob, 20), 4u);
    EXPECT_EQ(word_at(blob, 24), 77u);
    EXPECT_EQ(blob.size(), 28u);
}

TEST_F(PropertyBlobTest, ValuesAreStoredRoundedUpToFourWithZeroPadding)
{
    struct Case {
        u32 previous_size; // a value set first under the same key (0: none), filled with 0xff
        u32 size;
        u32 stored;
        bool in_place;
    };
    const Case cases[] = {
        {0, 3, 4, false}, // a new record: 3 bytes and one zero byte
        {0, 0, 0, false}, // an empty value
        {0, 5, 8, false}, // 5 bytes and three zero bytes
        {4, 3, 4, true},  // same rounded size: rewritten in place, the old fourth byte cleared
        {8, 6, 8, true},  // likewise with two bytes of padding
        {4, 5, 8, false}, // a different rounded size moves the record
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.previous_size << " -> " << c.size);
        PropertyBlob blob(allocator);
        std::vector<unsigned char> old_bytes(c.previous_size, 0xff);
        if (c.previous_size) {
            ASSERT_TRUE(blob.set(PropertyBlob::ROOT, 1, 3, c.previous_size, old_bytes.data()));
        }
        set_u32(blob, PropertyBlob::ROOT, 2, 0);
        u32 before = blob.find(PropertyBlob::ROOT, 1);

        const unsigned char bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        ASSERT_TRUE(blob.set(PropertyBlob::ROOT, 1, 3, c.size, bytes));
        u32 r = blob.find(PropertyBlob::ROOT, 1);
        ASSERT_NE(r, END);
        // A moved record goes to the end of its table (its old block may well be the one reused).
        const std::vector<u32> unmoved{1, 2};
        EXPECT_EQ(r == before && keys_of(blob, PropertyBlob::ROOT) == unmoved, c.in_place);
        EXPECT_EQ(blob.record_size(r), c.stored);
        const unsigned char *value = static_cast<const unsigned char *>(blob.record_value(r));
        EXPECT_EQ(std::memcmp(value, bytes, c.size), 0);
        for (u32 i = c.size; i < c.stored; ++i)
            EXPECT_EQ(value[i], 0) << "padding byte " << i;
    }
}

TEST_F(PropertyBlobTest, PaddingIsZeroedInAReusedBlock)
{
    PropertyBlob blob(allocator);
    const unsigned char dirty[8] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    ASSERT_TRUE(blob.set(PropertyBlob::ROOT, 1, 3, 8, dirty));
    u32 freed = blob.find(PropertyBlob::ROOT, 1);
    blob.remove(PropertyBlob::ROOT, 1);
    const unsigned char fresh[5] = {1, 2, 3, 4, 5};
    ASSERT_TRUE(blob.set(PropertyBlob::ROOT, 2, 3, 5, fresh));
    u32 r = blob.find(PropertyBlob::ROOT, 2);
    ASSERT_EQ(r, freed);
    const unsigned char expected[8] = {1, 2, 3, 4, 5, 0, 0, 0};
    EXPECT_EQ(std::memcmp(blob.record_value(r), expected, 8), 0);
}

TEST_F(PropertyBlobTest, ResizedValueMovesToTheEndAndItsBlockIsReusedOnlyAtTheSameSize)
{
    PropertyBlob blob(allocator);
    set_u32(blob, PropertyBlob::ROOT, 'a', 1);
    set_u32(blob, PropertyBlob::ROOT, 'b', 2);
    ASSERT_EQ(blob.find(PropertyBlob::ROOT, 'a'), 8u);
    ASSERT_EQ(blob.size(), 48u);

    // Same size: in place, type replaced.
    set_u32(blob, PropertyBlob::ROOT, 'a', 10, 7);
    EXPECT_EQ(blob.find(PropertyBlob::ROOT, 'a'), 8u);
    EXPECT_EQ(blob.record_type(8), 7u);
    EXPECT_EQ(u32_value(blob, PropertyBlob::ROOT, 'a'), 10u);
    EXPECT_EQ(blob.size(), 48u);

    // Larger: unlinked, its 20-byte block on the free list, a new record at the end of the table.
    const u32 wide[2] = {11, 12};
    ASSERT_TRUE(blob.set(PropertyBlob::ROOT, 'a', 2, 8, wide));
    EXPECT_EQ(blob.find(PropertyBlob::ROOT, 'a'), 48u);
    EXPECT_EQ(keys_of(blob, PropertyBlob::ROOT), (std::vector<u32>{'b', 'a'}));
    EXPECT_EQ(blob.free_head(), 8u);
    EXPECT_EQ(word_at(blob, 8), 20u);
    EXPECT_EQ(word_at(blob, 12), END);

    // A 24-byte block request does not take the 20-byte block.
    u32 size_before = blob.size();
    EXPECT_EQ(blob.allocate_block(24), size_before);
    EXPECT_EQ(blob.free_head(), 8u);

    // A later 4-byte record does.
    set_u32(blob, PropertyBlob::ROOT, 'c', 3);
    EXPECT_EQ(blob.find(PropertyBlob::ROOT, 'c'), 8u);
    EXPECT_EQ(blob.free_head(), END);
    EXPECT_EQ(keys_of(blob, PropertyBlob::ROOT), (std::vector<u32>{'b', 'a', 'c'}));
    EXPECT_EQ(u32_value(blob, PropertyBlob::ROOT, 'b'), 2u);

    blob.remove(PropertyBlob::ROOT, 'b');
    blob.remove(PropertyBlob::ROOT, key("missing"));
    EXPECT_EQ(keys_of(blob, PropertyBlob::ROOT), (std::vector<u32>{'a', 'c'}));
    EXPECT_EQ(blob.find(PropertyBlob::ROOT, 'b'), END);
}

TEST_F(PropertyBlobTest, CollectByTypeDescendsIntoNestedTablesInChainOrder)
{
    PropertyBlob blob(allocator);
    set_u32(blob, PropertyBlob::ROOT, 'x', 1, 5);
    u32 t = blob.reset_u32(PropertyBlob::ROOT, 'T');
    ASSERT_NE(t, END);
    set_u32(blob, t, 'y', 2, 5);
    set_u32(blob, t, 'z', 99, 6);
    u32 u = blob.reset_u32(t, 'U');
    set_u32(blob, u, 'w', 3, 5);
    set_u32(blob, t, 'q', 4, 5);
    set_u32(blob, PropertyBlob::ROOT, 'v', 5, 5);
    EXPECT_EQ(blob.find_table(PropertyBlob::ROOT, 'T'), t);
    EXPECT_EQ(blob.find_table(PropertyBlob::ROOT, 'x'), END);

    Array<void *> found(allocator);
    blob.collect_by_type(PropertyBlob::ROOT, 5, found);
    std::vector<u32> values;
    for (void *p : found) {
        u32 v;
        std::memcpy(&v, p, 4);
        values.push_back(v);
    }
    EXPECT_EQ(values, (std::vector<u32>{1, 2, 3, 4, 5}));

    // Starting at a nested table walks only that table.
    found.clear();
    blob.collect_by_type(u, 5, found);
    EXPECT_EQ(found.size(), 1u);
}

TEST_F(PropertyBlobTest, ResettingOrRemovingATableFreesItsRecords)
{
    // Script data rewrites a float array each frame as a fresh table; its old records must be reused.
    PropertyBlob blob(allocator);
    u32 size_after_first = 0;
    for (int frame = 0; frame < 50; ++frame) {
        u32 table = blob.reset_u32(PropertyBlob::ROOT, key("arr"));
        ASSERT_NE(table, END);
        EXPECT_TRUE(keys_of(blob, table).empty());
        set_u32(blob, table, key("__n"), 4);
        for (u32 i = 0; i < 4; ++i)
            set_u32(blob, table, i, i * 10);
        u32 inner = blob.reset_u32(table, key("sub"));
        set_u32(blob, inner, key("deep"), 1);
        if (frame == 0)
            size_after_first = blob.size();
    }
    EXPECT_EQ(blob.size(), size_after_first);
    u32 table = blob.find_table(PropertyBlob::ROOT, key("arr"));
    EXPECT_EQ(keys_of(blob, table), (std::vector<u32>{key("__n"), 0, 1, 2, 3, key("sub")}));

    blob.remove(PropertyBlob::ROOT, key("arr"));
    // Removed with its eight records: the same table built again fits in the freed blocks.
    table = blob.reset_u32(PropertyBlob::ROOT, key("arr"));
    set_u32(blob, table, key("__n"), 4);
    for (u32 i = 0; i < 4; ++i)
        set_u32(blob, table, i, i * 10);
    set_u32(blob, blob.reset_u32(table, key("sub")), key("deep"), 1);
    EXPECT_EQ(blob.size(), size_after_first);
}

TEST_F(PropertyBlobTest, ValueCopiedFromTheBlobItselfSurvivesGrowth)
{
    PropertyBlob blob(allocator);
    std::vector<unsigned char> big(64);
    for (u32 i = 0; i < big.size(); ++i)
        big[i] = static_cast<unsigned char>(i);
    ASSERT_TRUE(blob.set(PropertyBlob::ROOT, 1, 3, 64, big.data()));
    // The array is nearly full: the new record makes it grow and move while the source points into it.
    for (u32 k = 2; k < 40; ++k) {
        u32 r = blob.find(PropertyBlob::ROOT, k - 1);
        ASSERT_TRUE(blob.set(PropertyBlob::ROOT, k, 3, 64, blob.record_value(r)));
    }
    EXPECT_EQ(std::memcmp(blob.record_value(blob.find(PropertyBlob::ROOT, 39)), big.data(), 64), 0);
}

TEST_F(PropertyBlobTest, MergeCarriesOverrideChangesUnlessTheDestinationChangedThem)
{
    PropertyBlob base(allocator);
    PropertyBlob overrides(allocator);
    PropertyBlob destination(allocator);
    const u32 root = PropertyBlob::ROOT;
    // Each blob: a, b, e values, table t {c}; overrides also has table n {d} and value f.
    set_u32(base, root, 'a', 1);
    set_u32(base, root, 'b', 2);
    set_u32(base, root, 'e', 5);
    set_u32(base, base.reset_u32(root, 't'), 'c', 3);

    set_u32(overrides, root, 'a', 10);
    set_u32(overrides, root, 'b', 20);
    set_u32(overrides, root, 'e', 5);
    set_u32(overrides, overrides.reset_u32(root, 't'), 'c', 30);
    set_u32(overrides, overrides.reset_u32(root, 'n'), 'd', 4);
    set_u32(overrides, root, 'f', 6);

    set_u32(destination, root, 'a', 1);
    set_u32(destination, root, 'b', 99);
    set_u32(destination, root, 'e', 7);
    set_u32(destination, destination.reset_u32(root, 't'), 'c', 3);
    set_u32(destination, root, 'n', 8); // a value where the override has a table

    PropertyBlob::merge(&base, overrides, destination);

    struct Case {
        u32 table; // 0: root, else the key of a root table
        u32 key;
        u32 expected;
    };
    const Case cases[] = {
        {0, 'a', 10},   // destination still equals the base: takes the override
        {0, 'b', 99},   // destination changed it itself: kept
        {0, 'e', 7},    // the override did not change it: the destination's own value stays
        {0, 'f', 6},    // only in the override: added
        {'t', 'c', 30}, // nested, destination equals the base
        {'n', 'd', 4},  // a table replaces the destination's value, then is filled
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.table << "/" << c.key);
        u32 head = c.table ? destination.find_table(root, c.table) : root;
        ASSERT_NE(head, END);
        EXPECT_EQ(u32_value(destination, head, c.key), c.expected);
    }

    // Without a base every override value is a change, but values the destination holds are its own.
    PropertyBlob fresh(allocator);
    set_u32(fresh, root, 'a', 42);
    PropertyBlob::merge(nullptr, overrides, fresh);
    EXPECT_EQ(u32_value(fresh, root, 'a'), 42u);
    EXPECT_EQ(u32_value(fresh, root, 'b'), 20u);
    EXPECT_EQ(u32_value(fresh, fresh.find_table(root, 't'), 'c'), 30u);
}

// Builds raw stored blobs word by word: the root block, then 16-byte record headers and values.
struct StoredBlob {
    std::vector<u32> words{END, 0};
    u32 add(u32 key, u32 next, u32 type, std::vector<u32> value)
    {
        u32 offset = u32(words.size() * 4);
        words.insert(words.end(), {key, next, type, u32(value.size() * 4)});
        words.insert(words.end(), value.begin(), value.end());
        return offset;
    }
    void set(u32 offset, u32 value) { words[offset / 4] = value; }
    u32 size() const { return u32(words.size() * 4); }
};

TEST_F(PropertyBlobTest, StoredBlobIsTakenWhenWellFormed)
{
    StoredBlob stored;
    stored.set(0, 8);
    u32 a = stored.add('a', END, 2, {7});
    u32 t = stored.add('t', END, PropertyBlob::NESTED_TABLE, {END});
    stored.set(a + 4, t);
    u32 c = stored.add('c', END, 2, {9});
    stored.set(t + 16, c);

    PropertyBlob blob(allocator);
    ASSERT_TRUE(blob.assign_bytes(stored.words.data(), stored.size()));
    EXPECT_TRUE(errors.empty());
    EXPECT_EQ(blob.size(), stored.size());
    EXPECT_EQ(blob.free_head(), END);
    EXPECT_EQ(u32_value(blob, PropertyBlob::ROOT, 'a'), 7u);
    EXPECT_EQ(u32_value(blob, blob.find_table(PropertyBlob::ROOT, 't'), 'c'), 9u);
    // And it stays usable.
    set_u32(blob, PropertyBlob::ROOT, 'a', 70);
    EXPECT_EQ(u32_value(blob, PropertyBlob::ROOT, 'a'), 70u);

    PropertyBlob copy(allocator);
    copy.assign(blob);
    EXPECT_EQ(copy.size(), blob.size());
    EXPECT_EQ(std::memcmp(copy.bytes(), blob.bytes(), blob.size()), 0);
}

TEST_F(PropertyBlobTest, AKeyStoredTwiceNeverGivesAValueAsATableHead)
{
    // 'k' twice in the root: a 0-byte value, then a 4-byte value. Resetting 'k' replaces the first record with a
    // table appended at the end, behind the second, which is not a table.
    StoredBlob stored;
    stored.set(0, 8);
    u32 first = stored.add('k', END, 2, {});
    u32 second = stored.add('k', END, 2, {0x12345678});
    stored.set(first + 4, second);

    PropertyBlob blob(allocator);
    ASSERT_TRUE(blob.assign_bytes(stored.words.data(), stored.size()));
    EXPECT_EQ(blob.reset_u32(PropertyBlob::ROOT, 'k'), END);
    EXPECT_TRUE(errors.empty()) << errors[0];
    // Without the repeat, the same reset answers the new table, which takes values.
    u32 table = blob.reset_u32(PropertyBlob::ROOT, 'n');
    ASSERT_NE(table, END);
    set_u32(blob, table, 'v', 5);
    EXPECT_EQ(u32_value(blob, table, 'v'), 5u);
}

TEST_F(PropertyBlobTest, HostileStoredBlobIsRefused)
{
    struct Case {
        const char *what;
        StoredBlob blob;
        u32 size_cut; // bytes cut off the end
    };
    std::vector<Case> cases;
    {
        Case c{"a chain that loops back to its own record", {}, 0};
        c.blob.set(0, 8);
        u32 a = c.blob.add('a', END, 2, {1});
        u32 b = c.blob.add('b', a, 2, {2});
        c.blob.set(a + 4, b);
        cases.push_back(c);
    }
    {
        Case c{"a nested table whose head points at its enclosing record", {}, 0};
        c.blob.set(0, 8);
        u32 t = c.blob.add('t', END, PropertyBlob::NESTED_TABLE, {8});
        (void)t;
        cases.push_back(c);
    }
    {
        Case c{"one record reached from two tables", {}, 0};
        c.blob.set(0, 8);
        u32 t = c.blob.add('t', END, PropertyBlob::NESTED_TABLE, {END});
        u32 x = c.blob.add('x', END, 2, {1});
        c.blob.set(t + 4, x);
        c.blob.set(t + 16, x);
        cases.push_back(c);
    }
    {
        Case c{"a head past the end", {}, 0};
        c.blob.set(0, 4096);
        cases.push_back(c);
    }
    {
        Case c{"a next offset inside the previous record", {}, 0};
        c.blob.set(0, 8);
        // Read at offset 16, a's own type, size and value make a plausible record: key 2, next 16, size 4.
        u32 a = c.blob.add('a', END, 2, {0, 4, 0, 0});
        c.blob.set(a + 4, 16);
        cases.push_back(c);
    }
    {
        Case c{"an unaligned next offset", {}, 0};
        c.blob.set(0, 8);
        u32 a = c.blob.add('a', END, 2, {1});
        c.blob.add('b', END, 2, {2});
        c.blob.set(a + 4, 30);
        cases.push_back(c);
    }
    {
        Case c{"a value running past the end", {}, 0};
        c.blob.set(0, 8);
        u32 a = c.blob.add('a', END, 2, {1, 2});
        c.blob.set(a + 12, 64);
        cases.push_back(c);
    }
    {
        Case c{"a size that is not a multiple of 4", {}, 2};
        c.blob.set(0, 8);
        c.blob.add('a', END, 2, {1});
        cases.push_back(c);
    }
    {
        Case c{"no room for the root block", {}, 4};
        cases.push_back(c);
    }

    for (Case &c : cases) {
        SCOPED_TRACE(c.what);
        errors.clear();
        PropertyBlob blob(allocator);
        set_u32(blob, PropertyBlob::ROOT, key("old"), 1);
        EXPECT_FALSE(blob.assign_bytes(c.blob.words.data(), c.blob.size() - c.size_cut));
        EXPECT_TRUE(logged_blob_error());
        // Refused: a new, empty blob that still works.
        EXPECT_EQ(blob.size(), 8u);
        EXPECT_EQ(word_at(blob, 0), END);
        EXPECT_EQ(blob.free_head(), END);
        set_u32(blob, PropertyBlob::ROOT, key("new"), 2);
        EXPECT_EQ(keys_of(blob, PropertyBlob::ROOT), (std::vector<u32>{key("new")}));
    }
}

// Bytes changed behind the blob's back (a plug-in writing through a value pointer) or a bad head offset: every walk
// ends with an error instead of looping or reading outside the array.
TEST_F(PropertyBlobTest, WalksOverACorruptChainStop)
{
    PropertyBlob blob(allocator);
    set_u32(blob, PropertyBlob::ROOT, 'a', 1, 5);
    u32 t = blob.reset_u32(PropertyBlob::ROOT, 't');
    set_u32(blob, t, 'b', 2, 5);
    set_u32(blob, t, 'c', 3, 5);
    u32 c = blob.find(t, 'c');
    // c's next field now points back at the first record of its table: a cycle.
    u32 first = blob.find(t, 'b');
    std::memcpy(static_cast<char *>(blob.record_value(c)) - 12, &first, 4);

    EXPECT_EQ(blob.find(t, key("missing")), END);
    EXPECT_FALSE(blob.set(t, key("new"), 5, 4, &first));
    blob.remove(t, key("missing"));
    Array<u32> keys(allocator);
    blob.collect_keys(t, keys);
    EXPECT_LE(keys.size(), blob.size() / 16);
    Array<void *> values(allocator);
    blob.collect_by_type(PropertyBlob::ROOT, 5, values);
    EXPECT_LE(values.size(), blob.size() / 16);
    PropertyBlob destination(allocator);
    PropertyBlob::merge(nullptr, blob, destination);
    EXPECT_EQ(blob.find(blob.size() + 64, 'a'), END);
    EXPECT_EQ(blob.find(2, 'a'), END);
    EXPECT_TRUE(logged_blob_error());
    // Replacing the table frees what can be reached and stops at the cycle.
    errors.clear();
    EXPECT_NE(blob.reset_u32(PropertyBlob::ROOT, 't'), END);
    EXPECT_TRUE(keys_of(blob, blob.find_table(PropertyBlob::ROOT, 't')).empty());
}

} // namespace property_blob_test
} // namespace ironfern
