// The script nodes run through the runtime's dispatch against a real Lua environment, whose "lua" resources come
// from a resource manager so that their generation can change; probes stand behind the output events.
#include "flow_nodes/script_nodes.h"

#include "flow/flow_globals.h"
#include "flow/flow_value.h"
#include "foundation/id_string.h"
#include "scene/unit_manager.h"
#include "script/lua_environment.h"
#include "script/lua_resource_fixture.h"
#include "script/lua_resource_loader.h"
#include "support/flow_node_rig.h"
#include "writers/script_node_writer.h"

#include <gtest/gtest.h>
#include <lua.hpp>

#include <cstring>
#include <string>

namespace ironfern::test {
namespace {

using script_test::LuaLogRecorder;
using script_test::LuaResources;

// The type numbers used in input, output and argument records. Type 0 has no name here and marks a
// record as untyped.
constexpr u32 FLOAT = 5, BOOL = 6, STRING = 7, ID64 = 8, VECTOR3 = 4, UNIT = 1, INTEGER = 10;

// Tests fill a FlowDesc, load it through the rig with the shared context and trigger node 0. What
// happened is then read from Lua globals, the probes' calls, the instance data, the error count
// and the log.
class ScriptNodesTest : public ::testing::Test {
protected:
    ScriptNodesTest()
    {
        register_script_nodes();
        // The options are global, so they are reset here and again in the destructor; a test that
        // changes them does not affect the next one.
        flow_security_options() = FlowSecurityOptions{};
        // One resource for each reload a test may ask for, because reload_lua() uses one up each
        // time.
        for (u32 i = 0; i < RELOADS; ++i)
            resources.add("scripts/" + std::to_string(i), "return 1");
        resources.load();
        // The resources must be loaded before this, since the environment is made from their
        // manager.
        environment = default_allocator()->make_new<LuaEnvironment>(resources.manager());
        state = environment->state();
        // The fixture itself is the user pointer, through which count_error finds the counter.
        environment->set_error_callback(&count_error, this);
        context.lua_state = state;
        lua_register(state, "vec", &push_vector3);
    }
    ~ScriptNodesTest() override
    {
        // The context goes while its Lua state still exists. The resources are a member and are
        // destroyed after this body, so their manager outlives the environment.
        context.destroy();
        default_allocator()->make_delete(environment);
        flow_security_options() = FlowSecurityOptions{};
    }

    // Runs code in the global environment and then empties the whole stack, so a caller must not
    // keep anything on it. The assertion leaves just this helper; the test itself goes on after a
    // failure.
    void lua(const char *code)
    {
        ASSERT_EQ(luaL_dostring(state, code), 0) << lua_tostring(state, -1);
        lua_settop(state, 0);
    }
    // The global's value as text ("nil" and the like for values that are not strings or numbers).
    std::string global(const char *name)
    {
        lua_getglobal(state, name);
        // lua_isstring also accepts numbers, and lua_tostring converts the copy on the stack, not
        // the global. A boolean comes back as "boolean". The text is copied before the pop, after
        // which Lua may free it.
        std::string out = lua_isstring(state, -1) ? lua_tostring(state, -1) : luaL_typename(state, -1);
        lua_pop(state, 1);
        return out;
    }
    // A change of the "lua" resources, as a reload makes one.
    void reload_lua()
    {
        ASSERT_LT(m_reloads, RELOADS);
        const std::string name = "scripts/" + std::to_string(m_reloads++);
        // Unloading one resource is enough to count as a change; none has to be loaded in its
        // place.
        ASSERT_TRUE(resources.manager()->unload(lua_resource_type(), IdString64(name.c_str()).id, nullptr));
    }
    static constexpr u32 RELOADS = 6;
    u32 m_reloads = 0;

    static int push_vector3(lua_State *L)
    {
        // Reads the three arguments by position and leaves the vector on top; the returned 1 tells
        // Lua that there is one result.
        LuaStack::from_top(L).push_vector3(f32(lua_tonumber(L, 1)), f32(lua_tonumber(L, 2)), f32(lua_tonumber(L, 3)));
        return 1;
    }
    // Static, because the callback is a plain function pointer.
    static void count_error(LuaStack *, void *user) { ++static_cast<ScriptNodesTest *>(user)->errors; }

    template <class T> static T at(const FlowNodeRig::Flow &flow, u32 offset)
    {
        T value;
        // Copying avoids reading a type through a byte pointer that may not be aligned for it.
        std::memcpy(&value, flow.instance.instance_data + offset, sizeof value);
        return value;
    }
    // Use it before the flow is loaded, as it changes the template and not an instance. The
    // template must already be large enough for the offset.
    template <class T> static void put(std::vector<u8> &bytes, u32 offset, const T &value)
    {
        std::memcpy(bytes.data() + offset, &value, sizeof value);
    }

