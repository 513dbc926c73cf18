// Units' physics data in a simulated world and the actors placed from it: actors stand at their nodes (kinematic ones
// keep following), scale to their nodes and scale back when taken out so a second placement matches the first,
// the shape rules of scaling (capsule lengths, clamped components, mesh scales set), initial velocities only for
// simulated bodies, refused blobs, and data released with actors still placed.
#include "foundation/job_manager.h"
#include "foundation/memory.h"
#include "foundation/proxy_allocator.h"
#include "foundation/thread_pool.h"
#include "foundation/thread_registry.h"
#include "physics/actor.h"
#include "physics/actor_scaling.h"
#include "physics/simulated_physics_sdk.h"
#include "physics/simulated_physics_world.h"
#include "platform/physx/physx.h"
#include "scene/scene_graph.h"
#include "simulation_scope.h"
#include "support/log_lines.h"
#include "writers/physx_collection_writer.h"
#include "writers/physx_cooked_writer.h"
#include "writers/unit_physics_data_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace ironfern::unit_actor_test {

using namespace test;

// Passed to instantiate_physics_data with each blob; the refusal test searches the logged error
// for the formatted form of this id.
const u64 UNIT = IdString64("units/crate").id;
const u32 BOX_ACTOR = 0x4001, KINEMATIC_ACTOR = 0x4002, EMPTY_ACTOR = 0x4003, MESHY_ACTOR = 0x4004;
// Ids the shared collection gives its material and convex mesh. Shapes in a unit's own collection
// point at them by the same numbers, so both writers have to agree on them.
const u64 MATERIAL = 1, CONVEX = 2;
constexpr f32 QUARTER_TURN = 1.5707963f;

// Builds a node transform for row vectors: the first three rows are the node's axes and elements
// 12 to 14 its position. With a quarter turn the first row becomes (0, 1, 0), so the node's x axis
// points along the parent's y.
Matrix4x4 placement(const Vector3 &scale, const Vector3 &at, f32 turn_about_z = 0.0f)
{
    const f32 c = std::cos(turn_about_z), s = std::sin(turn_about_z);
    Matrix4x4 m = Matrix4x4::identity();
    const f32 rows[3][3] = {{c, s, 0}, {-s, c, 0}, {0, 0, 1}};
    // Each factor multiplies a whole row, so the scale acts along the node's own axes before the
    // turn. Scale (2, 1, 1) with a quarter turn gives a first row of (0, 2, 0), and a length of 2
    // can be read back from it.
    const f32 k[3] = {scale.x, scale.y, scale.z};
    for (int r = 0; r < 3; ++r)
        for (int col = 0; col < 3; ++col)
            m.m[4 * r + col] = rows[r][col] * k[r];
    // The position is written after the scaling loop and stays unscaled.
    m.m[12] = at.x;
    m.m[13] = at.y;
    m.m[14] = at.z;
    return m;
}

// The half height is that of the cylinder without its caps, as PhysX counts it, so radius 1 and
// half height 1 make a capsule 4 long.
CollectionShape capsule_shape(u64 id, f32 radius, f32 half_height)
{
    CollectionShape shape;
    shape.id = id;
    shape.geometry = COLLECTION_CAPSULE;
    shape.values[0] = radius;
    shape.values[1] = half_height;
    shape.materials = {MATERIAL};
    return shape;
}

// What a test compares of a shape: its kind, dimensions (or mesh scale) and local position.
struct ShapeView {
    PxGeometryType::Enum kind;
    // Entries a kind does not use stay 0, which lets expect_same compare all three for any kind.
    f32 values[3];
    PxVec3 position;
};

