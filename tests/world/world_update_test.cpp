// One frame of a world with physics off: moved units end where a serial placement from their locals puts them,
// units leave the animated list at most 20 a frame once nothing keeps them there, linked chains follow their
// parents within the frame, and a world that does not render drops its pending reflection record.
#include "entity/entity_manager.h"
#include "foundation/assert.h"
#include "world/tag_component.h"
#include "world/update_scratch.h"
#include "world_frame_fixture.h"

#include <random>
#include <set>
#include <thread>

namespace ironfern::test {
namespace {

class WorldUpdateTest : public WorldFrameTest {
protected:
    void step() { world->update(1.0f / 60.0f, 1.0f / 60.0f); }
};

TEST_F(WorldUpdateTest, ManyMovedUnitsMatchASerialPlacementEveryFrame)
{
    const UnitResource *r = resource(tree_unit(4), 0x44);
    std::vector<Unit *> units;
    std::mt19937 random(4949);
    std::uniform_real_distribution<f32> offset(-10.0f, 10.0f);
    for (u32 i = 0; i < 10000; ++i) {
        Matrix4x4 pose = Matrix4x4::identity();
        pose.m[12] = offset(random), pose.m[13] = offset(random);
        units.push_back(spawn(r, pose));
    }
    std::vector<u32> last_moved(units.size(), 0);
    for (u32 frame = 1; frame <= 100; ++frame) {
        std::set<u32> moved;
        while (moved.size() < 1000)
            moved.insert(random() % units.size());
        for (u32 i : moved) {
            LocalTransform local = moved_local(offset(random), offset(random), offset(random));
            local.scale = {1.5f, 1.0f, 0.5f};
            units[i]->set_local(random() % 4, local);
            last_moved[i] = frame;
        }
        step();
        // Every moved unit this frame, and every unit now and then: resting ones must not have drifted either.
        const bool all = frame % 25 == 0;
        for (u32 i = 0; i < units.size(); ++i) {
            if (!all && !moved.count(i))
                continue;
            expect_placed(units[i], "unit " + std::to_string(i) + " frame " + std::to_string(frame));
            if (HasFatalFailure())
                return;
        }
        // A unit moved within the last five frames is still kept on the animated list.
        for (u32 i = 0; i < units.size(); ++i) {
            if (last_moved[i] == 0 || frame - last_moved[i] >= 5)
                continue;
            ASSERT_TRUE(on_list(units[i], Unit::ANIMATED_LIST)) << "unit " << i << " frame " << frame;
        }
    }
}

TEST_F(WorldUpdateTest, RestingUnitsLeaveTheAnimatedListTwentyAFrame)
{
    const UnitResource *r = resource(tree_unit(2), 0x22);
    std::vector<Unit *> units;
    for (u32 i = 0; i < 25; ++i) {
        units.push_back(spawn(r));
        world->queue_unit_update(units.back(), 0);
    }
    ASSERT_EQ(world->update_list_size(Unit::ANIMATED_LIST), 25u);
    step();
    EXPECT_EQ(world->update_list_size(Unit::ANIMATED_LIST), 5u);
    step();
    EXPECT_EQ(world->update_list_size(Unit::ANIMATED_LIST), 0u);
    for (Unit *u : units)
        EXPECT_EQ(u->update_list_index[Unit::ANIMATED_LIST], Unit::NOT_LISTED);
}

TEST_F(WorldUpdateTest, AQueuedUpdateKeepsTheUnitForItsFramesThenItIsDropped)
{
    const UnitResource *r = resource(tree_unit(2), 0x22);
    Unit *unit = spawn(r);
    world->queue_unit_update(unit, 5);
    EXPECT_EQ(unit->moving_until_frame, world->frame() + 5);
    for (int i = 0; i < 5; ++i) {
        step();
        EXPECT_TRUE(on_list(unit, Unit::ANIMATED_LIST)) << "frame " << i;
    }
    step();
    step();
    EXPECT_FALSE(on_list(unit, Unit::ANIMATED_LIST));
    // A second queueing while on the list only refreshes the frames.
    world->queue_unit_update(unit, 1);
    world->queue_unit_update(unit, 3);
    EXPECT_EQ(world->update_list_size(Unit::ANIMATED_LIST), 1u);
    EXPECT_EQ(unit->moving_until_frame, world->frame() + 3);
}

TEST_F(WorldUpdateTest, LinkedChainsFollowTheirParentsWithinTheFrame)
{
    const UnitResource *r = resource(tree_unit(3), 0x33);
    Unit *root = spawn(r);
    Unit *chain[3] = {spawn(r), spawn(r), spawn(r)};
    ASSERT_TRUE(world->link_unit(chain[0], 0, root, 2));
    ASSERT_TRUE(world->link_unit(chain[1], 0, chain[0], 1));
    ASSERT_TRUE(world->link_unit(chain[2], 0, chain[1], 2));
    // A unit of depth 1 elsewhere, so the waves hold more than the chain.
    Unit *side = spawn(r);
    ASSERT_TRUE(world->link_unit(side, 1, root, 1));

    {
        TempAllocator2048 memory;
        UpdateScratch scratch(memory);
        world->classify_linked_units(scratch);
        ASSERT_EQ(scratch.linked_by_depth.size(), 4u);
        EXPECT_EQ(scratch.wave1_end, 2u);
        EXPECT_EQ(scratch.wave2_end, 3u);
        EXPECT_EQ(scratch.linked_by_depth[2], chain[1]);
        EXPECT_EQ(scratch.linked_by_depth[3], chain[2]);
        EXPECT_TRUE(scratch.physics_linked.size() == 0);
    }

    std::mt19937 random(3);
    std::uniform_real_distribution<f32> offset(-5.0f, 5.0f);
    for (int frame = 0; frame < 20; ++frame) {
        // Only the root moves; every linked unit must follow it in the same frame, the deepest included.
        root->set_local(frame % 3, moved_local(offset(random), offset(random), offset(random)));
        step();
        expect_placed(root, "root");
        expect_placed(side, "side", root->scene_graph.world);
        expect_placed(chain[0], "depth 1", root->scene_graph.world);
        expect_placed(chain[1], "depth 2", chain[0]->scene_graph.world);
        expect_placed(chain[2], "depth 3", chain[1]->scene_graph.world);
        if (HasFatalFailure())
            return;
    }
}

TEST_F(WorldUpdateTest, ALinkedUnitWhoseParentWentIsUnlinkedAtItsPose)
{
    const UnitResource *r = resource(tree_unit(3), 0x33);
    Unit *parent = spawn(r);
    Unit *child = spawn(r);
    ASSERT_TRUE(world->link_unit(child, 0, parent, 2));
    parent->set_local(0, moved_local(3, 4, 5));
    step();
    const Matrix4x4 before = child->scene_graph.world[2];
    // The parent vanishes from the child's view without an unlink (as a parent that went away would leave it).
    child->set_parent(nullptr);
    step();
    EXPECT_FALSE(on_list(child, Unit::LINKED_LIST));
    EXPECT_EQ(child->scene_graph.parent_world, nullptr);
    for (int k = 0; k < 16; ++k)
        EXPECT_NEAR(child->scene_graph.world[2].m[k], before.m[k], 1e-4f);
    parent->set_local(0, moved_local(-7, 0, 0));
    step();
    for (int k = 0; k < 16; ++k)
        EXPECT_NEAR(child->scene_graph.world[2].m[k], before.m[k], 1e-4f) << "the child no longer follows";
}

TEST_F(WorldUpdateTest, TheFrameRunsCallbacksBetweenItsStepsAndDropsThePendingRecordWithoutRendering)
{
    static std::vector<std::pair<u32, f32>> seen;
    seen.clear();
    world->add_update_callback([](World *w, f32 dt) { seen.push_back({w->frame(), dt}); });
    const u32 discarded = proxy.discarded_reflections();
    const u32 frame = world->frame();
    world->update(0.25f, 0.5f);
    world->update(0.25f, 0.5f);
    EXPECT_EQ(seen, (std::vector<std::pair<u32, f32>>{{frame + 1, 0.25f}, {frame + 2, 0.25f}}));
    EXPECT_EQ(world->time(), 0.5f);
    EXPECT_EQ(world->scene_delta_time(), 0.25f);
    EXPECT_EQ(proxy.discarded_reflections(), discarded + 2);
}

TEST_F(WorldUpdateTest, TheComponentStepSweepsTheTagsOfDeadEntities)
{
    const bool own_manager = entity_manager() == nullptr;
    if (own_manager)
        create_entity_manager();
    auto *tags = static_cast<TagComponent *>(world->component_manager(World::TAG_COMPONENT));
    ASSERT_NE(tags, nullptr);
    const Entity gone = entity_manager()->create(world);
    tags->add_tag(gone, 0x7a9);
    ASSERT_EQ(tags->entity_count(), 1u);
    entity_manager()->destroy(gone);
    step();
    EXPECT_EQ(tags->entity_count(), 0u);
    EXPECT_EQ(tags->tag_count(), 0u);
    if (own_manager)
        destroy_entity_manager();
}

TEST_F(WorldUpdateTest, UpdatingOneUnitPlacesItAtOnce)
{
    const UnitResource *r = resource(tree_unit(5), 0x55);
    Unit *unit = spawn(r);
    unit->set_local(1, moved_local(1, 2, 3));
    world->update_unit(unit);
    expect_placed(unit, "updated unit");
    EXPECT_FALSE(unit->scene_graph.dirty.test(0));
}

TEST_F(WorldUpdateTest, AppendsComeFromAnyThreadButRemovalsOnlyFromTheMainOne)
{
    const UnitResource *r = resource(tree_unit(2), 0x22);
    std::vector<Unit *> units;
    for (int i = 0; i < 64; ++i)
        units.push_back(spawn(r));
    ThreadRegistry *previous = thread_registry();
    set_thread_registry(&threads);
    int failures = 0;
    set_assert_handler([](const AssertFailure &, void *user) { ++*static_cast<int *>(user); }, &failures);
    // Four threads queue the same units at once: each unit ends on each list exactly once.
    std::vector<std::thread> appenders;
    for (int t = 0; t < 4; ++t)
        appenders.emplace_back([&] {
            for (Unit *u : units) {
                world->queue_unit_update(u, 2);
                world->queue_physics_unit(u);
            }
        });
    for (std::thread &t : appenders)
        t.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(world->update_list_size(Unit::ANIMATED_LIST), 64u);
    EXPECT_EQ(world->update_list_size(Unit::PHYSICS_LIST), 64u);
    for (Unit *u : units)
        EXPECT_TRUE(on_list(u, Unit::ANIMATED_LIST) && on_list(u, Unit::PHYSICS_LIST));
    // A removal from another thread is a broken rule (it still happens, keeping the list whole).
    std::thread([&] { world->destroy_unit(units[0]); }).join();
    EXPECT_GE(failures, 1);
    set_assert_handler(nullptr, nullptr);
    set_thread_registry(previous);
    EXPECT_EQ(world->update_list_size(Unit::ANIMATED_LIST), 63u);
}

} // namespace
} // namespace ironfern::test
