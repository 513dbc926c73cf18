/*
 * Checks an index that finds units by resource, by name and by numeric id. Units are added and
 * removed with a record of those three keys, and an id can also be registered on its own later.
 * The fixture creates one lookup per test and checks at the end that its memory came back.
 */
#include "world/world_unit_lookup.h"

#include "support/test_allocator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace ironfern {
namespace {

// Makes distinct non-null addresses 64 bytes apart, for example 0x20040 for n = 1. No Unit exists
// there, so the pointers may only be compared and stored, never followed. They rise with n, so
// lists written in order of n match sorted results.
Unit *lookup_unit(u32 n)
{
    return reinterpret_cast<Unit *>(uintptr_t(0x20000) + uintptr_t(n) * 64);
}

class WorldUnitLookupTest : public ::testing::Test {
protected:
    ~WorldUnitLookupTest() override
    {
        // The lookup is a raw pointer that nothing else frees, and it must go before the live
        // blocks are counted.
        destroy_world_unit_lookup(lookup, allocator);
        EXPECT_EQ(allocator.live_blocks(), 0u);
    }

    std::vector<Unit *> by_resource(IdString64 name)
    {
        Array<Unit *> out(allocator);
        lookup->units_by_resource(name, out);
        std::vector<Unit *> units(out.begin(), out.end());
        // Sorted so that the tests do not depend on the order in which the lookup returns units.
        std::sort(units.begin(), units.end());
        return units;
    }

    std::vector<Unit *> by_name(IdString64 name)
    {
        Array<Unit *> out(allocator);
        lookup->units_by_name(name, out);
        std::vector<Unit *> units(out.begin(), out.end());
        std::sort(units.begin(), units.end());
        return units;
    }

    test::TestAllocator allocator{"world"};
    // Built from allocator, so it must stay declared after it.
    WorldUnitLookup *lookup = create_world_unit_lookup(allocator);
    const IdString64 crate{"units/crate"};
    const IdString64 barrel{"units/barrel"};
    const IdString64 guard{"guard"};
};

TEST_F(WorldUnitLookupTest, AUnitWithoutNameOrIdIsFoundOnlyByResource)
{
    // The record reads resource, name, id; an id of 0 means none and must not create an entry.
    lookup->add_unit(lookup_unit(1), {crate, {}, 0});
    EXPECT_EQ(by_resource(crate), std::vector<Unit *>{lookup_unit(1)});
    EXPECT_EQ(lookup->unit_by_id(0), nullptr);
    // Unknown keys leave the output untouched.
    Array<Unit *> untouched(allocator);
    untouched.push_back(lookup_unit(99));
    lookup->units_by_name(IdString64{}, untouched);
    lookup->units_by_resource(barrel, untouched);
    ASSERT_EQ(untouched.size(), 1u);
    EXPECT_EQ(untouched[0], lookup_unit(99));
}

TEST_F(WorldUnitLookupTest, SharedNamesAndEmptiedResourcesAndDoubleAdds)
{
    lookup->add_unit(lookup_unit(1), {crate, guard, 0});
    lookup->add_unit(lookup_unit(2), {crate, guard, 0});
    // Adding the same unit again must not list it twice.
    lookup->add_unit(lookup_unit(2), {crate, guard, 0});
    EXPECT_EQ(by_name(guard), (std::vector<Unit *>{lookup_unit(1), lookup_unit(2)}));
    EXPECT_EQ(by_resource(crate), (std::vector<Unit *>{lookup_unit(1), lookup_unit(2)}));

    lookup->remove_unit(lookup_unit(1), {crate, guard, 0});
    EXPECT_EQ(by_name(guard), std::vector<Unit *>{lookup_unit(2)});
    lookup->remove_unit(lookup_unit(2), {crate, guard, 0});
    // The emptied set stays: the answer is an empty array, not "untouched".
    Array<Unit *> out(allocator);
    // A marker that was never added to the lookup; its disappearance shows that the array was
    // cleared.
    out.push_back(lookup_unit(99));
    lookup->units_by_resource(crate, out);
    EXPECT_EQ(out.size(), 0u);
}

TEST_F(WorldUnitLookupTest, LaterIdRegistrationWinsAndRemovingEitherUnitErasesIt)
{
    struct Case {
        const char *what;
        u32 removed; // which of the two units is removed
    };
    const Case cases[] = {
        {"removing the unit the entry holds", 2},
        {"removing the unit that lost the entry", 1},
    };
    // Both cases share one lookup, so each round has to leave it without units and without id 42.
    for (const Case &c : cases) {
        lookup->add_unit(lookup_unit(1), {barrel, {}, 0});
        lookup->register_id(lookup_unit(1), 42);
        lookup->add_unit(lookup_unit(2), {barrel, {}, 0});
        lookup->register_id(lookup_unit(2), 42);
        EXPECT_EQ(lookup->unit_by_id(42), lookup_unit(2)) << c.what;
        // The id was registered after the add, so the record passed here must name 42 for the
        // entry to be erased. The erase goes by id alone, even when the other unit holds the
        // entry.
        lookup->remove_unit(lookup_unit(c.removed), {barrel, {}, 42});
        EXPECT_EQ(lookup->unit_by_id(42), nullptr) << c.what;
        // 3 - removed picks the other unit, 1 for 2 and 2 for 1. Its id entry is already gone,
        // which removal must tolerate.
        lookup->remove_unit(lookup_unit(3 - c.removed), {barrel, {}, 42});
    }
}

TEST_F(WorldUnitLookupTest, ManyUnitsGrowTheSetsAndAreAllFoundAgain)
{
    std::vector<Unit *> expected;
    for (u32 i = 1; i <= 500; ++i) {
        // Ids run from 1001 to 1500, and a nonzero id in the record is registered by add_unit
        // itself.
        lookup->add_unit(lookup_unit(i), {crate, {}, 1000 + i});
        expected.push_back(lookup_unit(i));
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(by_resource(crate), expected);
    for (u32 i = 1; i <= 500; ++i)
        ASSERT_EQ(lookup->unit_by_id(1000 + i), lookup_unit(i));
}

} // namespace
} // namespace ironfern
