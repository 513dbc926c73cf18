// A world over the simulated physics with the physics nodes registered, a unit resource with one static, one
// kinematic and one dynamic box actor and a mover, and single-node flows run as the world's own. Main thread.
#pragma once

#include "unit_nodes_fixture.h"

#include "flow_nodes/physics_node_objects.h"
#include "flow_nodes/physics_nodes.h"
#include "physics/actor.h"
#include "physics/mover.h"
#include "physics/physics_properties.h"
#include "physics/simulated_physics_sdk.h"
#include "physics/simulated_physics_world.h"

#include <algorithm>
#include <bit>
#include <string>

namespace ironfern::test {

namespace physics_types = physics_node_types;

class PhysicsNodesTest : public UnitNodesTest {
protected:
    static constexpr u32 KINEMATIC_TEMPLATE = 0xc1, DYNAMIC_TEMPLATE = 0xd1;
    static constexpr u32 MOVER_FILTER = 0xf1;
    // Actor indices in the mixed unit.
    static constexpr u32 STATIC = 0, KINEMATIC = 1, DYNAMIC = 2;
    // Offsets in the single-node flows' data: the unit, an actor or mover, then values.
    static constexpr u32 AT_UNIT = 40, AT_OBJECT = 48, AT_VALUE = 56, AT_SECOND = 72, AT_THIRD = 88, AT_OUT = 104;
    inline static const IdString64 MIXED{"units/mixed"};
    inline static const IdString64 WALKER{"units/walker"};
    // One dynamic box of half extent 0.5, and one static slab of half extents (5, 5, 0.5), each at its root.
    inline static const IdString64 CRATE{"units/crate"};
    inline static const IdString64 FLOOR{"units/floor"};
    // Nine boxes, static, kinematic and dynamic in turn (actor i of kind i % 3, as in the mixed unit), on its three
    // nodes: more actors than a unit's kept list of them holds.
    inline static const IdString64 CROWD{"units/crowd"};
    static constexpr u32 CROWD_ACTORS = 9;
    inline static const u32 NOTHING_FILTER = IdString32("nothing").id;
    // A dynamic box whose flow holds an ActorContact node (node 0, its slots from SENSOR_SLOTS[0], its three
    // outputs to a probe, node 1).
    inline static const IdString64 SENSOR{"units/sensor"};
    static constexpr u32 SENSOR_SLOTS[7] = {48, 56, 64, 68, 80, 92, 96};
    static constexpr u32 SENSOR_DATA = 112;

    static UnitActorDesc box(u32 name, u32 actor_template, u32 node, f32 half = 0.5f)
    {
        UnitShapeDesc shape;
        shape.type = 1;
        shape.geometry = {std::bit_cast<u32>(half), std::bit_cast<u32>(half), std::bit_cast<u32>(half)};
        UnitActorDesc actor;
        actor.name = name;
        actor.actor_template = actor_template;
        actor.node = node;
        actor.shapes = {shape};
        return actor;
    }

