// The world's flow input listeners switched on in a running world: loading levels files the level-event nodes of
// their flows and of their units' flows, the level calls broadcast to every one of them, destroyed owners leave.
#include "application/resource_type_registrations.h"
#include "flow/flow_instance.h"
#include "flow_nodes/engine_event_nodes.h"
#include "flow_nodes/input_nodes.h"
#include "foundation/id_string.h"
#include "foundation/job_manager.h"
#include "foundation/memory.h"
#include "foundation/thread_pool.h"
#include "foundation/thread_registry.h"
#include "input/input_device_lookup.h"
#include "physics/physics_sdk.h"
#include "render/render_world_proxy.h"
#include "render/unit_resource.h"
#include "resource/bundle_reader.h"
#include "resource/disk_file_system.h"
#include "resource/resource_loader.h"
#include "resource/resource_manager.h"
#include "scene/unit_manager.h"
#include "support/flow_node_rig.h"
#include "support/scripted_input.h"
#include "support/temp_directory.h"
#include "support/unit_resource_fixture.h"
#include "world/flow_input_listeners.h"
#include "world/level.h"
#include "world/level_resource.h"
#include "world/unit.h"
#include "world/world.h"
#include "writers/bundle_writer.h"
#include "writers/flow_writer.h"
#include "writers/level_writer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <vector>

namespace ironfern {
namespace level_flow_listeners_test {

using namespace test;
namespace event_types = engine_event_node_types;

const IdString64 LISTENING("units/listening");
const IdString64 YARD("yard");
const IdString64 PRESSING("units/pressing");

// A node type that records the flow it ran in and the input event it was reached through.
const u32 HOOK = 0x0b0b0300u;
struct Heard {
    const u8 *data;
    u32 input_event;
    bool operator==(const Heard &o) const { return data == o.data && input_event == o.input_event; }
};
std::vector<Heard> g_heard;
std::function<void(FlowInstance *)> g_action;

void hook(FlowInstance *instance, const FlowNodeContext *context, void **, u32)
{
    g_heard.push_back({instance->instance_data, context->input_event});
    if (g_action)
        g_action(instance);
}

// A unit flow whose button node hears any key of the keyboard and fires the hook when one is pressed.
FlowDesc pressing_flow()
{
    FlowDesc flow;
    FlowNodeDesc button, recorder;
    button.type = 0x0163c882u; // InputButton
    button.slots = {40, 44, 48, 52};
    button.output_events = {{flow_reference(1, 0)}, {}, {}};
    recorder.type = HOOK;
    flow.nodes = {button, recorder};
    flow.listeners[0] = {0};
    flow.instance_template.assign(56, 0);
    const u32 keyboard = input_controller_types::KEYBOARD;
    std::memcpy(flow.instance_template.data() + 40, &keyboard, 4);
    return flow;
}

// A flow whose level-loaded node reaches the hook through input 0 and whose level-update node through input 1, with
// both nodes in their listener lists and externals, as the data tool compiles them.
FlowDesc listening_flow()
{
    FlowDesc flow;
    FlowNodeDesc loaded, update, recorder;
    loaded.type = event_types::LEVEL_LOADED_EVENT;
    loaded.slots = {40};
    loaded.output_events = {{flow_reference(2, 0)}};
    update.type = event_types::LEVEL_UPDATE_EVENT;
    update.slots = {44};
    update.output_events = {{flow_reference(2, 1)}};
    recorder.type = HOOK;
    flow.nodes = {loaded, update, recorder};
    flow.externals = {{event_types::LEVEL_LOADED_EVENT, flow_reference(0, 0)},
                      {event_types::LEVEL_UPDATE_EVENT, flow_reference(1, 0)}};
    flow.listeners[4] = {0};
    flow.listeners[3] = {1};
    flow.instance_template.assign(48, 0);
    return flow;
}

class LevelFlowListenersTest : public ::testing::Test {
protected:
    LevelFlowListenersTest()
    {
        create_unit_manager();
        register_engine_event_nodes();
        register_input_nodes();
        set_flow_node_trigger(HOOK, hook);
        g_heard.clear();
        g_action = nullptr;
        register_resource_types(*manager, ResourceTypeContext{nullptr, nullptr, &unit_allocator, nullptr});
        UnitResourceDesc unit = scene_graph_only_unit();
        unit.flow_resource = write_flow(listening_flow()).bytes;
        unit.flow_data.assign(48, 0);
        add(UnitResource::RESOURCE_TYPE, LISTENING.id, write_unit_resource(unit).bytes);
        UnitResourceDesc pressing = scene_graph_only_unit();
        pressing.flow_resource = write_flow(pressing_flow()).bytes;
        pressing.flow_data = pressing_flow().instance_template;
        add(UnitResource::RESOURCE_TYPE, PRESSING.id, write_unit_resource(pressing).bytes);
        LevelDesc level;
        level.flow = write_flow(listening_flow()).bytes;
        for (u64 id : {1, 2}) {
            LevelUnitDesc placed;
            placed.id = id;
            placed.name = 0x2000 + id;
            placed.resource = LISTENING.id;
            level.units.push_back(placed);
        }
        add(LevelResource::RESOURCE_TYPE, YARD.id, write_level(level).bytes);
        EXPECT_TRUE(write_whole_file(directory / "content", bundle_writer.bundle()));
        EXPECT_TRUE(write_whole_file(directory / "content.stream", bundle_writer.stream_file()));
        bundle = std::make_unique<BundleReader>(file_system, "content", "content.stream");
        EXPECT_NE(bundle->read_index(), nullptr);
        for (auto [type, name] : loaded)
            manager->load(type, name, bundle.get());
        manager->flush();
        world = default_allocator()->make_new<World>(manager.get(), job_manager, proxy, nullptr, &physics, nullptr,
                                                     &input.manager, nullptr, WorldConfig{}, nullptr, nullptr, nullptr);
    }
    ~LevelFlowListenersTest() override
    {
        g_action = nullptr;
        default_allocator()->make_delete(world);
        for (auto [type, name] : loaded)
            manager->unload(type, name, bundle.get());
        manager.reset();
        destroy_unit_manager();
    }

