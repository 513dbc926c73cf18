/*
 * Checks the table that finds a component instance by entity and name. Entries are added with a
 * manager, an entity, an id and a name, and leave by single removal, by removal of their manager
 * or by the sweep over dead entities. The managers are made-up addresses, while the entities come
 * from the real global manager so that they can be destroyed.
 */
#include "entity/entity_component_registry.h"

#include "entity/entity_manager.h"
#include "foundation/global_random_state.h"
#include "support/test_allocator.h"

#include <gtest/gtest.h>

namespace ironfern {
namespace {

// Gives distinct addresses 16 bytes apart with no object behind them. They may be stored and
// compared, but a call through one would be invalid.
ComponentManager *manager(u32 n)
{
    return reinterpret_cast<ComponentManager *>(uintptr_t(0x40000) + uintptr_t(n) * 16);
}

class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override { create_entity_manager(); }
    void TearDown() override { destroy_entity_manager(); }
    Entity entity() { return entity_manager()->create(nullptr); }

    // Declared before registry so that it is destroyed after it, since the registry takes its
    // memory from here. Both outlive TearDown, and so the global entity manager too.
    test::TestAllocator backing{"registry"};
    EntityComponentRegistry registry{backing};
};

TEST_F(RegistryTest, NamesAreFoundInTheOrderTheyWereAdded)
{
    Entity e = entity();
    // The last two arguments are the id and the name. The first two entries share name 1, and the
    // one added earlier must answer.
    registry.add_instance(manager(1), e, 1, 1);
    registry.add_instance(manager(2), e, 1, 1);
    registry.add_instance(manager(2), e, 2, 9);
    ComponentInstanceRef found = registry.find_by_name(e, 1);
    EXPECT_EQ(found.manager, manager(1));
    EXPECT_EQ(found.entity, e);
    EXPECT_EQ(found.id, 1u);
    EXPECT_EQ(registry.find_by_name(e, 9).manager, manager(2));
    EXPECT_EQ(registry.find_by_name(e, 5).manager, nullptr);

    EXPECT_TRUE(registry.rename_instance(manager(2), e, 2, 33));
    // Id 2 of this entity belongs to manager(2), so the same call with another manager finds
    // nothing to rename.
    EXPECT_FALSE(registry.rename_instance(manager(1), e, 2, 33));
    EXPECT_EQ(registry.find_by_name(e, 33).id, 2u);

    // Removing the first of three leaves the others findable in order.
    registry.remove_instance(e, 1);
    EXPECT_EQ(registry.find_by_name(e, 1).manager, manager(2));
    EXPECT_EQ(registry.entry_count(), 2u);
    // The freed entry is taken again first.
    registry.add_instance(manager(3), e, 4, 4);
    EXPECT_EQ(registry.find_by_name(e, 4).manager, manager(3));
}

TEST_F(RegistryTest, ADeadEntityAnswersNothingAndTheSweepDropsItsEntries)
{
    // A sweep over an empty registry has to be harmless.
    registry.collect_dead_entities();
    seed_global_random_state(5);
    std::vector<Entity> entities;
    for (u32 i = 0; i < 30; ++i) {
        entities.push_back(entity());
        registry.add_instance(manager(1), entities.back(), 1, 1);
        registry.add_instance(manager(2), entities.back(), 2, 2);
    }
    Entity kept = entity();
    registry.add_instance(manager(1), kept, 1, 1);
    for (Entity e : entities)
        entity_manager()->destroy(e);
    // No sweep has run since the destroys, so a dead entity must stop answering at once, not when
    // its entries are dropped.
    EXPECT_EQ(registry.find_by_name(entities[0], 1).manager, nullptr);
    // 30 entities with two entries each plus the kept one make 61, and the loop ends early once
    // just the kept entry is left.
    for (u32 round = 0; round < 20000 && registry.entry_count() > 1; ++round)
        registry.collect_dead_entities();
    EXPECT_EQ(registry.entry_count(), 1u);
    EXPECT_EQ(registry.find_by_name(kept, 1).manager, manager(1));
}

TEST_F(RegistryTest, AManagerThatLeavesTakesItsEntriesWithIt)
{
    Entity a = entity(), b = entity();
    registry.add_instance(manager(1), a, 1, 1);
    registry.add_instance(manager(2), a, 2, 2);
    registry.add_instance(manager(1), a, 3, 3);
    registry.add_instance(manager(1), b, 1, 1);
    // Entity a holds entries of managers 1, 2 and 1, so the removal takes both ends of its list
    // and keeps the middle, and it leaves b with none.
    registry.remove_manager(manager(1));
    EXPECT_EQ(registry.entry_count(), 1u);
    EXPECT_EQ(registry.find_by_name(a, 1).manager, nullptr);
    EXPECT_EQ(registry.find_by_name(a, 2).manager, manager(2));
    EXPECT_EQ(registry.find_by_name(b, 1).manager, nullptr);
}

} // namespace
} // namespace ironfern
