// The engine events that owners raise in their flows: spawned units of levels and scripts, the unspawned event
// before the data goes, flows that destroy their own unit while they run, level-wide events while handlers load
// and destroy levels, and a level's external events.
#include "application/resource_type_registrations.h"
#include "entity/entity_manager.h"
#include "entity/entity_spawner.h"
#include "flow/flow_instance.h"
#include "flow/flow_resource.h"
#include "flow_nodes/engine_event_nodes.h"
#include "foundation/id_string.h"
#include "foundation/job_manager.h"
#include "foundation/memory.h"
#include "foundation/thread_pool.h"
#include "foundation/thread_registry.h"
#include "physics/physics_sdk.h"
#include "render/render_world_proxy.h"
#include "render/unit_resource.h"
#include "resource/bundle_reader.h"
#include "resource/disk_file_system.h"
#include "resource/resource_loader.h"
#include "resource/resource_manager.h"
#include "scene/unit_manager.h"
#include "script/lua_environment.h"
#include "support/flow_node_rig.h"
#include "support/temp_directory.h"
#include "support/unit_resource_fixture.h"
#include "world/flow_component_manager.h"
#include "world/level.h"
#include "world/unit.h"
#include "world/world.h"
#include "writers/bundle_writer.h"
#include "writers/entity_writer.h"
#include "writers/flow_writer.h"
#include "writers/level_writer.h"

#include <gtest/gtest.h>
#include <lua.hpp>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ironfern {
namespace flow_owner_events_test {

using namespace test;
namespace types = engine_event_node_types;

const u64 LEVEL_TYPE = LevelResource::RESOURCE_TYPE;
const IdString64 WATCHED("units/watched");
const IdString64 PLAIN("units/plain");

// A node type the tests give a behaviour: its trigger and event read its slots as u32 and calls the current hook.
const u32 HOOK = 0x0b0b0100u;
struct HookCall {
    FlowInstance instance;
    u16 input_event;
    std::vector<u32> slots;
    // The level of the flow's context when it ran (the context may be gone afterwards).
    const Level *level;
};
std::vector<HookCall> g_hook_calls;
std::function<void(FlowInstance *, const HookCall &)> g_hook;

u32 read_u32(const void *at)
{
    u32 value = 0;
    if (at)
        std::memcpy(&value, at, 4);
    return value;
}

void hook_trigger(FlowInstance *instance, const FlowNodeContext *context, void **slots, u32 count)
{
    HookCall call{*instance, context->input_event, {}, instance->context ? instance->context->level : nullptr};
    for (u32 i = 0; i < count; ++i)
        call.slots.push_back(read_u32(slots[i]));
    g_hook_calls.push_back(call);
    if (g_hook)
        g_hook(instance, call);
    instance->fire_output_event(context, 0);
}

// A unit flow: two spawned-event nodes (slots 40, 44) and an unspawned-event node (slot 48), each firing a hook
// that reads all three slots; the hook fires a second hook (reading 40) after it. entity: the same with the entity
// events.
FlowDesc watched_flow(bool entity = false)
{
    FlowDesc flow;
    const u32 events[] = {entity ? types::ENTITY_SPAWNED_EVENT : types::UNIT_SPAWNED_EVENT,
                          entity ? types::ENTITY_SPAWNED_EVENT : types::UNIT_SPAWNED_EVENT,
                          entity ? types::ENTITY_UNSPAWNED_EVENT : types::UNIT_UNSPAWNED_EVENT};
    for (u32 i = 0; i < 3; ++i) {
        FlowNodeDesc event;
        event.type = events[i];
        event.slots = {40 + 4 * i};
        event.output_events = {{flow_reference(3, i)}};
        flow.nodes.push_back(event);
        flow.externals.push_back({events[i], flow_reference(i, 0)});
    }
    FlowNodeDesc hook, after;
    hook.type = HOOK;
    hook.slots = {40, 44, 48};
    hook.output_events = {{flow_reference(4, 0)}};
    after.type = HOOK;
    after.slots = {40};
    after.output_events = {{}};
    flow.nodes.push_back(hook);
    flow.nodes.push_back(after);
    flow.instance_template.assign(52, 0);
    return flow;
}

class FlowOwnerEventsTest : public ::testing::Test {
protected:
    FlowOwnerEventsTest()
    {
        create_unit_manager();
        create_entity_manager();
        register_engine_event_nodes();
        set_flow_node_trigger(HOOK, hook_trigger);
        set_flow_node_event(HOOK, hook_trigger);
        g_hook_calls.clear();
        g_hook = nullptr;
        register_resource_types(*manager, ResourceTypeContext{nullptr, nullptr, &unit_allocator, nullptr});
        UnitResourceDesc watched = scene_graph_only_unit();
        watched.flow_resource = write_flow(watched_flow()).bytes;
        watched.flow_data.assign(52, 0);
        add(UnitResource::RESOURCE_TYPE, WATCHED.id, write_unit_resource(watched).bytes);
        add(UnitResource::RESOURCE_TYPE, PLAIN.id, write_unit_resource(scene_graph_only_unit()).bytes);
    }
    ~FlowOwnerEventsTest() override
    {
        g_hook = nullptr;
        if (world)
            default_allocator()->make_delete(world);
        for (auto [type, name] : loaded)
            manager->unload(type, name, bundle.get());
        manager.reset();
        destroy_entity_manager();
        destroy_unit_manager();
    }