    void add(u64 type, u64 name, const std::vector<u8> &bytes)
    {
        bundle_writer.resource(type, name, bytes);
        loaded.push_back({type, name});
    }
    Unit *spawn(IdString64 name)
    {
        return world->spawn_unit_from_resource(
            static_cast<const UnitResource *>(manager->get(UnitResource::RESOURCE_TYPE, name.id)), IdString64(),
            Matrix4x4::identity(), 0, nullptr, true, IdString64());
    }
    Level *load()
    {
        return world->load_level(manager->get(LevelResource::RESOURCE_TYPE, YARD.id), Matrix4x4::identity(), 0);
    }
    static std::vector<Heard> expected(const std::vector<const u8 *> &flows, u32 input_event)
    {
        std::vector<Heard> out;
        for (const u8 *data : flows)
            out.push_back({data, input_event});
        return out;
    }

    FlowNodeRig rig;
    ProxyAllocator thread_allocator{"level_listeners_test_threads", *default_allocator(), 1};
    ProxyAllocator unit_allocator{"level_listeners_test_units", *default_allocator(), 1};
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
    ScriptedInput input;
    World *world = nullptr;
    std::vector<std::pair<u64, u64>> loaded;
};

TEST_F(LevelFlowListenersTest, LoadedAndUpdateEventsReachEveryLevelAndUnitFlowOnceAndDestroyedOwnersLeave)
{
    Level *first = load();
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(g_heard.empty());
    const u8 *level_data = first->flow_instance().instance_data;
    const u8 *unit_a = first->unit_by_index(0)->flow_instance().instance_data;
    const u8 *unit_b = first->unit_by_index(1)->flow_instance().instance_data;
    first->trigger_level_loaded();
    EXPECT_EQ(g_heard, expected({level_data, unit_a, unit_b}, 0));

    // Each frame's update event, once per flow per frame; the world's update alone raises nothing.
    for (u32 frame = 0; frame < 3; ++frame) {
        g_heard.clear();
        world->update(0.016f, 0.016f);
        first->trigger_level_update();
        EXPECT_EQ(g_heard, expected({level_data, unit_a, unit_b}, 1)) << frame;
    }

    // A second level of the same resource hears too, from either level's call; a destroyed unit no longer does.
    Level *second = load();
    ASSERT_NE(second, nullptr);
    const u8 *second_data = second->flow_instance().instance_data;
    world->destroy_unit(first->unit_by_index(0));
    g_heard.clear();
    second->trigger_level_loaded();
    ASSERT_EQ(g_heard.size(), 5u);
    EXPECT_EQ(g_heard[0], (Heard{level_data, 0}));
    EXPECT_EQ(g_heard[1], (Heard{unit_b, 0}));
    EXPECT_EQ(g_heard[2].data, second_data);

    // A destroyed level takes its records and its units'.
    world->destroy_level(first);
    g_heard.clear();
    second->trigger_level_shutdown();
    EXPECT_TRUE(g_heard.empty());
    second->trigger_level_loaded();
    ASSERT_EQ(g_heard.size(), 3u);
    EXPECT_EQ(g_heard[0].data, second_data);
    EXPECT_EQ(world->flow_input_listeners()->count(FlowInputListeners::LEVEL_LOADED), 3u);
}

// In a world update, a unit whose button node destroys itself and another unit, and spawns two more listening
// units: every record there at the start runs once unless removed before its turn, the new ones after them, and
// the destroyed units' data stays until the walk is over (the address sanitizer sees any read after).
TEST_F(LevelFlowListenersTest, ButtonNodesThatDestroyAndSpawnListeningUnitsDuringTheUpdateNeitherSkipNorRepeatARecord)
{
    std::vector<Unit *> units;
    for (u32 i = 0; i < 4; ++i)
        units.push_back(spawn(PRESSING));
    std::vector<const u8 *> data;
    for (Unit *unit : units)
        data.push_back(unit->flow_instance().instance_data);
    ASSERT_EQ(world->flow_input_listeners()->count(FlowInputListeners::BUTTONS), 4u);
    std::vector<Unit *> spawned;
    g_action = [&](FlowInstance *instance) {
        if (instance->instance_data != data[1] || !spawned.empty())
            return;
        world->destroy_unit(units[1]);
        world->destroy_unit(units[3]);
        spawned.push_back(spawn(PRESSING));
        spawned.push_back(spawn(PRESSING));
    };
    input.keyboard->set_button(2, 1.0f);
    world->update(0.016f, 0.016f);
    ASSERT_EQ(spawned.size(), 2u);
    EXPECT_EQ(g_heard, expected({data[0], data[1], data[2], spawned[0]->flow_instance().instance_data,
                                 spawned[1]->flow_instance().instance_data},
                                0));
    EXPECT_EQ(world->flow_input_listeners()->count(FlowInputListeners::BUTTONS), 4u);
    // The next frame nothing is pressed any more and nobody hears anything.
    g_heard.clear();
    input.end_frame();
    world->update(0.016f, 0.016f);
    EXPECT_TRUE(g_heard.empty());
}

} // namespace level_flow_listeners_test
} // namespace ironfern
