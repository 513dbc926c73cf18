// The property getters and setters over a recording component manager filed in a registry: what reaches the manager,
// what the value slot ends with, and what is logged when the entity lacks the component.
#include "entity/component_manager.h"
#include "entity/data_component.h"
#include "entity/entity_component_registry.h"
#include "entity/property_key.h"
#include "flow/flow_value.h"
#include "flow_nodes/entity_nodes.h"
#include "foundation/id_string.h"
#include "foundation/memory.h"
#include "foundation/temp_allocator.h"
#include "support/entity_manager_scope.h"
#include "support/flow_node_rig.h"
#include "support/log_lines.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdio>
#include <cstring>
#include <map>
#include <new>
#include <string>

namespace ironfern::test {
namespace entity_property_nodes_test {

namespace types = entity_node_types;

// Stores properties by key and lends what it stores; records every set.
class RecordingManager final : public ComponentManager {
public:
    struct Stored {
        PropertyType type = PropertyType::None;
        u32 bits = 0;
        std::vector<f32> floats;
        std::string text;
    };
    std::map<u32, Stored> properties;
    std::vector<std::pair<u32, Stored>> sets;

    u32 component_type() const override { return IdString32("recording").id; }
    u32 create(Entity, u32) override { return 1; }
    void destroy_all(Entity) override {}
    void destroy(u32) override {}
    void set_property(u32, u32 key, const PropertyValue &value) override
    {
        Stored stored;
        stored.type = value.type;
        if (value.type == PropertyType::Bool || value.type == PropertyType::Float)
            stored.bits = value.bits;
        if (value.type == PropertyType::FloatArray)
            stored.floats.assign(value.floats, value.floats + value.count);
        if (value.type == PropertyType::String)
            stored.text = value.text;
        sets.push_back({key, stored});
        properties[key] = stored;
    }
    PropertyValue get_property(u32, u32 key, Allocator &) override
    {
        const auto found = properties.find(key);
        if (found == properties.end())
            return PropertyValue::none();
        const Stored &s = found->second;
        PropertyValue value;
        value.type = s.type;
        if (s.type == PropertyType::FloatArray)
            value = PropertyValue::float_array(s.floats.data(), u32(s.floats.size()));
        else if (s.type == PropertyType::String)
            value = PropertyValue::string(s.text.c_str());
        else
            value.bits = s.bits;
        return value;
    }
    InstanceOwner instance_owner(u32) const override { return {}; }
    u32 lookup(Entity, u32) const override { return 1; }
    u32 first_instance(Entity) const override { return 1; }
    u32 next_instance(u32) const override { return 0; }
    void spawn(const Entity *, u32, const u32 *, const u32 *, const void *, u32) override {}
    void on_entities_spawned(const Entity *, u32, const u32 *) override {}
    void on_spawn_complete(const Entity *, u32) override {}
};

constexpr u32 ENTITY_AT = 40, COMPONENT_AT = 44, PATH_AT = 176, VALUE_AT = 308, TEMPLATE = 440;

class EntityPropertyNodesTest : public ::testing::Test {
protected:
    EntityPropertyNodesTest()
    {
        register_entity_nodes();
        bind_flow_entity_registry(&registry);
        entity = entity_manager()->create(nullptr);
        bare = entity_manager()->create(nullptr);
        registry.add_instance(&manager, entity, 7, IdString32("stats").id);
    }
    ~EntityPropertyNodesTest() override { bind_flow_entity_registry(nullptr); }

    // Node 0 of the type, its output event 0 to a probe.
    FlowNodeRig::Flow &load(u32 type)
    {
        FlowDesc desc;
        FlowNodeDesc node, probe;
        node.type = type;
        node.slots = {ENTITY_AT, COMPONENT_AT, PATH_AT, VALUE_AT};
        node.output_events = {{flow_reference(1, 0)}};
        probe.type = FLOW_PROBE;
        probe.output_events = {{}};
        desc.nodes = {node, probe};
        desc.instance_template.assign(TEMPLATE, 0);
        return rig.load(desc);
    }
    static void put_text(FlowNodeRig::Flow &flow, u32 at, const char *text)
    {
        FlowString value{};
        std::strncpy(value.text, text, sizeof value.text - 1);
        std::memcpy(flow.instance.instance_data + at, &value, sizeof value);
    }
    template <class T> static void put(FlowNodeRig::Flow &flow, u32 at, const T &value)
    {
        std::memcpy(flow.instance.instance_data + at, &value, sizeof value);
    }
    template <class T> static T get(const FlowNodeRig::Flow &flow, u32 at)
    {
        T value;
        std::memcpy(&value, flow.instance.instance_data + at, sizeof value);
        return value;
    }
    // Entity, component by text and path set; the node run through input event 0.
    void run(FlowNodeRig::Flow &flow, Entity subject, const char *component, const char *path)
    {
        put(flow, ENTITY_AT, subject);
        put_text(flow, COMPONENT_AT, component);
        put_text(flow, PATH_AT, path);
        rig.calls.clear();
        flow.instance.evaluate_node(flow_reference(0, 0));
    }
    bool fired() const { return !rig.calls.empty(); }

