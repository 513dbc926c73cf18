// The plug-in services over the shapes of real actors: records of each kind and what they leave alone, mesh
// transforms, height-field points, pose_to_matrix, and the ray test against one actor's shapes.
#include "foundation/temp_allocator.h"
#include "physics/actor.h"
#include "physics/actor_description.h"
#include "physics/physics_services.h"
#include "physics/shape_info.h"
#include "physics/simulated_physics_sdk.h"
#include "physics/simulated_physics_world.h"
#include "platform/physx/physx.h"
#include "simulation_scope.h"
#include "writers/physx_cooked_writer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace ironfern {
namespace physics_services_test {

// Holds a simulated world together with the meshes its actors use. The sdk comes from the base
// scope and is still alive while the destructor body runs.
class PhysicsServicesTest : public ::testing::Test, protected test::SimulationScope {
protected:
    PhysicsServicesTest()
    {
        PhysicsWorldSettings settings;
        world = static_cast<SimulatedPhysicsWorld *>(sdk->create_world(lines, &settings));
    }
    // The world goes first because its actors' shapes refer to the meshes; those are released one
    // by one afterwards. A test only has to push each mesh it creates into the matching list.
    ~PhysicsServicesTest() override
    {
        sdk->destroy_world(world);
        for (void *m : convex)
            sdk->release_convex_mesh(m);
        for (void *m : triangles)
            sdk->release_triangle_mesh(m);
        for (void *m : fields)
            sdk->release_height_field(m);
    }

    // Builds an actor from the shapes in the given order, so a position in the list is the index
    // the services take later. The description lives in scratch memory and is needed only during
    // the call.
    Actor *create(const std::vector<ShapeDescription> &shapes, const Matrix4x4 &pose)
    {
        TempAllocator scratch;
        ActorDescription description(scratch);
        for (const ShapeDescription &s : shapes)
            description.shapes.push_back(s);
        ShapeInfo *info = world->allocator().make_new<FixedShapeInfo>(0);
        // On success the actor takes over info. When creation fails it still belongs to this
        // function, which deletes it through the allocator it came from.
        Actor *actor = world->create_actor(description, info, pose, nullptr, nullptr, 0x77, 0x1234);
        if (!actor)
            world->allocator().make_delete(info);
        return actor;
    }
    // What a, b and c mean depends on the kind: radius for a sphere, half extents for a box,
    // radius and full cylinder length for a capsule, and height, row and column scale for a height
    // field. Mesh kinds take mesh instead, which is borrowed and must outlive the actor.
    static ShapeDescription shape(u32 kind, f32 a, f32 b = 0, f32 c = 0, const void *mesh = nullptr)
    {
        ShapeDescription s;
        s.kind = kind;
        s.geometry.values[0] = a;
        s.geometry.values[1] = b;
        s.geometry.values[2] = c;
        s.geometry.mesh = mesh;
        s.material.density = 1000.0f;
        return s;
    }
    // The translation sits in elements 12 to 14, the last row, as the engine's matrices have their
    // axes in rows.
    static Matrix4x4 at(f32 x, f32 y, f32 z)
    {
        Matrix4x4 m = Matrix4x4::identity();
        m.m[12] = x;
        m.m[13] = y;
        m.m[14] = z;
        return m;
    }