    // Node 0 the given node, nodes 1..3 probes (the targets of output events 0..2).
    static FlowDesc with_probes(const FlowNodeDesc &node, u32 template_size)
    {
        FlowDesc flow;
        flow.nodes.push_back(node);
        for (int i = 0; i < 3; ++i) {
            FlowNodeDesc probe;
            probe.type = FLOW_PROBE;
            // One output event without targets, so nothing runs on past a probe.
            probe.output_events = {{}};
            flow.nodes.push_back(probe);
        }
        flow.instance_template.assign(template_size, 0);
        return flow;
    }

    FlowNodeRig rig;
    LuaResources resources;
    LuaEnvironment *environment = nullptr;
    lua_State *state = nullptr;
    FlowCallbackContext context;
    u32 errors = 0;
};

// Output event n leads to input 0 of node n + 1, so a probe call {'t', 2, 0} means that event 1
// fired.
const std::vector<u32> TARGETS[] = {{flow_reference(1, 0)}, {flow_reference(2, 0)}, {flow_reference(3, 0)}};

// Data: cache at 40 (two records), area 64, inputs 72 (float) and 76 (string, 132 bytes), outputs 208 (float),
// 212 (string), 344 (IdString64), 360 (Vector3), 372 (unit), 376 (bool); 380 bytes.
LuaFunctionNodeDesc full_function(const LuaFunctionReference &first, const LuaFunctionReference &second = {0, "f2"})
{
    // The offsets follow one another without gaps: the strings take 132 bytes, so 76 + 132 = 208
    // and 212 + 132 = 344, then 344 + 16 = 360, 360 + 12 = 372, and the last word ends at 380.
    LuaFunctionNodeDesc desc;
    desc.cache = 40;
    desc.area = 64;
    desc.functions = {first, second};
    // The last two inputs must not reach Lua: "loose" has a type but no connection, "untyped" has
    // an offset but type 0.
    desc.inputs = {{FLOAT, 72, "speed"}, {STRING, 76, "label"}, {FLOAT, FLOW_WRITER_UNCONNECTED, "loose"},
                   {0, 72, "untyped"}};
    desc.outputs = {{FLOAT, 208, "rate"}, {STRING, 212, "text"}, {ID64, 344, "key"},
                    {VECTOR3, 360, "where"}, {UNIT, 372, "who"}, {BOOL, 376, "flag"}};
    // The first two names are the special events, which fire unless the function's table holds
    // them back; "extra" fires when the table sets it to true. The names differ in case alone, so
    // the lookup has to respect case.
    desc.events = {"out", "Out", "extra"};
    desc.event_targets = {TARGETS[0], TARGETS[1], TARGETS[2]};
    return desc;
}

// The template holds the starting values that tests compare against: speed 2.5, label "ramp" and
// rate 7.5. An output that still reads 7.5 was not written.
FlowDesc full_flow(const LuaFunctionReference &first, const LuaFunctionReference &second = {0, "f2"})
{
    FlowDesc flow;
    flow.nodes.push_back(lua_function_node(full_function(first, second)));
    for (int i = 0; i < 3; ++i) {
        FlowNodeDesc probe;
        probe.type = FLOW_PROBE;
        probe.output_events = {{}};
        flow.nodes.push_back(probe);
    }
    flow.instance_template.assign(380, 0);
    // The cache needs its own starting contents, so the zeroed template is not enough; one record
    // for each of the two functions.
    const std::vector<u8> cache = lua_function_cache(2);
    std::memcpy(flow.instance_template.data() + 40, cache.data(), cache.size());
    const f32 speed = 2.5f, rate = 7.5f;
    std::memcpy(flow.instance_template.data() + 72, &speed, 4);
    // The characters of a string begin 4 bytes into it, 76 + 4 = 80; the 5 bytes include the
    // terminator.
    std::memcpy(flow.instance_template.data() + 80, "ramp", 5);
    std::memcpy(flow.instance_template.data() + 208, &rate, 4);
    return flow;
}

TEST_F(ScriptNodesTest, LuaFunctionPassesItsInputsAndMapsTheResultOntoOutputsAndEvents)
{
    // The function keeps what it was given in globals and returns the global "result", so later
    // steps change the outcome by setting that global without resolving the function again.
    lua("function f(inputs, area) calls = (calls or 0) + 1 seen = inputs seen_area = area return result end");
    FlowNodeRig::Flow &flow = rig.load(full_flow({0, "f"}), &context);
    FlowInstance &instance = flow.instance;

    // Nothing returned: the two special events fire, in order, and the outputs keep their values.
    instance.evaluate_node(flow_reference(0, 0));
    EXPECT_EQ(global("calls"), "1");
    EXPECT_EQ(rig.calls, (std::vector<FlowProbeCall>{{'t', 1, 0}, {'t', 2, 0}}));
    EXPECT_EQ(at<f32>(flow, 208), 7.5f);
    EXPECT_EQ(at<u32>(flow, 372), 0u);
    // Counted with pairs, since the length operator does not count named fields.
    lua("n = 0 for k, v in pairs(seen) do n = n + 1 end");
    EXPECT_EQ(global("n"), "2") << "only connected, typed inputs are passed";
    lua("speed, label = seen.speed, seen.label");
    EXPECT_EQ(global("speed"), "2.5");
    EXPECT_EQ(global("label"), "ramp");
    lua_getglobal(state, "seen_area");
    // The area arrives as a light userdata that points straight into this instance's data.
    EXPECT_EQ(lua_touserdata(state, -1), instance.instance_data + 64);
    lua_pop(state, 1);

    // A table sets outputs by type and events by name: false holds back a special event, true fires another;
    // unknown fields are ignored.
    rig.calls.clear();
    // Here "Out" is held back and "extra" is asked for, which gives events 0 and 2, that is nodes
    // 1 and 3. The flag is the number 1, which is true in Lua, and the text is longer than its
    // slot.
    lua("result = { Out = false, extra = true, rate = 3, text = string.rep('x', 200), key = 'door', "
        "where = vec(1, 2, 3), flag = 1, stranger = 5 }");
    instance.evaluate_node(flow_reference(0, 0));
    EXPECT_EQ(rig.calls, (std::vector<FlowProbeCall>{{'t', 1, 0}, {'t', 3, 0}}));
    EXPECT_EQ(at<f32>(flow, 208), 3.0f);
    const FlowString text = at<FlowString>(flow, 212);
    // The 200 characters are cut to 127, which leaves room for the terminator in 128 bytes.
    EXPECT_EQ(std::string(text.text), std::string(127, 'x'));
    FlowId64 key = at<FlowId64>(flow, 344);
    EXPECT_NE(key.hashed, 0u);
    EXPECT_EQ(key.id, IdString64("door").id);
    const f32 *where = reinterpret_cast<const f32 *>(flow.instance.instance_data + 360);
    EXPECT_EQ(where[0], 1.0f);
    EXPECT_EQ(where[2], 3.0f);
    EXPECT_EQ(at<u32>(flow, 376), 1u);

    // Number keys (in the array part or not) name nothing here; the named fields beside them still count.
    rig.calls.clear();
    lua("result = { 'first', [7] = true, rate = 4, Out = false }");
    instance.evaluate_node(flow_reference(0, 0));
    EXPECT_EQ(rig.calls, (std::vector<FlowProbeCall>{{'t', 1, 0}}));
    EXPECT_EQ(at<f32>(flow, 208), 4.0f);
    // Puts the rate back to 3, the value the next step expects to find unchanged.
    lua("result = { rate = 3 }");
    instance.evaluate_node(flow_reference(0, 0));

    // Another result: a number changes nothing.
    rig.calls.clear();
    lua("result = 5");
    instance.evaluate_node(flow_reference(0, 0));
    EXPECT_EQ(rig.calls, (std::vector<FlowProbeCall>{{'t', 1, 0}, {'t', 2, 0}}));
    EXPECT_EQ(at<f32>(flow, 208), 3.0f);

    // A Lua error is reported; the events still true fire.
    rig.calls.clear();
    lua("function f() error('broken') end");
    // The node keeps the function it resolved earlier. Without a change of the Lua resources it
    // would go on calling the old f and no error would come.
    reload_lua();
    instance.evaluate_node(flow_reference(0, 0));
    EXPECT_EQ(errors, 1u);
    EXPECT_EQ(rig.calls, (std::vector<FlowProbeCall>{{'t', 1, 0}, {'t', 2, 0}}));
    // The error path must leave the stack as balanced as a normal call does.
    EXPECT_EQ(lua_gettop(state), 0);
}

TEST_F(ScriptNodesTest, LuaFunctionInputEventsPickTheirFunctionAndAPullRunsTheFirst)
{
    lua("function first() which = 'first' end T = { second = function() which = 'second' end }");
    FlowNodeRig::Flow &flow = rig.load(full_flow({0, "first"}, {1, "T", "second"}), &context);
    // A pull has no input event of its own and takes the first function. Input 1 comes both first
    // and last, so each record has to keep its own function between calls.
    for (auto [input, which] : {std::pair<u32, const char *>{1, "second"}, {FLOW_PULLED, "first"}, {0, "first"},
                                {1, "second"}}) {
        // Cleared before each trigger, so that a name left from the previous one cannot pass.
        lua("which = nil");
        flow.instance.evaluate_node(flow_reference(0, input));
        EXPECT_EQ(global("which"), which) << input;
    }
    // Input events past the functions run nothing.
    lua("which = nil");
    flow.instance.evaluate_node(flow_reference(0, 2));
    EXPECT_EQ(global("which"), "nil");
    EXPECT_EQ(errors, 0u);
}

TEST_F(ScriptNodesTest, AFailedResolutionIsReportedOnceAndRetriedWhenTheLuaResourcesChange)
{
    // Each case gives a reference that fails, the messages expected under "Lua" and "Flow", and
    // code that makes the reference valid later. A missing name is logged by both; a value that
    // exists but is no function, such as number = 5, by "Flow" alone.
    struct Case {
        LuaFunctionReference reference;
        std::vector<std::string> lua_messages;
        std::string flow_message;
        const char *definition;
    } cases[] = {
        {{0, "missing"}, {"Function not found: `missing`"}, "Flow Lua reference is not a function: `missing`",
         "function missing() ran = 'missing' end"},
        {{1, "Tab", "fn"}, {"Global table not found: `Tab`"}, "Flow Lua reference is not a function: `Tab.fn`",
         "Tab = { fn = function() ran = 'Tab.fn' end }"},
        {{0, "number"}, {}, "Flow Lua reference is not a function: `number`",
         "function number() ran = 'number' end"},
        {{2, "return maker and maker()"}, {}, "Flow Lua code did not return a function:\n\nreturn maker and maker()",
         "function maker() return function() ran = 'chunk' end end"},
    };
    lua("number = 5");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.flow_message);
        FlowNodeRig::Flow &flow = rig.load(full_flow(c.reference), &context);
        {
            // The recorder lives for this block only. Two triggers must leave one set of messages,
            // since the failure is kept in the node's cache.
            LuaLogRecorder log;
            flow.instance.evaluate_node(flow_reference(0, 0));
            flow.instance.evaluate_node(flow_reference(0, 0));
            EXPECT_EQ(log.texts("Lua"), c.lua_messages);
            EXPECT_EQ(log.texts("Flow"), std::vector<std::string>{c.flow_message});
        }
        // A node without a function fires none of its events, not even the special ones.
        EXPECT_TRUE(rig.calls.empty());
        // Defining it is not enough: the failure stands until the Lua resources change.
        lua(c.definition);
        lua("ran = nil");
        flow.instance.evaluate_node(flow_reference(0, 0));
        EXPECT_EQ(global("ran"), "nil");
        // One reload for each of the four cases, within the six the fixture allows.
        reload_lua();
        flow.instance.evaluate_node(flow_reference(0, 0));
        EXPECT_NE(global("ran"), "nil");
        rig.calls.clear();
    }
    // A syntax error in a chunk also goes to the error callback.
    errors = 0;
    LuaLogRecorder log;
    FlowNodeRig::Flow &flow = rig.load(full_flow({2, "return function("}), &context);
    flow.instance.evaluate_node(flow_reference(0, 0));
    EXPECT_EQ(errors, 1u);
    EXPECT_EQ(log.texts("Flow"), std::vector<std::string>{"Flow Lua code did not return a function:\n\n"
                                                          "return function("});
    EXPECT_EQ(lua_gettop(state), 0);
}