// Reads the shapes back from PhysX in the order the actor lists them; the expected lists rely on
// that being the order of creation. The buffer holds eight, and the largest actor in these tests
// has four.
std::vector<ShapeView> shapes_of(const PxRigidActor &actor)
{
    std::vector<ShapeView> out;
    PxShape *shapes[8];
    const PxU32 count = actor.getShapes(shapes, 8);
    for (PxU32 i = 0; i < count; ++i) {
        const PxGeometryHolder g = shapes[i]->getGeometry();
        ShapeView v = {g.getType(), {0, 0, 0}, shapes[i]->getLocalPose().p};
        switch (g.getType()) {
        case PxGeometryType::eSPHERE: v.values[0] = g.sphere().radius; break;
        case PxGeometryType::eBOX:
            v.values[0] = g.box().halfExtents.x;
            v.values[1] = g.box().halfExtents.y;
            v.values[2] = g.box().halfExtents.z;
            break;
        case PxGeometryType::eCAPSULE:
            v.values[0] = g.capsule().radius;
            v.values[1] = g.capsule().halfHeight;
            break;
        // For a convex mesh the mesh scale is recorded and not a size, so the test can tell a
        // scale that was set from one that was multiplied.
        case PxGeometryType::eCONVEXMESH:
            v.values[0] = g.convexMesh().scale.scale.x;
            v.values[1] = g.convexMesh().scale.scale.y;
            v.values[2] = g.convexMesh().scale.scale.z;
            break;
        // A plane has no dimensions and keeps its zeros; it is still compared by kind and
        // position.
        default: break;
        }
        out.push_back(v);
    }
    return out;
}

// Kinds must match exactly, numbers within 1e-5, because scaling and scaling back goes through
// rounding.
void expect_same(const std::vector<ShapeView> &a, const std::vector<ShapeView> &b)
{
    // Stops this helper before it indexes past the shorter list. The calling test goes on, since a
    // fatal assertion in a helper returns from the helper alone.
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].kind, b[i].kind) << i;
        for (int k = 0; k < 3; ++k)
            EXPECT_NEAR(a[i].values[k], b[i].values[k], 1e-5f) << i << " " << k;
        EXPECT_NEAR(a[i].position.x, b[i].position.x, 1e-5f) << i;
        EXPECT_NEAR(a[i].position.y, b[i].position.y, 1e-5f) << i;
        EXPECT_NEAR(a[i].position.z, b[i].position.z, 1e-5f) << i;
    }
}

// The scope base is built before the members and destroyed after them, so the graph can take its
// allocator in its initializer and the world can be destroyed while the sdk is still there.
class UnitActorTest : public ::testing::Test, protected test::SimulationScope {
protected:
    UnitActorTest()
    {
        world = static_cast<SimulatedPhysicsWorld *>(sdk->create_world(lines, nullptr));
        // Unit transforms mean that a test which sets no node gets actors at the origin with scale
        // 1.
        for (u32 i = 0; i < graph.node_count; ++i) {
            graph.world[i] = Matrix4x4::identity();
            graph.names[i] = IdString32::from_id(0x7000 + i);
        }
    }
    ~UnitActorTest() override
    {
        // A destructor body runs before the members go, so the world is destroyed while the graph
        // and the blobs still exist. The pointer is null when a test has destroyed the world
        // itself.
        if (world)
            sdk->destroy_world(world);
    }

