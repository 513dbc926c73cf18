// The actor nodes and the teleport of node writers on units of a simulated physics world.
#include "unit_nodes_fixture.h"

#include "physics/actor.h"
#include "physics/physics_properties.h"
#include "physics/simulated_physics_sdk.h"
#include "physics/vehicle.h"
#include "support/log_lines.h"

#include <bit>

namespace ironfern::test {
namespace {

namespace actor_types = unit_node_types;

const IdString64 BODIES("units/bodies");
const u32 KINEMATIC = 0xc1;
const u32 BODY = IdString32("body").id, ARM = IdString32("arm").id;

// Describes an actor with one shape of type 1, attached to the given node. Units spawned from the
// description hold their actors in the order the boxes are listed, which the tests rely on when
// they index unit->actors.
UnitActorDesc box(u32 name, u32 actor_template, u32 node)
{
    UnitShapeDesc shape;
    shape.type = 1;
    // The geometry words are u32, so the floats go in as their bits: 0.5f is stored as 0x3f000000,
    // while a plain conversion would truncate it to 0.
    shape.geometry = {std::bit_cast<u32>(0.5f), std::bit_cast<u32>(0.5f), std::bit_cast<u32>(0.5f)};
    UnitActorDesc actor;
    actor.name = name;
    actor.actor_template = actor_template;
    actor.node = node;
    actor.shapes = {shape};
    return actor;
}

// Rebuilds the base fixture's world on the simulated physics, so that spawned units get real
// actors. The physics objects are members of this class and die before the base destructor runs,
// so this class must also take the world down itself.
class UnitActorNodesTest : public UnitNodesTest {
protected:
    UnitActorNodesTest()
    {
        ActorTemplate kinematic;
        kinematic.flags = 0x03;
        properties.actor_templates.push_back({KINEMATIC, kinematic});
        // Set before any unit spawns, because the arm's actor names its template only by the
        // KINEMATIC key.
        set_global_physics_properties(&properties);
        UnitResourceDesc bodies = scene_graph_only_unit();
        // The body becomes actors[0] on node 0 and the arm actors[1] on node 1. Only the arm
        // refers to the template added above.
        bodies.actors = {box(BODY, 0, 0), box(ARM, KINEMATIC, 1)};
        // The base load registers the resources and makes a world on the plain physics. The
        // resources outlive that world, so only the world has to be replaced.
        load({{BODIES.id, bodies}});
        // Again with the simulation behind the world.
        default_allocator()->make_delete(world);
        world = default_allocator()->make_new<World>(manager.get(), job_manager, proxy, nullptr, &simulated, nullptr,
                                                     nullptr, nullptr, WorldConfig{}, nullptr, nullptr, nullptr);
    }
    ~UnitActorNodesTest() override
    {
        // The world points at the simulated physics, so it goes while that member still exists.
        // The null then keeps the base destructor from deleting the world a second time.
        default_allocator()->make_delete(world);
        world = nullptr;
        // Drops the global pointer before the properties it refers to are destroyed.
        set_global_physics_properties(nullptr);
    }
    Unit *spawn() { return world->spawn_unit(BODIES, IdString64(), Matrix4x4::identity(), 0, nullptr, false, {}); }
    // Node 0 of the type with the slots (the unit at 40), output 0 to a probe.
    FlowNodeRig::Flow &single(u32 type, std::vector<u32> slots, Unit *unit)
    {
        FlowDesc desc;
        FlowNodeDesc node, probe;
        node.type = type;
        node.slots = std::move(slots);
        node.output_events = {{flow_reference(1, 0)}};
        probe.type = FLOW_PROBE;
        probe.output_events = {{}};
        desc.nodes = {node, probe};
        // The data starts as zeros, so a connected slot that a test does not write reads as zero.
        desc.instance_template.assign(400, 0);
        FlowNodeRig::Flow &flow = world_flow(desc);
        // Written after the load, since the instance data exists only then.
        write_at(flow, 40, unit->handle);
        return flow;
    }
    // Writes a string slot. The zeroed string and the limit of one less than its size keep the
    // text terminated, so an overlong name is cut.
    static void name(FlowNodeRig::Flow &flow, u32 offset, const char *text)
    {
        FlowString string{};
        std::strncpy(string.text, text, sizeof string.text - 1);
        write_at(flow, offset, string);
    }

