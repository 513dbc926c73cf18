// The flow-variable nodes through the runtime's dispatch: defaults, the three scopes across a flow and its sub-flow
// and across two owners, setters that must not store, texts at the 127-character limit, identifiers from texts and
// names that hash alike.
#include "flow/flow_globals.h"
#include "flow/flow_value.h"
#include "flow/flow_variable_access.h"
#include "flow_nodes/flow_variable_nodes.h"
#include "foundation/id_string.h"

#include "flow_node_test_flows.h"
#include "support/flow_node_rig.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

namespace ironfern::test::flow_variable_nodes_test {

namespace types = flow_variable_node_types;

// Instance data: name text at NAME, scope at SCOPE, the setter's value at VALUE, the getter's at GOT.
constexpr u32 NAME = 40, SCOPE = 172, VALUE = 176, GOT = 308, DATA_SIZE = 440;

struct Kind {
    const char *name;
    u32 get, set;
    u32 size;
    // A value the setter stores and the getter gives back, as the slot holds it.
    std::vector<u8> sample;
    // What the getter writes with its name unconnected.
    std::vector<u8> unconnected;
};

template <class T> std::vector<u8> bytes(const T &value)
{
    std::vector<u8> out(sizeof(T));
    std::memcpy(out.data(), &value, sizeof(T));
    return out;
}

std::vector<u8> text_value(const std::string &text)
{
    FlowString value{};
    std::memcpy(value.text, text.data(), text.size() < 128 ? text.size() : 128);
    return bytes(value);
}

const std::vector<Kind> &kinds()
{
    static const std::vector<Kind> all = {
        {"bool", types::GET_BOOL_VARIABLE, types::SET_BOOL_VARIABLE, 4, bytes(u32(1)), bytes(u32(0))},
        {"float", types::GET_FLOAT_VARIABLE, types::SET_FLOAT_VARIABLE, 4, bytes(2.5f), bytes(0.0f)},
        {"vector3", types::GET_VECTOR3_VARIABLE, types::SET_VECTOR3_VARIABLE, 12, bytes(Vector3{1, -2, 3}),
         bytes(Vector3{0, 0, 0})},
        {"quaternion", types::GET_QUATERNION_VARIABLE, types::SET_QUATERNION_VARIABLE, 16,
         bytes(Quaternion{0.5f, 0.5f, 0.5f, 0.5f}), bytes(Quaternion::identity())},
        {"string", types::GET_STRING_VARIABLE, types::SET_STRING_VARIABLE, 132, text_value("door open"),
         text_value("")},
        {"int a", types::GET_INT_VARIABLE_A, types::SET_INT_VARIABLE_A, 4, bytes(i32(-7)), bytes(i32(0))},
        {"id", types::GET_ID_VARIABLE, types::SET_ID_VARIABLE, 16, bytes(FlowId64{1, 0, 0x1234567890abcdefull}),
         bytes(FlowId64{1, 0, 0})},
        {"int b", types::GET_INT_VARIABLE_B, types::SET_INT_VARIABLE_B, 4, bytes(i32(99)), bytes(i32(0))},
    };
    return all;
}

// Node 0 the setter (its done event to node 2, a probe), node 1 the getter. Either may have its name unconnected.
FlowDesc variable_flow(const Kind &kind, bool name_connected = true)
{
    FlowDesc flow;
    FlowNodeDesc set, get, probe;
    const u32 name = name_connected ? NAME : FLOW_WRITER_UNCONNECTED;
    set.type = kind.set;
    set.slots = {VALUE, name, SCOPE};
    set.output_events = {{flow_reference(2, 0)}};
    get.type = kind.get;
    get.slots = {name, SCOPE, GOT};
    probe.type = FLOW_PROBE;
    probe.output_events = {{}};
    flow.nodes = {set, get, probe};
    flow.instance_template.assign(DATA_SIZE, 0);
    return flow;
}

class FlowVariableNodesTest : public ::testing::Test {
protected:
    FlowVariableNodesTest()
    {
        flow_globals_init();
        register_flow_variable_nodes();
    }
    ~FlowVariableNodesTest() override { flow_globals_shutdown(); }