TEST_F(ScriptNodesTest, TheTableListLimitsWhereLuaFunctionTakesItsFunctions)
{
    lua("Allowed = { f = function() ran = 'table' end } function g() ran = 'global' end");
    // A reference to the global options, so changes made further down apply at once.
    FlowSecurityOptions &options = flow_security_options();
    options.custom_script_table_count = 1;
    // Tables are listed by the hash of their name. With a count of 1 the other entries are not
    // looked at.
    options.custom_script_tables[0] = IdString64("Allowed").id;
    const LuaFunctionReference references[] = {
        {1, "Allowed", "f"}, {0, "g"}, {2, "return function() ran = 'chunk' end"}, {1, "Other", "f"}};
    // The last reference names a table that is in neither list, so it stays at "nil" in both
    // rounds.
    const char *const ran[] = {"table", "global", "chunk", "nil"};
    std::vector<FlowNodeRig::Flow *> flows;
    for (const LuaFunctionReference &reference : references)
        flows.push_back(&rig.load(full_flow(reference), &context));
    LuaLogRecorder log;
    for (u32 i = 0; i < 4; ++i) {
        lua("ran = nil");
        flows[i]->instance.evaluate_node(flow_reference(0, 0));
        EXPECT_EQ(global("ran"), i == 0 ? "table" : "nil") << i;
    }
    // A function refused by the table list is skipped without a message, unlike one that cannot be
    // found.
    EXPECT_TRUE(log.texts("Flow").empty());
    EXPECT_TRUE(log.texts("Lua").empty());
    // The empty name stands for globals and chunks.
    options.custom_script_table_count = 2;
    options.custom_script_tables[1] = IdString64("").id;
    // Makes the nodes resolve their functions again, now under the longer list.
    reload_lua();
    for (u32 i = 0; i < 4; ++i) {
        lua("ran = nil");
        flows[i]->instance.evaluate_node(flow_reference(0, 0));
        EXPECT_EQ(global("ran"), ran[i]) << i;
    }
}

