/*
 * Assembles scene resources from nested chunks and, separately, builds a bounding-box tree over a
 * geometry's triangles. The resource is the caller's header bytes, four counts, then the geometry,
 * triangle mesh, convex mesh, graph and skin chunks. Offsets of the counts and chunk sizes are
 * noted in the result as they are written, so a caller can find those fields again. The tree build
 * reorders a list of triangle numbers in place, and its leaves name ranges of that list, so nodes
 * and list must be written out together.
 */
#include "writers/scene_resource_writer.h"

#include <algorithm>
#include <cstring>

namespace ironfern::test {

namespace {

void scene_put_u32(UnitWritten &out, u32 value)
{
    const u8 *p = reinterpret_cast<const u8 *>(&value);
    out.bytes.insert(out.bytes.end(), p, p + 4);
}

void scene_set_u32(UnitWritten &out, size_t offset, u32 value)
{
    std::memcpy(out.bytes.data() + offset, &value, 4);
}

// Writes {name, size} and the body, then sets the size to what the body wrote.
template <class Body> void scene_chunk(UnitWritten &out, const std::string &what, u32 name, Body body)
{
    scene_put_u32(out, name);
    const size_t size_at = out.bytes.size();
    out.fields.emplace_back(what + ".chunk_size", size_at);
    scene_put_u32(out, 0);
    body();
    // The name lies before size_at and the 4 takes off the size word, leaving the body alone: a
    // size word at 100 and an end at 124 give 20.
    scene_set_u32(out, size_at, u32(out.bytes.size() - size_at - 4));
}

std::string scene_indexed(const char *what, size_t i) { return std::string(what) + "[" + std::to_string(i) + "]"; }

} // namespace

UnitWritten write_scene_resource(const SceneResourceDesc &scene)
{
    UnitWritten out;
    out.bytes.assign(scene.header.begin(), scene.header.end());
    const std::pair<const char *, size_t> counts[] = {{"geometry_count", scene.meshes.size()},
                                                      {"triangle_mesh_count", scene.triangle_meshes.size()},
                                                      {"convex_mesh_count", scene.convex_meshes.size()},
                                                      {"skin_count", scene.skins.size()}};
    for (const auto &[name, n] : counts) {
        out.counts.emplace_back(name, out.bytes.size());
        scene_put_u32(out, u32(n));
    }
    for (size_t i = 0; i < scene.meshes.size(); ++i) {
        const SceneMeshDesc &mesh = scene.meshes[i];
        const std::string n = scene_indexed("geometry", i);
        scene_chunk(out, n, mesh.name, [&] {
            scene_put_u32(out, mesh.skin_name);
            append_unit_geometry(out, n, mesh.geometry);
            // Padding is added as zero bytes inside the chunk, so its size includes them.
            out.bytes.resize(out.bytes.size() + mesh.padding);
        });
    }
    for (const auto &[kind, list] : {std::pair{"triangle_mesh", &scene.triangle_meshes},
                                     std::pair{"convex_mesh", &scene.convex_meshes}})
        for (size_t i = 0; i < list->size(); ++i) {
            const SceneCookedMeshDesc &mesh = (*list)[i];
            scene_chunk(out, scene_indexed(kind, i), mesh.name,
                  [&] { out.bytes.insert(out.bytes.end(), mesh.cooked.begin(), mesh.cooked.end()); });
        }
    scene_chunk(out, "graph", scene.graph_chunk_name, [&] { append_unit_scene_graph(out, "graph.", scene.nodes); });
    for (size_t i = 0; i < scene.skins.size(); ++i) {
        const std::string n = scene_indexed("skin", i);
        scene_chunk(out, n, scene.skins[i].name, [&] { append_unit_skin(out, n, scene.skins[i].skin); });
    }
    return out;
}

namespace {

// Recursive builder of 32-byte nodes (six bounds, two i32) in pre-order. order must hold each
// triangle number once before build runs, and leaf_size must be at least 1: with 0, a range of one
// triangle would split into an empty half and itself without end.
struct SceneTreeBuild {
    std::vector<std::array<f32, 6>> bounds; // per triangle
    std::vector<u32> order;
    std::vector<u8> nodes;
    u32 leaf_size;

