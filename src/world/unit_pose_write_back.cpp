// After a physics step: the simulated poses of a unit's awake dynamic actors and of its vehicle go into their scene-graph
// nodes, keeping each node's scale. World matrices are brought up to date in index order, so that a node set after
// its parent is placed under the parent's new pose; a node that did not move costs only the two comparisons.
#include "foundation/temp_allocator.h"
#include "physics/physics_world.h"
#include "world/unit.h"
#include "world/world.h"

namespace ironfern {
namespace {

// The nodes written so far and the lowest of them; a node above the lowest first brings the graph up to date.
class OrderedWrites {
public:
    OrderedWrites(SceneGraph &graph, BitArray &written, BitArray *changed)
        : m_graph(graph), m_written(written), m_changed(changed)
    {
    }
    // An unordered write (actors): only the lowest index is lowered.
    void set_any(u32 node, const RigidPose &pose)
    {
        if (m_lowest < 0 || i64(node) < m_lowest)
            m_lowest = node;
        write(node, pose);
    }
    void set_in_order(u32 node, const RigidPose &pose)
    {
        order(node);
        write(node, pose);
    }
    // The pose is made from the node's world matrix as it stands once the nodes before it are up to date.
    template <class PoseOf> void set_in_order_from(u32 node, PoseOf pose_of)
    {
        order(node);
        write(node, pose_of(m_graph.world[node]));
    }
    void finish()
    {
        if (m_lowest >= 0)
            flush();
    }

private:
    void order(u32 node)
    {
        if (m_lowest < 0 || i64(node) < m_lowest) {
            m_lowest = node;
        } else if (i64(node) > m_lowest) {
            flush();
            m_lowest = node;
        }
    }
    void write(u32 node, const RigidPose &pose)
    {
        m_written.set(node + 1);
        m_written.set(0);
        m_graph.set_local_rotation(node, pose);
    }
    void flush()
    {
        m_graph.update_after_world_set(u32(m_lowest), m_written, m_changed);
        m_written.clear_all();
    }

    SceneGraph &m_graph;
    BitArray &m_written;
    BitArray *m_changed;
    i64 m_lowest = -1;
};

Vector3 translation(const Matrix4x4 &m)
{
    return {m.m[12], m.m[13], m.m[14]};
}

// One follower node by its mode; always_full: mode 1 writes even an unchanged pose (chassis followers do).
void follow(OrderedWrites &writes, const SceneGraph &graph, const NodeBinding &binding, const RigidPose &pose,
            bool always_full)
{
    if (binding.node >= graph.node_count)
        return;
    const Matrix4x4 &world = graph.world[binding.node];
    const bool moved = !position_unchanged(pose, world);
    const bool turned = rotation_changed(pose, world);
    switch (binding.mode) {
    case 1:
        if (always_full || moved || turned)
            writes.set_in_order(binding.node, pose);
        break;
    case 2:
        if (moved)
            writes.set_in_order_from(binding.node, [&](const Matrix4x4 &now) {
                return RigidPose{Matrix4x4::rotation(now), pose.position};
            });
        break;
    case 3:
        if (turned)
            writes.set_in_order_from(binding.node,
                                     [&](const Matrix4x4 &now) { return RigidPose{pose.rotation, translation(now)}; });
        break;
    default:
        break;
    }
}

} // namespace

void Unit::update_from_actors(BitArray *changed)
{
    const PhysicsWorld *physics = m_world->physics_world();
    if (!physics || scene_graph.node_count == 0)
        return;
    // 1.
    TempAllocator memory;
    BitArray written(memory);
    written.resize(BitArray::bits_for_nodes(scene_graph.node_count));
    written.clear_all();
    OrderedWrites writes(scene_graph, written, changed);

    // 2. Only simulated bodies: kinematic ones take their poses from the graph, static ones never move.
    for (const Actor *actor : actors) {
        if (!actor)
            continue;
        const ActorState state = physics->actor_state(actor);
        if (!state.dynamic || state.kinematic || state.node < 0 || u32(state.node) >= scene_graph.node_count)
            continue;
        const RigidPose pose = physics->actor_pose(actor);
        const Matrix4x4 &world = scene_graph.world[state.node];
        if (position_unchanged(pose, world) && !rotation_changed(pose, world))
            continue;
        writes.set_any(u32(state.node), pose);
    }

    // 3 and 4.
    if (vehicle) {
        const RigidPose chassis = physics->vehicle_pose(vehicle);
        const NodeBinding *bindings = nullptr;
        u32 count = physics->vehicle_chassis_bindings(vehicle, bindings);
        for (u32 i = 0; i < count; ++i)
            follow(writes, scene_graph, bindings[i], chassis, true);
        const i32 chassis_node = physics->vehicle_chassis_node(vehicle);
        if (chassis_node >= 0 && u32(chassis_node) < scene_graph.node_count)
            writes.set_in_order(u32(chassis_node), chassis);
        const u32 wheels = physics->vehicle_wheel_count(vehicle);
        for (u32 wheel = 0; wheel < wheels; ++wheel) {
            RigidPose pose;
            if (!physics->vehicle_wheel_pose(vehicle, wheel, pose))
                continue;
            count = physics->vehicle_wheel_bindings(vehicle, wheel, bindings);
            for (u32 i = 0; i < count; ++i)
                follow(writes, scene_graph, bindings[i], pose, false);
            const i32 node = physics->vehicle_wheel_node(vehicle, wheel);
            if (node < 0 || u32(node) >= scene_graph.node_count)
                continue;
            const Matrix4x4 &world = scene_graph.world[node];
            if (!position_unchanged(pose, world) || rotation_changed(pose, world))
                writes.set_in_order(u32(node), pose);
        }
    }

    // 5.
    writes.finish();
}

} // namespace ironfern
