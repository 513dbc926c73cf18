#include "scene/unit_manager.h"

#include "support/test_allocator.h"

#include <gtest/gtest.h>

#include <vector>

namespace ironfern {
namespace {

// Units are never looked inside: distinct addresses are all the manager needs.
Unit *managed_unit(u32 n)
{
    return reinterpret_cast<Unit *>(uintptr_t(0x10000) + uintptr_t(n) * 16);
}

class UnitManagerTest : public ::testing::Test {
protected:
    test::TestAllocator backing{"unit_manager_test"};
    UnitManager manager{backing};

    // Keeps exactly `waiting` freed indices queued, oldest first: allocates and frees that many fresh slots.
    std::vector<UnitHandle> queue_freed(u32 waiting)
    {
        std::vector<UnitHandle> freed;
        for (u32 i = 0; i < waiting; ++i)
            freed.push_back(manager.allocate_handle(managed_unit(i)));
        for (UnitHandle h : freed)
            manager.free_handle(h);
        return freed;
    }
};

TEST_F(UnitManagerTest, FirstHandlesCountFromOneAndResolve)
{
    UnitHandle a = manager.allocate_handle(managed_unit(1));
    UnitHandle b = manager.allocate_handle(managed_unit(2));
    EXPECT_EQ(a, 1u);
    EXPECT_EQ(b, 2u);
    EXPECT_EQ(manager.lookup(a), managed_unit(1));
    EXPECT_EQ(manager.lookup(b), managed_unit(2));
    EXPECT_EQ(manager.lookup(NO_UNIT_HANDLE), nullptr);
    EXPECT_FALSE(manager.is_alive(NO_UNIT_HANDLE));
}

TEST_F(UnitManagerTest, FreedHandleIsStaleAndASecondFreeChangesNothing)
{
    UnitHandle a = manager.allocate_handle(managed_unit(1));
    manager.free_handle(a);
    EXPECT_EQ(manager.lookup(a), nullptr);
    EXPECT_FALSE(manager.is_alive(a));
    manager.free_handle(a);
    manager.free_handle(NO_UNIT_HANDLE);
    EXPECT_EQ(manager.free_index_count(), 1u);
    // The generation was bumped exactly once: the slot's next handle carries generation 1, found by forcing reuse.
    queue_freed(UnitManager::REUSE_THRESHOLD);
    UnitHandle reused = manager.allocate_handle(managed_unit(9));
    EXPECT_EQ(reused, make_unit_handle(1, 1));
    EXPECT_EQ(manager.lookup(reused), managed_unit(9));
    EXPECT_EQ(manager.lookup(a), nullptr);
}

TEST_F(UnitManagerTest, FreedIndicesWaitUntilMoreThanTheThresholdAndReturnFirstInFirstOut)
{
    std::vector<UnitHandle> freed = queue_freed(UnitManager::REUSE_THRESHOLD);
    u32 slots = manager.slot_count();
    // 1024 waiting: still a fresh slot.
    UnitHandle fresh = manager.allocate_handle(managed_unit(5000));
    EXPECT_EQ(unit_handle_index(fresh), slots);
    manager.free_handle(fresh);
    // 1025 waiting: the index freed first comes back with its generation one higher.
    UnitHandle reused = manager.allocate_handle(managed_unit(6000));
    EXPECT_EQ(reused, make_unit_handle(unit_handle_index(freed[0]), 1));
    EXPECT_EQ(manager.lookup(freed[0]), nullptr);
    // Back to 1024 waiting: fresh again. Two more frees bring the next-oldest round, in order.
    EXPECT_EQ(unit_handle_index(manager.allocate_handle(managed_unit(6001))), slots + 1);
    manager.free_handle(reused);
    manager.free_handle(make_unit_handle(slots + 1, 0));
    EXPECT_EQ(manager.allocate_handle(managed_unit(6002)), make_unit_handle(unit_handle_index(freed[1]), 1));
}

TEST_F(UnitManagerTest, HandleTable)
{
    // Slot 1 cycled through every generation so it can be resolved at generation 255 and after the wrap to 0.
    UnitHandle first = manager.allocate_handle(managed_unit(1));
    std::vector<UnitHandle> generations = {first};
    queue_freed(UnitManager::REUSE_THRESHOLD + 1);
    for (u32 g = 1; g < 256; ++g) {
        manager.free_handle(generations.back());
        // Keep more than the threshold waiting so slot 1 comes round; it is the oldest once everything before it
        // has been taken again.
        UnitHandle h;
        do {
            h = manager.allocate_handle(managed_unit(100 + g));
            if (unit_handle_index(h) != 1)
                manager.free_handle(h);
        } while (unit_handle_index(h) != 1);
        generations.push_back(h);
    }
    ASSERT_EQ(generations.back(), make_unit_handle(1, 255));
    const UnitHandle live_255 = generations.back();

    struct Case {
        const char *what;
        UnitHandle handle;
        Unit *expected;
    };
    const Case cases[] = {
        // The live handle at generation 255 resolves.
        {"generation 255", live_255, managed_unit(100 + 255)},
        // Every earlier generation of the slot is stale.
        {"generation 0 while 255 is live", first, nullptr},
        {"generation 254", generations[254], nullptr},
        // Far past the table: no bounds-less read, nothing resolves.
        {"index 0x3FFFFF generation 255 out of range", make_unit_handle(0x3fffff, 255), nullptr},
        {"index just past the table", make_unit_handle(manager.slot_count(), 0), nullptr},
        {"all bits set", 0xffffffffu, nullptr},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(manager.lookup(c.handle), c.expected) << c.what;
        EXPECT_EQ(manager.is_alive(c.handle), c.expected != nullptr) << c.what;
    }

    // Freeing at 255 wraps the generation to 0: the first handle of the slot resolves again, the scheme's limit.
    manager.free_handle(live_255);
    UnitHandle wrapped;
    do {
        wrapped = manager.allocate_handle(managed_unit(7777));
        if (unit_handle_index(wrapped) != 1)
            manager.free_handle(wrapped);
    } while (unit_handle_index(wrapped) != 1);
    EXPECT_EQ(wrapped, first);
    EXPECT_EQ(manager.lookup(first), managed_unit(7777));
    EXPECT_EQ(manager.lookup(live_255), nullptr);
}

TEST(UnitManagerLimits, TheLastIndexCarriesGeneration255AndOneSlotMoreIsFatal)
{
    test::TestAllocator backing("unit_manager_limits");
    UnitManager manager(backing);
    UnitHandle last = 0;
    for (u32 i = 1; i <= MAX_UNIT_HANDLE_INDEX; ++i)
        last = manager.allocate_handle(managed_unit(i));
    ASSERT_EQ(last, 0x3fffffu);
    EXPECT_EQ(manager.lookup(last), managed_unit(MAX_UNIT_HANDLE_INDEX));
    // The largest handle value a slot can carry: index 0x3FFFFF with generation 255. Forged here, it must not
    // resolve while the slot is at generation 0.
    EXPECT_EQ(manager.lookup(make_unit_handle(0x3fffff, 255)), nullptr);
    EXPECT_EQ(make_unit_handle(0x3fffff, 255), 0x3fffffffu);
    EXPECT_EQ(unit_handle_index(0x3fffffffu), 0x3fffffu);
    EXPECT_EQ(unit_handle_generation(0x3fffffffu), 255);
    EXPECT_EXIT(manager.allocate_handle(managed_unit(0)), ::testing::ExitedWithCode(1), "Out of unit handles");
}

} // namespace
} // namespace ironfern