    std::array<f32, 6> bounds_of(u32 first, u32 end) const
    {
        // Starts inside out, so the first triangle with coordinates within 1e30 replaces every
        // bound.
        std::array<f32, 6> b = {1e30f, 1e30f, 1e30f, -1e30f, -1e30f, -1e30f};
        for (u32 i = first; i < end; ++i)
            for (int k = 0; k < 3; ++k) {
                b[k] = std::min(b[k], bounds[order[i]][k]);
                b[k + 3] = std::max(b[k + 3], bounds[order[i]][k + 3]);
            }
        return b;
    }
    u32 node_count() const { return u32(nodes.size() / 32); }
    // Returns a byte offset and not a pointer, since later nodes may reallocate the vector.
    size_t add_node(const std::array<f32, 6> &b, i32 first, i32 end)
    {
        const size_t at = nodes.size();
        nodes.resize(at + 32);
        std::memcpy(nodes.data() + at, b.data(), 24);
        std::memcpy(nodes.data() + at + 24, &first, 4);
        std::memcpy(nodes.data() + at + 28, &end, 4);
        return at;
    }
    void build(u32 first, u32 end)
    {
        const std::array<f32, 6> b = bounds_of(first, end);
        if (end - first <= leaf_size) {
            // A leaf stores its range [first, end) in order, not triangle numbers.
            add_node(b, i32(first), i32(end));
            return;
        }
        int axis = 0;
        for (int k = 1; k < 3; ++k)
            if (b[k + 3] - b[k] > b[axis + 3] - b[axis])
                axis = k;
        // Minimum plus maximum is twice the centre, which sorts the same without halving.
        const auto centre = [&](u32 t) { return bounds[t][axis] + bounds[t][axis + 3]; };
        std::sort(order.begin() + first, order.begin() + end, [&](u32 a, u32 c) { return centre(a) < centre(c); });
        // Splits by count, not by position, so both halves are non-empty even when all centres
        // coincide: 5 triangles split into 2 and 3.
        const u32 middle = first + (end - first) / 2;
        const size_t inner = add_node(b, 0, 0);
        build(first, middle);
        build(middle, end);
        // Known only once both halves are built: the negated index of the first node after this
        // subtree. Four triangles with leaf_size 1 make 7 nodes; the root gets -7 and its left
        // child, node 1, gets -4. The sign tells inner nodes from leaves, whose first is never
        // negative.
        const i32 escape = -i32(node_count());
        std::memcpy(nodes.data() + inner + 24, &escape, 4);
    }
};

} // namespace

std::vector<u8> write_triangle_tree(const UnitGeometryDesc &geometry, u32 leaf_size)
{
    // Sums the sizes of the channels ahead of the one with semantic 0, whose first three floats
    // are read as the position.
    u32 position_offset = 0;
    for (const UnitChannelDesc &channel : geometry.channels) {
        if (channel.semantic == 0)
            break;
        // Only float channels of 1 to 4 components are expected in a writer's fixture.
        position_offset += 4 * (channel.type % 4 + 1);
    }
    const u32 index_size = geometry.index_format ? 4 : 2;
    const u32 triangles = geometry.index_count / 3;
    SceneTreeBuild tree;
    tree.leaf_size = std::max(leaf_size, 1u);
    for (u32 t = 0; t < triangles; ++t) {
        std::array<f32, 6> b = {1e30f, 1e30f, 1e30f, -1e30f, -1e30f, -1e30f};
        for (u32 corner = 0; corner < 3; ++corner) {
            // Zeroed first because a 16-bit index fills just the low two bytes.
            u32 index = 0;
            std::memcpy(&index, geometry.index_data.data() + (3 * t + corner) * index_size, index_size);
            f32 p[3];
            std::memcpy(p, geometry.vertex_data.data() + size_t(index) * geometry.stride + position_offset, 12);
            for (int k = 0; k < 3; ++k) {
                b[k] = std::min(b[k], p[k]);
                b[k + 3] = std::max(b[k + 3], p[k]);
            }
        }
        tree.bounds.push_back(b);
        tree.order.push_back(t);
    }
    // Without triangles build would still add a leaf with an inside-out box; skipping it leaves
    // the 12-byte header alone.
    if (triangles)
        tree.build(0, triangles);
    std::vector<u8> block(12);
    // Node count, offset of the nodes, offset of the triangle list: 3 nodes give 3, 12 and 12 + 96
    // = 108.
    const u32 header[3] = {tree.node_count(), 12, u32(12 + tree.nodes.size())};
    std::memcpy(block.data(), header, 12);
    block.insert(block.end(), tree.nodes.begin(), tree.nodes.end());
    for (u32 t : tree.order) {
        const u8 *p = reinterpret_cast<const u8 *>(&t);
        block.insert(block.end(), p, p + 4);
    }
    return block;
}

} // namespace ironfern::test