    // One material and one convex box (half extents 1) shared; the own collection as the test builds it.
    static std::vector<u8> shared_collection()
    {
        PhysxCollectionWriter w;
        w.material(MATERIAL, 0.5f, 0.5f, 0.1f);
        w.mesh(COLLECTION_CONVEX_MESH, CONVEX, write_cooked_convex_mesh(box_corners(PxVec3(1, 1, 1))));
        return w.bytes();
    }
    // Serializes the description and keeps the bytes in the fixture for as long as the test runs.
    // The result is null when the world refuses the blob.
    UnitPhysicsData *make_data(const UnitPhysicsDataDesc &desc)
    {
        const std::vector<u8> bytes = write_unit_physics_data(desc);
        // Held through a unique_ptr so that earlier arrays keep their addresses when the vector
        // grows with a second blob.
        blobs.push_back(std::make_unique<Array<u8>>(allocator));
        for (u8 b : bytes)
            blobs.back()->push_back(b);
        return world->instantiate_physics_data(*blobs.back(), UNIT);
    }
    // Actors 10 (a dynamic box of mass 1000 stored, 1 once made, at node 1), 20 (a kinematic box at node 2) and 30
    // (no shapes, node 0).
    UnitPhysicsDataDesc three_actors()
    {
        PhysxCollectionWriter own;
        CollectionActor box;
        box.dynamic = true;
        box.mass = 1000.0f;
        box.shapes.push_back(collection_box_shape(11, {0.5f, 0.5f, 0.5f}, MATERIAL));
        own.actor(10, box);
        // Copied from the box with mass and shape, then marked kinematic by body flag 1. The shape
        // needs an id of its own, as 11 is already taken in the same collection.
        CollectionActor kinematic = box;
        kinematic.body_flags = 1;
        kinematic.shapes[0].id = 21;
        own.actor(20, kinematic);
        // Left without shapes on purpose: placing this record has to yield nothing.
        own.actor(30, CollectionActor{});
        UnitPhysicsDataDesc d;
        d.shared_collection = shared_collection();
        d.own_collection = own.bytes();
        // Records are tied to collection actors by serial id, while tests address them by
        // position: 10, 20 and 30 are records 0, 1 and 2. The box keeps the default flags, which
        // read back as create_at_spawn true; the explicit 0 turns that off for the kinematic one.
        d.actors = {{.serial_id = 10, .name = BOX_ACTOR, .node = 1},
                    {.serial_id = 20, .name = KINEMATIC_ACTOR, .node = 2, .flags = 0},
                    {.serial_id = 30, .name = EMPTY_ACTOR, .node = 0}};
        d.actors[0].event_ids = {0x51, 0x52, 0x53, 0x54, 0x55};
        d.actors[0].linear_velocity = {1, 0, 0};
        d.actors[0].angular_velocity = {0, 0, 2};
        // The kinematic body gets a velocity too, so that a test can show it is not applied.
        d.actors[1].linear_velocity = {1, 0, 0};
        return d;
    }
    // Takes the index of a record, not its serial id or name. Returns null when the world declines
    // to place it, which several tests rely on.
    Actor *place(UnitPhysicsData &data, u32 record)
    {
        return world->create_unit_actor(data, record, graph, nullptr, nullptr);
    }

    SimulatedPhysicsWorld *world = nullptr;
    // Three nodes, so the valid node indices are 0 to 2.
    SceneGraph graph{3, allocator};
    std::vector<std::unique_ptr<Array<u8>>> blobs;
};

