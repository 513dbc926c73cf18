// TransformComponent::update_world_transforms against a recursive glm update of the same poses, in one run, in ns
// per instance: 10^4 instances flat under one root, a 4-level tree (branching 21, 9,724 instances), and 1,000
// node-linked chains of depth 2 to 12 (each entity with a 3-node scene graph, the next entity under node 1 of it;
// the glm side recomputes the same graphs). The engine's pass is breadth first through the forest's arrays and
// looks every entity up in the scene-graph and unit components; glm recurses over plain arrays of the same poses.
// Ratios (glm time / engine time; > 1: the engine is faster) and the per-depth ns/instance follow the runs; with
// --benchmark_repetitions they use the medians. Absolute times are noise on a shared machine: there, run
// --benchmark_repetitions=10 --benchmark_enable_random_interleaving=true so both sides meet the same load.
#include "entity/scene_graph_component.h"
#include "entity/transform_component.h"
#include "foundation/memory.h"
#include "foundation/proxy_allocator.h"
#include "foundation/thread_registry.h"
#include "render/render_world_proxy.h"
#include "scene/scene_graph.h"
#include "support/bench_support.h"
#include "world/unit_component.h"

#include <benchmark/benchmark.h>
#include <glm/mat4x4.hpp>
#include <glm/vec4.hpp>

#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace bench_transform_component {

using namespace ironfern;

// Null until main points it at its local allocator. The member initialisers of Forest dereference
// it, so no forest may be built before that.
ProxyAllocator *g_allocator = nullptr;
std::unique_ptr<ThreadRegistry> g_registry;
// FLAT counts the root as well: flat() adds one root and 9,999 children.
constexpr u32 FLAT = 10000, BRANCHING = 21, CHAINS = 1000, GRAPH_NODES = 3;

// Repeatable pose from a number, so both sides can be fed the same input. The quaternion turns
// about y by twice a, and the scale stays that of identity. Seed 1000 gives a = 0.003 (1000 % 997
// = 3) and x = 0.6 (1000 % 7 = 6).
LocalTransform pose(u32 seed)
{
    LocalTransform l = LocalTransform::identity();
    const f32 a = 0.001f * f32(seed % 997);
    l.rotation = Matrix3x3::from_quaternion({0.0f, std::sin(a), 0.0f, std::cos(a)});
    l.position = {0.1f * f32(seed % 7), 1.0f, 0.0f};
    return l;
}

// Each triple of the rotation becomes one glm column, scaled by its own axis, and the translation
// is the fourth column. Hence parent * glm_local(t) applies the local pose first.
glm::mat4 glm_local(const LocalTransform &t)
{
    const float *r = t.rotation.m;
    return glm::mat4(glm::vec4(r[0] * t.scale.x, r[1] * t.scale.x, r[2] * t.scale.x, 0.0f),
                     glm::vec4(r[3] * t.scale.y, r[4] * t.scale.y, r[5] * t.scale.y, 0.0f),
                     glm::vec4(r[6] * t.scale.z, r[7] * t.scale.z, r[8] * t.scale.z, 0.0f),
                     glm::vec4(t.position.x, t.position.y, t.position.z, 1.0f));
}

// The same forest for both sides: the components, and plain arrays (children lists, node links, graph locals).
struct Forest {
    // The order of these three members matters: transforms is built from proxy, and graphs from
    // both.
    RenderWorldProxy proxy;
    TransformComponent transforms{proxy, *g_allocator};
    SceneGraphComponent graphs{proxy, nullptr, transforms, *g_allocator};
    std::vector<u32> roots;
    // Plain side, by instance number.
    std::vector<LocalTransform> locals;
    std::vector<std::vector<u32>> children;
    // Node of the parent's scene graph the instance hangs from; NO_NODE means it follows the
    // parent's own world matrix.
    std::vector<u32> parent_node;
    std::vector<std::vector<LocalTransform>> graph_locals;
    std::vector<glm::mat4> worlds;
    std::vector<std::vector<glm::mat4>> graph_worlds;
    u32 instances = 0;
    Entity next_entity = 1;

    // Closes the cycle between the two components, which the initialisers cannot do as graphs is
    // built last. The address of a member is handed out, so a Forest must not move; the builders
    // keep it behind a unique_ptr.
    Forest() { transforms.set_scene_graph_component(&graphs); }

