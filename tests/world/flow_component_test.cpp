// The flow component in a world: without the flow runtime every instance stays without flow and every flow
// operation does nothing; with a recording stand-in of the runtime, instance data is built from the resource's
// template, entity events reach every flow newest first with a flush after each, links are written into the parent
// link, and a flow that destroys its own entity keeps its data until the component's call returns.
#include "entity/entity_manager.h"
#include "entity/entity_spawner.h"
#include "entity/property_key.h"
#include "flow/flow_instance.h"
#include "flow/flow_resource.h"
#include "foundation/id_string.h"
#include "foundation/job_manager.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/temp_allocator.h"
#include "foundation/thread_pool.h"
#include "foundation/thread_registry.h"
#include "render/render_world_proxy.h"
#include "resource/resource_loader.h"
#include "resource/resource_manager.h"
#include "scene/unit_manager.h"
#include "world/flow_component_manager.h"
#include "world/world.h"
#include "writers/entity_writer.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ironfern::flow_component_test {

// A compiled flow as the component reads it: the header (no nodes, no sub-flows), then a 48-byte template whose
// bytes are their offsets.
struct FakeFlow {
    alignas(8) u8 header_bytes[FlowResource::HEADER_SIZE] = {};
    u8 bytes[48];

    const FlowResource *header() const { return reinterpret_cast<const FlowResource *>(header_bytes); }

    explicit FakeFlow(u32 template_size)
    {
        const u32 template_offset = offsetof(FakeFlow, bytes);
        std::memcpy(header_bytes + FlowResource::TEMPLATE, &template_offset, 4);
        std::memcpy(header_bytes + FlowResource::TEMPLATE_SIZE, &template_size, 4);
        for (u32 i = 0; i < sizeof bytes; ++i)
            bytes[i] = u8(i);
    }
};

const u64 DOOR = IdString64("flows/door").id;
const u64 TINY = IdString64("flows/tiny").id;

class FlowWorldTest : public ::testing::Test {
public:
    FlowWorldTest()
    {
        create_unit_manager();
        create_entity_manager();
        set_log_sink(&FlowWorldTest::on_log, this);
        world = default_allocator()->make_new<World>(&manager, job_manager, proxy, nullptr, nullptr, nullptr, nullptr,
                                                     nullptr, WorldConfig{}, nullptr, nullptr, nullptr);
        WorldFlowActions actions = default_world_flow_actions();
        actions.user = this;
        actions.node_event = [](void *user, const FlowInstance &, u32 node) {
            static_cast<FlowWorldTest *>(user)->records.push_back("flush " + std::to_string(node));
        };
        world->set_flow_actions(actions);
    }
    ~FlowWorldTest() override
    {
        default_allocator()->make_delete(world);
        set_log_sink(nullptr, nullptr);
        destroy_entity_manager();
        destroy_unit_manager();
    }

    FlowComponentManager &flows()
    {
        return *static_cast<FlowComponentManager *>(world->component_manager(World::FLOW_COMPONENT));
    }

    // Replaces the runtime with one that knows DOOR and TINY and records what it is asked, naming instance data by
    // the instance id it belongs to.
    void record_runtime()
    {
        FlowComponentActions actions{};
        actions.user = this;
        actions.find_resource = [](void *user, ResourceManager &, u64 name) -> const FlowResource * {
            auto *self = static_cast<FlowWorldTest *>(user);
            return name == DOOR ? self->door.header() : name == TINY ? self->tiny.header() : nullptr;
        };
        actions.set_variable = [](void *user, const FlowInstance &flow, u32 id, u32 type, const void *value) {
            auto *self = static_cast<FlowWorldTest *>(user);
            u32 entity;
            std::memcpy(&entity, value, 4);
            self->records.push_back("variable " + self->name_of(flow) + " " + self->event_name(id) + " " +
                                    (type == IdString32("entity").id ? "entity " : "? ") + std::to_string(entity));
        };
        actions.trigger_event = [](void *user, const FlowInstance &flow, u32 event) {
            auto *self = static_cast<FlowWorldTest *>(user);
            self->records.push_back("trigger " + self->name_of(flow) + " " + self->event_name(event));
            // An immediate event queued by the flow shows where the component flushes.
            self->world->queue_flow_event(0.0f, flow, u32(self->records.size()));
            if (self->on_trigger)
                self->on_trigger(flow);
        };
        actions.get_output = [](void *user, const FlowInstance &flow, u32 name, u32 &out_type) -> void * {
            auto *self = static_cast<FlowWorldTest *>(user);
            if (self->on_trigger)
                self->on_trigger(flow);
            out_type = name;
            return flow.instance_data + 40;
        };
        flows().set_actions(actions);
    }

