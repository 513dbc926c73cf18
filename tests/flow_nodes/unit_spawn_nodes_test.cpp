// The spawn, unit-flow, unspawn, link and query nodes on a world with loaded units: spawned units answer to their
// spawn node through their flow's ports while the spawner lives, and only then.
#include "unit_nodes_fixture.h"

#include "resource/memory_input_stream.h"
#include "script/lua_environment.h"
#include "world/level.h"
#include "world/level_resource.h"
#include "writers/level_writer.h"

#include <lua.hpp>

namespace ironfern::test {
namespace {

namespace unit_types = unit_node_types;

const IdString64 CRATE("units/crate");
const IdString64 SPAWNER("units/spawner");
const u32 RAISE = 0x7001, VALUE = 0x7002;
const u32 SPAWN = 0x7101, DRIVE = 0x7102, UNSPAWN = 0x7103;

FlowNodeDesc probe(std::vector<std::vector<u32>> outputs = {{}})
{
    FlowNodeDesc node;
    node.type = FLOW_PROBE;
    node.output_events = std::move(outputs);
    return node;
}

// The crate's flow: the external RAISE raises port 1 towards the parent; output VALUE is 7.5.
std::vector<u8> crate_flow()
{
    FlowDesc flow;
    FlowNodeDesc raise;
    raise.type = engine_event_node_types::RAISE_SUBFLOW_OUTPUT_A;
    raise.slots = {40};
    flow.nodes = {raise, probe({{flow_reference(0, 0)}})};
    flow.externals = {{RAISE, flow_reference(1, 0)}};
    flow.outputs = {{VALUE, 44, 5, -1}};
    flow.instance_template.assign(48, 0);
    put_u32(flow.instance_template, 40, 1);
    put_f32(flow.instance_template, 44, 7.5f);
    return write_flow(flow).bytes;
}

// The spawner's flow: SpawnUnit (node 0) of the crate at (1, 2, 3) with outputs port 1, spawned and unspawned to
// probes 2, 3, 4; externals SPAWN, DRIVE and UNSPAWN reach its inputs 1, 0 and 2 through probes 1, 5 and 6. The
// pulled VALUE lands at 72.
FlowDesc spawner_desc()
{
    FlowDesc flow;
    FlowNodeDesc spawn;
    spawn.type = unit_types::SPAWN_UNIT;
    spawn.slots = {40, 56, FLOW_WRITER_UNCONNECTED, 68};
    spawn.output_events = {{flow_reference(2, 0)}, {flow_reference(3, 0)}, {flow_reference(4, 0)}};
    flow.nodes = {spawn,   probe({{flow_reference(0, 1)}}), probe(), probe(), probe(),
                  probe({{flow_reference(0, 0)}}), probe({{flow_reference(0, 2)}})};
    flow.externals = {{SPAWN, flow_reference(1, 0)}, {DRIVE, flow_reference(5, 0)}, {UNSPAWN, flow_reference(6, 0)}};
    flow.instance_template.assign(76, 0);
    put_id64(flow.instance_template, 40, CRATE.id);
    put_f32(flow.instance_template, 56, 1.0f);
    put_f32(flow.instance_template, 60, 2.0f);
    put_f32(flow.instance_template, 64, 3.0f);
    return flow;
}

UnitFlowInterfaceDesc spawner_interface() { return {{RAISE}, {1, 0x100, 0x101}, {{VALUE, 72, 4}}, {}}; }

std::vector<u8> spawner_flow() { return write_unit_flow_node(spawner_desc(), 0, {}, spawner_interface()); }

UnitResourceDesc with_flow(const std::vector<u8> &flow, u32 data_size)
{
    UnitResourceDesc unit = scene_graph_only_unit();
    unit.flow_resource = flow;
    unit.flow_data.assign(data_size, 0);
    // The defaults the flow's template holds.
    const auto *resource = reinterpret_cast<const FlowResource *>(flow.data());
    std::memcpy(unit.flow_data.data(), flow.data() + resource->instance_template_offset(), data_size);
    return unit;
}

class UnitSpawnNodesTest : public UnitNodesTest {
protected:
    UnitSpawnNodesTest()
    {
        load({{CRATE.id, with_flow(crate_flow(), 48)}, {SPAWNER.id, with_flow(spawner_flow(), 76)}});
    }

