// The script nodes inside a running application: the world's flow callback object that WorldCallback calls, and the
// Application module's flow callback context functions answering the owner of the flow whose node is calling.
#include "flow/flow_instance.h"
#include "flow/flow_node_registry.h"
#include "flow/flow_resource.h"
#include "flow_nodes/script_nodes.h"
#include "unit_script_fixture.h"
#include "writers/script_node_writer.h"

#include <cstring>

namespace ironfern::application_test {
namespace {

using test::flow_reference;

// A node type standing behind output events: counts its triggers.
constexpr u32 COUNTER = 0x0b0b0c01u;
u32 g_counted = 0;
void count_trigger(FlowInstance *, const FlowNodeContext *, void **, u32) { ++g_counted; }

// Every error logged meanwhile.
struct ErrorLog {
    std::vector<std::string> texts;
    ErrorLog() { set_log_sink(&record, this); }
    ~ErrorLog() { set_log_sink(nullptr, nullptr); }
    static void record(LogLevel level, const char *, const char *text, void *user)
    {
        if (level == LogLevel::Error)
            static_cast<ErrorLog *>(user)->texts.push_back(text);
    }
};

// A checked flow and its instance data, run for an owner given by the test.
struct OwnedFlow {
    std::vector<u64> bytes, data;
    FlowInstance instance;

    OwnedFlow(const test::FlowDesc &desc, FlowCallbackContext *context)
    {
        const std::vector<u8> written = test::write_flow(desc).bytes;
        bytes.assign(written.size() / 8 + 1, 0);
        std::memcpy(bytes.data(), written.data(), written.size());
        auto *resource = reinterpret_cast<FlowResource *>(bytes.data());
        EXPECT_TRUE(validate_flow_resource(reinterpret_cast<u8 *>(bytes.data()), written.size(), "test"));
        data.assign(resource->instance_template_size() / 8 + 1, 0);
        std::memcpy(data.data(), resource->instance_template(), resource->instance_template_size());
        instance.resource = resource;
        instance.instance_data = reinterpret_cast<u8 *>(data.data());
        instance.context = context;
    }
};

// Node 0 the given node, node 1 the counter behind its output event 0.
test::FlowDesc with_counter(const test::FlowNodeDesc &node, u32 template_size)
{
    test::FlowDesc desc;
    desc.nodes.push_back(node);
    test::FlowNodeDesc counter;
    counter.type = COUNTER;
    desc.nodes.push_back(counter);
    desc.instance_template.assign(template_size, 0);
    return desc;
}

// A LuaFunction calling the global `name` whose "out" event goes to the counter.
test::FlowDesc function_flow(const char *name)
{
    test::LuaFunctionNodeDesc desc;
    desc.cache = 40;
    desc.area = 52;
    desc.functions = {{0, name}};
    desc.events = {"out"};
    desc.event_targets = {{flow_reference(1, 0)}};
    test::FlowDesc flow = with_counter(test::lua_function_node(desc), 56);
    const std::vector<u8> cache = test::lua_function_cache(1);
    std::memcpy(flow.instance_template.data() + 40, cache.data(), cache.size());
    return flow;
}

class ScriptNodesInWorld : public ::testing::Test {
protected:
    ScriptNodesInWorld()
    {
        s.boot_units();
        set_flow_node_trigger(COUNTER, count_trigger);
        g_counted = 0;
        s.run("w = Application.new_world() u = World.spawn_unit(w, 'units/crate')");
        unit = s.unit("u");
    }
    ~ScriptNodesInWorld() override { remove_flow_node_type(COUNTER); }

    UnitScript s;
    Unit *unit = nullptr;
};

TEST_F(ScriptNodesInWorld, WorldCallbackCallsTheWorldsObjectWithTheUnit)
{
    ASSERT_NE(unit, nullptr);
    test::FlowDesc desc = with_counter(test::world_callback_node(44, "on_unit", {flow_reference(1, 0)}), 48);
    std::memcpy(desc.instance_template.data() + 44, &unit->handle, 4);
    OwnedFlow flow(desc, &unit->flow_context);
    flow.instance.unit = unit;
    flow.instance.unit_handle = unit->handle;

    // Without an object nothing is called, and 0 fires; an object set to nil is none either.
    flow.instance.evaluate_node(flow_reference(0, 0));
    EXPECT_EQ(g_counted, 1u);
    {
        ErrorLog errors;
        s.run("World.set_flow_callback_object(w, nil)");
        flow.instance.evaluate_node(flow_reference(0, 0));
        EXPECT_EQ(g_counted, 2u);
        EXPECT_TRUE(errors.texts.empty()) << errors.texts[0];
    }
    s.run("calls = 0 object = {} function object:on_unit(given) calls = calls + 1 "
          "same = rawequal(self, object) and rawequal(given, u) "
          "inside = rawequal(Application.flow_callback_context_unit(), u) end "
          "World.set_flow_callback_object(w, object)");
    flow.instance.evaluate_node(flow_reference(0, 0));
    EXPECT_EQ(s.run("return calls, same, inside"), "1,true,true");
    EXPECT_EQ(g_counted, 3u);

    // A unit that has gone: nothing is called and nothing fires.
    s.run("World.destroy_unit(w, u)");
    flow.instance.evaluate_node(flow_reference(0, 0));
    EXPECT_EQ(s.run("return calls"), "1");
    EXPECT_EQ(g_counted, 3u);
}

// Runs the flow of another owner from inside a Lua function, as an event raised from Lua would.
OwnedFlow *g_inner = nullptr;
int run_inner(lua_State *)
{
    g_inner->instance.evaluate_node(flow_reference(0, 0));
    return 0;
}

TEST_F(ScriptNodesInWorld, InsideALuaNodeTheContextFunctionsNameTheOwnerAndANestedCallLeavesTheOuterOnesAlone)
{
    ASSERT_NE(unit, nullptr);
    lua_register(s.state, "run_inner", &run_inner);
    s.run("function owner() local A = Application "
          "return tostring(rawequal(A.flow_callback_context_world(), w)) .. ':' .. "
          "type(A.flow_callback_context_level()) .. ':' .. tostring(rawequal(A.flow_callback_context_unit(), u)) "
          ".. ':' .. type(A.flow_callback_context_entity()) end "
          "function outer() before = owner() run_inner() after = owner() end "
          "function inner() nested = owner() end");
    OwnedFlow outer(function_flow("outer"), &unit->flow_context);
    outer.instance.unit = unit;
    outer.instance.unit_handle = unit->handle;
    // The inner owner: a level of the world (a stand-in: the functions only pass its address on) and an entity.
    FlowCallbackContext level_context(unit->flow_context);
    int stand_in = 0;
    level_context.level = reinterpret_cast<Level *>(&stand_in);
    OwnedFlow inner(function_flow("inner"), &level_context);
    inner.instance.entity = 9;
    g_inner = &inner;

    EXPECT_EQ(s.run("return owner()"), "false:nil:false:nil");
    outer.instance.evaluate_node(flow_reference(0, 0));
    EXPECT_EQ(s.run("return before, nested, after"),
              "true:nil:true:nil,true:userdata:false:userdata,true:nil:true:nil");
    EXPECT_EQ(g_counted, 2u);
    EXPECT_EQ(s.run("return owner()"), "false:nil:false:nil");
    EXPECT_EQ(current_flow_callback_context(), nullptr);
    level_context.destroy();
}

} // namespace
} // namespace ironfern::application_test
