// A world with a unit that has two cameras and two lights (nodes 1 and 2), the camera, light, material and particle
// node types registered, and one-node flows whose output event 0 reaches a probe. Main thread.
#pragma once

#include "unit_nodes_fixture.h"

#include "flow_nodes/render_nodes.h"
#include "render/camera.h"
#include "render/light.h"
#include "resource/memory_input_stream.h"
#include "world/level.h"
#include "world/level_resource.h"
#include "writers/level_writer.h"

namespace ironfern::test {

// Cameras and lights sit on nodes 1 and 2 of the unit's scene graph, and the two of a kind differ
// in their numbers, so a test can tell from a value which one a node picked: near ranges 0.5 and
// 2, far ranges 100 and 50.
inline UnitResourceDesc camera_and_light_unit()
{
    UnitResourceDesc unit = scene_graph_only_unit();
    UnitCameraDesc near_camera, far_camera;
    near_camera.name = 0x11;
    near_camera.node = 1;
    near_camera.near_range = 0.5f;
    near_camera.far_range = 100.0f;
    near_camera.eyes[0] = 1.0f;
    far_camera.name = 0x12;
    far_camera.node = 2;
    far_camera.near_range = 2.0f;
    far_camera.far_range = 50.0f;
    unit.cameras = {near_camera, far_camera};
    UnitLightDesc red, blue;
    red.node = 1;
    // The fourth value is 2 here and 5 for blue, so reading the wrong light gives a different
    // number.
    red.values = {1, 0, 0, 2, 0, 8, 0, 0, 3.0f, 0, 0.4f};
    blue.node = 2;
    blue.values = {0, 0, 1, 5, 1, 9, 0, 0, 3.0f, 0, 0.4f};
    blue.type = 3; // directional
    unit.lights = {red, blue};
    return unit;
}

// A test builds a flow with single(), writes further inputs into its data, triggers it with run()
// and asks fired(). The unit spawned by the constructor is the default owner.
class RenderNodesTest : public UnitNodesTest {
protected:
    // Byte offsets into the 400 bytes of instance data that single() sets aside. From VALUE_AT on
    // they lie 16 bytes apart, so a larger value such as a matrix runs over the next offsets.
    static constexpr u32 UNIT_AT = 40, OBJECT_AT = 48, VALUE_AT = 64, SECOND_AT = 80, OUT_AT = 96, EXTRA_AT = 112;

    RenderNodesTest()
    {
        register_render_nodes();
        load({{LAMP.id, camera_and_light_unit()}, {CRATE.id, full_unit()}});
        unit = spawn();
    }
    ~RenderNodesTest() override
    {
        // Counting down keeps the indices still to come valid while levels leave the list.
        for (u32 i = world->level_count(); i-- > 0;)
            world->destroy_level(world->level(i));
        // The blocks go after the levels that were loaded from them.
        for (void *block : level_blocks)
            LevelResource::unload(block, *default_allocator(), nullptr);
    }
    // A level with a level unit, loaded in the world.
    Level *level(LevelDesc desc)
    {
        Allocator &allocator = *default_allocator();
        desc.level_unit = write_unit_resource(scene_graph_only_unit()).bytes;
        const std::vector<u8> bytes = write_level(desc).bytes;
        SharedRef<InputStream> stream =
            SharedRef<InputStream>::adopt(allocator.make_new<MemoryInputStream>(bytes.data(), bytes.size()), allocator);
        StreamReader reader(allocator, stream);
        // Adding the number of blocks gives each level of a test its own id.
        void *block = LevelResource::load(0x1e7e1 + level_blocks.size(), reader, allocator, nullptr);
        EXPECT_NE(block, nullptr);
        level_blocks.push_back(block);
        return world->load_level(block, Matrix4x4::identity(), level_blocks.size());
    }
    Unit *spawn(const Matrix4x4 &pose = Matrix4x4::identity())
    {
        return world->spawn_unit(LAMP, IdString64(), pose, 0, nullptr, false, IdString64());
    }
    // Node 0 of the type with the slots, the unit handle at UNIT_AT.
    FlowNodeRig::Flow &single(u32 type, std::vector<u32> slots, Unit *owner = nullptr)
    {
        FlowDesc desc;
        FlowNodeDesc node, probe;
        node.type = type;
        node.slots = std::move(slots);
        node.output_events = {{flow_reference(1, 0)}};
        probe.type = FLOW_PROBE;
        // One output event without targets, so the flow ends at the probe.
        probe.output_events = {{}};
        desc.nodes = {node, probe};
        desc.instance_template.assign(400, 0);
        FlowNodeRig::Flow &flow = world_flow(desc);
        // The handle is written into the loaded instance, not the template; a null owner means the
        // fixture's unit.
        write_at(flow, UNIT_AT, (owner ? owner : unit)->handle);
        return flow;
    }
    void run(FlowNodeRig::Flow &flow, u32 input = 0)
    {
        // Old calls must go first, because fired() compares the whole list.
        rig.calls.clear();
        flow.instance.evaluate_node(flow_reference(0, input));
    }
    // True for exactly one trigger of node 1 at input 0; a second firing makes it false as well.
    bool fired() const { return rig.calls == std::vector<FlowProbeCall>{{'t', 1, 0}}; }

    static inline const IdString64 LAMP{"units/lamp"};
    static inline const IdString64 CRATE{"units/crate"};
    Unit *unit = nullptr;
    std::vector<void *> level_blocks;
};

constexpr u32 NOT_CONNECTED = FLOW_WRITER_UNCONNECTED;

} // namespace ironfern::test
