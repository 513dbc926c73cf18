// A flow ForLoop of 16,384 iterations whose body sets a float flow variable to the loop index (SetFloatVariable, a
// variable of the flow's context), against the same loop in Lua calling one setter function per iteration, in
// LuaJIT with the JIT off and on, in one run. After the runs a table prints ns per iteration and the flow's time
// relative to each Lua run (goal: at most 0.5 of the JIT-off loop; the JIT-on figure is printed for scale).
// A loop of 16,384 iterations reaches the loop node's cap, which it reports each time: the log is silenced.
#include "flow/flow_callback_context.h"
#include "flow/flow_instance.h"
#include "flow/flow_node_registry.h"
#include "flow/flow_resource.h"
#include "flow_nodes/flow_control_nodes.h"
#include "flow_nodes/flow_variable_nodes.h"
#include "foundation/id_string.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "support/bench_support.h"
#include "writers/flow_writer.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <lua.hpp>
#include <string>
#include <vector>

namespace bench_flow_loop_nodes {

using namespace ironfern;
using test::flow_reference;

constexpr u32 ITERATIONS = FLOW_LOOP_CAP;
constexpr u32 RUN = 1;
// Data: start 40, end 44, step 48, index 52, the variable's name 56 (a text value), scope 188.
constexpr u32 START = 40, END = 44, STEP = 48, INDEX = 52, NAME = 56, SCOPE = 188, SIZE = 192;

// Node 0 the loop (reached by external RUN), node 1 the setter its body runs.
std::vector<u8> loop_flow()
{
    test::FlowDesc desc;
    test::FlowNodeDesc loop, set;
    loop.type = flow_control_node_types::FOR_LOOP;
    loop.slots = {START, END, STEP, INDEX};
    loop.output_events = {{flow_reference(1, 0)}, {}};
    set.type = flow_variable_node_types::SET_FLOAT_VARIABLE;
    set.slots = {INDEX, NAME, SCOPE};
    set.output_events = {{}};
    desc.nodes = {loop, set};
    desc.instance_template.assign(SIZE, 0);
    const f32 end = f32(ITERATIONS - 1), step = 1.0f;
    const i32 scope = 2;
    std::memcpy(desc.instance_template.data() + END, &end, 4);
    std::memcpy(desc.instance_template.data() + STEP, &step, 4);
    std::memcpy(desc.instance_template.data() + NAME + 4, "index", 5);
    std::memcpy(desc.instance_template.data() + SCOPE, &scope, 4);
    return test::write_flow(desc).bytes;
}

void flow_loop(benchmark::State &state)
{
    const std::vector<u8> bytes = loop_flow();
    std::vector<u64> storage(bytes.size() / 8 + 2, 0), data(SIZE / 8 + 1, 0);
    std::memcpy(storage.data(), bytes.data(), bytes.size());
    if (!validate_flow_resource(reinterpret_cast<u8 *>(storage.data()), bytes.size(), "bench"))
        std::abort();
    const auto *resource = reinterpret_cast<const FlowResource *>(storage.data());
    std::memcpy(data.data(), resource->instance_template(), SIZE);
    FlowCallbackContext context;
    FlowInstance instance;
    instance.resource = resource;
    instance.instance_data = reinterpret_cast<u8 *>(data.data());
    instance.context = &context;
    for (auto _ : state) {
        instance.evaluate_node(flow_reference(0, 0));
        benchmark::ClobberMemory();
    }
    const f32 stored = context.float_variables.get_or_insert(0).get_or_insert(IdString32("index").id);
    if (stored != f32(ITERATIONS - 1))
        state.SkipWithError("the loop did not set the variable to its last index");
    context.destroy();
    state.SetItemsProcessed(int64_t(state.iterations()) * ITERATIONS);
}

// The same loop in Lua: a setter function storing into a table of variables, called once per index.
const char *const LUA_LOOP = R"(
local N = ...
local variables = {}
local function set_float_variable(name, scope, value)
    variables[name] = value
end
function run()
    for i = 0, N - 1 do
        set_float_variable("index", 2, i)
    end
    return variables.index
end
)";

void lua_loop(benchmark::State &state, bool jit)
{
    lua_State *L = luaL_newstate();
    luaL_openlibs(L);
    luaJIT_setmode(L, 0, LUAJIT_MODE_ENGINE | (jit ? LUAJIT_MODE_ON : LUAJIT_MODE_OFF));
    if (luaL_loadstring(L, LUA_LOOP) != 0)
        std::abort();
    lua_pushinteger(L, ITERATIONS);
    if (lua_pcall(L, 1, 0, 0) != 0)
        std::abort();
    for (auto _ : state) {
        lua_getglobal(L, "run");
        lua_call(L, 0, 1);
        lua_pop(L, 1);
    }
    lua_getglobal(L, "run");
    lua_call(L, 0, 1);
    if (lua_tonumber(L, -1) != double(ITERATIONS - 1))
        state.SkipWithError("the Lua loop did not set the variable to its last index");
    lua_close(L);
    state.SetItemsProcessed(int64_t(state.iterations()) * ITERATIONS);
}

class RatioReporter : public bench_support::RecordingReporter {
public:
    void print_ratios() const
    {
        const double flow = cpu_time_of("flow/for_loop") / ITERATIONS;
        const double off = cpu_time_of("lua_jit_off/for_loop") / ITERATIONS;
        const double on = cpu_time_of("lua_jit_on/for_loop") / ITERATIONS;
        std::printf("\nns per iteration; flow ForLoop + SetFloatVariable against a Lua loop calling a setter "
                    "(goal: flow / JIT off <= 0.5)\n");
        std::printf("%10s %14s %13s %14s %13s\n", "flow", "Lua JIT off", "flow/off", "Lua JIT on", "flow/on");
        if (flow > 0 && off > 0 && on > 0)
            std::printf("%10.2f %14.2f %12.2fx %14.2f %12.2fx\n", flow, off, flow / off, on, flow / on);
    }
};

} // namespace bench_flow_loop_nodes

int main(int argc, char **argv)
{
    using namespace bench_flow_loop_nodes;
    memory_startup();
    set_log_silenced(true);
    create_flow_node_descriptor_table();
    register_flow_control_nodes();
    register_flow_variable_nodes();
    benchmark::RegisterBenchmark("flow/for_loop", flow_loop);
    benchmark::RegisterBenchmark("lua_jit_off/for_loop", [](benchmark::State &s) { lua_loop(s, false); });
    benchmark::RegisterBenchmark("lua_jit_on/for_loop", [](benchmark::State &s) { lua_loop(s, true); });
    if (!bench_support::initialize_interleaved(argc, argv))
        return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_ratios();
    benchmark::Shutdown();
    destroy_flow_node_descriptor_table();
    return 0;
}