    static void put(FlowInstance &instance, u32 offset, const std::vector<u8> &value)
    {
        std::memcpy(instance.instance_data + offset, value.data(), value.size());
    }
    static void name(FlowInstance &instance, const std::string &text) { put(instance, NAME, text_value(text)); }
    static void scope(FlowInstance &instance, i32 scope) { put(instance, SCOPE, bytes(scope)); }
    static void set(FlowInstance &instance, const std::vector<u8> &value, u32 input_event = 0)
    {
        put(instance, VALUE, value);
        instance.evaluate_node(flow_reference(0, input_event));
    }
    static std::vector<u8> get(FlowInstance &instance, u32 size)
    {
        std::memset(instance.instance_data + GOT, 0xcd, 132);
        instance.evaluate_node(flow_reference(1, FLOW_PULLED));
        return std::vector<u8>(instance.instance_data + GOT, instance.instance_data + GOT + size);
    }
    static f32 get_float(FlowInstance &instance)
    {
        const std::vector<u8> value = get(instance, 4);
        f32 out;
        std::memcpy(&out, value.data(), 4);
        return out;
    }

    FlowNodeRig rig;
    FlowCallbackContext context;
};

TEST_F(FlowVariableNodesTest, EveryKindStoresAndGivesBackAndHasItsDefaults)
{
    for (const Kind &kind : kinds()) {
        SCOPED_TRACE(kind.name);
        FlowInstance &flow = rig.load(variable_flow(kind), &context).instance;
        name(flow, std::string("stored ") + kind.name);
        scope(flow, 2);
        rig.calls.clear();
        set(flow, kind.sample);
        EXPECT_EQ(rig.calls, (std::vector<FlowProbeCall>{{'t', 2, 0}})) << "the setter fires done";
        EXPECT_EQ(get(flow, kind.size), kind.sample);

        // A name never written reads as zero bits (an identifier value keeps its flag), and is now there.
        name(flow, std::string("never ") + kind.name);
        std::vector<u8> zero(kind.size, 0);
        if (kind.get == types::GET_ID_VARIABLE)
            zero = bytes(FlowId64{1, 0, 0});
        EXPECT_EQ(get(flow, kind.size), zero);

        // With the name unconnected the getter gives the kind's default (the identity for a quaternion), even
        // though variables exist, and the setter stores nothing and fires nothing.
        FlowInstance &unnamed = rig.load(variable_flow(kind, false), &context).instance;
        scope(unnamed, 2);
        EXPECT_EQ(get(unnamed, kind.size), kind.unconnected);
        rig.calls.clear();
        set(unnamed, kind.sample);
        EXPECT_TRUE(rig.calls.empty());
    }
}

TEST_F(FlowVariableNodesTest, SettersStoreNothingAndFireNothingOnInputOneOrAPull)
{
    const Kind &kind = kinds()[1];
    FlowInstance &flow = rig.load(variable_flow(kind), &context).instance;
    name(flow, "speed");
    scope(flow, 2);
    set(flow, bytes(1.0f));
    for (u32 input : {1u, FLOW_PULLED}) {
        rig.calls.clear();
        set(flow, bytes(5.0f), input);
        EXPECT_TRUE(rig.calls.empty()) << input;
        EXPECT_EQ(get_float(flow), 1.0f) << input;
    }
}

// The parent flow and its sub-flow each hold the variable flow; `other` is a second owner's flow.
TEST_F(FlowVariableNodesTest, ScopesSeparateInstancesShareContextsAndGlobalsReachEveryOwner)
{
    const Kind &kind = kinds()[1];
    const FlowResource *inner = rig.keep(write_flow(variable_flow(kind)).bytes, "inner");
    ASSERT_NE(inner, nullptr);
    FlowDesc outer_desc = variable_flow(kind);
    FlowNodeDesc sub;
    sub.type = FLOW_PROBE;
    sub.static_block = flow_subflow_prefix(0x1234);
    sub.output_events = {{}};
    outer_desc.nodes.push_back(sub);
    outer_desc.subflows = {3};
    const FlowResource *outer = rig.keep(write_flow(outer_desc).bytes, "outer");
    ASSERT_NE(outer, nullptr);
    const u32 extra = FlowResource::resolve_subflows(
        *outer, [](void *user, u64) { return static_cast<const FlowResource *>(user); }, const_cast<FlowResource *>(inner));
    std::vector<u64> data((DATA_SIZE + extra) / 8 + 1, 0);
    u8 *block = reinterpret_cast<u8 *>(data.data());
    std::memcpy(block, outer->instance_template(), DATA_SIZE);
    u8 *cursor = block + DATA_SIZE;
    FlowResource::layout_subflow_data(*outer, cursor, block);
    FlowResource::bind_subflow_data(*outer, block, &context, nullptr);
    FlowInstance parent;
    parent.resource = outer;
    parent.instance_data = block;
    parent.context = &context;
    FlowInstance child = parent.subflow_instance(0);
    ASSERT_NE(child.resource, nullptr);

    FlowCallbackContext other_context;
    FlowInstance &other = rig.load(variable_flow(kind), &other_context).instance;

    for (FlowInstance *flow : {&parent, &child, &other})
        name(*flow, "shared");
    const struct {
        i32 scope;
        // What the child and the other owner read after the parent wrote 3.
        f32 child_reads, other_reads;
    } cases[] = {{0, 0.0f, 0.0f}, {2, 3.0f, 0.0f}, {-5, 3.0f, 0.0f}, {1, 3.0f, 3.0f}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.scope);
        for (FlowInstance *flow : {&parent, &child, &other})
            scope(*flow, c.scope);
        set(parent, bytes(3.0f));
        EXPECT_EQ(get_float(parent), 3.0f);
        EXPECT_EQ(get_float(child), c.child_reads);
        EXPECT_EQ(get_float(other), c.other_reads);
        // The child's own write changes what the parent reads only when they share the scope.
        set(child, bytes(4.0f));
        EXPECT_EQ(get_float(parent), c.child_reads == 0.0f ? 3.0f : 4.0f);
        // Start the next case from clean variables.
        for (FlowInstance *flow : {&parent, &child, &other})
            set(*flow, bytes(0.0f));
    }
    other_context.destroy();
}

