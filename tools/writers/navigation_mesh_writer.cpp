/*
 * Serialises a polygon mesh into one byte block: three counts, polygons with their neighbours,
 * vertices, and a bounding-box tree over the polygons. The source is checked first, then shared
 * edges are matched to find neighbours, and the box of each polygon feeds the tree builder. Two
 * generators make ready sources, a grid and a corridor of hexagons, which go through the same
 * check when written.
 */
#include "writers/navigation_mesh_writer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <utility>

namespace ironfern::test {
namespace navigation_mesh_writer_detail {

struct Box {
    f32 min_x, min_y, max_x, max_y;
};

// Builds a binary tree stored flat in pre-order, with node_boxes and links growing in step. A link
// of 0 or more is a leaf's polygon index; a negative one belongs to an inner node and is minus the
// index just past its subtree, where a walk goes on when the box is missed. Four polygons give 7
// nodes with links -7, -4, leaf, leaf, -7, leaf, leaf. The range must not be empty.
struct TreeBuilder {
    const std::vector<Box> &boxes;
    std::vector<Box> node_boxes;
    std::vector<i32> links;

    // Appends the subtree over polygons [first, last) in pre-order.
    void build(std::vector<u32> &order, size_t first, size_t last)
    {
        Box box = boxes[order[first]];
        for (size_t i = first + 1; i < last; ++i) {
            const Box &b = boxes[order[i]];
            box = {std::min(box.min_x, b.min_x), std::min(box.min_y, b.min_y), std::max(box.max_x, b.max_x),
                   std::max(box.max_y, b.max_y)};
        }
        // The node's place is kept as an index because the recursive calls grow the vectors and
        // may move their storage.
        const size_t index = links.size();
        node_boxes.push_back(box);
        links.push_back(0);
        if (last - first == 1) {
            links[index] = i32(order[first]);
            return;
        }
        // Splits along the longer side of the box; the centres are left doubled, which does not
        // change their order.
        const bool along_x = box.max_x - box.min_x >= box.max_y - box.min_y;
        auto centre = [&](u32 p) {
            const Box &b = boxes[p];
            return along_x ? b.min_x + b.max_x : b.min_y + b.max_y;
        };
        // Only this node's range is reordered, so the split made by the parent still holds.
        // Stability keeps the output the same when centres tie.
        std::stable_sort(order.begin() + long(first), order.begin() + long(last),
                         [&](u32 a, u32 b) { return centre(a) < centre(b); });
        // Halving by count leaves neither half empty, even when all centres are equal, so the
        // recursion ends.
        const size_t middle = first + (last - first) / 2;
        build(order, first, middle);
        build(order, middle, last);
        // Set only after both halves are built, when the size is the index just past the subtree.
        links[index] = -i32(links.size());
    }
};

void put(std::vector<u8> &out, const void *bytes, size_t n)
{
    const u8 *p = static_cast<const u8 *>(bytes);
    out.insert(out.end(), p, p + n);
}

} // namespace navigation_mesh_writer_detail

namespace nmw = navigation_mesh_writer_detail;

// Returns the first problem found, or an empty string. A count of at most 65535 keeps every index
// below 0xffff, which the writer uses for "none".
std::string navigation_mesh_source_error(const NavigationMeshSource &source)
{
    if (source.vertices.size() > 0xffff)
        return std::to_string(source.vertices.size()) + " vertices pass the limit of 65535";
    if (source.polygons.size() > 0xffff)
        return std::to_string(source.polygons.size()) + " polygons pass the limit of 65535";
    for (size_t p = 0; p < source.polygons.size(); ++p) {
        const std::vector<u16> &polygon = source.polygons[p];
        if (polygon.size() < 3 || polygon.size() > 6)
            return "polygon " + std::to_string(p) + " has " + std::to_string(polygon.size()) +
                   " vertices (3 to 6)";
        for (u16 v : polygon)
            if (v >= source.vertices.size())
                return "polygon " + std::to_string(p) + " names vertex " + std::to_string(v) + " of " +
                       std::to_string(source.vertices.size());
    }
    return {};
}

// An invalid source gives no bytes at all, while a valid but empty one gives the 12-byte header of
// zeros.
std::vector<u8> write_navigation_mesh(const NavigationMeshSource &source)
{
    if (!navigation_mesh_source_error(source).empty())
        return {};
    const u32 p_count = u32(source.polygons.size());
    const u32 v_count = u32(source.vertices.size());
    // Must be complete before any neighbour is looked up, since a neighbour may come later in the
    // list. If two polygons have the same directed edge, emplace keeps the first.
    std::map<std::pair<u16, u16>, u32> edges; // directed edge -> polygon
    for (u32 p = 0; p < p_count; ++p) {
        const std::vector<u16> &polygon = source.polygons[p];
        for (size_t i = 0; i < polygon.size(); ++i)
            edges.emplace(std::make_pair(polygon[i], polygon[(i + 1) % polygon.size()]), p);
    }
    std::vector<nmw::Box> boxes;
    std::vector<u8> polygons;
    for (u32 p = 0; p < p_count; ++p) {
        const std::vector<u16> &polygon = source.polygons[p];
        u16 vertices[6], neighbours[6];
        std::fill(vertices, vertices + 6, u16(0xffff));
        std::fill(neighbours, neighbours + 6, u16(0xffff));
        nmw::Box box = {1e30f, 1e30f, -1e30f, -1e30f};
        for (size_t i = 0; i < polygon.size(); ++i) {
            vertices[i] = polygon[i];
            // Polygons wound the same way run along a shared edge in opposite directions, so the
            // reversed edge finds the neighbour. In a 2 by 1 grid polygon 0 is {0, 1, 4, 3} and
            // polygon 1 is {1, 2, 5, 4}: edge 1 -> 4 of the first finds 4 -> 1 of the second.
            // Border edges keep 0xffff.
            const auto across = edges.find({polygon[(i + 1) % polygon.size()], polygon[i]});
            if (across != edges.end() && across->second != p)
                neighbours[i] = u16(across->second);
            const Vector3 &v = source.vertices[polygon[i]];
            box = {std::min(box.min_x, v.x), std::min(box.min_y, v.y), std::max(box.max_x, v.x),
                   std::max(box.max_y, v.y)};
        }
        // Each polygon takes 24 bytes: six vertex slots, then six neighbour slots, where slot i is
        // the edge from vertex i to the next.
        nmw::put(polygons, vertices, sizeof(vertices));
        nmw::put(polygons, neighbours, sizeof(neighbours));
        boxes.push_back(box);
    }
    nmw::TreeBuilder tree{boxes, {}, {}};
    // The builder reads the first polygon of its range at once, so an empty mesh must skip it.
    if (p_count) {
        std::vector<u32> order(p_count);
        for (u32 p = 0; p < p_count; ++p)
            order[p] = p;
        tree.build(order, 0, p_count);
    }
    const u32 n_count = u32(tree.links.size());
    std::vector<u8> out;
    const u32 header[3] = {p_count, v_count, n_count};
    nmw::put(out, header, sizeof(header));
    nmw::put(out, polygons.data(), polygons.size());
    for (const Vector3 &v : source.vertices)
        nmw::put(out, &v, 12);
    for (u32 i = 0; i < n_count; ++i) {
        // A subtree reaching the end of the array escapes with INT_MIN, as the off-line tools write it.
        const i32 link = tree.links[i] == -i32(n_count) ? i32(0x80000000u) : tree.links[i];
        nmw::put(out, &tree.node_boxes[i], 16);
        nmw::put(out, &link, 4);
    }
    return out;
}

// Vertices go row by row, columns + 1 to a row. They may number at most 65535 for the mesh to be
// written: 255 by 255 cells already make 65536.
NavigationMeshSource navigation_grid(u32 columns, u32 rows, f32 cell, f32 z)
{
    NavigationMeshSource source;
    for (u32 y = 0; y <= rows; ++y)
        for (u32 x = 0; x <= columns; ++x)
            source.vertices.push_back({f32(x) * cell, f32(y) * cell, z});
    const u32 stride = columns + 1;
    for (u32 y = 0; y < rows; ++y)
        for (u32 x = 0; x < columns; ++x) {
            const u32 a = y * stride + x;
            source.polygons.push_back({u16(a), u16(a + 1), u16(a + 1 + stride), u16(a + stride)});
        }
    return source;
}

// The hexagons share no vertices; each adds its own six, and only the quads join them. Hexagon 0
// is polygon 0, and each later hexagon k is polygon 2k - 1, followed by its quad 2k.
NavigationMeshSource navigation_hexagon_corridor(u32 count)
{
    NavigationMeshSource source;
    const f32 step = 3.0f;
    const f32 h = std::sqrt(3.0f) / 2.0f;
    for (u32 k = 0; k < count; ++k) {
        const f32 cx = f32(k) * step;
        const u16 base = u16(source.vertices.size());
        // Counter-clockwise from the right-hand corner.
        const f32 xs[6] = {1.0f, 0.5f, -0.5f, -1.0f, -0.5f, 0.5f};
        const f32 ys[6] = {0.0f, h, h, 0.0f, -h, -h};
        for (u32 i = 0; i < 6; ++i)
            source.vertices.push_back({cx + xs[i], ys[i], 0.0f});
        source.polygons.push_back({base, u16(base + 1), u16(base + 2), u16(base + 3), u16(base + 4), u16(base + 5)});
        if (k > 0) {
            // The quad between the previous hexagon's right corner edge (5 -> 0 -> 1) and this one's left (2 -> 3
            // -> 4): it takes edge 0 -> 1 of the previous and 3 -> 4 of this one.
            const u16 prev = u16(base - 6);
            // This order runs both shared edges backwards, as the neighbour lookup needs. For a
            // count of 2 the quad's neighbours are 0, none, 1, none.
            source.polygons.push_back({u16(prev + 1), u16(prev + 0), u16(base + 4), u16(base + 3)});
        }
    }
    return source;
}

} // namespace ironfern::test
