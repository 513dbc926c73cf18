// The actor component on the simulated physics world: spawn entries become bodies of the described kinds, masses,
// shapes and shape flags (kept after the spawn bytes are gone), bound to the transform, the named node or node 0;
// kinematic actors follow what they are bound to, simulated ones move their entity or node and what hangs below;
// shapes the simulation would refuse (not finite, trigger planes) do not shift the answers of the shapes after them;
// a replacement is made before the old actor goes, a body the simulation refuses leaves the instance as it was and
// frees its shape answers, and the entity's or the component's end takes the actors with it. Last, the component a
// world makes: an entity it spawns falls with its actor frame by frame, and a child entity's actor starts where the
// child hangs under its parent.
#include "entity/actor_component.h"
#include "entity/entity_manager.h"
#include "entity/entity_spawner.h"
#include "entity/scene_graph_component.h"
#include "entity/transform_component.h"
#include "foundation/id_string.h"
#include "foundation/temp_allocator.h"
#include "physics/actor.h"
#include "physics/actor_description.h"
#include "physics/simulated_physics_world.h"
#include "platform/physx/physx.h"
#include "render/render_world_proxy.h"
#include "resource/resource_loader.h"
#include "resource/resource_manager.h"
#include "scene/scene_graph.h"
#include "scene/unit_manager.h"
#include "support/entity_manager_scope.h"
#include "support/log_lines.h"
#include "world/world.h"
#include "writers/entity_writer.h"

#include "../physics/simulation_scope.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace ironfern {
namespace actor_component_simulated_test {

using namespace test;

// Exercises the actor component in two settings: placed by hand on a simulated world beside its
// transform and scene graph components, and made by a full World that spawns and updates it. Spawn
// bytes or hand-built descriptions go in; the checks read the results back from the PhysX bodies
// and shapes, the actor records and the transforms. Names in the entries resolve through one
// global set of physics properties, registered for the length of a test. Both fixtures depend on
// build and teardown order, since components hold on to the world and to each other.
const u32 HEAVY = 0xa1, FOLLOWER = 0xa3, RUBBER = 0xb1, TRIGGER = 0xc1, GHOST = 0xc2, MISSING = 0xdd;
// Added to the node's index: in a graph of three nodes the names run from 0x700 to 0x702, so 0x999
// matches none of them.
const u32 NODE_BASE = 0x700;

// Registers its own member as the global properties, so the object has to stay where it was built
// and outlive the lookups. A copy would clear the global as soon as it was destroyed. MISSING is
// deliberately not registered.
struct PropertiesScope {
    explicit PropertiesScope(Allocator &allocator) : properties(allocator)
    {
        ActorTemplate heavy;
        // The checks read 0x01 back as a dynamic body and 0x03 as a dynamic body that is also
        // kinematic. An actor whose template name is not registered comes out static.
        heavy.flags = 0x01;
        heavy.mass = 5.0f;
        heavy.linear_damping = 0.5f;
        ActorTemplate follower;
        follower.flags = 0x03;
        properties.actor_templates.push_back({HEAVY, heavy});
        properties.actor_templates.push_back({FOLLOWER, follower});
        PhysicsMaterial rubber;
        rubber.dynamic_friction = 0.9f;
        properties.materials.push_back({RUBBER, rubber});
        // The two shape templates give opposite answers for triggers and queries. A shape that
        // picks up its neighbour's answers therefore shows in its flags.
        ShapeTemplate trigger;
        trigger.flags = SHAPE_TRIGGER;
        ShapeTemplate ghost;
        ghost.flags = SHAPE_NOT_SIMULATED | SHAPE_NOT_QUERIED;
        properties.shape_templates.push_back({TRIGGER, trigger});
        properties.shape_templates.push_back({GHOST, ghost});
        set_global_physics_properties(&properties);
    }
    // The destructor body runs before the members are destroyed, so the global pointer is cleared
    // while the properties still exist.
    ~PropertiesScope() { set_global_physics_properties(nullptr); }
    PhysicsProperties properties;
};

// The world of one test, gone before the simulation library.
struct WorldScope {
    // The world is made with default settings. The cast is unchecked and relies on this SDK making
    // worlds of the simulated kind.
    explicit WorldScope(SimulatedPhysicsSdk &sdk, LineObjects &lines) : sdk(&sdk)
    {
        const PhysicsWorldSettings settings;
        world = static_cast<SimulatedPhysicsWorld *>(sdk.create_world(lines, &settings));
    }
    ~WorldScope() { sdk->destroy_world(world); }
    SimulatedPhysicsSdk *sdk;
    SimulatedPhysicsWorld *world;
};

// Sizes the array from the shape count before PhysX fills it. The tests index the result by the
// order in which the kept shapes were added.
std::vector<PxShape *> shapes_of(const Actor &actor)
{
    std::vector<PxShape *> shapes(actor.rigid->getNbShapes());
    actor.rigid->getShapes(shapes.data(), u32(shapes.size()));
    return shapes;
}

// SimulationScope is a base class, so it is complete before the members below are built and is
// destroyed after them. The member initializers rely on that.
class ActorComponentSimulatedTest : public ::testing::Test, protected SimulationScope {
protected:
    // The graphs are constructed from the transforms, so the link back can be set only once both
    // exist.
    ActorComponentSimulatedTest() { transforms->set_scene_graph_component(graphs.get()); }
    // Takes the users down before what they use: the actors refer to the graphs and transforms,
    // and the graphs to the transforms. A test that has already reset the actors is fine, as
    // resetting an empty pointer does nothing.
    ~ActorComponentSimulatedTest() override
    {
        actors.reset();
        graphs.reset();
        transforms.reset();
    }