TEST_F(FlowVariableNodesTest, TextsKeep127CharactersAndIdentifiersMayBeGivenAsTexts)
{
    const Kind &string_kind = kinds()[4];
    FlowInstance &flow = rig.load(variable_flow(string_kind), &context).instance;
    name(flow, "long");
    scope(flow, 2);
    const std::string text127(127, 'x');
    set(flow, text_value(text127));
    EXPECT_EQ(get(flow, 132), text_value(text127));
    // A text filling all 128 bytes without a terminator is stored as its first 127 characters.
    set(flow, text_value(std::string(128, 'y')));
    EXPECT_EQ(get(flow, 132), text_value(std::string(127, 'y')));

    const Kind &id_kind = kinds()[6];
    FlowInstance &ids = rig.load(variable_flow(id_kind), &context).instance;
    name(ids, "target");
    scope(ids, 1);
    set(ids, text_value("units/crate")); // flag 0: a text
    EXPECT_EQ(get(ids, 16), bytes(FlowId64{1, 0, IdString64("units/crate").id}));
}

TEST_F(FlowVariableNodesTest, ValuesLongerThanTheDataLeftAtTheirSlotAreNeitherReadNorWritten)
{
    for (const Kind &kind : kinds()) {
        if (kind.size == 4)
            continue;
        SCOPED_TRACE(kind.name);
        // The getter's value slot and the setter's value slot four bytes before the end of the data.
        FlowDesc desc = variable_flow(kind);
        desc.nodes[0].slots[0] = DATA_SIZE - 4;
        desc.nodes[1].slots[2] = DATA_SIZE - 4;
        FlowInstance &flow = rig.load(desc, &context).instance;
        name(flow, std::string("edge ") + kind.name);
        scope(flow, 2);
        put(flow, DATA_SIZE - 4, {0x7a, 0x7a, 0x7a, 0x7a});
        rig.calls.clear();
        flow.evaluate_node(flow_reference(1, FLOW_PULLED));
        EXPECT_EQ(value_at<u32>(flow, DATA_SIZE - 4), 0x7a7a7a7au);
        flow.evaluate_node(flow_reference(0, 0));
        // A text is read up to the end of the data; longer values are not read at all.
        EXPECT_EQ(rig.calls.empty(), kind.get != types::GET_STRING_VARIABLE);
    }
}

TEST_F(FlowVariableNodesTest, TwoNamesWithOneIdString32ShareAVariable)
{
    ASSERT_EQ(IdString32("v21101").id, IdString32("v68018").id);
    FlowInstance &flow = rig.load(variable_flow(kinds()[5]), &context).instance;
    scope(flow, 0);
    name(flow, "v21101");
    set(flow, bytes(i32(42)));
    name(flow, "v68018");
    EXPECT_EQ(get(flow, 4), bytes(i32(42)));
}