    void add(u64 type, u64 name, const std::vector<u8> &bytes)
    {
        bundle_writer.resource(type, name, bytes);
        loaded.push_back({type, name});
    }
    void load_all()
    {
        ASSERT_TRUE(write_whole_file(directory / "content", bundle_writer.bundle()));
        ASSERT_TRUE(write_whole_file(directory / "content.stream", bundle_writer.stream_file()));
        bundle = std::make_unique<BundleReader>(file_system, "content", "content.stream");
        ASSERT_NE(bundle->read_index(), nullptr);
        for (auto [type, name] : loaded)
            manager->load(type, name, bundle.get());
        manager->flush();
        world = default_allocator()->make_new<World>(manager.get(), job_manager, proxy, nullptr, &physics, nullptr,
                                                     nullptr, nullptr, WorldConfig{}, nullptr, nullptr, nullptr);
    }
    Unit *spawn(IdString64 name)
    {
        return world->spawn_unit_from_resource(
            static_cast<const UnitResource *>(manager->get(UnitResource::RESOURCE_TYPE, name.id)), IdString64(),
            Matrix4x4::identity(), 0, nullptr, true, IdString64());
    }
    Level *load(const char *name)
    {
        return world->load_level(manager->get(LEVEL_TYPE, IdString64(name).id), Matrix4x4::identity(), 0);
    }

