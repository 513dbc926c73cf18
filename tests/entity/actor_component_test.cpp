// The actor component against a recording physics world: descriptions built from spawn entries (templates, shapes
// by kind, the mass override, unusable shapes left out), shape answers that outlive the spawn data, the binding to
// the transform or a node, the replacement order, a physics world that makes no actor, damaged spawn data and the
// actors' ends with their entities and with the component. actor_component_simulated_test.cpp runs the component
// on the real simulation.
#include "entity/actor_component.h"
#include "entity/entity_manager.h"
#include "entity/scene_graph_component.h"
#include "entity/transform_component.h"
#include "foundation/id_string.h"
#include "foundation/memory.h"
#include "foundation/proxy_allocator.h"
#include "foundation/temp_allocator.h"
#include "physics/physics_sdk.h"
#include "recording_physics_world.h"
#include "render/render_world_proxy.h"
#include "scene/scene_graph.h"
#include "support/entity_manager_scope.h"
#include "support/log_lines.h"
#include "writers/entity_writer.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace ironfern {
namespace actor_component_test {

using namespace test;

// MISSING is registered in none of the tables below, so an entry that names it takes the path for
// an unknown template or material.
const u32 HEAVY = 0xa1, LIGHT = 0xa2, RUBBER = 0xb1, TRIGGER = 0xc1, GHOST = 0xc2, MISSING = 0xdd;
// Node k of a test graph is named NODE_BASE + k, which lets a test ask for node 2 as NODE_BASE +
// 2.
const u32 NODE_BASE = 0x700;

// The global physics properties for one test.
struct PropertiesScope {
    // Fills the tables first and publishes them last. The global pointer refers to a member of
    // this object, so the scope has to outlive the components that look templates up through it.
    explicit PropertiesScope(Allocator &allocator) : properties(allocator)
    {
        ActorTemplate heavy;
        // Flags, mass and damping all differ from a default template. A test can thus tell a field
        // taken from HEAVY from one that fell back.
        heavy.flags = 1;
        heavy.mass = 5.0f;
        heavy.linear_damping = 0.5f;
        ActorTemplate light;
        light.mass = 0.25f;
        properties.actor_templates.push_back({HEAVY, heavy});
        properties.actor_templates.push_back({LIGHT, light});
        PhysicsMaterial rubber;
        rubber.dynamic_friction = 0.9f;
        rubber.density = 500.0f;
        properties.materials.push_back({RUBBER, rubber});
        ShapeTemplate trigger;
        trigger.flags = SHAPE_TRIGGER;
        ShapeTemplate ghost;
        ghost.flags = SHAPE_NOT_SIMULATED | SHAPE_NOT_QUERIED;
        ghost.filter.is = 4;
        properties.shape_templates.push_back({TRIGGER, trigger});
        properties.shape_templates.push_back({GHOST, ghost});
        set_global_physics_properties(&properties);
    }
    // The destructor body runs before the member is destroyed, so the global pointer is cleared
    // while the properties still exist.
    ~PropertiesScope() { set_global_physics_properties(nullptr); }
    PhysicsProperties properties;
};

// Fixture with real transform, scene graph and actor components, but a physics world that records
// what it is asked to create, destroy and write. Tests drive the actor component and then read
// those records.
class ActorComponentTest : public ::testing::Test {
protected:
    // As the world wires them: entities linked to nodes follow their graphs.
    ActorComponentTest() { transforms->set_scene_graph_component(graphs.get()); }
    // Ends the components in reverse order of dependence: the actor component refers to the
    // transforms and graphs, and the graphs refer to the transforms. The physics world and the
    // allocators are plain members and go later.
    ~ActorComponentTest() override
    {
        actors.reset();
        graphs.reset();
        transforms.reset();
    }