    Entity spawn_with_flows(const std::vector<std::pair<u32, u64>> &instances)
    {
        test::EntityWriter writer;
        writer.entity();
        test::EntityWriter::Component &component = writer.component(IdString32("flow").id);
        u64 guid = 1;
        for (auto [id, name] : instances)
            component.instance(0, guid++, id).data(test::flow_record(name));
        const std::vector<u8> bytes = writer.bytes();
        Array<u32> entities(*default_allocator());
        world->entity_spawner()->spawn(bytes.data(), bytes.size(), world, nullptr, nullptr, entities, nullptr, nullptr);
        return entities.size() ? entities[0] : NO_ENTITY;
    }

    // "id N" for the data of a live instance, "gone" for data no instance holds.
    std::string name_of(const FlowInstance &flow)
    {
        for (u32 i = 1; i < flows().size(); ++i)
            if (flows().instance_data(i) == flow.instance_data && flow.instance_data)
                return "id " + std::to_string(flows().instance_owner(i).id);
        return "gone";
    }
    static std::string event_name(u32 id)
    {
        for (const char *name : {"entity_spawned", "entity_unspawned", "open"})
            if (IdString32(name).id == id)
                return name;
        return "?";
    }
    std::vector<std::string> take_records()
    {
        std::vector<std::string> out;
        out.swap(records);
        return out;
    }

    static void on_log(LogLevel level, const char *category, const char *text, void *user)
    {
        if (level == LogLevel::Error)
            static_cast<FlowWorldTest *>(user)->errors.push_back(std::string(category) + ": " + text);
    }

    ProxyAllocator thread_allocator{"flow_component_test_threads", *default_allocator(), 1};
    ThreadRegistry threads{thread_allocator, "main"};
    ThreadPool pool{thread_allocator, 1, threads, 0};
    JobManager job_manager{thread_allocator, pool};
    ResourceLoader loader{threads, nullptr};
    ResourceManager manager{loader};
    RenderWorldProxy proxy;
    World *world = nullptr;
    FakeFlow door{48};
    FakeFlow tiny{16};
    std::vector<std::string> records;
    std::vector<std::string> errors;
    std::function<void(const FlowInstance &)> on_trigger;
};

using Records = std::vector<std::string>;

TEST_F(FlowWorldTest, WithoutTheFlowRuntimeEveryFlowOperationDoesNothing)
{
    ASSERT_NE(world->component_manager(World::FLOW_COMPONENT), nullptr);
    EXPECT_EQ(world->entity_spawner()->component_manager(IdString32("flow").id), &flows());
    const Entity entity = spawn_with_flows({{1, DOOR}});
    const u32 instance = flows().lookup(entity, 1);
    ASSERT_NE(instance, 0u);
    EXPECT_EQ(flows().flow_resource(instance), nullptr);
    const u32 key = property_key_from_path("flow");
    for (const char *value : {"", "flows/door"}) {
        flows().set_property(instance, key, PropertyValue::string(value));
        EXPECT_EQ(flows().instance_data(instance), nullptr) << value;
    }
    TempAllocator temp;
    EXPECT_EQ(flows().get_property(instance, key, temp).type, PropertyType::None);

    // An event the world queued stays queued: nothing ran, so nothing is flushed.
    world->queue_flow_event(0.0f, FlowInstance{}, 7);
    const FlowInstance caller{door.header(), door.bytes, &world->flow_context()};
    for (u32 target : {0u, instance, 999u}) {
        flows().trigger_flow_event(target, IdString32("open").id);
        u32 type = 123;
        EXPECT_EQ(flows().flow_variable(target, IdString32("open").id, type), nullptr);
        EXPECT_EQ(type, 0u);
        FlowInstance out;
        out.entity = 55;
        EXPECT_EQ(flows().link_to_caller(caller, out, 1, target, 3), 0u);
        EXPECT_EQ(out.entity, 55u);
        flows().set_parent_flow(target, &door, door.bytes, nullptr, 3);
    }
    flows().send_entity_unspawned(entity);
    EXPECT_EQ(world->flow_events().immediate_count(), 1u);
    world->update_components();
    entity_manager()->destroy(entity);
    EXPECT_EQ(flows().first_instance(entity), 0u);
    EXPECT_TRUE(records.empty());
    EXPECT_TRUE(errors.empty());
}