TEST_F(ScriptNodesTest, SwitchedOffOnlyLuaFunctionsByNameRun)
{
    // Each function appends a letter, so the final text shows both which nodes ran and in what
    // order.
    lua("function f(...) ran = (ran or '') .. 'f' end");
    lua("function chunk_maker() end");
    FlowNodeRig::Flow &by_name = rig.load(full_flow({0, "f"}), &context);
    FlowNodeRig::Flow &in_table = rig.load(full_flow({1, "_G", "f"}), &context);
    FlowNodeRig::Flow &chunk = rig.load(full_flow({2, "return function() ran = (ran or '') .. 'c' end"}), &context);
    FlowDesc call = with_probes(lua_call_function_node("", "f", {}, TARGETS[0]), 48);
    FlowNodeRig::Flow &caller = rig.load(call, &context);
    FlowDesc chunk_desc = with_probes(lua_chunk_node("ran = (ran or '') .. 'k'", 40, {}, TARGETS[0]), 48);
    // -2 marks a chunk that has not been compiled yet; a zero from the template would not say
    // that.
    put<i32>(chunk_desc.instance_template, 40, -2);
    FlowNodeRig::Flow &runner = rig.load(chunk_desc, &context);
    create_unit_manager();
    // This only lends its address to the handle; nothing may read it as a Unit.
    int stand_in = 0;
    const UnitHandle unit = unit_manager()->allocate_handle(reinterpret_cast<Unit *>(&stand_in));
    FlowDesc callback_desc = with_probes(world_callback_node(44, "on_unit", TARGETS[0]), 48);
    put<u32>(callback_desc.instance_template, 44, unit);
    FlowNodeRig::Flow &callback = rig.load(callback_desc, &context);

    flow_security_options().script_nodes_enabled = false;
    for (FlowNodeRig::Flow *flow : {&by_name, &in_table, &chunk, &caller, &runner, &callback}) {
        rig.calls.clear();
        flow->instance.evaluate_node(flow_reference(0, 0));
        // The two nodes that name their function still run, and each fires both special events,
        // hence two calls. The other four neither run nor fire.
        if (flow == &by_name || flow == &in_table)
            EXPECT_EQ(rig.calls.size(), 2u);
        else
            EXPECT_TRUE(rig.calls.empty());
    }
    // One letter from by_name and one from in_table, which reaches the same function through _G.
    EXPECT_EQ(global("ran"), "ff");
    // Switched on again, the chunk resolves: its refusal was not remembered as a failure.
    flow_security_options().script_nodes_enabled = true;
    // The text starts empty again, so the result below holds letters from this round alone.
    lua("ran = ''");
    for (FlowNodeRig::Flow *flow : {&chunk, &caller, &runner, &callback}) {
        rig.calls.clear();
        flow->instance.evaluate_node(flow_reference(0, 0));
        EXPECT_FALSE(rig.calls.empty());
    }
    // The callback has no world (so no callback object) here: nothing is called, 0 fires.
    EXPECT_EQ(global("ran"), "cfk");
    destroy_unit_manager();
}

