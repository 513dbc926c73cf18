// Actor descriptions: the shape operations, each appending its kind and geometry.
#include "foundation/memory.h"
#include "foundation/proxy_allocator.h"
#include "physics/actor_description.h"
#include "physics/physics_sdk.h"
#include "physics/shape_info.h"

#include <gtest/gtest.h>

namespace ironfern {
namespace actor_description_test {

// Adds one shape of each kind with the same material and template, then compares every stored
// description with a table in the same order.
TEST(ActorDescriptionTest, EachShapeOperationAppendsItsKindAndGeometryAtTheOrigin)
{
    ProxyAllocator allocator("actor_description_test", *default_allocator(), 1);
    ActorDescription d(allocator);
    PhysicsMaterial material;
    // Differs from the default density of 1000, so the loop below can tell a copied material from
    // an untouched one.
    material.density = 7.0f;
    ShapeTemplate shape;
    shape.flags = SHAPE_TRIGGER;
    shape.filter.is = 4;
    // Stands in for a mesh: the test compares only its address.
    const int mesh = 0;
    // Each call returns the index of the shape it appended, which is also its row in the table
    // below.
    EXPECT_EQ(d.add_sphere_shape(0.5f, material, shape), 0u);
    EXPECT_EQ(d.add_box_shape({1, 2, 3}, material, shape), 1u);
    EXPECT_EQ(d.add_capsule_shape(0.5f, 1.0f, material, shape), 2u);
    EXPECT_EQ(d.add_mesh_shape(&mesh, material, shape), 3u);
    EXPECT_EQ(d.add_plane_shape({0, 0, 1}, material, shape), 4u);
    // Values a kind does not use must be 0: a sphere fills only the first with its radius, a
    // capsule the first two with radius and length.
    const struct {
        u32 kind;
        f32 values[3];
        const void *mesh;
    } expected[] = {
        {SHAPE_SPHERE, {0.5f, 0, 0}, nullptr},  {SHAPE_BOX, {1, 2, 3}, nullptr},
        {SHAPE_CAPSULE, {0.5f, 1, 0}, nullptr}, {SHAPE_TRIANGLE_MESH, {0, 0, 0}, &mesh},
        {SHAPE_PLANE, {0, 0, 1}, nullptr},
    };
    // Stops the test on a wrong count, because the loop indexes five shapes.
    ASSERT_EQ(d.shapes.size(), 5u);
    for (u32 i = 0; i < 5; ++i) {
        const ShapeDescription &s = d.shapes[i];
        EXPECT_EQ(s.kind, expected[i].kind) << i;
        for (u32 k = 0; k < 3; ++k)
            EXPECT_EQ(s.geometry.values[k], expected[i].values[k]) << i;
        EXPECT_EQ(s.geometry.mesh, expected[i].mesh) << i;
        EXPECT_EQ(s.material.density, 7.0f) << i;
        EXPECT_EQ(s.shape_template.flags, SHAPE_TRIGGER) << i;
        EXPECT_EQ(s.shape_template.filter.is, 4u) << i;
        // Compares bytes, so the pose must be exactly the identity, with no rounding tolerance.
        EXPECT_EQ(std::memcmp(s.local_pose.m, Matrix4x4::identity().m, sizeof(s.local_pose.m)), 0) << i;
        EXPECT_EQ(s.user_value, 0u) << i;
    }
    // A capsule of radius 0.5 around a cylinder of length 1 is 2 long.
    EXPECT_EQ(d.shapes[2].geometry.values[1] + 2 * d.shapes[2].geometry.values[0], 2.0f);
    // A fresh shape carries the default material.
    EXPECT_EQ(ShapeDescription().material.restitution, 0.2f);
    EXPECT_EQ(ShapeDescription().material.density, 1000.0f);
}

} // namespace actor_description_test
} // namespace ironfern
