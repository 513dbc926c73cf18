// The flow's value nodes against doing the same arithmetic directly, in one run:
//  - a MathExpression node with five variables and seven statements, pulled through the runtime, against running
//    evaluate_float_expression over the same statements' code into a register array (goal: at most 1.3x);
//  - a pulled chain of 100 Vector3 nodes (add, cross, normalise in turn, each reading the one before it) against the
//    same 100 operations on glm::vec3 (goal: at most 3x per node).
// After the runs a table prints ns per pull or per node and the ratios.
#include "animation/float_expression.h"
#include "flow/flow_instance.h"
#include "flow/flow_node_registry.h"
#include "flow/flow_resource.h"
#include "flow_nodes/math_expression_node.h"
#include "flow_nodes/math_nodes.h"
#include "flow_nodes/vector_math_nodes.h"
#include "foundation/memory.h"
#include "support/bench_support.h"
#include "writers/flow_writer.h"
#include "writers/math_expression_writer.h"

#include <benchmark/benchmark.h>
#include <glm/glm.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace bench_flow_value_nodes {

using namespace ironfern;
using test::flow_reference;

constexpr u32 CHAIN = 100;
constexpr u32 CHAIN_OUTPUT = 0xc4a1;
constexpr u32 STATE = 64;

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

test::MathExpressionDesc five_variables()
{
    test::MathExpressionDesc d;
    d.variables = 5;
    d.initialize = {{"v0", "0"}, {"v1", "1"}, {"v2", "0"}, {"v3", "0"}, {"v4", "0"}};
    d.function = {
        {"v0", "v0 a + 0.5 *"},          {"v1", "v1 0.5 * b + 1 2 clamp"},
        {"v2", "v0 sin v1 cos +"},       {"v3", "v2 v2 * v3 0.9 * + 100 min"},
        {"v4", "v4 1 + 1000 fmod"},      {"out1", "v0 v1 + v2 + v3 +"},
        {"out2", "v4 a * b - abs sqrt"},
    };
    return d;
}

// Slots: inputs a and b at 40 and 44, outputs at 48 and 52; the state block at 64.
std::vector<u8> expression_flow(std::vector<u32> &out_function)
{
    test::FlowDesc desc;
    test::FlowNodeDesc node;
    node.type = MATH_EXPRESSION;
    node.slots = {40, 44, test::FLOW_WRITER_UNCONNECTED, test::FLOW_WRITER_UNCONNECTED, 48, 52};
    std::string error;
    if (!test::write_math_expression_block(five_variables(), STATE, node.static_block, error) ||
        !test::compile_math_expression_program(five_variables().function, 5, out_function, error))
        std::abort();
    desc.nodes = {node};
    desc.instance_template.assign(STATE + math_expression_state_size(5), 0);
    const f32 a = 0.25f, b = 0.75f;
    std::memcpy(desc.instance_template.data() + 40, &a, 4);
    std::memcpy(desc.instance_template.data() + 44, &b, 4);
    return test::write_flow(desc).bytes;
}

void flow_expression(benchmark::State &state)
{
    std::vector<u32> function;
    LoadedFlow flow(expression_flow(function));
    const u32 pull = flow_reference(0, FLOW_PULLED);
    for (auto _ : state) {
        flow.instance.evaluate_node(pull);
        benchmark::ClobberMemory();
    }
    f32 out = 0;
    std::memcpy(&out, flow.instance.instance_data + 48, 4);
    if (!(out > 0.0f))
        state.SkipWithError("the expression gave no result");
}

// The same statements on the bare machine: each on a fresh stack, its result stored in its register.
void bare_expression(benchmark::State &state)
{
    std::vector<u32> function;
    expression_flow(function);
    f32 registers[12] = {0, 0, 0.25f, 0.75f, 0, 0, 0, 1, 0, 0, 0, 0};
    f32 storage[32];
    for (auto _ : state) {
        for (const u32 *s = function.data(); s[0] != 0; s += 2 + s[0]) {
            ExpressionStack stack{storage, 0, 32};
            u32 seed = 0;
            evaluate_float_expression(s + 2, registers, stack, &seed);
            registers[s[1]] = storage[0];
        }
        benchmark::ClobberMemory();
    }
    benchmark::DoNotOptimize(registers[0]);
}

