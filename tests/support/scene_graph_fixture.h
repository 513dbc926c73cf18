// Shared pieces of the scene-graph tests: an independent oracle (plain scalar products and a recursive walk up the
// parent chain, never the engine's sweep), poses to build graphs from, a recorder for logged errors and failed
// asserts, and a seeded random graph whose parents always precede their children.
#pragma once

#include "foundation/assert.h"
#include "foundation/log.h"
#include "scene/scene_graph.h"
#include "scene/scene_graph_update_kernels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace ironfern::test {

// a x b row by row, each element summed left to right: the order the engine promises, so results compare exactly.
inline Matrix4x4 oracle_product(const Matrix4x4 &a, const Matrix4x4 &b)
{
    Matrix4x4 out;
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) {
            f32 s = a.m[4 * r] * b.m[c];
            s = s + a.m[4 * r + 1] * b.m[4 + c];
            s = s + a.m[4 * r + 2] * b.m[8 + c];
            s = s + a.m[4 * r + 3] * b.m[12 + c];
            out.m[4 * r + c] = s;
        }
    return out;
}

inline Matrix4x4 oracle_matrix(const LocalTransform &t)
{
    const f32 s[3] = {t.scale.x, t.scale.y, t.scale.z};
    Matrix4x4 m;
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c)
            m.m[4 * r + c] = t.rotation.m[3 * r + c] * s[r];
        m.m[4 * r + 3] = 0.0f;
    }
    m.m[12] = t.position.x;
    m.m[13] = t.position.y;
    m.m[14] = t.position.z;
    m.m[15] = 1.0f;
    return m;
}

// A rotation about a unit axis by angle (radians), rows are the rotated axes (row-vector convention).
inline Matrix3x3 axis_angle(Vector3 a, f32 angle)
{
    const f32 c = std::cos(angle), s = std::sin(angle), t = 1.0f - c;
    return {{t * a.x * a.x + c, t * a.x * a.y + s * a.z, t * a.x * a.z - s * a.y, t * a.x * a.y - s * a.z,
             t * a.y * a.y + c, t * a.y * a.z + s * a.x, t * a.x * a.z + s * a.y, t * a.y * a.z - s * a.x,
             t * a.z * a.z + c}};
}

inline LocalTransform pose(Vector3 axis, f32 angle, Vector3 position, Vector3 scale)
{
    const f32 l = std::sqrt(axis.x * axis.x + axis.y * axis.y + axis.z * axis.z);
    return {axis_angle({axis.x / l, axis.y / l, axis.z / l}, angle), position, scale, 0.0f};
}

inline bool same_bits(const Matrix4x4 &a, const Matrix4x4 &b)
{
    return std::memcmp(&a, &b, sizeof(a)) == 0;
}

inline f32 max_difference(const Matrix4x4 &a, const Matrix4x4 &b)
{
    f32 d = 0.0f;
    for (int i = 0; i < 16; ++i)
        d = std::fmax(d, std::fabs(a.m[i] - b.m[i]));
    return d;
}

inline std::string text_of(const Matrix4x4 &m)
{
    std::string s;
    for (int i = 0; i < 16; ++i)
        s += std::to_string(m.m[i]) + (i % 4 == 3 ? "; " : " ");
    return s;
}

// Nodes whose bit i + 1 is set.
inline std::vector<u32> nodes_of(const BitArray &bits, u32 node_count)
{
    std::vector<u32> out;
    for (u32 i = 0; i < node_count && i + 1 < bits.bit_count(); ++i)
        if (bits.test(i + 1))
            out.push_back(i);
    return out;
}

// Records logged errors and failed asserts instead of aborting, for the lifetime of the object.
class ErrorRecorder {
public:
    ErrorRecorder()
    {
        set_log_sink(record_log, this);
        set_assert_handler(record_assert, this);
    }
    ~ErrorRecorder()
    {
        set_assert_handler(nullptr, nullptr);
        set_log_sink(nullptr, nullptr);
    }
    std::vector<std::string> errors;  // "category: text"
    std::vector<std::string> asserts; // "category: text"

private:
    static void record_log(LogLevel level, const char *category, const char *text, void *user)
    {
        if (level == LogLevel::Error)
            static_cast<ErrorRecorder *>(user)->errors.push_back(std::string(category) + ": " + text);
    }
    static void record_assert(const AssertFailure &failure, void *user)
    {
        static_cast<ErrorRecorder *>(user)->asserts.push_back(std::string(failure.category) + ": " + failure.text);
    }
};