TEST_F(FlowWorldTest, EntityEventsReachEveryFlowNewestFirstEachFollowedByAFlush)
{
    record_runtime();
    const Entity entity = spawn_with_flows({{1, DOOR}, {2, DOOR}});
    ProxyAllocator &memory = flows().allocator();
    const u64 data_bytes = memory.allocated_size(flows().instance_data(flows().lookup(entity, 1))) +
                           memory.allocated_size(flows().instance_data(flows().lookup(entity, 2)));
    const u64 held = memory.total_allocated();
    const std::string value = std::to_string(entity);
    EXPECT_EQ(take_records(),
              (Records{"variable id 2 entity_spawned entity " + value, "trigger id 2 entity_spawned", "flush 2",
                       "variable id 1 entity_spawned entity " + value, "trigger id 1 entity_spawned", "flush 5"}));

    // Sent on its own, "entity_unspawned" leaves the instances and their flows.
    flows().send_entity_unspawned(entity);
    EXPECT_EQ(take_records(),
              (Records{"variable id 2 entity_unspawned entity " + value, "trigger id 2 entity_unspawned", "flush 2",
                       "variable id 1 entity_unspawned entity " + value, "trigger id 1 entity_unspawned", "flush 5"}));
    EXPECT_NE(flows().instance_data(flows().lookup(entity, 1)), nullptr);

    // Destroying the entity: each flow hears it while its instance is still there, then the data goes.
    entity_manager()->destroy(entity);
    EXPECT_EQ(take_records(),
              (Records{"variable id 2 entity_unspawned entity " + value, "trigger id 2 entity_unspawned", "flush 2",
                       "variable id 1 entity_unspawned entity " + value, "trigger id 1 entity_unspawned", "flush 5"}));
    EXPECT_EQ(flows().first_instance(entity), 0u);
    EXPECT_EQ(held - memory.total_allocated(), data_bytes);
}

TEST_F(FlowWorldTest, TheFlowPropertyBuildsAndTearsDownInstanceData)
{
    record_runtime();
    const Entity entity = spawn_with_flows({{1, 0}});
    take_records();
    const u32 instance = flows().lookup(entity, 1);
    const u32 key = property_key_from_path("flow");
    const u64 before = flows().allocator().total_allocated();

    flows().set_property(instance, key, PropertyValue::string("flows/door"));
    ASSERT_EQ(flows().flow_resource(instance), door.header());
    // The template's bytes past the header; the header names no parent, whatever the template held there.
    EXPECT_EQ(std::memcmp(flows().instance_data(instance) + 40, door.bytes + 40, 8), 0);
    const u8 zeros[40] = {};
    EXPECT_EQ(std::memcmp(flows().instance_data(instance), zeros, 40), 0);
    EXPECT_GT(flows().allocator().total_allocated(), before);

    struct Case {
        const char *value;
        u32 errors;
    };
    const Case cases[] = {
        {"", 0},               // removes the flow
        {"flows/unloaded", 0}, // no such resource
        {"flows/tiny", 1},     // a template that cannot hold the parent link
    };
    for (const Case &c : cases) {
        flows().set_property(instance, key, PropertyValue::string("flows/door"));
        errors.clear();
        flows().set_property(instance, key, PropertyValue::string(c.value));
        EXPECT_EQ(flows().instance_data(instance), nullptr) << c.value;
        EXPECT_EQ(flows().flow_resource(instance), nullptr) << c.value;
        EXPECT_EQ(flows().allocator().total_allocated(), before) << c.value;
        EXPECT_EQ(errors.size(), c.errors) << c.value;
    }
    // Another key, or a value that is not a string, changes nothing.
    flows().set_property(instance, key, PropertyValue::string("flows/door"));
    flows().set_property(instance, property_key_from_path("script"), PropertyValue::string(""));
    flows().set_property(instance, key, PropertyValue::from_float(0.0f));
    EXPECT_NE(flows().instance_data(instance), nullptr);
    EXPECT_TRUE(take_records().empty());
}

TEST_F(FlowWorldTest, TriggersOutputsAndLinksReachTheInstancesFlow)
{
    record_runtime();
    const Entity entity = spawn_with_flows({{1, DOOR}});
    take_records();
    const u32 instance = flows().lookup(entity, 1);
    u8 *data = flows().instance_data(instance);

    flows().trigger_flow_event(instance, IdString32("open").id);
    EXPECT_EQ(take_records(), (Records{"trigger id 1 open", "flush 1"}));

    u32 type = 0;
    EXPECT_EQ(flows().flow_variable(instance, 42, type), data + 40);
    EXPECT_EQ(type, 42u);

    // The caller's three words and the node go into the parent link; the owner word stays.
    int caller_resource, caller_data, caller_context;
    const FlowInstance caller{reinterpret_cast<const FlowResource *>(&caller_resource), reinterpret_cast<u8 *>(&caller_data),
                              reinterpret_cast<FlowCallbackContext *>(&caller_context)};
    FlowInstance out;
    EXPECT_EQ(flows().link_to_caller(caller, out, 77, instance, 9), 9u);
    EXPECT_EQ(out.resource, door.header());
    EXPECT_EQ(out.instance_data, data);
    EXPECT_EQ(out.context, &world->flow_context());
    EXPECT_EQ(out.entity, 77u);
    const void *words[4];
    u32 node;
    std::memcpy(words, data, 32);
    std::memcpy(&node, data + 32, 4);
    EXPECT_EQ(words[0], &caller_resource);
    EXPECT_EQ(words[1], &caller_data);
    EXPECT_EQ(words[2], &caller_context);
    // No unit: the owner word the component cleared when it built the data.
    EXPECT_EQ(words[3], nullptr);
    EXPECT_EQ(node, 9u);

    // The level's link clears the owner.
    flows().set_parent_flow(instance, &door, door.bytes, &caller_context, 4);
    std::memcpy(words, data, 32);
    std::memcpy(&node, data + 32, 4);
    EXPECT_EQ(words[0], &door);
    EXPECT_EQ(words[1], door.bytes);
    EXPECT_EQ(words[2], &caller_context);
    EXPECT_EQ(words[3], nullptr);
    EXPECT_EQ(node, 4u);
}