TEST_F(ScriptNodesTest, LuaCallFunctionPassesArgumentsUpToTheLastTypedOneAndResolvesEveryTime)
{
    // select('#', ...) counts nil arguments too, which the length of the table would not do
    // reliably.
    lua("function record(...) got = { n = select('#', ...), ... } end T = { record = record }");
    // Data: 40 float, 44 string.
    LuaCallArguments arguments;
    // Four records with two gaps: the second is untyped and the fourth typed but unconnected. Both
    // arrive as nil, but the fourth is typed and so sets the count, which makes n = 4.
    arguments[0] = {FLOAT, 40};
    arguments[1] = {0, 40};
    arguments[2] = {STRING, 44};
    arguments[3] = {INTEGER, FLOW_WRITER_UNCONNECTED};
    // The string at 44 takes 132 bytes, so the data ends at 44 + 132 = 176.
    FlowDesc desc = with_probes(lua_call_function_node("", "record", arguments, TARGETS[0]), 176);
    put<f32>(desc.instance_template, 40, 1.5f);
    // The text follows the first 4 bytes of the string at 44; 3 bytes with the terminator.
    std::memcpy(desc.instance_template.data() + 48, "hi", 3);
    FlowNodeRig::Flow &flow = rig.load(desc, &context);
    flow.instance.evaluate_node(flow_reference(0, 0));
    // tostring is needed because joining a nil to a string is an error in Lua.
    lua("text = got.n .. ':' .. tostring(got[1]) .. ':' .. tostring(got[2]) .. ':' .. tostring(got[3]) .. ':' .. "
        "tostring(got[4])");
    EXPECT_EQ(global("text"), "4:1.5:nil:hi:nil");
    EXPECT_EQ(rig.calls, (std::vector<FlowProbeCall>{{'t', 1, 0}}));

    // No typed argument: no arguments. A table function. A function defined later is found at the next trigger.
    FlowNodeRig::Flow &bare = rig.load(with_probes(lua_call_function_node("T", "record", {}, TARGETS[0]), 48),
                                       &context);
    bare.instance.evaluate_node(flow_reference(0, 0));
    EXPECT_EQ(global("got"), "table");
    lua("n = got.n");
    EXPECT_EQ(global("n"), "0");
    FlowNodeRig::Flow &later = rig.load(with_probes(lua_call_function_node("", "later", {}, TARGETS[0]), 48),
                                        &context);
    rig.calls.clear();
    {
        LuaLogRecorder log;
        later.instance.evaluate_node(flow_reference(0, 0));
        EXPECT_EQ(log.texts("Lua"), std::vector<std::string>{"Function not found: `later`"});
    }
    EXPECT_EQ(rig.calls.size(), 1u) << "0 fires whether or not the call happened";
    // No reload is needed here, since this node looks its function up at each trigger and
    // remembers no failure.
    lua("function later() ran = 'later' end");
    later.instance.evaluate_node(flow_reference(0, 0));
    EXPECT_EQ(global("ran"), "later");
    EXPECT_EQ(lua_gettop(state), 0);
}