// Follows one box and one kinematic body through their whole life: placed, refused a second time,
// moved by the node, taken out, placed again and finally released with the data.
TEST_F(UnitActorTest, ActorsStandAtTheirNodesAndAKinematicOneFollowsItsNode)
{
    graph.world[1] = placement({1, 1, 1}, {1, 2, 3}, QUARTER_TURN);
    graph.world[2] = placement({1, 1, 1}, {5, 0, 0});
    UnitPhysicsData *data = make_data(three_actors());
    ASSERT_NE(data, nullptr);
    ASSERT_EQ(data->actor_count, 3u);
    EXPECT_EQ(data->actors[0].name, BOX_ACTOR);
    EXPECT_EQ(data->actors[0].node, 1);
    EXPECT_TRUE(data->actors[0].create_at_spawn);
    // Not being created at spawn does not keep a record from being placed by an explicit call, as
    // happens with record 1 below.
    EXPECT_FALSE(data->actors[1].create_at_spawn);

    Actor *box = place(*data, 0);
    ASSERT_NE(box, nullptr);
    const RigidPose pose = world->actor_pose(box);
    EXPECT_NEAR(pose.position.x, 1.0f, 1e-5f);
    EXPECT_NEAR(pose.position.z, 3.0f, 1e-5f);
    // A turn of 90 degrees about z has a quaternion z of sin 45°, which is sqrt(0.5). The absolute
    // value is taken because a quaternion and its negative are the same rotation.
    EXPECT_NEAR(std::fabs(pose.rotation.z), std::sqrt(0.5f), 1e-5f);
    EXPECT_EQ(box->name, BOX_ACTOR);
    EXPECT_EQ(box->node, 1);
    EXPECT_EQ(box->scene_graph, &graph);
    // The fifth id of the record, which shows that the ids arrive in order up to the last event.
    EXPECT_EQ(box->event_ids[Actor::TRIGGER_LEAVE], 0x55u);
    EXPECT_NE(box->rigid->getScene(), nullptr);
    // Placed already: not a second record for the same body.
    EXPECT_EQ(place(*data, 0), nullptr);
    // No shapes, or no record: nothing.
    EXPECT_EQ(place(*data, 2), nullptr);
    // There are three records, so 3 is the first index past the end.
    EXPECT_EQ(place(*data, 3), nullptr);

    Actor *kinematic = place(*data, 1);
    ASSERT_NE(kinematic, nullptr);
    // The awake count covers the dynamic box alone; the kinematic body is counted separately on
    // the next line.
    EXPECT_EQ(world->awake_count(), 1u);
    EXPECT_EQ(world->kinematic_count(), 1u);
    // Two live records after five calls to place: the three refused ones left nothing behind in
    // the pool.
    EXPECT_EQ(world->actor_pool().live(), 2u);
    // The node is moved in the graph after placement and nothing is told about it. The world has
    // to pick up the new transform by itself during update.
    graph.world[2] = placement({1, 1, 1}, {6, 1, 0});
    for (int i = 0; i < 3; ++i)
        world->update(1.0f / 60.0f);
    EXPECT_NEAR(world->actor_pose(kinematic).position.x, 6.0f, 1e-4f);
    EXPECT_NEAR(world->actor_pose(kinematic).position.y, 1.0f, 1e-4f);

    // Taken out, the body stays the data's and can be placed again.
    PxRigidActor *rigid = box->rigid;
    // The record behind box must not be used after this, so the checks go on through the rigid
    // pointer saved before.
    world->destroy_unit_actor(box);
    EXPECT_EQ(rigid->getScene(), nullptr);
    // A body that waits outside the scene must not keep pointing at a record that has been given
    // back.
    EXPECT_EQ(rigid->userData, nullptr);
    EXPECT_EQ(world->awake_count(), 0u);
    EXPECT_EQ(world->actor_pool().live(), 1u);
    Actor *again = place(*data, 0);
    ASSERT_NE(again, nullptr);
    // The same body is reused, since it belongs to the data and not to the actor record.
    EXPECT_EQ(again->rigid, rigid);
    // Releasing the data takes out what is still placed.
    world->destroy_physics_data(data);
    EXPECT_EQ(world->actor_pool().live(), 0u);
    EXPECT_EQ(world->kinematic_count(), 0u);
    EXPECT_EQ(world->unit_physics_data_count(), 0u);
}

TEST_F(UnitActorTest, PlacingRemovingAndPlacingAgainAtScaleTwoGivesTheSameShapesAndMass)
{
    PhysxCollectionWriter own;
    CollectionActor body;
    body.dynamic = true;
    body.mass = 1000.0f;
    CollectionShape sphere = collection_sphere_shape(41, 0.5f, MATERIAL);
    // An offset of 1 along x shows that local positions scale along with dimensions: 2 when
    // placed, 1 again when removed.
    sphere.local_pose.position[0] = 1.0f;
    CollectionShape mesh = collection_mesh_shape(44, COLLECTION_CONVEX, CONVEX, MATERIAL);
    mesh.mesh_scale[0] = mesh.mesh_scale[1] = mesh.mesh_scale[2] = 3.0f;
    // The order matters: the check after removal takes the first three shapes and leaves out the
    // mesh, which is therefore last.
    body.shapes = {sphere, collection_box_shape(42, {1, 2, 3}, MATERIAL), capsule_shape(43, 1.0f, 1.0f), mesh};
    own.actor(40, body);
    UnitPhysicsDataDesc d;
    d.shared_collection = shared_collection();
    d.own_collection = own.bytes();
    d.actors = {{.serial_id = 40, .name = MESHY_ACTOR, .node = 1}};
    UnitPhysicsData *data = make_data(d);
    ASSERT_NE(data, nullptr);
    graph.world[1] = placement({2, 2, 2}, {0, 0, 4});

    Actor *actor = place(*data, 0);
    ASSERT_NE(actor, nullptr);
    PxRigidActor *rigid = actor->rigid;
    // Taken after the first placement and not from the stored 1000, because the mass depends on
    // the scaled shapes, mesh included.
    const f32 placed_mass = rigid->is<PxRigidBody>()->getMass();
    const std::vector<ShapeView> first = shapes_of(*rigid);
    // Every dimension doubles; the mesh scale is set to 2, not multiplied into the stored 3 (so the mass, kept at
    // its density, comes back only with the same placement).
    expect_same(first, {{PxGeometryType::eSPHERE, {1, 0, 0}, {2, 0, 0}},
                        {PxGeometryType::eBOX, {2, 4, 6}, {0, 0, 0}},
                        {PxGeometryType::eCAPSULE, {2, 2, 0}, {0, 0, 0}},
                        {PxGeometryType::eCONVEXMESH, {2, 2, 2}, {0, 0, 0}}});
    // The actor keeps the factor it was placed with, which is what removal has to undo.
    EXPECT_FLOAT_EQ(actor->scale.x, 2.0f);

    world->remove_unit_actor(actor);
    const std::vector<ShapeView> removed = shapes_of(*rigid);
    // The mesh is left out because its stored scale of 3 was overwritten by 2, and the factor
    // alone cannot bring it back.
    expect_same({removed.begin(), removed.begin() + 3}, {{PxGeometryType::eSPHERE, {0.5f, 0, 0}, {1, 0, 0}},
                                                         {PxGeometryType::eBOX, {1, 2, 3}, {0, 0, 0}},
                                                         {PxGeometryType::eCAPSULE, {1, 1, 0}, {0, 0, 0}}});

    actor = place(*data, 0);
    ASSERT_NE(actor, nullptr);
    expect_same(shapes_of(*rigid), first);
    // The tolerance is relative to the mass, since an absolute one would not suit a value that
    // follows from volume and density.
    EXPECT_NEAR(rigid->is<PxRigidBody>()->getMass(), placed_mass, placed_mass * 1e-4f);
    world->destroy_unit_actor(actor);
    world->destroy_physics_data(data);
}

