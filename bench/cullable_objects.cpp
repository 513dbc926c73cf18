// CullableObjects::update_transforms against the same work written with glm over an array of structures, in one run:
// 10^4 objects on 10^3 render-side scene graphs of 10 nodes (one object a node), 10 % of the nodes changed, in two
// scenes. "moving_units": objects joined unit by unit, as spawns add them, and 10 % of the graphs moved (every node
// changed). "scattered": objects joined in random order, so that a graph's objects sit anywhere in the store, and a
// random 10 % of all nodes changed. The engine walks each graph's object list, tests the node's changed bit, writes
// the pose into the store's 16 pose arrays and recomputes centre and radius; the glm loop walks a per-graph list of
// {object, node}, tests the same bits, copies the matrix into the object's structure and recomputes the same sphere.
// Each scene runs for the mesh set and for the light set, whose axes are normalised first. ns per changed object and
// the ratio glm / engine (> 1: the engine is faster; goal >= 0.67) follow the runs, from the medians of interleaved
// repetitions so that both sides meet the same load. In the scattered scene each changed object touches 26 arrays,
// a cache line each, where its structure spans two or three: the store pays for the layout the culling kernels read.
#include "render/cullable_objects.h"
#include "render/render_scene_graph.h"
#include "scene/scene_graph.h"
#include "support/bench_support.h"

#include <benchmark/benchmark.h>
#include <glm/geometric.hpp>
#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace bench_cullable_objects {

using namespace ironfern;

constexpr u32 OBJECTS = 10000, GRAPHS = 1000, NODES = 10;
constexpr f64 CHANGED_SHARE = 0.1;

bench_support::MallocAllocator g_malloc;

struct AosObject {
    glm::mat4 pose;
    glm::vec3 min, max;
    glm::vec3 centre;
    f32 radius;
    u32 type_word, id, flags;
};

struct Link {
    u32 object;
    u32 node;
};

Matrix4x4 random_pose(std::mt19937 &random)
{
    std::uniform_real_distribution<f32> unit(-1.0f, 1.0f);
    f32 ax = unit(random), ay = unit(random), az = unit(random) + 2.0f;
    const f32 l = std::sqrt(ax * ax + ay * ay + az * az);
    ax /= l, ay /= l, az /= l;
    const f32 a = 3.0f * unit(random), c = std::cos(a), s = std::sin(a), t = 1.0f - c;
    const f32 k = 1.0f + 0.5f * unit(random);
    return {{k * (t * ax * ax + c), k * (t * ax * ay + s * az), k * (t * ax * az - s * ay), 0.0f,
             k * (t * ax * ay - s * az), k * (t * ay * ay + c), k * (t * ay * az + s * ax), 0.0f,
             k * (t * ax * az + s * ay), k * (t * ay * az - s * ax), k * (t * az * az + c), 0.0f, 100.0f * unit(random),
             100.0f * unit(random), 100.0f * unit(random), 1.0f}};
}

Matrix4x4 normalized_axes(const Matrix4x4 &m)
{
    Matrix4x4 out = m;
    for (u32 r = 0; r < 3; ++r) {
        f32 *row = out.m + 4 * r;
        const f32 length = std::sqrt(row[0] * row[0] + row[1] * row[1] + row[2] * row[2]);
        if (length < 1e-4f)
            row[0] = row[1] = row[2] = 0.0f;
        else
            row[0] /= length, row[1] /= length, row[2] /= length;
    }
    return out;
}