    SimulatedPhysicsWorld *world = nullptr;
    std::vector<void *> convex, triangles, fields;
};

// Covers a pure translation, a quaternion of length 2 and a quarter turn. The first is compared
// byte for byte, so an identity rotation must come out exact, down to the sign of its zeros.
TEST_F(PhysicsServicesTest, PoseToMatrixNormalisesTheQuaternion)
{
    const Matrix4x4 m = pose_to_matrix(PxTransform(PxVec3(1, 2, 3)));
    Matrix4x4 expected = at(1, 2, 3);
    EXPECT_EQ(std::memcmp(m.m, expected.m, sizeof(m.m)), 0);
    const Matrix4x4 doubled = pose_to_matrix(PxTransform(PxVec3(0, 0, 0), PxQuat(0, 0, 0, 2)));
    for (int i = 0; i < 16; ++i)
        EXPECT_FLOAT_EQ(doubled.m[i], Matrix4x4::identity().m[i]) << i;
    // A quarter turn about z: the x axis becomes y (row 0 is the rotated x axis).
    const f32 h = std::sqrt(0.5f);
    // h is about 0.7071, the sine and cosine of 45 degrees, and a quaternion stores half the
    // angle, so this turns by 90 degrees. Row 0 becomes (0, 1, 0) and row 1 becomes (-1, 0, 0).
    const Matrix4x4 turned = pose_to_matrix(PxTransform(PxVec3(0, 0, 0), PxQuat(0, 0, h, h)));
    EXPECT_NEAR(turned.m[0], 0.0f, 1e-6f);
    EXPECT_NEAR(turned.m[1], 1.0f, 1e-6f);
    EXPECT_NEAR(turned.m[4], -1.0f, 1e-6f);
}

// One actor carries a sphere, a box and a capsule at indices 0, 1 and 2. A query answers 1 and
// fills its record only if the shape at that index is of its kind; otherwise it answers 0 and
// leaves the record as it was.
TEST_F(PhysicsServicesTest, RecordsOfEachKindAndWhatIsLeftAlone)
{
    Actor *actor = create({shape(SHAPE_SPHERE, 0.5f), shape(SHAPE_BOX, 1, 2, 3), shape(SHAPE_CAPSULE, 0.25f, 1.0f)},
                          at(1, 2, 3));
    ASSERT_NE(actor, nullptr);
    // The numbers are PhysX's geometry types: sphere 0, capsule 2, box 3 and, in the mesh test,
    // convex mesh 4.
    EXPECT_EQ(shape_geometry_type(actor, 0), 0);
    EXPECT_EQ(shape_geometry_type(actor, 1), 3);
    EXPECT_EQ(shape_geometry_type(actor, 2), 2);

    BoxShapeRecord untouched;
    // A byte pattern no real record would have, so any partial write by a refusing query shows up
    // in the memcmp.
    std::memset(&untouched, 0xab, sizeof(untouched));
    BoxShapeRecord box = untouched;
    EXPECT_EQ(box_shape(actor, 0, &box), 0);
    EXPECT_EQ(std::memcmp(&box, &untouched, sizeof(box)), 0);
    ASSERT_EQ(box_shape(actor, 1, &box), 1);
    EXPECT_FLOAT_EQ(box.half_extents[2], 3.0f);
    EXPECT_FLOAT_EQ(box.world.m[13], 2.0f);

    SphereShapeRecord sphere;
    ASSERT_EQ(sphere_shape(actor, 0, &sphere), 1);
    EXPECT_FLOAT_EQ(sphere.radius, 0.5f);
    EXPECT_FLOAT_EQ(sphere.world.m[14], 3.0f);
    CapsuleShapeRecord capsule;
    ASSERT_EQ(capsule_shape(actor, 2, &capsule), 1);
    EXPECT_FLOAT_EQ(capsule.radius, 0.25f);
    // The shape was described with a length of 1.0, and the record gives half of it.
    EXPECT_FLOAT_EQ(capsule.half_height, 0.5f);

    // Past the shape list: nothing answers and nothing is written.
    box = untouched;
    EXPECT_EQ(box_shape(actor, 3, &box), 0);
    EXPECT_EQ(box_shape(actor, 1000, &box), 0);
    EXPECT_EQ(std::memcmp(&box, &untouched, sizeof(box)), 0);
    // An index past the list gives 0, which is also the type of a sphere, so the type alone does
    // not prove that a shape exists.
    EXPECT_EQ(shape_geometry_type(actor, 3), 0);
    Vector3 point = {7, 7, 7};
    EXPECT_EQ(height_field_point(actor, 3, 0, 0, &point), 0);
    EXPECT_EQ(point.x, 7.0f);
    EXPECT_EQ(convex_polygon_vertex_count(actor, 9, 0), 0u);
}

// Checks the buffers handed out for a convex hull and for triangle meshes with 32-bit and 16-bit
// indices, then the materials the ray test reports for single triangles.
TEST_F(PhysicsServicesTest, MeshesGiveTheirBuffersAndTheScaledTransform)
{
    const std::vector<PxU8> hull = test::write_cooked_convex_mesh(test::box_corners(PxVec3(0.5f, 0.5f, 0.5f)));
    void *mesh = sdk->create_convex_mesh(hull.data(), u32(hull.size()));
    ASSERT_NE(mesh, nullptr);
    convex.push_back(mesh);
    Matrix4x4 pose = at(4, 5, 6);
    // A rigid body's pose cannot hold a scale, so the 2 on the x axis has to end up in the mesh's
    // scale and reappear in the record's transform.
    pose.m[0] = 2.0f; // mesh scale (2, 1, 1)
    Actor *actor = create({shape(SHAPE_CONVEX_MESH, 0, 0, 0, mesh)}, pose);
    ASSERT_NE(actor, nullptr);
    EXPECT_EQ(shape_geometry_type(actor, 0), 4);
    ShapeMeshData data;
    EXPECT_EQ(triangle_mesh_shape(actor, 0, &data), 0);
    ASSERT_EQ(convex_mesh_shape(actor, 0, &data), 1);
    // Hull indices are single bytes, and each vertex is three packed floats, 12 bytes.
    EXPECT_EQ(data.index_size, 1u);
    EXPECT_EQ(data.vertex_stride, 12u);
    EXPECT_EQ(data.primitive_count, 6u) << "a box hull has six faces";
    BoxShapeRecord unused;
    EXPECT_EQ(box_shape(actor, 0, &unused), 0);
    PxTransform world_pose = actor->rigid->getGlobalPose();
    const Matrix4x4 w = pose_to_matrix(world_pose);
    for (int c = 0; c < 4; ++c) {
        // The transform applies the mesh scale before the world pose: row 0 is twice the body's x
        // axis, while the y axis and the translation are unscaled.
        EXPECT_NEAR(data.transform.m[c], 2.0f * w.m[c], 1e-5f) << c;
        EXPECT_NEAR(data.transform.m[4 + c], w.m[4 + c], 1e-5f) << c;
        EXPECT_NEAR(data.transform.m[12 + c], w.m[12 + c], 1e-5f) << c;
    }
    // Every polygon is a run of four byte indices whose points lie on one face of the box.
    const auto *indices = static_cast<const u8 *>(data.indices);
    const auto *points = static_cast<const PxVec3 *>(data.vertices);
    for (u32 p = 0; p < data.primitive_count; ++p) {
        ASSERT_EQ(convex_polygon_vertex_count(actor, 0, p), 4u) << p;
        const u32 base = convex_polygon_index_base(actor, 0, p);
        const PxVec3 first = points[indices[base]];
        // Counts the axes on which all four corners agree. On the face x = 0.5 only x is common to
        // all, since y and z each take both signs, so a true face gives exactly 1; a wrong index
        // base would mix corners of two faces.
        int shared_axes = 0;
        for (int axis = 0; axis < 3; ++axis) {
            bool same = true;
            for (u32 k = 1; k < 4; ++k)
                same &= points[indices[base + k]][axis] == first[axis];
            shared_axes += same;
        }
        EXPECT_EQ(shared_axes, 1) << p;
    }
    // The first polygon number past the end gives 0 vertices, so a caller's loop over them does
    // nothing.
    EXPECT_EQ(convex_polygon_vertex_count(actor, 0, data.primitive_count), 0u);

    const std::vector<PxVec3> corners = {{0, 0, 0}, {10, 0, 0}, {0, 10, 0}, {10, 10, 0}};
    // The corners form a 10 by 10 sheet cut along x + y = 10. The triangle next to the origin has
    // material 5, the other has 9.
    const std::vector<PxU8> sheet = test::write_cooked_triangle_mesh(corners, {0, 1, 2, 2, 1, 3}, {5, 9});
    void *triangle_mesh = sdk->create_triangle_mesh(sheet.data(), u32(sheet.size()));
    ASSERT_NE(triangle_mesh, nullptr);
    triangles.push_back(triangle_mesh);
    Actor *ground = create({shape(SHAPE_TRIANGLE_MESH, 0, 0, 0, triangle_mesh)}, at(0, 0, -5));
    ASSERT_NE(ground, nullptr);
    ASSERT_EQ(triangle_mesh_shape(ground, 0, &data), 1);
    EXPECT_EQ(data.primitive_count, 2u);
    EXPECT_EQ(data.index_size, 4u);
    EXPECT_EQ(static_cast<const u32 *>(data.indices)[5], 3u);
    EXPECT_NEAR(data.transform.m[14], -5.0f, 1e-6f);
    // The same sheet with the writer's last argument set to true, which gives 2-byte indices. A
    // reader of the buffer has to go by index_size to choose the element type.
    const std::vector<PxU8> sheet16 = test::write_cooked_triangle_mesh(corners, {0, 1, 2, 2, 1, 3}, {5, 9}, true);
    void *mesh16 = sdk->create_triangle_mesh(sheet16.data(), u32(sheet16.size()));
    ASSERT_NE(mesh16, nullptr);
    triangles.push_back(mesh16);
    Actor *ground16 = create({shape(SHAPE_TRIANGLE_MESH, 0, 0, 0, mesh16)}, at(0, 0, -50));
    ASSERT_NE(ground16, nullptr);
    ASSERT_EQ(triangle_mesh_shape(ground16, 0, &data), 1);
    EXPECT_EQ(data.index_size, 2u);
    EXPECT_EQ(static_cast<const u16 *>(data.indices)[5], 3u);
    ActorRaycastResult sixteen;
    raycast_actor(*ground16, sixteen, {8, 8, -45}, {0, 0, -1}, 100.0f);
    EXPECT_EQ(sixteen.material_index, 9u);

    // The ray test names the hit triangle's material.
    ActorRaycastResult result;
    // At (8, 8) the sum 16 lies beyond the diagonal, so material 9 is hit, from z = 5 down to -5,
    // a distance of 10. At (1, 1) below the sum is 2, which gives material 5.
    raycast_actor(*ground, result, {8, 8, 5}, {0, 0, -1}, 100.0f);
    ASSERT_TRUE(result.hit);
    EXPECT_NEAR(result.distance, 10.0f, 1e-4f);
    EXPECT_EQ(result.material_index, 9u);
    raycast_actor(*ground, result, {1, 1, 5}, {0, 0, -1}, 100.0f);
    EXPECT_EQ(result.material_index, 5u);
    // x = 20 is off the sheet. The same result object is used again, so a miss has to overwrite
    // all of it: no hit, the distance set to the ray's full length, and the material index to
    // 0xffffffff.
    raycast_actor(*ground, result, {20, 1, 5}, {0, 0, -1}, 100.0f);
    EXPECT_FALSE(result.hit);
    EXPECT_EQ(result.distance, 100.0f);
    EXPECT_EQ(result.material_index, 0xffffffffu);
}

// Puts a box above a height field in one actor and shoots rays at both, after checking the field's
// record and one of its points.
TEST_F(PhysicsServicesTest, HeightFieldPointsAndTheBoxBeforeTheField)
{
    std::vector<PxHeightFieldSample> samples(4 * 4);
    for (u32 i = 0; i < samples.size(); ++i) {
        // Heights run from 100 to 250, so at a height scale of 0.01 the field lies between 1.0 and
        // 2.5, entirely below the box.
        samples[i].height = PxI16(100 + 10 * i);
        samples[i].materialIndex0 = 3;
        samples[i].materialIndex1 = 4;
    }
    const std::vector<PxU8> bytes = test::write_cooked_height_field(4, 4, samples);
    void *field = sdk->create_height_field(bytes.data(), u32(bytes.size()));
    ASSERT_NE(field, nullptr);
    fields.push_back(field);
    ShapeDescription box = shape(SHAPE_BOX, 0.5f, 0.5f, 0.5f);
    box.local_pose.m[13] = 5.0f; // above the field (y is the field's up)
    box.local_pose.m[12] = 1.0f;
    box.local_pose.m[14] = 1.0f;
    // The box is first in the list and the field second, so index 0 must refuse the height field
    // query and index 1 must answer it.
    Actor *terrain = create({box, shape(SHAPE_HEIGHT_FIELD, 0.01f, 2.0f, 3.0f, field)}, at(10, 20, 30));
    ASSERT_NE(terrain, nullptr);
    HeightFieldShapeRecord record;
    EXPECT_EQ(height_field_shape(terrain, 0, &record), 0);
    ASSERT_EQ(height_field_shape(terrain, 1, &record), 1);
    EXPECT_EQ(record.rows, 4u);
    EXPECT_EQ(record.columns, 4u);
    EXPECT_FLOAT_EQ(record.row_scale, 2.0f);
    EXPECT_FLOAT_EQ(record.column_scale, 3.0f);
    Vector3 point;
    ASSERT_EQ(height_field_point(terrain, 1, 0, 0, &point), 1);
    // The pose is read from the live body and shape rather than taken from the description, so the
    // expected points follow whatever frame PhysX was given. s[1] is the field because the shapes
    // keep their order.
    const PxTransform shape_pose = [&] {
        PxShape *s[2];
        terrain->rigid->getShapes(s, 2, 0);
        return terrain->rigid->getGlobalPose() * s[1]->getLocalPose();
    }();
    const PxVec3 expected = shape_pose.transform(PxVec3(0, 100 * 0.01f, 0));
    EXPECT_NEAR(point.x, expected.x, 1e-4f);
    EXPECT_NEAR(point.y, expected.y, 1e-4f);
    EXPECT_NEAR(point.z, expected.z, 1e-4f);

    // Straight down the field's up axis through the box: the box is met first.
    const PxVec3 top = shape_pose.transform(PxVec3(1.0f, 10.0f, 1.0f));
    const PxVec3 down = shape_pose.rotate(PxVec3(0, -1, 0));
    ActorRaycastResult result;
    raycast_actor(*terrain, result, {top.x, top.y, top.z}, {down.x, down.y, down.z}, 100.0f);
    ASSERT_TRUE(result.hit);
    // A box has no triangle materials, so it reports the same index as a miss does; hit is what
    // tells the two apart.
    EXPECT_EQ(result.material_index, 0xffffffffu);
    EXPECT_NEAR(result.distance, 4.5f, 1e-3f);
    // Beside the box: the field, with its triangle's material.
    const PxVec3 beside = shape_pose.transform(PxVec3(4.5f, 10.0f, 4.2f));
    raycast_actor(*terrain, result, {beside.x, beside.y, beside.z}, {down.x, down.y, down.z}, 100.0f);
    ASSERT_TRUE(result.hit);
    EXPECT_TRUE(result.material_index == 3u || result.material_index == 4u) << result.material_index;
}

} // namespace physics_services_test
} // namespace ironfern