    Entity entity() { return entity_manager()->create(nullptr); }
    // A chain of n nodes named NODE_BASE + k: node 0 half a metre above the transform, each further node 1 above
    // the one before.
    void give_graph(Entity e, u32 nodes)
    {
        SceneGraph description(nodes);
        for (u32 k = 0; k < nodes; ++k) {
            description.local[k] = LocalTransform::identity();
            description.local[k].position = {0.0f, 0.0f, k ? 1.0f : 0.5f};
            // The parent's index goes into the upper 16 bits, with 1 in the lower ones: node 2
            // gets 0x10001, for parent 1. Node 0 has no parent and gets 0.
            description.links[k] = k ? ((k - 1) << 16) | 1u : 0u;
            description.names[k] = IdString32::from_id(NODE_BASE + k);
            // Starts at the identity. Tests that need real node positions call
            // update_world_transforms after giving the graph, which puts node 2 at 0.5 + 1 + 1 =
            // 2.5 above the transform.
            description.world[k] = Matrix4x4::identity();
        }
        graphs->set_scene(graphs->create(e, 0), &description);
    }
    // Reads the translation from elements 12 to 14 of the transform's world matrix. The entity
    // must already have a transform under id 0.
    Vector3 position_of(Entity e) const
    {
        const Matrix4x4 &m = transforms->world(transforms->lookup(e, 0));
        return {m.m[12], m.m[13], m.m[14]};
    }
    // The simulation's side of the position. Comparing it with the entity's shows whether poses
    // were carried across.
    Vector3 position_of(const Actor *actor) const { return world.actor_pose(actor).position; }
    // One sphere of radius 0.5 on an actor of these template flags, 1 kg when it is a body.
    struct OneSphere {
        // Declared before the description, which allocates from it: built first and destroyed
        // last.
        TempAllocator scratch;
        ActorDescription description{scratch};
        explicit OneSphere(u32 flags)
        {
            description.add_sphere_shape(0.5f, PhysicsMaterial{}, ShapeTemplate{});
            description.actor_template.flags = flags;
            description.actor_template.mass = 1.0f;
        }
    };
    // Hands the component an exact heap copy of the bytes, freed right after the spawn completes.
    void spawn(Entity e, u32 instances, const std::vector<u8> &bytes)
    {
        // All entries go to entity index 0 with ids from 1 upwards, so a test finds entry k with
        // lookup(e, k + 1).
        std::vector<u32> indices(instances, 0), ids(instances);
        for (u32 k = 0; k < instances; ++k)
            ids[k] = k + 1;
        // The exact size leaves no slack behind the last entry. The copy lives until both calls
        // have returned, and anything the component needs later it must have taken by then.
        std::vector<u8> copy(bytes);
        actors->spawn(&e, instances, indices.data(), ids.data(), copy.data(), u32(copy.size()));
        actors->on_spawn_complete(&e, 1);
    }
    // One frame in fixed order: step the simulation, write the simulated poses to entities and
    // nodes, then move the kinematic actors to what they follow. Because kinematic actors come
    // last, a single frame is enough to see them at a place set just before.
    void frames(u32 count)
    {
        for (u32 k = 0; k < count; ++k) {
            world.update(1.0f / 60.0f);
            actors->write_actor_poses();
            world.update_kinematic_actors();
            world.render_debug();
        }
    }
    u32 live_actors() { return world.actor_pool().live(); }

