#include "entity/entity_manager.h"

#include "support/test_allocator.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace ironfern {
namespace {

// Managers are never looked inside by the entity manager: distinct addresses are all it needs.
ComponentManager *fake_manager(u32 n)
{
    return reinterpret_cast<ComponentManager *>(uintptr_t(0x20000) + uintptr_t(n) * 16);
}

void *owner(u32 n)
{
    return reinterpret_cast<void *>(uintptr_t(0x30000) + uintptr_t(n) * 16);
}

// What the callbacks saw, in call order, and what the current test wants them to do besides recording.
struct CallbackLog {
    std::vector<std::pair<ComponentManager *, Entity>> calls;
    EntityManager *manager = nullptr;
    void (*extra)(EntityManager &, Entity) = nullptr;
};
CallbackLog g_log;

void record(ComponentManager *manager, Entity entity)
{
    g_log.calls.emplace_back(manager, entity);
    if (g_log.extra)
        g_log.extra(*g_log.manager, entity);
}

class EntityManagerTest : public ::testing::Test {
protected:
    void SetUp() override { g_log = CallbackLog{{}, &manager, nullptr}; }

    test::TestAllocator backing{"entity_manager_test"};
    EntityManager manager{backing};
};

TEST_F(EntityManagerTest, HandlesStartAtOneAndTheReservedIndexIsNeverAlive)
{
    EXPECT_FALSE(manager.alive(0));
    manager.destroy(0);
    EXPECT_EQ(manager.free_index_count(), 0u);

    Entity a = manager.create(nullptr);
    Entity b = manager.create(owner(1));
    EXPECT_EQ(a, 1u);
    EXPECT_EQ(b, 2u);
    EXPECT_TRUE(manager.alive(a));
    EXPECT_EQ(manager.owner(b), owner(1));

    manager.destroy(a);
    EXPECT_FALSE(manager.alive(a));
    EXPECT_EQ(manager.owner(a), nullptr);
    // A single freed index waits: the next entity takes a fresh one.
    EXPECT_EQ(manager.create(nullptr), 3u);
    // Destroying again changes nothing: one index waits, not two.
    manager.destroy(a);
    EXPECT_EQ(manager.free_index_count(), 1u);
}

TEST_F(EntityManagerTest, AFreedIndexComesBackOnlyOnceMoreThan1024Wait)
{
    std::vector<Entity> made;
    for (u32 i = 0; i < 1025; ++i)
        made.push_back(manager.create(nullptr));
    ASSERT_EQ(made.back(), 1025u);
    for (Entity e : made)
        manager.destroy(e);
    Entity next = manager.create(nullptr);
    EXPECT_EQ(entity_index(next), 1u);
    EXPECT_EQ(entity_generation(next), 1u);
    EXPECT_EQ(next, make_entity(1, 1));
    EXPECT_FALSE(manager.alive(made[0]));
    EXPECT_TRUE(manager.alive(next));
    // The rest still wait in the order they were freed: 1024 of them, so the next create is fresh again.
    EXPECT_EQ(manager.create(nullptr), 1026u);
}

TEST_F(EntityManagerTest, HandlesThatWereNeverMadeAreNotAliveAndDestroyIgnoresThem)
{
    Entity a = manager.create(nullptr);
    struct Case {
        Entity handle;
        const char *why;
    };
    const Case cases[] = {
        {make_entity(2, 0), "index not handed out yet"},
        {make_entity(MAX_ENTITY_INDEX, 0), "largest index, far past the table"},
        {make_entity(1, 1), "right index, generation not reached"},
        {a | 0x40000000u, "bits 30-31 set around a live handle"},
        {a | 0xc0000000u, "both top bits set"},
    };
    for (const Case &c : cases) {
        EXPECT_FALSE(manager.alive(c.handle)) << c.why;
        manager.destroy(c.handle);
        EXPECT_TRUE(manager.alive(a)) << c.why;
    }
    EXPECT_EQ(manager.free_index_count(), 0u);
    EXPECT_EQ(manager.index_count(), 2u);
}

TEST_F(EntityManagerTest, CallbacksRunNewestFirstAndSkipUnregisteredManagers)
{
    u32 a = manager.register_component_manager(fake_manager(1));
    u32 b = manager.register_component_manager(fake_manager(2));
    u32 c = manager.register_component_manager(fake_manager(3));
    EXPECT_EQ(a, 1u);
    EXPECT_EQ(b, 2u);
    EXPECT_EQ(c, 3u);
    Entity e = manager.create(nullptr);
    Entity other = manager.create(nullptr);
    manager.add_destroy_callback(e, a, record);
    manager.add_destroy_callback(e, b, record);
    manager.add_destroy_callback(e, c, record);
    manager.add_destroy_callback(e, a, record);
    manager.add_destroy_callback(other, b, record);
    manager.unregister_component_manager(c);
    EXPECT_EQ(manager.callback_node_count(), 6u);

    manager.destroy(e);
    const std::vector<std::pair<ComponentManager *, Entity>> expected = {
        {fake_manager(1), e}, {fake_manager(2), e}, {fake_manager(1), e}};
    EXPECT_EQ(g_log.calls, expected);
    // All four nodes went back to the pool, the skipped one too; new callbacks reuse them.
    EXPECT_EQ(manager.free_callback_node_count(), 4u);
    Entity third = manager.create(nullptr);
    manager.add_destroy_callback(third, a, record);
    EXPECT_EQ(manager.callback_node_count(), 6u);
    EXPECT_EQ(manager.free_callback_node_count(), 3u);
    // A manager id is never handed out twice.
    EXPECT_EQ(manager.register_component_manager(fake_manager(4)), 4u);

    g_log.calls.clear();
    manager.destroy(e);
    EXPECT_TRUE(g_log.calls.empty());
}

TEST_F(EntityManagerTest, CallbacksOnAStaleHandleAreNotAttached)
{
    u32 id = manager.register_component_manager(fake_manager(1));
    Entity e = manager.create(nullptr);
    manager.destroy(e);
    manager.add_destroy_callback(e, id, record);
    manager.add_destroy_callback(0, id, record);
    EXPECT_EQ(manager.callback_node_count(), 1u);
}

TEST_F(EntityManagerTest, TheCallbackPoolGrowsByDoublingAndKeepsEveryList)
{
    u32 id = manager.register_component_manager(fake_manager(1));
    std::vector<Entity> entities;
    for (u32 i = 0; i < 300; ++i) {
        entities.push_back(manager.create(nullptr));
        manager.add_destroy_callback(entities.back(), id, record);
    }
    EXPECT_EQ(manager.callback_node_count(), 301u);
    for (Entity e : entities)
        manager.destroy(e);
    ASSERT_EQ(g_log.calls.size(), 300u);
    for (u32 i = 0; i < 300; ++i)
        EXPECT_EQ(g_log.calls[i].second, entities[i]);
}

TEST_F(EntityManagerTest, ADestroyOfTheEntityUnderDestructionIsIgnored)
{
    // A callback that destroys its own entity again (a script reacting to the entity's end) must not free the
    // index twice: two later creates would hand out one handle.
    u32 id = manager.register_component_manager(fake_manager(1));
    Entity e = manager.create(nullptr);
    manager.add_destroy_callback(e, id, record);
    manager.add_destroy_callback(e, id, record);
    g_log.extra = [](EntityManager &m, Entity entity) { m.destroy(entity); };
    manager.destroy(e);
    EXPECT_EQ(g_log.calls.size(), 2u);
    EXPECT_EQ(manager.free_index_count(), 1u);
    EXPECT_FALSE(manager.alive(e));
}

TEST_F(EntityManagerTest, CallbacksMayGrowTheTablesAndThePoolWhileTheyRun)
{
    // Each callback makes entities and attaches callbacks to them, moving the generation and owner arrays and the
    // pool; the walk of the dying entity's list must read everything again afterwards (ASan catches stale reads).
    u32 id = manager.register_component_manager(fake_manager(1));
    Entity e = manager.create(owner(1));
    for (u32 i = 0; i < 4; ++i)
        manager.add_destroy_callback(e, id, record);
    g_log.extra = [](EntityManager &m, Entity) {
        for (u32 i = 0; i < 3000; ++i)
            m.add_destroy_callback(m.create(owner(2)), 1, record);
    };
    manager.destroy(e);
    EXPECT_EQ(g_log.calls.size(), 4u);
    EXPECT_EQ(manager.entity_count_of_owner(owner(2)), 12000u);
    // Node 0, the first four, then 12,000 more less the three freed by the earlier callbacks and taken again.
    EXPECT_EQ(manager.callback_node_count(), 12002u);
}

TEST_F(EntityManagerTest, ACallbackAttachedWhileItsEntityDiesRunsToo)
{
    u32 id = manager.register_component_manager(fake_manager(1));
    Entity e = manager.create(nullptr);
    manager.add_destroy_callback(e, id, record);
    g_log.extra = [](EntityManager &m, Entity entity) {
        g_log.extra = nullptr;
        m.add_destroy_callback(entity, 1, record);
    };
    manager.destroy(e);
    EXPECT_EQ(g_log.calls.size(), 2u);
    EXPECT_EQ(manager.free_callback_node_count(), 2u);
}

TEST_F(EntityManagerTest, OwnerQueriesScanInIndexOrder)
{
    Entity a1 = manager.create(owner(1));
    manager.create(owner(2));
    Entity a2 = manager.create(owner(1));
    Entity a3 = manager.create(owner(1));
    manager.create(nullptr);
    manager.destroy(a2);

    EXPECT_EQ(manager.entity_count_of_owner(owner(1)), 2u);
    EXPECT_EQ(manager.entity_of_owner(owner(1), 0), a1);
    EXPECT_EQ(manager.entity_of_owner(owner(1), 1), a3);
    EXPECT_EQ(manager.entity_of_owner(owner(1), 2), 0u);
    Array<u32> listed(backing);
    listed.push_back(77);
    manager.entities_of_owner(owner(1), listed);
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[0], 77u);
    EXPECT_EQ(listed[1], a1);
    EXPECT_EQ(listed[2], a3);
    // Null names no owner: index 0 and freed indices carry null too.
    EXPECT_EQ(manager.entity_count_of_owner(nullptr), 0u);
    EXPECT_EQ(manager.entity_of_owner(nullptr, 0), 0u);
}