    // A flow of given bytes run as the world's own.
    FlowInstance &world_flow_bytes(const std::vector<u8> &bytes)
    {
        const FlowResource *resource = rig.keep(bytes);
        EXPECT_NE(resource, nullptr);
        std::vector<u64> &data = m_data.emplace_back((resource->instance_template_size() + 7) / 8, 0);
        std::memcpy(data.data(), resource->instance_template(), resource->instance_template_size());
        context.world = world;
        FlowInstance &instance = m_instances.emplace_back();
        instance = {resource, reinterpret_cast<u8 *>(data.data()), &context};
        return instance;
    }
    static u32 word(const FlowInstance &instance, u32 offset)
    {
        u32 value;
        std::memcpy(&value, instance.instance_data + offset, 4);
        return value;
    }
    static Unit *unit_of(u32 handle) { return unit_manager()->lookup(handle); }
    bool fired(char kind, u32 node) const
    {
        for (const FlowProbeCall &call : rig.calls)
            if (call.kind == kind && call.node == node)
                return true;
        return false;
    }

    // A level at pose whose flow is given; destroyed (and its resource freed) before the world goes.
    Level *level_with(const std::vector<u8> &flow, const Matrix4x4 &pose)
    {
        LevelDesc desc;
        desc.flow = flow;
        const std::vector<u8> bytes = write_level(desc).bytes;
        SharedRef<InputStream> stream = SharedRef<InputStream>::adopt(
            level_allocator.make_new<MemoryInputStream>(bytes.data(), bytes.size()), level_allocator);
        StreamReader reader(level_allocator, stream);
        void *block = LevelResource::load(0x1e7e1, reader, level_allocator, nullptr);
        EXPECT_NE(block, nullptr);
        level_block = block;
        return world->load_level(block, pose, 0);
    }
    ~UnitSpawnNodesTest() override
    {
        if (level_block) {
            for (u32 i = world->level_count(); i-- > 0;)
                world->destroy_level(world->level(i));
            LevelResource::unload(level_block, level_allocator, nullptr);
        }
    }

