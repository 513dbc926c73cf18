// The flow runtime's node evaluation against the same graphs run as plain Lua calls, in one run: a pulled chain
// of 1,000 adding nodes (each pulls the one before it, then adds) and one event fanned out to 1,000 adding nodes.
// The Lua side has one function per node that calls its inputs' functions, in LuaJIT with the JIT off and on.
// After the runs a table prints ns per node and the flow's time relative to each Lua run (goal: at most 0.5 of the
// JIT-off calls; the JIT-on figure is printed for scale).
#include "flow/flow_instance.h"
#include "flow/flow_node_registry.h"
#include "flow/flow_resource.h"
#include "foundation/memory.h"
#include "support/bench_support.h"
#include "writers/flow_writer.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <lua.hpp>
#include <string>
#include <vector>

namespace bench_flow_runtime {

using namespace ironfern;
using test::flow_reference;

constexpr u32 NODES = 1000;
constexpr u32 ADD = 1, FAN = 2;
constexpr u32 CHAIN_OUTPUT = 77;

void add_trigger(FlowInstance *, const FlowNodeContext *, void **slots, u32)
{
    f32 a = 0, b = 0;
    if (slots[0])
        std::memcpy(&a, slots[0], 4);
    if (slots[1])
        std::memcpy(&b, slots[1], 4);
    const f32 sum = a + b;
    std::memcpy(slots[2], &sum, 4);
}

void fan_event(FlowInstance *instance, const FlowNodeContext *context, void **, u32)
{
    instance->fire_output_event(context, 0);
}

// One flow, its checked bytes and its instance data.
struct LoadedFlow {
    std::vector<u64> storage, data;
    FlowInstance instance;

    explicit LoadedFlow(const std::vector<u8> &bytes)
    {
        storage.assign(bytes.size() / 8 + 2, 0);
        std::memcpy(storage.data(), bytes.data(), bytes.size());
        auto *resource = reinterpret_cast<u8 *>(storage.data());
        if (!validate_flow_resource(resource, bytes.size(), "bench"))
            std::abort();
        const auto *flow = reinterpret_cast<const FlowResource *>(resource);
        data.assign(flow->instance_template_size() / 8 + 1, 0);
        std::memcpy(data.data(), flow->instance_template(), flow->instance_template_size());
        instance.resource = flow;
        instance.instance_data = reinterpret_cast<u8 *>(data.data());
    }
};

// Node i adds 1 (at 40) to node i - 1's output (at 44 + 4 (i - 1)); node 0 adds 1 to 1.
std::vector<u8> chain_flow()
{
    test::FlowDesc desc;
    for (u32 i = 0; i < NODES; ++i) {
        test::FlowNodeDesc node;
        node.type = ADD;
        node.slots = {i ? 44 + 4 * (i - 1) : 40, 40, 44 + 4 * i};
        if (i)
            node.inputs = {flow_reference(i - 1, 0xffff)};
        desc.nodes.push_back(node);
    }
    desc.outputs = {{CHAIN_OUTPUT, 44 + 4 * (NODES - 1), 5, i32(flow_reference(NODES - 1, 0))}};
    desc.instance_template.assign(44 + 4 * NODES, 0);
    const f32 one = 1.0f;
    std::memcpy(desc.instance_template.data() + 40, &one, 4);
    return test::write_flow(desc).bytes;
}

// Node 0 fires its one output event at nodes 1 .. NODES, each adding 1 to 1 into its own output.
std::vector<u8> fan_flow()
{
    test::FlowDesc desc;
    test::FlowNodeDesc fan;
    fan.type = FAN;
    fan.output_events.emplace_back();
    for (u32 i = 1; i <= NODES; ++i)
        fan.output_events[0].push_back(flow_reference(i, 0));
    desc.nodes.push_back(fan);
    for (u32 i = 1; i <= NODES; ++i) {
        test::FlowNodeDesc node;
        node.type = ADD;
        node.slots = {40, 40, 44 + 4 * i};
        desc.nodes.push_back(node);
    }
    desc.externals = {{1, flow_reference(0, 0)}};
    desc.instance_template.assign(48 + 4 * NODES, 0);
    const f32 one = 1.0f;
    std::memcpy(desc.instance_template.data() + 40, &one, 4);
    return test::write_flow(desc).bytes;
}

void flow_chain(benchmark::State &state)
{
    LoadedFlow flow(chain_flow());
    for (auto _ : state) {
        u32 type = 0;
        benchmark::DoNotOptimize(flow.instance.get_output(CHAIN_OUTPUT, &type));
    }
    f32 result = 0;
    std::memcpy(&result, flow.instance.get_output(CHAIN_OUTPUT), 4);
    if (result != f32(NODES + 1))
        state.SkipWithError("the chain added up wrong");
    state.SetItemsProcessed(int64_t(state.iterations()) * NODES);
}

void flow_fan_out(benchmark::State &state)
{
    LoadedFlow flow(fan_flow());
    for (auto _ : state) {
        flow.instance.trigger_event(1);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * NODES);
}

// The same graphs as Lua functions: chain[i] calls chain[i - 1] and adds; fan calls each target in turn.
const char *const LUA_GRAPHS = R"(
local N = ...
local one = 1
local out = {}
chain = {}
chain[0] = function() local v = one + one; out[0] = v; return v end
for i = 1, N - 1 do
    local input = chain[i - 1]
    chain[i] = function() local v = input() + one; out[i] = v; return v end
end
local targets = {}
for i = 1, N do
    targets[i] = function() out[i] = one + one end
end
fan = function() for i = 1, N do targets[i]() end end
run_chain = chain[N - 1]
)";