// Scattered: objects joined in random order, so that a graph's objects sit anywhere in the store, and the changed
// nodes are a random 10 % of all nodes. Moving units: objects joined unit by unit (as spawns add them), and 10 % of
// the graphs have every node changed (a unit that moves moves all its nodes).
struct Scene {
    explicit Scene(bool scattered)
    {
        std::mt19937 random(120);
        for (u32 g = 0; g < GRAPHS; ++g) {
            SceneGraph graph(NODES, g_malloc);
            for (u32 n = 0; n < NODES; ++n)
                graph.world[n] = random_pose(random);
            graphs.push_back(std::make_unique<RenderSceneGraph>(graph, g_malloc));
        }
        for (auto &g : graphs)
            g->changed.clear_all();
        changed = u32(f64(GRAPHS * NODES) * CHANGED_SHARE);
        if (scattered) {
            std::vector<u32> nodes(GRAPHS * NODES);
            for (u32 i = 0; i < nodes.size(); ++i)
                nodes[i] = i;
            std::shuffle(nodes.begin(), nodes.end(), random);
            for (u32 k = 0; k < changed; ++k) {
                RenderSceneGraph &g = *graphs[nodes[k] / NODES];
                g.changed.set(nodes[k] % NODES + 1);
                g.changed.set(0);
            }
        } else {
            std::vector<u32> rows(GRAPHS);
            for (u32 i = 0; i < GRAPHS; ++i)
                rows[i] = i;
            std::shuffle(rows.begin(), rows.end(), random);
            for (u32 k = 0; k < changed / NODES; ++k)
                for (u32 n = 0; n <= NODES; ++n)
                    graphs[rows[k]]->changed.set(n);
        }

        std::vector<u32> order(OBJECTS);
        for (u32 i = 0; i < OBJECTS; ++i)
            order[i] = i;
        if (scattered)
            std::shuffle(order.begin(), order.end(), random);
        std::uniform_real_distribution<f32> extent(0.1f, 2.0f);
        aos_links.resize(GRAPHS);
        for (u32 slot = 0; slot < OBJECTS; ++slot) {
            const u32 id = order[slot], row = id / NODES, node = id % NODES;
            CullableObject o{};
            o.pose = graphs[row]->current[node];
            o.min = {-extent(random), -extent(random), -extent(random), 1.0f};
            o.max = {extent(random), extent(random), extent(random), 1.0f};
            o.type_word = 2;
            o.id = id;
            o.flags = 1;
            for (CullableObjects *set : {&meshes, &lights})
                set->add(o, {node, row});

            AosObject a{};
            std::memcpy(&a.pose, o.pose.m, sizeof a.pose);
            a.min = {o.min.x, o.min.y, o.min.z};
            a.max = {o.max.x, o.max.y, o.max.z};
            a.type_word = o.type_word, a.id = id, a.flags = 1;
            update_sphere(a);
            aos.push_back(a);
            aos_links[row].push_back({slot, node});
        }
    }

    void engine_update(CullableObjects &set, bool normalize)
    {
        for (u32 row = 0; row < GRAPHS; ++row) {
            const RenderSceneGraph &g = *graphs[row];
            set.update_transforms(row, g, normalize);
        }
    }

    // The glm view of the row-major bytes is column-major: glm's columns are the pose's rows, so M * v is the
    // row-vector product v * pose.
    template <bool NORMALIZE> void glm_update()
    {
        for (u32 row = 0; row < GRAPHS; ++row) {
            const RenderSceneGraph &g = *graphs[row];
            const u32 *bits = g.changed.words();
            if (!(bits[0] & 1u))
                continue;
            for (const Link &link : aos_links[row]) {
                const u32 bit = link.node + 1;
                if (!((bits[bit >> 5] >> (bit & 31)) & 1u))
                    continue;
                AosObject &o = aos[link.object];
                std::memcpy(&o.pose, g.current[link.node].m, sizeof o.pose);
                if (NORMALIZE)
                    for (int axis = 0; axis < 3; ++axis) {
                        const f32 length = glm::length(glm::vec3(o.pose[axis]));
                        const glm::vec3 unit = length < 1e-4f ? glm::vec3(0.0f) : glm::vec3(o.pose[axis]) / length;
                        o.pose[axis] = glm::vec4(unit, o.pose[axis].w);
                    }
                update_sphere(o);
            }
        }
    }

    static void update_sphere(AosObject &o)
    {
        const glm::vec3 c = (o.max + o.min) * 0.5f, h = (o.max - o.min) * 0.5f;
        o.centre = glm::vec3(o.pose * glm::vec4(c, 1.0f));
        o.radius = glm::length(glm::vec3(o.pose * glm::vec4(h, 0.0f)));
    }

    // Both sides hold the same spheres (up to the order of the sums).
    bool agree(CullableObjects &set, bool normalize)
    {
        engine_update(set, normalize);
        if (normalize)
            glm_update<true>();
        else
            glm_update<false>();
        const CullableSoA &s = set.store();
        for (u32 slot = 0; slot < OBJECTS; ++slot) {
            const AosObject &o = aos[slot];
            const f32 got[4] = {s.center_x()[slot], s.center_y()[slot], s.center_z()[slot], s.radius()[slot]};
            const f32 want[4] = {o.centre.x, o.centre.y, o.centre.z, o.radius};
            for (u32 k = 0; k < 4; ++k)
                if (std::fabs(got[k] - want[k]) > 1e-4f * std::max(1.0f, std::fabs(want[k]))) {
                    std::fprintf(stderr, "slot %u value %u: engine %g, glm %g\n", slot, k, got[k], want[k]);
                    return false;
                }
        }
        return true;
    }