TEST_F(ScriptNodesTest, LuaChunkCompilesOncePerInstanceAndABrokenOneNeverFires)
{
    FlowDesc broken_desc = with_probes(lua_chunk_node("this is not lua", 44, {}, TARGETS[0]), 48);
    // The cached word goes from -2, not compiled, to either -1, broken, or a number from 0 up that
    // stands for the compiled chunk.
    put<i32>(broken_desc.instance_template, 44, -2);
    FlowNodeRig::Flow &broken = rig.load(broken_desc, &context);
    for (int i = 0; i < 3; ++i)
        broken.instance.evaluate_node(flow_reference(0, 0));
    // One error for three triggers: the -1 stops later ones from compiling again.
    EXPECT_EQ(errors, 1u);
    EXPECT_TRUE(rig.calls.empty());
    EXPECT_EQ(at<i32>(broken, 44), -1);

    LuaCallArguments arguments;
    // The first argument stays untyped and arrives as nil, so the chunk sees nil and 4.
    arguments[1] = {FLOAT, 40};
    FlowDesc good_desc = with_probes(lua_chunk_node("local a, b = ... seen = tostring(a) .. ':' .. tostring(b) "
                                                    "runs = (runs or 0) + 1",
                                                    44, arguments, TARGETS[0]),
                                     48);
    put<f32>(good_desc.instance_template, 40, 4.0f);
    put<i32>(good_desc.instance_template, 44, -2);
    FlowNodeRig::Flow &good = rig.load(good_desc, &context);
    good.instance.evaluate_node(flow_reference(0, 0));
    const i32 compiled = at<i32>(good, 44);
    EXPECT_GE(compiled, 0);
    good.instance.evaluate_node(flow_reference(0, 0));
    EXPECT_EQ(at<i32>(good, 44), compiled);
    EXPECT_EQ(global("seen"), "nil:4");
    EXPECT_EQ(global("runs"), "2");
    EXPECT_EQ(rig.calls.size(), 2u);
    // A second instance compiles its own; a reload of the Lua resources does not recompile.
    FlowNodeRig::Flow &other = rig.load(good_desc, &context);
    // This instance starts from the template's -2, so it compiles for itself and gets another
    // number.
    other.instance.evaluate_node(flow_reference(0, 0));
    EXPECT_NE(at<i32>(other, 44), compiled);
    reload_lua();
    good.instance.evaluate_node(flow_reference(0, 0));
    EXPECT_EQ(at<i32>(good, 44), compiled);
    // Two runs of the first instance, one of the second and one more of the first after the
    // reload. They share the global, as both run in the same Lua state.
    EXPECT_EQ(global("runs"), "4");
    EXPECT_EQ(lua_gettop(state), 0);
}

// Records the instance current while it runs: current_flow_callback_context through a C function.
int record_context(lua_State *L)
{
    lua_getglobal(L, "contexts");
    // The cast is there because Lua takes a plain void pointer; the pointer is stored for
    // comparison and not written through.
    lua_pushlightuserdata(L, const_cast<FlowInstance *>(current_flow_callback_context()));
    // Appends to the list: the table lies below the pushed pointer, at -2, and its length plus one
    // is the next free index. The call pops the pointer, and returning 0 drops the table.
    lua_rawseti(L, -2, i32(lua_objlen(L, -2)) + 1);
    return 0;
}

// A function registered by lua_register gets no user pointer, so the inner flow is handed over
// here. It must be set before run_inner is called.
FlowInstance *g_inner = nullptr;
int run_inner(lua_State *)
{
    g_inner->evaluate_node(flow_reference(0, 0));
    return 0;
}