struct LuaGraphs {
    lua_State *L = luaL_newstate();
    explicit LuaGraphs(bool jit)
    {
        luaL_openlibs(L);
        luaJIT_setmode(L, 0, LUAJIT_MODE_ENGINE | (jit ? LUAJIT_MODE_ON : LUAJIT_MODE_OFF));
        if (luaL_loadstring(L, LUA_GRAPHS) != 0)
            std::abort();
        lua_pushinteger(L, NODES);
        if (lua_pcall(L, 1, 0, 0) != 0)
            std::abort();
    }
    ~LuaGraphs() { lua_close(L); }
    void call(const char *name)
    {
        lua_getglobal(L, name);
        lua_call(L, 0, 1);
        lua_pop(L, 1);
    }
};

void lua_chain(benchmark::State &state, bool jit)
{
    LuaGraphs graphs(jit);
    for (auto _ : state)
        graphs.call("run_chain");
    state.SetItemsProcessed(int64_t(state.iterations()) * NODES);
}

void lua_fan_out(benchmark::State &state, bool jit)
{
    LuaGraphs graphs(jit);
    for (auto _ : state)
        graphs.call("fan");
    state.SetItemsProcessed(int64_t(state.iterations()) * NODES);
}

class RatioReporter : public bench_support::RecordingReporter {
public:
    void print_ratios() const
    {
        std::printf("\nns per node; flow against plain Lua calls (goal: flow / JIT off <= 0.5)\n");
        std::printf("%-10s %10s %14s %13s %14s %13s\n", "graph", "flow", "Lua JIT off", "flow/off", "Lua JIT on",
                    "flow/on");
        for (const char *graph : {"chain", "fan_out"}) {
            const std::string g = graph;
            const double flow = cpu_time_of("flow/" + g) / NODES;
            const double off = cpu_time_of("lua_jit_off/" + g) / NODES;
            const double on = cpu_time_of("lua_jit_on/" + g) / NODES;
            if (flow > 0 && off > 0 && on > 0)
                std::printf("%-10s %10.2f %14.2f %12.2fx %14.2f %12.2fx\n", graph, flow, off, flow / off, on,
                            flow / on);
        }
    }
};

} // namespace bench_flow_runtime

int main(int argc, char **argv)
{
    using namespace bench_flow_runtime;
    memory_startup();
    create_flow_node_descriptor_table();
    set_flow_node_trigger(ADD, add_trigger);
    set_flow_node_event(FAN, fan_event);
    benchmark::RegisterBenchmark("flow/chain", flow_chain);
    benchmark::RegisterBenchmark("lua_jit_off/chain", [](benchmark::State &s) { lua_chain(s, false); });
    benchmark::RegisterBenchmark("lua_jit_on/chain", [](benchmark::State &s) { lua_chain(s, true); });
    benchmark::RegisterBenchmark("flow/fan_out", flow_fan_out);
    benchmark::RegisterBenchmark("lua_jit_off/fan_out", [](benchmark::State &s) { lua_fan_out(s, false); });
    benchmark::RegisterBenchmark("lua_jit_on/fan_out", [](benchmark::State &s) { lua_fan_out(s, true); });
    if (!bench_support::initialize_interleaved(argc, argv))
        return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_ratios();
    benchmark::Shutdown();
    destroy_flow_node_descriptor_table();
    return 0;
}