    Entity entity() { return entity_manager()->create(nullptr); }
    // A graph of n nodes named NODE_BASE + k.
    void give_graph(Entity e, u32 nodes)
    {
        SceneGraph description(nodes);
        for (u32 k = 0; k < nodes; ++k) {
            description.local[k] = LocalTransform::identity();
            // Node 0 has link 0. A later node carries the index of the node before it in the upper
            // 16 bits and 1 in the lower ones, so node 2 gets 0x10001 and the nodes form a chain.
            description.links[k] = k ? ((k - 1) << 16) | 1u : 0u;
            description.names[k] = IdString32::from_id(NODE_BASE + k);
            description.world[k] = Matrix4x4::identity();
        }
        graphs->set_scene(graphs->create(e, 0), &description);
    }
    // A description with one sphere.
    struct OneSphere {
        // Declared before the description, which is built on this allocator and has to be
        // destroyed before it.
        TempAllocator scratch;
        ActorDescription description{scratch};
        OneSphere() { description.shapes.push_back(ShapeDescription{}); }
    };
    // Hands the component an exact heap copy of the bytes, freed right after the spawn completes.
    void spawn(const std::vector<Entity> &entities, const std::vector<u32> &indices, const std::vector<u8> &bytes)
    {
        // Ids are k + 1, so several entries for one entity become separate instances. The indices
        // pick the owner from the entity list: {0, 1, 1} gives one entry to the first entity and
        // two to the second.
        std::vector<u32> ids(indices.size());
        for (u32 k = 0; k < ids.size(); ++k)
            ids[k] = k + 1;
        // The copy ends exactly where the data ends and dies on return. Under a memory checker, a
        // read past the end or a pointer kept into the spawn data therefore shows up.
        std::vector<u8> copy(bytes);
        actors->spawn(entities.data(), u32(indices.size()), indices.data(), ids.data(), copy.data(), u32(copy.size()));
        actors->on_spawn_complete(entities.data(), u32(entities.size()));
    }