// Calls scale_actor directly on bare PhysX actors, without a world, data or nodes, so each rule is
// seen in isolation.
TEST_F(UnitActorTest, ScalingFollowsTheShapeRules)
{
    PxPhysics &physics = *sdk->physics();
    PxMaterial *material = physics.createMaterial(0.5f, 0.5f, 0.1f);
    const std::vector<u8> cooked = write_cooked_convex_mesh(box_corners(PxVec3(1, 1, 1)));
    auto *convex = static_cast<PxConvexMesh *>(sdk->create_convex_mesh(cooked.data(), u32(cooked.size())));
    ASSERT_NE(convex, nullptr);
    const PxQuat turned(QUARTER_TURN, PxVec3(0, 0, 1));
    struct Case {
        const char *what;
        // A holder can carry any geometry kind, which lets spheres, boxes, capsules, meshes and
        // planes share one table.
        PxGeometryHolder geometry;
        PxTransform local;
        Vector3 scale;
        ShapeView expected;
    };
    PxGeometryHolder sphere, box, capsule, short_capsule, mesh, plane;
    sphere.storeAny(PxSphereGeometry(1.0f));
    box.storeAny(PxBoxGeometry(1, 2, 3));
    capsule.storeAny(PxCapsuleGeometry(1.0f, 1.0f));
    short_capsule.storeAny(PxCapsuleGeometry(1.0f, 0.0f));
    mesh.storeAny(PxConvexMeshGeometry(convex, PxMeshScale(PxVec3(3, 3, 3), PxQuat())));
    plane.storeAny(PxPlaneGeometry());
    // In numbers: the capsule is 2·(1 + 1) = 4 long, and with radius 0.5 the half height is 4/2 −
    // 0.5 = 1.5. The short one has length 1, so radius and half height must add up to 0.5: 0.4995
    // + 0.0005. The sphere under (1, 1, 8) takes the cube root of 8, which is 2. The turned box
    // sees the factors as (1, 2, 1), so extents (1, 2, 3) become (1, 4, 3).
    const Case cases[] = {
        // Length 4 kept along x, radius from y and z.
        {"capsule", capsule, PxTransform(), {1, 0.5f, 0.5f}, {PxGeometryType::eCAPSULE, {0.5f, 1.5f, 0}, {}}},
        // Squeezed below its own diameter: the total length 1 stays, with a sliver of cylinder.
        {"short capsule",
         short_capsule,
         PxTransform(),
         {0.5f, 1, 1},
         {PxGeometryType::eCAPSULE, {0.4995f, 0.0005f, 0}, {}}},
        // The cube root of the volume's scale, mirrored or not.
        {"sphere", sphere, PxTransform(), {1, 1, 8}, {PxGeometryType::eSPHERE, {2, 0, 0}, {}}},
        {"mirrored sphere", sphere, PxTransform(), {-2, 2, 2}, {PxGeometryType::eSPHERE, {2, 0, 0}, {}}},
        // A box turned a quarter about z takes the actor's y scale along its own x; its offset takes the factors.
        {"turned box",
         box,
         PxTransform(PxVec3(1, 1, 1), turned),
         {2, 1, 1},
         {PxGeometryType::eBOX, {1, 4, 3}, {1, 2, 1}}},
        {"mesh", mesh, PxTransform(), {2, 2, 2}, {PxGeometryType::eCONVEXMESH, {2, 2, 2}, {}}},
        // Planes keep their geometry; their offset scales as any shape's.
        {"plane", plane, PxTransform(PxVec3(0, 0, 1)), {2, 2, 2}, {PxGeometryType::ePLANE, {0, 0, 0}, {0, 0, 2}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from a new actor, as scaling changes shapes in place. It is static
        // because PhysX does not allow a plane as a simulation shape on a dynamic body.
        PxRigidStatic *actor = physics.createRigidStatic(PxTransform());
        PxShape *shape =
            actor->createShape(c.geometry.any(), &material, 1, PxShapeFlags(PxShapeFlag::eSIMULATION_SHAPE));
        ASSERT_NE(shape, nullptr);
        shape->setLocalPose(c.local);
        scale_actor(*actor, c.scale);
        expect_same(shapes_of(*actor), {c.expected});
        actor->release();
    }

    // A body keeps its density: twice the volume, twice the mass.
    PxRigidDynamic *body = physics.createRigidDynamic(PxTransform());
    body->createShape(PxBoxGeometry(1, 1, 1), &material, 1, PxShapeFlags(PxShapeFlag::eSIMULATION_SHAPE));
    // Density 2 on a box of 2 × 2 × 2 gives mass 16. Scaled by 2 along x its volume goes from 8 to
    // 16, and the mass to 32.
    PxRigidBodyExt::updateMassAndInertia(*body, 2.0f);
    EXPECT_FLOAT_EQ(body->getMass(), 16.0f);
    scale_actor(*body, {2, 1, 1});
    EXPECT_FLOAT_EQ(body->getMass(), 32.0f);
    body->release();
    // The actors and their shapes are gone by now, so these calls give up the references the test
    // itself holds.
    convex->release();
    material->release();
}

TEST_F(UnitActorTest, AComponentScaledToNothingWarnsOncePerActorAndIsClampedAndUndone)
{
    UnitPhysicsDataDesc d = three_actors();
    // Puts the kinematic actor on the box's node as well, so that both meet the zero scale and
    // each has to log its own warning.
    d.actors[1].node = 1;
    UnitPhysicsData *data = make_data(d);
    ASSERT_NE(data, nullptr);
    graph.world[1] = placement({0, 1, 1}, {0, 0, 0});
    // Has to exist before the actors are placed, or their warnings would not be collected.
    LogLines log;
    Actor *first = place(*data, 0);
    Actor *second = place(*data, 1);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    ASSERT_EQ(log.warnings.size(), 2u);
    for (const std::string &line : log.warnings)
        EXPECT_EQ(line, "Physics: Attempting to scale along local X (0.000000) below minimal allowed value (0.000010)");
    // The zero factor is raised to 1e-5, so the half extent of 0.5 becomes 0.000005 and not 0.
    // Were it 0, the division on removal could not restore it.
    EXPECT_FLOAT_EQ(shapes_of(*first->rigid)[0].values[0], 0.5f * 1e-5f);
    EXPECT_FLOAT_EQ(shapes_of(*first->rigid)[0].values[1], 0.5f);
    PxRigidActor *rigid = world->remove_unit_actor(first);
    ASSERT_NE(rigid, nullptr);
    EXPECT_NEAR(shapes_of(*rigid)[0].values[0], 0.5f, 1e-5f);
    // The box lost nearly its whole volume and got it back; a mass derived along the way must not
    // end as infinity or not-a-number.
    EXPECT_TRUE(std::isfinite(rigid->is<PxRigidBody>()->getMass()));
    world->destroy_unit_actor(second);
    world->destroy_physics_data(data);
}

TEST_F(UnitActorTest, InitialVelocitiesTurnWithTheFrameAndOnlyMoveSimulatedBodies)
{
    UnitPhysicsData *data = make_data(three_actors());
    ASSERT_NE(data, nullptr);
    Actor *box = place(*data, 0);
    Actor *kinematic = place(*data, 1);
    ASSERT_NE(box, nullptr);
    ASSERT_NE(kinematic, nullptr);
    // A quarter turn about z takes x to y; angular velocity along z stays.
    const Matrix4x4 frame = placement({1, 1, 1}, {9, 9, 9}, QUARTER_TURN);
    // Runs over record 2 as well, which has no placed actor, so a call for such a record has to be
    // harmless.
    for (u32 record = 0; record < 3; ++record)
        world->set_initial_velocity(*data, record, frame, true);
    const PxRigidDynamic *body = box->rigid->is<PxRigidDynamic>();
    EXPECT_NEAR(body->getLinearVelocity().x, 0.0f, 1e-5f);
    EXPECT_NEAR(body->getLinearVelocity().y, 1.0f, 1e-5f);
    EXPECT_NEAR(body->getAngularVelocity().z, 2.0f, 1e-5f);
    const PxVec3 still = kinematic->rigid->is<PxRigidDynamic>()->getLinearVelocity();
    EXPECT_EQ(still.x, 0.0f);
    EXPECT_EQ(still.y, 0.0f);
    EXPECT_EQ(world->awake_count(), 1u);
    world->destroy_physics_data(data);
}

TEST_F(UnitActorTest, BytesThatHoldNoPhysicsDataAreRefusedNamingTheUnitAndBadNodesPlaceNothing)
{
    LogLines log;
    Array<u8> empty(allocator);
    // No bytes at all mean a unit without physics data: the result is null, yet no error is
    // logged.
    EXPECT_EQ(world->instantiate_physics_data(empty, UNIT), nullptr);
    EXPECT_TRUE(log.errors.empty());
    // 200 bytes are more than the 128 of the trailer, so the blob is not refused for its length
    // but for what it claims to contain.
    Array<u8> junk(allocator);
    for (int i = 0; i < 200; ++i)
        junk.push_back(0xab);
    EXPECT_EQ(world->instantiate_physics_data(junk, UNIT), nullptr);
    ASSERT_EQ(log.errors.size(), 1u);
    EXPECT_NE(log.errors[0].find(format_id64(IdString64::from_id(UNIT))), std::string::npos) << log.errors[0];
    // A node index past the graph, or below it, places nothing.
    UnitPhysicsDataDesc d = three_actors();
    d.actors[0].node = -1;
    d.actors[1].node = 3;
    UnitPhysicsData *data = make_data(d);
    // The data itself is accepted: node indices are checked against the graph when an actor is
    // placed, not when the blob is read.
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(place(*data, 0), nullptr);
    EXPECT_EQ(place(*data, 1), nullptr);
    world->destroy_physics_data(data);
    // Collection bytes the reader refuses leave nothing either.
    d = three_actors();
    // Cuts the collection before the blob is written, so the tables of the blob still fit and the
    // refusal comes from reading the collection.
    d.own_collection.resize(8);
    EXPECT_EQ(make_data(d), nullptr);
    EXPECT_EQ(world->unit_physics_data_count(), 0u);
}

TEST_F(UnitActorTest, AWorldGoingWithDataAndActorsLeftReleasesThem)
{
    UnitPhysicsData *data = make_data(three_actors());
    ASSERT_NE(data, nullptr);
    ASSERT_NE(place(*data, 0), nullptr);
    // A second set of data without placed actors, so the world has both situations to clean up.
    ASSERT_NE(make_data(three_actors()), nullptr);
    sdk->destroy_world(world);
    // Keeps the fixture's destructor from destroying the same world twice.
    world = nullptr;
}

} // namespace ironfern::unit_actor_test
