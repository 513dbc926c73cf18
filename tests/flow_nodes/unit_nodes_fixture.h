// A world whose resource manager holds unit resources written by the tests (read through the unit type's own
// reader, their flows checked), the node-type table with the probes, the engine events and the unit nodes, and
// helpers that lay out the static block of a node driving a unit's flow. Main thread.
#pragma once

#include "flow/flow_globals.h"
#include "flow/flow_instance.h"
#include "flow/flow_value.h"
#include "flow_nodes/engine_event_nodes.h"
#include "flow_nodes/unit_nodes.h"
#include "foundation/job_manager.h"
#include "foundation/memory.h"
#include "foundation/proxy_allocator.h"
#include "foundation/thread_pool.h"
#include "foundation/thread_registry.h"
#include "physics/physics_sdk.h"
#include "render/render_world_proxy.h"
#include "render/unit_resource.h"
#include "resource/bundle_reader.h"
#include "resource/disk_file_system.h"
#include "resource/resource_loader.h"
#include "resource/resource_manager.h"
#include "resource/stream_reader.h"
#include "script/lua_environment.h"
#include "scene/unit_manager.h"
#include "support/flow_node_rig.h"
#include "support/temp_directory.h"
#include "support/unit_resource_fixture.h"
#include "world/unit.h"
#include "world/unit_flow.h"
#include "world/world.h"
#include "writers/bundle_writer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

namespace ironfern::test {

// The interface tables of a unit-flow node: input event ids, output ports, pulls {output id, data offset, size}.
struct UnitFlowInterfaceDesc {
    std::vector<u32> input_events;
    std::vector<u32> ports;
    std::vector<std::array<u32, 3>> pulls;
    std::vector<std::array<u32, 3>> pushes;
};

// The static block: `prefix` bytes (a pose), the interface, then its tables, whose resource offsets need the
// block's own offset in the written flow.
inline std::vector<u8> unit_flow_block(const std::vector<u8> &prefix, const UnitFlowInterfaceDesc &desc, u32 at)
{
    std::vector<u8> tables;
    const auto put = [&tables](u32 value) {
        const u8 *b = reinterpret_cast<const u8 *>(&value);
        tables.insert(tables.end(), b, b + 4);
    };
    const u32 base = at + u32(prefix.size()) + sizeof(FlowSubflowInterface);
    FlowSubflowInterface interface{};
    interface.input_event_count = u32(desc.input_events.size());
    interface.input_events = base;
    for (u32 id : desc.input_events)
        put(id);
    interface.output_event_count = u32(desc.ports.size());
    interface.output_events = base + u32(tables.size());
    for (u32 port : desc.ports)
        put(port);
    interface.pull_count = u32(desc.pulls.size());
    interface.pulls = base + u32(tables.size());
    for (const auto &entry : desc.pulls)
        for (u32 word : entry)
            put(word);
    interface.push_count = u32(desc.pushes.size());
    interface.pushes = base + u32(tables.size());
    for (const auto &entry : desc.pushes)
        for (u32 word : entry)
            put(word);
    std::vector<u8> block = prefix;
    const u8 *b = reinterpret_cast<const u8 *>(&interface);
    block.insert(block.end(), b, b + sizeof interface);
    block.insert(block.end(), tables.begin(), tables.end());
    return block;
}

// Writes the flow with node `node`'s static block laid out for the interface (written twice: the block's offset
// is known once the flow is written, and does not depend on the block's contents).
inline std::vector<u8> write_unit_flow_node(FlowDesc flow, u32 node, const std::vector<u8> &prefix,
                                            const UnitFlowInterfaceDesc &desc)
{
    flow.nodes[node].static_block = unit_flow_block(prefix, desc, 0);
    const u32 at = write_flow(flow).offsets.at("node[" + std::to_string(node) + "].static");
    flow.nodes[node].static_block = unit_flow_block(prefix, desc, at);
    return write_flow(flow).bytes;
}

class UnitNodesTest : public ::testing::Test {
protected:
    UnitNodesTest()
    {
        create_unit_manager();
        register_engine_event_nodes();
        register_unit_nodes();
        ResourceTypeRecord *record = manager->register_type(UnitResource::RESOURCE_TYPE);
        record->load = load_unit;
        record->unload = unload_unit;
        record->on_flush = resolve_unit_flow;
    }
    ~UnitNodesTest() override
    {
        if (world)
            default_allocator()->make_delete(world);
        for (u64 name : names)
            manager->unload(UnitResource::RESOURCE_TYPE, name, bundle.get());
        set_flow_parent_check(nullptr);
        destroy_unit_manager();
    }