TEST_F(ScriptNodesTest, EachNodeIsTheCurrentContextDuringItsCallAndANestedCallGivesTheOuterOneBack)
{
    lua_register(state, "record_context", &record_context);
    lua_register(state, "run_inner", &run_inner);
    // outer records the context on both sides of the nested call, so the list shows whether the
    // inner node put the outer one back.
    lua("contexts = {} function outer() record_context() run_inner() record_context() end "
        "function inner() record_context() end");
    FlowNodeRig::Flow &outer = rig.load(full_flow({0, "outer"}), &context);
    FlowNodeRig::Flow &inner = rig.load(with_probes(lua_call_function_node("", "inner", {}, {}), 48), &context);
    g_inner = &inner.instance;
    EXPECT_EQ(current_flow_callback_context(), nullptr);
    outer.instance.evaluate_node(flow_reference(0, 0));
    // After the outermost call no instance may stay current.
    EXPECT_EQ(current_flow_callback_context(), nullptr);
    lua_getglobal(state, "contexts");
    ASSERT_EQ(lua_objlen(state, -1), 3u);
    // The order of recording: outer before the nested call, inner during it, outer after it.
    const void *expected[] = {&outer.instance, &inner.instance, &outer.instance};
    for (int i = 0; i < 3; ++i) {
        lua_rawgeti(state, -1, i + 1);
        EXPECT_EQ(lua_touserdata(state, -1), expected[i]) << i;
        lua_pop(state, 1);
    }
    lua_settop(state, 0);
}