    // The order of these members matters. Each initializer uses earlier ones: the world reference
    // needs its scope, the graphs need the transforms, and the actors need the world, transforms
    // and graphs. Moving one up would make it use something not yet built.
    EntityManagerScope entity_manager_scope;
    PropertiesScope properties{allocator};
    WorldScope world_scope{*sdk, lines};
    SimulatedPhysicsWorld &world = *world_scope.world;
    RenderWorldProxy proxy;
    std::unique_ptr<TransformComponent> transforms = std::make_unique<TransformComponent>(proxy, allocator);
    std::unique_ptr<SceneGraphComponent> graphs =
        std::make_unique<SceneGraphComponent>(proxy, nullptr, *transforms, allocator);
    std::unique_ptr<ActorComponent> actors =
        std::make_unique<ActorComponent>(nullptr, world, *transforms, graphs.get(), allocator);
};

TEST_F(ActorComponentSimulatedTest, SpawnEntriesBecomeBodiesOfTheirTemplatesShapesAndMasses)
{
    LogLines log;
    ActorPoseDesc placed;
    placed.position[0] = 1.0f, placed.position[1] = 2.0f, placed.position[2] = 3.0f;
    ActorPoseDesc lowered;
    lowered.position[2] = -4.0f;
    // The first number is the shape's kind; here 0 is a sphere, 1 a box, 2 a capsule, 3 a mesh and
    // 5 a height field. The two entries that get dropped sit between kept ones, so entry index and
    // shape index drift apart: the box is entry 2 but shape 1, the capsule entry 4 but shape 2.
    const std::vector<ActorShapeDesc> shapes = {
        {0, RUBBER, TRIGGER, lowered, {0.5f}, 0, 0},
        {3, RUBBER, 0, {}, {}, IdString64("scenes/rock").id, 9}, // its physics mesh cannot be had
        {1, RUBBER, GHOST, {}, {1.0f, 2.0f, 3.0f}, 0, 0},
        {5, RUBBER, 0, {}, {1.0f}, 0, 0}, // a height field cannot come from spawn data
        {2, RUBBER, 0, {}, {0.5f, 1.5f}, 0, 0},
    };
    std::vector<u8> bytes = actor_instance(HEAVY, 7.0f, placed, 0, shapes);
    // Entries follow each other directly in the spawn data, one per instance. The second has mass
    // 0 and so takes the template's 5; the last names a template that is not registered and still
    // yields an actor.
    for (const std::vector<u8> &more : {actor_instance(HEAVY, 0.0f, {}, 0, {{2, 0, 0, {}, {0.5f, 1.5f}, 0, 0}}),
                                        actor_instance(FOLLOWER, 0.0f, {}, 0, {{6, 0, 0, {}, {0, 0, 1}, 0, 0}}),
                                        actor_instance(MISSING, 0.0f, {}, 0, {{1, 0, 0, {}, {1, 1, 1}, 0, 0}})})
        bytes.insert(bytes.end(), more.begin(), more.end());
    const Entity e = entity();
    spawn(e, 4, bytes);

    ASSERT_EQ(live_actors(), 4u);
    Actor *made[4];
    for (u32 k = 0; k < 4; ++k) {
        made[k] = actors->actor(actors->lookup(e, k + 1));
        ASSERT_NE(made[k], nullptr) << k;
    }
    // The first actor keeps three of its five shapes. The masses of the last two rows are not
    // compared, since one body is kinematic and the other static.
    const struct {
        bool dynamic, kinematic;
        f32 mass;
        u32 shapes;
    } bodies[] = {{true, false, 7.0f, 3}, {true, false, 5.0f, 1}, {true, true, 0.0f, 1}, {false, false, 0.0f, 1}};
    for (u32 k = 0; k < 4; ++k) {
        const ActorState state = world.actor_state(made[k]);
        EXPECT_EQ(state.dynamic, bodies[k].dynamic) << k;
        EXPECT_EQ(state.kinematic, bodies[k].kinematic) << k;
        EXPECT_EQ(made[k]->rigid->getNbShapes(), bodies[k].shapes) << k;
        const PxRigidDynamic *body = made[k]->rigid->is<PxRigidDynamic>();
        if (body && !bodies[k].kinematic) {
            EXPECT_FLOAT_EQ(body->getMass(), bodies[k].mass) << k << ": a mass in the entry replaces the template's";
        }
    }
    // The mass in the entry replaces only the mass: the damping still comes from the template.
    EXPECT_FLOAT_EQ(made[0]->rigid->is<PxRigidDynamic>()->getLinearDamping(), 0.5f);
    EXPECT_EQ(shapes_of(*made[2])[0]->getGeometryType(), PxGeometryType::ePLANE);

    // The entity had no transform: it gets one at the identity and the actor starts at the entry's pose.
    ASSERT_NE(transforms->lookup(e, 0), 0u);
    EXPECT_FLOAT_EQ(position_of(made[0]).x, 1.0f);
    EXPECT_FLOAT_EQ(position_of(made[0]).z, 3.0f);

    // The kept shapes in entry order, each with its kind, size, place and flags.
    const std::vector<PxShape *> first = shapes_of(*made[0]);
    PxSphereGeometry sphere;
    ASSERT_TRUE(first[0]->getSphereGeometry(sphere));
    EXPECT_FLOAT_EQ(sphere.radius, 0.5f);
    EXPECT_FLOAT_EQ(first[0]->getLocalPose().p.z, -4.0f);
    PxBoxGeometry box;
    ASSERT_TRUE(first[1]->getBoxGeometry(box));
    // Box sizes pass through as half extents, so the 2 in the entry is the 2 read here.
    EXPECT_FLOAT_EQ(box.halfExtents.y, 2.0f);
    PxCapsuleGeometry capsule;
    ASSERT_TRUE(first[2]->getCapsuleGeometry(capsule));
    EXPECT_FLOAT_EQ(capsule.radius, 0.5f);
    // The capsule's second size is the full length between its caps, while PhysX takes half of it:
    // 1.5 becomes 0.75.
    EXPECT_FLOAT_EQ(capsule.halfHeight, 0.75f);
    PxMaterial *material = nullptr;
    ASSERT_EQ(first[2]->getMaterials(&material, 1), 1u);
    EXPECT_FLOAT_EQ(material->getDynamicFriction(), 0.9f);

    // Switching collision off and on again asks the shape answers, copied from the spawn bytes freed long ago.
    const struct {
        // Rows follow the kept shapes: a trigger does not collide but still answers queries, the
        // ghost does neither, and the plain capsule does both. PhysX does not let one shape be a
        // simulation shape and a trigger at once.
        bool simulation, trigger, query;
    } flags[] = {{false, true, true}, {false, false, false}, {true, false, true}};
    made[0]->set_collision_enabled(false);
    for (PxShape *shape : first)
        EXPECT_FALSE(shape->getFlags().isSet(PxShapeFlag::eSIMULATION_SHAPE));
    made[0]->set_collision_enabled(true);
    for (u32 k = 0; k < 3; ++k) {
        EXPECT_EQ(first[k]->getFlags().isSet(PxShapeFlag::eSIMULATION_SHAPE), flags[k].simulation) << k;
        EXPECT_EQ(first[k]->getFlags().isSet(PxShapeFlag::eTRIGGER_SHAPE), flags[k].trigger) << k;
        EXPECT_EQ(first[k]->getFlags().isSet(PxShapeFlag::eSCENE_QUERY_SHAPE), flags[k].query) << k;
    }
    // Shape 1 is the ghost box although it was entry 2: the answers are numbered by kept shape,
    // not by entry.
    EXPECT_EQ(made[0]->shape_info->template_name(0), TRIGGER);
    EXPECT_EQ(made[0]->shape_info->template_name(1), GHOST);

    u32 left_out = 0;
    // A position of 0 means the line begins with the component's name, which keeps warnings from
    // elsewhere out of the count.
    for (const std::string &line : log.warnings)
        left_out += line.find("ActorComponent:") == 0 && line.find("left out") != std::string::npos;
    EXPECT_EQ(left_out, 2u) << "the missing mesh and the height field";
}

// Each bad shape carries the trigger template and is followed by a ghost box. If the answers of
// the dropped shape stayed behind, the box, now shape 0, would read them and turn into a trigger.
TEST_F(ActorComponentSimulatedTest, AShapeWithoutAFiniteSizeOrPlaceIsLeftOutAndTheNextKeepsItsOwnAnswers)
{
    const f32 nan = std::numeric_limits<f32>::quiet_NaN(), infinite = std::numeric_limits<f32>::infinity();
    ActorPoseDesc unscalable, unturnable, unplaceable;
    unscalable.scale[1] = nan;
    unturnable.rotation[4] = infinite;
    unplaceable.position[2] = nan;
    // The first three rows spoil the size of a sphere, a box and a capsule. The other three keep a
    // good radius and spoil the scale, rotation or position instead.
    const ActorShapeDesc bad[] = {
        {0, 0, TRIGGER, {}, {nan}, 0, 0},          {1, 0, TRIGGER, {}, {1.0f, infinite, 1.0f}, 0, 0},
        {2, 0, TRIGGER, {}, {0.5f, nan}, 0, 0},    {0, 0, TRIGGER, unscalable, {0.5f}, 0, 0},
        {0, 0, TRIGGER, unturnable, {0.5f}, 0, 0}, {0, 0, TRIGGER, unplaceable, {0.5f}, 0, 0},
    };
    for (u32 k = 0; k < std::size(bad); ++k) {
        LogLines log;
        const Entity e = entity();
        spawn(e, 1, actor_instance(HEAVY, 0.0f, {}, 0, {bad[k], {1, 0, GHOST, {}, {1.0f, 1.0f, 1.0f}, 0, 0}}));
        Actor *actor = actors->actor(actors->lookup(e, 1));
        ASSERT_NE(actor, nullptr) << k;
        ASSERT_EQ(actor->rigid->getNbShapes(), 1u) << k;
        PxShape *box = shapes_of(*actor)[0];
        EXPECT_EQ(box->getGeometryType(), PxGeometryType::eBOX) << k;
        EXPECT_EQ(actor->shape_info->template_name(0), GHOST) << k;
        // Switching off and on sets the flags again from the kept answers, so this tests the
        // answers and not just the flags given at creation.
        actor->set_collision_enabled(false);
        actor->set_collision_enabled(true);
        EXPECT_FALSE(box->getFlags().isSet(PxShapeFlag::eTRIGGER_SHAPE)) << k;
        EXPECT_FALSE(box->getFlags().isSet(PxShapeFlag::eSIMULATION_SHAPE)) << k;
        ASSERT_EQ(log.warnings.size(), 1u) << k;
        EXPECT_EQ(log.warnings[0], "ActorComponent: Shape 0 has a size or pose that is not finite; it is left out");
    }
}

TEST_F(ActorComponentSimulatedTest, ATriggerPlaneStaysAPlainPlaneAndTheShapesAfterItKeepTheirAnswers)
{
    LogLines log;
    const Entity e = entity();
    // The actor is kinematic because PhysX does not support simulated planes on bodies that move
    // freely.
    spawn(e, 1,
          actor_instance(FOLLOWER, 0.0f, {}, 0,
                         {{6, 0, TRIGGER, {}, {0.0f, 0.0f, 1.0f}, 0, 0}, {1, 0, GHOST, {}, {1.0f, 1.0f, 1.0f}, 0, 0}}));
    Actor *actor = actors->actor(actors->lookup(e, 1));
    ASSERT_NE(actor, nullptr);
    ASSERT_EQ(actor->rigid->getNbShapes(), 2u);
    const std::vector<PxShape *> shapes = shapes_of(*actor);
    EXPECT_EQ(shapes[0]->getGeometryType(), PxGeometryType::ePLANE);
    // Unlike a shape that is not finite, the plane is kept, with collision on and the trigger flag
    // off. It still occupies index 0, so the ghost's answers must be found at index 1.
    EXPECT_FALSE(shapes[0]->getFlags().isSet(PxShapeFlag::eTRIGGER_SHAPE));
    EXPECT_TRUE(shapes[0]->getFlags().isSet(PxShapeFlag::eSIMULATION_SHAPE));
    actor->set_collision_enabled(false);
    actor->set_collision_enabled(true);
    EXPECT_FALSE(shapes[1]->getFlags().isSet(PxShapeFlag::eTRIGGER_SHAPE));
    EXPECT_FALSE(shapes[1]->getFlags().isSet(PxShapeFlag::eSIMULATION_SHAPE));
    ASSERT_FALSE(log.warnings.empty());
    EXPECT_NE(log.warnings[0].find("Physics: Invalid actor `"), std::string::npos) << log.warnings[0];
    EXPECT_NE(log.warnings[0].find("Trigger shapes cannot be"), std::string::npos) << log.warnings[0];
}

TEST_F(ActorComponentSimulatedTest, AnActorFollowsTheTransformTheNamedNodeOrNodeZero)
{
    const Entity with_graph = entity(), without_graph = entity();
    give_graph(with_graph, 3);
    const u32 t = transforms->create(with_graph, 0);
    transforms->update_world_transforms(t);

    // What each binding should give: the component and node the actor is tied to, the height of
    // that target above the transform, and the number of warnings.
    struct Case {
        Entity entity;
        u32 node_name;
        bool to_node;
        u32 node;
        f32 z; // of what the actor follows, above the transform
        u32 warnings;
    };
    // Name 0 binds to the transform. An unknown name on an entity with a graph falls back to node
    // 0 without a warning, at height 0.5. A name on an entity without a graph falls back to the
    // transform and warns once.
    const Case cases[] = {
        {with_graph, 0, false, 0, 0.0f, 0},
        {with_graph, NODE_BASE + 2, true, 2, 2.5f, 0},
        {with_graph, 0x999, true, 0, 0.5f, 0},
        {without_graph, NODE_BASE + 1, false, 0, 0.0f, 1},
    };
    Matrix4x4 offset = Matrix4x4::identity();
    offset.m[12] = 3.0f;
    std::vector<Actor *> made;
    for (u32 k = 0; k < std::size(cases); ++k) {
        LogLines log;
        OneSphere sphere(0x03);
        const u32 i = actors->create(cases[k].entity, k + 1);
        actors->create_with_shape(i, cases[k].node_name, sphere.description, offset, 0);
        Actor *actor = actors->actor(i);
        ASSERT_NE(actor, nullptr) << k;
        EXPECT_EQ(actor->entity, cases[k].entity) << k;
        // One of the two component pointers is set and the other is null, which tells whether the
        // actor is bound to a node or to the transform.
        EXPECT_EQ(actor->scene_graph_component, cases[k].to_node ? graphs.get() : nullptr) << k;
        EXPECT_EQ(actor->transform_component, cases[k].to_node ? nullptr : transforms.get()) << k;
        EXPECT_EQ(actor->node_index, cases[k].node) << k;
        EXPECT_EQ(log.warnings.size(), cases[k].warnings) << k;
        EXPECT_FLOAT_EQ(position_of(actor).x, 3.0f) << k << ": the offset times the transform's world";
        made.push_back(actor);
    }

    // Both entities move; each kinematic actor goes where what it follows went.
    for (Entity e : {with_graph, without_graph}) {
        // The graph entity already has this instance, so the checks below depend on create
        // returning it rather than adding a second one.
        const u32 moved = transforms->create(e, 0);
        transforms->local(moved).position = {0.0f, 5.0f, 1.0f};
        transforms->update_world_transforms(moved);
    }
    frames(1);
    for (u32 k = 0; k < std::size(cases); ++k) {
        const Vector3 at = position_of(made[k]);
        // The offset of 3 counted only for the starting pose; once following, the actor sits
        // exactly on its target. For node 2 the expected height is 1 + 2.5 = 3.5.
        EXPECT_NEAR(at.x, 0.0f, 1e-4f) << k;
        EXPECT_NEAR(at.y, 5.0f, 1e-4f) << k;
        EXPECT_NEAR(at.z, 1.0f + cases[k].z, 1e-4f) << k;
    }
}

TEST_F(ActorComponentSimulatedTest, FallingActorsMoveATransformBoundAndANodeBoundEntityWithTheirChildren)
{
    const Entity body = entity(), rider = entity(), body_child = entity(), rider_child = entity();
    give_graph(rider, 3);
    const u32 body_t = transforms->create(body, 0), rider_t = transforms->create(rider, 0);
    for (u32 t : {body_t, rider_t}) {
        // Ten metres apart, so the two falling spheres cannot touch and disturb each other.
        transforms->local(t).position = {t == body_t ? 0.0f : 10.0f, 0.0f, 20.0f};
        transforms->update_world_transforms(t);
    }
    LocalTransform offset = LocalTransform::identity();
    offset.position = {0.0f, 1.0f, 0.0f};
    // The sideways offset of 1 stays constant during the fall, so a child that merely copied the
    // actor's position would fail the check on y.
    ASSERT_TRUE(transforms->link(transforms->create(body_child, 0), body_t, offset));
    ASSERT_TRUE(transforms->link_to_scene_graph(transforms->create(rider_child, 0), rider_t, 2, offset));

    OneSphere sphere(0x01);
    actors->create_with_shape(actors->create(body, 1), 0, sphere.description, Matrix4x4::identity(), 0);
    // The name picks the node to drive, but the actor starts from the entity's transform, at 20
    // and not at the node's 22.5. That is why both actors are held to the same limit of 19 after
    // the fall.
    actors->create_with_shape(actors->create(rider, 1), NODE_BASE + 2, sphere.description, Matrix4x4::identity(), 0);
    const Actor *body_actor = actors->actor(actors->lookup(body, 1));
    const Actor *rider_actor = actors->actor(actors->lookup(rider, 1));
    ASSERT_NE(body_actor, nullptr);
    ASSERT_NE(rider_actor, nullptr);

    // Thirty steps of 1/60 s make half a second, in which a free fall under earthlike gravity
    // covers a little over 1 m.
    frames(30);
    const Vector3 fallen = position_of(body_actor);
    EXPECT_LT(fallen.z, 19.0f);
    EXPECT_NEAR(position_of(body).z, fallen.z, 1e-4f);
    EXPECT_NEAR(position_of(body_child).z, fallen.z, 1e-4f);
    EXPECT_NEAR(position_of(body_child).y, 1.0f, 1e-4f);

    const Vector3 node_fallen = position_of(rider_actor);
    EXPECT_LT(node_fallen.z, 19.0f);
    const SceneGraph &graph = *graphs->scene_graph(graphs->lookup(rider, 0));
    // The node's world matrix takes over the actor's height, and the child linked to node 2
    // follows the node, not the entity's transform.
    EXPECT_NEAR(graph.world[2].m[14], node_fallen.z, 1e-4f);
    EXPECT_NEAR(position_of(rider_child).z, node_fallen.z, 1e-4f);
    EXPECT_NEAR(position_of(rider_child).x, 10.0f, 1e-4f);
    EXPECT_NEAR(position_of(rider_child).y, 1.0f, 1e-4f);
    EXPECT_EQ(position_of(rider).z, 20.0f) << "only the node moves";
}

TEST_F(ActorComponentSimulatedTest, AReplacementIsMadeFirstARefusedBodyChangesNothingAndEndsTakeTheActors)
{
    const Entity e = entity();
    const u32 i = actors->create(e, 1);
    OneSphere sphere(0x01);
    actors->create_with_shape(i, 0, sphere.description, Matrix4x4::identity(), 0);
    Actor *old = actors->actor(i);
    ASSERT_NE(old, nullptr);
    // The handle is taken while the old actor is alive. Afterwards it is the way to ask whether
    // that actor still exists, as the raw pointer says nothing about that.
    const PhysicsHandle old_handle = world.actor_handle(old);

    // Freed records are reused first: had the old actor gone first, the new one would be the same record.
    actors->create_with_shape(i, 0, sphere.description, Matrix4x4::identity(), SHAPE_TRIGGER);
    Actor *replacement = actors->actor(i);
    ASSERT_NE(replacement, nullptr);
    EXPECT_NE(replacement, old);
    EXPECT_EQ(world.resolve_actor_handle(old_handle), nullptr);
    EXPECT_EQ(live_actors(), 1u);
    EXPECT_EQ(world.removed_actor_count(), 1u);
    EXPECT_TRUE(replacement->shape_info->is_trigger(0));

    // A pose the simulation refuses: no body, the answers are freed, the instance keeps its actor.
    const u64 bytes_before = world.allocator().total_allocated();
    {
        LogLines log;
        Matrix4x4 broken = Matrix4x4::identity();
        broken.m[12] = std::numeric_limits<f32>::quiet_NaN();
        actors->create_with_shape(i, 0, sphere.description, broken, 0);
        ActorPoseDesc nowhere;
        nowhere.position[1] = std::numeric_limits<f32>::infinity();
        // The spawn uses id 1, the instance that already has an actor, so a refusal is tested both
        // through the direct call and through spawn data.
        spawn(e, 1, actor_instance(HEAVY, 0.0f, nowhere, 0, {{0, 0, TRIGGER, {}, {1.0f}, 0, 0}}));
        u32 refused = 0;
        for (const std::string &line : log.warnings)
            refused += line.find("ActorComponent: The physics world made no actor for entity") == 0;
        EXPECT_EQ(refused, 2u);
    }
    EXPECT_EQ(world.allocator().total_allocated(), bytes_before);
    EXPECT_EQ(actors->actor(i), replacement);
    EXPECT_EQ(live_actors(), 1u);
    frames(1);

    // The entity's end takes every actor it has; the component's end takes the rest.
    actors->create_with_shape(actors->create(e, 2), 0, sphere.description, Matrix4x4::identity(), 0);
    const Entity other = entity();
    actors->create_with_shape(actors->create(other, 1), 0, sphere.description, Matrix4x4::identity(), 0);
    ASSERT_EQ(live_actors(), 3u);
    entity_manager()->destroy(e);
    EXPECT_EQ(live_actors(), 1u);
    EXPECT_EQ(actors->first_instance(e), 0u);
    frames(1);
    // Reset here rather than in the fixture's destructor, because the world must still be there to
    // count its actors.
    actors.reset();
    EXPECT_EQ(live_actors(), 0u);
}

// The component as a world with a simulation makes and drives it.
class ActorComponentInAWorldTest : public ::testing::Test, protected SimulationScope {
protected:
    // The unit manager is created before the world and destroyed after it. The step frequency
    // matches the 1/60 s the tests pass to update.
    ActorComponentInAWorldTest()
    {
        create_unit_manager();
        WorldConfig config;
        config.step_frequency = 60;
        config.max_substeps = 4;
        world = default_allocator()->make_new<World>(manager.get(), job_manager, proxy, nullptr, sdk.get(), nullptr,
                                                     nullptr, nullptr, config, nullptr, nullptr, nullptr);
    }
    ~ActorComponentInAWorldTest() override
    {
        // The world was given the resource manager, the render proxy and the SDK, so it is deleted
        // in the destructor body, before the members are destroyed. It came from the default
        // allocator and must go back to it.
        default_allocator()->make_delete(world);
        destroy_unit_manager();
    }