    FlowNodeRig rig;
    ProxyAllocator thread_allocator{"flow_owner_test_threads", *default_allocator(), 1};
    ProxyAllocator unit_allocator{"flow_owner_test_units", *default_allocator(), 1};
    ThreadRegistry threads{thread_allocator, "main"};
    ThreadPool pool{thread_allocator, 1, threads, 0};
    JobManager job_manager{thread_allocator, pool};
    TempDirectory directory;
    DiskFileSystem file_system{directory.path().c_str()};
    BundleWriter bundle_writer;
    std::unique_ptr<BundleReader> bundle;
    ResourceLoader loader{threads, nullptr};
    std::unique_ptr<ResourceManager> manager = std::make_unique<ResourceManager>(loader);
    PhysicsSdk physics{job_manager, PhysicsSdkConfig{}};
    RenderWorldProxy proxy;
    World *world = nullptr;
    std::vector<std::pair<u64, u64>> loaded;
};

TEST_F(FlowOwnerEventsTest, BothSpawnedSlotsHoldTheUnitBeforeEitherFiresAndTheUnspawnedEventRunsBeforeTheDataGoes)
{
    load_all();
    Unit *unit = spawn(WATCHED);
    ASSERT_NE(unit, nullptr);
    const u32 handle = unit->handle;
    // Spawned through input events 0 and 1 of the hook: each saw both slots set; each chain went on to the second.
    ASSERT_EQ(g_hook_calls.size(), 4u);
    EXPECT_EQ(g_hook_calls[0].input_event, 0u);
    EXPECT_EQ(g_hook_calls[0].slots, (std::vector<u32>{handle, handle, 0}));
    EXPECT_EQ(g_hook_calls[1].slots, (std::vector<u32>{handle}));
    EXPECT_EQ(g_hook_calls[2].input_event, 1u);
    EXPECT_EQ(g_hook_calls[2].slots, (std::vector<u32>{handle, handle, 0}));
    EXPECT_EQ(g_hook_calls[0].instance.unit, unit);

    g_hook_calls.clear();
    world->destroy_unit(unit);
    // The unspawned event read its own slot out of the unit's data (ASan: still there).
    ASSERT_EQ(g_hook_calls.size(), 2u);
    EXPECT_EQ(g_hook_calls[0].input_event, 2u);
    EXPECT_EQ(g_hook_calls[0].slots, (std::vector<u32>{handle, handle, handle}));
}

TEST_F(FlowOwnerEventsTest, AnEntitysFlowComponentGetsTheEntityInBothSpawnedSlotsAndItsUnspawnedEventBeforeItsData)
{
    load_all();
    static const FlowResource *g_watched = nullptr;
    g_watched = rig.keep(write_flow(watched_flow(true)).bytes, "flows/watched");
    ASSERT_NE(g_watched, nullptr);
    auto &flows = *static_cast<FlowComponentManager *>(world->component_manager(World::FLOW_COMPONENT));
    FlowComponentActions actions = default_flow_component_actions();
    actions.find_resource = [](void *, ResourceManager &, u64) { return g_watched; };
    flows.set_actions(actions);
    EntityWriter writer;
    writer.entity();
    writer.component(IdString32("flow").id).instance(0, 1, 1).data(flow_record(IdString64("flows/watched").id));
    const std::vector<u8> bytes = writer.bytes();
    Array<u32> entities(*default_allocator());
    world->entity_spawner()->spawn(bytes.data(), bytes.size(), world, nullptr, nullptr, entities, nullptr, nullptr);
    ASSERT_EQ(entities.size(), 1u);
    const Entity entity = entities[0];
    ASSERT_EQ(g_hook_calls.size(), 4u);
    EXPECT_EQ(g_hook_calls[0].slots, (std::vector<u32>{entity, entity, 0}));
    EXPECT_EQ(g_hook_calls[2].input_event, 1u);
    EXPECT_EQ(g_hook_calls[2].slots, (std::vector<u32>{entity, entity, 0}));
    g_hook_calls.clear();
    entity_manager()->destroy(entity);
    ASSERT_EQ(g_hook_calls.size(), 2u);
    EXPECT_EQ(g_hook_calls[0].input_event, 2u);
    EXPECT_EQ(g_hook_calls[0].slots, (std::vector<u32>{entity, entity, entity}));
    entities.set_capacity(0);
}

TEST_F(FlowOwnerEventsTest, AFlowThatDestroysItsOwnUnitFinishesItsChainAndItsQueuedEventsNeverFire)
{
    load_all();
    g_hook = [this](FlowInstance *instance, const HookCall &call) {
        if (call.input_event == 0 && call.slots.size() == 3) {
            // A script the flow called destroys the unit, and the flow queues an event for later.
            world->queue_flow_event(0.0f, *instance, flow_reference(4, 0));
            world->queue_flow_event(1.0f, *instance, flow_reference(4, 0));
            world->destroy_unit(instance->unit);
            world->queue_flow_event(0.0f, *instance, flow_reference(4, 0));
            world->queue_flow_event(1.0f, *instance, flow_reference(4, 0));
        }
    };
    std::vector<Unit *> units;
    for (int cycle = 0; cycle < 100; ++cycle) {
        g_hook_calls.clear();
        Unit *unit = spawn(WATCHED);
        ASSERT_NE(unit, nullptr);
        // The chain went on after the destruction: the second hook and the other spawned node's chain read the
        // unit's data.
        // Spawned node 0's hook (which destroys), the unspawned hook and its follower, the event queued before the
        // destruction (flushed by the unspawned event while the unit was still in play), hook 0's follower, then
        // spawned node 1's hook and its follower. Nothing queued after the destruction fired.
        ASSERT_EQ(g_hook_calls.size(), 7u) << cycle;
        EXPECT_EQ(g_hook_calls[1].input_event, 2u);
        EXPECT_EQ(g_hook_calls[5].input_event, 1u);
        EXPECT_EQ(g_hook_calls[6].slots.size(), 1u);
        EXPECT_EQ(world->unit_count(), 0u);
        EXPECT_EQ(world->retired_unit_count(), 0u);
        // What it queued went with it: the immediate events were dropped when flushed, the timed ones removed.
        EXPECT_EQ(world->flow_events().timed_count(), 0u);
        EXPECT_EQ(world->flow_events().immediate_count(), 0u);
    }
}

// Entries of the Lua registry.
u32 registry_size(lua_State *L)
{
    u32 count = 0;
    lua_pushnil(L);
    while (lua_next(L, LUA_REGISTRYINDEX)) {
        lua_pop(L, 1);
        ++count;
    }
    return count;
}

TEST_F(FlowOwnerEventsTest, UnitsWhoseFlowsKeepLuaValuesReleaseThemHoweverTheyAreDestroyed)
{
    load_all();
    LuaEnvironment *lua = default_allocator()->make_new<LuaEnvironment>(nullptr);
    lua_State *L = lua->state();
    World *scripted = default_allocator()->make_new<World>(manager.get(), job_manager, proxy, nullptr, &physics,
                                                           nullptr, nullptr, lua, WorldConfig{}, nullptr, nullptr,
                                                           nullptr);
    // Every hook keeps a table in its unit's flow context; every other unit is destroyed by its own flow.
    bool self_destroy = false;
    g_hook = [&](FlowInstance *instance, const HookCall &call) {
        lua_newtable(instance->context->lua_state);
        instance->context->ref_lua_value();
        if (self_destroy && call.input_event == 0 && call.slots.size() == 3)
            scripted->destroy_unit(instance->unit);
    };
    const UnitResource *resource =
        static_cast<const UnitResource *>(manager->get(UnitResource::RESOURCE_TYPE, WATCHED.id));
    auto cycle = [&](int i) {
        self_destroy = i % 2 == 1;
        Unit *unit = scripted->spawn_unit_from_resource(resource, IdString64(), Matrix4x4::identity(), 0, nullptr,
                                                        true, IdString64());
        // A unit its own flow destroyed is gone by now.
        ASSERT_NE(unit, nullptr);
        if (!self_destroy) {
            ASSERT_EQ(unit->flow_context.lua_state, L);
            scripted->destroy_unit(unit);
        }
        EXPECT_EQ(scripted->unit_count(), 0u);
    };
    const int top = lua_gettop(L);
    cycle(0);
    cycle(1);
    const u32 settled = registry_size(L);
    for (int i = 0; i < 100; ++i)
        cycle(i);
    EXPECT_EQ(registry_size(L), settled);
    EXPECT_EQ(lua_gettop(L), top);
    g_hook = nullptr;
    default_allocator()->make_delete(scripted);
    default_allocator()->make_delete(lua);
}

TEST_F(FlowOwnerEventsTest, LoadingALevelFiresEachUnitsSpawnedEventOnceAndTheLevelRunsItsExternalEvents)
{
    FlowDesc level_flow;
    FlowNodeDesc external, hook;
    external.type = types::EXTERNAL_EVENT_A;
    external.slots = {40};
    external.output_events = {{flow_reference(1, 7)}};
    hook.type = HOOK;
    hook.output_events = {{}};
    level_flow.nodes = {external, hook};
    level_flow.externals = {{types::EXTERNAL_EVENT_A, flow_reference(0, 0)}};
    level_flow.instance_template.assign(44, 0);
    LevelDesc desc;
    desc.flow = write_flow(level_flow).bytes;
    for (u64 id : {1, 2, 3}) {
        LevelUnitDesc unit;
        unit.id = id;
        unit.name = 0x1000 + id;
        unit.resource = WATCHED.id;
        desc.units.push_back(unit);
    }
    add(LEVEL_TYPE, IdString64("yard").id, write_level(desc).bytes);
    load_all();
    Level *level = load("yard");
    ASSERT_NE(level, nullptr);
    std::vector<u32> spawned;
    for (const HookCall &call : g_hook_calls)
        if (call.slots.size() == 3)
            spawned.push_back(call.slots[0]);
    ASSERT_EQ(spawned.size(), 6u);
    for (u32 i = 0; i < 3; ++i) {
        EXPECT_EQ(spawned[2 * i], level->unit_by_index(i)->handle) << i;
        EXPECT_EQ(spawned[2 * i + 1], level->unit_by_index(i)->handle) << i;
        // A unit a level spawned has the level in its flow context.
        EXPECT_EQ(level->unit_by_index(i)->flow_context.level, level);
    }
    g_hook_calls.clear();
    level->trigger_flow_event(types::EXTERNAL_EVENT_A);
    ASSERT_EQ(g_hook_calls.size(), 1u);
    EXPECT_EQ(g_hook_calls[0].input_event, 7u);
    EXPECT_EQ(g_hook_calls[0].instance.context, &level->flow_context());
}

TEST_F(FlowOwnerEventsTest, ALevelFlowThatDestroysItsLevelFinishesItsChain)
{
    // An external event to a hook (which destroys the level) followed by a second hook reading the level's data.
    FlowDesc level_flow;
    FlowNodeDesc external, hook, after;
    external.type = types::EXTERNAL_EVENT_B;
    external.slots = {40};
    external.output_events = {{flow_reference(1, 0)}};
    hook.type = HOOK;
    hook.output_events = {{flow_reference(2, 0)}};
    after.type = HOOK;
    after.slots = {44};
    after.output_events = {{}};
    level_flow.nodes = {external, hook, after};
    level_flow.externals = {{types::EXTERNAL_EVENT_B, flow_reference(0, 0)}};
    level_flow.instance_template.assign(48, 0);
    level_flow.instance_template[44] = 0x2a;
    LevelDesc desc;
    desc.flow = write_flow(level_flow).bytes;
    desc.units = {{}};
    desc.units[0].id = 1;
    desc.units[0].resource = WATCHED.id;
    add(LEVEL_TYPE, IdString64("doomed").id, write_level(desc).bytes);
    load_all();
    Level *level = load("doomed");
    ASSERT_NE(level, nullptr);
    const UnitHandle unit = level->unit_by_index(0)->handle;
    g_hook = [this](FlowInstance *instance, const HookCall &call) {
        if (call.slots.empty())
            world->destroy_level(instance->context->level);
    };
    g_hook_calls.clear();
    level->trigger_flow_event(types::EXTERNAL_EVENT_B);
    // The destroying hook, the unit's unspawned chain (two hooks), then the level's second hook, which read its data.
    ASSERT_EQ(g_hook_calls.size(), 4u);
    EXPECT_EQ(g_hook_calls[3].slots, (std::vector<u32>{0x2au}));
    EXPECT_EQ(world->level_count(), 0u);
    EXPECT_EQ(world->retired_level_count(), 0u);
    EXPECT_EQ(unit_manager()->lookup(unit), nullptr);
}

TEST_F(FlowOwnerEventsTest, TriggerLevelEventRunsEveryLevelInOrderWhileHandlersLoadAndDestroyLevels)
{
    const u32 PING = IdString32("ping").id;
    // Each level: an external PING to a hook that records the level.
    FlowDesc level_flow;
    FlowNodeDesc hook;
    hook.type = HOOK;
    hook.output_events = {{}};
    level_flow.nodes = {hook};
    level_flow.externals = {{PING, flow_reference(0, 0)}};
    level_flow.instance_template.assign(40, 0);
    LevelDesc desc;
    desc.flow = write_flow(level_flow).bytes;
    add(LEVEL_TYPE, IdString64("room").id, write_level(desc).bytes);
    // The flow that raises it: slot 40 holds PING.
    FlowDesc raiser;
    FlowNodeDesc trigger;
    trigger.type = types::TRIGGER_LEVEL_EVENT;
    trigger.slots = {40};
    raiser.nodes = {trigger};
    raiser.instance_template.assign(44, 0);
    std::memcpy(raiser.instance_template.data() + 40, &PING, 4);
    load_all();
    FlowNodeRig::Flow &flow = rig.load(raiser, &world->flow_context());
    ASSERT_NE(flow.instance.resource, nullptr);
    auto run = [&] {
        g_hook_calls.clear();
        flow.instance.evaluate_node(flow_reference(0, 0));
        std::vector<const Level *> order;
        for (const HookCall &call : g_hook_calls)
            order.push_back(call.level);
        return order;
    };
    EXPECT_TRUE(run().empty());
    Level *a = load("room"), *b = load("room"), *c = load("room");
    EXPECT_EQ(run(), (std::vector<const Level *>{a, b, c}));

    // A handler at b destroys a (before it) and c (after it) and loads d: b's neighbours are neither skipped nor
    // touched once gone, and d is reached.
    Level *d = nullptr;
    g_hook = [&](FlowInstance *instance, const HookCall &) {
        if (instance->context->level != b || d)
            return;
        world->destroy_level(a);
        world->destroy_level(c);
        d = load("room");
    };
    EXPECT_EQ(run(), (std::vector<const Level *>{a, b, d}));
    // A handler at the first level destroys it and loads another; the next one is not skipped.
    Level *e = nullptr;
    g_hook = [&](FlowInstance *instance, const HookCall &) {
        if (instance->context->level != b || e)
            return;
        world->destroy_level(b);
        e = load("room");
    };
    EXPECT_EQ(run(), (std::vector<const Level *>{b, d, e}));
}

} // namespace flow_owner_events_test
} // namespace ironfern