// Fills a graph with random poses (some mirrored) and random links: kinds 0-3 with parents before their children
// (kind 2 parents index parent_nodes nodes of another graph). World matrices are random garbage until updated.
inline void fill_random_graph(SceneGraph &g, std::mt19937 &random, u32 parent_nodes)
{
    std::uniform_real_distribution<f32> unit(-1.0f, 1.0f);
    for (u32 i = 0; i < g.node_count; ++i) {
        const f32 mirror = random() % 7 == 0 ? -1.0f : 1.0f;
        g.local[i] = pose({unit(random), unit(random), unit(random) + 1.5f}, unit(random) * 3.0f,
                          {unit(random) * 10, unit(random) * 10, unit(random) * 10},
                          {mirror * (1.0f + 0.5f * unit(random)), mirror * (1.0f + 0.5f * unit(random)),
                           mirror * (1.0f + 0.5f * unit(random))});
        u32 kind = i == 0 ? 0 : random() % 10 < 7 ? 1 : random() % 4;
        if (kind == 2 && parent_nodes == 0)
            kind = 0;
        const u32 parent = kind == 2 ? random() % parent_nodes : kind == 1 || kind == 3 ? random() % i : 0;
        g.links[i] = make_link(kind, kind == 0 ? 0 : parent);
        g.names[i] = IdString32::from_id(random());
        for (f32 &v : g.world[i].m)
            v = unit(random) * 100;
    }
}

// Expected world matrices after a dirty-driven sweep, found by walking each node's parent chain recursively:
// a node is recomputed when it is dirty, or is of kind 1 under a dirty or recomputed node, or is linked (kind 2)
// and linked nodes are followed; a recomputed node's matrix is matrix(local) x its parent's expected matrix.
struct DirtyOracle {
    const SceneGraph &g;
    std::vector<bool> dirty;       // by node, before the sweep
    const Matrix4x4 *parent_world; // null: linked nodes are skipped
    std::vector<Matrix4x4> old;
    std::vector<int> state; // 0 unknown, 1 recomputed, 2 kept
    std::vector<Matrix4x4> expected;

    DirtyOracle(const SceneGraph &graph, const Matrix4x4 *parent_worlds)
        : g(graph), dirty(graph.node_count), parent_world(parent_worlds), old(graph.world, graph.world + graph.node_count),
          state(graph.node_count, 0), expected(old)
    {
        for (u32 i = 0; i < g.node_count; ++i)
            dirty[i] = g.dirty.test(i + 1);
    }

    bool recomputed(u32 i)
    {
        if (state[i] == 0) {
            const u32 kind = link_kind(g.links[i]), p = link_parent(g.links[i]);
            bool r;
            if (kind == 2) {
                r = parent_world != nullptr;
                if (r)
                    expected[i] = oracle_product(oracle_matrix(g.local[i]), parent_world[p]);
            } else if (kind == 1) {
                // A dirty parent counts even when this sweep skips it (a linked node in the plain sweep).
                r = dirty[i] || dirty[p] || recomputed(p);
                if (r)
                    expected[i] = oracle_product(oracle_matrix(g.local[i]), expected[p]);
            } else {
                r = dirty[i];
                if (r)
                    expected[i] = oracle_matrix(g.local[i]);
            }
            state[i] = r ? 1 : 2;
        }
        return state[i] == 1;
    }

    std::vector<u32> recomputed_nodes()
    {
        std::vector<u32> out;
        for (u32 i = 0; i < g.node_count; ++i)
            if (recomputed(i))
                out.push_back(i);
        return out;
    }
};

} // namespace ironfern::test