// Getters and setters remember, per name slot, the name's id and where its variable was. Over random runs of many
// flows (more than the nodes remembered at once) they must reach the variable the plain lookup reaches, while names
// change (two of them spell one id, one is too long to remember), scopes change, other variables are added until
// the maps grow, values are written behind the nodes' backs and a context is emptied.
TEST_F(FlowVariableNodesTest, RememberedVariablesAreTheOnesThePlainLookupReaches)
{
    const Kind &kind = kinds()[1];
    FlowCallbackContext second;
    std::vector<FlowInstance *> flows;
    for (u32 i = 0; i < 100; ++i)
        flows.push_back(&rig.load(variable_flow(kind), i % 2 ? &context : &second).instance);
    const char *const names[] = {"speed", "v21101", "v68018", "a name too long to remember", ""};
    const i32 scopes[] = {0, 1, 2, -5};
    const auto plain = [](const FlowInstance &flow, i32 scope, const char *text) {
        return flow_variable(flow, &FlowVariableStores::float_variables, &FlowGlobalVariables::float_variables,
                             u32(scope), IdString32(text).id);
    };
    std::mt19937 random(156);
    for (u32 step = 0; step < 4000; ++step) {
        FlowInstance &flow = *flows[random() % 4 == 0 ? random() % flows.size() : random() % 3];
        const char *text = names[random() % 5];
        const i32 scope = scopes[random() % 4];
        name(flow, text);
        this->scope(flow, scope);
        SCOPED_TRACE(testing::Message() << "step " << step << " name '" << text << "' scope " << scope);
        const f32 value = f32(step);
        switch (random() % 6) {
        case 0:
        case 1:
            set(flow, bytes(value));
            ASSERT_EQ(*plain(flow, scope, text), value);
            break;
        case 2:
        case 3:
            *plain(flow, scope, text) = value;
            ASSERT_EQ(get_float(flow), value);
            break;
        case 4:
            for (u32 i = 0; i < 20; ++i)
                *plain(*flows[random() % flows.size()], scopes[random() % 4], std::to_string(random()).c_str()) = -1;
            break;
        default:
            if (random() % 8 == 0)
                second.destroy();
            ASSERT_EQ(get_float(flow), *plain(flow, scope, text));
            break;
        }
    }
    second.destroy();
}

// A setter remembers where its value lives; after any change that may have moved or freed it, the next set must
// land where the plain lookup looks (a write through a stale address would also trip the address checker). Each
// change is given the map holding the variable: the context's map of its scope, or the globals'.
TEST_F(FlowVariableNodesTest, ARememberedValueIsNotUsedAfterItsMapChanges)
{
    using Store = FlowScopedVariables<f32>;
    const u32 speed = IdString32("speed").id;
    struct Case {
        const char *what;
        void (*change)(FlowCallbackContext &context, FlowVariables<f32> &variables);
    } cases[] = {
        {"the map grows",
         [](FlowCallbackContext &, FlowVariables<f32> &variables) {
             for (u32 i = 0; i < 200; ++i)
                 variables.get_or_insert(1000 + i) = 1.0f;
         }},
        {"the store grows",
         [](FlowCallbackContext &c, FlowVariables<f32> &) {
             for (u64 i = 0; i < 200; ++i)
                 c.float_variables.get_or_insert(1000 + i).get_or_insert(1) = 1.0f;
         }},
        {"the name goes",
         [](FlowCallbackContext &, FlowVariables<f32> &variables) { variables.remove(IdString32("speed").id); }},
        {"the map is cleared", [](FlowCallbackContext &, FlowVariables<f32> &variables) { variables.clear(); }},
        {"the store is swapped",
         [](FlowCallbackContext &c, FlowVariables<f32> &) {
             Store empty(c.float_variables.allocator());
             c.float_variables.swap(empty);
         }},
        {"destroy()", [](FlowCallbackContext &c, FlowVariables<f32> &) { c.destroy(); }},
    };
    for (const Case &c : cases)
        for (const i32 scope : {0, 1, 2}) {
            SCOPED_TRACE(testing::Message() << c.what << ", scope " << scope);
            FlowInstance &flow = rig.load(variable_flow(kinds()[1]), &context).instance;
            name(flow, "speed");
            this->scope(flow, scope);
            set(flow, bytes(1.0f));
            const u64 key = scope == 0 ? u64(reinterpret_cast<uintptr_t>(flow.instance_data)) : 0;
            c.change(context, scope == 1 ? flow_global_variables()->float_variables
                                         : context.float_variables.get_or_insert(key));
            set(flow, bytes(2.0f));
            EXPECT_EQ(*flow_variable(flow, &FlowVariableStores::float_variables, &FlowGlobalVariables::float_variables,
                                     u32(scope), speed),
                      2.0f);
            EXPECT_EQ(get_float(flow), 2.0f);
            context.destroy();
            flow_global_variables()->float_variables.clear();
        }
}

} // namespace ironfern::test::flow_variable_nodes_test