    EntityManagerScope entity_manager_scope;
    ProxyAllocator backing{"actor_component_test", *default_allocator(), 1};
    // Kept apart from the other allocator so that a test can compare the physics side's live
    // blocks before and after a failed creation.
    ProxyAllocator physics_allocator{"actor_component_test_physics", *default_allocator(), 1};
    PropertiesScope properties{backing};
    RecordingPhysicsWorld physics{physics_allocator};
    RenderWorldProxy proxy;
    // Held by pointers so that the fixture's destructor, and a test about the component's end, can
    // destroy them at a chosen moment.
    std::unique_ptr<TransformComponent> transforms = std::make_unique<TransformComponent>(proxy, backing);
    std::unique_ptr<SceneGraphComponent> graphs =
        std::make_unique<SceneGraphComponent>(proxy, nullptr, *transforms, backing);
    std::unique_ptr<ActorComponent> actors =
        std::make_unique<ActorComponent>(nullptr, physics, *transforms, graphs.get(), backing);
};

// Three entries for one entity are spawned from one byte block, and the recorded creations are
// compared with them: first the actor templates, then the shapes, the pose, the shape answers and
// the log.
TEST_F(ActorComponentTest, SpawnEntriesDescribeTemplatesShapesByKindAndTheMassOverride)
{
    LogLines log;
    ActorPoseDesc placed;
    placed.scale[0] = 2.0f;
    placed.position[0] = 1.0f, placed.position[1] = 2.0f, placed.position[2] = 3.0f;
    ActorPoseDesc shifted;
    shifted.position[2] = -4.0f;
    // Six shapes go in. Those at 1 and 3 are dropped, so the ones at 0, 2, 4 and 5 become shapes 0
    // to 3 of the actor, and the checks below count in that new order.
    const std::vector<ActorShapeDesc> shapes = {
        {0, RUBBER, TRIGGER, shifted, {0.5f}, 0, 0},
        {3, RUBBER, TRIGGER, {}, {}, IdString64("scenes/rock").id, 9}, // its physics mesh cannot be had
        {1, MISSING, GHOST, {}, {1.0f, 2.0f, 3.0f}, 0, 0},
        {5, RUBBER, GHOST, {}, {1.0f}, 0, 0}, // a height field cannot come from spawn data
        {2, RUBBER, MISSING, {}, {0.5f, 1.5f}, 0, 0},
        {6, RUBBER, GHOST, {}, {0.0f, 1.0f, 0.0f}, 0, 0},
    };
    // The three entries differ in what decides the mass: HEAVY with an override of 7, HEAVY with
    // 0, and a template that does not exist.
    std::vector<u8> bytes = actor_instance(HEAVY, 7.0f, placed, 0, shapes);
    const std::vector<u8> second = actor_instance(HEAVY, 0.0f, {}, 0, {});
    const std::vector<u8> third = actor_instance(MISSING, 0.0f, {}, 0, {});
    bytes.insert(bytes.end(), second.begin(), second.end());
    bytes.insert(bytes.end(), third.begin(), third.end());
    const Entity e = entity();
    // The three indices are all 0, so the three entries belong to e, and they are read one after
    // another from the joined bytes.
    spawn({e}, {0, 0, 0}, bytes);

    ASSERT_EQ(physics.created.size(), 3u);
    const RecordingPhysicsWorld::Created &first = physics.created[0];
    // Flags and damping still come from HEAVY, which shows that the override replaces the mass
    // alone.
    EXPECT_EQ(first.actor_template.flags, 1u);
    EXPECT_EQ(first.actor_template.mass, 7.0f) << "a mass in the entry replaces the template's";
    EXPECT_EQ(first.actor_template.linear_damping, 0.5f);
    EXPECT_EQ(physics.created[1].actor_template.mass, 5.0f) << "mass 0 keeps the template's";
    EXPECT_EQ(physics.created[2].actor_template.mass, 0.0f) << "a missing template gives the default";
    EXPECT_EQ(physics.created[2].actor_template.minimum_inertia_ratio, 0.1f);

    struct Expected {
        u32 kind;
        f32 values[3];
        f32 friction;
        u32 flags;
    };
    // The second row has friction 0.1 because its material is MISSING and the default one stands
    // in. The third has flags 0 because its shape template is MISSING.
    const Expected expected[] = {
        {0, {0.5f, 0, 0}, 0.9f, SHAPE_TRIGGER},
        {1, {1, 2, 3}, 0.1f, SHAPE_NOT_SIMULATED | SHAPE_NOT_QUERIED},
        {2, {0.5f, 1.5f, 0}, 0.9f, 0},
        {6, {0, 1, 0}, 0.9f, SHAPE_NOT_SIMULATED | SHAPE_NOT_QUERIED},
    };
    // This has to stop the test on a mismatch, because the loop below indexes the recorded shapes
    // by the expected count.
    ASSERT_EQ(first.shapes.size(), std::size(expected)) << "the mesh and the height field are left out";
    for (u32 k = 0; k < std::size(expected); ++k) {
        const ShapeDescription &shape = first.shapes[k];
        EXPECT_EQ(shape.kind, expected[k].kind) << k;
        for (u32 c = 0; c < 3; ++c)
            EXPECT_EQ(shape.geometry.values[c], expected[k].values[c]) << k;
        EXPECT_EQ(shape.material.dynamic_friction, expected[k].friction) << k;
        EXPECT_EQ(shape.shape_template.flags, expected[k].flags) << k;
    }
    // Elements 12 to 14 of a matrix hold the translation, so the z of -4 set in the shape's own
    // pose arrives in element 14.
    EXPECT_EQ(first.shapes[0].local_pose.m[14], -4.0f);
    EXPECT_EQ(first.shapes[1].shape_template.filter.is, 4u);

    // The entity had no transform: it gets one at the identity and the actor starts at the entry's pose.
    const u32 t = transforms->lookup(e, 0);
    // Index 0 means that there is no instance.
    ASSERT_NE(t, 0u);
    // The x scale of 2 lands in element 0 and the position (1, 2, 3) in elements 12 to 14. The new
    // transform is the identity, so the entry's pose comes through unchanged.
    const f32 pose[16] = {2, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 1, 2, 3, 1};
    for (u32 k = 0; k < 16; ++k)
        EXPECT_EQ(first.pose.m[k], pose[k]) << k;
    EXPECT_EQ(first.actor->transform_component, transforms.get());
    EXPECT_EQ(first.actor->entity, e);

    // The spawn bytes are gone; the shape answers were copied from them, one per kept shape.
    const ShapeInfo &info = *first.shape_info;
    // A trigger does not collide but is still found by queries, while a ghost does neither. A
    // missing template keeps its name but answers with the defaults, and an index past the shapes
    // gives name 0 and the defaults.
    const struct {
        u32 name;
        bool trigger, collides, query, contact;
    } answers[] = {{TRIGGER, true, false, true, true},
                   {GHOST, false, false, false, true},
                   {MISSING, false, true, true, true},
                   {GHOST, false, false, false, true},
                   {0, false, true, true, true}}; // past the shapes
    for (u32 k = 0; k < std::size(answers); ++k) {
        EXPECT_EQ(info.template_name(k), answers[k].name) << k;
        EXPECT_EQ(info.is_trigger(k), answers[k].trigger) << k;
        EXPECT_EQ(info.collides(k), answers[k].collides) << k;
        EXPECT_EQ(info.is_scene_query(k), answers[k].query) << k;
        EXPECT_EQ(info.has_contact_response(k), answers[k].contact) << k;
    }

    // The missing material, shape template and actor template are reported there; the two shapes left out here.
    EXPECT_EQ(log.errors.size(), 2u);
    EXPECT_EQ(log.warnings.size(), 3u);
    EXPECT_NE(log.warnings[0].find("ActorComponent: Physics mesh 00000009 of scene"), std::string::npos)
        << log.warnings[0];
    EXPECT_NE(log.warnings[1].find("kind 5"), std::string::npos) << log.warnings[1];
    EXPECT_NE(log.warnings[2].find("PhysicsProperties: Shape template"), std::string::npos) << log.warnings[2];
}

// Creates one sphere actor per case and checks which component it was bound to, which node it
// follows and where it starts.
TEST_F(ActorComponentTest, AnActorIsBoundToTheTransformTheNamedNodeOrNodeZeroAndStartsAtOffsetTimesTheWorld)
{
    const Entity with_graph = entity();
    give_graph(with_graph, 3);
    const u32 t = transforms->create(with_graph, 0);
    transforms->local(t).position = {10.0f, 0.0f, 0.0f};
    // A change to the local pose has to be carried into the world matrices first, since actors
    // start from those. The entity's graph follows too, which is why the node cases below also
    // expect x to be 10.
    transforms->update_world_transforms(t);
    const Entity without_graph = entity();

    struct Case {
        Entity entity;
        u32 node_name;
        bool to_node;
        u32 node;
        u32 warnings;
    };
    // Name 0 asks for the transform and a known name for its node. An unknown name falls back to
    // node 0 without a warning, whereas naming a node on an entity that has no graph falls back to
    // the transform with one.
    const Case cases[] = {
        {with_graph, 0, false, 0, 0},
        {with_graph, NODE_BASE + 2, true, 2, 0},
        {with_graph, 0x999, true, 0, 0},
        {without_graph, NODE_BASE + 1, false, 0, 1},
    };
    Matrix4x4 offset = Matrix4x4::identity();
    // The offset moves y and the entity's world moves x, so the start pose shows both factors:
    // (10, 1) for the entity with the graph and (0, 1) for the other.
    offset.m[13] = 1.0f;
    for (u32 k = 0; k < std::size(cases); ++k) {
        LogLines log;
        OneSphere sphere;
        // The id k + 1 gives the three cases that share an entity an instance each, so no case
        // replaces the actor of an earlier one.
        actors->create_with_shape(actors->create(cases[k].entity, k + 1), cases[k].node_name, sphere.description,
                                  offset, 0);
        const RecordingPhysicsWorld::Created &made = physics.created.back();
        const Actor &actor = *made.actor;
        EXPECT_EQ(actor.entity, cases[k].entity) << k;
        // One of the two component pointers is set and the other is null; together they tell what
        // the actor is bound to.
        EXPECT_EQ(actor.scene_graph_component, cases[k].to_node ? graphs.get() : nullptr) << k;
        EXPECT_EQ(actor.transform_component, cases[k].to_node ? nullptr : transforms.get()) << k;
        EXPECT_EQ(actor.node_index, cases[k].node) << k;
        EXPECT_EQ(log.warnings.size(), cases[k].warnings) << k;
        const f32 x = cases[k].entity == with_graph ? 10.0f : 0.0f;
        EXPECT_EQ(made.pose.m[12], x) << k;
        EXPECT_EQ(made.pose.m[13], 1.0f) << k;
    }
}

// Replaces an actor on the same instance twice, once with success and once against a physics world
// that makes nothing, and then destroys the entity.
TEST_F(ActorComponentTest, AReplacementExistsBeforeTheOldActorGoesAndAFailedOneKeepsTheOld)
{
    const Entity e = entity();
    const u32 i = actors->create(e, 1);
    OneSphere sphere;
    actors->create_with_shape(i, 0, sphere.description, Matrix4x4::identity(), SHAPE_TRIGGER);
    actors->create_with_shape(i, 0, sphere.description, Matrix4x4::identity(), SHAPE_NOT_QUERIED);
    // The second creation comes before the first destruction. This order is what allows a failed
    // creation to leave the old actor in place.
    EXPECT_EQ(physics.calls, (std::vector<std::string>{"create 1", "create 2", "destroy 1"}));
    EXPECT_EQ(actors->actor(i), physics.created[1].actor.get());
    const ShapeInfo &fixed = *physics.created[1].shape_info;
    // Without spawn data the flags passed to the call answer for the shapes. Index 3 gives the
    // same answer although there is just one sphere, and the template name is 0.
    EXPECT_EQ(fixed.template_name(3), 0u);
    EXPECT_FALSE(fixed.is_scene_query(3));
    EXPECT_TRUE(fixed.collides(0));
    EXPECT_TRUE(physics.created[0].shape_info->is_trigger(0));

    // A physics world that makes nothing: the answers are freed, the instance keeps its actor.
    const u64 blocks = physics_allocator.live_blocks();
    physics.fail = true;
    {
        LogLines log;
        actors->create_with_shape(i, 0, sphere.description, Matrix4x4::identity(), 0);
        std::vector<u8> spawn_bytes = actor_instance(HEAVY, 0.0f, {}, 0, {{0, RUBBER, TRIGGER, {}, {1.0f}, 0, 0}});
        // The helper gives this entry id 1, the id under which i was created. The failure is thus
        // tried through the spawn path as well, which makes two warnings in total.
        spawn({e}, {0}, spawn_bytes);
        ASSERT_EQ(log.warnings.size(), 2u);
        EXPECT_NE(log.warnings[0].find("ActorComponent: The physics world made no actor for entity"), std::string::npos)
            << log.warnings[0];
    }
    physics.fail = false;
    EXPECT_EQ(physics_allocator.live_blocks(), blocks);
    EXPECT_EQ(actors->actor(i), physics.created[1].actor.get());

    actors->write_actor_poses();
    EXPECT_EQ(physics.writes, 1u);

    // The entity's end takes its actors with it.
    actors->create_with_shape(actors->create(e, 2), 0, sphere.description, Matrix4x4::identity(), 0);
    // Both actors of the entity, under ids 1 and 2, are gone right after this call, with no
    // clean-up step in between.
    entity_manager()->destroy(e);
    EXPECT_EQ(physics.live_actors(), 0u);
    EXPECT_EQ(actors->first_instance(e), 0u);
}

// Simulated positions are staged on the recorded actors and written back. The linked children then
// show whether the move was passed on through the transform and through the node.
TEST_F(ActorComponentTest, WrittenPosesMoveATransformBoundAndANodeBoundEntityWithTheirChildren)
{
    const Entity body = entity(), rider = entity(), body_child = entity(), rider_child = entity();
    give_graph(rider, 3);
    const u32 rider_t = transforms->create(rider, 0);
    LocalTransform offset = LocalTransform::identity();
    // The offset is on y while the bodies move along x and z, so a child's y of 1 shows that its
    // offset was kept.
    offset.position = {0.0f, 1.0f, 0.0f};
    ASSERT_TRUE(transforms->link(transforms->create(body_child, 0), transforms->create(body, 0), offset));
    ASSERT_TRUE(transforms->link_to_scene_graph(transforms->create(rider_child, 0), rider_t, 2, offset));

    OneSphere sphere;
    actors->create_with_shape(actors->create(body, 1), 0, sphere.description, Matrix4x4::identity(), 0);
    actors->create_with_shape(actors->create(rider, 1), NODE_BASE + 2, sphere.description, Matrix4x4::identity(), 0);
    // The records follow the order of creation: 0 is the body, bound to its transform, and 1 is
    // the rider, bound to node 2.
    physics.created[0].simulated_position = {5.0f, 0.0f, 0.0f};
    physics.created[1].simulated_position = {0.0f, 0.0f, 7.0f};
    actors->write_actor_poses();

    const auto position = [&](Entity e) {
        const Matrix4x4 &m = transforms->world(transforms->lookup(e, 0));
        return Vector3{m.m[12], m.m[13], m.m[14]};
    };
    // The body lands at x 5 and its child at (5, 1, 0). Node 2 of the rider lands at z 7 and the
    // child linked to it at (0, 1, 7).
    EXPECT_EQ(position(body).x, 5.0f);
    EXPECT_EQ(position(body_child).x, 5.0f);
    EXPECT_EQ(position(body_child).y, 1.0f);
    const SceneGraph &graph = *graphs->scene_graph(graphs->lookup(rider, 0));
    EXPECT_EQ(graph.world[2].m[14], 7.0f);
    EXPECT_EQ(position(rider_child).z, 7.0f);
    EXPECT_EQ(position(rider_child).y, 1.0f);
    EXPECT_EQ(position(rider).z, 0.0f) << "only the node moves";
}

// Checks that entries ahead of the damage still count, that the entries after it are dropped, and
// that destroying the component removes actors however they were made.
TEST_F(ActorComponentTest, DamagedSpawnDataStopsTheSpawnAndTheComponentsEndDestroysEveryActor)
{
    LogLines log;
    const Entity a = entity(), b = entity();
    std::vector<u8> bytes = actor_instance(LIGHT, 0.0f, {}, 0, {{0, RUBBER, TRIGGER, {}, {1.0f}, 0, 0}});
    std::vector<u8> damaged = actor_instance(LIGHT, 0.0f, {}, 0, {{0, RUBBER, TRIGGER, {}, {1.0f}, 0, 0}});
    damaged[80] = 3; // claims three shapes, holds one
    bytes.insert(bytes.end(), damaged.begin(), damaged.end());
    // Three instances are announced but the bytes hold two entries. Reading stops at the second,
    // instance 1 counted from 0, so the third is not reached.
    spawn({a, b}, {0, 1, 1}, bytes);
    ASSERT_EQ(log.errors.size(), 1u);
    EXPECT_EQ(log.errors[0], "ActorComponent: Spawn data of \"actor\" is damaged at instance 1 of 3");
    EXPECT_EQ(physics.created.size(), 1u);
    EXPECT_EQ(actors->first_instance(b), 0u) << "nothing is made past the damage";

    // The shape count alone sits at byte 80, so 40 bytes cannot hold an entry. The actor that a
    // already has survives this and is one of the two counted below.
    spawn({a}, {0}, std::vector<u8>(40, 0));
    EXPECT_EQ(log.errors.size(), 2u);

    const Entity c = entity();
    OneSphere sphere;
    actors->create_with_shape(actors->create(c, 4), 0, sphere.description, Matrix4x4::identity(), 0);
    ASSERT_EQ(physics.live_actors(), 2u);
    // Both entities are still alive here, so it is the component's own destructor that destroys
    // the actors.
    actors.reset();
    EXPECT_EQ(physics.live_actors(), 0u);
}

} // namespace actor_component_test
} // namespace ironfern
