/*
 * Tests the property block, a single buffer that holds a 16 byte header, a table of keys, a table
 * of 8 byte values and, carved downward from the end, the payloads of strings and float arrays.
 * The tests set and read values through the small Block wrapper, then look at raw header words to
 * check how the space was spent. Both ends grow toward each other, so the expected numbers come
 * from 12 bytes per key at the front and payloads rounded up to 4 bytes at the back. Rebuilding
 * into another block and validating bytes from elsewhere are tested last.
 */
#include "entity/property_block.h"

#include "writers/entity_writer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace ironfern {
namespace {

// Reads one header word by byte offset: 0 is the block's size, 4 its key count, 8 the bytes taken
// by payloads and 12 the front, where the value table ends. memcpy keeps the read valid whatever
// the alignment of the bytes.
u32 word(const std::vector<u8> &block, u32 offset)
{
    u32 v;
    std::memcpy(&v, block.data() + offset, 4);
    return v;
}

// Owns the bytes of one block and initialises them on construction. Strings and arrays returned by
// get point into these bytes, so they hold only while the Block lives and the area is not
// overwritten.
struct Block {
    explicit Block(u32 size) : bytes(size) { init_property_block(bytes.data(), size); }
    std::vector<u8> bytes;
    void *data() { return bytes.data(); }
    PropertySetResult set(u32 key, const PropertyValue &v) { return set_property_value(bytes.data(), key, v); }
    PropertyValue get(u32 key) const { return get_property_value(bytes.data(), key); }
    // Valid just for pointers into this block's own bytes; for others the subtraction has no
    // meaning.
    u32 offset_of(const void *p) const { return u32(static_cast<const u8 *>(p) - bytes.data()); }
};

TEST(PropertyBlock, AFresh128ByteBlockHoldsNineScalarsBeforeItsKeyTableRunsOut)
{
    Block b(128);
    EXPECT_EQ(word(b.bytes, 0), 128u);
    EXPECT_EQ(word(b.bytes, 12), 16u);
    for (u32 k = 1; k <= 9; ++k)
        ASSERT_EQ(b.set(k, k % 2 ? PropertyValue::from_float(f32(k)) : PropertyValue::boolean(true)),
                  PropertySetResult::Stored);
    // 16 + 9 * 12 = 124, which leaves 4 bytes of 128. A tenth key needs 12, so the next set must
    // answer Full and leave the nine others as they were.
    EXPECT_EQ(word(b.bytes, 12), 124u);
    EXPECT_EQ(b.set(10, PropertyValue::from_float(1.0f)), PropertySetResult::Full);
    for (u32 k = 1; k <= 9; ++k) {
        PropertyValue v = b.get(k);
        if (k % 2) {
            EXPECT_EQ(v.type, PropertyType::Float);
            EXPECT_EQ(v.number, f32(k));
        } else {
            EXPECT_EQ(v.type, PropertyType::Bool);
            EXPECT_EQ(v.bits, 1u);
        }
    }
    // The refused key must not be left half added.
    EXPECT_EQ(b.get(10).type, PropertyType::None);
    // Overwriting an existing key needs no room.
    EXPECT_EQ(b.set(3, PropertyValue::from_float(-2.5f)), PropertySetResult::Stored);
    EXPECT_EQ(b.get(3).number, -2.5f);
}

// Lookups compare many keys at once and read past the key table: in blocks with no byte to spare (ASan sees a read
// past the end), every key must be found at its own index for every count, and words after the keys (each value's
// type 2 and its bits, which here equal keys that are absent) must never be taken for a key.
TEST(PropertyBlock, EveryKeyIsFoundAtItsIndexWhateverTheCountAndNothingPastTheKeysMatches)
{
    for (u32 n = 0; n <= 40; ++n) {
        // Exactly the header and n entries, so the last value ends on the last byte of the
        // allocation.
        const u32 size = PROPERTY_BLOCK_HEADER_SIZE + 12 * n;
        std::vector<u8> bytes(size);
        init_property_block(bytes.data(), size);
        std::vector<u32> absent = {0, 2, 0xffffffffu};
        for (u32 i = 0; i < n; ++i) {
            const u32 key = 1000 + 7 * i;
            // The decoy's bit pattern is stored as a float, so the value table holds the word 5000
            // + i, which a lookup running past the keys would meet.
            const u32 decoy = 5000 + i;
            f32 value;
            std::memcpy(&value, &decoy, 4);
            ASSERT_EQ(set_property_value(bytes.data(), key, PropertyValue::from_float(value)),
                      PropertySetResult::Stored);
            absent.push_back(decoy);
        }
        for (u32 key : absent)
            EXPECT_EQ(find_property_index(bytes.data(), key), -1) << n << " keys, absent " << key;
        for (u32 i = 0; i < n; ++i) {
            const u32 key = 1000 + 7 * i;
            EXPECT_EQ(find_property_index(bytes.data(), key), i32(i)) << n << " keys, key " << i;
            EXPECT_EQ(get_property_value(bytes.data(), key).bits, 5000 + i) << n << " keys, key " << i;
            // Overwriting turns the entry into type 1 with bits 1 and must leave the keys still to
            // be visited in this loop at their indices.
            ASSERT_EQ(set_property_value(bytes.data(), key, PropertyValue::boolean(true)), PropertySetResult::Stored);
            EXPECT_EQ(get_property_value(bytes.data(), key).type, PropertyType::Bool) << n << " keys, key " << i;
        }
        // Now every value is {1, 1}.
        EXPECT_EQ(find_property_index(bytes.data(), 1), -1) << n << " keys";
        EXPECT_EQ(property_block_count(bytes.data()), n);
    }
}

TEST(PropertyBlock, StringsAreCarvedFromTheEndAndAnOutgrownAreaIsLeftIdle)
{
    Block b(128);
    ASSERT_EQ(b.set(1, PropertyValue::string("abc")), PropertySetResult::Stored);
    // "abc" and its NUL take 4 bytes: 128 - 4 = 124.
    EXPECT_EQ(b.offset_of(b.get(1).text), 124u);
    ASSERT_EQ(b.set(1, PropertyValue::string("abcdef")), PropertySetResult::Stored);
    // "abcdef" needs 7 bytes, rounded up to 8, and does not fit the old 4. A new area is carved
    // below the first, at 124 - 8 = 116, and the heap word counts both: 4 + 8 = 12.
    EXPECT_EQ(b.offset_of(b.get(1).text), 116u);
    EXPECT_STREQ(b.get(1).text, "abcdef");
    EXPECT_EQ(word(b.bytes, 8), 12u);
    // A shorter text fits the area it has.
    ASSERT_EQ(b.set(1, PropertyValue::string("xy")), PropertySetResult::Stored);
    EXPECT_EQ(b.offset_of(b.get(1).text), 116u);
    EXPECT_EQ(word(b.bytes, 8), 12u);
    // A value read from the block can be set again, also under another key.
    ASSERT_EQ(b.set(2, b.get(1)), PropertySetResult::Stored);
    EXPECT_STREQ(b.get(2).text, "xy");
}

TEST(PropertyBlock, AShorterFloatArrayReusesTheAreaAndRecordsItsLength)
{
    Block b(128);
    const f32 three[3] = {1, 2, 3};
    const f32 two[2] = {7, 8};
    ASSERT_EQ(b.set(5, PropertyValue::float_array(three, 3)), PropertySetResult::Stored);
    const u32 at = b.offset_of(b.get(5).floats);
    EXPECT_EQ(b.get(5).count, 3u);
    ASSERT_EQ(b.set(5, PropertyValue::float_array(two, 2)), PropertySetResult::Stored);
    PropertyValue v = b.get(5);
    EXPECT_EQ(v.type, PropertyType::FloatArray);
    EXPECT_EQ(v.count, 2u);
    // Two floats need 8 of the 12 bytes already there, so the offset stays and just the recorded
    // length changes.
    EXPECT_EQ(b.offset_of(v.floats), at);
    EXPECT_EQ(v.floats[0], 7.0f);
    EXPECT_EQ(v.floats[1], 8.0f);
}

TEST(PropertyBlock, DeletingKeepsTheOtherKeysReadable)
{
    Block b(128);
    // Deleting a key that was never set counts as success.
    EXPECT_EQ(b.set(9, PropertyValue::none()), PropertySetResult::Stored);
    b.set(1, PropertyValue::from_float(1));
    b.set(2, PropertyValue::string("two"));
    b.set(3, PropertyValue::boolean(true));
    ASSERT_EQ(b.set(1, PropertyValue::none()), PropertySetResult::Stored);
    EXPECT_EQ(property_block_count(b.data()), 2u);
    EXPECT_EQ(word(b.bytes, 12), 16u + 24u);
    EXPECT_EQ(b.get(1).type, PropertyType::None);
    EXPECT_STREQ(b.get(2).text, "two");
    EXPECT_EQ(b.get(3).bits, 1u);
    // The last entry fills the hole: key 3 moves from index 2 to 0 while key 2 stays at 1. Indices
    // found before a delete must therefore be looked up again.
    EXPECT_EQ(find_property_index(b.data(), 3), 0);
    EXPECT_EQ(find_property_index(b.data(), 1), -1);
    EXPECT_EQ(decode_property_value(b.data(), 1).type, PropertyType::String);
}

TEST(PropertyBlock, RebuildKeepsOnlyTheLivePayloads)
{
    Block b(256);
    for (const char *t : {"a", "bbbbbbb", "ccccccccccccccc", "dd"})
        b.set(1, PropertyValue::string(t));
    b.set(2, PropertyValue::string("kept"));
    b.set(3, PropertyValue::string("gone"));
    b.set(3, PropertyValue::none());
    // Every outgrown or deleted payload still holds its area: 4 + 8 + 16 for key 1, 8 each for "kept" and "gone".
    EXPECT_EQ(word(b.bytes, 8), 4u + 8 + 16 + 8 + 8u);
    // Two keys and 12 payload bytes need 16 + 24 + 12 = 52 bytes, so 64 is enough although the
    // source used more for payloads alone than is live.
    Block rebuilt(64);
    ASSERT_TRUE(rebuild_property_block(rebuilt.data(), 64, b.data()));
    // Only what is live, each at its own length: "dd" 4 bytes, "kept" 8.
    EXPECT_EQ(word(rebuilt.bytes, 8), 4u + 8u);
    EXPECT_STREQ(rebuilt.get(1).text, "dd");
    EXPECT_STREQ(rebuilt.get(2).text, "kept");
    EXPECT_EQ(property_block_count(rebuilt.data()), 2u);
    // The tables for two keys already end at 40, past 32.
    Block small(32);
    EXPECT_FALSE(rebuild_property_block(small.data(), 32, b.data()));
}

TEST(PropertyBlock, AValueThatCouldNeverFitIsTooLargeRatherThanFull)
{
    Block b(MAX_PROPERTY_BLOCK_SIZE);
    // With its NUL the text takes all that the header (16) and one entry (12) leave, so no second
    // key can be added.
    const std::string longest(MAX_PROPERTY_BLOCK_SIZE - 16 - 12 - 1, 'x');
    ASSERT_EQ(b.set(1, PropertyValue::string(longest.c_str())), PropertySetResult::Stored);
    EXPECT_EQ(std::strlen(b.get(1).text), longest.size());
    EXPECT_EQ(b.set(2, PropertyValue::from_float(1)), PropertySetResult::Full);
    Block other(128);
    // Full means this block lacks the room; TooLarge means that no block of the permitted size
    // could hold the value, so growing is pointless.
    const std::string too_long(MAX_PROPERTY_BLOCK_SIZE, 'y');
    EXPECT_EQ(other.set(1, PropertyValue::string(too_long.c_str())), PropertySetResult::TooLarge);
    EXPECT_EQ(property_block_count(other.data()), 0u);
    // 80000 bytes, more than the 16 bits that a value has for its payload's length can express.
    std::vector<f32> floats(20000, 1.0f);
    EXPECT_EQ(other.set(1, PropertyValue::float_array(floats.data(), 20000)), PropertySetResult::TooLarge);
}

TEST(PropertyBlock, BlocksFromOutsideAreCheckedBeforeAnyRead)
{
    const std::vector<u8> good =
        test::PropertyBlockWriter().number(1, 2.0f).text(2, "hi").floats(3, {1, 2, 3}).boolean(4, true).bytes(96);
    ASSERT_TRUE(validate_property_block(good.data(), u32(good.size())));
    EXPECT_STREQ(get_property_value(good.data(), 2).text, "hi");
    EXPECT_EQ(get_property_value(good.data(), 3).count, 3u);

    struct Case {
        u32 offset;
        u32 value;
        const char *why;
    };
    // Start of the value table after the four keys: 16 + 16 = 32. Value i has its type at values +
    // 8 * i and its payload word 4 bytes later, with the offset in the low half and the length in
    // the high half.
    const u32 values = 16 + 4 * 4;
    const Case cases[] = {
        {0, 100, "size past the bytes available"},
        {0, 8, "size below the header"},
        {0, 94, "size not a multiple of 4"},
        {4, 9, "more keys than the front says"},
        {4, 0x10000000, "a count that overflows the key table"},
        {8, 200, "heap larger than the block"},
        {12, 20, "front that does not match the count"},
        {values + 8, 7, "unknown value type"},
        {values + 12, 200 | (4u << 16), "string payload past the end"},
        {values + 12, 20 | (4u << 16), "string payload in the key table"},
        {values + 20, 84 | (6u << 16), "array length not a multiple of 4"},
    };
    for (const Case &c : cases) {
        // Each case changes one word of a fresh copy, so a refusal can be put down to that word.
        // The array case, for example, ends at 84 + 6 = 90, inside the 96 bytes, which leaves its
        // length as the thing to refuse.
        std::vector<u8> bad = good;
        std::memcpy(bad.data() + c.offset, &c.value, 4);
        EXPECT_FALSE(validate_property_block(bad.data(), u32(bad.size()))) << c.why;
    }
    std::vector<u8> unterminated = good;
    // "hi", its NUL and one byte of padding fill 4 bytes; overwriting all of them leaves no
    // terminator inside the payload.
    const u32 text_at =
        u32(static_cast<const u8 *>(static_cast<const void *>(get_property_value(good.data(), 2).text)) - good.data());
    std::memset(unterminated.data() + text_at, 'z', 4);
    EXPECT_FALSE(validate_property_block(unterminated.data(), u32(unterminated.size()))) << "string without NUL";
    EXPECT_FALSE(validate_property_block(good.data(), 12)) << "fewer bytes than a header";
}

} // namespace
} // namespace ironfern