    std::vector<std::unique_ptr<RenderSceneGraph>> graphs;
    CullableObjects meshes{g_malloc}, lights{g_malloc};
    std::vector<AosObject> aos;
    std::vector<std::vector<Link>> aos_links;
    u32 changed = 0;
};

std::unique_ptr<Scene> g_scenes[2];

void set_counter(benchmark::State &state, const Scene &scene)
{
    state.counters["ns_per_changed_object"] = benchmark::Counter(
        f64(scene.changed) * f64(state.iterations()) * 1e-9, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void run_engine(benchmark::State &state, Scene &scene, bool normalize)
{
    CullableObjects &set = normalize ? scene.lights : scene.meshes;
    if (!scene.agree(set, normalize)) {
        state.SkipWithError("the engine and glm disagree");
        return;
    }
    for (auto _ : state) {
        scene.engine_update(set, normalize);
        benchmark::DoNotOptimize(set.store().radius());
        benchmark::ClobberMemory();
    }
    set_counter(state, scene);
}

template <bool NORMALIZE> void run_glm(benchmark::State &state, Scene &scene)
{
    for (auto _ : state) {
        scene.glm_update<NORMALIZE>();
        benchmark::DoNotOptimize(scene.aos.data());
        benchmark::ClobberMemory();
    }
    set_counter(state, scene);
}

const char *const SCENE_NAMES[2] = {"moving_units", "scattered"};

std::string name(u32 scene, bool normalize, const char *side)
{
    return std::string(SCENE_NAMES[scene]) + (normalize ? "/lights/" : "/meshes/") + side;
}

void register_all()
{
    for (u32 k = 0; k < 2; ++k) {
        g_scenes[k] = std::make_unique<Scene>(k == 1);
        Scene *scene = g_scenes[k].get();
        benchmark::RegisterBenchmark(name(k, false, "engine").c_str(),
                                     [scene](benchmark::State &s) { run_engine(s, *scene, false); });
        benchmark::RegisterBenchmark(name(k, false, "glm").c_str(),
                                     [scene](benchmark::State &s) { run_glm<false>(s, *scene); });
        benchmark::RegisterBenchmark(name(k, true, "engine").c_str(),
                                     [scene](benchmark::State &s) { run_engine(s, *scene, true); });
        benchmark::RegisterBenchmark(name(k, true, "glm").c_str(),
                                     [scene](benchmark::State &s) { run_glm<true>(s, *scene); });
    }
}

void print_ratios(const bench_support::RecordingReporter &r)
{
    std::printf("\n%u objects on %u scene graphs of %u nodes, %u nodes changed; ns per changed object; ratio = glm / "
                "engine (> 1: the engine is faster; goal >= 0.67), by real time and by CPU time\n",
                OBJECTS, GRAPHS, NODES, g_scenes[0]->changed);
    for (u32 k = 0; k < 2; ++k)
        for (bool normalize : {false, true}) {
            const f64 n = g_scenes[k]->changed;
            const std::string engine_name = name(k, normalize, "engine"), glm_name = name(k, normalize, "glm");
            const f64 engine = r.time_of(engine_name), glm = r.time_of(glm_name);
            const f64 engine_cpu = r.cpu_time_of(engine_name), glm_cpu = r.cpu_time_of(glm_name);
            std::printf("%-12s %-6s real: engine %6.2f ns, glm %6.2f ns, ratio %.2fx   cpu: engine %6.2f ns, glm "
                        "%6.2f ns, ratio %.2fx\n",
                        SCENE_NAMES[k], normalize ? "lights" : "meshes", engine / n, glm / n,
                        engine > 0 ? glm / engine : 0.0, engine_cpu / n, glm_cpu / n,
                        engine_cpu > 0 ? glm_cpu / engine_cpu : 0.0);
        }
}

} // namespace bench_cullable_objects

int main(int argc, char **argv)
{
    using namespace bench_cullable_objects;
    if (!bench_support::initialize_interleaved(argc, argv))
        return 1;
    register_all();
    bench_support::RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    print_ratios(reporter);
    benchmark::Shutdown();
    return 0;
}
