// Mesh materials found and replaced through flow nodes, and particle effects spawned, linked, stopped and steered
// in a recording particle world lent to the world's own.
#include "render_nodes_fixture.h"

#include "particles/particle_world.h"
#include "render/material.h"
#include "render/mesh_object.h"
#include "support/log_lines.h"
#include "support/state_reflection_decoder.h"

namespace ironfern::test {
namespace {

namespace mat = material_node_types;
namespace fx = particle_node_types;

using MaterialNodesTest = RenderNodesTest;

// The cast comes before the shift because shifting a 32-bit value by 32 is undefined. The result
// is 0x10000000000, whose lower half is zero.
constexpr u64 SLOT_ID64 = u64(0x100) << 32; // the geometry's first material slot name in the upper half

TEST_F(MaterialNodesTest, GetMeshMaterialWarnsOnEveryRunAndSlotLookupsFindTheSlotsMaterial)
{
    LogLines log;
    FlowNodeRig::Flow &old = single(mat::GET_MESH_MATERIAL, {NOT_CONNECTED, NOT_CONNECTED, OUT_AT});
    // A marker that the deprecated node has to replace with null.
    write_at(old, OUT_AT, u64(0xdead));
    run(old, FLOW_PULLED);
    run(old, FLOW_PULLED);
    // Two runs give two lines, so the warning isn't limited to the first use.
    EXPECT_EQ(log.warnings, (std::vector<std::string>(2, "Flow: Deprecated call to flow node GetMeshMaterial")));
    EXPECT_EQ(read_at<u64>(old, OUT_AT), 0u);

    Unit *crate = world->spawn_unit(CRATE, IdString64(), Matrix4x4::identity(), 0, nullptr, false, IdString64());
    MeshObject *mesh = crate->meshes[0].mesh;
    ASSERT_GT(mesh->materials.size(), 0u);
    // Slots: mesh, slot name, found material, name of that material.
    FlowNodeRig::Flow &slot = single(mat::GET_MESH_SLOT_MATERIAL, {OBJECT_AT, VALUE_AT, OUT_AT, EXTRA_AT}, crate);
    write_at(slot, OBJECT_AT, mesh);
    write_at(slot, VALUE_AT, FlowId64{1, 0, SLOT_ID64});
    run(slot, FLOW_PULLED);
    EXPECT_EQ(read_at<const void *>(slot, OUT_AT), mesh->materials[0]);
    EXPECT_EQ(read_at<FlowId64>(slot, EXTRA_AT).hashed, 1u);
    EXPECT_EQ(read_at<FlowId64>(slot, EXTRA_AT).id, mesh->materials[0]->name);
    write_at(slot, VALUE_AT, FlowId64{1, 0, u64(0x999) << 32});
    // The preset differs from the expected result in both fields, so hashed 1 with id 0 shows that
    // the node wrote an empty name for the unknown slot 0x999 instead of leaving the output alone.
    write_at(slot, EXTRA_AT, FlowId64{0, 0, 5});
    run(slot, FLOW_PULLED);
    EXPECT_EQ(read_at<const void *>(slot, OUT_AT), nullptr);
    EXPECT_EQ(read_at<FlowId64>(slot, EXTRA_AT).hashed, 1u);
    EXPECT_EQ(read_at<FlowId64>(slot, EXTRA_AT).id, 0u);
}

TEST_F(MaterialNodesTest, SetUnitMaterialResetsTheSlotAndAStaleUnitOrMaterialChangesNothingButFires)
{
    Unit *crate = world->spawn_unit(CRATE, IdString64(), Matrix4x4::identity(), 0, nullptr, false, IdString64());
    MeshObject *mesh = crate->meshes[0].mesh;
    // The node reports the name it replaced, so the name is read before the run changes the slot.
    const u64 before = mesh->materials[0]->name;
    // Slots: unit, mesh, slot name, material name (unconnected), integer, replaced name.
    FlowNodeRig::Flow &reset =
        single(mat::SET_UNIT_MATERIAL, {UNIT_AT, OBJECT_AT, VALUE_AT, NOT_CONNECTED, NOT_CONNECTED, EXTRA_AT}, crate);
    write_at(reset, OBJECT_AT, mesh);
    write_at(reset, VALUE_AT, FlowId64{1, 0, SLOT_ID64});
    write_at(reset, EXTRA_AT, FlowId64{0, 0, 5});
    run(reset);
    EXPECT_TRUE(fired());
    EXPECT_EQ(read_at<FlowId64>(reset, EXTRA_AT).hashed, 1u);
    EXPECT_EQ(read_at<FlowId64>(reset, EXTRA_AT).id, before);

    // The material of a unit that is gone: a slot still holding it is taken as null.
    Unit *other = world->spawn_unit(CRATE, IdString64(), Matrix4x4::identity(), 0, nullptr, false, IdString64());
    // Only the pointer's value matters from here on: once the unit is destroyed the test never
    // reads through it, and just hands it to the nodes as a slot would still hold it.
    Material *gone = other->meshes[0].mesh->materials[0];
    world->destroy_unit(other);
    // Slots: material, variable name, x, y, z (unconnected), w.
    FlowNodeRig::Flow &variable =
        single(mat::SET_MATERIAL_VARIABLE, {OBJECT_AT, VALUE_AT, SECOND_AT, SECOND_AT + 4, NOT_CONNECTED, SECOND_AT + 8});
    write_at(variable, OBJECT_AT, gone);
    write_at(variable, VALUE_AT, flow_text("tint"));
    run(variable);
    EXPECT_TRUE(fired());
    FlowNodeRig::Flow &flag = single(mat::SET_MATERIAL_SHADER_PASS_FLAG, {OBJECT_AT, VALUE_AT, NOT_CONNECTED});
    write_at(flag, OBJECT_AT, gone);
    write_at(flag, VALUE_AT, flow_text("shadow_caster"));
    run(flag);
    // Unlike the variable node, the flag node calls no probe.
    EXPECT_TRUE(rig.calls.empty());

    // Copied first because the crate can't be read once it is destroyed.
    const UnitHandle handle = crate->handle;
    world->destroy_unit(crate);
    // The mesh slot still holds the destroyed crate's mesh, so this run depends on the unit handle
    // being recognised as stale.
    write_at(reset, UNIT_AT, handle);
    // The marker goes back in, so that id 0 afterwards shows the node reporting that nothing was
    // replaced.
    write_at(reset, EXTRA_AT, FlowId64{0, 0, 5});
    run(reset);
    EXPECT_TRUE(fired());
    EXPECT_EQ(read_at<FlowId64>(reset, EXTRA_AT).hashed, 1u);
    EXPECT_EQ(read_at<FlowId64>(reset, EXTRA_AT).id, 0u);
}

// The crate's material, registered for the test with a record of its own, so that what the nodes set is seen.
TEST_F(MaterialNodesTest, VariablesTakeTheWidestConnectedComponentAndScalarOrVectorSetsBoth)
{
    Unit *crate = world->spawn_unit(CRATE, IdString64(), Matrix4x4::identity(), 0, nullptr, false, IdString64());
    Material *material = crate->meshes[0].mesh->materials[0];
    ProxyAllocator allocator{"material_node_messages", *default_allocator()};
    StateReflectionStream stream{allocator};
    stream.attach(&allocator);
    // The material holds a pointer to a stream pointer, so this local gives it something to point
    // at. It must stay alive until the old link is put back.
    StateReflectionStream *slot = &stream;
    // The material's own handle and link are saved here, as the test swaps both for the run and
    // has to return them.
    const i32 handle = material->handle;
    StateReflectionStream *const *link = material->stream_link;
    material->handle = 7;
    material->stream_link = &slot;

    // x, y and w connected: four components with z 0; then y alone: two components with x 0.
    FlowNodeRig::Flow &xyw = single(mat::SET_MATERIAL_VARIABLE,
                                    {OBJECT_AT, OUT_AT, VALUE_AT, VALUE_AT + 4, NOT_CONNECTED, VALUE_AT + 8});
    write_at(xyw, OBJECT_AT, material);
    write_at(xyw, OUT_AT, flow_text("tint"));
    // The w slot reads VALUE_AT + 8, so the third number here, 4, arrives as w and not as z.
    write_at(xyw, VALUE_AT, Vector3{1, 2, 4});
    run(xyw);
    EXPECT_TRUE(fired());
    // The slot list ends at y, so z and w are absent altogether rather than marked unconnected.
    FlowNodeRig::Flow &y = single(mat::SET_MATERIAL_VARIABLE, {OBJECT_AT, OUT_AT, NOT_CONNECTED, VALUE_AT + 4});
    write_at(y, OBJECT_AT, material);
    write_at(y, OUT_AT, flow_text("tint"));
    write_at(y, VALUE_AT, Vector3{1, 2, 4});
    run(y);
    // With both inputs connected the node sends two messages under the same name, the vector first
    // and then the scalar.
    FlowNodeRig::Flow &both = single(mat::SET_MATERIAL_SCALAR_OR_VECTOR3, {OBJECT_AT, OUT_AT, VALUE_AT, SECOND_AT});
    write_at(both, OBJECT_AT, material);
    write_at(both, OUT_AT, flow_text("glow"));
    write_at(both, VALUE_AT, 0.5f);
    write_at(both, SECOND_AT, Vector3{3, 5, 7});
    run(both);
    EXPECT_TRUE(fired());

    const std::vector<DecodedMessage> messages = decode_stream(stream);
    // Restored before the assertions, because a failed ASSERT_EQ returns at once and would leave
    // the material pointing at locals that are gone.
    material->handle = handle;
    material->stream_link = link;
    ASSERT_EQ(messages.size(), 4u);
    // In these messages the variable name is at byte 32 and the values follow from byte 36.
    const auto floats = [](const DecodedMessage &m, u32 n) {
        std::vector<f32> out(n);
        std::memcpy(out.data(), m.bytes + 36, 4 * n);
        return out;
    };
    // The sub-operation follows the width of the value: a scalar is 3, and two, three and four
    // components are 5, 6 and 7.
    EXPECT_EQ(messages[0].sub_operation(), 7u);
    EXPECT_EQ(messages[0].u32_at(32), IdString32("tint").id);
    EXPECT_EQ(floats(messages[0], 4), (std::vector<f32>{1, 2, 0, 4}));
    EXPECT_EQ(messages[1].sub_operation(), 5u);
    EXPECT_EQ(floats(messages[1], 2), (std::vector<f32>{0, 2}));
    EXPECT_EQ(messages[2].sub_operation(), 6u);
    EXPECT_EQ(messages[2].u32_at(32), IdString32("glow").id);
    EXPECT_EQ(floats(messages[2], 3), (std::vector<f32>{3, 5, 7}));
    EXPECT_EQ(messages[3].sub_operation(), 3u);
    EXPECT_EQ(floats(messages[3], 1), (std::vector<f32>{0.5f}));
}

// Records what the nodes ask of effects; ids count up from 10.
class RecordingParticleWorld : public ParticleWorld {
public:
    struct Spawn {
        u64 effect;
        Matrix4x4 pose;
    };
    struct Link {
        u32 id;
        const SceneGraph *graph;
        u32 node;
        Matrix4x4 local;
        u32 policy;
    };
    u32 create_particles(IdString64 effect, const Matrix4x4 &pose) override
    {
        spawns.push_back({effect.id, pose});
        // This list stays parallel to spawns and nothing is removed on destroy, so an id still
        // names its effect after it has been destroyed.
        running.push_back(effect.id);
        // The size is taken after the push, so the first spawn gets 10 and the second 11.
        return 10 + u32(spawns.size()) - 1;
    }
    void destroy_particles(u32 id) override { destroyed.push_back(id); }
    void stop_spawning_particles(u32 id) override { stopped.push_back(id); }
    void link_particles(u32 id, const SceneGraph &graph, u32 node, const Matrix4x4 &local, u32 policy) override
    {
        links.push_back({id, &graph, node, local, policy});
    }
    IdString64 effect_resource(u32 id) override
    {
        // Testing id >= 10 first keeps the unsigned id - 10 from wrapping. Id 10 reads entry 0,
        // while id 99 after one spawn is out of range and gives a zero id.
        return IdString64::from_id(id >= 10 && id - 10 < running.size() ? running[id - 10] : 0);
    }
    // "size" is the one known name, at index 3 whatever the effect; other names give -1.
    i32 find_variable(IdString64, u32 name) override { return name == IdString32("size").id ? 3 : -1; }
    // Keeps just y of the value, with the id and index turned into floats to share one array. A
    // test has to put the number it checks in y.
    void set_variable(u32 id, u32 index, const Vector3 &value) override { variables.push_back({f32(id), f32(index), value.y}); }

