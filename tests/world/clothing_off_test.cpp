// Clothing where no platform has a cloth simulation: a world asked for clothing (apex_cloth) behaves as one
// without it, makes no clothing, leaves the mesh it would replace as it is and has no clothing renderer.
#include "physics/simulated_physics_world.h"
#include "render/mesh_object.h"
#include "scene/scene_graph.h"
#include "support/log_lines.h"

#include "../physics/simulation_scope.h"

#include <gtest/gtest.h>

namespace ironfern {
namespace clothing_off_test {

TEST(ClothingOff, AWorldAskedForClothingMakesNoneAndLeavesTheMeshAsItIs)
{
    test::SimulationScope scope;
    test::LogLines log;
    scope.sdk->start_apex(nullptr, nullptr);
    scope.sdk->start_apex(nullptr, nullptr);
    EXPECT_EQ(log.warnings.size(), 1u) << "said once";
    EXPECT_EQ(scope.sdk->apex_render_interface(), nullptr);

    PhysicsWorldSettings settings;
    settings.apex_cloth = 1;
    PhysicsWorld *world = scope.sdk->create_world(scope.lines, &settings);
    ASSERT_NE(world, nullptr);
    EXPECT_EQ(world->clothing_renderer(), nullptr);

    // One entry: {count, string area offset, {asset name offset, mesh name}}, then the name.
    const u8 table[] = {1, 0, 0, 0, 16, 0, 0, 0, 0, 0, 0, 0, 0x11, 0x22, 0x33, 0x44, 'c', 'a', 'p', 'e', 0};
    SceneGraph graph(1, scope.allocator);
    MeshObject mesh(scope.allocator);
    mesh.visibility = 0xa5;
    EXPECT_EQ(world->create_clothing(table, 0, graph, &mesh), nullptr);
    EXPECT_EQ(mesh.visibility, 0xa5);
    world->destroy_clothing(nullptr);
    world->update_clothing(0.0f);
    world->update_clothing(1.0f);
    world->set_observer(Matrix4x4::identity());
    EXPECT_TRUE(log.errors.empty());
    EXPECT_EQ(log.warnings.size(), 1u);
    scope.sdk->destroy_world(world);
}

} // namespace clothing_off_test
} // namespace ironfern