    // Adds one instance to both sides and returns its number. Parent 0 means a root. A node other
    // than NO_NODE needs a parent that was added with a graph, because glm_update indexes that
    // parent's node matrices with it.
    u32 add(u32 parent, u32 node, bool with_graph)
    {
        const u32 i = transforms.create(next_entity++, 0);
        // The number from create() is the index into every plain array, which lets agree() compare
        // the sides index by index.
        if (locals.size() <= i) {
            locals.resize(i + 1);
            children.resize(i + 1);
            parent_node.resize(i + 1, TransformComponent::NO_NODE);
            graph_locals.resize(i + 1);
            worlds.resize(i + 1);
            graph_worlds.resize(i + 1);
        }
        locals[i] = pose(i);
        if (with_graph) {
            SceneGraph description(GRAPH_NODES);
            for (u32 n = 0; n < GRAPH_NODES; ++n) {
                description.local[n] = pose(i + n);
                // The parent's index sits in the upper 16 bits: node 2 gets 0x10001 and node 1
                // gets 1. Without the low 1, node 1 would have the same word as the root, node 0.
                // glm_update relies on this same chain, each node under the one before.
                description.links[n] = n ? ((n - 1) << 16) | 1u : 0u;
                description.names[n] = IdString32::from_id(n + 1);
                graph_locals[i].push_back(description.local[n]);
            }
            graphs.set_scene(graphs.create(transforms.instance_owner(i).entity, 0), &description);
            graph_worlds[i].resize(GRAPH_NODES);
        }
        if (parent) {
            transforms.link_to_scene_graph(i, parent, node, locals[i]);
            children[parent].push_back(i);
            parent_node[i] = node;
        } else {
            transforms.local(i) = locals[i];
            roots.push_back(i);
        }
        ++instances;
        return i;
    }

    // Depth first: the instance's world comes before its nodes and the nodes before its children,
    // since each step multiplies onto the previous result.
    void glm_update(u32 i, const glm::mat4 &parent)
    {
        worlds[i] = parent * glm_local(locals[i]);
        std::vector<glm::mat4> &nodes = graph_worlds[i];
        // Must run upwards, as node n reads the fresh matrix of node n - 1. Without a graph the
        // list is empty and nothing happens.
        for (u32 n = 0; n < nodes.size(); ++n)
            nodes[n] = (n ? nodes[n - 1] : worlds[i]) * glm_local(graph_locals[i][n]);
        for (u32 c : children[i])
            glm_update(c, parent_node[c] == TransformComponent::NO_NODE ? worlds[i] : nodes[parent_node[c]]);
    }

    // Both sides agree before anything is timed.
    bool agree()
    {
        for (u32 r : roots) {
            transforms.update_world_transforms(r);
            glm_update(r, glm::mat4(1.0f));
        }
        // Starts at 1 because number 0 stands for "no parent" here.
        for (u32 i = 1; i < worlds.size(); ++i) {
            const float *mine = transforms.world(i).m;
            const float *theirs = &worlds[i][0][0];
            // The tolerance is absolute near zero and relative for large values: 0.001 at 0, about
            // 0.1 at 100.
            for (int k = 0; k < 16; ++k)
                if (std::fabs(mine[k] - theirs[k]) > 1e-3f * (1.0f + std::fabs(theirs[k])))
                    return false;
        }
        return true;
    }
};

std::unique_ptr<Forest> flat()
{
    auto f = std::make_unique<Forest>();
    const u32 root = f->add(0, TransformComponent::NO_NODE, false);
    for (u32 k = 1; k < FLAT; ++k)
        f->add(root, TransformComponent::NO_NODE, false);
    return f;
}

// Built level by level: 1 + 21 + 441 + 9,261 = 9,724 instances.
std::unique_ptr<Forest> tree()
{
    auto f = std::make_unique<Forest>();
    std::vector<u32> level{f->add(0, TransformComponent::NO_NODE, false)};
    for (u32 depth = 1; depth < 4; ++depth) {
        std::vector<u32> next;
        for (u32 p : level)
            for (u32 k = 0; k < BRANCHING; ++k)
                next.push_back(f->add(p, TransformComponent::NO_NODE, false));
        level.swap(next);
    }
    return f;
}

// Depth counts entities, so depth 6 makes 6,000 instances with 18,000 graph nodes, and each chain
// has its own root to update.
std::unique_ptr<Forest> chains(u32 depth)
{
    auto f = std::make_unique<Forest>();
    for (u32 c = 0; c < CHAINS; ++c) {
        u32 previous = f->add(0, TransformComponent::NO_NODE, true);
        for (u32 d = 1; d < depth; ++d)
            previous = f->add(previous, 1, true);
    }
    return f;
}