    // Loads the units and makes the world.
    void load(const std::vector<std::pair<u64, UnitResourceDesc>> &units)
    {
        BundleWriter writer;
        for (const auto &[name, desc] : units) {
            writer.resource(UnitResource::RESOURCE_TYPE, name, write_unit_resource(desc).bytes);
            names.push_back(name);
        }
        EXPECT_TRUE(write_whole_file(directory / "units", writer.bundle()));
        EXPECT_TRUE(write_whole_file(directory / "units.stream", writer.stream_file()));
        bundle = std::make_unique<BundleReader>(file_system, "units", "units.stream");
        EXPECT_NE(bundle->read_index(), nullptr);
        for (u64 name : names)
            manager->load(UnitResource::RESOURCE_TYPE, name, bundle.get());
        manager->flush();
        world = default_allocator()->make_new<World>(manager.get(), job_manager, proxy, nullptr, &physics, nullptr,
                                                     nullptr, lua, WorldConfig{}, nullptr, nullptr, nullptr);
    }

    static void *load_unit(void *, u64 name, StreamReader &reader, Allocator &allocator, void *)
    {
        UnitResource *unit = allocator.make_new<UnitResource>(allocator);
        unit->name = name;
        const char *error = nullptr;
        if (!unit->read(reader, error) || !check_unit_flow(*unit, "test unit", error)) {
            ADD_FAILURE() << (error ? error : "");
            allocator.make_delete(unit);
            return nullptr;
        }
        return unit;
    }
    static void unload_unit(void *, void *data, Allocator &allocator, void *)
    {
        allocator.make_delete(static_cast<UnitResource *>(data));
    }

    // A flow of the rig run as the world's own.
    FlowNodeRig::Flow &world_flow(const FlowDesc &desc)
    {
        context.world = world;
        return rig.load(desc, &context);
    }

    FlowNodeRig rig;
    ProxyAllocator thread_allocator{"unit_nodes_test_threads", *default_allocator(), 1};
    ThreadRegistry threads{thread_allocator, "main"};
    ThreadPool pool{thread_allocator, 1, threads, 0};
    JobManager job_manager{thread_allocator, pool};
    TempDirectory directory;
    DiskFileSystem file_system{directory.path().c_str()};
    std::unique_ptr<BundleReader> bundle;
    ResourceLoader loader{threads, nullptr};
    std::unique_ptr<ResourceManager> manager = std::make_unique<ResourceManager>(loader);
    PhysicsSdk physics{job_manager, PhysicsSdkConfig{}};
    RenderWorldProxy proxy;
    FlowCallbackContext context;
    // The world's script environment (none unless a test makes one before load).
    LuaEnvironment *lua = nullptr;
    std::vector<u64> names;
    World *world = nullptr;
};

inline void put_u32(std::vector<u8> &bytes, u32 offset, u32 value) { std::memcpy(bytes.data() + offset, &value, 4); }
inline void put_f32(std::vector<u8> &bytes, u32 offset, f32 value) { std::memcpy(bytes.data() + offset, &value, 4); }
inline void put_id64(std::vector<u8> &bytes, u32 offset, u64 id)
{
    put_u32(bytes, offset, 1);
    std::memcpy(bytes.data() + offset + 8, &id, 8);
}
template <class T> T read_at(const FlowNodeRig::Flow &flow, u32 offset)
{
    T value;
    std::memcpy(&value, flow.instance.instance_data + offset, sizeof value);
    return value;
}
template <class T> void write_at(FlowNodeRig::Flow &flow, u32 offset, const T &value)
{
    std::memcpy(flow.instance.instance_data + offset, &value, sizeof value);
}

} // namespace ironfern::test
