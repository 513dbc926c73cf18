// A unit's blender in the world's animation step: its pose reaches the unit's nodes in the same step, the events
// it collected reach the unit's flow at the start of the next one, its merge options follow the unit's, and it goes
// with the unit.
#include "animation/animation_blender.h"
#include "animation/animation_pose.h"
#include "animation/bones_resource.h"
#include "world_frame_fixture.h"

namespace ironfern::test {
namespace world_animation_blender_test {

class WorldAnimationBlenderTest : public WorldFrameTest {
protected:
    WorldAnimationBlenderTest() { record_flow(world); }

    // One bone per node of the graph, named like it.
    static std::vector<u32> bones_of(const SceneGraph &graph)
    {
        std::vector<u32> words = {graph.node_count, 0};
        for (u32 i = 0; i < graph.node_count; ++i)
            words.push_back(graph.names[i].id);
        return words;
    }
    u32 unit_events(const Unit *unit, u32 event) const
    {
        u32 n = 0;
        for (const FlowRecord &r : records)
            n += r.kind == 'u' && r.target == unit && r.value == event;
        return n;
    }
};

TEST_F(WorldAnimationBlenderTest, TheStepWritesThePoseAndHandsEventsToTheUnitAFrameLater)
{
    Unit *unit = spawn(resource(tree_unit(3, true), 0x51));
    const std::vector<u32> bones = bones_of(unit->scene_graph);
    const auto *resource = reinterpret_cast<const BonesResource *>(bones.data());
    unit->set_animation_merge_options(0.25f, 0.5f, 0.75f);
    // Made as the unit code makes it for a resource with bones.
    unit->blender = world->create_animation_blender(unit->scene_graph, resource, unit);
    ASSERT_NE(unit->blender, nullptr);
    unit->set_animation_merge_options(0.5f, 1.0f, 0.5f);
    EXPECT_EQ(unit->blender->settings.max_drift, 1.0f);
    EXPECT_EQ(unit->blender->settings.clock_fidelity, 0.5f);

    AnimationPose pose(*default_allocator(), 3, 0, nullptr);
    pose.positions()[2] = {5.0f, 0.0f, 0.0f};
    unit->blender->crossfade_pose(pose.view(), 0, 0.0f, nullptr, 0);
    world->update_animations(0.1f, 0.1f);
    EXPECT_EQ(unit->scene_graph.local[2].position.x, 5.0f);
    EXPECT_EQ(unit->scene_graph.local[0].position.x, 0.0f) << "root mode ignore";

    unit->blender->events.push_back(0x4242);
    EXPECT_EQ(unit_events(unit, 0x4242), 0u);
    world->update_animations(0.1f, 0.1f);
    EXPECT_EQ(unit_events(unit, 0x4242), 1u);
    world->update_animations(0.1f, 0.1f);
    EXPECT_EQ(unit_events(unit, 0x4242), 1u);

    // The unit's teardown destroys the blender with it.
    world->destroy_unit(unit);
    world->update_animations(0.1f, 0.1f);
}

} // namespace world_animation_blender_test
} // namespace ironfern::test