    ProxyAllocator level_allocator{"unit_spawn_nodes_test_levels", *default_allocator(), 1};
    void *level_block = nullptr;
    std::deque<std::vector<u64>> m_data;
    std::deque<FlowInstance> m_instances;
};

TEST_F(UnitSpawnNodesTest, AWorldFlowSpawnsAtThePoseGivenDrivesTheUnitsFlowAndUnspawnsIt)
{
    FlowInstance &flow = world_flow_bytes(spawner_flow());
    const u32 units = world->unit_count();
    flow.trigger_event(SPAWN);
    Unit *crate = unit_of(word(flow, 68));
    ASSERT_NE(crate, nullptr);
    EXPECT_EQ(world->unit_count(), units + 1);
    EXPECT_EQ(Unit::resource_name(crate).id, CRATE.id);
    EXPECT_EQ(crate->scene_graph.world[0].m[12], 1.0f);
    EXPECT_EQ(crate->scene_graph.world[0].m[13], 2.0f);
    EXPECT_EQ(crate->scene_graph.world[0].m[14], 3.0f);
    // Only the spawned event fired.
    EXPECT_TRUE(fired('t', 3));
    EXPECT_FALSE(fired('t', 2));
    EXPECT_FALSE(fired('t', 4));

    // Input 0 runs the unit's RAISE; its port 1 pulls VALUE into the node, then fires output 0.
    rig.calls.clear();
    flow.trigger_event(DRIVE);
    EXPECT_EQ(FlowNodeRig::read_f32(flow.instance_data + 72), 7.5f);
    EXPECT_TRUE(fired('t', 2));
    // A port raised by the unit's own flow reaches the node as well.
    rig.calls.clear();
    std::memset(flow.instance_data + 72, 0, 4);
    crate->flow_event(RAISE);
    EXPECT_TRUE(fired('t', 2));
    EXPECT_EQ(FlowNodeRig::read_f32(flow.instance_data + 72), 7.5f);

    // Unspawn destroys the unit at once and fires the unspawned event; a second one finds no unit.
    rig.calls.clear();
    flow.trigger_event(UNSPAWN);
    EXPECT_EQ(unit_of(word(flow, 68)), nullptr);
    EXPECT_EQ(world->unit_count(), units);
    EXPECT_TRUE(fired('t', 4));
    rig.calls.clear();
    flow.trigger_event(UNSPAWN);
    EXPECT_FALSE(fired('t', 4));
}

TEST_F(UnitSpawnNodesTest, PortsOfAUnitWhoseSpawnerUnitWentFirstDoNothing)
{
    Unit *spawner = world->spawn_unit(SPAWNER, IdString64(), Matrix4x4::identity(), 0, nullptr, false, IdString64());
    ASSERT_NE(spawner, nullptr);
    spawner->flow_event(SPAWN);
    u32 handle;
    std::memcpy(&handle, spawner->flow_data() + 68, 4);
    Unit *crate = unit_of(handle);
    ASSERT_NE(crate, nullptr);
    rig.calls.clear();
    crate->flow_event(RAISE);
    EXPECT_TRUE(fired('t', 2));

    // The spawner's flow data goes with it: the crate's ports must not reach it (the sanitizer watches).
    world->destroy_unit(spawner);
    rig.calls.clear();
    crate->flow_event(RAISE);
    EXPECT_EQ(rig.calls, (std::vector<FlowProbeCall>{{'e', 1, 0}}));
}

TEST_F(UnitSpawnNodesTest, ALevelFlowSpawnsRelativeToTheLevelAndItsUnitsLoseTheLevelWithIt)
{
    Matrix4x4 pose = Matrix4x4::identity();
    pose.m[12] = 10.0f;
    Level *level = level_with(spawner_flow(), pose);
    ASSERT_NE(level, nullptr);
    level->trigger_flow_event(SPAWN);
    u32 handle;
    std::memcpy(&handle, level->flow_instance().instance_data + 68, 4);
    Unit *crate = unit_of(handle);
    ASSERT_NE(crate, nullptr);
    EXPECT_EQ(crate->scene_graph.world[0].m[12], 11.0f);
    EXPECT_EQ(crate->scene_graph.world[0].m[13], 2.0f);
    rig.calls.clear();
    crate->flow_event(RAISE);
    EXPECT_TRUE(fired('t', 2));

    // The level's flow data goes with the level; the crate stays and its ports reach nothing.
    world->destroy_level(level);
    ASSERT_EQ(unit_of(handle), crate);
    rig.calls.clear();
    crate->flow_event(RAISE);
    EXPECT_EQ(rig.calls, (std::vector<FlowProbeCall>{{'e', 1, 0}}));
}

// A world whose flow callback object notes its calls among the probes' and destroys the unit it is told of in
// "unspawn_unit".
class UnitSpawnCallbackTest : public UnitSpawnNodesTest {
protected:
    UnitSpawnCallbackTest() {}
    void SetUp() override
    {
        // The fixture made its world without scripts: make it again with them.
        default_allocator()->make_delete(world);
        lua = default_allocator()->make_new<LuaEnvironment>(nullptr);
        world = default_allocator()->make_new<World>(manager.get(), job_manager, proxy, nullptr, &physics, nullptr,
                                                     nullptr, lua, WorldConfig{}, nullptr, nullptr, nullptr);
        lua_State *state = lua->state();
        current() = this;
        lua_register(state, "note", note);
        ASSERT_EQ(luaL_dostring(state, "callbacks = {}\n"
                                       "function callbacks:spawn_unit(unit) note(1, unit) end\n"
                                       "function callbacks:unspawn_unit(unit) note(2, unit) end\n"
                                       "return callbacks"),
                  0);
        world->set_flow_callback_object(luaL_ref(state, LUA_REGISTRYINDEX));
    }
    void TearDown() override
    {
        default_allocator()->make_delete(world);
        world = nullptr;
        default_allocator()->make_delete(lua);
        current() = nullptr;
    }
    static UnitSpawnCallbackTest *&current()
    {
        static UnitSpawnCallbackTest *test = nullptr;
        return test;
    }
    // note(kind, unit): recorded as {'L', kind, handle}; kind 2 destroys the unit.
    static int note(lua_State *state)
    {
        UnitSpawnCallbackTest &self = *current();
        const u32 kind = u32(lua_tonumber(state, 1));
        const u32 handle = u32(reinterpret_cast<uintptr_t>(lua_touserdata(state, 2)) >> 2);
        self.rig.calls.push_back({'L', kind, handle});
        if (kind == 2)
            if (Unit *unit = unit_of(handle))
                unit->world().destroy_unit(unit);
        return 0;
    }
};

TEST_F(UnitSpawnCallbackTest, SpawnUnitIsCalledAfterTheSpawnedEventAndUnspawnUnitBeforeTheDestruction)
{
    FlowInstance &flow = world_flow_bytes(spawner_flow());
    const u32 units = world->unit_count();
    rig.calls.clear();
    flow.trigger_event(SPAWN);
    const u32 handle = word(flow, 68);
    ASSERT_NE(unit_of(handle), nullptr);
    EXPECT_EQ(rig.calls, (std::vector<FlowProbeCall>{{'e', 1, 0}, {'t', 3, 0}, {'L', 1, handle}}));
    // The callback destroys the unit; the node does not destroy it again and fires the unspawned event.
    rig.calls.clear();
    flow.trigger_event(UNSPAWN);
    EXPECT_EQ(rig.calls, (std::vector<FlowProbeCall>{{'e', 6, 0}, {'L', 2, handle}, {'t', 4, 0}}));
    EXPECT_EQ(unit_of(handle), nullptr);
    EXPECT_EQ(world->unit_count(), units);
}

TEST_F(UnitSpawnNodesTest, SetUnitWorldPoseInALevelFlowIsRelativeToTheLevel)
{
    FlowDesc desc;
    FlowNodeDesc place;
    place.type = unit_types::SET_UNIT_WORLD_POSE;
    place.slots = {40, 44};
    place.output_events = {{}};
    desc.nodes = {place, probe({{flow_reference(0, 0)}})};
    desc.externals = {{SPAWN, flow_reference(1, 0)}};
    desc.instance_template.assign(108, 0);
    Matrix4x4 pose = Matrix4x4::identity();
    pose.m[13] = 1.0f;
    std::memcpy(desc.instance_template.data() + 44, &pose, sizeof pose);
    Matrix4x4 level_pose = Matrix4x4::identity();
    level_pose.m[12] = 10.0f;
    Level *level = level_with(write_flow(desc).bytes, level_pose);
    ASSERT_NE(level, nullptr);
    Unit *crate = world->spawn_unit(CRATE, IdString64(), Matrix4x4::identity(), 0, nullptr, false, IdString64());
    std::memcpy(level->flow_instance().instance_data + 40, &crate->handle, 4);
    level->trigger_flow_event(SPAWN);
    EXPECT_EQ(crate->scene_graph.local[0].position.x, 10.0f);
    EXPECT_EQ(crate->scene_graph.local[0].position.y, 1.0f);
}

TEST_F(UnitSpawnNodesTest, SpawnNodesWithFewerThanTwoOutputsFireNoneAndAMissingResourceSpawnsNothing)
{
    UnitFlowInterfaceDesc one = spawner_interface();
    one.ports = {1};
    FlowInstance &flow = world_flow_bytes(write_unit_flow_node(spawner_desc(), 0, {}, one));
    flow.trigger_event(SPAWN);
    Unit *crate = unit_of(word(flow, 68));
    ASSERT_NE(crate, nullptr);
    EXPECT_FALSE(fired('t', 2));
    // With one output the unspawned event is output 0.
    flow.trigger_event(UNSPAWN);
    EXPECT_EQ(unit_of(word(flow, 68)), nullptr);
    EXPECT_TRUE(fired('t', 2));
    // With none, neither fires.
    one.ports = {};
    FlowInstance &none = world_flow_bytes(write_unit_flow_node(spawner_desc(), 0, {}, one));
    rig.calls.clear();
    none.trigger_event(SPAWN);
    ASSERT_NE(unit_of(word(none, 68)), nullptr);
    none.trigger_event(UNSPAWN);
    EXPECT_EQ(unit_of(word(none, 68)), nullptr);
    EXPECT_EQ(rig.calls, (std::vector<FlowProbeCall>{{'e', 1, 0}, {'e', 6, 0}}));

    // A name of no loaded unit, and id 0, spawn nothing and fire nothing.
    for (u64 name : {IdString64("units/none").id, u64(0)}) {
        FlowInstance &other = world_flow_bytes(spawner_flow());
        std::memcpy(other.instance_data + 48, &name, 8);
        rig.calls.clear();
        const u32 units = world->unit_count();
        other.trigger_event(SPAWN);
        EXPECT_EQ(world->unit_count(), units);
        EXPECT_EQ(word(other, 68), 0u);
        EXPECT_FALSE(fired('t', 3));
    }
}

} // namespace
} // namespace ironfern::test