void run_engine(benchmark::State &state, Forest &f)
{
    // Runs outside the timed loop, on every call the library makes. run_glm has no such check and
    // leans on this one, which covers the same forest.
    if (!f.agree()) {
        state.SkipWithError("the engine and glm disagree");
        return;
    }
    for (auto _ : state) {
        for (u32 r : f.roots)
            f.transforms.update_world_transforms(r);
        // The render refresh lists would be emptied by the frame's component step.
        f.graphs.flush_render_transforms();
        benchmark::DoNotOptimize(f.transforms.world(f.roots[0]));
    }
    // The rate divides by the measured time and the inversion flips it. With 10,000 instances, 100
    // iterations and 0.01 s: 1e-3 / 0.01 = 0.1, inverted 10 ns.
    state.counters["ns_per_instance"] = benchmark::Counter(
        double(f.instances) * double(state.iterations()) * 1e-9, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void run_glm(benchmark::State &state, Forest &f)
{
    for (auto _ : state) {
        for (u32 r : f.roots)
            f.glm_update(r, glm::mat4(1.0f));
        benchmark::DoNotOptimize(f.worlds.data());
    }
    state.counters["ns_per_instance"] = benchmark::Counter(
        double(f.instances) * double(state.iterations()) * 1e-9, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Used for registering and for looking up results, so the two spellings cannot drift apart.
std::string name(const char *prefix, long long arg)
{
    return std::string(prefix) + "/" + std::to_string(arg);
}

void register_all()
{
    // Static, so the forests outlive this call and the lambdas can use them without a capture.
    static std::unique_ptr<Forest> flat_forest = flat(), tree_forest = tree();
    static std::vector<std::unique_ptr<Forest>> chain_forests;
    benchmark::RegisterBenchmark("flat/engine", [](benchmark::State &s) { run_engine(s, *flat_forest); });
    benchmark::RegisterBenchmark("flat/glm", [](benchmark::State &s) { run_glm(s, *flat_forest); });
    benchmark::RegisterBenchmark("tree4/engine", [](benchmark::State &s) { run_engine(s, *tree_forest); });
    benchmark::RegisterBenchmark("tree4/glm", [](benchmark::State &s) { run_glm(s, *tree_forest); });
    for (u32 depth = 2; depth <= 12; depth += 2) {
        chain_forests.push_back(chains(depth));
        // Growth of the vector moves only the owning pointers, so this raw pointer stays valid for
        // the lambdas.
        Forest *f = chain_forests.back().get();
        benchmark::RegisterBenchmark(name("chain/engine", depth).c_str(),
                                     [f](benchmark::State &s) { run_engine(s, *f); });
        benchmark::RegisterBenchmark(name("chain/glm", depth).c_str(), [f](benchmark::State &s) { run_glm(s, *f); });
    }
}

void print_ratios(const bench_support::RecordingReporter &r)
{
    std::printf("\nns per instance; ratio = glm / engine (> 1: the engine is faster; goal >= 0.67), by real time and by "
                "CPU time (the latter leaves out waits for a processor on a loaded machine)\n");
    // n is the number of instances one iteration updates. A ratio prints as 0 when the engine time
    // is not positive, which avoids a division by zero.
    auto line = [&](const std::string &label, const std::string &engine_name, const std::string &glm_name, double n) {
        const double engine = r.time_of(engine_name), glm = r.time_of(glm_name);
        const double engine_cpu = r.cpu_time_of(engine_name), glm_cpu = r.cpu_time_of(glm_name);
        // time_of gives ns per iteration (the default time unit).
        std::printf("%-10s real: engine %7.1f ns, glm %7.1f ns, ratio %.2fx   cpu: engine %7.1f ns, glm %7.1f ns, "
                    "ratio %.2fx\n",
                    label.c_str(), engine / n, glm / n, engine > 0 ? glm / engine : 0.0, engine_cpu / n, glm_cpu / n,
                    engine_cpu > 0 ? glm_cpu / engine_cpu : 0.0);
    };
    line("flat 10^4", "flat/engine", "flat/glm", FLAT);
    // The sum must match what tree() builds, and the depths below must match those in
    // register_all().
    line("tree 4", "tree4/engine", "tree4/glm", 1 + BRANCHING + BRANCHING * BRANCHING + BRANCHING * BRANCHING * BRANCHING);
    for (u32 depth = 2; depth <= 12; depth += 2)
        line("chain " + std::to_string(depth), name("chain/engine", depth), name("chain/glm", depth),
             double(CHAINS) * depth);
}

} // namespace bench_transform_component

int main(int argc, char **argv)
{
    using namespace bench_transform_component;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    ironfern::memory_startup();
    {
        ironfern::ProxyAllocator allocator("bench_transform_component", *ironfern::default_allocator(), 1);
        // Has to precede register_all(), which builds every forest.
        g_allocator = &allocator;
        g_registry = std::make_unique<ironfern::ThreadRegistry>(allocator, "main");
        register_all();
        bench_support::RecordingReporter reporter;
        benchmark::RunSpecifiedBenchmarks(&reporter);
        print_ratios(reporter);
        benchmark::Shutdown();
        // The forests stay until the process ends: their teardown is not measured.
        std::fflush(stdout);
        // Skips all destructors. A normal return would destroy the static forests after this
        // block's allocator, which they still refer to. It need not flush stdio either, hence the
        // fflush before it.
        std::_Exit(0);
    }
}
