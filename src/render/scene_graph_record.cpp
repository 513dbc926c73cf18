/*
 * Reads a scene-graph record into a SceneGraph and refuses one whose nodes break the graph's
 * rules. The count is checked before the graph is resized, the arrays are filled in the record's
 * order, and the node checks run last, on complete data. The first failure ends the read with a
 * message; the graph may by then be resized and partly filled, so it must not be used after false.
 */
#include "render/scene_graph_record.h"

#include "foundation/log.h"
#include "render/record_reading.h"
#include "scene/scene_graph.h"

#include <cmath>

namespace ironfern {

namespace {

// Bytes per node: 36 rotation, 12 position, 12 scale, 64 world matrix, 4 link and 4 name.
constexpr u64 SCENE_GRAPH_NODE_SIZE = 132;

bool finite_values(const f32 *values, u32 n)
{
    for (u32 i = 0; i < n; ++i)
        if (!std::isfinite(values[i]))
            return false;
    return true;
}

} // namespace

bool read_scene_graph_record(StreamReader &reader, SceneGraph &graph, const char *&out_error)
{
    const u32 n = reader.read_u32();
    if (n > SceneGraph::MAX_NODES) {
        out_error = format_message("%u scene-graph nodes (at most %u)", n, SceneGraph::MAX_NODES);
        return false;
    }
    // Ten nodes need 1320 bytes; testing this before the resize keeps a false count from sizing
    // the arrays.
    if (!record_count_fits(reader, n, SCENE_GRAPH_NODE_SIZE, "scene-graph nodes", out_error))
        return false;
    graph.resize(n);
    for (u32 i = 0; i < n; ++i) {
        graph.local[i] = LocalTransform::identity();
        reader.read_bytes(graph.local[i].rotation.m, 9 * 4);
        reader.read_bytes(&graph.local[i].position.x, 3 * 4);
        reader.read_bytes(&graph.local[i].scale.x, 3 * 4);
    }
    if (n) {
        reader.read_bytes(graph.world, n * u32(sizeof(Matrix4x4)));
        reader.read_bytes(graph.links, n * 4);
        reader.read_bytes(graph.names, n * 4);
    }
    if (reader.failed()) {
        out_error = "the data ends early";
        return false;
    }
    for (u32 i = 0; i < n; ++i) {
        const char *fault = nullptr;
        // A parent is compared only for kind 1 and must have a smaller index: node 3 may hang from
        // 2 but not from 3, so no chain of parents can loop.
        if (graph.link_kind_of(i) > 3)
            fault = format_message("scene-graph node %u has link kind %u", i, graph.link_kind_of(i));
        else if (graph.link_kind_of(i) == 1 && graph.parent_of(i) >= i)
            fault = format_message("scene-graph node %u has parent %u", i, graph.parent_of(i));
        // Kind 2 follows a node of another unit's graph, which only a link made at run time names.
        else if (graph.link_kind_of(i) == 2)
            fault = format_message("scene-graph node %u is linked to another unit's graph (link kind 2)", i);
        // A NaN or infinite pose would spread to every node below it and to whatever follows them.
        else if (!finite_values(&graph.local[i].rotation.m[0], 9) || !finite_values(&graph.local[i].position.x, 3) ||
                 !finite_values(&graph.local[i].scale.x, 3) || !finite_values(graph.world[i].m, 16))
            fault = format_message("scene-graph node %u has a pose that is not finite", i);
        if (fault) {
            out_error = fault;
            return false;
        }
    }
    return true;
}

} // namespace ironfern