// Node i reads node i - 1's result (node 0 reads the constant at 40) and the constant at 52; add, cross and
// normalise take turns. Results from 64 on, 12 bytes each.
std::vector<u8> vector_chain_flow()
{
    namespace vt = vector_math_node_types;
    test::FlowDesc desc;
    const u32 types[3] = {vt::VECTOR3_ADD, vt::VECTOR3_CROSS, vt::VECTOR3_NORMALIZE};
    for (u32 i = 0; i < CHAIN; ++i) {
        test::FlowNodeDesc node;
        node.type = types[i % 3];
        const u32 in = i ? 64 + 12 * (i - 1) : 40, out = 64 + 12 * i;
        node.slots = node.type == vt::VECTOR3_NORMALIZE ? std::vector<u32>{in, out} : std::vector<u32>{in, 52, out};
        if (i)
            node.inputs = {flow_reference(i - 1, FLOW_PULLED)};
        desc.nodes.push_back(node);
    }
    desc.outputs = {{CHAIN_OUTPUT, 64 + 12 * (CHAIN - 1), 4, i32(flow_reference(CHAIN - 1, 0))}};
    desc.instance_template.assign(64 + 12 * CHAIN, 0);
    const Vector3 start{0.5f, 1.0f, 2.0f}, constant{0.25f, -1.0f, 0.75f};
    std::memcpy(desc.instance_template.data() + 40, &start, 12);
    std::memcpy(desc.instance_template.data() + 52, &constant, 12);
    return test::write_flow(desc).bytes;
}

void flow_vector_chain(benchmark::State &state)
{
    LoadedFlow flow(vector_chain_flow());
    for (auto _ : state) {
        u32 type = 0;
        benchmark::DoNotOptimize(flow.instance.get_output(CHAIN_OUTPUT, &type));
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * CHAIN);
}

glm::vec3 glm_chain(glm::vec3 v, glm::vec3 constant)
{
    for (u32 i = 0; i < CHAIN; ++i) {
        switch (i % 3) {
        case 0: v = v + constant; break;
        case 1: v = glm::cross(v, constant); break;
        default: v = glm::normalize(v); break;
        }
    }
    return v;
}

void glm_vector_chain(benchmark::State &state)
{
    glm::vec3 start(0.5f, 1.0f, 2.0f), constant(0.25f, -1.0f, 0.75f);
    for (auto _ : state) {
        benchmark::DoNotOptimize(start);
        benchmark::DoNotOptimize(constant);
        glm::vec3 v = glm_chain(start, constant);
        benchmark::DoNotOptimize(v);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * CHAIN);
}

// Both chains end at the same vector (up to rounding), so the flow did the same work.
bool chains_agree()
{
    LoadedFlow flow(vector_chain_flow());
    Vector3 mine;
    std::memcpy(&mine, flow.instance.get_output(CHAIN_OUTPUT), 12);
    const glm::vec3 theirs = glm_chain({0.5f, 1.0f, 2.0f}, {0.25f, -1.0f, 0.75f});
    return std::abs(mine.x - theirs.x) < 1e-3f && std::abs(mine.y - theirs.y) < 1e-3f &&
           std::abs(mine.z - theirs.z) < 1e-3f;
}

class RatioReporter : public bench_support::RecordingReporter {
public:
    void print_ratios() const
    {
        std::printf("\nMathExpression pull against the bare machine (goal: <= 1.3x)\n");
        const double node = cpu_time_of("flow/math_expression"), bare = cpu_time_of("bare/math_expression");
        if (node > 0 && bare > 0)
            std::printf("%-22s %10.2f ns\n%-22s %10.2f ns\n%-22s %9.2fx\n", "node per pull", node, "machine per run",
                        bare, "ratio", node / bare);
        std::printf("\nVector3 chain against glm, ns per node (goal: <= 3x)\n");
        const double flow = cpu_time_of("flow/vector3_chain") / CHAIN, glm = cpu_time_of("glm/vector3_chain") / CHAIN;
        if (flow > 0 && glm > 0)
            std::printf("%-22s %10.2f ns\n%-22s %10.2f ns\n%-22s %9.2fx\n", "flow per node", flow, "glm per node", glm,
                        "ratio", flow / glm);
    }
};

} // namespace bench_flow_value_nodes

int main(int argc, char **argv)
{
    using namespace bench_flow_value_nodes;
    memory_startup();
    create_flow_node_descriptor_table();
    register_math_nodes();
    if (!chains_agree()) {
        std::fprintf(stderr, "bench_flow_value_nodes: the flow's Vector3 chain and glm's disagree\n");
        return 1;
    }
    benchmark::RegisterBenchmark("flow/math_expression", flow_expression);
    benchmark::RegisterBenchmark("bare/math_expression", bare_expression);
    benchmark::RegisterBenchmark("flow/vector3_chain", flow_vector_chain);
    benchmark::RegisterBenchmark("glm/vector3_chain", glm_vector_chain);
    if (!bench_support::initialize_interleaved(argc, argv))
        return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_ratios();
    benchmark::Shutdown();
    destroy_flow_node_descriptor_table();
    return 0;
}