// Each fault makes one change to a good flow; each must be refused with one "Flow" error and run no Lua.
TEST_F(ScriptNodesTest, NodesWhoseDataPointsOutsideAreRefusedWithOneError)
{
    // Once f has run, global("ran") gives "boolean", so "nil" proves that the node was refused
    // before the call.
    lua("function f() ran = true return { rate = 1 } end");
    struct Fault {
        const char *what;
        u32 node_field; // byte of the static block
        // Values near the top of the range test that an offset plus a size cannot wrap round:
        // 0xfffffff0 + 16 is 0 in 32 bits. The cache at 376 leaves 4 of the 380 bytes for two
        // records, and the area at 381 starts one past the end.
        u32 value;
    } faults[] = {
        {"references past the end", 12, 0x7fffff00u},
        {"inputs past the end", 20, 0x7fffff00u},
        {"input count past the end", 16, 0x10000000u},
        {"outputs past the end", 28, 0xfffffff0u},
        {"output count past the end", 24, 0x20000000u},
        {"event ids past the end", 36, 0xfffffffcu},
        {"cache outside the data", 4, 376},
        {"area outside the data", 0, 381},
        {"area in the header", 0, 8},
    };
    // Outputs and inputs off a multiple of 4 too (the output and input descriptor tables are the appended blocks 2
    // and 1; each record's data offset is its second word).
    const struct {
        const char *what;
        const char *field;
        // Both offsets lie well inside the 380 bytes and are 2 past a multiple of 4, so alignment
        // is the one thing wrong. They replace the offset in the first record of their table: 208
        // for "rate" and 72 for "speed".
        u32 value;
    } misaligned[] = {{"an output off a multiple of 4", "node[0].appended[2]", 214}, {"an input too", "node[0].appended[1]", 78}};
    for (const auto &fault : misaligned) {
        SCOPED_TRACE(fault.what);
        // Written anew for each fault, so that changes do not add up.
        FlowWritten written = write_flow(full_flow({0, "f"}));
        corrupt_flow_u32(written, fault.field, fault.value, 4);
        const FlowResource *resource = rig.keep(written.bytes);
        ASSERT_NE(resource, nullptr);
        // Whole u64 words keep the data aligned to 8 bytes. The size is rounded up: 380 bytes need
        // (380 + 7) / 8 = 48 words.
        std::vector<u64> data((resource->instance_template_size() + 7) / 8, 0);
        std::memcpy(data.data(), resource->instance_template(), resource->instance_template_size());
        FlowInstance instance{resource, reinterpret_cast<u8 *>(data.data()), &context};
        lua("ran = nil");
        LuaLogRecorder log;
        instance.evaluate_node(flow_reference(0, 0));
        EXPECT_EQ(global("ran"), "nil");
        EXPECT_EQ(log.texts("Flow").size(), 1u);
    }
    for (const Fault &fault : faults) {
        SCOPED_TRACE(fault.what);
        FlowWritten written = write_flow(full_flow({0, "f"}));
        corrupt_flow_u32(written, "node[0].static", fault.value, fault.node_field);
        const FlowResource *resource = rig.keep(written.bytes);
        ASSERT_NE(resource, nullptr);
        std::vector<u64> data((resource->instance_template_size() + 7) / 8, 0);
        std::memcpy(data.data(), resource->instance_template(), resource->instance_template_size());
        FlowInstance instance{resource, reinterpret_cast<u8 *>(data.data()), &context};
        lua("ran = nil");
        rig.calls.clear();
        LuaLogRecorder log;
        // Triggered twice to show that the refusal is remembered in the cache and logged once,
        // except where the cache itself is at fault.
        instance.evaluate_node(flow_reference(0, 0));
        instance.evaluate_node(flow_reference(0, 0));
        EXPECT_EQ(global("ran"), "nil");
        EXPECT_TRUE(rig.calls.empty());
        const std::vector<std::string> flow_errors = log.texts("Flow");
        // A broken cache cannot remember the refusal: each trigger reports it.
        EXPECT_EQ(flow_errors.size(), fault.node_field == 4 ? 2u : 1u);
        if (!flow_errors.empty())
            EXPECT_NE(flow_errors[0].find("Flow node 0 (`LuaFunction`) refused: "), std::string::npos)
                << flow_errors[0];
    }

    // An input name without its terminator inside the resource: the inputs are the last appended bytes but two.
    {
        FlowWritten written = write_flow(full_flow({0, "f"}));
        written.bytes.resize(written.offsets["node[0].appended[1]"] + 10);
        // The outputs and events that followed are gone: none are left, so only the name is at fault.
        for (u32 field : {24u, 28u, 32u, 36u})
            corrupt_flow_u32(written, "node[0].static", 0, field);
        const FlowResource *resource = rig.keep(written.bytes);
        ASSERT_NE(resource, nullptr);
        std::vector<u64> data((resource->instance_template_size() + 7) / 8, 0);
        std::memcpy(data.data(), resource->instance_template(), resource->instance_template_size());
        FlowInstance instance{resource, reinterpret_cast<u8 *>(data.data()), &context};
        LuaLogRecorder log;
        lua("ran = nil");
        instance.evaluate_node(flow_reference(0, 0));
        EXPECT_EQ(global("ran"), "nil");
        EXPECT_EQ(log.texts("Flow").size(), 1u);
    }

    // The other three: names, texts, caches and arguments outside.
    LuaCallArguments outside;
    // Far beyond the 48 bytes of data this flow has.
    outside[0] = {FLOAT, 0xfff0};
    const FlowDesc call = with_probes(lua_call_function_node("", "f", {}, TARGETS[0]), 48);
    FlowDesc chunk = with_probes(lua_chunk_node("ran = true", 40, {}, TARGETS[0]), 48);
    put<i32>(chunk.instance_template, 40, -2);
    create_unit_manager();
    int stand_in = 0;
    const UnitHandle unit = unit_manager()->allocate_handle(reinterpret_cast<Unit *>(&stand_in));
    FlowDesc callback = with_probes(world_callback_node(44, "on_unit", TARGETS[0]), 48);
    put<u32>(callback.instance_template, 44, unit);
    // Each case carries its own flow, because three kinds of node are tested. A value of 0 means
    // that the description is already faulty and the written bytes stay as they are.
    struct Other {
        const char *what;
        FlowDesc desc;
        u32 field;
        u32 value;
    } others[] = {
        {"function name past the end", call, 4, 0xffffff00u},
        {"table name past the end", call, 0, 0xffffff00u},
        {"argument outside the data", with_probes(lua_call_function_node("", "f", outside, TARGETS[0]), 48), 0, 0},
        {"chunk text past the end", chunk, 0, 0xffffff00u},
        {"chunk cache outside the data", chunk, 4, 46},
        {"method name past the end", callback, 0, 0xffffff00u},
    };
    for (const Other &other : others) {
        SCOPED_TRACE(other.what);
        FlowWritten written = write_flow(other.desc);
        // The field is a byte offset into the node's static block, as in the faults above. The
        // chunk's cache at 46 would end at 50, past the 48 bytes of data.
        if (other.value)
            corrupt_flow_u32(written, "node[0].static", other.value, other.field);
        const FlowResource *resource = rig.keep(written.bytes);
        ASSERT_NE(resource, nullptr);
        std::vector<u64> data((resource->instance_template_size() + 7) / 8, 0);
        std::memcpy(data.data(), resource->instance_template(), resource->instance_template_size());
        FlowInstance instance{resource, reinterpret_cast<u8 *>(data.data()), &context};
        LuaLogRecorder log;
        lua("ran = nil");
        rig.calls.clear();
        instance.evaluate_node(flow_reference(0, 0));
        EXPECT_EQ(global("ran"), "nil");
        EXPECT_TRUE(rig.calls.empty());
        // Each of these nodes is triggered once, so one error is expected whether or not the node
        // could remember its refusal.
        EXPECT_EQ(log.texts("Flow").size(), 1u);
    }
    destroy_unit_manager();
}

} // namespace
} // namespace ironfern::test