    EntityManagerScope entity_manager_scope;
    PropertiesScope properties{allocator};
    ResourceLoader loader{threads, nullptr};
    std::unique_ptr<ResourceManager> manager = std::make_unique<ResourceManager>(loader);
    RenderWorldProxy proxy;
    World *world = nullptr;
};

TEST_F(ActorComponentInAWorldTest, EachFrameASpawnedEntityFallsWithItsActorAndItsEndTakesTheActor)
{
    auto *actors = static_cast<ActorComponent *>(world->component_manager(World::ACTOR_COMPONENT));
    auto *physics = static_cast<SimulatedPhysicsWorld *>(world->physics_world());
    ASSERT_NE(actors, nullptr);
    ASSERT_NE(physics, nullptr);
    EntityWriter writer;
    const u32 root = writer.entity();
    ActorPoseDesc high;
    high.position[2] = 10.0f;
    // Only an actor record is written and no transform, so the entity depends on the component to
    // give it one. The last argument of instance is the id that lookup uses below.
    writer.component(IdString32("actor").id)
        .instance(root, 11, 1)
        .data(actor_instance(HEAVY, 0.0f, high, 0, {{0, 0, 0, {}, {0.5f}, 0, 0}}));
    const std::vector<u8> bytes = writer.bytes();
    TempAllocator scratch;
    Array<u32> entities(scratch);
    const Entity e =
        world->entity_spawner()->spawn(bytes.data(), bytes.size(), world, nullptr, nullptr, entities, nullptr, nullptr);
    ASSERT_NE(e, 0u);
    const Actor *actor = actors->actor(actors->lookup(e, 1));
    ASSERT_NE(actor, nullptr);
    auto *transforms = static_cast<TransformComponent *>(world->component_manager(World::TRANSFORM_COMPONENT));

    // The actor starts at 10, and half a second of falling must bring it below 9 even with the
    // template's damping.
    for (u32 frame = 0; frame < 30; ++frame)
        world->update(1.0f / 60.0f, 1.0f / 60.0f);
    const f32 z = transforms->world(transforms->lookup(e, 0)).m[14];
    EXPECT_LT(z, 9.0f);
    EXPECT_NEAR(z, physics->actor_pose(actor).position.z, 1e-4f);

    entity_manager()->destroy(e);
    EXPECT_EQ(physics->actor_pool().live(), 0u);
    // One more frame after the actor is gone: the update has to cope with an entity and body that
    // no longer exist.
    world->update(1.0f / 60.0f, 1.0f / 60.0f);
}

TEST_F(ActorComponentInAWorldTest, AChildEntitysActorStartsWhereTheChildHangsUnderItsParent)
{
    auto *actors = static_cast<ActorComponent *>(world->component_manager(World::ACTOR_COMPONENT));
    auto *transforms = static_cast<TransformComponent *>(world->component_manager(World::TRANSFORM_COMPONENT));
    const SimulatedPhysicsWorld &physics = *static_cast<SimulatedPhysicsWorld *>(world->physics_world());
    EntityWriter writer;
    const u32 root = writer.entity();
    const u32 child = writer.entity(root);
    // Nine rotation elements come first and the position follows in elements 9 to 11. The root is
    // raised by 5 and the child by 1 above it, so the child should hang at 6.
    const f32 raised[16] = {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 5, 1, 1, 1, 0};
    const f32 above[16] = {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 1, 1, 1, 1, 0};
    std::vector<u8> poses = transform_record(raised);
    const std::vector<u8> child_pose = transform_record(above);
    // The poses lie in one block, root first, in the same order as the instance calls that claim
    // them.
    poses.insert(poses.end(), child_pose.begin(), child_pose.end());
    // Moves the actor sideways from its entity. The expected start of x = 2 and z = 6 needs both
    // this pose and the parent's height.
    ActorPoseDesc shifted;
    shifted.position[0] = 2.0f;
    // The actor record comes first: its entries are read before the transforms are.
    writer.component(IdString32("actor").id)
        .instance(child, 11, 1)
        .data(actor_instance(0, 0.0f, shifted, 0, {{0, 0, 0, {}, {0.5f}, 0, 0}}));
    writer.component(IdString32("transform").id).instance(root, 1, 0).instance(child, 2, 0).data(poses);
    const std::vector<u8> bytes = writer.bytes();
    TempAllocator scratch;
    Array<u32> entities(scratch);
    world->entity_spawner()->spawn(bytes.data(), bytes.size(), world, nullptr, nullptr, entities, nullptr, nullptr);
    ASSERT_EQ(entities.size(), 2u);
    ASSERT_FLOAT_EQ(transforms->world(transforms->lookup(entities[1], 0)).m[14], 6.0f);

    const Actor *actor = actors->actor(actors->lookup(entities[1], 1));
    ASSERT_NE(actor, nullptr);
    // The entry names no template, which makes the actor static. No later frame would correct a
    // wrong start, so the pose must already be right when the spawn returns.
    EXPECT_FALSE(physics.actor_state(actor).dynamic);
    const Vector3 at = physics.actor_pose(actor).position;
    EXPECT_FLOAT_EQ(at.x, 2.0f);
    EXPECT_FLOAT_EQ(at.z, 6.0f) << "a static actor never moves again";
}

} // namespace actor_component_simulated_test
} // namespace ironfern