    std::vector<Spawn> spawns;
    std::vector<u64> running;
    std::vector<Link> links;
    std::vector<u32> destroyed, stopped;
    std::vector<std::array<f32, 3>> variables;
};

// Each test gets a recorder of its own, so ids start again at 10 and the lists start empty.
class ParticleNodesTest : public RenderNodesTest {
protected:
    // SpawnParticleEffect: effect 48, node name 64, linked 80, position 84, rotation 96, unit 40, policy 112, id 116.
    static constexpr u32 EFFECT = 48, NODE = 64, LINKED = 80, POSITION = 84, ROTATION = 96, POLICY = 112, ID = 116;
    ParticleNodesTest() { world->particle_world()->lend(&particles); }
    // The loan ends in this destructor body, which runs before particles is destroyed and before
    // the base destructor, so the world isn't left with a pointer to a dead recorder.
    ~ParticleNodesTest() override { world->particle_world()->lend(nullptr); }
    // The slots go in the order effect, node name, linked, position, rotation, unit, policy, id,
    // with NOT_CONNECTED for an input left out. The effect's value is filled in here; the caller
    // writes the rest.
    FlowNodeRig::Flow &spawner(std::vector<u32> slots, Unit *owner = nullptr)
    {
        FlowNodeRig::Flow &flow = single(fx::SPAWN_PARTICLE_EFFECT, std::move(slots), owner);
        write_at(flow, EFFECT, FlowId64{1, 0, IdString64("fx/sparks").id});
        return flow;
    }
    RecordingParticleWorld particles;
};

TEST_F(ParticleNodesTest, TheEffectAloneSpawnsAtTheOriginAndStopAndDestroyAddressTheLastSpawn)
{
    const u32 U = NOT_CONNECTED;
    FlowNodeRig::Flow &flow = spawner({EFFECT, U, LINKED, U, U, U, U, ID});
    write_at(flow, LINKED, 1u);
    run(flow, 0);
    ASSERT_EQ(particles.spawns.size(), 1u);
    EXPECT_EQ(particles.spawns[0].effect, IdString64("fx/sparks").id);
    // With position and rotation unconnected the pose has to be the identity in all sixteen
    // elements.
    for (u32 i = 0; i < 16; ++i)
        EXPECT_EQ(particles.spawns[0].pose.m[i], Matrix4x4::identity().m[i]) << i;
    EXPECT_TRUE(particles.links.empty()); // linked, but there is no unit
    EXPECT_EQ(read_at<f32>(flow, ID), 10.0f);

    // Events 1 and 2 stop and destroy. Neither run is handed an id by the test, so the 10 comes
    // from the node's last spawn.
    run(flow, 1);
    run(flow, 2);
    EXPECT_EQ(particles.stopped, std::vector<u32>{10});
    EXPECT_EQ(particles.destroyed, std::vector<u32>{10});
    // The recorder never reuses an id, so the second spawn yields 11 even though 10 was destroyed.
    run(flow, 0);
    EXPECT_EQ(read_at<f32>(flow, ID), 11.0f);
    // A pull isn't a request to spawn, so the count stays at 2.
    run(flow, FLOW_PULLED);
    EXPECT_EQ(particles.spawns.size(), 2u);
}

TEST_F(ParticleNodesTest, AnOffsetIsTakenInTheNodesSpaceAndAMissingNodeIsTheRoot)
{
    // The root turned a quarter about x (its z axis points along -y) and moved to (5, 0, 0).
    const Matrix4x4 pose{{1, 0, 0, 0, 0, 0, 1, 0, 0, -1, 0, 0, 5, 0, 0, 1}};
    Unit *turned = spawn(pose);
    FlowNodeRig::Flow &flow = spawner({EFFECT, NODE, LINKED, POSITION, NOT_CONNECTED, UNIT_AT, POLICY, ID}, turned);
    // The 32-bit node name sits in the upper half of the id. The lookup finds no such node, so
    // node 0 serves for the link.
    write_at(flow, NODE, FlowId64{1, 0, u64(IdString32("no_such_node").id) << 32});
    write_at(flow, LINKED, 1u);
    // One unit along the root's z axis is (0, -1, 0) in the world; added to (5, 0, 0) it gives the
    // spawn position (5, -1, 0).
    write_at(flow, POSITION, Vector3{0, 0, 1});
    write_at(flow, POLICY, 2u);
    run(flow, 0);
    ASSERT_EQ(particles.spawns.size(), 1u);
    const Matrix4x4 &at = particles.spawns[0].pose;
    EXPECT_FLOAT_EQ(at.m[12], 5.0f);
    EXPECT_FLOAT_EQ(at.m[13], -1.0f);
    EXPECT_FLOAT_EQ(at.m[14], 0.0f);
    ASSERT_EQ(particles.links.size(), 1u);
    EXPECT_EQ(particles.links[0].id, 10u);
    EXPECT_EQ(particles.links[0].graph, &turned->scene_graph);
    EXPECT_EQ(particles.links[0].node, 0u);
    // The link keeps the offset in the node's own space, so it is still 1 along z, while the spawn
    // pose above is in world space.
    EXPECT_EQ(particles.links[0].local.m[14], 1.0f);
    EXPECT_EQ(particles.links[0].policy, 2u);

    // A unit that is gone spawns nothing.
    const UnitHandle handle = turned->handle;
    world->destroy_unit(turned);
    write_at(flow, UNIT_AT, handle);
    run(flow, 0);
    EXPECT_EQ(particles.spawns.size(), 1u);
}

TEST_F(ParticleNodesTest, VariablesReachRunningEffectsOnlyUnderKnownNames)
{
    FlowNodeRig::Flow &spawn_flow = spawner({EFFECT, NOT_CONNECTED, NOT_CONNECTED, NOT_CONNECTED, NOT_CONNECTED,
                                             NOT_CONNECTED, NOT_CONNECTED, ID});
    run(spawn_flow, 0);
    // Slots: effect id, variable name, value.
    FlowNodeRig::Flow &flow = single(fx::SET_PARTICLE_EFFECT_VARIABLE, {VALUE_AT, OUT_AT, SECOND_AT});
    // Effect ids travel through the flow as floats, so 10.0f names the effect just spawned.
    write_at(flow, VALUE_AT, 10.0f);
    write_at(flow, OUT_AT, flow_text("size"));
    write_at(flow, SECOND_AT, Vector3{0, 4, 0});
    run(flow);
    // The recorder answers -1 for this name, so this run must set nothing.
    write_at(flow, OUT_AT, flow_text("colour"));
    run(flow);
    write_at(flow, OUT_AT, flow_text("size"));
    write_at(flow, VALUE_AT, 99.0f); // no such effect
    run(flow);
    // Of the three runs only the first leaves a record: id 10, index 3 for "size", and a y of 4.
    ASSERT_EQ(particles.variables.size(), 1u);
    EXPECT_EQ(particles.variables[0], (std::array<f32, 3>{10, 3, 4}));
}

TEST_F(ParticleNodesTest, LevelEffectsAreControlledOnTheFlowsLevelOnly)
{
    // The level describes a single effect, which makes 0 the one valid index.
    LevelDesc desc;
    LevelParticleEffectDesc smoke;
    smoke.effect = IdString64("fx/smoke").id;
    desc.particle_effects = {smoke};
    Level *placed = level(desc);
    // Slots: effect id 48, index 52.
    FlowNodeRig::Flow &unit_flow = single(fx::LEVEL_PARTICLE_EFFECT, {48, 52});
    // 7 is a marker in the id output and stays there when the node does nothing.
    write_at(unit_flow, 48, 7.0f);
    run(unit_flow, 0); // a world's flow has no level: nothing
    EXPECT_EQ(read_at<f32>(unit_flow, 48), 7.0f);
    EXPECT_TRUE(particles.spawns.empty());

    FlowCallbackContext level_context;
    level_context.world = world;
    level_context.level = placed;
    FlowDesc flow_desc = one_node_flow(fx::LEVEL_PARTICLE_EFFECT, {48, 52}, 0, 128);
    FlowNodeRig::Flow &flow = rig.load(flow_desc, &level_context);
    write_at(flow, 48, 7.0f);
    // With an index below the range the node neither spawns nor writes the id.
    write_at(flow, 52, -1);
    flow.instance.evaluate_node(flow_reference(0, 0));
    EXPECT_EQ(read_at<f32>(flow, 48), 7.0f);
    EXPECT_TRUE(particles.spawns.empty());

    write_at(flow, 52, 0);
    flow.instance.evaluate_node(flow_reference(0, FLOW_PULLED));
    EXPECT_TRUE(particles.spawns.empty()); // a pull only reports
    // Nothing has been spawned yet, so the test asks only that the marker is gone, not for a
    // particular id.
    EXPECT_NE(read_at<f32>(flow, 48), 7.0f);
    flow.instance.evaluate_node(flow_reference(0, 0));
    ASSERT_EQ(particles.spawns.size(), 1u);
    // Pulled again after the spawn, the node reports 10, the recorder's first id.
    flow.instance.evaluate_node(flow_reference(0, FLOW_PULLED));
    EXPECT_EQ(read_at<f32>(flow, 48), 10.0f);
    // Event 2 destroys the effect that event 0 spawned.
    flow.instance.evaluate_node(flow_reference(0, 2));
    EXPECT_EQ(particles.destroyed, std::vector<u32>{10});
}

} // namespace
} // namespace ironfern::test