    EntityManagerScope entities;
    EntityComponentRegistry registry{*default_allocator()};
    RecordingManager manager;
    FlowNodeRig rig;
    Entity entity = NO_ENTITY, bare = NO_ENTITY;
};

TEST_F(EntityPropertyNodesTest, GettersCopyOnlyValuesOfTheirKindAndKeepTheirDefaultOtherwise)
{
    const u32 number = property_key_from_path("hp"), position = property_key_from_path("where.position"),
              rotation = property_key_from_path("turn"), name = property_key_from_path("name");
    manager.properties[number] = {PropertyType::Float, 0x3F800000u, {}, {}};
    manager.properties[position] = {PropertyType::FloatArray, 0, {1.0f, 2.0f, 3.0f}, {}};
    manager.properties[rotation] = {PropertyType::FloatArray, 0, {0.0f, 0.0f, 0.6f, 0.8f}, {}};
    manager.properties[name] = {PropertyType::String, 0, {}, "goblin"};
    struct Case {
        u32 type;
        const char *path;
        std::vector<f32> expected; // the value slot's floats
        const char *text;          // for the string node
    };
    const Case cases[] = {
        {types::GET_ENTITY_FLOAT_PROPERTY, "hp", {1.0f}, nullptr},
        // No conversion between bool and number: the number's bits.
        {types::GET_ENTITY_BOOL_PROPERTY, "hp", {1.0f}, nullptr},
        {types::GET_ENTITY_VECTOR_PROPERTY, "where.position", {1.0f, 2.0f, 3.0f}, nullptr},
        {types::GET_ENTITY_QUATERNION_PROPERTY, "turn", {0.0f, 0.0f, 0.6f, 0.8f}, nullptr},
        {types::GET_ENTITY_STRING_PROPERTY, "name", {}, "goblin"},
        // A number is no address: array and text getters keep their defaults.
        {types::GET_ENTITY_VECTOR_PROPERTY, "hp", {0.0f, 0.0f, 0.0f}, nullptr},
        {types::GET_ENTITY_QUATERNION_PROPERTY, "hp", {0.0f, 0.0f, 0.0f, 1.0f}, nullptr},
        {types::GET_ENTITY_STRING_PROPERTY, "hp", {}, ""},
        // Too few floats for a quaternion; a text is not a number.
        {types::GET_ENTITY_QUATERNION_PROPERTY, "where.position", {0.0f, 0.0f, 0.0f, 1.0f}, nullptr},
        {types::GET_ENTITY_FLOAT_PROPERTY, "name", {0.0f}, nullptr},
        // A property the component does not have.
        {types::GET_ENTITY_VECTOR_PROPERTY, "missing", {0.0f, 0.0f, 0.0f}, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.type));
        FlowNodeRig::Flow &flow = load(c.type);
        // A stale value in the slot shows the reset.
        const f32 stale[4] = {9.0f, 9.0f, 9.0f, 9.0f};
        put(flow, VALUE_AT, stale);
        put_text(flow, VALUE_AT, "stale");
        LogLines log;
        run(flow, entity, "stats", c.path);
        for (size_t i = 0; i < c.expected.size(); ++i)
            EXPECT_EQ(get<f32>(flow, VALUE_AT + 4 * u32(i)), c.expected[i]) << i;
        if (c.text)
            EXPECT_STREQ(get<FlowString>(flow, VALUE_AT).text, c.text);
        EXPECT_TRUE(log.errors.empty());
        EXPECT_FALSE(fired());
    }
    EXPECT_EQ(get<u32>(load(types::GET_ENTITY_BOOL_PROPERTY), VALUE_AT), 0u);
}

TEST_F(EntityPropertyNodesTest, EntityZeroGivesTheDefaultQuietlyAndAMissingComponentIsNamed)
{
    FlowNodeRig::Flow &flow = load(types::GET_ENTITY_VECTOR_PROPERTY);
    const f32 stale[3] = {9.0f, 9.0f, 9.0f};
    LogLines log;
    for (Entity subject : {NO_ENTITY, bare}) {
        put(flow, VALUE_AT, stale);
        run(flow, subject, "stats", "where.position");
        for (u32 i = 0; i < 3; ++i)
            EXPECT_EQ(get<f32>(flow, VALUE_AT + 4 * i), 0.0f);
    }
    ASSERT_EQ(log.errors.size(), 1u);
    EXPECT_EQ(log.errors[0], "Flow: Couldn't find entity component `stats` when trying to get vector property "
                             "`where.position`");
    // A hashed component name prints as its id; a float getter says so.
    FlowNodeRig::Flow &hashed = load(types::GET_ENTITY_FLOAT_PROPERTY);
    run(hashed, bare, "", "hp");
    const FlowId64 id{1, 0, IdString64("stats").id};
    put(hashed, COMPONENT_AT, id);
    hashed.instance.evaluate_node(flow_reference(0, 0));
    ASSERT_EQ(log.errors.size(), 3u);
    char expected[160];
    std::snprintf(expected, sizeof expected,
                  "Flow: Couldn't find entity component `#ID[%016llx]` when trying to get float property `hp`",
                  (unsigned long long)IdString64("stats").id);
    EXPECT_EQ(log.errors[2], expected);
    // The hashed id finds the component filed under its upper half.
    manager.properties[property_key_from_path("hp")] = {PropertyType::Float, 0x40000000u, {}, {}};
    put(hashed, ENTITY_AT, entity);
    hashed.instance.evaluate_node(flow_reference(0, 0));
    EXPECT_EQ(get<f32>(hashed, VALUE_AT), 2.0f);
}

TEST_F(EntityPropertyNodesTest, SettersHandTheManagerTheirValueAndFireOnlyWhenTheyReachIt)
{
    LogLines log;
    // Bool true is the number 1.0.
    FlowNodeRig::Flow &flag = load(types::SET_ENTITY_BOOL_PROPERTY);
    put(flag, VALUE_AT, 1u);
    run(flag, entity, "stats", "alive");
    ASSERT_EQ(manager.sets.size(), 1u);
    EXPECT_EQ(manager.sets[0].first, property_key_from_path("alive"));
    EXPECT_EQ(manager.sets[0].second.type, PropertyType::Float);
    EXPECT_EQ(manager.sets[0].second.bits, 0x3F800000u);
    EXPECT_TRUE(fired());
    // ...and the bool getter reads that number's bits.
    FlowNodeRig::Flow &reader = load(types::GET_ENTITY_BOOL_PROPERTY);
    run(reader, entity, "stats", "alive");
    EXPECT_EQ(get<u32>(reader, VALUE_AT), 0x3F800000u);

    FlowNodeRig::Flow &vector = load(types::SET_ENTITY_VECTOR_PROPERTY);
    put(vector, VALUE_AT, Vector3{1.0f, 2.0f, 3.0f});
    run(vector, entity, "stats", "where");
    EXPECT_EQ(manager.sets.back().second.floats, (std::vector<f32>{1.0f, 2.0f, 3.0f}));
    FlowNodeRig::Flow &quaternion = load(types::SET_ENTITY_QUATERNION_PROPERTY);
    put(quaternion, VALUE_AT, Quaternion{1.0f, 2.0f, 3.0f, 4.0f});
    run(quaternion, entity, "stats", "turn");
    EXPECT_EQ(manager.sets.back().second.floats, (std::vector<f32>{1.0f, 2.0f, 3.0f, 4.0f}));
    FlowNodeRig::Flow &text = load(types::SET_ENTITY_STRING_PROPERTY);
    put_text(text, VALUE_AT, "orc");
    run(text, entity, "stats", "name");
    EXPECT_EQ(manager.sets.back().second.text, "orc");
    EXPECT_EQ(manager.sets.size(), 4u);
    EXPECT_TRUE(log.errors.empty());

    // Entity 0 does nothing at all; a missing component logs its value and fires nothing.
    run(quaternion, NO_ENTITY, "stats", "turn");
    EXPECT_FALSE(fired());
    run(quaternion, bare, "stats", "turn");
    EXPECT_FALSE(fired());
    FlowNodeRig::Flow &number = load(types::SET_ENTITY_FLOAT_PROPERTY);
    put(number, VALUE_AT, 0.5f);
    run(number, bare, "stats", "hp");
    run(flag, bare, "stats", "alive");
    run(vector, bare, "stats", "where");
    run(text, bare, "stats", "name");
    EXPECT_EQ(manager.sets.size(), 4u);
    EXPECT_EQ(log.errors,
              (std::vector<std::string>{
                  "Flow: Couldn't find entity component `stats` when trying to set quaternion property `turn` to "
                  "`Quaternion(1.000000, 2.000000, 3.000000, 4.000000)`",
                  "Flow: Couldn't find entity component `stats` when trying to set float property `hp` to "
                  "`0.500000`",
                  "Flow: Couldn't find entity component `stats` when trying to set bool property `alive` to `true`",
                  "Flow: Couldn't find entity component `stats` when trying to set vector property `where` to "
                  "`Vector3(1.000000, 2.000000, 3.000000)`",
                  "Flow: Couldn't find entity component `stats` when trying to set string property `name` to `orc`",
              }));
}

TEST_F(EntityPropertyNodesTest, RepeatedRunsFollowEveryChangeOfTheirTextsAndOfTheRegistry)
{
    // Hashes of slot texts are remembered between runs: each run must still act on the texts and the components of
    // that run, as a node that hashes and looks up everything afresh does.
    const std::string long_a = std::string(40, 'a') + ".x", long_b = std::string(40, 'a') + ".y";
    const std::string longest = std::string(127, 'z');
    // What happens to the registry or the entity before a run.
    enum Change { KEEP, REMOVE, ADD, RENAME, MOVE, DESTROY };
    RecordingManager other;
    struct Step {
        const char *component;
        std::string path;
        Change before;
        RecordingManager *reaches; // the manager the set reaches, else null: the missing-component message
    };
    const Step steps[] = {
        {"stats", "hp", KEEP, &manager},
        {"stats", "hp", KEEP, &manager},
        {"stats", "mp", KEEP, &manager},
        {"stats", "hp", KEEP, &manager},
        {"other", "hp", KEEP, nullptr},
        {"stats", "hp", KEEP, &manager},
        // Texts alike in their first 32 bytes and beyond.
        {"stats", long_a, KEEP, &manager},
        {"stats", long_b, KEEP, &manager},
        {"stats", long_a, KEEP, &manager},
        {"stats", longest, KEEP, &manager},
        // Texts alike in their first 16 bytes and ending past them.
        {"stats", "abcdefghijklmno.x", KEEP, &manager},
        {"stats", "abcdefghijklmno.y", KEEP, &manager},
        {"stats", "abcdefghijklmno.x", KEEP, &manager},
        {"statsstatsst.a", "hp", KEEP, &manager},
        {"statsstatsst.b", "hp", KEEP, nullptr},
        {"statsstatsst.a", "hp", KEEP, &manager},
        {"stats", "hp", KEEP, &manager},
        {"stats", "hp", REMOVE, nullptr},
        {"stats", "hp", KEEP, nullptr},
        {"stats", "hp", ADD, &manager},
        {"stats", "hp", KEEP, &manager},
        {"stats", "hp", RENAME, nullptr},
        {"renamed", "hp", KEEP, &manager},
        {"stats", "hp", MOVE, &other},
        {"stats", "hp", KEEP, &other},
        {"stats", "hp", DESTROY, nullptr},
    };
    registry.add_instance(&manager, entity, 8, IdString32("statsstatsst.a").id);
    FlowNodeRig::Flow &setter = load(types::SET_ENTITY_FLOAT_PROPERTY);
    FlowNodeRig::Flow &getter = load(types::GET_ENTITY_FLOAT_PROPERTY);
    u32 value = 0;
    for (const Step &step : steps) {
        SCOPED_TRACE(std::string(step.component) + " " + step.path + " " + std::to_string(value));
        switch (step.before) {
        case KEEP: break;
        case REMOVE: registry.remove_instance(entity, 7); break;
        case ADD: registry.add_instance(&manager, entity, 7, IdString32("stats").id); break;
        case RENAME: registry.rename_instance(&manager, entity, 7, IdString32("renamed").id); break;
        case MOVE:
            registry.remove_instance(entity, 7);
            registry.add_instance(&other, entity, 7, IdString32("stats").id);
            break;
        case DESTROY: entity_manager()->destroy(entity); break;
        }
        LogLines log;
        put(setter, VALUE_AT, f32(++value));
        const size_t sets = manager.sets.size() + other.sets.size();
        run(setter, entity, step.component, step.path.c_str());
        run(getter, entity, step.component, step.path.c_str());
        EXPECT_EQ(fired(), false); // the getter fires nothing
        if (step.reaches) {
            ASSERT_EQ(manager.sets.size() + other.sets.size(), sets + 1);
            ASSERT_FALSE(step.reaches->sets.empty());
            EXPECT_EQ(step.reaches->sets.back().first, property_key_from_path(step.path.c_str()));
            EXPECT_EQ(step.reaches->sets.back().second.bits, std::bit_cast<u32>(f32(value)));
            EXPECT_EQ(get<f32>(getter, VALUE_AT), f32(value));
            EXPECT_TRUE(log.errors.empty());
        } else {
            EXPECT_EQ(manager.sets.size() + other.sets.size(), sets);
            EXPECT_EQ(get<f32>(getter, VALUE_AT), 0.0f);
            ASSERT_EQ(log.errors.size(), 2u);
            EXPECT_EQ(log.errors[1], "Flow: Couldn't find entity component `" + std::string(step.component) +
                                         "` when trying to get float property `" + step.path + "`");
        }
    }
    registry.remove_manager(&other);
}

TEST_F(EntityPropertyNodesTest, RepeatedRunsFollowTheInstanceOfAStorageManagerWhereverItMoves)
{
    // The instance a storage manager gave the entity is remembered between runs: each run must still reach the
    // entity's instance of that run, whatever was made, destroyed or compacted in the manager since.
    DataComponent data(*default_allocator(), *default_allocator());
    const Entity a = entity_manager()->create(nullptr), b = entity_manager()->create(nullptr);
    // The entity's instance is the last one whenever compaction runs, so that it moves.
    data.create(b, 1);
    data.create(b, 2);
    data.create(a, 7);
    registry.add_instance(&data, a, 7, IdString32("table").id);
    const u32 key = property_key_from_path("hp");
    auto holes = [&] {
        u32 free = 0;
        for (u32 i = 1; i < data.size(); ++i)
            free += data.instance_entities()[i] == NO_ENTITY;
        return free;
    };
    // A hole is made below the entity's instance (another entity's instance destroyed) a run before compaction
    // fills it, so that each of the two changes is seen by a run of its own.
    enum Change { KEEP, HOLE, COMPACT, REMAKE, REMAKE_ELSEWHERE, DROP };
    const Change steps[] = {KEEP, KEEP, HOLE,    COMPACT, KEEP,   REMAKE, KEEP, REMAKE_ELSEWHERE,
                            HOLE, KEEP, COMPACT, DROP,    REMAKE, KEEP};
    // One flow: a set, then a pull of a get through the same slots, which finds what the set remembered.
    FlowDesc desc;
    FlowNodeDesc setter, getter;
    setter.type = types::SET_ENTITY_FLOAT_PROPERTY;
    setter.slots = {ENTITY_AT, COMPONENT_AT, PATH_AT, VALUE_AT};
    setter.output_events = {{}};
    getter.type = types::GET_ENTITY_FLOAT_PROPERTY;
    getter.slots = {ENTITY_AT, COMPONENT_AT, PATH_AT, VALUE_AT + 4};
    desc.nodes = {setter, getter};
    desc.instance_template.assign(TEMPLATE, 0);
    FlowNodeRig::Flow &flow = rig.load(desc);
    put(flow, ENTITY_AT, a);
    put_text(flow, COMPONENT_AT, "table");
    put_text(flow, PATH_AT, "hp");
    u32 value = 0;
    for (const Change change : steps) {
        SCOPED_TRACE(std::to_string(value) + " after change " + std::to_string(change));
        switch (change) {
        case KEEP: break;
        case HOLE: {
            u32 below = 1;
            while (data.instance_entities()[below] != b)
                ++below;
            ASSERT_LT(below, data.lookup(a, 7));
            data.destroy(below);
            break;
        }
        case COMPACT:
            // The holes are filled by moving the last instances down.
            ASSERT_NE(holes(), 0u);
            while (holes() != 0)
                data.gc_step();
            break;
        case REMAKE:
            data.destroy(data.lookup(a, 7));
            data.create(a, 7);
            break;
        case REMAKE_ELSEWHERE:
            data.destroy(data.lookup(a, 7));
            data.create(b, 3);
            data.create(a, 7);
            break;
        case DROP: data.destroy(data.lookup(a, 7)); break;
        }
        LogLines log;
        const u32 before = data.lookup(a, 7);
        put(flow, VALUE_AT, f32(++value));
        flow.instance.evaluate_node(flow_reference(0, 0));
        flow.instance.evaluate_node(flow_reference(1, FLOW_PULLED));
        EXPECT_TRUE(log.errors.empty());
        if (change == DROP) {
            // Filed but without an instance: nothing is stored, the getter keeps its reset value.
            EXPECT_EQ(before, 0u);
            EXPECT_EQ(get<f32>(flow, VALUE_AT + 4), 0.0f);
        } else {
            TempAllocator temp;
            EXPECT_EQ(data.get_property(data.lookup(a, 7), key, temp).number, f32(value));
            EXPECT_EQ(get<f32>(flow, VALUE_AT + 4), f32(value));
        }
        // Nothing reached another entity's instance.
        for (u32 i = 1; i < data.size(); ++i) {
            TempAllocator temp;
            if (data.instance_entities()[i] == b)
                EXPECT_EQ(data.get_property(i, key, temp).type, PropertyType::None) << i;
        }
    }
    registry.remove_manager(&data);
}

TEST_F(EntityPropertyNodesTest, ARegistryMadeWhereAnotherWasAnswersForItself)
{
    // Made in the same place and changed as often, the second registry must not be taken for the first.
    RecordingManager first, second;
    alignas(EntityComponentRegistry) unsigned char storage[sizeof(EntityComponentRegistry)];
    FlowNodeRig::Flow &setter = load(types::SET_ENTITY_FLOAT_PROPERTY);
    put(setter, VALUE_AT, 1.0f);
    for (RecordingManager *owner : {&first, &second}) {
        auto *made = new (storage) EntityComponentRegistry(*default_allocator());
        made->add_instance(owner, entity, 7, IdString32("stats").id);
        bind_flow_entity_registry(made);
        run(setter, entity, "stats", "hp");
        bind_flow_entity_registry(nullptr);
        made->~EntityComponentRegistry();
    }
    EXPECT_EQ(first.sets.size(), 1u);
    EXPECT_EQ(second.sets.size(), 1u);
}

TEST_F(EntityPropertyNodesTest, RunsFollowTheRegistryBoundAtEachRun)
{
    // Two registries that both live and do not change: the set reaches the manager filed in the one bound.
    RecordingManager first, second;
    EntityComponentRegistry other(*default_allocator());
    registry.remove_instance(entity, 7);
    registry.add_instance(&first, entity, 7, IdString32("stats").id);
    other.add_instance(&second, entity, 7, IdString32("stats").id);
    FlowNodeRig::Flow &setter = load(types::SET_ENTITY_FLOAT_PROPERTY);
    put(setter, VALUE_AT, 1.0f);
    EntityComponentRegistry *bound[] = {&registry, &registry, &other, &other, &registry, nullptr, &other};
    size_t firsts = 0, seconds = 0;
    for (EntityComponentRegistry *each : bound) {
        LogLines log;
        bind_flow_entity_registry(each);
        run(setter, entity, "stats", "hp");
        firsts += each == &registry;
        seconds += each == &other;
        EXPECT_EQ(first.sets.size(), firsts);
        EXPECT_EQ(second.sets.size(), seconds);
        EXPECT_EQ(log.errors.size(), each ? 0u : 1u);
    }
}

TEST_F(EntityPropertyNodesTest, UnconnectedSlotsAndNoRegistryReachNothing)
{
    LogLines log;
    // Value unconnected: nothing set, nothing fired.
    FlowDesc desc;
    FlowNodeDesc node, probe;
    node.type = types::SET_ENTITY_FLOAT_PROPERTY;
    node.slots = {ENTITY_AT, COMPONENT_AT, PATH_AT, FLOW_WRITER_UNCONNECTED};
    node.output_events = {{flow_reference(1, 0)}};
    probe.type = FLOW_PROBE;
    probe.output_events = {{}};
    desc.nodes = {node, probe};
    desc.instance_template.assign(TEMPLATE, 0);
    FlowNodeRig::Flow &unconnected = rig.load(desc);
    run(unconnected, entity, "stats", "hp");
    EXPECT_FALSE(fired());
    // Without a registry every entity lacks every component.
    bind_flow_entity_registry(nullptr);
    FlowNodeRig::Flow &number = load(types::SET_ENTITY_FLOAT_PROPERTY);
    run(number, entity, "stats", "hp");
    EXPECT_FALSE(fired());
    EXPECT_TRUE(manager.sets.empty());
    EXPECT_EQ(log.errors.size(), 1u);
}

} // namespace entity_property_nodes_test
} // namespace ironfern::test