    PhysicsNodesTest()
    {
        register_physics_nodes();
        ActorTemplate kinematic, dynamic;
        kinematic.flags = 0x03;
        dynamic.flags = 0x01;
        // Name 0, the static actor's and every shape's, so that no lookup logs a miss.
        properties.actor_templates.push_back({0, ActorTemplate{}});
        properties.materials.push_back({0, PhysicsMaterial{}});
        properties.shape_templates.push_back({0, ShapeTemplate{}});
        properties.actor_templates.push_back({KINEMATIC_TEMPLATE, kinematic});
        properties.actor_templates.push_back({DYNAMIC_TEMPLATE, dynamic});
        properties.collision_filters.push_back({MOVER_FILTER, CollisionFilter{}});
        properties.collision_filters.push_back({NOTHING_FILTER, CollisionFilter{0, 1ull << 40}});
        std::sort(properties.collision_filters.begin(), properties.collision_filters.end(),
                  [](const auto &a, const auto &b) { return a.name < b.name; });
        set_global_physics_properties(&properties);
        UnitResourceDesc mixed = scene_graph_only_unit();
        mixed.actors = {box(IdString32("ground").id, 0, 0), box(IdString32("arm").id, KINEMATIC_TEMPLATE, 1),
                        box(IdString32("body").id, DYNAMIC_TEMPLATE, 2)};
        UnitResourceDesc walker = scene_graph_only_unit();
        walker.movers = {{IdString32("walk").id,
                          {std::bit_cast<u32>(1.8f), std::bit_cast<u32>(0.4f), MOVER_FILTER, std::bit_cast<u32>(0.7f),
                           0xffffffffu, 0xffffffffu}}};
        UnitResourceDesc crate = scene_graph_only_unit();
        crate.actors = {box(IdString32("crate").id, DYNAMIC_TEMPLATE, 0)};
        UnitResourceDesc floor = scene_graph_only_unit();
        floor.actors = {box(IdString32("floor").id, 0, 0)};
        floor.actors[0].shapes[0].geometry = {std::bit_cast<u32>(5.0f), std::bit_cast<u32>(5.0f),
                                              std::bit_cast<u32>(0.5f)};
        UnitResourceDesc crowd = scene_graph_only_unit();
        for (u32 i = 0; i < CROWD_ACTORS; ++i) {
            const u32 kinds[3] = {0, KINEMATIC_TEMPLATE, DYNAMIC_TEMPLATE};
            crowd.actors.push_back(box(IdString32(("crowd" + std::to_string(i)).c_str()).id, kinds[i % 3], i % 3));
        }
        UnitResourceDesc sensor = crate;
        FlowDesc contact;
        FlowNodeDesc node, probe;
        node.type = physics_types::ACTOR_CONTACT;
        node.slots.assign(std::begin(SENSOR_SLOTS), std::end(SENSOR_SLOTS));
        node.output_events = {{flow_reference(1, 0)}, {flow_reference(1, 1)}, {flow_reference(1, 2)}};
        probe.type = FLOW_PROBE;
        probe.output_events = {{}};
        contact.nodes = {node, probe};
        contact.instance_template.assign(SENSOR_DATA, 0);
        sensor.flow_resource = write_flow(contact).bytes;
        sensor.flow_data.assign(SENSOR_DATA, 0);
        load({{MIXED.id, mixed}, {WALKER.id, walker}, {CRATE.id, crate}, {FLOOR.id, floor}, {SENSOR.id, sensor},
              {CROWD.id, crowd}});
        // Again with the simulation behind the world.
        default_allocator()->make_delete(world);
        WorldConfig config;
        config.step_frequency = 60;
        config.max_substeps = 4;
        world = default_allocator()->make_new<World>(manager.get(), job_manager, proxy, nullptr, &simulated, nullptr,
                                                     nullptr, nullptr, config, nullptr, nullptr, nullptr);
    }
    ~PhysicsNodesTest() override
    {
        default_allocator()->make_delete(world);
        world = nullptr;
        set_global_physics_properties(nullptr);
    }

    Unit *spawn(IdString64 name, const Vector3 &at = {0, 0, 0})
    {
        Matrix4x4 pose = Matrix4x4::identity();
        pose.m[12] = at.x;
        pose.m[13] = at.y;
        pose.m[14] = at.z;
        return world->spawn_unit(name, IdString64(), pose, 0, nullptr, false, {});
    }
    PhysicsWorld &physics() { return *world->physics_world(); }

    // Node 0 of the type with the slots, its output 0 to a probe (node 1); the unit at AT_UNIT when given.
    FlowNodeRig::Flow &single(u32 type, std::vector<u32> slots, const Unit *unit = nullptr)
    {
        FlowDesc desc;
        FlowNodeDesc node, probe;
        node.type = type;
        node.slots = std::move(slots);
        node.output_events = {{flow_reference(1, 0)}, {flow_reference(1, 1)}, {flow_reference(1, 2)}};
        probe.type = FLOW_PROBE;
        probe.output_events = {{}};
        desc.nodes = {node, probe};
        desc.instance_template.assign(400, 0);
        FlowNodeRig::Flow &flow = world_flow(desc);
        if (unit)
            write_at(flow, AT_UNIT, unit->handle);
        return flow;
    }
    void run(FlowNodeRig::Flow &flow)
    {
        rig.calls.clear();
        flow.instance.evaluate_node(flow_reference(0, 0));
    }
    void pull(FlowNodeRig::Flow &flow) { flow.instance.evaluate_node(flow_reference(0, FLOW_PULLED)); }
    bool fired_once()
    {
        const bool once = rig.calls == std::vector<FlowProbeCall>{{'t', 1, 0}};
        rig.calls.clear();
        return once;
    }

    static PxRigidDynamic &body(Actor *actor) { return *actor_dynamic_body(*actor); }
    static Vector3 velocity(Actor *actor) { return flow_vector(body(actor).getLinearVelocity()); }

    SimulatedPhysicsSdk simulated{job_manager, PhysicsSdkConfig{}};
    PhysicsProperties properties{*default_allocator()};
};

inline bool near(const Vector3 &a, const Vector3 &b, f32 tolerance = 1e-5f)
{
    return std::fabs(a.x - b.x) <= tolerance && std::fabs(a.y - b.y) <= tolerance && std::fabs(a.z - b.z) <= tolerance;
}

} // namespace ironfern::test