TEST_F(EntityManagerTest, DestroyingAnOwnersEntitiesRunsTheirCallbacksAndSparesTheRest)
{
    u32 id = manager.register_component_manager(fake_manager(1));
    Entity a = manager.create(owner(1));
    Entity b = manager.create(owner(2));
    Entity c = manager.create(owner(1));
    Entity unowned = manager.create(nullptr);
    manager.add_destroy_callback(c, id, record);
    manager.destroy_entities_of_owner(owner(1));
    EXPECT_FALSE(manager.alive(a));
    EXPECT_FALSE(manager.alive(c));
    EXPECT_TRUE(manager.alive(b));
    ASSERT_EQ(g_log.calls.size(), 1u);
    EXPECT_EQ(g_log.calls[0].second, c);
    manager.destroy_entities_of_owner(nullptr);
    EXPECT_TRUE(manager.alive(unowned));
}

TEST(EntityManagerLimits, TheLastIndexIsReusedAtTheEndAndOneMoreIsFatal)
{
    test::TestAllocator backing("entity_manager_limits");
    EntityManager manager(backing, 3);
    EXPECT_EQ(manager.available_index_count(), 3u);
    Entity a = manager.create(nullptr);
    manager.create(nullptr);
    Entity c = manager.create(nullptr);
    EXPECT_EQ(c, 3u);
    EXPECT_EQ(manager.available_index_count(), 0u);
    manager.destroy(a);
    EXPECT_EQ(manager.available_index_count(), 1u);
    // Below the reuse threshold, but no fresh index is left: the waiting one is taken.
    EXPECT_EQ(manager.create(nullptr), make_entity(1, 1));
    EXPECT_EQ(manager.available_index_count(), 0u);
    EXPECT_EXIT(manager.create(nullptr), ::testing::ExitedWithCode(1), "EntityManager");
}

TEST(EntityManagerGlobal, CreateAndDestroySetTheProcessWideManager)
{
    EXPECT_EQ(entity_manager(), nullptr);
    EntityManager *made = create_entity_manager();
    EXPECT_EQ(entity_manager(), made);
    EXPECT_STREQ(made->allocator().name(), "entity_manager");
    EXPECT_EQ(made->create(nullptr), 1u);
    destroy_entity_manager();
    EXPECT_EQ(entity_manager(), nullptr);
}

} // namespace
} // namespace ironfern