TEST_F(FlowWorldTest, EventsQueuedByAnInstancesFlowGoWithItsData)
{
    record_runtime();
    const Entity entity = spawn_with_flows({{1, DOOR}, {2, DOOR}});
    take_records();
    const u32 first = flows().lookup(entity, 1), second = flows().lookup(entity, 2);
    FlowInstance flow{door.header(), flows().instance_data(first)};
    FlowInstance other{door.header(), flows().instance_data(second)};
    // Timed and immediate events of the flow, one of them from a sub-flow's data inside the block.
    world->queue_flow_event(2.0f, flow, 1);
    FlowInstance inner = flow;
    inner.instance_data += 40;
    world->queue_flow_event(3.0f, inner, 2);
    world->queue_flow_event(0.0f, flow, 3);
    world->queue_flow_event(2.0f, other, 4);
    flows().set_property(first, property_key_from_path("flow"), PropertyValue::string(""));
    ASSERT_EQ(world->flow_events().timed_count(), 1u);
    EXPECT_EQ(world->flow_events().timed_event(0).node, 4u);
    EXPECT_EQ(world->flow_events().immediate_count(), 0u);
    // Destroying the entity drops the other flow's.
    entity_manager()->destroy(entity);
    EXPECT_EQ(world->flow_events().timed_count(), 0u);
}

TEST_F(FlowWorldTest, AFlowThatDestroysItsEntityKeepsItsDataUntilTheCallReturns)
{
    record_runtime();
    struct Case {
        const char *operation;
        std::function<void(FlowWorldTest &, Entity)> run;
    };
    const Case cases[] = {
        {"trigger_flow_event",
         [](FlowWorldTest &t, Entity e) { t.flows().trigger_flow_event(t.flows().lookup(e, 1), 1); }},
        {"entity_spawned", [](FlowWorldTest &t, Entity e) { t.flows().send_entity_spawned(&e, 1); }},
        {"flow_variable",
         [](FlowWorldTest &t, Entity e) {
             u32 type = 0;
             // The output's storage went with the flow: none is handed out.
             EXPECT_EQ(t.flows().flow_variable(t.flows().lookup(e, 1), 3, type), nullptr);
             EXPECT_EQ(type, 0u);
         }},
    };
    // The first pass grows what the component keeps (its entity map, its list of deferred frees); the later ones
    // must give back every block they take.
    u64 before = 0;
    for (u32 pass = 0; pass < 2; ++pass)
        for (const Case &c : cases) {
            SCOPED_TRACE(c.operation);
            if (pass == 1 && before == 0)
                before = flows().allocator().total_allocated();
            const Entity entity = spawn_with_flows({{1, DOOR}, {2, DOOR}});
            take_records();
            bool destroyed = false;
            on_trigger = [&](const FlowInstance &flow) {
                if (destroyed)
                    return;
                destroyed = true;
                entity_manager()->destroy(entity);
                // The runtime goes on with the node that destroyed the entity: its data must still be there.
                std::memset(flow.instance_data, 0x5a, 48);
            };
            c.run(*this, entity);
            on_trigger = nullptr;
            EXPECT_TRUE(destroyed);
            EXPECT_EQ(flows().first_instance(entity), 0u);
            if (pass == 1) {
                EXPECT_EQ(flows().allocator().total_allocated(), before);
            }
        }
}

TEST_F(FlowWorldTest, SpawnDataTooShortForItsNamesIsRefused)
{
    record_runtime();
    const Entity entities[] = {entity_manager()->create(world)};
    const u32 indices[] = {0, 0};
    const u32 ids[] = {1, 2};
    const u8 data[12] = {};
    flows().spawn(entities, 2, indices, ids, data, sizeof data);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("too few"), std::string::npos) << errors[0];
    EXPECT_EQ(flows().first_instance(entities[0]), 0u);
}

} // namespace ironfern::flow_component_test
