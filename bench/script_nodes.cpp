// A LuaFunction node against the same call made directly from C, in one run and one Lua state: a Lua function of
// two arguments (a table of two numbers and a light userdata) returning a table of two numbers. The node builds the
// inputs table from its flow data, calls through the engine's protected call and maps the result onto its two
// outputs; the direct call builds the same table, calls with lua_pcall and reads the two fields into floats. After
// the runs the ratio prints (goal: the node at most 1.5 times the direct call).
#include "flow/flow_instance.h"
#include "flow/flow_node_registry.h"
#include "flow/flow_resource.h"
#include "flow_nodes/script_nodes.h"
#include "foundation/memory.h"
#include "script/lua_environment.h"
#include "support/bench_support.h"
#include "writers/script_node_writer.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <lua.hpp>
#include <vector>

namespace bench_script_nodes {

using namespace ironfern;

const char FUNCTION[] = "function f(inputs, area) return { a = inputs.x + inputs.y, b = inputs.x * inputs.y } end";

// Data: the cache at 40, the private area at 52, inputs x and y at 56 and 60, outputs a and b at 64 and 68.
std::vector<u8> function_flow()
{
    test::LuaFunctionNodeDesc desc;
    desc.cache = 40;
    desc.area = 52;
    desc.functions = {{0, "f"}};
    desc.inputs = {{5, 56, "x"}, {5, 60, "y"}};
    desc.outputs = {{5, 64, "a"}, {5, 68, "b"}};
    test::FlowDesc flow;
    flow.nodes.push_back(test::lua_function_node(desc));
    flow.instance_template.assign(72, 0);
    const std::vector<u8> cache = test::lua_function_cache(1);
    std::memcpy(flow.instance_template.data() + 40, cache.data(), cache.size());
    const f32 x = 3.0f, y = 4.0f;
    std::memcpy(flow.instance_template.data() + 56, &x, 4);
    std::memcpy(flow.instance_template.data() + 60, &y, 4);
    return test::write_flow(flow).bytes;
}

struct Fixture {
    LuaEnvironment *environment = default_allocator()->make_new<LuaEnvironment>(nullptr);
    lua_State *L = environment->state();
    FlowCallbackContext context;
    std::vector<u64> storage, data;
    FlowInstance instance;

    Fixture()
    {
        if (luaL_dostring(L, FUNCTION) != 0)
            std::abort();
        context.lua_state = L;
        const std::vector<u8> bytes = function_flow();
        storage.assign(bytes.size() / 8 + 2, 0);
        std::memcpy(storage.data(), bytes.data(), bytes.size());
        if (!validate_flow_resource(reinterpret_cast<u8 *>(storage.data()), bytes.size(), "bench"))
            std::abort();
        const auto *flow = reinterpret_cast<const FlowResource *>(storage.data());
        data.assign(flow->instance_template_size() / 8 + 1, 0);
        std::memcpy(data.data(), flow->instance_template(), flow->instance_template_size());
        instance = {flow, reinterpret_cast<u8 *>(data.data()), &context};
    }
    ~Fixture()
    {
        context.destroy();
        default_allocator()->make_delete(environment);
    }
    f32 output(u32 offset) const
    {
        f32 value;
        std::memcpy(&value, instance.instance_data + offset, 4);
        return value;
    }
};

void node_call(benchmark::State &state)
{
    Fixture fixture;
    for (auto _ : state) {
        fixture.instance.evaluate_node(test::flow_reference(0, 0));
        benchmark::ClobberMemory();
    }
    if (fixture.output(64) != 7.0f || fixture.output(68) != 12.0f)
        state.SkipWithError("the node's outputs are wrong");
}

void direct_call(benchmark::State &state)
{
    Fixture fixture;
    lua_State *L = fixture.L;
    lua_getglobal(L, "f");
    const int function = luaL_ref(L, LUA_REGISTRYINDEX);
    f32 x = 3.0f, y = 4.0f, a = 0, b = 0;
    u8 area[16] = {};
    for (auto _ : state) {
        lua_rawgeti(L, LUA_REGISTRYINDEX, function);
        lua_createtable(L, 0, 2);
        lua_pushnumber(L, x);
        lua_setfield(L, -2, "x");
        lua_pushnumber(L, y);
        lua_setfield(L, -2, "y");
        lua_pushlightuserdata(L, area);
        if (lua_pcall(L, 2, 1, 0) == 0 && lua_istable(L, -1)) {
            lua_getfield(L, -1, "a");
            a = f32(lua_tonumber(L, -1));
            lua_getfield(L, -2, "b");
            b = f32(lua_tonumber(L, -1));
            lua_pop(L, 2);
        }
        lua_pop(L, 1);
        benchmark::DoNotOptimize(a);
        benchmark::DoNotOptimize(b);
    }
    luaL_unref(L, LUA_REGISTRYINDEX, function);
    if (a != 7.0f || b != 12.0f)
        state.SkipWithError("the direct call's results are wrong");
}

class RatioReporter : public bench_support::RecordingReporter {
public:
    void print_ratio() const
    {
        const double node = cpu_time_of("lua_function_node"), direct = cpu_time_of("direct_lua_pcall");
        std::printf("\nns per call: LuaFunction node %.1f, direct lua_pcall %.1f, node / direct %.2fx (goal <= 1.5)\n",
                    node, direct, direct > 0 ? node / direct : 0.0);
    }
};

} // namespace bench_script_nodes

int main(int argc, char **argv)
{
    using namespace bench_script_nodes;
    memory_startup();
    create_flow_node_descriptor_table();
    register_script_nodes();
    benchmark::RegisterBenchmark("lua_function_node", node_call);
    benchmark::RegisterBenchmark("direct_lua_pcall", direct_call);
    if (!bench_support::initialize_interleaved(argc, argv))
        return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_ratio();
    benchmark::Shutdown();
    destroy_flow_node_descriptor_table();
    return 0;
}
