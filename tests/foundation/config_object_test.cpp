/*
 * Holds ConfigObject to two references: a text-keyed HashMap given the same operations, and a tree
 * built by member() calls to match a parsed text. The first test compares slot by slot after each
 * random step, the second compares contents and written order before and after edits. The last one
 * checks what a failed parse leaves behind. Each test ends by requiring that its allocator has no
 * live blocks.
 */
#include "foundation/config_reader.h"
#include "foundation/config_value.h"
#include "foundation/config_writer.h"
#include "foundation/hash_map.h"
#include "support/config_dump.h"
#include "support/test_allocator.h"

#include <gtest/gtest.h>
#include <random>
#include <string>

namespace ironfern {
namespace config_object_test {

using test::config_dump;
using test::config_parse_exact;

// The text the writer prints, member order included.
std::string written(const ConfigValue &value, Allocator &a)
{
    Array<char> out(a);
    config_text_write(value, out, false);
    return std::string(out.data(), out.size());
}

// Same keys, same hash, same operations: the object's slot numbers, chains, cellar use and free list must be the
// text-keyed HashMap's, whatever the order of insertions, removals and rehashes.
void expect_same_layout(const ConfigObject &object, const HashMap<DynamicString, int> &map, const std::string &where)
{
    // The counts come first because the loop below uses the map's slot numbers on the object too.
    // Values are compared through number(), so callers may store only numbers.
    ASSERT_EQ(object.size(), map.size()) << where;
    ASSERT_EQ(object.slot_count(), map.slot_count()) << where;
    ASSERT_EQ(object.bucket_count(), map.bucket_count()) << where;
    ASSERT_EQ(object.spare(), map.spare()) << where;
    for (u32 slot = 0; slot < map.slot_count(); ++slot) {
        ASSERT_EQ(object.slot_in_use(slot), map.slot_in_use(slot)) << where << " slot " << slot;
        if (map.slot_in_use(slot)) {
            ASSERT_STREQ(object.entry(slot).key.c_str(), map.entry(slot).key.c_str()) << where << " slot " << slot;
            ASSERT_EQ(object.value(slot).number(), f64(map.value(slot))) << where << " slot " << slot;
        }
    }
    u32 visited = 0;
    auto expected = map.begin();
    // Both iterators advance together; the count afterwards catches a walk over the object that
    // ends early.
    for (auto it = object.begin(); it != object.end(); ++it, ++expected, ++visited)
        ASSERT_EQ(it.slot(), expected.slot()) << where;
    EXPECT_EQ(visited, map.size()) << where;
}

TEST(ConfigObject, SlotsFollowTheHashMapThroughInsertionsRemovalsAndCopies)
{
    test::TestAllocator a;
    std::mt19937 random(7);
    for (int round = 0; round < 20; ++round) {
        ConfigValue value(a);
        // Every third round starts presized at 16, the others at 0 and grow from there. The map is
        // told its cellar size, while the object has to arrive at the same slots from the 16
        // alone.
        ConfigObject &object = value.set_object(round % 3 ? 0 : 16);
        HashMap<DynamicString, int> map(round % 3 ? 0 : 16, round % 3 ? 0 : hash_map_cellar_size(16), a);
        const u32 keys = 5 + random() % 120;
        for (int step = 0; step < 600; ++step) {
            // Long keys own a block; the key set is small enough that removals hit present keys often.
            std::string key = (random() % 5 ? "k" : "a_key_longer_than_the_inline_part_") + std::to_string(random() % keys);
            const std::string where = "round " + std::to_string(round) + " step " + std::to_string(step) + " " + key;
            switch (random() % 4) {
            case 0:
            case 1:
                object.get_or_insert(key.c_str()).set_number(step);
                map.get_or_insert(key.c_str()) = step;
                break;
            case 2:
                object.remove(key.c_str());
                map.remove(key.c_str());
                break;
            case 3:
                // Both finds run before the insertion, so a missing key must give the same answer
                // in both containers.
                ASSERT_EQ(object.find(key.c_str()), map.find(key.c_str())) << where;
                ASSERT_EQ(object.find_or_insert(key.c_str()), map.find_or_insert(key.c_str())) << where;
                // The slot may be new. Copying the map's value, whatever it is, gives the object
                // the number that expect_same_layout compares.
                object.value(object.find(key.c_str())).set_number(map.value(map.find(key.c_str())));
                break;
            }
            expect_same_layout(object, map, where);
            // A failed ASSERT in the helper returns only from the helper, so the test has to stop
            // itself.
            if (HasFatalFailure())
                return;
        }
        // The copy must reproduce the unused slots and the spare count as well, not just the
        // members.
        ConfigValue copy(a);
        copy.assign(value);
        expect_same_layout(*copy.object(), map, "copy of round " + std::to_string(round));
        object.clear();
        map.clear();
        expect_same_layout(object, map, "cleared round " + std::to_string(round));
    }
    EXPECT_EQ(a.live_blocks(), 0u);
}

// Objects read from text take blocks of their size; edits afterwards grow them as member() would have built them.
TEST(ConfigObject, ParsedObjectsTakeTheLayoutOfMemberInsertionAndStayEditable)
{
    test::TestAllocator a;
    ConfigValue parsed(a);
    ASSERT_EQ(config_parse_exact("outer = { x = 1 y = [1 2 {z = 3}] w = { } } last = \"t\"", parsed), "");
    ConfigValue built(a);
    // The calls follow the order of the text, since slots depend on the order of insertions.
    ConfigValue &outer = built.member("outer");
    outer.member("x").set_number(1);
    ConfigValue &y = outer.member("y");
    y.append_element().set_number(1);
    y.append_element().set_number(2);
    y.append_element().member("z").set_number(3);
    outer.member("w").set_object(0);
    built.member("last").set_string("t");
    // The dump sorts members by key and so compares contents only; the written text also shows a
    // difference in member order.
    EXPECT_EQ(config_dump(parsed), config_dump(built));
    EXPECT_EQ(written(parsed, a), written(built, a));

    for (int i = 0; i < 60; ++i) {
        const std::string key = "added_" + std::to_string(i);
        parsed.member("outer").member(key.c_str()).set_number(i);
        built.member("outer").member(key.c_str()).set_number(i);
        // Only the removal at i = 0 finds x; the other 19, from i = 3 to 57, ask for a missing key
        // and must change nothing. With y, w and the 60 added keys, outer ends with 62 members.
        if (i % 3 == 0) {
            parsed.member("outer").object()->remove("x");
            built.member("outer").object()->remove("x");
        }
    }
    EXPECT_EQ(written(parsed, a), written(built, a));
    EXPECT_EQ(config_dump(parsed), config_dump(built));
    // Both trees are still in scope at the check below, so they are released by hand.
    parsed.release();
    built.release();
    EXPECT_EQ(a.live_blocks(), 0u);
}

// A failure deep inside nested values keeps every member and element read so far, at every level.
TEST(ConfigObject, AFailureInsideNestedValuesKeepsWhatEachLevelRead)
{
    struct Case {
        const char *text;
        const char *kept;
    };
    // A member appears once its key has been read to its end: "c" cut off by the end of the text
    // leaves nothing, while "c " leaves c as null. Likewise the space after 2 in the third text
    // lets another element begin, which stays null. A repeated key fails and the first value
    // stays.
    const Case cases[] = {
        {"a = 1 b = { c = [1 2 { d = 3 e = @", "{a:1,b:{c:[1,2,{d:3,e:null}]}}"},
        {"a = { b = 1 b = 2 }", "{a:{b:1}}"},
        {"a = [ [ 1 [ 2 ", "{a:[[1,[2,null]]]}"},
        {"a = { b = 1 c", "{a:{b:1}}"},
        {"a = { b = 1 c ", "{a:{b:1,c:null}}"},
        {"a = { b = 1 c = ", "{a:{b:1,c:null}}"},
    };
    for (const Case &c : cases) {
        test::TestAllocator a;
        ConfigValue v(a);
        EXPECT_NE(config_parse_exact(c.text, v), "") << c.text;
        EXPECT_EQ(config_dump(v), c.kept) << c.text;
        // Values read before the failure belong to v, so releasing it must free the partial levels
        // too.
        v.release();
        EXPECT_EQ(a.live_blocks(), 0u) << c.text;
    }
}

} // namespace config_object_test
} // namespace ironfern