    SimulatedPhysicsSdk simulated{job_manager, PhysicsSdkConfig{}};
    PhysicsProperties properties{*default_allocator()};
};

TEST_F(UnitActorNodesTest, GetActorFindsByScriptIndexOrNameAndCountsTheActors)
{
    Unit *unit = spawn();
    ASSERT_EQ(unit->actors.size(), 2u);
    ASSERT_NE(unit->actors[0], nullptr);
    FlowNodeRig::Flow &get = single(actor_types::GET_ACTOR, {40, 44, FLOW_WRITER_UNCONNECTED, 48}, unit);
    // Indices take the script offset (1 by default): 1 is the first actor, 0 none.
    for (auto [index, expected] : {std::pair{1.0f, unit->actors[0]}, std::pair{2.9f, unit->actors[1]},
                                   std::pair{0.0f, static_cast<Actor *>(nullptr)}}) {
        // 2.9 must find the second actor: the fraction is dropped and the offset of 1 comes off,
        // giving index 1. The null case runs last, when slot 48 still holds the second actor, so
        // the node has to overwrite it.
        write_at(get, 44, index);
        get.instance.evaluate_node(flow_reference(0, FLOW_PULLED));
        EXPECT_EQ(read_at<Actor *>(get, 48), expected) << index;
    }
    // With the index unconnected, the name alone picks the actor.
    FlowNodeRig::Flow &by_name = single(actor_types::GET_ACTOR, {40, FLOW_WRITER_UNCONNECTED, 60, 48}, unit);
    name(by_name, 60, "arm");
    by_name.instance.evaluate_node(flow_reference(0, FLOW_PULLED));
    EXPECT_EQ(read_at<Actor *>(by_name, 48), unit->actors[1]);
    FlowNodeRig::Flow &count = single(actor_types::GET_ACTOR_COUNT, {40, 44}, unit);
    count.instance.evaluate_node(flow_reference(0, FLOW_PULLED));
    EXPECT_EQ(read_at<f32>(count, 44), 2.0f);
}

TEST_F(UnitActorNodesTest, TheVehiclesActorIsKeptWithAnErrorAndOthersAreDestroyedAndMadeAgain)
{
    Unit *unit = spawn();
    FlowNodeRig::Flow &destroy = single(actor_types::DESTROY_ACTOR, {40, 44}, unit);
    name(destroy, 44, "body");
    // A vehicle driving through the body.
    Vehicle vehicle(*default_allocator());
    // The vehicle is tied to the actor by its name id, not by a pointer.
    vehicle.actor_name = BODY;
    unit->vehicle = &vehicle;
    {
        LogLines log;
        destroy.instance.evaluate_node(flow_reference(0, 0));
        ASSERT_EQ(log.errors.size(), 1u);
        EXPECT_NE(log.errors[0].find(std::string("Actor `body` is used by vehicle in unit `") +
                                     format_id64(BODIES) + "` and cannot be destroyed."),
                  std::string::npos)
            << log.errors[0];
    }
    // Lifts the guard for the second attempt, and keeps the unit from pointing at a local that
    // ends with the test.
    unit->vehicle = nullptr;
    EXPECT_NE(unit->actors[0], nullptr);
    // The output fires once even though the actor was kept.
    EXPECT_EQ(rig.calls, (std::vector<FlowProbeCall>{{'t', 1, 0}}));
    destroy.instance.evaluate_node(flow_reference(0, 0));
    // The entry turns null instead of being erased, otherwise the arm would have moved into index
    // 0. Creating by name later fills the same entry.
    EXPECT_EQ(unit->actors[0], nullptr);
    FlowNodeRig::Flow &create = single(actor_types::CREATE_ACTOR, {40, 44, FLOW_WRITER_UNCONNECTED}, unit);
    name(create, 44, "body");
    create.instance.evaluate_node(flow_reference(0, 0));
    EXPECT_NE(unit->actors[0], nullptr);
}

TEST_F(UnitActorNodesTest, TeleportFlagsTheKinematicActorsOfUnitsLinkedBelowAtAnyDepth)
{
    Unit *top = spawn(), *middle = spawn(), *bottom = spawn(), *apart = spawn();
    // Bottom hangs from middle and middle from top, so reaching bottom takes two steps down. The
    // fourth unit stays unlinked as the control.
    ASSERT_TRUE(world->link_unit(middle, 0, top, 0));
    ASSERT_TRUE(world->link_unit(bottom, 0, middle, 0));
    // The node slot is unconnected, so the position goes to the root. Slot 56 carries the teleport
    // request.
    FlowNodeRig::Flow &set = single(actor_types::SET_NODE_LOCAL_POSITION, {40, 44, FLOW_WRITER_UNCONNECTED, 56}, top);
    write_at(set, 44, Vector3{1, 2, 3});
    write_at(set, 56, 1u);
    set.instance.evaluate_node(flow_reference(0, 0));
    EXPECT_EQ(top->scene_graph.local[0].position.y, 2.0f);
    for (Unit *unit : {top, middle, bottom}) {
        EXPECT_EQ(unit->actors[0]->teleport, 0u); // static
        EXPECT_EQ(unit->actors[1]->teleport, 1u); // kinematic
    }
    EXPECT_EQ(apart->actors[1]->teleport, 0u);
}

} // namespace
} // namespace ironfern::test
